// Private header of qv, not installed.
// The lock guard's two steps, inline for the library's own scopes, and the scope object around
// them that every locked operation uses, so that each successful acquisition is followed by
// exactly one release on every way out of the scope, and a failed one by none. The exported
// qv_lock_guard_init/release are these same steps.
//
// The uncontended steps of a recursive mutex are taken here without calling the C library: they
// do on the mutex's public fields what the C library does itself (the lock word taken from 0 to
// 1, then count, owner and user count), so that a mutex taken here may be given back there and
// the other way round. They are used only for a mutex of exactly the plain recursive kind, once
// the calling thread knows its own id and the first use has found the fields where this header
// expects them; anything else, and every contended or unusual case (waiters on the lock word, a
// count about to wrap), goes to mtx_lock/mtx_unlock. Every field another thread may read is read
// and written with atomic builtins.
//
// They hide every hold from whatever watches mtx_lock, so a process takes them only where nothing
// does: the first acquisition of the process chooses (qv_lock_guard.cpp), and where
// ThreadSanitizer, a valgrind tool that replaces the C library's functions, or an mtx_lock or
// mtx_unlock put in the C library's place (a --wrap, an LD_PRELOAD library) is there, every
// acquisition and release of every mutex given to these steps is the C library's call. The choice
// is the process's, not a mutex's: any recursive mutex a module of qv owns may be taken here.
//
// Locking: the steps are themselves the locking; they keep no state of their own beyond the
// calling thread's id and the caller's guard variable.
#ifndef QV_INTERNAL_SUPPORT_LOCK_SCOPE_HPP
#define QV_INTERNAL_SUPPORT_LOCK_SCOPE_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sys/single_threaded.h>
#include <threads.h>

#include "qv_lock_guard.h"
#include "support/sanitizer.hpp"

