/*
 * Turns a stereo pair into one steady frequency by letting short slices vote. analyse shrinks both
 * channels with decimate, keeps the stronger one and hands overlapping slices to measure, which
 * compares a slice with delayed copies of itself to find its period. Slices without a clear period
 * come back all zero and take no part; the group of slices that agree best then sets confidence
 * and, if that suffices, pitch.
 */
#include "analysis/BodyPitch.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr int inputLength = 24000;
constexpr int decimation = 16;
constexpr int points = inputLength / decimation; // 1500
constexpr int firstWindow = 60;                  // 20 ms
// The last window starts at 60 + 15 * 75 = 1185 and ends at 1485, so it must stay within the 1500
// points.
constexpr int windowStep = 75;                   // 25 ms
// Peaks are sought at lags 14 to 120, about 214 down to 25 Hz; the extra lags supply the
// neighbours that isPeak and the interpolation read.
constexpr int minLag = 12;
constexpr int maxLag = 123;

// Removes a slow DC tracker, low-passes with four one-pole stages and keeps every 16th point; answers the
// sum of squares of the kept points.
double decimate(const float* x, float* out)
{
    float dc = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f, s4 = 0.0f;
    double energy = 0.0;
    for (int i = 0; i < inputLength; ++i)
    {
        dc += 0.002f * (x[i] - dc);
        const float y = x[i] - dc;
        s1 += 0.045f * (y - s1);
        s2 += 0.045f * (s1 - s2);
        s3 += 0.045f * (s2 - s3);
        s4 += 0.045f * (s3 - s4);
        if (i % decimation == 0)
        {
            out[i / decimation] = s4;
            energy += (double) s4 * (double) s4;
        }
    }
    return energy;
}

// The uneven comparison counts a flat top once, at its last lag.
bool isPeak(const double* nsdf, int lag) { return nsdf[lag - 1] <= nsdf[lag] && nsdf[lag] > nsdf[lag + 1]; }

double noteNumber(double hz) { return 12.0 * std::log2(hz / 440.0) + 69.0; }
}

BodyPitch::Window BodyPitch::measure(const float* x)
{
    float mean = 0.0f;
    for (int i = 0; i < windowLength; ++i)
        mean += x[i] / 300.0f;
    float d[windowLength];
    double energy = 0.0;
    for (int i = 0; i < windowLength; ++i)
    {
        d[i] = x[i] - mean;
        energy += (double) d[i] * (double) d[i];
    }
    // The default result carries zero energy, which also keeps a near-silent window out of
    // maxEnergy in analyse.
    if (energy < 1e-7)
        return {};

    // Running sums of the squares give each lag's energy term: the first 300 - lag points plus the last
    // 300 - lag points. The products are summed over four interleaved partial sums.
    double squares[windowLength + 1];
    squares[0] = 0.0;
    for (int i = 0; i < windowLength; ++i)
        squares[i + 1] = squares[i] + (double) (d[i] * d[i]);

    double nsdf[maxLag + 1] = {};
    for (int lag = minLag; lag <= maxLag; ++lag)
    {
        const int terms = windowLength - lag;
        double partial[4] = {};
        int t = 0;
        for (; t + 4 <= terms; t += 4)
            for (int lane = 0; lane < 4; ++lane)
                partial[lane] += d[t + lane] * d[t + lane + lag];
        for (int lane = 0; t < terms; ++t, ++lane)
            partial[lane] += d[t] * d[t + lag];
        const double products = (partial[0] + partial[2]) + (partial[1] + partial[3]);
        const double energyTerm = squares[terms] + (squares[windowLength] - squares[lag]);
        nsdf[lag] = 2.0 * products / (energyTerm + 1e-15);
    }

    int best = 0;
    double bestValue = 0.0;
    for (int lag = 14; lag <= 120; ++lag)
        if (isPeak(nsdf, lag) && nsdf[lag] > bestValue)
        {
            best = lag;
            bestValue = nsdf[lag];
        }
    if (best == 0 || nsdf[best] < 0.53)
        return {};

    // The first clear peak wins over a slightly higher one at a multiple of the period.
    for (int lag = 14; lag < best; ++lag)
        if (isPeak(nsdf, lag) && nsdf[lag] > 0.94 * nsdf[best])
        {
            // With peaks of 0.90 at lag 40 and 0.95 at lag 80, the bar is 0.893, so lag 40 wins:
            // about 75 Hz, not 37.5.
            best = lag;
            break;
        }

    const double a = nsdf[best - 1], b = nsdf[best], c = nsdf[best + 1];
    // A parabola through the three values places the peak between lags. isPeak guarantees a
    // negative denominator and a shift of at most half a lag. Values 0.8, 0.9, 0.7 around lag 60
    // give 59.83, about 50.1 Hz.
    const double period = best + 0.5 * (a - c) / (a - 2.0 * b + c);
    return { 3000.0 / period, b, energy };
}

