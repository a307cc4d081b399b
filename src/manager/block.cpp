// Classification of foreign addresses and the resize of a managed block (see block.hpp): the
// parts of the block's life that are too large or too rare to stand inline. Locking: none; a
// resize runs under the manager lock its caller holds, classification under none.
#include "manager/block.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include "manager/internal.hpp"
#include "manager/registry.hpp"
#include "support/sanitizer.hpp"

namespace {

// Where the program break began (start_brk in /proc/self/stat), read once; 1 when it cannot be
// told. Raw reads: this may run wherever a block is classified.
constinit std::atomic<uintptr_t> break_start{0};

uintptr_t read_break_start() {
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 1;
    }
    char text[1024];
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) {
        return 1;
    }
    // The command's name, in parentheses, may hold anything: the fields count from its end.
    const char *at = nullptr;
    for (ssize_t i = 0; i < length; ++i) {
        if (text[i] == ')') {
            at = text + i + 1;
        }
    }
    const char *end = text + length;
    constexpr int kStartBrkField = 47; // the state is field 3, right after the name
    int field = 2;
    uintptr_t value = 0;
    while (at != nullptr && at < end) {
        if (*at == ' ') {
            ++field;
            value = 0;
        } else if (field == kStartBrkField) {
            if (*at < '0' || *at > '9') {
                return 1;
            }
            value = value * 10 + static_cast<uintptr_t>(*at - '0');
            if (at + 1 == end || at[1] == ' ') {
                return value > 1 ? value : 1;
            }
        }
        ++at;
    }
    return 1;
}

// Whether the word in front of `address` lies in the program break's heap: one mapping, readable
// and writable from its start to the current break, which the C library's allocator grows and
// trims only at its top. Most of a program's blocks lie there, so the kernel is asked only for
// the others.
bool in_break_heap(uintptr_t address) {
    uintptr_t start = qv::detail::program_break_start();
    auto current = reinterpret_cast<uintptr_t>(sbrk(0));
    return start > 1 && current != static_cast<uintptr_t>(-1) &&
           address - sizeof(uintptr_t) >= start && address <= current;
}

} // namespace

namespace qv::detail {

uintptr_t program_break_start() {
    uintptr_t start = break_start.load(std::memory_order_relaxed);
    if (start == 0) {
        start = read_break_start();
        break_start.store(start, std::memory_order_relaxed);
    }
    return start;
}

// An address at the start of a page may have nothing mapped in front of it (a block of some
// allocator that maps pages of its own); asking the kernel costs a system call, paid only for the
// one address in 256 that lies there, and not for the program break's heap.
// The word in front of an address at the start of a page, read through the kernel so that a page
// mapped without read access (some allocators keep such pages in front of their regions) cannot
// fault. False when the word cannot be read. Where the kernel refuses a process to read itself
// (some sandboxes), the page must at least be mapped and is then read directly.
QV_INTERNAL_NO_SANITIZE_MEMORY bool read_across_page(uintptr_t address, uintptr_t *word) {
    void *in_front = reinterpret_cast<void *>( // NOLINT(performance-no-int-to-ptr)
        address - sizeof(uintptr_t));
    if (in_break_heap(address)) {
        std::memcpy(word, in_front, sizeof *word);
        return true;
    }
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

namespace {

// The word at `at`, read without faulting.
bool read_word(uintptr_t at, uintptr_t *word) {
    return at <= UINTPTR_MAX - sizeof(uintptr_t) && read_across_page(at + sizeof(uintptr_t), word);
}

} // namespace

// The C library's chunk: its size word right in front of the address, the previous chunk's size
// (or, for a chunk of its own pages, the offset from their start) in front of that; the low bits
// of a size word say whether the chunk before it is in use (1) and whether this one has pages of
// its own (2).
bool c_library_owns(const void *block) {
    if (qv::detail::kBuiltForSanitizer) {
        // A sanitizer's allocator stands in for the C library's, with chunks of its own making:
        // its own checks see to what it is handed.
        return true;
    }
    constexpr uintptr_t kChunkAlignment = 16;
    constexpr uintptr_t kSmallestChunk = 32;
    constexpr uintptr_t kPreviousInUse = 1;
    constexpr uintptr_t kOwnPages = 2;
    constexpr uintptr_t kFlags = 7;
    auto address = reinterpret_cast<uintptr_t>(block);
    uintptr_t size_word = 0;
    if (address % kChunkAlignment != 0 || address < kPageSize ||
        !read_word(address - sizeof(uintptr_t), &size_word)) {
        return false;
    }
    const uintptr_t chunk = address - 2 * sizeof(uintptr_t);
    const uintptr_t size = size_word & ~kFlags;
    if (size < kSmallestChunk || size % kChunkAlignment != 0 || chunk + size < chunk) {
        return false;
    }
    if ((size_word & kOwnPages) != 0) {
        uintptr_t offset = 0;
        return read_word(chunk, &offset) && offset <= chunk && (chunk - offset) % kPageSize == 0 &&
               (offset + size) % kPageSize == 0;
    }
    uintptr_t next_size_word = 0;
    return read_word(chunk + size + sizeof(uintptr_t), &next_size_word) &&
           (next_size_word & kPreviousInUse) != 0 && (next_size_word & ~kFlags) >= kSmallestChunk;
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
    void *platform = platform_zeroed(kOverhead + slack + size + block_room());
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
