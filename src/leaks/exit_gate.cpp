// The exit gate: armed from the settings when the library is loaded (a constructor of its own
// image, which reads the settings table then), it runs among the last finalisers of the process
// that armed it (or of a forked child that asks for it), writes the report of the lost blocks
// and, with QV_LEAKS=fail, ends the process with the gate's status when something is lost. It
// also writes the heap profile at exit (QV_PROFILE), gate or no gate, reading the stacks from the
// same frame as the report, so that the profile's lost blocks are the report's.
// Nothing calls it; the manager's object refers to qv_internal_exit_gate_anchor, so that every
// static link of qv takes this object too.
// Locking: the report takes the manager lock itself, for its copy only; the gate writes with
// write(2), never stdio, since the program may have closed its streams by then.

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include "leaks/exit_gate.hpp"
#include "leaks/ignore.hpp"
#include "leaks/misuse.hpp"
#include "leaks/on_request.hpp"
#include "leaks/reachability.hpp"
#include "leaks/report.hpp"
#include "leaks/sarif.hpp"
#include "leaks/wording.hpp"
#include "manager/internal.hpp"
#include "manager/misuse.hpp"
#include "manager/platform.hpp"
#include "profile/write.hpp"
#include "stacks/capture.hpp"
#include "support/options.hpp"
#include "support/sanitizer.hpp"

