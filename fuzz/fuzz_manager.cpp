// The manager against a model of its live set. The input is decoded into steps: every allocating
// form (the private allocate slot makes blocks of the new and new[] families), resizes through
// the public realloc and the reallocate slot, adoptions of platform blocks, releases with the
// right and the wrong form, a second release or a resize of a block just released, writes into
// the guard bytes, guard checks on demand, walks whose callbacks call back into the manager
// (walks included), listener changes, failures of chosen platform requests (qv_memory_fail) and
// of chosen lock acquisitions (through the lock guard's test seam).
//
// After every step, at every depth: the registry, read from head to tail, holds exactly the
// model's blocks in the model's order, each once, with mutual links, its header, alignment, guard
// and bytes; the listeners heard exactly what the step implies; errno, the statistics and
// standard error agree. A lock failure may only make an operation give its failure result with
// nothing changed. The harness keeps each step cheap (a bounded live set, stamps written and
// compared by memcpy and memcmp, nothing that walks more than the registry), so that a CI run
// executes millions of inputs; the checking functions are compiled without the fuzzer's
// comparison tracing (no_sanitize("coverage")): they are the answer key, not code to explore,
// and traced they would cost most of each execution.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <threads.h>
#include <unistd.h>
#include <vector>

#include "qv_memory.h"
#include "qv_memory_debug.h"
#include "qv_memory_dump.h"
#include "support/lock_scope.hpp"

extern "C" {
void __real_perror(const char *text);
void __wrap_perror(const char *text);
}

namespace {

QvMemoryManager *const mm = qv_memory_manager;

constexpr size_t kMaxLive = 32;          // blocks the model holds at most
constexpr size_t kMaxBlock = 70000;      // the largest tracked block a step asks for
constexpr size_t kMaxPlatform = 1 << 17; // the largest platform block a step adopts
constexpr size_t kStamps = 256;          // distinct byte stamps, offsets into the pattern
constexpr size_t kGuardSize = 8;
constexpr size_t kNoBlock = SIZE_MAX;
constexpr int kMaxDepth = 2;      // walks started from inside a walk's callback
constexpr int kNestedPerWalk = 4; // steps the callbacks of one walk may take
constexpr const char *kFile = "fuzz_manager";
constexpr const char *kLockMessage = "qv_lock_guard : mtx_lock error";
constexpr const char *kDamaged = "damaged block (written past its end)";
constexpr const char *kAlreadyFreed = "invalid free memory (already freed)";
constexpr const char *kInvalidPointer = "can't reallocate (invalid pointer)";

void check(bool holds, int line = __builtin_LINE()) {
    if (!holds) {
        std::fprintf(stderr, "fuzz_manager: the check at line %d does not hold\n", line);
        std::abort();
    }
}

// Position-dependent bytes: a block stamped s holds pattern[s], pattern[s + 1], ..., so a copy
// shifted by any amount below the pattern's period shows.
std::array<uint8_t, kMaxPlatform + kStamps> pattern;
std::array<uint8_t, kMaxBlock> zeros;
// What new bytes hold while the fill is on.
constexpr uint8_t kNewByte = 0xCD;
std::array<uint8_t, kMaxBlock> fresh;
// The guard bytes behind an intact block, learnt from the first block made.
std::array<uint8_t, kGuardSize> intact_guard;

// Lock failures: the countdown-th acquisition from now fails (none while 0); the harness's own
// reads of the statistics pause the countdown.
struct LockFaults {
    int countdown = 0;
    bool paused = false;
    int64_t failed = 0;
};
LockFaults locks;

// The library's messages on standard error: only the lock guard's, one per failed acquisition.
struct Stderr {
    int64_t lock_messages = 0;
    bool other = false;
};
Stderr said;

enum class Heard { allocate, free, error };

struct Event {
    Heard kind;
    int listener; // which of the two recording listeners heard it
    const QvMemoryEntry *address;
    QvMemoryEntry entry; // as it was during the call
    bool linked;         // the entry stood linked in the registry during the call
    const char *message;
};

// Fixed storage: a listener must not allocate while the harness asks about a block just
// released, since the platform could hand that memory out again.
std::array<Event, 256> events;
size_t heard = 0;

[[clang::no_sanitize("coverage")]] bool stands_linked(const QvMemoryEntry *entry) {
    return entry->data != nullptr && entry->prev != nullptr && entry->next != nullptr &&
           entry->prev->next == entry && entry->next->prev == entry;
}

template <int Listener>
void record(Heard kind, const QvMemoryEntry *entry, const char *message) {
    check(heard < events.size());
    events[heard++] = Event{kind, Listener, entry, *entry, stands_linked(entry), message};
}

template <int Listener>
constexpr QvMemoryListener recorder{
    [](const QvMemoryEntry *entry) { record<Listener>(Heard::allocate, entry, nullptr); },
    [](const QvMemoryEntry *entry) { record<Listener>(Heard::free, entry, nullptr); },
    [](const QvMemoryEntry *entry, const char *message) {
        record<Listener>(Heard::error, entry, message);
    }};

// qv_memory_fail's window as the manager keeps it: requests to let pass, then requests to fail
// (all of them when negative).
struct Window {
    int64_t pass = 0;
    int64_t fail = 0;

