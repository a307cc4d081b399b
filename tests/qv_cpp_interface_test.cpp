#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "qv_list.hpp"
#include "qv_memory.hpp"
#include "support/manager_fixture.hpp"

namespace {

using qv::test::header_of;

using CallSite = qv::test::ManagerTest;

// Each line number is taken on the line right before its call site.
TEST_F(CallSite, MacrosRecordTheCallersFileFunctionAndLine) {
    const int malloc_line = __LINE__ + 1;
    void *by_malloc = QV_MALLOC(8);
    const int calloc_line = __LINE__ + 1;
    void *by_calloc = QV_CALLOC(2, 4);
    const int aligned_line = __LINE__ + 1;
    void *by_aligned = QV_ALIGNED_ALLOC(32, 8);
    const int realloc_line = __LINE__ + 1;
    void *by_realloc = QV_REALLOC(nullptr, 8);
    const std::pair<void *, int> made[] = {{by_malloc, malloc_line},
                                           {by_calloc, calloc_line},
                                           {by_aligned, aligned_line},
                                           {by_realloc, realloc_line}};
    for (const auto &[block, line] : made) {
        ASSERT_NE(block, nullptr);
        EXPECT_STREQ(header_of(block)->file, "tests/qv_cpp_interface_test.cpp");
        EXPECT_STREQ(header_of(block)->func, "TestBody");
        EXPECT_EQ(header_of(block)->line, line);
        QV_FREE(block);
    }
}

TEST_F(CallSite, MacroArgumentsAreEvaluatedOnce) {
    size_t size = 8;
    void *block = QV_MALLOC(size++);
    EXPECT_EQ(size, 9u);
    void *blocks[] = {block};
    int at = 0;
    block = QV_REALLOC(blocks[at++], size++);
    EXPECT_EQ(at, 1);
    EXPECT_EQ(header_of(block)->size, 9);
    blocks[0] = block;
    at = 0;
    QV_FREE(blocks[at++]);
    EXPECT_EQ(at, 1);
    EXPECT_TRUE(new_blocks().empty());
}

void *allocate_in_a_named_function(int *line) {
    *line = __LINE__ + 1;
    return qv::malloc(16);
}

TEST_F(CallSite, FunctionsRecordTheCallerWithoutAMacro) {
    int line = 0;
    void *block = allocate_in_a_named_function(&line);
    ASSERT_NE(block, nullptr);
    QvMemoryEntry *entry = header_of(block);
    EXPECT_STREQ(entry->file, "tests/qv_cpp_interface_test.cpp");
    EXPECT_NE(std::strstr(entry->func, "allocate_in_a_named_function"), nullptr) << entry->func;
    EXPECT_EQ(entry->line, line);

    void *zeroed = qv::calloc(3, 12);
    void *aligned = qv::aligned_alloc(64, 8);
    void *grown = qv::realloc(block, 64);
    for (void *b : {zeroed, aligned, grown}) {
        ASSERT_NE(b, nullptr);
        EXPECT_STREQ(header_of(b)->file, "tests/qv_cpp_interface_test.cpp");
        EXPECT_NE(std::strstr(header_of(b)->func, "FunctionsRecordTheCallerWithoutAMacro"),
                  nullptr);
        qv::free(b);
    }
}

TEST_F(CallSite, LeakScopeReportsOnlyBlocksLinkedSinceItWasMade) {
    void *before = qv::malloc(4);
    void *resized_later = qv::malloc(4);
    std::vector<std::string> lines;
    size_t count = 0;
    {
        qv::LeakScope scope;
        EXPECT_EQ(scope.count(), 0u);
        qv::free(before); // its address may come back for the next block
        void *leaked = qv::malloc(24);
        const int leaked_line = __LINE__ - 1;
        std::memcpy(leaked, "leak", 4);
        void *released = qv::malloc(8);
        qv::free(released);
        resized_later = qv::realloc(resized_later, 40);
        count = scope.count();
        lines = scope.leaks(4, true, true, 80);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("tests/qv_cpp_interface_test.cpp:" + std::to_string(leaked_line) +
                                     " (  24.000  B)",
                                 0),
                  0u)
            << lines[0];
        EXPECT_EQ(lines[0].substr(lines[0].size() - 22), " | 6C 65 61 6B  | leak") << lines[0];
        EXPECT_EQ(lines[0].size(), 80u);
        qv::free(leaked);
        EXPECT_EQ(scope.count(), 1u) << "the resized block was linked again since";
    }
    EXPECT_EQ(count, 2u);
    qv::free(resized_later);
}

struct Point {
    int32_t x;
    int32_t y;
    bool operator==(const Point &) const = default;
};

using TypedList = qv::test::ManagerTest;

TEST_F(TypedList, HoldsValuesAndReleasesItsBlocks) {
    {
        qv::ArrayList<Point> points(2);
        ASSERT_TRUE(points);
        EXPECT_TRUE(points.empty());
        testing::internal::CaptureStdout();
        for (int32_t i = 0; i < 5; ++i) {
            EXPECT_TRUE(points.add(points.size(), Point{i, -i}));
        }
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(points.add(9, Point{}));
        EXPECT_EQ(points.size(), 5);
        EXPECT_EQ(points.get(3), (Point{3, -3}));
        EXPECT_EQ(points.get(5), std::nullopt);
        EXPECT_TRUE(points.set(0, Point{7, 7}));
        EXPECT_FALSE(points.set(5, Point{}));
        EXPECT_EQ(points.index_of(Point{7, 7}), 0);
        EXPECT_EQ(points.last_index_of(Point{4, -4}), 4);
        EXPECT_TRUE(points.contains(Point{2, -2}));
        EXPECT_EQ(points.remove(1), (Point{1, -1}));
        EXPECT_EQ(points.remove(9), std::nullopt);

        int offset = 100; // a capturing comparison, passed through the user data
        points.sort(
            [offset](const Point &a, const Point &b) { return a.x + offset > b.x + offset; });
        std::vector<int32_t> xs;
        for (int32_t i = 0; i < points.size(); ++i) {
            xs.push_back(points.get(i)->x);
        }
        EXPECT_EQ(xs, (std::vector<int32_t>{7, 4, 3, 2}));

        qv::ArrayList<Point> moved(std::move(points));
        EXPECT_FALSE(points);
        EXPECT_EQ(moved.size(), 4);
        qv::ArrayList<Point> assigned(1);
        assigned = std::move(moved);
        EXPECT_EQ(assigned.size(), 4);
        testing::internal::CaptureStdout();
        assigned.clear();
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(assigned.empty());
        EXPECT_EQ(new_blocks().size(), 2u) << "one list's two blocks; the others are released";
    }
    EXPECT_TRUE(new_blocks().empty());
    QvArrayList_delete(nullptr);
}

static_assert(sizeof(qv::ArrayList<Point>) == sizeof(QvArrayList *));
static_assert(!std::is_copy_constructible_v<qv::ArrayList<Point>>);
static_assert(std::is_nothrow_move_constructible_v<qv::ArrayList<Point>>);

} // namespace
