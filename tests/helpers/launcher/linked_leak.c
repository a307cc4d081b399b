/* A program linked with qv that loses one tracked block unless asked to keep nothing ("free"),
 * for the tests of qv_add_leak_check: the gate of its own library judges it. */
#include <string.h>

#include "qv_memory.h"

int main(int argc, char **argv) {
    void *block = QV_MALLOC(24);
    if (argc > 1 && strcmp(argv[1], "free") == 0) {
        QV_FREE(block);
    }
    return block == NULL;
}