    void set(int64_t after, int64_t count) {
        pass = count == 0 ? 0 : std::max<int64_t>(after, 0);
        fail = count;
    }
    bool next_fails() const { return pass == 0 && fail != 0; }
    void request() {
        if (pass > 0) {
            --pass;
        } else if (fail > 0) {
            --fail;
        }
    }
};

struct Live {
    uint8_t *block;
    size_t size;
    QvMemoryMark mark;
    size_t alignment; // the user address is a multiple of it
    const char *func;
    int32_t line;
    uint8_t stamp;
    bool damaged;       // its guard bytes were written
    uint64_t linked_at; // when it was last linked at the registry's end
};

struct Model {
    std::vector<Live> live; // in registry order; capacity reserved, never reallocated
    uint64_t links = 0;
    uint8_t stamps = 0;
    Window window;
    int listener = 1;
    int64_t failures = 0; // reports of refused requests since the input began
    int64_t misuses = 0;  // misuse reports since the input began
    bool fill = false;
    QvMemoryStats base{};
};
Model model;

// The start of a page with nothing mapped in front of it, where no header can be read.
uint8_t *lone_page = nullptr;

// Memory of the caller's whose header position reads as deleted, the way a marker's does.
struct DeletedMemory {
    QvMemoryEntry header;
    uint8_t bytes[64];
};
static_assert(offsetof(DeletedMemory, bytes) == sizeof(QvMemoryEntry));
alignas(16) DeletedMemory deleted{};
DeletedMemory deleted_as_made{};

struct Walk;
// The walks in progress, innermost last; the block each one's callback is at may not be
// released or resized.
std::array<const Walk *, kMaxDepth + 1> walking{};
int walks_active = 0;

QvMemoryEntry *header_of(const void *block) {
    return reinterpret_cast<QvMemoryEntry *>(reinterpret_cast<uintptr_t>(block) -
                                             sizeof(QvMemoryEntry));
}

bool holds_stamp(const uint8_t *bytes, uint8_t stamp, size_t size) {
    return std::memcmp(bytes, pattern.data() + stamp, size) == 0;
}

// The first and last bytes of a block, where a write that strays across a neighbour's edge
// lands; the whole block is compared whenever it is resized or released.
constexpr size_t kEnds = 32;
[[clang::no_sanitize("coverage")]] bool holds_stamp_at_ends(const Live &live) {
    if (live.size <= 2 * kEnds) {
        return holds_stamp(live.block, live.stamp, live.size);
    }
    size_t last = live.size - kEnds;
    return holds_stamp(live.block, live.stamp, kEnds) &&
           std::memcmp(live.block + last, pattern.data() + live.stamp + last, kEnds) == 0;
}

void stamp(Live &live) {
    std::memcpy(live.block, pattern.data() + live.stamp, live.size);
}

[[clang::no_sanitize("coverage")]] void check_header(const QvMemoryEntry &entry, const Live &live) {
    check(entry.data == live.block && entry.size == static_cast<int32_t>(live.size));
    check(entry.mark == live.mark && entry.file == kFile && entry.func == live.func &&
          entry.line == live.line);
}

bool is_marker(const QvMemoryEntry *entry) {
    return entry->mark == QV_MEMORY_MARK_DELETE;
}

// Head to tail: mutual links, markers passed over, every other entry the model's next block.
[[clang::no_sanitize("coverage")]] void check_registry() {
    const QvMemoryEntry *tail = &mm->tail;
    check(mm->head.next->prev == &mm->head && tail->prev->next == tail);
    size_t at = 0;
    size_t steps = 0;
    for (const QvMemoryEntry *e = mm->head.next; e != tail; e = e->next) {
        check(++steps <= kMaxLive + 2 * kMaxDepth + 8); // no loop, nothing stray
        check(e->prev->next == e && e->next->prev == e);
        if (is_marker(e)) {
            continue;
        }
        check(at < model.live.size());
        const Live &live = model.live[at++];
        check_header(*e, live);
        check(reinterpret_cast<uintptr_t>(live.block) % live.alignment == 0);
        check(holds_stamp_at_ends(live));
        bool intact = std::memcmp(live.block + live.size, intact_guard.data(), kGuardSize) == 0;
        check(intact != live.damaged);
    }
    check(at == model.live.size());
}

// The statistics follow the registry and count every report; standard error holds one lock
// message per failed acquisition and nothing else.
[[clang::no_sanitize("coverage")]] void check_all() {
    check_registry();
    check(said.lock_messages == locks.failed && !said.other);
    check(std::memcmp(&deleted, &deleted_as_made, sizeof deleted) == 0); // left alone
    QvMemoryStats stats{};
    locks.paused = true;
    check(qv_memory_stats(&stats));
    locks.paused = false;
    int64_t bytes = 0;
    for (const Live &live : model.live) {
        bytes += static_cast<int64_t>(live.size);
    }
    check(stats.live_blocks == static_cast<int64_t>(model.live.size()));
    check(stats.live_bytes == bytes);
    check(stats.failures - model.base.failures == model.failures);
    check(stats.misuses - model.base.misuses == model.misuses);
}

[[clang::no_sanitize("coverage")]] bool linked(const QvMemoryEntry *entry) {
    for (const QvMemoryEntry *e = mm->head.next; e != &mm->tail; e = e->next) {
        if (e == entry) {
            return true;
        }
    }
    return false;
}

[[clang::no_sanitize("coverage")]] size_t index_of(const uint8_t *block) {
    for (size_t i = 0; i < model.live.size(); ++i) {
        if (model.live[i].block == block) {
            return i;
        }
    }
    return kNoBlock;
}

void link_last(Live live) {
    live.linked_at = ++model.links;
    model.live.push_back(live);
}

// What one operation made heard, from the listeners' calls after it began; finishing drops
// them, so a step inside a walk's callback leaves the log as the walk had it.
class Step {
  public:
    Step() : from_(heard), failed_before_(locks.failed) { errno = 0; }
    // What was heard from `from` on, with the lock failures since `failed_before`.
    Step(size_t from, int64_t failed_before) : from_(from), failed_before_(failed_before) {}
    Step(const Step &) = delete;
    Step &operator=(const Step &) = delete;
    ~Step() { heard = from_; }

