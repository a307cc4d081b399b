// The tracking memory manager: the one static manager object, its registry of live blocks, and
// the operations behind its slots. Callers outside reach it through qv_memory_manager only; the
// operations here call each other through the slots too, so a replaced slot changes every path.
// Locking: the registry links, the counters and the shared error entry are guarded by the
// recursive manager mutex, taken around one link or unlink at a time, for a whole walk, and for
// the whole of a resize (so that a block whose platform memory has moved is always linked again);
// listeners run outside it except for the error listener of a failed request and callbacks of a
// walk.
#include "qv_memory.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include "leaks/reachability.hpp"
#include "manager/internal.hpp"
#include "qv_memory_dump.h"
#include "stacks/capture.hpp"
#include "stacks/depot.hpp"
#include "support/lock_scope.hpp"
#include "support/sanitizer.hpp"

// The C library's allocator that the platform layer below calls. Built into a replacement of
// malloc (QV_INTERNAL_PLATFORM_LIBC), the manager reaches it by its internal names, which the
// replacement leaves alone; anywhere else by its ordinary ones.
#ifdef QV_INTERNAL_PLATFORM_LIBC
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" void *__libc_realloc(void *block, size_t size);
extern "C" void *__libc_memalign(size_t alignment, size_t size);
extern "C" void __libc_free(void *block);
namespace {
namespace c_library {
constexpr auto realloc = __libc_realloc;
constexpr auto aligned_alloc = __libc_memalign;
constexpr auto free = __libc_free;
} // namespace c_library
} // namespace
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
#else
namespace {
namespace c_library {
using std::aligned_alloc;
using std::free;
using std::realloc;
} // namespace c_library
} // namespace
#endif

