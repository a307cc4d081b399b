/* The call-site macros and the redirect, from C90 code built with -std=c90 -pedantic -Werror:
 * file and line are recorded, and the function where the compiler names it as an extension
 * (GCC and Clang do), since C90 itself has no name for it. */
#include <stdio.h>
#include <string.h>

#include "qv_list.h"
#include "qv_lock_guard.h"
#include "qv_memory.h"
#include "qv_memory_debug.h"
#include "qv_memory_dump.h"

static int failures = 0;

#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);          \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

/* The block was made in main at `line` of this file; the function is recorded where the compiler
 * can name it. */
static void check_site(void *block, int line) {
    const QvMemoryEntry *entry = (const QvMemoryEntry *)block - 1;
    CHECK(block != NULL);
    if (block == NULL) {
        return;
    }
    CHECK(strcmp(entry->file, "qv_c90_test.c") == 0);
#if defined(__GNUC__)
    CHECK(entry->func != NULL && strcmp(entry->func, "main") == 0);
#else
    CHECK(entry->func == NULL);
#endif
    CHECK(entry->line == line);
}

int main(void) {
    void *block;
    char *text;

    block = QV_MALLOC(8);
    check_site(block, __LINE__ - 1);
    block = QV_REALLOC(block, 32);
    check_site(block, __LINE__ - 1);
    QV_FREE(block);
    block = QV_CALLOC(4, 8);
    check_site(block, __LINE__ - 1);
    QV_FREE(block);
    block = QV_ALIGNED_ALLOC(64, 8);
    check_site(block, __LINE__ - 1);
    QV_FREE(block);
    text = QV_STRDUP("c90");
    check_site(text, __LINE__ - 1);
    QV_FREE(text);
    text = QV_STRNDUP("c90", 1);
    check_site(text, __LINE__ - 1);
    CHECK(strcmp(text, "c") == 0);
    QV_FREE(text);

    /* The same through the redirect that qv_track_allocations force-includes. */
    block = malloc(8);
    check_site(block, __LINE__ - 1);
    block = realloc(block, 32);
    check_site(block, __LINE__ - 1);
    free(block);
    block = calloc(4, 8);
    check_site(block, __LINE__ - 1);
    free(block);
    block = aligned_alloc(64, 64);
    check_site(block, __LINE__ - 1);
    free(block);
    text = strdup("c90");
    check_site(text, __LINE__ - 1);
    free(text);
    text = strndup("c90", 2);
    check_site(text, __LINE__ - 1);
    CHECK(strcmp(text, "c9") == 0);
    free(text);

    CHECK(qv_memory_manager->head.next == &qv_memory_manager->tail);
    if (failures == 0) {
        puts("C90: all checks passed");
    }
    return failures == 0 ? 0 : 1;
}
