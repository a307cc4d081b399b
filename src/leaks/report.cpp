// The grouped reports of blocks: the live blocks behind a point of the registry (the interface's
// report and the scopes'), and the lost blocks as the reachability check finds them (the
// interface's check and the exit gate). A report copies what it needs of each block (site, size,
// stack and its frames, and for the check the block's bounds) into the platform's memory under
// one hold of the manager lock, classifies there while no block can be released, lets the lock
// go, and only then groups, reads symbols (libdw, the demangler) and hands out its lines. Called
// by api.cpp and exit_gate.cpp. Locking: the manager lock is held for the copy only; no foreign
// code runs under it.
#include "leaks/report.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pthread.h>

#include "leaks/ignore.hpp"
#include "leaks/reachability.hpp"
#include "leaks/wording.hpp"
#include "manager/internal.hpp"
#include "profile/tables.hpp"
#include "stacks/capture.hpp"
#include "stacks/depot.hpp"
#include "stacks/symbols.hpp"
#include "support/grow_array.hpp"
#include "support/hash.hpp"
#include "support/open_table.hpp"

namespace {

using qv::detail::Amount;
using qv::detail::kMaxStackDepth;
using qv::detail::LeakTotals;
using qv::detail::LiveBlock;
using qv::detail::Reach;
using qv::detail::StackId;

using Kind = qv::detail::LineKind;
using qv::detail::ReportLine;

// Memory for the grouping: the platform's own, asked for through realloc, so that a report never
// links a block of its own and never sees one.
struct UntrackedMemory {
    static constexpr bool kZeroed = false;

