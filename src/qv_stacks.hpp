// Private to the library: optional call stacks of live blocks. Capture walks the calling thread's
// stack with libunwind's local unwinder and leaves out the leading frames that lie in qv's own
// code; the side table keeps each block's frames, keyed by an opaque address, in memory mapped
// from the kernel (never a tracked block, never the allocator a replacement layer serves).
//
// Locking: capture takes no lock and may run on any thread. Every table operation must be called
// with the one lock that guards the table held by the caller (the manager's); this module knows
// nothing of that lock nor of the manager. Identical stacks are stored once and counted.
#ifndef QV_STACKS_HPP
#define QV_STACKS_HPP

#include <atomic>
#include <cstdint>

namespace qv::detail {

inline constexpr int32_t kMaxStackDepth = 32;

// Frames as captured: return addresses, innermost first.
struct CallStack {
    int32_t depth;
    void *frames[kMaxStackDepth];
};

// One stored stack, shared by every block that was linked with the same frames; 0 is none.
using StackId = uint32_t;

extern constinit std::atomic<int32_t> stack_depth_setting;
extern constinit int64_t attached_stacks; // guarded by the table's lock

// Frames recorded for blocks linked from now on, clamped to 0 (off) .. kMaxStackDepth.
void set_stack_depth(int32_t depth);

[[gnu::always_inline]] inline int32_t stack_depth() {
    return stack_depth_setting.load(std::memory_order_relaxed);
}

// Fills `stack` with up to stack_depth() frames of the caller, the frames inside qv left out;
// depth 0 when stacks are off, when the walk finds nothing outside qv, and when it is called
// again on a thread that is already capturing.
void capture_stack_slow(CallStack *stack);

[[gnu::always_inline]] inline void capture_stack(CallStack *stack) {
    stack->depth = 0;
    if (stack_depth() != 0) [[unlikely]] {
        capture_stack_slow(stack);
    }
}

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

// Stores a captured stack (or finds it stored already) and takes a reference to it. 0 when the
// stack is empty or no memory can be had for it; nothing changes then.
StackId intern_stack(const CallStack &stack);

// Drops a reference taken by intern_stack or handed over by detach_stack; 0 is ignored.
void release_stack(StackId id);

// Keys `key` to `id`, the table taking over the caller's reference; a key already present gives
// up its old stack. False, with the reference released, when no memory can be had.
bool attach_stack(const void *key, StackId id);

// Removes `key` and hands its reference to the caller; 0 when the key has no stack.
StackId detach_stack_slow(const void *key);

[[gnu::always_inline]] inline StackId detach_stack(const void *key) {
    return attached_stacks == 0 ? 0 : detach_stack_slow(key);
}

// The stack keyed to `key`, its reference staying with the table; 0 when none.
StackId stack_of(const void *key);

// Copies up to `capacity` frames of a stored stack; how many were copied.
int32_t stack_frames(StackId id, void **frames, int32_t capacity);

} // namespace qv::detail

#endif
