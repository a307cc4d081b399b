// The live tracked blocks as the reachability check takes them, for the tests and their helper
// programs: copied in address order under the manager lock, then classified with it still held,
// as the leak report does. The copy lives in memory qv does not track.
#ifndef QV_TESTS_SUPPORT_LIVE_BLOCKS_HPP
#define QV_TESTS_SUPPORT_LIVE_BLOCKS_HPP

#include <algorithm>
#include <cstdint>
#include <vector>

#include "leaks/reachability.hpp"
#include "qv_memory.h"

namespace qv::test {

struct Classified {
    bool ok = false;
    std::vector<qv::detail::LiveBlock> blocks;
    qv::detail::ReachStats stats{};

    // What the check found for the block at `address`; reachable when it is not a live block.
    qv::detail::Reach reach_of(uintptr_t address) const {
        auto it = std::lower_bound(
            blocks.begin(), blocks.end(), address,
            [](const qv::detail::LiveBlock &block, uintptr_t at) { return block.begin < at; });
        return it != blocks.end() && it->begin == address ? it->reach
                                                          : qv::detail::Reach::reachable;
    }
    size_t count(qv::detail::Reach reach) const {
        return static_cast<size_t>(std::count_if(
            blocks.begin(), blocks.end(),
            [reach](const qv::detail::LiveBlock &block) { return block.reach == reach; }));
    }
};

inline bool collect_block(const QvMemoryEntry *entry, void *user_data) {
    auto *blocks = static_cast<std::vector<qv::detail::LiveBlock> *>(user_data);
    auto begin = reinterpret_cast<uintptr_t>(entry->data);
    blocks->push_back(
        {begin, begin + static_cast<uintptr_t>(entry->size), qv::detail::Reach::reachable});
    return true;
}

// The stack is scanned conservatively: a dead frame's words that a later frame leaves unwritten
// (padding, slots not yet used, every slot of an unoptimised build) still look like pointers.
// Zeroing the stack below the caller first leaves the frames that run the check clean.
// AddressSanitizer may still hold poison for the dead frames' variables there; the zeroing is
// meant for exactly those bytes.
[[gnu::noinline]] __attribute__((no_sanitize("address"))) inline void clear_dead_stack() {
    volatile unsigned char area[64 * 1024];
    for (size_t at = 0; at < sizeof area; ++at) {
        area[at] = 0;
    }
}

[[gnu::noinline]] inline Classified classify_now() {
    Classified result;
    mtx_lock(qv_memory_manager->mutex);
    qv_memory_manager->entries(collect_block, &result.blocks);
    std::sort(result.blocks.begin(), result.blocks.end(),
              [](const qv::detail::LiveBlock &a, const qv::detail::LiveBlock &b) {
                  return a.begin < b.begin;
              });
    result.ok = qv::detail::classify_reachability(result.blocks.data(), result.blocks.size(),
                                                  &result.stats);
    mtx_unlock(qv_memory_manager->mutex);
    return result;
}

inline Classified classify_live_blocks() {
    clear_dead_stack();
    return classify_now();
}

} // namespace qv::test

#endif
