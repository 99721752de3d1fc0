#include "platform/Fft.h"

#include <fftw3.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

// Planner flags:
// - FFTW_ESTIMATE chooses plans by a fixed heuristic, never by timing, so every run and every instance
//   computes with the same algorithm and gets the same bits;
// - FFTW_UNALIGNED lets a plan run on blocks of any float alignment, and keeps the result independent of
//   where the caller's block lies;
// - FFTW_NO_BUFFERING keeps out the solvers that allocate work buffers while they execute: with it, no plan
//   up to 2^18 points allocates during a transform (checked by the unit tests).
//
// FFTW's split-complex interface has no sign: its transform is the forward one, e^(-2πi·mk/N). The inverse,
// e^(+2πi·mk/N), is the forward transform with the real and imaginary parts exchanged on the way in and on
// the way out, so the inverse plans are made with the two halves of the block swapped. Plans bake in the
// distance between the real and the imaginary parts (some solvers treat the two parts as a vector of two
// real arrays), which is why the block layout is fixed: imaginary parts start N floats after the real ones.

//
// Blocks that lie on FFTW's SIMD alignment may also run a plan made without FFTW_UNALIGNED, which can use
// the SIMD solvers and is faster; such a plan is kept only where it gives the bits of the unaligned one
// (the set-up transforms test blocks both ways when it is made), so the result still does not depend on
// where a block lies.

namespace
{
constexpr unsigned plannerFlags = FFTW_ESTIMATE | FFTW_UNALIGNED | FFTW_NO_BUFFERING;
constexpr unsigned alignedFlags = FFTW_ESTIMATE | FFTW_NO_BUFFERING;

fftwf_plan makePlan(float* real, float* imag, int n, unsigned flags = plannerFlags)
{
    fftwf_iodim dimension;
    dimension.n = n;
    dimension.is = 1;
    dimension.os = 1;
    return fftwf_plan_guru_split_dft(1, &dimension, 0, nullptr, real, imag, real, imag, flags);
}

// Whether the aligned plan gives the unaligned plan's bits on test blocks of n points (a and b: 2n floats
// each, aligned); inverse plans take the imaginary parts first.
bool sameBits(fftwf_plan unaligned, fftwf_plan aligned, float* a, float* b, int n, bool inverse)
{
    std::uint32_t state = 0x2545f491u;
    for (int trial = 0; trial < 2; ++trial)
    {
        for (int i = 0; i < 2 * n; ++i)
        {
            state = state * 1664525u + 1013904223u;
            a[i] = b[i] = (float) ((int) (state >> 8) - (1 << 23)) / (float) (1 << 22);
        }
        float* const ar = inverse ? a + n : a;
        float* const ai = inverse ? a : a + n;
        float* const br = inverse ? b + n : b;
        float* const bi = inverse ? b : b + n;
        fftwf_execute_split_dft(unaligned, ar, ai, ar, ai);
        fftwf_execute_split_dft(aligned, br, bi, br, bi);
        if (std::memcmp(a, b, sizeof(float) * 2 * (size_t) n) != 0)
            return false;
    }
    return true;
}
}

std::mutex& Fft::plannerLock()
{
    static std::mutex lock;
    return lock;
}

Fft::Fft(int maxLog2) : largestLog2(maxLog2) {}

std::unique_ptr<Fft> Fft::create(int maxLog2)
{
    if (maxLog2 < 0 || maxLog2 > maxSupportedLog2)
        return nullptr;

    std::unique_ptr<Fft> setup(new Fft(maxLog2));
    bool complete = true;
    {
        const std::lock_guard<std::mutex> hold(plannerLock());
        // FFTW_ESTIMATE never reads or writes the arrays it plans on; they only give the planner the
        // layout (in place, real and imaginary parts N floats apart).
        float* scratch = static_cast<float*>(fftwf_malloc(sizeof(float) * 2 * ((size_t) 1 << maxLog2)));
        if (scratch == nullptr)
            complete = false;
        for (int log2 = 0; complete && log2 <= maxLog2; ++log2)
        {
            const int n = 1 << log2;
            setup->forwardPlans[(size_t) log2] = makePlan(scratch, scratch + n, n);
            setup->inversePlans[(size_t) log2] = makePlan(scratch + n, scratch, n);
            complete = setup->forwardPlans[(size_t) log2] != nullptr && setup->inversePlans[(size_t) log2] != nullptr;
        }
        // The aligned plans, each tested against its unaligned one on blocks of its own.
        float* test =
            complete ? static_cast<float*>(fftwf_malloc(sizeof(float) * 4 * ((size_t) 1 << maxLog2))) : nullptr;
        for (int log2 = 0; test != nullptr && log2 <= maxLog2; ++log2)
        {
            const int n = 1 << log2;
            float* const other = test + 2 * ((size_t) 1 << maxLog2);
            fftwf_plan forward = makePlan(scratch, scratch + n, n, alignedFlags);
            fftwf_plan inverse = makePlan(scratch + n, scratch, n, alignedFlags);
            if (forward != nullptr && !sameBits(setup->forwardPlans[(size_t) log2], forward, test, other, n, false))
            {
                fftwf_destroy_plan(forward);
                forward = nullptr;
            }
            if (inverse != nullptr && !sameBits(setup->inversePlans[(size_t) log2], inverse, test, other, n, true))
            {
                fftwf_destroy_plan(inverse);
                inverse = nullptr;
            }
            setup->alignedForwardPlans[(size_t) log2] = forward;
            setup->alignedInversePlans[(size_t) log2] = inverse;
        }
        fftwf_free(test);
        fftwf_free(scratch);
    }
    if (!complete)
        return nullptr; // the destructor releases the plans made so far
    return setup;
}

Fft::~Fft()
{
    const std::lock_guard<std::mutex> hold(plannerLock());
    for (fftwf_plan plan : forwardPlans)
        if (plan != nullptr)
            fftwf_destroy_plan(plan);
    for (fftwf_plan plan : inversePlans)
        if (plan != nullptr)
            fftwf_destroy_plan(plan);
    for (auto* plans : { &alignedForwardPlans, &alignedInversePlans })
        for (fftwf_plan plan : *plans)
            if (plan != nullptr)
                fftwf_destroy_plan(plan);
}

bool Fft::forward(float* block, int log2) const noexcept
{
    if (block == nullptr || log2 < 0 || log2 > largestLog2)
        return false;
    float* const imag = block + ((size_t) 1 << log2);
    fftwf_plan plan = alignedForwardPlans[(size_t) log2];
    if (plan == nullptr || fftwf_alignment_of(block) != 0)
        plan = forwardPlans[(size_t) log2];
    fftwf_execute_split_dft(plan, block, imag, block, imag);
    return true;
}

bool Fft::inverse(float* block, int log2) const noexcept
{
    if (block == nullptr || log2 < 0 || log2 > largestLog2)
        return false;
    float* const imag = block + ((size_t) 1 << log2);
    fftwf_plan plan = alignedInversePlans[(size_t) log2];
    if (plan == nullptr || fftwf_alignment_of(block) != 0)
        plan = inversePlans[(size_t) log2];
    fftwf_execute_split_dft(plan, imag, block, imag, block);
    return true;
}
