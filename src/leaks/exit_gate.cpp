// The exit gate: armed at the manager's first use from the settings, it runs among the last
// finalisers of the process, writes the report of what is still live to standard error and, with
// QV_LEAKS=fail, ends the process with the gate's status. Nothing calls it; the arming is the
// only way in. Locking: the report it makes takes the manager lock itself.
#include "leaks/exit_gate.hpp"

#include <atomic>
#include <cstdio>
#include <unistd.h>

#include "leaks/report.hpp"

namespace {

constexpr int kLeakExitStatus = 23;

// The exit gate, set once at first use and read at exit. The ignore list is the environment's
// own text, kept by reference: reading it costs no memory at first use, where nothing may be
// allocated (a replaced malloc would re-enter the first use).
enum class LeakGate { off, report, fail };
constinit std::atomic<LeakGate> leak_gate{LeakGate::off};
constinit std::atomic<const char *> leak_ignore_list{nullptr};

bool write_gate_line(const char *line) {
    std::fprintf(stderr, "qv: %s\n", line);
    return true;
}

// Runs among the last finalisers of the process (a destructor of the library's own image): after
// main has returned or exit was called, after every atexit handler and every destructor of a
// static object of the program, so that whatever those release is not reported. When it fails
// the exit, it flushes every stdio stream and ends the process at once with the gate's status;
// finalisers that would have run after it (those of shared libraries loaded before the program's
// own) do not run then.
[[gnu::destructor]] void leak_gate_at_exit() {
    LeakGate gate = leak_gate.load(std::memory_order_acquire);
    if (gate == LeakGate::off) {
        return;
    }
    // A manager without a mutex has linked nothing, so there is nothing to report.
    if (qv_memory_manager->mutex == nullptr) {
        return;
    }
    std::fflush(stdout);
    qv::detail::GateReport outcome = qv::detail::report_at_exit(
        leak_ignore_list.load(std::memory_order_relaxed), write_gate_line);
    bool leaked = outcome != qv::detail::GateReport::clean;
    bool reported = outcome != qv::detail::GateReport::failed;
    if (!reported) {
        // A gate that cannot look fails closed.
        std::fputs("qv: the live blocks could not be reported\n", stderr);
        leaked = true;
    }
    if (gate == LeakGate::fail && leaked) {
        std::fflush(nullptr);
        _exit(kLeakExitStatus);
    }
}

} // namespace

namespace qv::detail {

void arm_exit_gate(const Options &settings) {
    if (settings.leaks != LeakMode::off) {
        leak_ignore_list.store(settings.leaks_ignore, std::memory_order_relaxed);
        leak_gate.store(settings.leaks == LeakMode::fail ? LeakGate::fail : LeakGate::report,
                        std::memory_order_release);
    }
}

} // namespace qv::detail
