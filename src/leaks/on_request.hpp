// Private header of qv, not installed.
// The leak check of a running program on a signal or a timer (leaks/on_request.cpp), as the exit
// gate arms it at load and stops it before its own report.
//
// Locking: none of these may be called under the manager's lock.
#ifndef QV_INTERNAL_LEAKS_ON_REQUEST_HPP
#define QV_INTERNAL_LEAKS_ON_REQUEST_HPP

#include <cstddef>

namespace qv::detail {

// With QV_LEAKS_SIGNAL or QV_LEAKS_EVERY set, installs the signal's handler (unless the program
// has one already, which it keeps) and starts qv's checker thread. Once, at load.
void arm_checks_on_request();

// Waits (a few seconds at most) for a check under way to end and stops the checker thread; tells
// the program that put a handler of its own in place of qv's, if it has not been told. At exit,
// before the exit gate's report.
void stop_checks_on_request();

// Whether a check wrote to QV_LEAKS_OUTPUT's file: the exit gate then appends to it.
bool checks_wrote_output();

// QV_LEAKS_OUTPUT's path with every %p made the process id. False when it does not fit.
bool expand_output_path(const char *pattern, char *path, size_t size);

} // namespace qv::detail

#endif
