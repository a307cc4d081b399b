// Private header of qv, not installed.
// The fast stack walk: steps out of each frame by the one rule that the module's own unwind
// table (.eh_frame, found through .eh_frame_hdr) gives for its return address, the rules cached
// per thread. It understands only the common rules (the caller's stack pointer at the stack or
// frame pointer plus an offset, the frame pointer saved in the frame or left alone, the return
// address just below that) and gives up on anything else, so that the caller walks with the
// general unwinder instead: it never guesses. Knows nothing of the manager.
//
// Locking: none of its own. Each thread has its own cache; a miss asks the dynamic loader
// (dl_iterate_phdr, which takes the loader's lock), so it must not be called under a lock that
// the loader's callers might hold, and in a process that may fork, only inside the capture's hold
// of its walk lock (a child must not inherit the loader's lock held).
#ifndef QV_INTERNAL_STACKS_UNWIND_HPP
#define QV_INTERNAL_STACKS_UNWIND_HPP

#include <cstdint>

namespace qv::detail {

// Addresses whose frames a walk leaves out while they come first (qv's own code); empty when
// begin == end.
struct SkippedCode {
    uintptr_t begin;
    uintptr_t end;
};

// Fills `frames` with up to `capacity` frames of the calling thread, innermost first: the first
// one lies in the first frame outside `skipped` (this function's own frame counts as the
// innermost, unless `start` names an outer frame of this thread's to begin with), each further
// one is a return address. -1 when some frame on the way is not one the
// fast walk understands, or the stack is not where the thread's stack lies: nothing is known
// then, and the caller walks some other way. Never reads outside the thread's stack.
// `note` is set to a word kept with the thread's record of the steps that gave exactly these
// frames (zero while nobody has written it, zeroed whenever those steps change), or to null.
struct WalkStart;
int unwind_fast(void **frames, int capacity, SkippedCode skipped, const WalkStart *start,
                uint64_t **note);

// What the walks of the calling thread have done so far, for tests and the verify mode.
struct UnwindCounts {
    uint64_t walks;     // completed by the tables alone
    uint64_t followed;  // of those, the ones that followed an earlier walk of the thread
    uint64_t resumed;   // of those, the ones that followed it from their first step on
    uint64_t fallbacks; // handed to the caller (-1)
    uint64_t derived;   // rules read from the unwind tables (a cache miss)
    uint64_t flushes;   // cached rules dropped because the loaded modules changed
    uint64_t started;   // walks begun where the program called qv (a noted start)
};
UnwindCounts unwind_counts();

// The loader's count of modules added as the calling thread's last walk by the tables read it; 0
// when the thread has no table, or has not walked.
unsigned long long unwind_load_adds();

// Threads that hold a table of rules now (each released when its thread exits).
int64_t unwind_tables_in_use();

} // namespace qv::detail

#endif
