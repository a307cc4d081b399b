// The fast stack walk (see unwind.hpp). Each thread keeps a table of rules by return address in
// an anonymous mapping of its own, made at its first walk and unmapped at its exit; a rule is
// derived once from the module's .eh_frame (unwind_rules.cpp) and cached, and so is the verdict
// that a frame is not understood. Every walk first asks the loader
// for its counts of modules added and removed: when they moved, a module may have left (or
// another taken its place), and the thread's rules are dropped. Every read of the stack is
// checked against the part of the thread's stack above the walk's own stack pointer, bounded by
// the mapping that holds it (read once per thread by support/proc_maps, which allocates nothing
// from any heap, as nothing here may). Locking: none; all state is the calling thread's own.
#include "stacks/unwind.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/single_threaded.h>
#include <unistd.h>

#include "stacks/capture.hpp"
#include "stacks/unwind_rules.hpp"
#include "support/hash.hpp"
#include "support/proc_maps.hpp"
#include "support/sanitizer.hpp"

namespace {

using qv::detail::SkippedCode;
using qv::detail::UnwindCounts;

using qv::detail::derive_rule;
using qv::detail::iterate_modules;
using qv::detail::kCfaFromRbp;
using qv::detail::kNotUnderstood;
using qv::detail::kOutermost;
using qv::detail::kRbpSaved;
using qv::detail::Rule;

// Two ways to a set: a program's hot return addresses run into the thousands, and in a table with
// one way two of them that share a slot would push each other out on every walk.
constexpr size_t kRuleSets = 4096; // a power of two
constexpr size_t kRuleSlots = kRuleSets * 2;
constexpr size_t kTableBytes = kRuleSlots * sizeof(Rule); // 128 KiB a thread

size_t set_of(uintptr_t ip) {
    return static_cast<size_t>(qv::detail::spread(ip) >> 52) & (kRuleSets - 1);
}

// --- the thread's state -----------------------------------------------------------------------

// The mapping that holds `address`; false when the maps cannot be read.
bool mapping_around(uintptr_t address, uintptr_t *begin, uintptr_t *end) {
    qv::detail::MapsReader maps;
    qv::detail::MapsEntry entry{};
    if (!maps.open()) {
        return false;
    }
    while (maps.next(&entry)) {
        if (address >= entry.begin && address < entry.end) {
            *begin = entry.begin;
            *end = entry.end;
            return true;
        }
    }
    return false;
}

// One step of a walk: the state in a frame, and where the step out of it read the caller's rbp
// (0 when the rule leaves rbp alone). Code built without frame pointers keeps anything in rbp, a
// pointer to one of the program's blocks too: the memo keeps it hidden (xor with a constant), so
// that the reachability check, which reads this memory as it reads the program's, never takes
// qv's copy for the program's pointer.
inline constexpr uintptr_t kHiddenBits = 0xA5A5A5A5A5A5A5A5u;

inline uintptr_t hidden(uintptr_t word) {
    return word ^ kHiddenBits;
}

struct Step {
    uintptr_t ip;
    uintptr_t sp;
    uintptr_t hidden_bp; // rbp, hidden
    uintptr_t rbp_slot;
};

// A walk that begins in qv's own frames steps through at most a few of them before the deepest
// recorded stack's 32 frames.
constexpr int kMemoSteps = 44;

// The steps of a walk, innermost first, the skipped ones included. Complete when the walk ended at
// the outermost frame (or a return address of 0, read at end_slot) within its steps, rather than
// for want of room.
constexpr int kNoFirst = 1 << 20;

struct Memo {
    int count;
    int first; // the step of the walk's first frame (the first outside the skipped code)
    bool complete;
    uintptr_t end_slot;
    uint64_t note; // the caller's, for the frames these steps gave last; 0 when they changed
    uint64_t cfa_from_rbp; // bit i: step i's rule finds the caller's frame from rbp
    Step steps[kMemoSteps];
};
static_assert(kMemoSteps <= 64, "a bit of cfa_from_rbp to each step");

// The bits of cfa_from_rbp of the steps before step `count`.
constexpr uint64_t steps_before(int count) {
    return count >= 64 ? ~uint64_t{0} : ~(~uint64_t{0} << count);
}

// A thread keeps the memos of its walks by the state they began in, a set of slots to each such
// state, so that a walk that begins where an earlier one did (the same call site at the same
// depth, reached through the same callers) follows it from its first step, whatever other walks
// came in between; one call site reached through several callers fills several slots of its set.
// A walk that finds none may still meet the last walk further out. One more memo is the spare
// that each walk is noted in.
constexpr int kMemoWays = 4;
constexpr int kMemoSetBits = 4;
constexpr int kMemoSets = 1 << kMemoSetBits;
constexpr int kMemoSlots = kMemoWays * kMemoSets;
constexpr int kMemos = kMemoSlots + 1;

int memo_set(uintptr_t ip, uintptr_t sp) {
    return static_cast<int>(qv::detail::spread(ip ^ (sp << 17)) >> (64 - kMemoSetBits));
}

constexpr size_t kMappingBytes = kTableBytes + kMemos * sizeof(Memo);

struct ThreadUnwind {
    Rule *rules; // kRuleSlots of them, then kMemos Memo
    Memo *memos;
    uint8_t memo_of_slot[kMemoSlots]; // which memo each slot holds
    uint8_t spare_memo;
    uint8_t next_way[kMemoSets]; // the way each set gives up next, in turn
    int last_slot;               // the slot of the last walk's memo; -1 when there is none
    uintptr_t stack_begin;
    uintptr_t stack_end;
    unsigned long long adds;
    unsigned long long subs;
    bool gone; // its table was released at thread exit; walks from now on give up
    UnwindCounts counts;
};
[[gnu::tls_model("initial-exec")]] constinit thread_local ThreadUnwind thread_unwind{};

pthread_key_t release_key;
bool release_key_made = false;
pthread_once_t release_key_once = PTHREAD_ONCE_INIT;

constinit std::atomic<int64_t> tables_in_use{0};

void release_table(void *table) {
    munmap(table, kMappingBytes);
    tables_in_use.fetch_sub(1, std::memory_order_relaxed);
    thread_unwind.rules = nullptr;
    thread_unwind.memos = nullptr;
    thread_unwind.gone = true;
}

void make_release_key() {
    release_key_made = pthread_key_create(&release_key, release_table) == 0;
}

struct LoadCounts {
    unsigned long long adds;
    unsigned long long subs;
};

int read_load_counts(dl_phdr_info *info, size_t size, void *data) {
    auto *counts = static_cast<LoadCounts *>(data);
    if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
        *counts = LoadCounts{info->dlpi_adds, info->dlpi_subs};
    }
    return 1;
}

