// The leak check of a running program, on a signal (QV_LEAKS_SIGNAL) or every so often
// (QV_LEAKS_EVERY): armed by the exit gate's constructor when the library is loaded, it starts a
// thread of qv's own that waits for a request and runs each check there, never in the signal
// handler, which only posts a semaphore. Each check reports what is lost that no earlier report
// listed (report_leaks with only_new), to standard error or QV_LEAKS_OUTPUT, and with a profile
// kept also writes a profile of that moment, numbered as the check. A program that handles the
// signal itself keeps its handler and is told so on standard error. Requests that come while a
// check runs are answered by it. The thread blocks every signal, takes the manager's lock only
// through report_leaks (for as long as the exit gate's check holds it) and ends before the exit
// gate's report; a forked child has no thread unless it checks itself (QV_LEAKS_CHILDREN=1).
//
// Locking: `state_mutex` guards the thread's bookkeeping (started, busy, stopping); it is never
// held across a check or an allocation, and a forked child sets it up afresh.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include "leaks/misuse.hpp"
#include "leaks/on_request.hpp"
#include "leaks/report.hpp"
#include "leaks/wording.hpp"
#include "manager/internal.hpp"
#include "profile/tables.hpp"
#include "qv_memory_debug.h"
#include "support/options.hpp"
#include "support/spellings.hpp"

