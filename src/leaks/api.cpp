// Leak and misuse finding on top of the manager: statistics, scopes, the grouped report, the exit
// gate, checks on demand, failure injection, fill, size and string copies. It reaches the manager
// through its public slots and the narrow hooks of qv_memory_internal.hpp, never through its
// registry code. Locking: every walk here runs under the manager's lock (through visit_blocks),
// and a report holds that lock from its walk to its last line, so its callback runs under it;
// the statistics are read under it too. The report groups in the platform's memory, never in
// tracked blocks.
#include "qv_memory_debug.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>

#include "manager/internal.hpp"
#include "profile/profile.hpp"
#include "stacks/capture.hpp"
#include "stacks/depot.hpp"
#include "stacks/symbols.hpp"
#include "support/options.hpp"

namespace {

constexpr const char *kScopeFunc = "qv_memory_scope";
constexpr size_t kLineSize = 4096;
constexpr int kLeakExitStatus = 23;

// Memory for the grouping: the platform's own, asked for through realloc, so that a report never
// links a block of its own and never sees one. Holds trivially copyable records only.
template <class T>
class PlatformArray {
  public:
    PlatformArray() = default;
    ~PlatformArray() { qv::detail::untracked_release(items_); }
    PlatformArray(const PlatformArray &) = delete;
    PlatformArray &operator=(const PlatformArray &) = delete;

    // Makes room for `capacity` records; false, keeping the contents, when the platform refuses.
    [[nodiscard]] bool reserve(size_t capacity) {
        if (capacity <= capacity_) {
            return true;
        }
        if (capacity > SIZE_MAX / sizeof(T)) {
            return false;
        }
        void *grown = qv::detail::untracked_resize(items_, capacity * sizeof(T));
        if (grown == nullptr) {
            return false;
        }
        items_ = static_cast<T *>(grown);
        capacity_ = capacity;
        return true;
    }

    // Appends one record, doubling the room when full; false, changing nothing, when refused.
    [[nodiscard]] bool push(const T &item) {
        if (size_ == capacity_ && !reserve(capacity_ == 0 ? 64 : capacity_ * 2)) {
            return false;
        }
        items_[size_++] = item;
        return true;
    }

    // Sets `count` records to zero bytes, making room for them; false when refused.
    [[nodiscard]] bool assign_zero(size_t count) {
        if (!reserve(count)) {
            return false;
        }
        if (count > 0) {
            std::memset(static_cast<void *>(items_), 0, count * sizeof(T));
        }
        size_ = count;
        return true;
    }

    T &operator[](size_t at) { return items_[at]; }
    const T &operator[](size_t at) const { return items_[at]; }
    [[nodiscard]] size_t size() const { return size_; }
    T *begin() { return items_; }
    T *end() { return items_ + size_; }

  private:
    T *items_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// One call site as the walk meets it: file and func compared by address, so that the common case
// hashes three words per block. The same site compiled into two translation units gives two of
// these; merging by text makes them one group. Sites stand in the order of their first block,
// which is registry order, which is link order.
struct Site {
    const char *file;
    const char *func;
    int32_t line;
    qv::detail::StackId stack; // with stacks on, blocks of one site and one stack group together
    uint32_t group;            // of a site that stands for its group: where the group is
    int64_t bytes;
    int64_t blocks;
};

// A group of sites of equal texts, as it is sorted: by itself, without a step to its site.
struct Group {
    int64_t bytes;
    int64_t blocks;
    uint32_t site; // the group's earliest site
};

// A line built by appending into a fixed buffer; what would pass its last byte is cut, and the
// terminating NUL always lies inside it.
class Line {
  public:
    Line &text(const char *text) { return append(text, std::strlen(text)); }

    Line &number(int64_t value) {
        char digits[24];
        size_t at = sizeof digits;
        uint64_t magnitude =
            value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        do {
            digits[--at] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) {
            digits[--at] = '-';
        }
        return append(digits + at, sizeof digits - at);
    }

    // The "N bytes in M blocks" every line of a report begins with.
    Line &amount(int64_t bytes, int64_t blocks) {
        return number(bytes)
            .text(bytes == 1 ? " byte in " : " bytes in ")
            .number(blocks)
            .text(blocks == 1 ? " block" : " blocks");
    }

