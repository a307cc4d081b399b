// The ledger of modules seen (see modules_seen.hpp): notes in one mapping reserved at the first
// note and never moved, so that a reader needs no lock while a writer appends; each note's path
// in a second one. Both are fixed in size: once either is full, later modules go unnoted and
// their frames, once unloaded, read as code in no module. Locking: writers only inside the
// loader's iteration, which admits one thread at a time; readers none.
#include "stacks/modules_seen.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>

#include "stacks/unwind_rules.hpp"
#include "support/proc_maps.hpp"
#include "support/sanitizer.hpp"

namespace {

constexpr size_t kMaxNotes = 4096;
constexpr size_t kPathBytes = size_t{1} << 20;
constexpr size_t kMaxBuildId = 64;

struct Note {
    uintptr_t base;
    uintptr_t code_begin;
    uintptr_t code_end;
    size_t path; // offset into the paths
    size_t build_id_length;
    unsigned char build_id[kMaxBuildId];
};

struct Ledger {
    Note *notes;
    char *paths;
    size_t paths_used;
    bool unavailable; // the mappings could not be had: nothing is noted
    std::atomic<size_t> count;
    std::atomic<unsigned long long> adds;
};
constinit Ledger ledger{nullptr, nullptr, 0, false, 0, 0};

bool reserve() {
    if (ledger.notes != nullptr) {
        return true;
    }
    if (ledger.unavailable) {
        return false;
    }
    void *notes = mmap(nullptr, kMaxNotes * sizeof(Note), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    void *paths = mmap(nullptr, kPathBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (notes == MAP_FAILED || paths == MAP_FAILED) {
        if (notes != MAP_FAILED) {
            munmap(notes, kMaxNotes * sizeof(Note));
        }
        if (paths != MAP_FAILED) {
            munmap(paths, kPathBytes);
        }
        ledger.unavailable = true;
        return false;
    }
    ledger.notes = static_cast<Note *>(notes);
    ledger.paths = static_cast<char *>(paths);
    return true;
}

// The GNU build ID among the module's notes, as it lies in memory; its length, 0 for none.
size_t find_build_id(const dl_phdr_info &info, const unsigned char **found) {
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info.dlpi_phdr[i];
        if (segment.p_type != PT_NOTE) {
            continue;
        }
        const auto *at =
            reinterpret_cast<const unsigned char *>( // NOLINT(performance-no-int-to-ptr)
                info.dlpi_addr + segment.p_vaddr);
        const unsigned char *end = at + segment.p_memsz;
        size_t align = segment.p_align > 4 ? 8 : 4;
        while (static_cast<size_t>(end - at) >= sizeof(ElfW(Nhdr))) {
            ElfW(Nhdr) header{};
            std::memcpy(&header, at, sizeof header);
            size_t name_size = (header.n_namesz + align - 1) & ~(align - 1);
            size_t desc_size = (header.n_descsz + align - 1) & ~(align - 1);
            const unsigned char *name = at + sizeof header;
            if (name_size > static_cast<size_t>(end - name) ||
                desc_size > static_cast<size_t>(end - name) - name_size) {
                break;
            }
            if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
                std::memcmp(name, "GNU", 4) == 0) {
                *found = name + name_size;
                return header.n_descsz;
            }
            at = name + name_size + desc_size;
        }
    }
    return 0;
}

// The path of the file mapped at `address`, from the mappings; null when none is.
bool mapped_path(uintptr_t address, const char **path, size_t *length,
                 qv::detail::MapsReader *maps) {
    qv::detail::MapsEntry entry{};
    if (!maps->open()) {
        return false;
    }
    while (maps->next(&entry)) {
        if (entry.begin <= address && address < entry.end) {
            if (entry.name[0] != '/') {
                return false;
            }
            *path = entry.name;
            *length = entry.name_length;
            return true;
        }
    }
    return false;
}

bool already_noted(const Note &note, const char *path, size_t length) {
    size_t count = ledger.count.load(std::memory_order_relaxed);
    for (size_t at = count; at-- > 0;) {
        const Note &old = ledger.notes[at];
        if (old.base == note.base && old.code_begin == note.code_begin &&
            old.code_end == note.code_end && old.build_id_length == note.build_id_length &&
            std::memcmp(old.build_id, note.build_id, note.build_id_length) == 0 &&
            std::strncmp(ledger.paths + old.path, path, length) == 0 &&
            ledger.paths[old.path + length] == '\0') {
            return true;
        }
    }
    return false;
}

// The loader writes a module's name before it takes the lock under which its iteration hands the
// name to a callback; ThreadSanitizer sees neither that lock nor that order, so the name is read
// here byte by byte, where no interceptor of the C library's string functions reports it. The
// copy's length, or `room` when it does not fit.
QV_INTERNAL_NO_SANITIZE_MEMORY size_t copy_name(const char *from, char *to, size_t room) {
    const volatile char *name = from; // read byte by byte: never turned into a call of strlen
    for (size_t at = 0; at < room; ++at) {
        to[at] = name[at];
        if (to[at] == '\0') {
            return at;
        }
    }
    return room;
}

struct Looking {
    unsigned long long adds;
    bool first;
    bool moved;
};

void note_module(const dl_phdr_info &info) {
    Note note{};
    note.base = info.dlpi_addr;
    note.code_begin = UINTPTR_MAX;
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info.dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0) {
            note.code_begin =
                std::min<uintptr_t>(note.code_begin, info.dlpi_addr + segment.p_vaddr);
            note.code_end = std::max<uintptr_t>(note.code_end,
                                                info.dlpi_addr + segment.p_vaddr + segment.p_memsz);
        }
    }
    if (note.code_begin >= note.code_end || info.dlpi_name == nullptr) {
        return;
    }
    // The name is copied where it would be kept; it is kept only if the module is noted.
    char *slot = ledger.paths + ledger.paths_used;
    const size_t room = kPathBytes - ledger.paths_used;
    size_t length = copy_name(info.dlpi_name, slot, room);
    // The program itself and the kernel's code are never unloaded; they have no path with a
    // slash in it.
    if (length == room || std::strchr(slot, '/') == nullptr) {
        return;
    }
    const char *path = slot;
    // A module opened by a relative path is named by the file the kernel mapped: the working
    // folder may change before the report.
    qv::detail::MapsReader maps;
    if (path[0] != '/' && !mapped_path(note.code_begin, &path, &length, &maps)) {
        return;
    }
    const unsigned char *build_id = nullptr;
    size_t build_id_length = find_build_id(info, &build_id);
    if (build_id_length <= kMaxBuildId) {
        note.build_id_length = build_id_length;
        std::memcpy(note.build_id, build_id, build_id_length);
    }
    size_t count = ledger.count.load(std::memory_order_relaxed);
    if (already_noted(note, path, length) || count == kMaxNotes || length + 1 > room) {
        return;
    }
    note.path = ledger.paths_used;
    if (path != slot) {
        std::memcpy(slot, path, length);
    }
    slot[length] = '\0';
    ledger.paths_used += length + 1;
    ledger.notes[count] = note;
    ledger.count.store(count + 1, std::memory_order_release);
}

