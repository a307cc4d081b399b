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

/* The kind of memory a header describes, which decides how it may be released:
 * - QV_MEMORY_MARK_DELETE: no live block here. The registry sentinels, the error entry and the
 *   markers of scopes and walks carry it; free and realloc leave such an address alone and no
 *   walk shows it.
 * - QV_MEMORY_MARK_ALLOC: a block of malloc, calloc, aligned_alloc or realloc, released by free.
 * - QV_MEMORY_MARK_NEW: a single object of operator new (with qv_new_delete.cpp linked),
 *   released by delete.
 * - QV_MEMORY_MARK_NEW_ARRAY: an array of operator new[], released by delete[].
 * A released header carries none of these, so that it is never taken for a live block. */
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

/* What the manager tells about its blocks. Each member may be called from any thread at once;
 * none may release or resize the block it is shown. A listener that allocates through the manager
 * hears of its own blocks. */
typedef struct QvMemoryListener {
    /* A block was linked (a new block, a resized one, an adopted one), after the manager lock has
     * been released; the caller gets the block once this returns. */
    void (*allocate)(const QvMemoryEntry *entry);
    /* A block is about to be released, still linked and intact, outside the manager lock; for a
     * resize, the old block as it was, with data null, once the new one stands linked. */
    void (*free)(const QvMemoryEntry *entry);
    /* A refused request ("can't allocate", "can't reallocate ..."; entry is the manager's error
     * entry describing the request) or a misuse ("invalid free memory (...)", "damaged block
     * (written past its end)"; entry is the block's header, or the error entry for a block freed
     * before). Runs under the manager lock for a refused request, a second release and the
     * reports of qv_memory_check, so it must not take a lock that a thread holding a list's lock
     * may wait for; outside it for the misuses that free and realloc find. */
    void (*error)(const QvMemoryEntry *entry, const char *message);
} QvMemoryListener;

/* Shown each live block of a walk, in registry order (oldest first), under the manager lock;
 * answers true to go on, false to stop the walk. */
typedef bool (*QvMemoryVisitor)(const QvMemoryEntry *entry, void *user_data);
/* Shown each live block of freeif under the manager lock; answers true to have it released. */
typedef bool (*QvMemoryPredicate)(const QvMemoryEntry *entry, void *user_data);
/* Given one NUL-terminated line, valid only during the call; answers true for the next one. */
typedef bool (*QvMemoryLineCallback)(const char *line);

/* The manager: one static object, complete at load, reached through qv_memory_manager. Every
 * operation calls the others through these slots, so a replaced slot changes every path through
 * it. The file, func and line of a request are its call site, recorded by reference (the texts
 * must outlive the block: string literals, as the QV_ macros pass). When the manager lock cannot
 * be taken, an operation changes nothing and fails as its comment says, after the lock guard's
 * message on standard error. */