void BodyPitch::analyse(const juce::AudioBuffer<float>& buffer, int channel)
{
    jassert(buffer.getNumChannels() >= channel + 2 && buffer.getNumSamples() >= inputLength);
    pitch = 0.0;
    confidence = 0.0;

    float decimated[2][points];
    const double first = decimate(buffer.getReadPointer(channel), decimated[0]);
    const double second = decimate(buffer.getReadPointer(channel + 1), decimated[1]);
    const float* louder = second > first ? decimated[1] : decimated[0];

    for (int w = 0; w < windowCount; ++w)
        windows[w] = measure(louder + firstWindow + windowStep * w);

    double maxEnergy = 0.0;
    for (const Window& w : windows)
        maxEnergy = std::max(maxEnergy, w.energy);

    double weight[windowCount] = {};
    double note[windowCount] = {};
    double totalWeight = 0.0;
    int count = 0;
    for (int k = 0; k < windowCount; ++k)
    {
        const Window& w = windows[k];
        if (w.frequency != 0.0 && w.energy >= 0.006 * maxEnergy)
        {
            // The fourth root softens loudness: 1/16 of the top energy at clarity 0.8 weighs 0.64
            // * 0.5 = 0.32. Accepted windows end above zero, so zero marks a rejected one below.
            weight[k] = w.clarity * w.clarity * std::pow(w.energy / maxEnergy, 0.25);
            note[k] = noteNumber(w.frequency);
            totalWeight += weight[k];
            ++count;
        }
    }

    auto score = [&](int k)
    {
        double sum = 0.0;
        for (int l = 0; l < windowCount; ++l)
            if (weight[l] != 0.0 && std::abs(note[l] - note[k]) < 0.65)
                sum += weight[l];
        return sum;
    };

    int best = -1;
    double bestScore = 0.0;
    for (int k = 0; k < windowCount; ++k)
        if (weight[k] != 0.0)
        {
            const double s = score(k);
            if (s > bestScore)
            {
                best = k;
                bestScore = s;
            }
        }
    if (best < 0 || count <= 1)
        return;

    // This repeats the membership test of score, so bestScore equals the summed weights and can
    // divide frequencyWeight.
    int members = 0;
    double clarityWeight = 0.0, frequencyWeight = 0.0;
    for (int l = 0; l < windowCount; ++l)
        if (weight[l] != 0.0 && std::abs(note[l] - note[best]) < 0.65)
        {
            ++members;
            clarityWeight += weight[l] * windows[l].clarity;
            frequencyWeight += weight[l] * windows[l].frequency;
        }
    // Two members of clarity 0.9 holding half the total weight give 2/3 * 0.9 * 0.5 = 0.3, so
    // pitch stays 0 while confidence is still reported.
    confidence = std::min(members / 3.0, 1.0) * clarityWeight / totalWeight;
    if (members > 1 && confidence >= 0.42)
        pitch = frequencyWeight / bestScore;
}
