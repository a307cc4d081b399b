/* A module stripped of its full symbol table, with a version script: its dynamic table holds the
 * exported functions, a label without a size and the version's name (an absolute symbol without
 * a size), and nothing of its static functions. Built with its top level kept in source order, so
 * that the label stands before the second static function. */
#include <stdint.h>

int qv_test_stripped_outer(int value);
uintptr_t qv_test_stripped_inner_address(void);
uintptr_t qv_test_stripped_after_label_address(void);

__attribute__((noinline)) static int stripped_inner(int value) {
    return value * 5 + 2;
}

int qv_test_stripped_outer(int value) {
    return stripped_inner(value) + 1;
}

/* An address inside the first static function, past its first byte. */
uintptr_t qv_test_stripped_inner_address(void) {
    return (uintptr_t)&stripped_inner + 1;
}

__asm__(".text\n"
        ".globl qv_test_stripped_label\n"
        ".type qv_test_stripped_label, @function\n"
        "qv_test_stripped_label:\n"
        "    nop\n");

__attribute__((noinline)) static int after_label(int value) {
    return value * 11 + 4;
}

/* An address inside the static function after the label, which the label names. */
uintptr_t qv_test_stripped_after_label_address(void) {
    return (uintptr_t)&after_label + 1;
}
