// The table of programs the reachability tests run, each leaving blocks live in one way: in
// process (tests/qv_reachability_test.cpp), in a helper program checked by qv, and the same
// program on the platform's allocator under memcheck. The includer defines CASE_ALLOC and
// CASE_FREE. Each case hides the addresses of its blocks (XOR with a mask no address has), so
// that the table itself points to nothing.
#ifndef QV_TESTS_HELPERS_REACHABILITY_CASES_HPP
#define QV_TESTS_HELPERS_REACHABILITY_CASES_HPP

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace reach_cases {

constexpr uintptr_t kMask = 0xA5A5A5A5A5A5A5A5u;

inline uintptr_t hidden[16];
inline size_t hidden_count = 0;

// Where the cases keep their only pointers; volatile, so that each store is made.
inline void *volatile kept_static = nullptr;
inline thread_local void *volatile kept_thread_local = nullptr;
inline void *volatile dropped = nullptr;

inline void *hide(void *block) {
    hidden[hidden_count++] = reinterpret_cast<uintptr_t>(block) ^ kMask;
    return block;
}
inline void *unhide(size_t at) {
    return reinterpret_cast<void *>(hidden[at] ^ kMask); // NOLINT(performance-no-int-to-ptr)
}

// The mappings the cases keep their pointers in, unmapped with the blocks.
inline void *mapped = nullptr;
inline size_t mapped_bytes = 0;

[[gnu::noinline]] inline void release_hidden() {
    for (size_t at = 0; at < hidden_count; ++at) {
        CASE_FREE(unhide(at));
    }
    hidden_count = 0;
    if (mapped != nullptr) {
        munmap(mapped, mapped_bytes);
        mapped = nullptr;
    }
    kept_static = nullptr;
    kept_thread_local = nullptr;
    dropped = nullptr;
}

struct Node {
    Node *next;
    char payload[40];
};

// A list of `length` nodes; the head is returned, each node hidden.
[[gnu::noinline]] inline Node *make_list(size_t length) {
    Node *head = nullptr;
    for (size_t at = 0; at < length; ++at) {
        auto *node = static_cast<Node *>(hide(CASE_ALLOC(sizeof(Node))));
        node->next = head;
        head = node;
    }
    return head;
}

[[gnu::noinline]] inline void list_dropped() {
    dropped = make_list(10);
    dropped = nullptr;
}

[[gnu::noinline]] inline void list_in_static() {
    kept_static = make_list(10);
}

[[gnu::noinline]] inline void middle_in_static() {
    kept_static = static_cast<char *>(hide(CASE_ALLOC(64))) + 24;
}

[[gnu::noinline]] inline void xor_in_static() {
    kept_static = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(hide(CASE_ALLOC(64))) ^
                                           kMask); // NOLINT(performance-no-int-to-ptr)
}

[[gnu::noinline]] inline void in_thread_local() {
    kept_thread_local = hide(CASE_ALLOC(64));
}

// A ring of three nodes, the last of them also leading to a fourth node off the ring.
[[gnu::noinline]] inline void ring_with_tail(bool tail) {
    Node *ring = make_list(3);
    ring->next->next->next = ring;
    if (tail) {
        auto *off = static_cast<Node *>(hide(CASE_ALLOC(sizeof(Node))));
        off->next = nullptr;
        *reinterpret_cast<Node **>(ring->payload) = off;
    }
}

[[gnu::noinline]] inline void ring() {
    ring_with_tail(false);
}
[[gnu::noinline]] inline void ring_and_tail() {
    ring_with_tail(true);
}

// Two rings of three, the one whose lowest block lies higher leading into the lowest block of
// the other: together one structure with no way in, so one block of it is lost directly and the
// other five through it. The check meets the lower ring first and takes a block of it for the
// structure's; the pointer from the higher ring must hand that over. (Memcheck merges two such
// structures only through the block it chose, the lowest: hence the pointer's target.)
[[gnu::noinline]] inline void ring_into_lower_ring() {
    Node *lowest[2];
    for (Node *&low : lowest) {
        Node *ring = make_list(3);
        ring->next->next->next = ring;
        low = std::min({ring, ring->next, ring->next->next}, std::less<Node *>());
    }
    bool first_lower = std::less<Node *>()(lowest[0], lowest[1]);
    Node *higher = first_lower ? lowest[1] : lowest[0];
    *reinterpret_cast<Node **>(higher->payload) = first_lower ? lowest[0] : lowest[1];
}

// A thread that keeps its block only on its own stack or in its own thread-local storage, and
// runs until told to stop.
struct Keeper {
    pthread_t thread{};
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool ready = false;
    bool stop = false;
    bool in_tls = false;
};
inline Keeper keeper;