    const char *finish() {
        buffer_[size_] = '\0';
        size_ = 0;
        return buffer_;
    }

  private:
    Line &append(const char *from, size_t count) {
        count = std::min(count, sizeof buffer_ - 1 - size_);
        std::memcpy(buffer_ + size_, from, count);
        size_ += count;
        return *this;
    }

    char buffer_[kLineSize];
    size_t size_ = 0;
};

uint64_t mix(uint64_t hash, uint64_t value) {
    hash ^= value + 0x9E3779B97F4A7C15u + (hash << 6) + (hash >> 2);
    return hash;
}

uint64_t pointer_hash(const char *file, const char *func, int32_t line, qv::detail::StackId stack) {
    uint64_t hash = mix(0, reinterpret_cast<uintptr_t>(file));
    hash = mix(hash, reinterpret_cast<uintptr_t>(func));
    return mix(mix(hash, static_cast<uint32_t>(line)), stack);
}

// FNV-1a over a text; a null text hashes apart from every text, the empty one included.
uint64_t text_hash(uint64_t hash, const char *text) {
    if (text == nullptr) {
        return mix(hash, 1);
    }
    for (const char *c = text; *c != '\0'; ++c) {
        hash = (hash ^ static_cast<unsigned char>(*c)) * 0x100000001B3u;
    }
    return mix(hash, 2);
}

bool same_text(const char *left, const char *right) {
    return left == right || (left != nullptr && right != nullptr && std::strcmp(left, right) == 0);
}

// Whether `text` holds the `size` bytes at `part`.
bool contains(const char *text, const char *part, size_t size) {
    return text != nullptr && memmem(text, std::strlen(text), part, size) != nullptr;
}

// Whether a site is left out under a QV_LEAKS_IGNORE list: comma-separated texts, spaces around
// each trimmed, empty ones meaning nothing.
bool ignored_by(const char *list, const Site &site) {
    if (list == nullptr) {
        return false;
    }
    for (const char *item = list; *item != '\0';) {
        const char *comma = std::strchr(item, ',');
        const char *stop = comma != nullptr ? comma : item + std::strlen(item);
        const char *from = item;
        while (from < stop && *from == ' ') {
            ++from;
        }
        const char *to = stop;
        while (to > from && to[-1] == ' ') {
            --to;
        }
        auto size = static_cast<size_t>(to - from);
        if (size > 0 && (contains(site.file, from, size) || contains(site.func, from, size))) {
            return true;
        }
        item = comma != nullptr ? comma + 1 : stop;
    }
    return false;
}

// The live blocks grouped by call site. Invariant: the table's capacity is a power of two and at
// least twice the number of records it indexes, so every probe ends at an empty slot; a slot holds
// a record's index plus one, 0 when empty.
class Grouping {
  public:
    // At exit the C library's own blocks are left out: the standard streams' buffers, and blocks
    // whose stacks the built-in ignore list names.
    explicit Grouping(bool at_exit = false) : at_exit_(at_exit) {
        failed_ = !table_.assign_zero(table_size_for(0));
    }

    // Counts one block into its site; false, marking the grouping failed, when the grouping
    // memory cannot be had.
    bool add(const QvMemoryEntry *entry) {
        if (failed_) {
            return false;
        }
        if (at_exit_ && qv::detail::standard_stream_buffer(*entry)) {
            return true;
        }
        qv::detail::StackId stack = qv::detail::stack_of(entry);
        size_t site = last_;
        if (site >= sites_.size() || !same_pointers(sites_[site], entry, stack)) {
            uint64_t hash = pointer_hash(entry->file, entry->func, entry->line, stack);
            uint32_t *slot =
                probe(hash, [&](const Site &s) { return same_pointers(s, entry, stack); });
            if (*slot == 0) {
                if (sites_.size() >= UINT32_MAX - 1 ||
                    !sites_.push(Site{entry->file, entry->func, entry->line, stack, 0, 0, 0})) {
                    failed_ = true;
                    return false;
                }
                *slot = static_cast<uint32_t>(sites_.size());
                if (!keep_room(sites_.size(), [](const Site &s) {
                        return pointer_hash(s.file, s.func, s.line, s.stack);
                    })) {
                    failed_ = true;
                    return false;
                }
                site = sites_.size() - 1; // not read through the slot: the table may have moved
            } else {
                site = *slot - 1;
            }
        }
        sites_[site].bytes += entry->size;
        ++sites_[site].blocks;
        last_ = site;
        return true;
    }

