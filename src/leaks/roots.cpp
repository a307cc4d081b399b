// The roots of the reachability check (see leaks/roots.hpp and docs/reachability.md): every
// writable mapping but the C library's heaps and the check's own memory, each module's writable
// segments, and the stacks, registers and thread-local storage of every thread that runs. The
// threads are found twice over: from the kernel (/proc/self/task: which threads live, and where
// the stack pointer of each one blocked in a system call stands, with that call's arguments) and
// from the C library's thread control block at the top of each thread's stack mapping (which
// mapping is whose). Threads that allocated through qv are also known from manager/threads,
// which covers stacks the program gave its threads itself.
//
// Locking: with the manager lock held, the thread registry's taken after it (see roots.hpp).
#include "leaks/roots.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "manager/threads.hpp"
#include "support/proc_maps.hpp"
#include "support/sanitizer.hpp"

namespace qv::detail {

namespace {

constexpr uintptr_t kWord = sizeof(uintptr_t);
constexpr uintptr_t kPage = 4096;
// What a function that calls nothing may keep below its stack pointer (the System V red zone).
constexpr uintptr_t kRedZone = 128;

enum class Kind : uint8_t {
    anonymous, // no name, or a name the program gave it ("[anon:...]")
    file,      // a path: a file, deleted or not, a memfd, shared anonymous memory ("/dev/zero")
    heap,      // "[heap]": the C library's main heap
    stack,     // "[stack]": the first thread's stack
    other,     // the kernel's own ("[vdso]", "[vvar]", ...)
};

struct Mapping {
    uintptr_t begin;
    uintptr_t end;
    uint64_t offset;
    uint64_t inode;
    bool readable;
    bool writable;
    Kind kind;
    bool thread_stack; // found to be a thread's stack: not an anonymous root of its own
};

// ---- reading memory that may go away -------------------------------------------------------

enum class ReadMode : uint8_t { unknown, remote, direct };
ReadMode read_mode = ReadMode::unknown; // settled by the first check; guarded by the manager lock

// By the calling thread's id: once the first thread has ended, the process id names a task
// with no memory of its own any more.
size_t read_self(uintptr_t address, void *into, size_t size) {
    iovec local{into, size};
    iovec remote{reinterpret_cast<void *>(address), size}; // NOLINT(performance-no-int-to-ptr)
    ssize_t got = process_vm_readv(gettid(), &local, 1, &remote, 1, 0);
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

// Small reads of memory the maps said was readable.
QV_INTERNAL_NO_SANITIZE_MEMORY bool read_exact(uintptr_t address, void *into, size_t size) {
    if (read_mode == ReadMode::remote) {
        return read_self(address, into, size) == size;
    }
    const auto *from = reinterpret_cast<const unsigned char *>(address); // NOLINT
    auto *to = static_cast<unsigned char *>(into);
    for (size_t at = 0; at < size; ++at) {
        to[at] = from[at];
    }
    return true;
}

// ---- the process's mappings ---------------------------------------------------------------

Kind kind_of(const MapsEntry &entry) {
    if (entry.name_length == 0 || std::strncmp(entry.name, "[anon:", 6) == 0) {
        return Kind::anonymous;
    }
    if (entry.name[0] == '/') {
        return Kind::file;
    }
    if (std::strcmp(entry.name, "[heap]") == 0) {
        return Kind::heap;
    }
    if (std::strcmp(entry.name, "[stack]") == 0) {
        return Kind::stack;
    }
    return Kind::other;
}

bool read_mappings(MappedArray<Mapping> *mappings) {
    MapsReader reader;
    if (!reader.open()) {
        return false;
    }
    MapsEntry entry{};
    while (reader.next(&entry)) {
        Mapping mapping{entry.begin,    entry.end,      entry.offset,   entry.inode,
                        entry.readable, entry.writable, kind_of(entry), false};
        if (!mappings->push(mapping)) {
            return false;
        }
    }
    return !reader.failed() && mappings->size() != 0;
}

// The mapping holding `address`, null when none does (the kernel lists them in address order).
Mapping *mapping_of(MappedArray<Mapping> &mappings, uintptr_t address) {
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

// ---- modules ----------------------------------------------------------------------------------

// The writable PT_LOAD segments of the module whose first page is `first`, found from its own
// ELF and program headers, provided the module really is mapped there writable (a file a program
// merely mapped for reading has no writable mapping of its own). The part made read-only after
// relocation is among them.
bool add_module_roots(MappedArray<Mapping> &mappings, const Mapping &first,
                      MappedArray<Elf64_Phdr> &phdrs, MappedArray<Range> *roots) {
    Elf64_Ehdr header;
    if (first.end - first.begin < sizeof header ||
        !read_exact(first.begin, &header, sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) ||
        header.e_phnum == 0 || header.e_phnum > phdrs.size()) {
        return true;
    }
    const uintptr_t at = first.begin + header.e_phoff;
    const size_t bytes = header.e_phnum * sizeof(Elf64_Phdr);
    if (header.e_phoff > first.end - first.begin || !read_exact(at, phdrs.data(), bytes)) {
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
        if (data == nullptr || (data->kind == Kind::file && data->inode != first.inode)) {
            continue;
        }
        if (!roots->push(segment)) {
            return false;
        }
    }
    return true;
}

// ---- the threads, as the kernel knows them -----------------------------------------------------

struct Task {
    pid_t tid;
    bool has_stack_pointer; // blocked: the kernel says where its stack pointer stands
    bool home_found;        // its stack mapping is known
    uintptr_t stack_pointer;
};

// A small file of /proc read whole into `text` (NUL-terminated); its length, 0 when unreadable.
size_t read_small(const char *path, char *text, size_t size) {
    const long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    size_t held = 0;
    while (held < size - 1) {
        const long got = syscall(SYS_read, fd, text + held, size - 1 - held);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        held += static_cast<size_t>(got);
    }
    syscall(SYS_close, fd);
    text[held] = '\0';
    return held;
}

// "/proc/self/task/<tid>/<file>" into `path`, which holds 64 bytes.
void task_path(pid_t tid, const char *file, char *path) {
    char digits[16];
    size_t count = 0;
    for (auto value = static_cast<unsigned>(tid); count == 0 || value != 0; value /= 10) {
        digits[count++] = static_cast<char>('0' + value % 10);
    }
    const char prefix[] = "/proc/self/task/";
    size_t used = sizeof prefix - 1;
    std::memcpy(path, prefix, used);
    while (count > 0) {
        path[used++] = digits[--count];
    }
    path[used++] = '/';
    const size_t length = std::strlen(file);
    std::memcpy(path + used, file, length + 1);
}

const char *parse_number(const char *at, uintptr_t *value) {
    while (*at == ' ') {
        ++at;
    }
    unsigned base = 10;
    if (at[0] == '0' && at[1] == 'x') {
        base = 16;
        at += 2;
    }
    const char *start = at;
    uintptr_t result = 0;
    for (;; ++at) {
        unsigned digit = 0;
        if (*at >= '0' && *at <= '9') {
            digit = static_cast<unsigned>(*at - '0');
        } else if (base == 16 && *at >= 'a' && *at <= 'f') {
            digit = static_cast<unsigned>(*at - 'a' + 10);
        } else {
            break;
        }
        result = result * base + digit;
    }
    *value = result;
    return at == start ? nullptr : at;
}

// Whether the task is still a thread that runs (not one that has ended and waits to be reaped:
// the first thread after pthread_exit stays listed so until the process ends).
bool task_running(pid_t tid) {
    char path[64];
    char text[512];
    task_path(tid, "stat", path);
    if (read_small(path, text, sizeof text) == 0) {
        return false;
    }
    const char *close = std::strrchr(text, ')'); // the command's name may hold anything
    if (close == nullptr || close[1] != ' ') {
        return false;
    }
    const char state = close[2];
    return state != 'Z' && state != 'X' && state != 'x';
}

// A blocked task's stack pointer, and the arguments of the system call it waits in, pushed onto
// `registers`: "nr arg1 ... arg6 sp pc", "-1 sp pc" when blocked outside a call, "running".
void read_task_registers(Task *task, MappedArray<uintptr_t> *registers) {
    char path[64];
    char text[256];
    task_path(task->tid, "syscall", path);
    if (read_small(path, text, sizeof text) == 0 || text[0] == 'r') {
        return;
    }
    const bool in_call = text[0] != '-';
    const char *at = in_call ? text : text + 2;
    uintptr_t fields[9];
    size_t count = 0;
    uintptr_t number = 0;
    if (in_call && (at = parse_number(at, &number)) == nullptr) {
        return;
    }
    while (count < 9 && at != nullptr && *at == ' ') {
        at = parse_number(at, &fields[count]);
        count += at != nullptr ? 1 : 0;
    }
    const size_t expected = in_call ? 8 : 2;
    if (count != expected) {
        return;
    }
    task->stack_pointer = fields[expected - 2];
    task->has_stack_pointer = true;
    if (in_call) {
        for (size_t arg = 0; arg < 6; ++arg) {
            static_cast<void>(registers->push(fields[arg])); // a register lost costs its word
        }
    }
}

// The process's threads but the calling one, from the kernel's list of them.
bool list_tasks(pid_t self, MappedArray<Task> *tasks, MappedArray<uintptr_t> *registers) {
    const long fd =
        syscall(SYS_openat, AT_FDCWD, "/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    MappedArray<char> buffer;
    bool ok = buffer.resize_zeroed(16384);
    for (;;) {
        const long got = ok ? syscall(SYS_getdents64, fd, buffer.data(), buffer.size()) : 0;
        if (got <= 0) {
            ok = ok && got == 0;
            break;
        }
        for (long at = 0; at < got;) {
            // struct linux_dirent64: inode, offset, record length, type, name.
            unsigned short length = 0;
            std::memcpy(&length, buffer.data() + at + 16, sizeof length);
            const char *name = buffer.data() + at + 19;
            uintptr_t tid = 0;
            const char *end = parse_number(name, &tid);
            if (end != nullptr && *end == '\0' && static_cast<pid_t>(tid) != self) {
                Task task{static_cast<pid_t>(tid), false, false, 0};
                if (task_running(task.tid)) {
                    read_task_registers(&task, registers);
                    ok = ok && tasks->push(task);
                }
            }
            at += length;
        }
    }
    syscall(SYS_close, fd);
    return ok;
}

bool thread_alive(pid_t tid) {
    return syscall(SYS_tgkill, getpid(), tid, 0) == 0 || errno != ESRCH;
}

Task *task_of(MappedArray<Task> &tasks, pid_t tid) {
    for (Task &task : tasks) {
        if (task.tid == tid) {
            return &task;
        }
    }
    return nullptr;
}

// ---- the threads, as the C library lays them out ---------------------------------------------

// The offset of the thread's id in the C library's thread descriptor (the thread control block
// the thread pointer names), found in the calling thread's own: the first word of it that holds
// the caller's id. The kernel clears that field when the thread ends, so a descriptor says
// whether its thread still runs. 0 when not found.
QV_INTERNAL_NO_SANITIZE_MEMORY size_t thread_id_offset() {
    static size_t found = 0; // guarded by the manager lock
    if (found != 0) {
        return found;
    }
    const pid_t self = gettid();
    const auto *descriptor = reinterpret_cast<const unsigned char *>(thread_pointer()); // NOLINT
    for (size_t at = 3 * kWord; at < 2048; at += sizeof(pid_t)) {
        pid_t value = 0;
        std::memcpy(&value, descriptor + at, sizeof value);
        if (value == self) {
            found = at;
            break;
        }
    }
    return found;
}

// The thread control block of a thread the C library started sits at the top of its stack
// mapping and begins with two pointers to itself (the block and "self"). The address of the
// block, 0 when the mapping has none.
constexpr size_t kControlBlockSearch = 16384;

uintptr_t control_block_at_top(const Mapping &mapping, MappedArray<uintptr_t> &top) {
    const size_t size = std::min<size_t>(kControlBlockSearch, mapping.end - mapping.begin);
    const uintptr_t from = mapping.end - size;
    if (size < 4 * kWord || !read_exact(from, top.data(), size)) {
        return 0;
    }
    constexpr size_t kSelfAt = 2; // tcbhead_t: tcb, dtv, self
    for (size_t word = size / kWord - 1 - kSelfAt; word-- > 0;) {
        const uintptr_t address = from + word * kWord;
        if (top[word] == address && top[word + kSelfAt] == address) {
            return address;
        }
    }
    return 0;
}

bool push_range(MappedArray<Range> *roots, uintptr_t begin, uintptr_t end) {
    return begin >= end || roots->push(Range{begin, end});
}

// A thread's stack: from its stack pointer up where that is known and lies in it, else whole
// (where the thread stands is not known, and every frame it may have is kept).
bool add_stack(MappedArray<Range> *roots, const Mapping &stack, const Task *task) {
    if (task != nullptr && task->has_stack_pointer && task->stack_pointer >= stack.begin &&
        task->stack_pointer < stack.end) {
        return push_range(roots, std::max(stack.begin, task->stack_pointer - kRedZone), stack.end);
    }
    return push_range(roots, stack.begin, stack.end);
}

// The first thread's thread control block, with its static TLS around it, lies in memory the
// loader mapped for itself, which also holds the loader's own early allocations: read whole.
bool add_first_thread_tls(MappedArray<Mapping> &mappings, MappedArray<Range> *roots) {
    const uintptr_t first = first_thread_pointer();
    Mapping *tls = first == 0 ? nullptr : mapping_of(mappings, first);
    if (tls == nullptr || !tls->readable || !tls->writable || tls->thread_stack) {
        return true;
    }
    return push_range(roots, tls->begin, tls->end);
}

struct ThreadScan {
    MappedArray<Mapping> &mappings;
    MappedArray<Task> &tasks;
    MappedArray<Range> *roots;
    pid_t self;
    uintptr_t stack_pointer; // the checking thread's
};

// A stack the kernel's stack pointer names outside the thread's own stack mapping (a coroutine's,
// a signal handler's alternate stack): from the pointer to the end of its mapping, unless that is
// the C library's heap, whose end says nothing of the stack's.
bool add_stack_from(ThreadScan &scan, uintptr_t stack_pointer, uintptr_t below) {
    Mapping *mapping = mapping_of(scan.mappings, stack_pointer);
    if (mapping == nullptr || !mapping->readable || !mapping->writable ||
        mapping->kind == Kind::heap) {
        return true;
    }
    // What lies below the pointer is dead: not an anonymous root either.
    mapping->thread_stack = mapping->thread_stack || mapping->kind == Kind::anonymous;
    return push_range(scan.roots, std::max(mapping->begin, stack_pointer - below), mapping->end);
}

bool add_descriptor_stacks(ThreadScan &scan, size_t id_offset) {
    MappedArray<uintptr_t> top;
    if (!top.resize_zeroed(kControlBlockSearch / kWord)) {
        return false;
    }
    for (size_t at = 0; at < scan.mappings.size(); ++at) {
        Mapping &mapping = scan.mappings[at];
        if (mapping.kind != Kind::anonymous || !mapping.readable || !mapping.writable) {
            continue;
        }
        const uintptr_t block = control_block_at_top(mapping, top);
        if (block == 0) {
            continue;
        }
        pid_t tid = 0;
        if (id_offset != 0 && !read_exact(block + id_offset, &tid, sizeof tid)) {
            continue;
        }
        Task *task = tid == 0 ? nullptr : task_of(scan.tasks, tid);
        const bool behind_guard = at > 0 && scan.mappings[at - 1].end == mapping.begin &&
                                  !scan.mappings[at - 1].readable &&
                                  !scan.mappings[at - 1].writable;
        if (tid == scan.self) {
            mapping.thread_stack = true;
            // Read from the checking thread's stack pointer already, unless that stands elsewhere.
            if (scan.stack_pointer < mapping.begin || scan.stack_pointer >= mapping.end) {
                if (!push_range(scan.roots, mapping.begin, mapping.end)) {
                    return false;
                }
            }
        } else if (task != nullptr) {
            mapping.thread_stack = true;
            task->home_found = true;
            if (!add_stack(scan.roots, mapping, task)) {
                return false;
            }
        } else if (behind_guard) {
            // A thread that has ended, whose stack the C library keeps for the next one (or one
            // the descriptor's id cannot be read of): its bookkeeping (the vector of dynamic TLS
            // blocks, its keys' values) is still the C library's, what its stack held is gone.
            mapping.thread_stack = true;
            if (!push_range(scan.roots, block, mapping.end)) {
                return false;
            }
        }
    }
    return true;
}

bool add_thread_roots(ThreadScan &scan, const ThreadAnchor *anchors, size_t anchor_count) {
    // The checking thread: from its stack pointer up (the registers it had when the check began
    // are stored there), and the thread control block of a thread the C library started above it.
    if (!add_stack_from(scan, scan.stack_pointer, 0) ||
        !add_descriptor_stacks(scan, thread_id_offset())) {
        return false;
    }
    // The checking thread's static TLS, where its stack is one the program gave it.
    if (Mapping *own = mapping_of(scan.mappings, thread_pointer());
        own != nullptr && !own->thread_stack && own->readable && own->writable &&
        own->kind != Kind::heap && !push_range(scan.roots, own->begin, own->end)) {
        return false;
    }
    // The first thread's stack is the kernel's "[stack]".
    const pid_t first = getpid();
    Task *first_task = task_of(scan.tasks, first);
    for (Mapping &mapping : scan.mappings) {
        if (mapping.kind != Kind::stack) {
            continue;
        }
        if (first_task != nullptr) {
            first_task->home_found = true;
            if (!add_stack(scan.roots, mapping, first_task)) {
                return false;
            }
        } else if (scan.self == first &&
                   (scan.stack_pointer < mapping.begin || scan.stack_pointer >= mapping.end) &&
                   !push_range(scan.roots, mapping.begin, mapping.end)) {
            return false;
        }
    }
    if (!add_first_thread_tls(scan.mappings, scan.roots)) {
        return false;
    }
    // Threads whose stack pointer stands outside their own stack, and threads whose stack the
    // program gave them itself, known only if they allocated through qv.
    for (size_t at = 0; at < anchor_count; ++at) {
        const ThreadAnchor &thread = anchors[at];
        Task *task = task_of(scan.tasks, thread.tid);
        if (thread.tid == scan.self || task == nullptr || task->home_found) {
            continue;
        }
        task->home_found = true;
        for (uintptr_t address : {thread.stack, thread.thread_pointer}) {
            const Mapping *mapping = mapping_of(scan.mappings, address);
            if (mapping != nullptr && mapping->readable && mapping->writable &&
                mapping->kind != Kind::heap && !add_stack(scan.roots, *mapping, task)) {
                return false;
            }
        }
    }
    for (const Task &task : scan.tasks) {
        if (task.has_stack_pointer && !add_stack_from(scan, task.stack_pointer, kRedZone)) {
            return false;
        }
    }
    return true;
}

// ---- memory the program mapped -----------------------------------------------------------------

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

// Private anonymous memory the program (or a runtime in it) mapped for itself, as a language
// runtime's arenas: a root, except the C library's heaps and the blocks it mapped one by one
// (their bytes are its allocator's, live or stale) and the thread stacks found above. qv's own
// work memory is mapped after the maps are read, and its index of the blocks is cut out later,
// with the blocks' own bytes.
bool add_anonymous_roots(const MappedArray<Mapping> &mappings, MappedArray<Range> *roots) {
    for (const Mapping &mapping : mappings) {
        if (mapping.kind != Kind::anonymous || mapping.thread_stack || !mapping.readable ||
            !mapping.writable) {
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
        if (!push_range(roots, from, end)) {
            return false;
        }
    }
    return true;
}

// Every writable mapping with a name of the file system's, whatever backs it: a file mapped
// private or shared, a memfd, shared anonymous memory, System V shared memory. The C library's
// allocator keeps nothing in any of them.
bool add_named_roots(const MappedArray<Mapping> &mappings, MappedArray<Range> *roots) {
    for (const Mapping &mapping : mappings) {
        if (mapping.kind == Kind::file && mapping.readable && mapping.writable &&
            !push_range(roots, mapping.begin, mapping.end)) {
            return false;
        }
    }
    return true;
}

// Anonymous memory can be told from the platform allocator's only when that allocator is the C
// library's. A sanitizer's allocator and valgrind's keep blocks, their records and the blocks
// they hold back after release in anonymous mappings of their own, stale pointers and all.
bool platform_allocator_known() {
    return !kBuiltForSanitizer && !running_on_valgrind();
}

// Sorted, overlaps merged, cut to what the maps say is readable.
bool normalise(MappedArray<Range> *roots, MappedArray<Mapping> &mappings, MappedArray<Range> *out) {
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

} // namespace

Roots::~Roots() {
    release_threads();
}

void Roots::release_threads() {
    if (threads_locked_) {
        threads_locked_ = false;
        unlock_threads();
    }
}

size_t Roots::read(uintptr_t address, void *into, size_t size) {
    return read_self(address, into, size);
}

bool Roots::reads_through_kernel() {
    return read_mode == ReadMode::remote;
}

bool Roots::gather(uintptr_t stack_pointer, uintptr_t own_frame) {
    MappedArray<Mapping> mappings;
    if (!read_mappings(&mappings)) {
        return false;
    }
    Mapping *own = mapping_of(mappings, own_frame);
    if (own != nullptr && own != mapping_of(mappings, stack_pointer) &&
        own->kind == Kind::anonymous) {
        own->thread_stack = true; // the stack the check runs on, qv's own: its frames are qv's
    }
    settle_read_mode(stack_pointer);
    MappedArray<Range> wanted;
    MappedArray<Elf64_Phdr> phdrs;
    if (!phdrs.resize_zeroed(256)) {
        return false;
    }
    for (size_t at = 0; at < mappings.size(); ++at) {
        const Mapping &mapping = mappings[at];
        if (mapping.kind == Kind::file && mapping.offset == 0 && mapping.readable &&
            !add_module_roots(mappings, mapping, phdrs, &wanted)) {
            return false;
        }
    }
    const ThreadAnchor *anchors = nullptr;
    const size_t anchor_count = lock_threads(&anchors);
    threads_locked_ = true;
    MappedArray<Task> tasks;
    if (!list_tasks(gettid(), &tasks, &registers_)) {
        // Without the kernel's list, the threads known to run are those that allocated.
        tasks.truncate(0);
        for (size_t at = 0; at < anchor_count; ++at) {
            if (anchors[at].tid != gettid() && thread_alive(anchors[at].tid) &&
                !tasks.push(Task{anchors[at].tid, false, false, 0})) {
                return false;
            }
        }
    }
    ThreadScan scan{mappings, tasks, &wanted, gettid(), stack_pointer};
    return add_thread_roots(scan, anchors, anchor_count) && add_named_roots(mappings, &wanted) &&
           (!platform_allocator_known() || add_anonymous_roots(mappings, &wanted)) &&
           normalise(&wanted, mappings, &ranges_);
}

} // namespace qv::detail
