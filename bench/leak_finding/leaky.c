/* A small program with leaks, the workload of the leak-finding benchmark: it builds and drops a
 * few thousand linked records of mixed sizes, and forgets three of them at two call sites. Built
 * once on the platform's allocator (run plain, under LeakSanitizer, heaptrack and memcheck) and
 * once with qv (run with the exit gate), so that every tool finds the same three leaks. */
#include <stdlib.h>
#include <string.h>

#ifdef LEAKY_WITH_QV
#include <qv_memory.h>
#define ALLOCATE(size) QV_MALLOC(size)
#define RELEASE(block) QV_FREE(block)
#else
#define ALLOCATE(size) malloc(size)
#define RELEASE(block) free(block)
#endif

struct record {
    struct record *next;
    size_t size;
    char text[];
};

static struct record *make_record(size_t size) {
    struct record *record = ALLOCATE(sizeof(struct record) + size);
    if (record == NULL) {
        exit(1);
    }
    record->next = NULL;
    record->size = size;
    memset(record->text, 'r', size);
    return record;
}

static struct record *forgotten(size_t size) {
    return make_record(size);
}

int main(void) {
    unsigned seed = 7;
    for (int round = 0; round < 40; ++round) {
        struct record *first = NULL;
        for (int i = 0; i < 500; ++i) {
            seed = seed * 1103515245u + 12345u;
            struct record *record = make_record(16 + (seed >> 16) % 240);
            record->next = first;
            first = record;
        }
        while (first != NULL) {
            struct record *next = first->next;
            RELEASE(first);
            first = next;
        }
    }
    struct record *kept = forgotten(100);
    kept->next = forgotten(200);
    kept = NULL;
    (void)kept;
    (void)make_record(50);
    return 0;
}
