// The vector helpers against plain double-precision loops: Hann windows of both shapes, the float sums
// within the error bound of their summation, and the element-wise products, including the lengths that
// leave a partial group of eight and the in-place forms the callers use.
#include "platform/Vector.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;

std::vector<float> randomValues(int n, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> v((size_t) n);
    for (float& x : v)
        x = value(random);
    return v;
}

// Bound on the error of a float sum of n terms taken over eight partials and added pairwise: each partial
// adds about n/8 terms, the pairwise stage three more, each term carries one rounding of its own.
double sumBound(int n, double absoluteSum) { return (n / 8 + 5) * (double) FLT_EPSILON * absoluteSum; }

const int lengths[] = { 0, 1, 7, 8, 9, 15, 16, 17, 511, 24000, 24001 };
}

TEST(PlatformVector, HannWindowsOfBothShapes)
{
    struct Case
    {
        int n;
        Vector::Hann shape;
    };
    const Case cases[] = { { 512, Vector::Hann::symmetric },  { 2048, Vector::Hann::symmetric },
                           { 8192, Vector::Hann::symmetric }, { 1200, Vector::Hann::symmetric },
                           { 2, Vector::Hann::symmetric },    { 3, Vector::Hann::symmetric },
                           { 2048, Vector::Hann::periodic },  { 4096, Vector::Hann::periodic },
                           { 2, Vector::Hann::periodic },     { 3, Vector::Hann::periodic } };
    for (const Case& c : cases)
    {
        const bool symmetric = c.shape == Vector::Hann::symmetric;
        SCOPED_TRACE(::testing::Message() << "n = " << c.n << (symmetric ? " symmetric" : " periodic"));
        std::vector<float> single((size_t) c.n, -1.0f);
        std::vector<double> wide((size_t) c.n, -1.0);
        Vector::hann(single.data(), c.n, c.shape);
        Vector::hann(wide.data(), c.n, c.shape);
        const int period = symmetric ? c.n - 1 : c.n;
        for (int i = 0; i < c.n; ++i)
        {
            const double expected = 0.5 - 0.5 * std::cos(2.0 * pi * i / period);
            ASSERT_NEAR(wide[(size_t) i], expected, 1e-15) << "i = " << i;
            // Computed in double, rounded once.
            ASSERT_EQ(single[(size_t) i], (float) wide[(size_t) i]) << "i = " << i;
        }
        EXPECT_EQ(wide[0], 0.0);
        if (symmetric)
            EXPECT_NEAR(wide[(size_t) (c.n - 1)], 0.0, 1e-15); // zero at both ends
        else if (c.n % 2 == 0)
            EXPECT_EQ(wide[(size_t) (c.n / 2)], 1.0); // the peak of the period; one past the end would be zero
    }

    float one = 0.0f;
    double oneWide = 0.0;
    Vector::hann(&one, 1, Vector::Hann::symmetric);
    Vector::hann(&oneWide, 1, Vector::Hann::periodic);
    EXPECT_EQ(one, 1.0f);
    EXPECT_EQ(oneWide, 1.0);
}

TEST(PlatformVector, SumsAgreeWithDoubleLoops)
{
    for (const int n : lengths)
    {
        SCOPED_TRACE(::testing::Message() << "n = " << n);
        const std::vector<float> a = randomValues(n, 1u + (unsigned) n);
        const std::vector<float> b = randomValues(n, 2u + (unsigned) n);
        double dot = 0.0, dotAbs = 0.0, squares = 0.0, distance = 0.0;
        for (int i = 0; i < n; ++i)
        {
            const double x = a[(size_t) i], y = b[(size_t) i];
            dot += x * y;
            dotAbs += std::abs(x * y);
            squares += x * x;
            distance += (x - y) * (x - y);
        }
        EXPECT_NEAR(Vector::dot(a.data(), b.data(), n), dot, sumBound(n, dotAbs));
        EXPECT_NEAR(Vector::sumOfSquares(a.data(), n), squares, sumBound(n, squares));
        EXPECT_NEAR(Vector::distanceSquared(a.data(), b.data(), n), distance,
                    sumBound(n, distance) + 2 * FLT_EPSILON * distance);
        if (n == 0)
        {
            EXPECT_EQ(Vector::dot(a.data(), b.data(), n), 0.0f);
            EXPECT_EQ(Vector::sumOfSquares(a.data(), n), 0.0f);
        }
    }
    // Identical vectors are at distance exactly zero.
    const std::vector<float> a = randomValues(1001, 5u);
    EXPECT_EQ(Vector::distanceSquared(a.data(), a.data(), 1001), 0.0f);
}

