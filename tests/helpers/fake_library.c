/* Stands in for libunwind or libdw where a test needs them missing: it offers none of their
   functions, and in its unloadable form it needs a library that is nowhere to be found. */
int qv_test_fake_library(void);

int qv_test_fake_library(void) {
    return 0;
}
