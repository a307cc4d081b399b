/* Tracks the allocations of C code that is not edited: force-included into every C source of a
 * target (`-include qv/qv_redirect.h`, which the CMake function qv_track_allocations adds), it
 * turns each call of malloc, calloc, realloc, reallocarray, free, aligned_alloc, strdup and
 * strndup into the tracked form with the call site (file, function, line) of the call, and
 * malloc_usable_size into one that knows tracked blocks. Never included by qv's own headers. Works
 * from C90 on (a C90 source records no function name).
 *
 * The redirected calls keep the C library's promises: realloc(p, 0) and reallocarray(p, 0, n)
 * release p and return null (the manager's own realloc keeps a 0-byte block instead);
 * reallocarray returns null with errno ENOMEM, leaving the block alone, when count * size does
 * not fit in size_t; malloc_usable_size of a tracked block is the size asked for (its guard lies
 * right behind), of a block of the platform's allocator what the platform says, of null 0.
 *
 * What it cannot do:
 * - Only a call with parentheses is redirected. A function used as a value (`hooks.free_fn =
 *   free`, `&malloc`, a callback table holding `free`) is the platform's own function, and so is
 *   a call written `(malloc)(n)`.
 * - A struct member of one of these names that is called (`a->free(p)`, `ops.malloc(n)`) is
 *   rewritten too and fails to compile: write `(a->free)(p)`. A declaration or definition of a
 *   function of these names (an own strdup or reallocarray for old platforms) breaks the same
 *   way: leave it out where the C library has the function.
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
#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "qv_memory.h"
#include "qv_memory_debug.h"

/* The C library's forms over the manager's slots. Inline, so that each source that does not call
 * one has nothing of it. */
static __inline__ void *qv_redirect_realloc(void *block, size_t size, const char *file,
                                            const char *func, int32_t line) {
    if (block != NULL && size == 0) {
        qv_memory_manager->free(block);
        return NULL;
    }
    return qv_memory_manager->realloc(block, size, file, func, line);
}

static __inline__ void *qv_redirect_reallocarray(void *block, size_t count, size_t size,
                                                 const char *file, const char *func, int32_t line) {
    if (size != 0 && count > (size_t)-1 / size) {
        errno = ENOMEM;
        return NULL;
    }
    return qv_redirect_realloc(block, count * size, file, func, line);
}

static __inline__ size_t qv_redirect_usable_size(void *block) {
    int64_t size = qv_memory_size(block);
    return size >= 0 ? (size_t)size : (malloc_usable_size)(block);
}

#define malloc(size) QV_MALLOC(size)
#define calloc(count, size) QV_CALLOC(count, size)
#define realloc(block, size) (qv_redirect_realloc((block), (size), __FILE__, QV_FUNC, __LINE__))
#define reallocarray(block, count, size)                                                           \
    (qv_redirect_reallocarray((block), (count), (size), __FILE__, QV_FUNC, __LINE__))
#define malloc_usable_size(block) (qv_redirect_usable_size(block))
#define free(block) QV_FREE(block)
#define aligned_alloc(alignment, size) QV_ALIGNED_ALLOC(alignment, size)
#define strdup(text) QV_STRDUP(text)
#define strndup(text, size) QV_STRNDUP(text, size)

#endif
