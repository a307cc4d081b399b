#include "faults.hpp"

#include <cerrno>
#include <cstdlib>
#include <threads.h>

#include "manager/platform.hpp"
#include "support/lock_scope.hpp"

extern "C" {
void *__real_realloc(void *block, size_t size);
void *__real_aligned_alloc(size_t alignment, size_t size);
void *__real_calloc(size_t count, size_t size);
void __real_free(void *block);
int __real_mtx_init(mtx_t *mutex, int type);
void *__wrap_realloc(void *block, size_t size);
void *__wrap_aligned_alloc(size_t alignment, size_t size);
void *__wrap_calloc(size_t count, size_t size);
void __wrap_free(void *block);
int __wrap_mtx_init(mtx_t *mutex, int type);
}

namespace {

qv::test::PlatformCalls calls;
// Allocations still to pass before one fails; negative when no single failure is armed.
std::atomic<int> allocations_before_failure{-1};
std::atomic<bool> allocations_fail{false};
std::atomic<bool> mtx_init_fails{false};
std::atomic<bool> mtx_lock_fails{false};
std::atomic<int> mtx_locks_before_failure{-1};
std::atomic<void (*)(void *)> free_observer{nullptr};

// Counts down a "fail the n-th" counter: true for the call that reaches zero, and only for it.
bool nth_fails(std::atomic<int> &before_failure) {
    int before = before_failure.load();
    while (before >= 0) {
        if (before_failure.compare_exchange_weak(before, before - 1)) {
            return before == 0;
        }
    }
    return false;
}

bool allocation_fails() {
    calls.allocations.fetch_add(1);
    if (allocations_fail.load()) {
        return true;
    }
    return nth_fails(allocations_before_failure);
}

// Every acquisition the lock guard makes, inline or through the C library, asks here first.
bool lock_fails(mtx_t *) {
    calls.mtx_locks.fetch_add(1);
    return mtx_lock_fails.load() || nth_fails(mtx_locks_before_failure);
}

// Releases are watched only once a test asks (observe_unlocks): until then the lock guard's
// releases take the path they take outside the tests.
constinit qv::detail::LockSeam seam{.fail_lock = lock_fails, .after_unlock = nullptr};

// The manager's ordinary platform allocations, which it asks of malloc, are counted and failed as
// the wrapped realloc of null.
void *allocate(size_t size) {
    return __wrap_realloc(nullptr, size);
}

// Installed before main, before any test takes a lock or allocates.
[[gnu::constructor]] void install_seams() {
    qv::detail::lock_seam = &seam;
    qv::detail::allocation_function = allocate;
}

} // namespace

namespace qv::test {

void observe_unlocks(void (*observer)(mtx_t *mutex)) {
    __atomic_store_n(&seam.after_unlock, observer, __ATOMIC_RELEASE);
}

PlatformCalls &platform_calls() {
    return calls;
}

void observe_frees(void (*observer)(void *block)) {
    free_observer.store(observer);
}

FaultScope::~FaultScope() {
    allocations_before_failure.store(-1);
    allocations_fail.store(false);
    mtx_init_fails.store(false);
    mtx_lock_fails.store(false);
    mtx_locks_before_failure.store(-1);
}

void FaultScope::fail_nth_allocation(int n) {
    allocations_before_failure.store(n - 1);
}
void FaultScope::fail_allocations() {
    allocations_fail.store(true);
}
void FaultScope::fail_mtx_init() {
    mtx_init_fails.store(true);
}
void FaultScope::fail_mtx_lock() {
    mtx_lock_fails.store(true);
}
void FaultScope::fail_nth_mtx_lock(int n) {
    mtx_locks_before_failure.store(n - 1);
}

} // namespace qv::test

extern "C" void *__wrap_realloc(void *block, size_t size) {
    calls.last_alignment.store(0);
    calls.last_request.store(size);
    if (allocation_fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_realloc(block, size);
}

extern "C" void *__wrap_aligned_alloc(size_t alignment, size_t size) {
    calls.aligned_allocs.fetch_add(1);
    calls.last_alignment.store(alignment);
    calls.last_request.store(size);
    if (allocation_fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_aligned_alloc(alignment, size);
}

// Counted with the other allocations; what the library asks for here is one element of the whole
// size, so the request is count * size.
extern "C" void *__wrap_calloc(size_t count, size_t size) {
    calls.zeroed_allocs.fetch_add(1);
    calls.last_alignment.store(0);
    calls.last_request.store(count * size);
    if (allocation_fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_calloc(count, size);
}

extern "C" void __wrap_free(void *block) {
    calls.frees.fetch_add(1);
    calls.last_freed.store(block);
    if (void (*observer)(void *) = free_observer.load(); observer != nullptr) {
        observer(block);
    }
    __real_free(block);
}

extern "C" int __wrap_mtx_init(mtx_t *mutex, int type) {
    calls.mtx_inits.fetch_add(1);
    if (mtx_init_fails.load()) {
        errno = ENOMEM;
        return thrd_error;
    }
    return __real_mtx_init(mutex, type);
}
