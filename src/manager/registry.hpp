// Private header of qv, not installed.
// The registry of live blocks: the manager object's sentinels and links, the counters behind the
// statistics, markers, the bounded walk, the manager lock and the first use. The link and unlink
// of a block are inline here, for the allocation path; the rest lives in registry.cpp.
//
// Locking: the links, the counters marked "guarded by the manager mutex" and the stack depot are
// guarded by the recursive manager mutex (QvMemoryManager_mutex, reached only through the manager
// object's `mutex` member). The listener members and the init slot are read without it. Where
// the registry is sharded (manager/shards.hpp), a link or unlink takes its shard's mutex instead,
// and the depot has a mutex of its own.
#ifndef QV_INTERNAL_MANAGER_REGISTRY_HPP
#define QV_INTERNAL_MANAGER_REGISTRY_HPP

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "manager/shards.hpp"
#include "manager/threads.hpp"
#include "profile/profile.hpp"
#include "qv_memory.h"
#include "stacks/depot.hpp"
#include "support/lock_scope.hpp"

// All of the manager's state: the one static object, complete at load (qv_memory.cpp).
extern QvMemoryManager QvMemoryManager_mmgr;
// Its mutex object, reached only through the `mutex` member.
extern mtx_t QvMemoryManager_mutex;