    bool lock_failed() const { return locks.failed > failed_before_; }
    size_t count() const { return heard - from_; }
    const Event &operator[](size_t i) const {
        check(i < count());
        return events[from_ + i];
    }

  private:
    size_t from_;
    int64_t failed_before_;
};

[[clang::no_sanitize("coverage")]] void check_heard_block(const Event &event, Heard kind,
                                                          const Live &live) {
    check(event.kind == kind && event.listener == model.listener);
    check(event.address == header_of(live.block) && event.linked);
    check_header(event.entry, live);
}

void check_misuse(const Event &event, const char *message, const Live &live) {
    check_heard_block(event, Heard::error, live);
    check(std::strcmp(event.message, message) == 0);
    ++model.misuses;
}

// A report with the error entry, filled from the request it describes.
[[clang::no_sanitize("coverage")]] void check_error_entry(const Event &event, const char *message,
                                                          size_t size, QvMemoryMark mark,
                                                          const char *file, const char *func,
                                                          int32_t line, bool size_known = true) {
    check(event.kind == Heard::error && event.listener == model.listener);
    check(event.address == &mm->error && std::strcmp(event.message, message) == 0);
    const QvMemoryEntry &e = event.entry;
    check(!size_known || e.size == static_cast<int32_t>(static_cast<uint32_t>(size)));
    check(e.mark == mark);
    check(e.file == file && e.func == func && e.line == line);
    check(e.prev == nullptr && e.next == nullptr &&
          e.data == reinterpret_cast<uint8_t *>(mm->buffer));
}

void check_refused(const Event &event, const char *message, size_t size, QvMemoryMark mark,
                   const char *func, int32_t line) {
    check_error_entry(event, message, size, mark, kFile, func, line);
    ++model.failures;
}

const char *misuse_message(QvMemoryMark found) {
    switch (found) {
    case QV_MEMORY_MARK_ALLOC:
        return "invalid free memory (please use free)";
    case QV_MEMORY_MARK_NEW:
        return "invalid free memory (please use delete)";
    default:
        return "invalid free memory (please use delete[])";
    }
}

QvMemoryMark any_mark(FuzzedDataProvider &in) {
    return in.PickValueInArray(
        {QV_MEMORY_MARK_ALLOC, QV_MEMORY_MARK_NEW, QV_MEMORY_MARK_NEW_ARRAY});
}

// Mostly small, now and then up to 70000 bytes, rarely more than a header can record.
size_t any_size(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange<int>(0, 31)) {
    case 31:
        return in.PickValueInArray({size_t{INT32_MAX} + 1, SIZE_MAX / 2, SIZE_MAX});
    case 29:
    case 30:
        return in.ConsumeIntegralInRange<size_t>(0, kMaxBlock);
    case 25:
    case 26:
    case 27:
    case 28:
        return in.ConsumeIntegralInRange<size_t>(0, 1024);
    default:
        return in.ConsumeIntegralInRange<size_t>(0, 64);
    }
}

// The address of memory marked deleted: one of the manager's own entries, or the one above.
void *deleted_memory(FuzzedDataProvider &in) {
    QvMemoryEntry *entry = in.PickValueInArray({&mm->head, &mm->tail, &mm->error, &deleted.header});
    return reinterpret_cast<uint8_t *>(entry) + sizeof(QvMemoryEntry);
}

// ---- Allocation ----

struct Request {
    size_t size;
    QvMemoryMark mark;
    size_t alignment;   // of the user address on success
    bool reaches;       // the request goes to the platform (a size and alignment it can take)
    bool size_reported; // the error entry shows `size` (not when count × size overflows)
    bool zeroed;
    const char *func;
    int32_t line;
};

void allocated(const Step &step, void *result, const Request &r) {
    bool platform_fails = r.reaches && model.window.next_fails();
    if (r.reaches) {
        model.window.request();
    }
    if (!r.reaches || platform_fails) {
        check(result == nullptr && errno == ENOMEM && step.count() == 1);
        check_error_entry(step[0], "can't allocate", r.size, r.mark, kFile, r.func, r.line,
                          r.size_reported);
        ++model.failures;
        return;
    }
    if (result == nullptr) { // the block could not be linked: given back
        check(step.lock_failed() && errno == ENOMEM && step.count() == 0);
        return;
    }
    Live live{static_cast<uint8_t *>(result),
              r.size,
              r.mark,
              r.alignment,
              r.func,
              r.line,
              ++model.stamps,
              false,
              0};
    check(step.count() == 1);
    check_heard_block(step[0], Heard::allocate, live);
    check(step[0].entry.next == &mm->tail);
    check(!r.zeroed || std::memcmp(result, zeros.data(), r.size) == 0);
    check(r.zeroed || !model.fill || std::memcmp(result, fresh.data(), r.size) == 0);
    stamp(live);
    link_last(live);
}

