/* A program that loses one block on each of 100 distinct call paths, for timing how long the exit
 * report takes to name their frames (bench/naming/naming_bench.py): ten outer functions each call
 * the ten inner ones from a call site of their own, and every inner one loses a block, half of them
 * through the C library (strdup), so that the report names frames of the program and of the C
 * library. Run under the preload with QV_LEAKS=report, with QV_STACKS=16 and with QV_STACKS=0. */
#include <stdlib.h>
#include <string.h>

#define LOST_NOINLINE __attribute__((noinline))

void *volatile lost_sink;

#define LOST_INNER(j)                                                                              \
    LOST_NOINLINE void lost_inner_##j(size_t size) {                                               \
        if ((j) % 2 == 0) {                                                                        \
            lost_sink = malloc(size + (j));                                                        \
        } else {                                                                                   \
            lost_sink = strdup("a string the program loses");                                      \
        }                                                                                          \
        __asm__ volatile("" ::: "memory");                                                         \
    }
LOST_INNER(0)
LOST_INNER(1)
LOST_INNER(2)
LOST_INNER(3)
LOST_INNER(4)
LOST_INNER(5)
LOST_INNER(6)
LOST_INNER(7)
LOST_INNER(8)
LOST_INNER(9)

#define LOST_OUTER(i)                                                                              \
    LOST_NOINLINE void lost_outer_##i(void) {                                                      \
        lost_inner_0(i);                                                                           \
        lost_inner_1(i);                                                                           \
        lost_inner_2(i);                                                                           \
        lost_inner_3(i);                                                                           \
        lost_inner_4(i);                                                                           \
        lost_inner_5(i);                                                                           \
        lost_inner_6(i);                                                                           \
        lost_inner_7(i);                                                                           \
        lost_inner_8(i);                                                                           \
        lost_inner_9(i);                                                                           \
        __asm__ volatile("" ::: "memory");                                                         \
    }
LOST_OUTER(0)
LOST_OUTER(1)
LOST_OUTER(2)
LOST_OUTER(3)
LOST_OUTER(4)
LOST_OUTER(5)
LOST_OUTER(6)
LOST_OUTER(7)
LOST_OUTER(8)
LOST_OUTER(9)

int main(void) {
    lost_outer_0();
    lost_outer_1();
    lost_outer_2();
    lost_outer_3();
    lost_outer_4();
    lost_outer_5();
    lost_outer_6();
    lost_outer_7();
    lost_outer_8();
    lost_outer_9();
    lost_sink = NULL;
    return 0;
}
