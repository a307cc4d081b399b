// The reachability check over real tracked blocks: what keeps a block reachable (a static, a
// thread-local, a running thread's stack, a pointer into its middle), what does not (a pointer
// hidden by XOR, a dropped list, a ring with no way in), the same table compared with memcheck's
// leak check on the same programs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures/live_blocks.hpp"
#include "qv_memory.h"

#define CASE_ALLOC(size) QV_MALLOC(size)
#define CASE_FREE(block) QV_FREE(block)
#include "helpers/reachability_cases.hpp"

namespace {

using qv::detail::Reach;

struct Counts {
    size_t direct = 0;
    size_t indirect = 0;
    size_t reachable = 0;
};

// Looks up a hidden block in a frame of its own, so that its address is left in no slot of the
// test's frame for a later check to find.
[[gnu::noinline]] Reach reach_of_hidden(const qv::test::Classified &found, size_t at) {
    return found.reach_of(reinterpret_cast<uintptr_t>(reach_cases::unhide(at)));
}

// What the check found for the case's own blocks.
Counts counts_of_hidden(const qv::test::Classified &found) {
    Counts counts;
    for (size_t at = 0; at < reach_cases::hidden_count; ++at) {
        switch (reach_of_hidden(found, at)) {
        case Reach::direct:
            ++counts.direct;
            break;
        case Reach::indirect:
            ++counts.indirect;
            break;
        case Reach::reachable:
            ++counts.reachable;
            break;
        }
    }
    return counts;
}

class ReachabilityCase : public testing::TestWithParam<reach_cases::Case> {
  protected:
    void TearDown() override {
        reach_cases::stop_keeper();
        reach_cases::stop_reader();
        reach_cases::release_hidden();
    }
};

TEST_P(ReachabilityCase, FindsWhatTheTableSays) {
    const reach_cases::Case &one = GetParam();
    one.make();
    qv::test::Classified found = qv::test::classify_live_blocks();
    ASSERT_TRUE(found.ok);
    Counts counts = counts_of_hidden(found);
    EXPECT_EQ(counts.direct, one.direct);
    EXPECT_EQ(counts.indirect, one.indirect);
    EXPECT_EQ(counts.reachable, reach_cases::hidden_count - one.direct - one.indirect);
    EXPECT_GT(found.stats.root_bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReachabilityCase, testing::ValuesIn(reach_cases::kCases),
                         [](const testing::TestParamInfo<reach_cases::Case> &param) {
                             return std::string(param.param.name);
                         });

// The head of the dropped list is the one directly lost block; the rest follow from it.
TEST(Reachability, DroppedListIsLostFromItsHead) {
    Counts counts;
    reach_cases::list_dropped();
    qv::test::Classified found = qv::test::classify_live_blocks();
    ASSERT_TRUE(found.ok);
    // make_list pushes at the front: the last node made is the head.
    EXPECT_EQ(reach_of_hidden(found, 9), Reach::direct);
    for (size_t at = 0; at < 9; ++at) {
        EXPECT_EQ(reach_of_hidden(found, at), Reach::indirect) << "node " << at;
    }
    reach_cases::release_hidden();
}

// A block stays reachable exactly as long as the thread keeping it runs: once it has ended, what
// its stack held is gone, and the block (released by nobody) is lost.
TEST(Reachability, EndedThreadKeepsNothing) {
    reach_cases::on_thread_stack();
    qv::test::Classified running = qv::test::classify_live_blocks();
    ASSERT_TRUE(running.ok);
    EXPECT_EQ(reach_of_hidden(running, 0), Reach::reachable);
    reach_cases::stop_keeper();
    qv::test::Classified ended = qv::test::classify_live_blocks();
    ASSERT_TRUE(ended.ok);
    EXPECT_EQ(reach_of_hidden(ended, 0), Reach::direct);
    reach_cases::release_hidden();
}

// To a check run on a thread of its own, the main thread is another thread, its stack a mapping
// apart from its thread-local storage: that stack is read whole, down to a frame far below the
// one where the thread first allocated (which, should this test run first, is this test's own).
struct MainThreadCheck {
    Reach reach = Reach::direct;
    bool ok = false;
};

[[gnu::noinline]] void *check_on_its_own_thread(void *argument) {
    auto *check = static_cast<MainThreadCheck *>(argument);
    qv::test::Classified found = qv::test::classify_live_blocks();
    check->ok = found.ok;
    check->reach = reach_of_hidden(found, 0);
    return nullptr;
}

[[gnu::noinline]] void keep_deep_while_another_thread_checks(MainThreadCheck *check) {
    volatile char below[16384];
    below[0] = 0;
    void *volatile local = reach_cases::hide(QV_MALLOC(48));
    pthread_t thread;
    if (pthread_create(&thread, nullptr, check_on_its_own_thread, check) == 0) {
        pthread_join(thread, nullptr);
    }
    below[1] = local != nullptr ? below[0] : 0;
}

TEST(Reachability, ACheckOnAnotherThreadReadsTheMainStackBelowItsFirstAllocation) {
    QV_FREE(QV_MALLOC(16));
    MainThreadCheck check;
    keep_deep_while_another_thread_checks(&check);
    EXPECT_TRUE(check.ok);
    EXPECT_EQ(check.reach, Reach::reachable);
    reach_cases::release_hidden();
}

// Two threads on stacks the program carved from one mapping of its own: C, blocked in a read with
// its stack at the top (where the C library's descriptor names it), and B below, which allocated
// after another thread A did and runs on without a system call, so that where it stands is known
// only to qv's record of the threads that allocated. A ends first: B's part of the mapping, below
// C's stack pointer, is still read, down to a frame far below the one where B first allocated.
struct SharedMapping {
    std::atomic<int> allocated{0}; // threads that allocated: A, then B
    std::atomic<bool> a_may_end{false};
    std::atomic<bool> b_may_end{false};
    std::atomic<bool> c_reading{false};
    int pipe[2] = {-1, -1};
};

[[gnu::noinline]] void *allocate_then_wait(void *argument) {
    auto *shared = static_cast<SharedMapping *>(argument);
    QV_FREE(QV_MALLOC(16));
    shared->allocated.fetch_add(1);
    while (!shared->a_may_end.load()) {
        usleep(1000);
    }
    return nullptr;
}

[[gnu::noinline]] void keep_deep_while_running(SharedMapping *shared) {
    volatile char below[16384];
    below[0] = 0;
    void *volatile kept = reach_cases::hide(QV_MALLOC(40));
    shared->allocated.fetch_add(1);
    while (!shared->b_may_end.load(std::memory_order_relaxed)) {
        __asm__ volatile("pause");
    }
    below[1] = kept != nullptr ? below[0] : 0;
}

[[gnu::noinline]] void *keep_while_running(void *argument) {
    QV_FREE(QV_MALLOC(16));
    keep_deep_while_running(static_cast<SharedMapping *>(argument));
    return nullptr;
}

[[gnu::noinline]] void *read_blocked(void *argument) {
    auto *shared = static_cast<SharedMapping *>(argument);
    shared->c_reading.store(true);
    char byte = 0;
    return reinterpret_cast<void *>(read(shared->pipe[0], &byte, 1));
}

TEST(Reachability, AThreadKnownOnlyFromItsAllocationsStaysARootAfterAnEarlierThreadEnds) {
    constexpr size_t kStack = size_t{1} << 20;
    void *mapping =
        mmap(nullptr, 2 * kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    SharedMapping shared;
    ASSERT_EQ(pipe(shared.pipe), 0);
    pthread_t a;
    pthread_t b;
    pthread_t c;
    ASSERT_EQ(pthread_create(&a, nullptr, allocate_then_wait, &shared), 0);
    while (shared.allocated.load() < 1) {
        usleep(1000);
    }
    pthread_attr_t on_own_stack;
    pthread_attr_init(&on_own_stack);
    pthread_attr_setstack(&on_own_stack, mapping, kStack);
    ASSERT_EQ(pthread_create(&b, &on_own_stack, keep_while_running, &shared), 0);
    while (shared.allocated.load() < 2) {
        usleep(1000);
    }
    shared.a_may_end.store(true);
    pthread_join(a, nullptr);
    pthread_attr_setstack(&on_own_stack, static_cast<char *>(mapping) + kStack, kStack);
    ASSERT_EQ(pthread_create(&c, &on_own_stack, read_blocked, &shared), 0);
    pthread_attr_destroy(&on_own_stack);
    while (!shared.c_reading.load()) {
        usleep(1000);
    }
    usleep(20000); // into the read

    qv::test::Classified found = qv::test::classify_live_blocks();

    shared.b_may_end.store(true);
    pthread_join(b, nullptr);
    ASSERT_EQ(write(shared.pipe[1], "x", 1), 1);
    pthread_join(c, nullptr);
    close(shared.pipe[0]);
    close(shared.pipe[1]);
    munmap(mapping, 2 * kStack);
    EXPECT_TRUE(found.ok);
    EXPECT_EQ(reach_of_hidden(found, 0), Reach::reachable);
    reach_cases::release_hidden();
}

// A thread that never allocated through qv is a root all the same: what it keeps on its stack
// only keeps the block reachable, as memcheck has it.
TEST(Reachability, ThreadThatNeverAllocatedIsSeen) {
    struct Holder {
        pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
        pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
        void *handed = nullptr;
        bool taken = false;
        bool stop = false;
    } holder;
    holder.handed = reach_cases::hide(QV_MALLOC(32));
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void *argument) -> void * {
                      auto *shared = static_cast<Holder *>(argument);
                      pthread_mutex_lock(&shared->mutex);
                      void *volatile local = shared->handed;
                      shared->handed = nullptr;
                      shared->taken = true;
                      pthread_cond_broadcast(&shared->cond);
                      while (!shared->stop) {
                          pthread_cond_wait(&shared->cond, &shared->mutex);
                      }
                      pthread_mutex_unlock(&shared->mutex);
                      return local;
                  },
                  &holder),
              0);
    pthread_mutex_lock(&holder.mutex);
    while (!holder.taken) {
        pthread_cond_wait(&holder.cond, &holder.mutex);
    }
    pthread_mutex_unlock(&holder.mutex);
    qv::test::Classified found = qv::test::classify_live_blocks();
    pthread_mutex_lock(&holder.mutex);
    holder.stop = true;
    pthread_cond_broadcast(&holder.cond);
    pthread_mutex_unlock(&holder.mutex);
    pthread_join(thread, nullptr);
    ASSERT_TRUE(found.ok);
    EXPECT_EQ(reach_of_hidden(found, 0), Reach::reachable);
    reach_cases::release_hidden();
}

