// Reachability of the live blocks (see leaks/reachability.hpp): the mark from the roots
// (leaks/roots) and the classification of what was not marked. Called by the report with the
// manager lock held; it calls no foreign code (no loader, no stdio, no allocator): all work memory
// is mapped directly. Roots are read through the kernel wherever it allows that (see
// leaks/roots.hpp); blocks' own bytes are read in place: the manager lock keeps them live.
#include "leaks/reachability.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "leaks/roots.hpp"
#include "qv_memory.h"
#include "support/grow_array.hpp"
#include "support/sanitizer.hpp"

#ifdef QV_INTERNAL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace qv::detail {

namespace {

constexpr uintptr_t kWord = sizeof(uintptr_t);
constexpr uintptr_t kPage = 4096;
// A block's platform bytes around its caller bytes: base word and header in front, guard behind.
// The header's data field points at the block's own start, so none of this is ever a root.
constexpr uintptr_t kFront = sizeof(void *) + sizeof(QvMemoryEntry);
constexpr uintptr_t kBehind = 8;
constexpr size_t kReadChunk = size_t{1} << 20;

using qv::detail::MappedArray;

// ---- the mark -------------------------------------------------------------------------------

constexpr uint8_t kReached = 1;
constexpr uint8_t kPointedByLost = 2;
constexpr uint8_t kCovered = 4;
constexpr uint8_t kChosen = 8;
constexpr size_t kNone = SIZE_MAX;

class Marker {
  public:
    Marker(const LiveBlock *blocks, size_t count, uint8_t *state, MappedArray<size_t> *work)
        : blocks_(blocks), count_(count), state_(state), work_(work) {
        low_ = count == 0 ? 1 : blocks[0].begin;
        high_ = count == 0 ? 0 : blocks[count - 1].end;
    }

    // The blocks' bounds packed, and every kFenceStep-th start again, small enough to stay in
    // the cache: a lookup searches the fences, then one short run of bounds.
    [[nodiscard]] bool index() {
        if (!bounds_.resize_zeroed(count_) ||
            !fences_.resize_zeroed((count_ + kFenceStep - 1) / kFenceStep)) {
            return false;
        }
        for (size_t at = 0; at < count_; ++at) {
            bounds_[at] = Range{blocks_[at].begin, blocks_[at].end};
        }
        for (size_t at = 0; at < fences_.size(); ++at) {
            fences_[at] = blocks_[at * kFenceStep].begin;
        }
        return true;
    }

    // Where the packed bounds and the fences lie: memory of the check's own, full of blocks'
    // addresses, which a root read from the maps can still cover (a mapping released since the
    // maps were read, whose place the kernel has given them).
    [[nodiscard]] Range own_bounds() const {
        auto begin = reinterpret_cast<uintptr_t>(bounds_.data());
        return Range{begin, begin + bounds_.mapped_bytes()};
    }
    [[nodiscard]] Range own_fences() const {
        auto begin = reinterpret_cast<uintptr_t>(fences_.data());
        return Range{begin, begin + fences_.mapped_bytes()};
    }

