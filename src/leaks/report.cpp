// The grouped report of live blocks: one walk of the registry under the manager lock counts each
// block into its site (and stack), the sites of equal texts are merged into groups, and the
// groups are handed out most bytes first, each followed by the frames of its stack. The grouping
// lives in the platform's memory, never in tracked blocks. Called by the interface (api.cpp) and
// the exit gate. Locking: a report holds the manager lock from its walk to its last line.
#include "leaks/report.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "leaks/ignore.hpp"
#include "manager/internal.hpp"
#include "stacks/capture.hpp"
#include "stacks/depot.hpp"
#include "stacks/symbols.hpp"
#include "support/lock_scope.hpp"

namespace {

using qv::detail::LockScope;

constexpr size_t kLineSize = 4096;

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
            if (qv::detail::ignored_by(ignore_list, site.file, site.func) ||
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
    qv_memory_manager->init();
    LockScope lock(qv_memory_manager->mutex);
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

} // namespace

namespace qv::detail {

bool report_live(const QvMemoryEntry *after, QvMemoryLineCallback callback, int32_t limit) {
    return report(after, callback, limit);
}

GateReport report_at_exit(const char *ignore_list, QvMemoryLineCallback write) {
    LockScope lock(qv_memory_manager->mutex);
    if (!lock.held()) {
        return GateReport::failed;
    }
    CaptureSuspended suspended;
    Grouping grouping(true);
    if (!group_blocks(nullptr, ignore_list, &grouping)) {
        return GateReport::failed;
    }
    if (grouping.total_blocks() == 0) {
        return GateReport::clean;
    }
    grouping.hand_out(write, 0); // under the manager lock
    return GateReport::leaked;
}

} // namespace qv::detail