namespace qv::detail {

inline constexpr QvMemoryManager &mmgr = QvMemoryManager_mmgr;

// What the registry has seen since load. Markers never count.
struct MemoryCounters {
    int64_t live_blocks; // guarded by the manager mutex
    int64_t live_bytes;  // guarded by the manager mutex
    int64_t peak_blocks; // guarded by the manager mutex
    int64_t peak_bytes;  // guarded by the manager mutex
    int64_t links;       // guarded by the manager mutex
    int64_t unlinks;     // guarded by the manager mutex
    std::atomic<int64_t> failures;
    std::atomic<int64_t> misuses;
};

extern constinit MemoryCounters counters;

// Listener members and the init slot are read without the lock while set_listener and the first
// registry operation may write them on another thread.
template <class Slot>
Slot load_slot(Slot &slot) {
    return std::atomic_ref<Slot>(slot).load(std::memory_order_acquire);
}

template <class Slot>
void store_slot(Slot &slot, Slot value) {
    std::atomic_ref<Slot>(slot).store(value, std::memory_order_release);
}

// What the init slot holds once the first use has run.
void init_nop();

// The init slot is read at every call; once it holds the no-op nothing is called.
[[gnu::always_inline]] inline void run_init() {
    void (*init)() = load_slot(mmgr.init);
    if (init != init_nop) [[unlikely]] {
        init();
    }
}

// The first use: sets up the manager mutex and applies the settings, exactly once however many
// threads arrive; a failure is never retried and leaves the manager without a mutex for the life
// of the process. The init slot's default calls it.
void first_use();

// A manager whose mutex could not be set up links nothing, for the life of the process: its
// blocks are handed out, resized and released unlinked. Known once the init slot has run.
inline bool unlinked_manager() {
    return mmgr.mutex == nullptr;
}

// Registry links, always under the manager lock. Markers are linked the same way, uncounted.
[[gnu::always_inline]] inline void link_entry(QvMemoryEntry *entry) {
    QvMemoryEntry *last = mmgr.tail.prev;
    entry->next = &mmgr.tail;
    entry->prev = last;
    last->next = entry;
    mmgr.tail.prev = entry;
}

[[gnu::always_inline]] inline void unlink_entry(QvMemoryEntry *entry) {
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
}

[[gnu::always_inline]] inline void count_link(const QvMemoryEntry *entry) {
    ++counters.links;
    ++counters.live_blocks;
    counters.live_bytes += entry->size;
    counters.peak_blocks = std::max(counters.peak_blocks, counters.live_blocks);
    counters.peak_bytes = std::max(counters.peak_bytes, counters.live_bytes);
    profile_link(entry, 0);
}

[[gnu::always_inline]] inline void count_unlink(const QvMemoryEntry *entry) {
    ++counters.unlinks;
    --counters.live_blocks;
    counters.live_bytes -= entry->size;
}

// The default link's steps under the manager lock: at the end of the registry, its stack field
// cleared (a header its caller wrote may hold anything there) and the counters moved.
[[gnu::always_inline]] inline void link_counted(QvMemoryEntry *entry) {
    link_entry(entry);
    clear_stack(entry);
    count_link(entry);
}

// The registry's own sections run only qv's code under the manager lock (see LockScope).
inline constexpr OnlyQvCodeInside kRegistryCodeOnly{&QvMemoryManager_mutex};

// In shard mode a block links into the manager's list only where its thread could have no shard;
// it draws its number under the manager's lock, which every walk takes first.
[[gnu::cold]] inline bool link_in_manager_list(QvMemoryEntry *entry) {
    LockScope lock(mmgr.mutex, kRegistryCodeOnly);
    if (!lock.held()) {
        return false;
    }
    write_sequence(entry, draw_sequence());
    link_counted(entry);
    return true;
}

// The add slot's default body in shard mode: into the calling thread's shard, under its mutex
// alone.
[[gnu::always_inline]] inline bool link_sharded(QvMemoryEntry *entry) {
    Shard *shard = shard_of_thread();
    if (shard == nullptr) [[unlikely]] {
        return link_in_manager_list(entry);
    }
    LockScope lock(&shard->mutex, shard_code_only(shard));
    if (!lock.held()) {
        return false;
    }
    link_in_shard(shard, entry);
    return true;
}

// The bodies of the add and remove slots' defaults: false, changing nothing, when the lock
// cannot be taken. An unlinked block hands back the stack it was linked with. The _ready forms
// are for a caller that knows the first use has run and set up the mutex.
[[gnu::always_inline]] inline bool link_block_ready(QvMemoryEntry *entry) {
    // Every path that hands out a block links it here: a thread's stack and thread-local storage
    // are the reachability check's roots from its first block on. Before the lock, since the
    // first registration of the process sets the registry up through the C library.
    note_thread();
    if (registry_sharded()) {
        return link_sharded(entry);
    }
    LockScope lock(mmgr.mutex, kRegistryCodeOnly);
    if (!lock.held()) {
        return false;
    }
    link_counted(entry);
    return true;
}

[[gnu::always_inline]] inline bool link_block(QvMemoryEntry *entry) {
    run_init();
    return link_block_ready(entry);
}

// The one list's unlink, and in shard mode that of a block in the manager's list.
[[gnu::always_inline]] inline bool unlink_from_manager_list(QvMemoryEntry *entry) {
    LockScope lock(mmgr.mutex, kRegistryCodeOnly);
    if (!lock.held()) {
        return false;
    }
    unlink_entry(entry);
    count_unlink(entry);
    // No shard is named in a header of this list: the whole field is the stack.
    StackId stack = stack_field(entry);
    clear_stack(entry);
    profile_unlink(entry, stack);
    if (stack != 0) {
        DepotScope depot;
        release_stack(stack);
    }
    return true;
}

// Under the mutex of the shard the block names, whichever thread releases it.
[[gnu::always_inline]] inline bool unlink_sharded(QvMemoryEntry *entry) {
    Shard *shard = shard_of_block(entry);
    if (shard == nullptr) [[unlikely]] {
        return unlink_from_manager_list(entry);
    }
    LockScope lock(&shard->mutex, shard_code_only(shard));
    if (!lock.held()) {
        return false;
    }
    unlink_in_shard(shard, entry);
    StackId stack = detach_stack(entry);
    if (stack != 0) {
        DepotScope depot;
        release_stack(stack);
    }
    return true;
}

// The entry's own links are left as they were.
[[gnu::always_inline]] inline bool unlink_block_ready(QvMemoryEntry *entry) {
    if (registry_sharded()) {
        return unlink_sharded(entry);
    }
    return unlink_from_manager_list(entry);
}

[[gnu::always_inline]] inline bool unlink_block(QvMemoryEntry *entry) {
    run_init();
    return unlink_block_ready(entry);
}

// The registry sentinels and the error entry at load: marked deleted, everything else empty.
constexpr QvMemoryEntry deleted_entry(QvMemoryEntry *prev, QvMemoryEntry *next) {
    return QvMemoryEntry{.size = 0,
                         .mark = QV_MEMORY_MARK_DELETE,
                         .file = nullptr,
                         .func = nullptr,
                         .line = 0,
                         .prev = prev,
                         .next = next,
                         .data = nullptr};
}

inline bool is_marker(const QvMemoryEntry *entry) {
    return entry->mark == QV_MEMORY_MARK_DELETE;
}

} // namespace qv::detail

#endif
