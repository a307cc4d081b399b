/* zlib's allocations tracked by qv: the allocator of one stream.
 * Library: zlib.h, pkg-config zlib, package zlib1g-dev.
 *
 *     #include <zlib.h>
 *     #include <qv/hooks/zlib.h>
 *     z_stream stream = {0};
 *     qv_zlib_stream(&stream);  // then deflateInit / inflateInit as usual
 *
 * Header-only: qv gains no link dependency on zlib. Every block is recorded at this header's
 * call site (func qv_zlib_alloc). The gz* file functions allocate with the platform's malloc
 * inside zlib and are not reached by this hook.
 *
 * Where zlib's allocator contract and qv's differ:
 * - zalloc asks for items times size bytes: the product is taken in size_t, where two uInt
 *   factors cannot overflow, and the bytes are not zeroed (zlib's own allocator does not either).
 *   zlib neither resizes blocks nor asks their size.
 * - zlib wants zalloc and zfree set before deflateInit or inflateInit. A stream initialised
 *   before (its state from the platform's allocator) and given qv's functions afterwards still
 *   ends cleanly: qv's free hands the platform's blocks back.
 */
#ifndef QV_HOOKS_ZLIB_H
#define QV_HOOKS_ZLIB_H

/* The file every block of this hook records: the path a program includes, wherever the
 * headers are installed. */
#define QV_HOOKS_ZLIB_FILE "qv/hooks/zlib.h"

#include <stddef.h>
#include <zlib.h>

#include "../qv_memory.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Z_NULL when the block cannot be made; opaque is not used. */
static inline voidpf qv_zlib_alloc(voidpf opaque, uInt items, uInt size) {
    (void)opaque;
    return (qv_memory_manager->malloc)((size_t)items * (size_t)size, QV_HOOKS_ZLIB_FILE, QV_FUNC,
                                       __LINE__);
}

static inline void qv_zlib_free(voidpf opaque, voidpf block) {
    (void)opaque;
    QV_FREE(block);
}

/* Sets the stream's zalloc, zfree and opaque; nothing else of it is touched. */
static inline void qv_zlib_stream(z_stream *stream) {
    stream->zalloc = qv_zlib_alloc;
    stream->zfree = qv_zlib_free;
    stream->opaque = Z_NULL;
}

#ifdef __cplusplus
}
#endif

#endif
