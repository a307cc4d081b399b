// The reachability check's cost over a million live blocks and 100 MB of roots, in a process of
// its own that runs alone, since it is held to a time: that of making the same blocks and roots,
// measured in the same run, so that a busy machine slows both alike. The two do not slow alike
// (making the blocks suffers more from a busy machine's caches than the check's linear passes):
// the check measured 0.30-0.42 of the making under load and 0.78 on a quiet machine, hence a bound
// of one and a half: a check that grows faster than its blocks still goes far past it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "fixtures/live_blocks.hpp"
#include "qv_memory.h"

namespace {

using qv::detail::Reach;

// 100 MB of roots: a writable segment of this program, filled with words that point nowhere
// near a block but are not zero, so that each is looked at.
char big_root[100 << 20];

// The calling thread's processor time, which other processes on the machine stretch far less than
// the clock.
double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The check reads every root word and every block's bytes once and looks up each word that falls
// among the blocks: it costs well under what making the blocks and filling the roots did (some
// 0.3 to 0.4 of it in a debug build); a check that searches the blocks' bounds linearly, even in
// steps of many blocks, costs more than that.
TEST(ReachabilityCost, MillionBlocksAndHundredMegabytesOfRootsTakeWellUnderMakingThem) {
    constexpr size_t kBlocks = 1'000'000;
    const double making_from = thread_seconds();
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

    const double making = thread_seconds() - making_from;

    auto start = std::chrono::steady_clock::now();
    const double checking_from = thread_seconds();
    qv::test::Classified found = qv::test::classify_live_blocks();
    const double checking = thread_seconds() - checking_from;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(found.ok);
    EXPECT_EQ(found.count(Reach::reachable), found.blocks.size());
    EXPECT_GE(found.stats.root_bytes, sizeof big_root);
    std::printf("qv reachability: %zu blocks, %zu root bytes in %zu ranges, %zu block bytes "
                "scanned: %.3f s (%.3f s of processor time, %.3f s to make them)\n",
                found.blocks.size(), found.stats.root_bytes, found.stats.root_ranges,
                found.stats.scanned_block_bytes, seconds, checking, making);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    std::printf("(not held to a time: a sanitizer's build)\n");
#else
    EXPECT_LT(checking, 1.5 * making)
        << "the check took " << checking / making << " of the time it took to make what it checks";
#endif
    for (void *block : blocks) {
        QV_FREE(block);
    }
}

} // namespace