namespace {

using qv::detail::LeakMode;
using qv::detail::Options;

// The gate, set once at first use and read at exit. A process forked from the one that armed it
// inherits the arming but is not that process.
enum class LeakGate { off, report, fail };
constinit std::atomic<LeakGate> leak_gate{LeakGate::off};
constinit pid_t armed_pid = 0;

// A duplicate of standard error taken when the gate was armed, above 2 and closed on exec, with
// what it referred to: programs close their standard streams in atexit handlers, before the gate.
constinit int saved_stderr = -1;
constinit dev_t saved_device = 0;
constinit ino_t saved_inode = 0;

// The gate's output while it writes: the report's line callback carries no user data, and the
// gate runs once.
qv::detail::LineWriter *gate_output = nullptr;

// The site of the report's first group, for the launcher's summary (its largest lost group:
// lost groups come first).
constinit char first_site[1024] = {};

bool write_gate_line(const char *line) {
    if (first_site[0] == '\0') {
        const char *site = qv::detail::site_in_group_line(line);
        if (site != nullptr) {
            std::snprintf(first_site, sizeof first_site, "%s", site);
        }
    }
    gate_output->line(line);
    return true;
}

// The names a program is matched by: as it was called (argv[0]'s file name) and as it lies on
// disk (a link such as cc names the compiler it leads to). Read when the gate is armed, before
// the program can change its argv.
constinit char called_name[256] = {};
constinit char disk_name[256] = {};

const char *file_name_of(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Copies as much of a name as fits, always terminated: a longer one is cut, not refused.
template <size_t N>
void copy_name(char (&to)[N], const char *from) {
    size_t length = strnlen(from, N - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

void read_program_names() {
    copy_name(called_name, program_invocation_short_name);
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) {
        path[length] = '\0';
        copy_name(disk_name, file_name_of(path));
    }
}

// Writes `text` as the verdict of process `pid` into the launcher's directory: beside its name,
// then renamed into it, so that the launcher never reads half a verdict. Nothing happens when the
// directory is gone (the launcher has finished).
void write_verdict(const char *directory, int pid, const char *text, size_t length) {
    char path[4200];
    char final_path[4200];
    int size = std::snprintf(final_path, sizeof final_path, "%s/%d", directory, pid);
    if (size < 0 || static_cast<size_t>(size) >= sizeof final_path ||
        std::snprintf(path, sizeof path, "%s/%d.part", directory, pid) != size + 5) {
        return;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    bool whole = qv::detail::write_all(fd, text, length);
    close(fd);
    if (!whole || rename(path, final_path) != 0) {
        unlink(path);
    }
}

// The program's name as a verdict carries it: no tab or newline in it.
void verdict_name(char (&name)[256]) {
    copy_name(name, called_name);
    for (char *c = name; *c != '\0'; ++c) {
        if (*c == '\t' || *c == '\n') {
            *c = ' ';
        }
    }
}

// This process's verdict, as one line the launcher reads: "qv-verdict 2", then the process id,
// its state (1 when memory was lost or could not be checked, 0 when none was, "running" while
// the process has not been checked yet, "killed N" for one that signal N ended before), the lost
// bytes and blocks, the misuse's count line (empty when there was none), the program's name and
// the first site, separated by tabs (the site, last, taken whole).
void leave_verdict(const char *directory, const char *state, const qv::detail::LeakTotals &totals,
                   const char *errors, const char *site) {
    char name[256];
    verdict_name(name);
    char text[2048];
    long long bytes = static_cast<long long>(totals.direct.bytes) + totals.indirect.bytes;
    long long blocks = static_cast<long long>(totals.direct.blocks) + totals.indirect.blocks;
    int length = std::snprintf(text, sizeof text, "qv-verdict 2\t%d\t%s\t%lld\t%lld\t%s\t%s\t%s\n",
                               getpid(), state, bytes, blocks, errors, name, site);
    if (length > 0 && static_cast<size_t>(length) < sizeof text) {
        write_verdict(directory, getpid(), text, static_cast<size_t>(length));
    }
}

// The mark of a process that is being checked, in place of its verdict until its gate leaves
// one: a process that a signal ends finds its verdict made by whoever waits for it
// (note_child_end). A program that replaces itself by exec leaves its mark to the next, which
// writes its own, or which, left alone, is not counted.
void leave_mark() {
    const char *directory = qv::detail::options().leaks_verdicts;
    if (directory != nullptr) {
        leave_verdict(directory, "running", qv::detail::LeakTotals{}, "", "");
    }
}

bool same_file(int fd, dev_t device, ino_t inode) {
    struct stat status {};
    return fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

// Standard error as the gate can still reach it: the duplicate while it refers to what it was
// made from, else descriptor 2 while it is open; -1 when both are gone.
int standard_error() {
    if (saved_stderr >= 0 && same_file(saved_stderr, saved_device, saved_inode)) {
        return saved_stderr;
    }
    return fcntl(STDERR_FILENO, F_GETFD) != -1 ? STDERR_FILENO : -1;
}

} // namespace

// QV_LEAKS_OUTPUT's path with every %p made the process id. False when it does not fit.
bool qv::detail::expand_output_path(const char *pattern, char *path, size_t size) {
    size_t used = 0;
    for (const char *c = pattern; *c != '\0'; ++c) {
        char pid[24];
        const char *part = c;
        size_t length = 1;
        if (c[0] == '%' && c[1] == 'p') {
            length = static_cast<size_t>(std::snprintf(pid, sizeof pid, "%d", getpid()));
            part = pid;
            ++c;
        }
        if (used + length >= size) {
            return false;
        }
        std::memcpy(path + used, part, length);
        used += length;
    }
    path[used] = '\0';
    return true;
}

namespace {

// Where the report goes: QV_LEAKS_OUTPUT's file (created or truncated, so that no report of an
// earlier run stays behind, or appended to after the checks on request; always written at its end,
// since a check on request writes to it through a descriptor of its own), or standard error, which
// also takes the line saying why a file could not be had. Sets `owned` when the caller must close
// the descriptor.
int report_descriptor(bool *owned) {
    const char *pattern = qv::detail::options().leaks_output;
    *owned = false;
    if (pattern == nullptr) {
        return standard_error();
    }
    char path[4096];
    int fd = -1;
    int error = ENAMETOOLONG;
    if (qv::detail::expand_output_path(pattern, path, sizeof path)) {
        int keep = qv::detail::checks_wrote_output() ? 0 : O_TRUNC;
        fd = open(path, O_WRONLY | O_CREAT | O_APPEND | keep | O_CLOEXEC, 0644);
        error = errno;
    }
    if (fd >= 0) {
        *owned = true;
        return fd;
    }
    int err = standard_error();
    qv::detail::ReportLine line;
    qv::detail::gate_output_refused_line(line, pattern, std::strerror(error));
    const char *text = line.finish();
    // A message that cannot be written changes nothing.
    static_cast<void>(qv::detail::write_all(err, text, std::strlen(text)));
    return err;
}

// The report's file, once opened by the process that opened it: misuse written while the program
// runs and the report at exit go to the same file, which is truncated once only.
constinit std::atomic<int> stream_fd{-1};
constinit std::atomic<pid_t> stream_pid{0};
constinit std::atomic<bool> stream_opening{false};

} // namespace

bool qv::detail::report_stream_opened() {
    return stream_pid.load(std::memory_order_acquire) == getpid();
}

int qv::detail::report_stream() {
    const pid_t pid = getpid();
    for (;;) {
        if (stream_pid.load(std::memory_order_acquire) == pid) {
            return stream_fd.load(std::memory_order_relaxed);
        }
        if (!stream_opening.exchange(true, std::memory_order_acquire)) {
            break;
        }
        sched_yield(); // another thread opens it
    }
    if (stream_pid.load(std::memory_order_acquire) != pid) {
        bool owned = false;
        int fd = report_descriptor(&owned);
        if (!owned) {
            // Standard error is looked up afresh each time: the program may close it.
            stream_opening.store(false, std::memory_order_release);
            return fd;
        }
        stream_fd.store(fd, std::memory_order_relaxed);
        stream_pid.store(pid, std::memory_order_release);
    }
    stream_opening.store(false, std::memory_order_release);
    return stream_fd.load(std::memory_order_relaxed);
}

namespace {

// The C library's and the loader's own code, as the loader lists them (their executable
// segments).
struct CodeRanges {
    uintptr_t begin[8];
    uintptr_t end[8];
    int count;
};

bool is_system_module(const char *path) {
    const char *name = path != nullptr ? std::strrchr(path, '/') : nullptr;
    return name != nullptr &&
           (std::strncmp(name, "/libc.so", 8) == 0 || std::strncmp(name, "/ld-linux", 9) == 0);
}

int find_system_code(dl_phdr_info *info, size_t, void *data) {
    auto *ranges = static_cast<CodeRanges *>(data);
    if (!is_system_module(info->dlpi_name)) {
        return 0;
    }
    for (ElfW(Half) i = 0; i < info->dlpi_phnum && ranges->count < 8; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0) {
            ranges->begin[ranges->count] = info->dlpi_addr + segment.p_vaddr;
            ranges->end[ranges->count] = info->dlpi_addr + segment.p_vaddr + segment.p_memsz;
            ++ranges->count;
        }
    }
    return 0;
}

constinit CodeRanges system_code{};

bool in_system_code(uintptr_t code) {
    for (int i = 0; i < system_code.count; ++i) {
        if (code >= system_code.begin[i] && code < system_code.end[i]) {
            return true;
        }
    }
    return false;
}

// The first frame outwards from the gate that is neither qv's, the loader's nor the C library's:
// the program's frame that called exit, or, after a return from main, the frame that starts the
// program. The exit handlers' frames below it (the C library's, the loader's finalisers, qv's own)
// reuse the stack of the program's calls that returned, whose dead pointers would keep lost
// blocks reachable; the program's live frames are all above it.
bool program_frame(uintptr_t code) {
    return !in_system_code(code) && !qv::detail::in_qv_code(code);
}

// 0, reading the whole stack from the check up, where the frame cannot be found.
uintptr_t exit_handlers_frame() {
    if (system_code.count == 0) {
        dl_iterate_phdr(find_system_code, &system_code);
    }
    return system_code.count == 0 ? 0 : qv::detail::frame_stack_pointer(program_frame);
}

// A stack of the gate's own, mapped for the exit: the program may exit on a thread's small stack,
// a coroutine's or a signal handler's alternate stack, and the report needs more than those hold
// (its buffers, the check's work, libdw naming frames). The kernel commits only the pages used.
// The sanitizers and valgrind, whose runtimes follow the stack pointer, are told of the switch.
// Under DRD the gate stays on the caller's stack: after a switch there and back, however told,
// DRD fails an assertion of its own at the process's end.
class GateStack {
  public:
    GateStack() {
        if (qv::detail::running_under_drd()) {
            return;
        }
        void *memory = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (memory == MAP_FAILED) {
            return;
        }
        mprotect(memory, kGuard, PROT_NONE); // an overflow faults rather than writing below
        memory_ = static_cast<char *>(memory);
    }
    ~GateStack() {
        if (memory_ != nullptr) {
            munmap(memory_, kBytes);
        }
    }
    GateStack(const GateStack &) = delete;
    GateStack &operator=(const GateStack &) = delete;

    // Runs `body` on this stack and comes back; on the caller's stack when none could be had.
    void run(void (*body)()) {
        if (memory_ == nullptr || getcontext(&there) != 0) {
            body();
            return;
        }
        there.uc_stack.ss_sp = memory_ + kGuard;
        there.uc_stack.ss_size = kBytes - kGuard;
        there.uc_link = &back;
        body_ = body;
        makecontext(&there, enter, 0);
        switch_ = qv::detail::StackSwitch(memory_ + kGuard, kBytes - kGuard);
        switch_.begin();
        int switched = qv::detail::StackSwitch::swap_function()(&back, &there);
        switch_.back();
        if (switched != 0) {
            body();
        }
    }

  private:
    static void enter() {
        switch_.entered();
        body_();
        switch_.leaving();
    }

    static constexpr size_t kBytes = size_t{8} << 20;
    static constexpr size_t kGuard = 4096;
    // Static, not on the caller's small stack; the gate runs once in a process.
    static inline ucontext_t back{};
    static inline ucontext_t there{};
    static inline void (*body_)() = nullptr;
    static inline qv::detail::StackSwitch switch_{nullptr, 0};

    char *memory_ = nullptr;
};

// What the walk to the program's frame needs first, done on the gate's stack: the loader's list of
// the C library's code, and the unwinder opened (dlopen, on the first walk).
void prepare_walk() {
    if (system_code.count == 0) {
        dl_iterate_phdr(find_system_code, &system_code);
    }
    qv::detail::frame_stack_pointer([](uintptr_t) { return false; });
}

LeakGate running_gate = LeakGate::off; // the gate being run, for report_at_exit
bool running_quick = false;            // run from _exit: no stdio stream may be flushed

// The process whose gate has run (each process's gate runs once, at exit or at _exit), and the
// forked child that the manager's fork handler marked: a child made by vfork, which shares its
// parent's memory and runs no fork handler, is never taken for one.
constinit std::atomic<pid_t> gate_ran_in{0};
constinit pid_t forked_pid = 0;

// The report and, when it fails the exit, the end of the process: on the gate's stack.
void report_at_exit() {
    const LeakGate gate = running_gate;
    const Options &settings = qv::detail::options();
    const bool child = getpid() != armed_pid;
    if (!running_quick) {
        std::fflush(stdout);
    }
    qv::detail::check_misuse_at_exit();
    qv::detail::ReportLine errors_line;
    const int64_t errors = qv::detail::misuse_errors(errors_line);
    const char *errors_text = errors > 0 ? errors_line.finish() : ""; // for the report and verdict
    int fd = qv::detail::report_stream();
    bool lost = true;
    bool checked = false;
    bool failing = false;
    qv::detail::LeakTotals totals{};
    {
        qv::detail::LineWriter output(fd);
        qv::detail::ReportLine line;
        gate_output = &output;
        if (errors > 0) {
            output.line(errors_text);
        }
        qv::detail::LeakQuery query{
            true, settings.leaks_reachable, true, child, settings.leaks_ignore, true, false};
        const qv::detail::PartsSink parts = qv::detail::sarif_group_sink();
        if (qv::detail::report_leaks(query, write_gate_line, 0, &totals,
                                     qv::detail::sarif_wanted() ? &parts : nullptr)) {
            checked = true;
            lost = totals.direct.blocks + totals.indirect.blocks > 0;
        } else {
            // A gate that cannot look fails closed.
            qv::detail::gate_not_checked_line(line);
            const char *text = line.finish();
            output.line(text);
            if (qv::detail::sarif_wanted()) {
                qv::detail::sarif_not_checked(text);
            }
        }
        failing = gate == LeakGate::fail && (lost || errors > 0);
        if (failing) {
            qv::detail::gate_status_line(line, settings.leaks_exit_code, lost, errors > 0);
            output.line(line.finish());
        }
        gate_output = nullptr;
    }
    // The report's file stays open: finalisers after this one may still write misuse to it.
    if (settings.leaks_verdicts != nullptr) {
        leave_verdict(settings.leaks_verdicts, lost ? "1" : "0", totals, errors_text,
                      checked ? first_site : "the live blocks could not be checked");
    }
    qv::detail::sarif_write_log();
    // The profile's live blocks are told apart on this stack and from the program's frame, as the
    // report's were; before a failing exit, since the finalisers after this one will not run. An
    // _exit runs no finaliser and flushes no stream, and writes no profile either.
    if (!running_quick) {
        qv::detail::write_profile_at_exit(qv::detail::copy_profile_with_reach);
    }
    if (failing) {
        if (!running_quick) {
            std::fflush(nullptr);
        }
        _exit(settings.leaks_exit_code); // under the preload its _exit, which lets it through
    }
}

// Runs among the last finalisers of the process (a destructor of the library's own image): after
// main has returned or exit was called, after every atexit handler and every destructor of a
// static object of the program, so that whatever those release is not reported. When it fails
// the exit, it flushes every stdio stream and ends the process at once with the gate's status;
// finalisers that would have run after it (those of shared libraries loaded before the program's
// own) do not run then. A shared libqv.so is never unloaded before (it is linked not to be), so
// this runs at process exit only. The report runs on a stack of the gate's own (GateStack).
// Under the preload with no gate armed, misuse is still checked: the errors are counted in one line
// at exit, which fails nothing.
void count_errors_at_exit() {
    if (!qv::detail::misuse_checked()) {
        return;
    }
    qv::detail::check_misuse_at_exit();
    qv::detail::ReportLine errors;
    if (qv::detail::misuse_errors(errors) > 0) {
        qv::detail::LineWriter output(qv::detail::report_stream(), qv::detail::kGatePrefix);
        output.line(errors.finish());
    }
    qv::detail::sarif_write_log();
}

// The profile at exit, when no report is made: its live blocks told apart as a report would.
void profile_at_exit() {
    qv::detail::write_profile_at_exit(qv::detail::copy_profile_with_reach);
}

// The gate, once per process: `quick` when the process ends by _exit, which runs no finaliser
// and flushes no stream (a forked child's buffers are its parent's too).
void run_gate(bool quick) {
    const pid_t pid = getpid();
    LeakGate gate = leak_gate.load(std::memory_order_acquire);
    const Options &settings = qv::detail::options();
    // Nothing is changed before this: a child made by vfork shares its parent's memory.
    bool child = pid != armed_pid;
    if (gate != LeakGate::off && child && (!settings.leaks_children || pid != forked_pid)) {
        return;
    }
    if ((gate == LeakGate::off && quick) || gate_ran_in.exchange(pid) == pid) {
        return;
    }
    qv::detail::stop_checks_on_request();
    if (gate == LeakGate::off) {
        count_errors_at_exit();
    }
    // A manager without a mutex has linked nothing, so there is nothing to report.
    if (!qv::detail::registry_available()) {
        return;
    }
    bool report = gate != LeakGate::off && (!child || settings.leaks_children);
    if (!report && settings.profile == nullptr) {
        return;
    }
    // The report's and the profile's own allocations (the symboliser's above all) are none of
    // the program's: a profile written after the report would count them.
    qv::detail::mark_own_thread(true);
    GateStack stack;
    stack.run(prepare_walk);
    // The walk itself on the program's stack, which it reads; without the program's frame, the
    // stack is read from the gate's frame up.
    const uintptr_t program = exit_handlers_frame();
    qv::detail::set_checking_stack_start(
        program != 0 ? program : reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    running_gate = gate;
    running_quick = quick;
    stack.run(report ? report_at_exit : profile_at_exit);
    qv::detail::set_checking_stack_start(0);
    qv::detail::mark_own_thread(false);
}

[[gnu::destructor]] void leak_gate_at_exit() {
    run_gate(false);
}

// In a forked child that checks itself: what it inherited is not its own.
void mark_child_at_fork() {
    qv::detail::mark_fork_point();
}

// In every child of fork(), whether or not the manager was used before it (its own handlers are
// registered at its first use): the child is one the gate checks, and is marked as being checked.
void note_forked_child() {
    forked_pid = getpid();
    leave_mark();
}

} // namespace

// Nothing calls the gate: a static link keeps this object through the manager object's reference
// to this symbol (qv_memory.cpp), which every program that uses qv links.
extern "C" {
[[gnu::used, gnu::visibility("hidden")]] extern const char qv_internal_exit_gate_anchor = 0;
}

namespace {

// Arms the gate when the settings ask for it, at load: the duplicate of standard error must be
// taken before the program can close it, and a process forked later is never the one that armed
// it. Reading the settings allocates nothing and takes no lock.
[[gnu::constructor]] void arm_exit_gate() {
    qv::detail::read_options();
    qv::detail::arm_checks_on_request();
    const Options &settings = qv::detail::options();
    // A program is checked for misuse under the preload (or a linked replacement of malloc) and
    // whenever leaks are.
    if (settings.leaks != LeakMode::off || qv::detail::c_library::malloc_replaced()) {
        qv::detail::arm_misuse_report(static_cast<size_t>(settings.quarantine));
    }
    qv::detail::arm_sarif();
    if (settings.leaks == LeakMode::off) {
        return;
    }
    read_program_names();
    const char *names[] = {called_name, disk_name};
    if (qv::detail::program_left_alone(settings.leaks_ignore, settings.leaks_only, names, 2)) {
        return;
    }
    armed_pid = getpid();
    saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    struct stat status {};
    if (saved_stderr >= 0 && fstat(saved_stderr, &status) == 0) {
        saved_device = status.st_dev;
        saved_inode = status.st_ino;
    } else if (saved_stderr >= 0) {
        close(saved_stderr);
        saved_stderr = -1;
    }
    // Run by the manager's own fork handler in the child, once its mutex is set up afresh.
    if (settings.leaks_children) {
        qv::detail::reset_in_fork_child(mark_child_at_fork);
        pthread_atfork(nullptr, nullptr, note_forked_child);
    }
    leave_mark();
    leak_gate.store(settings.leaks == LeakMode::fail ? LeakGate::fail : LeakGate::report,
                    std::memory_order_release);
}

} // namespace

void qv::detail::check_at_quick_exit() {
    run_gate(true);
}

void qv::detail::note_child_end(pid_t pid, int status) {
    const char *directory = options().leaks_verdicts;
    if (directory == nullptr || pid <= 0 || !WIFSIGNALED(status)) {
        return;
    }
    char path[4200];
    int length = std::snprintf(path, sizeof path, "%s/%d", directory, pid);
    int fd = length > 0 && static_cast<size_t>(length) < sizeof path
                 ? open(path, O_RDONLY | O_CLOEXEC)
                 : -1;
    if (fd < 0) {
        return;
    }
    char text[1600];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    text[got > 0 ? got : 0] = '\0';
    // Only a mark becomes a verdict here: a process that was checked has said so itself.
    char head[64];
    int head_length = std::snprintf(head, sizeof head, "qv-verdict 2\t%d\trunning\t0\t0\t\t", pid);
    if (head_length <= 0 || std::strncmp(text, head, static_cast<size_t>(head_length)) != 0) {
        return;
    }
    const char *name = text + head_length;
    const char *end = std::strchr(name, '\t');
    if (end == nullptr) {
        return;
    }
    char verdict[1600];
    length = std::snprintf(verdict, sizeof verdict, "qv-verdict 2\t%d\tkilled %d\t0\t0\t\t%.*s\t\n",
                           pid, WTERMSIG(status), static_cast<int>(end - name), name);
    if (length > 0 && static_cast<size_t>(length) < sizeof verdict) {
        write_verdict(directory, pid, verdict, static_cast<size_t>(length));
    }
}
