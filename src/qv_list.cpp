// The array list: a list object of twelve operation slots followed, in the same managed block, by
// its private state; the elements lie by value in a second managed block. Both blocks are
// obtained, resized and released only through the manager's public slots, each request carrying
// this file's location. Every operation but iterator holds the list's recursive mutex; a resize
// takes the manager's lock inside it, so the order is always list lock first, then manager lock.
// The trace lock is held only while the trace lines are written or their stream replaced, and no
// other lock is ever taken under it; a forked child sets it up afresh (the manager runs the reset
// for it), since the thread that held it may be gone there. Neither list lock is a fork handler's:
// a list's own mutex is the caller's object, as any mutex of the program is.
#include "qv_list.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "manager/internal.hpp"
#include "qv_lock_guard.h"
#include "qv_memory.h"
#include "support/lock_scope.hpp"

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

bool overlaps(const void *a, size_t a_bytes, const void *b, size_t b_bytes) {
    auto a_first = reinterpret_cast<uintptr_t>(a);
    auto b_first = reinterpret_cast<uintptr_t>(b);
    return a_bytes != 0 && b_bytes != 0 && a_first < b_first + b_bytes &&
           b_first < a_first + a_bytes;
}

// Where the trace lines go. Until set_trace is first called it holds the address of
// `standard_output`, which stands for stdout: stdout is no constant, and nothing of the library
// runs before main.
char standard_output;
std::atomic<void *> trace_target{&standard_output};

// Held while the trace lines are written and while the target is replaced, so that a stream
// set_trace has replaced is never written afterwards. It guards nothing that a child could find
// half changed (the target is atomic, and the C library renews its streams' locks in a child),
// so a fork does not wait for it: the child only gets it unlocked.
pthread_mutex_t trace_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit std::atomic<bool> trace_reset_registered{false};

void reset_trace_lock() {
    pthread_mutex_init(&trace_mutex, nullptr);
}

pthread_mutex_t *trace_lock_for_fork() {
    if (!trace_reset_registered.load(std::memory_order_acquire)) {
        qv::detail::reset_in_fork_child(reset_trace_lock);
        trace_reset_registered.store(true, std::memory_order_release);
    }
    return &trace_mutex;
}

class [[nodiscard]] TraceLock {
  public:
    TraceLock() noexcept : held_(pthread_mutex_lock(trace_lock_for_fork()) == 0) {}
    ~TraceLock() {
        if (held_) {
            pthread_mutex_unlock(&trace_mutex);
        }
    }
    TraceLock(const TraceLock &) = delete;
    TraceLock &operator=(const TraceLock &) = delete;

  private:
    bool held_; // a failed lock still lets the lines out, unserialised
};

// Both lines in one call, so that nothing another thread writes to the stream comes between.
void write_trace(const void *data, size_t bytes) {
    TraceLock lock;
    void *target = trace_target.load(std::memory_order_acquire);
    FILE *stream = target == &standard_output ? stdout : static_cast<FILE *>(target);
    if (stream != nullptr) {
        std::fprintf(stream, "p = %p\nsize = %ld\n", data, static_cast<long>(bytes));
    }
}

// Called with the list's lock held. Both trace lines are written before the request, so they
// appear on every resize, successful or not. On failure returns false with data and capacity
// unchanged.
bool QvArrayList_set_capacity(QvArrayListPrivate *priv, int32_t capacity) {
    size_t bytes = storage_bytes(priv->element_size, capacity);
    write_trace(priv->data, bytes);
    void *data = qv_memory_manager->realloc(priv->data, bytes, __FILE__, __func__, __LINE__);
    if (data == nullptr) {
        return false;
    }
    priv->data = static_cast<uint8_t *>(data);
    priv->capacity = capacity;
    return true;
}

