/*
 * These tests drive QvArrayList both through the function pointers stored in the list and through
 * the free QvArrayList_ functions, and compare the outcome with a plain vector model or with fixed
 * values. Three things are watched together: the elements left in the list, the memory manager's
 * entry for its storage block, and the two trace lines a resize prints. Since a trace names the
 * address the storage had before the resize, tests read that address first and run the resizing
 * call inside captured_stdout. Failures are provoked through FaultScope objects whose lifetime
 * bounds the fault, so the list can be inspected normally afterwards. Lists come from the
 * fixture's make, which also arranges their deletion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/faults.hpp"
#include "fixtures/manager_fixture.hpp"
#include "qv_list.h"
#include "qv_memory.h"

namespace {

using qv::test::captured_stdout;
using qv::test::contents;
using qv::test::FaultScope;
using qv::test::header_of;
using qv::test::Heard;

// Builds the text one resize is expected to print: the storage address before the resize, then the
// new size in bytes. Growing 8-byte elements from capacity 5 to 10 gives the old address and "size
// = 80".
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

    // A null result is handed back but not recorded, so tests of failing construction can use this
    // too and tear-down deletes only lists that exist.
    QvArrayList *make(size_t element_size, int32_t capacity) {
        QvArrayList *list = QvArrayList_new_ArrayList(element_size, capacity);
        if (list != nullptr) {
            lists_.push_back(list);
        }
        return list;
    }

    // Deletes a list made here before the test ends, so that storage_of sees the next one.
    void drop(QvArrayList *list) {
        // The list must leave lists_ as well as be deleted, or TearDown would delete it a second
        // time. It has to be one that make recorded, because erase needs a valid position.
        lists_.erase(std::find(lists_.begin(), lists_.end(), list));
        QvArrayList_delete(list);
    }

    // Only for lists of 8-byte elements, as the values are int64_t. The ASSERT leaves this helper,
    // not the calling test, so a failed add is reported and the test continues.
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
        // Inside the lambda a failed ASSERT returns from the lambda only; the checks after the
        // capture still run.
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
    // Construction makes two blocks, linked in the order they were requested: the list object
    // itself, then storage for 5 elements of 8 bytes, which is 40.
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
    // With three elements, position 3 would append and 4 is the first one refused.
    EXPECT_FALSE(list->add(list, 4, &x, 8));
    EXPECT_EQ(contents(list), (Values{10, 20, 30}));
    EXPECT_TRUE(list->add(list, 1, &x, 0)) << "the value size is not read";
    EXPECT_EQ(contents(list), (Values{10, 99, 20, 30}));
    EXPECT_TRUE(list->add(list, 0, &x, 8));
    // After two successful inserts the size is 5, so 5 is the append position. The same number
    // would have been out of range at the start of the test.
    EXPECT_TRUE(list->add(list, 5, &x, 8));
    EXPECT_EQ(contents(list), (Values{99, 10, 99, 20, 30, 99}));
}

TEST_F(ArrayList, GrowsByDoublingWhenFullAndHalvesAtAQuarter) {
    QvArrayList *list = make(8, 5);
    EXPECT_EQ(captured_stdout([&] { append(list, {1, 2, 3, 4, 5}); }), "");
    // Taken while the storage is still the old block, because the growth trace prints the address
    // from before the resize.
    const void *old_data = list->get(list, 0, nullptr);
    int64_t sixth = 6;
    std::string out = captured_stdout([&] { EXPECT_TRUE(list->add(list, 5, &sixth, 8)); });
    // The sixth element finds capacity 5 full, so it doubles to 10, and 10 * 8 is 80 bytes.
    EXPECT_EQ(out, trace(old_data, 80));
    EXPECT_EQ(contents(list), (Values{1, 2, 3, 4, 5, 6}));
    QvMemoryEntry *storage = storage_of(list);
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(storage->size, 80);
    // The entry names the resizing function instead of the constructor, which shows that the block
    // was requested anew.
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
    // Removes the last of three elements. Two left is within a quarter of capacity 10 (10 / 4 is 2
    // in whole numbers), so the capacity halves to 5, or 40 bytes.
    out = captured_stdout([&] { list->remove(list, 2, nullptr, nullptr); });
    EXPECT_EQ(out, trace(before_shrink, 40));
    EXPECT_EQ(storage_of(list)->size, 40);
    EXPECT_EQ(contents(list), (Values{1, 2}));

    // At the initial capacity no removal resizes.
    out = captured_stdout([&] {
        // Two elements are left, so the third call hits an empty list. Neither the successful
        // removals nor the refused one may go below the initial capacity of 5.
        list->remove(list, 0, nullptr, nullptr);
        list->remove(list, 0, nullptr, nullptr);
        list->remove(list, 0, nullptr, nullptr);
    });
    EXPECT_EQ(out, "");
}

// The shrink rule is applied on every remove call, including one that removes nothing, so a shrink
// that failed earlier is caught up later.
TEST_F(ArrayList, AnOutOfRangeRemoveStillShrinksAfterAFailedShrink) {
    QvArrayList *list = make(8, 5);
    append(list, {1, 2, 3, 4, 5, 6});
    captured_stdout([&] {
        list->remove(list, 0, nullptr, nullptr);
        list->remove(list, 0, nullptr, nullptr);
        list->remove(list, 0, nullptr, nullptr);
        // Declared only after three removals have left 3 of 10. The fourth leaves 2 and is the one
        // that asks for a smaller block; the fault ends with the lambda, so the later remove can
        // allocate.
        FaultScope faults;
        faults.fail_allocations();
        EXPECT_TRUE(list->remove(list, 0, nullptr, nullptr)) << "a failed shrink is ignored";
    });
    EXPECT_EQ(storage_of(list)->size, 80);
    EXPECT_EQ(contents(list), (Values{5, 6}));
    // Index 7 is out of range and the call returns false, yet 2 elements in capacity 10 still meet
    // the shrink condition and the storage drops to 5 * 8 = 40 bytes.
    std::string out =
        captured_stdout([&] { EXPECT_FALSE(list->remove(list, 7, nullptr, nullptr)); });
    EXPECT_NE(out.find("size = 40\n"), std::string::npos) << out;
    EXPECT_EQ(storage_of(list)->size, 40);
    EXPECT_EQ(contents(list), (Values{5, 6}));
}

TEST_F(ArrayList, RemoveAndSetDeliverTheOldElementOnlyWhenAsked) {
    // One row serves both operations: the index and the expected result are shared, and only the
    // contents left behind differ.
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
            // Starting values that a successful call would overwrite, so the checks below can tell
            // an untouched output from a written one.
            int64_t old_value = -1;
            size_t size = 0;
            int64_t replacement = 7;
            // The 0 passed to set is the size of the new value. It has no effect on the result,
            // since a full 8-byte element is stored all the same.
            bool result =
                by_set ? list->set(list, c.index, &replacement, 0, c.outputs ? &old_value : nullptr,
                                   c.outputs ? &size : nullptr)
                       : list->remove(list, c.index, c.outputs ? &old_value : nullptr,
                                      c.outputs ? &size : nullptr);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(contents(list), by_set ? c.left_by_set : c.left_by_remove);
            if (c.result && c.outputs) {
                // The elements are 10, 20 and 30, so the old one at index 1 is (1 + 1) * 10 = 20.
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
    // Index 2 equals the size. That is a valid position for add but not for get, and the size
    // output keeps its 0.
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

// Clear goes straight back to the initial capacity in one resize, unlike remove, which halves once
// per call.
TEST_F(ArrayList, ClearEmptiesAndAlwaysResizesToTheInitialCapacity) {
    QvArrayList *list = make(8, 5);
    captured_stdout([&] {
        for (int64_t i = 0; i < 11; ++i) {
            ASSERT_TRUE(list->add(list, 0, &i, 8));
        }
    });
    // Eleven inserts take the capacity from 5 to 10 and then to 20, and 20 * 8 is 160 bytes.
    EXPECT_EQ(storage_of(list)->size, 160);
    const void *data = list->get(list, 0, nullptr);
    std::string out = captured_stdout([&] { list->clear(list); });
    EXPECT_EQ(out, trace(data, 40));
    EXPECT_EQ(list->size(list), 0);
    EXPECT_EQ(storage_of(list)->size, 40);
    // The storage is already 40 bytes and the list empty, but clear still makes a resize and
    // prints its trace.
    out = captured_stdout([&] { list->clear(list); });
    EXPECT_NE(out.find("size = 40\n"), std::string::npos) << "even at the initial capacity";
}

// State shared with compare_checked through the user data pointer. The flag can only turn from
// true to false, so one wrong size in any comparison shows at the end.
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
    // Yields 1, 0 or -1 without subtracting the values, which could overflow. For -3 against 9 it
    // is 0 - 1 = -1.
    return (a > b) - (a < b);
}

TEST_F(ArrayList, SortPassesTheElementSizeAndUserDataToEveryComparison) {
    QvArrayList *list = make(8, 5);
    // The negative value would sort last if it were compared as unsigned or as raw bytes, and the
    // repeated 5 checks that equal elements both survive.
    append(list, {5, -3, 9, 0, 5, 2});
    SortCheck check{8};
    captured_stdout([&] { list->sort(list, compare_checked, &check); });
    EXPECT_EQ(contents(list), (Values{-3, 0, 2, 5, 5, 9}));
    EXPECT_GT(check.calls, 0);
    EXPECT_TRUE(check.arguments_right);
}

// The true it returns means different things to its two users: to remove_if it selects the element
// for removal, to visit it means carry on.
bool count_call(void *, int32_t, void *user_data) {
    ++*static_cast<int *>(user_data);
    return true;
}

// Each call has to return its failure value without touching the list, the outputs or the
// callbacks. Afterwards out still being 0 covers remove, set and get_copy, and a call count of 0
// covers sort, remove_if and visit.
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
        // The list holds two elements, but without the lock size answers -1 and is_empty answers
        // true, so neither value describes the contents here.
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
        EXPECT_FALSE(QvArrayList_get_copy(list, 0, &out));
        EXPECT_FALSE(QvArrayList_append(list, &value));
        EXPECT_FALSE(QvArrayList_add_all(list, 0, &value, 1));
        EXPECT_FALSE(QvArrayList_reserve(list, 50));
        EXPECT_EQ(QvArrayList_remove_if(list, count_call, &check.calls), -1);
        EXPECT_FALSE(QvArrayList_visit(list, count_call, &check.calls));
        EXPECT_FALSE(QvArrayList_lock(list));
        // Collected while the fault is still active, so it holds only what the failing calls wrote
        // to stderr.
        said = testing::internal::GetCapturedStderr();
    });
    EXPECT_EQ(printed, "") << "neither clear nor reserve made a resize";
    EXPECT_EQ(check.calls, 0);
    EXPECT_EQ(out, 0);
    EXPECT_NE(said.find("qv_lock_guard : mtx_lock error: "), std::string::npos);
    // Runs after the FaultScope has ended, when the list can be locked and read again.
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
        // The number of the failing request is also its place among the recorded calls, counted
        // from 1. When the second fails, index 1 holds the error, for the 40 bytes of storage.
        const auto &error = recorder.calls()[static_cast<size_t>(failing - 1)];
        EXPECT_EQ(error.message, "can't allocate");
        EXPECT_EQ(error.entry.size, failing == 1 ? 176 : 40);
        EXPECT_STREQ(error.entry.func, "QvArrayList_new_ArrayList");
    }
    // A storage size that does not fit a size_t is refused, not wrapped round to a small block.
    recorder.clear();
    // Half of SIZE_MAX times 4 exceeds size_t. The list object was already allocated by then, so
    // the recorder hears that allocation, the refused storage request and the release of the
    // object.
    EXPECT_EQ(make(SIZE_MAX / 2, 4), nullptr);
    EXPECT_TRUE(new_blocks().empty());
    ASSERT_EQ(recorder.kinds(), (std::vector<Heard>{Heard::allocate, Heard::error, Heard::free}));
    // SIZE_MAX shows as -1 because the entry keeps its size in a signed field.
    EXPECT_EQ(recorder.calls()[1].entry.size, -1) << "asked for as SIZE_MAX bytes";

    int allocations = qv::test::platform_calls().allocations.load();
    EXPECT_EQ(make(8, -1), nullptr);
    EXPECT_EQ(qv::test::platform_calls().allocations.load(), allocations)
        << "a negative capacity is refused before any request";
    {
        qv_memory_manager->init(); // the manager's own mutex must not be the one that fails
        FaultScope faults;
        faults.fail_mtx_init();
        // Both blocks can be had here, and it is the list's own mutex that cannot be set up. The
        // result is still null, and the blocks must have been released again.
        EXPECT_EQ(make(8, 5), nullptr);
    }
    EXPECT_TRUE(new_blocks().empty());
}

// A growth that cannot get its new block must keep the old one, so the entry, its size of 16 bytes
// and the element address all stay the same.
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
    // The attempted growth is from 2 to 4 elements, 32 bytes. The trace is therefore evidence of
    // an attempt, not of a completed resize.
    EXPECT_EQ(out, trace(data, 32)) << "the trace lines come before the request";
    EXPECT_EQ(contents(list), (Values{1, 2}));
    EXPECT_EQ(storage_of(list), storage);
    EXPECT_EQ(storage->size, 16);
    EXPECT_EQ(list->get(list, 0, nullptr), data);
}

TEST_F(ArrayList, CapacityZeroGrowsToOneThenDoubles) {
    QvArrayList *list = make(8, 0);
    ASSERT_NE(list, nullptr);
    // Doubling alone would leave 0 at 0, so the first growth goes to 1. The three appends then
    // need capacities 1, 2 and 4, which are 8, 16 and 32 bytes.
    std::string out = captured_stdout([&] { append(list, {1, 2, 3}); });
    EXPECT_NE(out.find("size = 8\n"), std::string::npos);
    EXPECT_NE(out.find("size = 16\n"), std::string::npos);
    EXPECT_NE(out.find("size = 32\n"), std::string::npos);
    EXPECT_EQ(contents(list), (Values{1, 2, 3}));
}

// Elements of sizes other than 8 bytes, through growth, search, set, remove and sort.
class ElementSize : public ArrayList, public testing::WithParamInterface<size_t> {};

// Gives element n bytes that start at n * 7 and rise by one. First bytes differ between the
// elements used here, so even 1-byte elements are distinct, and memcmp orders them by n. The
// largest byte needed is 19 * 7 + 23 = 156, so nothing wraps.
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
        // Inserting 9 down to 0 at the front leaves element n at index n, and each insert shifts
        // everything already stored.
        for (int n = 9; n >= 0; --n) {
            EXPECT_TRUE(list->add(list, 0, element(size, n).data(), size));
        }
    });
    ASSERT_EQ(list->size(list), 10);
    // Ten elements from a starting capacity of 2 double through 4 and 8 to 16.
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
    // Element 0 now sits at both 0 and 3, so the search from the end must stop at 3.
    EXPECT_EQ(list->last_index_of(list, element(size, 0).data()), 3);
    EXPECT_TRUE(list->remove(list, 0, old.data(), nullptr));
    EXPECT_EQ(old, element(size, 0));
    // After the removal the order is 1, 2, 0, 4 and so on, so the sort has to move whole elements
    // of this size to bring 0 to the front.
    captured_stdout([&] { list->sort(list, compare_bytes, nullptr); });
    for (int n = 0; n + 1 < list->size(list); ++n) {
        EXPECT_LE(std::memcmp(list->get(list, n, nullptr), list->get(list, n + 1, nullptr), size),
                  0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ElementSize, testing::Values(size_t{1}, size_t{3}, size_t{24}));

} // namespace

// A value that points into the list's own storage is read as if it had been copied first: the
// tail shift of an add moves it, a growth releases it.
TEST_F(ArrayList, AddOfAnElementOfTheSameListInsertsItsValue) {
    // Five elements fill capacity 5, so the add grows and replaces the storage the value points
    // into. Capacity 8 has room, so the add shifts the tail within the same block.
    for (int32_t capacity : {5, 8}) {
        for (int32_t at = 0; at <= 5; ++at) {
            for (int32_t from = 0; from < 5; ++from) {
                SCOPED_TRACE(testing::Message() << "capacity " << capacity << ", add at " << at
                                                << " the element at " << from);
                QvArrayList *list = make(8, capacity);
                append(list, {10, 20, 30, 40, 50});
                Values expected = contents(list);
                // The vector is also given one of its own elements, which std::vector's
                // single-element insert supports, so it can serve as the model.
                expected.insert(expected.begin() + at, expected[static_cast<size_t>(from)]);
                captured_stdout(
                    [&] { EXPECT_TRUE(list->add(list, at, list->get(list, from, nullptr), 8)); });
                EXPECT_EQ(contents(list), expected);
            }
        }
    }
}

TEST_F(ArrayList, SetWithTheOldValueOutputOnTheValueExchangesThem) {
    QvArrayList *list = make(8, 5);
    append(list, {10, 20, 30});
    int64_t value = 7;
    size_t size = 0;
    // The new value and the old value output are the same variable. The list must take in 7 before
    // it writes 20 out, or it would store its own old element back.
    EXPECT_TRUE(list->set(list, 1, &value, sizeof value, &value, &size));
    EXPECT_EQ(value, 20);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(contents(list), (Values{10, 7, 30}));
    // The same for an element size copied without a fixed width.
    QvArrayList *wide = make(24, 2);
    std::vector<uint8_t> a = element(24, 1);
    std::vector<uint8_t> b = element(24, 2);
    ASSERT_TRUE(wide->add(wide, 0, a.data(), 24));
    std::vector<uint8_t> exchanged = b;
    EXPECT_TRUE(wide->set(wide, 0, exchanged.data(), 24, exchanged.data(), nullptr));
    EXPECT_EQ(exchanged, a);
    EXPECT_EQ(std::memcmp(wide->get(wide, 0, nullptr), b.data(), 24), 0);
}

// Where the trace lines of a list's resizes go.
class Trace {
  public:
    explicit Trace(FILE *stream) { QvArrayList_set_trace(stream); }
    // Returns the trace to stdout, the destination the other tests capture from, and not to
    // whatever was set before. Objects of this class should therefore not be nested.
    ~Trace() { QvArrayList_set_trace(stdout); }
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;
};

std::string read_all(FILE *file) {
    std::string text;
    // The stream was just written and stands at its end. Going back to the start is also what C
    // requires between writing to an update stream and reading from it.
    std::rewind(file);
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

TEST_F(ArrayList, TraceLinesGoWhereSetTraceSaysAndNowhereForNull) {
    enum class Target { standard_output, none, file };
    for (Target target : {Target::standard_output, Target::none, Target::file}) {
        SCOPED_TRACE(static_cast<int>(target));
        FILE *file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        std::string expected;
        std::string printed = captured_stdout([&] {
            // Lives inside the captured lambda, so the trace points back at stdout before the file
            // is read and closed.
            Trace to(target == Target::standard_output ? stdout
                     : target == Target::none          ? nullptr
                                                       : file);
            QvArrayList *list = make(8, 2);
            append(list, {1, 2});
            // Each expected line is built before the call that resizes, while get still returns
            // the old address. The sizes are 4, 10 and 2 elements of 8 bytes: a doubling, a
            // reserve, and a clear back to the initial capacity.
            expected += trace(list->get(list, 0, nullptr), 32);
            append(list, {3});
            expected += trace(list->get(list, 0, nullptr), 80);
            EXPECT_TRUE(QvArrayList_reserve(list, 10));
            expected += trace(list->get(list, 0, nullptr), 16);
            list->clear(list);
        });
        std::string written = read_all(file);
        std::fclose(file);
        EXPECT_EQ(printed, target == Target::standard_output ? expected : "");
        EXPECT_EQ(written, target == Target::file ? expected : "");
    }
}

TEST_F(ArrayList, GetCopyCopiesAnElementInRangeAndLeavesTheOutputOtherwise) {
    QvArrayList *list = make(8, 5);
    append(list, {10, 20});
    int64_t out = -1;
    EXPECT_TRUE(QvArrayList_get_copy(list, 1, &out));
    EXPECT_EQ(out, 20);
    // Below the range, exactly at the size, and the largest index; the output must keep its -1
    // each time.
    for (int32_t index : {-1, 2, INT32_MAX}) {
        out = -1;
        EXPECT_FALSE(QvArrayList_get_copy(list, index, &out)) << index;
        EXPECT_EQ(out, -1);
    }
    EXPECT_FALSE(QvArrayList_get_copy(list, 0, nullptr));
    EXPECT_FALSE(QvArrayList_get_copy(nullptr, 0, &out));
    QvArrayList *wide = make(24, 1);
    std::vector<uint8_t> stored = element(24, 3);
    ASSERT_TRUE(QvArrayList_append(wide, stored.data()));
    std::vector<uint8_t> copied(24);
    EXPECT_TRUE(QvArrayList_get_copy(wide, 0, copied.data()));
    EXPECT_EQ(copied, stored);
}

TEST_F(ArrayList, AppendAddsAtTheEndAndGrowsAsAddDoes) {
    QvArrayList *list = make(8, 2);
    std::string out = captured_stdout([&] {
        for (int64_t v = 1; v <= 5; ++v) {
            EXPECT_TRUE(QvArrayList_append(list, &v));
        }
    });
    EXPECT_EQ(contents(list), (Values{1, 2, 3, 4, 5}));
    // Five appends into capacity 2 grow it twice, to 4 and to 8, which ends at 64 bytes.
    EXPECT_EQ(qv::test::occurrences(out, "size = "), 2u) << out;
    EXPECT_EQ(storage_of(list)->size, 64);
    EXPECT_FALSE(QvArrayList_append(list, nullptr));
    // The address of the string merely serves as a non-null value; the null list makes the call
    // fail.
    EXPECT_FALSE(QvArrayList_append(nullptr, &out));
    // Its own last element, with the storage full and released by the growth.
    QvArrayList *full = make(8, 2);
    append(full, {1, 2});
    captured_stdout([&] { EXPECT_TRUE(QvArrayList_append(full, full->get(full, 1, nullptr))); });
    EXPECT_EQ(contents(full), (Values{1, 2, 2}));
}

// Every batch size from nothing to past the second doubling, into a list of capacity 4 that holds
// 0, 3 or 4 elements, at its front, middle and end: one resize at most, to double the capacity
// or exactly to what the batch needs when that is more.
TEST_F(ArrayList, AddAllOfEverySizeAroundADoublingBoundaryResizesOnceAtMost) {
    for (int64_t held : {0, 3, 4}) {
        for (int32_t n = 0; n <= 12; ++n) {
            for (int32_t at : {0, static_cast<int32_t>(held / 2), static_cast<int32_t>(held)}) {
                SCOPED_TRACE(testing::Message() << held << " held, " << n << " added at " << at);
                QvArrayList *list = make(8, 4);
                Values model;
                for (int64_t v = 1; v <= held; ++v) {
                    model.push_back(v);
                }
                for (int64_t v : model) {
                    ASSERT_TRUE(QvArrayList_append(list, &v));
                }
                Values batch;
                for (int32_t i = 0; i < n; ++i) {
                    batch.push_back(100 + i);
                }
                // Counted separately from the trace lines, so an extra allocation that printed
                // nothing would be noticed as well.
                int allocations = qv::test::platform_calls().allocations.load();
                std::string out = captured_stdout(
                    [&] { EXPECT_TRUE(QvArrayList_add_all(list, at, batch.data(), n)); });
                model.insert(model.begin() + at, batch.begin(), batch.end());
                EXPECT_EQ(contents(list), model);
                const int64_t needed = held + n;
                const size_t resizes = needed > 4 ? 1 : 0;
                EXPECT_EQ(qv::test::occurrences(out, "size = "), resizes) << out;
                EXPECT_EQ(qv::test::platform_calls().allocations.load() - allocations,
                          static_cast<int>(resizes));
                // With 3 held and 5 added, 8 are needed and doubling 4 is enough: 64 bytes. With 3
                // held and 12 added, 15 are needed, more than 8, so the capacity becomes exactly
                // 15: 120 bytes.
                EXPECT_EQ(storage_of(list)->size,
                          8 * (needed > 4 ? std::max<int64_t>(8, needed) : 4));
                drop(list);
            }
        }
    }
}

TEST_F(ArrayList, AddAllRefusesBadArgumentsAndChangesNothing) {
    QvArrayList *list = make(8, 4);
    append(list, {1, 2});
    const int64_t values[] = {7, 8, 9};
    struct Case {
        const char *name;
        int32_t index;
        const void *values;
        int32_t count;
        bool result;
    };
    // The position is checked even for an empty batch, so index 3 fails in a list of 2, while null
    // values are accepted when the count is 0. In the last row 2 + INT32_MAX does not fit an
    // int32_t, and the refusal must come before the three-element array is read.
    const Case cases[] = {
        {"nothing", 1, values, 0, true},
        {"nothing from null", 2, nullptr, 0, true},
        {"nothing at a position out of range", 3, values, 0, false},
        {"negative index", -1, values, 3, false},
        {"index past the end", 3, values, 3, false},
        {"negative count", 0, values, -1, false},
        {"null values", 0, nullptr, 3, false},
        {"a size beyond int32", 0, values, INT32_MAX, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int allocations = qv::test::platform_calls().allocations.load();
        std::string out = captured_stdout(
            [&] { EXPECT_EQ(QvArrayList_add_all(list, c.index, c.values, c.count), c.result); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(qv::test::platform_calls().allocations.load(), allocations);
        EXPECT_EQ(contents(list), (Values{1, 2}));
        EXPECT_EQ(storage_of(list)->size, 32);
    }
    EXPECT_FALSE(QvArrayList_add_all(nullptr, 0, values, 1));
    // Elements so large that count * element_size leaves size_t.
    QvArrayList *huge = make(SIZE_MAX / 4, 0);
    ASSERT_NE(huge, nullptr);
    EXPECT_FALSE(QvArrayList_add_all(huge, 0, values, 5));
    EXPECT_EQ(huge->size(huge), 0);
}

// A batch taken from the list itself, before and across the insertion point, with and without a
// growth; 24-byte elements make the larger batches too big for the list's own buffer, so they
// are copied aside through the manager.
TEST_F(ArrayList, AddAllOfTheListsOwnElementsInsertsTheirValues) {
    struct Case {
        int32_t capacity;
        int32_t at;
        int32_t from;
        int32_t n;
    };
    // Each list holds 20 elements. Capacity 20 forces a growth, while 40 and 64 do not, even when
    // 20 more fill 40 exactly. The row with at 3, from 1 and n 4 takes positions 1 to 4, so the
    // tail shift moves part of the batch and leaves the rest.
    const Case cases[] = {{40, 0, 0, 5},   {40, 3, 1, 4},   {40, 20, 0, 20}, {20, 0, 0, 20},
                          {20, 10, 5, 15}, {20, 20, 10, 1}, {64, 7, 2, 18}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", " << c.n << " from "
                                        << c.from << " added at " << c.at);
        QvArrayList *list = make(24, c.capacity);
        std::vector<std::vector<uint8_t>> model;
        for (int i = 0; i < 20; ++i) {
            model.push_back(element(24, i));
            ASSERT_TRUE(QvArrayList_append(list, model.back().data()));
        }
        // Copied out first because a vector's range insert may not be given iterators into the
        // same vector.
        const std::vector<std::vector<uint8_t>> batch(model.begin() + c.from,
                                                      model.begin() + c.from + c.n);
        model.insert(model.begin() + c.at, batch.begin(), batch.end());
        captured_stdout([&] {
            EXPECT_TRUE(QvArrayList_add_all(list, c.at, list->get(list, c.from, nullptr), c.n));
        });
        ASSERT_EQ(list->size(list), static_cast<int32_t>(model.size()));
        for (size_t i = 0; i < model.size(); ++i) {
            EXPECT_EQ(
                std::memcmp(list->get(list, static_cast<int32_t>(i), nullptr), model[i].data(), 24),
                0)
                << i;
        }
    }
}

TEST_F(ArrayList, ReserveGrowsInOneResizeAndNeverShrinks) {
    struct Case {
        int32_t capacity;
        bool result;
        int32_t storage_after; // elements
        bool resized;
    };
    // Reserving 9 gives exactly 9, not the 16 that a doubling would. Anything from 0 up to the
    // present 8 succeeds without a resize, and a negative capacity is refused.
    const Case cases[] = {
        {-1, false, 8, false}, {0, true, 8, false}, {3, true, 8, false},
        {8, true, 8, false},   {9, true, 9, true},  {1000, true, 1000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.capacity);
        QvArrayList *list = make(8, 8);
        append(list, {1, 2, 3});
        const void *data = list->get(list, 0, nullptr);
        std::string out =
            captured_stdout([&] { EXPECT_EQ(QvArrayList_reserve(list, c.capacity), c.result); });
        EXPECT_EQ(out, c.resized ? trace(data, 8L * c.storage_after) : "");
        EXPECT_EQ(storage_of(list)->size, 8 * c.storage_after);
        EXPECT_EQ(contents(list), (Values{1, 2, 3}));
        // The reserved room takes appends without a resize.
        out = captured_stdout([&] {
            // Values 4 up to the capacity fill the storage to its last slot, which is the most
            // that can be added without growing.
            for (int64_t v = 4; v <= c.storage_after; ++v) {
                EXPECT_TRUE(QvArrayList_append(list, &v));
            }
        });
        EXPECT_EQ(out, "");
        drop(list);
    }
    EXPECT_FALSE(QvArrayList_reserve(nullptr, 4));
}

// Passed to remove_chosen as user data: the choice to apply, and a record of the positions it was
// asked about.
struct Removal {
    std::function<bool(int64_t value, int32_t index)> remove;
    std::vector<int32_t> shown; // the index argument of every call
};

bool remove_chosen(void *element, int32_t index, void *user_data) {
    auto *removal = static_cast<Removal *>(user_data);
    int64_t value = 0;
    std::memcpy(&value, element, sizeof value);
    removal->shown.push_back(index);
    return removal->remove(value, index);
}

TEST_F(ArrayList, RemoveIfRemovesWhatThePredicateChoosesAsAModelDoes) {
    const std::pair<const char *, std::function<bool(int64_t, int32_t)>> predicates[] = {
        {"none", [](int64_t, int32_t) { return false; }},
        {"all", [](int64_t, int32_t) { return true; }},
        {"odd values", [](int64_t v, int32_t) { return v % 2 != 0; }},
        {"the first", [](int64_t, int32_t i) { return i == 0; }},
        {"the last three", [](int64_t, int32_t i) { return i >= 17; }},
        {"every third position", [](int64_t, int32_t i) { return i % 3 == 1; }},
        {"values below 50", [](int64_t v, int32_t) { return v < 50; }},
    };
    for (const auto &[name, predicate] : predicates) {
        SCOPED_TRACE(name);
        QvArrayList *list = make(8, 32);
        Values model;
        uint64_t state = 12345;
        for (int i = 0; i < 20; ++i) {
            // The start value is fixed, so the sequence is the same on every run. Shifting right
            // by 57 keeps the top 7 bits, giving values from 0 to 127.
            state = state * 6364136223846793005u + 1442695040888963407u;
            model.push_back(static_cast<int64_t>(state >> 57));
        }
        for (int64_t v : model) {
            ASSERT_TRUE(QvArrayList_append(list, &v));
        }
        Removal removal{predicate, {}};
        int32_t removed = 0;
        captured_stdout([&] { removed = QvArrayList_remove_if(list, remove_chosen, &removal); });
        Values kept;
        for (size_t i = 0; i < model.size(); ++i) {
            // The model asks about original positions. The index the list passes must therefore
            // not slide down as earlier elements are removed, or the choices made by position
            // would differ.
            if (!predicate(model[i], static_cast<int32_t>(i))) {
                kept.push_back(model[i]);
            }
        }
        EXPECT_EQ(contents(list), kept);
        EXPECT_EQ(removed, static_cast<int32_t>(model.size() - kept.size()));
        std::vector<int32_t> every_position(model.size());
        for (size_t i = 0; i < every_position.size(); ++i) {
            every_position[i] = static_cast<int32_t>(i);
        }
        EXPECT_EQ(removal.shown, every_position) << "each element once, in order";
    }
    // A null predicate and a null list give -1, which stays distinct from 0, the answer when
    // nothing was chosen.
    EXPECT_EQ(QvArrayList_remove_if(make(8, 1), nullptr, nullptr), -1);
    EXPECT_EQ(QvArrayList_remove_if(nullptr, remove_chosen, nullptr), -1);
}

TEST_F(ArrayList, RemoveIfAppliesTheShrinkRuleOnceAtTheEnd) {
    QvArrayList *list = make(8, 4);
    captured_stdout([&] {
        for (int64_t v = 0; v < 20; ++v) {
            ASSERT_TRUE(QvArrayList_append(list, &v));
        }
    });
    // Twenty appends double the capacity from 4 through 8 and 16 to 32.
    ASSERT_EQ(storage_of(list)->size, 8 * 32);
    Removal removal{[](int64_t v, int32_t) { return v >= 2; }, {}};
    const void *data = list->get(list, 0, nullptr);
    std::string out = captured_stdout(
        [&] { EXPECT_EQ(QvArrayList_remove_if(list, remove_chosen, &removal), 18); });
    // Two elements left is under a quarter of 32, so the capacity halves to 16, or 128 bytes.
    EXPECT_EQ(out, trace(data, 8 * 16)) << "one halving, though 2 of 16 would allow another";
    EXPECT_EQ(contents(list), (Values{0, 1}));
    out = captured_stdout(
        [&] { EXPECT_EQ(QvArrayList_remove_if(list, remove_chosen, &removal), 0); });
    // No element is below the cut any more, but 2 is still within a quarter of 16, so this call
    // halves the capacity to 8, or 64 bytes.
    EXPECT_EQ(qv::test::occurrences(out, "size = 64\n"), 1u) << "applied even when nothing went";
}

// State for raise_and_look_up. The list is carried along so that the visitor can call back into
// it, and stop_at is the number of elements after which it asks to stop.
struct Visit {
    QvArrayList *list;
    int32_t stop_at;
    std::vector<int32_t> indices;
    bool lookups_agree = true;
};

// Raises each element by 100 in place after looking it up again under the visit's lock.
bool raise_and_look_up(void *element, int32_t index, void *user_data) {
    auto *visit = static_cast<Visit *>(user_data);
    QvArrayList *list = visit->list;
    visit->indices.push_back(index);
    int64_t value = 0;
    std::memcpy(&value, element, sizeof value);
    int64_t copied = 0;
    // These calls take the list's lock again on the thread that already holds it for the visit.
    // Searching by value finds the right index because the values are distinct: raised ones are
    // above 100 and cannot match a later element.
    visit->lookups_agree = visit->lookups_agree && list->get(list, index, nullptr) == element &&
                           QvArrayList_get_copy(list, index, &copied) && copied == value &&
                           list->index_of(list, &value) == index && list->size(list) == 5;
    value += 100;
    std::memcpy(element, &value, sizeof value);
    // With stop_at 3 the visitor returns false at index 2, so three elements are seen.
    return index + 1 < visit->stop_at;
}

TEST_F(ArrayList, VisitShowsEachElementInPlaceInOrderUntilTheVisitorStops) {
    for (int32_t stop_at : {1, 3, 5, 100}) {
        SCOPED_TRACE(stop_at);
        QvArrayList *list = make(8, 5);
        append(list, {1, 2, 3, 4, 5});
        Visit visit{list, stop_at, {}};
        // Stopping early still counts as success; false is kept for a null argument or a lock that
        // could not be taken.
        EXPECT_TRUE(QvArrayList_visit(list, raise_and_look_up, &visit));
        EXPECT_TRUE(visit.lookups_agree);
        Values expected{1, 2, 3, 4, 5};
        std::vector<int32_t> indices;
        for (int32_t i = 0; i < std::min(stop_at, 5); ++i) {
            // Only visited elements are raised: for stop_at 3 the list ends as 101, 102, 103, 4,
            // 5. For 100 the end of the list comes first.
            expected[static_cast<size_t>(i)] += 100;
            indices.push_back(i);
        }
        EXPECT_EQ(visit.indices, indices);
        EXPECT_EQ(contents(list), expected);
    }
    int calls = 0;
    EXPECT_TRUE(QvArrayList_visit(make(8, 2), count_call, &calls));
    EXPECT_EQ(calls, 0) << "an empty list";
    EXPECT_FALSE(QvArrayList_visit(make(8, 2), nullptr, nullptr));
    EXPECT_FALSE(QvArrayList_visit(nullptr, count_call, &calls));
}

TEST_F(ArrayList, LockHoldsOffOtherThreadsUntilUnlock) {
    QvArrayList *list = make(8, 4);
    append(list, {1});
    // Taken before the other thread is started, so that thread's append cannot get in first.
    ASSERT_TRUE(QvArrayList_lock(list));
    std::atomic<bool> appended{false};
    std::thread other([&] {
        int64_t v = 3;
        EXPECT_TRUE(QvArrayList_append(list, &v));
        appended = true;
    });
    // The list's operations on this thread while it holds the lock.
    int64_t v = 2;
    // Succeeds while the lock is held because the same thread may lock again, and it fixes the
    // final order: 2 is in place before the waiting thread adds 3.
    EXPECT_TRUE(QvArrayList_append(list, &v));
    // Gives the other thread time to reach its append. If it starts late the check below still
    // holds, so a slow machine cannot make the test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(appended.load()) << "the other thread's append waits for the lock";
    EXPECT_EQ(contents(list), (Values{1, 2}));
    // One unlock matches the one explicit lock, as the calls made in between have released their
    // own. The join must come after it, since the other thread cannot finish before.
    QvArrayList_unlock(list);
    other.join();
    EXPECT_TRUE(appended.load());
    EXPECT_EQ(contents(list), (Values{1, 2, 3}));
    EXPECT_FALSE(QvArrayList_lock(nullptr));
    // Has no result to check; the test only needs the call with null to return.
    QvArrayList_unlock(nullptr);
}
