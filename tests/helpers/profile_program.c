/* A program of known heap behaviour for the profile's tests, built twice: tracked through
 * qv_track_allocations, and plain for libqv_preload.so. One stack keeps 10 MiB until the end, one
 * makes 100,000 temporary 32-byte blocks, one leaks 3 blocks of 1000 bytes. With a path as its
 * argument the tracked build also writes a profile from code while the 10 MiB are still held.
 * With --threads it only makes the temporary blocks, on four threads at once. With --spike it
 * holds the 10 MiB for a moment only, first of all, and then makes the temporary blocks. With
 * --one-of-each it only leaves two blocks behind at exit, each of its own stack: one lost (1111
 * bytes) and one still reachable from a global (2222 bytes). */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#ifdef PROFILE_PROGRAM_TRACKED
#include "qv_memory_debug.h"
#endif

void *volatile profile_program_sink;

__attribute__((noinline)) void *keep_ten_mib(void) {
    char *block = malloc(10 * 1024 * 1024);
    if (block != NULL) {
        memset(block, 1, 10 * 1024 * 1024);
    }
    return block;
}

__attribute__((noinline)) void make_temporaries(void) {
    for (int round = 0; round < 100000; ++round) {
        char *block = malloc(32);
        if (block != NULL) {
            *(volatile char *)block = 1; /* the block's own byte: threads share no sink */
        }
        free(block);
    }
}

__attribute__((noinline)) void leak_three(void) {
    for (int round = 0; round < 3; ++round) {
        profile_program_sink = malloc(1000);
    }
}

void *volatile profile_program_kept;

__attribute__((noinline)) void lose_one(void) {
    char *block = malloc(1111);
    if (block != NULL) {
        memset(block, 3, 1111);
    }
}

__attribute__((noinline)) void keep_one(void) {
    profile_program_kept = malloc(2222);
}

#ifdef PROFILE_PROGRAM_TRACKED
/* The check of a profile written from code reads the calling thread's stack from its caller up:
 * the frames of qv's own calls below main reuse slots where the allocations before them left
 * block addresses, which would keep lost blocks reachable. Cleared first, as a program that
 * checks itself from a frame deep in its work cannot. */
__attribute__((noinline)) static void clear_stack_below(void) {
    volatile char area[64 * 1024];
    for (size_t at = 0; at < sizeof area; ++at) {
        area[at] = 0;
    }
}
#endif

static void *temporaries_thread(void *unused) {
    (void)unused;
    make_temporaries();
    return NULL;
}

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "--threads") == 0) {
        pthread_t threads[4];
        for (int at = 0; at < 4; ++at) {
            if (pthread_create(&threads[at], NULL, temporaries_thread, NULL) != 0) {
                return 4;
            }
        }
        for (int at = 0; at < 4; ++at) {
            pthread_join(threads[at], NULL);
        }
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--one-of-each") == 0) {
        lose_one();
        keep_one();
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--spike") == 0) {
        free(keep_ten_mib());
        make_temporaries();
        return 0;
    }
    leak_three();
    void *kept = keep_ten_mib();
    make_temporaries();
#ifdef PROFILE_PROGRAM_TRACKED
    clear_stack_below();
    if (argc > 1 && !qv_memory_profile(argv[1])) {
        return 3;
    }
#else
    (void)argv;
#endif
    (void)argc;
    free(kept);
    return kept != NULL ? 0 : 2;
}
