// Interned call stacks (see depot.hpp): an array of stack records and an open-addressing hash table
// from stack contents to ids (support/), so that identical stacks are stored once, both in
// anonymous mappings grown by doubling. A record lives while a block or a caller holds a reference
// to it, and a while after its last one goes (kKeptReleased). Every operation runs under the
// caller's lock (the manager's); this file knows nothing of that lock.
#include "stacks/depot.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "support/grow_array.hpp"
#include "support/hash.hpp"
#include "support/open_table.hpp"

namespace {

using qv::detail::CallStack;
using qv::detail::GrowArray;
using qv::detail::kMaxStackDepth;
using qv::detail::MappedMemory;
using qv::detail::OpenTable;
using qv::detail::StackId;

// --- stack records ----------------------------------------------------------------------------

// A stored stack. A free record holds no references, has a depth of 0 and chains to the next free
// one; a kept one may hold no references either. Its generation moves on each time it is freed, so
// that a note of (id, generation) names this very stack for as long as the note's generation is the
// record's.
struct StackRecord {
    uint64_t hash;
    uint32_t references;
    int32_t depth;
    StackId next_free;
    uint32_t generation;
    uint32_t released_as; // the release that left it without references, while it is kept
    void *frames[kMaxStackDepth];
};

// Records by id; id 0 is never used, so the array's first record is a placeholder. Never given
// back: a block may be released by the last finaliser.
constinit GrowArray<StackRecord, MappedMemory> records{}; // guarded by the table's lock
constinit size_t records_used = 1;                        // guarded by the table's lock
constinit StackId first_free_record = 0;                  // guarded by the table's lock

// Record ids by content hash; 0 marks an empty slot.
constinit OpenTable<StackId, MappedMemory> by_content{}; // guarded by the table's lock
constexpr size_t kLeastSlots = 256;

uint64_t content_hash(StackId id) {
    return records[id].hash;
}

// One multiply per frame, none waiting for another: each frame is spread by its own product
// (seeded by its position, so that the same frames in another order hash apart) and the products
// are summed, then the sum mixed once. Frames are code addresses, already far apart in their low
// bits; equal hashes are always confirmed frame by frame.
uint64_t hash_frames(const void *const *frames, int32_t depth) {
    constexpr uint64_t kSpread = 0xC2B2AE3D27D4EB4FULL;
    uint64_t sum = static_cast<uint32_t>(depth);
    uint64_t seed = qv::detail::kHashStep;
    for (int32_t i = 0; i < depth; ++i) {
        uint64_t frame = reinterpret_cast<uintptr_t>(frames[i]);
        sum += (frame ^ seed) * kSpread;
        seed += qv::detail::kHashStep;
    }
    return qv::detail::hash_finish(sum);
}

void erase_content(StackId id) {
    StackId *slot = by_content.find(records[id].hash, [id](StackId held) { return held == id; });
    if (slot != nullptr && *slot == id) {
        by_content.erase(slot, content_hash);
    }
}

StackId new_record() {
    if (first_free_record != 0) {
        StackId id = first_free_record;
        first_free_record = records[id].next_free;
        return id;
    }
    if (!records.reserve(records_used + 1)) {
        return 0;
    }
    if (records_used > qv::detail::kStackIdMask) {
        return 0; // the header's field has no room for a larger id
    }
    return static_cast<StackId>(records_used++);
}

// A stack that loses its last reference stays stored, unreferenced, until this many more have
// lost theirs: a program that frees a block and soon makes another at the same call stack (a
// temporary, made again and again) finds its stack still stored, by the walk's note, instead of
// storing it afresh each time. A block that takes the stack again meanwhile keeps it.
constexpr uint32_t kKeptReleased = qv::detail::kReleasedStacksKept;
static_assert((kKeptReleased & (kKeptReleased - 1)) == 0, "a power of two");

struct Released {
    StackId id;
    uint32_t release;
};
constinit Released released[kKeptReleased]{}; // guarded by the table's lock, a ring
constinit uint32_t releases = 0;              // guarded by the table's lock

void free_record(StackId id) {
    erase_content(id);
    StackRecord &record = records[id];
    record.depth = 0;
    ++record.generation;
    record.next_free = first_free_record;
    first_free_record = id;
}

// The stack's record, found by its frames or made; 0 when no memory can be had.
StackId intern_frames(const CallStack &stack) {
    uint64_t hash = hash_frames(stack.frames, stack.depth);
    StackId *slot = by_content.find(hash, [&](StackId id) {
        const StackRecord &record = records[id];
        return record.hash == hash && record.depth == stack.depth &&
               std::equal(stack.frames, stack.frames + stack.depth, record.frames);
    });
    if (slot != nullptr && *slot != 0) {
        ++records[*slot].references;
        return *slot;
    }
    if (!by_content.make_room(content_hash, kLeastSlots) ||
        (slot = by_content.find_empty(hash)) == nullptr) {
        return 0;
    }
    StackId id = new_record();
    if (id == 0) {
        return 0;
    }
    StackRecord &record = records[id];
    record.hash = hash;
    record.references = 1;
    record.depth = stack.depth;
    record.next_free = 0;
    std::copy_n(stack.frames, stack.depth, record.frames);
    *slot = id;
    by_content.filled();
    return id;
}

} // namespace

namespace qv::detail {

constinit std::atomic<uint64_t> stacks_noted_wrong{0};

StackId intern_stack(const CallStack &stack) {
    if (stack.depth <= 0) {
        return 0;
    }
    // The walk's note of the stack its frames were stored as the last time it gave them.
    uint64_t *const valid = qv::detail::valid_note(stack);
    if (valid != nullptr) {
        const uint64_t note = *valid;
        const auto noted = static_cast<StackId>(note >> 32);
        if (noted != 0 && noted < records_used) {
            StackRecord &record = records[noted];
            // A free record's depth is 0; a kept one may have no reference.
            if (record.generation == static_cast<uint32_t>(note) && record.depth == stack.depth) {
                if (qv::detail::unwind_verify.load(std::memory_order_relaxed) &&
                    !std::equal(stack.frames, stack.frames + stack.depth, record.frames)) {
                    qv::detail::stacks_noted_wrong.fetch_add(1, std::memory_order_relaxed);
                }
                ++record.references;
                return noted;
            }
        }
    }
    StackId id = intern_frames(stack);
    if (valid != nullptr && id != 0) {
        *valid = uint64_t{id} << 32 | records[id].generation;
    }
    return id;
}

void release_stack(StackId id) {
    if (id == 0) {
        return;
    }
    StackRecord &record = records[id];
    if (--record.references != 0) {
        return;
    }
    // The release this many before makes way: its stack is freed unless a block took it again
    // (or it is this very stack, taken and released again since).
    const uint32_t release = ++releases;
    Released &oldest = released[release & (kKeptReleased - 1)];
    if (oldest.id != 0 && oldest.id != id && records[oldest.id].references == 0 &&
        records[oldest.id].released_as == oldest.release) {
        free_record(oldest.id);
    }
    oldest = Released{id, release};
    record.released_as = release;
}

StackId retain_stack(StackId id) {
    if (id == 0 || id >= records_used || records[id].depth == 0) {
        return 0;
    }
    ++records[id].references;
    return id;
}

int32_t stack_frames(StackId id, void **frames, int32_t capacity) {
    if (id == 0 || capacity <= 0) {
        return 0;
    }
    const StackRecord &record = records[id];
    int32_t count = std::min(record.depth, capacity);
    std::copy_n(record.frames, count, frames);
    return count;
}

} // namespace qv::detail
