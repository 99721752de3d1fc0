/*
 * Replaces the C allocator's entry points with versions that bump a per-thread tally and then hand
 * the request to glibc. The tally moves only while the thread's counting flag is set, which an
 * AllocationCounter does for its lifetime; count() is the tally now minus the tally at
 * construction. Both variables are thread-local, so a counter must be destroyed on the thread that
 * made it.
 */
#include "support/AllocationCounter.h"

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZOZO_COUNT_ALLOCATIONS 0
#else
#define ZOZO_COUNT_ALLOCATIONS 1
#endif

namespace
{
// Plain thread-locals of static initialisation: reading them never allocates.
thread_local bool counting = false;
thread_local long allocations = 0;

inline void note()
{
    if (counting)
        ++allocations;
}
}

#if ZOZO_COUNT_ALLOCATIONS
// glibc's own allocator, under the names it exports for exactly this purpose.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* pointer, std::size_t size);
extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);

extern "C" void* malloc(std::size_t size)
{
    note();
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size)
{
    note();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* pointer, std::size_t size)
{
    note();
    return __libc_realloc(pointer, size);
}

extern "C" void* memalign(std::size_t alignment, std::size_t size)
{
    note();
    return __libc_memalign(alignment, size);
}

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    note();
    return __libc_memalign(alignment, size);
}

extern "C" int posix_memalign(void** result, std::size_t alignment, std::size_t size)
{
    note();
    // An alignment must be a power of two no smaller than a pointer: 24 fails because 24 & 23 is
    // 16. The call has been counted by then, even when refused.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return 22; // EINVAL
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr)
        return 12; // ENOMEM
    *result = pointer;
    return 0;
}
#endif

// Keeping the previous flag lets counters nest: when an inner one ends, counting stays on for the
// outer one.
AllocationCounter::AllocationCounter() : start(allocations), wasCounting(counting) { counting = true; }

AllocationCounter::~AllocationCounter() { counting = wasCounting; }

long AllocationCounter::count() const { return allocations - start; }

bool AllocationCounter::available() { return ZOZO_COUNT_ALLOCATIONS != 0; }
