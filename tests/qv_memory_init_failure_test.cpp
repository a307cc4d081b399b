// The manager's first use when its mutex cannot be initialised. This must be the first thing the
// process does with the manager, hence an executable of its own with a single test.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/faults.hpp"
#include "fixtures/manager_fixture.hpp"
#include "qv_memory.h"

namespace {

using qv::test::FaultScope;
using qv::test::occurrences;
using qv::test::platform_calls;

int errors_heard = 0;
// Shared by both callbacks and the freeif lambda: whichever of them runs sets it, so one check at
// the end covers entries, freeif and dump.
bool called = false;
bool visit(const QvMemoryEntry *, void *) {
    return called = true;
}
bool line(const char *) {
    return called = true;
}

TEST(ManagerWithoutMutex, SaysSoOnceThenEveryRegistryOperationDoesNothing) {
    QvMemoryManager *mm = qv_memory_manager;
    EXPECT_EQ(mm->head.next, &mm->tail) << "at load the registry is empty";
    EXPECT_EQ(mm->tail.prev, &mm->head);
    EXPECT_EQ(platform_calls().mtx_inits.load(), 0) << "no mutex is initialised before first use";

    FaultScope faults;
    faults.fail_mtx_init();
    testing::internal::CaptureStderr();
    void *block = mm->malloc(16, "f", "g", 1);
    std::string said = testing::internal::GetCapturedStderr();
    ASSERT_NE(block, nullptr) << "blocks are still handed out";
    // Two complaints come from one malloc: the failed initialisation, then the lock guard that was
    // handed the null mutex.
    EXPECT_EQ(said, "qv_memory : can't init mutex: Cannot allocate memory\n"
                    "qv_lock_guard_init: (mutex = NULL): Invalid argument\n");
    EXPECT_EQ(mm->mutex, nullptr);
    EXPECT_EQ(mm->head.next, &mm->tail) << "but never linked";

    // The slot is written directly because set_listener needs the mutex and returns false here.
    // The lambda captures nothing, as a plain function pointer requires, so it counts in a
    // namespace variable.
    mm->listener.error = [](const QvMemoryEntry *, const char *) { ++errors_heard; };
    QvMemoryListener none{nullptr, nullptr, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(mm->set_listener(&none));
    EXPECT_FALSE(mm->entries(visit, nullptr));
    EXPECT_FALSE(mm->freeif([](const QvMemoryEntry *, void *) { return called = true; }, nullptr));
    mm->dump(line, 0, false, false, 10);
    {
        // The nested scope keeps allocation failures to this one malloc; block, handed out
        // earlier, is still released below.
        FaultScope allocation_faults;
        allocation_faults.fail_allocations();
        EXPECT_EQ(mm->malloc(8, "f", "g", 2), nullptr);
    }
    mm->free(block);
    said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(called);
    EXPECT_EQ(errors_heard, 1) << "the failure is still reported, unserialised";
    EXPECT_EQ(occurrences(said, "qv_memory : can't init mutex"), 0u);
    // Six manager calls run under this capture but five complaints are expected, so the number is
    // not one per call.
    EXPECT_EQ(occurrences(said, "qv_lock_guard_init: (mutex = NULL): Invalid argument\n"), 5u)
        << said;
    EXPECT_EQ(platform_calls().mtx_inits.load(), 1) << "a failed initialisation is not retried";
}

} // namespace
