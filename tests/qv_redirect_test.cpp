// A C program that was not edited (helpers/redirect/catalog.c), built through qv_track_allocations:
// each call it makes to malloc, realloc, free, strdup or strndup is tracked at its own line,
// the malloc and free it keeps as values stay the platform's, the platform's blocks it hands to
// free go back, and the grouped report names its two leaks where they were made.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/manager_fixture.hpp"
#include "helpers/redirect/c_library_forms.h"
#include "helpers/redirect/catalog.h"
#include "qv_memory.h"
#include "qv_memory_debug.h"
#include "stacks/symbols.hpp"

namespace {

// The line of the catalog's source holding `code`, which must stand on exactly one line.
std::string catalog_line(const std::string &code) {
    std::ifstream source(QV_CATALOG_SOURCE);
    std::string text;
    int number = 0;
    std::string found;
    int matches = 0;
    while (std::getline(source, text)) {
        ++number;
        if (text.find(code) != std::string::npos) {
            found = std::to_string(number);
            ++matches;
        }
    }
    EXPECT_EQ(matches, 1) << code;
    return found;
}

std::vector<std::string> *report_sink = nullptr;

bool keep_report_line(const char *line) {
    report_sink->push_back(line);
    return true;
}

std::vector<std::string> report() {
    std::vector<std::string> lines;
    report_sink = &lines;
    EXPECT_TRUE(qv_memory_report(keep_report_line, 0));
    report_sink = nullptr;
    return lines;
}

bool made_by_catalog(const QvMemoryEntry *entry, void *) {
    return entry->file != nullptr && std::strcmp(entry->file, "helpers/redirect/catalog.c") == 0;
}

// Five settings, one comment; colour is set three times.
constexpr char kSettings[] = "colour = red\n"
                             "size = 10\n"
                             "# sizes are in metres\n"
                             "colour = blue\n"
                             "shape = round\n"
                             "colour = green\n";

using RedirectTest = qv::test::ManagerTest;

TEST_F(RedirectTest, ReportNamesTheProgramsLeaksAtTheirLines) {
    ASSERT_TRUE(qv::test::registry().empty())
        << "the report below must see this test's blocks only";
    FILE *input = fmemopen(const_cast<char *>(kSettings), sizeof kSettings - 1, "r");
    ASSERT_NE(input, nullptr);
    catalog *settings = catalog_new();
    EXPECT_EQ(catalog_load(settings, input), 5);
    std::fclose(input);
    EXPECT_STREQ(catalog_get(settings, "colour"), "green");
    // Tracked: the catalog, three names, three values and the two values overwritten. The names
    // cut out by strndup are gone again, getline's platform buffer went back through the
    // redirected free, and the entry nodes come from the malloc kept as a value: the platform's.
    EXPECT_EQ(new_blocks().size(), 9u);
    for (const QvMemoryEntry *entry : new_blocks()) {
        EXPECT_STREQ(entry->file, "helpers/redirect/catalog.c");
    }

    char *text = catalog_format(settings);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "shape=round\nsize=10\ncolour=green\n");
    catalog_delete(settings);

    const std::vector<std::string> expected{
        "34 bytes in 1 block at helpers/redirect/catalog.c:" +
            catalog_line("char *longer = realloc(text, length + more + 1);") +
            " [func=catalog_format]",
        "9 bytes in 2 blocks at helpers/redirect/catalog.c:" +
            catalog_line("char *copy = strdup(text);") + " [func=xstrdup]",
        "43 bytes in 3 blocks in all"};
    EXPECT_EQ(report(), expected);
    EXPECT_TRUE(mm->freeif(made_by_catalog, nullptr));
}

// The debug information names the program's files as its recorded sites do, so that a frame in
// the redirected code reads like the site it made.
TEST_F(RedirectTest, FramesInTheRedirectedCodeNameItsFilesAsItsSitesDo) {
    qv_memory_set_stacks(4);
    catalog *empty = catalog_new();
    qv_memory_set_stacks(0);
    std::vector<QvMemoryEntry *> made = new_blocks();
    ASSERT_EQ(made.size(), 1u);
    void *frames[4];
    ASSERT_GE(qv_memory_stack(made[0], frames, 4), 1);
    std::string where;
    {
        qv::detail::Symbolizer symbolizer;
        symbolizer.describe(
            frames[0],
            [](const qv::detail::FramePlace &place, void *user_data) {
                *static_cast<std::string *>(user_data) = place.where;
                return false;
            },
            &where);
    }
    EXPECT_EQ(where, std::string(made[0]->file) + ":" + std::to_string(made[0]->line));
    catalog_delete(empty);
}

// The C library's promises for the calls the redirect rewrites besides malloc and free.
TEST_F(RedirectTest, ReallocarrayResizesATrackedBlockAndRefusesAnOverflow) {
    auto *block = static_cast<char *>(forms_malloc(10));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "012345678", 10);
    auto *grown = static_cast<char *>(forms_reallocarray(block, 30, 10));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(qv_memory_size(grown), 300);
    EXPECT_STREQ(grown, "012345678");
    errno = 0;
    EXPECT_EQ(forms_reallocarray(grown, SIZE_MAX / 2, 4), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(qv_memory_size(grown), 300) << "the block stays as it was";
    EXPECT_EQ(forms_reallocarray(grown, 0, 8), nullptr) << "size 0 releases";
    EXPECT_TRUE(new_blocks().empty());
}

TEST_F(RedirectTest, UsableSizeIsTheSizeAskedForOfATrackedBlock) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{10}, size_t{1000}}) {
        void *block = forms_malloc(size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(forms_usable_size(block), size);
        forms_free(block);
    }
    EXPECT_EQ(forms_usable_size(nullptr), 0u);
    // A block of the platform's allocator: what the platform says, at least the size asked for.
    void *platform = std::malloc(100);
    ASSERT_NE(platform, nullptr);
    EXPECT_GE(forms_usable_size(platform), 100u);
    std::free(platform);
}

TEST_F(RedirectTest, ReallocToZeroReleasesTheBlockAndReturnsNull) {
    QvMemoryStats before{};
    ASSERT_TRUE(qv_memory_stats(&before));
    void *block = forms_malloc(10);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(forms_realloc(block, 0), nullptr);
    QvMemoryStats after{};
    ASSERT_TRUE(qv_memory_stats(&after));
    EXPECT_EQ(after.live_blocks, before.live_blocks);
    EXPECT_EQ(after.unlinks, before.unlinks + 1);
    // From null it allocates, as malloc(0) does: a block of its own.
    void *empty = forms_realloc(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(qv_memory_size(empty), 0);
    forms_free(empty);
    // The manager's own slot keeps its 0-byte block.
    void *kept = mm->realloc(forms_malloc(10), 0, __FILE__, __func__, __LINE__);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(qv_memory_size(kept), 0);
    mm->free(kept);
    EXPECT_TRUE(new_blocks().empty());
}

} // namespace