[[gnu::noinline]] inline void *keeper_body(void *) {
    void *volatile local = CASE_ALLOC(48);
    pthread_mutex_lock(&keeper.mutex);
    hide(local);
    if (keeper.in_tls) {
        kept_thread_local = local;
        local = nullptr;
    }
    keeper.ready = true;
    pthread_cond_broadcast(&keeper.cond);
    while (!keeper.stop) {
        pthread_cond_wait(&keeper.cond, &keeper.mutex);
    }
    pthread_mutex_unlock(&keeper.mutex);
    return nullptr;
}

[[gnu::noinline]] inline void start_keeper(bool in_tls) {
    keeper.ready = false;
    keeper.stop = false;
    keeper.in_tls = in_tls;
    pthread_create(&keeper.thread, nullptr, keeper_body, nullptr);
    pthread_mutex_lock(&keeper.mutex);
    while (!keeper.ready) {
        pthread_cond_wait(&keeper.cond, &keeper.mutex);
    }
    pthread_mutex_unlock(&keeper.mutex);
}

inline void on_thread_stack() {
    start_keeper(false);
}
inline void in_thread_tls() {
    start_keeper(true);
}

// A thread that allocates (and so counts among the threads that did) and ends when told.
struct Earlier {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool ready = false;
    bool stop = false;
};
inline Earlier earlier;

[[gnu::noinline]] inline void *earlier_body(void *) {
    CASE_FREE(CASE_ALLOC(16));
    pthread_mutex_lock(&earlier.mutex);
    earlier.ready = true;
    pthread_cond_broadcast(&earlier.cond);
    while (!earlier.stop) {
        pthread_cond_wait(&earlier.cond, &earlier.mutex);
    }
    pthread_mutex_unlock(&earlier.mutex);
    return nullptr;
}

// The keeper starts after another thread that allocated, which then ends: forgetting that one
// leaves the keeper's stack among the roots.
inline void on_thread_stack_after_another_ended() {
    earlier.ready = earlier.stop = false;
    pthread_t thread;
    pthread_create(&thread, nullptr, earlier_body, nullptr);
    pthread_mutex_lock(&earlier.mutex);
    while (!earlier.ready) {
        pthread_cond_wait(&earlier.cond, &earlier.mutex);
    }
    pthread_mutex_unlock(&earlier.mutex);
    start_keeper(false);
    pthread_mutex_lock(&earlier.mutex);
    earlier.stop = true;
    pthread_cond_broadcast(&earlier.cond);
    pthread_mutex_unlock(&earlier.mutex);
    pthread_join(thread, nullptr);
}

// Stops the keeper if one runs; its block is released with the others.
inline void stop_keeper() {
    if (keeper.thread == pthread_t{}) {
        return;
    }
    pthread_mutex_lock(&keeper.mutex);
    keeper.stop = true;
    pthread_cond_broadcast(&keeper.cond);
    pthread_mutex_unlock(&keeper.mutex);
    pthread_join(keeper.thread, nullptr);
    keeper.thread = pthread_t{};
}

// A thread of its own puts the only pointer into a block of the C library's allocator (in that
// thread's arena heap) and releases the block: the stale word left in the heap keeps nothing.
[[gnu::noinline]] inline void *stale_body(void *) {
    auto *holder = static_cast<void **>(std::malloc(64));
    holder[4] = hide(CASE_ALLOC(64));
    std::free(holder);
    return nullptr;
}

[[gnu::noinline]] inline void in_freed_platform_block() {
    pthread_t thread;
    pthread_create(&thread, nullptr, stale_body, nullptr);
    pthread_join(thread, nullptr);
}

// The only pointer to a block kept in a writable mapping the program made, of each kind a
// program can make: shared anonymous memory, a memfd, a file mapped private and shared.
enum class Mapped { shared_anonymous, memfd, private_file, shared_file };

[[gnu::noinline]] inline void in_mapping(Mapped kind) {
    constexpr size_t kBytes = 8192;
    int fd = -1;
    if (kind == Mapped::memfd) {
        fd = memfd_create("reach_case", MFD_CLOEXEC);
    } else if (kind != Mapped::shared_anonymous) {
        char path[] = "/tmp/qv_reach_case_XXXXXX";
        fd = mkstemp(path);
        if (fd >= 0) {
            unlink(path);
        }
    }
    if (kind != Mapped::shared_anonymous && (fd < 0 || ftruncate(fd, kBytes) != 0)) {
        return;
    }
    const int flags = kind == Mapped::shared_anonymous ? MAP_SHARED | MAP_ANONYMOUS
                      : kind == Mapped::private_file   ? MAP_PRIVATE
                                                       : MAP_SHARED;
    void *memory = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (fd >= 0) {
        close(fd);
    }
    if (memory == MAP_FAILED) {
        return;
    }
    mapped = memory;
    mapped_bytes = kBytes;
    static_cast<void *volatile *>(memory)[100] = hide(CASE_ALLOC(64));
}

