/* The tracking memory manager.
 *
 * Every managed block carries a header recording the requested size, the kind of allocation and
 * the caller's source location; all live blocks stand in one registry, and listeners hear every
 * allocation, release and misuse. Callers reach the manager only through qv_memory_manager and
 * its public slots; the private slots may be replaced (tests do) but are not meant to be called.
 *
 * Managed block, one platform block (alignments up to 64, the ordinary 16 included):
 *
 *   +------------+------------------+------------------------+---------+
 *   | base       | QvMemoryEntry    | caller's bytes (size)  | guard   |
 *   | 8 bytes    | 56 bytes         |                        | 8 bytes |
 *   +------------+------------------+------------------------+---------+
 *   ^ platform block                 ^ user address == entry->data
 *
 * The platform block is asked for with the caller's size plus 72 bytes; the user address lies 64
 * bytes into it, so it keeps the platform block's alignment: 16 for the ordinary allocation, the
 * requested one for an aligned allocation. An alignment above 64 puts the user address that many
 * bytes in, base and header right in front of it. `base` holds the platform block's address, so
 * release and resize hand the platform its own address back; the header is always the user
 * address minus 56. The guard holds a fixed pattern, checked on every release and resize. A
 * calloc of 128 KiB or more takes its platform block zeroed from the platform's calloc, which has
 * the ordinary alignment only: for an element size above 16 the request then carries up to 48
 * bytes more and the user address lies that much further in.
 *
 * A released block's header keeps its data field, with the low bit set, for as long as the
 * platform has not handed the memory out again: a second release or a resize of the same address
 * is recognised and reported instead of reaching the platform.
 */
#ifndef QV_MEMORY_H
#define QV_MEMORY_H

/* C before C99 has no bool of its own: these declarations then use the compiler's _Bool, which
 * GCC and clang accept there as an extension, and the header counts as a system header so that
 * -pedantic lets it pass. */
#if !defined(__cplusplus) && (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 199901L)
#pragma GCC system_header
#endif

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <threads.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What is declared here is what the shared library exports; the rest of it is hidden. */
#pragma GCC visibility push(default)

typedef uint32_t QvMemoryMark;

#ifdef __cplusplus
inline constexpr QvMemoryMark QV_MEMORY_MARK_DELETE = 0x55AA0000u;
inline constexpr QvMemoryMark QV_MEMORY_MARK_ALLOC = 0x55AA1111u;
inline constexpr QvMemoryMark QV_MEMORY_MARK_NEW = 0x55AA2222u;
inline constexpr QvMemoryMark QV_MEMORY_MARK_NEW_ARRAY = 0x55AA4444u;
#else
enum {
    QV_MEMORY_MARK_DELETE = 0x55AA0000,
    QV_MEMORY_MARK_ALLOC = 0x55AA1111,
    QV_MEMORY_MARK_NEW = 0x55AA2222,
    QV_MEMORY_MARK_NEW_ARRAY = 0x55AA4444
};
#endif

typedef struct QvMemoryEntry {
    int32_t size;               /* bytes the caller asked for, header and trailer not counted */
    QvMemoryMark mark;          /* kind of allocation */
    const char *file;           /* requesting source file; referenced, not copied */
    const char *func;           /* requesting function; referenced, not copied */
    int32_t line;               /* requesting source line */
    struct QvMemoryEntry *prev; /* registry neighbours; guarded by the manager's mutex */
    struct QvMemoryEntry *next;
    uint8_t *data; /* the user address, the first byte after this header */
} QvMemoryEntry;

typedef struct QvMemoryListener {
    void (*allocate)(const QvMemoryEntry *entry);
    void (*free)(const QvMemoryEntry *entry);
    void (*error)(const QvMemoryEntry *entry, const char *message);
} QvMemoryListener;

typedef bool (*QvMemoryVisitor)(const QvMemoryEntry *entry, void *user_data);
typedef bool (*QvMemoryPredicate)(const QvMemoryEntry *entry, void *user_data);
typedef bool (*QvMemoryLineCallback)(const char *line);

typedef struct QvMemoryManager {
    /* public slots */
    bool (*set_listener)(const QvMemoryListener *listener);
    bool (*entries)(QvMemoryVisitor visit, void *user_data);
    bool (*freeif)(QvMemoryPredicate predicate, void *user_data);
    void (*dump)(QvMemoryLineCallback callback, int32_t bytes, bool hex, bool ascii, int32_t width);
    void *(*malloc)(size_t size, const char *file, const char *func, int32_t line);
    void *(*aligned_alloc)(size_t alignment, size_t size, const char *file, const char *func,
                           int32_t line);
    void *(*calloc)(size_t count, size_t size, const char *file, const char *func, int32_t line);
    void *(*realloc)(void *block, size_t size, const char *file, const char *func, int32_t line);
    void (*free)(void *block);
    /* private slots */
    void (*init)(void);
    bool (*add)(QvMemoryEntry *entry);
    bool (*remove)(QvMemoryEntry *entry);
    void *(*allocate)(size_t alignment, size_t size, QvMemoryMark mark, const char *file,
                      const char *func, int32_t line);
    void *(*reallocate)(void *block, size_t size, QvMemoryMark mark, const char *file,
                        const char *func, int32_t line);
    void *(*reallocate_managed_ptr)(void *block, size_t size, QvMemoryMark mark, const char *file,
                                    const char *func, int32_t line);
    void *(*reallocate_invalid_ptr)(void *block, size_t size, QvMemoryMark mark, const char *file,
                                    const char *func, int32_t line);
    void *(*reallocate_unmanaged_ptr)(void *block, size_t size, QvMemoryMark mark, const char *file,
                                      const char *func, int32_t line);
    void (*deallocate)(void *block, QvMemoryMark expected);
    /* state */
    QvMemoryListener listener;
    QvMemoryEntry head; /* registry sentinels: head.next is the oldest live block */
    QvMemoryEntry tail;
    QvMemoryEntry error; /* describes a failed request to the error listener */
    char buffer[4096];   /* the error entry's data area, and the dump's line buffer */
    mtx_t *mutex;        /* recursive; null once initialising it has failed */
} QvMemoryManager;

extern QvMemoryManager *const qv_memory_manager;

const char *QvMemoryMark_to_string(QvMemoryMark mark);

/* The calling function's name where the language has one (C99 and later, C++); C90 records none. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define QV_FUNC __func__
#else
#define QV_FUNC NULL
#endif

/* The public forms with the call site filled in; each argument is evaluated exactly once. The
 * slot names stand in parentheses so that a function-like macro named malloc, free and so on (as
 * qv_redirect.h defines) does not rewrite them. */
#define QV_MALLOC(size) ((qv_memory_manager->malloc)((size), __FILE__, QV_FUNC, __LINE__))
#define QV_CALLOC(count, size)                                                                     \
    ((qv_memory_manager->calloc)((count), (size), __FILE__, QV_FUNC, __LINE__))
#define QV_ALIGNED_ALLOC(alignment, size)                                                          \
    ((qv_memory_manager->aligned_alloc)((alignment), (size), __FILE__, QV_FUNC, __LINE__))
#define QV_REALLOC(block, size)                                                                    \
    ((qv_memory_manager->realloc)((block), (size), __FILE__, QV_FUNC, __LINE__))
#define QV_FREE(block) ((qv_memory_manager->free)((block)))

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
