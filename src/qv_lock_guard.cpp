// The lock guard: every lock the library takes goes through its two steps (inline in
// qv_lock_scope.hpp for the library's own scopes, exported here for everyone else), so they are
// also the one place that tells ThreadSanitizer about acquisitions and releases (it does not see
// the C11 mtx_* calls of this platform). Callers may use them from any thread; they keep no state
// of their own beyond the caller's guard variable.
#include "qv_lock_guard.h"

#include <cerrno>
#include <cstdio>

#include "support/lock_scope.hpp"

namespace qv::detail {

mtx_t *lock_guard_null() {
    errno = EINVAL;
    std::perror("qv_lock_guard_init: (mutex = NULL)");
    return nullptr;
}

mtx_t *lock_guard_failed(mtx_t *mutex) {
    tsan_lock_failed(mutex);
    std::perror("qv_lock_guard : mtx_lock error");
    return nullptr;
}

} // namespace qv::detail

extern "C" mtx_t *qv_lock_guard_init(mtx_t *mutex) {
    return qv::detail::lock_guard_init(mutex);
}

extern "C" void qv_lock_guard_release(mtx_t **guard) {
    qv::detail::lock_guard_release(guard);
}
