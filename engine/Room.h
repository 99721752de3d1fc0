#pragma once
#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <vector>

// The convolution state of the reverb units and the impulse-response record they play.
struct Room
{
    // One 512-point spectrum in split form: the 512 real parts followed by the 512 imaginary parts.
    struct alignas(64) Partition
    {
        float v[1024];
    };

    // One impulse response. As read from its WAV file it holds the samples at the file's rate; preparing it
    // for a host rate fills the head and the partitions.
    struct IR
    {
        static constexpr int maxFrames = 384000;

        juce::AudioBuffer<float> samples; // two channels
        double rate = 0.0;                // rate the samples play at (file rate scaled by "speed")
        double preparedRate = 0.0;        // rate the partitions were made for; 0 until prepared
        double fileRate = 0.0;            // the WAV file's rate; 0 = not loaded
        bool hostCopy = false;            // built at the host rate from another response
        std::vector<Partition> partitions[2];
        float head[2][256] {};
        std::int32_t headStart[2] { 256, 256 };
        float tone = 50.0f;

        // Fills the response from the WAV file at path, the first maxFrames frames of it, a mono file in both
        // channels, and sets rate = file rate x 2^(-speed / 150). The path must be absolute. A missing or
        // unreadable file, fewer than two frames, a failed read or a non-finite sample leave the response
        // unloaded (fileRate and rate 0); the result tells whether it loaded.
        bool read(const juce::String& path, float speed);
    };
};
