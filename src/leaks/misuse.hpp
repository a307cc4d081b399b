// Private header of qv, not installed.
// The leak module's side of misuse: the sink that writes each event found while the program is
// being checked as one group of lines on the report's stream, the counts by kind, and the line
// the exit gate writes of them.
//
// Locking: none of its own. The sink runs on the thread that found the event, outside the
// manager lock (an event found under it is written with its frames' addresses only); each group
// goes out in as few writes as its length allows.
#ifndef QV_INTERNAL_LEAKS_MISUSE_HPP
#define QV_INTERNAL_LEAKS_MISUSE_HPP

#include <cstddef>
#include <cstdint>

namespace qv::detail {

// Turns the manager's checking on with this module's sink and the quarantine's room in bytes.
void arm_misuse_report(size_t quarantine_bytes);

class Line;

// The errors counted so far; when there is any, writes "N errors (K kind, ...)" on `line`, the
// kinds in a fixed order.
int64_t misuse_errors(Line &line);

// The descriptor of the report's stream: QV_LEAKS_OUTPUT's file, opened once per process (so
// that misuse written while the program runs and the exit's report share it), or standard error.
// Defined by the exit gate.
int report_stream();

// Whether this process opened the report's file already (a check on request then appends to it).
bool report_stream_opened();

} // namespace qv::detail

#endif
