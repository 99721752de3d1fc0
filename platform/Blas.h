#pragma once

// CBLAS for the system's code (cblas_sgemm and the rest of the C interface), from OpenBLAS's
// single-threaded build. The build links that library by its own path
// (/usr/lib/x86_64-linux-gnu/openblas-serial), never the BLAS the system's alternatives select, so no
// BLAS threads ever start inside a host. Include this header rather than <cblas.h>.
#include <cblas.h>
