// Misuse while the program is being checked (see misuse.hpp): the events the release and resize
// paths hand to the sink, each with the frames of where it happened, of the block's allocation and
// of its release, copied from the depot under the manager lock and handed out after it; and the
// quarantine. Called by qv_memory.cpp and, at exit, by the leak module's gate.
//
// A quarantined block keeps its header, in memory the platform has not had back: the mark says
// quarantined, the data field is tagged as a released block's is, the stack field keeps the
// allocation's stack, the `prev` word holds the release's stack and the family it was made by,
// and `next` links the queue, oldest first. Locking: the queue, its byte count and the stacks
// its blocks hold are guarded by the manager mutex, in sections that run qv's code only; the
// platform gets blocks back and the sink hears of events after those sections end.
#include "manager/misuse.hpp"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>
#include <unistd.h>

#include "manager/block.hpp"
#include "manager/internal.hpp"
#include "manager/platform.hpp"
#include "manager/registry.hpp"
#include "manager/shards.hpp"
#include "stacks/depot.hpp"
#include "support/lock_scope.hpp"

namespace qv::detail {

constinit std::atomic<MisuseSink> misuse_sink{nullptr};
constinit std::atomic<size_t> quarantine_limit{0};

} // namespace qv::detail

namespace {

using namespace qv::detail;

// A quarantined header's mark; like the released mark, no live family's.
constexpr QvMemoryMark kQuarantinedMark = 0x55AAD0D0u;

// The queue, guarded by the manager mutex.
constinit QvMemoryEntry *queue_first = nullptr;
constinit QvMemoryEntry *queue_last = nullptr;
constinit size_t queue_bytes = 0;

// What a quarantined block's `prev` word holds: its release's stack and the family it was made by.
struct ReleaseWord {
    StackId freed;
    QvMemoryMark family;
};
static_assert(sizeof(ReleaseWord) == sizeof(QvMemoryEntry *));

ReleaseWord release_word(const QvMemoryEntry *entry) {
    ReleaseWord word{};
    std::memcpy(&word, &entry->prev, sizeof word);
    return word;
}

void set_release_word(QvMemoryEntry *entry, ReleaseWord word) {
    std::memcpy(&entry->prev, &word, sizeof word);
}

// The platform block's bytes that a quarantined block keeps from the platform.
size_t platform_bytes(const QvMemoryEntry *entry, const uint8_t *data) {
    return static_cast<size_t>(
               data - static_cast<uint8_t *>(base_of(const_cast<QvMemoryEntry *>(entry)))) +
           static_cast<size_t>(entry->size) + kGuardSize;
}

// The bytes of a released block that are filled and checked: its first kWatchedBytes, where the
// fields that a dangling pointer writes to mostly lie. Filling and checking the whole block made
// the cost of a release grow with its size and touched every cache line of it twice, once at the
// release and again, cold, when it left; a write further in is missed. (The manager's fill
// option still fills the whole block; only the watched bytes are checked.)
constexpr size_t kWatchedBytes = 256;

size_t watched_bytes(int64_t size) {
    return std::min(static_cast<size_t>(size), kWatchedBytes);
}

uint8_t *untagged_data(const QvMemoryEntry *entry) {
    return reinterpret_cast<uint8_t *>( // NOLINT(performance-no-int-to-ptr)
        reinterpret_cast<uintptr_t>(entry->data) & ~kReleasedTag);
}

// The calling thread's id as a holder of the manager lock is written in its owner word.
int own_tid() {
    int tid = current_tid();
    return tid != 0 ? tid : static_cast<int>(gettid());
}

// Whether the calling thread holds the manager lock (a walk's callback, the error listener).
bool lock_held_here() {
    mtx_t *mutex = mmgr.mutex;
    if (mutex == nullptr) {
        return false;
    }
    return __atomic_load_n(&fields_of(mutex).__owner, __ATOMIC_RELAXED) == own_tid();
}

// Whether another thread holds the manager lock at this moment (read without taking it; the
// answer may be stale at once). A release that finds the queue in another thread's hands goes
// straight back to the platform, unwatched, rather than wait: with every thread releasing through
// the one queue, threads that release often spent more time waiting for it, and in the system's
// futex calls, than working (a program of eight such threads ran five times as long). While the
// process has one thread, every release is queued.
bool held_by_another_thread() {
    mtx_t *mutex = mmgr.mutex;
    // Where something watches the mutex calls (a seam stands in for the inline steps), the owner
    // word is not read behind its back: every release waits for the lock and is queued.
    if (mutex == nullptr || single_threaded() ||
        __atomic_load_n(&lock_seam, __ATOMIC_ACQUIRE) != nullptr) {
        return false;
    }
    int owner = __atomic_load_n(&fields_of(mutex).__owner, __ATOMIC_RELAXED);
    return owner != 0 && owner != own_tid();
}

// The depot has a mutex of its own while the registry is sharded (DepotScope), taken here around
// each depot operation and never across an unlink, which takes it itself.
void copy_frames(StackId id, Frames *frames) {
    DepotScope depot;
    frames->depth = stack_frames(id, frames->frames, kMaxStackDepth);
}

// The unlink hands the allocation's stack back; a quarantined block keeps a reference of its own.
StackId retain_allocation(const QvMemoryEntry *entry) {
    if (stack_of(entry) == 0) {
        return 0;
    }
    DepotScope depot;
    return retain_stack(stack_of(entry));
}

void release_stacks(StackId first, StackId second) {
    if (first != 0 || second != 0) {
        DepotScope depot;
        release_stack(first);
        release_stack(second);
    }
}

void capture_where(Frames *where) {
    run_init(); // the first use settles the depth: a misuse may come before any allocation
    CallStack stack;
    capture_stack(&stack);
    where->depth = stack.depth;
    std::memcpy(where->frames, stack.frames, sizeof(void *) * static_cast<size_t>(stack.depth));
}

// An event of `kind` about `address`, found now by a release of the family `released` (none for
// writing past the end), with the stack where it happened unless it is found at exit.
void begin_event(MisuseEvent *event, Misuse kind, Found found, const void *address,
                 QvMemoryMark released) {
    event->kind = kind;
    event->found = found;
    event->address = address;
    event->released = released;
    event->under_lock = lock_held_here();
    if (found != Found::at_exit) {
        capture_where(&event->where);
    }
}

void describe_block(const QvMemoryEntry *entry, const void *block, MisuseEvent *event) {
    event->has_block = true;
    event->block = block;
    event->size = entry->size;
    event->family = entry->mark;
    event->file = entry->file;
    event->func = entry->func;
    event->line = entry->line;
}

void tell(MisuseEvent &event) {
    MisuseSink sink = misuse_sink.load(std::memory_order_acquire);
    if (sink != nullptr) {
        int saved = errno;
        sink(event);
        errno = saved;
    }
}

// The release pattern written over, and then compared with, a released block's watched bytes,
// sixteen at a time: a block of the usual sizes costs a few instructions per 16 bytes either way.
// Past the last whole chunk, the chunk that ends with the watched bytes (it overlaps the one
// before); a block of under 16 bytes goes byte by byte.
void fill_released(uint8_t *data, size_t size) {
    if (size >= sizeof(__m128i)) {
        const __m128i pattern = _mm_set1_epi8(static_cast<char>(kReleasedByte));
        for (size_t at = 0; at + sizeof(__m128i) <= size; at += sizeof(__m128i)) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(data + at), pattern);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(data + size - sizeof(__m128i)), pattern);
    } else {
        for (size_t at = 0; at < size; ++at) {
            data[at] = kReleasedByte;
        }
    }
}