void allocate(FuzzedDataProvider &in, int form) {
    Request r{0, QV_MEMORY_MARK_ALLOC, 16, true, true, false, "malloc", 1};
    if (form != 1) {
        r.size = any_size(in);
        r.reaches = r.size <= INT32_MAX;
    }
    void *result = nullptr;
    switch (form) {
    case 0: {
        Step step;
        result = mm->malloc(r.size, kFile, r.func, r.line);
        allocated(step, result, r);
        break;
    }
    case 1: { // calloc: the element size, raised to a power of two up to 64, aligns the block
        // Small counts and sizes, or ones whose product no header can record (or overflows).
        constexpr size_t kHalf = (SIZE_MAX >> 1) + 1;
        size_t count = in.ConsumeIntegralInRange<int>(0, 15) == 0
                           ? in.PickValueInArray({size_t{1} << 31, size_t{1} << 40, SIZE_MAX})
                           : in.ConsumeIntegralInRange<size_t>(0, 64);
        size_t element =
            in.ConsumeIntegralInRange<int>(0, 15) == 0
                ? in.PickValueInArray({size_t{1} << 31, size_t{1} << 40, kHalf, kHalf + 1})
                : in.ConsumeIntegralInRange<size_t>(0, 100);
        bool overflows = __builtin_mul_overflow(count, element, &r.size);
        // An element size above the largest power of two cannot be raised to one.
        r.size_reported = !overflows && element <= kHalf;
        r.reaches = r.size_reported && r.size <= INT32_MAX;
        if (element > 16 && element <= kHalf) {
            r.alignment = std::min<size_t>(std::bit_ceil(element), 64);
        }
        r.zeroed = true;
        r.func = "calloc";
        r.line = 2;
        Step step;
        result = mm->calloc(count, element, kFile, r.func, r.line);
        allocated(step, result, r);
        break;
    }
    case 2: { // aligned_alloc: a power of two up to 4096, or one that is refused
        size_t alignment = in.ConsumeBool()
                               ? size_t{1} << in.ConsumeIntegralInRange<int>(0, 12)
                               : in.PickValueInArray<size_t>({0, 3, 24, 48, 96, 100, 3000});
        r.func = "aligned_alloc";
        r.line = 3;
        r.alignment = std::max<size_t>(alignment, 16);
        r.reaches = (alignment == 0 || std::has_single_bit(alignment)) && r.size <= INT32_MAX;
        Step step;
        result = mm->aligned_alloc(alignment, r.size, kFile, r.func, r.line);
        allocated(step, result, r);
        break;
    }
    case 3: { // realloc of null or of memory marked deleted, through realloc or the slot
        bool slot = in.ConsumeBool();
        void *block = in.ConsumeBool() ? nullptr : deleted_memory(in);
        r.mark = slot ? any_mark(in) : QV_MEMORY_MARK_ALLOC;
        r.func = "realloc";
        r.line = 4;
        Step step;
        result = slot ? mm->reallocate(block, r.size, r.mark, kFile, r.func, r.line)
                      : mm->realloc(block, r.size, kFile, r.func, r.line);
        allocated(step, result, r);
        break;
    }
    default: { // the allocate slot, the way the new and new[] forms make their blocks
        size_t alignment = in.PickValueInArray<size_t>({0, 8, 16, 32, 64, 128});
        r.mark = any_mark(in);
        r.alignment = std::max<size_t>(alignment, 16);
        r.func = "allocate";
        r.line = 5;
        Step step;
        result = mm->allocate(alignment, r.size, r.mark, kFile, r.func, r.line);
        allocated(step, result, r);
        break;
    }
    }
}

// ---- Resizing and adopting ----

void ask_again(FuzzedDataProvider &in, const uint8_t *block);