    // The block whose caller bytes hold `address`; a block of no bytes holds its own start.
    [[gnu::always_inline]] size_t find(uintptr_t address) const {
        if (address - low_ > high_ - low_) {
            return kNone;
        }
        size_t low = 0;
        size_t high = fences_.size();
        while (low < high) {
            size_t mid = low + (high - low) / 2;
            if (fences_[mid] <= address) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        // address >= low_, the first fence: some fence lies at or below it.
        high = std::min(count_, low * kFenceStep);
        low = (low - 1) * kFenceStep;
        while (low < high) {
            size_t mid = low + (high - low) / 2;
            if (bounds_[mid].begin <= address) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        const size_t at = low - 1;
        const Range &block = bounds_[at];
        return address < block.end || address == block.begin ? at : kNone;
    }

    // The words of [begin, end) are read as they are, whatever they hold: memory the program owns
    // is read on purpose here, stacks of running threads among it, so the sanitizers are told
    // to look away (they would take the reads for overflows and races).
    template <class Visit>
    QV_INTERNAL_NO_SANITIZE_MEMORY void each_target(uintptr_t begin, uintptr_t end,
                                                    Visit visit) const {
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        const auto *word = reinterpret_cast<const uintptr_t *>((begin + kWord - 1) & ~(kWord - 1));
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        const auto *last = reinterpret_cast<const uintptr_t *>(end & ~(kWord - 1));
        for (; word < last; ++word) {
            size_t target = find(*word);
            if (target != kNone) {
                visit(target);
            }
        }
    }

    void reach(size_t target) {
        if ((state_[target] & kReached) == 0) {
            state_[target] |= kReached;
            if (!work_->push(target)) {
                failed_ = true;
            }
        }
    }

    void scan_root(uintptr_t begin, uintptr_t end) {
        each_target(begin, end, [this](size_t target) { reach(target); });
    }

    void drain() {
        while (work_->size() != 0) {
            size_t at = (*work_)[work_->size() - 1];
            work_->pop();
            scanned_ += blocks_[at].end - blocks_[at].begin;
            scan_root(blocks_[at].begin, blocks_[at].end);
        }
    }

    size_t first_block_ending_after(uintptr_t address) const {
        size_t low = 0;
        size_t high = count_;
        while (low < high) {
            size_t mid = low + (high - low) / 2;
            if (blocks_[mid].end + kBehind <= address) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        return low;
    }

    bool failed() const { return failed_; }
    size_t scanned() const { return scanned_; }

  private:
    static constexpr size_t kFenceStep = 64;

    const LiveBlock *blocks_;
    size_t count_;
    uint8_t *state_;
    MappedArray<size_t> *work_;
    MappedArray<Range> bounds_;
    MappedArray<uintptr_t> fences_;
    uintptr_t low_;
    uintptr_t high_;
    size_t scanned_ = 0;
    bool failed_ = false;
};

// A root range without the blocks' own platform bytes and qv's own state inside it.
bool carve(const Marker &marker, const LiveBlock *blocks, size_t count, Range range,
           const Range *excluded, size_t excluded_count, MappedArray<Range> *out) {
    uintptr_t at = range.begin;
    size_t block = marker.first_block_ending_after(at);
    size_t skip = 0;
    while (at < range.end) {
        while (block < count && blocks[block].end + kBehind <= at) {
            ++block;
        }
        while (skip < excluded_count && excluded[skip].end <= at) {
            ++skip;
        }
        uintptr_t stop = range.end;
        uintptr_t resume = range.end;
        if (block < count && blocks[block].begin - kFront < stop) {
            stop = std::max(at, blocks[block].begin - kFront);
            resume = blocks[block].end + kBehind;
        }
        if (skip < excluded_count && excluded[skip].begin < stop) {
            stop = std::max(at, excluded[skip].begin);
            resume = excluded[skip].end;
        }
        if (stop > at && !out->push(Range{at, std::min(stop, range.end)})) {
            return false;
        }
        at = resume;
    }
    return true;
}

// Reads each root through the kernel into a buffer and marks from the copy.
bool scan_roots(Marker *marker, const MappedArray<Range> &roots, size_t *bytes) {
    MappedArray<uintptr_t> buffer;
    const bool remote = Roots::reads_through_kernel();
    if (remote && !buffer.resize_zeroed(kReadChunk / kWord)) {
        return false;
    }
    for (size_t at = 0; at < roots.size(); ++at) {
        const Range range = roots[at];
        *bytes += range.end - range.begin;
        if (!remote) {
            marker->scan_root(range.begin, range.end);
            continue;
        }
        uintptr_t from = range.begin & ~(kWord - 1);
        while (from < range.end) {
            size_t want = std::min<uintptr_t>(kReadChunk, range.end - from);
            size_t got = Roots::read(from, buffer.data(), want);
            auto copy = reinterpret_cast<uintptr_t>(buffer.data());
            marker->scan_root(copy, copy + got);
            // What could not be read is gone: go on at the next page.
            from = got == want ? from + want : ((from + got) & ~(kPage - 1)) + kPage;
        }
    }
    return true;
}

// ---- classification of what was not reached --------------------------------------------------

class Classifier {
  public:
    Classifier(const Marker &marker, const LiveBlock *blocks, size_t count, uint8_t *state,
               MappedArray<size_t> *work, MappedArray<size_t> *link)
        : marker_(marker), blocks_(blocks), count_(count), state_(state), work_(work), link_(link) {
    }

    bool run() {
        for (size_t at = 0; at < count_; ++at) {
            if (lost(at)) {
                marker_.each_target(blocks_[at].begin, blocks_[at].end, [&](size_t target) {
                    if (target != at && lost(target)) {
                        state_[target] |= kPointedByLost;
                    }
                });
            }
        }
        if (!link_->resize_zeroed(count_)) {
            return false;
        }
        // What the directly lost blocks lead to is theirs.
        for (size_t at = 0; at < count_; ++at) {
            if (lost(at) && (state_[at] & kPointedByLost) == 0 && !flood(at, false)) {
                return false;
            }
        }
        // The rest hangs in cycles with no way in: the first block of each such structure stands
        // for it, until a later one is found to lead into it.
        for (size_t at = 0; at < count_; ++at) {
            if (lost(at) && (state_[at] & kCovered) == 0) {
                state_[at] |= kChosen;
                if (!flood(at, true)) {
                    return false;
                }
            }
        }
        return true;
    }

    Reach reach_of(size_t at) const {
        if (!lost(at)) {
            return Reach::reachable;
        }
        if ((state_[at] & kPointedByLost) == 0) {
            return Reach::direct;
        }
        return (state_[at] & kChosen) != 0 && (*link_)[at] == at ? Reach::direct : Reach::indirect;
    }

  private:
    bool lost(size_t at) const { return (state_[at] & kReached) == 0; }

    size_t top(size_t at) {
        size_t root = at;
        while ((*link_)[root] != root) {
            root = (*link_)[root];
        }
        while ((*link_)[at] != root) {
            size_t next = (*link_)[at];
            (*link_)[at] = root;
            at = next;
        }
        return root;
    }

    bool flood(size_t root, bool cycles) {
        state_[root] |= kCovered;
        (*link_)[root] = root;
        if (!work_->push(root)) {
            return false;
        }
        bool ok = true;
        while (work_->size() != 0) {
            size_t at = (*work_)[work_->size() - 1];
            work_->pop();
            marker_.each_target(blocks_[at].begin, blocks_[at].end, [&](size_t target) {
                if (!lost(target)) {
                    return;
                }
                if ((state_[target] & kCovered) == 0) {
                    state_[target] |= kCovered;
                    (*link_)[target] = root;
                    ok = ok && work_->push(target);
                } else if (cycles) {
                    size_t other = top(target);
                    if (other != root && (state_[other] & kChosen) != 0) {
                        (*link_)[other] = root;
                    }
                }
            });
        }
        return ok;
    }

    const Marker &marker_;
    const LiveBlock *blocks_;
    size_t count_;
    uint8_t *state_;
    MappedArray<size_t> *work_;
    MappedArray<size_t> *link_;
};

[[gnu::noinline]] bool classify(LiveBlock *blocks, size_t count, uintptr_t stack_pointer,
                                ReachStats *stats) {
    Roots found;
    MappedArray<uint8_t> state;
    MappedArray<size_t> work;
    MappedArray<size_t> link;
    MappedArray<Range> roots;
    if (!found.gather(stack_pointer, reinterpret_cast<uintptr_t>(__builtin_frame_address(0))) ||
        !state.resize_zeroed(count)) {
        return false;
    }
    Marker marker(blocks, count, state.data(), &work);
    bool ok = marker.index();
    // The manager object holds the error entry, whose data field points into the manager's own
    // buffer, and the registry's sentinels; the caller's array of blocks holds every block's
    // start; the check's own index of the blocks too. None of them is the program's.
    Range excluded[4] = {
        {reinterpret_cast<uintptr_t>(qv_memory_manager),
         reinterpret_cast<uintptr_t>(qv_memory_manager) + sizeof(QvMemoryManager)},
        {reinterpret_cast<uintptr_t>(blocks), reinterpret_cast<uintptr_t>(blocks + count)},
        marker.own_bounds(),
        marker.own_fences()};
    std::sort(excluded, excluded + 4,
              [](const Range &a, const Range &b) { return a.begin < b.begin; });
    const MappedArray<Range> &readable = found.ranges();
    for (size_t at = 0; ok && at < readable.size(); ++at) {
        ok = carve(marker, blocks, count, readable[at], excluded, 4, &roots);
    }
    size_t root_bytes = 0;
    ok = ok && scan_roots(&marker, roots, &root_bytes);
    if (ok) {
        // A copy of the words the kernel showed: read as they are.
        const auto registers = reinterpret_cast<uintptr_t>(found.registers().data());
        marker.scan_root(registers, registers + found.registers().size() * kWord);
        marker.drain();
    }
    found.release_threads();
    if (!ok || marker.failed()) {
        return false;
    }
    Classifier classifier(marker, blocks, count, state.data(), &work, &link);
    if (!classifier.run()) {
        return false;
    }
    for (size_t at = 0; at < count; ++at) {
        blocks[at].reach = classifier.reach_of(at);
    }
    if (stats != nullptr) {
        *stats = ReachStats{roots.size(), root_bytes, marker.scanned()};
    }
    return true;
}

} // namespace

// Entered from classify_reachability below with the caller's callee-saved registers stored just
// under its return address: the checking thread's stack is scanned from there up, which takes in
// those registers and every frame of the caller's, and none of the check's own frames, whose
// unwritten slots still hold what earlier calls at the same depth left (the report's sorting).
namespace {
[[gnu::tls_model("initial-exec")]] constinit thread_local uintptr_t checking_stack_start = 0;
} // namespace

void set_checking_stack_start(uintptr_t stack_pointer) {
    checking_stack_start = stack_pointer;
}

extern "C" [[gnu::visibility("hidden"), gnu::used]] bool
qv_internal_classify_from(LiveBlock *blocks, size_t count, ReachStats *stats,
                          uintptr_t stack_start) {
    // The exit gate's start lies on the program's stack, above the gate's frames, or on another
    // stack altogether when the gate runs on its own.
    if (checking_stack_start != 0) {
        stack_start = checking_stack_start;
    }
    for (size_t at = 0; at < count; ++at) {
        blocks[at].reach = Reach::reachable;
    }
    if (count == 0) {
        if (stats != nullptr) {
            *stats = ReachStats{};
        }
        return true;
    }
#ifdef QV_INTERNAL_HAVE_VALGRIND
    // Blocks' bytes the program never wrote are read on purpose; memcheck would take every
    // comparison of them for a decision on undefined values.
    VALGRIND_DISABLE_ERROR_REPORTING;
#endif
    const int saved_errno = errno; // the system calls here are none of the caller's business
    bool ok = classify(blocks, count, stack_start, stats);
    errno = saved_errno;
#ifdef QV_INTERNAL_ASAN
    // The check's frames, entered through the hand-written entry below, leave AddressSanitizer's
    // marks of their ended scopes on the stack beneath the caller, where the caller's next calls
    // would meet them as uses after scope: the thread's stack is cleared of them.
    __asan_handle_no_return();
#endif
#ifdef QV_INTERNAL_HAVE_VALGRIND
    VALGRIND_ENABLE_ERROR_REPORTING;
#endif
    if (!ok) {
        for (size_t at = 0; at < count; ++at) {
            blocks[at].reach = Reach::reachable;
        }
    }
    return ok;
}

} // namespace qv::detail

// classify_reachability itself (x86-64, System V): pushes the six callee-saved registers, hands
// their address to qv_internal_classify_from as the start of the stack to scan, and returns its
// answer. Written out here, since no compiler promises which registers it has already reused on
// entry to a function of its own, nor which slots of that function's frame it leaves unwritten.
__asm__(".text\n"
        ".globl _ZN2qv6detail21classify_reachabilityEPNS0_9LiveBlockEmPNS0_10ReachStatsE\n"
        ".hidden _ZN2qv6detail21classify_reachabilityEPNS0_9LiveBlockEmPNS0_10ReachStatsE\n"
        ".type _ZN2qv6detail21classify_reachabilityEPNS0_9LiveBlockEmPNS0_10ReachStatsE, "
        "@function\n"
        "_ZN2qv6detail21classify_reachabilityEPNS0_9LiveBlockEmPNS0_10ReachStatsE:\n"
        ".cfi_startproc\n"
        "endbr64\n"
        "push %rbx\n.cfi_adjust_cfa_offset 8\n"
        "push %rbp\n.cfi_adjust_cfa_offset 8\n"
        "push %r12\n.cfi_adjust_cfa_offset 8\n"
        "push %r13\n.cfi_adjust_cfa_offset 8\n"
        "push %r14\n.cfi_adjust_cfa_offset 8\n"
        "push %r15\n.cfi_adjust_cfa_offset 8\n"
        "mov %rsp, %rcx\n"
        "sub $8, %rsp\n.cfi_adjust_cfa_offset 8\n"
        "call qv_internal_classify_from\n"
        "add $8, %rsp\n.cfi_adjust_cfa_offset -8\n"
        "pop %r15\n.cfi_adjust_cfa_offset -8\n"
        "pop %r14\n.cfi_adjust_cfa_offset -8\n"
        "pop %r13\n.cfi_adjust_cfa_offset -8\n"
        "pop %r12\n.cfi_adjust_cfa_offset -8\n"
        "pop %rbp\n.cfi_adjust_cfa_offset -8\n"
        "pop %rbx\n.cfi_adjust_cfa_offset -8\n"
        "ret\n"
        ".cfi_endproc\n"
        ".size _ZN2qv6detail21classify_reachabilityEPNS0_9LiveBlockEmPNS0_10ReachStatsE, "
        ".-_ZN2qv6detail21classify_reachabilityEPNS0_9LiveBlockEmPNS0_10ReachStatsE\n");
