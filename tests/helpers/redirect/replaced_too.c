/* Built through qv_track_allocations and linked with the replacement of malloc too (in that order,
 * as CMake lists them): the redirected calls and the C library's own ones reach one manager, and
 * releasing either kind of block ends. Prints one line and exits 0 when everything held; names
 * the first thing that did not and exits 1. */
#include <stdio.h>
#include <string.h>

#include "qv_memory_debug.h"

static int failures;

static void expect(int holds, const char *what) {
    if (!holds) {
        fprintf(stderr, "broken: %s\n", what);
        ++failures;
    }
}

struct Search {
    const void *block;
    int found;
};

static bool find_site(const QvMemoryEntry *entry, void *user_data) {
    struct Search *search = (struct Search *)user_data;
    if (entry->data == search->block) {
        search->found = entry->file != NULL && strstr(entry->file, "replaced_too.c") != NULL &&
                        entry->func != NULL && strcmp(entry->func, "main") == 0;
        return false;
    }
    return true;
}

/* The block's header names this file and main. */
static int site_is_here(const void *block) {
    struct Search search;
    search.block = block;
    search.found = 0;
    return qv_memory_manager->entries(find_site, &search) && search.found;
}

int main(void) {
    QvMemoryStats before;
    QvMemoryStats after;
    void *(*plain_malloc)(size_t) = malloc; /* a value: the replacement's own function */
    void (*plain_free)(void *) = free;
    char *redirected;
    char *replaced;
    char *copy;

    expect(qv_memory_stats(&before), "the statistics can be read");
    redirected = malloc(10);
    replaced = plain_malloc(20);
    expect(redirected != NULL && qv_memory_size(redirected) == 10, "a redirected block is tracked");
    expect(replaced != NULL && qv_memory_size(replaced) == 20,
           "a block of the replaced malloc is tracked by the same manager");
    expect(site_is_here(redirected), "the redirected block records its site");
    redirected = realloc(redirected, 4000);
    expect(redirected != NULL && qv_memory_size(redirected) == 4000, "a redirected block grows");
    copy = strdup("text");
    expect(copy != NULL && strcmp(copy, "text") == 0, "a redirected copy");
    expect(qv_memory_stats(&after) && after.live_blocks == before.live_blocks + 3,
           "the three blocks are live in the one registry");
    free(redirected);
    free(copy);
    plain_free(replaced);
    expect(qv_memory_stats(&after) && after.live_blocks == before.live_blocks,
           "releasing them ends, through either free");
    if (failures == 0) {
        puts("the redirect and the replacement share one manager");
    }
    return failures == 0 ? 0 : 1;
}