void resize(FuzzedDataProvider &in, size_t at) {
    const Live old = model.live[at];
    bool slot = in.ConsumeBool();
    size_t size = any_size(in);
    QvMemoryMark mark = slot ? any_mark(in) : QV_MEMORY_MARK_ALLOC;
    const char *func = slot ? "reallocate" : "realloc";
    int32_t line = slot ? 6 : 7;
    Step step;
    void *result = slot ? mm->reallocate(old.block, size, mark, kFile, func, line)
                        : mm->realloc(old.block, size, kFile, func, line);
    if (old.mark != QV_MEMORY_MARK_ALLOC) { // another family: refused, the block untouched
        check(result == nullptr && errno == EINVAL && step.count() == 1);
        check_refused(step[0], kInvalidPointer, size, mark, func, line);
        return;
    }
    size_t i = 0;
    if (old.damaged) {
        check_misuse(step[i++], kDamaged, old);
    }
    bool reaches = size <= INT32_MAX;
    if (result != nullptr) { // moved to the end of the registry, bytes kept
        check(reaches && !model.window.next_fails());
        model.window.request();
        check(step.count() == i + 2);
        const Event &gone = step[i];
        check(gone.kind == Heard::free && gone.listener == model.listener);
        check(gone.entry.data == nullptr && gone.entry.size == static_cast<int32_t>(old.size) &&
              gone.entry.mark == old.mark && gone.entry.file == kFile &&
              gone.entry.func == old.func && gone.entry.line == old.line);
        Live moved{static_cast<uint8_t *>(result), size, mark, 16, func, line, old.stamp, false, 0};
        check_heard_block(step[i + 1], Heard::allocate, moved);
        check(step[i + 1].entry.next == &mm->tail);
        check(holds_stamp(moved.block, old.stamp, std::min(old.size, size)));
        check(!model.fill || size <= old.size ||
              std::memcmp(moved.block + old.size, fresh.data(), size - old.size) == 0);
        stamp(moved);
        model.live.erase(model.live.begin() + static_cast<std::ptrdiff_t>(at));
        link_last(moved);
        if (moved.block != old.block && in.ConsumeBool()) {
            ask_again(in, old.block); // the header left behind is marked released
        }
    } else if (step.count() > i) { // refused: the old block intact, linked again at the end
        check(!reaches || model.window.next_fails());
        if (reaches) {
            model.window.request();
        }
        check(step.count() == i + 1 && errno == ENOMEM);
        check_refused(step[i], "can't reallocate", size, mark, func, line);
        model.live.erase(model.live.begin() + static_cast<std::ptrdiff_t>(at));
        link_last(old);
    } else { // the lock could not be taken: untouched, where it stood
        check(step.lock_failed() && errno == ENOMEM);
    }
}

void adopt(FuzzedDataProvider &in) {
    size_t platform_size = in.ConsumeIntegralInRange<int>(0, 15) == 0
                               ? in.ConsumeIntegralInRange<size_t>(1, kMaxPlatform)
                               : in.ConsumeIntegralInRange<size_t>(1, 512);
    auto *platform = static_cast<uint8_t *>(std::malloc(platform_size));
    check(platform != nullptr);
    uint8_t seed = ++model.stamps;
    std::memcpy(platform, pattern.data() + seed, platform_size);
    bool slot = in.ConsumeBool();
    size_t size = any_size(in);
    QvMemoryMark mark = slot ? any_mark(in) : QV_MEMORY_MARK_ALLOC;
    const char *func = "adopt";
    int32_t line = 8;
    bool reaches = size <= INT32_MAX;
    Step step;
    void *result = slot ? mm->reallocate(platform, size, mark, kFile, func, line)
                        : mm->realloc(platform, size, kFile, func, line);
    if (result != nullptr) {
        check(reaches && !model.window.next_fails());
        model.window.request();
        Live live{static_cast<uint8_t *>(result), size, mark, 16, func, line, seed, false, 0};
        check(step.count() == 1);
        check_heard_block(step[0], Heard::allocate, live);
        check(holds_stamp(live.block, seed, std::min(platform_size, size)));
        stamp(live);
        link_last(live);
        return;
    }
    check(errno == ENOMEM);
    if (step.count() == 1) { // refused by the platform
        check(!reaches || model.window.next_fails());
        if (reaches) {
            model.window.request();
        }
        check_refused(step[0], "can't reallocate", size, mark, func, line);
    } else { // the lock could not be taken
        check(step.lock_failed() && step.count() == 0);
    }
    check(holds_stamp(platform, seed, platform_size)); // still the caller's, unchanged
    std::free(platform);
}

// ---- Releasing ----

// The reports and the free listener's call that releasing `live` with `expected` implies,
// from the i-th heard call on; the index after them.
size_t check_release(const Step &step, size_t i, const Live &live, QvMemoryMark expected) {
    if (live.damaged) {
        check_misuse(step[i++], kDamaged, live);
    }
    if (live.mark != expected) {
        check_misuse(step[i++], misuse_message(live.mark), live);
    }
    check_heard_block(step[i++], Heard::free, live);
    return i;
}

