// Every list operation that allocates, run once per platform allocation it makes with exactly
// that allocation failing. Afterwards the list must be valid, its storage as it was, its contents
// as the operation's failure contract says, and the manager's registry consistent.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qv_list.h"
#include "support/faults.hpp"
#include "support/manager_fixture.hpp"

namespace {

using qv::test::contents;
using qv::test::FaultScope;
using qv::test::platform_calls;
using qv::test::registry_consistent;
using Values = std::vector<int64_t>;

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

    // Counts the allocations of one clean run, then fails each of them in turn.
    void sweep(const Sweep &s) {
        SCOPED_TRACE(s.name);
        QvArrayList *probe = filled(s.filled_with, s.removed);
        int before = platform_calls().allocations.load();
        quietly([&] { s.operation(probe); });
        int made = platform_calls().allocations.load() - before;
        QvArrayList_delete(probe);
        ASSERT_GT(made, 0) << "the operation was meant to allocate";

        for (int n = 1; n <= made; ++n) {
            SCOPED_TRACE(n);
            QvArrayList *list = filled(s.filled_with, s.removed);
            QvMemoryEntry *storage = storage_of(list);
            int32_t storage_size = storage->size;
            {
                FaultScope faults;
                faults.fail_nth_allocation(n);
                quietly([&] { s.operation(list); });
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
    int before = platform_calls().allocations.load();
    QvArrayList_delete(QvArrayList_new_ArrayList(8, 4));
    int made = platform_calls().allocations.load() - before;
    ASSERT_EQ(made, 2);
    for (int n = 1; n <= made; ++n) {
        FaultScope faults;
        faults.fail_nth_allocation(n);
        EXPECT_EQ(QvArrayList_new_ArrayList(8, 4), nullptr) << n;
        EXPECT_TRUE(new_blocks().empty());
        EXPECT_TRUE(registry_consistent());
    }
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
