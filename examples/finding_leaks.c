/* Each leak-finding facility once, on a few blocks of its own: statistics, the report grouped by
 * call site, a scope, a check of the guard bytes, failure injection, size and fill. Three blocks
 * are left live on purpose, for the exit gate: run it with QV_LEAKS=fail and the exit fails. */
#include <inttypes.h>
#include <stdio.h>

#include "qv_memory_debug.h"

static bool print_line(const char *line) {
    return printf("  %s\n", line) >= 0;
}

static void on_error(const QvMemoryEntry *entry, const char *message) {
    printf("  error: %s (%" PRId32 " bytes at %s:%" PRId32 ")\n", message, entry->size, entry->file,
           entry->line);
}

static char *parse(const char *text) {
    return QV_STRDUP(text);
}

/* Kept for the life of the process on purpose: still reachable at exit, so no leak. */
static char *table;

int main(void) {
    QvMemoryListener listener = {NULL, NULL, on_error};
    qv_memory_manager->set_listener(&listener);

    char *words[3];
    for (int i = 0; i < 3; ++i) {
        words[i] = parse("word");
    }
    table = QV_MALLOC(100);

    QvMemoryStats stats;
    qv_memory_stats(&stats);
    printf("stats: %" PRId64 " blocks, %" PRId64 " bytes live; %" PRId64 " linked since load\n",
           stats.live_blocks, stats.live_bytes, stats.links);

    puts("report:");
    qv_memory_report(print_line, 0);

    QvMemoryScope scope;
    qv_memory_scope_begin(&scope);
    char *line = QV_MALLOC(64);
    char *name = parse("scoped");
    printf("scope: %" PRId64 " blocks since it began, the largest site:\n",
           qv_memory_scope_count(&scope));
    qv_memory_scope_report(&scope, print_line, 1);
    QV_FREE(line);
    QV_FREE(name);
    qv_memory_scope_end(&scope);

    char guard = table[100];
    table[100] = 'x'; /* one byte past the end: what the check finds */
    printf("check: %" PRId32 " damaged\n", qv_memory_check());
    table[100] = guard;

    qv_memory_fail(1, 1); /* the next request succeeds, the one after fails */
    void *first = QV_MALLOC(8);
    void *second = QV_MALLOC(8);
    void *third = QV_MALLOC(8);
    qv_memory_fail(0, 0);
    printf("fail(1, 1): %s, %s, %s\n", first ? "served" : "refused", second ? "served" : "refused",
           third ? "served" : "refused");
    QV_FREE(first);
    QV_FREE(third);

    qv_memory_set_fill(true);
    unsigned char *fresh = QV_MALLOC(4);
    printf("size: %" PRId64 " (of NULL: %" PRId64 "), new bytes %02X %02X %02X %02X\n",
           qv_memory_size(fresh), qv_memory_size(NULL), fresh[0], fresh[1], fresh[2], fresh[3]);
    QV_FREE(fresh);
    qv_memory_set_fill(false);

    QV_FREE(words[2]);
    return 0; /* words[0] and words[1] are lost; table is still reachable through its static */
}