// In the child of a fork only the forking thread runs: a block the parent's other thread kept on
// its stack is lost there, though that stack is still mapped in the child.
TEST(Reachability, ChildOfForkKeepsOnlyTheForkingThread) {
    reach_cases::on_thread_stack();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        qv::test::Classified found = qv::test::classify_live_blocks();
        _exit(found.ok && reach_of_hidden(found, 0) == Reach::direct ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    qv::test::Classified parent = qv::test::classify_live_blocks();
    ASSERT_TRUE(parent.ok);
    EXPECT_EQ(reach_of_hidden(parent, 0), Reach::reachable);
    reach_cases::stop_keeper();
    reach_cases::release_hidden();
}

// Other threads go on while the check runs: they allocate and release, map and unmap memory,
// start and end threads. Each check still completes, and a block kept in a static all along
// stays reachable through every one of them.
TEST(Reachability, ChecksWhileOtherThreadsChangeTheProcess) {
    std::atomic<bool> stop{false};
    auto churn = [](void *argument) -> void * {
        auto *done = static_cast<std::atomic<bool> *>(argument);
        while (!done->load()) {
            void *block = QV_MALLOC(128);
            void *mapping =
                mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            pthread_t brief;
            if (pthread_create(
                    &brief, nullptr,
                    [](void *) -> void * {
                        QV_FREE(QV_MALLOC(16));
                        return nullptr;
                    },
                    nullptr) == 0) {
                pthread_join(brief, nullptr);
            }
            if (mapping != MAP_FAILED) {
                munmap(mapping, 1 << 20);
            }
            QV_FREE(block);
        }
        return nullptr;
    };
    pthread_t threads[4];
    for (pthread_t &thread : threads) {
        ASSERT_EQ(pthread_create(&thread, nullptr, churn, &stop), 0);
    }
    reach_cases::list_in_static();
    for (int round = 0; round < 20; ++round) {
        qv::test::Classified found = qv::test::classify_live_blocks();
        ASSERT_TRUE(found.ok);
        EXPECT_EQ(counts_of_hidden(found).reachable, reach_cases::hidden_count) << round;
    }
    stop = true;
    for (pthread_t &thread : threads) {
        pthread_join(thread, nullptr);
    }
    reach_cases::release_hidden();
}

// ---- memcheck on the same programs -----------------------------------------------------------

std::string run(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, got);
    }
    pclose(pipe);
    return out;
}

