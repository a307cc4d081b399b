// Private header of qv, not installed.
// What the preload asks of the exit gate about the ends of processes that run no finaliser: a
// process that ends by _exit is checked there, and one that a signal ends gets its verdict from
// the process that waits for it.
//
// Locking: the check takes the manager lock itself, as the gate at exit does; note_child_end
// takes none.
#ifndef QV_INTERNAL_LEAKS_EXIT_GATE_HPP
#define QV_INTERNAL_LEAKS_EXIT_GATE_HPP

#include <sys/types.h>

namespace qv::detail {

// The gate's check at _exit, for a process the gate is armed in (a forked child under
// QV_LEAKS_CHILDREN, not one made by vfork): the report and the verdict as at exit, with no
// stream flushed. When the check fails the process, it calls _exit with the gate's status (which
// comes back here and returns at once); otherwise it returns, and the caller ends the process as
// asked. Runs once per process.
void check_at_quick_exit();

// In a launcher's tree: a child that signal ended before its gate could run (its verdict is still
// the mark it left when armed) gets the verdict "killed" with that signal. Called with the status
// of every child reaped.
void note_child_end(pid_t pid, int status);

} // namespace qv::detail

#endif
