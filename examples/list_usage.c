#include <stdio.h>

#include "qv_list.h"

int main(void) {
    QvArrayList *list = QvArrayList_new_ArrayList(sizeof(int), 4);
    if (list == NULL) {
        return 1;
    }
    for (int value = 3; value > 0; --value) {
        list->add(list, list->size(list), &value, sizeof value); /* append */
    }
    int first = 0;
    list->remove(list, 0, &first, NULL);       /* first is 3 */
    const int *now = list->get(list, 0, NULL); /* valid until the next resize */
    printf("removed %d, now %d of %d\n", first, *now, list->size(list));
    QvArrayList_delete(list);
    return 0;
}