[[gnu::noinline]] inline void in_shared_anonymous() {
    in_mapping(Mapped::shared_anonymous);
}
[[gnu::noinline]] inline void in_memfd() {
    in_mapping(Mapped::memfd);
}
[[gnu::noinline]] inline void in_private_file() {
    in_mapping(Mapped::private_file);
}
[[gnu::noinline]] inline void in_shared_file() {
    in_mapping(Mapped::shared_file);
}

// A thread that never allocates, handed a 4096-byte buffer it reads into, blocked in read() on a
// pipe nobody writes to until stop_reader: the thread alone holds the buffer.
struct Reader {
    pthread_t thread{};
    int pipe[2] = {-1, -1};
    std::atomic<uintptr_t> handed{0}; // hidden
    std::atomic<bool> reading{false};
};
inline Reader reader;

[[gnu::noinline]] inline void *reader_body(void *) {
    auto *buffer = reinterpret_cast<char *>(reader.handed.exchange(0) ^ kMask); // NOLINT
    reader.reading.store(true);
    ssize_t got = read(reader.pipe[0], buffer, 4096);
    return reinterpret_cast<void *>(got);
}

[[gnu::noinline]] inline void blocked_in_read() {
    if (::pipe(reader.pipe) != 0) {
        return;
    }
    reader.reading.store(false);
    reader.handed.store(reinterpret_cast<uintptr_t>(hide(CASE_ALLOC(4096))) ^ kMask);
    pthread_create(&reader.thread, nullptr, reader_body, nullptr);
    while (!reader.reading.load()) {
        usleep(1000);
    }
    usleep(20000); // into the read
}

// The reader instead blocked in a read of one byte, with its block's only pointer below its stack
// pointer, where a function that calls nothing may keep its own (the 128 bytes of the red zone).
// The system call is made right there, so that the stack pointer the kernel shows is the one the
// pointer was stored below.
inline char red_zone_byte;

[[gnu::noinline]] inline void *red_zone_body(void *) {
    uintptr_t word = reader.handed.exchange(0);
    reader.reading.store(true);
    long got = 0;
    __asm__ volatile("xor %[mask], %[word]\n\t"
                     "mov %[word], -64(%%rsp)\n\t"
                     "xor %k[word], %k[word]\n\t"
                     "syscall\n\t"
                     "movq $0, -64(%%rsp)"
                     : "=a"(got), [word] "+r"(word)
                     : "a"(long{SYS_read}), "D"(reader.pipe[0]), "S"(&red_zone_byte),
                       "d"(1L), [mask] "r"(kMask)
                     : "rcx", "r11", "memory");
    return reinterpret_cast<void *>(got);
}

[[gnu::noinline]] inline void in_red_zone_blocked_in_read() {
    if (::pipe(reader.pipe) != 0) {
        return;
    }
    reader.reading.store(false);
    reader.handed.store(reinterpret_cast<uintptr_t>(hide(CASE_ALLOC(64))) ^ kMask);
    pthread_create(&reader.thread, nullptr, red_zone_body, nullptr);
    while (!reader.reading.load()) {
        usleep(1000);
    }
    usleep(20000); // into the read
}

// Lets the reader go if one waits; its buffer is released with the other blocks.
inline void stop_reader() {
    if (reader.thread == pthread_t{}) {
        return;
    }
    ssize_t written = write(reader.pipe[1], "x", 1);
    static_cast<void>(written);
    pthread_join(reader.thread, nullptr);
    reader.thread = pthread_t{};
    close(reader.pipe[0]);
    close(reader.pipe[1]);
}

struct Case {
    const char *name;
    void (*make)();
    size_t direct;   // lost blocks no other lost block points to
    size_t indirect; // lost blocks that only other lost blocks point to
};

inline const Case kCases[] = {
    {"list_dropped", list_dropped, 1, 9},
    {"list_in_static", list_in_static, 0, 0},
    {"middle_in_static", middle_in_static, 0, 0},
    {"xor_in_static", xor_in_static, 1, 0},
    {"in_thread_local", in_thread_local, 0, 0},
    {"on_thread_stack", on_thread_stack, 0, 0},
    {"in_thread_tls", in_thread_tls, 0, 0},
    {"on_thread_stack_after_another_ended", on_thread_stack_after_another_ended, 0, 0},
    {"ring", ring, 1, 2},
    {"ring_and_tail", ring_and_tail, 1, 3},
    {"ring_into_lower_ring", ring_into_lower_ring, 1, 5},
    {"in_freed_platform_block", in_freed_platform_block, 1, 0},
    {"in_shared_anonymous", in_shared_anonymous, 0, 0},
    {"in_memfd", in_memfd, 0, 0},
    {"in_private_file", in_private_file, 0, 0},
    {"in_shared_file", in_shared_file, 0, 0},
    {"blocked_in_read", blocked_in_read, 0, 0},
    {"in_red_zone_blocked_in_read", in_red_zone_blocked_in_read, 0, 0},
};

} // namespace reach_cases

#endif
