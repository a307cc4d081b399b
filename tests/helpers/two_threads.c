/* Two threads that share a list and allocate through the manager, then walk the registry: what
 * a race detector is run on to see every lock qv takes. Exits 0 with nothing left behind. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include "qv_list.h"
#include "qv_memory.h"

static QvArrayList *shared;

static void *work(void *arg) {
    int64_t base = (int64_t)(intptr_t)arg;
    for (int64_t i = 0; i < 100; ++i) {
        void *block = qv_memory_manager->malloc((size_t)(16 + i), __FILE__, __func__, __LINE__);
        block = qv_memory_manager->realloc(block, (size_t)(64 + i), __FILE__, __func__, __LINE__);
        int64_t value = base + i;
        QvArrayList_append(shared, &value);
        if (shared->size(shared) > 8) {
            shared->remove(shared, 0, NULL, NULL);
        }
        qv_memory_manager->free(block);
    }
    return NULL;
}

static bool count_block(const QvMemoryEntry *entry, void *user_data) {
    (void)entry;
    ++*(int *)user_data;
    return true;
}

int main(void) {
    QvArrayList_set_trace(NULL);
    shared = QvArrayList_new_ArrayList(sizeof(int64_t), 4);
    if (shared == NULL) {
        return 1;
    }
    pthread_t threads[2];
    for (intptr_t i = 0; i < 2; ++i) {
        if (pthread_create(&threads[i], NULL, work, (void *)(i * 1000)) != 0) {
            return 1;
        }
    }
    for (int i = 0; i < 2; ++i) {
        pthread_join(threads[i], NULL);
    }
    int blocks = 0;
    qv_memory_manager->entries(count_block, &blocks);
    QvArrayList_delete(shared);
    return blocks == 2 ? 0 : 1; /* the list's object and its storage */
}
