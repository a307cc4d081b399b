// The lock guard: every lock the library takes goes through these two functions, so they are
// also the one place that tells ThreadSanitizer about acquisitions and releases (it does not see
// the C11 mtx_* calls of this platform). Callers may use them from any thread; they keep no state
// of their own beyond the caller's guard variable.
#include "qv_lock_guard.h"

#include <cerrno>
#include <cstdio>

#include "qv_sanitizer.hpp"

extern "C" mtx_t *qv_lock_guard_init(mtx_t *mutex) {
    if (mutex == nullptr) {
        errno = EINVAL;
        std::perror("qv_lock_guard_init: (mutex = NULL)");
        return nullptr;
    }
    qv::detail::tsan_pre_lock(mutex);
    if (mtx_lock(mutex) != thrd_success) {
        qv::detail::tsan_lock_failed(mutex);
        std::perror("qv_lock_guard : mtx_lock error");
        return nullptr;
    }
    qv::detail::tsan_post_lock(mutex);
    return mutex;
}

extern "C" void qv_lock_guard_release(mtx_t **guard) {
    mtx_t *mutex = *guard;
    if (mutex == nullptr) {
        return;
    }
    qv::detail::tsan_pre_unlock(mutex);
    mtx_unlock(mutex);
    qv::detail::tsan_post_unlock(mutex);
    *guard = nullptr;
}
