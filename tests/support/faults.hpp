// Platform faults for the tests, injected at link time: the test executables wrap realloc,
// aligned_alloc, calloc, free, mtx_init and mtx_lock (-Wl,--wrap=...), so the library's own calls
// pass through here. Nothing is failed unless a FaultScope asks for it.
#pragma once

#include <atomic>
#include <cstddef>

namespace qv::test {

struct PlatformCalls {
    std::atomic<int> allocations{0}; // realloc, aligned_alloc and calloc together
    std::atomic<int> aligned_allocs{0};
    std::atomic<int> zeroed_allocs{0}; // calloc
    std::atomic<int> frees{0};
    std::atomic<int> mtx_inits{0};
    std::atomic<int> mtx_locks{0};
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
    // The n-th mtx_lock from now on (1 = the next) fails, and only that one.
    void fail_nth_mtx_lock(int n);
};

} // namespace qv::test
