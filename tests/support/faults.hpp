// Platform faults for the tests, injected at link time: the test executables wrap realloc,
// aligned_alloc, calloc, free and mtx_init (-Wl,--wrap=...), so the library's own calls pass
// through here. The manager's ordinary allocations (malloc) and lock acquisitions (most of which
// never reach mtx_lock) are seen through its test seams, installed before main and accounted as a
// realloc of null and an mtx_lock were. Nothing is failed unless a FaultScope asks for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <threads.h>

namespace qv::test {

struct PlatformCalls {
    std::atomic<int> allocations{0}; // malloc, realloc, aligned_alloc and calloc together
    std::atomic<int> aligned_allocs{0};
    std::atomic<int> zeroed_allocs{0}; // calloc
    std::atomic<int> frees{0};
    std::atomic<int> mtx_inits{0};
    std::atomic<int> mtx_locks{0}; // acquisitions by the lock guard
    std::atomic<size_t> last_alignment{0};
    std::atomic<size_t> last_request{0};
    std::atomic<void *> last_freed{nullptr};
};

// Counters of the wrapped platform calls since the program started.
PlatformCalls &platform_calls();

// Calls `observer` with every block handed to the platform's free, right before it gets it back
// (null: none), so that a test may read what a release left in the block without reading freed
// memory.
void observe_frees(void (*observer)(void *block));

// Calls `observer` right after each release by the lock guard of a hold taken from now on (null:
// none).
void observe_unlocks(void (*observer)(mtx_t *mutex));

// Arms faults for its lifetime and disarms them all when it ends.
class FaultScope {
  public:
    FaultScope() = default;
    ~FaultScope();
    FaultScope(const FaultScope &) = delete;
    FaultScope &operator=(const FaultScope &) = delete;

    // The n-th platform allocation from now on (1 = the next) fails, and only that one.
    void fail_nth_allocation(int n);
    void fail_allocations();
    void fail_mtx_init();
    void fail_mtx_lock();
    // Lock acquisitions fail as a failed mtx_lock does: the n-th from now on (1 = the next), and
    // only that one.
    void fail_nth_mtx_lock(int n);
};

} // namespace qv::test
