/* Finding leaks and misuse from inside the program: statistics, scopes over the registry, a
 * report of the live blocks grouped by call site, a check of every block's guard bytes on demand,
 * failure injection, fill patterns, a size query and tracked string copies.
 *
 * The exit gate needs no call: with QV_LEAKS=report in the environment when the library is
 * loaded (when the program starts, for a library linked or preloaded), the report of the lost
 * blocks (as qv_memory_leaks finds them) is written to standard error at normal process exit, each
 * line prefixed "qv: ", when anything is lost; with QV_LEAKS=fail the exit status then becomes 23
 * (QV_LEAKS_EXITCODE=N chooses another), and the last line says "qv: exit status 23 for lost
 * memory". QV_LEAKS_REACHABLE=1 lists the still reachable blocks too. QV_LEAKS_IGNORE holds
 * comma-separated texts: blocks whose file or func, or the function of one of whose recorded
 * frames, contains one of them are neither reported nor fail the exit. QV_LEAKS_OUTPUT=FILE writes
 * the report to FILE instead (created or truncated, mode 0644; %p in the name becomes the process
 * id).
 *
 * The gate writes to a duplicate of standard error taken when it is armed, so a program that closes
 * its standard streams before exit still gets its report (on descriptor 2 if the duplicate is
 * gone too; with neither, nothing is written, and the status is the gate's all the same). It
 * runs in the process that armed it: a forked child is checked only with QV_LEAKS_CHILDREN=1,
 * and then for the blocks it linked itself after the fork; a program started by exec arms its own
 * gate. A shared libqv.so stays loaded once loaded, so the gate never runs at a dlclose.
 *
 * Everything here is built on the manager (qv_memory.h) and may be called from any thread. The
 * reports copy what they need of the blocks under the manager's lock and call their callbacks
 * after letting it go, so a callback may allocate and release freely; the dump's callbacks and
 * the error listener of qv_memory_check run under the lock.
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
 * the scope ends: an entry marked deleted, with no bytes and func "qv_memory_scope". It is no
 * block: no walk shows it, no freeif releases it, and free or realloc of its address (its data)
 * leaves it alone. A scope must end before its memory is reused.
 *
 * _begin links the marker at the end of the registry, whatever the scope's memory held before
 * (it must not be a scope begun and not ended); false, linking nothing, when `scope` is null or
 * the manager's lock cannot be taken. _count gives how many live blocks stand behind the marker,
 * -1 when the scope's begin failed, it has ended or the lock cannot be taken. _report reports
 * those blocks as qv_memory_report does. _end unlinks the marker (even when the lock cannot be
 * taken, since the scope's memory is about to be reused); a scope whose begin failed, or that has
 * ended, is left alone. */
typedef struct QvMemoryScope {
    QvMemoryEntry marker;
} QvMemoryScope;

bool qv_memory_scope_begin(QvMemoryScope *scope);
int64_t qv_memory_scope_count(const QvMemoryScope *scope);
bool qv_memory_scope_report(const QvMemoryScope *scope, QvMemoryLineCallback callback,
                            int32_t limit);
void qv_memory_scope_end(QvMemoryScope *scope);

/* Groups the live blocks by call site (file text, line, func text) and hands `callback` one line
 * per group, most bytes first (ties: more blocks, then the group whose first block was linked
 * first), at most `limit` of them (all when `limit <= 0`), then one total line over all groups:
 *
 *   120 bytes in 3 blocks at src/parse.c:12 [func=parse]
 *   5 bytes in 1 block at a.c:9 [func=main]
 *   125 bytes in 4 blocks in all
 *
 * With call stacks recorded (qv_memory_set_stacks), blocks group by site and stack, and each
 * group's line is followed by one line per frame of its stack, the site's own frame left out:
 *
 *   172 bytes in 1 block at cJSON.c:1262 [func=print]
 *       #0 cJSON_Print cJSON.c:1304
 *       #1 create_monitor tests/readme_examples.c:158
 *
 * Frames below main that only start the process are left out. A null file or func reads "??"; a
 * line is cut at 4095 characters. The lines describe the moment the report copied the registry
 * under the manager's lock; the callback runs after the lock is let go, and stops the report by
 * answering false; blocks it allocates are not reported. False, calling nothing, when `callback`
 * is null, the lock cannot be taken or the platform refuses the memory for the copy (which never
 * comes from tracked blocks). */
bool qv_memory_report(QvMemoryLineCallback callback, int32_t limit);

/* Flags of qv_memory_leaks: which blocks get group lines. */
enum { QV_LEAKS_LOST = 1, QV_LEAKS_REACHABLE = 2 };
/* With qv_memory_leaks: report only what was not in the last report. */
enum { QV_LEAKS_NEW = 4 };

