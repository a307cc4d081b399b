/* The list from C: appends, a visit of every element under the list's lock, and a read and a
 * write made one step with lock and unlock. */
#include <stdio.h>

#include "qv_list.h"

static bool add_up(void *element, int32_t index, void *user_data) {
    (void)index;
    *(long *)user_data += *(const int *)element;
    return true; /* go on */
}

int main(void) {
    QvArrayList *list = QvArrayList_new_ArrayList(sizeof(int), 4);
    if (list == NULL) {
        return 1;
    }
    for (int value = 3; value > 0; --value) {
        QvArrayList_append(list, &value); /* at the end, whatever other threads do */
    }
    int first = 0;
    list->remove(list, 0, &first, NULL); /* first is 3 */
    long sum = 0;
    QvArrayList_visit(list, add_up, &sum); /* 2 + 1, under the list's lock */
    if (QvArrayList_lock(list)) {          /* no other thread comes between */
        int last = 0;
        QvArrayList_get_copy(list, list->size(list) - 1, &last);
        int doubled = 2 * last;
        QvArrayList_append(list, &doubled);
        QvArrayList_unlock(list);
    }
    printf("removed %d, sum %ld, now %d elements\n", first, sum, list->size(list));
    QvArrayList_delete(list);
    return 0;
}