namespace {

using qv::detail::Options;

constinit sem_t wake{};
constinit std::atomic<bool> armed{false};
constinit int check_signal = 0;
constinit int64_t every_ms = 0;
constinit pid_t checking_pid = 0; // the process whose thread runs the checks
constinit timespec armed_at{};

pthread_mutex_t state_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t state_changed = PTHREAD_COND_INITIALIZER;
constinit bool busy = false;     // guarded by state_mutex
constinit bool stopping = false; // guarded by state_mutex
constinit pthread_t checker{};
constinit bool checker_running = false; // guarded by state_mutex

constinit int checks_made = 0;                   // by the checker thread alone
constinit std::atomic<bool> wrote_output{false}; // a check wrote to QV_LEAKS_OUTPUT's file
constinit std::atomic<bool> told_handled{false}; // the line about the program's handler is out
using Handler = void (*)(int);
constinit Handler installed_handler = nullptr; // ours, to tell it from the program's

// The handler: async-signal-safe, and leaves errno as the interrupted code had it.
void request_check(int) {
    int saved = errno;
    sem_post(&wake);
    errno = saved;
}

// The checker thread uses no stdio, whose locks the program's threads may hold.
void say(const char *line) {
    qv::detail::LineWriter(STDERR_FILENO).line(line);
}

// The program put a handler of its own in the place of qv's (or had one when qv was loaded): it
// keeps it, and is told once.
void tell_handled() {
    if (told_handled.exchange(true)) {
        return;
    }
    char name[32];
    qv::detail::name_of_signal(check_signal, name, sizeof name);
    qv::detail::ReportLine line;
    qv::detail::check_signal_taken_line(line, name);
    say(line.finish());
}

bool program_took_signal() {
    if (check_signal == 0 || told_handled.load()) {
        return false;
    }
    struct sigaction now {};
    return sigaction(check_signal, nullptr, &now) == 0 && now.sa_handler != installed_handler;
}

// Where a check's lines go: QV_LEAKS_OUTPUT's file, appended to after the first check of the
// process made it anew, or standard error.
int open_check_output() {
    const char *pattern = qv::detail::options().leaks_output;
    if (pattern == nullptr) {
        return STDERR_FILENO;
    }
    char path[4096];
    if (!qv::detail::expand_output_path(pattern, path, sizeof path)) {
        return STDERR_FILENO;
    }
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    bool keep = wrote_output.load() || qv::detail::report_stream_opened();
    int fd = open(path, flags | (keep ? 0 : O_TRUNC), 0644);
    if (fd < 0) {
        return STDERR_FILENO;
    }
    wrote_output.store(true);
    return fd;
}

// The report's line callback carries no user data; only the checker thread writes through it.
qv::detail::LineWriter *check_output = nullptr;

bool write_check_line(const char *line) {
    check_output->line(line);
    return true;
}

double seconds_since(const timespec &start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

void run_check(bool on_signal) {
    const Options &settings = qv::detail::options();
    int number = ++checks_made;
    char cause[48];
    if (on_signal) {
        qv::detail::name_of_signal(check_signal, cause, sizeof cause);
    } else {
        char every[24];
        if (every_ms % 60000 == 0) {
            std::snprintf(every, sizeof every, "%" PRId64 "m", every_ms / 60000);
        } else if (every_ms % 1000 == 0) {
            std::snprintf(every, sizeof every, "%" PRId64 "s", every_ms / 1000);
        } else {
            std::snprintf(every, sizeof every, "%" PRId64 "ms", every_ms);
        }
        std::snprintf(cause, sizeof cause, "every %s", every);
    }
    const int fd = open_check_output();
    {
        qv::detail::LineWriter output(fd);
        check_output = &output;
        qv::detail::ReportLine line;
        qv::detail::check_heading_line(line, number, cause, static_cast<int32_t>(getpid()),
                                       seconds_since(armed_at));
        output.line(line.finish());
        bool child = getpid() != checking_pid;
        qv::detail::LeakQuery query{
            true, settings.leaks_reachable, false, child, settings.leaks_ignore, false, true};
        qv::detail::LeakTotals totals{};
        if (!qv::detail::report_leaks(query, write_check_line, 0, &totals)) {
            qv::detail::gate_not_checked_line(line);
            output.line(line.finish());
        }
        check_output = nullptr;
    }
    if (fd != STDERR_FILENO) {
        close(fd);
    }
    // The heap as it is now, beside the final profile: BASE.N.*.
    const char *profile = settings.profile;
    if (profile != nullptr && qv::detail::profile_kept()) {
        char base[4096];
        int length = std::snprintf(base, sizeof base, "%s.%d", profile, number);
        if (length > 0 && static_cast<size_t>(length) < sizeof base) {
            qv::detail::ReportLine line;
            bool written = qv_memory_profile(base);
            qv::detail::check_profile_line(line, number, base,
                                           written ? nullptr : std::strerror(errno));
            say(line.finish());
        }
    }
}

// Waits for a request, the timer's next turn or, while the program might still put a handler of
// its own in qv's place, the next look at the signal's handler (once a second). True for a
// request or the timer, with `on_signal` saying which.
bool wait_for_turn(timespec *next_check, bool *on_signal) {
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec until{};
        bool timed = false;
        if (every_ms > 0) {
            until = *next_check;
            timed = true;
        }
        if (check_signal != 0 && !told_handled.load()) {
            timespec look{now.tv_sec + 1, now.tv_nsec};
            if (!timed || look.tv_sec < until.tv_sec ||
                (look.tv_sec == until.tv_sec && look.tv_nsec < until.tv_nsec)) {
                until = look;
            }
            timed = true;
        }
        int waited = timed ? sem_clockwait(&wake, CLOCK_MONOTONIC, &until) : sem_wait(&wake);
        if (program_took_signal()) {
            tell_handled();
        }
        if (waited == 0) {
            *on_signal = true;
            return true;
        }
        if (errno == ETIMEDOUT && every_ms > 0) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > next_check->tv_sec ||
                (now.tv_sec == next_check->tv_sec && now.tv_nsec >= next_check->tv_nsec)) {
                *on_signal = false;
                return true;
            }
        }
    }
}

void advance(timespec *next_check) {
    int64_t nanoseconds = next_check->tv_nsec + (every_ms % 1000) * 1000000;
    next_check->tv_sec += static_cast<time_t>(every_ms / 1000 + nanoseconds / 1000000000);
    next_check->tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    // A check that took longer than the period is not followed by a burst of late ones.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (next_check->tv_sec < now.tv_sec ||
        (next_check->tv_sec == now.tv_sec && next_check->tv_nsec < now.tv_nsec)) {
        *next_check = now;
        advance(next_check);
    }
}

