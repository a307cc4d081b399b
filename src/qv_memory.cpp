// The tracking memory manager: the one static manager object, its registry of live blocks, and
// the operations behind its slots. Callers outside reach it through qv_memory_manager only; the
// operations here call each other through the slots too, so a replaced slot changes every path.
// Locking: the registry links and the shared error entry are guarded by the recursive manager
// mutex, taken around one link or unlink at a time and for a whole walk; listeners run outside it
// except for the error listener of a failed request and callbacks of a walk.
#include "qv_memory.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pthread.h>

#include "qv_lock_scope.hpp"
#include "qv_memory_dump.h"
#include "qv_sanitizer.hpp"

namespace {

using qv::detail::LockScope;

constexpr size_t kTrailerSize = 16;
constexpr size_t kOverhead = sizeof(QvMemoryEntry) + kTrailerSize;
static_assert(sizeof(QvMemoryEntry) == 56, "the header layout is part of the interface");
static_assert(kOverhead == 72, "a platform block is the caller's size plus 72 bytes");

// The header records a signed 32-bit size, so nothing larger is handed out. This also keeps
// size + kOverhead far from wrapping round.
constexpr size_t kMaxBlockSize = INT32_MAX;
constexpr uintptr_t kPageSize = 4096;
// Returned by the classification for a block of the platform's own allocator.
constexpr QvMemoryMark kUnmanaged = 0;

bool QvMemoryManager_set_listener(const QvMemoryListener *listener);
bool QvMemoryManager_entries(QvMemoryVisitor visit, void *user_data);
bool QvMemoryManager_freeif(QvMemoryPredicate predicate, void *user_data);
void QvMemoryManager_dump(QvMemoryLineCallback callback, int32_t bytes, bool hex, bool ascii,
                          int32_t width);
void *QvMemoryManager_malloc(size_t size, const char *file, const char *func, int32_t line);
void *QvMemoryManager_aligned_alloc(size_t alignment, size_t size, const char *file,
                                    const char *func, int32_t line);
void *QvMemoryManager_calloc(size_t count, size_t size, const char *file, const char *func,
                             int32_t line);
void *QvMemoryManager_realloc(void *block, size_t size, const char *file, const char *func,
                              int32_t line);
void QvMemoryManager_free(void *block);
void QvMemoryManager_init();
bool QvMemoryManager_add(QvMemoryEntry *entry);
bool QvMemoryManager_remove(QvMemoryEntry *entry);
void *QvMemoryManager_allocate(size_t alignment, size_t size, QvMemoryMark mark, const char *file,
                               const char *func, int32_t line);
void *QvMemoryManager_reallocate(void *block, size_t size, QvMemoryMark mark, const char *file,
                                 const char *func, int32_t line);
void *QvMemoryManager_reallocate_managed_ptr(void *block, size_t size, QvMemoryMark mark,
                                             const char *file, const char *func, int32_t line);
void *QvMemoryManager_reallocate_invalid_ptr(void *block, size_t size, QvMemoryMark mark,
                                             const char *file, const char *func, int32_t line);
void *QvMemoryManager_reallocate_unmanaged_ptr(void *block, size_t size, QvMemoryMark mark,
                                               const char *file, const char *func, int32_t line);
void QvMemoryManager_deallocate(void *block, QvMemoryMark expected);

void QvMemoryListener_allocate(const QvMemoryEntry *) {}
void QvMemoryListener_free(const QvMemoryEntry *) {}
void QvMemoryListener_error(const QvMemoryEntry *, const char *) {}

// The registry sentinels and the error entry at load: marked deleted, everything else empty.
constexpr QvMemoryEntry deleted_entry(QvMemoryEntry *prev, QvMemoryEntry *next) {
    return QvMemoryEntry{.size = 0,
                         .mark = QV_MEMORY_MARK_DELETE,
                         .file = nullptr,
                         .func = nullptr,
                         .line = 0,
                         .prev = prev,
                         .next = next,
                         .data = nullptr};
}

// The manager's mutex object; it is only ever reached through the manager's `mutex` member.
constinit mtx_t QvMemoryManager_mutex{};
constinit pthread_once_t QvMemoryManager_once = PTHREAD_ONCE_INIT;

// All of the manager's state: complete at load, with no code run before main.
constinit QvMemoryManager QvMemoryManager_mmgr = {
    .set_listener = QvMemoryManager_set_listener,
    .entries = QvMemoryManager_entries,
    .freeif = QvMemoryManager_freeif,
    .dump = QvMemoryManager_dump,
    .malloc = QvMemoryManager_malloc,
    .aligned_alloc = QvMemoryManager_aligned_alloc,
    .calloc = QvMemoryManager_calloc,
    .realloc = QvMemoryManager_realloc,
    .free = QvMemoryManager_free,
    .init = QvMemoryManager_init,
    .add = QvMemoryManager_add,
    .remove = QvMemoryManager_remove,
    .allocate = QvMemoryManager_allocate,
    .reallocate = QvMemoryManager_reallocate,
    .reallocate_managed_ptr = QvMemoryManager_reallocate_managed_ptr,
    .reallocate_invalid_ptr = QvMemoryManager_reallocate_invalid_ptr,
    .reallocate_unmanaged_ptr = QvMemoryManager_reallocate_unmanaged_ptr,
    .deallocate = QvMemoryManager_deallocate,
    .listener = {.allocate = QvMemoryListener_allocate,
                 .free = QvMemoryListener_free,
                 .error = QvMemoryListener_error},
    .head = deleted_entry(&QvMemoryManager_mmgr.tail, &QvMemoryManager_mmgr.tail),
    .tail = deleted_entry(&QvMemoryManager_mmgr.head, &QvMemoryManager_mmgr.head),
    .error = deleted_entry(nullptr, nullptr),
    .buffer = {},
    .mutex = &QvMemoryManager_mutex,
};

constexpr QvMemoryManager &mmgr = QvMemoryManager_mmgr;

// Listener members and the init slot are read without the lock while set_listener and the first
// registry operation may write them on another thread.
template <class Slot>
Slot load_slot(Slot &slot) {
    return std::atomic_ref<Slot>(slot).load(std::memory_order_acquire);
}

template <class Slot>
void store_slot(Slot &slot, Slot value) {
    std::atomic_ref<Slot>(slot).store(value, std::memory_order_release);
}

void run_init() {
    load_slot(mmgr.init)();
}

QvMemoryEntry *header_of(void *block) {
    return reinterpret_cast<QvMemoryEntry *>(static_cast<uint8_t *>(block) - sizeof(QvMemoryEntry));
}

// The platform request for a block of `size` caller bytes: false when the size cannot be
// recorded in a header or the request cannot be formed. C11's aligned_alloc wants a multiple of
// the alignment, and the sanitizers' allocators insist on it.
bool platform_request(size_t size, size_t alignment, size_t *request) {
    if (size > kMaxBlockSize) {
        return false;
    }
    size_t total = size + kOverhead;
    if (alignment > 1 && total % alignment != 0) {
        size_t pad = alignment - total % alignment;
        if (pad > SIZE_MAX - total) {
            return false;
        }
        total += pad;
    }
    *request = total;
    return true;
}

// Writes a fresh, unlinked header at the start of a platform block.
QvMemoryEntry *write_header(void *platform, size_t size, QvMemoryMark mark, const char *file,
                            const char *func, int32_t line) {
    auto *entry = static_cast<QvMemoryEntry *>(platform);
    entry->size = static_cast<int32_t>(size);
    entry->mark = mark;
    entry->file = file;
    entry->func = func;
    entry->line = line;
    entry->prev = nullptr;
    entry->next = nullptr;
    entry->data = static_cast<uint8_t *>(platform) + sizeof(QvMemoryEntry);
    return entry;
}

// Creates a header together with its block; with a previous block (or alignment 0) through the
// platform's realloc, otherwise through aligned_alloc. Returns null on failure, and a previous
// block is then left as it was. Whatever header the previous block carried is overwritten.
[[gnu::always_inline]] inline QvMemoryEntry *QvMemoryEntry_new(void *previous, size_t alignment,
                                                               size_t size, QvMemoryMark mark,
                                                               const char *file, const char *func,
                                                               int32_t line) {
    bool aligned = previous == nullptr && alignment != 0;
    size_t request = 0;
    if (!platform_request(size, aligned ? alignment : 0, &request)) {
        return nullptr;
    }
    void *platform =
        aligned ? std::aligned_alloc(alignment, request) : std::realloc(previous, request);
    if (platform == nullptr) {
        return nullptr;
    }
    return write_header(platform, size, mark, file, func, line);
}

// Describes a failed request to the error listener through the shared error entry. Reports are
// serialised under the manager mutex, so each listener call sees its own request's fields for the
// whole call; the error listener therefore runs with the lock held. Without a mutex (its
// initialisation failed) the report goes out unserialised, adding no message of its own.
void report_failure(size_t size, QvMemoryMark mark, const char *file, const char *func,
                    int32_t line, const char *message) {
    run_init();
    std::optional<LockScope> lock;
    if (mmgr.mutex != nullptr) {
        lock.emplace(mmgr.mutex);
    }
    QvMemoryEntry &error = mmgr.error;
    error.size = static_cast<int32_t>(static_cast<uint32_t>(size));
    error.mark = mark;
    error.file = file;
    error.func = func;
    error.line = line;
    error.prev = nullptr;
    error.next = nullptr;
    error.data = reinterpret_cast<uint8_t *>(mmgr.buffer);
    load_slot(mmgr.listener.error)(&error, message);
}

// Reads the kind of an address without ever faulting. A managed user address has its header
// right in front of it, and that header's data field points back at the address; a platform
// block may start on a page of its own with nothing mapped in front, so nothing is read before
// the page the address lies on. These reads in front of a platform block are deliberate, hence
// the sanitizer exemption for this function alone.
// The arithmetic is done on the address as an integer, since the header position of a platform
// block lies outside any object.
QV_NO_SANITIZE_MEMORY QvMemoryMark mark_of(const void *block) {
    auto address = reinterpret_cast<uintptr_t>(block);
    auto *entry = reinterpret_cast<const QvMemoryEntry *>( // NOLINT(performance-no-int-to-ptr)
        address - sizeof(QvMemoryEntry));
    // The manager's own entries count as deleted memory even while the error entry carries the
    // mark of the last failed request, so they are never resized or released.
    if (entry == &mmgr.head || entry == &mmgr.tail || entry == &mmgr.error) {
        return QV_MEMORY_MARK_DELETE;
    }
    if (address % kPageSize < sizeof(uint8_t *)) {
        return kUnmanaged;
    }
    using UnalignedWord = uintptr_t __attribute__((may_alias, aligned(1)));
    uintptr_t data = *reinterpret_cast<const UnalignedWord *>( // NOLINT(performance-no-int-to-ptr)
        address - sizeof(uint8_t *));
    if (data != address) {
        return kUnmanaged;
    }
    return entry->mark;
}

bool is_live_mark(QvMemoryMark mark) {
    return mark == QV_MEMORY_MARK_ALLOC || mark == QV_MEMORY_MARK_NEW ||
           mark == QV_MEMORY_MARK_NEW_ARRAY;
}

const char *misuse_message(QvMemoryMark found) {
    switch (found) {
    case QV_MEMORY_MARK_ALLOC:
        return "invalid free memory (please use free)";
    case QV_MEMORY_MARK_NEW:
        return "invalid free memory (please use delete)";
    default:
        return "invalid free memory (please use delete[])";
    }
}

// The free listener sees the block still linked and intact; then it is unlinked and returned.
void release(QvMemoryEntry *entry) {
    load_slot(mmgr.listener.free)(entry);
    mmgr.remove(entry);
    std::free(entry);
}

// calloc aligns the platform block to the element size; the platform wants a power of two, so
// other element sizes are raised to the next one. Sizes above the largest power of two cannot be
// raised and leave the request unsatisfiable.
bool zeroed_alignment(size_t size, size_t *alignment) {
    if (size == 0 || std::has_single_bit(size)) {
        *alignment = size;
        return true;
    }
    if (size > (SIZE_MAX >> 1) + 1) {
        return false;
    }
    *alignment = std::bit_ceil(size);
    return true;
}

// First use: runs exactly once however many threads arrive; a failure is never retried and
// leaves the manager without a mutex for the life of the process.
void QvMemoryManager_init_nop() {}

void QvMemoryManager_init_mutex() {
    if (mtx_init(mmgr.mutex, mtx_plain | mtx_recursive) != thrd_success) {
        std::perror("qv_memory : can't init mutex");
        mmgr.mutex = nullptr;
    }
}

void QvMemoryManager_init() {
    pthread_once(&QvMemoryManager_once, QvMemoryManager_init_mutex);
    store_slot(mmgr.init, &QvMemoryManager_init_nop);
}

// Registry operations return false, changing nothing, when the lock cannot be taken.
bool QvMemoryManager_add(QvMemoryEntry *entry) {
    run_init();
    LockScope lock(mmgr.mutex);
    if (!lock.held()) {
        return false;
    }
    QvMemoryEntry *last = mmgr.tail.prev;
    entry->next = &mmgr.tail;
    entry->prev = last;
    last->next = entry;
    mmgr.tail.prev = entry;
    return true;
}

// The entry's own links are left as they were.
bool QvMemoryManager_remove(QvMemoryEntry *entry) {
    run_init();
    LockScope lock(mmgr.mutex);
    if (!lock.held()) {
        return false;
    }
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    return true;
}

// A null member installs the default for that callback.
bool QvMemoryManager_set_listener(const QvMemoryListener *listener) {
    run_init();
    LockScope lock(mmgr.mutex);
    if (!lock.held()) {
        return false;
    }
    store_slot(mmgr.listener.allocate,
               listener->allocate != nullptr ? listener->allocate : QvMemoryListener_allocate);
    store_slot(mmgr.listener.free,
               listener->free != nullptr ? listener->free : QvMemoryListener_free);
    store_slot(mmgr.listener.error,
               listener->error != nullptr ? listener->error : QvMemoryListener_error);
    return true;
}

// Returns null after "can't allocate" when the platform cannot supply the block; nothing is
// linked then and no other listener hears of it.
void *QvMemoryManager_allocate(size_t alignment, size_t size, QvMemoryMark mark, const char *file,
                               const char *func, int32_t line) {
    QvMemoryEntry *entry = QvMemoryEntry_new(nullptr, alignment, size, mark, file, func, line);
    if (entry == nullptr) {
        report_failure(size, mark, file, func, line, "can't allocate");
        return nullptr;
    }
    mmgr.add(entry);
    load_slot(mmgr.listener.allocate)(entry);
    return entry->data;
}

// The resizing path is chosen by the mark the block carries; the requested mark is what the
// chosen path records.
void *QvMemoryManager_reallocate(void *block, size_t size, QvMemoryMark mark, const char *file,
                                 const char *func, int32_t line) {
    if (block == nullptr) {
        return mmgr.allocate(0, size, mark, file, func, line);
    }
    switch (mark_of(block)) {
    case QV_MEMORY_MARK_DELETE:
        return mmgr.allocate(0, size, mark, file, func, line);
    case QV_MEMORY_MARK_ALLOC:
        return mmgr.reallocate_managed_ptr(block, size, mark, file, func, line);
    case QV_MEMORY_MARK_NEW:
    case QV_MEMORY_MARK_NEW_ARRAY:
        return mmgr.reallocate_invalid_ptr(block, size, mark, file, func, line);
    default:
        return mmgr.reallocate_unmanaged_ptr(block, size, mark, file, func, line);
    }
}

// On failure returns null after "can't reallocate"; the old block keeps its content, size, mark
// and location and stands linked again, now at the end of the registry.
void *QvMemoryManager_reallocate_managed_ptr(void *block, size_t size, QvMemoryMark mark,
                                             const char *file, const char *func, int32_t line) {
    QvMemoryEntry *old_entry = header_of(block);
    mmgr.remove(old_entry);
    // The platform call may release or overwrite the old header; the free listener is shown the
    // old block as it was.
    const QvMemoryEntry old = *old_entry;
    QvMemoryEntry *entry = QvMemoryEntry_new(old_entry, 0, size, mark, file, func, line);
    if (entry == nullptr) {
        report_failure(size, mark, file, func, line, "can't reallocate");
        mmgr.add(old_entry);
        return nullptr;
    }
    load_slot(mmgr.listener.free)(&old);
    mmgr.add(entry);
    load_slot(mmgr.listener.allocate)(entry);
    return entry->data;
}

// Always null, with errno EINVAL; the block is not touched.
void *QvMemoryManager_reallocate_invalid_ptr(void *, size_t size, QvMemoryMark mark,
                                             const char *file, const char *func, int32_t line) {
    report_failure(size, mark, file, func, line, "can't reallocate (invalid pointer)");
    errno = EINVAL;
    return nullptr;
}

// Adopts a block of the platform's allocator: it is grown by a header's room and its bytes moved
// behind the new header. On failure returns null after "can't reallocate", and the block stays
// the caller's as the platform's failed reallocation leaves it.
void *QvMemoryManager_reallocate_unmanaged_ptr(void *block, size_t size, QvMemoryMark mark,
                                               const char *file, const char *func, int32_t line) {
    size_t request = 0;
    void *platform = platform_request(size, 0, &request) ? std::realloc(block, request) : nullptr;
    if (platform == nullptr) {
        report_failure(size, mark, file, func, line, "can't reallocate");
        return nullptr;
    }
    std::memmove(static_cast<uint8_t *>(platform) + sizeof(QvMemoryEntry), platform, size);
    QvMemoryEntry *entry = write_header(platform, size, mark, file, func, line);
    mmgr.add(entry);
    load_slot(mmgr.listener.allocate)(entry);
    return entry->data;
}

// Never fails. A live block of another family than expected is reported, then released all the
// same; memory marked as deleted (the manager's own entries) is never released.
void QvMemoryManager_deallocate(void *block, QvMemoryMark expected) {
    if (block == nullptr) {
        return;
    }
    QvMemoryMark mark = mark_of(block);
    if (mark == QV_MEMORY_MARK_DELETE) {
        return;
    }
    if (!is_live_mark(mark)) {
        std::free(block);
        return;
    }
    QvMemoryEntry *entry = header_of(block);
    if (mark != expected) {
        load_slot(mmgr.listener.error)(entry, misuse_message(mark));
    }
    release(entry);
}

void *QvMemoryManager_malloc(size_t size, const char *file, const char *func, int32_t line) {
    return mmgr.allocate(0, size, QV_MEMORY_MARK_ALLOC, file, func, line);
}

void *QvMemoryManager_aligned_alloc(size_t alignment, size_t size, const char *file,
                                    const char *func, int32_t line) {
    return mmgr.allocate(alignment, size, QV_MEMORY_MARK_ALLOC, file, func, line);
}

// A count and size whose product does not fit, or an element size whose alignment cannot be
// raised, are asked for as SIZE_MAX bytes, which the allocation refuses with "can't allocate".
void *QvMemoryManager_calloc(size_t count, size_t size, const char *file, const char *func,
                             int32_t line) {
    size_t total = 0;
    size_t alignment = 0;
    if (__builtin_mul_overflow(count, size, &total) || !zeroed_alignment(size, &alignment)) {
        total = SIZE_MAX;
    }
    void *block = mmgr.allocate(alignment, total, QV_MEMORY_MARK_ALLOC, file, func, line);
    if (block != nullptr) {
        std::memset(block, 0, total);
    }
    return block;
}

void *QvMemoryManager_realloc(void *block, size_t size, const char *file, const char *func,
                              int32_t line) {
    return mmgr.reallocate(block, size, QV_MEMORY_MARK_ALLOC, file, func, line);
}

void QvMemoryManager_free(void *block) {
    mmgr.deallocate(block, QV_MEMORY_MARK_ALLOC);
}

// The walks hold the manager lock from their first read of head.next to their last callback.
// Each successor is read after the callback returns, so blocks linked meanwhile are reached; the
// block a callback is shown must not be released by it. False when the lock cannot be taken.
bool QvMemoryManager_entries(QvMemoryVisitor visit, void *user_data) {
    run_init();
    LockScope lock(mmgr.mutex);
    if (!lock.held()) {
        return false;
    }
    QvMemoryEntry *current = mmgr.head.next;
    while (current != &mmgr.tail) {
        bool go_on = visit(current, user_data); // runs under the manager lock
        current = current->next;
        if (!go_on) {
            break;
        }
    }
    return true;
}

// The successor is read before the current block is released, so a release never disturbs the
// walk; the free slot re-enters the (recursive) lock to unlink.
bool QvMemoryManager_freeif(QvMemoryPredicate predicate, void *user_data) {
    run_init();
    LockScope lock(mmgr.mutex);
    if (!lock.held()) {
        return false;
    }
    QvMemoryEntry *current = mmgr.head.next;
    while (current != &mmgr.tail) {
        bool selected = predicate(current, user_data); // runs under the manager lock
        QvMemoryEntry *successor = current->next;
        if (selected) {
            mmgr.free(current->data);
        }
        current = successor;
    }
    return true;
}

// Each line is built in the manager's buffer, which only a dump writes and only under the lock.
void QvMemoryManager_dump(QvMemoryLineCallback callback, int32_t bytes, bool hex, bool ascii,
                          int32_t width) {
    run_init();
    LockScope lock(mmgr.mutex);
    if (!lock.held()) {
        return;
    }
    QvMemoryEntry *current = mmgr.head.next;
    while (current != &mmgr.tail) {
        if (!qv_memory_dump(mmgr.buffer, sizeof mmgr.buffer, current, bytes, hex, ascii, width)) {
            return;
        }
        bool go_on = callback(mmgr.buffer); // runs under the manager lock
        current = current->next;
        if (!go_on) {
            return;
        }
    }
}

} // namespace

extern "C" {

constinit QvMemoryManager *const qv_memory_manager = &QvMemoryManager_mmgr;

const char *QvMemoryMark_to_string(QvMemoryMark mark) {
    switch (mark) {
    case QV_MEMORY_MARK_DELETE:
        return "delete";
    case QV_MEMORY_MARK_ALLOC:
        return "alloc ";
    case QV_MEMORY_MARK_NEW:
        return "new   ";
    case QV_MEMORY_MARK_NEW_ARRAY:
        return "new[] ";
    default:
        return "other ";
    }
}

} // extern "C"
