// Private header of qv, not installed.
// The threads that have allocated through qv, as the reachability check needs them: for each a
// word on its stack and its thread pointer, taken at its first allocation, from which the check
// finds the stack's and the thread-local storage's current mappings. A thread is forgotten when it
// ends (a key destructor), and in the child of a fork only the forking thread is kept.
//
// Locking: the registry has a mutex of its own, taken after the manager's and never around an
// allocation; a walk holds it from lock_threads to unlock_threads, so that no registered thread
// can finish ending (and have its stack unmapped) while its stack is read.
#ifndef QV_INTERNAL_MANAGER_THREADS_HPP
#define QV_INTERNAL_MANAGER_THREADS_HPP

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace qv::detail {

struct ThreadAnchor {
    pid_t tid;
    uintptr_t stack;          // an address inside the thread's stack at its first allocation
    uintptr_t thread_pointer; // the thread's TCB: static TLS lies right below it
};

// Takes the registry lock and hands out the registered threads; unlock_threads releases it.
size_t lock_threads(const ThreadAnchor **out);
void unlock_threads();

// Records the calling thread's stack and thread-local storage as roots, once per thread; called
// on a thread's first allocation, off the pair's path (one thread-local test on every other
// one). The thread is forgotten when it ends.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local bool thread_noted;
[[gnu::cold, gnu::noinline]] void note_thread_slow();

[[gnu::always_inline]] inline void note_thread() {
    if (!thread_noted) [[unlikely]] {
        note_thread_slow();
    }
}

// The first thread's thread pointer (its TCB lies in memory the loader mapped for itself, not on
// its stack), taken when qv is loaded; 0 when qv was loaded on another thread.
uintptr_t first_thread_pointer();

// The calling thread's thread pointer.
inline uintptr_t thread_pointer() {
    uintptr_t tp;
    __asm__("mov %%fs:0, %0" : "=r"(tp));
    return tp;
}

} // namespace qv::detail

#endif
