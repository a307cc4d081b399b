/* A static program whose only use of qv is QV_MALLOC: nothing it calls leads to the exit gate's
 * object, which the link keeps all the same. It leaks its one block on purpose. */
#include "qv_memory.h"

int main(void) {
    return QV_MALLOC(24) == NULL;
}