namespace qv::detail {

// The C library's mtx_t is its pthread_mutex_t under another name; the fields the inline steps
// use are that type's public ones. Checked again on the running library at first use.
using MutexFields = decltype(pthread_mutex_t::__data);
static_assert(sizeof(mtx_t) == sizeof(pthread_mutex_t) &&
                  alignof(mtx_t) == alignof(pthread_mutex_t),
              "mtx_t is the C library's pthread_mutex_t");
static_assert(offsetof(MutexFields, __lock) == 0 && offsetof(MutexFields, __count) == 4 &&
                  offsetof(MutexFields, __owner) == 8 && offsetof(MutexFields, __nusers) == 12 &&
                  offsetof(MutexFields, __kind) == 16,
              "the mutex fields the inline steps use lie where the C library keeps them");
// The kind mtx_init gives mtx_plain | mtx_recursive: recursive, private, no elision, not robust,
// no priority protocol. Any other bit in the kind word sends the steps to the C library.
inline constexpr int kPlainRecursiveKind = PTHREAD_MUTEX_RECURSIVE_NP;

inline MutexFields &fields_of(mtx_t *mutex) {
    return reinterpret_cast<pthread_mutex_t *>(mutex)->__data;
}

// The calling thread's kernel id, as the C library records it as a mutex's owner, and the
// process it was read in. A fork child's thread keeps its parent's values; the process token
// (in memory that the kernel wipes in a fork child) then no longer matches and the id is read
// again.
struct ThreadIdentity {
    int tid;
    uint64_t process;
};
extern constinit thread_local ThreadIdentity this_thread [[gnu::tls_model("initial-exec")]];
extern constinit const uint64_t *process_token; // never null

// Reads the calling thread's id afresh; 0 when the inline steps are not to be used in this
// process (the C library's mutex is not as this header expects, or no fork-safe token exists).
[[gnu::cold]] int refresh_thread_identity();

// A thread's identity before its first refresh names no process: neither a token (counted up
// from 1), nor the 0 of a wiped token page, nor what process_token points at before the page
// exists. So a matching identity always carries a real id.
inline constexpr uint64_t kNoProcess = UINT64_MAX - 1;

[[gnu::always_inline]] inline int current_tid() {
    const uint64_t *token = __atomic_load_n(&process_token, __ATOMIC_ACQUIRE);
    if (this_thread.process == __atomic_load_n(token, __ATOMIC_RELAXED)) [[likely]] {
        int tid = this_thread.tid;
        if (tid == 0) {
            __builtin_unreachable();
        }
        return tid;
    }
    return refresh_thread_identity();
}

// In a process that has never started a second thread nobody else can touch the lock word, and
// none can start during these steps (they run no code but their own), so a plain load and store
// replace the locked instruction, as the C library does itself.
inline bool single_threaded() {
    return __atomic_load_n(&__libc_single_threaded, __ATOMIC_RELAXED) != 0;
}

// The uncontended first acquisition or a recursive one by thread `tid`, taken as the C library
// takes it; false, changing nothing, when the C library must be asked instead.
[[gnu::always_inline]] inline bool inline_lock(MutexFields &f, int tid) {
    if (__atomic_load_n(&f.__owner, __ATOMIC_RELAXED) == tid) {
        unsigned int count = __atomic_load_n(&f.__count, __ATOMIC_RELAXED);
        if (count + 1 == 0) [[unlikely]] {
            return false; // the C library refuses it
        }
        __atomic_store_n(&f.__count, count + 1, __ATOMIC_RELAXED);
        return true;
    }
    if (single_threaded()) {
        if (__atomic_load_n(&f.__lock, __ATOMIC_RELAXED) != 0) {
            return false;
        }
        __atomic_store_n(&f.__lock, 1, __ATOMIC_RELAXED);
    } else {
        // Not written again while held: a waiter may raise it to 2 at any moment.
        int expected = 0;
        if (!__atomic_compare_exchange_n(&f.__lock, &expected, 1, false, __ATOMIC_ACQUIRE,
                                         __ATOMIC_RELAXED)) {
            return false;
        }
    }
    __atomic_store_n(&f.__count, 1U, __ATOMIC_RELAXED);
    __atomic_store_n(&f.__owner, tid, __ATOMIC_RELAXED);
    __atomic_store_n(&f.__nusers, __atomic_load_n(&f.__nusers, __ATOMIC_RELAXED) + 1,
                     __ATOMIC_RELAXED);
    return true;
}

// One count given back by thread `tid`, which holds the mutex, as the C library gives it back
// when nobody waits; false, with everything as it was, when the C library must do it (waiters to
// wake).
[[gnu::always_inline]] inline bool inline_unlock_held(MutexFields &f, int tid) {
    unsigned int count = __atomic_load_n(&f.__count, __ATOMIC_RELAXED);
    if (count > 1) {
        __atomic_store_n(&f.__count, count - 1, __ATOMIC_RELAXED);
        return true;
    }
    unsigned int users = __atomic_load_n(&f.__nusers, __ATOMIC_RELAXED);
    __atomic_store_n(&f.__count, 0U, __ATOMIC_RELAXED);
    __atomic_store_n(&f.__owner, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&f.__nusers, users - 1, __ATOMIC_RELAXED);
    bool released = false;
    if (single_threaded()) {
        if (__atomic_load_n(&f.__lock, __ATOMIC_RELAXED) == 1) {
            __atomic_store_n(&f.__lock, 0, __ATOMIC_RELEASE);
            released = true;
        }
    } else {
        int expected = 1;
        released = __atomic_compare_exchange_n(&f.__lock, &expected, 0, false, __ATOMIC_RELEASE,
                                               __ATOMIC_RELAXED);
    }
    if (!released) [[unlikely]] {
        // Waiters: the hold is put back as it was, for the C library to give up and wake one.
        __atomic_store_n(&f.__nusers, users, __ATOMIC_RELAXED);
        __atomic_store_n(&f.__owner, tid, __ATOMIC_RELAXED);
        __atomic_store_n(&f.__count, count, __ATOMIC_RELAXED);
    }
    return released;
}

// The same, for a thread that may not hold it (the C library then says so).
[[gnu::always_inline]] inline bool inline_unlock(MutexFields &f, int tid) {
    return __atomic_load_n(&f.__owner, __ATOMIC_RELAXED) == tid && inline_unlock_held(f, tid);
}

// True when the mutex is held by the calling thread once more; false when mtx_lock failed.
// `*inline_tid` is the thread id when the hold was taken inline (its release may then skip the
// checks), 0 when the C library took it.
[[gnu::always_inline]] inline bool recursive_lock(mtx_t *mutex, int *inline_tid) {
    MutexFields &f = fields_of(mutex);
    if (__atomic_load_n(&f.__kind, __ATOMIC_RELAXED) == kPlainRecursiveKind) [[likely]] {
        int tid = current_tid();
        if (tid != 0 && inline_lock(f, tid)) [[likely]] {
            *inline_tid = tid;
            return true;
        }
    }
    *inline_tid = 0;
    return mtx_lock(mutex) == thrd_success;
}

// Gives back one count the calling thread holds; `inline_tid` as recursive_lock left it for that
// hold, or 0 when not known. A mutex's kind cannot change while it is held.
[[gnu::always_inline]] inline void recursive_unlock(mtx_t *mutex, int inline_tid) {
    MutexFields &f = fields_of(mutex);
    if (inline_tid != 0) [[likely]] {
        if (inline_unlock_held(f, inline_tid)) [[likely]] {
            return;
        }
    } else if (__atomic_load_n(&f.__kind, __ATOMIC_RELAXED) == kPlainRecursiveKind) {
        int tid = current_tid();
        if (tid != 0 && inline_unlock(f, tid)) {
            return;
        }
    }
    mtx_unlock(mutex);
}

// Where every acquisition goes the slow way (lock_guard_init_seamed): until the first acquisition
// of the process has chosen the steps, the guard's own seam that chooses; where something watches
// the mutex calls, one that keeps every acquisition on the C library's steps; in the tests, theirs,
// which fails chosen acquisitions and watches releases. Null once the inline steps are chosen, and
// only then: the inline steps and the registry's lock-free sections need it null. Read at every
// step; fail_lock is always set, after_unlock may be null.
struct LockSeam {
    bool (*fail_lock)(mtx_t *mutex);    // before each acquisition: true fails it
    void (*after_unlock)(mtx_t *mutex); // after each release
};

inline bool observes_unlocks(const LockSeam *seam) {
    return seam != nullptr && __atomic_load_n(&seam->after_unlock, __ATOMIC_ACQUIRE) != nullptr;
}
extern constinit const LockSeam *lock_seam;

// The messages of a guard that could not lock, out of the way of the locking path.
[[gnu::cold]] mtx_t *lock_guard_null();
[[gnu::cold]] mtx_t *lock_guard_failed(mtx_t *mutex);

// The acquisition while the tests' seam is in place (see qv_lock_guard.cpp), out of the way.
[[gnu::cold]] mtx_t *lock_guard_init_seamed(mtx_t *mutex, int *inline_tid, const LockSeam *seam);

// `*inline_tid` as recursive_lock leaves it, for a release that follows in the same scope; 0 too
// while the tests' seam watches releases, so that the release is shown to it.
[[gnu::always_inline]] inline mtx_t *lock_guard_init(mtx_t *mutex, int *inline_tid) {
    *inline_tid = 0;
    if (mutex == nullptr) [[unlikely]] {
        return lock_guard_null();
    }
    if (const LockSeam *seam = __atomic_load_n(&lock_seam, __ATOMIC_ACQUIRE); seam != nullptr)
        [[unlikely]] {
        return lock_guard_init_seamed(mutex, inline_tid, seam);
    }
    tsan_pre_lock(mutex);
    if (!recursive_lock(mutex, inline_tid)) [[unlikely]] {
        return lock_guard_failed(mutex);
    }
    tsan_post_lock(mutex);
    return mutex;
}

[[gnu::always_inline]] inline mtx_t *lock_guard_init(mtx_t *mutex) {
    int inline_tid = 0;
    return lock_guard_init(mutex, &inline_tid);
}

[[gnu::always_inline]] inline void lock_guard_release(mtx_t **guard, int inline_tid = 0) {
    mtx_t *mutex = *guard;
    if (mutex == nullptr) {
        return;
    }
    tsan_pre_unlock(mutex);
    recursive_unlock(mutex, inline_tid);
    tsan_post_unlock(mutex);
    *guard = nullptr;
    if (inline_tid != 0) [[likely]] {
        return; // taken inline with no seam watching
    }
    if (const LockSeam *seam = __atomic_load_n(&lock_seam, __ATOMIC_ACQUIRE); seam != nullptr)
        [[unlikely]] {
        if (void (*observer)(mtx_t *) = __atomic_load_n(&seam->after_unlock, __ATOMIC_ACQUIRE);
            observer != nullptr) {
            observer(mutex);
        }
    }
}

// For a scope whose body runs qv's own code and system calls and nothing else: no callback, no
// allocation, nothing of the loader, nothing that could start a thread or wait for one. `own` is
// the mutex qv made for such sections; a mutex a caller put in its place is always taken.
struct OnlyQvCodeInside {
    const mtx_t *own;
};

class [[nodiscard]] LockScope {
  public:
    [[gnu::always_inline]] explicit LockScope(mtx_t *mutex) noexcept
        : guard_(lock_guard_init(mutex, &inline_tid_)) {}

