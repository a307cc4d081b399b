// Interned call stacks (see depot.hpp): an array of stack records and an open-addressing hash table
// from stack contents to ids, so that identical stacks are stored once, both in anonymous mappings
// grown by doubling. A record lives while a block or a caller holds a reference to it, and a
// while after its last one goes (kKeptReleased). Every operation runs under the caller's lock
// (the manager's); this file knows nothing of that lock.
#include "stacks/depot.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <sys/mman.h>

namespace {

using qv::detail::CallStack;
using qv::detail::kMaxStackDepth;
using qv::detail::StackId;

// --- memory -----------------------------------------------------------------------------------

void *map_zeroed(size_t bytes) {
    void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void unmap(void *memory, size_t bytes) {
    if (memory != nullptr) {
        munmap(memory, bytes);
    }
}

uint64_t mix(uint64_t value) {
    value ^= value >> 33;
    value *= 0xFF51AFD7ED558CCDULL;
    value ^= value >> 33;
    value *= 0xC4CEB9FE1A85EC53ULL;
    value ^= value >> 33;
    return value;
}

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

// Records by id; id 0 is never used, so the array's first record is a placeholder.
constinit StackRecord *records = nullptr; // guarded by the table's lock
constinit size_t record_capacity = 0;     // guarded by the table's lock
constinit size_t records_used = 1;        // guarded by the table's lock
constinit StackId first_free_record = 0;  // guarded by the table's lock

// Open-addressing table of record ids by content hash; 0 marks an empty slot.
constinit StackId *by_content = nullptr; // guarded by the table's lock
constinit size_t content_slots = 0;      // guarded by the table's lock, a power of two or 0
constinit size_t contents = 0;           // guarded by the table's lock

// One multiply per frame, none waiting for another: each frame is spread by its own product
// (seeded by its position, so that the same frames in another order hash apart) and the products
// are summed, then the sum mixed once. Frames are code addresses, already far apart in their low
// bits; equal hashes are always confirmed frame by frame.
uint64_t hash_frames(const void *const *frames, int32_t depth) {
    constexpr uint64_t kStep = 0x9E3779B97F4A7C15ULL;
    constexpr uint64_t kSpread = 0xC2B2AE3D27D4EB4FULL;
    uint64_t sum = static_cast<uint32_t>(depth);
    uint64_t seed = kStep;
    for (int32_t i = 0; i < depth; ++i) {
        uint64_t frame = reinterpret_cast<uintptr_t>(frames[i]);
        sum += (frame ^ seed) * kSpread;
        seed += kStep;
    }
    return mix(sum);
}

size_t content_home(uint64_t hash) {
    return static_cast<size_t>(hash) & (content_slots - 1);
}

// Linear probing; deletion shifts the following run back, so that no slot is ever a tombstone.
bool grow_contents() {
    size_t slots = content_slots == 0 ? 256 : content_slots * 2;
    auto *table = static_cast<StackId *>(map_zeroed(slots * sizeof(StackId)));
    if (table == nullptr) {
        return false;
    }
    StackId *old = by_content;
    size_t old_slots = content_slots;
    by_content = table;
    content_slots = slots;
    for (size_t i = 0; i < old_slots; ++i) {
        if (old[i] != 0) {
            size_t slot = content_home(records[old[i]].hash);
            while (by_content[slot] != 0) {
                slot = (slot + 1) & (content_slots - 1);
            }
            by_content[slot] = old[i];
        }
    }
    unmap(old, old_slots * sizeof(StackId));
    return true;
}

// Every probe sequence meets an empty slot, the table being at most half full; each walk below
// is bounded all the same by the table's size, so that a table that has lost its empty slots (a
// fault of this file) makes a stack not found or not stored rather than a loop without end under
// the caller's lock.
void erase_content(StackId id) {
    size_t mask = content_slots - 1;
    size_t slot = content_home(records[id].hash);
    for (size_t probes = 0; by_content[slot] != id; slot = (slot + 1) & mask) {
        if (by_content[slot] == 0 || ++probes == content_slots) {
            return; // not stored: nothing to take out
        }
    }
    size_t hole = slot;
    for (size_t next = (hole + 1) & mask, probes = 1;
         by_content[next] != 0 && probes < content_slots; next = (next + 1) & mask, ++probes) {
        size_t home = content_home(records[by_content[next]].hash);
        // The entry at `next` may fill the hole unless its home lies cyclically in (hole, next].
        if (((next - home) & mask) >= ((next - hole) & mask)) {
            by_content[hole] = by_content[next];
            hole = next;
        }
    }
    by_content[hole] = 0;
    --contents;
}

bool grow_records() {
    size_t capacity = record_capacity == 0 ? 64 : record_capacity * 2;
    void *memory = records == nullptr ? map_zeroed(capacity * sizeof(StackRecord))
                                      : mremap(records, record_capacity * sizeof(StackRecord),
                                               capacity * sizeof(StackRecord), MREMAP_MAYMOVE);
    if (memory == nullptr || memory == MAP_FAILED) {
        return false;
    }
    records = static_cast<StackRecord *>(memory);
    record_capacity = capacity;
    return true;
}

StackId new_record() {
    if (first_free_record != 0) {
        StackId id = first_free_record;
        first_free_record = records[id].next_free;
        return id;
    }
    if (records_used >= record_capacity && !grow_records()) {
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
    if (content_slots != 0) {
        size_t slot = content_home(hash);
        for (size_t probes = 0; by_content[slot] != 0 && probes < content_slots;
             slot = (slot + 1) & (content_slots - 1), ++probes) {
            StackRecord &record = records[by_content[slot]];
            if (record.hash == hash && record.depth == stack.depth &&
                std::equal(stack.frames, stack.frames + stack.depth, record.frames)) {
                ++record.references;
                return by_content[slot];
            }
        }
    }
    if ((contents + 1) * 2 > content_slots && !grow_contents()) {
        return 0;
    }
    size_t slot = content_home(hash);
    for (size_t probes = 0; by_content[slot] != 0; slot = (slot + 1) & (content_slots - 1)) {
        if (++probes == content_slots) {
            return 0;
        }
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
    by_content[slot] = id;
    ++contents;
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
