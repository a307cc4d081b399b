// Every list operation that allocates, run once per platform allocation it makes with exactly
// that allocation failing (through the manager's own failure injection), and once per lock
// acquisition it makes with exactly that one failing (through the link-time wrap).
// Afterwards the list must be valid, its storage as it was, its contents as the operation's
// failure contract says (or, where the manager completes a request despite a failed lock of its
// own, as a clean run leaves them), and the manager's registry consistent.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/faults.hpp"
#include "fixtures/manager_fixture.hpp"
#include "qv_list.h"
#include "qv_memory_debug.h"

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

Values one_to(int64_t n) {
    Values values;
    for (int64_t v = 1; v <= n; ++v) {
        values.push_back(v);
    }
    return values;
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

    enum class Fault { allocation, lock };

    static int calls_of(Fault fault) {
        return fault == Fault::allocation ? platform_calls().allocations.load()
                                          : platform_calls().mtx_locks.load();
    }

    // Counts the platform allocations or lock acquisitions of one clean run, then fails each of
    // them in turn. A failed allocation leaves what the failure contract says. The first lock an
    // operation takes is the list's own: when it fails, the list is left as it was. The others
    // are the manager's, inside a request: the manager then either refuses the request (the
    // failure contract again) or completes it all the same (the clean run's outcome).
    void sweep(const Sweep &s, Fault fault) {
        SCOPED_TRACE(s.name);
        QvArrayList *probe = filled(s.filled_with, s.removed);
        int before = calls_of(fault);
        quietly([&] { s.operation(probe); });
        int made = calls_of(fault) - before;
        const Values completed = contents(probe);
        const int32_t completed_size = storage_of(probe)->size;
        QvArrayList_delete(probe);
        ASSERT_GT(made, 0) << "the operation was meant to make such calls";

        for (int n = 1; n <= made; ++n) {
            SCOPED_TRACE(n);
            QvArrayList *list = filled(s.filled_with, s.removed);
            QvMemoryEntry *storage = storage_of(list);
            int32_t storage_size = storage->size;
            const Values before_operation = contents(list);
            {
                FaultScope faults;
                if (fault == Fault::allocation) {
                    qv_memory_fail(n - 1, 1);
                } else {
                    faults.fail_nth_mtx_lock(n);
                }
                testing::internal::CaptureStderr(); // the lock guard's message
                quietly([&] { s.operation(list); });
                testing::internal::GetCapturedStderr();
                qv_memory_fail(0, 0);
            }
            EXPECT_TRUE(registry_consistent());
            const bool lock_of_the_manager = fault == Fault::lock && n > 1;
            // A release whose unlink found the manager's lock failing keeps its block linked
            // and live, as the manager promises: the list's copy aside, given back here.
            for (QvMemoryEntry *e : new_blocks()) {
                if (std::strcmp(e->func, "QvArrayList_add_all") == 0) {
                    EXPECT_TRUE(lock_of_the_manager) << "only a failed unlink keeps the copy";
                    qv_memory_manager->free(e->data);
                }
            }
            QvMemoryEntry *now = storage_of(list);
            ASSERT_NE(now, nullptr) << "the storage block is linked";
            const Values now_contents = contents(list);
            if (!lock_of_the_manager || now_contents != completed || now->size != completed_size) {
                EXPECT_EQ(now, storage) << "the storage block stayed where it was";
                EXPECT_EQ(now->size, storage_size);
                EXPECT_EQ(now_contents,
                          fault == Fault::lock && n == 1 ? before_operation : s.after_failure);
            }
            int64_t extra = 99;
            bool added = false;
            quietly([&] { added = list->add(list, 0, &extra, sizeof extra); });
            EXPECT_TRUE(added) << "the list still works";
            QvArrayList_delete(list);
        }
    }

    static const std::vector<Sweep> &allocating_operations();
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

const std::vector<FaultSweep::Sweep> &FaultSweep::allocating_operations() {
    static const std::vector<Sweep> sweeps = {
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
        {"add_all that grows",
         4,
         0,
         [](QvArrayList *list) {
             const int64_t batch[] = {5, 6, 7};
             QvArrayList_add_all(list, 2, batch, 3);
         },
         {1, 2, 3, 4}},
        // 40 elements of the list itself are too many for its own buffer: they are copied aside
        // into a block of their own before the storage grows from 64 to 128.
        {"add_all of the list's own elements", 40, 0,
         [](QvArrayList *list) { QvArrayList_add_all(list, 10, list->get(list, 0, nullptr), 40); },
         one_to(40)},
        {"reserve", 4, 0, [](QvArrayList *list) { QvArrayList_reserve(list, 100); }, {1, 2, 3, 4}},
        // Leaves 2 of 32, a quarter or less: the removal stands when the one shrink fails.
        {"remove_if that shrinks",
         20,
         0,
         [](QvArrayList *list) {
             QvArrayList_remove_if(
                 list,
                 [](void *element, int32_t, void *) {
                     int64_t v = 0;
                     std::memcpy(&v, element, sizeof v);
                     return v > 2;
                 },
                 nullptr);
         },
         {1, 2}},
    };
    return sweeps;
}

TEST_F(FaultSweep, EveryAllocatingOperationKeepsItsFailureContract) {
    for (const Sweep &s : allocating_operations()) {
        sweep(s, Fault::allocation);
    }
}

TEST_F(FaultSweep, EveryLockAcquisitionOfThoseOperationsFailingKeepsTheContract) {
    for (const Sweep &s : allocating_operations()) {
        sweep(s, Fault::lock);
    }
}

} // namespace
