// qv::LeakScope in a program whose operator new and delete are qv's (qv::new_delete): every line
// the scope stores is then a block linked behind its marker, which a walk that reached what it
// allocates would never stop finding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv_memory.hpp"

namespace {

using Lines = std::vector<std::string>;

TEST(LeakScopeWithTrackedNew, ItsWalksNeverReachTheLinesTheyStore) {
    qv::LeakScope scope;
    void *parse = qv_memory_manager->malloc(40, "src/parse.c", "parse", 12);
    void *main = qv_memory_manager->malloc(5, "a.c", "main", 9);
    const size_t count = scope.count();
    {
        Lines report = scope.report();
        ASSERT_EQ(report.size(), 3u);
        EXPECT_EQ(report[0], "40 bytes in 1 block at src/parse.c:12 [func=parse]");
        EXPECT_EQ(report[1], "5 bytes in 1 block at a.c:9 [func=main]");
        EXPECT_EQ(report[2], "45 bytes in 2 blocks in all");
    }
    {
        Lines leaks = scope.leaks(4, true, true, 120);
        ASSERT_EQ(leaks.size(), 2u);
        EXPECT_EQ(leaks[0].rfind("src/parse.c:12 (  40.000  B) [func=parse]", 0), 0u) << leaks[0];
        EXPECT_EQ(leaks[1].rfind("a.c:9 (   5.000  B) [func=main]", 0), 0u) << leaks[1];
    }
    EXPECT_EQ(count, 2u);
    qv_memory_manager->free(parse);
    qv_memory_manager->free(main);
    EXPECT_EQ(scope.count(), 0u);
}

TEST(LeakScopeWithTrackedNew, WhatItReturnsIsTrackedToo) {
    qv::LeakScope scope;
    void *block = qv_memory_manager->malloc(40, "src/parse.c", "parse", 12);
    Lines lines = scope.report();
    EXPECT_GT(scope.count(), 1u) << "the returned lines are blocks behind the marker";
    qv_memory_manager->free(block);
}

} // namespace
