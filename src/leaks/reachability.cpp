// Reachability of the live blocks (see leaks/reachability.hpp): the roots, the mark and the
// classification of what was not marked. Called by the report with the manager lock held; it
// calls no foreign code (no loader, no stdio, no allocator): the process's mappings are read from
// /proc/self/maps with plain system calls, each module's writable segments from its own program
// headers in memory, and all work memory is mapped directly. The registry lock of manager/threads
// is taken after the manager's and held for the whole scan.
//
// Roots are read with process_vm_readv on the process itself wherever the kernel allows it: a
// mapping that goes away between the reading of the maps and the scan (another thread unmapping
// it, a library being closed) then costs its words, not the process. Blocks' own bytes are read
// in place: the manager lock keeps them live.
#include "leaks/reachability.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define QV_INTERNAL_HAVE_VALGRIND 1
#endif

#include "manager/threads.hpp"
#include "qv_memory.h"
#include "support/mapped_array.hpp"
#include "support/sanitizer.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define QV_INTERNAL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_INTERNAL_ASAN 1
#endif
#endif
#ifdef QV_INTERNAL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace qv::detail {

namespace {

constexpr uintptr_t kWord = sizeof(uintptr_t);
constexpr uintptr_t kPage = 4096;
// A block's platform bytes around its caller bytes: base word and header in front, guard behind.
// The header's data field points at the block's own start, so none of this is ever a root.
constexpr uintptr_t kFront = sizeof(void *) + sizeof(QvMemoryEntry);
constexpr uintptr_t kBehind = 8;
constexpr size_t kReadChunk = size_t{1} << 20;

using qv::detail::MappedArray;

struct Range {
    uintptr_t begin;
    uintptr_t end;
};

struct Mapping {
    uintptr_t begin;
    uintptr_t end;
    uint64_t offset;
    uint64_t inode;
    bool readable;
    bool writable;
    bool file;  // backed by a path in the file system
    bool named; // a file, or one of the kernel's own ([heap], [stack], [vdso], ...)
};

// ---- reading memory that may go away -------------------------------------------------------

enum class ReadMode : uint8_t { unknown, remote, direct };
ReadMode read_mode = ReadMode::unknown; // settled by the first check; guarded by the manager lock

// Copies what is still mapped of [address, address + size) into `into`; returns the bytes copied
// from the front (the rest of the range may be gone).
size_t read_self(uintptr_t address, void *into, size_t size) {
    iovec local{into, size};
    iovec remote{reinterpret_cast<void *>(address), size}; // NOLINT(performance-no-int-to-ptr)
    ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return got < 0 ? 0 : static_cast<size_t>(got);
}

void settle_read_mode(uintptr_t probe) {
    if (read_mode != ReadMode::unknown) {
        return;
    }
    uintptr_t word = 0;
    read_mode =
        read_self(probe, &word, sizeof word) == sizeof word ? ReadMode::remote : ReadMode::direct;
}

// Small reads of memory the maps said was readable (program headers).
bool read_exact(uintptr_t address, void *into, size_t size) {
    if (read_mode == ReadMode::remote) {
        return read_self(address, into, size) == size;
    }
    std::memcpy(into, reinterpret_cast<const void *>(address), size); // NOLINT
    return true;
}

// ---- the process's mappings ---------------------------------------------------------------

bool read_all(const char *path, MappedArray<char> *text) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    for (;;) {
        if (!text->reserve(text->size() + 65536)) {
            ok = false;
            break;
        }
        ssize_t got = read(fd, text->data() + text->size(), 65536);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        text->set_size(text->size() + static_cast<size_t>(got));
    }
    close(fd);
    return ok;
}

uint64_t hex_field(const char **at, const char *end) {
    uint64_t value = 0;
    const char *p = *at;
    for (; p < end; ++p) {
        char c = *p;
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else {
            break;
        }
        value = value * 16 + digit;
    }
    *at = p;
    return value;
}

uint64_t decimal_field(const char **at, const char *end) {
    uint64_t value = 0;
    const char *p = *at;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    *at = p;
    return value;
}

void skip_spaces(const char **at, const char *end) {
    while (*at < end && **at == ' ') {
        ++*at;
    }
}

