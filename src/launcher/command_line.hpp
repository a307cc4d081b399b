// The launcher's command line: what `qv [options] [--] PROGRAM [ARGS...]` asks for, read into
// one value, and the QV_* settings that value gives the program. Knows nothing of processes or
// of the qv library (the launcher links neither); called by the launcher's main and its tests.
// No state, no locks.
#ifndef QV_INTERNAL_LAUNCHER_COMMAND_LINE_HPP
#define QV_INTERNAL_LAUNCHER_COMMAND_LINE_HPP

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::launcher {

// The deepest stack the library records; a deeper request is refused rather than cut silently.
inline constexpr int kMaxStackFrames = 32;

struct CommandLine {
    enum class Action { run, help, version, profile_diff };
    Action action = Action::run;
    bool report_only = false;           // --report; --fail (the default) otherwise
    int stacks = 16;                    // --stacks N, 0 = off
    bool reachable = false;             // --reachable
    std::string ignore;                 // --ignore TEXT,... (repeated options join with commas)
    std::string only;                   // --only GLOB,... (repeated options join with commas)
    std::optional<std::string> output;  // --output FILE
    std::optional<int> exit_code;       // --exit-code N, 1 .. 255
    bool children = false;              // --children
    std::optional<std::string> profile; // --profile FILE
    int check_on = 0;                   // --check-on SIGNAL: its number, 0 = none
    std::string check_on_name;          // as given
    std::string check_every;            // --check-every DURATION, as given; empty = none
    std::vector<std::string> program;   // PROGRAM and its arguments, untouched
    // qv --profile-diff A B: the two profiles to compare, nothing run.
    std::vector<std::string> profile_diff;
    // --quarantine BYTES, as given (the library reads it)
    std::optional<std::string> quarantine;
};

// The command line, or the one line (without "qv: " and without a newline) that says what is
// wrong with it. `args` excludes the launcher's own name.
struct Parsed {
    std::optional<CommandLine> command;
    std::string error;
};
Parsed parse_command_line(const std::vector<std::string> &args);

// The QV_* variables the program gets, in a fixed order; the preload is not among them. Settings
// the command line leaves at their defaults still appear where the launcher's default differs
// from the library's (QV_LEAKS, QV_STACKS); the others appear only when asked for, so that a value
// already in the environment is kept.
std::vector<std::pair<std::string, std::string>> settings_of(const CommandLine &command);

// The text `qv --help` prints.
std::string usage_text();

} // namespace qv::launcher

#endif
