/* Misuse planted one kind at a time, named by the first argument: run under the preload, or built
 * with qv's redirect (QV_TEST_LINKED) so that its allocations are the manager's. Each case ends
 * with "done" on standard output; what qv makes of it is the test's to check. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

/* Memory no allocator gave, aligned as a block would be. */
static _Alignas(16) char area[64];

/* Kept out of the compiler's sight, so that it neither warns of nor removes what is planted. */
static void *volatile opaque;

static char *hide(void *block) {
    opaque = block;
    return opaque;
}

int main(int argc, char **argv) {
    const char *what = argc > 1 ? argv[1] : "";
    if (strcmp(what, "double_free") == 0) {
        char *block = malloc(40);
        free(block);
        free(hide(block));
    } else if (strcmp(what, "invalid_free") == 0) {
        free(hide(area + 16));
    } else if (strcmp(what, "inside_free") == 0) {
        char *block = calloc(1, 40);
        free(hide(block + 16));
        free(block);
    } else if (strcmp(what, "past_end") == 0) {
        char *block = hide(malloc(40));
        memset(block, 1, 44);
        free(block);
    } else if (strcmp(what, "past_end_live") == 0) {
        char *block = hide(malloc(40));
        memset(block, 1, 42);
        opaque = block; /* still reachable at exit */
    } else if (strcmp(what, "after_free") == 0) {
        char *block = hide(malloc(40));
        free(block);
        block[8] = 1;
    } else if (strcmp(what, "after_free_leaves") == 0) {
        /* The written block leaves a quarantine of a kilobyte when the next blocks are released. */
        char *block = hide(malloc(40));
        free(block);
        block[0] = 1;
        for (int i = 0; i < 32; ++i) {
            free(hide(malloc(40)));
        }
    } else if (strcmp(what, "churn") == 0) {
        /* 256 MB released a kilobyte at a time, with a block kept every 64 so that the platform
         * cannot hand the same memory back again and again; the peak resident size follows. */
        static void *kept[4096];
        for (int i = 0; i < 262144; ++i) {
            char *block = hide(malloc(1024));
            memset(block, 7, 1024);
            if (i % 64 == 0) {
                kept[i / 64] = block;
            } else {
                free(block);
            }
        }
        for (int i = 0; i < 4096; ++i) {
            free(kept[i]);
        }
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        printf("%ld\n", usage.ru_maxrss);
    } else if (strcmp(what, "realloc_freed") == 0) {
        char *block = malloc(40);
        free(block);
        if (realloc(hide(block), 80) != NULL) {
            return 2;
        }
    } else if (strcmp(what, "clean") == 0) {
        char *block = malloc(40);
        block = realloc(block, 4000);
        free(block);
    } else if (strcmp(what, "after_free_ends") == 0) {
        /* The last watched byte of a block smaller than a chunk, of one that ends inside its last
         * chunk, of one that ends on a chunk, and of the watched start of a larger block. */
        static const size_t sizes[] = {7, 40, 48, 1000};
        for (int i = 0; i < 4; ++i) {
            char *block = hide(malloc(sizes[i]));
            free(block);
            block[(sizes[i] < 256 ? sizes[i] : 256) - 1] = 1;
        }
    } else {
        return 2;
    }
    puts("done");
    return 0;
}
