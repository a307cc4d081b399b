// The registry's operations that are not on the allocation path (see registry.hpp): the first
// use, the fork handlers, markers (the fork point among them), the bounded walk, the counters'
// snapshot and the manager lock offered to other modules. Locking: everything here runs under the
// recursive manager mutex except the first use, which runs once under pthread_once before any lock
// exists, and the fork handlers, which take the lock for the fork and set it up afresh in the
// child.
#include "manager/registry.hpp"

#include <cstdio>
#include <pthread.h>

#include "manager/block.hpp"
#include "manager/internal.hpp"
#include "manager/platform.hpp"
#include "stacks/capture.hpp"
#include "support/options.hpp"

// The manager's mutex object; it is only ever reached through the manager's `mutex` member.
constinit mtx_t QvMemoryManager_mutex{};

namespace qv::detail {

constinit MemoryCounters counters{};

namespace {

constinit pthread_once_t first_use_once = PTHREAD_ONCE_INIT;

// Whether this manager serves a replacement of malloc, whose registry is sharded by default.
bool built_to_replace_malloc() {
#ifdef QV_INTERNAL_PLATFORM_LIBC
    return true;
#else
    return c_library::malloc_replaced();
#endif
}

// Set on the thread that runs the first use, for its duration. Whatever the first use calls may
// come back into the manager (a replaced malloc reached by the C library's own allocations): it
// must neither wait on the once it is inside nor hand out tracked blocks (see inside_own_setup).
[[gnu::tls_model("initial-exec")]] constinit thread_local bool running_first_use = false;

// Set for good on a thread of qv's own (the checker of a running program), and on the exiting
// thread while the gate runs: what it allocates, the symboliser's tables above all, is qv's and
// never the program's to report or profile.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool on_own_thread = false;

// Resets of locks above the manager, run in every forked child after the manager's own.
constexpr int kChildResets = 4;
constinit std::atomic<void (*)()> child_resets[kChildResets]{};

// Once per process image: a child that runs the first use again (its parent forked while the
// first use was under way on another thread) inherits handlers that were already registered.
constinit std::atomic<bool> fork_handlers_registered{false};

// The settings are read here, by the manager, and applied where they belong; the exit gate and
// the profile read them from the table when they run. The fork handlers come last, once the
// mutex they take exists: no handler of qv ever runs the first use, which would register
// handlers from inside a fork (the C library's handler list is locked then) and could open
// libraries there.
void first_use_once_body() {
    running_first_use = true;
    if (mtx_init(mmgr.mutex, mtx_plain | mtx_recursive) != thrd_success) {
        std::perror("qv_memory : can't init mutex");
        mmgr.mutex = nullptr;
    }
    read_options();
    const Options &settings = options();
    if (settings.fill) {
        set_fill(true);
    }
    set_stack_depth(settings.stacks);
    // The shards, where asked for (by default in a replacement of malloc), before any block is
    // linked; the heap profile keeps its tables under the manager's lock, so it keeps the one list.
    const bool shards = settings.shards > 0 || (settings.shards < 0 && built_to_replace_malloc());
    if (mmgr.mutex != nullptr && shards && settings.profile == nullptr) {
        start_shards();
    }
    sequence_room.store(registry_sharded() ? kSequenceSize : 0, std::memory_order_relaxed);
    if (!fork_handlers_registered.exchange(true)) {
        pthread_atfork(fork_prepare, fork_parent, fork_child);
    }
    running_first_use = false;
}

} // namespace

void init_nop() {}

// On the thread that is running the first use it returns at once: the manager then works with
// what the first use has set up so far (its mutex comes first), and nothing waits on itself.
void first_use() {
    if (running_first_use) {
        return;
    }
    pthread_once(&first_use_once, first_use_once_body);
    store_slot(mmgr.init, &init_nop);
}

bool inside_own_setup() {
    return running_first_use || on_own_thread || unwinder_at_work();
}

void mark_own_thread(bool own) {
    on_own_thread = own;
}

// Lock-free and without the first use, so that it may be called at load: the handlers that run
// the resets are registered by the first use, and a child of a process that never used the
// manager has nothing of it to reset.
void reset_in_fork_child(void (*reset)()) {
    for (std::atomic<void (*)()> &slot : child_resets) {
        void (*expected)() = nullptr;
        if (slot.compare_exchange_strong(expected, reset) || expected == reset) {
            return;
        }
    }
}

void ensure_first_use() {
    run_init();
}

bool registry_available() {
    run_init();
    return !unlinked_manager();
}

// In shard mode every shard's mutex too, in index order, and the depot's. The thread has its
// shard before: a visitor's block then links into a shard the walk holds.
ManagerLock::ManagerLock() noexcept {
    run_init();
    if (registry_sharded()) {
        static_cast<void>(shard_of_thread());
    }
    guard_ = lock_guard_init(mmgr.mutex);
    if (guard_ != nullptr && registry_sharded() && !lock_all_shards(&shards_)) {
        lock_guard_release(&guard_);
    }
}

ManagerLock::~ManagerLock() {
    release_all_shards(shards_);
    lock_guard_release(&guard_);
}

// Registered by the first use once the mutex is set up (or has failed for good), so none of
// them needs the first use: they only take, give back or renew what it made.
// The manager's lock comes first: a block linked under it (in a walk's callback) captures its
// stack there.
void fork_prepare() {
    if (mmgr.mutex != nullptr) {
        mtx_lock(mmgr.mutex);
    }
    shards_fork_prepare();
    capture_fork_prepare();
}

void fork_parent() {
    capture_fork_parent();
    shards_fork_parent();
    if (mmgr.mutex != nullptr) {
        mtx_unlock(mmgr.mutex);
    }
}

void fork_child() {
    if (mmgr.mutex != nullptr) {
        mtx_init(mmgr.mutex, mtx_plain | mtx_recursive);
    }
    shards_fork_child();
    capture_fork_child();
    for (std::atomic<void (*)()> &slot : child_resets) {
        if (void (*reset)() = slot.load(); reset != nullptr) {
            reset();
        }
    }
}

bool stats_snapshot(QvMemoryStats *stats) {
    ManagerLock lock;
    if (!lock.held()) {
        return false;
    }
    *stats = QvMemoryStats{.live_blocks = counters.live_blocks,
                           .live_bytes = counters.live_bytes,
                           .peak_blocks = counters.peak_blocks,
                           .peak_bytes = counters.peak_bytes,
                           .links = counters.links,
                           .unlinks = counters.unlinks,
                           .failures = counters.failures.load(),
                           .misuses = counters.misuses.load()};
    if (registry_sharded()) {
        sum_shard_counters(&stats->live_blocks, &stats->live_bytes, &stats->peak_blocks,
                           &stats->peak_bytes, &stats->links, &stats->unlinks);
    }
    return true;
}

// In shard mode a marker stands in the manager's list with a number of the count above every
// block linked so far, and every block linked after it draws a higher one.
bool link_marker(QvMemoryEntry *marker) {
    ManagerLock lock;
    if (!lock.held()) {
        return false;
    }
    if (registry_sharded()) {
        close_batches();
        set_marker_sequence(marker, draw_sequence());
    }
    link_entry(marker);
    return true;
}

// A marker's owner reuses its memory as soon as this returns, and a registry that kept it would
// break every later walk: without the lock it is unlinked all the same, the lesser harm.
bool unlink_marker(QvMemoryEntry *marker) {
    ManagerLock lock;
    unlink_entry(marker);
    if (registry_sharded()) {
        marker->file = nullptr;
    }
    return lock.held();
}

namespace {

// Marked deleted with its data right behind it, as a scope's marker, so that a free of that
// address leaves it alone. Written only in a fork child's handler, where no other thread lives.
constinit QvMemoryEntry fork_marker{};

} // namespace

// Run where the child's mutex was just set up afresh: one hold of it, without the first use
// (which has run, or the handler would not be there).
bool mark_fork_point() {
    if (unlinked_manager()) {
        return false;
    }
    LockScope lock(mmgr.mutex);
    if (!lock.held()) {
        return false;
    }
    if (fork_marker.data != nullptr) {
        unlink_entry(&fork_marker);
    }
    fork_marker = deleted_entry(nullptr, nullptr);
    fork_marker.func = "qv_fork";
    fork_marker.data = reinterpret_cast<uint8_t *>(&fork_marker + 1);
    if (registry_sharded()) {
        close_batches_alone();
        set_marker_sequence(&fork_marker, draw_sequence());
    }
    link_entry(&fork_marker);
    return true;
}

const QvMemoryEntry *fork_point() {
    return fork_marker.data != nullptr ? &fork_marker : nullptr;
}

namespace {

struct ConstVisit {
    QvMemoryVisitor visit;
    void *user_data;
};

bool visit_const(QvMemoryEntry *entry, void *user_data) {
    const auto *walk = static_cast<const ConstVisit *>(user_data);
    return walk->visit(entry, walk->user_data);
}

} // namespace

// The walk ends at a marker of its own, linked last when it begins: whatever is linked behind it
// meanwhile is never reached, and however the blocks before it are released, it stays in place.
// In shard mode the walk ends at the count as it stands when the walk begins.
bool visit_blocks(const QvMemoryEntry *after, QvMemoryVisitor visit, void *user_data) {
    ManagerLock lock;
    if (!lock.held()) {
        return false;
    }
    if (registry_sharded()) {
        uint64_t lower = 0;
        if (after != nullptr) {
            lower = is_marker(after) ? marker_sequence(after) : sequence_of(after);
        }
        ConstVisit walk{visit, user_data};
        merged_walk(lower, close_batches(), visit_const, &walk);
        return true;
    }
    QvMemoryEntry end = deleted_entry(nullptr, nullptr);
    link_entry(&end);
    QvMemoryEntry *current = after != nullptr ? after->next : mmgr.head.next;
    while (current != &end && current != &mmgr.tail) {
        bool go_on = is_marker(current) || visit(current, user_data); // runs under the lock
        current = current->next;
        if (!go_on) {
            break;
        }
    }
    unlink_entry(&end);
    return true;
}

} // namespace qv::detail
