// Call stacks of live blocks (stacks/capture): what is captured, where qv's own frames end, how
// resizes and releases keep a block's stack, and concurrent capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <alloca.h>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <map>
#include <pthread.h>
#include <string>
#include <ucontext.h>

#include "fixtures/stacks.hpp"
#include "leaks/ignore.hpp"
#include "leaks/report.hpp"
#include "manager/internal.hpp"
#include "qv_memory.h"
#include "qv_memory.hpp"
#include "qv_memory_debug.h"
#include "stacks/capture.hpp"
#include "stacks/depot.hpp"
#include "stacks/symbols.hpp"
#include "stacks/unwind.hpp"

namespace {

TEST_F(Stacks, AreOffByDefault) {
    Made made = malloc_here(8);
    EXPECT_TRUE(frames_of(made.block).empty());
    QV_FREE(made.block);
}

TEST_F(Stacks, BeginInTheCallerAndFollowItsCallers) {
    qv_memory_set_stacks(8);
    Made made = malloc_here(8);
    std::vector<void *> frames = frames_of(made.block);
    ASSERT_EQ(frames.size(), 8U);
    EXPECT_EQ(function_of(frames[0]), "malloc_here");
    EXPECT_EQ(frames[1], made.return_address);
    QV_FREE(made.block);
}

TEST_F(Stacks, LeaveOutTheFramesInsideQv) {
    qv_memory_set_stacks(4);
    Made made = list_here();
    auto *list = static_cast<QvArrayList *>(made.block);
    ASSERT_EQ(new_blocks().size(), 2U) << "the list's object and its storage";
    for (QvMemoryEntry *entry : new_blocks()) {
        std::vector<void *> frames(4);
        ASSERT_EQ(qv_memory_stack(entry, frames.data(), 4), 4);
        EXPECT_EQ(frames[1], made.return_address) << "the list's own frames are qv's";
    }
    QvArrayList_delete(list);
}

TEST_F(Stacks, DepthIsClampedAndCopiesStopAtCapacity) {
    struct Case {
        int32_t depth;
        int32_t capacity;
        int32_t copied;
    };
    for (Case c : {Case{1, 64, 1}, Case{3, 64, 3}, Case{100, 64, 32}, Case{-5, 64, 0},
                   Case{16, 2, 2}, Case{16, 0, 0}}) {
        qv_memory_set_stacks(c.depth);
        Made made = malloc_deep(40);
        std::vector<void *> frames(64);
        EXPECT_EQ(qv_memory_stack(header_of(made.block), frames.data(), c.capacity), c.copied)
            << "depth " << c.depth << ", capacity " << c.capacity;
        QV_FREE(made.block);
    }
}

TEST_F(Stacks, StayWithTheirBlocksWhenTurnedOff) {
    qv_memory_set_stacks(4);
    Made before = malloc_here(8);
    qv_memory_set_stacks(0);
    Made after = malloc_here(8);
    EXPECT_EQ(frames_of(before.block).size(), 4U);
    EXPECT_TRUE(frames_of(after.block).empty());
    QV_FREE(before.block);
    QV_FREE(after.block);
}

TEST_F(Stacks, AResizeRecordsItsOwnCallerAndARefusedOneKeepsTheOld) {
    qv_memory_set_stacks(4);
    Made made = malloc_here(8);
    std::vector<void *> original = frames_of(made.block);

    qv_memory_fail(0, 1);
    Made refused = realloc_here(made.block, 4096);
    qv_memory_fail(0, 0);
    ASSERT_EQ(refused.block, nullptr);
    EXPECT_EQ(frames_of(made.block), original);

    Made resized = realloc_here(made.block, 4096);
    ASSERT_NE(resized.block, nullptr);
    std::vector<void *> frames = frames_of(resized.block);
    ASSERT_EQ(frames.size(), 4U);
    EXPECT_EQ(frames[1], resized.return_address);
    QV_FREE(resized.block);
}

TEST_F(Stacks, AnAdoptedBlockRecordsItsAdopter) {
    qv_memory_set_stacks(4);
    void *platform = std::malloc(16); // NOLINT(cppcoreguidelines-no-malloc)
    Made adopted = realloc_here(platform, 32);
    ASSERT_NE(adopted.block, nullptr);
    std::vector<void *> frames = frames_of(adopted.block);
    ASSERT_EQ(frames.size(), 4U);
    EXPECT_EQ(frames[1], adopted.return_address);
    QV_FREE(adopted.block);
}

// A block's stack id sits in bytes of its header that the public layout leaves as padding, so a
// header its caller wrote may hold anything there: linking it must not take those bytes for a
// stack, and unlinking it must not hand them to the depot.
TEST_F(Stacks, AHeaderItsCallerWroteCarriesNoStack) {
    qv_memory_set_stacks(4);
    alignas(16) unsigned char storage[sizeof(QvMemoryEntry) + 16];
    std::memset(storage, 0xA5, sizeof storage);
    auto *entry = reinterpret_cast<QvMemoryEntry *>(storage);
    entry->size = 16;
    entry->mark = QV_MEMORY_MARK_ALLOC;
    entry->file = __FILE__;
    entry->func = __func__;
    entry->line = __LINE__;
    entry->data = storage + sizeof(QvMemoryEntry);
    ASSERT_TRUE(qv_memory_manager->add(entry));
    void *frames[4];
    EXPECT_EQ(qv_memory_stack(entry, frames, 4), 0);
    Made made = malloc_here(8); // the depot still hands out and takes back sound stacks
    EXPECT_EQ(frames_of(made.block).size(), 4U);
    EXPECT_TRUE(qv_memory_manager->remove(entry));
    QV_FREE(made.block);
}

// Many blocks from two sites, released in random order while others are made: the table grows,
// shrinks and rehashes, and every block keeps the frames of its own site throughout.
TEST_F(Stacks, EveryBlockKeepsItsOwnFramesThroughChurn) {
    qv_memory_set_stacks(2);
    std::vector<Made> live;
    std::mt19937 random(7);
    for (int round = 0; round < 20000; ++round) {
        if (live.empty() || random() % 3 != 0) {
            live.push_back(round % 2 == 0 ? malloc_here(8) : realloc_here(nullptr, 8));
        } else {
            size_t victim = random() % live.size();
            QV_FREE(live[victim].block);
            live[victim] = live.back();
            live.pop_back();
        }
    }
    for (const Made &made : live) {
        std::vector<void *> frames = frames_of(made.block);
        ASSERT_EQ(frames.size(), 2U);
        EXPECT_EQ(frames[1], made.return_address);
        QV_FREE(made.block);
    }
}

// Without the fixture: its listener recorder is for one thread.
TEST(StacksThreads, AreCapturedOnManyThreadsAtOnce) {
    qv_memory_set_stacks(6);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong] {
            for (int i = 0; i < 2000; ++i) {
                Made made = malloc_here(16);
                std::vector<void *> frames = frames_of(made.block);
                if (frames.size() < 2 || frames[1] != made.return_address) {
                    ++wrong;
                }
                QV_FREE(made.block);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    qv_memory_set_stacks(0);
    EXPECT_EQ(wrong.load(), 0);
}

TEST(StacksQuery, RefusesWhatItCannotFill) {
    void *frames[4];
    EXPECT_EQ(qv_memory_stack(nullptr, frames, 4), 0);
    EXPECT_EQ(qv_memory_stack(&qv_memory_manager->head, frames, 4), 0);
}

} // namespace
