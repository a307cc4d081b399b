// The ends of processes that no finaliser sees, in libqv_preload.so: _exit and _Exit run the exit
// gate's check first, as a checker outside the process would check at the process's end, and the
// wait functions tell the gate of each child they reap, so that one that a signal ended is
// counted in a launcher's tree. Each then does what the C library's own function does (found with
// dlsym), and the program sees nothing else change: the statuses, the streams (_exit flushes
// none, nor does the check) and errno are its own. A thread that _exits from a signal's handler
// while it was inside the manager is not checked (the registry may be half changed).
//
// Locking: none of its own; the check takes the manager lock as the gate at exit does.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "leaks/exit_gate.hpp"
#include "replace/preload.hpp"

namespace {

// The C library's definition of `name`: looked up when the preload is loaded (see below), or at
// the first call that finds none (a race looks it up twice, alike).
template <class Function>
Function next(const char *name, std::atomic<void *> &slot) {
    void *function = slot.load(std::memory_order_relaxed);
    if (function == nullptr) {
        function = qv::detail::preload_lookup(name);
        slot.store(function, std::memory_order_relaxed);
    }
    return reinterpret_cast<Function>(function);
}

// The process ends as the C library's _exit ends it, with the one system call: no lookup, which a
// child forked from a threaded program could not make safely.
[[noreturn]] void end_process(int status) {
    if (!qv::detail::preload_reentered()) {
        qv::detail::check_at_quick_exit();
    }
    for (;;) {
        syscall(SYS_exit_group, status);
    }
}

// A child's end as the C library reported it, told to the gate; errno as the call left it.
void noted(pid_t pid, int status) {
    if (pid > 0) {
        int saved = errno;
        qv::detail::note_child_end(pid, status);
        errno = saved;
    }
}

std::atomic<void *> real_waitpid{nullptr};
std::atomic<void *> real_wait{nullptr};
std::atomic<void *> real_wait3{nullptr};
std::atomic<void *> real_wait4{nullptr};
std::atomic<void *> real_waitid{nullptr};

// Looked up while the process is whole: the first wait may come in a child forked from a threaded
// program, where the loader's lock may be held by a thread that did not come along.
[[gnu::constructor]] void look_up_the_c_library() {
    next<void *>("waitpid", real_waitpid);
    next<void *>("wait", real_wait);
    next<void *>("wait3", real_wait3);
    next<void *>("wait4", real_wait4);
    next<void *>("waitid", real_waitid);
}

} // namespace

// The C library's headers declare these with reserved parameter names of their own.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name,bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {

void _exit(int status) {
    end_process(status);
}

void _Exit(int status) noexcept {
    end_process(status);
}

pid_t waitpid(pid_t pid, int *status, int options) {
    int own = 0;
    int *into = status != nullptr ? status : &own;
    pid_t got = next<pid_t (*)(pid_t, int *, int)>("waitpid", real_waitpid)(pid, into, options);
    noted(got, *into);
    return got;
}

pid_t wait(int *status) {
    int own = 0;
    int *into = status != nullptr ? status : &own;
    pid_t got = next<pid_t (*)(int *)>("wait", real_wait)(into);
    noted(got, *into);
    return got;
}

pid_t wait3(int *status, int options, struct rusage *usage) noexcept {
    int own = 0;
    int *into = status != nullptr ? status : &own;
    pid_t got =
        next<pid_t (*)(int *, int, struct rusage *)>("wait3", real_wait3)(into, options, usage);
    noted(got, *into);
    return got;
}

pid_t wait4(pid_t pid, int *status, int options, struct rusage *usage) noexcept {
    int own = 0;
    int *into = status != nullptr ? status : &own;
    pid_t got = next<pid_t (*)(pid_t, int *, int, struct rusage *)>("wait4", real_wait4)(
        pid, into, options, usage);
    noted(got, *into);
    return got;
}

int waitid(idtype_t type, id_t id, siginfo_t *info, int options) {
    int got = next<int (*)(idtype_t, id_t, siginfo_t *, int)>("waitid", real_waitid)(type, id, info,
                                                                                     options);
    // A child that stays waitable (WNOWAIT) is noted when it is reaped.
    if (got == 0 && info != nullptr && (options & WNOWAIT) == 0 &&
        (info->si_code == CLD_KILLED || info->si_code == CLD_DUMPED)) {
        noted(info->si_pid, info->si_status & 0x7f); // a status that WIFSIGNALED reads so
    }
    return got;
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name,bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
