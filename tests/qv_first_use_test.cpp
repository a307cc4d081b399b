// Threads that use the manager for the first time all at once. This must be the process's first
// use of the manager, hence an executable of its own with a single test.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "fixtures/faults.hpp"
#include "fixtures/manager_fixture.hpp"
#include "qv_memory.h"

namespace {

TEST(ManagerFirstUse, RunsItsInitialisationOnceWhenThreadsArriveTogether) {
    ASSERT_EQ(qv::test::platform_calls().mtx_inits.load(), 0);
    constexpr int kThreads = 16;
    std::latch start(kThreads);
    std::vector<void *> blocks(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            blocks[static_cast<size_t>(t)] = qv_memory_manager->malloc(8, "f", "first", t);
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(qv::test::platform_calls().mtx_inits.load(), 1);
    EXPECT_NE(qv_memory_manager->mutex, nullptr);
    EXPECT_EQ(qv::test::registry().size(), static_cast<size_t>(kThreads));
    EXPECT_TRUE(qv::test::registry_consistent());
    for (void *block : blocks) {
        qv_memory_manager->free(block);
    }
    EXPECT_TRUE(qv::test::registry().empty());
}

} // namespace
