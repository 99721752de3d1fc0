/*
 * Reduces a stereo render to a map of amplitude over time and frequency and measures how far apart
 * two maps lie. The constructor builds the windowed DFT matrix once; extract then gets all 40
 * spectra from a single matrix product and sums their power by slot and band. The distance
 * overload that takes a buffer runs extract, so it overwrites the workspace too.
 */
#include "fit/BandBalance.h"
#include "platform/Blas.h"

#include <cmath>

namespace
{
constexpr double pi = 3.141592653589793238462643383279502884;

// Band b above 0 takes bins 2^b to 2^(b+1) - 1: bin 5 passes 2 and 4 but not 8, so it lands in
// band 2. Bins 0 and 1 share band 0, and band 9 stops at bin 600.
struct BandTable
{
    int of[BandBalance::bins];
    BandTable()
    {
        for (int k = 0; k < BandBalance::bins; ++k)
        {
            int b = 0;
            while (b < BandBalance::bands - 1 && k >= (2 << b))
                ++b;
            of[k] = b;
        }
    }
};

const BandTable& bandTable()
{
    static const BandTable table;
    return table;
}
}

BandBalance::BandBalance()
    : dft((size_t) window * columns, 0.0f), input((size_t) rows * window, 0.0f), output((size_t) rows * columns, 0.0f)
{
    for (int i = 0; i < window; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos(2.0 * pi * i / (window - 1));
        float* row = dft.data() + (size_t) i * columns;
        for (int k = 0; k < bins; ++k)
        {
            const double angle = k == bins - 1 ? pi * i : 2.0 * pi * k * i / window;
            row[2 * k] = (float) (w * std::cos(angle));
            row[2 * k + 1] = (float) (w * std::sin(angle));
        }
    }
}

int BandBalance::band(int bin) { return bandTable().of[bin]; }

BandBalance::Map BandBalance::extract(const juce::AudioBuffer<float>& buffer)
{
    Map map {};
    for (int c = 0; c < 2; ++c)
        std::copy(buffer.getReadPointer(c), buffer.getReadPointer(c) + length,
                  input.data() + (size_t) c * slots * window);

    Blas::sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, columns, window, 1.0f, input.data(), window,
                dft.data(), columns, 0.0f, output.data(), columns);

    const int* bandOf = bandTable().of;
    // The tiny start value keeps silence from dividing 0 by 0; its map is all zeros.
    double total = 1e-24;
    for (int r = 0; r < rows; ++r)
    {
        const float* row = output.data() + (size_t) r * columns;
        // Rows 20-39 fold onto slots 0-19, so both channels' power adds up.
        double* slot = map.data() + bands * (r % slots);
        for (int k = 0; k < bins; ++k)
        {
            const double re = row[2 * k], im = row[2 * k + 1];
            const double p = re * re + im * im;
            slot[bandOf[k]] += p;
            total += p;
        }
    }
    for (double& v : map)
        v = std::sqrt(v / total);
    return map;
}

double BandBalance::distance(const Map& a, const Map& b)
{
    double sum = 0.0;
    for (int v = 0; v < values; ++v)
    {
        const double d = a[(size_t) v] - b[(size_t) v];
        sum += d * d;
    }
    return std::sqrt(0.5 * sum);
}

double BandBalance::distance(const Map& target, const juce::AudioBuffer<float>& buffer)
{
    return distance(target, extract(buffer));
}
