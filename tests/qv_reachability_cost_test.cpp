// The reachability check's cost over a million live blocks and 100 MB of roots, in a process of
// its own that runs alone, since it is held to a time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fixtures/live_blocks.hpp"
#include "qv_memory.h"

namespace {

using qv::detail::Reach;

// 100 MB of roots: a writable segment of this program, filled with words that point nowhere
// near a block but are not zero, so that each is looked at.
char big_root[100 << 20];

TEST(ReachabilityCost, MillionBlocksAndHundredMegabytesOfRootsTakeWellUnderASecond) {
    constexpr size_t kBlocks = 1'000'000;
    std::vector<void *> blocks(kBlocks);
    for (size_t at = 0; at < kBlocks; ++at) {
        blocks[at] = QV_MALLOC(16 + at % 64);
    }
    // Every block reachable, through a chain: each one points to the next, the first from a root.
    for (size_t at = 0; at + 1 < kBlocks; ++at) {
        *static_cast<void **>(blocks[at]) = blocks[at + 1];
    }
    *static_cast<void **>(blocks[kBlocks - 1]) = nullptr;
    std::memset(big_root, 0x11, sizeof big_root);
    std::memcpy(big_root + 64, &blocks[0], sizeof(void *));

    auto start = std::chrono::steady_clock::now();
    qv::test::Classified found = qv::test::classify_live_blocks();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(found.ok);
    EXPECT_EQ(found.count(Reach::reachable), found.blocks.size());
    EXPECT_GE(found.stats.root_bytes, sizeof big_root);
    std::printf("qv reachability: %zu blocks, %zu root bytes in %zu ranges, %zu block bytes "
                "scanned: %.3f s\n",
                found.blocks.size(), found.stats.root_bytes, found.stats.root_ranges,
                found.stats.scanned_block_bytes, seconds);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    std::printf("(not held to the second: a sanitizer's build)\n");
#else
    EXPECT_LT(seconds, 1.0);
#endif
    for (void *block : blocks) {
        QV_FREE(block);
    }
}

} // namespace
