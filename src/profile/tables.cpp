// The heap profile's tables (see profile.hpp and tables.hpp): one row per call stack, or per call
// site for a block linked without one, found through an array indexed by stack id or a hash of
// the site; the timeline of the live total; the peak. All of it lives in anonymous mappings (or
// the library's own zeroed data) and grows by doubling, so it is proportional to the distinct
// stacks and sites and never a tracked block. Every function here runs under the manager's lock,
// which the hooks are called with and the writers take for the copy (profile/write.cpp), so that
// this file needs nothing of the manager; nothing foreign is called under it.
//
// The peak costs nothing to record: each row keeps the epoch of its last change, and a new peak
// only starts a new epoch. A row changed since then saved its value at the peak before its first
// change; a row unchanged since holds that value still.
#include "profile/profile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <sys/mman.h>
#include <unistd.h>

#include "profile/tables.hpp"
#include "stacks/capture.hpp"
#include "support/grow_array.hpp"
#include "support/hash.hpp"
#include "support/open_table.hpp"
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

using Rows = qv::detail::GrowArray<Row, qv::detail::MappedMemory>;
using Indexes = qv::detail::GrowArray<uint32_t, qv::detail::MappedMemory>;
using SiteTable = qv::detail::OpenTable<uint32_t, qv::detail::MappedMemory>;

constinit Rows rows{};         // guarded by the manager mutex
constinit Indexes by_stack{};  // row index + 1 by stack id; guarded by the manager mutex
constinit SiteTable by_site{}; // row index + 1 of each site row; guarded likewise
constexpr size_t kLeastSiteSlots = 1024;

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
    uint64_t hash = qv::detail::spread(reinterpret_cast<uintptr_t>(file));
    hash = qv::detail::hash_combine(hash, reinterpret_cast<uintptr_t>(func));
    return qv::detail::hash_finish(qv::detail::hash_combine(hash, static_cast<uint32_t>(line)));
}

uint64_t row_hash(uint32_t row_plus_one) {
    const Row &row = rows[row_plus_one - 1];
    return site_hash(row.file, row.func, row.line);
}

Row *new_row(StackId stack, const QvMemoryEntry *entry) {
    Row row{};
    row.stack = stack;
    if (stack == 0) {
        row.file = entry->file;
        row.func = entry->func;
        row.line = entry->line;
    }
    row.epoch = epoch;
    return rows.push(row) ? &rows[rows.size() - 1] : nullptr;
}

bool same_site(const Row &row, const QvMemoryEntry *entry) {
    return row.stack == 0 && row.file == entry->file && row.func == entry->func &&
           row.line == entry->line;
}

Row *site_row(const QvMemoryEntry *entry, bool create) {
    uint64_t hash = site_hash(entry->file, entry->func, entry->line);
    uint32_t *slot = by_site.find(
        hash, [entry](uint32_t row_plus_one) { return same_site(rows[row_plus_one - 1], entry); });
    if (slot != nullptr && *slot != 0) {
        return &rows[*slot - 1];
    }
    if (!create || !by_site.make_room(row_hash, kLeastSiteSlots) ||
        (slot = by_site.find_empty(hash)) == nullptr) {
        return nullptr;
    }
    Row *row = new_row(0, entry);
    if (row == nullptr) {
        return nullptr;
    }
    *slot = static_cast<uint32_t>(rows.size());
    by_site.filled();
    return row;
}

// A stack seen for the first time gets a reference of the profile's own, so that its id is never
// given to another stack while the row stands for it.
Row *stack_row(StackId stack, const QvMemoryEntry *entry, bool create) {
    if (stack < by_stack.size() && by_stack[stack] != 0) {
        return &rows[by_stack[stack] - 1];
    }
    if (!create || !by_stack.extend_zeroed(static_cast<size_t>(stack) + 1)) {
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
    by_stack[stack] = static_cast<uint32_t>(rows.size());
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

bool profile_kept_held() {
    return settle();
}

int profile_process_held() {
    return started_by;
}

bool copy_profile_held(ProfileCopy *copy) {
    if (!settle()) {
        errno = ENOTSUP;
        return false;
    }
    size_t row_bytes = std::max<size_t>(rows.size(), 1) * sizeof(ProfileRow);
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
    for (size_t at = 0; at < rows.size(); ++at) {
        const Row &row = rows[at];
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
        out.lost_bytes = 0;
        out.lost_blocks = 0;
        out.frames.depth =
            row.stack == 0 ? 0 : stack_frames(row.stack, out.frames.frames, kMaxStackDepth);
    }
    copy->row_count = rows.size();
    std::copy_n(samples, sample_count, copy->samples);
    copy->sample_count = sample_count;
    if (in_window != 0 || sample_count == 0) {
        copy->samples[copy->sample_count++] =
            TimelineSample{copy->elapsed, std::max(window_most, live_total)};
    }
    copy->table_bytes =
        rows.mapped_bytes() + by_stack.mapped_bytes() + by_site.mapped_bytes() + sizeof samples;
    return true;
}

bool add_lost(ProfileCopy *copy, const LostBlock *blocks, size_t count) {
    // The rows in the order of (stack, site), so that each block finds its own by halving.
    MappedArray<uint32_t> order;
    if (!order.reserve(copy->row_count)) {
        return false;
    }
    for (size_t at = 0; at < copy->row_count; ++at) {
        static_cast<void>(order.push(static_cast<uint32_t>(at))); // room was made
    }
    const ProfileRow *rows = copy->rows;
    auto before = [](const ProfileRow &row, const LostBlock &block) {
        if (row.stack != block.stack) {
            return row.stack < block.stack;
        }
        if (row.file != block.file) {
            return std::less<const char *>()(row.file, block.file);
        }
        if (row.func != block.func) {
            return std::less<const char *>()(row.func, block.func);
        }
        return row.line < block.line;
    };
    auto key_of = [](const ProfileRow &row) {
        return LostBlock{row.stack, row.file, row.func, row.line, 0};
    };
    std::sort(order.begin(), order.end(), [&](uint32_t left, uint32_t right) {
        return before(rows[left], key_of(rows[right]));
    });
    for (size_t at = 0; at < count; ++at) {
        const LostBlock &block = blocks[at];
        // A stack row stands for its stack whatever the site; a site row for its site alone.
        LostBlock key = block.stack != 0 ? LostBlock{block.stack, nullptr, nullptr, 0, 0} : block;
        const uint32_t *found = std::lower_bound(
            order.begin(), order.end(), key,
            [&](uint32_t row, const LostBlock &wanted) { return before(rows[row], wanted); });
        if (found == order.end()) {
            continue;
        }
        ProfileRow &row = copy->rows[*found];
        if (row.stack != key.stack || row.file != key.file || row.func != key.func ||
            row.line != key.line || row.lost_blocks >= row.live_blocks ||
            row.lost_bytes + block.size > row.live_bytes) {
            continue;
        }
        row.lost_bytes += block.size;
        ++row.lost_blocks;
    }
    copy->reach_known = true;
    return true;
}

} // namespace qv::detail