// The thread's table, made on first use; null when none can be had.
Rule *thread_table(ThreadUnwind &thread) {
    if (thread.rules != nullptr) [[likely]] {
        return thread.rules;
    }
    if (thread.gone) {
        return nullptr;
    }
    pthread_once(&release_key_once, make_release_key);
    if (!release_key_made) {
        return nullptr;
    }
    void *table =
        mmap(nullptr, kMappingBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (table == MAP_FAILED) {
        return nullptr;
    }
    if (pthread_setspecific(release_key, table) != 0) {
        munmap(table, kMappingBytes);
        return nullptr;
    }
    tables_in_use.fetch_add(1, std::memory_order_relaxed);
    thread.rules = static_cast<Rule *>(table);
    thread.memos = reinterpret_cast<Memo *>(static_cast<char *>(table) + kTableBytes);
    for (int slot = 0; slot < kMemoSlots; ++slot) {
        thread.memo_of_slot[slot] = static_cast<uint8_t>(slot);
    }
    thread.spare_memo = kMemoSlots;
    thread.last_slot = -1;
    return thread.rules;
}

QV_INTERNAL_NO_SANITIZE_MEMORY uintptr_t read_word(uintptr_t address) {
    uintptr_t word = 0;
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    std::memcpy(&word, reinterpret_cast<const void *>(address), sizeof word);
    return word;
}

// Whether the rest of an earlier walk, from its step `from` (whose state the walk has just met) to
// its step `last`, still holds: every word it read to get from one step to the next still has the
// value it had. These reads do not wait for one another, unlike the walk's, and are all made;
// for a memo that may well not hold, one of several tried, kStopEarly stops at the first word that
// differs instead. No read needs its bounds checked again: the walk that noted a step read only
// at or above that step's stack pointer, which lies at or above the walk's now, and below the end
// of the stack, which stays while the memos do.
//
// A return address read at the caller's stack pointer, from its callee's by an rsp rule, holds
// that step whatever rbp was; so the saved rbp need not be read again past the last step whose
// rule starts from rbp (few frames have one: those that realign or size their frame at run time).
// A walk that goes on from `last` by its own steps (`goes_on`) takes rbp from there, so every
// saved rbp up to it is read.
template <bool kStopEarly>
QV_INTERNAL_NO_SANITIZE_MEMORY bool words_hold(const Memo &memo, int from, int last,
                                               bool to_the_end, bool goes_on) {
    int rbp_to = last;
    if (!goes_on) {
        // The rules from rbp among steps from + 1 to last (step `from` had the walk's own rbp).
        const uint64_t from_rbp =
            memo.cfa_from_rbp & steps_before(last + 1) & ~steps_before(from + 1);
        rbp_to = from_rbp == 0 ? from : 63 - __builtin_clzll(from_rbp);
    }
    uintptr_t differ = 0;
    for (int i = from; i < rbp_to; ++i) {
        const Step &step = memo.steps[i];
        const Step &next = memo.steps[i + 1];
        uintptr_t step_differs = read_word(next.sp - 8) ^ next.ip;
        if (step.rbp_slot != 0) {
            step_differs |= read_word(step.rbp_slot) ^ hidden(next.hidden_bp);
        }
        if constexpr (kStopEarly) {
            if (step_differs != 0) {
                return false;
            }
        } else {
            differ |= step_differs;
        }
    }
    for (const Step *next = memo.steps + rbp_to + 1; next <= memo.steps + last; ++next) {
        if constexpr (kStopEarly) {
            if (read_word(next->sp - 8) != next->ip) {
                return false;
            }
        } else {
            differ |= read_word(next->sp - 8) ^ next->ip;
        }
    }
    if (to_the_end && memo.end_slot != 0) {
        differ |= read_word(memo.end_slot);
    }
    return differ == 0;
}

// Copies the frames of a memo's steps `from` to `end` to `frames`; answers how many.
int give_frames(const Memo &memo, int from, int end, void **frames) {
    const int given = std::max(end + 1 - from, 0);
    const Step *step = memo.steps + from;
#pragma GCC unroll 4
    for (void **frame = frames; frame != frames + given; ++frame, ++step) {
        *frame = reinterpret_cast<void *>(step->ip); // NOLINT(performance-no-int-to-ptr)
    }
    return given;
}

// A walk that ends well hands its memo to its slot; the one it displaces is the next spare. The
// memo holds every frame the walk gave unless it ran out of steps.
int noted_in_slot(ThreadUnwind &thread, int slot, int count, uint64_t **note) {
    Memo &noted = thread.memos[thread.spare_memo];
    *note = noted.count < kMemoSteps ? &noted.note : nullptr;
    uint8_t displaced = thread.memo_of_slot[slot];
    thread.memo_of_slot[slot] = thread.spare_memo;
    thread.spare_memo = displaced;
    thread.last_slot = slot;
    return count;
}

// The walk proper. Reads the stack words that the rules point at, each checked to lie between the
// stack pointer of the frame it steps out of and the end of the stack's mapping, and so above the
// walk's own stack pointer too. Each step's state is noted, so that the next walk that meets one
// of them with the same words around may follow this one.
QV_INTERNAL_NO_SANITIZE_MEMORY int walk(ThreadUnwind &thread, Rule *rules, uintptr_t ip,
                                        uintptr_t sp, uintptr_t bp, void **frames, int capacity,
                                        SkippedCode skipped, uint64_t **note) {
    const uintptr_t high = thread.stack_end;
    bool skipping = skipped.begin != skipped.end;
    const bool first_kept = !skipping || ip < skipped.begin || ip >= skipped.end;
    // The slot of the set whose memo began in this state and still holds from there; without
    // one, the set's next slot in turn, which this walk's memo will take.
    const int set = memo_set(ip, sp);
    int slot = -1;
    bool began_alike = false;
    bool checked = false; // the chosen memo was found to hold from its first step on
    for (int way = 0; way < kMemoWays && !checked; ++way) {
        const int candidate = set * kMemoWays + way;
        Memo &memo = thread.memos[thread.memo_of_slot[candidate]];
        if (memo.count <= 0 || memo.steps[0].ip != ip || memo.steps[0].sp != sp ||
            memo.steps[0].hidden_bp != hidden(bp)) {
            continue;
        }
        if (!first_kept) {
            // The walk's first frame lies further out: the walk checks from there itself.
            slot = candidate;
            began_alike = true;
            break;
        }
        const int available = memo.count - 1;
        const int wanted = capacity - 1;
        const int last = available < wanted ? available : wanted;
        const bool to_the_end = available <= wanted && memo.complete;
        const bool goes_on = !to_the_end && available < wanted;
        if (last > 0 && words_hold<true>(memo, 0, last, to_the_end, goes_on)) {
            if (!goes_on) {
                // The whole walk is this memo's: its frames, and its memo stays in its slot as
                // it is, the last walk's.
                frames[0] = reinterpret_cast<void *>(ip); // NOLINT(performance-no-int-to-ptr)
                give_frames(memo, 1, last, frames + 1);
                *note = &memo.note;
                thread.last_slot = candidate;
                ++thread.counts.followed;
                ++thread.counts.resumed;
                return last + 1;
            }
            slot = candidate;
            began_alike = true;
            checked = true;
        }
    }
    if (slot < 0) {
        slot = set * kMemoWays + thread.next_way[set];
        thread.next_way[set] = static_cast<uint8_t>((thread.next_way[set] + 1) % kMemoWays);
    }
    int previous_slot = began_alike || thread.last_slot < 0 ? slot : thread.last_slot;
    Memo *previous = &thread.memos[thread.memo_of_slot[previous_slot]];
    const int last_slot = thread.last_slot;
    Memo &noted = thread.memos[thread.spare_memo];
    // A walk that gives up leaves no memo to meet.
    thread.last_slot = -1;
    noted.count = 0;
    noted.complete = false;
    noted.end_slot = 0;
    noted.note = 0;
    noted.cfa_from_rbp = 0;
    *note = nullptr;
    noted.first = kNoFirst;
    int count = 0;
    int met = 0; // the previous walk's steps below this one's stack pointer
    for (;;) {
        if (skipping && (ip < skipped.begin || ip >= skipped.end)) {
            skipping = false;
        }
        if (!skipping) {
            if (count == capacity) {
                return noted_in_slot(thread, slot, count, note);
            }
            frames[count++] = reinterpret_cast<void *>(ip); // NOLINT(performance-no-int-to-ptr)
            if (noted.first == kNoFirst) {
                noted.first = noted.count;
            }
        }
        while (met < previous->count && previous->steps[met].sp < sp) {
            ++met;
        }
        if (met < previous->count && previous->steps[met].sp == sp &&
            previous->steps[met].ip == ip && previous->steps[met].hidden_bp == hidden(bp)) {
            // The previous walk's frames after this state (while skipping, its first frame).
            int from = skipping ? previous->first : met + 1;
            int wanted = capacity - count;
            int available = previous->count - from;
            bool to_the_end = available <= wanted && previous->complete;
            int last = from - 1 + (available < wanted ? available : wanted);
            // Short of the frames wanted, the previous walk is followed to its last step and the
            // walk goes on from there.
            bool partly = !to_the_end && available < wanted;
            // The memo found before the walk has been checked from its first step already.
            const bool holds = checked && met == 0 && previous_slot == slot;
            if (available > 0 && last > met &&
                (holds || words_hold<false>(*previous, met, last, to_the_end, partly))) {
                int end = partly ? last - 1 : last; // the last step is noted by the loop
                count += give_frames(*previous, from, end, frames + count);
                int shift = noted.count - met; // a step's index here less its index there
                if (!partly && shift == 0 && previous_slot == slot) {
                    // The memo of this walk's own slot, whose steps from here on stand at the same
                    // places: the few this walk derived go there instead of the many being copied
                    // here. Its steps beyond this walk's last stay as they were; a walk that
                    // follows them checks them first. Another slot's memo is copied instead, so
                    // that the walks that begin there still find it.
                    std::copy_n(noted.steps, met, previous->steps);
                    const uint64_t before_met = steps_before(met);
                    previous->cfa_from_rbp =
                        (previous->cfa_from_rbp & ~before_met) | (noted.cfa_from_rbp & before_met);
                    if (noted.first != kNoFirst) {
                        previous->first = noted.first;
                    }
                    if (met != 0) {
                        previous->note = 0; // its first steps, and so its frames, are new
                    }
                    *note = &previous->note;
                    thread.last_slot = slot;
                    ++thread.counts.followed;
                    thread.counts.resumed += met == 0 ? 1 : 0;
                    return count;
                }
                const int followed = end + 1 - met;
                const int copied = std::min(followed, kMemoSteps - noted.count);
                std::copy_n(previous->steps + met, copied, noted.steps + noted.count);
                noted.cfa_from_rbp |= (previous->cfa_from_rbp >> met & steps_before(copied))
                                      << noted.count;
                noted.count += copied;
                const bool all_noted = copied == followed;
                if (skipping && previous->first <= end && shift + previous->first < noted.count) {
                    noted.first = shift + previous->first;
                }
                ++thread.counts.followed;
                if (!partly) {
                    noted.complete = to_the_end && all_noted;
                    noted.end_slot = to_the_end ? previous->end_slot : 0;
                    return noted_in_slot(thread, slot, count, note);
                }
                ip = previous->steps[last].ip;
                sp = previous->steps[last].sp;
                bp = hidden(previous->steps[last].hidden_bp);
                met = last;
                continue;
            }
            if (available > 0 && last > met) {
                if (previous_slot == slot && last_slot >= 0 && last_slot != slot && met == 0) {
                    // The walk that began alike went elsewhere further out: the last walk may
                    // still be met.
                    previous_slot = last_slot;
                    previous = &thread.memos[thread.memo_of_slot[last_slot]];
                } else {
                    // The stack has changed since: no later step of that walk is tried again,
                    // so that a walk never checks more than once.
                    met = previous->count;
                }
            }
        }
        Step *step = noted.count < kMemoSteps ? &noted.steps[noted.count++] : nullptr;
        if (step != nullptr) {
            *step = Step{ip, sp, hidden(bp), 0};
        }
        Rule *rule = &rules[set_of(ip) * 2];
        if (rule->ip != ip) [[unlikely]] {
            if (rule[1].ip == ip) {
                ++rule;
            } else {
                // The newest rule takes the first way and the one it held the second.
                rule[1] = rule[0];
                *rule = derive_rule(ip, ip - 1);
                ++thread.counts.derived;
            }
        }
        uint8_t flags = rule->flags;
        if ((flags & (kNotUnderstood | kOutermost)) != 0) {
            if ((flags & kNotUnderstood) != 0) {
                noted.count = 0;
                return -1;
            }
            noted.complete = step != nullptr;
            return noted_in_slot(thread, slot, count, note);
        }
        if ((flags & kCfaFromRbp) != 0 && step != nullptr) {
            noted.cfa_from_rbp |= uint64_t{1} << (noted.count - 1);
        }
        uintptr_t cfa =
            ((flags & kCfaFromRbp) != 0 ? bp : sp) + static_cast<uintptr_t>(rule->cfa_offset);
        // The caller's frame lies further out, the return address just below its CFA; no frame
        // keeps it, or the caller's rbp, below its own stack pointer, where its callees write.
        if (cfa < sp + 8 || cfa > high) {
            noted.count = 0;
            return -1;
        }
        uintptr_t next_ip = read_word(cfa - 8);
        if ((flags & kRbpSaved) != 0) {
            uintptr_t saved = cfa + static_cast<uintptr_t>(static_cast<intptr_t>(rule->rbp_offset));
            if (saved < sp || saved + 8 > high) {
                noted.count = 0;
                return -1;
            }
            bp = read_word(saved);
            if (step != nullptr) {
                step->rbp_slot = saved;
            }
        }
        if (next_ip == 0) {
            noted.complete = step != nullptr;
            noted.end_slot = cfa - 8;
            return noted_in_slot(thread, slot, count, note);
        }
        sp = cfa;
        ip = next_ip;
    }
}

} // namespace

