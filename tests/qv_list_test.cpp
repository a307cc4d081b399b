#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qv_list.h"
#include "qv_memory.h"
#include "support/faults.hpp"
#include "support/manager_fixture.hpp"

namespace {

using qv::test::captured_stdout;
using qv::test::contents;
using qv::test::FaultScope;
using qv::test::header_of;
using qv::test::Heard;

std::string trace(const void *data, long bytes) {
    char line[64];
    std::snprintf(line, sizeof line, "p = %p\nsize = %ld\n", data, bytes);
    return line;
}

// Lists made here are deleted at tear-down, before the fixture checks that no block is left.
class ArrayList : public qv::test::ManagerTest {
  protected:
    void TearDown() override {
        for (QvArrayList *list : lists_) {
            QvArrayList_delete(list);
        }
        ManagerTest::TearDown();
    }

    QvArrayList *make(size_t element_size, int32_t capacity) {
        QvArrayList *list = QvArrayList_new_ArrayList(element_size, capacity);
        if (list != nullptr) {
            lists_.push_back(list);
        }
        return list;
    }

    static void append(QvArrayList *list, std::initializer_list<int64_t> values) {
        for (int64_t value : values) {
            ASSERT_TRUE(list->add(list, list->size(list), &value, sizeof value));
        }
    }

  private:
    std::vector<QvArrayList *> lists_;
};

using Values = std::vector<int64_t>;

TEST_F(ArrayList, ANewListIsEmptyAndWritesNothing) {
    QvArrayList *list = nullptr;
    int64_t value = 1;
    std::string out = captured_stdout([&] {
        list = make(8, 5);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->size(list), 0);
        EXPECT_TRUE(list->is_empty(list));
        EXPECT_EQ(list->get(list, 0, nullptr), nullptr);
        EXPECT_EQ(list->index_of(list, &value), -1);
        EXPECT_EQ(list->last_index_of(list, &value), -1);
        EXPECT_FALSE(list->contains(list, &value));
        EXPECT_EQ(list->iterator(list), nullptr);
    });
    EXPECT_EQ(out, "");
    std::vector<QvMemoryEntry *> blocks = new_blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]->data, reinterpret_cast<uint8_t *>(list));
    EXPECT_EQ(blocks[0]->size, 176);
    EXPECT_EQ(blocks[1]->size, 40);
    for (QvMemoryEntry *e : blocks) {
        EXPECT_EQ(e->mark, QV_MEMORY_MARK_ALLOC);
        EXPECT_STREQ(e->file, "src/qv_list.cpp");
        EXPECT_STREQ(e->func, "QvArrayList_new_ArrayList");
    }
}

TEST_F(ArrayList, AddInsertsAtAnyPositionFromZeroToSize) {
    QvArrayList *list = make(8, 5);
    append(list, {10, 20, 30});
    int64_t x = 99;
    EXPECT_FALSE(list->add(list, -1, &x, 8));
    EXPECT_FALSE(list->add(list, 4, &x, 8));
    EXPECT_EQ(contents(list), (Values{10, 20, 30}));
    EXPECT_TRUE(list->add(list, 1, &x, 0)) << "the value size is not read";
    EXPECT_EQ(contents(list), (Values{10, 99, 20, 30}));
    EXPECT_TRUE(list->add(list, 0, &x, 8));
    EXPECT_TRUE(list->add(list, 5, &x, 8));
    EXPECT_EQ(contents(list), (Values{99, 10, 99, 20, 30, 99}));
}

TEST_F(ArrayList, GrowsByDoublingWhenFullAndHalvesAtAQuarter) {
    QvArrayList *list = make(8, 5);
    EXPECT_EQ(captured_stdout([&] { append(list, {1, 2, 3, 4, 5}); }), "");
    const void *old_data = list->get(list, 0, nullptr);
    int64_t sixth = 6;
    std::string out = captured_stdout([&] { EXPECT_TRUE(list->add(list, 5, &sixth, 8)); });
    EXPECT_EQ(out, trace(old_data, 80));
    EXPECT_EQ(contents(list), (Values{1, 2, 3, 4, 5, 6}));
    QvMemoryEntry *storage = storage_of(list);
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(storage->size, 80);
    EXPECT_STREQ(storage->func, "QvArrayList_set_capacity");
    EXPECT_EQ(new_blocks().back(), storage) << "the resized block is linked last";

    // Removals leaving 5, 4 and 3 of capacity 10 keep the storage; leaving 2 halves it.
    for (int left : {5, 4, 3}) {
        EXPECT_EQ(
            captured_stdout([&] { list->remove(list, list->size(list) - 1, nullptr, nullptr); }),
            "")
            << left;
    }
    const void *before_shrink = list->get(list, 0, nullptr);
    out = captured_stdout([&] { list->remove(list, 2, nullptr, nullptr); });
    EXPECT_EQ(out, trace(before_shrink, 40));
    EXPECT_EQ(storage_of(list)->size, 40);
    EXPECT_EQ(contents(list), (Values{1, 2}));

    // At the initial capacity no removal resizes.
    out = captured_stdout([&] {
        list->remove(list, 0, nullptr, nullptr);
        list->remove(list, 0, nullptr, nullptr);
        list->remove(list, 0, nullptr, nullptr);
    });
    EXPECT_EQ(out, "");
}

