// The `qv` command: runs one program under libqv_preload.so with the QV_* settings its command
// line asks for, and hands the program's streams, signals and exit status through. The settings
// and the preload go into the program's environment only; the launcher's own stays as it was,
// and the launcher links nothing of qv. Single-threaded; the only state shared with a signal
// handler is the child's process id, written before the forwarded signals are unblocked.
//
// The program runs in a process group of its own, so that every signal meant for it is delivered
// once, by the launcher: one sent to the launcher's group (kill -INT -PGID, timeout, a CI runner)
// reaches the launcher alone, and is passed on. Where the launcher was the terminal's foreground,
// the program's group is made the foreground instead, so that the terminal's signals (Ctrl-C,
// Ctrl-\, Ctrl-Z) and its input reach the program as they would without qv; the launcher takes
// the terminal back when the program stops or ends, and stops with it. A program whose launcher
// dies (SIGKILL sent to the launcher's group) is killed with it.
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "launcher/command_line.hpp"
#include "launcher/profile_diff.hpp"
#include "launcher/sarif_log.hpp"

namespace {

using qv::launcher::CommandLine;

// Statuses of the launcher's own, as shells and env(1) use them.
constexpr int kUsageError = 2;
constexpr int kLauncherFailed = 125;
constexpr int kCannotExecute = 126;
constexpr int kNotFound = 127;

// Signals a user sends to stop or poke a program: passed on to the program, which decides. The
// signal of --check-on is passed on too, whichever it is.
constexpr std::array kForwarded{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, 0};

// The program's process id once it is running, 0 before; its process group has the same id.
// Written with the forwarded signals blocked, read by the handler.
volatile sig_atomic_t child_pid = 0;

// The signals that end a program reach its whole group, as they would reach a job without qv
// (a shell pipeline the program runs ends with it); the others (SIGUSR1, SIGUSR2, a check's
// signal) only the program, whose children may not know them.
void forward(int signal_number) {
    pid_t pid = static_cast<pid_t>(child_pid);
    if (pid <= 0) {
        return;
    }
    bool ends_a_job = signal_number == SIGINT || signal_number == SIGTERM ||
                      signal_number == SIGHUP || signal_number == SIGQUIT;
    if (!ends_a_job || kill(-pid, signal_number) != 0) {
        kill(pid, signal_number);
    }
}

// The descriptor among the standard three of the terminal whose foreground process group the
// launcher is in; -1 when there is none (no terminal, or the launcher runs in the background).
int foreground_terminal() {
    for (int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (isatty(descriptor) != 0 && tcgetpgrp(descriptor) == getpgrp()) {
            return descriptor;
        }
    }
    return -1;
}

// Makes `group` the terminal's foreground. The caller is then, or was, in a background group,
// whose tcsetpgrp the terminal would answer with SIGTTOU: blocked meanwhile.
void hand_terminal(int terminal, pid_t group) {
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &ttou, &before);
    tcsetpgrp(terminal, group);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

void say(const std::string &line) {
    std::string text = "qv: " + line + "\n";
    if (std::fputs(text.c_str(), stderr) == EOF) {
        return; // nothing more can be done about a closed standard error
    }
    std::fflush(stderr);
}

std::string directory_of_self() {
    std::array<char, PATH_MAX> path{};
    ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) {
        return {};
    }
    std::string self(path.data(), static_cast<size_t>(length));
    size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string{} : self.substr(0, slash);
}

// The preload beside this launcher as installed (the install's libdir, reached from its bindir),
// else in the launcher's own directory, as in the build tree; empty when neither has it.
std::string find_preload(std::string *looked_in) {
    std::string directory = directory_of_self();
    if (directory.empty()) {
        *looked_in = "its own location, which /proc/self/exe does not tell";
        return {};
    }
    std::vector<std::string> candidates{directory + "/" QV_INTERNAL_LAUNCHER_LIBDIR_FROM_BINDIR
                                                    "/" QV_INTERNAL_LAUNCHER_PRELOAD_NAME,
                                        directory + "/" QV_INTERNAL_LAUNCHER_PRELOAD_NAME};
    for (const std::string &candidate : candidates) {
        if (access(candidate.c_str(), R_OK) == 0) {
            std::array<char, PATH_MAX> resolved{};
            return realpath(candidate.c_str(), resolved.data()) != nullptr
                       ? std::string(resolved.data())
                       : candidate;
        }
    }
    *looked_in = candidates[0] + " and " + candidates[1];
    return {};
}

