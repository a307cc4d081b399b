// The stack depot (stacks/depot): identical stacks stored once, and released stacks kept for a
// while before they are freed.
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

// Identical stacks share one record; the same frames in another order, a prefix, or one frame
// changed are stacks of their own.
TEST(StacksDepot, StoresIdenticalStacksOnceAndNothingElseTogether) {
    auto stack_of_frames = [](std::initializer_list<uintptr_t> frames) {
        qv::detail::CallStack stack{};
        for (uintptr_t frame : frames) {
            stack.frames[stack.depth++] = reinterpret_cast<void *>(frame);
        }
        return stack;
    };
    const qv::detail::CallStack first = stack_of_frames({0x401000, 0x402010, 0x403020, 0x404030});
    const qv::detail::CallStack others[] = {
        stack_of_frames({0x402010, 0x401000, 0x403020, 0x404030}),
        stack_of_frames({0x401000, 0x402010, 0x403020}),
        stack_of_frames({0x401000, 0x402010, 0x403020, 0x404031}),
        stack_of_frames({0x404030, 0x403020, 0x402010, 0x401000}),
    };
    mtx_lock(qv_memory_manager->mutex);
    qv::detail::StackId id = qv::detail::intern_stack(first);
    qv::detail::StackId again = qv::detail::intern_stack(first);
    EXPECT_NE(id, 0U);
    EXPECT_EQ(again, id);
    std::vector<qv::detail::StackId> other_ids;
    for (const qv::detail::CallStack &other : others) {
        other_ids.push_back(qv::detail::intern_stack(other));
        EXPECT_NE(other_ids.back(), id);
        void *frames[qv::detail::kMaxStackDepth];
        ASSERT_EQ(qv::detail::stack_frames(other_ids.back(), frames, qv::detail::kMaxStackDepth),
                  other.depth);
        EXPECT_TRUE(std::equal(frames, frames + other.depth, other.frames));
    }
    std::vector<qv::detail::StackId> sorted = other_ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (qv::detail::StackId other : other_ids) {
        qv::detail::release_stack(other);
    }
    qv::detail::release_stack(again);
    qv::detail::release_stack(id);
    mtx_unlock(qv_memory_manager->mutex);
}

} // namespace

namespace {

// A stack of made-up return addresses, distinct for each `seed`.
qv::detail::CallStack made_up_stack(int seed) {
    qv::detail::CallStack stack{};
    stack.depth = 3;
    for (int i = 0; i < stack.depth; ++i) {
        stack.frames[i] =
            reinterpret_cast<void *>(uintptr_t{0x400000} + uintptr_t(seed) * 64 + uintptr_t(i) * 8);
    }
    return stack;
}

// Stores and releases `count` made-up stacks from `first` on.
void release_made_up_stacks(int first, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        qv::detail::StackId id = qv::detail::intern_stack(made_up_stack(first + int(i)));
        ASSERT_NE(id, 0U) << "stack " << first + int(i) << " not stored";
        qv::detail::release_stack(id);
    }
}

} // namespace

// A stack whose last block is released stays stored while fewer than kReleasedStacksKept others
// are released after it, so that the next block made there finds it; a block that takes it
// meanwhile keeps it. The frames of a freed record read as none.
TEST(StackDepot, AReleasedStackStaysStoredForAWhileThenIsFreed) {
    constexpr uint32_t kKept = qv::detail::kReleasedStacksKept;
    qv::detail::ManagerLock lock; // the depot is guarded by the manager lock
    ASSERT_TRUE(lock.held());
    void *frames[qv::detail::kMaxStackDepth];
    const qv::detail::CallStack kept = made_up_stack(100000);

    qv::detail::StackId id = qv::detail::intern_stack(kept);
    ASSERT_NE(id, 0U);
    qv::detail::release_stack(id);
    EXPECT_EQ(qv::detail::stack_frames(id, frames, qv::detail::kMaxStackDepth), kept.depth)
        << "freed at its release";
    release_made_up_stacks(200000, kKept - 1);
    EXPECT_EQ(qv::detail::stack_frames(id, frames, qv::detail::kMaxStackDepth), kept.depth);
    release_made_up_stacks(300000, 1);
    EXPECT_EQ(qv::detail::stack_frames(id, frames, qv::detail::kMaxStackDepth), 0)
        << "still stored after as many releases as are kept";

    // Taken again in time, released again exactly as many releases later: kept, and freed once.
    id = qv::detail::intern_stack(kept);
    qv::detail::release_stack(id);
    EXPECT_EQ(qv::detail::intern_stack(kept), id);
    release_made_up_stacks(400000, kKept - 1);
    qv::detail::release_stack(id);
    EXPECT_EQ(qv::detail::stack_frames(id, frames, qv::detail::kMaxStackDepth), kept.depth);
    release_made_up_stacks(500000, kKept);
    EXPECT_EQ(qv::detail::stack_frames(id, frames, qv::detail::kMaxStackDepth), 0);
    // A record freed twice would hand two stacks one id.
    qv::detail::StackId first = qv::detail::intern_stack(made_up_stack(600000));
    qv::detail::StackId second = qv::detail::intern_stack(made_up_stack(600001));
    EXPECT_NE(first, second);
    qv::detail::release_stack(first);
    qv::detail::release_stack(second);
}

// The depot's removal shifts the stacks that follow in its probe sequence back; a wrong shift
// leaves a stack where its search no longer finds it, and the same stack is then stored twice
// (two report groups for one site and stack). A removal that leaves its slot taken fills the
// table until no stack can be stored: the depot's walks are bounded by the table's size, so that
// this fails here rather than looping for good under the manager lock.
TEST(StackDepot, StacksStayFoundAfterOthersAreReleased) {
    constexpr int kStacks = 120;
    qv::detail::ManagerLock lock; // the depot is guarded by the manager lock
    ASSERT_TRUE(lock.held());
    std::vector<qv::detail::StackId> ids;
    for (int i = 0; i < kStacks; ++i) {
        ids.push_back(qv::detail::intern_stack(made_up_stack(i)));
        ASSERT_NE(ids.back(), 0U);
    }
    for (int i = 1; i < kStacks; i += 2) {
        qv::detail::release_stack(ids[static_cast<size_t>(i)]);
    }
    // Released stacks stay stored a while; as many releases again remove them.
    release_made_up_stacks(kStacks, qv::detail::kReleasedStacksKept);
    for (int i = 0; i < kStacks; i += 2) {
        EXPECT_EQ(qv::detail::intern_stack(made_up_stack(i)), ids[static_cast<size_t>(i)])
            << "stack " << i << " stored twice";
    }
    for (int i = 0; i < kStacks; i += 2) {
        qv::detail::release_stack(ids[static_cast<size_t>(i)]);
        qv::detail::release_stack(ids[static_cast<size_t>(i)]);
    }
}
