// The lock guard: every lock the library takes goes through its two steps (inline in
// support/lock_scope.hpp for the library's own scopes, exported here for everyone else), so they
// are also the one place that tells ThreadSanitizer about acquisitions and releases (it does not
// see the C11 mtx_* calls of this platform). Here too is what the inline steps need once: the
// check that the C library's mutex is what they expect, and each thread's id with the fork-safe
// token of the process it was read in. Callers may use them from any thread; the state here is
// per thread or written once with atomics.
#include "qv_lock_guard.h"

#include <cerrno>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

#include "support/lock_scope.hpp"

#ifndef MADV_WIPEONFORK
#define MADV_WIPEONFORK 18
#endif

namespace qv::detail {

constinit thread_local ThreadIdentity this_thread = {.tid = 0, .process = kNoProcess};
constinit const LockSeam *lock_seam = nullptr;

namespace {

// What process_token points at until the token page exists, or for good when the inline steps
// are not to be used: a value no thread's identity ever holds.
constinit const uint64_t no_token = UINT64_MAX;
constinit uint64_t *token_page = nullptr; // the page, once mapped
constinit uint64_t tokens_issued = 0;
// 0 not yet known, 1 the inline steps may be used, -1 they may not.
constinit int inline_steps = 0;

bool fields_are(const MutexFields &f, int lock, unsigned int count, int owner, unsigned int users) {
    return f.__lock == lock && f.__count == count && f.__owner == owner && f.__nusers == users &&
           f.__kind == kPlainRecursiveKind;
}

// The running C library keeps a recursive mutex's state where the inline steps expect it, and a
// hold taken by either side is given back by the other. Its own steps are called by their C11
// names, which take this very type.
bool c_library_mutex_as_expected(int tid) {
    pthread_mutex_t probe = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    auto *mutex = reinterpret_cast<mtx_t *>(&probe);
    MutexFields &f = probe.__data;
    if (!fields_are(f, 0, 0, 0, 0) || mtx_lock(mutex) != thrd_success) {
        return false;
    }
    bool expected = fields_are(f, 1, 1, tid, 1);
    expected = mtx_lock(mutex) == thrd_success && expected && fields_are(f, 1, 2, tid, 1);
    expected = mtx_unlock(mutex) == thrd_success && expected && fields_are(f, 1, 1, tid, 1);
    expected = mtx_unlock(mutex) == thrd_success && expected && fields_are(f, 0, 0, 0, 0);
    if (!expected || !inline_lock(f, tid)) {
        return false;
    }
    expected = fields_are(f, 1, 1, tid, 1) && mtx_unlock(mutex) == thrd_success &&
               fields_are(f, 0, 0, 0, 0) && mtx_lock(mutex) == thrd_success;
    return expected && inline_unlock(f, tid) && fields_are(f, 0, 0, 0, 0);
}

// A page of its own for the token, wiped by the kernel in a fork child; null when the inline
// steps are not to be used.
uint64_t *token_word(int tid) {
    int state = __atomic_load_n(&inline_steps, __ATOMIC_ACQUIRE);
    if (state == 0) {
        state = -1;
        if (c_library_mutex_as_expected(tid)) {
            size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
            void *page =
                mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (page != MAP_FAILED && madvise(page, size, MADV_WIPEONFORK) == 0) {
                uint64_t *none = nullptr;
                if (!__atomic_compare_exchange_n(&token_page, &none, static_cast<uint64_t *>(page),
                                                 false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                    munmap(page, size); // another thread's page won
                }
                state = 1;
            } else if (page != MAP_FAILED) {
                munmap(page, size);
            }
        }
        int unknown = 0;
        if (!__atomic_compare_exchange_n(&inline_steps, &unknown, state, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE)) {
            state = unknown;
        }
    }
    return state > 0 ? __atomic_load_n(&token_page, __ATOMIC_ACQUIRE) : nullptr;
}

} // namespace

constinit const uint64_t *process_token = &no_token;

// Tokens are issued from a counter the child inherits, so a child's token is always above every
// token its threads' identities could have brought along from the parent. A lock step leaves
// errno as it was, whatever the first use's calls set it to.
int refresh_thread_identity() {
    if (__atomic_load_n(&inline_steps, __ATOMIC_ACQUIRE) < 0) {
        return 0;
    }
    int tid = static_cast<int>(gettid());
    int saved_errno = errno;
    uint64_t *token = token_word(tid);
    errno = saved_errno;
    if (token == nullptr) {
        return 0;
    }
    uint64_t current = __atomic_load_n(token, __ATOMIC_RELAXED);
    if (current == 0) {
        uint64_t fresh = __atomic_add_fetch(&tokens_issued, 1, __ATOMIC_RELAXED);
        if (!__atomic_compare_exchange_n(token, &current, fresh, false, __ATOMIC_RELAXED,
                                         __ATOMIC_RELAXED)) {
            fresh = current; // another thread of this process issued it first
        }
        current = fresh;
    }
    this_thread = ThreadIdentity{.tid = tid, .process = current};
    __atomic_store_n(&process_token, token, __ATOMIC_RELEASE);
    return tid;
}

mtx_t *lock_guard_null() {
    errno = EINVAL;
    std::perror("qv_lock_guard_init: (mutex = NULL)");
    return nullptr;
}

// The same steps as lock_guard_init's, with the seam asked first and told to watch the release.
mtx_t *lock_guard_init_seamed(mtx_t *mutex, int *inline_tid, const LockSeam *seam) {
    tsan_pre_lock(mutex);
    if (seam->fail_lock(mutex) || !recursive_lock(mutex, inline_tid)) {
        return lock_guard_failed(mutex);
    }
    if (observes_unlocks(seam)) {
        *inline_tid = 0;
    }
    tsan_post_lock(mutex);
    return mutex;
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
