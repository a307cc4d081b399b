// The demonstration program: one fixed scenario on an array list of two-integer records, printed
// to standard output. It runs on the process's only thread and never releases its list.
#include <cstdint>
#include <cstdio>

#include "qv_list.h"

namespace {

struct DemoRecord {
    int32_t first;
    int32_t second;
};
static_assert(sizeof(DemoRecord) == 8);

void print_listing(QvArrayList *list) {
    for (int32_t i = 0; i < list->size(list); ++i) {
        const auto *record = static_cast<const DemoRecord *>(list->get(list, i, nullptr));
        if (record == nullptr) {
            break;
        }
        std::printf("[%d] %d %d\n", i, record->first, record->second);
    }
}

} // namespace

// A line callback for the manager's dump: prints the line and asks for the next one.
bool handler(const char *line) {
    std::puts(line);
    return true;
}

int main() {
    const DemoRecord records[] = {{1, 11}, {2, 22}, {3, 33}, {4, 44}, {5, 55}};

    QvArrayList *list = QvArrayList_new_ArrayList(sizeof(DemoRecord), 5);
    if (list == nullptr) {
        std::fputs("qv_demo: can't create the list\n", stderr);
        return 1;
    }

    bool added = list->add(list, list->size(list), &records[0], 0);
    std::printf("ret = %d\n", added ? 1 : 0);
    for (int i = 1; i <= 3; ++i) {
        list->add(list, list->size(list), &records[i], 0);
        std::printf("size=%d\n", list->size(list));
    }

    std::puts("-----");
    print_listing(list);

    list->remove(list, 2, nullptr, nullptr);
    std::puts("-----");
    print_listing(list);
    std::printf("size=%d\n", list->size(list));

    list->add(list, 1, &records[4], 0);
    std::puts("-----");
    print_listing(list);
    return 0;
}
