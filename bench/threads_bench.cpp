// Allocating threads side by side: T threads each make N malloc/free pairs of 16 to 256 bytes,
// keeping a window of live blocks and handing every fourth block to the next thread, which frees
// it. The whole process's pairs per second, at each thread count, for the C library alone, for a
// preloaded LeakSanitizer where one is installed, and for qv's preload without stacks, with
// 16-frame stacks and with its registry in one list; every measurement is a process of its own,
// the configurations interleaved round by round, medians reported.
//
//   threads_bench [--pairs N] [--rounds R] [--threads 1,2,4,8] [--other PRELOAD]   the table
// --other adds another build of the preload (an earlier commit's, say) in the same rounds.
//   threads_bench --child T N                                     one run, M pairs/s on stdout
// A run that fails (a crash under any configuration) makes the status 1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr size_t kWindow = 64;        // live blocks a thread keeps
constexpr size_t kHandoffRing = 256;  // blocks in flight from one thread to the next
constexpr unsigned kHandoffShare = 4; // one block in this many is freed by the next thread

// One producer (the thread before), one consumer (the owner).
struct alignas(64) Inbox {
    std::atomic<size_t> head{0};             // written by the consumer
    alignas(64) std::atomic<size_t> tail{0}; // written by the producer
    void *slots[kHandoffRing]{};

    bool push(void *block) {
        size_t at = tail.load(std::memory_order_relaxed);
        if (at - head.load(std::memory_order_acquire) == kHandoffRing) {
            return false;
        }
        slots[at % kHandoffRing] = block;
        tail.store(at + 1, std::memory_order_release);
        return true;
    }

    void *pop() {
        size_t at = head.load(std::memory_order_relaxed);
        if (at == tail.load(std::memory_order_acquire)) {
            return nullptr;
        }
        void *block = slots[at % kHandoffRing];
        head.store(at + 1, std::memory_order_release);
        return block;
    }
};

void pin(unsigned index) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return;
    }
    unsigned seen = 0;
    for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed) && seen++ == index) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
            return;
        }
    }
}

using Clock = std::chrono::steady_clock;

struct Span {
    Clock::time_point begin;
    Clock::time_point end;
};

void work(unsigned index, unsigned threads, long pairs, Inbox *inboxes,
          std::atomic<unsigned> *ready, std::atomic<unsigned> *done, Span *span) {
    pin(index);
    Inbox &mine = inboxes[index];
    Inbox &next = inboxes[(index + 1) % threads];
    void *window[kWindow]{};
    uint32_t random = 2463534242U + index;
    ready->fetch_add(1);
    while (ready->load() != threads) {
    }
    span->begin = Clock::now();
    for (long i = 0; i < pairs; ++i) {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        size_t size = 16 + random % 241;
        void *block = std::malloc(size);
        static_cast<volatile char *>(block)[0] = 1;
        void *&slot = window[static_cast<size_t>(i) % kWindow];
        if (slot != nullptr) {
            if (random % kHandoffShare != 0 || !next.push(slot)) {
                std::free(slot);
            }
        }
        slot = block;
        if (void *handed = mine.pop(); handed != nullptr) {
            std::free(handed);
        }
    }
    for (void *&slot : window) {
        std::free(slot);
    }
    span->end = Clock::now();
    done->fetch_add(1);
    // What others still hand over is freed until every thread is through.
    while (done->load() != threads) {
        if (void *handed = mine.pop(); handed != nullptr) {
            std::free(handed);
        }
    }
    while (void *handed = mine.pop()) {
        std::free(handed);
    }
}

