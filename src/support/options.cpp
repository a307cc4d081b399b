// The table of QV_* settings (see options.hpp): each row names its variable, how its text is
// read and where the value goes. Messages are formatted into a local buffer and written with one
// system call, so that reading the settings allocates nothing and takes no stdio lock: the first
// use of a replaced malloc runs it.
#include "support/options.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/auxv.h>
#include <unistd.h>

#include "support/spellings.hpp"

namespace {

using qv::detail::LeakMode;
using qv::detail::Options;

// The one set of settings for the process: the readers below fill it, either by naming a member or
// through a pointer held in a table row, and options() hands it out. Being constant-initialized,
// it holds its defaults before any constructor runs, so a malloc called that early finds usable
// values.
constinit Options settings{};
// Set by the first call of read_options and not reset here; it records that reading has begun,
// also where secure execution then cuts it short.
constinit std::atomic<bool> settings_read{false};

// Called by the readers when they refuse a value; they return without storing, so the member keeps
// what it had.
void say(const char *name, const char *value, const char *what) {
    char line[512];
    // snprintf returns the length the whole message would have had, not what fitted, so the result
    // can exceed the buffer.
    int length = std::snprintf(line, sizeof line, "qv: %s=%s is not %s\n", name, value, what);
    if (length > 0) {
        // Without the clamp a long value would make write read past the array: a message of 600
        // characters gives length 600, but only 511 of them are in the buffer, before the
        // terminating NUL.
        size_t size = static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length)
                                                                : sizeof line - 1;
        ssize_t written = write(STDERR_FILENO, line, size);
        static_cast<void>(written); // a message that cannot be written changes nothing
    }
}

// A whole decimal number, sign allowed; false for anything else.
bool whole_number(const char *text, long *value) {
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // refuse a good number.
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    // Three refusals: no digits at all ("abc" leaves end at text), something behind the number
    // ("12x" leaves end at the x), and a number that does not fit a long. The caller's variable is
    // written only after all three are passed.
    if (end == text || *end != '\0' || errno == ERANGE) {
        return false;
    }
    *value = parsed;
    return true;
}

// The words are compared exactly, so "Report" is refused like any unknown word.
bool read_mode(const char *name, const char *value) {
    if (std::strcmp(value, "off") == 0) {
        settings.leaks = LeakMode::off;
    } else if (std::strcmp(value, "report") == 0) {
        settings.leaks = LeakMode::report;
    } else if (std::strcmp(value, "fail") == 0) {
        settings.leaks = LeakMode::fail;
    } else {
        say(name, value, "report, fail or off; leaks are not checked");
        return false;
    }
    return true;
}

// Shared by the plain flags and, through read_choice, by the three-state settings. *out is written
// only for one of the four accepted spellings, which is what lets both callers keep their default
// after a refusal.
bool read_switch(const char *name, const char *value, bool *out) {
    if (std::strcmp(value, "1") == 0 || std::strcmp(value, "on") == 0) {
        *out = true;
    } else if (std::strcmp(value, "0") == 0 || std::strcmp(value, "off") == 0) {
        *out = false;
    } else {
        say(name, value, "0, 1, off or on");
        return false;
    }
    return true;
}

bool read_depth(const char *name, const char *value) {
    long depth = 0;
    if (!whole_number(value, &depth)) {
        say(name, value, "a number of frames");
        return false;
    }
    // A number out of range is clamped, not refused: -5 gives 0 and 100 gives 32. The comparison
    // is made on the long, before the cast, so a number too large for int32_t becomes 32 rather
    // than being cut to its low bits.
    settings.stacks =
        static_cast<int32_t>(depth < 0                             ? 0
                             : depth > qv::detail::kMaxStackFrames ? qv::detail::kMaxStackFrames
                                                                   : depth);
    return true;
}

bool read_exit_code(const char *name, const char *value) {
    long code = 0;
    // Out of range is refused here, not clamped. Zero would read as success, and a parent that
    // waits sees just the low eight bits of a status, so 256 would look like 0 as well.
    if (!whole_number(value, &code) || code < 1 || code > 255) {
        say(name, value, "an exit status from 1 to 255");
        return false;
    }
    settings.leaks_exit_code = static_cast<int32_t>(code);
    return true;
}

