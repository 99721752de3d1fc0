/*
 * Plays one note through a processor with capture buffers attached, then searches the captured
 * layers for the shift and polarity that fit them together. render() has to succeed before find()
 * has anything to work on, because find() reads the stems that the processor wrote through the tap
 * pointers. The search itself needs no processor and changes nothing in the preview.
 */
#include "analysis/Preview.h"

#include "core/Rudo.h"
#include "platform/Vector.h"

#include <algorithm>
#include <cmath>
#include <vector>

bool Preview::render(Rudo& processor)
{
    if (!Bounce::apply(processor, params))
        return false;

    layerStems.clear();
    oscillators.clear();
    // Filled with -1 first, because 0 would read as a real source frame wherever the processor
    // writes nothing.
    for (int n = 0; n < layers; ++n)
        juce::FloatVectorOperations::fill(layerPositions.getWritePointer(n), -1.0f, length);
    processor.generator.synthTap = &oscillators;
    processor.layerTap = &layerStems;
    processor.layerPositionTap = &layerPositions;

    processor.motion.fallbackTempo = tempo;
    processor.pendingTrigger.exchange(note);

    companionOutput.clear();
    processor.outputTap = &ownOutput;
    processor.companionTap = &companionOutput;

    mix.setSize(2, length, false, false, true);
    juce::MidiBuffer midi;
    processor.processBlock(mix, midi);

    // The processor is used again after this preview, so the pointers into this object's buffers
    // are detached before returning.
    processor.generator.synthTap = nullptr;
    processor.layerTap = nullptr;
    processor.layerPositionTap = nullptr;
    processor.outputTap = nullptr;
    processor.companionTap = nullptr;

    pitch = {};
    pitch.analyse(mix, 0);
    for (int n = 0; n < layers; ++n)
    {
        // Reset first, so that a layer whose two channels both stay at or below 1e-6 keeps a zero
        // reading.
        layerPitch[n] = {};
        if (layerStems.getMagnitude(2 * n, 0, length) > 1e-6f || layerStems.getMagnitude(2 * n + 1, 0, length) > 1e-6f)
            layerPitch[n].analyse(layerStems, 2 * n);
    }
    return true;
}

Preview::Alignment Preview::find(int layer, int mode, float offsetMs, int referenceLayer) const
{
    Alignment result;
    if (layer < 0 || layer >= layers)
        return result;
    const int maxLag = mode == 1 ? 480 : mode == 2 ? 288 : 144;
    const int span = mode == 1 ? 16800 : mode == 2 ? 12000 : 3360;

    // Layer left, layer right, reference left, reference right.
    std::vector<float> signals[4];
    double layerEnergy = 0.0, referenceEnergy = 0.0;
    for (int c = 0; c < 2; ++c)
    {
        std::vector<float>& x = signals[c];
        std::vector<float>& y = signals[2 + c];
        x.resize((size_t) span);
        y.resize((size_t) span);
        const float* stem = layerStems.getReadPointer(2 * layer + c);
        float xs = 0.0f, ys = 0.0f;
        for (int i = 0; i < span; ++i)
        {
            float reference = 0.0f;
            if (referenceLayer < 0)
            {
                for (int k = 0; k < layers; ++k)
                    if (k != layer)
                        reference += layerStems.getSample(2 * k + c, i);
            }
            else if (referenceLayer < layers && referenceLayer != layer)
                reference = layerStems.getSample(2 * referenceLayer + c, i);

            // One-pole low-pass at about 168 Hz for 48 kHz input. It runs in every mode, but only
            // modes 1 and 2 use its output.
            xs += 0.022f * (stem[i] - xs);
            ys += 0.022f * (reference - ys);
            const float xv = mode == 1 ? xs : mode == 2 ? (xs + stem[i]) / 2.0f : stem[i];
            const float yv = mode == 1 ? ys : mode == 2 ? (ys + reference) / 2.0f : reference;
            x[(size_t) i] = xv;
            y[(size_t) i] = yv;
            layerEnergy += (double) xv * xv;
            referenceEnergy += (double) yv * yv;
        }
    }
    // Also the way out when referenceLayer is the layer itself or above 11: the reference then
    // stays at zero and found stays false.
    if (layerEnergy < 1e-8 || referenceEnergy < 1e-8)
        return result;

    result.found = true;
    const double norm = std::sqrt(layerEnergy * referenceEnergy);
    // With lag 10, layer sample i meets reference sample i + 10, so a match there means the layer
    // sounds 10 samples early. The norm covers the whole span at every lag.
    auto correlation = [&](int lag)
    {
        const int terms = span - std::abs(lag);
        const int xFrom = std::max(-lag, 0), yFrom = std::max(lag, 0);
        const double dot = (double) Vector::dot(signals[0].data() + xFrom, signals[2].data() + yFrom, terms)
                           + (double) Vector::dot(signals[1].data() + xFrom, signals[3].data() + yFrom, terms);
        return dot / norm;
    };

    const double before = correlation(0);
    result.before = before;
    // The starting score is signed, so a layer in opposite polarity can win at lag 0 by inversion
    // alone: -0.8 is beaten by 0.8 - 0.008 = 0.792.
    double best = before, bestAbs = before;
    int bestLag = 0;
    bool bestInvert = false;
    for (int lag = -maxLag; lag <= maxLag; ++lag)
    {
        if (std::abs(lag / 48.0 + (double) offsetMs) > 500.0)
            continue;
        const double c = correlation(lag);
        // Shifts and inversion cost score, so near ties favour the smaller change. In mode 0, c =
        // -0.9 at lag 72 scores 0.9 - 0.0225 - 0.008 = 0.8695.
        const double score = std::abs(c) - 0.045 * std::abs(lag) / maxLag - (c < 0.0 ? 0.008 : 0.0);
        if (score > best + 1e-6)
        {
            best = score;
            bestLag = lag;
            bestInvert = c < 0.0;
            bestAbs = std::abs(c);
        }
    }

    // A gain below 0.01 or a correlation below 0.04 is not worth a move; found stays true.
    if (best < before + 0.01 || bestAbs < 0.04)
    {
        result.lag = 0;
        result.invert = false;
        result.after = before;
        return result;
    }
    result.lag = bestLag;
    result.invert = bestInvert;
    result.after = bestAbs;
    return result;
}
