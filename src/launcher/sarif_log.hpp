// The launcher's SARIF log: one run for the whole tree, around the results its processes left in
// the verdict directory (each a line of JSON, as the exit gate writes them), with the launcher's
// invocation and every checked process. Knows nothing of processes beyond what it is handed; no
// state, no locks.
#ifndef QV_INTERNAL_LAUNCHER_SARIF_LOG_HPP
#define QV_INTERNAL_LAUNCHER_SARIF_LOG_HPP

#include <string>
#include <vector>

namespace qv::launcher {

// One process of the tree as the log lists it.
struct LoggedProcess {
    long pid = 0;
    std::string program;
    std::string verdict; // "clean", "lost", "not checked", "killed by SIGSEGV"
    long long bytes = 0;
    long long blocks = 0;
    std::vector<std::string> results; // its results, in the order it wrote them
};

struct LoggedRun {
    std::vector<std::string> arguments; // the launcher's own, its name first
    std::string root;                   // the source root: the launcher's working directory
    int exit_code = 0;                  // the program's status, when it exited
    int signal = 0;                     // the signal that killed it, else 0
};

// Writes the log to `path` (made anew); false with `error` set when it cannot be written.
bool write_sarif_log(const std::string &path, const LoggedRun &run,
                     const std::vector<LoggedProcess> &processes, const char *version,
                     std::string *error);

} // namespace qv::launcher

#endif