// The capacity a list grows to when it must hold `needed` elements: double the present one, or
// exactly `needed` when that is more (so an empty storage of capacity 0 grows to `needed`). False
// when the doubled capacity would leave the signed 32-bit range.
bool grown_capacity(int32_t capacity, int32_t needed, int32_t *grown) {
    if (capacity > INT32_MAX / 2) {
        return false;
    }
    *grown = std::max(capacity * 2, needed);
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

// Bytes a caller hands to an operation that may point into the list's own storage (or at an
// output of the same call), which the operation moves, overwrites or releases before it has
// read them all. Such bytes are copied aside first, so the operation behaves as if the caller had
// copied them: into a buffer of its own when they fit, else into a block from the manager,
// released when the operation ends.
class Staged {
  public:
    Staged() = default;
    ~Staged() {
        if (block_ != nullptr) {
            qv_memory_manager->free(block_);
        }
    }
    Staged(const Staged &) = delete;
    Staged &operator=(const Staged &) = delete;

    // Lock held. data() is then `source` itself, or its copy when `aside` says so. False when a
    // block for the copy cannot be had; nothing has changed then.
    bool take(const void *source, size_t bytes, bool aside, const char *func, int32_t line) {
        data_ = source;
        if (!aside) {
            return true;
        }
        void *copy = local_;
        if (bytes > sizeof local_) {
            block_ = qv_memory_manager->malloc(bytes, __FILE__, func, line);
            if (block_ == nullptr) {
                return false;
            }
            copy = block_;
        }
        std::memcpy(copy, source, bytes);
        data_ = copy;
        return true;
    }

    [[nodiscard]] const void *data() const { return data_; }

  private:
    alignas(16) unsigned char local_[256];
    void *block_ = nullptr;
    const void *data_ = nullptr;
};

// Whether `bytes` from `value` overlap the storage block, all `capacity` elements of it.
bool in_storage(const QvArrayListPrivate *priv, const void *value, size_t bytes) {
    return overlaps(value, bytes, priv->data, span_bytes(priv, priv->capacity));
}

// Lock held. Inserts `n` elements read from `values` at `index`, growing the storage at most once.
// False, with the list unchanged, for an index outside 0..count, a count that would leave the
// signed 32-bit range, or a growth or a copy aside that cannot be had.
[[gnu::noinline]] bool insert(QvArrayListPrivate *priv, int32_t index, const void *values,
                              int32_t n, const char *func, int32_t line) {
    if (index < 0 || index > priv->count || n > INT32_MAX - priv->count) {
        return false;
    }
    size_t bytes = 0;
    if (n == 0 || __builtin_mul_overflow(static_cast<size_t>(n), priv->element_size, &bytes)) {
        return n == 0;
    }
    Staged staged;
    if (!staged.take(values, bytes, in_storage(priv, values, bytes), func, line)) {
        return false;
    }
    const int32_t needed = priv->count + n;
    if (needed > priv->capacity) {
        int32_t grown = 0;
        if (!grown_capacity(priv->capacity, needed, &grown) ||
            !QvArrayList_set_capacity(priv, grown)) {
            return false;
        }
    }
    uint8_t *slot = element_at(priv, index);
    if (index < priv->count) {
        std::memmove(slot + bytes, slot, span_bytes(priv, priv->count - index));
    }
    if (n == 1) {
        copy_element(slot, staged.data(), priv->element_size);
    } else {
        std::memcpy(slot, staged.data(), bytes);
    }
    priv->count = needed;
    return true;
}

// Whether an element's bytes at `value` may overlap the storage, in one comparison: value lies
// less than element_size bytes before the storage or anywhere inside it. Never false when they
// overlap; true at most for the odd storage or element of no bytes.
bool maybe_in_storage(const QvArrayListPrivate *priv, const void *value) {
    const size_t reach = priv->element_size - 1;
    return reinterpret_cast<uintptr_t>(value) - reinterpret_cast<uintptr_t>(priv->data) + reach <
           span_bytes(priv, priv->capacity) + reach;
}

// Lock held. The one-element insert of add and append: in place when there is room and the value
// lies outside the storage, as it nearly always does; through insert otherwise.
[[gnu::always_inline]] inline bool insert_one(QvArrayListPrivate *priv, int32_t index,
                                              const void *value, const char *func, int32_t line) {
    if (index < 0 || index > priv->count || priv->count >= priv->capacity ||
        maybe_in_storage(priv, value)) {
        return insert(priv, index, value, 1, func, line);
    }
    const size_t element_size = priv->element_size;
    uint8_t *slot = element_at(priv, index);
    if (index < priv->count) {
        std::memmove(slot + element_size, slot, span_bytes(priv, priv->count - index));
    }
    copy_element(slot, value, element_size);
    ++priv->count;
    return true;
}

// A list's halving when a removal has left it at most a quarter full above its initial capacity;
// a failed shrink keeps the larger storage.
void shrink_if_sparse(QvArrayListPrivate *priv) {
    if (priv->capacity > priv->initial_capacity && priv->count <= priv->capacity / 4) {
        QvArrayList_set_capacity(priv, priv->capacity / 2);
    }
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
// when the lock cannot be taken. Exactly element_size bytes are copied from value, which may be
// an element of this list.
bool QvArrayList_add(QvArrayList *self, int32_t index, const void *value, size_t) {
    QvArrayListPrivate *priv = self->priv;
    LockScope lock(&priv->mutex);
    if (!lock.held()) {
        return false;
    }
    return insert_one(priv, index, value, __func__, __LINE__);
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
    shrink_if_sparse(priv);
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
// value is read as if copied before the old element is written out, so an old-value output on
// the value itself exchanges the two.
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
    const size_t element_size = priv->element_size;
    uint8_t *slot = element_at(priv, index);
    Staged staged;
    if (!staged.take(
            value, element_size,
            (old_value != nullptr && overlaps(value, element_size, old_value, element_size)) ||
                overlaps(value, element_size, slot, element_size),
            __func__, __LINE__)) {
        return false;
    }
    if (old_value != nullptr) {
        std::memmove(old_value, slot, element_size);
    }
    if (size != nullptr) {
        *size = element_size;
    }
    copy_element(slot, staged.data(), element_size);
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

extern "C" bool QvArrayList_get_copy(QvArrayList *list, int32_t index, void *out) {
    if (list == nullptr || out == nullptr) {
        return false;
    }
    QvArrayListPrivate *priv = list->priv;
    LockScope lock(&priv->mutex);
    if (!lock.held() || index < 0 || index >= priv->count) {
        return false;
    }
    copy_element(out, element_at(priv, index), priv->element_size);
    return true;
}

extern "C" bool QvArrayList_append(QvArrayList *list, const void *value) {
    if (list == nullptr || value == nullptr) {
        return false;
    }
    QvArrayListPrivate *priv = list->priv;
    LockScope lock(&priv->mutex);
    if (!lock.held()) {
        return false;
    }
    return insert_one(priv, priv->count, value, __func__, __LINE__);
}

extern "C" bool QvArrayList_add_all(QvArrayList *list, int32_t index, const void *values,
                                    int32_t count) {
    if (list == nullptr || count < 0 || (values == nullptr && count > 0)) {
        return false;
    }
    QvArrayListPrivate *priv = list->priv;
    LockScope lock(&priv->mutex);
    if (!lock.held()) {
        return false;
    }
    return insert(priv, index, values, count, __func__, __LINE__);
}

extern "C" bool QvArrayList_reserve(QvArrayList *list, int32_t capacity) {
    if (list == nullptr || capacity < 0) {
        return false;
    }
    QvArrayListPrivate *priv = list->priv;
    LockScope lock(&priv->mutex);
    if (!lock.held()) {
        return false;
    }
    return capacity <= priv->capacity || QvArrayList_set_capacity(priv, capacity);
}

// The kept elements are moved down over the removed ones as the pass goes, so while the predicate
// runs the positions below the one it is shown hold the compacted front of the list.
extern "C" int32_t QvArrayList_remove_if(QvArrayList *list, QvArrayListVisitor predicate,
                                         void *user_data) {
    if (list == nullptr || predicate == nullptr) {
        return -1;
    }
    QvArrayListPrivate *priv = list->priv;
    LockScope lock(&priv->mutex);
    if (!lock.held()) {
        return -1;
    }
    const int32_t count = priv->count;
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t *element = element_at(priv, i);
        // The predicate runs with the list's lock held.
        if (predicate(element, i, user_data)) {
            continue;
        }
        if (kept != i) {
            copy_element(element_at(priv, kept), element, priv->element_size);
        }
        ++kept;
    }
    priv->count = kept;
    shrink_if_sparse(priv);
    return count - kept;
}

// Positions are computed from data and bounded by count afresh at every step, so a visitor that
// breaks its contract by resizing the list is never shown released storage by this loop.
extern "C" bool QvArrayList_visit(QvArrayList *list, QvArrayListVisitor visit, void *user_data) {
    if (list == nullptr || visit == nullptr) {
        return false;
    }
    QvArrayListPrivate *priv = list->priv;
    LockScope lock(&priv->mutex);
    if (!lock.held()) {
        return false;
    }
    for (int32_t i = 0; i < priv->count; ++i) {
        // The visitor runs with the list's lock held.
        if (!visit(element_at(priv, i), i, user_data)) {
            break;
        }
    }
    return true;
}

extern "C" bool QvArrayList_lock(QvArrayList *list) {
    return list != nullptr && qv::detail::lock_guard_init(&list->priv->mutex) != nullptr;
}

extern "C" void QvArrayList_unlock(QvArrayList *list) {
    if (list == nullptr) {
        return;
    }
    mtx_t *guard = &list->priv->mutex;
    qv::detail::lock_guard_release(&guard);
}

extern "C" void QvArrayList_set_trace(FILE *stream) {
    TraceLock lock;
    trace_target.store(stream, std::memory_order_release);
}
