/* libxml2's allocations tracked by qv: memory functions installed with xmlMemSetup.
 * Library: libxml/parser.h, pkg-config libxml-2.0, package libxml2-dev.
 *
 *     #include <libxml/parser.h>
 *     #include <qv/hooks/libxml2.h>
 *     if (qv_xml_install() != 0) { ... }  // best before xmlInitParser or any other use
 *
 * Header-only: qv gains no link dependency on libxml2. Every block is recorded at this header's
 * call sites (func qv_xml_malloc, qv_xml_realloc or qv_xml_strdup). The functions are
 * process-wide, as libxml2's are; xmlMallocAtomic gets qv_xml_malloc too. A few of libxml2's
 * own blocks (its mutexes, each thread's global state) come from the platform's malloc whatever
 * is installed, and are not seen.
 *
 * Where libxml2's hook contract and qv's differ:
 * - xmlRealloc(p, 0) frees p and answers NULL, as the C library's realloc does here, which is
 *   what libxml2 runs on otherwise; qv's realloc would keep an empty block.
 * - libxml2 asks no sizes.
 * - Blocks that libxml2 got before the install (documents, its dictionary and global state when
 *   it was used first) come from the platform's allocator; xmlFree, xmlFreeDoc and
 *   xmlCleanupParser release them after it all the same, and xmlRealloc adopts them, since qv's
 *   free and realloc take the platform's blocks. Functions installed with xmlMemSetup before
 *   qv's (another allocator than the platform's) must not have blocks left live.
 */
#ifndef QV_HOOKS_LIBXML2_H
#define QV_HOOKS_LIBXML2_H

/* The file every block of this hook records: the path a program includes, wherever the
 * headers are installed. */
#define QV_HOOKS_LIBXML2_FILE "qv/hooks/libxml2.h"

#include <libxml/xmlmemory.h>
#include <stddef.h>

#include "../qv_memory.h"
#include "../qv_memory_debug.h"

#ifdef __cplusplus
extern "C" {
#endif

static inline void *qv_xml_malloc(size_t size) {
    return (qv_memory_manager->malloc)(size, QV_HOOKS_LIBXML2_FILE, QV_FUNC, __LINE__);
}

/* NULL, the block unchanged, when it cannot be resized; NULL, the block released, for size 0. */
static inline void *qv_xml_realloc(void *block, size_t size) {
    if (size == 0 && block != NULL) {
        QV_FREE(block);
        return NULL;
    }
    return (qv_memory_manager->realloc)(block, size, QV_HOOKS_LIBXML2_FILE, QV_FUNC, __LINE__);
}

static inline void qv_xml_free(void *block) {
    QV_FREE(block);
}

static inline char *qv_xml_strdup(const char *text) {
    return qv_memory_strdup(text, QV_HOOKS_LIBXML2_FILE, QV_FUNC, __LINE__);
}

/* 0 once installed; -1, changing nothing, as xmlMemSetup answers. */
static inline int qv_xml_install(void) {
    return xmlMemSetup(qv_xml_free, qv_xml_malloc, qv_xml_realloc, qv_xml_strdup);
}

#ifdef __cplusplus
}
#endif

#endif
