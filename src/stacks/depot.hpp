// Private header of qv, not installed.
// The depot of interned call stacks, and the side table that keys each
// block to its stack. Stacks live in memory mapped from the kernel (never a tracked block, never
// the allocator a replacement layer serves); identical stacks are stored once and counted.
//
// Locking: every operation must be called with the one lock that guards the table held by the
// caller (the manager's); this module knows nothing of that lock nor of the manager.
#ifndef QV_INTERNAL_STACKS_DEPOT_HPP
#define QV_INTERNAL_STACKS_DEPOT_HPP

#include <cstdint>

#include "stacks/capture.hpp"

namespace qv::detail {

// One stored stack, shared by every block that was linked with the same frames; 0 is none.
using StackId = uint32_t;

extern constinit int64_t attached_stacks; // guarded by the table's lock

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
