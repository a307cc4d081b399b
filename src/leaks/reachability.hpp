// Private header of qv, not installed.
// Reachability of the live blocks, as the checkers people trust define lost memory: a block is
// lost when no word of the program's roots (leaks/roots: writable segments of every module, every
// writable mapping but the C library's heaps, the stacks, registers and thread-local storage of
// every thread that runs) points into its caller bytes, directly or through other reachable
// blocks. Nothing of the manager's own (links,
// sentinels, side tables, markers, headers) is a root.
//
// Locking: classify runs with the manager lock held by its caller, so that no block is released
// or moved while its bytes are read; it calls no foreign code and allocates only untracked memory.
#ifndef QV_INTERNAL_LEAKS_REACHABILITY_HPP
#define QV_INTERNAL_LEAKS_REACHABILITY_HPP

#include <cstddef>
#include <cstdint>

namespace qv::detail {

enum class Reach : uint8_t { reachable, direct, indirect };

// One live block's caller bytes, [begin, end), and what the check found for it.
struct LiveBlock {
    uintptr_t begin;
    uintptr_t end;
    Reach reach;
};

// What one check read, for the benchmark and the tests.
struct ReachStats {
    size_t root_ranges; // after merging overlaps
    size_t root_bytes;
    size_t scanned_block_bytes;
};

// Classifies `blocks` (sorted by begin, not overlapping): reachable, directly lost (nothing lost
// points to it, or it stands for a cycle of lost blocks with no way in) or indirectly lost (only
// other lost blocks point to it). False, leaving every block reachable, when the work memory
// cannot be had or the process's mappings cannot be read (no /proc). Leaves errno as it was.
// The calling thread's stack is read from the caller's frame up, with the registers the caller
// had. A slot of the caller's frame that still holds a block's address from earlier work (a
// sort's temporary, a slot no code has written since) keeps that block reachable: sort in a
// function of its own, and call the check from a frame that holds no block addresses.
bool classify_reachability(LiveBlock *blocks, size_t count, ReachStats *stats = nullptr);

// Where the calling thread's stack is read from by the checks it makes from now on (0: from the
// check's caller, the default): above the caller on the same stack, or on another stack when the
// check runs on one of qv's own, which is then not read at all. The exit gate sets it to the
// frame that runs the C library's exit handlers: the frames below (the loader's finalisers, qv's
// own) reuse the stack of the program's returned calls, whose dead pointers would otherwise keep
// lost blocks reachable, as no checker that reads stacks at exit counts them.
void set_checking_stack_start(uintptr_t stack_pointer);

} // namespace qv::detail

#endif