TEST_F(ArrayList, AnOutOfRangeRemoveStillShrinksAfterAFailedShrink) {
    QvArrayList *list = make(8, 5);
    append(list, {1, 2, 3, 4, 5, 6});
    captured_stdout([&] {
        list->remove(list, 0, nullptr, nullptr);
        list->remove(list, 0, nullptr, nullptr);
        list->remove(list, 0, nullptr, nullptr);
        FaultScope faults;
        faults.fail_allocations();
        EXPECT_TRUE(list->remove(list, 0, nullptr, nullptr)) << "a failed shrink is ignored";
    });
    EXPECT_EQ(storage_of(list)->size, 80);
    EXPECT_EQ(contents(list), (Values{5, 6}));
    std::string out =
        captured_stdout([&] { EXPECT_FALSE(list->remove(list, 7, nullptr, nullptr)); });
    EXPECT_NE(out.find("size = 40\n"), std::string::npos) << out;
    EXPECT_EQ(storage_of(list)->size, 40);
    EXPECT_EQ(contents(list), (Values{5, 6}));
}

TEST_F(ArrayList, RemoveAndSetDeliverTheOldElementOnlyWhenAsked) {
    struct Case {
        const char *name;
        int32_t index;
        bool outputs;
        bool result;
        Values left_by_remove;
        Values left_by_set;
    };
    const Case cases[] = {
        {"first with outputs", 0, true, true, {20, 30}, {7, 20, 30}},
        {"last without outputs", 2, false, true, {10, 20}, {10, 20, 7}},
        {"middle with outputs", 1, true, true, {10, 30}, {10, 7, 30}},
        {"out of range", 3, true, false, {10, 20, 30}, {10, 20, 30}},
        {"negative", -1, true, false, {10, 20, 30}, {10, 20, 30}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool by_set : {false, true}) {
            QvArrayList *list = make(8, 5);
            append(list, {10, 20, 30});
            int64_t old_value = -1;
            size_t size = 0;
            int64_t replacement = 7;
            bool result =
                by_set ? list->set(list, c.index, &replacement, 0, c.outputs ? &old_value : nullptr,
                                   c.outputs ? &size : nullptr)
                       : list->remove(list, c.index, c.outputs ? &old_value : nullptr,
                                      c.outputs ? &size : nullptr);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(contents(list), by_set ? c.left_by_set : c.left_by_remove);
            if (c.result && c.outputs) {
                EXPECT_EQ(old_value, (c.index + 1) * 10);
                EXPECT_EQ(size, 8u);
            } else {
                EXPECT_EQ(old_value, -1);
                EXPECT_EQ(size, 0u);
            }
        }
    }
}

TEST_F(ArrayList, GetGivesTheSizeOnlyForAPositionInRange) {
    QvArrayList *list = make(8, 5);
    append(list, {10, 20});
    size_t size = 0;
    EXPECT_EQ(list->get(list, 2, &size), nullptr);
    EXPECT_EQ(list->get(list, -1, &size), nullptr);
    EXPECT_EQ(size, 0u);
    auto *second = static_cast<int64_t *>(list->get(list, 1, &size));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, 20);
    EXPECT_EQ(size, 8u);
}

TEST_F(ArrayList, SearchesCompareBytesFromEitherEnd) {
    QvArrayList *list = make(8, 5);
    append(list, {1, 2, 1});
    int64_t one = 1;
    int64_t two = 2;
    int64_t absent = 3;
    EXPECT_EQ(list->index_of(list, &one), 0);
    EXPECT_EQ(list->last_index_of(list, &one), 2);
    EXPECT_EQ(list->index_of(list, &two), 1);
    EXPECT_EQ(list->last_index_of(list, &two), 1);
    EXPECT_EQ(list->index_of(list, &absent), -1);
    EXPECT_EQ(list->last_index_of(list, &absent), -1);
    EXPECT_TRUE(list->contains(list, &two));
    EXPECT_FALSE(list->contains(list, &absent));
}