    // Merges the sites of equal texts (and equal stacks) into groups, leaving out those an
    // ignore list names and, at exit, the C library's own, and orders the groups: most bytes
    // first, then more blocks, then the group whose first block was linked first. False when the
    // grouping memory cannot be had.
    bool finish(const char *ignore_list) {
        if (failed_ || !table_.assign_zero(table_size_for(sites_.size()))) {
            return false;
        }
        for (size_t at = 0; at < sites_.size(); ++at) {
            Site &site = sites_[at];
            if (ignored_by(ignore_list, site) ||
                (at_exit_ && site.stack != 0 &&
                 qv::detail::c_library_stack(symbolizer(), site.stack))) {
                continue;
            }
            uint64_t hash = mix(mix(text_hash(text_hash(0, site.file), site.func),
                                    static_cast<uint32_t>(site.line)),
                                site.stack);
            uint32_t *slot = probe(hash, [&](const Site &s) {
                return s.line == site.line && s.stack == site.stack &&
                       same_text(s.file, site.file) && same_text(s.func, site.func);
            });
            total_bytes_ += site.bytes;
            total_blocks_ += site.blocks;
            if (*slot == 0) {
                *slot = static_cast<uint32_t>(at + 1);
                site.group = static_cast<uint32_t>(groups_.size());
                if (!groups_.push(Group{site.bytes, site.blocks, static_cast<uint32_t>(at)})) {
                    return false;
                }
            } else {
                Group &group = groups_[sites_[*slot - 1].group];
                group.bytes += site.bytes;
                group.blocks += site.blocks;
            }
        }
        // A group's site is its earliest, so the site's index orders the ties.
        std::sort(groups_.begin(), groups_.end(), [](const Group &a, const Group &b) {
            if (a.bytes != b.bytes) {
                return a.bytes > b.bytes;
            }
            if (a.blocks != b.blocks) {
                return a.blocks > b.blocks;
            }
            return a.site < b.site;
        });
        return true;
    }

    [[nodiscard]] int64_t total_blocks() const { return total_blocks_; }

    // Hands out at most `limit` group lines (all when `limit <= 0`), each followed by the frames
    // of its stack where one was recorded, then the total line, until `callback` answers false.
    void hand_out(QvMemoryLineCallback callback, int32_t limit) {
        Line line;
        size_t shown = groups_.size();
        if (limit > 0) {
            shown = std::min(shown, static_cast<size_t>(limit));
        }
        for (size_t at = 0; at < shown; ++at) {
            const Group &group = groups_[at];
            const Site &site = sites_[group.site];
            line.amount(group.bytes, group.blocks)
                .text(" at ")
                .text(site.file != nullptr ? site.file : "??")
                .text(":")
                .number(site.line)
                .text(" [func=")
                .text(site.func != nullptr ? site.func : "??")
                .text("]");
            if (!callback(line.finish())) {
                return;
            }
            if (site.stack != 0 && !qv::detail::stack_lines(symbolizer(), site.stack, site.file,
                                                            site.func, site.line, callback)) {
                return;
            }
        }
        callback(line.amount(total_bytes_, total_blocks_).text(" in all").finish());
    }

  private:
    static bool same_pointers(const Site &site, const QvMemoryEntry *entry,
                              qv::detail::StackId stack) {
        return site.file == entry->file && site.func == entry->func && site.line == entry->line &&
               site.stack == stack;
    }

    // Symbols are read only when a report has frames to name, and let go of with the grouping.
    qv::detail::Symbolizer &symbolizer() {
        if (!symbolizer_.has_value()) {
            symbolizer_.emplace();
        }
        return *symbolizer_;
    }

    static size_t table_size_for(size_t records) {
        size_t size = 64;
        while (size < 2 * records) {
            size *= 2;
        }
        return size;
    }

    template <class Equal>
    uint32_t *probe(uint64_t hash, Equal equal) {
        size_t mask = table_.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            uint32_t &slot = table_[at];
            if (slot == 0 || equal(sites_[slot - 1])) {
                return &slot;
            }
        }
    }

