// Private header of qv, not installed.
// Every QV_* setting in one table: its environment name, its default and what it accepts. The
// settings are read once, when the library is loaded (the exit gate's arming) or at the manager's
// first use, whichever comes first, with one rule for all of them: a value that is not
// understood is named on standard error and the setting keeps its default. A program in
// secure execution (set-user-ID or set-group-ID) reads none of them, as the C library treats its
// own MALLOC_* settings. Knows nothing of the rest of qv.
//
// Locking: read_options runs once, before any reader; afterwards the settings only change
// through the setters their modules offer, so readers take no lock.
#ifndef QV_INTERNAL_SUPPORT_OPTIONS_HPP
#define QV_INTERNAL_SUPPORT_OPTIONS_HPP

#include <cstdint>

namespace qv::detail {

enum class LeakMode : uint8_t { off, report, fail };

// The room of released blocks that wait before the platform gets them back, while the program is
// being checked: enough to catch the writes that follow a release soon, little enough that
// programs keep most of their speed and memory.
inline constexpr uint64_t kDefaultQuarantine = uint64_t{256} << 10;

struct Options {
    LeakMode leaks = LeakMode::off;       // QV_LEAKS: off | report | fail
    const char *leaks_ignore = nullptr;   // QV_LEAKS_IGNORE: comma-separated texts
    bool leaks_reachable = false;         // QV_LEAKS_REACHABLE: 0 | 1
    bool leaks_children = false;          // QV_LEAKS_CHILDREN: 0 | 1
    int32_t leaks_exit_code = 23;         // QV_LEAKS_EXITCODE: 1 .. 255
    const char *leaks_output = nullptr;   // QV_LEAKS_OUTPUT: a path, %p the process id
    const char *leaks_sarif = nullptr;    // QV_LEAKS_OUTPUT when it ends in .sarif (then the
                                          // text goes to standard error: leaks_output is null)
    const char *leaks_only = nullptr;     // QV_LEAKS_ONLY: comma-separated file-name patterns
    const char *leaks_verdicts = nullptr; // QV_LEAKS_VERDICTS: the launcher's directory
    int32_t stacks = 0;                   // QV_STACKS: frames, 0 = off, clamped to 0 .. 32
    bool fill = false;                    // QV_FILL: 0 / off | 1 / on
    const char *profile = nullptr;        // QV_PROFILE: a path, %p the process id
    bool debug_cache = true;              // QV_DEBUG_CACHE: 0 / off | 1 / on
    int32_t leaks_signal = 0;             // QV_LEAKS_SIGNAL: a signal's name, 0 = none
    int64_t leaks_every = 0;              // QV_LEAKS_EVERY: milliseconds, 0 = never
    int8_t shards = -1;                   // QV_SHARDS: 0 / off | 1 / on, -1 while unset
    // QV_QUARANTINE: bytes, K, M or G after them (powers of 1024), 0 = off
    uint64_t quarantine = kDefaultQuarantine;
};

// The settings as read at first use; the defaults until then, and in secure execution. Texts are
// the environment's own, kept by reference: reading them allocates nothing.
const Options &options();

// Reads the environment into the table once; later calls change nothing. Writes one line to
// standard error for each value it does not understand, and allocates nothing.
void read_options();

// The largest depth a stack records; the settings clamp to it.
inline constexpr int32_t kMaxStackFrames = 32;

} // namespace qv::detail

#endif
