/* A unit whose code holds a function that its debug information does not describe: assembly
   between two C functions, where the nearest row of the line table is the first function's last
   line. Built with its top level kept in source order, so that the assembly stays between. */
int qv_test_before_assembly(int value);
int qv_test_after_assembly(int value);

int qv_test_before_assembly(int value) {
    return value * 5 + 2;
}

__asm__(".text\n"
        ".globl qv_test_assembly\n"
        ".type qv_test_assembly, @function\n"
        "qv_test_assembly:\n"
        "    nop\n"
        "    nop\n"
        "    nop\n"
        "    nop\n"
        "    ret\n"
        ".size qv_test_assembly, .-qv_test_assembly\n");

int qv_test_after_assembly(int value) {
    return value * 7 + 3;
}