int child(unsigned threads, long pairs) {
    std::vector<Inbox> inboxes(threads);
    std::atomic<unsigned> ready{0};
    std::atomic<unsigned> done{0};
    std::vector<Span> spans(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back(work, t, threads, pairs, inboxes.data(), &ready, &done, &spans[t]);
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    // From the first thread's start to the last one's end of its pairs.
    Clock::time_point begin = spans[0].begin;
    Clock::time_point end = spans[0].end;
    for (const Span &span : spans) {
        begin = std::min(begin, span.begin);
        end = std::max(end, span.end);
    }
    double seconds = std::chrono::duration<double>(end - begin).count();
    std::printf("%.3f\n", static_cast<double>(pairs) * threads / seconds / 1e6);
    return 0;
}

struct Configuration {
    const char *name;
    std::vector<std::string> environment;
};

// The child's M pairs/s, or a negative number when it did not run.
double run(const char *self, const Configuration &configuration, unsigned threads, long pairs) {
    int out[2];
    if (pipe(out) != 0) {
        return -1;
    }
    std::vector<std::string> environment = configuration.environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0 && std::strncmp(*entry, "QV_", 3) != 0) {
            environment.emplace_back(*entry);
        }
    }
    std::vector<char *> env;
    for (std::string &entry : environment) {
        env.push_back(entry.data());
    }
    env.push_back(nullptr);
    std::string thread_text = std::to_string(threads);
    std::string pair_text = std::to_string(pairs);
    std::string self_text = self;
    char child_flag[] = "--child";
    char *argv[] = {self_text.data(), child_flag, thread_text.data(), pair_text.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int started = posix_spawn(&pid, self, &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char text[64] = {};
    ssize_t length = started == 0 ? read(out[0], text, sizeof text - 1) : -1;
    close(out[0]);
    int status = 0;
    if (started == 0) {
        waitpid(pid, &status, 0);
    }
    if (started != 0 || length <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return std::atof(text);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
        return child(static_cast<unsigned>(std::atoi(argv[2])), std::atol(argv[3]));
    }
    long pairs = 1000000;
    int rounds = 5;
    std::vector<unsigned> counts{1, 2, 4, 8};
    const char *other = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--pairs") == 0) {
            pairs = std::atol(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--other") == 0) {
            other = argv[i + 1];
        } else if (std::strcmp(argv[i], "--threads") == 0) {
            counts.clear();
            for (const char *at = argv[i + 1]; *at != '\0';) {
                char *end = nullptr;
                counts.push_back(static_cast<unsigned>(std::strtoul(at, &end, 10)));
                at = *end == ',' ? end + 1 : end;
            }
        } else {
            std::fprintf(stderr,
                         "usage: %s [--pairs N] [--rounds R] [--threads 1,2,4,8] [--other PATH]\n",
                         argv[0]);
            return 2;
        }
    }
    const std::string preload = std::string("LD_PRELOAD=") + QV_PRELOAD;
    std::vector<Configuration> configurations{
        {"glibc alone", {}},
        {"qv preload, no stacks", {preload, "QV_STACKS=0"}},
        {"qv preload, 16-frame stacks", {preload, "QV_STACKS=16"}},
        {"qv preload, one list (QV_SHARDS=0)", {preload, "QV_STACKS=0", "QV_SHARDS=0"}},
    };
    if (other != nullptr) {
        const std::string other_preload = std::string("LD_PRELOAD=") + other;
        configurations.push_back({"other preload, no stacks", {other_preload, "QV_STACKS=0"}});
        configurations.push_back(
            {"other preload, 16-frame stacks", {other_preload, "QV_STACKS=16"}});
    }
    if (std::strlen(LEAK_SANITIZER) != 0 && access(LEAK_SANITIZER, R_OK) == 0) {
        configurations.insert(
            configurations.begin() + 1,
            {"LeakSanitizer, preloaded",
             {std::string("LD_PRELOAD=") + LEAK_SANITIZER, "LSAN_OPTIONS=exitcode=0"}});
    }
    std::vector<std::vector<std::vector<double>>> results(
        configurations.size(), std::vector<std::vector<double>>(counts.size()));
    bool failed = false;
    for (int round = 0; round < rounds; ++round) {
        for (size_t t = 0; t < counts.size(); ++t) {
            for (size_t c = 0; c < configurations.size(); ++c) {
                double rate = run(argv[0], configurations[c], counts[t], pairs);
                if (rate >= 0) {
                    results[c][t].push_back(rate);
                } else {
                    std::fprintf(stderr, "%s, %u threads: the run failed\n", configurations[c].name,
                                 counts[t]);
                    failed = true;
                }
            }
        }
    }
    std::printf("M pairs/s for the process, %ld pairs a thread, median of %d rounds\n", pairs,
                rounds);
    std::printf("%-38s", "threads");
    for (unsigned count : counts) {
        std::printf(" %8u", count);
    }
    std::printf(" %10s\n", "top/one");
    for (size_t c = 0; c < configurations.size(); ++c) {
        std::printf("%-38s", configurations[c].name);
        for (size_t t = 0; t < counts.size(); ++t) {
            double value = median(results[c][t]);
            if (value < 0) {
                std::printf(" %8s", "-");
            } else {
                std::printf(" %8.2f", value);
            }
        }
        double one = median(results[c].front());
        double top = median(results[c].back());
        std::printf(" %9.2fx\n", one > 0 && top > 0 ? top / one : 0.0);
    }
    return failed ? 1 : 0;
}
