// Private to the library: the scope object around the lock guard that every locked operation
// uses, so that each successful acquisition is followed by exactly one release on every way out
// of the scope, and a failed one by none.
#ifndef QV_LOCK_SCOPE_HPP
#define QV_LOCK_SCOPE_HPP

#include "qv_lock_guard.h"

namespace qv::detail {

class [[nodiscard]] LockScope {
  public:
    explicit LockScope(mtx_t *mutex) noexcept : guard_(qv_lock_guard_init(mutex)) {}
    ~LockScope() { qv_lock_guard_release(&guard_); }

    LockScope(const LockScope &) = delete;
    LockScope &operator=(const LockScope &) = delete;

    // False when the mutex could not be taken; the guard has already said why on stderr.
    [[nodiscard]] bool held() const noexcept { return guard_ != nullptr; }

  private:
    mtx_t *guard_;
};

} // namespace qv::detail

#endif
