/* Loads the plugin PLUGIN, has it make a block, drops the block and unloads the plugin, then
 * exits: the exit's report names the frames of a module that is gone. With COPY, the plugin is
 * loaded from a copy made there, which is removed once the plugin is unloaded; with REPLACEMENT
 * too, that file is put in the copy's place then, as an upgrade would. */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

static int copy_file(const char *from, const char *to) {
    int in = open(from, O_RDONLY);
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0700);
    char buffer[4096];
    ssize_t got = 0;
    while (in >= 0 && out >= 0 && (got = read(in, buffer, sizeof buffer)) > 0) {
        if (write(out, buffer, (size_t)got) != got) {
            got = -1;
            break;
        }
    }
    int failed = in < 0 || out < 0 || got < 0;
    if (in >= 0) {
        close(in);
    }
    if (out >= 0 && close(out) != 0) {
        failed = 1;
    }
    return failed ? -1 : 0;
}

int main(int argc, char **argv) {
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: %s PLUGIN [COPY [REPLACEMENT]]\n", argv[0]);
        return 2;
    }
    const char *path = argc > 2 ? argv[2] : argv[1];
    if (argc > 2 && copy_file(argv[1], path) != 0) {
        perror(path);
        return 2;
    }
    void *plugin = dlopen(path, RTLD_NOW);
    if (plugin == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    void *(*make)(void) = NULL;
    *(void **)&make = dlsym(plugin, "plugin_make"); /* POSIX's way to a function */
    if (make == NULL) {
        return 2;
    }
    void *volatile block = make();
    block = NULL;
    if (dlclose(plugin) != 0) {
        return 2;
    }
    if (argc > 2 && (unlink(path) != 0 || (argc > 3 && copy_file(argv[3], path) != 0))) {
        perror(path);
        return 2;
    }
    return block == NULL ? 0 : 1;
}