// Through free (expected mark ALLOC) or the deallocate slot; whether the block is gone. A lock
// failure may keep it linked, live and intact.
bool release(size_t at, QvMemoryMark expected, bool slot) {
    const Live live = model.live[at];
    check(holds_stamp(live.block, live.stamp, live.size));
    Step step;
    if (slot) {
        mm->deallocate(live.block, expected);
    } else {
        mm->free(live.block);
    }
    check(step.count() == check_release(step, 0, live, expected));
    if (linked(header_of(live.block))) {
        check(step.lock_failed());
        return false;
    }
    model.live.erase(model.live.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

// An address whose block was just released, or moved away by a resize, asked about again before
// anything is allocated: the platform still owns the memory, the released mark still stands, and
// the manager reports instead of acting.
void ask_again(FuzzedDataProvider &in, const uint8_t *block) {
    void *address = const_cast<uint8_t *>(block);
    Step step;
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: // free, which expects ALLOC
        mm->free(address);
        check(step.count() == 1);
        check_error_entry(step[0], kAlreadyFreed, 0, QV_MEMORY_MARK_ALLOC, nullptr, nullptr, 0);
        ++model.misuses;
        break;
    case 1: { // the delete forms, expecting their own mark
        QvMemoryMark expected = any_mark(in);
        mm->deallocate(address, expected);
        check(step.count() == 1);
        check_error_entry(step[0], kAlreadyFreed, 0, expected, nullptr, nullptr, 0);
        ++model.misuses;
        break;
    }
    default: { // a resize: null, EINVAL
        size_t size = in.ConsumeIntegralInRange<size_t>(0, 64);
        QvMemoryMark mark = in.ConsumeBool() ? any_mark(in) : QV_MEMORY_MARK_ALLOC;
        void *result = mm->reallocate(address, size, mark, kFile, "again", 9);
        check(result == nullptr && errno == EINVAL && step.count() == 1);
        check_refused(step[0], kInvalidPointer, size, mark, "again", 9);
        break;
    }
    }
}

void release_twice(FuzzedDataProvider &in, size_t at) {
    const uint8_t *block = model.live[at].block;
    bool slot = in.ConsumeBool();
    if (release(at, slot ? any_mark(in) : QV_MEMORY_MARK_ALLOC, slot)) {
        ask_again(in, block);
    }
}

// Memory the manager does not own, or owns as deleted: a platform block goes back to the
// platform, null and deleted memory are left alone; no listener hears of any of it.
void release_foreign(FuzzedDataProvider &in) {
    int what = in.ConsumeIntegralInRange<int>(0, 3);
    bool slot = in.ConsumeBool();
    QvMemoryMark expected = any_mark(in);
    void *block = nullptr;
    if (what == 0) {
        size_t most = in.ConsumeBool() ? size_t{256} : size_t{200000};
        block = std::malloc(in.ConsumeIntegralInRange<size_t>(0, most));
    } else if (what == 1) {
        block = deleted_memory(in);
    }
    Step step;
    if (slot) {
        mm->deallocate(block, expected);
    } else {
        mm->free(block);
    }
    check(step.count() == 0);
}

// Writes 1 to 8 bytes into the guard behind a block: inside its platform block, so nothing but
// the manager can tell.
void damage(FuzzedDataProvider &in) {
    if (model.live.empty()) {
        return;
    }
    Live &live = model.live[in.ConsumeIntegralInRange<size_t>(0, model.live.size() - 1)];
    size_t count = in.ConsumeIntegralInRange<size_t>(1, kGuardSize);
    uint8_t *guard = live.block + live.size;
    for (size_t i = 0; i < count; ++i) {
        guard[i] = static_cast<uint8_t>(guard[i] ^ in.ConsumeIntegralInRange<uint8_t>(1, 255));
    }
    live.damaged = std::memcmp(guard, intact_guard.data(), kGuardSize) != 0;
}

void check_guards() {
    Step step;
    int32_t damaged = qv_memory_check();
    if (damaged < 0) {
        check(damaged == -1 && step.lock_failed() && step.count() == 0);
        return;
    }
    size_t i = 0;
    for (const Live &live : model.live) {
        if (live.damaged) {
            check_misuse(step[i++], kDamaged, live);
        }
    }
    check(step.count() == i && static_cast<size_t>(damaged) == i);
}

void switch_listener() {
    int other = model.listener == 1 ? 2 : 1;
    Step step;
    if (mm->set_listener(other == 1 ? &recorder<1> : &recorder<2>)) {
        model.listener = other;
    } else {
        check(step.lock_failed());
    }
    check(step.count() == 0);
}

size_t pick_block(FuzzedDataProvider &in);

// What qv_memory_size tells of an address: the caller size of a live block, -1 for anything
// else, without ever faulting.
void query_size(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
        if (!model.live.empty()) {
            const Live &live =
                model.live[in.ConsumeIntegralInRange<size_t>(0, model.live.size() - 1)];
            check(qv_memory_size(live.block) == static_cast<int64_t>(live.size));
        }
        break;
    case 1: {
        void *platform = std::malloc(in.ConsumeIntegralInRange<size_t>(0, 256));
        check(qv_memory_size(platform) == -1);
        std::free(platform);
        break;
    }
    case 2:
        check(qv_memory_size(deleted_memory(in)) == -1 && qv_memory_size(nullptr) == -1);
        break;
    case 3:
        check(qv_memory_size(lone_page) == -1);
        break;
    default: // a block just released, before anything is allocated
        if (size_t at = pick_block(in); at != kNoBlock) {
            const uint8_t *block = model.live[at].block;
            if (release(at, QV_MEMORY_MARK_ALLOC, false)) {
                check(qv_memory_size(block) == -1);
            }
        }
        break;
    }
}

// ---- Walks ----

enum class WalkKind { entries, freeif, dump };

void run_step(FuzzedDataProvider &in, int depth);

struct Walk {
    WalkKind kind;
    FuzzedDataProvider *in;
    int depth;
    int nested_left = kNestedPerWalk;
    size_t callbacks = 0;
    const uint8_t *at = nullptr;       // the block the current callback is shown
    const uint8_t *expected = nullptr; // the block the next callback must be shown; null: none
    uint64_t began = 0;                // dump: blocks linked after this stand behind its end
    // freeif: the block the last predicate selected, checked at the next callback or the end
    bool pending = false;
    Live selected{};
    size_t selected_from = 0;
    int64_t failed_before = 0;
    // dump
    int32_t bytes = 0;
    bool hex = false;
    bool ascii = false;
    int32_t width = 0;
};

// Whether a walk other than `self` is at the block; walks in progress are nested, innermost last.
bool walked_by_another(const uint8_t *block, const Walk *self) {
    for (int i = 0; i < walks_active; ++i) {
        const Walk *walk = walking[static_cast<size_t>(i)];
        if (walk != self && walk->at == block) {
            return true;
        }
    }
    return false;
}

