// Private header of qv, not installed.
// The registry in shards: where it is on (the replacement of malloc by default, a linked program
// with QV_SHARDS=1), each thread links its blocks into a shard of its own (a list between two
// sentinels, a recursive mutex, counters), so that threads that allocate at once take no lock in
// common. The manager's own list (head and tail of the manager object, under its mutex) is
// source 0 of the same registry: in shard mode it holds the markers, and a block only where its
// link could take no shard's lock. Every link draws a sequence number, from a batch its shard
// took of one process-wide count, and writes it behind the block's guard bytes; the walks merge
// the sources by it, so that they see one registry in link order. A block names its shard in the
// high byte of its header's stack field (stacks/depot.hpp), so that a release on any thread
// locks the right one without a search.
//
// Locking: a shard's list, counters and batch are guarded by its mutex. The lock order is the
// manager mutex, then the shards' mutexes in index order, then the depot's (which guards the
// stack depot in shard mode, where no manager mutex is held around a link); a link or unlink
// takes its shard's mutex alone (and the depot's inside it, with stacks on), a walk all of them
// in that order (ManagerLock). The pool of shards is guarded by the manager's mutex, so that no
// shard is made or handed out while a walk holds the shards.
#ifndef QV_INTERNAL_MANAGER_SHARDS_HPP
#define QV_INTERNAL_MANAGER_SHARDS_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <threads.h>

#include "qv_memory.h"
#include "stacks/depot.hpp"
#include "support/lock_scope.hpp"

namespace qv::detail {

// Sources of the registry: 0 is the manager's own list, 1 .. kShardCount - 1 the shards. More
// threads than shards at once share them.
// ThreadSanitizer follows at most 64 mutexes held by one thread, and a walk holds them all.
#ifdef QV_INTERNAL_TSAN
inline constexpr uint32_t kShardCount = 32;
#else
inline constexpr uint32_t kShardCount = 128;
#endif
static_assert(kShardCount <= (1U << (32 - kShardShift)), "a shard's index fits the header byte");

// Sequence numbers a shard takes at once from the process-wide count.
inline constexpr uint64_t kSequenceBatch = 256;

struct alignas(64) Shard {
    mtx_t mutex;
    uint32_t named;     // the header's stack field of a block of this shard that has no stack
    QvMemoryEntry head; // sentinels: head.next is the shard's oldest live block
    QvMemoryEntry tail;
    uint64_t next_sequence; // guarded by the mutex: the batch is [next_sequence, sequence_end)
    uint64_t sequence_end;
    int64_t live_blocks; // guarded by the mutex, as the rest of the counters
    int64_t live_bytes;
    int64_t peak_blocks;
    int64_t peak_bytes;
    int64_t unlinks; // its links are its live blocks and its unlinks: one step less a link
};

// Set by the first use, before any block is linked, and never changed after.
extern constinit std::atomic<bool> sharded_registry;

[[gnu::always_inline]] inline bool registry_sharded() {
    return sharded_registry.load(std::memory_order_relaxed);
}

// The room behind a block's guard bytes that holds its sequence number: asked of the platform
// with every block while the registry is sharded, and until the first use has settled whether
// it is (a block placed before then may be linked in shard mode).
inline constexpr size_t kSequenceSize = sizeof(uint64_t);
extern constinit std::atomic<size_t> sequence_room;

[[gnu::always_inline]] inline size_t block_room() {
    return sequence_room.load(std::memory_order_relaxed);
}

// The block's sequence number, written by its link behind its guard bytes.
[[gnu::always_inline]] inline uint64_t sequence_of(const QvMemoryEntry *entry) {
    uint64_t sequence = 0;
    std::memcpy(&sequence, entry->data + entry->size + sizeof(uint64_t), sizeof sequence);
    return sequence;
}

[[gnu::always_inline]] inline void write_sequence(QvMemoryEntry *entry, uint64_t sequence) {
    std::memcpy(entry->data + entry->size + sizeof(uint64_t), &sequence, sizeof sequence);
}

extern Shard shard_table[kShardCount];

// The calling thread's shard, or null before its first link in shard mode.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local Shard *own_shard;

// Hands the calling thread a shard (a free one, a new one, or one shared with another thread),
// under the manager's mutex; null when none can be had (a shard's mutex cannot be set up, the
// thread is inside a walk's hold): its blocks then go to the manager's list.
[[gnu::cold, gnu::noinline]] Shard *take_shard();

[[gnu::always_inline]] inline Shard *shard_of_thread() {
    Shard *shard = own_shard;
    if (shard == nullptr) [[unlikely]] {
        shard = take_shard();
    }
    return shard;
}

inline uint32_t index_of(const Shard *shard) {
    return static_cast<uint32_t>(shard - shard_table);
}

// The shard a linked block stands in: null for the manager's list (and for a header whose byte
// names no shard that exists, which only a damaged header can show).
extern constinit std::atomic<uint32_t> shards_made; // shards 1 .. shards_made - 1 are set up

[[gnu::always_inline]] inline Shard *shard_of_block(const QvMemoryEntry *entry) {
    uint32_t index = stack_field(entry) >> kShardShift;
    if (index == 0 || index >= shards_made.load(std::memory_order_acquire)) [[unlikely]] {
        return nullptr;
    }
    return &shard_table[index];
}

// Refills a shard's batch from the process-wide count.
[[gnu::cold]] void refill_sequence(Shard *shard);

// A shard's mutex guards only qv's own code at a link or unlink (see OnlyQvCodeInside).
[[gnu::always_inline]] inline OnlyQvCodeInside shard_code_only(Shard *shard) {
    return OnlyQvCodeInside{&shard->mutex};
}

// The steps of a counted link under the shard's mutex: at the end of the shard's list, with a
// sequence number, the shard named in the header and no stack.
[[gnu::always_inline]] inline void link_in_shard(Shard *shard, QvMemoryEntry *entry) {
    if (shard->next_sequence == shard->sequence_end) [[unlikely]] {
        refill_sequence(shard);
    }
    write_sequence(entry, shard->next_sequence++);
    QvMemoryEntry *last = shard->tail.prev;
    entry->next = &shard->tail;
    entry->prev = last;
    last->next = entry;
    shard->tail.prev = entry;
    set_stack_field(entry, shard->named);
    int64_t blocks = ++shard->live_blocks;
    int64_t bytes = shard->live_bytes += entry->size;
    shard->peak_blocks = blocks > shard->peak_blocks ? blocks : shard->peak_blocks;
    shard->peak_bytes = bytes > shard->peak_bytes ? bytes : shard->peak_bytes;
}

// The steps of a counted unlink under the shard's mutex; the entry's own links stay as they were,
// and so does its stack.
[[gnu::always_inline]] inline void unlink_in_shard(Shard *shard, QvMemoryEntry *entry) {
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    ++shard->unlinks;
    --shard->live_blocks;
    shard->live_bytes -= entry->size;
}

// The depot's own mutex, held around every depot operation in shard mode; in the one list the
// manager's lock guards the depot and this takes nothing.
extern mtx_t depot_mutex;

class [[nodiscard]] DepotScope {
  public:
    [[gnu::always_inline]] DepotScope() noexcept {
        if (registry_sharded()) {
            guard_ = lock_guard_init(&depot_mutex, &inline_tid_);
        }
    }
    [[gnu::always_inline]] ~DepotScope() { lock_guard_release(&guard_, inline_tid_); }
    DepotScope(const DepotScope &) = delete;
    DepotScope &operator=(const DepotScope &) = delete;