// One line: "begin-end perms offset major:minor inode [path]".
bool parse_mapping(const char *line, const char *end, Mapping *out) {
    const char *p = line;
    out->begin = hex_field(&p, end);
    if (p >= end || *p++ != '-') {
        return false;
    }
    out->end = hex_field(&p, end);
    skip_spaces(&p, end);
    if (end - p < 4) {
        return false;
    }
    out->readable = p[0] == 'r';
    out->writable = p[1] == 'w';
    p += 4;
    skip_spaces(&p, end);
    out->offset = hex_field(&p, end);
    skip_spaces(&p, end);
    hex_field(&p, end); // device
    if (p < end && *p == ':') {
        ++p;
        hex_field(&p, end);
    }
    skip_spaces(&p, end);
    out->inode = decimal_field(&p, end);
    skip_spaces(&p, end);
    out->file = p < end && *p == '/';
    out->named = p < end;
    return out->begin < out->end;
}

// `text` is the caller's, to keep until the check ends: mapped before the maps were read, it is
// listed in them, and memory mapped in its place later would be scanned as what it listed.
bool read_mappings(MappedArray<char> &text, MappedArray<Mapping> *mappings) {
    if (!read_all("/proc/self/maps", &text)) {
        return false;
    }
    const char *p = text.data();
    const char *end = p + text.size();
    while (p < end) {
        const char *eol = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        if (eol == nullptr) {
            eol = end;
        }
        Mapping mapping{};
        if (parse_mapping(p, eol, &mapping) && !mappings->push(mapping)) {
            return false;
        }
        p = eol + 1;
    }
    return true;
}

// The mapping holding `address`, null when none does (the kernel lists them in address order).
const Mapping *mapping_of(const MappedArray<Mapping> &mappings, uintptr_t address) {
    size_t low = 0;
    size_t high = mappings.size();
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        if (mappings[mid].end <= address) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low < mappings.size() && mappings[low].begin <= address) {
        return &mappings[low];
    }
    return nullptr;
}

// ---- roots ----------------------------------------------------------------------------------

// The writable PT_LOAD segments of the module whose first page is `first`, found from its own
// ELF and program headers, provided the module really is mapped there writable (a file a program
// merely mapped for reading has no writable mapping of its own).
bool add_module_roots(const MappedArray<Mapping> &mappings, const Mapping &first,
                      MappedArray<Range> *roots) {
    Elf64_Ehdr header;
    if (first.end - first.begin < sizeof header ||
        !read_exact(first.begin, &header, sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) ||
        header.e_phnum == 0 || header.e_phnum > 256) {
        return true;
    }
    Elf64_Phdr phdrs[256];
    uintptr_t at = first.begin + header.e_phoff;
    size_t bytes = header.e_phnum * sizeof(Elf64_Phdr);
    if (header.e_phoff > first.end - first.begin || !read_exact(at, phdrs, bytes)) {
        return true;
    }
    const Elf64_Phdr *load = nullptr;
    for (size_t i = 0; i < header.e_phnum && load == nullptr; ++i) {
        if (phdrs[i].p_type == PT_LOAD) {
            load = &phdrs[i];
        }
    }
    if (load == nullptr || load->p_offset != 0) {
        return true;
    }
    const uintptr_t bias = first.begin - (load->p_vaddr & ~(kPage - 1));
    for (size_t i = 0; i < header.e_phnum; ++i) {
        const Elf64_Phdr &phdr = phdrs[i];
        if (phdr.p_type != PT_LOAD || (phdr.p_flags & PF_W) == 0 || phdr.p_memsz == 0) {
            continue;
        }
        Range segment{bias + phdr.p_vaddr, bias + phdr.p_vaddr + phdr.p_memsz};
        // The segment starts in the module's own mapping (a writable segment with no bytes in
        // the file, all .bss, in anonymous memory); anything else is not this module's.
        const Mapping *data = mapping_of(mappings, segment.begin);
        if (data == nullptr || (data->file && data->inode != first.inode)) {
            continue;
        }
        if (!roots->push(segment)) {
            return false;
        }
    }
    return true;
}

bool add_mapping_of(const MappedArray<Mapping> &mappings, uintptr_t address, uintptr_t from,
                    MappedArray<Range> *roots) {
    const Mapping *mapping = mapping_of(mappings, address);
    if (mapping == nullptr || !mapping->readable || !mapping->writable) {
        return true;
    }
    return roots->push(Range{std::max(mapping->begin, from), mapping->end});
}

