// The tracking memory manager: the one static manager object, its registry of live blocks, and
// the operations behind its slots. Callers outside reach it through qv_memory_manager only; the
// operations here call each other through the slots too, so a replaced slot changes every path.
// Locking: the registry links, the counters and the shared error entry are guarded by the
// recursive manager mutex, taken around one link or unlink at a time, for a whole walk, and for
// the whole of a resize (so that a block whose platform memory has moved is always linked again);
// listeners run outside it except for the error listener of a failed request and callbacks of a
// walk.
#include "qv_memory.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>

#include "manager/block.hpp"
#include "manager/internal.hpp"
#include "manager/misuse.hpp"
#include "manager/platform.hpp"
#include "manager/registry.hpp"
#include "profile/profile.hpp"
#include "qv_memory_dump.h"
#include "stacks/capture.hpp"
#include "stacks/depot.hpp"
#include "support/lock_scope.hpp"

// The slot functions, file-local: reached only through the manager object's slots.
namespace {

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

} // namespace

// All of the manager's state: the one static object, complete at load with no code run before
// main. Its slots are the file-local functions above, as one constant-initialised table.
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
    .head = qv::detail::deleted_entry(&QvMemoryManager_mmgr.tail, &QvMemoryManager_mmgr.tail),
    .tail = qv::detail::deleted_entry(&QvMemoryManager_mmgr.head, &QvMemoryManager_mmgr.head),
    .error = qv::detail::deleted_entry(nullptr, nullptr),
    .buffer = {},
    .mutex = &QvMemoryManager_mutex,
};

