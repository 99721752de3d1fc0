#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

// The small shaping rules the engine shares.
namespace EngineMath
{
// Whether the n bytes at a and at b are the same bits (a signed zero or a not-a-number differs from any
// other bits): compared a word at a time, the differences gathered without a branch, so that a comparison
// runs the same few instructions whatever the bytes hold. An empty range reads nothing (an empty vector's
// data may be null).
inline bool sameBits(const void* a, const void* b, size_t n)
{
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    std::uint32_t difference = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        std::uint32_t u, v;
        std::memcpy(&u, x + i, 4);
        std::memcpy(&v, y + i, 4);
        difference |= u ^ v;
    }
    for (; i < n; ++i)
        difference |= (std::uint32_t)(x[i] ^ y[i]);
    return difference == 0;
}

// The engine's one pi.
constexpr double pi = 3.14159265358979323846;

// 10^(v/20) in single precision; exactly 0 at or below -100 dB. 0 dB, the value most gains sit at, gives
// 1 without the power (which gives exactly 1 there too).
inline float dbGain(float v) { return v == 0.0f ? 1.0f : (v <= -100.0f ? 0.0f : std::pow(10.0f, v / 20.0f)); }

// (3 - 2x) x^2 for x already in [0, 1].
inline float smoothstep(float x) { return (3.0f - 2.0f * x) * x * x; }
inline double smoothstep(double x) { return (3.0 - 2.0 * x) * x * x; }

template <typename T>
inline T clamp(T x, T lo, T hi)
{
    return x < lo ? lo : (x > hi ? hi : x);
}

// |x| <= knee passes; above it the magnitude bends towards knee + width.
inline float softClip(float x, float knee, float width)
{
    const float a = std::fabs(x);
    if (a <= knee)
        return x;
    const float y = knee + width * std::tanh((a - knee) / width);
    return x < 0.0f ? -y : y;
}
inline float softClip085(float x) { return softClip(x, 0.85f, 0.135f); }
inline float softClip08(float x) { return softClip(x, 0.8f, 0.185f); }

inline float hardClip(float x) { return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x); }

// 1 from x >= 1, 0 up to x <= 0, a half cosine between.
inline double raisedCosine(double x)
{
    if (x >= 1.0)
        return 1.0;
    if (x <= 0.0)
        return 0.0;
    return 0.5 - 0.5 * std::cos(pi * x);
}

// 1 from x >= 1, 0 up to x <= 0, a quarter sine between.
inline double sineRise(double x)
{
    if (x >= 1.0)
        return 1.0;
    if (x <= 0.0)
        return 0.0;
    return std::sin(x * pi * 0.5);
}
}