void *checker_main(void *) {
    qv::detail::mark_own_thread();
    timespec next_check{};
    clock_gettime(CLOCK_MONOTONIC, &next_check);
    if (every_ms > 0) {
        advance(&next_check);
    }
    for (;;) {
        bool on_signal = false;
        bool turn = wait_for_turn(&next_check, &on_signal);
        pthread_mutex_lock(&state_mutex);
        if (stopping) {
            pthread_mutex_unlock(&state_mutex);
            return nullptr;
        }
        busy = true;
        pthread_mutex_unlock(&state_mutex);
        if (turn) {
            run_check(on_signal);
            if (!on_signal) {
                advance(&next_check);
            }
            // Requests that came while the check ran are answered by it.
            while (sem_trywait(&wake) == 0) {
            }
        }
        pthread_mutex_lock(&state_mutex);
        busy = false;
        pthread_cond_broadcast(&state_changed);
        bool stop = stopping;
        pthread_mutex_unlock(&state_mutex);
        if (stop) {
            return nullptr;
        }
    }
}

// The thread blocks every signal: the program's handlers never run on it, and a signal meant for
// the process goes to one of the program's threads.
void start_checker() {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    int made = pthread_create(&checker, &attributes, checker_main, nullptr);
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (made != 0) {
        say("no leak checks on request: qv's thread cannot be started");
        return;
    }
    pthread_setname_np(checker, "qv-check");
    checker_running = true;
}

// The child of a fork has no checker thread; one that checks itself gets its own.
void checker_after_fork_in_child() {
    if (!armed.load()) {
        return;
    }
    pthread_mutex_init(&state_mutex, nullptr);
    pthread_cond_init(&state_changed, nullptr);
    sem_init(&wake, 0, 0);
    busy = false;
    stopping = false;
    checker_running = false;
    checks_made = 0;
    clock_gettime(CLOCK_MONOTONIC, &armed_at);
    if (qv::detail::options().leaks_children) {
        start_checker();
    }
}

} // namespace

namespace qv::detail {

void arm_checks_on_request() {
    const Options &settings = options();
    if (settings.leaks_signal == 0 && settings.leaks_every == 0) {
        return;
    }
    check_signal = settings.leaks_signal;
    every_ms = settings.leaks_every;
    checking_pid = getpid();
    clock_gettime(CLOCK_MONOTONIC, &armed_at);
    if (sem_init(&wake, 0, 0) != 0) {
        return;
    }
    if (check_signal != 0) {
        struct sigaction before {};
        sigaction(check_signal, nullptr, &before);
        bool program_handles = (before.sa_flags & SA_SIGINFO) != 0 ||
                               (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN);
        if (program_handles) {
            tell_handled();
            check_signal = 0;
        } else {
            struct sigaction handler {};
            handler.sa_handler = request_check;
            handler.sa_flags = SA_RESTART;
            sigemptyset(&handler.sa_mask);
            installed_handler = request_check;
            sigaction(check_signal, &handler, nullptr);
        }
    }
    if (check_signal == 0 && every_ms == 0) {
        return;
    }
    armed.store(true);
    pthread_atfork(nullptr, nullptr, checker_after_fork_in_child);
    start_checker();
}

void stop_checks_on_request() {
    if (!armed.load()) {
        return;
    }
    if (program_took_signal()) {
        tell_handled();
    }
    pthread_mutex_lock(&state_mutex);
    if (!checker_running || pthread_equal(pthread_self(), checker) != 0) {
        pthread_mutex_unlock(&state_mutex);
        return;
    }
    stopping = true;
    sem_post(&wake);
    // A check under way ends before the exit gate's begins; one that takes longer than this is
    // left to the process's end.
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 10;
    while (busy) {
        if (pthread_cond_timedwait(&state_changed, &state_mutex, &until) == ETIMEDOUT) {
            break;
        }
    }
    pthread_mutex_unlock(&state_mutex);
}

bool checks_wrote_output() {
    return wrote_output.load();
}

} // namespace qv::detail