    static size_t round(size_t bytes) { return bytes; }
    static void *resize(void *memory, size_t /*bytes*/, size_t wanted) {
        return qv::detail::untracked_resize(memory, wanted);
    }
    static void release(void *memory, size_t /*bytes*/) { qv::detail::untracked_release(memory); }
};

template <class T>
using PlatformArray = qv::detail::OwnedArray<T, UntrackedMemory>;

using qv::detail::hash_combine;

// FNV-1a over a text; a null text hashes apart from every text, the empty one included.
uint64_t text_hash(uint64_t hash, const char *text) {
    if (text == nullptr) {
        return hash_combine(hash, 1);
    }
    for (const char *c = text; *c != '\0'; ++c) {
        hash = (hash ^ static_cast<unsigned char>(*c)) * 0x100000001B3u;
    }
    return hash_combine(hash, 2);
}

bool same_text(const char *left, const char *right) {
    return left == right || (left != nullptr && right != nullptr && std::strcmp(left, right) == 0);
}

Kind kind_of(Reach reach) {
    switch (reach) {
    case Reach::direct:
        return Kind::direct;
    case Reach::indirect:
        return Kind::indirect;
    case Reach::reachable:
        break;
    }
    return Kind::reachable;
}

// One live block as the copy holds it, in registry order. No block's address is kept here, so
// that the copy never holds a pointer into a block (the reachability check's bounds are apart):
// `hidden` is the address turned into a word that points nowhere.
struct BlockCopy {
    const char *file;
    const char *func;
    int32_t line;
    StackId stack;
    int64_t size;
    Kind kind;
    bool old; // an earlier report listed it as what it is now
    uintptr_t hidden;
};

constexpr uintptr_t kHiddenBits = 0x5A5A5A5A5A5A5A5Au;

uintptr_t hidden_address(const void *address) {
    return reinterpret_cast<uintptr_t>(address) ^ kHiddenBits;
}

// The frames of a stack as the copy holds them, once per stack: a stack stays valid only while
// a block of it is live, so its frames are read under the lock.
struct StackCopy {
    StackId id;
    int32_t depth;
    void *frames[kMaxStackDepth];
};

// The frames of the stack the copy has under `id`; none for stack 0 or one not copied.
const StackCopy *find_stack(const PlatformArray<StackCopy> &stacks, StackId id) {
    if (id == 0) {
        return nullptr;
    }
    size_t low = 0;
    size_t high = stacks.size();
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if (stacks[middle].id < id) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low < stacks.size() && stacks[low].id == id ? &stacks[low] : nullptr;
}

// What a report copies under the lock. `first_listed` is where the blocks it reports begin:
// every block before it was only copied for the reachability check (a forked child's inherited
// blocks).
struct Copy {
    PlatformArray<BlockCopy> blocks;
    PlatformArray<LiveBlock> bounds; // in registry order, as blocks; for the check only
    PlatformArray<StackCopy> stacks; // sorted by id
    size_t first_listed = 0;
    bool failed = false;
};

bool copy_block(const QvMemoryEntry *entry, void *user_data) {
    auto *copy = static_cast<Copy *>(user_data);
    BlockCopy block{entry->file, entry->func, entry->line, qv::detail::stack_of(entry),
                    entry->size, Kind::live,  false,       hidden_address(entry->data)};
    if (!copy->blocks.push(block)) {
        copy->failed = true;
        return false;
    }
    return true;
}

bool copy_bounds(const QvMemoryEntry *entry, void *user_data) {
    auto *copy = static_cast<Copy *>(user_data);
    auto begin = reinterpret_cast<uintptr_t>(entry->data);
    auto end = begin + static_cast<uintptr_t>(entry->size);
    if (!copy->bounds.push(LiveBlock{begin, end, Reach::reachable})) {
        copy->failed = true;
        return false;
    }
    return true;
}

bool count_block(const QvMemoryEntry *, void *user_data) {
    ++*static_cast<size_t *>(user_data);
    return true;
}

// Copies the frames of every stack the blocks name, each once. The caller holds the lock. A small
// direct-mapped cache of the ids met so far keeps the list to sort near the number of distinct
// stacks, so that the lock is held about linearly long in the number of blocks.
bool copy_stacks(Copy *copy) {
    constexpr size_t kRecent = 4096;
    StackId recent[kRecent] = {};
    PlatformArray<StackId> ids;
    for (const BlockCopy &block : copy->blocks) {
        StackId &seen = recent[block.stack % kRecent];
        if (block.stack == 0 || seen == block.stack) {
            continue;
        }
        seen = block.stack;
        if (!ids.push(block.stack)) {
            return false;
        }
    }
    std::sort(ids.begin(), ids.end());
    StackId *end = std::unique(ids.begin(), ids.end());
    if (!copy->stacks.reserve(static_cast<size_t>(end - ids.begin()))) {
        return false;
    }
    for (StackId *id = ids.begin(); id != end; ++id) {
        StackCopy stack{*id, 0, {}};
        stack.depth = qv::detail::stack_frames(*id, stack.frames, kMaxStackDepth);
        if (!copy->stacks.push(stack)) {
            return false;
        }
    }
    return true;
}

// Sorted as (address, index) pairs side by side, which sorts faster than indices that reach into
// the bounds for every comparison.
struct Keyed {
    uintptr_t begin;
    uint32_t at;
};

// Puts the copied bounds in address order, as the check needs them. A function of its own, kept
// out of line: the block addresses its sort leaves in registers and stack slots are gone once it
// returns, where in the caller's frame they would be read by the check as pointers into blocks,
// which would keep the last of them reachable. False when the work memory cannot be had.
[[gnu::noinline]] bool sort_bounds(Copy *copy, PlatformArray<Keyed> *order,
                                   PlatformArray<LiveBlock> *sorted) {
    size_t count = copy->bounds.size();
    if (count > UINT32_MAX || !order->reserve(count) || !sorted->reserve(count)) {
        return false;
    }
    for (size_t at = 0; at < count; ++at) {
        // Room was made above.
        static_cast<void>(order->push(Keyed{copy->bounds[at].begin, static_cast<uint32_t>(at)}));
    }
    std::sort(order->begin(), order->end(),
              [](const Keyed &a, const Keyed &b) { return a.begin < b.begin; });
    for (Keyed &keyed : *order) {
        static_cast<void>(sorted->push(copy->bounds[keyed.at]));
        // The check reads memory the platform handed out as it reads the program's: a block's
        // address left here would keep it reachable. Only the sorted bounds may hold them.
        keyed.begin = 0;
    }
    for (LiveBlock &bounds : copy->bounds) {
        bounds = LiveBlock{0, 0, Reach::reachable};
    }
    copy->bounds.release(); // the bounds are in `sorted` now
    return true;
}

// Classifies the copied blocks by their bounds and gives each copy its kind. The caller holds the
// lock, so no block is released meanwhile. This frame holds no block address when the check
// reads the stack. False when the work memory cannot be had.
bool classify(Copy *copy) {
    PlatformArray<Keyed> order;
    PlatformArray<LiveBlock> sorted;
    if (!sort_bounds(copy, &order, &sorted)) {
        return false;
    }
    size_t count = sorted.size();
    if (!qv::detail::classify_reachability(sorted.begin(), count)) {
        return false;
    }
    for (size_t at = 0; at < count; ++at) {
        copy->blocks[order[at].at].kind = kind_of(sorted[at].reach);
    }
    return true;
}

// Takes the copy under one hold of the lock: the blocks behind `after` (all when null), or with
// `classify_all` every block, classified, with the ones behind `after` listed, and with
// `with_stacks` the frames of their stacks. False when the lock or the memory cannot be had.
bool take_copy(const QvMemoryEntry *after, bool classify_all, Copy *copy, bool with_stacks = true) {
    qv::detail::ManagerLock lock;
    if (!lock.held()) {
        return false;
    }
    const QvMemoryEntry *from = classify_all ? nullptr : after;
    // Room for every live block at once, so that the copy never moves under the lock.
    QvMemoryStats stats{};
    auto live = static_cast<size_t>(
        qv::detail::stats_snapshot(&stats) ? std::max<int64_t>(stats.live_blocks, 0) : 0);
    if ((from == nullptr && !copy->blocks.reserve(live)) ||
        !qv::detail::visit_blocks(from, copy_block, copy) || copy->failed) {
        return false;
    }
    if (classify_all) {
        size_t listed = copy->blocks.size();
        if (after != nullptr) {
            listed = 0;
            if (!qv::detail::visit_blocks(after, count_block, &listed)) {
                return false;
            }
        }
        copy->first_listed = copy->blocks.size() - std::min(listed, copy->blocks.size());
        if (!copy->bounds.reserve(copy->blocks.size()) ||
            !qv::detail::visit_blocks(nullptr, copy_bounds, copy) || copy->failed ||
            copy->bounds.size() != copy->blocks.size() || !classify(copy)) {
            return false;
        }
    }
    return !with_stacks || copy_stacks(copy);
}

// One call site as the copy meets it, for one kind of block: file and func compared by address,
// so that the common case hashes a few words per block. The same site compiled into two
// translation units gives two of these; merging by text makes them one group. Sites stand in the
// order of their first block, which is registry order, which is link order.
struct Site {
    const char *file;
    const char *func;
    int32_t line;
    StackId stack; // with stacks on, blocks of one site and one stack group together
    Kind kind;
    bool old;       // of blocks an earlier report listed as this kind
    uint32_t group; // where the site's group is; kNoGroup for a site left out
    int64_t bytes;
    int64_t blocks;
};

// A group of sites of equal texts, as it is sorted: by itself, without a step to its site.
struct Group {
    int64_t bytes;
    int64_t blocks;
    uint32_t site; // the group's earliest site
    uint32_t made; // the group's place before the groups were sorted
    Kind kind;
};

constexpr uint32_t kNoGroup = UINT32_MAX;

uint64_t site_hash(const char *file, const char *func, int32_t line, StackId stack, Kind kind,
                   bool old) {
    uint64_t hash = hash_combine(0, reinterpret_cast<uintptr_t>(file));
    hash = hash_combine(hash, reinterpret_cast<uintptr_t>(func));
    return hash_combine(
        hash_combine(hash_combine(hash_combine(hash, static_cast<uint32_t>(line)), stack),
                     static_cast<uint8_t>(kind)),
        old ? 1 : 0);
}

void add_to(Amount *amount, int64_t bytes, int64_t blocks) {
    amount->bytes += bytes;
    amount->blocks += blocks;
}

// What the grouping leaves out and lists.
struct Selection {
    bool list_live;
    bool list_lost;
    bool list_reachable;
    bool at_exit;       // the C library's own blocks are left out
    const char *ignore; // a QV_LEAKS_IGNORE list, or null
    bool only_new;      // blocks an earlier report listed as what they are now get no line
};

// The copied blocks grouped by call site, stack and kind, through one table (support/open_table)
// whose slot holds a site's index plus one, 0 when empty: by the sites' pointers first, then,
// emptied, by their texts. Runs without the manager lock, on the copy alone.
class Grouping {
  public:
    Grouping(const Copy &copy, const Selection &selection) : copy_(copy), selection_(selection) {
        failed_ = !table_.reset(0, kLeastSlots);
    }

