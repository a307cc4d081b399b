/* Drops its one block; linked by hand with "-lqv -pthread" (tests/helpers/hand_link.sh). */
#include <qv/qv_memory.h>

int main(void) {
    return QV_MALLOC(24) == NULL;
}
