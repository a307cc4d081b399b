/* A generic array list of fixed-size elements, stored by value in one managed storage block.
 *
 * A list is reached only through its operation slots, each taking the list as first argument;
 * every slot but iterator runs under the list's own recursive mutex. The storage doubles when an
 * add finds the list full and halves when a remove leaves it at most a quarter full (never below
 * the initial capacity); every resize writes two trace lines to standard output. An element
 * address from get stays valid only until the storage is next resized. */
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

#ifdef __cplusplus
extern "C" {
#endif

/* What is declared here is what the shared library exports; the rest of it is hidden. */
#pragma GCC visibility push(default)

typedef struct QvArrayList QvArrayList;
typedef struct QvArrayListPrivate QvArrayListPrivate; /* opaque to callers */

typedef int (*QvArrayListCompare)(const void *left, size_t left_size, const void *right,
                                  size_t right_size, void *user_data);

struct QvArrayList {
    int32_t (*size)(QvArrayList *self);
    bool (*is_empty)(QvArrayList *self);
    bool (*contains)(QvArrayList *self, const void *value);
    bool (*add)(QvArrayList *self, int32_t index, const void *value, size_t value_size);
    bool (*remove)(QvArrayList *self, int32_t index, void *removed_value, size_t *size);
    void (*sort)(QvArrayList *self, QvArrayListCompare compare, void *user_data);
    void (*clear)(QvArrayList *self);
    void *(*get)(QvArrayList *self, int32_t index, size_t *size);
    bool (*set)(QvArrayList *self, int32_t index, const void *value, size_t value_size,
                void *old_value, size_t *size);
    int32_t (*index_of)(QvArrayList *self, const void *value);
    int32_t (*last_index_of)(QvArrayList *self, const void *value);
    void *(*iterator)(QvArrayList *self);
    QvArrayListPrivate *priv;
};

/* Null when a block cannot be obtained, the capacity is negative or the mutex cannot be
 * initialised; no block is left behind then. */
QvArrayList *QvArrayList_new_ArrayList(size_t element_size, int32_t capacity);

/* Destroys the list's mutex and releases its storage and object blocks; accepts null. No other
 * thread may still use the list. */
void QvArrayList_delete(QvArrayList *list);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
