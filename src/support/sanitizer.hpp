// Private header of qv, not installed.
// What the sanitizers must be told or spared.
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

#ifdef QV_INTERNAL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#define QV_INTERNAL_NO_SANITIZE_MEMORY __attribute__((no_sanitize("address", "thread")))

// A function exempted so must stay a function of its own under a sanitizer: inlined into an
// instrumented caller it would be instrumented with it. So it does in a build with assertions
// (no NDEBUG), where memcheck runs the tests and its suppressions name the function. Elsewhere
// it is inlined.
#if defined(QV_INTERNAL_TSAN) || defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
#define QV_INTERNAL_INLINE_UNLESS_SANITIZED gnu::noinline
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_INTERNAL_INLINE_UNLESS_SANITIZED gnu::noinline
#endif
#endif
#ifndef QV_INTERNAL_INLINE_UNLESS_SANITIZED
#define QV_INTERNAL_INLINE_UNLESS_SANITIZED gnu::always_inline
#endif

namespace qv::detail {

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
