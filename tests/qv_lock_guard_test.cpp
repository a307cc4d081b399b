#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "qv_lock_guard.h"
#include "support/faults.hpp"

namespace {

using qv::test::FaultScope;

// Whether another thread could take the mutex right now (it gives it back at once).
bool free_for_other_threads(mtx_t *mutex) {
    return std::async(std::launch::async,
                      [mutex] {
                          if (mtx_trylock(mutex) != thrd_success) {
                              return false;
                          }
                          mtx_unlock(mutex);
                          return true;
                      })
        .get();
}

class LockGuard : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(mtx_init(&mutex, mtx_plain | mtx_recursive), thrd_success); }
    void TearDown() override { mtx_destroy(&mutex); }
    mtx_t mutex{};
};

TEST_F(LockGuard, NullMutexSetsEinvalAndSaysSoOnStderr) {
    errno = 0;
    testing::internal::CaptureStderr();
    mtx_t *guard = qv_lock_guard_init(nullptr);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(guard, nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(said, "qv_lock_guard_init: (mutex = NULL): Invalid argument\n");
}

TEST_F(LockGuard, HoldsTheMutexUntilReleased) {
    mtx_t *guard = qv_lock_guard_init(&mutex);
    EXPECT_EQ(guard, &mutex);
    EXPECT_FALSE(free_for_other_threads(&mutex));
    qv_lock_guard_release(&guard);
    EXPECT_EQ(guard, nullptr);
    EXPECT_TRUE(free_for_other_threads(&mutex));
}

TEST_F(LockGuard, EachGuardGivesBackOneCountAndASecondReleaseNothing) {
    mtx_t *outer = qv_lock_guard_init(&mutex);
    mtx_t *inner = qv_lock_guard_init(&mutex);
    ASSERT_EQ(inner, &mutex);
    qv_lock_guard_release(&inner);
    qv_lock_guard_release(&inner);
    EXPECT_EQ(inner, nullptr);
    EXPECT_FALSE(free_for_other_threads(&mutex)) << "the outer guard still holds its count";
    qv_lock_guard_release(&outer);
    EXPECT_TRUE(free_for_other_threads(&mutex));
}

TEST_F(LockGuard, ReleasingANullGuardUnlocksNothing) {
    mtx_t *held = qv_lock_guard_init(&mutex);
    mtx_t *none = nullptr;
    qv_lock_guard_release(&none);
    EXPECT_FALSE(free_for_other_threads(&mutex)) << "the null guard gave back a count it never had";
    qv_lock_guard_release(&held);
    EXPECT_TRUE(free_for_other_threads(&mutex)) << "the one count taken is the one left to give";
}

TEST_F(LockGuard, LockFailureSaysSoWithTheCurrentErrorAndHoldsNothing) {
    mtx_t *guard = nullptr;
    std::string said;
    {
        FaultScope faults;
        faults.fail_mtx_lock();
        errno = EBUSY;
        testing::internal::CaptureStderr();
        guard = qv_lock_guard_init(&mutex);
        said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(errno, EBUSY) << "the guard leaves the error number alone on this path";
    }
    EXPECT_EQ(guard, nullptr);
    EXPECT_EQ(said, "qv_lock_guard : mtx_lock error: Device or resource busy\n");
    EXPECT_TRUE(free_for_other_threads(&mutex));
}

} // namespace