bool thread_alive(pid_t tid) {
    return syscall(SYS_tgkill, getpid(), tid, 0) == 0 || errno != ESRCH;
}

// The stacks and thread-local storage: of the checking thread from its stack pointer up, of every
// other registered thread that still runs its whole stack mapping (where it stands now is not
// known). The static TLS and thread control block of a thread the C library started lie inside
// its stack mapping; those of the first thread lie in memory the loader mapped for itself, the
// mapping holding its thread pointer, which is scanned whole (it also holds the loader's own
// early allocations, which memcheck counts as roots too).
bool add_thread_roots(const MappedArray<Mapping> &mappings, uintptr_t stack_pointer,
                      const ThreadAnchor *anchors, size_t count, MappedArray<Range> *roots) {
    if (!add_mapping_of(mappings, stack_pointer, stack_pointer, roots)) {
        return false;
    }
    // The thread control block of a thread the C library started lies at the top of its stack,
    // above the stack pointer; the stack below the pointer is dead.
    const Mapping *own_stack = mapping_of(mappings, stack_pointer);
    const Mapping *own_tls = mapping_of(mappings, thread_pointer());
    if (own_tls != own_stack && !add_mapping_of(mappings, thread_pointer(), 0, roots)) {
        return false;
    }
    const pid_t self = gettid();
    for (size_t at = 0; at < count; ++at) {
        const ThreadAnchor &thread = anchors[at];
        if (thread.tid == self || !thread_alive(thread.tid)) {
            continue;
        }
        if (!add_mapping_of(mappings, thread.stack, 0, roots) ||
            !add_mapping_of(mappings, thread.thread_pointer, 0, roots)) {
            return false;
        }
    }
    return true;
}

// The C library's allocator keeps its non-main heaps in mappings aligned to their largest size,
// each starting with its heap_info: the arena (for a first heap the arena right behind the
// heap_info, otherwise that of the arena's first heap: either way a few words behind an aligned
// address), the previous heap, the size in use and the size made writable. And it maps each large
// block in a mapping of its own that starts with the block's header: no previous size, the size a
// multiple of the page with the "mapped" bit.
constexpr uintptr_t kArenaHeapAlignment = uintptr_t{64} << 20;
constexpr uintptr_t kMappedChunkBit = 2;

bool platform_heap_at(uintptr_t address) {
    uintptr_t info[4];
    if (!read_exact(address, info, sizeof info)) {
        return false;
    }
    const uintptr_t arena_offset = info[0] % kArenaHeapAlignment;
    return arena_offset != 0 && arena_offset < kPage && info[2] != 0 &&
           info[2] <= kArenaHeapAlignment && info[3] >= info[2] && info[3] <= kArenaHeapAlignment;
}

// The thread control block of a thread the C library started sits at the top of its stack
// mapping and begins with two pointers to itself (the block and "self"). Found there, it is a
// root, and with it the thread's vector of dynamic TLS blocks and its keys' values: a thread that
// never allocated through qv is seen that far, and so is a thread that ended, whose stack (TCB
// and vector included) the C library keeps for the next thread. Its stack and static TLS are
// not: what they held is gone with the thread.
constexpr size_t kControlBlockSearch = 16384;

bool add_thread_control_block(const Mapping &mapping, MappedArray<uintptr_t> &top,
                              MappedArray<Range> *roots) {
    const size_t size = std::min<size_t>(kControlBlockSearch, mapping.end - mapping.begin);
    const uintptr_t from = mapping.end - size;
    if (!read_exact(from, top.data(), size)) {
        return true;
    }
    constexpr size_t kSelfAt = 2; // tcbhead_t: tcb, dtv, self
    for (size_t word = size / kWord - 1 - kSelfAt; word-- > 0;) {
        const uintptr_t address = from + word * kWord;
        if (top[word] == address && top[word + kSelfAt] == address) {
            return roots->push(Range{address, mapping.end});
        }
    }
    return true;
}

