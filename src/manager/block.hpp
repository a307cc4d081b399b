// Private header of qv, not installed.
// The managed block: where header, caller's bytes and guard lie in a platform block (drawn in
// qv_memory.h), how a block is placed and created, and what an address holds (classification of
// foreign addresses by the fixed offset of a header). The hot helpers are inline here; the rare
// read across a page start and the resize of a block live in block.cpp.
//
// Locking: none of its own. Writing a header or a guard touches only the block itself, which its
// caller owns; classification reads memory that may belong to anyone and never faults.
#ifndef QV_INTERNAL_MANAGER_BLOCK_HPP
#define QV_INTERNAL_MANAGER_BLOCK_HPP

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "manager/platform.hpp"
#include "manager/registry.hpp"
#include "qv_memory.h"
#include "support/sanitizer.hpp"

namespace qv::detail {

// The block layout (see qv_memory.h): the platform's address, the header, the caller's bytes,
// the guard. The user address lies `front` bytes into the platform block, where `front` is 64
// for every alignment up to 64 and the alignment itself above that.
inline constexpr size_t kHeaderSize = sizeof(QvMemoryEntry);
inline constexpr size_t kBaseWordSize = sizeof(void *);
inline constexpr size_t kGuardSize = 8;
inline constexpr size_t kOrdinaryFront = kBaseWordSize + kHeaderSize;
inline constexpr size_t kOrdinaryAlignment = 16;
inline constexpr size_t kOverhead = kOrdinaryFront + kGuardSize;
static_assert(sizeof(QvMemoryEntry) == 56, "the header layout is part of the interface");
static_assert(kOverhead == 72, "a platform block is the caller's size plus 72 bytes");
static_assert(kOrdinaryFront % kOrdinaryAlignment == 0, "user addresses keep the platform's 16");

inline constexpr uint8_t kGuardByte = 0xFD;
inline constexpr uint8_t kNewByte = 0xCD;
inline constexpr uint8_t kReleasedByte = 0xDD;

// The header records a signed 32-bit size, so nothing larger is handed out. This also keeps
// size + kOverhead far from wrapping round.
inline constexpr size_t kMaxBlockSize = INT32_MAX;
inline constexpr uintptr_t kPageSize = 4096;

// What the fixed-offset classification can tell of an address. A released block's data field
// holds its user address with the low bit set (user addresses are 16-aligned, so no live block
// carries it); the platform may overwrite the mark once it owns the memory again, but it leaves
// that word alone for as long as it has not handed the memory out again.
enum class Kind { unmanaged, deleted, released, alloc, object, array };
inline constexpr uintptr_t kReleasedTag = 1;
inline constexpr QvMemoryMark kReleasedMark = 0x55AADDDDu;

// Fill patterns for new and released bytes are off until switched on.
inline bool fill_on() {
    return (slow_options.load(std::memory_order_relaxed) & kFillOption) != 0;
}

inline QvMemoryEntry *header_of(void *block) {
    return reinterpret_cast<QvMemoryEntry *>(static_cast<uint8_t *>(block) - kHeaderSize);
}

// The word in front of a header holds the start of its platform block.
inline void *&base_of(QvMemoryEntry *entry) {
    return *reinterpret_cast<void **>(reinterpret_cast<uint8_t *>(entry) - kBaseWordSize);
}

inline uint8_t *guard_of(const QvMemoryEntry *entry) {
    return entry->data + entry->size;
}

// The guard as one word, written and compared at once (it need not be aligned).
inline constexpr uint64_t kGuardWord = 0x0101010101010101u * kGuardByte;
static_assert(sizeof kGuardWord == kGuardSize);

inline void write_guard(const QvMemoryEntry *entry) {
    std::memcpy(guard_of(entry), &kGuardWord, kGuardSize);
}

// Where a block of `size` caller bytes at `alignment` (0: the platform's ordinary one) lies in
// its platform block, and how much to ask for. False when the size cannot be recorded in a
// header or the request cannot be formed. C11's aligned_alloc wants a multiple of the alignment,
// and the sanitizers' allocators insist on it.
struct Placement {
    size_t front;   // from the platform block's start to the user address
    size_t request; // the platform request
};

inline bool place(size_t size, size_t alignment, Placement *placement) {
    if (size > kMaxBlockSize) {
        return false;
    }
    size_t front = alignment > kOrdinaryFront ? alignment : kOrdinaryFront;
    size_t total = front + size + kGuardSize + block_room();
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
inline QvMemoryEntry *write_header(void *platform, size_t front, size_t size, QvMemoryMark mark,
                                   const char *file, const char *func, int32_t line) {
    uint8_t *data = static_cast<uint8_t *>(platform) + front;
    auto *entry = header_of(data);
    base_of(entry) = platform;
    entry->size = static_cast<int32_t>(size);
    entry->mark = mark;
    entry->file = file;
    entry->func = func;
    entry->line = line;
    clear_stack(entry);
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
                         ? platform_allocate(placement.request)
                         : platform_aligned(platform_alignment, placement.request);
    if (platform == nullptr) {
        return nullptr;
    }
    return write_header(platform, placement.front, size, mark, file, func, line);
}

inline bool guard_word_intact(const QvMemoryEntry *entry) {
    uint64_t guard = 0;
    std::memcpy(&guard, guard_of(entry), kGuardSize);
    return guard == kGuardWord;
}

// A header whose memory goes back to the platform is marked released first, so that nothing
// later takes it for a live block: neither a second release of its address, nor a block the
// platform hands out at that address.
inline void mark_released(QvMemoryEntry *entry) {
    entry->mark = kReleasedMark;
    const uintptr_t tagged = reinterpret_cast<uintptr_t>(entry->data) | kReleasedTag;
    entry->data = reinterpret_cast<uint8_t *>(tagged); // NOLINT(performance-no-int-to-ptr)
}

// Creates a header together with a new block whose caller's bytes are zero, from the platform's
// zeroed allocation: only the header, the word in front of it and the guard are written, so the
// platform's untouched pages stay untouched. That allocation has the ordinary alignment only, so
// for an alignment above 16 (at most 64) the request carries alignment - 16 bytes more and the
// user address lies up to that much further in. Null on failure.
QvMemoryEntry *new_zeroed_entry(size_t alignment, size_t size, QvMemoryMark mark, const char *file,
                                const char *func, int32_t line);

// Where the program break's heap begins, as the kernel tells (read once); 1 when it cannot be
// told.
uintptr_t program_break_start();

// The word in front of an address at the start of a page, read so that an unmapped or unreadable
// page cannot fault; false when it cannot be read. Rare: see block.cpp.
[[gnu::cold]] bool read_across_page(uintptr_t address, uintptr_t *word);

// Whether an address no qv header claims is one the C library's allocator handed out and has not
// taken back, as far as its chunk header tells (read without faulting): a chunk of its own pages
// whose bounds are whole pages, or a chunk of a sane size whose successor records it in use.
// False for memory no allocator gave, an address inside a block, and most chunks freed already.
bool c_library_owns(const void *block);

// Reads the kind of an address without ever faulting. A managed user address has its header
// right in front of it, and that header's data field points back at the address (tagged once the
// block is released); a platform block may start on a page of its own with nothing mapped in
// front, so nothing is read in front of a page unless that page is mapped. These reads in front of
// a platform block, and in a released one, are deliberate, hence the sanitizer exemption for this
// function alone. The arithmetic is done on the address as an integer, since the header position
// of a platform block lies outside any object.
[[QV_INTERNAL_INLINE_UNLESS_SANITIZED]] QV_INTERNAL_NO_SANITIZE_MEMORY inline Kind
kind_of(const void *block) {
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

// Whether kind_of would say Kind::alloc, in fewer steps for the common case of an address that
// does not start a page. Of the manager's own entries only the error entry can carry both a data
// field pointing behind it (at the buffer that follows it) and the alloc mark; the sentinels'
// data fields are null.
[[QV_INTERNAL_INLINE_UNLESS_SANITIZED]] QV_INTERNAL_NO_SANITIZE_MEMORY inline bool
is_alloc_block(const void *block) {
    auto address = reinterpret_cast<uintptr_t>(block);
    if (address % kPageSize < sizeof(uint8_t *)) [[unlikely]] {
        return kind_of(block) == Kind::alloc;
    }
    using UnalignedWord = uintptr_t __attribute__((may_alias, aligned(1)));
    uintptr_t data = *reinterpret_cast<const UnalignedWord *>( // NOLINT(performance-no-int-to-ptr)
        address - sizeof(uint8_t *));
    auto *entry = reinterpret_cast<const QvMemoryEntry *>( // NOLINT(performance-no-int-to-ptr)
        address - kHeaderSize);
    return data == address && entry->mark == QV_MEMORY_MARK_ALLOC && entry != &mmgr.error;
}

// Resizes a managed block into an ordinary one, the old header marked released; null on
// failure, the old block then as it was. See block.cpp.
QvMemoryEntry *resize_block(QvMemoryEntry *old_entry, size_t size, QvMemoryMark mark,
                            const char *file, const char *func, int32_t line);

} // namespace qv::detail

#endif
