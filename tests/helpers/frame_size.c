/* One function whose frame size is set when the library is built. Two builds of this file are
   libraries of one layout, so that the loader may place the second where the first was unloaded:
   the one return address inside `frame_size_call` then lies at the same place in both, with a
   different rule to step out of it. The word where the smaller frame keeps its return address is
   zeroed in the larger one, so that a rule left from the smaller ends a walk there. */
#ifndef QV_TEST_FRAME_BYTES
#error "QV_TEST_FRAME_BYTES: the bytes frame_size_call reserves below its return address"
#endif

#define QV_TEST_TEXT(x) #x
#define QV_TEST_STRING(x) QV_TEST_TEXT(x)

/* Calls `allocate` (its one argument) from a frame of QV_TEST_FRAME_BYTES bytes. */
void frame_size_call(void (*allocate)(void));

__asm__(".set frame_bytes, " QV_TEST_STRING(QV_TEST_FRAME_BYTES));
__asm__(".text\n"
        ".p2align 4\n"
        ".globl frame_size_call\n"
        ".type frame_size_call, @function\n"
        "frame_size_call:\n"
        ".cfi_startproc\n"
        "sub $frame_bytes, %rsp\n"
        ".cfi_def_cfa_offset frame_bytes + 8\n"
        "movq $0, frame_bytes - 16(%rsp)\n"
        "call *%rdi\n"
        "add $frame_bytes, %rsp\n"
        ".cfi_def_cfa_offset 8\n"
        "ret\n"
        ".cfi_endproc\n"
        ".size frame_size_call, .-frame_size_call\n");
