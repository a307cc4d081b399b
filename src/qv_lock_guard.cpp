// The lock guard: every lock the library takes goes through its two steps (inline in
// support/lock_scope.hpp for the library's own scopes, exported here for everyone else), so they
// are also the one place that tells ThreadSanitizer about acquisitions and releases (it does not
// see the C11 mtx_* calls of this platform). Here too is what the inline steps need once: the
// choice, made at the process's first acquisition, between the inline steps and the C library's
// calls (the inline steps only where nothing watches mtx_lock and the C library's mutex is what
// they expect), and each thread's id with the fork-safe token of the process it was read in.
// Callers may use them from any thread; the state here is per thread or written once with
// atomics.
#include "qv_lock_guard.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <sys/mman.h>
#include <unistd.h>

#include "support/lock_scope.hpp"

#ifndef MADV_WIPEONFORK
#define MADV_WIPEONFORK 18
#endif

// Defined only where ThreadSanitizer's runtime is in the process, whether or not qv was built
// for it.
extern "C" [[gnu::weak]] void __tsan_init();

namespace qv::detail {

constinit thread_local ThreadIdentity this_thread = {.tid = 0, .process = kNoProcess};

namespace {

// What process_token points at until the token page exists, or for good when the inline steps
// are not to be used: a value no thread's identity ever holds.
constinit const uint64_t no_token = UINT64_MAX;
constinit uint64_t *token_page = nullptr; // the page, once mapped
constinit uint64_t tokens_issued = 0;
// 0 not yet known, 1 the inline steps may be used, -1 they may not.
constinit int inline_steps = 0;
// Set on the thread that is making the choice, for its duration: what its checks call (the
// loader may allocate, and a replaced malloc takes the manager lock) takes the C library's steps.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool choosing_steps = false;

int choose_steps();

// The seams of the lock guard's own, which fail nothing: one that makes the choice at the first
// acquisition of the process, and one that keeps every acquisition off the inline steps.
bool choose_then_take(mtx_t *) {
    choose_steps();
    return false;
}

bool take_as_asked(mtx_t *) {
    return false;
}

constinit const LockSeam steps_unchosen{.fail_lock = choose_then_take, .after_unlock = nullptr};
constinit const LockSeam c_library_steps{.fail_lock = take_as_asked, .after_unlock = nullptr};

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

// The mtx_lock and mtx_unlock that qv's calls reach are the C library's own definitions, not
// another object's put in their place (a --wrap at the program's link, an LD_PRELOAD library,
// the program's own): whoever replaced them wants to see, or to fail, every acquisition.
bool mutex_calls_reach_c_library() {
    void *libc = dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
    if (libc == nullptr) {
        return false; // not a C library found by that name: nothing is known
    }
    bool own = dlsym(libc, "mtx_lock") == reinterpret_cast<void *>(&mtx_lock) &&
               dlsym(libc, "mtx_unlock") == reinterpret_cast<void *>(&mtx_unlock);
    dlclose(libc);
    return own;
}

// Valgrind puts its core's preload in every program it runs, and beside it the preload of a tool
// that replaces functions of the C library (memcheck, helgrind, DRD, massif, DHAT); helgrind and
// DRD follow every mutex call. The tools that only count instructions (callgrind, cachegrind)
// replace no function and have none, so they see the program take the steps it takes without
// them. A program that changed LD_PRELOAD before its first lock leaves the tool unknown: watched.
bool valgrind_tool_may_watch_locks() {
    const char *preload = std::getenv("LD_PRELOAD");
    bool core = false;
    bool tool = false;
    for (const char *at = preload != nullptr ? std::strstr(preload, "vgpreload_") : nullptr;
         at != nullptr; at = std::strstr(at + 1, "vgpreload_")) {
        if (std::strncmp(at, "vgpreload_core-", std::strlen("vgpreload_core-")) == 0) {
            core = true;
        } else {
            tool = true;
        }
    }
#ifdef QV_INTERNAL_HAVE_VALGRIND
    if (!running_on_valgrind()) {
        return false;
    }
    return tool || !core;
#else
    return tool; // without valgrind's header, only its preloads tell
#endif
}

// Something watches the mutex calls, and would see none of the holds the inline steps take:
// ThreadSanitizer (qv built for it, or its runtime in the process), a valgrind tool that
// replaces the C library's functions, or mtx_lock/mtx_unlock replaced in the program.
bool mutex_calls_watched() {
#ifdef QV_INTERNAL_TSAN
    constexpr bool built_for_thread_sanitizer = true;
#else
    constexpr bool built_for_thread_sanitizer = false;
#endif
    return built_for_thread_sanitizer || &__tsan_init != nullptr ||
           valgrind_tool_may_watch_locks() || !mutex_calls_reach_c_library();
}

// The choice between the inline steps and the C library's, made once per process image (a fork
// child keeps its parent's) by the first acquisition; 1 for the inline steps, -1 for the C
// library's. The inline steps also need a page of their own for the token, wiped by the kernel
// in a fork child. Once made, the choice takes the seam the choice began with away: null, so that
// the inline steps and the registry's single-threaded sections are open, or the one that keeps
// every acquisition on the C library's path. A test's seam put in its place stays. Leaves errno
// as it was, whatever the checks set it to.
int choose_steps() {
    int state = __atomic_load_n(&inline_steps, __ATOMIC_ACQUIRE);
    if (state != 0) {
        return state;
    }
    if (choosing_steps) {
        return -1; // the checks' own calls came back to a lock
    }
    choosing_steps = true;
    int saved_errno = errno;
    state = -1;
    if (!mutex_calls_watched() && c_library_mutex_as_expected(static_cast<int>(gettid()))) {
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
    if (__atomic_compare_exchange_n(&inline_steps, &unknown, state, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        const LockSeam *unchosen = &steps_unchosen;
        __atomic_compare_exchange_n(&lock_seam, &unchosen, state > 0 ? nullptr : &c_library_steps,
                                    false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    } else {
        state = unknown; // another thread chose first
    }
    errno = saved_errno;
    choosing_steps = false;
    return state;
}

} // namespace

constinit const LockSeam *lock_seam = &steps_unchosen;

constinit const uint64_t *process_token = &no_token;

// Tokens are issued from a counter the child inherits, so a child's token is always above every
// token its threads' identities could have brought along from the parent. A lock step leaves
// errno as it was, whatever the first use's calls set it to.
int refresh_thread_identity() {
    if (__atomic_load_n(&inline_steps, __ATOMIC_ACQUIRE) < 0 || choose_steps() < 0) {
        return 0;
    }
    uint64_t *token = __atomic_load_n(&token_page, __ATOMIC_ACQUIRE);
    int tid = static_cast<int>(gettid());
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
