/* Finding a leak from C: allocate through the call-site macros, then list what is still live. */
#include <stdio.h>
#include <string.h>

#include <qv/qv_memory.h>

static bool print_line(const char *line) {
    return puts(line) >= 0;
}

int main(void) {
    char *kept = QV_MALLOC(5);
    char *dropped = QV_MALLOC(8);
    strcpy(kept, "kept");
    QV_FREE(dropped);
    qv_memory_manager->dump(print_line, 8, true, true, 80); /* kept, with its call site */
    QV_FREE(kept);
    return 0;
}
