// Private header of qv, not installed.
// The grouped reports of the leak module: the report of live blocks that the interface and the
// scopes hand out, the exit gate's report, and the frame lines below each group.
//
// Locking: the report functions take the manager lock themselves; stack_lines symbolises and
// must not be called under it.
#ifndef QV_INTERNAL_LEAKS_REPORT_HPP
#define QV_INTERNAL_LEAKS_REPORT_HPP

#include <cstdint>

#include "qv_memory.h"
#include "stacks/depot.hpp"
#include "stacks/symbols.hpp"

namespace qv::detail {

// Groups the live blocks behind `after` (all when null) by site and stack and hands `callback`
// the group lines, at most `limit` (all when `limit <= 0`), each with its frames, then the total
// line. False, calling nothing, when the lock or the grouping memory cannot be had.
bool report_live(const QvMemoryEntry *after, QvMemoryLineCallback callback, int32_t limit);

enum class GateReport { clean, leaked, failed };

// The exit gate's report: every live block, the C library's own and those `ignore_list` names
// left out; hands `write` the lines when anything is left. `failed` when it could not look.
GateReport report_at_exit(const char *ignore_list, QvMemoryLineCallback write);

// Hands `line` one line per place of a stored stack, "    #N function where", numbered from 0;
// a first place that is the call site itself (`file`, `func` and `line`, which the report's line
// names already) is left out. False when `line` stopped; true, handing nothing, for stack 0.
bool stack_lines(Symbolizer &symbolizer, StackId stack, const char *file, const char *func,
                 int32_t line, QvMemoryLineCallback callback);

} // namespace qv::detail

#endif