// Anonymous writable memory the program (or a runtime in it) mapped for itself, as a language
// runtime's arenas: a root, except the C library's heaps and the blocks it mapped one by one
// (their bytes are its allocator's, live or stale), and thread stacks (behind a guard page: those
// of threads that never allocated, and those the C library keeps for reuse after a thread ended)
// but for their thread control blocks. qv's own work memory is mapped after the maps are read,
// and its index of the blocks is cut out later, with the blocks' own bytes.
bool add_anonymous_roots(const MappedArray<Mapping> &mappings, MappedArray<Range> *roots) {
    MappedArray<uintptr_t> top;
    if (!top.resize_zeroed(kControlBlockSearch / kWord)) {
        return false;
    }
    for (size_t at = 0; at < mappings.size(); ++at) {
        const Mapping &mapping = mappings[at];
        if (mapping.named || !mapping.readable || !mapping.writable) {
            continue;
        }
        const bool behind_guard = at > 0 && mappings[at - 1].end == mapping.begin &&
                                  !mappings[at - 1].readable && !mappings[at - 1].writable;
        if (behind_guard) {
            if (!add_thread_control_block(mapping, top, roots)) {
                return false;
            }
            continue;
        }
        uintptr_t from = mapping.begin;
        while (from + 2 * kWord <= mapping.end) {
            uintptr_t header[2];
            if (!read_exact(from, header, sizeof header)) {
                break;
            }
            const uintptr_t size = header[1] & ~uintptr_t{7};
            if (header[0] != 0 || (header[1] & 7) != kMappedChunkBit || size == 0 ||
                size % kPage != 0 || size > mapping.end - from) {
                break;
            }
            from += size; // one of the C library's own mapped blocks
        }
        // A heap of the C library's, alone or merged by the kernel with the mapping in front of
        // it, ends the root.
        uintptr_t end = mapping.end;
        for (uintptr_t heap = (from + kArenaHeapAlignment - 1) & ~(kArenaHeapAlignment - 1);
             heap >= from && heap < end; heap += kArenaHeapAlignment) {
            if (platform_heap_at(heap)) {
                end = heap;
            }
        }
        if (from < end && !roots->push(Range{from, end})) {
            return false;
        }
    }
    return true;
}

// Anonymous memory can be told from the platform allocator's only when that allocator is the C
// library's. A sanitizer's allocator and valgrind's keep blocks, their records and the blocks
// they hold back after release in anonymous mappings of their own, stale pointers and all.
bool platform_allocator_known() {
#if defined(QV_INTERNAL_TSAN) || defined(QV_INTERNAL_ASAN)
    return false;
#else
#ifdef QV_INTERNAL_HAVE_VALGRIND
    return !RUNNING_ON_VALGRIND;
#else
    return true;
#endif
#endif
}

// Sorted, overlaps merged, cut to what the maps say is readable.
bool normalise(MappedArray<Range> *roots, const MappedArray<Mapping> &mappings,
               MappedArray<Range> *out) {
    std::sort(roots->data(), roots->data() + roots->size(),
              [](const Range &a, const Range &b) { return a.begin < b.begin; });
    size_t kept = 0;
    for (size_t at = 0; at < roots->size(); ++at) {
        Range range = (*roots)[at];
        if (range.begin >= range.end) {
            continue;
        }
        if (kept != 0 && range.begin <= (*roots)[kept - 1].end) {
            (*roots)[kept - 1].end = std::max((*roots)[kept - 1].end, range.end);
        } else {
            (*roots)[kept++] = range;
        }
    }
    roots->set_size(kept);
    for (size_t at = 0; at < kept; ++at) {
        const Range range = (*roots)[at];
        const Mapping *mapping = mapping_of(mappings, range.begin);
        size_t index = mapping == nullptr ? 0 : size_t(mapping - &mappings[0]);
        if (mapping == nullptr) {
            // The range starts in a hole: the first mapping behind it.
            while (index < mappings.size() && mappings[index].end <= range.begin) {
                ++index;
            }
        }
        for (; index < mappings.size() && mappings[index].begin < range.end; ++index) {
            const Mapping &piece = mappings[index];
            if (!piece.readable) {
                continue;
            }
            if (!out->push(
                    Range{std::max(piece.begin, range.begin), std::min(piece.end, range.end)})) {
                return false;
            }
        }
    }
    return true;
}

// ---- the mark -------------------------------------------------------------------------------

constexpr uint8_t kReached = 1;
constexpr uint8_t kPointedByLost = 2;
constexpr uint8_t kCovered = 4;
constexpr uint8_t kChosen = 8;
constexpr size_t kNone = SIZE_MAX;

