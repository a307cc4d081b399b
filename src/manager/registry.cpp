// The registry's operations that are not on the allocation path (see registry.hpp): the first
// use, markers, the bounded walk, the counters' snapshot and the manager lock offered to other
// modules. Locking: everything here runs under the recursive manager mutex except the first use,
// which runs once under pthread_once before any lock exists.
#include "manager/registry.hpp"

#include <cstdio>
#include <pthread.h>

#include "manager/block.hpp"
#include "manager/internal.hpp"
#include "stacks/capture.hpp"
#include "support/options.hpp"

// The manager's mutex object; it is only ever reached through the manager's `mutex` member.
constinit mtx_t QvMemoryManager_mutex{};

namespace qv::detail {

constinit MemoryCounters counters{};

namespace {

constinit pthread_once_t first_use_once = PTHREAD_ONCE_INIT;

// The settings are read here, by the manager, and applied where they belong; the exit gate and
// the profile read them from the table when they run.
void first_use_once_body() {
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
}

} // namespace

void init_nop() {}

void first_use() {
    pthread_once(&first_use_once, first_use_once_body);
    store_slot(mmgr.init, &init_nop);
}

void ensure_first_use() {
    run_init();
}

bool registry_available() {
    run_init();
    return !unlinked_manager();
}

ManagerLock::ManagerLock() noexcept {
    run_init();
    guard_ = lock_guard_init(mmgr.mutex);
}

ManagerLock::~ManagerLock() {
    lock_guard_release(&guard_);
}

void fork_prepare() {
    run_init();
    if (mmgr.mutex != nullptr) {
        mtx_lock(mmgr.mutex);
    }
}

void fork_parent() {
    if (mmgr.mutex != nullptr) {
        mtx_unlock(mmgr.mutex);
    }
}

void fork_child() {
    if (mmgr.mutex != nullptr) {
        mtx_init(mmgr.mutex, mtx_plain | mtx_recursive);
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
    return true;
}

bool link_marker(QvMemoryEntry *marker) {
    ManagerLock lock;
    if (!lock.held()) {
        return false;
    }
    link_entry(marker);
    return true;
}

// A marker's owner reuses its memory as soon as this returns, and a registry that kept it would
// break every later walk: without the lock it is unlinked all the same, the lesser harm.
bool unlink_marker(QvMemoryEntry *marker) {
    ManagerLock lock;
    unlink_entry(marker);
    return lock.held();
}

// The walk ends at a marker of its own, linked last when it begins: whatever is linked behind it
// meanwhile is never reached, and however the blocks before it are released, it stays in place.
bool visit_blocks(const QvMemoryEntry *after, QvMemoryVisitor visit, void *user_data) {
    ManagerLock lock;
    if (!lock.held()) {
        return false;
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
