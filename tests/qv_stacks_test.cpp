// Call stacks of live blocks: what is captured, where qv's own frames end, how resizes and
// releases keep a block's stack, and concurrent capture.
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

#include "fixtures/manager_fixture.hpp"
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
extern "C" uintptr_t qv_test_stripped_inner_address();
extern "C" uintptr_t qv_test_stripped_after_label_address();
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
    // A site without a file is told by its signature alone.
    QvMemoryEntry without_file = *entry;
    without_file.file = nullptr;
    std::vector<std::string> by_signature = report_lines(qv::detail::stack_of(entry), without_file);
    mtx_unlock(qv_memory_manager->mutex);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "    #0 call_cpp_here tests/qv_stacks_test.cpp:" + std::to_string(called.line));
    EXPECT_EQ(by_signature, lines) << entry->func;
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

// A return address inside code inlined into its caller, for a frame of two places.
[[gnu::noinline]] void *return_address_here() {
    void *address = __builtin_return_address(0);
    __asm__ volatile("" ::: "memory");
    return address;
}

[[gnu::always_inline]] inline void *inlined_return_address() {
    return return_address_here();
}

[[gnu::noinline]] void *call_inlined_return_address() {
    void *address = inlined_return_address();
    __asm__ volatile("" ::: "memory");
    return address;
}

// A session names each address once and hands out what it kept when asked again: every place,
// those past where the first sink stopped too, the same as a session of its own names them.
TEST(StacksSymbols, AnAddressNamedAgainHasTheSamePlaces) {
    void *frame = call_inlined_return_address();
    struct Seen {
        std::vector<std::string> text;
        size_t stop_after;
    };
    auto take = [](const qv::detail::FramePlace &place, void *user_data) {
        auto *seen = static_cast<Seen *>(user_data);
        seen->text.push_back(std::string(place.function) + " " + place.where + " " + place.module);
        return seen->text.size() < seen->stop_after;
    };
    qv::detail::Symbolizer fresh;
    Seen expected{{}, SIZE_MAX};
    EXPECT_TRUE(fresh.describe(frame, take, &expected));
    ASSERT_EQ(expected.text.size(), 2U) << ::testing::PrintToString(expected.text);
    EXPECT_EQ(expected.text[0].rfind("inlined_return_address tests/qv_stacks_test.cpp:", 0), 0U);
    EXPECT_EQ(expected.text[1].rfind("call_inlined_return_address tests/qv_stacks_test.cpp:", 0),
              0U);

    qv::detail::Symbolizer symbolizer;
    Seen first{{}, 1};
    EXPECT_FALSE(symbolizer.describe(frame, take, &first));
    EXPECT_EQ(first.text, std::vector<std::string>{expected.text[0]});
    for (int again = 0; again < 2; ++again) {
        Seen all{{}, SIZE_MAX};
        EXPECT_TRUE(symbolizer.describe(frame, take, &all));
        EXPECT_EQ(all.text, expected.text);
    }
}

// A frame without debug information is named from its module's symbol table, sorted once per
// session; at every address around every sized symbol it names what libdwfl's own search of the
// whole table names. The C library's full table (from its debug file where one is installed)
// has aliases of one address in every binding, the C++ runtime's weak and unique symbols. A
// stripped library's functions lie outside every symbol it has: there too the sorted table names
// what libdwfl names (nothing), without its search, as no symbol without a size stands before
// the code in its section (its version's name is absolute); past a label that does, libdwfl
// names the label.
TEST(StacksSymbols, TheSortedSymbolTableNamesWhatLibdwflsSearchNames) {
    qv::detail::Symbolizer symbolizer;
    if (!qv::detail::Symbolizer::loaded()) {
        GTEST_SKIP() << "libdw is not installed";
    }
    struct Case {
        const char *module;
        const void *code;
        size_t least_checked;
        bool code_answered; // by the sorted table, without libdwfl's search
    };
    const Case cases[] = {
        {"this program", reinterpret_cast<const void *>(&call_inlined_return_address), 200, true},
        {"a library without debug information",
         reinterpret_cast<const void *>(&qv_test_without_debug_info), 7, true},
        {"the C library", reinterpret_cast<const void *>(&std::fopen), 200, true},
        {"the C++ runtime", reinterpret_cast<const void *>(&std::terminate), 200, true},
        {"inside a stripped library's static function",
         reinterpret_cast<const void *>(qv_test_stripped_inner_address()), 7, true},
        {"past a label without a size in a stripped library",
         reinterpret_cast<const void *>(qv_test_stripped_after_label_address()), 7, false},
    };
    for (const Case &test : cases) {
        size_t checked = 0;
        size_t searched = 0;
        bool code_searched = false;
        long mismatches =
            symbolizer.symbol_table_mismatches(test.code, &checked, &searched, &code_searched);
        EXPECT_EQ(mismatches, 0) << test.module;
        EXPECT_GE(checked, test.least_checked) << test.module;
        // Inside a sized symbol the sorted table answers itself.
        EXPECT_EQ(searched, 0U) << test.module;
        EXPECT_EQ(code_searched, !test.code_answered) << test.module;
    }
}