/* Classifies the live blocks by reachability from the program's roots (writable segments of the
 * loaded modules, the stacks, registers and thread-local storage of the threads that allocated):
 * a block no root reaches, directly or through reachable blocks, is lost; a lost block that only
 * other lost blocks point to is indirectly lost, the rest directly lost. Groups the blocks the
 * flags list by site, stack and kind, as qv_memory_report does, and hands `callback` (when not
 * null) at most `limit` group lines (all when `limit <= 0`), each with its frames, then one
 * total line over every live block:
 *
 *   6 bytes in 1 block directly lost at f.c:12 [func=x]
 *   2 bytes in 1 block indirectly lost at f.c:14 [func=x]
 *   9 bytes in 3 blocks still reachable at g.c:3 [func=init]      (with QV_LEAKS_REACHABLE)
 *   8 bytes in 2 blocks lost in all (6 directly, 2 indirectly); 9 bytes in 3 blocks still reachable
 *
 * Lost groups come before still reachable ones, each most bytes first. The callback runs after
 * the manager's lock is let go. True when nothing is lost; false when something is, or when the
 * check could not be made (flags other than these two, errno EINVAL; the lock or the memory for
 * the copy cannot be had), calling nothing then. QV_LEAKS_IGNORE and the C library's own blocks
 * are left out by the exit gate only.
 *
 * Each call remembers the blocks whose group lines it handed out, as lost or as still reachable,
 * for as long as they stay live. With QV_LEAKS_NEW, a block an earlier call (or a check on a
 * signal or a timer, QV_LEAKS_SIGNAL and QV_LEAKS_EVERY, see docs/leaks.md) listed as what it
 * is now gets no line: the group lines name what is new since, and the total line begins with it,
 * "N bytes in M blocks newly lost; " (and, with QV_LEAKS_REACHABLE, "..., R bytes in K blocks
 * newly reachable; "); the call is then true when nothing is newly lost. A block that moves (a
 * realloc that moves it) counts as a new one. The exit gate's report is unchanged by all this. */
bool qv_memory_leaks(QvMemoryLineCallback callback, int32_t limit, int flags);

/* Reports every live block whose guard bytes are damaged ("damaged block (written past its end)"
 * to the error listener, with the block's header, under the manager's lock) and returns how many
 * it found; -1, reporting nothing, when the lock cannot be taken. */
int32_t qv_memory_check(void);

/* The next `after` platform requests of the manager succeed, the `count` after them fail as if
 * the platform had refused them (the same report, result and errno), then requests succeed again;
 * `count < 0` fails every later request; qv_memory_fail(0, 0) ends it. One process-wide count of
 * requests, safe from any thread. */
void qv_memory_fail(int64_t after, int64_t count);

/* While on, the new bytes of malloc, aligned_alloc and the grown part of a realloc are filled with
 * 0xCD, and a released block's bytes with 0xDD before the platform gets them back (calloc still
 * zeroes). Off by default, or on from first use with QV_FILL=1 in the environment. */
void qv_memory_set_fill(bool fill);

/* The caller size of a live tracked block; -1 for null, a marker, a released block or a block of
 * the platform's allocator. */
int64_t qv_memory_size(const void *block);

/* Tracked copies of `text` (of at most `size` characters for strndup), recording the call site;
 * null when `text` is null (errno EINVAL, nothing reported, since nothing was asked of the
 * platform) or when the allocation fails as malloc fails. */
char *qv_memory_strdup(const char *text, const char *file, const char *func, int32_t line);
char *qv_memory_strndup(const char *text, size_t size, const char *file, const char *func,
                        int32_t line);

/* Records up to `depth` return addresses of the caller of every block linked from now on, the
 * frames inside qv left out, outside the block itself; 0 (the default) turns it off, and depths
 * are clamped to 0..32. QV_STACKS=N in the environment at the manager's first use does the same. */
void qv_memory_set_stacks(int32_t depth);

/* Copies up to `capacity` frames recorded for a live block, innermost first; how many were
 * copied: 0 when none were recorded, -1 when the manager's lock cannot be taken. */
int32_t qv_memory_stack(const QvMemoryEntry *entry, void **frames, int32_t capacity);

/* Writes the heap profile kept since the manager's first use (with QV_PROFILE set then; see
 * docs/profile.md) to files beside `path`, "%p" in it becoming the process id: path.peak.folded,
 * path.allocations.folded, path.temporary.folded, path.lost.folded, path.reachable.folded,
 * path.txt and path.svg. The tables are copied, and the live blocks told apart as lost or still
 * reachable by the reachability check, under the manager's lock; the files are written outside
 * it, by the calling thread. False, with errno set, when `path` is null or empty (EINVAL), no
 * profile is kept (ENOTSUP), the lock cannot be taken or a file cannot be written (that file's
 * error; the others are written all the same). */
bool qv_memory_profile(const char *path);

#define QV_STRDUP(text) (qv_memory_strdup((text), __FILE__, QV_FUNC, __LINE__))
#define QV_STRNDUP(text, size) (qv_memory_strndup((text), (size), __FILE__, QV_FUNC, __LINE__))

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
