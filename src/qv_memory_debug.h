/* Finding leaks and misuse from inside the program: statistics, scopes over the registry, a
 * report of the live blocks grouped by call site, a check of every block's guard bytes on demand,
 * failure injection, fill patterns, a size query and tracked string copies.
 *
 * Everything here is built on the manager (qv_memory.h) and may be called from any thread. The
 * report callbacks run under the manager's lock, as the dump's do.
 */
#ifndef QV_MEMORY_DEBUG_H
#define QV_MEMORY_DEBUG_H

/* C before C99 has no bool of its own: these declarations then use the compiler's _Bool, which
 * GCC and clang accept there as an extension, and the header counts as a system header so that
 * -pedantic lets it pass. */
#if !defined(__cplusplus) && (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 199901L)
#pragma GCC system_header
#endif

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qv_memory.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What is declared here is what the shared library exports; the rest of it is hidden. */
#pragma GCC visibility push(default)

typedef struct QvMemoryStats {
    int64_t live_blocks; /* blocks in the registry now */
    int64_t live_bytes;  /* their caller sizes, added up */
    int64_t peak_blocks; /* the most live_blocks has been since load */
    int64_t peak_bytes;  /* the most live_bytes has been since load */
    int64_t links;       /* blocks linked since load: allocations, resizes, adoptions */
    int64_t unlinks;     /* blocks unlinked since load */
    int64_t failures; /* requests refused: every "can't allocate" / "can't reallocate..." report */
    int64_t misuses;  /* misuse reports: wrong family, already freed, damaged block */
} QvMemoryStats;

/* Fills `stats` with a consistent snapshot; false, leaving it untouched, when the manager's lock
 * cannot be taken. */
bool qv_memory_stats(QvMemoryStats *stats);

/* A scope covers the live blocks linked after it began. Its marker stands in the registry until
 * the scope ends; it is no block, and no walk, free or realloc touches it. */
typedef struct QvMemoryScope {
    QvMemoryEntry marker;
} QvMemoryScope;

bool qv_memory_scope_begin(QvMemoryScope *scope);
int64_t qv_memory_scope_count(const QvMemoryScope *scope);
bool qv_memory_scope_report(const QvMemoryScope *scope, QvMemoryLineCallback callback,
                            int32_t limit);
void qv_memory_scope_end(QvMemoryScope *scope);

/* Hands `callback` one line per call site of the live blocks, most bytes first, at most `limit`
 * of them (all when `limit <= 0`), then the total line. */
bool qv_memory_report(QvMemoryLineCallback callback, int32_t limit);

/* Reports every live block whose guard bytes are damaged; how many, or -1 on a lock failure. */
int32_t qv_memory_check(void);

/* The next `after` platform requests succeed, the `count` after them fail (every later one when
 * `count < 0`); qv_memory_fail(0, 0) ends it. */
void qv_memory_fail(int64_t after, int64_t count);

/* Fills new bytes with 0xCD and released ones with 0xDD while on. */
void qv_memory_set_fill(bool fill);

/* The caller size of a live tracked block; -1 for null, a marker, a released block or a block of
 * the platform's allocator. */
int64_t qv_memory_size(const void *block);

char *qv_memory_strdup(const char *text, const char *file, const char *func, int32_t line);
char *qv_memory_strndup(const char *text, size_t size, const char *file, const char *func,
                        int32_t line);

#define QV_STRDUP(text) (qv_memory_strdup((text), __FILE__, QV_FUNC, __LINE__))
#define QV_STRNDUP(text, size) (qv_memory_strndup((text), (size), __FILE__, QV_FUNC, __LINE__))

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
