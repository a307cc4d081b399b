/* cJSON's allocations tracked by qv: hooks installed with cJSON_InitHooks.
 * Library: cjson/cJSON.h, pkg-config libcjson, package libcjson-dev.
 *
 *     #include <cjson/cJSON.h>
 *     #include <qv/hooks/cjson.h>
 *     qv_cjson_install();  // trees and printed texts are tracked from here on
 *
 * Header-only: qv gains no link dependency on cJSON. Every block is recorded at this header's
 * call site (func qv_cjson_malloc). The hooks are process-wide, as cJSON's are.
 *
 * Where cJSON's hook contract and qv's differ:
 * - cJSON takes only malloc and free: with hooks of its own it never resizes, and prints into a
 *   new block that it copies, so nothing depends on qv's realloc or on a size query.
 * - Trees parsed and texts printed before the install come from the platform's allocator;
 *   cJSON_Delete and cJSON_free release them after it all the same, since qv's free hands the
 *   platform's blocks back. The other way round does not hold: resetting the hooks
 *   (cJSON_InitHooks(NULL)) while qv's blocks are live makes cJSON hand them to the platform's
 *   free, which aborts. Release printed texts with cJSON_free, as cJSON asks.
 */
#ifndef QV_HOOKS_CJSON_H
#define QV_HOOKS_CJSON_H

/* The file every block of this hook records: the path a program includes, wherever the
 * headers are installed. */
#define QV_HOOKS_CJSON_FILE "qv/hooks/cjson.h"

#ifndef cJSON__h
#error "include cJSON.h (<cjson/cJSON.h> on Debian) before <qv/hooks/cjson.h>"
#endif

#include <stddef.h>

#include "../qv_memory.h"

#ifdef __cplusplus
extern "C" {
#endif

static inline void *qv_cjson_malloc(size_t size) {
    return (qv_memory_manager->malloc)(size, QV_HOOKS_CJSON_FILE, QV_FUNC, __LINE__);
}

static inline void qv_cjson_free(void *block) {
    QV_FREE(block);
}

static inline void qv_cjson_install(void) {
    cJSON_Hooks hooks;
    hooks.malloc_fn = qv_cjson_malloc;
    hooks.free_fn = qv_cjson_free;
    cJSON_InitHooks(&hooks);
}

#ifdef __cplusplus
}
#endif

#endif