size_t pick_block(FuzzedDataProvider &in) {
    if (model.live.empty()) {
        return kNoBlock;
    }
    size_t at = in.ConsumeIntegralInRange<size_t>(0, model.live.size() - 1);
    for (size_t tried = 0; tried < model.live.size(); ++tried) {
        size_t i = (at + tried) % model.live.size();
        if (!walked_by_another(model.live[i].block, nullptr)) {
            return i;
        }
    }
    return kNoBlock;
}

// The block the walk reaches after `block` (after none: its first): the successor in the
// registry, unless that stands behind the end of a dump.
const uint8_t *successor(const Walk &walk, const uint8_t *block) {
    size_t i = 0;
    if (block != nullptr) {
        i = index_of(block);
        check(i != kNoBlock);
        ++i;
    }
    if (i >= model.live.size()) {
        return nullptr;
    }
    const Live &next = model.live[i];
    if (walk.kind == WalkKind::dump && next.linked_at > walk.began) {
        return nullptr;
    }
    return next.block;
}

// freeif has released the block its predicate selected, as free does; a lock failure may have
// kept it linked, live and intact.
void settle(Walk &walk) {
    if (!walk.pending) {
        return;
    }
    walk.pending = false;
    Step step(walk.selected_from, walk.failed_before);
    check(step.count() == check_release(step, 0, walk.selected, QV_MEMORY_MARK_ALLOC));
    if (linked(header_of(walk.selected.block))) {
        check(step.lock_failed());
        return;
    }
    size_t at = index_of(walk.selected.block);
    check(at != kNoBlock);
    model.live.erase(model.live.begin() + static_cast<std::ptrdiff_t>(at));
}

// Every callback: the block shown must be the one the walk is due at; then the callback may call
// back into the manager, for any block but the ones walks are at.
void shown(Walk &walk, const QvMemoryEntry *entry) {
    settle(walk);
    check(walk.expected != nullptr && entry->data == walk.expected);
    ++walk.callbacks;
    size_t at = index_of(entry->data);
    check(at != kNoBlock);
    check_header(*entry, model.live[at]);
    walk.at = entry->data;
    FuzzedDataProvider &in = *walk.in;
    while (walk.nested_left > 0 && in.ConsumeIntegralInRange<int>(0, 3) == 3) {
        --walk.nested_left;
        run_step(in, walk.depth + 1);
    }
}

// The walk reads its next block once the callback has returned.
void leave(Walk &walk, bool go_on) {
    walk.expected = go_on ? successor(walk, walk.at) : nullptr;
    walk.at = nullptr;
}

bool visit_block(const QvMemoryEntry *entry, void *user_data) {
    Walk &walk = *static_cast<Walk *>(user_data);
    shown(walk, entry);
    bool go_on = walk.in->ConsumeIntegralInRange<int>(0, 7) != 0;
    leave(walk, go_on);
    return go_on;
}

// Selects the block for release unless an outer walk is at it.
bool select_block(const QvMemoryEntry *entry, void *user_data) {
    Walk &walk = *static_cast<Walk *>(user_data);
    shown(walk, entry);
    bool chosen = walk.in->ConsumeBool() && !walked_by_another(walk.at, &walk);
    if (chosen) {
        check(holds_stamp(walk.at, model.live[index_of(walk.at)].stamp,
                          model.live[index_of(walk.at)].size));
        walk.pending = true;
        walk.selected = model.live[index_of(walk.at)];
        walk.selected_from = heard;
        walk.failed_before = locks.failed;
    }
    leave(walk, true);
    return chosen;
}

// The dump's line callback gets no user pointer: the innermost dump in progress.
Walk *dumping = nullptr;

bool dump_line(const char *text) {
    Walk &walk = *dumping;
    check(text == mm->buffer && walk.expected != nullptr);
    // The line must be the formatter's for the block the walk is due at.
    size_t at = index_of(walk.expected);
    check(at != kNoBlock);
    const Live &live = model.live[at];
    const QvMemoryEntry entry{static_cast<int32_t>(live.size),
                              live.mark,
                              kFile,
                              live.func,
                              live.line,
                              nullptr,
                              nullptr,
                              live.block};
    static char formatted[4096];
    check(qv_memory_dump(formatted, sizeof formatted, &entry, walk.bytes, walk.hex, walk.ascii,
                         walk.width));
    check(std::strcmp(text, formatted) == 0);
    shown(walk, &entry);
    bool go_on = walk.in->ConsumeIntegralInRange<int>(0, 7) != 0;
    leave(walk, go_on);
    return go_on;
}

