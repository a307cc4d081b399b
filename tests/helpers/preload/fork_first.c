/* Forks before it has allocated anything, with call stacks on (QV_STACKS in the environment):
 * the fork must not be the manager's first use, and nothing its first use does (opening the
 * unwinder, registering the fork handlers) may come back into a manager that is not ready. Run
 * under the preload, or built with the replacement linked in; there (QV_TEST_INTERFACE) a call of
 * qv's own interface is the first use instead of a malloc. Prints one line and exits 0; a hang is
 * the failure, which the test's time limit catches. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef QV_TEST_INTERFACE
#include "qv_memory.h"
#include "qv_memory_debug.h"
#endif

static int child_allocates(void) {
    pid_t child = fork();
    if (child == 0) {
        char *block = malloc(100);
        int fine = block != NULL;
        free(block);
        _exit(fine ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

int main(int argc, char **argv) {
    const char *first = argc > 1 ? argv[1] : "fork";
    int fine = 1;
#ifdef QV_TEST_INTERFACE
    if (strcmp(first, "interface") == 0) {
        char *copy = qv_memory_strdup("first", __FILE__, __func__, __LINE__);
        fine = copy != NULL && qv_memory_size(copy) == 6;
        qv_memory_manager->free(copy);
    }
#endif
    fine = child_allocates() && fine;
    char *block = malloc(10);
    fine = fine && block != NULL;
    free(block);
    printf("%s first: %s\n", first, fine ? "the child and the parent allocate" : "FAILED");
    return fine ? 0 : 1;
}
