/* A plugin linked against a shared libqv.so: it keeps one tracked block, and is unloaded by its
 * host (plugin_host) in mid-run, after it has dropped the pointer. */
#include "qv_memory.h"

static void *kept;

__attribute__((visibility("default"))) void plugin_keep_block(void) {
    kept = qv_memory_manager->malloc(33, "plugin.c", "plugin_keep_block", 8);
}

/* Drops the only pointer to the block, which is then lost: the gate at exit must say so. */
__attribute__((visibility("default"))) void plugin_drop_block(void) {
    kept = 0;
}