    // Counts the listed blocks into their sites, merges the sites of equal texts into groups
    // (leaving out those the selection leaves out) and orders the groups: directly lost, then
    // indirectly lost, then still reachable, and within each most bytes first, then more blocks,
    // then the group whose first block was linked first. False when the grouping memory cannot be
    // had.
    bool build() {
        failed_ = failed_ || !block_sites_.reserve(copy_.blocks.size() - copy_.first_listed);
        for (size_t at = copy_.first_listed; at < copy_.blocks.size() && !failed_; ++at) {
            add(copy_.blocks[at]);
        }
        return !failed_ && finish();
    }

    // Whether the block the copy holds at `at` stood in a group line that was handed out.
    [[nodiscard]] bool handed_out(size_t at) const {
        if (at < copy_.first_listed) {
            return false;
        }
        uint32_t group = sites_[block_sites_[at - copy_.first_listed]].group;
        return group != kNoGroup && ranks_[group] < handed_out_;
    }

    [[nodiscard]] const LeakTotals &totals() const { return totals_; }
    [[nodiscard]] bool nothing_listed() const { return groups_.size() == 0; }

    // Hands out at most `limit` group lines (all when `limit <= 0`), each followed by the frames
    // of its stack where one was recorded, then the total line, until `callback` answers false;
    // `parts`, when not null, gets each group's parts after its lines.
    void hand_out(QvMemoryLineCallback callback, int32_t limit,
                  const qv::detail::PartsSink *parts) {
        ReportLine line;
        size_t shown = groups_.size();
        if (limit > 0) {
            shown = std::min(shown, static_cast<size_t>(limit));
        }
        for (size_t at = 0; at < shown; ++at) {
            const Group &group = groups_[at];
            const Site &site = sites_[group.site];
            handed_out_ = at + 1;
            const StackCopy *stack = find_stack(copy_.stacks, site.stack);
            if (site.file == nullptr && stack != nullptr &&
                qv::detail::program_place(symbolizer(), stack->frames, stack->depth, &head_)) {
                qv::detail::group_line_at_frame(line, site.kind, group.bytes, group.blocks,
                                                head_.function, head_.where);
                const char *text = line.finish();
                if (parts != nullptr) {
                    hand_parts(*parts, group, site, stack, text, true);
                }
                if (!callback(text) ||
                    !qv::detail::stack_lines_after(symbolizer(), stack->frames, stack->depth,
                                                   head_.place, callback)) {
                    return;
                }
                continue;
            }
            qv::detail::group_line(line, site.kind, group.bytes, group.blocks, site.file, site.func,
                                   site.line);
            const char *text = line.finish();
            if (parts != nullptr) {
                hand_parts(*parts, group, site, stack, text, false);
            }
            if (!callback(text)) {
                return;
            }
            if (stack != nullptr &&
                !qv::detail::stack_lines(symbolizer(), stack->frames, stack->depth, site.file,
                                         site.func, site.line, callback)) {
                return;
            }
        }
        if (selection_.list_live) {
            qv::detail::live_total_line(line, live_.bytes, live_.blocks);
        } else {
            if (selection_.only_new) {
                qv::detail::new_total_part(line, totals_.new_lost.bytes, totals_.new_lost.blocks,
                                           selection_.list_reachable, totals_.new_reachable.bytes,
                                           totals_.new_reachable.blocks);
            }
            qv::detail::lost_total_line(line, totals_.direct.bytes, totals_.direct.blocks,
                                        totals_.indirect.bytes, totals_.indirect.blocks,
                                        totals_.reachable.bytes, totals_.reachable.blocks);
        }
        callback(line.finish());
    }

