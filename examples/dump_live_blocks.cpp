// Lists the live blocks after a list operation, one line each, with the demo's handler.
#include <cstdio>

#include "qv_list.h"
#include "qv_memory.h"

bool handler(const char *line) {
    std::puts(line);
    return true;
}

int main() {
    const int record[2] = {1, 11};
    QvArrayList *list = QvArrayList_new_ArrayList(sizeof record, 5);
    if (list == nullptr || !list->add(list, 0, record, sizeof record)) {
        return 1;
    }
    qv_memory_manager->dump(handler, 0, false, false, 66);
    QvArrayList_delete(list);
    return 0;
}