bool read_signal(const char *name, const char *value) {
    int number = qv::detail::signal_of_name(value);
    // Zero serves as the failure result of the lookup and as "none" in the settings, so it must
    // not be stored as a signal.
    if (number == 0) {
        say(name, value, "a signal a program can catch (such as USR2)");
        return false;
    }
    settings.leaks_signal = number;
    return true;
}

bool read_duration(const char *name, const char *value) {
    // Parsed into a local, so that a refused duration leaves leaks_every at 0, its "never".
    int64_t milliseconds = 0;
    if (!qv::detail::milliseconds_of(value, &milliseconds)) {
        say(name, value, "a duration from 1ms to 24h (such as 500ms, 30s or 5m)");
        return false;
    }
    settings.leaks_every = milliseconds;
    return true;
}

// A switch whose absence means something of its own: -1 unset, else 0 or 1.
bool read_choice(const char *name, const char *value, int8_t *out) {
    // The switch is read into a bool of its own, so a refused value leaves *out at -1 and the
    // setting still counts as unset.
    bool on = false;
    if (!read_switch(name, value, &on)) {
        return false;
    }
    *out = on ? 1 : 0;
    return true;
}

// A number of bytes, with K, M or G (powers of 1024) right after it.
bool read_bytes(const char *name, const char *value) {
    char *end = nullptr;
    errno = 0;
    // strtoull would skip leading blanks and accept a sign, turning "-1" into the largest value.
    // Demanding a digit first keeps these out: end then stays null, and the check below refuses
    // the text.
    unsigned long long parsed =
        value[0] >= '0' && value[0] <= '9' ? std::strtoull(value, &end, 10) : 0;
    int shift = 0;
    if (end != nullptr && end != value && errno != ERANGE) {
        if (*end == 'K') {
            shift = 10;
        } else if (*end == 'M') {
            shift = 20;
        } else if (*end == 'G') {
            shift = 30;
        }
        // Steps over one suffix letter, so that the check for the end of the text also catches
        // what follows it: "4K" passes, "4KB" stops at the B and "4k" at the k.
        if (shift != 0) {
            ++end;
        }
    }
    // The last test refuses a product that would lose bits in the shift: with G the largest number
    // accepted is 17179869183 (2^34 - 1). Without a suffix the shift is 0 and the test lets every
    // parsed number through.
    if (end == nullptr || end == value || *end != '\0' || errno == ERANGE ||
        parsed > (UINT64_MAX >> shift)) {
        say(name, value, "a number of bytes (K, M or G may follow)");
        return false;
    }
    // For example, "256K" becomes 256 << 10, or 262144 bytes.
    settings.quarantine = static_cast<uint64_t>(parsed) << shift;
    return true;
}

// Selects the reader in read_row. Flag, choice and text store through the row's pointer; the other
// kinds each write one fixed member of settings, so a second row of such a kind would overwrite
// the first.
enum class Kind { mode, flag, choice, depth, exit_code, text, signal, duration, bytes };

// One setting, all of it together: the README's table of settings shows the last three fields as
// they stand here (.ci/readme-check compares them, and writes the table with --update), so a
// setting is added, or its wording changed, in this one place.
struct Row {
    const char *name;
    Kind kind;
    // read_row uses the pointer of the row's kind without testing it, so a row of kind flag,
    // choice or text must set the matching one; the others stay null.
    bool *flag = nullptr;        // for Kind::flag
    int8_t *choice = nullptr;    // for Kind::choice
    const char **text = nullptr; // for Kind::text
    // For the documentation alone: no reader here consults these three strings, so a change of
    // what is accepted, or of a default in Options, has to be repeated in them by hand.
    const char *values;          // what it accepts, in the README's words (Markdown)
    const char *fallback;        // its default, as the README shows it
    const char *description;     // one line: what it does
};

