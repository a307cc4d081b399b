/* Built without qv and run under the preload: every promise of the C library's malloc, then eight
 * threads allocating while the main thread forks children that allocate too. Prints one line and
 * exits 0 when everything held; names the first broken promise and exits 1 otherwise. */
#define _GNU_SOURCE
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;

/* Sizes the compiler must not see through: the overflow checks are the library's to make. */
static volatile size_t half_of_everything = SIZE_MAX / 2;

static void expect(int holds, const char *promise) {
    if (!holds) {
        fprintf(stderr, "broken: %s\n", promise);
        ++failures;
    }
}

static int aligned(const void *block, size_t alignment) {
    return ((uintptr_t)block % alignment) == 0;
}

/* Pages this process has resident now. */
static size_t resident_pages(void) {
    size_t total = 0;
    size_t resident = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm != NULL) {
        if (fscanf(statm, "%zu %zu", &total, &resident) != 2) {
            resident = 0;
        }
        fclose(statm);
    }
    return resident;
}

/* A large calloc leaves the pages nobody has touched out of memory, as the C library's does. */
static void large_calloc_stays_unresident(void) {
    const size_t bytes = (size_t)256 << 20;
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t before = resident_pages();
    unsigned char *table = calloc(bytes / 8, 8);
    size_t after = resident_pages();
    expect(table != NULL && malloc_usable_size(table) == bytes,
           "the preload serves a large calloc");
    expect(after < before + ((size_t)16 << 20) / page, "a large calloc stays unresident");
    for (size_t at = 0; table != NULL && at < bytes; at += page) {
        if (table[at] != 0) {
            expect(0, "a large calloc zeroes");
            break;
        }
    }
    free(table);
}

static void single_thread_promises(void) {
    /* Only a tracked block offers exactly the bytes asked for: proof that the preload serves. */
    char *probe = malloc(10);
    expect(probe != NULL && malloc_usable_size(probe) == 10, "the preload serves malloc");
    free(probe);

    for (size_t size = 0; size < 300; size += 7) {
        void *block = malloc(size);
        expect(block != NULL && aligned(block, 16), "malloc is 16-aligned and never null");
        free(block);
    }
    void *first = malloc(0);
    void *second = malloc(0);
    expect(first != NULL && second != NULL && first != second, "malloc(0) gives unique blocks");
    free(first);
    free(second);

    errno = 1234;
    free(NULL);
    void *kept = malloc(32);
    free(kept);
    expect(errno == 1234, "free keeps errno");

    unsigned char *zeroed = calloc(100, 3);
    int all_zero = zeroed != NULL;
    for (int i = 0; zeroed != NULL && i < 300; ++i) {
        all_zero = all_zero && zeroed[i] == 0;
    }
    expect(all_zero, "calloc zeroes");
    free(zeroed);
    errno = 0;
    expect(calloc(half_of_everything, 3) == NULL && errno == ENOMEM, "calloc refuses an overflow");

    char *text = malloc(8);
    strcpy(text, "abcdefg");
    text = realloc(text, 4000);
    expect(text != NULL && strcmp(text, "abcdefg") == 0, "realloc keeps the bytes");
    expect(realloc(text, 0) == NULL, "realloc(p, 0) frees and gives null");
    void *from_null = realloc(NULL, 0);
    expect(from_null != NULL, "realloc(NULL, 0) allocates");
    free(from_null);

    void *array = reallocarray(NULL, 10, 10);
    expect(array != NULL, "reallocarray allocates");
    errno = 0;
    void *refused = reallocarray(array, half_of_everything, 4);
    expect(refused == NULL && errno == ENOMEM, "reallocarray refuses an overflow");
    free(refused == NULL ? array : refused);

    size_t alignments[] = {16, 32, 64, 128, 4096};
    for (size_t i = 0; i < sizeof alignments / sizeof alignments[0]; ++i) {
        void *a = aligned_alloc(alignments[i], 3 * alignments[i]);
        void *m = memalign(alignments[i], 100);
        void *p = NULL;
        int result = posix_memalign(&p, alignments[i], 100);
        expect(a != NULL && aligned(a, alignments[i]), "aligned_alloc aligns");
        expect(m != NULL && aligned(m, alignments[i]), "memalign aligns");
        expect(result == 0 && aligned(p, alignments[i]), "posix_memalign aligns");
        free(a);
        free(m);
        free(p);
    }
    void *untouched = (void *)&failures;
    expect(posix_memalign(&untouched, 24, 8) == EINVAL && untouched == (void *)&failures,
           "posix_memalign refuses an alignment that is no power of two");
    void *page = valloc(10);
    void *pages = pvalloc(5000);
    expect(page != NULL && aligned(page, 4096), "valloc gives a page");
    expect(pages != NULL && aligned(pages, 4096) && malloc_usable_size(pages) >= 8192,
           "pvalloc rounds to whole pages");
    free(page);
    free(pages);

    /* Larger than a header can record: served untracked, and still usable and released. */
    char *huge = malloc((size_t)1 << 31);
    expect(huge != NULL, "a block of 2 GiB is handed out");
    if (huge != NULL) {
        huge[((size_t)1 << 31) - 1] = 1;
        free(huge);
    }
    char *grown = malloc(16);
    strcpy(grown, "grown");
    grown = realloc(grown, ((size_t)1 << 31) + 16);
    expect(grown != NULL && strcmp(grown, "grown") == 0, "a resize past 2 GiB keeps the bytes");
    free(grown);
}

static atomic_int stop;

static void *churn(void *unused) {
    (void)unused;
    void *slots[64] = {0};
    unsigned state = (unsigned)(uintptr_t)&slots;
    while (!atomic_load(&stop)) {
        state = state * 1103515245u + 12345u;
        unsigned slot = (state >> 8) % 64;
        free(slots[slot]);
        slots[slot] = malloc((state >> 16) % 512);
    }
    for (int i = 0; i < 64; ++i) {
        free(slots[i]);
    }
    return NULL;
}

/* Children forked while other threads hold or wait for the allocator's locks must be able to
 * allocate at once. */
static void fork_while_threads_allocate(void) {
    pthread_t threads[8];
    for (int i = 0; i < 8; ++i) {
        pthread_create(&threads[i], NULL, churn, NULL);
    }
    for (int round = 0; round < 50; ++round) {
        pid_t child = fork();
        if (child == 0) {
            for (int i = 0; i < 1000; ++i) {
                free(malloc((size_t)i));
            }
            _exit(0);
        }
        int status = 0;
        expect(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0,
               "a child forked from a threaded program allocates");
    }
    atomic_store(&stop, 1);
    for (int i = 0; i < 8; ++i) {
        pthread_join(threads[i], NULL);
    }
}

int main(void) {
    single_thread_promises();
    large_calloc_stays_unresident();
    fork_while_threads_allocate();
    if (failures == 0) {
        puts("every promise held");
    }
    return failures == 0 ? 0 : 1;
}
