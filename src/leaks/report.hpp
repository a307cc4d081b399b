// Private header of qv, not installed.
// The grouped reports of the leak module: the report of live blocks that the interface and the
// scopes hand out, the report of lost blocks (reachability), the exit gate's report, and the
// frame lines below each group.
//
// Locking: each report takes the manager lock itself, only to copy what it needs of the blocks
// (and, for lost blocks, to classify them while none can be released); it groups, symbolises and
// hands out its lines after letting the lock go, so its callbacks never run under it.
// stack_lines symbolises and must not be called under the lock.
#ifndef QV_INTERNAL_LEAKS_REPORT_HPP
#define QV_INTERNAL_LEAKS_REPORT_HPP

#include <cstdint>

#include "leaks/wording.hpp"
#include "profile/tables.hpp"
#include "qv_memory.h"
#include "stacks/symbols.hpp"

namespace qv::detail {

// Groups the live blocks behind `after` (all when null) by site and stack and hands `callback`
// the group lines, at most `limit` (all when `limit <= 0`), each with its frames, then the total
// line "N bytes in M blocks in all". False, calling nothing, when the lock or the memory for the
// copy cannot be had.
bool report_live(const QvMemoryEntry *after, QvMemoryLineCallback callback, int32_t limit);

// Amounts of one kind of block.
struct Amount {
    int64_t bytes;
    int64_t blocks;
};

// What a report of lost blocks found, over every block it looked at (the listed and the unlisted).
struct LeakTotals {
    Amount direct;
    Amount indirect;
    Amount reachable;
    Amount new_lost;      // of direct and indirect, what no earlier report listed as lost
    Amount new_reachable; // of reachable, what no earlier report listed as reachable
};

// What a report of lost blocks looks at and lists.
struct LeakQuery {
    bool list_lost;        // group lines for directly and indirectly lost blocks
    bool list_reachable;   // group lines for still reachable blocks
    bool at_exit;          // leave out the C library's own blocks
    bool own_after_fork;   // only the blocks behind the fork point (manager/internal.hpp)
    const char *ignore;    // a QV_LEAKS_IGNORE list, or null
    bool quiet_when_clean; // no line at all when no listed block is left
    bool only_new;         // list only blocks that no earlier report listed as what they are now
};

using PlaceSink = bool (*)(const FramePlace &place, void *user_data);

// What a report hands out beside its lines, group by group, to a reader of the parts (the SARIF
// results): each group's head, then the places of its stack that its frame lines name. A group
// whose head names its first frame of the program's own (its recorded site is unknown) has `file`
// null and `head` set to that frame.
struct GroupParts {
    LineKind kind;
    int64_t bytes;
    int64_t blocks;
    const char *file; // the recorded site; null when unknown
    const char *func;
    int32_t line;
    const FramePlace *head; // the program's frame that stands for an unknown site, else null
    const char *text;       // the group's line, without the prefix
};

struct PartsSink {
    // Called once per group after its lines; the places follow through `place`.
    void (*group)(const GroupParts &group, void *user_data);
    PlaceSink place;
    void (*group_end)(void *user_data);
    void *user_data;
};

// Classifies every live block by reachability and groups the ones `query` covers by site, stack
// and kind; hands `callback` (when not null) the group lines, at most `limit`, each with its
// frames, then the total line "N bytes in M blocks lost in all (D directly, I indirectly); R bytes
// in K blocks still reachable" (none of them with quiet_when_clean when nothing is listed). With
// only_new, the total line begins with what is new: "N bytes in M blocks newly lost; ". Every
// report but the exit gate's remembers the blocks whose group lines it handed out, as lost or as
// still reachable, for as long as they stay live: that is what only_new leaves out later. False,
// calling nothing, when the lock or the memory for the copy cannot be had; `totals` is then left
// alone.
bool report_leaks(const LeakQuery &query, QvMemoryLineCallback callback, int32_t limit,
                  LeakTotals *totals, const PartsSink *parts = nullptr);

// The heap profile's copy with its live blocks told apart as lost or still reachable, as the exit
// gate tells them (a ProfileSource): the tables and the classification of every live block under
// one hold of the manager's lock, the lost blocks added to their rows after it. A copy whose
// blocks could not be classified (no work memory, no /proc) is still given, with reach_known
// false. False, with errno set, when no copy could be had at all.
bool copy_profile_with_reach(ProfileCopy *profile);

// Hands `line` one line per place of a stack, "    #N function where", numbered from 0; a first
// place that is the call site itself (`file`, `func` and `line`, which the report's line names
// already) is left out, and so are the places below main that only start the process. False
// when `line` stopped.
bool stack_lines(Symbolizer &symbolizer, void *const *frames, int32_t depth, const char *file,
                 const char *func, int32_t line, QvMemoryLineCallback callback);

// The first place of a stack that is the program's own: neither qv's nor the C and C++
// runtimes' nor the loader's (named by a symbol or, in a stripped module, by its offset). `place`
// counts the places before it, inlined ones included.
struct HeadPlace {
    char function[1024];
    char where[1024];
    int32_t place;
};

// Finds that place for a group whose recorded site is unknown (the preload's, operator new's), so
// that its line names the program's call; false, leaving `head` undefined, when the stack has none.
bool program_place(Symbolizer &symbolizer, void *const *frames, int32_t depth, HeadPlace *head);

// As stack_lines, for the places behind the one at `head_place` (which the group's line named).
bool stack_lines_after(Symbolizer &symbolizer, void *const *frames, int32_t depth,
                       int32_t head_place, QvMemoryLineCallback callback);

// Hands `sink` the places of a stack that stack_lines would write lines for (with `head_place`
// 0 or more, those stack_lines_after would: the group's line named the places up to it), for a
// reader of the parts rather than the lines. False when `sink` stopped.
bool stack_places(Symbolizer &symbolizer, void *const *frames, int32_t depth, const char *file,
                  const char *func, int32_t line, int32_t head_place, PlaceSink sink,
                  void *user_data);

} // namespace qv::detail

#endif
