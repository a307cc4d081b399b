/* A module whose debug information lies in a file of its own with its DWARF sections compressed
   (zlib), as Debian's debug packages ship theirs, found through its debug link and build ID. One
   function is inlined into another, so that naming covers an inlined place and its caller. */
void *qv_test_compressed_where(void) __attribute__((noinline));
void *qv_test_compressed_outer(void);

void *qv_test_compressed_where(void) {
    return __builtin_return_address(0);
}

static inline __attribute__((always_inline)) void *compressed_inner(void) {
    return qv_test_compressed_where();
}

void *qv_test_compressed_outer(void) {
    void *where = compressed_inner();
    __asm__ volatile("" ::: "memory"); /* keeps the call from becoming a jump */
    return where;
}
