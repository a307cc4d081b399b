// Private header of qv, not installed.
// What a leak report leaves out: blocks named by a QV_LEAKS_IGNORE list, and the programs that
// QV_LEAKS_IGNORE and QV_LEAKS_ONLY leave unchecked.
//
// Locking: none; the frame test symbolises, so it must not be called under the manager lock.
#ifndef QV_INTERNAL_LEAKS_IGNORE_HPP
#define QV_INTERNAL_LEAKS_IGNORE_HPP

#include <cstdint>

#include "stacks/symbols.hpp"

namespace qv::detail {

// Whether a QV_LEAKS_IGNORE list (comma-separated texts, spaces around each trimmed, empty ones
// meaning nothing) names a block's file or func: one of its texts is part of either.
bool ignored_by(const char *list, const char *file, const char *func);

// Whether a program is left unchecked: a `program:PATTERN` text of the QV_LEAKS_IGNORE list
// `ignore` matches one of its `names` (its file names: as it was called, as it is on disk), or the
// QV_LEAKS_ONLY list `only` holds patterns and none of them matches. Patterns take `*` and `?`.
// Allocates nothing.
bool program_left_alone(const char *ignore, const char *only, const char *const *names, int count);

// Whether a QV_LEAKS_IGNORE list names the function of one of a block's recorded frames (the
// innermost first, inlined functions included), or its module by a `module:NAME` text.
bool frames_ignored_by(const char *list, Symbolizer &symbolizer, void *const *frames,
                       int32_t depth);

} // namespace qv::detail

#endif
