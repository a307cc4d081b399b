// Private header of qv, not installed.
// What the sanitizers and valgrind must be told or spared, and the one place that tells whether
// qv runs under them: QV_INTERNAL_ASAN and QV_INTERNAL_TSAN in a build for AddressSanitizer or
// ThreadSanitizer (by GCC's or Clang's spelling), QV_INTERNAL_HAVE_VALGRIND where valgrind's
// client requests can be compiled in, and running_on_valgrind() for the run itself.
//
// ThreadSanitizer does not see the C11 mtx_lock/mtx_unlock of this platform, so the lock guard
// reports each acquisition and release to it; in every other build these calls compile to nothing.
// QV_INTERNAL_NO_SANITIZE_MEMORY marks the one function that reads in front of an address on
// purpose.
#ifndef QV_INTERNAL_SUPPORT_SANITIZER_HPP
#define QV_INTERNAL_SUPPORT_SANITIZER_HPP

#if defined(__SANITIZE_THREAD__)
#define QV_INTERNAL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_INTERNAL_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define QV_INTERNAL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_INTERNAL_ASAN 1
#endif
#endif

#ifdef QV_INTERNAL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define QV_INTERNAL_HAVE_VALGRIND 1
#endif

#define QV_INTERNAL_NO_SANITIZE_MEMORY __attribute__((no_sanitize("address", "thread")))

// A function exempted so must stay a function of its own under a sanitizer: inlined into an
// instrumented caller it would be instrumented with it. So it does in a build with assertions
// (no NDEBUG), where memcheck runs the tests and its suppressions name the function. Elsewhere
// it is inlined.
#if defined(QV_INTERNAL_TSAN) || defined(QV_INTERNAL_ASAN) || !defined(NDEBUG)
#define QV_INTERNAL_INLINE_UNLESS_SANITIZED gnu::noinline
#else
#define QV_INTERNAL_INLINE_UNLESS_SANITIZED gnu::always_inline
#endif

namespace qv::detail {

// Built for a sanitizer whose allocator stands in for the C library's (its chunks are of its own
// making, its anonymous mappings hold blocks and stale pointers) and whose runtime follows the
// stack pointer (it is told of no switch to another stack).
#if defined(QV_INTERNAL_ASAN) || defined(QV_INTERNAL_TSAN)
inline constexpr bool kBuiltForSanitizer = true;
#else
inline constexpr bool kBuiltForSanitizer = false;
#endif

// Whether this run is under valgrind; false where its header was not at hand when qv was built.
inline bool running_on_valgrind() {
#ifdef QV_INTERNAL_HAVE_VALGRIND
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

#ifdef QV_INTERNAL_TSAN
inline void tsan_pre_lock(void *mutex) {
    __tsan_mutex_pre_lock(mutex, 0);
}
inline void tsan_post_lock(void *mutex) {
    __tsan_mutex_post_lock(mutex, 0, 0);
}
inline void tsan_lock_failed(void *mutex) {
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed, 0);
}
inline void tsan_pre_unlock(void *mutex) {
    __tsan_mutex_pre_unlock(mutex, 0);
}
inline void tsan_post_unlock(void *mutex) {
    __tsan_mutex_post_unlock(mutex, 0);
}
#else
inline void tsan_pre_lock(void *) {}
inline void tsan_post_lock(void *) {}
inline void tsan_lock_failed(void *) {}
inline void tsan_pre_unlock(void *) {}
inline void tsan_post_unlock(void *) {}
#endif

} // namespace qv::detail

#endif