  private:
    // One group's parts, as its lines name it: the head, then the places of its stack.
    void hand_parts(const qv::detail::PartsSink &parts, const Group &group, const Site &site,
                    const StackCopy *stack, const char *text, bool at_frame) {
        qv::detail::FramePlace head{head_.function, head_.where, ""};
        parts.group(qv::detail::GroupParts{site.kind, group.bytes, group.blocks,
                                           at_frame ? nullptr : site.file, site.func, site.line,
                                           at_frame ? &head : nullptr, text},
                    parts.user_data);
        if (stack != nullptr) {
            qv::detail::stack_places(symbolizer(), stack->frames, stack->depth, site.file,
                                     site.func, site.line, at_frame ? head_.place : -1, parts.place,
                                     parts.user_data);
        }
        parts.group_end(parts.user_data);
    }

    void add(const BlockCopy &block) {
        size_t site = last_;
        if (site >= sites_.size() || !same_pointers(sites_[site], block)) {
            uint64_t hash =
                site_hash(block.file, block.func, block.line, block.stack, block.kind, block.old);
            uint32_t *slot = table_.find(
                hash, [&](uint32_t held) { return same_pointers(sites_[held - 1], block); });
            if (slot == nullptr) {
                failed_ = true;
                return;
            }
            if (*slot == 0) {
                if (sites_.size() >= UINT32_MAX - 1 ||
                    !sites_.push(Site{block.file, block.func, block.line, block.stack, block.kind,
                                      block.old, kNoGroup, 0, 0})) {
                    failed_ = true;
                    return;
                }
                *slot = static_cast<uint32_t>(sites_.size());
                table_.filled();
                if (!table_.make_room(
                        [this](uint32_t held) {
                            const Site &s = sites_[held - 1];
                            return site_hash(s.file, s.func, s.line, s.stack, s.kind, s.old);
                        },
                        kLeastSlots)) {
                    failed_ = true;
                    return;
                }
                site = sites_.size() - 1; // not read through the slot: the table may have moved
            } else {
                site = *slot - 1;
            }
        }
        sites_[site].bytes += block.size;
        ++sites_[site].blocks;
        last_ = site;
        static_cast<void>(block_sites_.push(static_cast<uint32_t>(site))); // room was made
    }