// "definitely lost: 480 bytes in 1 blocks": the block count, 0 when the line is missing (memcheck
// leaves out the kinds it found none of only when nothing at all leaked).
size_t memcheck_blocks(const std::string &log, const char *kind) {
    size_t at = log.find(kind);
    if (at == std::string::npos) {
        return 0;
    }
    size_t in = log.find(" in ", at);
    return in == std::string::npos ? 0 : std::strtoul(log.c_str() + in + 4, nullptr, 10);
}

bool have_valgrind() {
    return std::system("valgrind --version >/dev/null 2>&1") == 0;
}

TEST_P(ReachabilityCase, AgreesWithMemcheck) {
    const reach_cases::Case &one = GetParam();
    std::string ours = run(std::string("timeout 60 " QV_REACH_CASE_TRACKED " ") + one.name);
    EXPECT_EQ(ours, "direct " + std::to_string(one.direct) + " indirect " +
                        std::to_string(one.indirect) + "\n");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's build does not run under valgrind: qv's verdict was checked "
                    "against the table only";
#endif
    if (!have_valgrind()) {
        GTEST_SKIP() << "valgrind is not installed: qv's verdict was checked against the table "
                        "only";
    }
    std::string log =
        run(std::string("timeout 120 valgrind --leak-check=full 2>&1 " QV_REACH_CASE_PLAIN " ") +
            one.name);
    ASSERT_NE(log.find("LEAK SUMMARY"), std::string::npos) << log;
    EXPECT_EQ(memcheck_blocks(log, "definitely lost:"), one.direct) << log;
    EXPECT_EQ(memcheck_blocks(log, "indirectly lost:"), one.indirect) << log;
    // And qv's own check run under memcheck: the same verdict, and not one error of memcheck's
    // about the words it reads.
    std::string under =
        run(std::string("timeout 120 valgrind -q --error-exitcode=99 "
                        "--suppressions=" QV_VALGRIND_SUPPRESSIONS " " QV_REACH_CASE_TRACKED " ") +
            one.name + " 2>&1; echo status $?");
    EXPECT_EQ(under, ours + "status 0\n");
}

} // namespace
