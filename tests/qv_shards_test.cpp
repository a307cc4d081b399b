// The registry in shards (linked with support/sharded_registry.cpp, which asks for them): blocks
// of many threads, released on other threads, seen by every walk as one registry; threads that
// end while others walk; more threads than shards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/manager_fixture.hpp"
#include "manager/shards.hpp"
#include "qv_memory.h"
#include "qv_memory_debug.h"

namespace {

QvMemoryStats stats_now() {
    QvMemoryStats stats{};
    EXPECT_TRUE(qv_memory_stats(&stats));
    return stats;
}

// The manager's recording listener is not made for threads: these tests install none and check
// that each releases every block it made.
class Shards : public ::testing::Test {
  protected:
    void SetUp() override { live_at_start_ = stats_now().live_blocks; }
    void TearDown() override {
        EXPECT_EQ(stats_now().live_blocks, live_at_start_) << "a test left blocks behind";
    }

  private:
    int64_t live_at_start_ = 0;
};

bool collect(const QvMemoryEntry *entry, void *blocks) {
    static_cast<std::vector<const QvMemoryEntry *> *>(blocks)->push_back(entry);
    return true;
}

std::vector<const QvMemoryEntry *> walked() {
    std::vector<const QvMemoryEntry *> blocks;
    EXPECT_TRUE(qv_memory_manager->entries(collect, &blocks));
    return blocks;
}

// `per_thread` blocks made by each of `threads` threads, thread t's at lines t * 1000 + i.
std::vector<void *> made_by_threads(int threads, int per_thread) {
    std::vector<void *> blocks(static_cast<size_t>(threads * per_thread));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&blocks, t, per_thread] {
            for (int i = 0; i < per_thread; ++i) {
                blocks[static_cast<size_t>(t * per_thread + i)] =
                    qv_memory_manager->malloc(16, __FILE__, "made_by_threads", t * 1000 + i);
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    return blocks;
}

TEST_F(Shards, TheRegistryIsSharded) {
    EXPECT_TRUE(qv::detail::registry_sharded());
    void *block = QV_MALLOC(8);
    EXPECT_NE(qv::detail::own_shard, nullptr);
    QV_FREE(block);
}

TEST_F(Shards, WalksAndStatisticsSeeTheBlocksOfEveryThread) {
    const QvMemoryStats before = stats_now();
    std::vector<void *> blocks = made_by_threads(6, 50);
    const QvMemoryStats during = stats_now();
    EXPECT_EQ(during.live_blocks - before.live_blocks, 300);
    EXPECT_EQ(during.live_bytes - before.live_bytes, 300 * 16);
    EXPECT_EQ(during.links - before.links, 300);
    EXPECT_GE(during.peak_blocks, during.live_blocks);
    std::vector<const QvMemoryEntry *> seen = walked();
    for (void *block : blocks) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), qv::test::header_of(block)), seen.end());
    }
    // Each thread's blocks stand in the order it linked them.
    for (int t = 0; t < 6; ++t) {
        int32_t last = -1;
        for (const QvMemoryEntry *entry : seen) {
            if (entry->func != nullptr && std::string(entry->func) == "made_by_threads" &&
                entry->line / 1000 == t) {
                EXPECT_GT(entry->line, last);
                last = entry->line;
            }
        }
        EXPECT_EQ(last, t * 1000 + 49);
    }
    int32_t damaged = qv_memory_check();
    EXPECT_EQ(damaged, 0);
    for (void *block : blocks) {
        QV_FREE(block);
    }
    const QvMemoryStats after = stats_now();
    EXPECT_EQ(after.live_blocks, before.live_blocks);
    EXPECT_EQ(after.unlinks - before.unlinks, 300);
}

// Each thread frees what the one before it made: every free locks the shard the block names.
TEST_F(Shards, BlocksReleasedOnOtherThreadsLeaveTheirShards) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    const QvMemoryStats before = stats_now();
    std::vector<std::atomic<void *>> handed(kThreads);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&handed, t] {
            for (int i = 0; i < kRounds; ++i) {
                void *mine = QV_MALLOC(static_cast<size_t>(16 + (i % 200)));
                void *theirs = handed[static_cast<size_t>((t + 1) % kThreads)].exchange(mine);
                QV_FREE(theirs);
            }
        });
    }
    // Walks meanwhile, each under every shard's lock.
    for (int i = 0; i < 50; ++i) {
        EXPECT_GE(qv_memory_check(), 0);
        EXPECT_GE(walked().size(), 0u);
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    for (std::atomic<void *> &slot : handed) {
        QV_FREE(slot.load());
    }
    const QvMemoryStats after = stats_now();
    EXPECT_EQ(after.live_blocks, before.live_blocks);
    EXPECT_EQ(after.live_bytes, before.live_bytes);
    EXPECT_EQ(after.links - before.links, kThreads * kRounds);
    EXPECT_EQ(after.unlinks - before.unlinks, kThreads * kRounds);
}

