// The heap profile's tables (see profile.hpp and tables.hpp): one row per call stack, or per call
// site for a block linked without one, found through an array indexed by stack id or a hash of
// the site; the timeline of the live total; the peak. All of it lives in anonymous mappings (or
// the library's own zeroed data) and grows by doubling, so it is proportional to the distinct
// stacks and sites and never a tracked block. Every function here runs under the manager's lock,
// which the hooks are called with and copy_profile takes; nothing foreign is called under it.
//
// The peak costs nothing to record: each row keeps the epoch of its last change, and a new peak
// only starts a new epoch. A row changed since then saved its value at the peak before its first
// change; a row unchanged since holds that value still.
#include "profile/profile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/mman.h>
#include <unistd.h>

#include "manager/internal.hpp"
#include "profile/tables.hpp"
#include "stacks/capture.hpp"
#include "support/options.hpp"

namespace qv::detail {

constinit ProfileState profile_state = ProfileState::unknown;
constinit int32_t profile_aside = 0;

} // namespace qv::detail

namespace {

using qv::detail::CallStack;
using qv::detail::ProfileRow;
using qv::detail::ProfileState;
using qv::detail::StackId;
using qv::detail::TimelineSample;

struct Row {
    StackId stack;
    int32_t line;
    const char *file;
    const char *func;
    int64_t allocations;
    int64_t allocated_bytes;
    int64_t temporary;
    int64_t live_bytes;
    int64_t live_blocks;
    int64_t peak_bytes; // valid while `epoch` is the current one
    int64_t peak_blocks;
    uint64_t epoch;
};

// Grows a mapping to hold at least `bytes`, keeping its content; new memory reads as zero.
bool grow_mapping(void **memory, size_t *mapped, size_t bytes) {
    if (bytes <= *mapped) {
        return true;
    }
    size_t size = std::max<size_t>(*mapped, 4096);
    while (size < bytes) {
        size *= 2;
    }
    void *grown = *memory == nullptr ? mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                     : mremap(*memory, *mapped, size, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) {
        return false;
    }
    *memory = grown;
    *mapped = size;
    return true;
}

template <class T>
struct Mapped {
    T *items = nullptr;
    size_t mapped = 0; // bytes

    size_t capacity() const { return mapped / sizeof(T); }
    bool reserve(size_t count) {
        void *memory = items;
        bool grown = grow_mapping(&memory, &mapped, count * sizeof(T));
        items = static_cast<T *>(memory);
        return grown;
    }
};

constinit Mapped<Row> rows{};          // guarded by the manager mutex
constinit size_t row_count = 0;        // guarded by the manager mutex
constinit Mapped<uint32_t> by_stack{}; // row index + 1 by stack id; guarded by the manager mutex
constinit Mapped<uint32_t> by_site{};  // row index + 1, open addressing; guarded likewise
constinit size_t site_rows = 0;        // guarded by the manager mutex

constinit uint64_t epoch = 0;        // guarded by the manager mutex
constinit int64_t live_total = 0;    // guarded by the manager mutex
constinit int64_t peak_recorded = 0; // guarded by the manager mutex
constinit int64_t peak_time = 0;     // guarded by the manager mutex
constinit timespec started{};        // guarded by the manager mutex
constinit pid_t started_by = 0;      // guarded by the manager mutex

constinit TimelineSample samples[qv::detail::kTimelineSamples]{}; // guarded by the manager mutex
constinit size_t sample_count = 0;                                // guarded by the manager mutex
constinit uint64_t stride = 1;     // events per sample; guarded by the manager mutex
constinit uint64_t in_window = 0;  // guarded by the manager mutex
constinit int64_t window_most = 0; // guarded by the manager mutex

// The user address of the block its thread linked last, while that block is live: released
// while it still stands here, it was temporary. Kept hidden (xor with a constant): the
// reachability check reads thread-local storage as a root, and qv's note must not keep the block.
constexpr uintptr_t kHiddenBits = 0xA5A5A5A5A5A5A5A5u;
[[gnu::tls_model("initial-exec")]] constinit thread_local uintptr_t last_linked = 0;

uintptr_t hidden(const void *address) {
    return reinterpret_cast<uintptr_t>(address) ^ kHiddenBits;
}

int64_t since_start() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<int64_t>(now.tv_sec) - started.tv_sec) * 1000000000 +
           (now.tv_nsec - started.tv_nsec);
}

// The settings were read at the manager's first use, before any block could be linked.
bool settle() {
    if (qv::detail::profile_state == ProfileState::unknown) {
        const char *path = qv::detail::options().profile;
        qv::detail::profile_state = path != nullptr ? ProfileState::on : ProfileState::off;
        clock_gettime(CLOCK_MONOTONIC, &started);
        started_by = getpid();
    }
    return qv::detail::profile_state == ProfileState::on;
}