// Rows are read from top to bottom, which is also the order of any messages. No row depends on an
// earlier one.
const Row kRows[] = {
    {.name = "QV_LEAKS",
     .kind = Kind::mode,
     .values = "`off`, `report`, `fail`",
     .fallback = "`off`",
     .description = "at normal exit, report the lost blocks (`report`), and make the status "
                    "`QV_LEAKS_EXITCODE` when anything is lost or was misused (`fail`); while "
                    "set, misuse is reported when it happens"},
    {.name = "QV_LEAKS_IGNORE",
     .kind = Kind::text,
     .text = &settings.leaks_ignore,
     .values = "texts, comma-separated",
     .fallback = "none",
     .description = "blocks whose file or function, or a function of whose recorded frames, "
                    "contains one of them are neither reported nor fail the exit; "
                    "`program:NAME` leaves a program (by its file name, `*` and `?` as in the "
                    "shell) unchecked, `module:NAME` the blocks with a frame in that module"},
    {.name = "QV_LEAKS_ONLY",
     .kind = Kind::text,
     .text = &settings.leaks_only,
     .values = "file-name patterns, comma-separated",
     .fallback = "every program",
     .description = "check only the programs whose file name matches one of them (`*` and `?` "
                    "as in the shell)"},
    {.name = "QV_LEAKS_REACHABLE",
     .kind = Kind::flag,
     .flag = &settings.leaks_reachable,
     .values = "`0`, `1`",
     .fallback = "`0`",
     .description = "list the still-reachable blocks too"},
    {.name = "QV_LEAKS_CHILDREN",
     .kind = Kind::flag,
     .flag = &settings.leaks_children,
     .values = "`0`, `1`",
     .fallback = "`0`",
     .description =
         "check a forked child at its exit too, for what it allocated itself (an exec'd program "
         "always arms its own gate)"},
    {.name = "QV_LEAKS_EXITCODE",
     .kind = Kind::exit_code,
     .values = "1 to 255",
     .fallback = "23",
     .description = "the exit status of a program that leaks under `fail`"},
    {.name = "QV_LEAKS_OUTPUT",
     .kind = Kind::text,
     .text = &settings.leaks_output,
     .values = "a path; `%p` is the process id",
     .fallback = "standard error",
     .description = "where the gate writes its report; a path ending in `.sarif` gets it as "
                    "SARIF 2.1.0 ([leaks](docs/leaks.md#sarif-for-code-scanning)), and the text "
                    "goes to standard error"},
    {.name = "QV_LEAKS_SIGNAL",
     .kind = Kind::signal,
     .values = "a signal's name, with or without `SIG` (`USR2`, `RTMIN+2`)",
     .fallback = "none",
     .description = "on that signal, a thread of qv's checks the running program and reports "
                    "what was lost since the last check "
                    "([leaks](docs/leaks.md#checking-a-running-program))"},
    {.name = "QV_LEAKS_EVERY",
     .kind = Kind::duration,
     .values = "a duration: `500ms`, `30s`, `5m`, `1h` (at most `24h`)",
     .fallback = "none",
     .description = "the same check every so often"},
    {.name = "QV_LEAKS_VERDICTS",
     .kind = Kind::text,
     .text = &settings.leaks_verdicts,
     .values = "a directory",
     .fallback = "none",
     .description = "set by the launcher for its process tree: each checked process names itself "
                    "on every report line and leaves its verdict there for the launcher's "
                    "summary"},
    {.name = "QV_STACKS",
     .kind = Kind::depth,
     .values = "frames, 0 to 32 (more count as 32)",
     .fallback = "0 (off)",
     .description = "record the call stack of every block linked from then on"},
    {.name = "QV_FILL",
     .kind = Kind::flag,
     .flag = &settings.fill,
     .values = "`0` or `off`, `1` or `on`",
     .fallback = "off",
     .description = "0xCD in new bytes, 0xDD in released ones"},
    {.name = "QV_PROFILE",
     .kind = Kind::text,
     .text = &settings.profile,
     .values = "a path; `%p` is the process id",
     .fallback = "none",
     .description =
         "keep a heap profile by call stack and write it beside that path at exit (`.peak.folded`, "
         "`.allocations.folded`, `.temporary.folded`, `.lost.folded`, `.reachable.folded`, `.txt`, "
         "`.svg`)"},
    {.name = "QV_DEBUG_CACHE",
     .kind = Kind::flag,
     .flag = &settings.debug_cache,
     .values = "`0` or `off`, `1` or `on`",
     .fallback = "on",
     .description =
         "keep the inflated copies of compressed debug files in `$XDG_CACHE_HOME/qv/debug` (else "
         "`~/.cache/qv/debug`; one unread for 30 days is removed), so that later reports name "
         "frames "
         "without inflating them again ([stacks](docs/stacks.md))"},
    {.name = "QV_SHARDS",
     .kind = Kind::choice,
     .choice = &settings.shards,
     .values = "`0` or `off`, `1` or `on`",
     .fallback = "off; on under the preload and `qv::malloc_replace`",
     .description = "a registry per thread, so that threads that allocate at once wait for none "
                    "of each other (each block then takes 8 bytes more); the heap profile keeps "
                    "the one registry"},
    {.name = "QV_QUARANTINE",
     .kind = Kind::bytes,
     .values = "bytes, `K`, `M` or `G` may follow",
     .fallback = "256K",
     .description =
         "while the program is checked (preload, launcher, `QV_LEAKS` set), released blocks "
         "wait, their first 256 bytes filled with 0xDD, until this much is held; a block that "
         "leaves (or is still there at exit) with one of them changed is reported as written "
         "after free; `0` turns it off "
         "([leaks](docs/leaks.md#misuse-double-and-invalid-free-written-past-the-end-or-after-free-"
         "mismatched-families); reads after free are out of reach)"},
};

