/* Finding a leak from C: allocate through the call-site macros, then list what is still live. */
#include <stdio.h>
#include <string.h>

#include <qv/qv_memory.h>

static bool print_line(const char *line) {
    puts(line);
    return true;
}

static char *copy_name(const char *name) {
    char *copy = QV_MALLOC(strlen(name) + 1);
    return copy != NULL ? strcpy(copy, name) : NULL;
}

int main(void) {
    char *kept = copy_name("kept");
    char *dropped = copy_name("dropped");
    QV_FREE(dropped);
    qv_memory_manager->dump(print_line, 8, true, true, 90);
    QV_FREE(kept);
    return 0;
}
