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
#include <fcntl.h>
#include <new>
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

int run(const CommandLine &command) {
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
    std::vector<std::string> environment =
        environment_for(qv::launcher::settings_of(resolved), preload);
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
        say("cannot run '" + program[0] + "': " + std::strerror(exec_errno));
        return exec_errno == ENOENT ? kNotFound : kCannotExecute;
    }

    if (resolved.profile) {
        static constexpr std::array kSuffixes{
            ".peak.folded", ".allocations.folded", ".temporary.folded", ".leaked.folded", ".svg",
            ".txt"};
        std::string base = with_pid(*resolved.profile, pid);
        for (const char *suffix : kSuffixes) {
            if (written_since(base + suffix, start)) {
                say("profile written to " + base + suffix);
            }
        }
    }

    if (WIFSIGNALED(status)) {
        die_of(WTERMSIG(status));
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
    return run(*parsed.command);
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