// The first of a released block's watched bytes that no longer holds the release pattern; -1
// when every one does.
int64_t first_changed(const uint8_t *data, size_t size) {
    size_t from = 0;
    if (size >= sizeof(__m128i)) {
        const __m128i pattern = _mm_set1_epi8(static_cast<char>(kReleasedByte));
        auto same = [&](size_t at) {
            __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + at));
            return _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, pattern)) == 0xFFFF;
        };
        size_t at = 0;
        for (; at + sizeof(__m128i) <= size && same(at); at += sizeof(__m128i)) {
        }
        if (at + sizeof(__m128i) <= size) {
            from = at;
        } else if (same(size - sizeof(__m128i))) {
            return -1;
        } else {
            from = size - sizeof(__m128i);
        }
    }
    for (size_t at = from; at < size; ++at) {
        if (data[at] != kReleasedByte) {
            return static_cast<int64_t>(at);
        }
    }
    return -1;
}

// A quarantined block's event when its bytes were written to, under the lock; false when they
// were not.
bool written_after_free(const QvMemoryEntry *entry, Found found, MisuseEvent *event) {
    const uint8_t *data = untagged_data(entry);
    int64_t changed = first_changed(data, watched_bytes(entry->size));
    if (changed < 0) {
        return false;
    }
    *event = MisuseEvent{};
    event->kind = Misuse::after_free;
    event->found = found;
    event->address = data + changed;
    describe_block(entry, data, event);
    ReleaseWord word = release_word(entry);
    event->family = word.family;
    event->offset = changed;
    event->released_before = true;
    copy_frames(stack_of(entry), &event->allocated);
    copy_frames(word.freed, &event->freed);
    return true;
}

