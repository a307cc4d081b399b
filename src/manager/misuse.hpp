// Private header of qv, not installed.
// Misuse while the program is being checked (the preload, the launcher, or QV_LEAKS set): what
// the manager found (a second or invalid release, a guard written over, a released block written
// to, a release of the wrong family), handed as one event with its stacks to the sink the leak
// module installs; and the quarantine, where released blocks wait, filled with the release
// pattern, before the platform gets them back. Outside checking nothing here runs: the error
// listener alone hears of misuse then.
//
// Locking: the quarantine's queue is guarded by the manager mutex (its sections run qv's code
// only); the sink is always called with the manager lock not held by the caller, except where an
// event says it was found under it (the sink then names no frames).
#ifndef QV_INTERNAL_MANAGER_MISUSE_HPP
#define QV_INTERNAL_MANAGER_MISUSE_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qv_memory.h"
#include "stacks/capture.hpp"
#include "stacks/depot.hpp"

namespace qv::detail {

enum class Misuse : uint8_t { double_free, invalid_free, past_end, after_free, mismatch };
inline constexpr int kMisuseKinds = 5;

// Where the event was found, for its first line.
enum class Found : uint8_t { at_release, at_resize, leaving_quarantine, at_exit };

struct Frames {
    int32_t depth;
    void *frames[kMaxStackDepth];
};

struct MisuseEvent {
    Misuse kind;
    Found found;
    bool under_lock;       // found with the manager lock held: no names may be read for frames
    const void *address;   // the address the program handed over, or the block's own
    bool has_block;        // the fields below describe a block (the one concerned, or the nearest)
    const void *block;     // its user address
    int64_t size;          // its caller size
    QvMemoryMark family;   // the family it was made by
    QvMemoryMark released; // the family of the release that found it (mismatch, double free)
    const char *file;      // its allocation site
    const char *func;
    int32_t line;
    int64_t offset; // past_end: bytes written past the end; after_free: the first changed byte;
                    // invalid_free: the address's distance from the block's start
    bool released_before; // a double free or a written-after-free whose first release is known
    Frames where;         // where it happened (the release, the resize); empty when found later
    Frames allocated;     // the block's allocation stack
    Frames freed;         // its (first) release's stack
};

using MisuseSink = void (*)(const MisuseEvent &event);

// The sink of the process's events, null while the program is not being checked.
extern constinit std::atomic<MisuseSink> misuse_sink;

[[gnu::always_inline]] inline bool misuse_checked() {
    return misuse_sink.load(std::memory_order_relaxed) != nullptr;
}

// Turns checking on with `sink`, and the quarantine with room for `quarantine_bytes` of platform
// blocks (0: none). Blocks released before stay as they were released.
void check_misuse(MisuseSink sink, size_t quarantine_bytes);

// Whether released blocks go to the quarantine.
extern constinit std::atomic<size_t> quarantine_limit;
[[gnu::always_inline]] inline bool quarantine_on() {
    return quarantine_limit.load(std::memory_order_relaxed) != 0;
}

// Releases a block into the quarantine instead of the platform: `unlink` (the registry's unlink,
// or the remove slot) is called under the manager lock, held once for it, for the queueing and
// for the first block to leave. Filled with the release pattern and marked released, the block
// keeps its allocation's stack and records its release's; it waits until its room is needed, and
// the blocks that leave to make room are checked on their way out. Only a block's first 256
// bytes are filled and checked. A block larger than the whole
// room goes back at once. False, the block linked still, when `unlink` fails.
bool quarantine(QvMemoryEntry *entry, bool (*unlink)(QvMemoryEntry *entry));

// Misuse found on the release and resize paths of the manager.
void misuse_double_free(const void *block, QvMemoryMark released, Found found);
void misuse_invalid_free(const void *block, QvMemoryMark released, Found found);
void misuse_mismatch(const QvMemoryEntry *entry, QvMemoryMark released);
void misuse_past_end(const QvMemoryEntry *entry, Found found);

// At exit: every live block's guard and every quarantined block's bytes; each damaged one goes
// to the sink as an event found at exit. Not under the manager lock.
void check_misuse_at_exit();

// How many bytes past a block's end were written, as far as its guard tells: the last guard byte
// that lost its pattern, counted from the block's end; 0 when the guard is intact.
int64_t bytes_past_end(const QvMemoryEntry *entry);

} // namespace qv::detail

#endif
