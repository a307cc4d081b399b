// Private header of qv, not installed.
// The one header of the manager that other modules may include: the narrow hooks through which
// the modules above it (leaks/, replace/, the list, the C++ faces) reach its state without
// touching its registry code. Nothing here is part of the interface.
//
// Locking: a ManagerLock holds the recursive manager mutex for its scope; the other hooks say
// what they take.
#ifndef QV_INTERNAL_MANAGER_INTERNAL_HPP
#define QV_INTERNAL_MANAGER_INTERNAL_HPP

#include <cstddef>
#include <cstdint>
#include <threads.h>

#include "qv_memory.h"
#include "qv_memory_debug.h"

namespace qv::detail {

// Runs the manager's first use if it has not run yet (the settings are read there).
void ensure_first_use();

// Whether the manager links its blocks: false for the life of a process whose manager mutex
// could not be set up (its blocks are handed out unlinked, and there is nothing to report).
bool registry_available();

// Holds the manager lock for its scope, after the first use (in a sharded registry every shard's
// and the depot's too); held() is false when the lock cannot be taken (the lock guard has said
// why on stderr). Under it, call no foreign code.
class [[nodiscard]] ManagerLock {
  public:
    ManagerLock() noexcept;
    ~ManagerLock();
    ManagerLock(const ManagerLock &) = delete;
    ManagerLock &operator=(const ManagerLock &) = delete;

    [[nodiscard]] bool held() const noexcept { return guard_ != nullptr; }

  private:
    mtx_t *guard_;
    uint32_t shards_ = 0; // the shards held, for their release
};

// fork(): the manager's lock is held across it, so that no other thread holds it at that moment
// (a resize holds it across the platform's realloc: the fork waits for that). The parent gives it
// back; in the child the recursive mutex still names the parent's thread as its owner, so it is
// set up afresh instead, and the resets given to reset_in_fork_child run. No walk of the stack is
// under way across a fork either (see stacks/capture.hpp). The first use
// registers them with pthread_atfork, once per process.
void fork_prepare();
void fork_parent();
void fork_child();

// Runs `reset` in every forked child, once the manager's mutex is set up afresh (lock-free, no
// first use: the handlers that run it are registered by the first use): for a lock of a module
// above the manager that a thread gone in the child may have held. Takes no lock, so it may be
// called under any; a few such resets at most, each kept once.
void reset_in_fork_child(void (*reset)());

// The fork point: a marker that a forked child links at the end of the registry it inherited,
// from the manager's fork handler (a reset given to reset_in_fork_child), so that the blocks
// behind it are the child's own; a later fork of the child moves it to the end again. False when
// the manager links nothing or its lock cannot be had: the child's reports then cover every block.
// fork_point() is the marker once linked, null before (or in a process that was never forked).
bool mark_fork_point();
const QvMemoryEntry *fork_point();

// True while this thread sets qv itself up or has the unwinder at work: runs the manager's first
// use, opens the unwinder or walks its stack. Whatever a replacement of malloc is asked for
// meanwhile (by the loader, the C library, the unwinder) must come from the C library untracked:
// the manager may not be ready for it, a walk must take no lock of the manager's, and such memory
// is none of the program's.
bool inside_own_setup();

// Marks the calling thread as one of qv's own, or no longer: inside_own_setup holds on it.
void mark_own_thread(bool own = true);

// A consistent snapshot of the counters; false, leaving `stats` untouched, when the lock cannot
// be taken.
bool stats_snapshot(QvMemoryStats *stats);

// Links a marker (an entry marked deleted, with no bytes) at the end of the registry, or unlinks
// it, under the manager lock and without counting it. Linking returns false, changing nothing,
// when the lock cannot be taken; unlinking then unlinks all the same and returns false, since the
// marker's owner is about to reuse its memory.
bool link_marker(QvMemoryEntry *marker);
bool unlink_marker(QvMemoryEntry *marker);

// Visits, under the manager lock, every live block that stands behind `after` (the whole
// registry when null) and was linked before the walk began; markers are passed over. What the
// visitor allocates is never visited. False when the lock cannot be taken.
bool visit_blocks(const QvMemoryEntry *after, QvMemoryVisitor visit, void *user_data);

// The guard bytes behind a live block still hold their pattern.
bool guard_intact(const QvMemoryEntry *entry);

// Reports a live block whose guard bytes are damaged to the error listener, counted as a misuse.
void report_damaged(const QvMemoryEntry *entry);

// The caller size of a live tracked block, -1 for anything else (null, a marker, a released
// block, a block of the platform's allocator).
int64_t block_size(const void *block);

// Fill patterns for new and released bytes; off until switched on.
void set_fill(bool fill);

// Fails platform requests of the manager: the next `after` pass, then `count` fail (every later
// one when negative); (0, 0) ends it.
void set_failure_window(int64_t after, int64_t count);

// The C library's allocator as the manager itself reaches it (by its internal names inside a
// replacement of malloc), for memory that a report needs and must never track. No fault
// injection; the results are those of realloc and free.
void *untracked_resize(void *block, size_t size);
void untracked_release(void *block);

} // namespace qv::detail

#endif
