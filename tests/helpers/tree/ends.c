/* A program that ends without returning from main, as the first argument says, each after losing
 * one block of 16 bytes (but "clean_exit"):
 *   _exit        _exit(0)
 *   _Exit        _Exit(0)
 *   clean_exit   _exit(0) with nothing lost
 *   segv         killed by SIGSEGV
 *   kill         killed by SIGKILL
 *   fork_exit    prints "parent", forks a child that loses 32 bytes more and _exits(0) without
 *                flushing, waits for it
 *   vfork_exit   vfork()s a child that _exits(0) at once, waits for it
 * Prints nothing else; its status is the end's. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static void *volatile kept;

static void lose(size_t size) {
    kept = malloc(size); /* the lost block */
    kept = NULL;
}

int main(int argc, char **argv) {
    const char *how = argc > 1 ? argv[1] : "";
    if (strcmp(how, "clean_exit") == 0) {
        _exit(0);
    }
    lose(16);
    if (strcmp(how, "_exit") == 0) {
        _exit(0);
    } else if (strcmp(how, "_Exit") == 0) {
        _Exit(0);
    } else if (strcmp(how, "segv") == 0) {
        raise(SIGSEGV);
    } else if (strcmp(how, "kill") == 0) {
        raise(SIGKILL);
    } else if (strcmp(how, "fork_exit") == 0) {
        int status = 0;
        pid_t pid;
        printf("parent\n"); /* still buffered at the fork: the child must not write it again */
        pid = fork();
        if (pid == 0) {
            lose(32);
            _exit(0);
        }
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status)
                                                                               : 1;
    } else if (strcmp(how, "vfork_exit") == 0) {
        int status = 0;
        pid_t pid = vfork();
        if (pid == 0) {
            _exit(0);
        }
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status)
                                                                               : 1;
    }
    return 0;
}