TEST(StacksQuery, RefusesWhatItCannotFill) {
    void *frames[4];
    EXPECT_EQ(qv_memory_stack(nullptr, frames, 4), 0);
    EXPECT_EQ(qv_memory_stack(&qv_memory_manager->head, frames, 4), 0);
}

} // namespace

// --- the fast walk, checked against libunwind --------------------------------------------------

namespace {

// Every capture while one lives is walked both ways; the counts are the difference it saw.
class StacksVerified : public Stacks {
  protected:
    void SetUp() override {
        Stacks::SetUp();
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "under ThreadSanitizer libunwind walks every stack: nothing to compare";
#endif
        qv::detail::set_unwind_verify(true);
        before_ = qv::detail::unwind_verify_counts();
    }
    void TearDown() override {
        qv::detail::set_unwind_verify(false);
        Stacks::TearDown();
    }
    qv::detail::UnwindVerifyCounts seen() const {
        qv::detail::UnwindVerifyCounts now = qv::detail::unwind_verify_counts();
        return {now.compared - before_.compared, now.differing - before_.differing,
                now.unwinder_only - before_.unwinder_only};
    }

  private:
    qv::detail::UnwindVerifyCounts before_{};
};

// Through the C library, built without frame pointers: the comparison allocates.
void *sorted_block = nullptr;
int compare_and_allocate(const void *left, const void *right) {
    if (sorted_block == nullptr) {
        sorted_block = QV_MALLOC(8);
    }
    return *static_cast<const int *>(left) - *static_cast<const int *>(right);
}

[[gnu::noinline]] void *malloc_through_qsort() {
    int values[16];
    for (int i = 0; i < 16; ++i) {
        values[i] = 16 - i;
    }
    sorted_block = nullptr;
    std::qsort(values, 16, sizeof(int), compare_and_allocate);
    return sorted_block;
}

// On a stack of the program's own, made with makecontext: the walk ends in the context's start.
ucontext_t main_context;
ucontext_t own_context;
void *own_stack_block = nullptr;
void allocate_on_own_stack() {
    own_stack_block = malloc_deep(3).block;
}

[[gnu::noinline]] void *malloc_on_own_stack() {
    std::vector<char> stack(256 * 1024);
    getcontext(&own_context);
    own_context.uc_stack.ss_sp = stack.data();
    own_context.uc_stack.ss_size = stack.size();
    own_context.uc_link = &main_context;
    makecontext(&own_context, allocate_on_own_stack, 0);
    swapcontext(&main_context, &own_context);
    return own_stack_block;
}

TEST_F(StacksVerified, TheFastWalkFindsWhatLibunwindFinds) {
    struct Case {
        const char *name;
        int32_t depth;
        void *(*make)();
    };
    const Case cases[] = {
        {"one call down", 4, [] { return malloc_here(8).block; }},
        {"deeper than the depth", 32, [] { return malloc_deep(40).block; }},
        {"to the outermost frame", 32, [] { return malloc_deep(2).block; }},
        {"through the C library", 16, malloc_through_qsort},
        {"a resize", 8,
         [] {
             void *block = QV_MALLOC(8);
             return realloc_here(block, 4096).block;
         }},
        // Short of the context's start, which libunwind alone steps through.
        {"on a stack of the program's own", 4, malloc_on_own_stack},
        {"on another thread", 32,
         [] {
             void *block = nullptr;
             std::thread([&block] { block = malloc_deep(5).block; }).join();
             return block;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qv::detail::UnwindCounts walks_before = qv::detail::unwind_counts();
        qv::detail::UnwindVerifyCounts before = seen();
        qv_memory_set_stacks(c.depth);
        void *block = c.make();
        ASSERT_NE(block, nullptr);
        EXPECT_FALSE(frames_of(block).empty());
        qv::detail::UnwindVerifyCounts after = seen();
        EXPECT_GE(after.compared, before.compared + 1) << "the fast walk completed";
        EXPECT_EQ(after.differing, 0U);
        EXPECT_EQ(after.unwinder_only, before.unwinder_only);
        if (std::strcmp(c.name, "on another thread") != 0) {
            EXPECT_GT(qv::detail::unwind_counts().walks, walks_before.walks);
        }
        QV_FREE(block);
    }
}

// Two callers whose frames lie at the same place on the stack: a walk may follow the previous one
// only where the words it read there are still the same.
[[gnu::noinline]] Made malloc_from_first() {
    Made made = malloc_here(8);
    __asm__ volatile("" ::: "memory");
    return made;
}

[[gnu::noinline]] Made malloc_from_second() {
    Made made = malloc_here(8);
    __asm__ volatile("" ::: "memory");
    return made;
}

[[gnu::noinline]] Made malloc_from(int caller) {
    Made made = caller == 0 ? malloc_from_first() : malloc_from_second();
    __asm__ volatile("" ::: "memory");
    return made;
}

TEST_F(StacksVerified, AWalkFollowsThePreviousOneOnlyWhereTheStackIsUnchanged) {
    qv_memory_set_stacks(12);
    uint64_t followed = qv::detail::unwind_counts().followed;
    const int callers[] = {0, 0, 1, 1, 0, 1, 0, 0};
    for (int caller : callers) {
        Made made = malloc_from(caller);
        std::vector<void *> frames = frames_of(made.block);
        ASSERT_GE(frames.size(), 3U);
        EXPECT_EQ(function_of(frames[1]), caller == 0 ? "malloc_from_first" : "malloc_from_second");
        QV_FREE(made.block);
    }
    EXPECT_GE(qv::detail::unwind_counts().followed, followed + 2) << "repeated walks were followed";
    EXPECT_EQ(seen().differing, 0U);
}

// Allocates with the walk's start noted at this function's caller, as the preload's entry points
// note theirs.
[[gnu::noinline]] Made malloc_noted(size_t size) {
    qv::detail::walk_start = QV_INTERNAL_CALLER_STATE();
    Made made{QV_MALLOC(size), __builtin_return_address(0)};
    qv::detail::walk_start.sp = 0;
    return made;
}

[[gnu::noinline]] Made noted_from_first() {
    Made made = malloc_noted(8);
    __asm__ volatile("" ::: "memory");
    return made;
}

[[gnu::noinline]] Made noted_from_second() {
    Made made = malloc_noted(8);
    __asm__ volatile("" ::: "memory");
    return made;
}

// Two call sites in turn: each walk begins where the one before the last began, and follows that
// one from its first step rather than only where it meets the last. (The noted start lies one
// frame further out than qv's code ends, so libunwind's walk is not the one to compare with.)
TEST_F(Stacks, AWalkThatBeginsWhereAnEarlierOneBeganFollowsItFromItsFirstStep) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under ThreadSanitizer libunwind walks every stack";
#endif
    qv_memory_set_stacks(12);
    // Whatever the symbolizer loads makes the walks drop what they cached, once.
    Made warm = malloc_here(8);
    EXPECT_FALSE(function_of(frames_of(warm.block)[0]).empty());
    QV_FREE(warm.block);
    qv::detail::UnwindCounts before = qv::detail::unwind_counts();
    constexpr int kWalks = 8;
    std::vector<void *> walked[2]; // each call site's first stack, walked step by step
    for (int i = 0; i < kWalks; ++i) {
        Made made = i % 2 == 0 ? noted_from_first() : noted_from_second();
        std::vector<void *> frames = frames_of(made.block);
        ASSERT_GE(frames.size(), 2U);
        EXPECT_EQ(frames[0], made.return_address) << "the walk began at the noted caller";
        EXPECT_EQ(function_of(frames[0]), i % 2 == 0 ? "noted_from_first" : "noted_from_second");
        if (i < 2) {
            walked[i] = frames;
        } else {
            EXPECT_EQ(frames, walked[i % 2]) << "walk " << i << " gave its call site's frames";
        }
        QV_FREE(made.block);
    }
    qv::detail::UnwindCounts after = qv::detail::unwind_counts();
    EXPECT_EQ(after.started - before.started, uint64_t{kWalks});
    EXPECT_GE(after.resumed - before.resumed, uint64_t{kWalks - 2})
        << "every walk after the first two followed its own call site's";
}

// What the assembly routines below call: one allocation, kept until the test takes it.
extern "C" {
void *asm_called_block = nullptr;
[[gnu::used]] void asm_called_allocate() {
    asm_called_block = QV_MALLOC(8);
}
}

void *take_asm_called_block() {
    void *block = asm_called_block;
    asm_called_block = nullptr;
    return block;
}

// A thread's start routine whose unwind table says it saved its caller's rbp below its own stack
// pointer, where its callees write: no walk takes that word for rbp, and the fast walk leaves the
// stack to libunwind. Nothing further out needs rbp, so libunwind's stack is whole.
extern "C" void *rbp_below_sp_start(void *);
__asm__(R"(
    .text
    .p2align 4
    .type rbp_below_sp_start, @function
rbp_below_sp_start:
    .cfi_startproc
    push %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -40
    call asm_called_allocate
    pop %rbp
    .cfi_def_cfa_offset 8
    xor %eax, %eax
    ret
    .cfi_endproc
    .size rbp_below_sp_start, .-rbp_below_sp_start
)");

TEST_F(StacksVerified, AFrameSaidToKeepItsCallersRbpBelowItsStackPointerIsLeftToLibunwind) {
    qv_memory_set_stacks(16);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, rbp_below_sp_start, nullptr), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    void *block = take_asm_called_block();
    ASSERT_NE(block, nullptr);
    std::vector<void *> frames = frames_of(block);
    EXPECT_NE(std::find_if(frames.begin(), frames.end(),
                           [](void *frame) { return function_of(frame) == "rbp_below_sp_start"; }),
              frames.end());
    EXPECT_EQ(seen().unwinder_only, 1U) << "the fast walk gave the stack up";
    EXPECT_EQ(seen().compared, 0U);
    QV_FREE(block);
}

// A frame that finds its caller's from rbp (its size is set at run time) takes rbp from the word
// its callee saved it in; a walk that follows an earlier one through such a frame checks that word
// too. `sized_frame` is called from two call sites of `frames_at_depth`, with room so sized that
// its stack pointer, and that of everything it calls, is the same both times while its own frame
// begins elsewhere. The second time, the room of `frames_at_depth` is filled with the first call
// site's return address, so that the first walk's words read where they were read then still
// look unchanged, but for the rbp saved by the code it calls (which sets rbp to a constant).
extern "C" void rbp_constant_call();
__asm__(R"(
    .text
    .p2align 4
    .type rbp_constant_call, @function
rbp_constant_call:
    .cfi_startproc
    push %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    mov $0x5eed, %ebp
    call asm_called_allocate
    pop %rbp
    .cfi_def_cfa_offset 8
    ret
    .cfi_endproc
    .size rbp_constant_call, .-rbp_constant_call
)");

uintptr_t sized_frame_caller = 0;

[[gnu::noinline]] void sized_frame(size_t room) {
    void *own = alloca(room);
    __asm__ volatile("" ::"r"(own) : "memory");
    sized_frame_caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    rbp_constant_call();
    __asm__ volatile("" ::: "memory");
}

[[gnu::noinline]] void *frames_at_depth(bool second, uintptr_t planted) {
    const size_t room = second ? 256 : 64;
    auto *own = static_cast<uintptr_t *>(alloca(room));
    std::fill_n(own, room / sizeof *own, planted);
    __asm__ volatile("" ::"r"(own) : "memory");
    if (second) {
        sized_frame(64);
        __asm__ volatile("nop" ::: "memory");
    } else {
        sized_frame(256);
        __asm__ volatile("nop; nop" ::: "memory");
    }
    return take_asm_called_block();
}

TEST_F(StacksVerified, AWalkThroughAFrameFoundFromRbpChecksTheRbpItWasGiven) {
    qv_memory_set_stacks(12);
    uintptr_t planted = 0;
    for (bool second : {false, true}) {
        SCOPED_TRACE(second ? "the second call site" : "the first call site");
        void *block = frames_at_depth(second, planted);
        ASSERT_NE(block, nullptr);
        std::vector<void *> frames = frames_of(block);
        auto caller = reinterpret_cast<void *>(sized_frame_caller);
        EXPECT_NE(std::find(frames.begin(), frames.end(), caller), frames.end())
            << "the stack goes through the call site sized_frame was called from";
        planted = sized_frame_caller;
        QV_FREE(block);
    }
    EXPECT_EQ(seen().compared, 2U);
    EXPECT_EQ(seen().differing, 0U);
}

// Each thread's table of rules goes with the thread.
TEST_F(StacksVerified, AThreadsTableIsReleasedWhenItExits) {
    qv_memory_set_stacks(8);
    QV_FREE(malloc_here(8).block); // this thread's own table, kept
    int64_t before = qv::detail::unwind_tables_in_use();
    // The fixture's recorder hears one thread: the threads' blocks go unheard.
    QvMemoryListener recording = qv_memory_manager->listener;
    QvMemoryListener silent{nullptr, nullptr, nullptr};
    ASSERT_TRUE(qv_memory_manager->set_listener(&silent));
    std::vector<std::thread> threads;
    std::atomic<int> walked{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&walked] {
            QV_FREE(malloc_here(8).block);
            if (qv::detail::unwind_counts().walks > 0) {
                ++walked;
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(qv_memory_manager->set_listener(&recording));
    EXPECT_EQ(walked.load(), 8);
    EXPECT_EQ(qv::detail::unwind_tables_in_use(), before);
    EXPECT_EQ(seen().differing, 0U);
}

// A signal frame is libunwind's to step through: the fast walk gives up, and the stack still
// reaches the code the signal interrupted.
void *signalled_block = nullptr;
void allocate_in_handler(int) {
    signalled_block = QV_MALLOC(8);
}

[[gnu::noinline]] Made raise_here() {
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = allocate_in_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &old);
    raise(SIGUSR1);
    sigaction(SIGUSR1, &old, nullptr);
    Made made{signalled_block, __builtin_return_address(0)};
    __asm__ volatile("" ::: "memory");
    return made;
}

TEST_F(StacksVerified, ThroughASignalFrameLibunwindWalksAlone) {
    qv_memory_set_stacks(16);
    Made made = raise_here();
    std::vector<void *> frames = frames_of(made.block);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(function_of(frames[0]), "allocate_in_handler");
    EXPECT_NE(std::find(frames.begin(), frames.end(), made.return_address), frames.end())
        << "the walk went on past the signal frame";
    EXPECT_GE(seen().unwinder_only, 1U);
    EXPECT_EQ(seen().differing, 0U);
    QV_FREE(made.block);
}

// Loading or unloading a module drops the thread's cached rules at its next walk: the unloaded
// module's addresses may be another's now.
TEST_F(StacksVerified, AModuleLoadedOrUnloadedDropsTheCachedRules) {
    qv_memory_set_stacks(8);
    QV_FREE(malloc_here(8).block);
    uint64_t flushes = qv::detail::unwind_counts().flushes;
    void *module = dlopen("libcjson.so.1", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    QV_FREE(malloc_here(8).block);
    EXPECT_EQ(qv::detail::unwind_counts().flushes, flushes + 1);
    QV_FREE(malloc_here(8).block);
    EXPECT_EQ(qv::detail::unwind_counts().flushes, flushes + 1) << "nothing changed in between";
    dlclose(module);
    Made made = malloc_here(8);
    EXPECT_EQ(qv::detail::unwind_counts().flushes, flushes + 2);
    EXPECT_EQ(frames_of(made.block)[1], made.return_address);
    EXPECT_EQ(seen().differing, 0U);
    QV_FREE(made.block);
}

} // namespace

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
        qv::detail::release_stack(qv::detail::intern_stack(made_up_stack(first + int(i))));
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
