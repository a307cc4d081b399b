// Private header of qv, not installed.
// The report as SARIF 2.1.0 results, for the code-scanning services that read them: one result
// per lost group and per misuse, with the group's site as its location and its stack as its code
// flow. Each result is one line of JSON, appended whole to the process's results: in a launcher's
// tree a file of the launcher's directory, which the launcher wraps into one log for the tree;
// in a process that runs alone a file of its own, which the gate wraps into the log that
// QV_LEAKS_OUTPUT names at exit.
//
// Locking: none of its own. A result is built in memory of the platform's own and written with
// one write(2), so that the results of threads and processes never interleave; the results'
// descriptor is opened once per process, as the report's stream is.
#ifndef QV_INTERNAL_LEAKS_SARIF_HPP
#define QV_INTERNAL_LEAKS_SARIF_HPP

#include "leaks/report.hpp"
#include "manager/misuse.hpp"

namespace qv::detail {

// Whether this process writes SARIF results (QV_LEAKS_OUTPUT ends in `.sarif`).
bool sarif_wanted();

// Reads the source root once, at the gate's arming: the launcher's (its directory's `.root`), else
// the process's working directory. Artifact URIs are made relative to it.
void arm_sarif();

// The sink that turns the exit gate's groups into results.
PartsSink sarif_group_sink();

// A misuse as a result, with `headline` its message; its frames are named unless it was found
// under the manager lock.
void sarif_misuse(const MisuseEvent &event, const char *headline);

// The result of a gate that could not look at the live blocks.
void sarif_not_checked(const char *message);

// In a process that runs alone, writes the log that QV_LEAKS_OUTPUT names around the results so
// far; nothing in a launcher's tree. Said on standard error when the file cannot be written.
void sarif_write_log();

} // namespace qv::detail

#endif
