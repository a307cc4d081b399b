/* Lists the blocks of one list: the library's own call sites must read src/qv_list.cpp. */
#include <stdio.h>

#include <qv_list.h>
#include <qv_memory.h>

static bool print_line(const char *line) {
    return puts(line) >= 0;
}

int main(void) {
    QvArrayList *list = QvArrayList_new_ArrayList(sizeof(int), 2);
    if (list == NULL) {
        return 1;
    }
    qv_memory_manager->dump(print_line, 0, false, false, 60);
    QvArrayList_delete(list);
    return 0;
}
