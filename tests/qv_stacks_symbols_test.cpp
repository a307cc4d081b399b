// Names of recorded frames (stacks/symbols): function, file and line from the debug
// information, the fallbacks without it, long C++ names shortened, the frames below each report
// line, the session's memo of named addresses and the sorted symbol table.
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
#include <sys/mman.h>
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
    EXPECT_EQ(text[0], "malloc_here tests/fixtures/stacks.hpp:" + std::to_string(made.line) +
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
    EXPECT_EQ(text, std::vector<std::string>{"?? 0x11 ??"});
}

// Generated code: an anonymous executable mapping, placed as a code generator's pages often lie,
// in the first free pages behind the C library. No module's name, and the address.
TEST(StacksSymbols, AnAddressInAnonymousCodeIsNamedByItselfAlone) {
    uintptr_t libc_end = 0;
    std::FILE *maps = std::fopen("/proc/self/maps", "r");
    ASSERT_NE(maps, nullptr);
    char line[4096];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        if (std::strstr(line, "/libc.so.6") != nullptr) {
            libc_end = std::strtoull(std::strchr(line, '-') + 1, nullptr, 16);
        }
    }
    std::fclose(maps);
    ASSERT_NE(libc_end, 0U);
    void *page = MAP_FAILED;
    for (uintptr_t at = libc_end; page == MAP_FAILED && at < libc_end + (uintptr_t{1} << 32);
         at += 4096) {
        page = mmap(reinterpret_cast<void *>(at), 4096, PROT_READ | PROT_EXEC,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    }
    ASSERT_NE(page, MAP_FAILED);
    auto *return_address = static_cast<char *>(page) + 0x11;
    std::vector<std::string> text;
    {
        qv::detail::Symbolizer symbolizer;
        places_of(symbolizer, return_address, text);
    }
    munmap(page, 4096);
    char expected[64];
    std::snprintf(expected, sizeof expected, "?? %p ??", static_cast<void *>(return_address));
    EXPECT_EQ(text, std::vector<std::string>{expected});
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
    std::string caller = " tests/qv_stacks_symbols_test.cpp:" + std::to_string(called.line);
    EXPECT_EQ(lines, std::vector<std::string>{"    #0 call_malloc_here" + caller});
    EXPECT_EQ(unrelated, (std::vector<std::string>{"    #0 malloc_here tests/fixtures/stacks.hpp:" +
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
        "at tests/fixtures/stacks.hpp:" + std::to_string(first.made.line) + " [func=malloc_here]";
    std::vector<std::string> expected = {
        "16 bytes in 2 blocks " + site,
        "    #0 call_malloc_here tests/qv_stacks_symbols_test.cpp:" + std::to_string(first.line),
        "8 bytes in 1 block " + site,
        "    #0 call_malloc_here_too tests/qv_stacks_symbols_test.cpp:" +
            std::to_string(other.line),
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
    EXPECT_EQ(lines[0], "    #0 call_cpp_here tests/qv_stacks_symbols_test.cpp:" +
                            std::to_string(called.line));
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
    EXPECT_EQ(lines[0], "    #0 call_inlined_malloc tests/qv_stacks_symbols_test.cpp:" +
                            std::to_string(called.line));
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
    EXPECT_EQ(expected.text[0].rfind("inlined_return_address tests/qv_stacks_symbols_test.cpp:", 0),
              0U);
    EXPECT_EQ(
        expected.text[1].rfind("call_inlined_return_address tests/qv_stacks_symbols_test.cpp:", 0),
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

} // namespace
