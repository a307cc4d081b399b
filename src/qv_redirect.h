/* Tracks the allocations of C code that is not edited: force-included into every C source of a
 * target (`-include qv/qv_redirect.h`, which the CMake function qv_track_allocations adds), it
 * turns each call of malloc, calloc, realloc, free, aligned_alloc, strdup and strndup into the
 * tracked form with the call site (file, function, line) of the call. Never included by qv's own
 * headers. Works from C90 on (a C90 source records no function name).
 *
 * What it cannot do:
 * - Only a call with parentheses is redirected. A function used as a value (`hooks.free_fn =
 *   free`, `&malloc`, a callback table holding `free`) is the platform's own function, and so is
 *   a call written `(malloc)(n)`.
 * - A struct member of one of these names that is called (`a->free(p)`, `ops.malloc(n)`) is
 *   rewritten too and fails to compile: write `(a->free)(p)`. A declaration or definition of a
 *   function of these names (an own strdup for old platforms) breaks the same way.
 * - C++ sources must not get it: `std::malloc` and the C++ library's own declarations would be
 *   rewritten. C++ code records call sites through qv_memory.hpp instead.
 * - The C library's headers are included here, before the source's first line, so feature-test
 *   macros that a source defines at its top (_GNU_SOURCE, _POSIX_C_SOURCE) come too late: define
 *   them for the whole target (`-D_GNU_SOURCE`) instead.
 *
 * Mixing the two allocators is safe in one direction only. qv's free and realloc accept blocks of
 * the platform's allocator (from a function used as a value, from getline, from libraries built
 * without this header): free hands them back, realloc adopts
 * them. The platform's free or realloc aborts on a qv block: a tracked block must never reach
 * them, so a callback table that releases blocks made by redirected calls must hold a function
 * that calls free() itself (`static void release(void *p) { free(p); }`) or
 * qv_memory_manager->free, not `free` as a value; a buffer handed to a library that will
 * release or grow it with the platform's functions must come from `(malloc)(n)`.
 */
#ifndef QV_REDIRECT_H
#define QV_REDIRECT_H

#ifdef __cplusplus
#error "qv_redirect.h is for C sources only; C++ records call sites through qv_memory.hpp"
#endif

/* Every header that declares a redirected function comes first: once the macros stand, a later
 * declaration of malloc or strdup would be rewritten into nonsense. */
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "qv_memory.h"
#include "qv_memory_debug.h"

#define malloc(size) QV_MALLOC(size)
#define calloc(count, size) QV_CALLOC(count, size)
#define realloc(block, size) QV_REALLOC(block, size)
#define free(block) QV_FREE(block)
#define aligned_alloc(alignment, size) QV_ALIGNED_ALLOC(alignment, size)
#define strdup(text) QV_STRDUP(text)
#define strndup(text, size) QV_STRNDUP(text, size)

#endif