TEST_F(ArrayList, ClearEmptiesAndAlwaysResizesToTheInitialCapacity) {
    QvArrayList *list = make(8, 5);
    captured_stdout([&] {
        for (int64_t i = 0; i < 11; ++i) {
            ASSERT_TRUE(list->add(list, 0, &i, 8));
        }
    });
    EXPECT_EQ(storage_of(list)->size, 160);
    const void *data = list->get(list, 0, nullptr);
    std::string out = captured_stdout([&] { list->clear(list); });
    EXPECT_EQ(out, trace(data, 40));
    EXPECT_EQ(list->size(list), 0);
    EXPECT_EQ(storage_of(list)->size, 40);
    out = captured_stdout([&] { list->clear(list); });
    EXPECT_NE(out.find("size = 40\n"), std::string::npos) << "even at the initial capacity";
}

struct SortCheck {
    size_t element_size;
    int calls = 0;
    bool arguments_right = true;
};

int compare_checked(const void *left, size_t left_size, const void *right, size_t right_size,
                    void *user_data) {
    auto *check = static_cast<SortCheck *>(user_data);
    ++check->calls;
    check->arguments_right = check->arguments_right && left_size == check->element_size &&
                             right_size == check->element_size;
    int64_t a = 0;
    int64_t b = 0;
    std::memcpy(&a, left, sizeof a);
    std::memcpy(&b, right, sizeof b);
    return (a > b) - (a < b);
}

TEST_F(ArrayList, SortPassesTheElementSizeAndUserDataToEveryComparison) {
    QvArrayList *list = make(8, 5);
    append(list, {5, -3, 9, 0, 5, 2});
    SortCheck check{8};
    captured_stdout([&] { list->sort(list, compare_checked, &check); });
    EXPECT_EQ(contents(list), (Values{-3, 0, 2, 5, 5, 9}));
    EXPECT_GT(check.calls, 0);
    EXPECT_TRUE(check.arguments_right);
}

TEST_F(ArrayList, EveryOperationHasAFixedResultWhenTheLockCannotBeTaken) {
    QvArrayList *list = make(8, 5);
    append(list, {1, 2});
    int64_t value = 1;
    int64_t out = 0;
    SortCheck check{8};
    std::string said;
    std::string printed = captured_stdout([&] {
        FaultScope faults;
        faults.fail_mtx_lock();
        testing::internal::CaptureStderr();
        EXPECT_EQ(list->size(list), -1);
        EXPECT_TRUE(list->is_empty(list));
        EXPECT_FALSE(list->contains(list, &value));
        EXPECT_FALSE(list->add(list, 0, &value, 8));
        EXPECT_FALSE(list->remove(list, 0, &out, nullptr));
        EXPECT_FALSE(list->set(list, 0, &value, 8, &out, nullptr));
        EXPECT_EQ(list->get(list, 0, nullptr), nullptr);
        EXPECT_EQ(list->index_of(list, &value), -1);
        EXPECT_EQ(list->last_index_of(list, &value), -1);
        list->sort(list, compare_checked, &check);
        list->clear(list);
        said = testing::internal::GetCapturedStderr();
    });
    EXPECT_EQ(printed, "") << "clear made no resize";
    EXPECT_EQ(check.calls, 0);
    EXPECT_EQ(out, 0);
    EXPECT_NE(said.find("qv_lock_guard : mtx_lock error: "), std::string::npos);
    EXPECT_EQ(contents(list), (Values{1, 2}));
}

