// Forks from a busy threaded program: four threads allocate, resize, report and write list trace
// lines to a pipe that is read slowly (so that a trace line often waits in write() with the trace
// lock held), while the main thread forks 100 children. Each child must allocate, resize, report,
// replace the trace stream and use a list at once, and exit within ten seconds (a hung one never
// does; a loaded machine needs more than one); the parent's threads must go on after the forks.
// Prints one line and exits 0 when all of that held; names the first child or thread that hung and
// exits 1 otherwise (a hung child is killed). Built with qv, or with the replacement of malloc
// linked in instead, where the C library's own allocations (the threads, the streams) come through
// qv too.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qv_list.h"
#include "qv_memory.h"
#include "qv_memory_debug.h"

namespace {

constexpr int kChildren = 100;
constexpr int kThreads = 4;
constexpr auto kChildLimit = std::chrono::seconds(10);
// Generous: a thread that is really blocked never finishes, and a loaded machine running the
// sanitizers can take seconds to drain the trace pipe.
constexpr auto kThreadLimit = std::chrono::seconds(30);

std::atomic<bool> stop{false};
std::atomic<int> threads_done{0};
std::atomic<int64_t> operations{0};

bool count_line(const char *) {
    return true;
}

[[noreturn]] void fail(const char *what, int which) {
    std::fprintf(stderr, "fork stress: %s %d\n", what, which);
    std::fflush(stderr);
    _exit(1);
}

// One round of everything a thread of the program does with qv. False when qv refused something
// it must not refuse.
bool round_of_work(QvArrayList *list, int round) {
    auto *block = static_cast<char *>(qv_memory_manager->malloc(64, __FILE__, __func__, __LINE__));
    if (block == nullptr) {
        return false;
    }
    std::memset(block, round & 0xFF, 64);
    auto *grown =
        static_cast<char *>(qv_memory_manager->realloc(block, 4096, __FILE__, __func__, __LINE__));
    if (grown == nullptr) {
        qv_memory_manager->free(block);
        return false;
    }
    qv_memory_manager->free(grown);
    // Growing past the capacity and shrinking back resize the storage: two trace lines each.
    for (int32_t i = 0; i < 5; ++i) {
        if (!QvArrayList_append(list, &i)) {
            return false;
        }
    }
    for (int i = 0; i < 5; ++i) {
        if (!list->remove(list, 0, nullptr, nullptr)) {
            return false;
        }
    }
    if (round % 64 == 0 && !qv_memory_report(count_line, 2)) {
        return false;
    }
    QvMemoryStats stats;
    return qv_memory_stats(&stats);
}

void *worker(void *) {
    QvArrayList *list = QvArrayList_new_ArrayList(sizeof(int32_t), 1);
    for (int round = 0; list != nullptr && !stop.load(); ++round) {
        if (!round_of_work(list, round)) {
            fail("a thread's request was refused in round", round);
        }
        operations.fetch_add(1);
    }
    QvArrayList_delete(list);
    threads_done.fetch_add(1);
    return nullptr;
}

// Reads the trace pipe a little at a time, so that it is full most of the time.
void *slow_reader(void *argument) {
    int descriptor = *static_cast<int *>(argument);
    char buffer[256];
    while (read(descriptor, buffer, sizeof buffer) > 0) {
        usleep(200);
    }
    return nullptr;
}

// The child's whole life: every lock it inherited must be free for it.
[[noreturn]] void child_work() {
    QvArrayList_set_trace(nullptr);
    QvArrayList *list = QvArrayList_new_ArrayList(sizeof(int32_t), 1);
    bool done = list != nullptr && round_of_work(list, 1);
    QvArrayList_delete(list);
    _exit(done ? 0 : 2);
}

void wait_for_child(pid_t child, int number) {
    auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    int status = 0;
    while (true) {
        pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            break;
        }
        if (ended < 0 && errno != EINTR) {
            fail("waitpid failed for child", number);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            fail("did not exit within ten seconds: child", number);
        }
        usleep(500);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail("ended badly: child", number);
    }
}

} // namespace

int main() {
    int trace_pipe[2];
    if (pipe(trace_pipe) != 0) {
        std::perror("pipe");
        return 1;
    }
    fcntl(trace_pipe[1], F_SETPIPE_SZ, 4096); // the smallest pipe fills soonest
    FILE *trace = fdopen(trace_pipe[1], "w");
    if (trace == nullptr) {
        std::perror("fdopen");
        return 1;
    }
    setvbuf(trace, nullptr, _IONBF, 0); // each trace line is its own write()
    QvArrayList_set_trace(trace);

    pthread_t reader;
    pthread_create(&reader, nullptr, slow_reader, &trace_pipe[0]);
    pthread_t threads[kThreads];
    for (pthread_t &thread : threads) {
        pthread_create(&thread, nullptr, worker, nullptr);
    }

    for (int number = 1; number <= kChildren; ++number) {
        void *kept = qv_memory_manager->malloc(16, __FILE__, __func__, __LINE__);
        pid_t child = fork();
        if (child == 0) {
            child_work();
        }
        qv_memory_manager->free(kept);
        if (child < 0) {
            fail("fork failed for child", number);
        }
        wait_for_child(child, number);
    }

    // The threads must still get the manager's lock and the trace lock after all those forks.
    int64_t before = operations.load();
    stop.store(true);
    auto deadline = std::chrono::steady_clock::now() + kThreadLimit;
    while (threads_done.load() < kThreads) {
        if (std::chrono::steady_clock::now() > deadline) {
            fail("threads still blocked after the forks:", kThreads - threads_done.load());
        }
        usleep(1000);
    }
    for (pthread_t &thread : threads) {
        pthread_join(thread, nullptr);
    }
    QvArrayList_set_trace(nullptr);
    std::fclose(trace);
    pthread_join(reader, nullptr);
    close(trace_pipe[0]);
    std::printf("%d children forked from %d busy threads, each exited within ten seconds; "
                "%lld rounds of work done\n",
                kChildren, kThreads, static_cast<long long>(before));
    return 0;
}
