/* A module built without debug information, for the symbol-table fallback of stack names. */
int qv_test_without_debug_info(int value);

int qv_test_without_debug_info(int value) {
    return value * 3 + 1;
}