class Marker {
  public:
    Marker(const LiveBlock *blocks, size_t count, uint8_t *state, MappedArray<size_t> *work)
        : blocks_(blocks), count_(count), state_(state), work_(work) {
        low_ = count == 0 ? 1 : blocks[0].begin;
        high_ = count == 0 ? 0 : blocks[count - 1].end;
    }

    // The blocks' bounds packed, and every kFenceStep-th start again, small enough to stay in
    // the cache: a lookup searches the fences, then one short run of bounds.
    [[nodiscard]] bool index() {
        if (!bounds_.resize_zeroed(count_) ||
            !fences_.resize_zeroed((count_ + kFenceStep - 1) / kFenceStep)) {
            return false;
        }
        for (size_t at = 0; at < count_; ++at) {
            bounds_[at] = Range{blocks_[at].begin, blocks_[at].end};
        }
        for (size_t at = 0; at < fences_.size(); ++at) {
            fences_[at] = blocks_[at * kFenceStep].begin;
        }
        return true;
    }

    // Where the packed bounds and the fences lie: memory of the check's own, full of blocks'
    // addresses, which a root read from the maps can still cover (a mapping released since the
    // maps were read, whose place the kernel has given them).
    [[nodiscard]] Range own_bounds() const {
        auto begin = reinterpret_cast<uintptr_t>(bounds_.data());
        return Range{begin, begin + bounds_.mapped_bytes()};
    }
    [[nodiscard]] Range own_fences() const {
        auto begin = reinterpret_cast<uintptr_t>(fences_.data());
        return Range{begin, begin + fences_.mapped_bytes()};
    }