    // Grows the table (rehashing every site) once it would index more than half its slots.
    template <class Hash>
    bool keep_room(size_t records, Hash hash) {
        if (2 * records <= table_.size()) {
            return true;
        }
        if (!table_.assign_zero(table_size_for(records))) {
            return false;
        }
        for (size_t at = 0; at < sites_.size(); ++at) {
            uint32_t *slot = probe(hash(sites_[at]), [](const Site &) { return false; });
            *slot = static_cast<uint32_t>(at + 1);
        }
        return true;
    }

    PlatformArray<Site> sites_;
    PlatformArray<uint32_t> table_;
    PlatformArray<Group> groups_;
    size_t last_ = SIZE_MAX;
    int64_t total_bytes_ = 0;
    int64_t total_blocks_ = 0;
    bool failed_ = false;
    bool at_exit_;
    std::optional<qv::detail::Symbolizer> symbolizer_;
};

bool group_block(const QvMemoryEntry *entry, void *user_data) {
    return static_cast<Grouping *>(user_data)->add(entry);
}

// Groups the live blocks behind `after` (all when null) that the walk began with. The caller
// holds the manager lock. False when the lock or the grouping memory cannot be had.
bool group_blocks(const QvMemoryEntry *after, const char *ignore_list, Grouping *grouping) {
    return qv::detail::visit_blocks(after, group_block, grouping) && grouping->finish(ignore_list);
}

// Groups and hands out under one hold of the manager lock, so that the lines describe one moment
// and the callback runs under the lock. False when the lock or the grouping memory cannot be had.
bool report(const QvMemoryEntry *after, QvMemoryLineCallback callback, int32_t limit) {
    qv::detail::ManagerLock lock;
    if (!lock.held()) {
        return false;
    }
    qv::detail::CaptureSuspended suspended; // the report's own memory is none of the program's
    Grouping grouping;
    if (!group_blocks(after, nullptr, &grouping)) {
        return false;
    }
    grouping.hand_out(callback, limit); // the callback runs under the manager lock
    return true;
}

// A scope's marker is linked while its data field points right behind it, where the user address
// of an entry lies: free and realloc of that address find the mark of deleted memory there and
// leave the marker alone.
uint8_t *marker_address(const QvMemoryScope *scope) {
    return reinterpret_cast<uint8_t *>(const_cast<QvMemoryEntry *>(&scope->marker) + 1);
}

bool scope_linked(const QvMemoryScope *scope) {
    return scope != nullptr && scope->marker.data == marker_address(scope);
}

bool count_block(const QvMemoryEntry *, void *user_data) {
    ++*static_cast<int64_t *>(user_data);
    return true;
}

bool count_damaged(const QvMemoryEntry *entry, void *user_data) {
    if (!qv::detail::guard_intact(entry)) {
        qv::detail::report_damaged(entry); // the error listener runs under the manager lock
        ++*static_cast<int32_t *>(user_data);
    }
    return true;
}

bool write_gate_line(const char *line) {
    std::fprintf(stderr, "qv: %s\n", line);
    return true;
}

// Runs among the last finalisers of the process (a destructor of the library's own image): after
// main has returned or exit was called, after every atexit handler and every destructor of a
// static object of the program, so that whatever those release is not reported. When it fails
// the exit, it flushes every stdio stream and ends the process at once with the gate's status;
// finalisers that would have run after it (those of shared libraries loaded before the program's
// own) do not run then.
[[gnu::destructor]] void leak_gate_at_exit() {
    // The settings were read at the manager's first use; a process that never used the manager
    // has nothing to check.
    const qv::detail::Options &settings = qv::detail::options();
    if (settings.leaks == qv::detail::LeakMode::off) {
        return;
    }
    // A manager without a mutex has linked nothing, so there is nothing to report.
    if (!qv::detail::registry_available()) {
        return;
    }
    std::fflush(stdout);
    bool leaked = false;
    bool reported = false;
    {
        qv::detail::ManagerLock lock;
        qv::detail::CaptureSuspended suspended;
        Grouping grouping(true);
        if (lock.held() && group_blocks(nullptr, settings.leaks_ignore, &grouping)) {
            reported = true;
            leaked = grouping.total_blocks() > 0;
            if (leaked) {
                grouping.hand_out(write_gate_line, 0); // under the manager lock
            }
        }
    }
    if (!reported) {
        // A gate that cannot look fails closed.
        std::fputs("qv: the live blocks could not be reported\n", stderr);
        leaked = true;
    }
    if (settings.leaks == qv::detail::LeakMode::fail && leaked) {
        qv::detail::write_profile_at_exit(); // the finalisers after this one will not run
        std::fflush(nullptr);
        _exit(kLeakExitStatus);
    }
}

} // namespace

