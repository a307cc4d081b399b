// Classification of foreign addresses and the resize of a managed block (see block.hpp): the
// parts of the block's life that are too large or too rare to stand inline. Locking: none; a
// resize runs under the manager lock its caller holds, classification under none.
#include "manager/block.hpp"

#include <cerrno>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include "manager/internal.hpp"
#include "manager/registry.hpp"

namespace qv::detail {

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

QvMemoryEntry *new_zeroed_entry(size_t alignment, size_t size, QvMemoryMark mark, const char *file,
                                const char *func, int32_t line) {
    if (size > kMaxBlockSize || alignment > kOrdinaryFront) {
        return nullptr;
    }
    const size_t slack = alignment > kOrdinaryAlignment ? alignment - kOrdinaryAlignment : 0;
    void *platform = platform_zeroed(kOverhead + slack + size);
    if (platform == nullptr) {
        return nullptr;
    }
    size_t front = kOrdinaryFront;
    if (slack != 0) {
        const uintptr_t ordinary = reinterpret_cast<uintptr_t>(platform) + kOrdinaryFront;
        front += (alignment - ordinary % alignment) % alignment;
    }
    return write_header(platform, front, size, mark, file, func, line);
}

bool guard_intact(const QvMemoryEntry *entry) {
    return guard_word_intact(entry);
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
    set_slow_option(kFillOption, fill);
}

} // namespace qv::detail
