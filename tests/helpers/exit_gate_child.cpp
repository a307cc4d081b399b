// What the exit gate tests run in a child process: one scenario per argument, each ending with a
// normal exit (a return from main), with the environment the test gives it.
//   leaks   three blocks at src/parse.c:12 and one at a.c:9 stay live; a line on stdout, unflushed
//   none    every block is released
//   statics the only live blocks at the end of main are released by destructors of statics, one
//           constructed before the manager's first use and one after
//   fill    prints whether a new block's bytes are 0xCD
//   closed_stderr, closed_every_stderr, reused_stderr_copy
//           the blocks of "leaks", and an atexit handler that closes stdio's stderr and
//           descriptor 2; every descriptor from 2 up; every one above 2, then opens /dev/null
//           until descriptor 64 is taken, so that the numbers the gate may have kept name
//           another file
//   fork [own_leak]
//           two blocks stay live in the parent, which forks; the child (with own_leak first
//           leaving a block of its own at child.c:1) ends with exit(0); the parent prints the
//           child's status and releases its blocks
//   held_by_thread
//           one block kept only on the stack of a thread that still runs at exit
//   main_thread_exits
//           main ends with pthread_exit while a thread goes on, keeps a block in a static and
//           returns: the process exits as its last thread ends
//   small_stack <thread128|thread32|coroutine|altstack>
//           one block at s.c:1 dropped, then exit(0) on a small stack: a thread of 128 KiB, one
//           of 32 KiB, a makecontext coroutine of 128 KiB, a signal handler on a 64 KiB
//           alternate stack
//   in_named_frame
//           one block, with stacks on, allocated inside a function named keep_in_cache
//   kept [no_leaks]
//           the blocks of "leaks" (not with no_leaks), and two of 52 bytes at k.c:3; with
//           TEST_FAKE_REACH=1 in the environment the reachability check is this program's own
//           (linked with
//           --wrap=<its symbol>): a block of a size ending in 2 is still reachable, any other
//           directly lost
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include "leaks/reachability.hpp"
#include "qv_memory.h"
#include "qv_memory_debug.h"

extern "C" bool __real__ZN2qv6detail21classify_reachabilityEPNS0_9LiveBlockEmPNS0_10ReachStatsE(
    qv::detail::LiveBlock *blocks, size_t count, qv::detail::ReachStats *stats);
extern "C" bool __wrap__ZN2qv6detail21classify_reachabilityEPNS0_9LiveBlockEmPNS0_10ReachStatsE(
    qv::detail::LiveBlock *blocks, size_t count, qv::detail::ReachStats *stats) {
    const char *fake = std::getenv("TEST_FAKE_REACH");
    if (fake == nullptr || std::strcmp(fake, "1") != 0) {
        return __real__ZN2qv6detail21classify_reachabilityEPNS0_9LiveBlockEmPNS0_10ReachStatsE(
            blocks, count, stats);
    }
    for (size_t at = 0; at < count; ++at) {
        blocks[at].reach = (blocks[at].end - blocks[at].begin) % 10 == 2
                               ? qv::detail::Reach::reachable
                               : qv::detail::Reach::direct;
    }
    return true;
}

// The library's own calls of realloc (a block's platform memory and the report's working memory
// alike) come here: refused, as the platform would refuse them, once refuse_memory has run.
namespace {
bool memory_refused = false;
} // namespace

extern "C" void *__real_realloc(void *block, size_t size);
extern "C" void *__wrap_realloc(void *block, size_t size) {
    if (memory_refused) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_realloc(block, size);
}

namespace {

// From an atexit handler: the gate that runs after it cannot have the memory for its report.
void refuse_memory() {
    memory_refused = true;
}

struct Holder {
    void *block = nullptr;
    ~Holder() { qv_memory_manager->free(block); }
};

Holder before_first_use;

void *allocate(size_t size, const char *file, const char *func, int32_t line) {
    return qv_memory_manager->malloc(size, file, func, line);
}

// A dropped pointer can live on in a stack slot that no later frame writes, which keeps its block
// reachable for the exit check as for any checker that reads stacks: the leaking scenarios zero
// the stack below them once their blocks are made.
[[gnu::noinline]] void forget_stack_slots() {
    volatile unsigned char slots[64 * 1024];
    for (size_t at = 0; at < sizeof slots; ++at) {
        slots[at] = 0;
    }
}

[[gnu::noinline]] void leave_leaks() {
    for (int i = 0; i < 3; ++i) {
        allocate(40, "src/parse.c", "parse", 12);
    }
    allocate(5, "a.c", "main", 9);
    asm volatile("" ::: "memory");
}

void close_stderr() {
    std::fclose(stderr);
    close(STDERR_FILENO);
}

void close_every_stderr() {
    for (int fd = STDERR_FILENO; fd < 1024; ++fd) {
        close(fd);
    }
}

void reuse_stderr_copy() {
    for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) {
        close(fd);
    }
    for (int fd = 0; fd >= 0 && fd < 64;) {
        fd = open("/dev/null", O_WRONLY);
    }
}

// A thread whose stack alone keeps its block, running still when the process exits.
std::atomic<bool> thread_holds{false};

void *hold_on_stack(void *) {
    void *volatile kept = allocate(40, "t.c", "hold", 1);
    thread_holds.store(true);
    for (;;) {
        pause();
    }
    return kept;
}

void *volatile kept_by_worker = nullptr;

void *keep_in_static(void *) {
    usleep(100000); // until the first thread has ended
    kept_by_worker = allocate(90, "w.c", "worker", 1);
    return nullptr;
}

// A dropped block, and a little of the small stack cleared behind it.
[[gnu::noinline]] void drop_block() {
    allocate(40, "s.c", "small", 1);
    asm volatile("" ::: "memory");
}

