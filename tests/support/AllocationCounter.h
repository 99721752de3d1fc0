#pragma once

// Counts the heap allocations the current thread makes while a counter lives: every call of malloc,
// calloc, realloc and the aligned forms (and so every operator new), including those made inside shared
// libraries. For tests of code that must not allocate (the audio thread, the FFT).
//
// The counting replaces the C allocator's entry points for the test program, so it is compiled only
// without AddressSanitizer and ThreadSanitizer, which own the allocator; check available() and skip the
// test otherwise.
class AllocationCounter
{
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    // Allocations by this thread since construction.
    long count() const;

    static bool available();

private:
    long start;
    bool wasCounting;
};