int look_at_module(dl_phdr_info *info, size_t size, void *data) {
    auto *looking = static_cast<Looking *>(data);
    if (looking->first) {
        looking->first = false;
        if (size < offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
            return 1; // a loader that keeps no count: nothing is noted
        }
        looking->moved = info->dlpi_adds != ledger.adds.load(std::memory_order_relaxed);
        looking->adds = info->dlpi_adds;
        if (!looking->moved || !reserve()) {
            return 1;
        }
    }
    note_module(*info);
    return 0;
}

#ifdef QV_INTERNAL_TSAN
// The loader's lock, which admits one writer at a time, shown to ThreadSanitizer.
int look_at_module_seen(dl_phdr_info *info, size_t size, void *data) {
    __tsan_acquire(&ledger);
    int stop = look_at_module(info, size, data);
    __tsan_release(&ledger);
    return stop;
}
#else
constexpr auto look_at_module_seen = look_at_module;
#endif

} // namespace

namespace qv::detail {

void note_modules(unsigned long long adds) {
    if (adds != 0 && adds == ledger.adds.load(std::memory_order_relaxed)) [[likely]] {
        return;
    }
    Looking looking{0, true, false};
    iterate_modules(look_at_module_seen, &looking);
    if (looking.moved) {
        ledger.adds.store(looking.adds, std::memory_order_relaxed);
    }
}

bool module_seen_at(uintptr_t address, ModuleSeen *found) {
    size_t count = ledger.count.load(std::memory_order_acquire);
    for (size_t at = count; at-- > 0;) {
        const Note &note = ledger.notes[at];
        if (note.code_begin <= address && address < note.code_end) {
            *found = ModuleSeen{ledger.paths + note.path,
                                note.base,
                                note.code_begin,
                                note.code_end,
                                note.build_id_length != 0 ? note.build_id : nullptr,
                                note.build_id_length};
            return true;
        }
    }
    return false;
}

} // namespace qv::detail