    // While the process has never had a second thread, and with no seam in place (the inline
    // steps chosen, no test watching), such a body needs no lock: nobody else can enter the
    // mutex's sections, and none can start before the body ends, because the body starts none. A
    // hold the calling thread already has (through the C library or any scope) is left as it is, as
    // a recursive acquisition would leave it. `inside.own` is never null.
    [[gnu::always_inline]] LockScope(mtx_t *mutex, OnlyQvCodeInside inside) noexcept {
        if (mutex == inside.own && single_threaded() &&
            __atomic_load_n(&lock_seam, __ATOMIC_ACQUIRE) == nullptr) [[likely]] {
            inline_tid_ = kNotTaken;
            guard_ = mutex;
        } else {
            guard_ = lock_guard_init(mutex, &inline_tid_);
        }
    }

    [[gnu::always_inline]] ~LockScope() {
        if (inline_tid_ != kNotTaken) {
            lock_guard_release(&guard_, inline_tid_);
        }
    }

    LockScope(const LockScope &) = delete;
    LockScope &operator=(const LockScope &) = delete;

    // False when the mutex could not be taken; the guard has already said why on stderr.
    [[nodiscard]] bool held() const noexcept { return guard_ != nullptr; }

  private:
    static constexpr int kNotTaken = -1; // no thread id is negative

    int inline_tid_ = 0; // set before guard_, which is initialised after it
    mtx_t *guard_;
};

} // namespace qv::detail

#endif