    // Whether the selection leaves a site out: a QV_LEAKS_IGNORE list naming its file, func or
    // the function of one of its frames, or at exit the C library's own stack.
    bool left_out(const Site &site) {
        if (qv::detail::ignored_by(selection_.ignore, site.file, site.func)) {
            return true;
        }
        const StackCopy *stack = find_stack(copy_.stacks, site.stack);
        if (stack == nullptr) {
            return false;
        }
        return selection_.ignore != nullptr &&
               qv::detail::frames_ignored_by(selection_.ignore, symbolizer(), stack->frames,
                                             stack->depth);
    }

    bool listed(Kind kind, bool old) const {
        if (old && selection_.only_new) {
            return false;
        }
        switch (kind) {
        case Kind::live:
            return selection_.list_live;
        case Kind::direct:
        case Kind::indirect:
            return selection_.list_lost;
        case Kind::reachable:
            break;
        }
        return selection_.list_reachable;
    }

    void count(const Site &site) {
        switch (site.kind) {
        case Kind::live:
            add_to(&live_, site.bytes, site.blocks);
            break;
        case Kind::direct:
            add_to(&totals_.direct, site.bytes, site.blocks);
            break;
        case Kind::indirect:
            add_to(&totals_.indirect, site.bytes, site.blocks);
            break;
        case Kind::reachable:
            add_to(&totals_.reachable, site.bytes, site.blocks);
            break;
        }
        if (!site.old && site.kind != Kind::live) {
            add_to(site.kind == Kind::reachable ? &totals_.new_reachable : &totals_.new_lost,
                   site.bytes, site.blocks);
        }
    }

