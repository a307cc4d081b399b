/* Scope-bound holding of a mutex.
 *
 * qv_lock_guard_init locks a mutex and returns it as the guard, or returns null (after writing
 * the reason to standard error) when nothing could be locked. qv_lock_guard_release gives back
 * the one lock count a guard holds and clears the guard, so a second release does nothing.
 * The mutex itself belongs to its owner; a guard never creates or destroys one. */
#ifndef QV_LOCK_GUARD_H
#define QV_LOCK_GUARD_H

#include <threads.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What is declared here is what the shared library exports; the rest of it is hidden. */
#pragma GCC visibility push(default)

mtx_t *qv_lock_guard_init(mtx_t *mutex);
void qv_lock_guard_release(mtx_t **guard);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
