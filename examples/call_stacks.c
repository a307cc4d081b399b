/* One allocation helper reached along two paths: with call stacks on, the report tells the two
 * apart and names the frames that led to each. */
#include <stdio.h>

#include "qv_memory_debug.h"

static bool print_line(const char *line) {
    return puts(line) >= 0;
}

static char *new_buffer(size_t size) {
    return QV_MALLOC(size);
}

static char *load_config(void) {
    return new_buffer(64);
}

static char *read_request(void) {
    return new_buffer(16);
}

int main(void) {
    qv_memory_set_stacks(3); /* or QV_STACKS=3 in the environment */
    char *config = load_config();
    char *requests[2];
    for (int i = 0; i < 2; ++i) {
        requests[i] = read_request();
    }
    qv_memory_report(print_line, 0);

    /* A block's header stands right in front of it; its frames are return addresses. */
    void *frames[8];
    int32_t depth = qv_memory_stack((const QvMemoryEntry *)(const void *)config - 1, frames, 8);
    printf("the config buffer has %d frames\n", depth);
    QV_FREE(config);
    QV_FREE(requests[0]);
    QV_FREE(requests[1]);
    return 0;
}
