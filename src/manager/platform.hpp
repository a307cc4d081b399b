// Private header of qv, not installed.
// The platform layer: the only place the manager asks the C library for memory, and the failure
// window through which tests and callers make those requests fail. Built into a replacement of
// malloc (QV_INTERNAL_PLATFORM_LIBC) it reaches the C library's allocator by its internal names,
// which the replacement leaves alone; anywhere else by its ordinary ones. Memory that qv needs
// for itself and must never track (a report's tables) is asked for here too, past the window.
//
// Locking: none. The failure window is a pair of atomics, safe from any thread.
#ifndef QV_INTERNAL_MANAGER_PLATFORM_HPP
#define QV_INTERNAL_MANAGER_PLATFORM_HPP

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The C library's allocator by its internal names, which a replacement of malloc leaves alone.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);
extern "C" void *__libc_memalign(size_t alignment, size_t size);
extern "C" void __libc_free(void *block);
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)

#ifdef QV_INTERNAL_PLATFORM_LIBC
namespace qv::detail::c_library {
inline constexpr auto malloc = __libc_malloc;
inline constexpr auto calloc = __libc_calloc;
inline constexpr auto realloc = __libc_realloc;
inline constexpr auto aligned_alloc = __libc_memalign;
inline constexpr auto free = __libc_free;
// This build of the manager serves a replacement of malloc.
inline constexpr bool malloc_replaced() {
    return true;
}
} // namespace qv::detail::c_library
#else
// Defined by qv's replacement of malloc when it is linked into the same program as this build of
// the manager (qv::malloc_replace beside qv::qv, which qv_track_allocations links): the two share
// one manager then, whichever copy the linker took, and that manager serves the replacement. It
// must take its memory by the internal names, as the replacement's own build does; the ordinary
// names are the replacement's and would come straight back to it.
extern "C" [[gnu::weak, gnu::visibility("hidden")]] const char qv_internal_malloc_replaced;

namespace qv::detail::c_library {

[[gnu::always_inline]] inline bool malloc_replaced() {
    return &qv_internal_malloc_replaced != nullptr;
}

[[gnu::always_inline]] inline void *malloc(size_t size) {
    return malloc_replaced() ? __libc_malloc(size) : std::malloc(size);
}

[[gnu::always_inline]] inline void *calloc(size_t count, size_t size) {
    return malloc_replaced() ? __libc_calloc(count, size) : std::calloc(count, size);
}

[[gnu::always_inline]] inline void *realloc(void *block, size_t size) {
    return malloc_replaced() ? __libc_realloc(block, size) : std::realloc(block, size);
}

[[gnu::always_inline]] inline void *aligned_alloc(size_t alignment, size_t size) {
    return malloc_replaced() ? __libc_memalign(alignment, size)
                             : std::aligned_alloc(alignment, size);
}

[[gnu::always_inline]] inline void free(void *block) {
    if (malloc_replaced()) {
        __libc_free(block);
    } else {
        std::free(block);
    }
}

} // namespace qv::detail::c_library
#endif

namespace qv::detail {

// The options that take a block off the plain allocation and release paths, one bit each, in one
// word that those paths read once: zero while none is on.
extern constinit std::atomic<uint32_t> slow_options;
inline constexpr uint32_t kFillOption = 1U << 0;      // fill patterns for new and released bytes
inline constexpr uint32_t kInjectionOption = 1U << 1; // the failure window is armed
inline constexpr uint32_t kUnsetOption = 1U << 2;     // until the first use has set up the mutex

inline bool any_slow_option() {
    return slow_options.load(std::memory_order_relaxed) != 0;
}

inline void set_slow_option(uint32_t option, bool on) {
    if (on) {
        slow_options.fetch_or(option, std::memory_order_relaxed);
    } else {
        slow_options.fetch_and(~option, std::memory_order_relaxed);
    }
}

// Requests to let pass before failing, and requests to fail then (negative: all). Both zero when
// nothing is armed; while anything is, kInjectionOption is set, which is all the hot path reads.
extern constinit std::atomic<int64_t> requests_to_pass;
extern constinit std::atomic<int64_t> requests_to_fail;

// Whether the next platform request is to fail under an armed window.
bool injected_failure_slow();

[[gnu::always_inline]] inline bool injected_failure() {
    if ((slow_options.load(std::memory_order_relaxed) & kInjectionOption) == 0) [[likely]] {
        return false;
    }
    return injected_failure_slow();
}

// The platform's ordinary allocation, malloc itself; the tests put a function of theirs here to
// watch and fail these requests (the platform's resizes, aligned allocations and releases they
// wrap at link time), before they run.
using AllocationFunction = void *(*)(size_t size);
extern constinit AllocationFunction allocation_function;

// The platform's ordinary allocation, with the failure window already found unarmed.
[[gnu::always_inline]] inline void *platform_allocate_unarmed(size_t size) {
    return __atomic_load_n(&allocation_function, __ATOMIC_RELAXED)(size);
}

// The platform's ordinary allocation and resize. An injected failure looks exactly like the
// platform's own: null and ENOMEM, with no call made.
[[gnu::always_inline]] inline void *platform_allocate(size_t size) {
    if (injected_failure()) {
        errno = ENOMEM;
        return nullptr;
    }
    return platform_allocate_unarmed(size);
}

[[gnu::always_inline]] inline void *platform_resize(void *block, size_t size) {
    if (injected_failure()) {
        errno = ENOMEM;
        return nullptr;
    }
    return c_library::realloc(block, size);
}

// The platform's aligned allocation; the same failure contract.
[[gnu::always_inline]] inline void *platform_aligned(size_t alignment, size_t size) {
    if (injected_failure()) {
        errno = ENOMEM;
        return nullptr;
    }
    return c_library::aligned_alloc(alignment, size);
}

// The platform's zeroed allocation (its calloc of one element): for a large block mostly fresh
// pages that it need not touch, nor anyone else until the caller does. The same failure contract.
[[gnu::always_inline]] inline void *platform_zeroed(size_t size) {
    if (injected_failure()) {
        errno = ENOMEM;
        return nullptr;
    }
    return c_library::calloc(1, size);
}

[[gnu::always_inline]] inline void platform_release(void *block) {
    c_library::free(block);
}

} // namespace qv::detail

#endif