    bool finish() {
        if (!table_.reset(sites_.size(), kLeastSlots)) {
            return false;
        }
        for (size_t at = 0; at < sites_.size(); ++at) {
            Site &site = sites_[at];
            if (left_out(site)) {
                continue;
            }
            count(site);
            if (!listed(site.kind, site.old)) {
                continue;
            }
            uint64_t hash = hash_combine(
                hash_combine(hash_combine(text_hash(text_hash(0, site.file), site.func),
                                          static_cast<uint32_t>(site.line)),
                             site.stack),
                static_cast<uint8_t>(site.kind));
            uint32_t *slot = table_.find(hash, [&](uint32_t held) {
                const Site &s = sites_[held - 1];
                return s.line == site.line && s.stack == site.stack && s.kind == site.kind &&
                       same_text(s.file, site.file) && same_text(s.func, site.func);
            });
            if (slot == nullptr) {
                return false;
            }
            if (*slot == 0) {
                *slot = static_cast<uint32_t>(at + 1);
                table_.filled();
                site.group = static_cast<uint32_t>(groups_.size());
                if (!groups_.push(Group{site.bytes, site.blocks, static_cast<uint32_t>(at),
                                        site.group, site.kind})) {
                    return false;
                }
            } else {
                site.group = sites_[*slot - 1].group;
                Group &group = groups_[site.group];
                group.bytes += site.bytes;
                group.blocks += site.blocks;
            }
        }
        // A group's site is its earliest, so the site's index orders the ties.
        std::sort(groups_.begin(), groups_.end(), [](const Group &a, const Group &b) {
            if (a.kind != b.kind) {
                return a.kind < b.kind; // live, directly lost, indirectly lost, still reachable
            }
            if (a.bytes != b.bytes) {
                return a.bytes > b.bytes;
            }
            if (a.blocks != b.blocks) {
                return a.blocks > b.blocks;
            }
            return a.site < b.site;
        });
        if (!ranks_.resize_zeroed(groups_.size())) {
            return false;
        }
        for (size_t at = 0; at < groups_.size(); ++at) {
            ranks_[groups_[at].made] = static_cast<uint32_t>(at);
        }
        return true;
    }

    static bool same_pointers(const Site &site, const BlockCopy &block) {
        return site.file == block.file && site.func == block.func && site.line == block.line &&
               site.stack == block.stack && site.kind == block.kind && site.old == block.old;
    }

    // Symbols are read only when a report has frames to name, and let go of with the grouping.
    qv::detail::Symbolizer &symbolizer() {
        if (!symbolizer_.has_value()) {
            symbolizer_.emplace();
        }
        return *symbolizer_;
    }

    static constexpr size_t kLeastSlots = 64;

