// The array list: a list object of twelve operation slots followed, in the same managed block, by
// its private state; the elements lie by value in a second managed block. Both blocks are
// obtained, resized and released only through the manager's public slots, each request carrying
// this file's location. Every operation but iterator holds the list's recursive mutex; a resize
// takes the manager's lock inside it, so the order is always list lock first, then manager lock.
#include "qv_list.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "qv_lock_scope.hpp"
#include "qv_memory.h"

struct QvArrayListPrivate {
    mtx_t mutex;              // recursive; guards the fields below and the storage
    size_t element_size;      // fixed at construction
    int32_t initial_capacity; // fixed at construction: the floor for shrinking, the goal of clear
    int32_t capacity;         // guarded by mutex
    int32_t count;            // guarded by mutex
    uint8_t *data;            // guarded by mutex: capacity * element_size bytes
};

namespace {

using qv::detail::LockScope;

// The object block holds the list record with its private state right behind it.
constexpr size_t kObjectBlockSize = sizeof(QvArrayList) + sizeof(QvArrayListPrivate);
static_assert(kObjectBlockSize == 176, "the list record and its state share a 176-byte block");
static_assert(sizeof(QvArrayList) % alignof(QvArrayListPrivate) == 0);

struct QvArrayListSortContext {
    QvArrayListCompare compare;
    size_t element_size;
    void *user_data;
};

// Bytes of storage for `capacity` elements; a product that does not fit asks for SIZE_MAX, which
// the manager refuses.
size_t storage_bytes(size_t element_size, int32_t capacity) {
    size_t bytes = 0;
    if (__builtin_mul_overflow(element_size, static_cast<size_t>(capacity), &bytes)) {
        return SIZE_MAX;
    }
    return bytes;
}

uint8_t *element_at(const QvArrayListPrivate *priv, int32_t index) {
    return priv->data + static_cast<size_t>(index) * priv->element_size;
}

size_t span_bytes(const QvArrayListPrivate *priv, int32_t elements) {
    return static_cast<size_t>(elements) * priv->element_size;
}

// Called with the list's lock held. Both trace lines are written before the request, so they
// appear on every resize, successful or not. On failure returns false with data and capacity
// unchanged.
bool QvArrayList_set_capacity(QvArrayListPrivate *priv, int32_t capacity) {
    size_t bytes = storage_bytes(priv->element_size, capacity);
    std::printf("p = %p\n", static_cast<void *>(priv->data));
    std::printf("size = %ld\n", static_cast<long>(bytes));
    void *data = qv_memory_manager->realloc(priv->data, bytes, __FILE__, __func__, __LINE__);
    if (data == nullptr) {
        return false;
    }
    priv->data = static_cast<uint8_t *>(data);
    priv->capacity = capacity;
    return true;
}

// A full list doubles; an empty storage (capacity 0) grows to one element. False when the doubled
// capacity would leave the signed 32-bit range.
bool grown_capacity(int32_t capacity, int32_t *grown) {
    if (capacity == 0) {
        *grown = 1;
        return true;
    }
    if (capacity > INT32_MAX / 2) {
        return false;
    }
    *grown = capacity * 2;
    return true;
}

int32_t QvArrayList_size(QvArrayList *self) {
    QvArrayListPrivate *priv = self->priv;
    LockScope lock(&priv->mutex);
    if (!lock.held()) {
        return -1;
    }
    return priv->count;
}

bool QvArrayList_is_empty(QvArrayList *self) {
    QvArrayListPrivate *priv = self->priv;
    LockScope lock(&priv->mutex);
    if (!lock.held()) {
        return true;
    }
    return priv->count == 0;
}

// Element sizes that most lists use get a copy and a comparison of fixed width, which the
// compiler turns into plain loads and stores; any other size goes through memcpy and memcmp.
// Both give exactly the bytes and the equality that memcpy and memcmp give.
template <class Visit>
[[gnu::always_inline]] inline decltype(auto) by_element_size(size_t element_size, Visit visit) {
    switch (element_size) {
    case 1:
        return visit(std::integral_constant<size_t, 1>{});
    case 2:
        return visit(std::integral_constant<size_t, 2>{});
    case 4:
        return visit(std::integral_constant<size_t, 4>{});
    case 8:
        return visit(std::integral_constant<size_t, 8>{});
    case 16:
        return visit(std::integral_constant<size_t, 16>{});
    default:
        return visit(std::integral_constant<size_t, 0>{});
    }
}

[[gnu::always_inline]] inline void copy_element(void *to, const void *from, size_t element_size) {
    by_element_size(element_size, [&](auto fixed) {
        std::memcpy(to, from, fixed() != 0 ? fixed() : element_size);
    });
}

// An element of N bytes seen in place: byte-aligned, so any position of the storage is a valid
// one, and allowed to alias whatever the caller's bytes were.
template <size_t N>
struct Word {
    uint8_t bytes[N];
    bool operator==(const Word &other) const { return std::memcmp(bytes, other.bytes, N) == 0; }
} __attribute__((may_alias));

// The first position, scanning from the front or from the back, whose element_size bytes equal
// value's; -1 if none.
int32_t find(const QvArrayListPrivate *priv, const void *value, bool backwards) {
    const int32_t count = priv->count;
    return by_element_size(priv->element_size, [&](auto fixed) -> int32_t {
        constexpr size_t N = decltype(fixed)::value;
        if constexpr (N != 0) {
            const auto *first = reinterpret_cast<const Word<N> *>(priv->data);
            const auto *last = first + count;
            Word<N> key;
            std::memcpy(key.bytes, value, N);
            if (backwards) {
                auto found =
                    std::find(std::reverse_iterator(last), std::reverse_iterator(first), key);
                return static_cast<int32_t>(found.base() - first) - 1;
            }
            const auto *found = std::find(first, last, key);
            return found == last ? -1 : static_cast<int32_t>(found - first);
        } else {
            for (int32_t k = 0; k < count; ++k) {
                int32_t i = backwards ? count - 1 - k : k;
                if (std::memcmp(element_at(priv, i), value, priv->element_size) == 0) {
                    return i;
                }
            }
            return -1;
        }
    });
}

bool QvArrayList_contains(QvArrayList *self, const void *value) {
    QvArrayListPrivate *priv = self->priv;
    LockScope lock(&priv->mutex);
    if (!lock.held()) {
        return false;
    }
    return find(priv, value, false) >= 0;
}

int32_t QvArrayList_index_of(QvArrayList *self, const void *value) {
    QvArrayListPrivate *priv = self->priv;
    LockScope lock(&priv->mutex);
    if (!lock.held()) {
        return -1;
    }
    return find(priv, value, false);
}

int32_t QvArrayList_last_index_of(QvArrayList *self, const void *value) {
    QvArrayListPrivate *priv = self->priv;
    LockScope lock(&priv->mutex);
    if (!lock.held()) {
        return -1;
    }
    return find(priv, value, true);
}

// False, with the list unchanged, for an index outside 0..count, when a needed growth fails, or
// when the lock cannot be taken. Exactly element_size bytes are copied from value.
bool QvArrayList_add(QvArrayList *self, int32_t index, const void *value, size_t) {
    QvArrayListPrivate *priv = self->priv;
    LockScope lock(&priv->mutex);
    if (!lock.held()) {
        return false;
    }
    if (index < 0 || index > priv->count) {
        return false;
    }
    if (priv->count >= priv->capacity) {
        int32_t grown = 0;
        if (!grown_capacity(priv->capacity, &grown) || !QvArrayList_set_capacity(priv, grown)) {
            return false;
        }
    }
    uint8_t *slot = element_at(priv, index);
    if (index < priv->count) {
        std::memmove(slot + priv->element_size, slot, span_bytes(priv, priv->count - index));
    }
    copy_element(slot, value, priv->element_size);
    ++priv->count;
    return true;
}

// False for an index outside 0..count-1 (no output written) or when the lock cannot be taken.
// Whether or not an element went, a list at most a quarter full and above its initial capacity
// then halves its storage; a failed shrink keeps the larger storage.
bool QvArrayList_remove(QvArrayList *self, int32_t index, void *removed_value, size_t *size) {
    QvArrayListPrivate *priv = self->priv;
    LockScope lock(&priv->mutex);
    if (!lock.held()) {
        return false;
    }
    bool removed = false;
    if (index >= 0 && index < priv->count) {
        uint8_t *slot = element_at(priv, index);
        if (removed_value != nullptr) {
            copy_element(removed_value, slot, priv->element_size);
        }
        if (size != nullptr) {
            *size = priv->element_size;
        }
        if (index < priv->count - 1) {
            std::memmove(slot, slot + priv->element_size,
                         span_bytes(priv, priv->count - index - 1));
        }
        --priv->count;
        removed = true;
    }
    if (priv->capacity > priv->initial_capacity && priv->count <= priv->capacity / 4) {
        QvArrayList_set_capacity(priv, priv->capacity / 2);
    }
    return removed;
}

int QvArrayList_comparator(const void *left, const void *right, void *context) {
    const auto *sort = static_cast<const QvArrayListSortContext *>(context);
    return sort->compare(left, sort->element_size, right, sort->element_size, sort->user_data);
}

// The comparison function runs with the list's lock held.
void QvArrayList_sort(QvArrayList *self, QvArrayListCompare compare, void *user_data) {
    QvArrayListPrivate *priv = self->priv;
    LockScope lock(&priv->mutex);
    if (!lock.held()) {
        return;
    }
    QvArrayListSortContext context{compare, priv->element_size, user_data};
    qsort_r(priv->data, static_cast<size_t>(priv->count), priv->element_size,
            QvArrayList_comparator, &context);
}

// Always resizes back to the initial capacity, even when already there; a failed resize keeps
// the larger storage, the list emptied all the same.
void QvArrayList_clear(QvArrayList *self) {
    QvArrayListPrivate *priv = self->priv;
    LockScope lock(&priv->mutex);
    if (!lock.held()) {
        return;
    }
    priv->count = 0;
    QvArrayList_set_capacity(priv, priv->initial_capacity);
}

// Null for an index outside 0..count-1 (size output untouched) or when the lock cannot be taken.
void *QvArrayList_get(QvArrayList *self, int32_t index, size_t *size) {
    QvArrayListPrivate *priv = self->priv;
    LockScope lock(&priv->mutex);
    if (!lock.held()) {
        return nullptr;
    }
    if (index < 0 || index >= priv->count) {
        return nullptr;
    }
    if (size != nullptr) {
        *size = priv->element_size;
    }
    return element_at(priv, index);
}

// False for an index outside 0..count-1 (no output written) or when the lock cannot be taken.
bool QvArrayList_set(QvArrayList *self, int32_t index, const void *value, size_t, void *old_value,
                     size_t *size) {
    QvArrayListPrivate *priv = self->priv;
    LockScope lock(&priv->mutex);
    if (!lock.held()) {
        return false;
    }
    if (index < 0 || index >= priv->count) {
        return false;
    }
    uint8_t *slot = element_at(priv, index);
    if (old_value != nullptr) {
        copy_element(old_value, slot, priv->element_size);
    }
    if (size != nullptr) {
        *size = priv->element_size;
    }
    copy_element(slot, value, priv->element_size);
    return true;
}

// The list offers no iterator; this takes no lock and reads nothing.
void *QvArrayList_iterator(QvArrayList *) {
    return nullptr;
}

} // namespace