// A relative path made absolute against the launcher's working directory, so that a program
// that changes directory still writes where the user asked.
std::string absolute(const std::string &path) {
    if (path.front() == '/') {
        return path;
    }
    std::array<char, PATH_MAX> here{};
    if (getcwd(here.data(), here.size()) == nullptr) {
        return path;
    }
    return std::string(here.data()) + "/" + path;
}

std::string with_pid(std::string path, pid_t pid) {
    const std::string id = std::to_string(pid);
    for (size_t at = path.find("%p"); at != std::string::npos;
         at = path.find("%p", at + id.size())) {
        path.replace(at, 2, id);
    }
    return path;
}

// The program's environment: the launcher's own, with the settings replaced or added and the
// preload put in front of any LD_PRELOAD already there.
std::vector<std::string>
environment_for(const std::vector<std::pair<std::string, std::string>> &settings,
                const std::string &preload) {
    std::vector<std::string> environment;
    std::string preloads = preload;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        if (name == "LD_PRELOAD") {
            std::string value = text.substr(name.size() + 1);
            if (!value.empty()) {
                preloads += ":" + value;
            }
            continue;
        }
        bool replaced = std::any_of(settings.begin(), settings.end(),
                                    [&](const auto &setting) { return setting.first == name; });
        if (!replaced) {
            environment.push_back(std::move(text));
        }
    }
    environment.push_back("LD_PRELOAD=" + preloads);
    for (const auto &[name, value] : settings) {
        environment.push_back(name);
        environment.back().append("=").append(value);
    }
    return environment;
}

std::vector<char *> pointers_to(std::vector<std::string> &texts) {
    std::vector<char *> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string &text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

bool written_since(const std::string &path, const timespec &start) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    const timespec &modified = status.st_mtim;
    return modified.tv_sec > start.tv_sec ||
           (modified.tv_sec == start.tv_sec && modified.tv_nsec >= start.tv_nsec);
}

// Dies of `signal_number` as the program did, without a core file of the launcher's own; the
// status a shell shows for that signal if the signal cannot kill.
[[noreturn]] void die_of(int signal_number) {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    std::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    std::_Exit(128 + signal_number);
}

// What one process of the tree left in the verdict directory at its exit.
struct Verdict {
    long pid = 0;
    bool lost = false;
    long long bytes = 0;
    long long blocks = 0;
    std::string errors; // the misuse's count line, "N errors (...)"; empty when none
    std::string program;
    std::string site;
    std::vector<std::string> results; // its SARIF results, one JSON object a line
    bool running = false;             // armed, not checked (yet): the mark its gate left
    int signal = 0;                   // the signal that ended it before its check, else 0

    [[nodiscard]] bool lost_memory() const { return lost; }
    [[nodiscard]] bool misused() const { return !errors.empty(); }
    [[nodiscard]] bool killed() const { return signal != 0; }
    [[nodiscard]] bool failed() const { return lost || misused(); }
};

// One verdict line as the gate writes it: "qv-verdict 2", pid, state ("1" lost, "0" clean,
// "running", "killed N"), bytes, blocks, the misuse's count line, program and site, separated by
// tabs (the site, last, taken whole). Nothing for a line of another shape.
std::optional<Verdict> parse_verdict(const std::string &text) {
    constexpr size_t kFields = 7;
    std::vector<std::string> fields;
    size_t at = 0;
    std::string line = text.substr(0, text.find('\n'));
    for (size_t tab = line.find('\t'); fields.size() < kFields; tab = line.find('\t', at)) {
        fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) {
            break;
        }
        at = tab + 1;
    }
    if (fields.size() != kFields || fields[0] != "qv-verdict 2") {
        return std::nullopt;
    }
    fields.push_back(at <= line.size() ? line.substr(at) : std::string{});
    Verdict verdict;
    char *end = nullptr;
    verdict.pid = std::strtol(fields[1].c_str(), &end, 10);
    verdict.lost = fields[2] == "1";
    verdict.running = fields[2] == "running";
    if (fields[2].rfind("killed ", 0) == 0) {
        verdict.signal = static_cast<int>(std::strtol(fields[2].c_str() + 7, &end, 10));
    }
    verdict.bytes = std::strtoll(fields[3].c_str(), &end, 10);
    verdict.blocks = std::strtoll(fields[4].c_str(), &end, 10);
    verdict.errors = fields[5];
    verdict.program = fields[6];
    verdict.site = fields[7];
    return verdict;
}

