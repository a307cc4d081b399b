// Private header of qv, not installed.
// Call stack capture. Walks the calling thread's stack with libunwind's
// local unwinder and leaves out the leading frames that lie in qv's own code. Knows nothing of
// the manager.
//
// Locking: capture may run on any thread; it holds the walk lock shared while it opens the
// unwinder or walks, which a fork takes exclusively (capture_fork_*). It takes no other.
#ifndef QV_INTERNAL_STACKS_CAPTURE_HPP
#define QV_INTERNAL_STACKS_CAPTURE_HPP

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "support/lock_scope.hpp"

namespace qv::detail {

inline constexpr int32_t kMaxStackDepth = 32;

// Frames as captured: return addresses, innermost first. `note`, when not null, is a word the
// walk keeps with the record of its steps that gave exactly these frames, for the depot to note
// which stored stack they are; the walk clears it whenever those steps change. It stays valid
// only while `capture` is the thread's latest capture (code run between a capture and the
// storing of its stack may capture again).
struct CallStack {
    int32_t depth;
    uint64_t *note;
    uint64_t capture;
    void *frames[kMaxStackDepth];
};

// How many captures this thread has begun.
extern constinit thread_local uint64_t captures_begun;

// The stack's note, while it is still valid.
[[gnu::always_inline]] inline uint64_t *valid_note(const CallStack &stack) {
    return stack.note != nullptr && stack.capture == captures_begun ? stack.note : nullptr;
}

extern constinit std::atomic<int32_t> stack_depth_setting;

// The program's state where its call into qv began (the instruction its call returns to, the
// stack pointer just past the return address, the frame pointer as the program left it), noted
// by an entry point that was built to know it: the preload's allocation functions. A walk then
// starts there and never steps through qv's own frames. sp 0 while nothing is noted; whoever
// notes it clears it before returning to the program.
struct WalkStart {
    uintptr_t ip;
    uintptr_t sp;
    uintptr_t bp;
};
extern constinit thread_local WalkStart walk_start;

// The state at the call of the function this is written in, for walk_start. That function's
// frame address holds its caller's frame pointer (compilers keep a frame pointer in a function
// that asks for its frame address), the return address lies right above it, and the caller's
// stack pointer before the call just past that. A macro, so that it is read in that function's own
// frame, never in a helper's.
#define QV_INTERNAL_CALLER_STATE()                                                                 \
    qv::detail::WalkStart {                                                                        \
        static_cast<uintptr_t const *>(__builtin_frame_address(0))[1],                             \
            reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) + 2 * sizeof(uintptr_t),       \
            static_cast<uintptr_t const *>(__builtin_frame_address(0))[0]                          \
    }

// Frames recorded for blocks linked from now on, clamped to 0 (off) .. kMaxStackDepth. Opens
// nothing: the unwinder is opened by the first capture.
void set_stack_depth(int32_t depth);

// True while this thread opens the unwinder or walks its stack (the loader or the unwinder is at
// work on qv's behalf).
bool unwinder_at_work();

// fork(): no opening of the unwinder and no walk is under way across it (the unwinder's own locks
// are then free in the child); the child sets that exclusion up afresh. For the manager's fork
// handlers, which call them under the manager's lock.
void capture_fork_prepare();
void capture_fork_parent();
void capture_fork_child();

[[gnu::always_inline]] inline int32_t stack_depth() {
    return stack_depth_setting.load(std::memory_order_relaxed);
}

// Fills `stack` with up to stack_depth() frames of the caller, the frames inside qv left out;
// depth 0 when stacks are off, when the walk finds nothing outside qv, and when it is called
// again on a thread that is already capturing.
void capture_stack_slow(CallStack *stack);

[[gnu::always_inline]] inline void capture_stack(CallStack *stack) {
    stack->depth = 0;
    stack->note = nullptr;
    if (stack_depth() != 0) [[unlikely]] {
        capture_stack_slow(stack);
    }
}

// The verify mode: while on, every stack the fast walk captures is walked by libunwind too and
// the two compared, and every stack the depot finds through a walk's note is compared with the
// frames captured; for tests. The counts are the process's since it started.
extern constinit std::atomic<bool> unwind_verify;
void set_unwind_verify(bool on);
struct UnwindVerifyCounts {
    uint64_t compared;
    uint64_t differing;
    uint64_t unwinder_only; // the fast walk gave up, libunwind walked alone
};
UnwindVerifyCounts unwind_verify_counts();

// The unwinder has locks of its own, which a forked child must not inherit held by a thread it
// does not have: every opening and walk holds this lock shared, and a fork takes it exclusively
// (after the manager's lock: a block made under that lock captures under it), so that none is
// under way at that moment. Writers come first, so that a fork is not held off by a stream of
// walks. While the process has never had a second thread, no other thread can fork in the middle
// of a walk, and the walk does without the lock.
extern pthread_rwlock_t walk_lock;

// Set while this thread opens the unwinder or walks its stack: the loader and the unwinder are
// at work for qv then, and whatever they allocate is none of the program's.
[[gnu::tls_model("initial-exec")]] extern thread_local bool unwinder_here;

// While one lives, this thread opens the unwinder, walks its stack or loads libraries on qv's
// behalf (the symbolizer's libdw and its inflaters): a fork waits until it ends (the walk lock,
// held shared; a process that has never had a second thread needs none), so that no child
// inherits a walk or a loading half done (the loader's lock held, a once in progress that would
// never end), and what the loader and the unwinder allocate meanwhile is served as qv's own.
// Must not be nested on one thread while another may fork.
class [[nodiscard]] UnwinderAtWork {
  public:
    UnwinderAtWork() noexcept
        : held_(!single_threaded() && pthread_rwlock_rdlock(&walk_lock) == 0),
          was_at_work_(unwinder_here) {
        unwinder_here = true;
    }
    ~UnwinderAtWork() {
        unwinder_here = was_at_work_;
        if (held_) {
            pthread_rwlock_unlock(&walk_lock);
        }
    }
    UnwinderAtWork(const UnwinderAtWork &) = delete;
    UnwinderAtWork &operator=(const UnwinderAtWork &) = delete;

  private:
    bool held_; // a failed lock still lets the work go on, unprotected from a fork
    bool was_at_work_;
};

// While one lives, blocks linked by its thread record no stack: what a report allocates for its
// own use (the symbols it reads) is none of the program's, and walking the stack would then run
// under the manager's lock.
class [[nodiscard]] CaptureSuspended {
  public:
    CaptureSuspended() noexcept;
    ~CaptureSuspended();
    CaptureSuspended(const CaptureSuspended &) = delete;
    CaptureSuspended &operator=(const CaptureSuspended &) = delete;

  private:
    bool was_suspended_;
};

// Walks the calling thread's frames outwards, the unwinder opened if need be, and answers the
// stack pointer of the first frame whose code address `accept` takes (its frame and its callers'
// lie from there up); 0 when none does or the unwinder cannot be had. Allocates nothing through
// qv's capture; not to be called under the manager lock (the unwinder is foreign code).
uintptr_t frame_stack_pointer(bool (*accept)(uintptr_t code));

// Whether a code address lies in qv's own code (as capture leaves it out of stacks); known once
// the unwinder is open (frame_stack_pointer opens it).
bool in_qv_code(uintptr_t code);

} // namespace qv::detail

#endif