extern "C" QvArrayList *QvArrayList_new_ArrayList(size_t element_size, int32_t capacity) {
    if (capacity < 0) {
        return nullptr;
    }
    void *object = qv_memory_manager->malloc(kObjectBlockSize, __FILE__, __func__, __LINE__);
    void *storage = qv_memory_manager->malloc(storage_bytes(element_size, capacity), __FILE__,
                                              __func__, __LINE__);
    // Whichever block was obtained goes back, the object block first; free ignores null.
    auto give_back = [&] {
        qv_memory_manager->free(object);
        qv_memory_manager->free(storage);
        return nullptr;
    };
    if (object == nullptr || storage == nullptr) {
        return give_back();
    }
    auto *list = static_cast<QvArrayList *>(object);
    auto *priv = reinterpret_cast<QvArrayListPrivate *>(list + 1);
    *list = QvArrayList{
        .size = QvArrayList_size,
        .is_empty = QvArrayList_is_empty,
        .contains = QvArrayList_contains,
        .add = QvArrayList_add,
        .remove = QvArrayList_remove,
        .sort = QvArrayList_sort,
        .clear = QvArrayList_clear,
        .get = QvArrayList_get,
        .set = QvArrayList_set,
        .index_of = QvArrayList_index_of,
        .last_index_of = QvArrayList_last_index_of,
        .iterator = QvArrayList_iterator,
        .priv = priv,
    };
    if (mtx_init(&priv->mutex, mtx_plain | mtx_recursive) != thrd_success) {
        return give_back();
    }
    priv->element_size = element_size;
    priv->initial_capacity = capacity;
    priv->capacity = capacity;
    priv->count = 0;
    priv->data = static_cast<uint8_t *>(storage);
    return list;
}

extern "C" void QvArrayList_delete(QvArrayList *list) {
    if (list == nullptr) {
        return;
    }
    mtx_destroy(&list->priv->mutex);
    qv_memory_manager->free(list->priv->data);
    qv_memory_manager->free(list);
}