    // The block whose caller bytes hold `address`; a block of no bytes holds its own start.
    [[gnu::always_inline]] size_t find(uintptr_t address) const {
        if (address - low_ > high_ - low_) {
            return kNone;
        }
        size_t low = 0;
        size_t high = fences_.size();
        while (low < high) {
            size_t mid = low + (high - low) / 2;
            if (fences_[mid] <= address) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        // address >= low_, the first fence: some fence lies at or below it.
        high = std::min(count_, low * kFenceStep);
        low = (low - 1) * kFenceStep;
        while (low < high) {
            size_t mid = low + (high - low) / 2;
            if (bounds_[mid].begin <= address) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        const size_t at = low - 1;
        const Range &block = bounds_[at];
        return address < block.end || address == block.begin ? at : kNone;
    }

    // The words of [begin, end) are read as they are, whatever they hold: memory the program owns
    // is read on purpose here, stacks of running threads among it, so the sanitizers are told
    // to look away (they would take the reads for overflows and races).
    template <class Visit>
    QV_INTERNAL_NO_SANITIZE_MEMORY void each_target(uintptr_t begin, uintptr_t end,
                                                    Visit visit) const {
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        const auto *word = reinterpret_cast<const uintptr_t *>((begin + kWord - 1) & ~(kWord - 1));
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        const auto *last = reinterpret_cast<const uintptr_t *>(end & ~(kWord - 1));
        for (; word < last; ++word) {
            size_t target = find(*word);
            if (target != kNone) {
                visit(target);
            }
        }
    }

    void reach(size_t target) {
        if ((state_[target] & kReached) == 0) {
            state_[target] |= kReached;
            if (!work_->push(target)) {
                failed_ = true;
            }
        }
    }

    void scan_root(uintptr_t begin, uintptr_t end) {
        each_target(begin, end, [this](size_t target) { reach(target); });
    }

    void drain() {
        while (work_->size() != 0) {
            size_t at = (*work_)[work_->size() - 1];
            work_->pop();
            scanned_ += blocks_[at].end - blocks_[at].begin;
            scan_root(blocks_[at].begin, blocks_[at].end);
        }
    }

    size_t first_block_ending_after(uintptr_t address) const {
        size_t low = 0;
        size_t high = count_;
        while (low < high) {
            size_t mid = low + (high - low) / 2;
            if (blocks_[mid].end + kBehind <= address) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        return low;
    }

    bool failed() const { return failed_; }
    size_t scanned() const { return scanned_; }

  private:
    static constexpr size_t kFenceStep = 64;

    const LiveBlock *blocks_;
    size_t count_;
    uint8_t *state_;
    MappedArray<size_t> *work_;
    MappedArray<Range> bounds_;
    MappedArray<uintptr_t> fences_;
    uintptr_t low_;
    uintptr_t high_;
    size_t scanned_ = 0;
    bool failed_ = false;
};

// A root range without the blocks' own platform bytes and qv's own state inside it.
bool carve(const Marker &marker, const LiveBlock *blocks, size_t count, Range range,
           const Range *excluded, size_t excluded_count, MappedArray<Range> *out) {
    uintptr_t at = range.begin;
    size_t block = marker.first_block_ending_after(at);
    size_t skip = 0;
    while (at < range.end) {
        while (block < count && blocks[block].end + kBehind <= at) {
            ++block;
        }
        while (skip < excluded_count && excluded[skip].end <= at) {
            ++skip;
        }
        uintptr_t stop = range.end;
        uintptr_t resume = range.end;
        if (block < count && blocks[block].begin - kFront < stop) {
            stop = std::max(at, blocks[block].begin - kFront);
            resume = blocks[block].end + kBehind;
        }
        if (skip < excluded_count && excluded[skip].begin < stop) {
            stop = std::max(at, excluded[skip].begin);
            resume = excluded[skip].end;
        }
        if (stop > at && !out->push(Range{at, std::min(stop, range.end)})) {
            return false;
        }
        at = resume;
    }
    return true;
}

// Reads each root through the kernel into a buffer and marks from the copy.
bool scan_roots(Marker *marker, const MappedArray<Range> &roots, size_t *bytes) {
    MappedArray<uintptr_t> buffer;
    if (read_mode == ReadMode::remote && !buffer.resize_zeroed(kReadChunk / kWord)) {
        return false;
    }
    for (size_t at = 0; at < roots.size(); ++at) {
        const Range range = roots[at];
        *bytes += range.end - range.begin;
        if (read_mode != ReadMode::remote) {
            marker->scan_root(range.begin, range.end);
            continue;
        }
        uintptr_t from = range.begin & ~(kWord - 1);
        while (from < range.end) {
            size_t want = std::min<uintptr_t>(kReadChunk, range.end - from);
            size_t got = read_self(from, buffer.data(), want);
            auto copy = reinterpret_cast<uintptr_t>(buffer.data());
            marker->scan_root(copy, copy + got);
            // What could not be read is gone: go on at the next page.
            from = got == want ? from + want : ((from + got) & ~(kPage - 1)) + kPage;
        }
    }
    return true;
}

// ---- classification of what was not reached --------------------------------------------------

class Classifier {
  public:
    Classifier(const Marker &marker, const LiveBlock *blocks, size_t count, uint8_t *state,
               MappedArray<size_t> *work, MappedArray<size_t> *link)
        : marker_(marker), blocks_(blocks), count_(count), state_(state), work_(work), link_(link) {
    }

    bool run() {
        for (size_t at = 0; at < count_; ++at) {
            if (lost(at)) {
                marker_.each_target(blocks_[at].begin, blocks_[at].end, [&](size_t target) {
                    if (target != at && lost(target)) {
                        state_[target] |= kPointedByLost;
                    }
                });
            }
        }
        if (!link_->resize_zeroed(count_)) {
            return false;
        }
        // What the directly lost blocks lead to is theirs.
        for (size_t at = 0; at < count_; ++at) {
            if (lost(at) && (state_[at] & kPointedByLost) == 0 && !flood(at, false)) {
                return false;
            }
        }
        // The rest hangs in cycles with no way in: the first block of each such structure stands
        // for it, until a later one is found to lead into it.
        for (size_t at = 0; at < count_; ++at) {
            if (lost(at) && (state_[at] & kCovered) == 0) {
                state_[at] |= kChosen;
                if (!flood(at, true)) {
                    return false;
                }
            }
        }
        return true;
    }

    Reach reach_of(size_t at) const {
        if (!lost(at)) {
            return Reach::reachable;
        }
        if ((state_[at] & kPointedByLost) == 0) {
            return Reach::direct;
        }
        return (state_[at] & kChosen) != 0 && (*link_)[at] == at ? Reach::direct : Reach::indirect;
    }

  private:
    bool lost(size_t at) const { return (state_[at] & kReached) == 0; }

    size_t top(size_t at) {
        size_t root = at;
        while ((*link_)[root] != root) {
            root = (*link_)[root];
        }
        while ((*link_)[at] != root) {
            size_t next = (*link_)[at];
            (*link_)[at] = root;
            at = next;
        }
        return root;
    }

    bool flood(size_t root, bool cycles) {
        state_[root] |= kCovered;
        (*link_)[root] = root;
        if (!work_->push(root)) {
            return false;
        }
        bool ok = true;
        while (work_->size() != 0) {
            size_t at = (*work_)[work_->size() - 1];
            work_->pop();
            marker_.each_target(blocks_[at].begin, blocks_[at].end, [&](size_t target) {
                if (!lost(target)) {
                    return;
                }
                if ((state_[target] & kCovered) == 0) {
                    state_[target] |= kCovered;
                    (*link_)[target] = root;
                    ok = ok && work_->push(target);
                } else if (cycles) {
                    size_t other = top(target);
                    if (other != root && (state_[other] & kChosen) != 0) {
                        (*link_)[other] = root;
                    }
                }
            });
        }
        return ok;
    }

    const Marker &marker_;
    const LiveBlock *blocks_;
    size_t count_;
    uint8_t *state_;
    MappedArray<size_t> *work_;
    MappedArray<size_t> *link_;
};

[[gnu::noinline]] bool classify(LiveBlock *blocks, size_t count, uintptr_t stack_pointer,
                                ReachStats *stats) {
    MappedArray<char> text;
    MappedArray<Mapping> mappings;
    MappedArray<Range> wanted;
    MappedArray<Range> readable;
    MappedArray<Range> roots;
    MappedArray<uint8_t> state;
    MappedArray<size_t> work;
    MappedArray<size_t> link;
    if (!read_mappings(text, &mappings) || !state.resize_zeroed(count)) {
        return false;
    }
    settle_read_mode(stack_pointer);
    for (size_t at = 0; at < mappings.size(); ++at) {
        const Mapping &mapping = mappings[at];
        if (mapping.file && mapping.offset == 0 && mapping.readable &&
            !add_module_roots(mappings, mapping, &wanted)) {
            return false;
        }
    }
    const ThreadAnchor *anchors = nullptr;
    size_t anchor_count = lock_threads(&anchors);
    bool ok = add_thread_roots(mappings, stack_pointer, anchors, anchor_count, &wanted) &&
              (!platform_allocator_known() || add_anonymous_roots(mappings, &wanted)) &&
              normalise(&wanted, mappings, &readable);
    Marker marker(blocks, count, state.data(), &work);
    ok = ok && marker.index();
    // The manager object holds the error entry, whose data field points into the manager's own
    // buffer, and the registry's sentinels; the caller's array of blocks holds every block's
    // start. Neither is the program's.
    // The check's own index of the blocks neither.
    Range excluded[4] = {
        {reinterpret_cast<uintptr_t>(qv_memory_manager),
         reinterpret_cast<uintptr_t>(qv_memory_manager) + sizeof(QvMemoryManager)},
        {reinterpret_cast<uintptr_t>(blocks), reinterpret_cast<uintptr_t>(blocks + count)},
        marker.own_bounds(),
        marker.own_fences()};
    std::sort(excluded, excluded + 4,
              [](const Range &a, const Range &b) { return a.begin < b.begin; });
    for (size_t at = 0; ok && at < readable.size(); ++at) {
        ok = carve(marker, blocks, count, readable[at], excluded, 4, &roots);
    }
    size_t root_bytes = 0;
    ok = ok && scan_roots(&marker, roots, &root_bytes);
    if (ok) {
        marker.drain();
    }
    unlock_threads();
    ok = ok && !marker.failed();
    Classifier classifier(marker, blocks, count, state.data(), &work, &link);
    if (!ok || !classifier.run()) {
        return false;
    }
    for (size_t at = 0; at < count; ++at) {
        blocks[at].reach = classifier.reach_of(at);
    }
    if (stats != nullptr) {
        *stats = ReachStats{roots.size(), root_bytes, marker.scanned()};
    }
    return true;
}

} // namespace

// Entered from classify_reachability below with the caller's callee-saved registers stored just
// under its return address: the checking thread's stack is scanned from there up, which takes in
// those registers and every frame of the caller's, and none of the check's own frames, whose
// unwritten slots still hold what earlier calls at the same depth left (the report's sorting).
namespace {
[[gnu::tls_model("initial-exec")]] constinit thread_local uintptr_t checking_stack_start = 0;
} // namespace

void set_checking_stack_start(uintptr_t stack_pointer) {
    checking_stack_start = stack_pointer;
}

extern "C" [[gnu::visibility("hidden"), gnu::used]] bool
qv_internal_classify_from(LiveBlock *blocks, size_t count, ReachStats *stats,
                          uintptr_t stack_start) {
    stack_start = std::max(stack_start, checking_stack_start);
    for (size_t at = 0; at < count; ++at) {
        blocks[at].reach = Reach::reachable;
    }
    if (count == 0) {
        if (stats != nullptr) {
            *stats = ReachStats{};
        }
        return true;
    }
#ifdef QV_INTERNAL_HAVE_VALGRIND
    // Blocks' bytes the program never wrote are read on purpose; memcheck would take every
    // comparison of them for a decision on undefined values.
    VALGRIND_DISABLE_ERROR_REPORTING;
#endif
    const int saved_errno = errno; // the system calls here are none of the caller's business
    bool ok = classify(blocks, count, stack_start, stats);
    errno = saved_errno;
#ifdef QV_INTERNAL_ASAN
    // The check's frames, entered through the hand-written entry below, leave AddressSanitizer's
    // marks of their ended scopes on the stack beneath the caller, where the caller's next calls
    // would meet them as uses after scope: the thread's stack is cleared of them.
    __asan_handle_no_return();
#endif
#ifdef QV_INTERNAL_HAVE_VALGRIND
    VALGRIND_ENABLE_ERROR_REPORTING;
#endif
    if (!ok) {
        for (size_t at = 0; at < count; ++at) {
            blocks[at].reach = Reach::reachable;
        }
    }
    return ok;
}

} // namespace qv::detail

// classify_reachability itself (x86-64, System V): pushes the six callee-saved registers, hands
// their address to qv_internal_classify_from as the start of the stack to scan, and returns its
// answer. Written out here, since no compiler promises which registers it has already reused on
// entry to a function of its own, nor which slots of that function's frame it leaves unwritten.
__asm__(".text\n"
        ".globl _ZN2qv6detail21classify_reachabilityEPNS0_9LiveBlockEmPNS0_10ReachStatsE\n"
        ".hidden _ZN2qv6detail21classify_reachabilityEPNS0_9LiveBlockEmPNS0_10ReachStatsE\n"
        ".type _ZN2qv6detail21classify_reachabilityEPNS0_9LiveBlockEmPNS0_10ReachStatsE, "
        "@function\n"
        "_ZN2qv6detail21classify_reachabilityEPNS0_9LiveBlockEmPNS0_10ReachStatsE:\n"
        ".cfi_startproc\n"
        "endbr64\n"
        "push %rbx\n.cfi_adjust_cfa_offset 8\n"
        "push %rbp\n.cfi_adjust_cfa_offset 8\n"
        "push %r12\n.cfi_adjust_cfa_offset 8\n"
        "push %r13\n.cfi_adjust_cfa_offset 8\n"
        "push %r14\n.cfi_adjust_cfa_offset 8\n"
        "push %r15\n.cfi_adjust_cfa_offset 8\n"
        "mov %rsp, %rcx\n"
        "sub $8, %rsp\n.cfi_adjust_cfa_offset 8\n"
        "call qv_internal_classify_from\n"
        "add $8, %rsp\n.cfi_adjust_cfa_offset -8\n"
        "pop %r15\n.cfi_adjust_cfa_offset -8\n"
        "pop %r14\n.cfi_adjust_cfa_offset -8\n"
        "pop %r13\n.cfi_adjust_cfa_offset -8\n"
        "pop %r12\n.cfi_adjust_cfa_offset -8\n"
        "pop %rbp\n.cfi_adjust_cfa_offset -8\n"
        "pop %rbx\n.cfi_adjust_cfa_offset -8\n"
        "ret\n"
        ".cfi_endproc\n"
        ".size _ZN2qv6detail21classify_reachabilityEPNS0_9LiveBlockEmPNS0_10ReachStatsE, "
        ".-_ZN2qv6detail21classify_reachabilityEPNS0_9LiveBlockEmPNS0_10ReachStatsE\n");