namespace qv::detail {

[[gnu::noinline]] int unwind_fast(void **frames, int capacity, SkippedCode skipped,
                                  const WalkStart *start, uint64_t **note) {
    *note = nullptr;
    ThreadUnwind &thread = thread_unwind;
    Rule *rules = thread_table(thread);
    if (rules == nullptr) {
        ++thread.counts.fallbacks;
        return -1;
    }
    LoadCounts loaded{0, 0};
    iterate_modules(read_load_counts, &loaded);
    if (loaded.adds != thread.adds || loaded.subs != thread.subs) {
        std::memset(rules, 0, kMappingBytes);
        thread.adds = loaded.adds;
        thread.subs = loaded.subs;
        ++thread.counts.flushes;
    }
    // This frame's own state: the instruction after the first one here, and the stack and frame
    // pointers there, which no instruction in between changes.
    uintptr_t ip = 0;
    uintptr_t sp = 0;
    uintptr_t bp = 0;
    __asm__ volatile("lea 0(%%rip), %0\n\tmov %%rsp, %1\n\tmov %%rbp, %2"
                     : "=r"(ip), "=r"(sp), "=r"(bp));
    if (sp < thread.stack_begin || sp >= thread.stack_end) {
        // The thread's first walk, or its stack pointer has left the stack it had (a stack of
        // the program's own, a signal stack): find the mapping it lies in now.
        for (int memo = 0; memo < kMemos; ++memo) {
            thread.memos[memo].count = 0;
        }
        thread.last_slot = -1;
        if (!mapping_around(sp, &thread.stack_begin, &thread.stack_end)) {
            thread.stack_begin = thread.stack_end = 0;
            ++thread.counts.fallbacks;
            return -1;
        }
    }
    // A noted start counts only where it lies on this stack, further out than this frame.
    if (start != nullptr && start->sp > sp && start->sp < thread.stack_end) {
        ip = start->ip;
        sp = start->sp;
        bp = start->bp;
        ++thread.counts.started;
    }
    int found = walk(thread, rules, ip, sp, bp, frames, capacity, skipped, note);
    if (found < 0) {
        ++thread.counts.fallbacks;
    } else {
        ++thread.counts.walks;
    }
    return found;
}

int64_t unwind_tables_in_use() {
    return tables_in_use.load(std::memory_order_relaxed);
}

unsigned long long unwind_load_adds() {
    return thread_unwind.rules != nullptr ? thread_unwind.adds : 0;
}

UnwindCounts unwind_counts() {
    return thread_unwind.counts;
}

} // namespace qv::detail