// A scope counts what any thread links after it began, and nothing linked before, whatever
// batch of numbers a thread still held.
TEST_F(Shards, AScopeCoversWhatEveryThreadLinksAfterItBegan) {
    std::vector<void *> earlier = made_by_threads(4, 3);
    void *main_before = QV_MALLOC(4);
    QvMemoryScope scope;
    ASSERT_TRUE(qv_memory_scope_begin(&scope));
    EXPECT_EQ(qv_memory_scope_count(&scope), 0);
    std::vector<void *> later = made_by_threads(4, 5);
    void *main_after = QV_MALLOC(4);
    EXPECT_EQ(qv_memory_scope_count(&scope), 21);
    QV_FREE(later[3]);
    EXPECT_EQ(qv_memory_scope_count(&scope), 20);
    qv_memory_scope_end(&scope);
    for (void *block : earlier) {
        QV_FREE(block);
    }
    for (void *block : later) {
        if (block != later[3]) {
            QV_FREE(block);
        }
    }
    QV_FREE(main_before);
    QV_FREE(main_after);
}

bool select_odd_lines(const QvMemoryEntry *entry, void *) {
    return entry->func != nullptr && std::string(entry->func) == "made_by_threads" &&
           entry->line % 2 == 1;
}

TEST_F(Shards, FreeifReleasesWhatItSelectsInEveryShard) {
    const QvMemoryStats before = stats_now();
    std::vector<void *> blocks = made_by_threads(5, 10);
    ASSERT_TRUE(qv_memory_manager->freeif(select_odd_lines, nullptr));
    EXPECT_EQ(stats_now().live_blocks - before.live_blocks, 25);
    for (size_t at = 0; at < blocks.size(); at += 2) {
        QV_FREE(blocks[at]);
    }
    EXPECT_EQ(stats_now().live_blocks, before.live_blocks);
}

std::vector<std::string> dumped;

bool keep_line(const char *line) {
    dumped.emplace_back(line);
    return true;
}

TEST_F(Shards, DumpShowsTheBlocksOfEveryThreadOnce) {
    std::vector<void *> blocks = made_by_threads(3, 4);
    dumped.clear();
    qv_memory_manager->dump(keep_line, 0, false, false, 120);
    size_t mine = 0;
    for (const std::string &line : dumped) {
        mine += line.find("qv_shards_test.cpp") != std::string::npos ? 1U : 0U;
    }
    EXPECT_EQ(mine, 12u);
    for (void *block : blocks) {
        QV_FREE(block);
    }
}

// A block made on a thread that has ended, whose only pointer is gone, is lost; one whose pointer
// a global keeps is not.
void *kept_block = nullptr;

bool ignore_line(const char *) {
    return true;
}

TEST_F(Shards, TheLeakCheckSeesTheShardsOfEndedThreads) {
    std::thread([] { kept_block = QV_MALLOC(48); }).join();
    EXPECT_TRUE(qv_memory_leaks(ignore_line, 0, QV_LEAKS_LOST));
    uintptr_t hidden = 0;
    std::thread([&hidden] {
        hidden = reinterpret_cast<uintptr_t>(QV_MALLOC(40)) ^ UINTPTR_MAX;
    }).join();
    EXPECT_FALSE(qv_memory_leaks(ignore_line, 0, QV_LEAKS_LOST));
    QV_FREE(reinterpret_cast<void *>(hidden ^ UINTPTR_MAX)); // NOLINT(performance-no-int-to-ptr)
    QV_FREE(kept_block);
    kept_block = nullptr;
    EXPECT_TRUE(qv_memory_leaks(ignore_line, 0, QV_LEAKS_LOST));
}