  private:
    int inline_tid_ = 0;
    mtx_t *guard_ = nullptr;
};

// Sets the shards up at the first use, when the settings ask for them: the depot's mutex, the
// first shard (the first use's thread's), the thread-end key. False, leaving the registry in one
// list, when any of it cannot be had. Before any block is linked.
bool start_shards();

// The shards that exist; a walk holds all their mutexes, and none is made while it does.
inline uint32_t shard_count() {
    return shards_made.load(std::memory_order_acquire);
}

// Takes every shard's mutex in index order, then the depot's; false, holding none, when one of
// them cannot be taken. Answers how many shards it holds in *held (for release_all_shards).
bool lock_all_shards(uint32_t *held);
void release_all_shards(uint32_t held);

// Under every lock (ManagerLock): makes every shard take a fresh batch at its next link, so that
// whatever is linked from now on draws a number above what the count has handed out so far, and
// answers that number.
uint64_t close_batches();

// The same in a forked child's handler, where the one thread left needs no lock for it.
void close_batches_alone();

// Under every lock: one number of the count for a marker or a link in the manager's list.
uint64_t draw_sequence();

// A marker's number in shard mode, kept in its `file` field, which markers do not use.
void set_marker_sequence(QvMemoryEntry *marker, uint64_t sequence);
uint64_t marker_sequence(const QvMemoryEntry *marker);

// Visits, under every lock, the live blocks whose number lies in (lower, upper) in the order of
// their numbers, each source from where the walk stands after the block last shown, so that a
// visitor may release or link any other block; blocks linked into the walking thread's shard
// meanwhile are reached while their numbers lie below `upper`. Markers are passed over.
void merged_walk(uint64_t lower, uint64_t upper, bool (*visit)(QvMemoryEntry *, void *),
                 void *user_data);

// The counters of every source summed, under every lock; each peak is the sum of the sources'
// own peaks, so at least the process's.
void sum_shard_counters(int64_t *live_blocks, int64_t *live_bytes, int64_t *peak_blocks,
                        int64_t *peak_bytes, int64_t *links, int64_t *unlinks);

// A resize refused after the old block was unlinked from `from` and linked again elsewhere
// counts neither: the unlink is taken back, under the shard's mutex, which takes back the link
// too (a shard's links are its live blocks and its unlinks).
void uncount_relink(Shard *from);

// fork(): every shard's mutex and the depot's are held across it (after the manager's), set up
// afresh in the child, where only the forking thread's shard stays taken.
void shards_fork_prepare();
void shards_fork_parent();
void shards_fork_child();

} // namespace qv::detail

#endif