uint64_t site_hash(const char *file, const char *func, int32_t line) {
    uint64_t hash = reinterpret_cast<uintptr_t>(file) * 0x9E3779B97F4A7C15ULL;
    hash ^= reinterpret_cast<uintptr_t>(func) + 0x632BE59BD9B4E019ULL + (hash << 6) + (hash >> 2);
    hash ^= static_cast<uint64_t>(static_cast<uint32_t>(line)) * 0xC2B2AE3D27D4EB4FULL;
    return hash ^ (hash >> 29);
}

Row *new_row(StackId stack, const QvMemoryEntry *entry) {
    if (row_count + 1 > rows.capacity() && !rows.reserve(row_count + 1)) {
        return nullptr;
    }
    Row &row = rows.items[row_count++];
    row = Row{};
    row.stack = stack;
    if (stack == 0) {
        row.file = entry->file;
        row.func = entry->func;
        row.line = entry->line;
    }
    row.epoch = epoch;
    return &row;
}

bool same_site(const Row &row, const QvMemoryEntry *entry) {
    return row.stack == 0 && row.file == entry->file && row.func == entry->func &&
           row.line == entry->line;
}

// Rehashes every site row into a table of twice as many slots.
bool grow_sites() {
    size_t slots = std::max<size_t>(by_site.capacity() * 2, 1024);
    Mapped<uint32_t> grown{};
    if (!grown.reserve(slots)) {
        return false;
    }
    slots = grown.capacity();
    for (size_t at = 0; at < row_count; ++at) {
        const Row &row = rows.items[at];
        if (row.stack != 0) {
            continue;
        }
        size_t slot = site_hash(row.file, row.func, row.line) & (slots - 1);
        while (grown.items[slot] != 0) {
            slot = (slot + 1) & (slots - 1);
        }
        grown.items[slot] = static_cast<uint32_t>(at + 1);
    }
    if (by_site.items != nullptr) {
        munmap(by_site.items, by_site.mapped);
    }
    by_site = grown;
    return true;
}

Row *site_row(const QvMemoryEntry *entry, bool create) {
    if (by_site.items != nullptr) {
        size_t mask = by_site.capacity() - 1;
        for (size_t slot = site_hash(entry->file, entry->func, entry->line) & mask;
             by_site.items[slot] != 0; slot = (slot + 1) & mask) {
            Row &row = rows.items[by_site.items[slot] - 1];
            if (same_site(row, entry)) {
                return &row;
            }
        }
    }
    if (!create) {
        return nullptr;
    }
    if ((site_rows + 1) * 2 > by_site.capacity() && !grow_sites()) {
        return nullptr;
    }
    Row *row = new_row(0, entry);
    if (row == nullptr) {
        return nullptr;
    }
    size_t mask = by_site.capacity() - 1;
    size_t slot = site_hash(entry->file, entry->func, entry->line) & mask;
    while (by_site.items[slot] != 0) {
        slot = (slot + 1) & mask;
    }
    by_site.items[slot] = static_cast<uint32_t>(row_count);
    ++site_rows;
    return row;
}

// A stack seen for the first time gets a reference of the profile's own, so that its id is never
// given to another stack while the row stands for it.
Row *stack_row(StackId stack, const QvMemoryEntry *entry, bool create) {
    if (stack < by_stack.capacity() && by_stack.items[stack] != 0) {
        return &rows.items[by_stack.items[stack] - 1];
    }
    if (!create || !by_stack.reserve(static_cast<size_t>(stack) + 1)) {
        return nullptr;
    }
    CallStack frames{};
    frames.depth = qv::detail::stack_frames(stack, frames.frames, qv::detail::kMaxStackDepth);
    StackId kept = qv::detail::intern_stack(frames);
    if (kept != stack) {
        qv::detail::release_stack(kept);
        return nullptr;
    }
    Row *row = new_row(stack, entry);
    if (row == nullptr) {
        qv::detail::release_stack(kept);
        return nullptr;
    }
    by_stack.items[stack] = static_cast<uint32_t>(row_count);
    return row;
}

Row *row_of(const QvMemoryEntry *entry, StackId stack, bool create) {
    return stack != 0 ? stack_row(stack, entry, create) : site_row(entry, create);
}

// Saves the row's value at the last peak before its first change since.
void touch(Row *row) {
    if (row->epoch != epoch) {
        row->peak_bytes = row->live_bytes;
        row->peak_blocks = row->live_blocks;
        row->epoch = epoch;
    }
}

int64_t peak_step(int64_t peak) {
    return std::min(peak / 100 * qv::detail::kPeakStepPercent, qv::detail::kPeakStepBytes);
}

void halve_timeline() {
    size_t half = sample_count / 2;
    for (size_t at = 0; at < half; ++at) {
        samples[at] =
            TimelineSample{samples[2 * at + 1].nanoseconds,
                           std::max(samples[2 * at].live_bytes, samples[2 * at + 1].live_bytes)};
    }
    sample_count = half;
    stride *= 2;
}

