// Call stacks of live blocks: what is captured, where qv's own frames end, how resizes and
// releases keep the side table, and concurrent capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <string>

#include "leaks/ignore.hpp"
#include "leaks/report.hpp"
#include "manager/internal.hpp"
#include "qv_memory.h"
#include "qv_memory.hpp"
#include "qv_memory_debug.h"
#include "stacks/depot.hpp"
#include "stacks/symbols.hpp"
#include "support/manager_fixture.hpp"

namespace {

using qv::test::header_of;
using qv::test::ManagerTest;

// Where a helper was called from, as the helper itself sees it.
struct Made {
    void *block;
    void *return_address;
    int line = 0; // of the allocation
};

// Each helper's body is one allocation; its frames must begin inside it, and the next frame must
// be its own return address.
[[gnu::noinline]] Made malloc_here(size_t size) {
    Made made{QV_MALLOC(size), __builtin_return_address(0), __LINE__};
    __asm__ volatile("" ::: "memory");
    return made;
}

[[gnu::noinline]] Made realloc_here(void *block, size_t size) {
    Made made{QV_REALLOC(block, size), __builtin_return_address(0)};
    __asm__ volatile("" ::: "memory");
    return made;
}

[[gnu::noinline]] Made list_here() {
    Made made{QvArrayList_new_ArrayList(8, 4), __builtin_return_address(0)};
    __asm__ volatile("" ::: "memory");
    return made;
}

// Allocates `levels` calls further down, so that the stack is deeper than any recorded depth.
[[gnu::noinline]] Made malloc_deep(int levels) {
    Made made = levels == 0 ? malloc_here(8) : malloc_deep(levels - 1);
    __asm__ volatile("" ::: "memory");
    return made;
}

extern "C" int qv_test_without_debug_info(int value);
extern "C" void qv_test_assembly();

// Calls malloc_here from a line of its own.
struct Called {
    Made made;
    int line;
};

[[gnu::noinline]] Called call_malloc_here() {
    Called called{malloc_here(8), __LINE__};
    __asm__ volatile("" ::: "memory");
    return called;
}

std::vector<void *> frames_of(const void *block) {
    std::vector<void *> frames(64);
    int32_t count = qv_memory_stack(header_of(const_cast<void *>(block)), frames.data(), 64);
    frames.resize(static_cast<size_t>(std::max(count, 0)));
    return frames;
}

// The function a recorded return address lies in, as the report would name it.
std::string function_of(const void *frame) {
    qv::detail::Symbolizer symbolizer;
    std::string name;
    symbolizer.describe(
        frame,
        [](const qv::detail::FramePlace &place, void *user_data) {
            *static_cast<std::string *>(user_data) = place.function;
            return false;
        },
        &name);
    return name;
}

class Stacks : public ManagerTest {
  protected:
    void TearDown() override {
        qv_memory_set_stacks(0);
        ManagerTest::TearDown();
    }
};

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

std::vector<qv::detail::FramePlace> places_of(qv::detail::Symbolizer &symbolizer, const void *frame,
                                              std::vector<std::string> &text) {
    struct Collect {
        std::vector<qv::detail::FramePlace> places;
        std::vector<std::string> *text;
    } collect{{}, &text};
    symbolizer.describe(
        frame,
        [](const qv::detail::FramePlace &place, void *user_data) {
            auto *into = static_cast<Collect *>(user_data);
            into->text->push_back(std::string(place.function) + " " + place.where + " " +
                                  place.module);
            into->places.push_back(place);
            return true;
        },
        &collect);
    return collect.places;
}

TEST_F(Stacks, AreSymbolisedWithFunctionFileAndLine) {
    qv_memory_set_stacks(2);
    Made made = malloc_here(8);
    std::vector<void *> frames = frames_of(made.block);
    ASSERT_EQ(frames.size(), 2U);
    qv::detail::Symbolizer symbolizer;
    std::vector<std::string> text;
    places_of(symbolizer, frames[0], text);
    ASSERT_EQ(text.size(), 1U);
    EXPECT_EQ(text[0], "malloc_here tests/qv_stacks_test.cpp:" + std::to_string(made.line) +
                           " qv_unit_tests");
    QV_FREE(made.block);
}

TEST(StacksSymbols, FallBackToModuleAndOffsetAndThenToQuestionMarks) {
    qv::detail::Symbolizer symbolizer;
    std::vector<std::string> text;
    auto function = reinterpret_cast<uintptr_t>(&qv_test_without_debug_info);
    places_of(symbolizer, reinterpret_cast<void *>(function + 1), text);
    ASSERT_EQ(text.size(), 1U);
    EXPECT_EQ(text[0].rfind("qv_test_without_debug_info libqv_test_no_debug_info.so+0x", 0), 0U)
        << text[0];
    EXPECT_EQ(text[0].substr(text[0].size() - 28), " libqv_test_no_debug_info.so");
    text.clear();
    places_of(symbolizer, reinterpret_cast<void *>(uintptr_t{0x11}), text);
    EXPECT_EQ(text, std::vector<std::string>{"?? ?? ??"});
}

// libdw answers an address between the functions of a unit with the nearest line before it,
// a line of another function; such a frame is named by its module and offset instead.
TEST(StacksSymbols, AnAddressOutsideEveryFunctionOfItsUnitIsNamedByModuleAndOffset) {
    qv::detail::Symbolizer symbolizer;
    std::vector<std::string> text;
    auto function = reinterpret_cast<uintptr_t>(&qv_test_assembly);
    places_of(symbolizer, reinterpret_cast<void *>(function + 3), text);
    ASSERT_EQ(text.size(), 1U);
    EXPECT_EQ(text[0].rfind("qv_test_assembly qv_unit_tests+0x", 0), 0U) << text[0];
    EXPECT_EQ(text[0].find("outside_functions.c"), std::string::npos) << text[0];
}

// An allocator that hands out tracked blocks, for frames inside the standard containers.
template <class T>
struct TrackedAllocator {
    using value_type = T;
    TrackedAllocator() = default;
    template <class U>
    explicit TrackedAllocator(const TrackedAllocator<U> &) noexcept {}
    T *allocate(size_t count) { return static_cast<T *>(QV_MALLOC(count * sizeof(T))); }
    void deallocate(T *block, size_t) noexcept { QV_FREE(block); }
    bool operator==(const TrackedAllocator &) const noexcept { return true; }
};

// A frame of a standard container names several hundred characters of template arguments; the
// report keeps the scopes and the function and shortens the arguments.
TEST_F(Stacks, LongCppNamesAreShortenedInsideTheirTemplateArguments) {
    using Map = std::map<std::string, int, std::less<std::string>,
                         TrackedAllocator<std::pair<const std::string, int>>>;
    qv_memory_set_stacks(16);
    {
        Map map;
        const Map::value_type entry{"key", 1};
        map.insert(entry);
        std::vector<QvMemoryEntry *> made = new_blocks();
        ASSERT_EQ(made.size(), 1U);
        std::vector<void *> frames = frames_of(made[0] + 1);
        qv::detail::Symbolizer symbolizer;
        std::vector<std::string> names;
        for (void *frame : frames) {
            symbolizer.describe(
                frame,
                [](const qv::detail::FramePlace &place, void *user_data) {
                    static_cast<std::vector<std::string> *>(user_data)->emplace_back(
                        place.function);
                    return true;
                },
                &names);
        }
        bool found = false;
        for (const std::string &name : names) {
            EXPECT_TRUE(name.size() <= 160 || name.find("<\u2026>") != std::string::npos) << name;
            found = found || name.find("std::_Rb_tree<\u2026>::_M_insert_unique<\u2026>") !=
                                 std::string::npos;
        }
        EXPECT_TRUE(found) << ::testing::PrintToString(names);
    }
}

TEST(StacksSymbols, ShortenOnlyLongNamesAndOnlyInsideTemplateArguments) {
    const std::string args(200, 'x');
    struct Case {
        std::string name;
        std::string shortened;
    };
    const Case cases[] = {
        {"f<" + args + ">(int)", "f<\u2026>(int)"},
        {"short<int>::name(long)", "short<int>::name(long)"},
        {"a<b<c<" + args + ">>, d>::g<e>(h<i>)", "a<\u2026>::g<\u2026>(h<\u2026>)"},
        {"std::ostream& operator<< <" + args + ">(std::ostream&, x<y> const&)",
         "std::ostream& operator<< <\u2026>(std::ostream&, x<\u2026> const&)"},
        {"bool k<" + args + ">::operator<(k const&) const; operator->; operator<=>",
         "bool k<\u2026>::operator<(k const&) const; operator->; operator<=>"},
        {"v<(1>2), " + args + ">::w", "v<\u2026>::w"},
        {"plain_" + args, "plain_" + args},
    };
    for (const Case &c : cases) {
        char out[1024];
        qv::detail::copy_shortened_name(c.name.c_str(), out, sizeof out);
        EXPECT_EQ(out, c.shortened) << c.name;
    }
}

std::vector<std::string> report_lines(qv::detail::StackId stack, const QvMemoryEntry &site) {
    static std::vector<std::string> lines;
    lines.clear();
    qv::detail::Symbolizer symbolizer;
    void *frames[qv::detail::kMaxStackDepth];
    mtx_lock(qv_memory_manager->mutex);
    int32_t depth = qv::detail::stack_frames(stack, frames, qv::detail::kMaxStackDepth);
    mtx_unlock(qv_memory_manager->mutex);
    qv::detail::stack_lines(symbolizer, frames, depth, site.file, site.func, site.line,
                            [](const char *line) {
                                lines.emplace_back(line);
                                return true;
                            });
    return lines;
}

// The report's line names the site already, so the frames begin with its caller.
TEST_F(Stacks, ReportLinesBeginBelowTheSite) {
    qv_memory_set_stacks(2);
    Called called = call_malloc_here();
    QvMemoryEntry *entry = header_of(called.made.block);
    mtx_lock(qv_memory_manager->mutex);
    qv::detail::StackId stack = qv::detail::stack_of(entry);
    std::vector<std::string> lines = report_lines(stack, *entry);
    QvMemoryEntry elsewhere = *entry;
    elsewhere.func = "malloc";
    elsewhere.file = nullptr;
    std::vector<std::string> unrelated = report_lines(stack, elsewhere);
    mtx_unlock(qv_memory_manager->mutex);
    std::string caller = " tests/qv_stacks_test.cpp:" + std::to_string(called.line);
    EXPECT_EQ(lines, std::vector<std::string>{"    #0 call_malloc_here" + caller});
    EXPECT_EQ(unrelated, (std::vector<std::string>{"    #0 malloc_here tests/qv_stacks_test.cpp:" +
                                                       std::to_string(called.made.line),
                                                   "    #1 call_malloc_here" + caller}));
    QV_FREE(called.made.block);
}

[[gnu::noinline]] Called call_malloc_here_too() {
    Called called{malloc_here(8), __LINE__};
    __asm__ volatile("" ::: "memory");
    return called;
}

std::vector<std::string> scope_report(const QvMemoryScope &scope) {
    static std::vector<std::string> lines;
    lines.clear();
    EXPECT_TRUE(qv_memory_scope_report(
        &scope,
        [](const char *line) {
            lines.emplace_back(line);
            return true;
        },
        0));
    return lines;
}

// One site reached along two paths makes two groups, each with its own frames; blocks along the
// same path make one.
TEST_F(Stacks, TheReportGroupsBySiteAndStackWithFramesBelowEachLine) {
    qv_memory_set_stacks(2);
    QvMemoryScope scope;
    ASSERT_TRUE(qv_memory_scope_begin(&scope));
    Called first = call_malloc_here();
    Called second = call_malloc_here();
    Called other = call_malloc_here_too();
    std::string site =
        "at tests/qv_stacks_test.cpp:" + std::to_string(first.made.line) + " [func=malloc_here]";
    std::vector<std::string> expected = {
        "16 bytes in 2 blocks " + site,
        "    #0 call_malloc_here tests/qv_stacks_test.cpp:" + std::to_string(first.line),
        "8 bytes in 1 block " + site,
        "    #0 call_malloc_here_too tests/qv_stacks_test.cpp:" + std::to_string(other.line),
        "24 bytes in 3 blocks in all"};
    EXPECT_EQ(scope_report(scope), expected);
    qv_memory_set_stacks(0);
    Made unrecorded = malloc_here(8);
    expected.insert(expected.begin() + 4, "8 bytes in 1 block " + site);
    expected.back() = "32 bytes in 4 blocks in all";
    EXPECT_EQ(scope_report(scope), expected) << "a block without a stack has a group of its own";
    for (void *block : {first.made.block, second.made.block, other.made.block, unrecorded.block}) {
        QV_FREE(block);
    }
    qv_memory_scope_end(&scope);
}

// Through qv's C++ face, which an unoptimised build leaves out of line in the caller's module:
// its frame is qv's, not the caller's, and the C++ site names the caller in a whole signature.
[[gnu::noinline]] Made cpp_here() {
    Made made{qv::malloc(8), __builtin_return_address(0), __LINE__};
    __asm__ volatile("" ::: "memory");
    return made;
}

[[gnu::noinline]] Called call_cpp_here() {
    Called called{cpp_here(), __LINE__};
    __asm__ volatile("" ::: "memory");
    return called;
}

TEST_F(Stacks, ReportLinesLeaveOutQvsHeadersAndMatchCppSites) {
    qv_memory_set_stacks(3);
    Called called = call_cpp_here();
    QvMemoryEntry *entry = header_of(called.made.block);
    mtx_lock(qv_memory_manager->mutex);
    std::vector<std::string> lines = report_lines(qv::detail::stack_of(entry), *entry);
    mtx_unlock(qv_memory_manager->mutex);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "    #0 call_cpp_here tests/qv_stacks_test.cpp:" + std::to_string(called.line));
    qv::free(called.made.block);
}

