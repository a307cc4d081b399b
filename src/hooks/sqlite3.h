/* SQLite's allocations tracked by qv: an allocator installed with SQLITE_CONFIG_MALLOC.
 * Library: sqlite3.h, pkg-config sqlite3, package libsqlite3-dev.
 *
 *     #include <sqlite3.h>
 *     #include <qv/hooks/sqlite3.h>
 *     if (qv_sqlite3_install() != SQLITE_OK) { ... }  // before sqlite3_initialize or any use
 *
 * Header-only: qv gains no link dependency on SQLite. Every block is recorded at this header's
 * call sites (func qv_sqlite3_malloc or qv_sqlite3_realloc). SQLite takes an allocator only
 * while it is not initialised: install before its first use, or after sqlite3_shutdown. Thread
 * safe, as SQLite requires.
 *
 * Where SQLite's allocator contract and qv's differ:
 * - xSize is answered by qv_memory_size, which knows every tracked block's size exactly.
 * - xRealloc to size 0 (which SQLite never asks for) must be a no-op: the block is left alone and
 *   the answer is NULL, where qv's realloc would shrink it to an empty block.
 * - xRoundup rounds to 8 bytes, as SQLite's own allocator does; SQLite then asks for that size.
 * - Blocks that SQLite got before the install (kept across sqlite3_shutdown, such as a
 *   sqlite3_mprintf result) come from the allocator installed before, which is not the
 *   platform's: SQLite's default puts a size in front of each block. qv_sqlite3_install keeps
 *   that allocator, and every block that qv does not know as live goes to it: freed and sized by
 *   it, and moved into a tracked block when resized.
 */
#ifndef QV_HOOKS_SQLITE3_H
#define QV_HOOKS_SQLITE3_H

/* The file every block of this hook records: the path a program includes, wherever the
 * headers are installed. */
#define QV_HOOKS_SQLITE3_FILE "qv/hooks/sqlite3.h"

#include <sqlite3.h>
#include <stddef.h>
#include <string.h>

#include "../qv_memory.h"
#include "../qv_memory_debug.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The allocator SQLite had before qv's was installed from this translation unit. */
static inline sqlite3_mem_methods *qv_sqlite3_previous(void) {
    static sqlite3_mem_methods previous;
    return &previous;
}

/* A block that qv does not know as live and that an earlier allocator can take back. */
static inline int qv_sqlite3_foreign(void *block) {
    return block != NULL && qv_memory_size(block) < 0 && qv_sqlite3_previous()->xFree != NULL;
}

static inline void *qv_sqlite3_malloc(int size) {
    if (size <= 0) {
        return NULL;
    }
    return (qv_memory_manager->malloc)((size_t)size, QV_HOOKS_SQLITE3_FILE, QV_FUNC, __LINE__);
}

static inline void qv_sqlite3_free(void *block) {
    if (qv_sqlite3_foreign(block)) {
        qv_sqlite3_previous()->xFree(block);
        return;
    }
    QV_FREE(block);
}

/* NULL, the block unchanged, when it cannot be resized (and for size 0, by SQLite's contract). */
static inline void *qv_sqlite3_realloc(void *block, int size) {
    void *moved;
    int old_size;
    if (size <= 0) {
        return NULL;
    }
    if (!qv_sqlite3_foreign(block)) {
        return (qv_memory_manager->realloc)(block, (size_t)size, QV_HOOKS_SQLITE3_FILE, QV_FUNC,
                                            __LINE__);
    }
    moved = (qv_memory_manager->malloc)((size_t)size, QV_HOOKS_SQLITE3_FILE, QV_FUNC, __LINE__);
    if (moved != NULL) {
        old_size = qv_sqlite3_previous()->xSize(block);
        memcpy(moved, block, (size_t)(old_size < size ? old_size : size));
        qv_sqlite3_previous()->xFree(block);
    }
    return moved;
}

static inline int qv_sqlite3_size(void *block) {
    int64_t size;
    if (qv_sqlite3_foreign(block)) {
        return qv_sqlite3_previous()->xSize(block);
    }
    size = qv_memory_size(block);
    return size < 0 ? 0 : (int)size;
}

static inline int qv_sqlite3_roundup(int size) {
    return size > 0x7ffffff0 ? size : (size + 7) & ~7;
}

static inline int qv_sqlite3_init(void *data) {
    (void)data;
    return SQLITE_OK;
}

static inline void qv_sqlite3_shutdown(void *data) {
    (void)data;
}

/* SQLITE_OK once installed (also when it already was); SQLITE_MISUSE, changing nothing, while
 * SQLite is initialised. */
static inline int qv_sqlite3_install(void) {
    sqlite3_mem_methods methods;
    sqlite3_mem_methods current;
    int result = sqlite3_config(SQLITE_CONFIG_GETMALLOC, &current);
    if (result != SQLITE_OK) {
        return result;
    }
    if (current.xMalloc == qv_sqlite3_malloc) {
        return SQLITE_OK;
    }
    methods.xMalloc = qv_sqlite3_malloc;
    methods.xFree = qv_sqlite3_free;
    methods.xRealloc = qv_sqlite3_realloc;
    methods.xSize = qv_sqlite3_size;
    methods.xRoundup = qv_sqlite3_roundup;
    methods.xInit = qv_sqlite3_init;
    methods.xShutdown = qv_sqlite3_shutdown;
    methods.pAppData = NULL;
    result = sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
    if (result == SQLITE_OK) {
        *qv_sqlite3_previous() = current;
    }
    return result;
}

#ifdef __cplusplus
}
#endif

#endif
