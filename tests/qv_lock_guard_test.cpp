#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fixtures/faults.hpp"
#include "qv_lock_guard.h"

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

// The guard's holds and the C library's own are one and the same: each side gives back what the
// other took, in any order, and the mutex ends free with no user left (a mutex with users left
// cannot be destroyed).
TEST_F(LockGuard, HoldsMixWithTheCLibrarysOwnInAnyOrder) {
    enum Step { guard_lock, library_lock, guard_release, library_release };
    const std::vector<std::vector<Step>> sequences = {
        {guard_lock, library_release},
        {library_lock, guard_release},
        {guard_lock, library_lock, guard_release, library_release},
        {library_lock, guard_lock, library_release, guard_release},
        {guard_lock, guard_lock, library_release, library_release},
        {library_lock, library_lock, guard_release, guard_release},
    };
    for (size_t i = 0; i < sequences.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "sequence " << i);
        for (Step step : sequences[i]) {
            mtx_t *guard = &mutex;
            switch (step) {
            case guard_lock:
                ASSERT_EQ(qv_lock_guard_init(&mutex), &mutex);
                break;
            case library_lock:
                ASSERT_EQ(mtx_lock(&mutex), thrd_success);
                break;
            case guard_release:
                qv_lock_guard_release(&guard);
                break;
            case library_release:
                ASSERT_EQ(mtx_unlock(&mutex), thrd_success);
                break;
            }
        }
        EXPECT_TRUE(free_for_other_threads(&mutex));
    }
    EXPECT_EQ(pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t *>(&mutex)), 0)
        << "a hold left a user count behind";
    ASSERT_EQ(mtx_init(&mutex, mtx_plain | mtx_recursive), thrd_success);
}

// A thread waiting for the mutex is woken when the guard gives it back, whichever side it waits
// through.
TEST_F(LockGuard, ReleaseWakesAThreadWaitingForTheMutex) {
    for (bool waiter_uses_guard : {false, true}) {
        SCOPED_TRACE(waiter_uses_guard ? "waiting through the guard" : "waiting in mtx_lock");
        mtx_t *guard = qv_lock_guard_init(&mutex);
        ASSERT_EQ(guard, &mutex);
        std::promise<void> started;
        std::future<bool> taken = std::async(std::launch::async, [&] {
            started.set_value();
            if (waiter_uses_guard) {
                mtx_t *held = qv_lock_guard_init(&mutex);
                qv_lock_guard_release(&held);
                return held == nullptr;
            }
            return mtx_lock(&mutex) == thrd_success && mtx_unlock(&mutex) == thrd_success;
        });
        started.get_future().wait();
        // Long enough for the waiter to sleep on the lock word.
        EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        qv_lock_guard_release(&guard);
        ASSERT_EQ(taken.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the waiter was never woken";
        EXPECT_TRUE(taken.get());
    }
}

// In a fork child the guard records the child's own thread as the owner, as the C library does,
// so the C library gives back what the guard took there.
TEST_F(LockGuard, AForkChildsHoldsAreItsOwn) {
    mtx_t *guard = qv_lock_guard_init(&mutex);
    qv_lock_guard_release(&guard);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(10);
        bool own = qv_lock_guard_init(&mutex) == &mutex && mtx_unlock(&mutex) == thrd_success;
        _exit(own ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A mutex of another kind is taken and given back by the C library itself.
TEST(LockGuardKinds, APlainMutexIsHeldAndGivenBack) {
    mtx_t plain{};
    ASSERT_EQ(mtx_init(&plain, mtx_plain), thrd_success);
    mtx_t *guard = qv_lock_guard_init(&plain);
    EXPECT_EQ(guard, &plain);
    EXPECT_FALSE(free_for_other_threads(&plain));
    qv_lock_guard_release(&guard);
    EXPECT_TRUE(free_for_other_threads(&plain));
    mtx_destroy(&plain);
}

} // namespace
