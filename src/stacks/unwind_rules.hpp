// Private header of qv, not installed.
// The rules of the fast walk (see unwind.hpp): how to step out of the frame of one return
// address, as derived from its module's .eh_frame. unwind_rules.cpp reads the tables and derives
// a rule, which runs only when a thread's cache of rules misses; unwind.cpp keeps the cache and
// walks. Knows nothing of the manager.
//
// Locking: none; derive_rule asks the loader (see iterate_modules), so the same rule as for the
// walk holds.
#ifndef QV_INTERNAL_STACKS_UNWIND_RULES_HPP
#define QV_INTERNAL_STACKS_UNWIND_RULES_HPP

#include <cstdint>
#include <link.h>

namespace qv::detail {

// How to step out of the frame of one return address.
enum RuleFlags : uint8_t {
    kCfaFromRbp = 1,    // the caller's stack pointer (the CFA) is rbp + offset, else rsp + offset
    kRbpSaved = 2,      // rbp was saved at CFA + rbp_offset, else it is left alone
    kOutermost = 4,     // the frame has no caller (its return address is undefined)
    kNotUnderstood = 8, // anything else: the walk gives up
};

struct Rule {
    uintptr_t ip; // 0 marks an empty slot
    int32_t cfa_offset;
    int16_t rbp_offset;
    uint8_t flags;
    uint8_t unused;
};
static_assert(sizeof(Rule) == 16);

// The loader's list of modules. The C library leaves the lock that dl_iterate_phdr takes as it
// was in a forked child, so a child forked while another thread walked would hang in its first
// walk: every walk runs inside the capture's hold of its walk lock, which a fork takes
// exclusively (stacks/capture.cpp), so that none is inside the loader at that moment.
inline int iterate_modules(int (*callback)(dl_phdr_info *, size_t, void *), void *data) {
    return dl_iterate_phdr(callback, data);
}

// Derives the rule of one frame whose instruction is `address` (for a return address, the call
// before it). Anything not understood makes a rule marked so.
Rule derive_rule(uintptr_t ip, uintptr_t address);

} // namespace qv::detail

#endif
