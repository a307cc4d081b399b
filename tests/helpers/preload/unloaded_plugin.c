/* A plugin built without qv, which its host unloads before it exits: the block it makes is
 * dropped, and its frame must still be named at the exit's report. */
#include <stdlib.h>

__attribute__((visibility("default"), noinline)) void *plugin_make(void) {
    void *block = malloc(40);
    __asm__ volatile("" : : "r"(block) : "memory");
    return block;
}
