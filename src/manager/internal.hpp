// Private header of qv, not installed.
// The narrow hooks through which the modules above the manager (the
// debugging facilities, the call stacks, the replacement layers) reach its state without touching
// its registry code. Nothing here is installed or part of the interface.
//
// Locking: the counters marked "guarded by the manager mutex" change only while it is held; the
// atomics may be read and written from any thread.
#ifndef QV_INTERNAL_MANAGER_INTERNAL_HPP
#define QV_INTERNAL_MANAGER_INTERNAL_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qv_memory.h"

namespace qv::detail {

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

MemoryCounters &memory_counters();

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

// Called exactly once, at the manager's first use, after its mutex is set up: reads the
// environment that configures the debugging facilities.
void memory_first_use();

} // namespace qv::detail

#endif
