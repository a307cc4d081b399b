/* Every public header compiled as C11, and the C call-site macros used from C. */
#include <stdio.h>
#include <string.h>

#include "qv_list.h"
#include "qv_lock_guard.h"
#include "qv_memory.h"
#include "qv_memory_debug.h"
#include "qv_memory_dump.h"

static int failures = 0;

/* A failed check is printed and counted and the run goes on, so later checks still report; main
   turns the count into its exit status. The do-while makes the macro one statement that needs its
   semicolon. */
#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);          \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

/* The manager's entry lies directly before the bytes it hands out, so one step back of
   sizeof(QvMemoryEntry) reaches it. Valid only for the start of a block from the manager. */
static QvMemoryEntry *header_of(void *block) {
    return (QvMemoryEntry *)block - 1;
}

int main(void) {
    void *block = QV_MALLOC(5);
    /* Takes the line of the QV_MALLOC call above, which the macro must have recorded; the two must
       stay adjacent. */
    int line = __LINE__ - 1;
    CHECK(block != NULL);
    CHECK(strcmp(header_of(block)->file, "tests/qv_headers_c_test.c") == 0);
    CHECK(strcmp(header_of(block)->func, "main") == 0);
    CHECK(header_of(block)->line == line);
    CHECK(header_of(block)->mark == QV_MEMORY_MARK_ALLOC);
    CHECK(strcmp(QvMemoryMark_to_string(QV_MEMORY_MARK_NEW_ARRAY), "new[] ") == 0);
    memcpy(block, "ABC\n\x7f", 5);

    char text[64];
    CHECK(qv_memory_dump(text, sizeof text, header_of(block), 8, false, true, 50));
    CHECK(strstr(text, "tests/qv_headers_c_test.c:") == text);
    /* The last 11 characters are a separator of 3 and a text column of 8: A, B, C, dots for the
       newline and 0x7f, then three blanks for the bytes the 5-byte block lacks. */
    CHECK(strcmp(text + strlen(text) - 11, " | ABC..   ") == 0);

    block = QV_REALLOC(block, 64);
    void *zeroed = QV_CALLOC(4, 8);
    void *aligned = QV_ALIGNED_ALLOC(64, 8);
    CHECK(block != NULL && zeroed != NULL && aligned != NULL);
    QV_FREE(block);
    QV_FREE(zeroed);
    QV_FREE(aligned);

    mtx_t mutex;
    CHECK(mtx_init(&mutex, mtx_plain | mtx_recursive) == thrd_success);
    mtx_t *guard = qv_lock_guard_init(&mutex);
    CHECK(guard == &mutex);
    qv_lock_guard_release(&guard);
    CHECK(guard == NULL);
    mtx_destroy(&mutex);

    QvMemoryScope scope;
    CHECK(qv_memory_scope_begin(&scope));
    char *copy = QV_STRNDUP("copied text", 6);
    line = __LINE__ - 1;
    CHECK(copy != NULL && strcmp(copy, "copied") == 0);
    CHECK(strcmp(header_of(copy)->func, "main") == 0 && header_of(copy)->line == line);
    CHECK(qv_memory_scope_count(&scope) == 1);
    /* Six copied characters and the terminator. */
    CHECK(qv_memory_size(copy) == 7);
    QV_FREE(copy);
    qv_memory_scope_end(&scope);
    QvMemoryStats stats;
    CHECK(qv_memory_stats(&stats) && stats.live_blocks == 0);

    QvArrayList *list = QvArrayList_new_ArrayList(sizeof(int), 4);
    CHECK(list != NULL);
    int value = 42;
    CHECK(list->add(list, list->size(list), &value, sizeof value));
    CHECK(*(int *)list->get(list, 0, NULL) == 42);
    QvArrayList_delete(list);
    /* With no block left the entry list is its two sentinels, head linked straight to tail. */
    CHECK(qv_memory_manager->head.next == &qv_memory_manager->tail);

    if (failures == 0) {
        puts("C headers: all checks passed");
    }
    return failures == 0 ? 0 : 1;
}
