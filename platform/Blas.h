#pragma once

// CBLAS for the system's code (cblas_sgemm and the rest of the C interface), from OpenBLAS's
// single-threaded build. The build links that library by its own path
// (/usr/lib/x86_64-linux-gnu/openblas-serial), never the BLAS the system's alternatives select, so no
// BLAS threads ever start inside a host. Include this header rather than <cblas.h>.
//
// That build is made without OpenBLAS's locking: its work buffers are shared by every caller in the
// process, and two products computed at once on different threads can corrupt each other (two fit
// workers of two instances in one host, say). Call Blas::sgemm, which computes one product at a time,
// rather than cblas_sgemm. Never call it from the audio thread: it waits for a product in progress.
#include <cblas.h>

namespace Blas
{
void sgemm(CBLAS_ORDER order, CBLAS_TRANSPOSE transA, CBLAS_TRANSPOSE transB, int m, int n, int k, float alpha,
           const float* a, int lda, const float* b, int ldb, float beta, float* c, int ldc);
}