[[gnu::noinline]] void drop_and_exit() {
    drop_block();
    volatile unsigned char slots[2048];
    for (size_t at = 0; at < sizeof slots; ++at) {
        slots[at] = 0;
    }
    std::exit(0);
}

void *exit_on_thread(void *) {
    drop_and_exit();
    return nullptr;
}

void exit_in_handler(int) {
    drop_and_exit();
}

void *map_stack(size_t bytes) {
    void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

int exit_on_small_stack(std::string_view kind) {
    if (kind == "thread128" || kind == "thread32") {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, kind == "thread128" ? 128 * 1024 : 32 * 1024);
        pthread_t thread;
        if (pthread_create(&thread, &attributes, exit_on_thread, nullptr) != 0) {
            return 3;
        }
        pthread_join(thread, nullptr);
        return 4; // the thread exits the process
    }
    if (kind == "coroutine") {
        constexpr size_t kBytes = 128 * 1024;
        static ucontext_t back;
        static ucontext_t coroutine;
        void *stack = map_stack(kBytes);
        if (stack == nullptr || getcontext(&coroutine) != 0) {
            return 3;
        }
        coroutine.uc_stack.ss_sp = stack;
        coroutine.uc_stack.ss_size = kBytes;
        coroutine.uc_link = &back;
        makecontext(&coroutine, drop_and_exit, 0);
        swapcontext(&back, &coroutine);
        return 4;
    }
    if (kind == "altstack") {
        constexpr size_t kBytes = 64 * 1024;
        stack_t alternate{};
        alternate.ss_sp = map_stack(kBytes);
        alternate.ss_size = kBytes;
        struct sigaction action {};
        action.sa_handler = exit_in_handler;
        action.sa_flags = SA_ONSTACK;
        if (alternate.ss_sp == nullptr || sigaltstack(&alternate, nullptr) != 0 ||
            sigaction(SIGUSR1, &action, nullptr) != 0) {
            return 3;
        }
        raise(SIGUSR1);
        return 4;
    }
    return 2;
}

[[gnu::noinline]] void leave_child_leak() {
    allocate(7, "child.c", "child", 1);
    asm volatile("" ::: "memory");
}

int fork_child(bool own_leak) {
    void *first = allocate(16, "parent.c", "parent", 1);
    void *second = allocate(16, "parent.c", "parent", 2);
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        if (own_leak) {
            leave_child_leak();
            forget_stack_slots();
        }
        std::exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::printf("child status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    qv_memory_manager->free(first);
    qv_memory_manager->free(second);
    return 0;
}

[[gnu::noinline]] void *keep_in_cache() {
    void *block = allocate(11, "n.c", "named", 1);
    asm volatile("" ::: "memory"); // a call that stays a call, not a tail jump
    return block;
}

} // namespace

int main(int argc, char **argv) {
    std::string_view scenario = argc > 1 ? argv[1] : "";
    if (scenario == "leaks") {
        leave_leaks();
        forget_stack_slots();
        std::fputs("written before exit", stdout);
        return 0;
    }
    if (scenario == "none") {
        qv_memory_manager->free(allocate(16, "a.c", "main", 1));
        return 0;
    }
    if (scenario == "statics") {
        before_first_use.block = allocate(8, "s.c", "early", 1);
        static Holder after_first_use;
        after_first_use.block = allocate(8, "s.c", "late", 2);
        return 0;
    }
    if (scenario == "fill") {
        constexpr size_t kSize = 32;
        auto *block = static_cast<unsigned char *>(allocate(kSize, "f.c", "fill", 1));
        unsigned char expected[kSize];
        std::memset(expected, 0xCD, kSize);
        std::puts(block != nullptr && std::memcmp(block, expected, kSize) == 0 ? "filled"
                                                                               : "not filled");
        qv_memory_manager->free(block);
        return 0;
    }
    if (scenario == "closed_stderr" || scenario == "closed_every_stderr" ||
        scenario == "reused_stderr_copy") {
        leave_leaks();
        forget_stack_slots();
        std::atexit(scenario == "closed_stderr"         ? close_stderr
                    : scenario == "closed_every_stderr" ? close_every_stderr
                                                        : reuse_stderr_copy);
        return 0;
    }
    if (scenario == "held_by_thread") {
        pthread_t thread;
        pthread_create(&thread, nullptr, hold_on_stack, nullptr);
        while (!thread_holds.load()) {
            usleep(1000);
        }
        return 0;
    }
    if (scenario == "small_stack" && argc > 2) {
        return exit_on_small_stack(argv[2]);
    }
    if (scenario == "main_thread_exits") {
        pthread_t thread;
        pthread_create(&thread, nullptr, keep_in_static, nullptr);
        pthread_exit(nullptr);
    }
    if (scenario == "report_refused") {
        leave_leaks();
        forget_stack_slots();
        std::atexit(refuse_memory);
        return 0;
    }
    if (scenario == "kept") {
        if (argc > 2 && std::string_view(argv[2]) == "no_leaks") {
            allocate(52, "k.c", "keep", 3);
            allocate(52, "k.c", "keep", 3);
            return 0;
        }
        leave_leaks();
        allocate(52, "k.c", "keep", 3);
        allocate(52, "k.c", "keep", 3);
        forget_stack_slots();
        return 0;
    }
    if (scenario == "fork") {
        return fork_child(argc > 2 && std::string_view(argv[2]) == "own_leak");
    }
    if (scenario == "in_named_frame") {
        qv_memory_set_stacks(8);
        keep_in_cache();
        forget_stack_slots();
        return 0;
    }
    std::fprintf(stderr, "unknown scenario\n");
    return 2;
}