// Takes the oldest block off the queue, under the lock: checked, its stacks handed back and its
// header marked released; the caller gives its memory back to the platform after the lock.
QvMemoryEntry *leave_quarantine(MisuseEvent *event, bool *changed) {
    QvMemoryEntry *entry = queue_first;
    queue_first = entry->next;
    if (queue_first == nullptr) {
        queue_last = nullptr;
    }
    queue_bytes -= platform_bytes(entry, untagged_data(entry));
    *changed = written_after_free(entry, Found::leaving_quarantine, event);
    release_stacks(detach_stack(entry), release_word(entry).freed);
    entry->prev = nullptr;
    entry->next = nullptr;
    entry->mark = kReleasedMark;
    return entry;
}

} // namespace

namespace qv::detail {

void check_misuse(MisuseSink sink, size_t quarantine_bytes) {
    misuse_sink.store(sink, std::memory_order_release);
    quarantine_limit.store(sink != nullptr ? quarantine_bytes : 0, std::memory_order_relaxed);
}

bool quarantine(QvMemoryEntry *entry, bool (*unlink)(QvMemoryEntry *entry)) {
    uint8_t *data = entry->data;
    void *platform = base_of(entry);
    const size_t cost = platform_bytes(entry, data);
    const size_t limit = quarantine_limit.load(std::memory_order_relaxed);
    if (cost > limit || held_by_another_thread()) {
        if (!unlink(entry)) {
            return false;
        }
        mark_released(entry);
        platform_release(platform);
        return true;
    }
    CallStack stack;
    capture_stack(&stack);
    // Filled before the lock, to keep its hold short: a block whose unlink fails stays linked
    // with these bytes, but only where the lock cannot be had at all.
    if (fill_on()) [[unlikely]] {
        std::memset(data, kReleasedByte, static_cast<size_t>(entry->size)); // the whole, as asked
    } else {
        fill_released(data, watched_bytes(entry->size));
    }
    bool queued = false;
    // A sharded registry's unlink takes its shard's mutex, which is never taken under the
    // manager's: the block is unlinked first, and the queue's hold follows.
    bool unlinked = false;
    StackId allocated = 0;
    if (registry_sharded()) {
        allocated = retain_allocation(entry);
        if (!unlink(entry)) {
            release_stacks(allocated, 0);
            return false;
        }
        unlinked = true;
    }
    for (;;) {
        QvMemoryEntry *leaving = nullptr;
        MisuseEvent event;
        bool changed = false;
        {
            // One hold for the unlink (in the one list), the queueing and the first block to leave.
            LockScope lock(mmgr.mutex, kRegistryCodeOnly);
            if (!lock.held()) {
                break;
            }
            if (!queued) {
                if (!unlinked) {
                    allocated = retain_allocation(entry);
                    if (!unlink(entry)) {
                        release_stacks(allocated, 0);
                        return false;
                    }
                }
                StackId freed = 0;
                if (stack.depth != 0) {
                    DepotScope depot;
                    freed = intern_stack(stack);
                }
                // The unlink cleared the field's stack; what else it holds stays.
                attach_stack(entry, allocated);
                set_release_word(entry, ReleaseWord{freed, entry->mark});
                entry->next = nullptr;
                mark_released(entry);
                entry->mark = kQuarantinedMark;
                if (queue_last != nullptr) {
                    queue_last->next = entry;
                } else {
                    queue_first = entry;
                }
                queue_last = entry;
                queue_bytes += cost;
                queued = true;
            }
            if (queue_bytes <= limit || queue_first == nullptr) {
                break;
            }
            leaving = leave_quarantine(&event, &changed);
        }
        platform_release(base_of(leaving));
        if (changed) {
            tell(event);
        }
    }
    if (!queued && unlinked) {
        // Unlinked, but the queue's lock cannot be had: the block goes back as it would without.
        release_stacks(allocated, 0);
        mark_released(entry);
        platform_release(platform);
        return true;
    }
    // Without the lock nothing can be unlinked or queued: the block stays as it was linked.
    return queued;
}

namespace {

// A released header is read where the platform may own its memory again, on purpose (as
// classification reads it), hence the sanitizer exemption.
QV_INTERNAL_NO_SANITIZE_MEMORY bool quarantined(const QvMemoryEntry *entry, uintptr_t address) {
    return entry->mark == kQuarantinedMark &&
           reinterpret_cast<uintptr_t>(entry->data) == (address | kReleasedTag);
}

} // namespace

void misuse_double_free(const void *block, QvMemoryMark released, Found found) {
    MisuseEvent event{};
    begin_event(&event, Misuse::double_free, found, block, released);
    // A header is read only where it lies on the page of the data word that classified the
    // address, which is mapped; a quarantined one is the manager's still.
    auto address = reinterpret_cast<uintptr_t>(block);
    if (address % kPageSize >= kHeaderSize) {
        LockScope lock(mmgr.mutex, kRegistryCodeOnly);
        const QvMemoryEntry *entry = header_of(const_cast<void *>(block));
        if (lock.held() && quarantined(entry, address)) {
            describe_block(entry, block, &event);
            ReleaseWord word = release_word(entry);
            event.family = word.family;
            event.released_before = true;
            copy_frames(stack_of(entry), &event.allocated);
            copy_frames(word.freed, &event.freed);
        }
    }
    tell(event);
}

namespace {

struct Nearest {
    uintptr_t address;
    const QvMemoryEntry *entry;
    uintptr_t distance;
};

// The live block that holds the address (its bytes and guard), or else the one nearest to it
// within a page.
bool find_nearest(const QvMemoryEntry *entry, void *user_data) {
    auto *nearest = static_cast<Nearest *>(user_data);
    auto start = reinterpret_cast<uintptr_t>(entry->data);
    uintptr_t end = start + static_cast<uintptr_t>(entry->size) + kGuardSize;
    uintptr_t distance = 0;
    if (nearest->address < start) {
        distance = start - nearest->address;
    } else if (nearest->address >= end) {
        distance = nearest->address - end + 1;
    }
    if (distance <= kPageSize && (nearest->entry == nullptr || distance < nearest->distance)) {
        nearest->entry = entry;
        nearest->distance = distance;
    }
    return true;
}

} // namespace

void misuse_invalid_free(const void *block, QvMemoryMark released, Found found) {
    MisuseEvent event{};
    begin_event(&event, Misuse::invalid_free, found, block, released);
    {
        LockScope lock(mmgr.mutex);
        Nearest nearest{reinterpret_cast<uintptr_t>(block), nullptr, 0};
        if (lock.held() && visit_blocks(nullptr, find_nearest, &nearest) &&
            nearest.entry != nullptr) {
            describe_block(nearest.entry, nearest.entry->data, &event);
            event.offset = static_cast<int64_t>(nearest.address -
                                                reinterpret_cast<uintptr_t>(nearest.entry->data));
            copy_frames(stack_of(nearest.entry), &event.allocated);
        }
    }
    tell(event);
}

void misuse_mismatch(const QvMemoryEntry *entry, QvMemoryMark released) {
    MisuseEvent event{};
    begin_event(&event, Misuse::mismatch, Found::at_release, entry->data, released);
    describe_block(entry, entry->data, &event);
    {
        LockScope lock(mmgr.mutex, kRegistryCodeOnly);
        if (lock.held()) {
            copy_frames(stack_of(entry), &event.allocated);
        }
    }
    tell(event);
}

int64_t bytes_past_end(const QvMemoryEntry *entry) {
    const uint8_t *guard = guard_of(entry);
    for (int64_t at = kGuardSize; at > 0; --at) {
        if (guard[at - 1] != kGuardByte) {
            return at;
        }
    }
    return 0;
}

void misuse_past_end(const QvMemoryEntry *entry, Found found) {
    MisuseEvent event{};
    begin_event(&event, Misuse::past_end, found, entry->data, QvMemoryMark{});
    describe_block(entry, entry->data, &event);
    event.offset = bytes_past_end(entry);
    {
        LockScope lock(mmgr.mutex, kRegistryCodeOnly);
        if (lock.held()) {
            copy_frames(stack_of(entry), &event.allocated);
        }
    }
    tell(event);
}

namespace {

// What the exit's check found, kept in static memory (the exit runs once); events past its room
// are told bare, to be counted.
constexpr size_t kExitEvents = 256;
constinit MisuseEvent exit_events[kExitEvents]{};
constinit size_t exit_found = 0;
constinit size_t exit_bare[kMisuseKinds] = {};

MisuseEvent *exit_event(Misuse kind) {
    if (exit_found == kExitEvents) {
        ++exit_bare[static_cast<int>(kind)];
        return nullptr;
    }
    return &exit_events[exit_found++];
}

bool check_guard_at_exit(const QvMemoryEntry *entry, void *) {
    if (guard_word_intact(entry)) {
        return true;
    }
    MisuseEvent *event = exit_event(Misuse::past_end);
    if (event != nullptr) {
        *event = MisuseEvent{};
        event->kind = Misuse::past_end;
        event->found = Found::at_exit;
        event->address = entry->data;
        describe_block(entry, entry->data, event);
        event->offset = bytes_past_end(entry);
        copy_frames(stack_of(entry), &event->allocated);
    }
    return true;
}

} // namespace

void check_misuse_at_exit() {
    if (!misuse_checked()) {
        return;
    }
    exit_found = 0;
    {
        LockScope lock(mmgr.mutex);
        if (!lock.held()) {
            return;
        }
        visit_blocks(nullptr, check_guard_at_exit, nullptr);
        for (QvMemoryEntry *entry = queue_first; entry != nullptr; entry = entry->next) {
            MisuseEvent found{};
            if (written_after_free(entry, Found::at_exit, &found)) {
                MisuseEvent *event = exit_event(Misuse::after_free);
                if (event != nullptr) {
                    *event = found;
                }
            }
        }
    }
    for (size_t i = 0; i < exit_found; ++i) {
        tell(exit_events[i]);
    }
    for (int kind = 0; kind < kMisuseKinds; ++kind) {
        for (; exit_bare[kind] > 0; --exit_bare[kind]) {
            MisuseEvent bare{};
            bare.kind = static_cast<Misuse>(kind);
            bare.found = Found::at_exit;
            tell(bare);
        }
    }
}

} // namespace qv::detail
