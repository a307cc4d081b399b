/* A test runner that forks workers, as runners that spread tests over processes do: worker i
 * (from 1) loses i blocks of 24 bytes and exits; the runner counts the workers that failed, says
 * how many, and returns 0 whatever they did, as a runner that judges by its own lights may. With
 * no argument it runs 3 workers. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

static void work(int number) {
    int i;
    for (i = 0; i < number; ++i) {
        char *block = malloc(24); /* a worker's leak */
        if (block != NULL) {
            block[0] = (char)i;
        }
        block = NULL;
    }
    exit(0);
}

int main(int argc, char **argv) {
    int count = argc > 1 ? atoi(argv[1]) : 3;
    int failed = 0;
    int i;
    fflush(stdout);
    for (i = 1; i <= count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            work(i);
        }
        if (pid > 0) {
            int status = 0;
            if (waitpid(pid, &status, 0) == pid &&
                (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
                ++failed;
            }
        }
    }
    printf("%d of %d workers failed\n", failed, count);
    return 0;
}
