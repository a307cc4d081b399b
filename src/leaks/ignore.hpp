// Private header of qv, not installed.
// What a leak report leaves out: blocks named by a QV_LEAKS_IGNORE list, and at exit the blocks
// the C library made for itself and keeps until the process ends.
//
// Locking: none; the stack tests symbolise, so it must not be called under the manager lock.
#ifndef QV_INTERNAL_LEAKS_IGNORE_HPP
#define QV_INTERNAL_LEAKS_IGNORE_HPP

#include <cstdint>

#include "qv_memory.h"
#include "stacks/symbols.hpp"

namespace qv::detail {

// Whether a QV_LEAKS_IGNORE list (comma-separated texts, spaces around each trimmed, empty ones
// meaning nothing) names a block's file or func: one of its texts is part of either.
bool ignored_by(const char *list, const char *file, const char *func);

// The buffer of a standard stream (stdin, stdout, stderr): the C library's own, kept until exit.
bool standard_stream_buffer(const QvMemoryEntry &entry);

// The built-in ignore list: a stack of a block the C library made for its own use and keeps
// until exit by design. Its frames begin in the C library or its loader, and either leave them
// from one of the functions named in the list (stdio, locale, time zone, dynamic loading, name
// service, message catalogues, thread creation, exit registration) or never leave them (nor the
// C++ runtime) down to where the process or thread began.
bool c_library_stack(Symbolizer &symbolizer, void *const *frames, int32_t depth);

// Whether a QV_LEAKS_IGNORE list names the function of one of a block's recorded frames (the
// innermost first, inlined functions included).
bool frames_ignored_by(const char *list, Symbolizer &symbolizer, void *const *frames,
                       int32_t depth);

} // namespace qv::detail

#endif
