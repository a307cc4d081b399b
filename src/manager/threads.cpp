// The registry of threads that have allocated through qv (see manager/threads.hpp and
// note_thread in manager/threads.hpp). Registering runs once per thread, on its first
// allocation, and allocates nothing while the registry lock is held: its storage is mapped
// directly, and what the C library may allocate for the key happens before
// the lock is taken (those allocations come back into qv, where the thread already counts as
// noted and goes no further).
#include "manager/threads.hpp"

#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "manager/internal.hpp"

namespace qv::detail {

[[gnu::tls_model("initial-exec")]] constinit thread_local bool thread_noted = false;

namespace {

pthread_mutex_t registry_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t registry_once = PTHREAD_ONCE_INIT;
pthread_key_t ending_key;
bool ending_key_made = false;

// Guarded by registry_mutex. The array is replaced, never resized in place, so that a fork that
// lands in the middle of a growth leaves the child a consistent (if stale) array.
ThreadAnchor *anchors = nullptr;
size_t anchor_count = 0;
size_t anchor_capacity = 0;

bool make_room() {
    if (anchor_count < anchor_capacity) {
        return true;
    }
    size_t capacity = anchor_capacity == 0 ? 256 : anchor_capacity * 2;
    void *memory = mmap(nullptr, capacity * sizeof(ThreadAnchor), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return false;
    }
    auto *grown = static_cast<ThreadAnchor *>(memory);
    if (anchor_count != 0) {
        std::memcpy(grown, anchors, anchor_count * sizeof(ThreadAnchor));
    }
    ThreadAnchor *old = anchors;
    size_t old_capacity = anchor_capacity;
    anchors = grown;
    anchor_capacity = capacity;
    if (old != nullptr) {
        munmap(old, old_capacity * sizeof(ThreadAnchor));
    }
    return true;
}

void forget(pid_t tid) {
    for (size_t at = 0; at < anchor_count; ++at) {
        if (anchors[at].tid == tid) {
            anchors[at] = anchors[--anchor_count];
            return;
        }
    }
}

void add_self() {
    const ThreadAnchor self{gettid(), reinterpret_cast<uintptr_t>(__builtin_frame_address(0)),
                            thread_pointer()};
    forget(self.tid); // a thread id the kernel handed out again
    if (make_room()) {
        anchors[anchor_count++] = self;
    }
}

// Runs as the thread ends, before its stack goes back to the C library's cache or the system.
void thread_ending(void *) {
    pthread_mutex_lock(&registry_mutex);
    forget(gettid());
    pthread_mutex_unlock(&registry_mutex);
}

// Only the forking thread lives on in the child; the other threads' stacks are still mapped
// there, but nothing runs on them any more. The lock may have been held by a thread that is gone.
void reset_in_child() {
    pthread_mutex_init(&registry_mutex, nullptr);
    const bool noted = thread_noted;
    anchor_count = 0;
    if (noted) {
        add_self();
    }
}

void set_up_registry() {
    ending_key_made = pthread_key_create(&ending_key, thread_ending) == 0;
    reset_in_fork_child(reset_in_child); // run by the manager's own fork handler
}

} // namespace

void note_thread_slow() {
    thread_noted = true;
    pthread_once(&registry_once, set_up_registry);
    pthread_mutex_lock(&registry_mutex);
    add_self();
    pthread_mutex_unlock(&registry_mutex);
    if (ending_key_made) {
        // Any non-null value makes the destructor run; keys below 32 need no allocation.
        pthread_setspecific(ending_key, &thread_noted);
    }
}

namespace {

constinit uintptr_t first_thread = 0;

[[gnu::constructor]] void note_first_thread() {
    if (gettid() == getpid()) {
        first_thread = thread_pointer();
    }
}

} // namespace

uintptr_t first_thread_pointer() {
    return first_thread;
}

size_t lock_threads(const ThreadAnchor **out) {
    pthread_mutex_lock(&registry_mutex);
    *out = anchors;
    return anchor_count;
}

void unlock_threads() {
    pthread_mutex_unlock(&registry_mutex);
}

} // namespace qv::detail