// A frame whose return address lies in code inlined from elsewhere stands for each function of
// the inlined chain, the innermost first.
[[gnu::always_inline]] inline void *inlined_malloc() {
    return QV_MALLOC(8);
}

[[gnu::noinline]] Called call_inlined_malloc() {
    Called called{Made{inlined_malloc(), nullptr}, __LINE__};
    __asm__ volatile("" ::: "memory");
    return called;
}

TEST_F(Stacks, ReportLinesNameEachInlinedCall) {
    qv_memory_set_stacks(2);
    Called called = call_inlined_malloc();
    QvMemoryEntry *entry = header_of(called.made.block);
    mtx_lock(qv_memory_manager->mutex);
    std::vector<std::string> lines = report_lines(qv::detail::stack_of(entry), *entry);
    mtx_unlock(qv_memory_manager->mutex);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "    #0 call_inlined_malloc tests/qv_stacks_test.cpp:" + std::to_string(called.line));
    QV_FREE(called.made.block);
}

TEST(StacksQuery, RefusesWhatItCannotFill) {
    void *frames[4];
    EXPECT_EQ(qv_memory_stack(nullptr, frames, 4), 0);
    EXPECT_EQ(qv_memory_stack(&qv_memory_manager->head, frames, 4), 0);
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

} // namespace

// The depot's removal shifts the stacks that follow in its probe sequence back; a wrong shift
// leaves a stack where its search no longer finds it, and the same stack is then stored twice
// (two report groups for one site and stack).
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
    for (int i = 0; i < kStacks; i += 2) {
        EXPECT_EQ(qv::detail::intern_stack(made_up_stack(i)), ids[static_cast<size_t>(i)])
            << "stack " << i << " stored twice";
    }
    for (int i = 0; i < kStacks; i += 2) {
        qv::detail::release_stack(ids[static_cast<size_t>(i)]);
        qv::detail::release_stack(ids[static_cast<size_t>(i)]);
    }
}