TEST_F(ArrayList, ConstructionThatCannotGetItsBlocksLeavesNoneBehind) {
    // Both requests are made even when the first fails; whichever block came is released.
    const std::pair<int, std::vector<Heard>> cases[] = {
        {1, {Heard::error, Heard::allocate, Heard::free}},
        {2, {Heard::allocate, Heard::error, Heard::free}}};
    for (const auto &[failing, heard] : cases) {
        SCOPED_TRACE(failing);
        recorder.clear();
        FaultScope faults;
        faults.fail_nth_allocation(failing);
        EXPECT_EQ(make(8, 5), nullptr);
        EXPECT_TRUE(new_blocks().empty());
        ASSERT_EQ(recorder.kinds(), heard);
        const auto &error = recorder.calls()[static_cast<size_t>(failing - 1)];
        EXPECT_EQ(error.message, "can't allocate");
        EXPECT_EQ(error.entry.size, failing == 1 ? 176 : 40);
        EXPECT_STREQ(error.entry.func, "QvArrayList_new_ArrayList");
    }
    // A storage size that does not fit a size_t is refused, not wrapped round to a small block.
    recorder.clear();
    EXPECT_EQ(make(SIZE_MAX / 2, 4), nullptr);
    EXPECT_TRUE(new_blocks().empty());
    ASSERT_EQ(recorder.kinds(), (std::vector<Heard>{Heard::allocate, Heard::error, Heard::free}));
    EXPECT_EQ(recorder.calls()[1].entry.size, -1) << "asked for as SIZE_MAX bytes";

    int allocations = qv::test::platform_calls().allocations.load();
    EXPECT_EQ(make(8, -1), nullptr);
    EXPECT_EQ(qv::test::platform_calls().allocations.load(), allocations)
        << "a negative capacity is refused before any request";
    {
        qv_memory_manager->init(); // the manager's own mutex must not be the one that fails
        FaultScope faults;
        faults.fail_mtx_init();
        EXPECT_EQ(make(8, 5), nullptr);
    }
    EXPECT_TRUE(new_blocks().empty());
}

TEST_F(ArrayList, FailedGrowthLeavesTheListUnchanged) {
    QvArrayList *list = make(8, 2);
    append(list, {1, 2});
    QvMemoryEntry *storage = storage_of(list);
    const void *data = list->get(list, 0, nullptr);
    int64_t third = 3;
    std::string out = captured_stdout([&] {
        FaultScope faults;
        faults.fail_allocations();
        EXPECT_FALSE(list->add(list, 1, &third, 8));
    });
    EXPECT_EQ(out, trace(data, 32)) << "the trace lines come before the request";
    EXPECT_EQ(contents(list), (Values{1, 2}));
    EXPECT_EQ(storage_of(list), storage);
    EXPECT_EQ(storage->size, 16);
    EXPECT_EQ(list->get(list, 0, nullptr), data);
}

TEST_F(ArrayList, CapacityZeroGrowsToOneThenDoubles) {
    QvArrayList *list = make(8, 0);
    ASSERT_NE(list, nullptr);
    std::string out = captured_stdout([&] { append(list, {1, 2, 3}); });
    EXPECT_NE(out.find("size = 8\n"), std::string::npos);
    EXPECT_NE(out.find("size = 16\n"), std::string::npos);
    EXPECT_NE(out.find("size = 32\n"), std::string::npos);
    EXPECT_EQ(contents(list), (Values{1, 2, 3}));
}

// Elements of sizes other than 8 bytes, through growth, search, set, remove and sort.
class ElementSize : public ArrayList, public testing::WithParamInterface<size_t> {};

std::vector<uint8_t> element(size_t size, int n) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(n * 7 + static_cast<int>(i));
    }
    return bytes;
}

int compare_bytes(const void *left, size_t left_size, const void *right, size_t, void *) {
    return std::memcmp(left, right, left_size);
}

TEST_P(ElementSize, StoresElementsByValue) {
    const size_t size = GetParam();
    QvArrayList *list = make(size, 2);
    captured_stdout([&] {
        for (int n = 9; n >= 0; --n) {
            EXPECT_TRUE(list->add(list, 0, element(size, n).data(), size));
        }
    });
    ASSERT_EQ(list->size(list), 10);
    EXPECT_EQ(storage_of(list)->size, static_cast<int32_t>(16 * size));
    for (int n = 0; n < 10; ++n) {
        size_t got = 0;
        EXPECT_EQ(std::memcmp(list->get(list, n, &got), element(size, n).data(), size), 0);
        EXPECT_EQ(got, size);
        EXPECT_EQ(list->index_of(list, element(size, n).data()), n);
    }
    std::vector<uint8_t> old(size);
    EXPECT_TRUE(list->set(list, 3, element(size, 0).data(), size, old.data(), nullptr));
    EXPECT_EQ(old, element(size, 3));
    EXPECT_EQ(list->last_index_of(list, element(size, 0).data()), 3);
    EXPECT_TRUE(list->remove(list, 0, old.data(), nullptr));
    EXPECT_EQ(old, element(size, 0));
    captured_stdout([&] { list->sort(list, compare_bytes, nullptr); });
    for (int n = 0; n + 1 < list->size(list); ++n) {
        EXPECT_LE(std::memcmp(list->get(list, n, nullptr), list->get(list, n + 1, nullptr), size),
                  0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ElementSize, testing::Values(size_t{1}, size_t{3}, size_t{24}));

} // namespace
