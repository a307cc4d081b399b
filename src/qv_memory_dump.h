/* One text line for a block header: source location, size, and optional hex and character
 * previews of the block's first bytes. Takes no lock and keeps no state; the header and its
 * block must stay alive during the call. Nothing is ever written outside the caller's buffer. */
#ifndef QV_MEMORY_DUMP_H
#define QV_MEMORY_DUMP_H

/* C before C99 has no bool of its own: these declarations then use the compiler's _Bool, which
 * GCC and clang accept there as an extension, and the header counts as a system header so that
 * -pedantic lets it pass. */
#if !defined(__cplusplus) && (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 199901L)
#pragma GCC system_header
#endif

#include <stdbool.h>
#include <stdint.h>

#include "qv_memory.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What is declared here is what the shared library exports; the rest of it is hidden. */
#pragma GCC visibility push(default)

/* False, writing nothing, when buffer_size is less than width. Otherwise true; with a buffer of
 * at least one byte the line is then min(width, buffer_size - 1) characters and a NUL. */
bool qv_memory_dump(char *buffer, int32_t buffer_size, const QvMemoryEntry *entry, int32_t bytes,
                    bool hex, bool ascii, int32_t width);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
