#pragma once
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <vector>

// A small factory bank that a test writes into a temporary folder of its own: "rack.json", "samples.bin"
// and, when asked, impulse-response WAV files. The folder is removed with the object.
//
//     FixtureBank bank;
//     FixtureBank::LayerSpec body;
//     body.frames = FixtureBank::kick(48000.0, 0.4);
//     bank.addKit({ "Test / Kit / One", { body } });
//     FixtureBank::Use use(bank.write());   // processors built in this scope load the fixture
//     Rudo r(nullptr, false, false);
class FixtureBank
{
public:
    // One layer entry. With frames set, write() appends them to "samples.bin" and fills offset and count;
    // without, offset and count are written as they stand (for entries that point anywhere).
    struct LayerSpec
    {
        juce::var slot; // void: the layer's position in its kit
        juce::String name = "Layer";
        std::vector<float> frames; // interleaved stereo
        juce::var offset, count;   // used when frames is empty
        juce::var rate = 48000.0;
        float gainDb = 0.0f, tune = 0.0f, shiftMs = 0.0f, inMs = 0.0f, outMs = 0.0f;
        float startFraction = 0.0f, endFraction = 1.0f;
        float phase = 0.0f, mute = 0.0f, solo = 0.0f, lowPass = 1.0f;
        bool writeStretch = false; // element 16 is written only when set
        float stretch = 1.0f;
    };

    struct KitSpec
    {
        juce::String name;
        std::vector<LayerSpec> layers;
        juce::var stages = juce::var(juce::Array<juce::var>()); // element 4: an array of stage entries
        int rootNote = 34;
        float driveOffset = 0.0f;
        juce::var referenceLevel; // element 5, written when not void
        juce::var makeupBoost;    // element 6, written when not void (element 5 is then written as 0)
    };

    FixtureBank();
    ~FixtureBank();
    FixtureBank(const FixtureBank&) = delete;
    FixtureBank& operator=(const FixtureBank&) = delete;

    // The bank folder (exists from construction on).
    const juce::File& folder() const { return dir; }

    void addKit(const KitSpec& kit);
    // A kit entry written exactly as given (any JSON value), for damaged or unusual entries.
    void addRawEntry(const juce::var& entry);
    // Appends interleaved stereo frames to "samples.bin" and returns their frame offset.
    int addFrames(const std::vector<float>& interleaved);
    // Frames in "samples.bin" so far.
    int frameCount() const { return (int) (samples.size() / 2); }

    // Writes "rack.json" and "samples.bin" and returns the folder.
    juce::File write() const;
    // The "rack.json" text write() produces.
    juce::String rackText() const;

    // A WAV file inside the bank folder at a relative path (folders are created): channels x frames of
    // data at the rate, 16, 24 or 32-bit (32 is float). Returns the file.
    juce::File writeWav(const juce::String& relativePath, const juce::AudioBuffer<float>& data, double rate,
                        int bits = 24) const;

    // Stage entry helpers: [kind, settings] and [kind, settings, bands] and [kind, settings, bands, path].
    static juce::var stage(const juce::String& kind, const juce::var& settings);
    static juce::var stage(const juce::String& kind, const juce::var& settings, const juce::var& bands);
    static juce::var stage(const juce::String& kind, const juce::var& settings, const juce::var& bands,
                           const juce::String& path);
    // A settings object from key/value pairs: settings({ { "mix", 1 }, { "drive", 12 } }).
    static juce::var settings(std::initializer_list<std::pair<const char*, juce::var>> values);
    // A JSON array of the given values.
    static juce::var list(std::initializer_list<juce::var> values);

    // Test signals, interleaved stereo. kick: a decaying sine at f Hz starting at peak, seconds long, the
    // same in both channels. constant: every sample at value.
    static std::vector<float> kick(double rate, double seconds, double f = 60.0, float peak = 0.8f,
                                   double decaySeconds = 0.08);
    static std::vector<float> constant(int frames, float value);

    // Points every processor built while it lives at a bank folder, and back at the bundled bank after.
    struct Use
    {
        explicit Use(const juce::File& bankFolder);
        ~Use();
    };

private:
    juce::File dir;
    juce::Array<juce::var> entries;
    std::vector<float> samples;
};
