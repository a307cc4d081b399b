// Where nothing watches the mutex calls, the lock guard takes an uncontended recursive mutex by
// its inline steps, never by mtx_lock: this program wraps no mutex call, has none of the tests'
// seams, and runs under no valgrind tool, so the first acquisition (the manager's first use) must
// have chosen those steps, on the thread that made the choice and on one started later. Taking
// the C library's steps instead would only be slower, which no other test sees. A build for
// ThreadSanitizer is the one where every hold is the C library's call.
#include <cstdio>
#include <thread>
#include <threads.h>

#include "qv_memory.h"
#include "support/lock_scope.hpp"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kInlineExpected = false;
#else
constexpr bool kInlineExpected = true;
#endif

// Whether the guard took `mutex` by the inline steps; the hold is given back either way.
bool taken_inline(mtx_t *mutex) {
    int inline_tid = 0;
    mtx_t *held = qv::detail::lock_guard_init(mutex, &inline_tid);
    if (held == nullptr) {
        return false;
    }
    qv::detail::lock_guard_release(&held, inline_tid);
    return inline_tid != 0;
}

} // namespace

int main() {
    QV_FREE(QV_MALLOC(8)); // the process's first acquisitions, which choose the steps
    mtx_t mutex;
    if (mtx_init(&mutex, mtx_plain | mtx_recursive) != thrd_success) {
        std::puts("no mutex");
        return 1;
    }
    bool here = taken_inline(&mutex);
    bool there = false;
    std::thread([&] { there = taken_inline(&mutex); }).join();
    mtx_destroy(&mutex);
    std::printf("inline steps: %s on the first thread, %s on another (expected %s)\n",
                here ? "taken" : "not taken", there ? "taken" : "not taken",
                kInlineExpected ? "taken" : "not taken");
    return here == kInlineExpected && there == kInlineExpected ? 0 : 1;
}
