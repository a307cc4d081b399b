/* A server-like program for the checks of a running process: a worker thread handles one
 * request per line read from standard input, losing one 100-byte block per request
 * (lose_one_block) and adding 1000 bytes to a cache that a static keeps (grow_cache); after each
 * request it prints "handled N" to standard output. "quit" ends it with status 3, "own" first
 * installs a handler of the program's own for SIGUSR2, counted in its last line. Built with debug
 * information, so that the reports name the lines below. */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct cache {
    char *bytes;
    size_t size;
};

static struct cache cache;
static char *volatile last_lost; /* seen by the compiler as used, then dropped */
static volatile sig_atomic_t own_signals;

static void own_handler(int signal_number) {
    (void)signal_number;
    ++own_signals;
}

__attribute__((noinline)) static void lose_one_block(int request) {
    char *lost = malloc(100); /* one block lost per request */
    if (lost != NULL) {
        memset(lost, request, 100);
    }
    last_lost = lost;
    last_lost = NULL;
}

__attribute__((noinline)) static void grow_cache(void) {
    char *grown = realloc(cache.bytes, cache.size + 1000); /* the growing cache */
    if (grown != NULL) {
        memset(grown + cache.size, 0, 1000);
        cache.bytes = grown;
        cache.size += 1000;
    }
}

/* The stack below the worker's frames is read whole by a check: what a request left there is
 * written over, so that no dead copy of a lost block's address keeps it reachable. */
__attribute__((noinline)) static void scrub_stack(void) {
    volatile char below[16384];
    memset((char *)below, 0, sizeof below);
}

static void *serve(void *unused) {
    char line[64];
    int handled = 0;
    (void)unused;
    while (fgets(line, sizeof line, stdin) != NULL) {
        if (strncmp(line, "quit", 4) == 0) {
            break;
        }
        if (strncmp(line, "own", 3) == 0) {
            struct sigaction handler;
            memset(&handler, 0, sizeof handler);
            handler.sa_handler = own_handler;
            sigemptyset(&handler.sa_mask);
            sigaction(SIGUSR2, &handler, NULL);
            printf("own handler installed\n");
            fflush(stdout);
            continue;
        }
        ++handled;
        lose_one_block(handled);
        grow_cache();
        scrub_stack();
        printf("handled %d\n", handled);
        fflush(stdout);
    }
    return NULL;
}

int main(void) {
    pthread_t worker;
    if (pthread_create(&worker, NULL, serve, NULL) != 0) {
        return 1;
    }
    pthread_join(worker, NULL);
    printf("own handler ran %d times\n", (int)own_signals);
    free(cache.bytes);
    return 3;
}