    const Copy &copy_;
    Selection selection_;
    PlatformArray<Site> sites_;
    qv::detail::OwnedTable<uint32_t, UntrackedMemory> table_;
    PlatformArray<Group> groups_;
    PlatformArray<uint32_t> block_sites_; // the site of each listed block of the copy
    PlatformArray<uint32_t> ranks_;       // each group's place in the sorted order, by `made`
    size_t handed_out_ = 0;               // group lines handed out, in sorted order
    size_t last_ = SIZE_MAX;
    Amount live_{};
    LeakTotals totals_{};
    bool failed_ = false;
    std::optional<qv::detail::Symbolizer> symbolizer_;
    qv::detail::HeadPlace head_{};
};

// What the reports so far handed out, of the blocks still live at the last one, sorted by hidden
// address. An entry also keeps a digest of the block's site, stack and size, so that a block
// released and another made at its address is taken for it only when it was made alike.
struct Listed {
    uintptr_t hidden;
    uint64_t identity;
    uint8_t kinds; // kListedLost, kListedReachable
};

constexpr uint8_t kListedLost = 1;
constexpr uint8_t kListedReachable = 2;

// Guarded by listed_mutex, which a report holds from its copy to its last line, so that two
// reports never hand out the same new block (recursive: a report's callback may ask for one).
constinit Listed *listed = nullptr;
constinit size_t listed_count = 0;
pthread_mutex_t listed_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
constinit std::atomic<bool> listed_reset_registered{false};

// A thread that held the mutex at a fork is gone in the child.
void reset_listed_in_child() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&listed_mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

uint64_t identity_of(const BlockCopy &block) {
    uint64_t hash = hash_combine(hash_combine(0, reinterpret_cast<uintptr_t>(block.file)),
                                 reinterpret_cast<uintptr_t>(block.func));
    return hash_combine(
        hash_combine(hash_combine(hash, static_cast<uint32_t>(block.line)), block.stack),
        static_cast<uint64_t>(block.size));
}

uint8_t listed_kind(Kind kind) {
    return kind == Kind::reachable ? kListedReachable : kListedLost;
}

// What earlier reports listed the block as; 0 for nothing.
uint8_t listed_before(const BlockCopy &block) {
    const Listed *begin = listed;
    const Listed *end = listed + listed_count;
    const Listed *found =
        std::lower_bound(begin, end, block.hidden, [](const Listed &entry, uintptr_t hidden) {
            return entry.hidden < hidden;
        });
    return found != end && found->hidden == block.hidden && found->identity == identity_of(block)
               ? found->kinds
               : 0;
}

// Marks the copied blocks that earlier reports listed as what they are now, keeping in `before`
// what each was listed as. Under listed_mutex.
bool mark_listed(Copy *copy, PlatformArray<uint8_t> *before) {
    if (!before->resize_zeroed(copy->blocks.size())) {
        return false;
    }
    for (size_t at = copy->first_listed; at < copy->blocks.size(); ++at) {
        BlockCopy &block = copy->blocks[at];
        (*before)[at] = listed_before(block);
        block.old = ((*before)[at] & listed_kind(block.kind)) != 0;
    }
    return true;
}

// Replaces what the reports listed with what they had listed of the copied blocks and what this
// one handed out. Under listed_mutex. Keeps the earlier list when the memory cannot be had.
void remember_listed(const Copy &copy, const PlatformArray<uint8_t> &before,
                     const Grouping &grouping) {
    size_t count = 0;
    for (size_t at = copy.first_listed; at < copy.blocks.size(); ++at) {
        count += before[at] != 0 || grouping.handed_out(at) ? size_t{1} : size_t{0};
    }
    void *memory =
        count == 0 ? nullptr : qv::detail::untracked_resize(nullptr, count * sizeof(Listed));
    if (count != 0 && memory == nullptr) {
        return;
    }
    auto *items = static_cast<Listed *>(memory);
    size_t used = 0;
    for (size_t at = copy.first_listed; at < copy.blocks.size(); ++at) {
        const BlockCopy &block = copy.blocks[at];
        uint8_t kinds =
            before[at] | (grouping.handed_out(at) ? listed_kind(block.kind) : uint8_t{0});
        if (kinds != 0) {
            items[used++] = Listed{block.hidden, identity_of(block), kinds};
        }
    }
    std::sort(items, items + used,
              [](const Listed &a, const Listed &b) { return a.hidden < b.hidden; });
    qv::detail::untracked_release(listed);
    listed = items;
    listed_count = used;
}

// Holds listed_mutex for a report that remembers what it lists.
class ListedHold {
  public:
    explicit ListedHold(bool remember) : held_(remember) {
        if (held_) {
            if (!listed_reset_registered.exchange(true)) {
                qv::detail::reset_in_fork_child(reset_listed_in_child);
            }
            pthread_mutex_lock(&listed_mutex);
        }
    }
    ~ListedHold() {
        if (held_) {
            pthread_mutex_unlock(&listed_mutex);
        }
    }
    ListedHold(const ListedHold &) = delete;
    ListedHold &operator=(const ListedHold &) = delete;

