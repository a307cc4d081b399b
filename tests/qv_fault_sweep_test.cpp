// Every list operation that allocates, run once per platform request it makes with exactly that
// request failing (the manager's own failure injection), until a run makes fewer requests than
// the one to fail. Afterwards the list must be valid, its storage as it was, its contents as the
// operation's failure contract says, and the manager's registry consistent.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qv_list.h"
#include "qv_memory_debug.h"
#include "support/manager_fixture.hpp"

namespace {

using qv::test::contents;
using qv::test::registry_consistent;
using Values = std::vector<int64_t>;

int64_t failures_so_far() {
    QvMemoryStats stats{};
    EXPECT_TRUE(qv_memory_stats(&stats));
    return stats.failures;
}

// Runs `run` with the n-th platform request from now on (1 = the next) failing, and only that
// one; true when a request failed, false when `run` made fewer than n.
bool failing_nth_request(int64_t n, const std::function<void()> &run) {
    const int64_t failures = failures_so_far();
    qv_memory_fail(n - 1, 1);
    run();
    qv_memory_fail(0, 0);
    return failures_so_far() > failures;
}

// Runs list operations with their resize trace lines kept off the test's output.
void quietly(const std::function<void()> &run) {
    qv::test::captured_stdout(run);
}

class FaultSweep : public qv::test::ManagerTest {
  protected:
    // A list of capacity 4 holding the elements 1 to `count`, then `removed` of them taken
    // from the front.
    static QvArrayList *filled(int64_t count, int removed) {
        QvArrayList *list = QvArrayList_new_ArrayList(sizeof(int64_t), 4);
        quietly([&] {
            for (int64_t v = 1; v <= count; ++v) {
                list->add(list, list->size(list), &v, sizeof v);
            }
            for (int i = 0; i < removed; ++i) {
                list->remove(list, 0, nullptr, nullptr);
            }
        });
        return list;
    }

    struct Sweep {
        const char *name;
        int64_t filled_with;
        int removed;
        std::function<void(QvArrayList *)> operation;
        Values after_failure; // the contents the failure contract leaves
    };

    // Fails each platform request of the operation in turn, until one run fails none.
    void sweep(const Sweep &s) {
        SCOPED_TRACE(s.name);
        for (int64_t n = 1;; ++n) {
            SCOPED_TRACE(n);
            ASSERT_LE(n, 64) << "an operation of a few requests never ends failing";
            QvArrayList *list = filled(s.filled_with, s.removed);
            QvMemoryEntry *storage = storage_of(list);
            int32_t storage_size = storage->size;
            if (!failing_nth_request(n, [&] { quietly([&] { s.operation(list); }); })) {
                QvArrayList_delete(list);
                EXPECT_GT(n, 1) << "the operation was meant to allocate";
                break;
            }
            EXPECT_EQ(storage_of(list), storage) << "the storage block stayed where it was";
            EXPECT_EQ(storage->size, storage_size);
            EXPECT_EQ(contents(list), s.after_failure);
            EXPECT_TRUE(registry_consistent());
            int64_t extra = 99;
            bool added = false;
            quietly([&] { added = list->add(list, 0, &extra, sizeof extra); });
            EXPECT_TRUE(added) << "the list still works";
            QvArrayList_delete(list);
        }
    }
};

TEST_F(FaultSweep, ConstructionLeavesNoBlockBehind) {
    int64_t n = 1;
    for (;; ++n) {
        ASSERT_LE(n, 64) << "construction of a few requests never ends failing";
        QvArrayList *list = nullptr;
        if (!failing_nth_request(n, [&] { list = QvArrayList_new_ArrayList(8, 4); })) {
            QvArrayList_delete(list);
            break;
        }
        EXPECT_EQ(list, nullptr) << n;
        EXPECT_TRUE(new_blocks().empty());
        EXPECT_TRUE(registry_consistent());
    }
    EXPECT_EQ(n - 1, 2) << "two requests: the list object and its storage";
}

TEST_F(FaultSweep, EveryAllocatingOperationKeepsItsFailureContract) {
    const Sweep sweeps[] = {
        {"add that grows",
         4,
         0,
         [](QvArrayList *list) {
             int64_t v = 5;
             list->add(list, 2, &v, sizeof v);
         },
         {1, 2, 3, 4}},
        // Grown to capacity 8 by the fifth add; the next removal leaves it a quarter full.
        {"remove that shrinks",
         5,
         2,
         [](QvArrayList *list) { list->remove(list, 0, nullptr, nullptr); },
         {4, 5}},
        {"clear", 5, 0, [](QvArrayList *list) { list->clear(list); }, {}},
    };
    for (const Sweep &s : sweeps) {
        sweep(s);
    }
}

} // namespace
