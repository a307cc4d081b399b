// The registry in shards (see shards.hpp): the pool of shards and its hand-out to threads, the
// batches of sequence numbers, the locks a walk takes, the merged walk, the summed counters and
// the fork handlers' part. Locking: as shards.hpp says; the pool is guarded by the manager's mutex,
// and nothing here allocates or calls foreign code under any lock.
#include "manager/shards.hpp"

#include <pthread.h>
#include <unistd.h>

#include "manager/registry.hpp"

namespace qv::detail {

constinit std::atomic<bool> sharded_registry{false};
constinit std::atomic<size_t> sequence_room{kSequenceSize};
constinit std::atomic<uint32_t> shards_made{1};
Shard shard_table[kShardCount]{};
mtx_t depot_mutex{};
[[gnu::tls_model("initial-exec")]] constinit thread_local Shard *own_shard = nullptr;

namespace {

// How many sources this thread's walks hold (1: the manager's list alone), and how deep its holds
// nest. No shard is made while any thread holds the manager's mutex but the holder itself, and
// it makes none while it walks: every hold of a walk takes the same shards.
[[gnu::tls_model("initial-exec")]] constinit thread_local uint32_t held_sources = 1;
[[gnu::tls_model("initial-exec")]] constinit thread_local uint32_t hold_depth = 0;

// The process-wide count the batches are taken of; 0 is no block's number.
constinit std::atomic<uint64_t> sequence_count{1};

// Guarded by the manager's mutex: the shards no thread holds as its own, a stack of indices; and
// which shard a thread that finds none free is given to share.
constinit uint32_t free_shards[kShardCount]{};
constinit uint32_t free_count = 0;
constinit uint32_t next_shared = 1;
constinit bool taken[kShardCount]{};

pthread_key_t ending_key;

// The manager's list, walked as source 0.
QvMemoryEntry *head_of(uint32_t source) {
    return source == 0 ? &mmgr.head : &shard_table[source].head;
}

QvMemoryEntry *tail_of(uint32_t source) {
    return source == 0 ? &mmgr.tail : &shard_table[source].tail;
}

void make_empty(Shard *shard) {
    shard->head = deleted_entry(nullptr, &shard->tail);
    shard->tail = deleted_entry(&shard->head, nullptr);
    shard->next_sequence = 0;
    shard->sequence_end = 0;
}

// Under the manager's mutex (or by the first use, before anything is linked). A shard is set up
// once and kept: its blocks outlive its threads.
Shard *make_shard() {
    uint32_t index = shards_made.load(std::memory_order_relaxed);
    if (index >= kShardCount) {
        return nullptr;
    }
    Shard *shard = &shard_table[index];
    if (mtx_init(&shard->mutex, mtx_plain | mtx_recursive) != thrd_success) {
        return nullptr;
    }
    make_empty(shard);
    shard->named = index << kShardShift;
    shards_made.store(index + 1, std::memory_order_release);
    return shard;
}

// The thread's shard goes back to the pool as the thread ends; should the thread link again
// (a later destructor), it keeps using it, shared with whoever takes it next.
void thread_ending(void *shard) {
    LockScope manager(mmgr.mutex);
    uint32_t index = index_of(static_cast<Shard *>(shard));
    if (manager.held() && taken[index]) { // else it stays taken: unused, never wrong
        taken[index] = false;
        free_shards[free_count++] = index;
    }
}

// Under the manager's mutex, which guards the pool: a walk's hold then sees no shard appear, so a
// nested hold, which already has the depot's mutex, never takes a shard's
// after it, where a thread that links into a new shard takes its shard's and then the depot's.
// A thread that walks with no shard of its own is handed none until it is done. *own: the
// shard is the thread's alone, not shared.
Shard *hand_out_shard(bool *own) {
    LockScope manager(mmgr.mutex);
    if (!manager.held() || hold_depth != 0) {
        return nullptr;
    }
    Shard *shard = nullptr;
    if (free_count != 0) {
        shard = &shard_table[free_shards[--free_count]];
    } else {
        shard = make_shard();
        if (shard == nullptr) {
            uint32_t made = shards_made.load(std::memory_order_relaxed);
            if (made > 1) {
                next_shared = next_shared + 1 < made ? next_shared + 1 : 1;
                shard = &shard_table[next_shared];
            }
        }
    }
    *own = shard != nullptr && !taken[index_of(shard)];
    if (*own) {
        taken[index_of(shard)] = true;
    }
    return shard;
}

} // namespace

Shard *take_shard() {
    bool own = false;
    Shard *shard = hand_out_shard(&own);
    if (shard == nullptr) {
        return nullptr;
    }
    own_shard = shard; // before the key, which may allocate and so link
    if (own) {
        pthread_setspecific(ending_key, shard);
    }
    return shard;
}

void refill_sequence(Shard *shard) {
    shard->next_sequence = sequence_count.fetch_add(kSequenceBatch, std::memory_order_relaxed);
    shard->sequence_end = shard->next_sequence + kSequenceBatch;
}

bool start_shards() {
    if (mtx_init(&depot_mutex, mtx_plain | mtx_recursive) != thrd_success) {
        return false;
    }
    if (pthread_key_create(&ending_key, thread_ending) != 0) {
        mtx_destroy(&depot_mutex);
        return false;
    }
    Shard *first = make_shard();
    if (first == nullptr) {
        pthread_key_delete(ending_key);
        mtx_destroy(&depot_mutex);
        return false;
    }
    // The first shard goes to whichever thread links first; none is taken by the first use.
    free_shards[free_count++] = index_of(first);
    sharded_registry.store(true, std::memory_order_relaxed);
    return true;
}

// Through the lock guard's steps, as every other hold of qv's mutexes. *held is what
// release_all_shards needs: how many sources the thread held before (1 outside any hold), the
// count taken now being read back as held_sources until then. Holds nest, and a nested one takes
// the same shards again, in the same order: none is made while the manager's mutex is held.
bool lock_all_shards(uint32_t *held) {
    uint32_t count = shard_count();
    uint32_t index = 1;
    for (; index < count; ++index) {
        if (lock_guard_init(&shard_table[index].mutex) == nullptr) {
            break;
        }
    }
    if (index == count && lock_guard_init(&depot_mutex) != nullptr) {
        *held = held_sources; // what to go back to
        held_sources = count;
        ++hold_depth;
        return true;
    }
    while (index-- > 1) {
        mtx_t *guard = &shard_table[index].mutex;
        lock_guard_release(&guard);
    }
    *held = 0;
    return false;
}

void release_all_shards(uint32_t held) {
    if (held == 0) {
        return;
    }
    mtx_t *depot = &depot_mutex;
    lock_guard_release(&depot);
    for (uint32_t index = held_sources; index-- > 1;) {
        mtx_t *guard = &shard_table[index].mutex;
        lock_guard_release(&guard);
    }
    held_sources = held;
    --hold_depth;
}

uint64_t close_batches() {
    uint32_t count = held_sources;
    for (uint32_t index = 1; index < count; ++index) {
        shard_table[index].sequence_end = shard_table[index].next_sequence;
    }
    return sequence_count.load(std::memory_order_relaxed);
}

void close_batches_alone() {
    uint32_t count = shard_count();
    for (uint32_t index = 1; index < count; ++index) {
        shard_table[index].sequence_end = shard_table[index].next_sequence;
    }
}

uint64_t draw_sequence() {
    return sequence_count.fetch_add(1, std::memory_order_relaxed);
}

void set_marker_sequence(QvMemoryEntry *marker, uint64_t sequence) {
    std::memcpy(static_cast<void *>(&marker->file), &sequence, sizeof sequence);
}

uint64_t marker_sequence(const QvMemoryEntry *marker) {
    uint64_t sequence = 0;
    std::memcpy(&sequence, static_cast<const void *>(&marker->file), sizeof sequence);
    return sequence;
}

namespace {

// A cursor stands in its source's list as a marker, right behind the block last shown, so that
// whatever the visitor releases or links, it stays in place.
void place_after(QvMemoryEntry *cursor, QvMemoryEntry *at) {
    cursor->prev = at;
    cursor->next = at->next;
    at->next->prev = cursor;
    at->next = cursor;
}

void take_out(QvMemoryEntry *cursor) {
    cursor->prev->next = cursor->next;
    cursor->next->prev = cursor->prev;
}

// The first block behind the cursor, null at the end of its list.
QvMemoryEntry *next_block(const QvMemoryEntry *cursor, const QvMemoryEntry *tail) {
    QvMemoryEntry *at = cursor->next;
    while (at != tail && is_marker(at)) {
        at = at->next;
    }
    return at == tail ? nullptr : at;
}

} // namespace

void merged_walk(uint64_t lower, uint64_t upper, bool (*visit)(QvMemoryEntry *, void *),
                 void *user_data) {
    const uint32_t count = held_sources;
    QvMemoryEntry cursors[kShardCount];
    uint32_t active[kShardCount];
    uint32_t active_count = 0;
    const uint32_t mine = own_shard != nullptr ? index_of(own_shard) : kShardCount;
    for (uint32_t source = 0; source < count; ++source) {
        cursors[source] = deleted_entry(nullptr, nullptr);
        QvMemoryEntry *at = head_of(source);
        if (lower != 0) {
            // From the end back to the last block at or below the bound: the walk then costs
            // what lies behind it.
            QvMemoryEntry *back = tail_of(source)->prev;
            while (back != head_of(source) && (is_marker(back) || sequence_of(back) > lower)) {
                back = back->prev;
            }
            at = back;
        }
        place_after(&cursors[source], at);
        active[active_count++] = source;
    }
    for (;;) {
        uint32_t best = kShardCount;
        QvMemoryEntry *best_block = nullptr;
        uint64_t best_sequence = upper;
        for (uint32_t at = 0; at < active_count;) {
            uint32_t source = active[at];
            QvMemoryEntry *block = next_block(&cursors[source], tail_of(source));
            if (block == nullptr && source != mine) {
                active[at] = active[--active_count]; // only the walking thread links meanwhile
                continue;
            }
            if (block != nullptr) {
                uint64_t sequence = sequence_of(block);
                if (sequence < best_sequence) {
                    best_sequence = sequence;
                    best = source;
                    best_block = block;
                }
            }
            ++at;
        }
        if (best_block == nullptr) {
            break;
        }
        take_out(&cursors[best]);
        place_after(&cursors[best], best_block);
        if (!visit(best_block, user_data)) { // runs under every lock
            break;
        }
    }
    for (uint32_t source = 0; source < count; ++source) {
        take_out(&cursors[source]);
    }
}

void sum_shard_counters(int64_t *live_blocks, int64_t *live_bytes, int64_t *peak_blocks,
                        int64_t *peak_bytes, int64_t *links, int64_t *unlinks) {
    uint32_t count = held_sources;
    for (uint32_t index = 1; index < count; ++index) {
        const Shard &shard = shard_table[index];
        *live_blocks += shard.live_blocks;
        *live_bytes += shard.live_bytes;
        *peak_blocks += shard.peak_blocks;
        *peak_bytes += shard.peak_bytes;
        *links += shard.live_blocks + shard.unlinks;
        *unlinks += shard.unlinks;
    }
}

void uncount_relink(Shard *from) {
    if (from != nullptr) {
        LockScope lock(&from->mutex);
        --from->unlinks;
    }
}

void shards_fork_prepare() {
    if (registry_sharded()) {
        uint32_t count = shard_count();
        for (uint32_t index = 1; index < count; ++index) {
            mtx_lock(&shard_table[index].mutex);
        }
        mtx_lock(&depot_mutex);
    }
}

void shards_fork_parent() {
    if (registry_sharded()) {
        mtx_unlock(&depot_mutex);
        for (uint32_t index = shard_count(); index-- > 1;) {
            mtx_unlock(&shard_table[index].mutex);
        }
    }
}

// Every mutex still names the parent's thread as its owner: each is set up afresh. The threads
// that held shards are gone, so every shard but the forking thread's goes back to the pool, its
// blocks staying where they are.
void shards_fork_child() {
    if (!registry_sharded()) {
        return;
    }
    mtx_init(&depot_mutex, mtx_plain | mtx_recursive);
    uint32_t count = shard_count();
    free_count = 0;
    for (uint32_t index = count; index-- > 1;) {
        mtx_init(&shard_table[index].mutex, mtx_plain | mtx_recursive);
        taken[index] = own_shard == &shard_table[index];
        if (!taken[index]) {
            free_shards[free_count++] = index;
        }
    }
}

} // namespace qv::detail
