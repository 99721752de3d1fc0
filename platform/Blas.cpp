/*
 * Sends each product through one mutex, held until cblas_sgemm returns, so a second caller blocks
 * until the first has finished.
 */
#include "platform/Blas.h"

#include <mutex>

namespace Blas
{
void sgemm(CBLAS_ORDER order, CBLAS_TRANSPOSE transA, CBLAS_TRANSPOSE transB, int m, int n, int k, float alpha,
           const float* a, int lda, const float* b, int ldb, float beta, float* c, int ldc)
{
    static std::mutex oneAtATime;
    const std::lock_guard<std::mutex> hold(oneAtATime);
    cblas_sgemm(order, transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
}