namespace {

using qv::detail::LockScope;

// The block layout (see qv_memory.h): the platform's address, the header, the caller's bytes,
// the guard. The user address lies `front` bytes into the platform block, where `front` is 64
// for every alignment up to 64 and the alignment itself above that.
constexpr size_t kHeaderSize = sizeof(QvMemoryEntry);
constexpr size_t kBaseWordSize = sizeof(void *);
constexpr size_t kGuardSize = 8;
constexpr size_t kOrdinaryFront = kBaseWordSize + kHeaderSize;
constexpr size_t kOrdinaryAlignment = 16;
constexpr size_t kOverhead = kOrdinaryFront + kGuardSize;
static_assert(sizeof(QvMemoryEntry) == 56, "the header layout is part of the interface");
static_assert(kOverhead == 72, "a platform block is the caller's size plus 72 bytes");
static_assert(kOrdinaryFront % kOrdinaryAlignment == 0, "user addresses keep the platform's 16");

constexpr uint8_t kGuardByte = 0xFD;
constexpr uint8_t kNewByte = 0xCD;
constexpr uint8_t kReleasedByte = 0xDD;

// The header records a signed 32-bit size, so nothing larger is handed out. This also keeps
// size + kOverhead far from wrapping round.
constexpr size_t kMaxBlockSize = INT32_MAX;
constexpr uintptr_t kPageSize = 4096;

// What the fixed-offset classification can tell of an address. A released block's data field
// holds its user address with the low bit set (user addresses are 16-aligned, so no live block
// carries it); the platform may overwrite the mark once it owns the memory again, but it leaves
// that word alone for as long as it has not handed the memory out again.
enum class Kind { unmanaged, deleted, released, alloc, object, array };
constexpr uintptr_t kReleasedTag = 1;
constexpr QvMemoryMark kReleasedMark = 0x55AADDDDu;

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

constinit qv::detail::MemoryCounters counters{};
constinit std::atomic<bool> fill_enabled{false};

// Fault injection over the platform requests: requests to let pass before failing, and requests
// to fail then (negative: all). Both zero when nothing is armed.
constinit std::atomic<int64_t> requests_to_pass{0};
constinit std::atomic<int64_t> requests_to_fail{0};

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

void QvMemoryManager_init_nop() {}

// The init slot is read at every call; once it holds the no-op nothing is called.
void run_init() {
    void (*init)() = load_slot(mmgr.init);
    if (init != QvMemoryManager_init_nop) [[unlikely]] {
        init();
    }
}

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

// Whether the next platform request is to fail under the injected window.
bool injected_failure() {
    if (requests_to_pass.load(std::memory_order_relaxed) == 0 &&
        requests_to_fail.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    int64_t pass = requests_to_pass.load();
    while (pass > 0) {
        if (requests_to_pass.compare_exchange_weak(pass, pass - 1)) {
            return false;
        }
    }
    int64_t fail = requests_to_fail.load();
    while (fail != 0) {
        if (fail < 0 || requests_to_fail.compare_exchange_weak(fail, fail - 1)) {
            return true;
        }
    }
    return false;
}

// The platform's allocator, the only place the manager asks it for memory. An injected failure
// looks exactly like the platform's own: null and ENOMEM, with no call made.
void *platform_resize(void *block, size_t size) {
    if (injected_failure()) {
        errno = ENOMEM;
        return nullptr;
    }
    return c_library::realloc(block, size);
}

void *platform_aligned(size_t alignment, size_t size) {
    if (injected_failure()) {
        errno = ENOMEM;
        return nullptr;
    }
    return c_library::aligned_alloc(alignment, size);
}

void platform_release(void *block) {
    c_library::free(block);
}

QvMemoryEntry *header_of(void *block) {
    return reinterpret_cast<QvMemoryEntry *>(static_cast<uint8_t *>(block) - kHeaderSize);
}

// The word in front of a header holds the start of its platform block.
void *&base_of(QvMemoryEntry *entry) {
    return *reinterpret_cast<void **>(reinterpret_cast<uint8_t *>(entry) - kBaseWordSize);
}

uint8_t *guard_of(const QvMemoryEntry *entry) {
    return entry->data + entry->size;
}

// The guard as one word, written and compared at once (it need not be aligned).
constexpr uint64_t kGuardWord = 0x0101010101010101u * kGuardByte;
static_assert(sizeof kGuardWord == kGuardSize);

void write_guard(const QvMemoryEntry *entry) {
    std::memcpy(guard_of(entry), &kGuardWord, kGuardSize);
}

bool fill_on() {
    return fill_enabled.load(std::memory_order_relaxed);
}

// Where a block of `size` caller bytes at `alignment` (0: the platform's ordinary one) lies in
// its platform block, and how much to ask for. False when the size cannot be recorded in a
// header or the request cannot be formed. C11's aligned_alloc wants a multiple of the alignment,
// and the sanitizers' allocators insist on it.
struct Placement {
    size_t front;   // from the platform block's start to the user address
    size_t request; // the platform request
};

bool place(size_t size, size_t alignment, Placement *placement) {
    if (size > kMaxBlockSize) {
        return false;
    }
    size_t front = alignment > kOrdinaryFront ? alignment : kOrdinaryFront;
    size_t total = front + size + kGuardSize;
    if (alignment > 1 && total % alignment != 0) {
        size_t pad = alignment - total % alignment;
        if (pad > SIZE_MAX - total) {
            return false;
        }
        total += pad;
    }
    *placement = Placement{front, total};
    return true;
}

// Writes a fresh, unlinked header (and the word in front of it, and the guard behind the
// caller's bytes) into a platform block whose user address lies `front` bytes in.
QvMemoryEntry *write_header(void *platform, size_t front, size_t size, QvMemoryMark mark,
                            const char *file, const char *func, int32_t line) {
    uint8_t *data = static_cast<uint8_t *>(platform) + front;
    auto *entry = header_of(data);
    base_of(entry) = platform;
    entry->size = static_cast<int32_t>(size);
    entry->mark = mark;
    entry->file = file;
    entry->func = func;
    entry->line = line;
    entry->prev = nullptr;
    entry->next = nullptr;
    entry->data = data;
    write_guard(entry);
    return entry;
}

// Creates a header together with a new block: through the platform's ordinary allocation for
// alignment 0, otherwise through its aligned allocation at the requested alignment (at least the
// ordinary 16). Null on failure.
[[gnu::always_inline]] inline QvMemoryEntry *QvMemoryEntry_new(size_t alignment, size_t size,
                                                               QvMemoryMark mark, const char *file,
                                                               const char *func, int32_t line) {
    size_t platform_alignment = alignment == 0 ? 0 : std::max(alignment, kOrdinaryAlignment);
    Placement placement{};
    if (!place(size, platform_alignment, &placement)) {
        return nullptr;
    }
    void *platform = platform_alignment == 0
                         ? platform_resize(nullptr, placement.request)
                         : platform_aligned(platform_alignment, placement.request);
    if (platform == nullptr) {
        return nullptr;
    }
    return write_header(platform, placement.front, size, mark, file, func, line);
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

// An address at the start of a page may have nothing mapped in front of it (a block of some
// allocator that maps pages of its own); asking the kernel costs a system call, paid only for the
// one address in 256 that lies there.
// The word in front of an address at the start of a page, read through the kernel so that a page
// mapped without read access (some allocators keep such pages in front of their regions) cannot
// fault. False when the word cannot be read. Where the kernel refuses a process to read itself
// (some sandboxes), the page must at least be mapped and is then read directly.
QV_INTERNAL_NO_SANITIZE_MEMORY bool read_across_page(uintptr_t address, uintptr_t *word) {
    void *in_front = reinterpret_cast<void *>( // NOLINT(performance-no-int-to-ptr)
        address - sizeof(uintptr_t));
    iovec local{word, sizeof *word};
    iovec remote{in_front, sizeof *word};
    ssize_t read = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (read == static_cast<ssize_t>(sizeof *word)) {
        return true;
    }
    if (read < 0 && (errno == EPERM || errno == ENOSYS)) {
        unsigned char resident = 0;
        auto *page = reinterpret_cast<void *>( // NOLINT(performance-no-int-to-ptr)
            (address - 1) & ~(kPageSize - 1));
        if (mincore(page, kPageSize, &resident) == 0) {
            std::memcpy(word, in_front, sizeof *word);
            return true;
        }
    }
    return false;
}

// Reads the kind of an address without ever faulting. A managed user address has its header
// right in front of it, and that header's data field points back at the address (tagged once the
// block is released); a platform block may start on a page of its own with nothing mapped in
// front, so nothing is read in front of a page unless that page is mapped. These reads in front of
// a platform block, and in a released one, are deliberate, hence the sanitizer exemption for this
// function alone. The arithmetic is done on the address as an integer, since the header position
// of a platform block lies outside any object.
QV_INTERNAL_NO_SANITIZE_MEMORY Kind kind_of(const void *block) {
    auto address = reinterpret_cast<uintptr_t>(block);
    auto *entry = reinterpret_cast<const QvMemoryEntry *>( // NOLINT(performance-no-int-to-ptr)
        address - kHeaderSize);
    // The manager's own entries count as deleted memory even while the error entry carries the
    // mark of the last failed request, so they are never resized or released.
    if (entry == &mmgr.head || entry == &mmgr.tail || entry == &mmgr.error) {
        return Kind::deleted;
    }
    uintptr_t data = 0;
    if (address % kPageSize < sizeof(uint8_t *)) [[unlikely]] {
        int saved_errno = errno;
        bool readable = read_across_page(address, &data);
        errno = saved_errno;
        if (!readable) {
            return Kind::unmanaged;
        }
    } else {
        using UnalignedWord = uintptr_t __attribute__((may_alias, aligned(1)));
        data = *reinterpret_cast<const UnalignedWord *>( // NOLINT(performance-no-int-to-ptr)
            address - sizeof(uint8_t *));
    }
    if (data == (address | kReleasedTag) && data != address) {
        return Kind::released;
    }
    if (data != address) {
        return Kind::unmanaged;
    }
    switch (entry->mark) {
    case QV_MEMORY_MARK_DELETE:
        return Kind::deleted;
    case QV_MEMORY_MARK_ALLOC:
        return Kind::alloc;
    case QV_MEMORY_MARK_NEW:
        return Kind::object;
    case QV_MEMORY_MARK_NEW_ARRAY:
        return Kind::array;
    default:
        return Kind::unmanaged;
    }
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

bool guard_word_intact(const QvMemoryEntry *entry) {
    uint64_t guard = 0;
    std::memcpy(&guard, guard_of(entry), kGuardSize);
    return guard == kGuardWord;
}

void check_guard(const QvMemoryEntry *entry) {
    if (!guard_word_intact(entry)) [[unlikely]] {
        qv::detail::report_damaged(entry);
    }
}

// A manager whose mutex could not be set up links nothing, for the life of the process: its
// blocks are handed out, resized and released unlinked. Known once the init slot has run.
bool unlinked_manager() {
    return mmgr.mutex == nullptr;
}

// Registry links, always under the manager lock. Markers are linked the same way, uncounted.
void link_entry(QvMemoryEntry *entry) {
    QvMemoryEntry *last = mmgr.tail.prev;
    entry->next = &mmgr.tail;
    entry->prev = last;
    last->next = entry;
    mmgr.tail.prev = entry;
}

void unlink_entry(QvMemoryEntry *entry) {
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
}

void count_link(const QvMemoryEntry *entry) {
    ++counters.links;
    ++counters.live_blocks;
    counters.live_bytes += entry->size;
    counters.peak_blocks = std::max(counters.peak_blocks, counters.live_blocks);
    counters.peak_bytes = std::max(counters.peak_bytes, counters.live_bytes);
}

void count_unlink(const QvMemoryEntry *entry) {
    ++counters.unlinks;
    --counters.live_blocks;
    counters.live_bytes -= entry->size;
}

// The defaults of the add and remove slots. Where a slot still holds its default, the body runs
// directly; a replaced slot is called. Both return false, changing nothing, when the lock cannot
// be taken.
[[gnu::always_inline]] inline bool add_default(QvMemoryEntry *entry) {
    run_init();
    LockScope lock(mmgr.mutex);
    if (!lock.held()) {
        return false;
    }
    link_entry(entry);
    count_link(entry);
    return true;
}

// The entry's own links are left as they were.
[[gnu::always_inline]] inline bool remove_default(QvMemoryEntry *entry) {
    run_init();
    LockScope lock(mmgr.mutex);
    if (!lock.held()) {
        return false;
    }
    unlink_entry(entry);
    count_unlink(entry);
    // Without stacks the detach answers 0 inline, and nothing is called.
    if (qv::detail::StackId stack = qv::detail::detach_stack(entry); stack != 0) {
        qv::detail::release_stack(stack);
    }
    return true;
}

bool add_slot(QvMemoryEntry *entry) {
    bool (*slot)(QvMemoryEntry *) = mmgr.add;
    return slot == QvMemoryManager_add ? add_default(entry) : slot(entry);
}

bool remove_slot(QvMemoryEntry *entry) {
    bool (*slot)(QvMemoryEntry *) = mmgr.remove;
    return slot == QvMemoryManager_remove ? remove_default(entry) : slot(entry);
}

// Links a new block with its caller's frames: captured before the lock is taken, attached under
// the same hold of it as the link, so that no walk sees the block without them. A block whose
// frames cannot be stored is linked without. False, linking nothing, when the lock cannot be had.
bool add_block_with_stack(QvMemoryEntry *entry) {
    run_init(); // the first use settles whether stacks are on at all
    if (qv::detail::stack_depth() <= 0 || unlinked_manager()) {
        return add_slot(entry);
    }
    qv::detail::CallStack stack;
    qv::detail::capture_stack(&stack);
    LockScope lock(mmgr.mutex);
    if (!lock.held() || !add_slot(entry)) {
        return false;
    }
    qv::detail::attach_stack(entry, qv::detail::intern_stack(stack));
    return true;
}

// Until the first use has read the environment the depth is not yet known, and the first block
// takes the branch with stacks, which settles it.
[[gnu::always_inline]] inline bool add_block(QvMemoryEntry *entry) {
    if (qv::detail::stack_depth() == 0) [[likely]] {
        return add_slot(entry);
    }
    return add_block_with_stack(entry);
}

// Links through the add slot while the caller holds the manager lock. The add slot takes the
// (recursive) lock again; should even that fail, the entry is linked directly, since its memory
// has already moved and an unlinked live block would break its next release.
void relink_under_lock(QvMemoryEntry *entry) {
    if (!add_slot(entry)) {
        link_entry(entry);
        count_link(entry);
    }
}

// A header whose memory goes back to the platform is marked released first, so that nothing
// later takes it for a live block: neither a second release of its address, nor a block the
// platform hands out at that address.
void mark_released(QvMemoryEntry *entry) {
    entry->mark = kReleasedMark;
    const uintptr_t tagged = reinterpret_cast<uintptr_t>(entry->data) | kReleasedTag;
    entry->data = reinterpret_cast<uint8_t *>(tagged); // NOLINT(performance-no-int-to-ptr)
}

// The free listener sees the block still linked and intact; then it is unlinked and returned to
// the platform, its header marked released. When the unlink fails (the lock cannot be taken) the
// block stays linked, live and intact.
void release(QvMemoryEntry *entry) {
    notify_free(entry);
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

// First use: runs exactly once however many threads arrive; a failure is never retried and
// leaves the manager without a mutex for the life of the process.

void QvMemoryManager_init_once() {
    if (mtx_init(mmgr.mutex, mtx_plain | mtx_recursive) != thrd_success) {
        std::perror("qv_memory : can't init mutex");
        mmgr.mutex = nullptr;
    }
    qv::detail::memory_first_use();
}

void QvMemoryManager_init() {
    pthread_once(&QvMemoryManager_once, QvMemoryManager_init_once);
    store_slot(mmgr.init, &QvMemoryManager_init_nop);
}

bool QvMemoryManager_add(QvMemoryEntry *entry) {
    return add_default(entry);
}

bool QvMemoryManager_remove(QvMemoryEntry *entry) {
    return remove_default(entry);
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
    qv::detail::note_thread();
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
    case Kind::released:
        return mmgr.reallocate_invalid_ptr(block, size, mark, file, func, line);
    case Kind::unmanaged:
        break;
    }
    return mmgr.reallocate_unmanaged_ptr(block, size, mark, file, func, line);
}

// A block at the ordinary place in its platform block is resized by the platform; one placed
// further in (a larger alignment) is copied into a new ordinary block. Null on failure, the old
// block then as it was.
QvMemoryEntry *resize_block(QvMemoryEntry *old_entry, size_t size, QvMemoryMark mark,
                            const char *file, const char *func, int32_t line) {
    Placement placement{};
    if (!place(size, 0, &placement)) {
        return nullptr;
    }
    void *old_platform = base_of(old_entry);
    auto old_size = static_cast<size_t>(old_entry->size);
    void *platform = nullptr;
    if (old_entry->data == static_cast<uint8_t *>(old_platform) + kOrdinaryFront) {
        // Where the platform moves the block, the old header stays behind in released memory.
        const QvMemoryEntry kept = *old_entry;
        mark_released(old_entry);
        platform = platform_resize(old_platform, placement.request);
        if (platform == nullptr) {
            old_entry->mark = kept.mark;
            old_entry->data = kept.data;
        }
    } else {
        platform = platform_resize(nullptr, placement.request);
        if (platform != nullptr) {
            std::memcpy(static_cast<uint8_t *>(platform) + kOrdinaryFront, old_entry->data,
                        std::min(old_size, size));
            mark_released(old_entry);
            platform_release(old_platform);
        }
    }
    if (platform == nullptr) {
        return nullptr;
    }
    QvMemoryEntry *entry = write_header(platform, kOrdinaryFront, size, mark, file, func, line);
    if (fill_on() && size > old_size) {
        std::memset(entry->data + old_size, kNewByte, size - old_size);
    }
    return entry;
}

// The whole resize runs under the manager lock, so that the block is linked again whatever
// happens once the platform has moved it. On failure returns null with errno ENOMEM: after
// "can't reallocate" when the platform refuses (the old block keeps its content, size, mark and
// location and stands linked again, now at the end of the registry), or, when the lock cannot be
// taken, with the block untouched and still linked where it was.
void *QvMemoryManager_reallocate_managed_ptr(void *block, size_t size, QvMemoryMark mark,
                                             const char *file, const char *func, int32_t line) {
    QvMemoryEntry *old_entry = header_of(block);
    check_guard(old_entry);
    // The free listener is shown the old block as it was, its links read under the lock; its
    // bytes may be gone by then.
    QvMemoryEntry old{};
    QvMemoryEntry *entry = nullptr;
    qv::detail::CallStack stack;
    qv::detail::capture_stack(&stack);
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
        // The old block's frames are held aside, so that a refused resize links it with them.
        qv::detail::StackId old_stack = qv::detail::detach_stack(old_entry);
        if (!remove_slot(old_entry)) {
            qv::detail::attach_stack(old_entry, old_stack);
            errno = ENOMEM;
            return nullptr;
        }
        entry = resize_block(old_entry, size, mark, file, func, line);
        if (entry == nullptr) {
            report_failure(size, mark, file, func, line, "can't reallocate");
            relink_under_lock(old_entry);
            qv::detail::attach_stack(old_entry, old_stack);
            // A refused resize links and unlinks nothing as far as the counters tell.
            counters.links = links;
            counters.unlinks = unlinks;
            return nullptr;
        }
        relink_under_lock(entry);
        if (old_stack != 0 || stack.depth != 0) {
            qv::detail::release_stack(old_stack);
            qv::detail::attach_stack(entry, qv::detail::intern_stack(stack));
        }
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
    qv::detail::CallStack stack;
    qv::detail::capture_stack(&stack);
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
            relink_under_lock(entry);
            if (stack.depth != 0) {
                qv::detail::attach_stack(entry, qv::detail::intern_stack(stack));
            }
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
        platform_release(block);
        return;
    case Kind::released:
        counters.misuses.fetch_add(1, std::memory_order_relaxed);
        report_with_error_entry(0, expected, nullptr, nullptr, 0,
                                "invalid free memory (already freed)");
        return;
    case Kind::alloc:
    case Kind::object:
    case Kind::array:
        break;
    }
    QvMemoryEntry *entry = header_of(block);
    check_guard(entry);
    if (entry->mark != expected) {
        report_misuse(entry, misuse_message(entry->mark));
    }
    release(entry);
}

void QvMemoryManager_deallocate(void *block, QvMemoryMark expected) {
    deallocate_default(block, expected);
}

void *QvMemoryManager_malloc(size_t size, const char *file, const char *func, int32_t line) {
    return allocate_slot(0, size, QV_MEMORY_MARK_ALLOC, file, func, line);
}

void *QvMemoryManager_aligned_alloc(size_t alignment, size_t size, const char *file,
                                    const char *func, int32_t line) {
    return allocate_slot(alignment, size, QV_MEMORY_MARK_ALLOC, file, func, line);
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
    auto slot = mmgr.deallocate;
    if (slot == QvMemoryManager_deallocate) {
        deallocate_default(block, QV_MEMORY_MARK_ALLOC);
    } else {
        slot(block, QV_MEMORY_MARK_ALLOC);
    }
}

bool is_marker(const QvMemoryEntry *entry) {
    return entry->mark == QV_MEMORY_MARK_DELETE;
}

// The walks hold the manager lock from their first read of head.next to their last callback, and
// pass over markers. Each successor is read after the callback returns, so blocks linked
// meanwhile are reached; the block a callback is shown must not be released by it. False when
// the lock cannot be taken.
bool QvMemoryManager_entries(QvMemoryVisitor visit, void *user_data) {
    run_init();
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
    qv::detail::visit_blocks(nullptr, dump_line, &walk);
}

} // namespace

namespace qv::detail {

void *untracked_resize(void *block, size_t size) {
    return c_library::realloc(block, size);
}

void untracked_release(void *block) {
    c_library::free(block);
}

MemoryCounters &memory_counters() {
    return counters;
}

bool link_marker(QvMemoryEntry *marker) {
    run_init();
    LockScope lock(mmgr.mutex);
    if (!lock.held()) {
        return false;
    }
    link_entry(marker);
    return true;
}

// A marker's owner reuses its memory as soon as this returns, and a registry that kept it would
// break every later walk: without the lock it is unlinked all the same, the lesser harm.
bool unlink_marker(QvMemoryEntry *marker) {
    run_init();
    LockScope lock(mmgr.mutex);
    unlink_entry(marker);
    return lock.held();
}

// The walk ends at a marker of its own, linked last when it begins: whatever is linked behind it
// meanwhile is never reached, and however the blocks before it are released, it stays in place.
bool visit_blocks(const QvMemoryEntry *after, QvMemoryVisitor visit, void *user_data) {
    run_init();
    LockScope lock(mmgr.mutex);
    if (!lock.held()) {
        return false;
    }
    QvMemoryEntry end = deleted_entry(nullptr, nullptr);
    link_entry(&end);
    QvMemoryEntry *current = after != nullptr ? after->next : mmgr.head.next;
    while (current != &end && current != &mmgr.tail) {
        bool go_on = is_marker(current) || visit(current, user_data); // runs under the lock
        current = current->next;
        if (!go_on) {
            break;
        }
    }
    unlink_entry(&end);
    return true;
}

bool guard_intact(const QvMemoryEntry *entry) {
    return guard_word_intact(entry);
}

void report_damaged(const QvMemoryEntry *entry) {
    report_misuse(entry, "damaged block (written past its end)");
}

int64_t block_size(const void *block) {
    if (block == nullptr) {
        return -1;
    }
    switch (kind_of(block)) {
    case Kind::alloc:
    case Kind::object:
    case Kind::array:
        return header_of(const_cast<void *>(block))->size;
    default:
        return -1;
    }
}

void set_fill(bool fill) {
    fill_enabled.store(fill, std::memory_order_relaxed);
}

void set_failure_window(int64_t after, int64_t count) {
    // Failing nothing disarms the window, whatever `after` says.
    requests_to_fail.store(0);
    requests_to_pass.store(count == 0 ? 0 : std::max<int64_t>(after, 0));
    requests_to_fail.store(count);
}

} // namespace qv::detail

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
