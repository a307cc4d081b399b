// Private header of qv, not installed.
// The lock guard's two steps, inline for the library's own scopes, and
// the scope object around them that every locked operation uses, so that each successful
// acquisition is followed by exactly one release on every way out of the scope, and a failed one
// by none. The exported qv_lock_guard_init/release are these same steps.
#ifndef QV_INTERNAL_SUPPORT_LOCK_SCOPE_HPP
#define QV_INTERNAL_SUPPORT_LOCK_SCOPE_HPP

#include "qv_lock_guard.h"
#include "support/sanitizer.hpp"

namespace qv::detail {

// The messages of a guard that could not lock, out of the way of the locking path.
[[gnu::cold]] mtx_t *lock_guard_null();
[[gnu::cold]] mtx_t *lock_guard_failed(mtx_t *mutex);

[[gnu::always_inline]] inline mtx_t *lock_guard_init(mtx_t *mutex) {
    if (mutex == nullptr) [[unlikely]] {
        return lock_guard_null();
    }
    tsan_pre_lock(mutex);
    if (mtx_lock(mutex) != thrd_success) [[unlikely]] {
        return lock_guard_failed(mutex);
    }
    tsan_post_lock(mutex);
    return mutex;
}

[[gnu::always_inline]] inline void lock_guard_release(mtx_t **guard) {
    mtx_t *mutex = *guard;
    if (mutex == nullptr) {
        return;
    }
    tsan_pre_unlock(mutex);
    mtx_unlock(mutex);
    tsan_post_unlock(mutex);
    *guard = nullptr;
}

class [[nodiscard]] LockScope {
  public:
    explicit LockScope(mtx_t *mutex) noexcept : guard_(lock_guard_init(mutex)) {}
    ~LockScope() { lock_guard_release(&guard_); }

    LockScope(const LockScope &) = delete;
    LockScope &operator=(const LockScope &) = delete;

    // False when the mutex could not be taken; the guard has already said why on stderr.
    [[nodiscard]] bool held() const noexcept { return guard_ != nullptr; }

  private:
    mtx_t *guard_;
};

} // namespace qv::detail

#endif
