#pragma once
#include "core/Param.h"
#include "fit/AutoFit.h"

#include <array>

class Rudo;

// Writes one AutoFit::Settings into the parameters of a worker processor, each through its normalised
// form with the plain setter (limited to the parameter's range and snapped to its step; no host is
// notified). Made once per job over the worker and the job's layer weights: only layers that sound are
// edited, and only the tuned layers (at least min(0.55 × the largest weight, 0.095) seconds) are retuned
// and stretched. Parameters a record does not reach keep their values.
class WriteSettings
{
public:
    static constexpr int slots = 12;

    WriteSettings(Rudo& worker, const std::array<double, slots>& layerEnergy, double maxEnergy);

    void operator()(const AutoFit::Settings& settings) const;

    // An offset in µs as "L<n> Shift ms" (k × 0.1 ms, k = offset / 100 rounded halves to even) and
    // "L<n> Fine us" (the rest, -50 ... 50).
    static std::pair<float, float> splitOffset(std::int32_t offsetUs);

    // Whether slot n is a tuned layer.
    bool tuned(int slot) const { return tunedLayer[(size_t) slot]; }

private:
    struct Layer
    {
        Param* gainDb;
        Param* phase;
        Param* shiftMs;
        Param* fineUs;
        Param* tuneSt;
        Param* stretch;
        Param* amp[8];
    };

    std::array<double, slots> energy;
    std::array<bool, slots> tunedLayer {};
    Param* matchTrim;
    Param* partsOn;
    Param* detailPercent;
    Param* detailTrim;
    Param* softKnee;
    Param* detailNodes[3][24];
    Param* releaseKit;
    Param* releaseEnd;
    Param* releaseGain[24];
    Param* balance;
    Param* donorEnd;
    Param* contour[8];
    Param* donor[3][6]; // kit, pitch st, stretch, mix, gain dB, invert
    Layer layers[slots];
    Param* kitFx;
    Param* tone;
    Param* heat;
    Param* driveOn;
    Param* driveShape;
    Param* driveBand;
    Param* drive;
    Param* driveMix;
};
