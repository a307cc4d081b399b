// Private header of qv, not installed.
// The depot of interned call stacks, and the field of a block's header that
// names its stack. Stacks live in memory mapped from the kernel (never a tracked block, never
// the allocator a replacement layer serves); identical stacks are stored once and counted.
//
// Locking: every operation must be called with the one lock that guards the table held by the
// caller (the manager's); this module knows nothing of that lock nor of the manager.
#ifndef QV_INTERNAL_STACKS_DEPOT_HPP
#define QV_INTERNAL_STACKS_DEPOT_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qv_memory.h"
#include "stacks/capture.hpp"

namespace qv::detail {

// One stored stack, shared by every block that was linked with the same frames; 0 is none.
using StackId = uint32_t;

// Stores a captured stack (or finds it stored already) and takes a reference to it. 0 when the
// stack is empty or no memory can be had for it; nothing changes then.
StackId intern_stack(const CallStack &stack);

// For the verify mode: the stacks found through their walk's note that differ from the frames
// captured.
extern constinit std::atomic<uint64_t> stacks_noted_wrong;

// Drops a reference taken by intern_stack or handed over by detach_stack; 0 is ignored. A stack
// left without references stays stored until this many more have been left so.
void release_stack(StackId id);
inline constexpr uint32_t kReleasedStacksKept = 4096;

// A block's stack is kept in its own header, in the four bytes between `line` and `prev` that the
// public layout leaves as padding: its low 24 bits the stack, 0 for none, otherwise a reference
// the block holds; its high byte is the registry's (which shard holds the block, 0 in the one
// list), left alone here. Reading it costs nothing beyond the header the link or unlink touches
// anyway. The default link clears it, so that a header its caller wrote never hands the depot a
// stray id.
inline constexpr size_t kStackIdOffset = offsetof(QvMemoryEntry, line) + sizeof(int32_t);
static_assert(kStackIdOffset + sizeof(StackId) == offsetof(QvMemoryEntry, prev),
              "the stack id fills the header's padding exactly");
inline constexpr StackId kStackIdMask = 0x00FFFFFFu;
inline constexpr unsigned kShardShift = 24;

[[gnu::always_inline]] inline uint32_t stack_field(const QvMemoryEntry *entry) {
    uint32_t field = 0;
    std::memcpy(&field, reinterpret_cast<const unsigned char *>(entry) + kStackIdOffset,
                sizeof field);
    return field;
}

[[gnu::always_inline]] inline void set_stack_field(QvMemoryEntry *entry, uint32_t field) {
    std::memcpy(reinterpret_cast<unsigned char *>(entry) + kStackIdOffset, &field, sizeof field);
}

// The stack of `entry`, its reference staying with the block; 0 when none.
[[gnu::always_inline]] inline StackId stack_of(const QvMemoryEntry *entry) {
    return stack_field(entry) & kStackIdMask;
}

// Clears the whole field: no stack, and the registry's byte 0.
[[gnu::always_inline]] inline void clear_stack(QvMemoryEntry *entry) {
    set_stack_field(entry, 0);
}

// Gives `entry` the stack `id`, the block taking over the caller's reference; a stack the block
// had before is released.
inline void attach_stack(QvMemoryEntry *entry, StackId id) {
    uint32_t field = stack_field(entry);
    if (StackId old = field & kStackIdMask; old != 0) {
        release_stack(old);
    }
    set_stack_field(entry, (field & ~kStackIdMask) | id);
}

// Takes the stack from `entry`, handing its reference to the caller; 0 when it has none.
[[gnu::always_inline]] inline StackId detach_stack(QvMemoryEntry *entry) {
    uint32_t field = stack_field(entry);
    set_stack_field(entry, field & ~kStackIdMask);
    return field & kStackIdMask;
}

// Takes one more reference to a stored stack, or to one whose last reference was dropped and that
// is still stored: `id` again, or 0 (and no reference) when 0 or a stack no longer stored.
StackId retain_stack(StackId id);

// Copies up to `capacity` frames of a stored stack; how many were copied.
int32_t stack_frames(StackId id, void **frames, int32_t capacity);

} // namespace qv::detail

#endif
