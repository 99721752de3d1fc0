// CBLAS from OpenBLAS's single-threaded build: Blas::sgemm against a double-precision loop in the forms
// the analyses use, the library the process actually loaded, and products from several threads at once.
#include "platform/Blas.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
std::vector<float> randomMatrix(int rows, int columns, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> m((size_t) rows * (size_t) columns);
    for (float& x : m)
        x = value(random);
    return m;
}

struct Product
{
    CBLAS_ORDER order;
    CBLAS_TRANSPOSE transA, transB;
    int m, n, k;
    float alpha, beta;
};

// Element (i, j) of op(X) for an X stored in the given order with leading dimension ld.
double element(const std::vector<float>& x, CBLAS_ORDER order, CBLAS_TRANSPOSE trans, int ld, int i, int j)
{
    if (trans != CblasNoTrans)
        std::swap(i, j);
    const size_t index =
        order == CblasRowMajor ? (size_t) i * (size_t) ld + (size_t) j : (size_t) j * (size_t) ld + (size_t) i;
    return x[index];
}

// Runs one product of the table and compares it with C = alpha·op(A)·op(B) + beta·C in double precision.
void checkProduct(const Product& p, unsigned seed)
{
    const bool rowMajor = p.order == CblasRowMajor;
    // Stored shapes of A (m×k after op) and B (k×n after op).
    const int aRows = p.transA == CblasNoTrans ? p.m : p.k, aColumns = p.transA == CblasNoTrans ? p.k : p.m;
    const int bRows = p.transB == CblasNoTrans ? p.k : p.n, bColumns = p.transB == CblasNoTrans ? p.n : p.k;
    const int lda = rowMajor ? aColumns : aRows, ldb = rowMajor ? bColumns : bRows, ldc = rowMajor ? p.n : p.m;
    const std::vector<float> a = randomMatrix(aRows, aColumns, seed), b = randomMatrix(bRows, bColumns, seed + 1);
    std::vector<float> c = randomMatrix(p.m, p.n, seed + 2);
    const std::vector<float> c0 = c;

    Blas::sgemm(p.order, p.transA, p.transB, p.m, p.n, p.k, p.alpha, a.data(), lda, b.data(), ldb, p.beta, c.data(),
                ldc);

    for (int i = 0; i < p.m; ++i)
        for (int j = 0; j < p.n; ++j)
        {
            double sum = 0.0, magnitude = 0.0;
            for (int l = 0; l < p.k; ++l)
            {
                const double term = element(a, p.order, p.transA, lda, i, l) * element(b, p.order, p.transB, ldb, l, j);
                sum += term;
                magnitude += std::abs(term);
            }
            const double old = element(c0, p.order, CblasNoTrans, ldc, i, j);
            const double expected = p.alpha * sum + p.beta * old;
            const double bound =
                (p.k + 4) * (double) FLT_EPSILON * (std::abs(p.alpha) * magnitude + std::abs(p.beta * old)) + 1e-30;
            ASSERT_NEAR(element(c, p.order, CblasNoTrans, ldc, i, j), expected, bound) << "i = " << i << ", j = " << j;
        }
}
}

TEST(PlatformBlas, SgemmMatchesDoubleLoops)
{
    const Product products[] = {
        // The band-balance form: 40 spectra times the transpose of a 1200 × 1202 matrix, row-major.
        { CblasRowMajor, CblasNoTrans, CblasTrans, 40, 1200, 1202, 1.0f, 0.0f },
        { CblasRowMajor, CblasNoTrans, CblasNoTrans, 40, 301, 600, 1.0f, 0.0f },
        { CblasRowMajor, CblasTrans, CblasNoTrans, 7, 5, 3, -0.5f, 2.0f },
        { CblasRowMajor, CblasNoTrans, CblasNoTrans, 1, 1, 1, 1.0f, 1.0f },
        { CblasColMajor, CblasNoTrans, CblasTrans, 13, 17, 19, 0.25f, -1.0f },
        { CblasColMajor, CblasTrans, CblasTrans, 64, 33, 65, 1.0f, 0.5f },
    };
    unsigned seed = 100;
    for (const Product& p : products)
    {
        SCOPED_TRACE(::testing::Message() << p.m << " x " << p.n << " x " << p.k);
        checkProduct(p, seed += 10);
    }
}

// The process resolves cblas_sgemm from the single-threaded build, found by its own path rather than
// through the BLAS alternatives, and that build runs without threads of its own.
TEST(PlatformBlas, LoadedLibraryIsTheSerialOpenBlas)
{
    void* symbol = dlsym(RTLD_DEFAULT, "cblas_sgemm");
    ASSERT_NE(symbol, nullptr);
    Dl_info info {};
    ASSERT_NE(dladdr(symbol, &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    const std::string path = info.dli_fname;
    EXPECT_NE(path.find("/openblas-serial/"), std::string::npos) << path;
    EXPECT_NE(path.find("libopenblas"), std::string::npos) << path;
    EXPECT_EQ(openblas_get_parallel(), 0); // 0: built without threading
}

// The serial build has no locks of its own (bare cblas_sgemm calls from six threads give wrong products
// in a few runs out of a hundred): every product goes through Blas::sgemm, one at a time.
TEST(PlatformBlasConcurrency, SgemmFromSeveralThreadsAtOnce)
{
    const int m = 40, n = 300, k = 1202;
    const std::vector<float> a = randomMatrix(m, k, 1u), b = randomMatrix(n, k, 2u);
    std::vector<float> expected((size_t) m * n);
    Blas::sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, expected.data(),
                n);

    constexpr int threadCount = 6;
    std::vector<int> mismatches(threadCount, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int round = 0; round < 4; ++round)
                {
                    std::vector<float> c((size_t) m * n, 0.0f);
                    Blas::sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f,
                                c.data(), n);
                    if (c != expected)
                        ++mismatches[(size_t) t];
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < threadCount; ++t)
        EXPECT_EQ(mismatches[(size_t) t], 0) << "thread " << t;
}