void walk_registry(FuzzedDataProvider &in, int depth) {
    Walk walk{};
    walk.kind = in.PickValueInArray({WalkKind::entries, WalkKind::freeif, WalkKind::dump});
    walk.in = &in;
    walk.depth = depth;
    walk.began = model.links;
    walk.expected = successor(walk, nullptr);
    if (walk.kind == WalkKind::dump) {
        walk.bytes = in.ConsumeIntegralInRange<int32_t>(0, in.ConsumeBool() ? 16 : 80);
        walk.hex = in.ConsumeBool();
        walk.ascii = in.ConsumeBool();
        walk.width = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(0, 160)
                                      : in.PickValueInArray<int32_t>({4095, 4096, 4097, 9000});
    }
    walking[static_cast<size_t>(walks_active++)] = &walk;
    Step step;
    bool result = true;
    switch (walk.kind) {
    case WalkKind::entries:
        result = mm->entries(visit_block, &walk);
        break;
    case WalkKind::freeif:
        result = mm->freeif(select_block, &walk);
        settle(walk);
        break;
    case WalkKind::dump: {
        Walk *outer = dumping;
        dumping = &walk;
        mm->dump(dump_line, walk.bytes, walk.hex, walk.ascii, walk.width);
        dumping = outer;
        if (walk.width > 4096) { // no line fits the manager's buffer
            check(walk.callbacks == 0);
            walk.expected = nullptr;
        }
        break;
    }
    }
    --walks_active;
    check(step.count() == 0);
    // A walk whose lock cannot be taken visits nothing; entries and freeif then answer false.
    bool refused =
        walk.kind == WalkKind::dump ? walk.callbacks == 0 && walk.expected != nullptr : !result;
    if (refused) {
        check(step.lock_failed() && walk.callbacks == 0);
        return;
    }
    check(result && walk.expected == nullptr); // it went to its end, or stopped where told
}

// ---- Steps ----

void run_step(FuzzedDataProvider &in, int depth) {
    int op = in.ConsumeIntegralInRange<int>(0, 17);
    if (op <= 4 && model.live.size() >= kMaxLive) {
        op = 7; // full: release instead
    }
    switch (op) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
        allocate(in, op);
        break;
    case 5:
        if (size_t at = pick_block(in); at != kNoBlock) {
            resize(in, at);
        }
        break;
    case 6:
        if (model.live.size() < kMaxLive) {
            adopt(in);
        }
        break;
    case 7:
        if (size_t at = pick_block(in); at != kNoBlock) {
            bool slot = in.ConsumeBool();
            release(at, slot ? any_mark(in) : QV_MEMORY_MARK_ALLOC, slot);
        }
        break;
    case 8:
        if (size_t at = pick_block(in); at != kNoBlock) {
            release_twice(in, at);
        }
        break;
    case 9:
        release_foreign(in);
        break;
    case 10:
        damage(in);
        break;
    case 11:
        check_guards();
        break;
    case 12: { // platform failures: the next `after` requests pass, `count` fail after them
        int64_t after = in.ConsumeIntegralInRange<int64_t>(0, 4);
        int64_t count = in.ConsumeIntegralInRange<int64_t>(-1, 3);
        qv_memory_fail(after, count);
        model.window.set(after, count);
        break;
    }
    case 13:
        locks.countdown = in.ConsumeIntegralInRange<int>(1, 6);
        break;
    case 14:
        switch_listener();
        break;
    case 15:
        query_size(in);
        break;
    case 16:
        model.fill = in.ConsumeBool();
        qv_memory_set_fill(model.fill);
        break;
    default:
        if (depth <= kMaxDepth) {
            walk_registry(in, depth);
        }
        break;
    }
    check_all();
}

} // namespace

namespace {

// Fails an acquisition as mtx_lock fails: by its result alone, errno left as it was.
bool lock_fails(mtx_t *) {
    if (!locks.paused && locks.countdown > 0 && --locks.countdown == 0) {
        ++locks.failed;
        return true;
    }
    return false;
}

constexpr qv::detail::LockSeam seam{.fail_lock = lock_fails, .after_unlock = nullptr};

[[gnu::constructor]] void install_lock_seam() {
    qv::detail::lock_seam = &seam;
}

} // namespace

extern "C" void __wrap_perror(const char *text) {
    if (std::strcmp(text, kLockMessage) == 0) {
        ++said.lock_messages;
    } else {
        said.other = true;
        __real_perror(text);
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    for (size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    }
    fresh.fill(kNewByte);
    model.live.reserve(kMaxLive);
    deleted.header = QvMemoryEntry{0,       QV_MEMORY_MARK_DELETE, nullptr, nullptr, 0, nullptr,
                                   nullptr, deleted.bytes};
    deleted_as_made = deleted;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *pages =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    check(pages != MAP_FAILED && munmap(pages, page) == 0);
    lone_page = static_cast<uint8_t *>(pages) + page;
    void *probe = mm->malloc(0, kFile, "probe", 0);
    check(probe != nullptr);
    std::memcpy(intact_guard.data(), probe, kGuardSize);
    mm->free(probe);
    check(mm->set_listener(&recorder<1>));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t length) {
    FuzzedDataProvider in(input, length);
    check(mm->head.next == &mm->tail);
    model.live.clear();
    model.window = Window{};
    model.failures = 0;
    model.misuses = 0;
    check(qv_memory_stats(&model.base));
    heard = 0;
    while (in.remaining_bytes() > 0) {
        run_step(in, 0);
    }
    // Everything disarmed, every block released with the form its family asks for.
    locks.countdown = 0;
    qv_memory_fail(0, 0);
    qv_memory_set_fill(false);
    model.fill = false;
    model.window = Window{};
    while (!model.live.empty()) {
        QvMemoryMark mark = model.live.back().mark;
        check(release(model.live.size() - 1, mark, true));
    }
    if (model.listener != 1) {
        check(mm->set_listener(&recorder<1>));
        model.listener = 1;
    }
    check_all();
    check(mm->head.next == &mm->tail && heard == 0);
    return 0;
}