extern "C" {

// Nothing calls the gate: a static link keeps its object through an undefined reference to this
// symbol, which the build and the .pc file add to every link of qv (see cmake/qv_flags.cmake).
[[gnu::used, gnu::visibility("hidden")]] extern const char qv_internal_exit_gate_anchor = 0;

bool qv_memory_stats(QvMemoryStats *stats) {
    return stats != nullptr && qv::detail::stats_snapshot(stats);
}

// Whatever the scope held is overwritten unread: a scope may lie in uninitialised memory.
bool qv_memory_scope_begin(QvMemoryScope *scope) {
    if (scope == nullptr) {
        return false;
    }
    scope->marker = QvMemoryEntry{.size = 0,
                                  .mark = QV_MEMORY_MARK_DELETE,
                                  .file = nullptr,
                                  .func = kScopeFunc,
                                  .line = 0,
                                  .prev = nullptr,
                                  .next = nullptr,
                                  .data = marker_address(scope)};
    if (!qv::detail::link_marker(&scope->marker)) {
        scope->marker.data = nullptr;
        return false;
    }
    return true;
}

int64_t qv_memory_scope_count(const QvMemoryScope *scope) {
    if (!scope_linked(scope)) {
        return -1;
    }
    int64_t count = 0;
    if (!qv::detail::visit_blocks(&scope->marker, count_block, &count)) {
        return -1;
    }
    return count;
}

bool qv_memory_scope_report(const QvMemoryScope *scope, QvMemoryLineCallback callback,
                            int32_t limit) {
    if (!scope_linked(scope) || callback == nullptr) {
        return false;
    }
    return report(&scope->marker, callback, limit);
}

void qv_memory_scope_end(QvMemoryScope *scope) {
    if (!scope_linked(scope)) {
        return;
    }
    qv::detail::unlink_marker(&scope->marker);
    scope->marker.prev = nullptr;
    scope->marker.next = nullptr;
    scope->marker.data = nullptr;
}

bool qv_memory_report(QvMemoryLineCallback callback, int32_t limit) {
    if (callback == nullptr) {
        return false;
    }
    return report(nullptr, callback, limit);
}

int32_t qv_memory_check(void) {
    int32_t damaged = 0;
    if (!qv::detail::visit_blocks(nullptr, count_damaged, &damaged)) {
        return -1;
    }
    return damaged;
}

void qv_memory_fail(int64_t after, int64_t count) {
    qv::detail::set_failure_window(after, count);
}

void qv_memory_set_fill(bool fill) {
    qv::detail::set_fill(fill);
}

int64_t qv_memory_size(const void *block) {
    return qv::detail::block_size(block);
}

// Null text is refused before anything is asked of the platform, so nothing is reported.
char *qv_memory_strndup(const char *text, size_t size, const char *file, const char *func,
                        int32_t line) {
    if (text == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    size_t length = strnlen(text, size);
    auto *copy = static_cast<char *>(qv_memory_manager->malloc(length + 1, file, func, line));
    if (copy != nullptr) {
        std::memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

// The manager's first use reads QV_STACKS; it comes first, so that this call is never undone.
void qv_memory_set_stacks(int32_t depth) {
    qv::detail::ensure_first_use();
    qv::detail::set_stack_depth(depth);
}

int32_t qv_memory_stack(const QvMemoryEntry *entry, void **frames, int32_t capacity) {
    if (entry == nullptr || frames == nullptr || capacity <= 0) {
        return 0;
    }
    qv::detail::ManagerLock lock;
    if (!lock.held()) {
        return -1;
    }
    return qv::detail::stack_frames(qv::detail::stack_of(entry), frames, capacity);
}

char *qv_memory_strdup(const char *text, const char *file, const char *func, int32_t line) {
    return qv_memory_strndup(text, SIZE_MAX, file, func, line);
}

} // extern "C"
