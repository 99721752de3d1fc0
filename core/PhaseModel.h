#pragma once
#include "core/SpectralPhase.h"

#include <cstdint>
#include <vector>

// A resynthesis model that Auto Fit builds for one kit and the phase voice plays against the kit. It is
// either spectral (tone lists in `spectrum`, no partial frames) or partial (frames of twelve partials,
// `spectrum` empty). Models stored in the phase pool are never changed again.
struct PhaseModel : SpectralPhase
{
    static constexpr int partialsPerFrame = 12;

    // One partial: frequency in Hz (0 .. 22,000; 0 ends the frame's list) and its four amplitudes of
    // magnitude at most 16 (left = a cos + c sin, right = b cos + d sin).
    struct Partial
    {
        float frequency = 0.0f;
        float cosLeft = 0.0f;
        float cosRight = 0.0f;
        float sinLeft = 0.0f;
        float sinRight = 0.0f;
    };

    // One partial frame: its position in samples from the hit, its gain (0 .. 4) and twelve partials.
    // Plain bytes without padding: frames are copied and compared byte for byte.
    struct Frame
    {
        int32_t position = 0;
        float frameGain = 0.0f;
        Partial partials[partialsPerFrame];
    };

    std::vector<Frame> partialFrames;

    // Plays the partial frames sample by sample (engine/PhaseModelPlayer.h).
    struct Player;

    PhaseModel() = default;
    // An independent deep copy of every field (the phase pool stores such a copy).
    PhaseModel(const PhaseModel& other);
    PhaseModel(PhaseModel&&) noexcept = default;
    PhaseModel& operator=(const PhaseModel&) = default;
    PhaseModel& operator=(PhaseModel&&) noexcept = default;
    ~PhaseModel() = default;

    bool isSpectral() const { return !spectrum.empty(); }

    // Appends the model's record: the spectral form whenever `spectrum` is not empty (the partial frames
    // are then not written), else the partial form. Cannot fail.
    void write(juce::OutputStream& stream) const;

    // Reads one record from the stream's position into this model (reset to a default model first) and
    // answers whether it is valid; never reads past the stream's end. On false the content is unspecified
    // and must be discarded. The stream may go on after the record.
    bool read(juce::MemoryInputStream& stream);

    // Whether this model's own record reads back as this same model (every value inside the record's
    // limits). The pool stores only such models, and the fit produces only such models.
    bool readsBack() const;

    // The pool's identity: same start and end, equal shaping values, byte-identical partial frames and the
    // same tones (bin, left, right) in every hop.
    bool identical(const PhaseModel& other) const;
};

static_assert(sizeof(PhaseModel::Frame) == 248, "a partial frame is 248 bytes without padding");
