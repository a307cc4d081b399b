// Private header of qv, not installed.
// Writing the heap profile's files: the folded stacks of each measure, the text summary and the
// picture, from a copy of the tables that a source takes (profile/tables.hpp's copy_profile, or
// the leak module's copy with the live blocks told apart as lost or still reachable). The C
// interface's qv_memory_profile and the exit gate call these.
//
// Locking: called with no lock held; the source takes the manager's lock for its copy alone, and
// everything else runs after it is released, on the calling thread.
#ifndef QV_INTERNAL_PROFILE_WRITE_HPP
#define QV_INTERNAL_PROFILE_WRITE_HPP

#include "profile/tables.hpp"

namespace qv::detail {

// Takes the copy the files are written from. False when no copy could be had, with errno set.
using ProfileSource = bool (*)(ProfileCopy *copy);

// Told of each file as it is done: whether it was written, and if not, why.
using ProfileWritten = void (*)(const char *path, bool written, int error);

// Writes the files beside `path` ("%p" in it becoming the process id) from the copy `source`
// takes; `at_exit` says what the live blocks are in the files' words (what is left at exit, or
// what is live at that moment). False, with errno set, when a file could not be written (the
// others are written all the same) or no copy could be had.
bool write_profile(const char *path, ProfileSource source, bool at_exit, ProfileWritten written);

// Writes the profile to the QV_PROFILE path once, if it is kept, saying on standard error what
// could not be written; later calls do nothing. Runs at exit, outside the manager's lock, from
// the exit gate, which runs among the library's last finalisers.
void write_profile_at_exit(ProfileSource source);

} // namespace qv::detail

#endif