typedef struct QvMemoryManager {
    /* public slots */

    /* Installs the allocate, free and error callbacks; a null member gets the silent default.
     * `listener` must not be null. False, the listener unchanged, when the lock cannot be taken. */
    bool (*set_listener)(const QvMemoryListener *listener);
    /* Calls `visit` with every live block's header in registry order until it answers false,
     * holding the manager lock throughout; markers are passed over, blocks linked meanwhile are
     * reached. The visitor may call any manager operation but must not release or resize the
     * block it is shown. False when the lock cannot be taken. */
    bool (*entries)(QvMemoryVisitor visit, void *user_data);
    /* Releases every live block for which `predicate` answers true, as free does, under one hold
     * of the manager lock; markers are never shown. False when the lock cannot be taken. */
    bool (*freeif)(QvMemoryPredicate predicate, void *user_data);
    /* Hands `callback` one line per block live when it began (qv_memory_dump.h gives the line's
     * shape: `bytes` previewed, in hex and as characters when asked, `width` characters) until it
     * answers false; the callback runs under the manager lock, and what it allocates is not
     * shown. Writes nothing when the lock cannot be taken. */
    void (*dump)(QvMemoryLineCallback callback, int32_t bytes, bool hex, bool ascii, int32_t width);
    /* A new block of `size` bytes (QV_MEMORY_MARK_ALLOC), its address aligned to 16. Null with
     * errno ENOMEM: after "can't allocate" when the platform refuses or the size exceeds
     * 2 GiB - 1; after the lock guard's message alone when the block cannot be linked. */
    void *(*malloc)(size_t size, const char *file, const char *func, int32_t line);
    /* As malloc, with the user address aligned to `alignment`, a power of two (0 means the
     * ordinary 16); any other alignment is refused with "can't allocate", nothing asked of the
     * platform. */
    void *(*aligned_alloc)(size_t alignment, size_t size, const char *file, const char *func,
                           int32_t line);
    /* `count * size` zero bytes, aligned to the element size raised to a power of two (at least
     * 16, at most 64); a product that overflows is refused as malloc refuses. */
    void *(*calloc)(size_t count, size_t size, const char *file, const char *func, int32_t line);
    /* Resizes a live block of the alloc family, keeping its bytes up to the smaller size: the
     * block is linked again at the end of the registry with this call site and the ordinary
     * alignment. Null allocates as malloc; a block of the platform's allocator is adopted. Null
     * with errno ENOMEM after "can't reallocate" when the platform refuses, the old block intact
     * and linked; null with errno EINVAL after "can't reallocate (invalid pointer)" for a block
     * of the new or new[] family or one released before, the block untouched. */
    void *(*realloc)(void *block, size_t size, const char *file, const char *func, int32_t line);
    /* Releases a live block of the alloc family after checking its guard bytes; hands a block of
     * the platform's allocator back to it; ignores null and markers. A block of another family is
     * reported ("invalid free memory (please use delete)" or "... delete[])") and released all
     * the same; a block released before is reported ("... (already freed)") and left alone, as
     * long as the platform has not reused its memory. Never fails; when the unlink cannot lock,
     * the block stays linked, live and intact. */
    void (*free)(void *block);

    /* private slots: the steps behind the public ones. They may be replaced (and must then be
     * restored) to observe or change one step of every path; they are not meant to be called. */

    /* The first use: sets the recursive mutex up (leaving `mutex` null for the life of the
     * process when that fails) and reads the QV_* settings, once per process whatever the number
     * of threads; afterwards the slot holds a no-op. */
    void (*init)(void);
    /* Links an entry at the end of the registry and counts it, under the manager lock; false,
     * changing nothing, when the lock cannot be taken. */
    bool (*add)(QvMemoryEntry *entry);
    /* Unlinks an entry and counts it, handing back its recorded stack, under the manager lock;
     * the entry's own links are left as they were. False, changing nothing, when the lock cannot
     * be taken. */
    bool (*remove)(QvMemoryEntry *entry);
    /* The one path that makes a block, for every family: places it (0 is the ordinary
     * alignment), asks the platform, writes the header and guard, links it with its stack and
     * tells the allocate listener. Fails as malloc does. */
    void *(*allocate)(size_t alignment, size_t size, QvMemoryMark mark, const char *file,
                      const char *func, int32_t line);
    /* Chooses the resizing path by what the address holds: null or a marker allocates, a live
     * alloc block goes to reallocate_managed_ptr, a new, new[] or released block to
     * reallocate_invalid_ptr, anything else to reallocate_unmanaged_ptr. `mark` is what the new
     * block records. */
    void *(*reallocate)(void *block, size_t size, QvMemoryMark mark, const char *file,
                        const char *func, int32_t line);
    /* Resizes a live block of this manager, holding the manager lock from the unlink to the new
     * link, so that a block the platform has moved is never left out of the registry. */
    void *(*reallocate_managed_ptr)(void *block, size_t size, QvMemoryMark mark, const char *file,
                                    const char *func, int32_t line);
    /* Refuses: always null with errno EINVAL after "can't reallocate (invalid pointer)". */
    void *(*reallocate_invalid_ptr)(void *block, size_t size, QvMemoryMark mark, const char *file,
                                    const char *func, int32_t line);
    /* Adopts a block of the platform's allocator: grows it by a header's room, moves its bytes
     * behind the new header and links it. On failure the block stays the caller's, as the
     * platform's failed reallocation leaves it. */
    void *(*reallocate_unmanaged_ptr)(void *block, size_t size, QvMemoryMark mark, const char *file,
                                      const char *func, int32_t line);
    /* Releases as free does, `expected` being the family the caller's form of release belongs
     * to (free: alloc; delete: new; delete[]: new[]). */
    void (*deallocate)(void *block, QvMemoryMark expected);

    /* state: read by the slots above; callers change it only through set_listener */
    QvMemoryListener listener; /* the installed callbacks, silent defaults until set */
    QvMemoryEntry head;        /* registry sentinels: head.next is the oldest live block */
    QvMemoryEntry tail;
    QvMemoryEntry error; /* describes a failed request to the error listener */
    char buffer[4096];   /* the error entry's data area, and the dump's line buffer */
    mtx_t *mutex;        /* recursive; null once initialising it has failed */
} QvMemoryManager;

/* The manager, complete at load: usable before main and until the process ends. A replacement
 * of malloc holds a manager of its own, apart from the one a program links. */
extern QvMemoryManager *const qv_memory_manager;

/* A mark as six characters for dump lines: "delete", "alloc ", "new   ", "new[] ", and "other "
 * for any other value. The text is static. */
const char *QvMemoryMark_to_string(QvMemoryMark mark);

/* The calling function's name where the language has one (C99 and later, C++), or where the
 * compiler gives it to C90 code as an extension (GCC, Clang); other C90 compilers record none. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define QV_FUNC __func__
#elif defined(__GNUC__)
#define QV_FUNC (__extension__ __FUNCTION__)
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