namespace {

using namespace qv::detail;

// The allocate and free listeners are read at every call and called unless they are the silent
// defaults.
void notify_allocate(const QvMemoryEntry *entry) {
    void (*listener)(const QvMemoryEntry *) = load_slot(mmgr.listener.allocate);
    if (listener != QvMemoryListener_allocate) {
        listener(entry);
    }
}

void notify_free(const QvMemoryEntry *entry) {
    void (*listener)(const QvMemoryEntry *) = load_slot(mmgr.listener.free);
    if (listener != QvMemoryListener_free) {
        listener(entry);
    }
}

// Fills the shared error entry and calls the error listener with it. Reports are serialised
// under the manager mutex, so each listener call sees its own request's fields for the whole
// call; the error listener therefore runs with the lock held. Without a mutex (its
// initialisation failed) the report goes out unserialised, adding no message of its own.
void report_with_error_entry(size_t size, QvMemoryMark mark, const char *file, const char *func,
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
    load_slot(mmgr.listener.error)(&error, message); // runs under the manager lock
}

// A refused request: reported, counted, and errno set as the platform's allocator sets it.
void report_failure(size_t size, QvMemoryMark mark, const char *file, const char *func,
                    int32_t line, const char *message) {
    counters.failures.fetch_add(1, std::memory_order_relaxed);
    report_with_error_entry(size, mark, file, func, line, message);
    errno = ENOMEM;
}

// Misuse of a live block, reported with the block's own header, outside the manager lock.
void report_misuse(const QvMemoryEntry *entry, const char *message) {
    counters.misuses.fetch_add(1, std::memory_order_relaxed);
    load_slot(mmgr.listener.error)(entry, message);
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

// While the program is being checked, misuse goes to qv's report as well as to the listener.
[[gnu::cold]] void damaged(const QvMemoryEntry *entry, Found found) {
    report_damaged(entry);
    if (misuse_checked()) {
        misuse_past_end(entry, found);
    }
}

[[gnu::always_inline]] inline void check_guard(const QvMemoryEntry *entry, Found found) {
    if (!guard_word_intact(entry)) [[unlikely]] {
        damaged(entry, found);
    }
}

// Where the add or remove slot still holds its default, the registry's body runs directly; a
// replaced slot is called.
bool add_slot(QvMemoryEntry *entry) {
    bool (*slot)(QvMemoryEntry *) = mmgr.add;
    return slot == QvMemoryManager_add ? link_block(entry) : slot(entry);
}

bool remove_slot(QvMemoryEntry *entry) {
    bool (*slot)(QvMemoryEntry *) = mmgr.remove;
    return slot == QvMemoryManager_remove ? unlink_block(entry) : slot(entry);
}

// Links a new block with its caller's frames: captured before the lock is taken, attached under
// the same hold of it as the link, so that no walk sees the block without them. A block whose
// frames cannot be stored is linked without. False, linking nothing, when the lock cannot be had.
// The steps under the lock, `link` linking the block (false when it did not).
template <class Link>
[[gnu::always_inline]] inline bool link_with_stack_held(QvMemoryEntry *entry,
                                                        const CallStack &stack, Link link) {
    ProfileAside profiled; // the profile is told once the stack is attached
    if (!link(entry)) {
        return false;
    }
    DepotScope depot;
    StackId id = intern_stack(stack);
    attach_stack(entry, id);
    profiled.link(entry, id);
    return true;
}

// In shard mode the stack is stored under the depot's mutex before the block's shard is locked;
// a block that cannot be linked hands it back.
[[gnu::noinline]] bool link_sharded_with_stack(QvMemoryEntry *entry, const CallStack &stack) {
    StackId id = 0;
    if (stack.depth != 0) {
        DepotScope depot;
        id = intern_stack(stack);
    }
    Shard *shard = shard_of_thread();
    if (shard == nullptr) [[unlikely]] {
        LockScope lock(mmgr.mutex);
        if (!lock.held()) {
            DepotScope depot;
            release_stack(id);
            return false;
        }
        write_sequence(entry, draw_sequence());
        link_counted(entry);
        DepotScope depot;
        attach_stack(entry, id);
        return true;
    }
    LockScope lock(&shard->mutex, shard_code_only(shard));
    if (!lock.held()) {
        DepotScope depot;
        release_stack(id);
        return false;
    }
    link_in_shard(shard, entry);
    set_stack_field(entry, stack_field(entry) | id);
    return true;
}

// The form for a caller that knows the first use has run and set up the mutex, and the add slot
// holds its default: its body is run here directly, with qv's own code alone under the lock.
[[gnu::noinline]] bool link_block_with_stack_ready(QvMemoryEntry *entry) {
    CallStack stack;
    capture_stack(&stack);
    note_thread();
    if (registry_sharded()) {
        return link_sharded_with_stack(entry, stack);
    }
    LockScope lock(mmgr.mutex, kRegistryCodeOnly);
    if (!lock.held()) {
        return false;
    }
    return link_with_stack_held(entry, stack, [](QvMemoryEntry *linked) {
        link_counted(linked);
        return true;
    });
}

bool add_block_with_stack(QvMemoryEntry *entry) {
    run_init(); // the first use settles whether stacks are on at all
    if (stack_depth() <= 0 || unlinked_manager()) {
        return add_slot(entry);
    }
    if (mmgr.add == QvMemoryManager_add) {
        return link_block_with_stack_ready(entry);
    }
    CallStack stack;
    capture_stack(&stack);
    LockScope lock(mmgr.mutex);
    if (!lock.held()) {
        return false;
    }
    return link_with_stack_held(entry, stack, add_slot); // the caller's slot, under the lock
}

// Until the first use has read the environment the depth is not yet known, and the first block
// takes the branch with stacks, which settles it.
[[gnu::always_inline]] inline bool add_block(QvMemoryEntry *entry) {
    if (stack_depth() == 0) [[likely]] {
        return add_slot(entry);
    }
    return add_block_with_stack(entry);
}

// Links through the add slot while the caller holds the manager lock. The add slot takes the
// (recursive) lock again; should even that fail, the entry is linked directly, since its memory
// has already moved and an unlinked live block would break its next release.
void relink_under_lock(QvMemoryEntry *entry) {
    if (!add_slot(entry)) {
        if (registry_sharded()) {
            write_sequence(entry, draw_sequence());
        }
        link_counted(entry);
    }
}

// The free listener sees the block still linked and intact; then it is unlinked and returned to
// the platform, its header marked released. When the unlink fails (the lock cannot be taken) the
// block stays linked, live and intact.
void release(QvMemoryEntry *entry) {
    notify_free(entry);
    if (quarantine_on()) [[unlikely]] {
        quarantine(entry, [](QvMemoryEntry *unlinked) {
            return remove_slot(unlinked) || unlinked_manager();
        });
        return;
    }
    if (!remove_slot(entry) && !unlinked_manager()) {
        return;
    }
    if (fill_on()) {
        std::memset(entry->data, kReleasedByte, static_cast<size_t>(entry->size));
    }
    void *platform = base_of(entry);
    mark_released(entry);
    platform_release(platform);
}

// calloc aligns the user address to the element size raised to a power of two, at most 64 (the
// largest alignment that costs no more than the ordinary 72 bytes). Sizes above the largest power
// of two leave the request unsatisfiable.
bool zeroed_alignment(size_t size, size_t *alignment) {
    if (size > (SIZE_MAX >> 1) + 1) {
        return false;
    }
    *alignment = std::min(size == 0 ? 0 : std::bit_ceil(size), kOrdinaryFront);
    return true;
}

// Once the first use is over and the mutex set up, the plain paths are open.
void QvMemoryManager_init() {
    first_use();
    set_slow_option(kUnsetOption, unlinked_manager());
}

bool QvMemoryManager_add(QvMemoryEntry *entry) {
    return link_block(entry);
}

bool QvMemoryManager_remove(QvMemoryEntry *entry) {
    return unlink_block(entry);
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

// Returns null with errno ENOMEM after "can't allocate" when the alignment is not a power of two
// or the platform cannot supply the block; nothing is linked then and no other listener hears of
// it. When the block cannot be linked (the lock cannot be taken) it is given back and the result
// is null with errno ENOMEM, with no report beyond the lock guard's (a manager without a mutex
// hands it out unlinked).
[[gnu::always_inline]] inline void *allocate_default(size_t alignment, size_t size,
                                                     QvMemoryMark mark, const char *file,
                                                     const char *func, int32_t line) {
    run_init(); // settles the room a block takes behind its guard
    QvMemoryEntry *entry = nullptr;
    if (alignment == 0 || std::has_single_bit(alignment)) {
        entry = QvMemoryEntry_new(alignment, size, mark, file, func, line);
    }
    if (entry == nullptr) {
        report_failure(size, mark, file, func, line, "can't allocate");
        return nullptr;
    }
    if (!add_block(entry) && !unlinked_manager()) {
        platform_release(base_of(entry));
        errno = ENOMEM;
        return nullptr;
    }
    // Filled once linked: linking runs the first use, which decides whether to fill at all.
    if (fill_on()) {
        std::memset(entry->data, kNewByte, size);
    }
    notify_allocate(entry);
    return entry->data;
}

void *QvMemoryManager_allocate(size_t alignment, size_t size, QvMemoryMark mark, const char *file,
                               const char *func, int32_t line) {
    return allocate_default(alignment, size, mark, file, func, line);
}

// From this size on calloc takes its zeroes from the platform: its pages are then fresh for the
// most part, and a fill of our own would make every one of them resident. Below it the fill
// costs little.
constexpr size_t kZeroedByThePlatform = size_t{128} << 10;

// The allocate slot's default for a large zeroed block: the same contract (report, errno, links,
// listener), but the platform's zeroes, and no fill pattern, which would only be zeroed again.
void *allocate_zeroed(size_t alignment, size_t size, const char *file, const char *func,
                      int32_t line) {
    run_init();
    QvMemoryEntry *entry =
        new_zeroed_entry(alignment, size, QV_MEMORY_MARK_ALLOC, file, func, line);
    if (entry == nullptr) {
        report_failure(size, QV_MEMORY_MARK_ALLOC, file, func, line, "can't allocate");
        return nullptr;
    }
    if (!add_block(entry) && !unlinked_manager()) {
        platform_release(base_of(entry));
        errno = ENOMEM;
        return nullptr;
    }
    notify_allocate(entry);
    return entry->data;
}

void *allocate_slot(size_t alignment, size_t size, QvMemoryMark mark, const char *file,
                    const char *func, int32_t line) {
    auto slot = mmgr.allocate;
    return slot == QvMemoryManager_allocate
               ? allocate_default(alignment, size, mark, file, func, line)
               : slot(alignment, size, mark, file, func, line);
}

// The resizing path is chosen by the kind of block the address holds; the requested mark is what
// the chosen path records.
void *QvMemoryManager_reallocate(void *block, size_t size, QvMemoryMark mark, const char *file,
                                 const char *func, int32_t line) {
    if (block == nullptr) {
        return allocate_slot(0, size, mark, file, func, line);
    }
    switch (kind_of(block)) {
    case Kind::deleted:
        return allocate_slot(0, size, mark, file, func, line);
    case Kind::alloc:
        return mmgr.reallocate_managed_ptr(block, size, mark, file, func, line);
    case Kind::object:
    case Kind::array:
        if (misuse_checked()) {
            misuse_mismatch(header_of(block), mark);
        }
        return mmgr.reallocate_invalid_ptr(block, size, mark, file, func, line);
    case Kind::released:
        if (misuse_checked()) {
            misuse_double_free(block, mark, Found::at_resize);
        }
        return mmgr.reallocate_invalid_ptr(block, size, mark, file, func, line);
    case Kind::unmanaged:
        // Memory no allocator gave is never handed to the platform's realloc.
        if (misuse_checked() && !c_library_owns(block)) {
            misuse_invalid_free(block, mark, Found::at_resize);
            return mmgr.reallocate_invalid_ptr(block, size, mark, file, func, line);
        }
        break;
    }
    return mmgr.reallocate_unmanaged_ptr(block, size, mark, file, func, line);
}

// The whole resize runs under the manager lock, so that the block is linked again whatever
// happens once the platform has moved it. On failure returns null with errno ENOMEM: after
// "can't reallocate" when the platform refuses (the old block keeps its content, size, mark and
// location and stands linked again, now at the end of the registry), or, when the lock cannot be
// taken, with the block untouched and still linked where it was.
void *QvMemoryManager_reallocate_managed_ptr(void *block, size_t size, QvMemoryMark mark,
                                             const char *file, const char *func, int32_t line) {
    QvMemoryEntry *old_entry = header_of(block);
    check_guard(old_entry, Found::at_resize);
    // The free listener is shown the old block as it was, its links read under the lock; its
    // bytes may be gone by then.
    QvMemoryEntry old{};
    QvMemoryEntry *entry = nullptr;
    CallStack stack;
    capture_stack(&stack);
    run_init();
    if (unlinked_manager()) {
        old = *old_entry;
        entry = resize_block(old_entry, size, mark, file, func, line);
        if (entry == nullptr) {
            report_failure(size, mark, file, func, line, "can't reallocate");
            return nullptr;
        }
    } else {
        LockScope lock(mmgr.mutex);
        if (!lock.held()) {
            errno = ENOMEM;
            return nullptr;
        }
        old = *old_entry;
        const int64_t links = counters.links;
        const int64_t unlinks = counters.unlinks;
        ProfileAside profiled; // told of a resize that succeeds, with both stacks
        // The old block's frames are held aside, so that a refused resize links it with them.
        StackId old_stack = detach_stack(old_entry);
        Shard *old_shard = registry_sharded() ? shard_of_block(old_entry) : nullptr;
        if (!remove_slot(old_entry)) {
            attach_stack(old_entry, old_stack);
            errno = ENOMEM;
            return nullptr;
        }
        entry = resize_block(old_entry, size, mark, file, func, line);
        if (entry == nullptr) {
            report_failure(size, mark, file, func, line, "can't reallocate");
            relink_under_lock(old_entry);
            {
                DepotScope depot; // not held into the shard's mutex below
                attach_stack(old_entry, old_stack);
            }
            // A refused resize links and unlinks nothing as far as the counters tell.
            if (registry_sharded()) {
                uncount_relink(old_shard);
            }
            counters.links = links;
            counters.unlinks = unlinks;
            return nullptr;
        }
        relink_under_lock(entry);
        StackId new_stack = 0;
        if (old_stack != 0 || stack.depth != 0) {
            DepotScope depot;
            release_stack(old_stack);
            new_stack = intern_stack(stack);
            attach_stack(entry, new_stack);
        }
        profiled.unlink(&old, old_stack);
        profiled.link(entry, new_stack);
    }
    old.data = nullptr;
    notify_free(&old);
    notify_allocate(entry);
    return entry->data;
}

// Always null, with errno EINVAL; the block is not touched.
void *QvMemoryManager_reallocate_invalid_ptr(void *, size_t size, QvMemoryMark mark,
                                             const char *file, const char *func, int32_t line) {
    counters.failures.fetch_add(1, std::memory_order_relaxed);
    report_with_error_entry(size, mark, file, func, line, "can't reallocate (invalid pointer)");
    errno = EINVAL;
    return nullptr;
}

// Adopts a block of the platform's allocator: it is grown by a header's room and its bytes moved
// behind the new header, under the manager lock so that the moved block is always linked. On
// failure returns null with errno ENOMEM, after "can't reallocate" when the platform refuses;
// the block stays the caller's as the platform's failed reallocation leaves it.
void *QvMemoryManager_reallocate_unmanaged_ptr(void *block, size_t size, QvMemoryMark mark,
                                               const char *file, const char *func, int32_t line) {
    QvMemoryEntry *entry = nullptr;
    CallStack stack;
    capture_stack(&stack);
    {
        run_init();
        std::optional<LockScope> lock;
        if (!unlinked_manager()) {
            lock.emplace(mmgr.mutex);
            if (!lock->held()) {
                errno = ENOMEM;
                return nullptr;
            }
        }
        Placement placement{};
        void *platform =
            place(size, 0, &placement) ? platform_resize(block, placement.request) : nullptr;
        if (platform == nullptr) {
            report_failure(size, mark, file, func, line, "can't reallocate");
            return nullptr;
        }
        std::memmove(static_cast<uint8_t *>(platform) + kOrdinaryFront, platform, size);
        entry = write_header(platform, kOrdinaryFront, size, mark, file, func, line);
        if (lock.has_value()) {
            ProfileAside profiled; // told once the stack is attached
            relink_under_lock(entry);
            DepotScope depot;
            StackId id = stack.depth != 0 ? intern_stack(stack) : 0;
            attach_stack(entry, id);
            profiled.link(entry, id);
        }
    }
    notify_allocate(entry);
    return entry->data;
}

// Never fails. A live block of another family than expected is reported, then released all the
// same; memory marked as deleted (the manager's own entries, markers) is never released; a block
// released before is reported with the error entry and left alone.
[[gnu::always_inline]] inline void deallocate_default(void *block, QvMemoryMark expected) {
    if (block == nullptr) {
        return;
    }
    Kind kind = kind_of(block);
    switch (kind) {
    case Kind::deleted:
        return;
    case Kind::unmanaged:
        // Memory no allocator gave is never handed to the platform's free.
        if (misuse_checked() && !c_library_owns(block)) {
            misuse_invalid_free(block, expected, Found::at_release);
            return;
        }
        platform_release(block);
        return;
    case Kind::released:
        counters.misuses.fetch_add(1, std::memory_order_relaxed);
        report_with_error_entry(0, expected, nullptr, nullptr, 0,
                                "invalid free memory (already freed)");
        if (misuse_checked()) {
            misuse_double_free(block, expected, Found::at_release);
        }
        return;
    case Kind::alloc:
    case Kind::object:
    case Kind::array:
        break;
    }
    QvMemoryEntry *entry = header_of(block);
    check_guard(entry, Found::at_release);
    if (entry->mark != expected) {
        report_misuse(entry, misuse_message(entry->mark));
        if (misuse_checked()) {
            misuse_mismatch(entry, expected);
        }
    }
    release(entry);
}

void QvMemoryManager_deallocate(void *block, QvMemoryMark expected) {
    deallocate_default(block, expected);
}

// The plain paths of malloc and free: what the general ones do when every slot and listener they
// pass through holds its default, the first use has run and set up the mutex, and no option (fill,
// failure injection) asks for more, with nothing between them but the platform request, the
// header and the link (with the caller's stack, when stacks are on). The conditions are read once
// per call, as the general paths read the same slots once each.
[[gnu::always_inline]] inline bool plain_manager() {
    return !any_slow_option();
}

[[gnu::always_inline]] inline bool plain_allocation() {
    return mmgr.allocate == QvMemoryManager_allocate && mmgr.add == QvMemoryManager_add &&
           load_slot(mmgr.listener.allocate) == QvMemoryListener_allocate && plain_manager();
}

[[gnu::always_inline]] inline bool plain_release() {
    return mmgr.deallocate == QvMemoryManager_deallocate && mmgr.remove == QvMemoryManager_remove &&
           load_slot(mmgr.listener.free) == QvMemoryListener_free && plain_manager();
}

void *QvMemoryManager_malloc(size_t size, const char *file, const char *func, int32_t line) {
    if (size <= kMaxBlockSize && plain_allocation()) [[likely]] {
        void *platform = platform_allocate_unarmed(kOverhead + size + block_room());
        if (platform == nullptr) [[unlikely]] {
            report_failure(size, QV_MEMORY_MARK_ALLOC, file, func, line, "can't allocate");
            return nullptr;
        }
        QvMemoryEntry *entry =
            write_header(platform, kOrdinaryFront, size, QV_MEMORY_MARK_ALLOC, file, func, line);
        bool linked = false;
        if (stack_depth() == 0) [[likely]] {
            linked = link_block_ready(entry);
        } else {
            linked = link_block_with_stack_ready(entry);
        }
        if (!linked) [[unlikely]] {
            platform_release(platform);
            errno = ENOMEM;
            return nullptr;
        }
        return entry->data;
    }
    return allocate_slot(0, size, QV_MEMORY_MARK_ALLOC, file, func, line);
}

void *QvMemoryManager_aligned_alloc(size_t alignment, size_t size, const char *file,
                                    const char *func, int32_t line) {
    return allocate_slot(alignment, size, QV_MEMORY_MARK_ALLOC, file, func, line);
}

// A count and size whose product does not fit, or an element size whose alignment cannot be
// raised, are asked for as SIZE_MAX bytes, which the allocation refuses with "can't allocate". A
// large block comes zeroed from the platform while the allocate slot holds its default; a
// replaced slot serves calloc as it serves every allocation, and the block is zeroed here.
void *QvMemoryManager_calloc(size_t count, size_t size, const char *file, const char *func,
                             int32_t line) {
    size_t total = 0;
    size_t alignment = 0;
    if (__builtin_mul_overflow(count, size, &total) || !zeroed_alignment(size, &alignment)) {
        total = SIZE_MAX;
    }
    if (total >= kZeroedByThePlatform && total != SIZE_MAX &&
        mmgr.allocate == QvMemoryManager_allocate) {
        return allocate_zeroed(alignment, total, file, func, line);
    }
    void *block = allocate_slot(alignment, total, QV_MEMORY_MARK_ALLOC, file, func, line);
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
    if (block != nullptr && plain_release() && is_alloc_block(block)) [[likely]] {
        QvMemoryEntry *entry = header_of(block);
        check_guard(entry, Found::at_release);
        if (quarantine_on()) [[unlikely]] {
            quarantine(entry, [](QvMemoryEntry *unlinked) { return unlink_block_ready(unlinked); });
            return;
        }
        if (unlink_block_ready(entry)) [[likely]] {
            void *platform = base_of(entry);
            mark_released(entry);
            platform_release(platform);
        }
        return;
    }
    auto slot = mmgr.deallocate;
    if (slot == QvMemoryManager_deallocate) {
        deallocate_default(block, QV_MEMORY_MARK_ALLOC);
    } else {
        slot(block, QV_MEMORY_MARK_ALLOC);
    }
}

// The walks hold the manager lock from their first read of head.next to their last callback, and
// pass over markers. Each successor is read after the callback returns, so blocks linked
// meanwhile are reached; the block a callback is shown must not be released by it. False when
// the lock cannot be taken.
struct EntriesWalk {
    QvMemoryVisitor visit;
    void *user_data;
};

bool visit_entry(QvMemoryEntry *entry, void *user_data) {
    const auto *walk = static_cast<const EntriesWalk *>(user_data);
    return walk->visit(entry, walk->user_data); // runs under every lock
}

struct FreeifWalk {
    QvMemoryPredicate predicate;
    void *user_data;
};

// The walk stands behind the block already, so its release disturbs nothing.
bool free_selected(QvMemoryEntry *entry, void *user_data) {
    const auto *walk = static_cast<const FreeifWalk *>(user_data);
    if (walk->predicate(entry, walk->user_data)) { // runs under every lock
        mmgr.free(entry->data);
    }
    return true;
}

// In shard mode the sources are merged in link order under every lock; blocks the callback links
// are reached as in the one list.
bool QvMemoryManager_entries(QvMemoryVisitor visit, void *user_data) {
    run_init();
    if (registry_sharded()) {
        ManagerLock lock;
        if (!lock.held()) {
            return false;
        }
        EntriesWalk walk{visit, user_data};
        merged_walk(0, UINT64_MAX, visit_entry, &walk);
        return true;
    }
    LockScope lock(mmgr.mutex);
    if (!lock.held()) {
        return false;
    }
    QvMemoryEntry *current = mmgr.head.next;
    while (current != &mmgr.tail) {
        bool go_on = is_marker(current) || visit(current, user_data); // runs under the lock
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
    if (registry_sharded()) {
        ManagerLock lock;
        if (!lock.held()) {
            return false;
        }
        FreeifWalk walk{predicate, user_data};
        merged_walk(0, UINT64_MAX, free_selected, &walk);
        return true;
    }
    LockScope lock(mmgr.mutex);
    if (!lock.held()) {
        return false;
    }
    QvMemoryEntry *current = mmgr.head.next;
    while (current != &mmgr.tail) {
        bool selected = !is_marker(current) && predicate(current, user_data); // under the lock
        QvMemoryEntry *successor = current->next;
        if (selected) {
            mmgr.free(current->data);
        }
        current = successor;
    }
    return true;
}

struct DumpWalk {
    QvMemoryLineCallback callback;
    int32_t bytes;
    bool hex;
    bool ascii;
    int32_t width;
};

// Each line is built in the manager's buffer, which only a dump writes and only under the lock.
bool dump_line(const QvMemoryEntry *entry, void *user_data) {
    const auto *walk = static_cast<const DumpWalk *>(user_data);
    if (!qv_memory_dump(mmgr.buffer, sizeof mmgr.buffer, entry, walk->bytes, walk->hex, walk->ascii,
                        walk->width)) {
        return false;
    }
    return walk->callback(mmgr.buffer); // runs under the manager lock
}

// Formats the blocks that were live when it began; what its callback allocates is not shown.
void QvMemoryManager_dump(QvMemoryLineCallback callback, int32_t bytes, bool hex, bool ascii,
                          int32_t width) {
    DumpWalk walk{callback, bytes, hex, ascii, width};
    visit_blocks(nullptr, dump_line, &walk);
}

} // namespace

namespace qv::detail {

void report_damaged(const QvMemoryEntry *entry) {
    report_misuse(entry, "damaged block (written past its end)");
}

} // namespace qv::detail

extern "C" {

constinit QvMemoryManager *const qv_memory_manager = &QvMemoryManager_mmgr;

// The exit gate is reached by no call. Every program that uses qv refers to qv_memory_manager,
// so this object is in every link of it, and this reference to the gate's object brings that
// object along from the static library too, whatever flags the link was given.
[[gnu::visibility("hidden")]] extern const char qv_internal_exit_gate_anchor;
[[gnu::used]] constinit const char *const qv_internal_exit_gate_kept =
    &qv_internal_exit_gate_anchor;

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
