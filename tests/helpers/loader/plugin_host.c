/* Loads PLUGIN (argv[1]), lets it keep a tracked block, unloads it and goes on: the exit gate of
 * the libqv.so the plugin brought must not run at the unload, only at this process's exit. Prints
 * "after dlclose" once the unload has returned. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        return 2;
    }
    void *plugin = dlopen(argv[1], RTLD_NOW);
    if (plugin == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    void (*keep_block)(void) = NULL;
    *(void **)&keep_block = dlsym(plugin, "plugin_keep_block"); /* POSIX's way to a function */
    if (keep_block == NULL) {
        return 2;
    }
    void (*drop_block)(void) = NULL;
    *(void **)&drop_block = dlsym(plugin, "plugin_drop_block");
    if (drop_block == NULL) {
        return 2;
    }
    keep_block();
    drop_block();
    dlclose(plugin);
    puts("after dlclose");
    fflush(stdout);
    return 0;
}