// Threads that end hand their shard back, and the next thread takes it: a stream of short
// threads uses no more shards than run at once.
TEST_F(Shards, AThreadThatEndsHandsItsShardOn) {
    std::vector<void *> blocks;
    std::thread([&blocks] { blocks.push_back(QV_MALLOC(8)); }).join();
    const uint32_t made = qv::detail::shard_count();
    for (int i = 0; i < 200; ++i) {
        std::thread([&blocks] { blocks.push_back(QV_MALLOC(8)); }).join();
    }
    EXPECT_LE(qv::detail::shard_count(), made + 1);
    EXPECT_EQ(walked().size() >= blocks.size(), true);
    for (void *block : blocks) {
        QV_FREE(block);
    }
}

// Threads that start, allocate, release on each other and end while the main thread walks.
TEST_F(Shards, ThreadsEndWhileOthersWalk) {
    const QvMemoryStats before = stats_now();
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread churn([&stop, &rounds] {
        while (!stop.load()) {
            void *handed = nullptr;
            std::thread([&handed] { handed = QV_MALLOC(24); }).join();
            std::thread([handed] { QV_FREE(handed); }).join();
            rounds.fetch_add(1);
        }
    });
    while (rounds.load() < 300) {
        QvMemoryScope scope;
        ASSERT_TRUE(qv_memory_scope_begin(&scope));
        EXPECT_GE(qv_memory_scope_count(&scope), 0);
        qv_memory_scope_end(&scope);
        EXPECT_GE(walked().size(), 0u);
    }
    stop = true;
    churn.join();
    EXPECT_EQ(stats_now().live_blocks, before.live_blocks);
}

// A thread's first link waits for a walk in progress, which holds every shard: were a shard made
// or handed out meanwhile, a nested walk (the leak report's copy inside a check) would take its
// mutex after the depot's, the reverse of a link into it with a stack.
struct NewcomerWalk {
    std::thread newcomer;
    std::atomic<bool> linked{false};
    void *block = nullptr;
    bool began = false;
    bool linked_during = false;
    uint32_t shards_before = 0;
    uint32_t shards_during = 0;
    bool nested_walked = false;
};

bool start_newcomer(const QvMemoryEntry *, void *user_data) {
    auto *walk = static_cast<NewcomerWalk *>(user_data);
    if (walk->began) {
        return false;
    }
    walk->began = true;
    walk->shards_before = qv::detail::shard_count();
    walk->newcomer = std::thread([walk] {
        walk->block = QV_MALLOC(40);
        walk->linked.store(true);
    });
    for (int waited = 0; waited < 50 && !walk->linked.load(); ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    walk->linked_during = walk->linked.load();
    walk->shards_during = qv::detail::shard_count();
    walk->nested_walked = !walked().empty();
    return false;
}

TEST_F(Shards, NoShardIsHandedOutWhileAWalkHoldsThem) {
    void *held = QV_MALLOC(8); // something for the walk to visit
    NewcomerWalk walk;
    ASSERT_TRUE(qv_memory_manager->entries(start_newcomer, &walk));
    ASSERT_TRUE(walk.began);
    walk.newcomer.join();
    EXPECT_FALSE(walk.linked_during) << "a new thread linked while a walk held the shards";
    EXPECT_EQ(walk.shards_during, walk.shards_before);
    EXPECT_TRUE(walk.nested_walked);
    EXPECT_TRUE(walk.linked.load());
    EXPECT_NE(walk.block, nullptr);
    QV_FREE(walk.block);
    QV_FREE(held);
}

// More threads alive at once than there are shards share them.
TEST_F(Shards, MoreThreadsThanShardsShareThem) {
    constexpr int kThreads = static_cast<int>(qv::detail::kShardCount) + 20;
    const QvMemoryStats before = stats_now();
    std::atomic<int> arrived{0};
    std::vector<void *> blocks(kThreads);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            blocks[static_cast<size_t>(t)] = QV_MALLOC(32);
            arrived.fetch_add(1);
            while (arrived.load() != kThreads) {
                std::this_thread::yield();
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    EXPECT_EQ(qv::detail::shard_count(), qv::detail::kShardCount);
    EXPECT_EQ(stats_now().live_blocks - before.live_blocks, kThreads);
    for (void *block : blocks) {
        QV_FREE(block);
    }
    EXPECT_EQ(stats_now().live_blocks, before.live_blocks);
}

} // namespace
