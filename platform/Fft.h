#pragma once
#include <array>
#include <memory>
#include <mutex>

struct fftwf_plan_s;

// Split-complex, in-place, radix-2 complex FFTs in single precision, unscaled, backed by FFTW.
//
// A set-up is made once for a largest length 2^maxLog2 and then transforms every length 2^0 ... 2^maxLog2.
// Every plan is made when the set-up is created (FFTW_ESTIMATE, so the choice of algorithm, and with it
// every result, is the same on every run); transforming allocates nothing, takes no lock and may run on
// the audio thread. One set-up may be used by several threads at once.
//
// Layout: a transform of N = 2^log2 points works in place on one block of 2N floats, the N real parts
// followed directly by the N imaginary parts. FFTW's plans depend on the distance between the real and
// the imaginary parts, so this layout is part of the contract; any float alignment of the block is fine,
// and the result does not depend on it (blocks on FFTW's SIMD alignment may run faster).
class Fft
{
public:
    // Largest log2 length a set-up accepts. Up to this length the plans FFTW chooses need no memory of
    // their own while transforming.
    static constexpr int maxSupportedLog2 = 18;

    // Makes a set-up for lengths up to 2^maxLog2. Null when maxLog2 lies outside 0 ... maxSupportedLog2
    // or FFTW could not make a plan. Never call it on the audio thread.
    static std::unique_ptr<Fft> create(int maxLog2);

    ~Fft();
    Fft(const Fft&) = delete;
    Fft& operator=(const Fft&) = delete;

    int maxLog2() const noexcept { return largestLog2; }

    // X[k] = sum over m of x[m]·e^(-2πi·mk/N), in place on `block` (layout above), unscaled.
    // False, with the block untouched, when `block` is null or log2 lies outside 0 ... maxLog2().
    bool forward(float* block, int log2) const noexcept;

    // x[m] = sum over k of X[k]·e^(+2πi·mk/N), in place, unscaled: forward then inverse multiplies the
    // data by N. Refuses like forward.
    bool inverse(float* block, int log2) const noexcept;

    // FFTW's planner is not thread-safe: every creation and destruction of an FFTW plan in this process
    // holds this lock.
    static std::mutex& plannerLock();

private:
    explicit Fft(int maxLog2);

    int largestLog2;
    std::array<fftwf_plan_s*, maxSupportedLog2 + 1> forwardPlans {};
    std::array<fftwf_plan_s*, maxSupportedLog2 + 1> inversePlans {};
    // Plans for blocks on FFTW's SIMD alignment, where they give the bits of the plans above; else null.
    std::array<fftwf_plan_s*, maxSupportedLog2 + 1> alignedForwardPlans {};
    std::array<fftwf_plan_s*, maxSupportedLog2 + 1> alignedInversePlans {};
};
