// Reading the launcher's command line (see command_line.hpp). Options come first, in any order,
// as `--name value` or `--name=value`; the first argument that is not an option, or the one after
// `--`, is the program, and everything from there on is the program's own, options included.
#include "launcher/command_line.hpp"

#include "support/spellings.hpp"

#include <array>
#include <charconv>
#include <string_view>
#include <system_error>

namespace qv::launcher {

namespace {

// A whole decimal number in [low, high], digits only; nothing otherwise.
std::optional<int> number_in(std::string_view text, int low, int high) {
    // The first character must be a digit because from_chars would itself accept a minus sign:
    // "-0" would otherwise pass as 0. The emptiness test comes first, since front() needs a
    // character.
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Success alone is not enough: for "12x" from_chars stops at the x and still reports 12, so
    // the end must be the text's end. A number too large for an int comes back as an error, not as
    // a wrapped value.
    if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// A number of bytes, K, M or G (powers of 1024) right after its digits, as the library reads
// QV_QUARANTINE; the text itself when it is one.
bool is_bytes(std::string_view text) {
    // At most one suffix is taken off, so "64K" leaves "64", while "K" leaves nothing and "4KK"
    // leaves "4K"; the checks below refuse both.
    if (!text.empty() && (text.back() == 'K' || text.back() == 'M' || text.back() == 'G')) {
        text.remove_suffix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return false;
    }
    unsigned long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() && value <= (1ULL << 34);
}

// An empty command is what tells the caller of a refusal; the line is moved in and becomes the
// error text.
Parsed failure(std::string line) {
    return Parsed{std::nullopt, std::move(line)};
}

// The name carries its dashes, as typed. The description must read well after "needs", as in
// "--output needs a file name".
struct ValueOption {
    std::string_view name;
    std::string_view what; // the value, as the error line names it
};

// The table decides only which names take a value; what is done with the value is decided by the
// chain of comparisons in parse_command_line. A row added here without a branch there would fall
// through to the last else and be stored as the profile.
constexpr std::array kValueOptions{
    ValueOption{"--stacks", "a number of frames"},    ValueOption{"--ignore", "a text"},
    ValueOption{"--output", "a file name"},           ValueOption{"--exit-code", "a status"},
    ValueOption{"--profile", "a file name"},          ValueOption{"--check-on", "a signal"},
    ValueOption{"--check-every", "a duration"},       ValueOption{"--only", "a pattern"},
    ValueOption{"--quarantine", "a number of bytes"},
};

// The pointer leads into the constant table, so it stays valid and nobody frees it; null means the
// name takes no value or is unknown.
const ValueOption *value_option(std::string_view name) {
    for (const ValueOption &option : kValueOptions) {
        if (option.name == name) {
            return &option;
        }
    }
    return nullptr;
}

} // namespace

// One pass from left to right that stops at the first mistake. A repeated option overwrites its
// earlier value, except --ignore and --only, which add to it.
Parsed parse_command_line(const std::vector<std::string> &args) {
    CommandLine command;
    // report_only is false both by default and after --fail, so it cannot show that --fail was
    // given; this flag can, and lets "--fail --report" be refused in either order.
    bool fail_given = false;
    size_t index = 0;
    while (index < args.size()) {
        const std::string &arg = args[index];
        // Stepping over the "--" lets the program's own name begin with a dash: after "-- -x" the
        // program is "-x".
        if (arg == "--") {
            ++index;
            break;
        }
        // An empty argument and a lone "-" count as the program, not as options. Past this point
        // an argument has at least two characters, which the look at name[1] below relies on.
        if (arg.size() < 2 || arg[0] != '-') {
            break; // the program
        }
        if (arg == "--help" || arg == "-h") {
            // Returning here skips the check for a program, so none is needed; arguments after
            // this one are not looked at, but a mistake before it has already been reported.
            command.action = CommandLine::Action::help;
            return Parsed{command, {}};
        }
        if (arg == "--version") {
            command.action = CommandLine::Action::version;
            return Parsed{command, {}};
        }
        if (arg == "--profile-diff") {
            // Three counts the option itself and its two files, so nothing may follow them. The
            // launcher's main reads both entries of profile_diff without checking the size and
            // depends on this.
            if (args.size() - index != 3) {
                return failure("--profile-diff takes two profiles, as --profile wrote them");
            }
            command.action = CommandLine::Action::profile_diff;
            command.profile_diff.assign(args.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                                        args.end());
            return Parsed{command, {}};
        }
        // From here index points at the argument after the option, where a separate value would
        // be; arg still refers to the option.
        ++index;
        if (arg == "--fail" || arg == "--report") {
            bool report = arg == "--report";
            // Giving the same one twice is accepted; only the mixture is refused.
            if ((report && fail_given) || (!report && command.report_only)) {
                return failure("--fail and --report exclude each other");
            }
            command.report_only = report;
            fail_given = fail_given || !report;
            continue;
        }
        if (arg == "--reachable") {
            command.reachable = true;
            continue;
        }
        if (arg == "--children") {
            command.children = true;
            continue;
        }

        std::string_view name = arg;
        std::optional<std::string> value;
        // Splitting at the first "=" keeps later ones in the value: "--output=a=b" names the file
        // "a=b". A single-dash argument is not split and is reported whole. A flag with a value,
        // such as "--fail=1", gets here too and is refused as unknown.
        if (size_t equals = name.find('='); equals != std::string_view::npos && name[1] == '-') {
            // The value is copied before the name is shortened; the other way round, the text
            // after the "=" would already be cut off.
            value = std::string(name.substr(equals + 1));
            name = name.substr(0, equals);
        }
        const ValueOption *option = value_option(name);
        if (option == nullptr) {
            return failure("unknown option '" + std::string(name) + "' (see qv --help)");
        }
        // A separate value is taken whatever it looks like, so "--output --fail" writes to a file
        // called "--fail". "--output=" has a value, an empty one, and is dealt with further down.
        if (!value) {
            if (index == args.size()) {
                return failure(std::string(name) + " needs " + std::string(option->what));
            }
            value = args[index++];
        }
        if (name == "--stacks") {
            std::optional<int> frames = number_in(*value, 0, kMaxStackFrames);
            if (!frames) {
                return failure("--stacks takes a number of frames from 0 to " +
                               std::to_string(kMaxStackFrames) + ", not '" + *value + "'");
            }
            command.stacks = *frames;
        } else if (name == "--exit-code") {
            // Zero is left out because a failing status of 0 would look like success.
            std::optional<int> status = number_in(*value, 1, 255);
            if (!status) {
                return failure("--exit-code takes a status from 1 to 255, not '" + *value + "'");
            }
            command.exit_code = status;
        } else if (name == "--quarantine") {
            if (!is_bytes(*value)) {
                return failure(
                    "--quarantine takes a number of bytes (K, M or G may follow), not '" + *value +
                    "'");
            }
            command.quarantine = *value;
        } else if (value->empty()) {
            // The numeric options above refuse an empty value in their own words; this covers the
            // rest. The launcher's main looks at the first character of the output and profile
            // paths, so neither may be empty.
            return failure(std::string(name) + " needs " + std::string(option->what) +
                           ", not an empty one");
        } else if (name == "--ignore") {
            // "--ignore a --ignore b,c" becomes "a,b,c".
            command.ignore += (command.ignore.empty() ? "" : ",") + *value;
        } else if (name == "--only") {
            command.only += (command.only.empty() ? "" : ",") + *value;
        } else if (name == "--output") {
            command.output = *value;
        } else if (name == "--check-on") {
            command.check_on = qv::detail::signal_of_name(value->c_str());
            // Zero doubles as "no signal asked for" in CommandLine, so it must not be kept as the
            // result of a given option.
            if (command.check_on == 0) {
                return failure(
                    "--check-on takes a signal a program can catch, such as USR2, not '" + *value +
                    "'");
            }
            // Both forms are needed: the number for the launcher to forward the signal, the name
            // for the QV_LEAKS_SIGNAL setting.
            command.check_on_name = *value;
        } else if (name == "--check-every") {
            // The number serves only to check the text, which is passed on as it was typed.
            int64_t milliseconds = 0;
            if (!qv::detail::milliseconds_of(value->c_str(), &milliseconds)) {
                return failure("--check-every takes a duration from 1ms to 24h, such as 500ms, 30s "
                               "or 5m, not '" +
                               *value + "'");
            }
            command.check_every = *value;
        } else {
            // Only --profile is left by now.
            command.profile = *value;
        }
    }
    // True for no arguments at all, for options alone, and for a "--" with nothing after it. It
    // also guarantees that program has a first entry to execute.
    if (index == args.size()) {
        return failure("no program to run (see qv --help)");
    }
    command.program.assign(args.begin() + static_cast<std::ptrdiff_t>(index), args.end());
    return Parsed{command, {}};
}

// The launcher's main drops an inherited variable when its name is in this list, so an entry here
// overrides the environment and a missing one leaves it alone.
std::vector<std::pair<std::string, std::string>> settings_of(const CommandLine &command) {
    std::vector<std::pair<std::string, std::string>> settings;
    settings.emplace_back("QV_LEAKS", command.report_only ? "report" : "fail");
    settings.emplace_back("QV_STACKS", std::to_string(command.stacks));
    // A flag that was not given adds no "0", so a value inherited from the environment still
    // counts.
    if (command.reachable) {
        settings.emplace_back("QV_LEAKS_REACHABLE", "1");
    }
    if (!command.ignore.empty()) {
        settings.emplace_back("QV_LEAKS_IGNORE", command.ignore);
    }
    if (!command.only.empty()) {
        settings.emplace_back("QV_LEAKS_ONLY", command.only);
    }
    if (command.output) {
        settings.emplace_back("QV_LEAKS_OUTPUT", *command.output);
    }
    if (command.exit_code) {
        settings.emplace_back("QV_LEAKS_EXITCODE", std::to_string(*command.exit_code));
    }
    if (command.children) {
        settings.emplace_back("QV_LEAKS_CHILDREN", "1");
    }
    if (command.profile) {
        settings.emplace_back("QV_PROFILE", *command.profile);
    }
    if (command.check_on != 0) {
        settings.emplace_back("QV_LEAKS_SIGNAL", command.check_on_name);
    }
    if (!command.check_every.empty()) {
        settings.emplace_back("QV_LEAKS_EVERY", command.check_every);
    }
    // Presence is tested, not the value: "--quarantine 0" must reach the library as "0" to turn
    // the quarantine off.
    if (command.quarantine) {
        settings.emplace_back("QV_QUARANTINE", *command.quarantine);
    }
    return settings;
}

std::string usage_text() {
    // Printed exactly as it stands. The figures in it are typed by hand, so a change to the
    // default of 16 frames, to kMaxStackFrames or to the status 23 has to be repeated here.
    return R"(Usage: qv [OPTIONS] [--] PROGRAM [ARGS...]
Runs PROGRAM under qv's replacement of malloc and reports the memory it lost at exit, and each
misuse of memory (double or invalid free, written past the end or after free, mismatched
new/delete/free) when it happens.

  --fail             a program that lost or misused memory exits with status 23 (the default)
  --report           report lost and misused memory, keep the program's own status
  --stacks N         record N frames of each allocation's call stack (default 16, 0 = off,
                     at most 32)
  --reachable        also report the blocks still reachable at exit
  --ignore TEXT,...  leave out blocks whose site or frames name one of the texts;
                     program:NAME leaves a program unchecked (by its file name, * and ?
                     as in the shell), module:NAME the blocks with a frame in that module
  --only GLOB,...    check only the programs whose file name matches one of the patterns
  --output FILE      write the report to FILE instead of standard error (%p: process id);
                     a FILE ending in .sarif gets one SARIF 2.1.0 log of the whole tree
                     (source paths relative to the working directory), and the text
                     stays on standard error
  --exit-code N      the status for lost memory under --fail (1 to 255, default 23)
  --children         check forked children too, each for what it allocated itself
  --profile FILE     write a heap profile to FILE.* at exit (%p: process id), and FILE.N.*
                     at the N-th check on request
  --check-on SIGNAL  check for lost memory while the program runs, whenever it gets SIGNAL
                     (such as USR2; qv passes the signal on to it), reporting what is new
  --check-every TIME the same check every TIME (500ms, 30s, 5m)
  --quarantine BYTES keep up to BYTES of released blocks back to catch writes after free
                     (K, M or G may follow; default 256K, 0 = off)
  -h, --help         print this text and exit
  --version          print the version and exit

  qv --profile-diff A B   print the call stacks whose live bytes grew most from profile A to
                          profile B (files as --profile writes them: A.lost.folded or A.txt)

Options may also be written --name=value. The first argument that is not an option, or the one
after --, is the program; all that follows is the program's own.

Every program PROGRAM runs, at any depth, is checked at its exit (forked children with
--children), and each line of a report names its program and process id. When more than one
process was checked, qv ends with a summary of the tree: how many were checked, and each that
lost memory with its bytes and first site, most bytes first.

Exit status: the program's own when it is not 0; otherwise the --exit-code status (23) under
--fail when any checked process lost or misused memory; a program killed by a signal kills qv with the same
signal; 2 for a usage error, 126 for a program that cannot be executed, 127 for one that is not
found, 125 when qv itself cannot run it.
)";
}

} // namespace qv::launcher