// Reads every verdict the tree left, with the SARIF results of each process (a process that left
// results but no verdict gets a verdict of its own, unchecked), and removes the directory; a
// process of the tree that ends later finds no directory and leaves nothing.
std::vector<Verdict> collect_verdicts(const std::string &directory) {
    std::vector<Verdict> verdicts;
    DIR *folder = opendir(directory.c_str());
    if (folder == nullptr) {
        return verdicts;
    }
    std::vector<std::string> names;
    while (dirent *entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    std::vector<std::pair<long, std::vector<std::string>>> results;
    static const std::string kResults = ".results";
    for (const std::string &name : names) {
        std::string path = directory;
        path.append("/").append(name);
        std::ifstream file(path);
        if (name.find('.') == std::string::npos) {
            std::string text((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
            if (std::optional<Verdict> verdict = parse_verdict(text)) {
                verdicts.push_back(std::move(*verdict));
            }
        } else if (name.size() > kResults.size() &&
                   name.compare(name.size() - kResults.size(), kResults.size(), kResults) == 0) {
            std::vector<std::string> lines;
            for (std::string line; std::getline(file, line);) {
                lines.push_back(std::move(line));
            }
            results.emplace_back(std::strtol(name.c_str(), nullptr, 10), std::move(lines));
        }
        unlink(path.c_str());
    }
    rmdir(directory.c_str());
    for (auto &[pid, lines] : results) {
        auto owner =
            std::find_if(verdicts.begin(), verdicts.end(),
                         [pid = pid](const Verdict &verdict) { return verdict.pid == pid; });
        if (owner == verdicts.end()) {
            continue; // a process that was not checked at its end (a forked child not asked for)
        }
        owner->results = std::move(lines);
    }
    return verdicts;
}

std::string amount(long long bytes, long long blocks) {
    return std::to_string(bytes) + (bytes == 1 ? " byte in " : " bytes in ") +
           std::to_string(blocks) + (blocks == 1 ? " block" : " blocks");
}

std::string processes(size_t count) {
    return std::to_string(count) + (count == 1 ? " process" : " processes");
}

std::string signal_name(int signal_number) {
    const char *abbreviation = sigabbrev_np(signal_number);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                   : "signal " + std::to_string(signal_number);
}

size_t count_failed(const std::vector<Verdict> &verdicts, bool (Verdict::*failed)() const) {
    return static_cast<size_t>(
        std::count_if(verdicts.begin(), verdicts.end(),
                      [failed](const Verdict &verdict) { return (verdict.*failed)(); }));
}

// The tree's summary: how many processes were checked, then each that lost memory or misused it,
// most bytes first, then each that a signal ended before its check. Its clean form says "no
// leaks", not "lost", so that a pattern for lost memory ("qv: .* lost") matches only a tree that
// lost some; a process that only misused memory is listed by its errors, without the word.
void summarise(std::vector<Verdict> &verdicts) {
    std::stable_sort(verdicts.begin(), verdicts.end(), [](const Verdict &a, const Verdict &b) {
        if (a.failed() != b.failed()) {
            return a.failed();
        }
        if ((a.signal != 0) != (b.signal != 0)) {
            return a.signal != 0;
        }
        if (a.bytes != b.bytes) {
            return a.bytes > b.bytes;
        }
        return a.pid < b.pid;
    });
    size_t lost = count_failed(verdicts, &Verdict::lost_memory);
    size_t misused = count_failed(verdicts, &Verdict::misused);
    size_t killed = count_failed(verdicts, &Verdict::killed);
    std::string head = "summary: " + processes(verdicts.size()) + " checked";
    if (lost == 0 && misused == 0) {
        head += ", no leaks";
    }
    if (lost > 0) {
        head += ", " + std::to_string(lost) + " lost memory";
    }
    if (misused > 0) {
        head += ", " + std::to_string(misused) + " with memory errors";
    }
    if (killed > 0) {
        head += ", " + std::to_string(killed) + " killed by a signal";
    }
    say(head);
    for (const Verdict &verdict : verdicts) {
        std::string line = "  " + verdict.program + "[" + std::to_string(verdict.pid) + "]: ";
        if (verdict.killed()) {
            say(line + "killed by " + signal_name(verdict.signal) + " before its check");
            continue;
        }
        if (!verdict.failed()) {
            continue;
        }
        if (verdict.lost && verdict.blocks == 0) {
            line += verdict.site;
        } else if (verdict.lost) {
            line += amount(verdict.bytes, verdict.blocks) + " lost, first at " + verdict.site;
        }
        if (verdict.misused()) {
            line += (verdict.lost ? "; " : "") + verdict.errors;
        }
        say(line);
    }
}

// A directory of the launcher's own for the tree's verdicts, in $TMPDIR or /tmp; empty when none
// can be made (the tree is then checked process by process, without a summary).
std::string make_verdict_directory() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/qv-verdicts-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (mkdtemp(path.data()) == nullptr) {
        say("cannot make a directory for the verdicts (" + std::string(std::strerror(errno)) +
            "); no summary of the tree");
        return {};
    }
    return std::string(path.data());
}

// The status for lost memory where the command line chose none: the QV_LEAKS_EXITCODE the tree
// inherits when it is one, as the gates read it, else 23.
int exit_code_from_environment() {
    const char *text = std::getenv("QV_LEAKS_EXITCODE");
    char *end = nullptr;
    long code = text != nullptr && text[0] != '\0' ? std::strtol(text, &end, 10) : 0;
    return end != nullptr && *end == '\0' && code >= 1 && code <= 255 ? static_cast<int>(code) : 23;
}

bool is_sarif(const std::string &path) {
    static const std::string kSuffix = ".sarif";
    return path.size() > kSuffix.size() &&
           path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// The launcher's working directory, where the tree's source paths are read from.
std::string working_directory() {
    std::array<char, PATH_MAX> here{};
    return getcwd(here.data(), here.size()) != nullptr ? std::string(here.data()) : std::string{};
}

// Tells the tree's gates the source root, for the URIs of their results.
bool leave_root(const std::string &directory, const std::string &root) {
    std::ofstream file(directory + "/.root");
    file << root;
    file.close();
    return !file.fail();
}

// The tree's SARIF log, its processes in the summary's order.
void write_log(const std::string &path, const std::vector<std::string> &arguments,
               const std::string &root, int status, std::vector<Verdict> tree) {
    std::stable_sort(tree.begin(), tree.end(), [](const Verdict &a, const Verdict &b) {
        if (a.lost != b.lost) {
            return a.lost;
        }
        if (a.bytes != b.bytes) {
            return a.bytes > b.bytes;
        }
        return a.pid < b.pid;
    });
    qv::launcher::LoggedRun run{arguments, root, WIFEXITED(status) ? WEXITSTATUS(status) : 0,
                                WIFSIGNALED(status) ? WTERMSIG(status) : 0};
    std::vector<qv::launcher::LoggedProcess> processes;
    for (Verdict &verdict : tree) {
        std::string said = verdict.signal != 0 ? "killed by " + signal_name(verdict.signal)
                           : verdict.lost      ? (verdict.blocks == 0 ? "not checked" : "lost")
                                               : "clean";
        if (verdict.misused() && verdict.lost) {
            said += ", memory errors";
        } else if (verdict.misused()) {
            said = "memory errors";
        }
        processes.push_back(qv::launcher::LoggedProcess{verdict.pid, verdict.program, said,
                                                        verdict.bytes, verdict.blocks,
                                                        std::move(verdict.results)});
    }
    std::string error;
    if (qv::launcher::write_sarif_log(path, run, processes, QV_INTERNAL_LAUNCHER_VERSION, &error)) {
        say("SARIF log written to " + path);
    } else {
        say("cannot write the SARIF log " + path + ": " + error);
    }
}

int run(const CommandLine &command, const std::vector<std::string> &arguments) {
    std::string looked_in;
    std::string preload = find_preload(&looked_in);
    if (preload.empty()) {
        say("cannot find " QV_INTERNAL_LAUNCHER_PRELOAD_NAME " (looked for " + looked_in + ")");
        return kLauncherFailed;
    }
    // The loader splits LD_PRELOAD at spaces and colons; no quoting can carry them.
    if (preload.find_first_of(" :") != std::string::npos) {
        say("the preload's path '" + preload +
            "' holds a space or a colon, which LD_PRELOAD "
            "cannot carry");
        return kLauncherFailed;
    }

    CommandLine resolved = command;
    if (resolved.output) {
        resolved.output = absolute(*resolved.output);
    }
    if (resolved.profile) {
        resolved.profile = absolute(*resolved.profile);
    }
    std::vector<std::pair<std::string, std::string>> settings = qv::launcher::settings_of(resolved);
    std::string verdicts = make_verdict_directory();
    if (!verdicts.empty()) {
        settings.emplace_back("QV_LEAKS_VERDICTS", verdicts);
    }
    // The tree's results reach one log through the verdict directory only.
    const bool sarif = resolved.output && is_sarif(*resolved.output);
    const std::string root = sarif ? working_directory() : std::string{};
    if (sarif && (verdicts.empty() || !leave_root(verdicts, root))) {
        say("no SARIF log can be written without a directory for the verdicts");
        if (!verdicts.empty()) {
            collect_verdicts(verdicts);
        }
        return kLauncherFailed;
    }
    std::vector<std::string> environment = environment_for(settings, preload);
    std::vector<char *> envp = pointers_to(environment);
    std::vector<std::string> program = resolved.program;
    std::vector<char *> argv = pointers_to(program);

    // Signals are caught before the program exists and held back until its id is known, so that
    // none is lost in between; the child gets the dispositions and mask the launcher was given.
    std::array<int, kForwarded.size()> signals = kForwarded;
    if (std::find(signals.begin(), signals.end(), resolved.check_on) == signals.end()) {
        signals.back() = resolved.check_on;
    }
    size_t signal_count = signals.back() == 0 ? signals.size() - 1 : signals.size();
    std::array<struct sigaction, kForwarded.size()> previous{};
    struct sigaction forwarding {};
    forwarding.sa_handler = forward;
    forwarding.sa_flags = SA_RESTART;
    sigemptyset(&forwarding.sa_mask);
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (size_t i = 0; i < signal_count; ++i) {
        sigaddset(&forwarded, signals[i]);
        sigaction(signals[i], &forwarding, &previous[i]);
    }
    // A closed standard error must not kill the launcher while the program's status is pending.
    struct sigaction ignore_pipe {};
    ignore_pipe.sa_handler = SIG_IGN;
    sigemptyset(&ignore_pipe.sa_mask);
    struct sigaction previous_pipe {};
    sigaction(SIGPIPE, &ignore_pipe, &previous_pipe);
    sigset_t mask_before;
    sigprocmask(SIG_BLOCK, &forwarded, &mask_before);

    // The child reports a failed exec through this pipe; a successful one closes it unwritten.
    std::array<int, 2> exec_error{-1, -1};
    if (pipe2(exec_error.data(), O_CLOEXEC) != 0) {
        say(std::string("cannot make a pipe: ") + std::strerror(errno));
        return kLauncherFailed;
    }
    timespec start{};
    clock_gettime(CLOCK_REALTIME_COARSE, &start); // the clock that stamps files' times
    int terminal = foreground_terminal();
    pid_t launcher = getpid();

    pid_t pid = fork();
    if (pid < 0) {
        say(std::string("cannot start a process: ") + std::strerror(errno));
        return kLauncherFailed;
    }
    if (pid == 0) {
        for (size_t i = 0; i < signal_count; ++i) {
            sigaction(signals[i], &previous[i], nullptr);
        }
        sigaction(SIGPIPE, &previous_pipe, nullptr);
        // Its own group, and the terminal's foreground before it runs (so that its first read of
        // the terminal does not stop it); both are set by the launcher too, whichever comes first.
        setpgid(0, 0);
        if (terminal >= 0) {
            hand_terminal(terminal, getpid());
        }
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != launcher) {
            _exit(kLauncherFailed); // the launcher is gone already
        }
        sigprocmask(SIG_SETMASK, &mask_before, nullptr);
        close(exec_error[0]);
        execvpe(argv[0], argv.data(), envp.data());
        int error = errno;
        ssize_t written = write(exec_error[1], &error, sizeof error);
        static_cast<void>(written); // the parent then sees the child's status alone
        _exit(error == ENOENT ? kNotFound : kCannotExecute);
    }
    setpgid(pid, pid); // fails harmlessly once the child has run exec
    if (terminal >= 0) {
        hand_terminal(terminal, pid);
    }
    child_pid = pid;
    sigprocmask(SIG_SETMASK, &mask_before, nullptr);
    close(exec_error[1]);

    int exec_errno = 0;
    ssize_t got = 0;
    do {
        got = read(exec_error[0], &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    close(exec_error[0]);

    int status = 0;
    for (;;) {
        // Stops are followed only where the terminal was handed over: a launcher without one
        // that stopped with its program would wait, stopped, for a continue nobody sends it.
        if (waitpid(pid, &status, terminal >= 0 ? WUNTRACED : 0) < 0) {
            if (errno == EINTR) {
                continue;
            }
            say(std::string("cannot wait for the program: ") + std::strerror(errno));
            return kLauncherFailed;
        }
        if (!WIFSTOPPED(status)) {
            break;
        }
        // The program stopped (Ctrl-Z): the launcher stops too, so that the shell sees the job
        // stop, with the terminal back in the launcher's group; continued, it hands the terminal
        // back if it is the foreground again (fg, not bg) and continues the program.
        if (terminal >= 0 && tcgetpgrp(terminal) == pid) {
            hand_terminal(terminal, getpgrp());
        }
        kill(getpid(), SIGSTOP);
        if (terminal >= 0 && tcgetpgrp(terminal) == getpgrp()) {
            hand_terminal(terminal, pid);
        }
        kill(-pid, SIGCONT);
    }
    child_pid = 0;
    if (terminal >= 0 && tcgetpgrp(terminal) == pid) {
        hand_terminal(terminal, getpgrp());
    }
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        if (!verdicts.empty()) {
            collect_verdicts(verdicts); // nothing ran, but the directory was made
        }
        say("cannot run '" + program[0] + "': " + std::strerror(exec_errno));
        return exec_errno == ENOENT ? kNotFound : kCannotExecute;
    }

    if (resolved.profile) {
        static constexpr std::array kSuffixes{
            ".peak.folded", ".allocations.folded", ".temporary.folded",
            ".lost.folded", ".reachable.folded",   ".svg",
            ".txt"};
        std::string base = with_pid(*resolved.profile, pid);
        for (const char *suffix : kSuffixes) {
            if (written_since(base + suffix, start)) {
                say("profile written to " + base + suffix);
            }
        }
    }

    std::vector<Verdict> tree =
        verdicts.empty() ? std::vector<Verdict>{} : collect_verdicts(verdicts);
    // The program's own end is the launcher's to tell; a mark left by any other process is of
    // one that was never checked (it ran exec into a program left alone, or is still running).
    for (Verdict &verdict : tree) {
        if (verdict.running && verdict.pid == pid && WIFSIGNALED(status)) {
            verdict.running = false;
            verdict.signal = WTERMSIG(status);
        }
    }
    tree.erase(std::remove_if(tree.begin(), tree.end(),
                              [](const Verdict &verdict) { return verdict.running; }),
               tree.end());
    size_t failed = count_failed(tree, &Verdict::failed);
    // The program's own failure stands; a tree whose last command succeeded still fails when a
    // process in it lost memory or misused it.
    bool fails_for_leaks =
        !resolved.report_only && failed > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (tree.size() > 1 || fails_for_leaks) {
        summarise(tree);
    }
    const char *reason = "lost memory";
    if (count_failed(tree, &Verdict::misused) > 0) {
        reason = count_failed(tree, &Verdict::lost_memory) > 0 ? "lost memory and memory errors"
                                                               : "memory errors";
    }
    if (sarif) {
        write_log(with_pid(*resolved.output, pid), arguments, root, status, std::move(tree));
    }
    if (WIFSIGNALED(status)) {
        die_of(WTERMSIG(status));
    }
    if (fails_for_leaks) {
        int code = resolved.exit_code.value_or(exit_code_from_environment());
        say("exit status " + std::to_string(code) + " for " + reason + " in " + processes(failed));
        return code;
    }
    return WEXITSTATUS(status);
}

int launch(int argc, char **argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    qv::launcher::Parsed parsed = qv::launcher::parse_command_line(args);
    if (!parsed.command) {
        say(parsed.error);
        return kUsageError;
    }
    switch (parsed.command->action) {
    case CommandLine::Action::help:
        std::fputs(qv::launcher::usage_text().c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case CommandLine::Action::version:
        std::fputs("qv " QV_INTERNAL_LAUNCHER_VERSION "\n", stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case CommandLine::Action::profile_diff:
        return qv::launcher::profile_diff(parsed.command->profile_diff[0],
                                          parsed.command->profile_diff[1]);
    case CommandLine::Action::run:
        break;
    }
    std::vector<std::string> arguments(argv, argv + argc);
    return run(*parsed.command, arguments);
}

} // namespace

int main(int argc, char **argv) {
    try {
        return launch(argc, argv);
    } catch (const std::bad_alloc &) {
        say("out of memory");
        return kLauncherFailed;
    }
}
