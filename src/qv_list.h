/* A generic array list of fixed-size elements, stored by value in one managed storage block.
 *
 * A list is reached through its operation slots, each taking the list as first argument, and
 * through the functions below its record; every one of them but iterator runs under the list's
 * own recursive mutex, and the callbacks of sort, remove_if and visit run with it held. The
 * storage doubles when an add finds the list full and halves when a remove leaves it at most a
 * quarter full (never below the initial capacity); every resize writes two trace lines, to
 * standard output unless QvArrayList_set_trace says otherwise. An element address from get stays
 * valid only until the storage is next resized; QvArrayList_get_copy copies under the lock. */
#ifndef QV_LIST_H
#define QV_LIST_H

/* C before C99 has no bool of its own: these declarations then use the compiler's _Bool, which
 * GCC and clang accept there as an extension, and the header counts as a system header so that
 * -pedantic lets it pass. */
#if !defined(__cplusplus) && (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 199901L)
#pragma GCC system_header
#endif

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What is declared here is what the shared library exports; the rest of it is hidden. */
#pragma GCC visibility push(default)

typedef struct QvArrayList QvArrayList;
typedef struct QvArrayListPrivate QvArrayListPrivate; /* opaque to callers */

typedef int (*QvArrayListCompare)(const void *left, size_t left_size, const void *right,
                                  size_t right_size, void *user_data);

/* Every slot is called as list->op(list, ...) and, but iterator, holds the list's lock for the
 * whole call. Values are read and written as exactly element_size bytes (a value_size argument is
 * not used for that), and may point into the list's own storage. A lock failure changes nothing
 * and gives the failure result named for each slot. */
struct QvArrayList {
    /* The number of elements; -1 when the lock cannot be taken. */
    int32_t (*size)(QvArrayList *self);
    /* Whether the list holds no element; true when the lock cannot be taken. */
    bool (*is_empty)(QvArrayList *self);
    /* Whether an element's bytes equal value's; false when the lock cannot be taken. */
    bool (*contains)(QvArrayList *self, const void *value);
    /* Inserts value at 0 <= index <= size, doubling the storage when the list is full. False, the
     * list unchanged, for an index out of range, a failed growth or a lock failure. */
    bool (*add)(QvArrayList *self, int32_t index, const void *value, size_t value_size);
    /* Removes the element at 0 <= index < size, copying it into removed_value and its size into
     * size where they are not null. False, writing no output, out of range or on a lock failure.
     * Either way a list at most a quarter full then halves its storage, never below its initial
     * capacity. */
    bool (*remove)(QvArrayList *self, int32_t index, void *removed_value, size_t *size);
    /* Sorts with qsort_r; compare runs under the list's lock and must not change the list. */
    void (*sort)(QvArrayList *self, QvArrayListCompare compare, void *user_data);
    /* Empties the list and resizes its storage back to the initial capacity (a failed resize
     * keeps the larger storage, the list emptied all the same). */
    void (*clear)(QvArrayList *self);
    /* The element's address inside the storage, its size into size where not null; valid only
     * until the storage is next resized. Null, size untouched, out of range or on a lock failure.
     */
    void *(*get)(QvArrayList *self, int32_t index, size_t *size);
    /* Replaces the element at 0 <= index < size, copying the old one into old_value and its size
     * into size where they are not null (old_value on value itself exchanges the two). False,
     * writing nothing, out of range or on a lock failure. */
    bool (*set)(QvArrayList *self, int32_t index, const void *value, size_t value_size,
                void *old_value, size_t *size);
    /* The first or last position whose bytes equal value's; -1 for none or on a lock failure. */
    int32_t (*index_of)(QvArrayList *self, const void *value);
    int32_t (*last_index_of)(QvArrayList *self, const void *value);
    /* The list offers no iterator: always null (QvArrayList_visit shows every element). */
    void *(*iterator)(QvArrayList *self);
    QvArrayListPrivate *priv; /* the list's lock, storage and counts; callers never touch it */
};

/* Null when a block cannot be obtained, the capacity is negative or the mutex cannot be
 * initialised; no block is left behind then. */
QvArrayList *QvArrayList_new_ArrayList(size_t element_size, int32_t capacity);

/* Destroys the list's mutex and releases its storage and object blocks; accepts null. No other
 * thread may still use the list. */
void QvArrayList_delete(QvArrayList *list);

/* Called with an element's address inside the storage and its position, with the list's lock
 * held. visit goes on while it answers true; remove_if removes the elements it answers true for. */
typedef bool (*QvArrayListVisitor)(void *element, int32_t index, void *user_data);

/* Copies the element at index (element_size bytes) into out while holding the lock. False, out
 * untouched, for an index outside 0..size-1, a null list or out, or a lock failure. */
bool QvArrayList_get_copy(QvArrayList *list, int32_t index, void *out);

/* Adds value at the end under one acquisition of the lock, growing as add does. False, the list
 * unchanged, when the growth fails, for a null list or value, or on a lock failure. */
bool QvArrayList_append(QvArrayList *list, const void *value);

/* Inserts count elements (count * element_size bytes from values) at 0 <= index <= size, with at
 * most one growth: to double the capacity, or to exactly size + count when that is more. All or
 * nothing: false, the list unchanged, for an index out of range, a negative count, null values
 * with count > 0, a size beyond the int32 range, a failed growth or a lock failure. count 0 is
 * true and changes nothing. values may point into the list's own storage. */
bool QvArrayList_add_all(QvArrayList *list, int32_t index, const void *values, int32_t count);

/* Grows the storage to exactly capacity elements in one resize (with its trace lines) when it
 * holds fewer; never shrinks. True when the storage holds that many; false, the list unchanged,
 * for a negative capacity, a failed resize or a lock failure. */
bool QvArrayList_reserve(QvArrayList *list, int32_t capacity);

/* Removes, in one pass and keeping the order of the rest, every element for which predicate
 * answers true (index is the element's position before the pass), then applies the shrink rule
 * once. The predicate runs under the lock while the list is being compacted and must not call
 * the list's operations. Returns how many were removed; -1, the list unchanged, for a null list
 * or predicate or on a lock failure. */
int32_t QvArrayList_remove_if(QvArrayList *list, QvArrayListVisitor predicate, void *user_data);

/* Calls visit for each element in index order, under the lock, until it answers false. The
 * visitor may change the element's bytes in place and call the list's operations that keep its
 * size (the lock is recursive); it must not add or remove. False only for a null list or visitor
 * or on a lock failure. */
bool QvArrayList_visit(QvArrayList *list, QvArrayListVisitor visit, void *user_data);

/* Holds the list's lock across several calls of the caller's own; the list's operations may be
 * called meanwhile, on this thread. False when the lock cannot be taken (nothing is held then).
 * Each successful QvArrayList_lock is matched by one QvArrayList_unlock on the same thread. */
bool QvArrayList_lock(QvArrayList *list);
void QvArrayList_unlock(QvArrayList *list);

/* Where every list writes its two resize trace lines from now on: stream, or nowhere when it is
 * null. The default is standard output. Safe to call at any time from any thread: once it has
 * returned, no list writes to the stream it replaced, which may then be closed. */
void QvArrayList_set_trace(FILE *stream);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
