/* A library whose constructor allocates while the loader loads it (and holds its lock): it says
 * so on the descriptor TEST_PIPE_FD names, waits a little, then allocates and releases a block.
 * Loaded by report_against_dlopen, whose malloc is qv's. */
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void allocate_while_loading(void) {
    const char *fd = getenv("TEST_PIPE_FD");
    if (fd != NULL) {
        ssize_t written = write(atoi(fd), "x", 1);
        (void)written;
    }
    usleep(200000);
    free(malloc(32));
}