void read_row(const Row &row) {
    const char *value = std::getenv(row.name);
    if (value == nullptr || value[0] == '\0') {
        return; // unset and empty both mean the default
    }
    // The readers' results are dropped on purpose: a refusal has already been reported, and the
    // next row is read regardless.
    switch (row.kind) {
    case Kind::mode:
        read_mode(row.name, value);
        break;
    case Kind::flag:
        read_switch(row.name, value, row.flag);
        break;
    case Kind::choice:
        read_choice(row.name, value, row.choice);
        break;
    case Kind::depth:
        read_depth(row.name, value);
        break;
    case Kind::exit_code:
        read_exit_code(row.name, value);
        break;
    // Any text that is not empty is taken as it is, without a message. The pointer from getenv is
    // stored, not a copy, so the string has to stay in the environment as long as the setting is
    // used.
    case Kind::text:
        *row.text = value;
        break;
    case Kind::signal:
        read_signal(row.name, value);
        break;
    case Kind::duration:
        read_duration(row.name, value);
        break;
    case Kind::bytes:
        read_bytes(row.name, value);
        break;
    }
}

} // namespace

namespace qv::detail {

// Does not trigger the reading. The reference is to the live object, so one obtained before
// read_options shows the new values afterwards.
const Options &options() {
    return settings;
}

void read_options() {
    // The exchange is atomic, so of several calls exactly one sees false and goes on to read.
    if (settings_read.exchange(true)) {
        return;
    }
    // Secure execution: the environment is the caller's, not the program's owner's.
    if (getauxval(AT_SECURE) != 0) {
        return;
    }
    // Must come before the split of the output path below, which looks at what the QV_LEAKS_OUTPUT
    // row stored.
    for (const Row &row : kRows) {
        read_row(row);
    }
    const char *output = settings.leaks_output;
    size_t length = output != nullptr ? std::strlen(output) : 0;
    // The suffix has six characters, so something must stand before it: "a.sarif" has length 7 and
    // matches from its second character, while a bare ".sarif" remains a text path. The length
    // test also keeps a null path, counted as 0, away from strcmp.
    if (length > 6 && std::strcmp(output + length - 6, ".sarif") == 0) {
        // The path moves from one member to the other, so at most one of the two is set after
        // reading.
        settings.leaks_sarif = output;
        settings.leaks_output = nullptr;
    }
}

} // namespace qv::detail