TEST(PlatformVector, ElementWiseProductsAgreeWithDoubleLoops)
{
    for (const int n : lengths)
    {
        SCOPED_TRACE(::testing::Message() << "n = " << n);
        const std::vector<float> a = randomValues(n, 10u), b = randomValues(n, 11u), c = randomValues(n, 12u);
        const std::vector<float> d = randomValues(n, 13u);
        std::vector<float> product((size_t) n), scaled((size_t) n), sum((size_t) n), magnitudes((size_t) n);
        Vector::multiply(a.data(), b.data(), product.data(), n);
        Vector::multiply(a.data(), 0.375f, scaled.data(), n);
        Vector::multiplyAdd(a.data(), b.data(), c.data(), sum.data(), n);
        Vector::squaredMagnitudes(a.data(), b.data(), magnitudes.data(), n);

        std::vector<float> accReal = c, accImag = d;
        Vector::complexMultiplyAdd(a.data(), b.data(), c.data(), d.data(), accReal.data(), accImag.data(), n);

        for (int i = 0; i < n; ++i)
        {
            const size_t k = (size_t) i;
            const double x = a[k], y = b[k], z = c[k], w = d[k];
            // A product of two floats is exact in double; one rounding gives the float result.
            ASSERT_EQ(product[k], (float) (x * y));
            ASSERT_EQ(scaled[k], (float) (x * 0.375));
            const double ulp = FLT_EPSILON;
            ASSERT_NEAR(sum[k], x * y + z, 2 * ulp * (std::abs(x * y) + std::abs(z)));
            ASSERT_NEAR(magnitudes[k], x * x + y * y, 2 * ulp * (x * x + y * y));
            // (a + ib)(c + id) added to (c + id).
            ASSERT_NEAR(accReal[k], z + (x * z - y * w), 3 * ulp * (std::abs(z) + std::abs(x * z) + std::abs(y * w)));
            ASSERT_NEAR(accImag[k], w + (x * w + y * z), 3 * ulp * (std::abs(w) + std::abs(x * w) + std::abs(y * z)));
        }
    }
}

TEST(PlatformVector, InPlaceFormsAccumulate)
{
    const int n = 1001;
    const std::vector<float> a = randomValues(n, 20u), b = randomValues(n, 21u);
    std::vector<float> acc = randomValues(n, 22u);
    const std::vector<float> start = acc;

    // acc = a·b + acc, twice.
    Vector::multiplyAdd(a.data(), b.data(), acc.data(), acc.data(), n);
    Vector::multiplyAdd(a.data(), b.data(), acc.data(), acc.data(), n);
    for (int i = 0; i < n; ++i)
    {
        const size_t k = (size_t) i;
        const double expected = start[k] + 2.0 * a[k] * b[k];
        ASSERT_NEAR(acc[k], expected, 4 * FLT_EPSILON * (std::abs(start[k]) + 2.0 * std::abs(a[k] * b[k])));
    }

    // Products and magnitudes written over their first input.
    std::vector<float> x = a;
    Vector::multiply(x.data(), b.data(), x.data(), n);
    std::vector<float> re = a, im = b;
    Vector::squaredMagnitudes(re.data(), im.data(), re.data(), n);
    for (int i = 0; i < n; ++i)
    {
        const size_t k = (size_t) i;
        ASSERT_EQ(x[k], a[k] * b[k]);
        ASSERT_EQ(re[k], a[k] * a[k] + b[k] * b[k]);
    }
}