  private:
    bool held_;
};

} // namespace

namespace qv::detail {

bool report_live(const QvMemoryEntry *after, QvMemoryLineCallback callback, int32_t limit) {
    CaptureSuspended suspended; // the report's own memory (libdw's) is none of the program's
    Copy copy;
    if (!take_copy(after, false, &copy)) {
        return false;
    }
    Grouping grouping(copy, Selection{true, false, false, false, nullptr, false});
    if (!grouping.build()) {
        return false;
    }
    grouping.hand_out(callback, limit, nullptr); // the lock is no longer held
    return true;
}

bool report_leaks(const LeakQuery &query, QvMemoryLineCallback callback, int32_t limit,
                  LeakTotals *totals, const PartsSink *parts) {
    CaptureSuspended suspended;
    // The exit gate's report is the last: it neither reads nor adds to what was listed.
    bool remember = !query.at_exit;
    ListedHold hold(remember);
    Copy copy;
    const QvMemoryEntry *after = query.own_after_fork ? fork_point() : nullptr;
    if (!take_copy(after, true, &copy)) {
        return false;
    }
    PlatformArray<uint8_t> before;
    if (remember && !mark_listed(&copy, &before)) {
        return false;
    }
    Grouping grouping(copy, Selection{false, query.list_lost, query.list_reachable, query.at_exit,
                                      query.ignore, query.only_new && remember});
    if (!grouping.build()) {
        return false;
    }
    *totals = grouping.totals();
    if (callback != nullptr && !(query.quiet_when_clean && grouping.nothing_listed())) {
        grouping.hand_out(callback, limit, parts); // the lock is no longer held
    }
    if (remember) {
        remember_listed(copy, before, grouping);
    }
    return true;
}

bool copy_profile_with_reach(ProfileCopy *profile) {
    if (!registry_available()) {
        errno = ENOTSUP;
        return false;
    }
    Copy copy;
    bool classified = false;
    {
        ManagerLock lock;
        if (!lock.held()) {
            errno = ENOLCK;
            return false;
        }
        if (!copy_profile_held(profile)) {
            return false;
        }
        classified = take_copy(nullptr, true, &copy, false);
    }
    if (!classified) {
        return true;
    }
    PlatformArray<LostBlock> lost;
    for (const BlockCopy &block : copy.blocks) {
        if ((block.kind == Kind::direct || block.kind == Kind::indirect) &&
            !lost.push(LostBlock{block.stack, block.file, block.func, block.line, block.size})) {
            return true;
        }
    }
    add_lost(profile, lost.begin(), lost.size());
    return true;
}

} // namespace qv::detail