void sample() {
    window_most = std::max(window_most, live_total);
    if (++in_window < stride) {
        return;
    }
    if (sample_count == qv::detail::kTimelineSamples) {
        halve_timeline();
    }
    samples[sample_count++] = TimelineSample{since_start(), window_most};
    in_window = 0;
    window_most = live_total;
}

int64_t row_peak_bytes(const Row &row) {
    return row.epoch == epoch ? row.peak_bytes : row.live_bytes;
}

int64_t row_peak_blocks(const Row &row) {
    return row.epoch == epoch ? row.peak_blocks : row.live_blocks;
}

} // namespace

namespace qv::detail {

void profile_link_slow(const QvMemoryEntry *entry, StackId stack) {
    if (!settle()) {
        return;
    }
    auto size = static_cast<int64_t>(entry->size);
    if (Row *row = row_of(entry, stack, true); row != nullptr) {
        touch(row);
        ++row->allocations;
        row->allocated_bytes += size;
        row->live_bytes += size;
        ++row->live_blocks;
        live_total += size;
        if (live_total - peak_recorded > peak_step(peak_recorded)) {
            ++epoch; // every row's value now is the peak's
            peak_recorded = live_total;
            peak_time = since_start();
        }
    }
    last_linked = hidden(entry->data);
    sample();
}

void profile_unlink_slow(const QvMemoryEntry *entry, StackId stack) {
    if (!settle()) {
        return;
    }
    bool temporary = last_linked == hidden(entry->data);
    if (temporary) {
        last_linked = 0;
    }
    Row *row = row_of(entry, stack, false);
    if (row == nullptr || row->live_blocks == 0) {
        return; // linked before the profile knew of it, or when its row could not be made
    }
    auto size = static_cast<int64_t>(entry->size);
    touch(row);
    row->live_bytes -= size;
    --row->live_blocks;
    row->temporary += temporary ? 1 : 0;
    live_total -= size;
    sample();
}

ProfileCopy::~ProfileCopy() {
    if (rows != nullptr) {
        munmap(rows, mapped_bytes);
    }
}

bool profile_kept() {
    if (!registry_available()) {
        return false;
    }
    ManagerLock lock;
    return lock.held() && settle();
}

int profile_process() {
    ManagerLock lock;
    return started_by;
}

bool copy_profile(ProfileCopy *copy) {
    if (!registry_available()) {
        errno = ENOTSUP;
        return false;
    }
    ManagerLock lock;
    if (!lock.held()) {
        errno = ENOLCK;
        return false;
    }
    if (!settle()) {
        errno = ENOTSUP;
        return false;
    }
    size_t row_bytes = std::max<size_t>(row_count, 1) * sizeof(ProfileRow);
    size_t sample_bytes = (kTimelineSamples + 1) * sizeof(TimelineSample);
    size_t bytes = row_bytes + sample_bytes;
    void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        errno = ENOMEM;
        return false;
    }
    copy->rows = static_cast<ProfileRow *>(memory);
    copy->mapped_bytes = bytes;
    copy->samples = reinterpret_cast<TimelineSample *>(static_cast<char *>(memory) + row_bytes);
    copy->elapsed = since_start();
    // A live total above the recorded peak now is nearer the true peak: the copy takes it.
    bool peak_now = live_total > peak_recorded;
    copy->peak_bytes = peak_now ? live_total : peak_recorded;
    copy->peak_at = peak_now ? copy->elapsed : peak_time;
    copy->live_bytes = live_total;
    for (size_t at = 0; at < row_count; ++at) {
        const Row &row = rows.items[at];
        ProfileRow &out = copy->rows[at];
        out.stack = row.stack;
        out.file = row.file;
        out.func = row.func;
        out.line = row.line;
        out.allocations = row.allocations;
        out.allocated_bytes = row.allocated_bytes;
        out.temporary = row.temporary;
        out.live_bytes = row.live_bytes;
        out.live_blocks = row.live_blocks;
        out.peak_bytes = peak_now ? row.live_bytes : row_peak_bytes(row);
        out.peak_blocks = peak_now ? row.live_blocks : row_peak_blocks(row);
        out.frames.depth =
            row.stack == 0 ? 0 : stack_frames(row.stack, out.frames.frames, kMaxStackDepth);
    }
    copy->row_count = row_count;
    std::copy_n(samples, sample_count, copy->samples);
    copy->sample_count = sample_count;
    if (in_window != 0 || sample_count == 0) {
        copy->samples[copy->sample_count++] =
            TimelineSample{copy->elapsed, std::max(window_most, live_total)};
    }
    copy->table_bytes = rows.mapped + by_stack.mapped + by_site.mapped + sizeof samples;
    return true;
}

} // namespace qv::detail
