// Names for recorded return addresses (see symbols.hpp): one libdwfl session over the process's
// own modules, as /proc/self/maps lists them, with separate debug files found on this machine
// only (the module itself, its .gnu_debuglink, the build-id tree under /usr/lib/debug); never a
// debug information server. libdw is opened at the first session, never linked; without it a
// frame is named by its module and offset. A return address is looked up one byte back, inside
// the call that made it. Every file a session opens lies above the standard descriptors, which a
// program may have closed. Locking: none; a session belongs to its thread.
#include "stacks/symbols.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <initializer_list>
#include <link.h>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <type_traits>
#include <unistd.h>

#include "stacks/foreign.hpp"
#include "support/options.hpp"

namespace {

using qv::detail::FramePlace;
namespace dw = qv::detail::dw;

// The inflaters: libdeflate's, else zlib's (which libdw itself links, so it is loaded already).
// Opened once, in libdw's own opening, and kept as libdw is: a library opened and closed at every
// report would be in the loader's hands, its lock held, whenever another thread forks, and the
// child's next report would wait for that lock for good.
struct Inflaters {
    void *deflate_library;
    void *zlib_library;
    void *(*alloc_decompressor)();
    int (*zlib_decompress)(void *, const void *, size_t, void *, size_t, size_t *);
    void (*free_decompressor)(void *);
    int (*uncompress)(unsigned char *, unsigned long *, const unsigned char *, unsigned long);
    bool deflate; // libdeflate's, else zlib's

    void open() {
        deflate_library = dlopen("libdeflate.so.0", RTLD_NOW | RTLD_LOCAL);
        if (deflate_library != nullptr) {
            alloc_decompressor = reinterpret_cast<decltype(alloc_decompressor)>(
                dlsym(deflate_library, "libdeflate_alloc_decompressor"));
            zlib_decompress = reinterpret_cast<decltype(zlib_decompress)>(
                dlsym(deflate_library, "libdeflate_zlib_decompress"));
            free_decompressor = reinterpret_cast<decltype(free_decompressor)>(
                dlsym(deflate_library, "libdeflate_free_decompressor"));
            void *trial = alloc_decompressor != nullptr && zlib_decompress != nullptr &&
                                  free_decompressor != nullptr
                              ? alloc_decompressor()
                              : nullptr;
            if (trial != nullptr) {
                free_decompressor(trial);
                deflate = true;
                return;
            }
            dlclose(deflate_library);
            deflate_library = nullptr;
        }
        zlib_library = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
        if (zlib_library != nullptr) {
            uncompress = reinterpret_cast<decltype(uncompress)>(dlsym(zlib_library, "uncompress"));
        }
    }

    // Inflates a zlib stream of `size` bytes into exactly `out_size` bytes at `out`. libdeflate's
    // decompressor holds state, so each call has one of its own.
    bool inflate(const unsigned char *in, size_t size, unsigned char *out, size_t out_size) const {
        if (deflate) {
            void *own = alloc_decompressor();
            if (own != nullptr) {
                bool done = zlib_decompress(own, in, size, out, out_size, nullptr) == 0;
                free_decompressor(own);
                return done;
            }
        }
        if (uncompress == nullptr || size > ULONG_MAX || out_size > ULONG_MAX) {
            return false;
        }
        unsigned long produced = out_size;
        return uncompress(out, &produced, in, size) == 0 && produced == out_size;
    }
};

constinit Inflaters inflaters{};

// libdw's entry points, filled once by the first session; `loaded` only when every one was found.
struct Libdw : dw::EntryPoints {
    bool loaded;
};
constinit Libdw libdw{};
constinit pthread_once_t libdw_once = PTHREAD_ONCE_INIT;

void open_libdw() {
    qv::detail::UnwinderAtWork loading;
    inflaters.open();
    void *library = dlopen(dw::kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return;
    }
    Libdw found{};
    bool complete = true;
#define QV_INTERNAL_DW_LOOK_UP(name, type)                                                         \
    found.name = reinterpret_cast<decltype(dw::EntryPoints::name)>(dlsym(library, #name));         \
    complete = complete && found.name != nullptr;
    QV_INTERNAL_DW_ENTRY_POINTS(QV_INTERNAL_DW_LOOK_UP)
#undef QV_INTERNAL_DW_LOOK_UP
    if (!complete || found.elf_version(dw::kElfVersionCurrent) == 0) {
        dlclose(library);
        return;
    }
    found.loaded = true;
    libdw = found;
}

// Opens `path` for reading at a descriptor above 2: with a standard stream closed, the lowest free
// descriptor would be that stream's, and the program's next write to it would land in our file.
// -1, with errno set, when it cannot be opened.
int open_above_standard(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

bool regular_file(const char *path) {
    struct stat status {};
    return stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

// The module's own file, as /proc/self/maps names it. Mappings that are no file (the vDSO, a
// deleted file) are left unread: their frames are named by module and offset.
int find_elf(dw::DwflModule *, void **, const char *module_name, dw::Addr, char **file_name,
             dw::Elf **) {
    if (module_name == nullptr || module_name[0] != '/' || !regular_file(module_name)) {
        return -1;
    }
    int fd = open_above_standard(module_name);
    if (fd >= 0) {
        *file_name = strdup(module_name); // libdwfl frees it
        if (*file_name == nullptr) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

// The checksum a .gnu_debuglink names its file by (the CRC-32 of zlib and of the ELF tools),
// over the whole file; false when it cannot be read.
bool file_crc(int fd, dw::ElfWord *crc) {
    uint32_t value = 0xffffffffU;
    unsigned char buffer[16384];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        for (ssize_t i = 0; i < got; ++i) {
            value ^= buffer[i];
            for (int bit = 0; bit < 8; ++bit) {
                value = (value >> 1) ^ (0xedb88320U & (0U - (value & 1U)));
            }
        }
    }
    *crc = ~value;
    return lseek(fd, 0, SEEK_SET) == 0;
}

// A separate debug file is taken only when it belongs to the module: the same build ID, or for
// a module without one, the checksum its debug link names.
bool belongs_to(int fd, const unsigned char *build_id, int build_id_length, dw::ElfWord crc) {
    if (build_id_length <= 0) {
        dw::ElfWord found = 0;
        return crc != 0 && file_crc(fd, &found) && found == crc;
    }
    dw::Elf *elf = libdw.elf_begin(fd, dw::kElfReadMmap, nullptr);
    if (elf == nullptr) {
        return false;
    }
    const void *id = nullptr;
    ssize_t length = libdw.dwelf_elf_gnu_build_id(elf, &id);
    bool same =
        length == build_id_length && std::memcmp(id, build_id, static_cast<size_t>(length)) == 0;
    libdw.elf_end(elf);
    return same;
}

// Writes `count` bytes as lower-case hex at `out`, then a NUL; the end of the digits.
char *write_hex(const unsigned char *bytes, int count, char *out) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < count; ++i) {
        *out++ = kHex[bytes[i] >> 4];
        *out++ = kHex[bytes[i] & 15];
    }
    *out = '\0';
    return out;
}

// Joins `parts` into `path`; false, leaving it empty, for a path longer than PATH_MAX.
bool join_path(char (&path)[PATH_MAX], std::initializer_list<const char *> parts) {
    size_t at = 0;
    for (const char *part : parts) {
        size_t length = std::strlen(part);
        if (length >= sizeof path - at) {
            path[0] = '\0';
            return false;
        }
        std::memcpy(path + at, part, length);
        at += length;
    }
    path[at] = '\0';
    return true;
}

// --- compressed debug files -------------------------------------------------------------------
// Debian's debug files (libc6-dbg, the -dbgsym packages) hold their DWARF sections compressed with
// zlib, and libdw inflates every one of them whole when it first reads the file: for the C
// library's, 10 MB, about 50 ms with zlib. A debug file with compressed sections is handed to
// libdwfl as a copy in memory instead (a memfd), its sections inflated there: with libdeflate
// where the machine has it (libdeflate0; two to three times zlib's speed), else with zlib, and
// the sections no name needs (the variables' location lists, the macros) left out as empty
// (SHT_NOBITS). The copy's bytes are the inflated sections' exactly, so the names are the same.

// Whether a DWARF section is one that naming never reads: libdw would inflate it for nothing.
bool unread_section(const char *name) {
    for (const char *unread : {".debug_loc", ".debug_loclists", ".debug_macro", ".debug_macinfo"}) {
        if (std::strcmp(name, unread) == 0) {
            return true;
        }
    }
    return false;
}

int above_standard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// A 64-bit little-endian ELF file's layout, as far as the copy needs it.
struct ElfImage {
    const unsigned char *bytes;
    size_t size;
    const Elf64_Ehdr *header;
    const Elf64_Shdr *sections;
    const char *names; // the section name table
    size_t names_size;

    bool read(const unsigned char *file, size_t file_size) {
        bytes = file;
        size = file_size;
        if (size < sizeof(Elf64_Ehdr) || std::memcmp(bytes, ELFMAG, SELFMAG) != 0 ||
            bytes[EI_CLASS] != ELFCLASS64 || bytes[EI_DATA] != ELFDATA2LSB) {
            return false;
        }
        header = reinterpret_cast<const Elf64_Ehdr *>(bytes);
        size_t count = header->e_shnum;
        if (header->e_shentsize != sizeof(Elf64_Shdr) || count == 0 ||
            header->e_shstrndx >= count || header->e_shoff > size ||
            count > (size - header->e_shoff) / sizeof(Elf64_Shdr) ||
            header->e_shoff % alignof(Elf64_Shdr) != 0) {
            return false; // also a file of more than SHN_LORESERVE sections, left to libelf
        }
        sections = reinterpret_cast<const Elf64_Shdr *>(bytes + header->e_shoff);
        const Elf64_Shdr &table = sections[header->e_shstrndx];
        if (!inside(table) || table.sh_type == SHT_NOBITS ||
            (table.sh_flags & SHF_COMPRESSED) != 0 || table.sh_size == 0) {
            return false;
        }
        names = reinterpret_cast<const char *>(bytes + table.sh_offset);
        names_size = table.sh_size;
        return names[names_size - 1] == '\0';
    }

    [[nodiscard]] bool inside(const Elf64_Shdr &section) const {
        return section.sh_type == SHT_NOBITS ||
               (section.sh_offset <= size && section.sh_size <= size - section.sh_offset);
    }

    [[nodiscard]] const char *name(const Elf64_Shdr &section) const {
        return section.sh_name < names_size ? names + section.sh_name : "";
    }

    // The header of a compressed section that the copy inflates; false for any other.
    bool compressed(const Elf64_Shdr &section, Elf64_Chdr *chdr) const {
        if ((section.sh_flags & SHF_COMPRESSED) == 0 || section.sh_type == SHT_NOBITS ||
            section.sh_size < sizeof(Elf64_Chdr) ||
            std::strncmp(name(section), ".debug_", 7) != 0) {
            return false;
        }
        std::memcpy(chdr, bytes + section.sh_offset, sizeof *chdr);
        return chdr->ch_type == ELFCOMPRESS_ZLIB && chdr->ch_size < (size_t{1} << 36) &&
               chdr->ch_addralign <= 4096;
    }
};

// --- the copies kept from run to run ---------------------------------------------------------
// The inflation is most of a report's naming time, and its result is the same at every run, so
// each copy is also kept on disk, in $XDG_CACHE_HOME/qv/debug (else ~/.cache/qv/debug), and a
// later session maps the kept copy as it stands: libdw then reads only the pages its names need.
// A kept copy is named by the module's build ID and the debug file's size and modification time,
// so that a file installed again is inflated again. It is made under a name of its maker's own,
// then renamed into place, so that a reader never meets half of one. It is taken only from a
// folder of the process's own user that no one else can write, only as a file of that user that
// no one else can write, and only when it is an ELF file whose sections all lie inside it, with
// that build ID. QV_DEBUG_CACHE=0 keeps none. Whatever fails here (no home, a read-only or full
// disk, a file system that cannot take a file's room up front) leaves the copy in memory alone,
// as without the cache.

struct KeptCopy {
    const unsigned char *build_id = nullptr; // null when the module has none: nothing is kept
    int build_id_length = 0;
    char name[2 * 64 + 64] = {}; // <build id>-<size>-<seconds>.<nanoseconds>.debug
};

// Owned by this user, writable by no one else.
bool own_and_closed(const struct stat &status) {
    return status.st_uid == geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder of kept copies at a descriptor above the standard ones, made first when `make`; -1
// when copies are not kept or the folder is not there, or not safe to read from. Nothing is made
// in a home of another user's (a program run with another's HOME, as sudo may leave it).
int kept_folder(bool make) {
    if (!qv::detail::options().debug_cache) {
        return -1;
    }
    static constexpr const char *kUnderCache[] = {"/qv", "/qv/debug", nullptr};
    static constexpr const char *kUnderHome[] = {"/.cache", "/.cache/qv", "/.cache/qv/debug",
                                                 nullptr};
    const char *base = secure_getenv("XDG_CACHE_HOME");
    const char *const *steps = kUnderCache;
    if (base == nullptr || base[0] != '/') {
        base = secure_getenv("HOME");
        steps = kUnderHome;
    }
    struct stat status {};
    if (base == nullptr || base[0] != '/' || stat(base, &status) != 0 ||
        status.st_uid != geteuid()) {
        return -1;
    }
    char path[PATH_MAX];
    for (; *steps != nullptr; ++steps) {
        if (!join_path(path, {base, *steps})) {
            return -1;
        }
        if (make) {
            mkdir(path, S_IRWXU);
        }
    }
    int folder = above_standard(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder >= 0 && (fstat(folder, &status) != 0 || !own_and_closed(status))) {
        close(folder);
        folder = -1;
    }
    return folder;
}

// Names the kept copy of the debug file open at `fd`; false when none can be kept for it.
bool name_kept_copy(int fd, KeptCopy *kept) {
    struct stat status {};
    if (kept->build_id == nullptr || kept->build_id_length < 2 || kept->build_id_length > 64 ||
        fstat(fd, &status) != 0) {
        return false;
    }
    char *at = write_hex(kept->build_id, kept->build_id_length, kept->name);
    size_t room = sizeof kept->name - static_cast<size_t>(at - kept->name);
    int length = std::snprintf(
        at, room, "-%lld-%lld.%09ld.debug", static_cast<long long>(status.st_size),
        static_cast<long long>(status.st_mtim.tv_sec), static_cast<long>(status.st_mtim.tv_nsec));
    return length > 0 && static_cast<size_t>(length) < room;
}

// Whether the file at `fd` is whole: an ELF file whose sections all lie inside it, none of its
// DWARF compressed.
bool whole_copy(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || !own_and_closed(status) ||
        status.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
        return false;
    }
    auto size = static_cast<size_t>(status.st_size);
    void *mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        return false;
    }
    ElfImage image{};
    bool whole = image.read(static_cast<const unsigned char *>(mapped), size);
    for (size_t at = 0; whole && at < image.header->e_shnum; ++at) {
        Elf64_Chdr chdr{};
        whole = image.inside(image.sections[at]) && !image.compressed(image.sections[at], &chdr);
    }
    munmap(mapped, size);
    return whole;
}

// The kept copy at a descriptor above the standard ones; -1 when there is none to be trusted.
int open_kept_copy(const KeptCopy &kept) {
    int folder = kept_folder(false);
    if (folder < 0) {
        return -1;
    }
    int fd = above_standard(openat(folder, kept.name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    close(folder);
    if (fd >= 0 && !(whole_copy(fd) && belongs_to(fd, kept.build_id, kept.build_id_length, 0))) {
        close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        futimens(fd, nullptr); // read now: it stays while it is read (see prune_kept_copies)
    }
    return fd;
}

// A kept copy no report has read for this long is removed when the next copy is kept, as is a file
// a maker left unfinished (its process ended first), so that the folder holds the copies in use:
// the debug files of packages installed again or removed leave theirs behind otherwise.
constexpr time_t kUnreadCopyLife = time_t{30} * 24 * 60 * 60;
constexpr time_t kUnfinishedCopyLife = time_t{24} * 60 * 60;

void prune_kept_copies(int folder) {
    int listing_fd = fcntl(folder, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    DIR *listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
    if (listing == nullptr) {
        if (listing_fd >= 0) {
            close(listing_fd);
        }
        return;
    }
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    while (const dirent *entry = readdir(listing)) {
        const char *name = entry->d_name;
        size_t length = std::strlen(name);
        bool unfinished = name[0] == '.' && std::strstr(name, ".debug.") != nullptr;
        bool kept = name[0] != '.' && length > 6 && std::strcmp(name + length - 6, ".debug") == 0;
        struct stat status {};
        if ((!unfinished && !kept) || fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode)) {
            continue;
        }
        if (now.tv_sec - status.st_mtim.tv_sec > (kept ? kUnreadCopyLife : kUnfinishedCopyLife)) {
            unlinkat(folder, name, 0);
        }
    }
    closedir(listing);
}

// The file a copy to be kept is made in: a new one in the folder of kept copies, under a name of
// this process's own, its room taken up front so that no write through its mapping can meet a full
// disk. Once the copy is whole it takes the kept copy's name, and is removed otherwise. On a file
// system that cannot take the room up front, the copy is made in memory and nothing is kept.
class KeptFile {
  public:
    KeptFile() = default;
    KeptFile(const KeptFile &) = delete;
    KeptFile &operator=(const KeptFile &) = delete;
    ~KeptFile() {
        drop();
        if (folder_ >= 0) {
            close(folder_);
        }
    }

    // A descriptor of the new file, `size` bytes of room taken; false when there is none.
    bool open(const KeptCopy &kept, size_t size) {
        folder_ = kept_folder(true);
        if (folder_ < 0) {
            return false;
        }
        std::snprintf(own_, sizeof own_, ".%s.%ld", kept.name, static_cast<long>(getpid()));
        unlinkat(folder_, own_, 0); // left by a writer of this process id that did not finish
        fd_ = above_standard(openat(
            folder_, own_, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (fd_ >= 0 && fallocate(fd_, 0, 0, static_cast<off_t>(size)) == 0) {
            return true;
        }
        drop();
        return false;
    }

    [[nodiscard]] int fd() const { return fd_; }

    // The copy is whole: it takes the kept copy's name, and its descriptor is the caller's.
    void keep(const KeptCopy &kept) {
        if (renameat(folder_, own_, folder_, kept.name) != 0) {
            unlinkat(folder_, own_, 0);
        }
        fd_ = -1;
        prune_kept_copies(folder_);
    }

    // The copy was not made: its file is closed and removed.
    void drop() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
            unlinkat(folder_, own_, 0);
        }
    }

  private:
    int folder_ = -1;
    int fd_ = -1;
    char own_[sizeof KeptCopy::name + 32] = {};
};

size_t align_up(size_t value, size_t alignment) {
    return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

// The copy of the debug file open at `fd` with its DWARF sections inflated, at a descriptor above
// the standard ones, kept on disk as well where `kept` names it; -1 when the file has none
// compressed, or the copy cannot be made.
int inflated_copy(int fd, const KeptCopy *kept) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
        return -1;
    }
    auto file_size = static_cast<size_t>(status.st_size);
    void *mapped = mmap(nullptr, file_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        return -1;
    }
    const auto *file = static_cast<const unsigned char *>(mapped);
    ElfImage image{};
    int copy = -1;
    unsigned char *out = nullptr;
    size_t out_size = 0;
    Elf64_Shdr *sections = nullptr;
    bool made = false;
    KeptFile kept_file;
    bool keeping = false;
    do {
        if (!image.read(file, file_size)) {
            break;
        }
        size_t count = image.header->e_shnum;
        size_t inflated = 0;
        size_t end = file_size;
        bool valid = true;
        for (size_t at = 0; at < count; ++at) {
            const Elf64_Shdr &section = image.sections[at];
            Elf64_Chdr chdr{};
            valid = valid && image.inside(section);
            if (valid && !unread_section(image.name(section)) && image.compressed(section, &chdr)) {
                end = align_up(end, std::max<size_t>(chdr.ch_addralign, 1)) +
                      static_cast<size_t>(chdr.ch_size);
                ++inflated;
            }
        }
        if (!valid || inflated == 0) {
            break;
        }
        if (kept != nullptr) {
            copy = open_kept_copy(*kept);
            made = copy >= 0;
            if (made) {
                break;
            }
        }
        // The copy: the file's own bytes where they were (the compressed ones left as zeros,
        // never written), the inflated sections after them, then the new section headers.
        size_t table_offset = align_up(end, alignof(Elf64_Shdr));
        out_size = table_offset + count * sizeof(Elf64_Shdr);
        keeping = kept != nullptr && kept_file.open(*kept, out_size);
        copy = keeping ? kept_file.fd()
                       : above_standard(static_cast<int>(
                             syscall(SYS_memfd_create, "qv-debuginfo", MFD_CLOEXEC)));
        if (copy < 0 || (!keeping && ftruncate(copy, static_cast<off_t>(out_size)) != 0)) {
            break;
        }
        void *target = mmap(nullptr, out_size, PROT_READ | PROT_WRITE, MAP_SHARED, copy, 0);
        if (target == MAP_FAILED) {
            break;
        }
        out = static_cast<unsigned char *>(target);
        sections = reinterpret_cast<Elf64_Shdr *>(out + table_offset);
        std::memcpy(sections, image.sections, count * sizeof(Elf64_Shdr));
        size_t head = std::max<size_t>(sizeof(Elf64_Ehdr),
                                       image.header->e_phoff + size_t{image.header->e_phnum} *
                                                                   image.header->e_phentsize);
        std::memcpy(out, file, std::min(head, file_size));
        size_t next = file_size;
        bool copied = true;
        for (size_t at = 0; at < count && copied; ++at) {
            Elf64_Shdr &section = sections[at];
            Elf64_Chdr chdr{};
            bool unread = unread_section(image.name(section));
            if (image.compressed(section, &chdr) && !unread) {
                next = align_up(next, std::max<size_t>(chdr.ch_addralign, 1));
                copied = inflaters.inflate(file + section.sh_offset + sizeof chdr,
                                           section.sh_size - sizeof chdr, out + next,
                                           static_cast<size_t>(chdr.ch_size));
                section.sh_offset = next;
                section.sh_size = chdr.ch_size;
                section.sh_addralign = chdr.ch_addralign;
                section.sh_flags &= ~static_cast<Elf64_Xword>(SHF_COMPRESSED);
                next += static_cast<size_t>(chdr.ch_size);
            } else if (unread && section.sh_type != SHT_NOBITS) {
                section.sh_type = SHT_NOBITS;
                section.sh_flags &= ~static_cast<Elf64_Xword>(SHF_COMPRESSED);
            } else if (section.sh_type != SHT_NOBITS && section.sh_size != 0) {
                std::memcpy(out + section.sh_offset, file + section.sh_offset, section.sh_size);
            }
        }
        if (!copied) {
            break;
        }
        auto *header = reinterpret_cast<Elf64_Ehdr *>(out);
        header->e_shoff = table_offset;
        made = true;
        if (keeping) {
            kept_file.keep(*kept);
        }
    } while (false);
    if (out != nullptr) {
        munmap(out, out_size);
    }
    munmap(mapped, file_size);
    if (!made && keeping) {
        kept_file.drop();
        copy = -1;
    } else if (!made && copy >= 0) {
        close(copy);
        copy = -1;
    }
    return copy;
}

// Opens `path` as the debug file, handing libdwfl its name; -1 when it is not there or not the
// module's. `check` false takes the file as it is. A copy of it is kept by `module_id`, the
// module's build ID, where it has one.
int open_debug_file(const char *path, bool check, const unsigned char *build_id,
                    int build_id_length, dw::ElfWord crc, char **debuginfo_file_name,
                    const unsigned char *module_id = nullptr, int module_id_length = 0) {
    if (!regular_file(path)) {
        return -1;
    }
    int fd = open_above_standard(path);
    if (fd < 0) {
        return -1;
    }
    if (check && !belongs_to(fd, build_id, build_id_length, crc)) {
        close(fd);
        return -1;
    }
    *debuginfo_file_name = strdup(path); // libdwfl frees it
    if (*debuginfo_file_name == nullptr) {
        close(fd);
        return -1;
    }
    KeptCopy kept{module_id, module_id_length};
    bool keep = name_kept_copy(fd, &kept);
    if (int copy = inflated_copy(fd, keep ? &kept : nullptr); copy >= 0) {
        close(fd);
        return copy;
    }
    return fd;
}

constexpr const char kDebugRoot[] = "/usr/lib/debug";

// Where the distribution and the toolchain put a module's separate debug information: the
// build-id tree, then the places a debug link is looked for beside the module and under the
// debug root. Called as well for a debug file's shared part (.gnu_debugaltlink, as dwz makes
// it), which names its file with a checksum of 0; that name is taken as it stands. Nothing here
// asks the network.
int find_debuginfo(dw::DwflModule *module, void **, const char *, dw::Addr, const char *file_name,
                   const char *debuglink, dw::ElfWord crc, char **debuginfo_file_name) {
    char path[PATH_MAX];
    char directory[PATH_MAX];
    std::snprintf(directory, sizeof directory, "%s", file_name != nullptr ? file_name : "");
    char *slash = std::strrchr(directory, '/');
    if (slash != nullptr) {
        *slash = '\0';
    } else {
        std::snprintf(directory, sizeof directory, ".");
    }
    bool shared_part = debuglink != nullptr && crc == 0;
    if (shared_part) {
        if (debuglink[0] == '/') {
            return open_debug_file(debuglink, false, nullptr, 0, 0, debuginfo_file_name);
        }
        return join_path(path, {directory, "/", debuglink})
                   ? open_debug_file(path, false, nullptr, 0, 0, debuginfo_file_name)
                   : -1;
    }

    const unsigned char *build_id = nullptr;
    dw::Addr build_id_address = 0;
    int build_id_length = libdw.dwfl_module_build_id(module, &build_id, &build_id_address);
    if (build_id_length >= 2 && build_id_length <= 64) {
        char head[3];
        char rest[2 * 64];
        write_hex(build_id, 1, head);
        write_hex(build_id + 1, build_id_length - 1, rest);
        if (join_path(path, {kDebugRoot, "/.build-id/", head, "/", rest, ".debug"})) {
            int fd = open_debug_file(path, false, nullptr, 0, 0, debuginfo_file_name, build_id,
                                     build_id_length);
            if (fd >= 0) {
                return fd;
            }
        }
    }
    if (debuglink == nullptr || debuglink[0] == '\0') {
        return -1;
    }
    struct Place {
        const char *root; // before the module's directory
        const char *step; // between it and the link's name
    };
    for (Place place : {Place{"", "/"}, Place{"", "/.debug/"}, Place{kDebugRoot, "/"}}) {
        if (!join_path(path, {place.root, directory, place.step, debuglink}) ||
            (file_name != nullptr && std::strcmp(path, file_name) == 0)) {
            continue; // too long, or a module that links to itself
        }
        int fd = open_debug_file(path, true, build_id, build_id_length, crc, debuginfo_file_name,
                                 build_id, build_id_length);
        if (fd >= 0) {
            return fd;
        }
    }
    return -1;
}

constexpr dw::Callbacks kCallbacks = {
    .find_elf = find_elf,
    .find_debuginfo = find_debuginfo,
    .section_address = nullptr,
    .debuginfo_path = nullptr,
};

// A name longer than this is shortened inside its template arguments.
constexpr size_t kLongName = 160;

// The C++ runtime's demangler, where the program has one; C programs need none.
using Demangler = char *(*)(const char *, char *, size_t *, int *);

// Copies a name into `out`, demangled where it is mangled and a demangler is at hand; false,
// copying nothing, for a mangled name that cannot be demangled.
bool copy_demangled(const char *name, char *out, size_t size) {
    if (name[0] != '_' || name[1] != 'Z') {
        qv::detail::copy_shortened_name(name, out, size);
        return true;
    }
    auto demangle = reinterpret_cast<Demangler>(dlsym(RTLD_DEFAULT, "__cxa_demangle"));
    if (demangle == nullptr) {
        return false;
    }
    int status = -1;
    char *plain = demangle(name, nullptr, nullptr, &status);
    bool demangled = status == 0 && plain != nullptr;
    if (demangled) {
        qv::detail::copy_shortened_name(plain, out, size);
    }
    std::free(plain); // NOLINT(cppcoreguidelines-no-malloc): the demangler's malloc
    return demangled;
}

// The compiler's copies of a function (make.constprop.0, make.part.0, make.cold, and demangled
// "make() [clone .isra.0]") are named as the function itself.
void drop_clone_suffix(char *name) {
    if (char *clone = std::strstr(name, " [clone ."); clone != nullptr) {
        *clone = '\0';
    }
    for (const char *suffix : {".constprop.", ".isra.", ".part.", ".cold", ".lto_priv."}) {
        if (char *found = std::strstr(name, suffix); found != nullptr && found != name) {
            *found = '\0';
        }
    }
}

// A symbol table's name, demangled where it can be.
void copy_name(const char *name, char *out, size_t size) {
    if (name == nullptr) {
        std::snprintf(out, size, "??");
    } else if (!copy_demangled(name, out, size)) {
        std::snprintf(out, size, "%s", name);
    }
    drop_clone_suffix(out);
}

// The declaration a function's debug entry refers to, through its abstract origin (an inlined
// or out-of-line copy) and the link of a definition made apart from its declaration (as a
// member's is): the entry that stands inside the function's class and namespaces. False when
// the entry is its own declaration.
bool find_declaration(dw::Die *die, dw::Die *declaration) {
    dw::Die current = *die;
    bool found = false;
    for (int hop = 0; hop < 8; ++hop) {
        dw::Attribute attribute;
        dw::Die next;
        if (libdw.dwarf_attr(&current, dw::kAtSpecification, &attribute) != nullptr &&
            libdw.dwarf_formref_die(&attribute, &next) != nullptr) {
            found = true;
        } else if (libdw.dwarf_attr(&current, dw::kAtAbstractOrigin, &attribute) == nullptr ||
                   libdw.dwarf_formref_die(&attribute, &next) == nullptr) {
            break;
        }
        current = next;
    }
    *declaration = current;
    return found;
}

// `name` qualified with the classes and namespaces around `declaration`, outermost first, into
// `out`; false when they cannot be read. An unnamed namespace (file-local code) adds nothing a
// reader needs and is left out.
bool qualify(dw::Die *declaration, const char *name, char *out, size_t size) {
    dw::Die *scopes = nullptr;
    int count = libdw.dwarf_getscopes_die(declaration, &scopes);
    if (count <= 0) {
        return false;
    }
    size_t at = 0;
    out[0] = '\0';
    auto put = [&](const char *text) {
        int written = std::snprintf(out + at, size - at, "%s", text);
        at = std::min(size - 1, at + static_cast<size_t>(std::max(written, 0)));
    };
    for (int i = count - 1; i > 0; --i) {
        int tag = libdw.dwarf_tag(&scopes[i]);
        if (tag != dw::kTagNamespace && tag != dw::kTagClassType && tag != dw::kTagStructureType &&
            tag != dw::kTagUnionType) {
            continue;
        }
        if (const char *scope = libdw.dwarf_diename(&scopes[i]); scope != nullptr) {
            put(scope);
            put("::");
        }
    }
    put(name);
    std::free(scopes); // NOLINT(cppcoreguidelines-no-malloc): libdw's malloc
    return true;
}

// The name of a function's debug entry: its linkage name demangled where it has one (C++) and
// the program has a demangler, else its plain name, qualified with its class and namespaces
// where it is declared apart from its definition (the compiler names template instances and
// members of classes so, by name alone).
void copy_die_name(dw::Die *die, char *out, size_t size) {
    dw::Attribute attribute;
    for (unsigned name : {dw::kAtLinkageName, dw::kAtMipsLinkageName}) {
        const char *linkage =
            libdw.dwarf_formstring(libdw.dwarf_attr_integrate(die, name, &attribute));
        if (linkage != nullptr && copy_demangled(linkage, out, size)) {
            return;
        }
    }
    const char *plain = libdw.dwarf_diename(die);
    if (plain == nullptr) {
        std::snprintf(out, size, "??");
        return;
    }
    dw::Die declaration;
    char qualified[4096];
    if (find_declaration(die, &declaration) &&
        qualify(&declaration, plain, qualified, sizeof qualified)) {
        qv::detail::copy_shortened_name(qualified, out, size);
        return;
    }
    qv::detail::copy_shortened_name(plain, out, size);
}

const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

bool is_function(dw::Die *die) {
    int tag = libdw.dwarf_tag(die);
    return tag == dw::kTagSubprogram || tag == dw::kTagInlinedSubroutine;
}

// The name libdwfl's own search (dwfl_module_addrinfo) gives an address, that search reads every
// symbol of the module's table for each address: ten thousand for the C library's full table. A
// module's table is read once instead, its sized symbols sorted by address, and an address is
// answered from the few symbols that cover it, chosen among them as libdwfl chooses: in the
// table's order, the global symbols first and the local ones only where no global one covers
// the address; a later one wins when it starts later or binds more strongly, or, at the same
// start, when it is smaller and binds no weaker. Where the symbols without a size might decide
// (assembly labels, which libdwfl weighs by the sections and the labels around them: no sized
// symbol covers the address and a label stands before it in its section, or only a local one
// does and a global label stands at the address itself), libdwfl's own search answers; it does
// too where too many symbols would have to be weighed. A label answers only for an address of
// its own section at or after it, so an address no sized symbol covers and no label reaches (in
// a stripped program, most of its functions) has no name, as libdwfl finds after reading the
// whole table. On x86-64 no symbol's value is resolved apart from its st_value
// (that is for function descriptors), which this relies on.
class SymbolIndex {
  public:
    // Trivially copyable, so that a session keeps its indexes in an array it grows with realloc:
    // what a copy holds is given back by release(), once.
    explicit SymbolIndex(dw::DwflModule *module) : module_(module) {}

    void release() {
        std::free(entries_); // NOLINT(cppcoreguidelines-no-malloc)
        std::free(labels_);  // NOLINT(cppcoreguidelines-no-malloc)
        entries_ = nullptr;
        labels_ = nullptr;
    }

    [[nodiscard]] dw::DwflModule *module() const { return module_; }

    // The symbol's name for `address` as libdwfl's search gives it, null for none; `*searched`
    // true when the index could not answer and libdwfl's search did.
    const char *name(dw::Addr address, bool *searched = nullptr) {
        if (!read_) {
            read_ = true;
            usable_ = read();
        }
        const char *found = nullptr;
        if (usable_ && answer(address, &found)) {
            if (searched != nullptr) {
                *searched = false;
            }
            return found;
        }
        if (searched != nullptr) {
            *searched = true;
        }
        return search(address);
    }

    // libdwfl's own search, less a name whose symbol does not cover the address.
    const char *search(dw::Addr address) {
        dw::Off offset = 0;
        dw::Sym symbol{};
        const char *name = libdw.dwfl_module_addrinfo(module_, address, &offset, &symbol, nullptr,
                                                      nullptr, nullptr);
        if (name != nullptr && symbol.st_size != 0 && offset >= symbol.st_size) {
            return nullptr;
        }
        return name;
    }

    // Hands `visit` the addresses that sized symbols start, end or have their middle at (`true`
    // for the middle), and a byte either side, for about kMostVisited symbols spread over the
    // table and as many that share their address with another; false when the table cannot be
    // read.
    static constexpr size_t kMostVisited = 25;
    template <class Visit>
    bool each_edge(Visit visit) {
        if (!read_) {
            read_ = true;
            usable_ = read();
        }
        if (!usable_) {
            return false;
        }
        size_t step = std::max<size_t>(count_ / kMostVisited, 1);
        size_t aliases = 0;
        for (size_t at = 0; at < count_; ++at) {
            const Entry &entry = entries_[at];
            bool alias = (at > 0 && entries_[at - 1].start == entry.start) ||
                         (at + 1 < count_ && entries_[at + 1].start == entry.start);
            if (at % step != 0 && !(alias && aliases++ < kMostVisited)) {
                continue;
            }
            dw::Addr middle = entry.start + (entry.end - entry.start) / 2;
            for (dw::Addr address : {entry.start - 1, entry.start, entry.start + 1, entry.end - 1,
                                     entry.end, entry.end + 1}) {
                visit(address, false);
            }
            visit(middle, true);
        }
        return true;
    }

  private:
    // Where a symbol without a size may be libdwfl's answer: from its value to the end of its
    // section (only its value itself for an absolute one), as far as the sections are known.
    struct Label {
        dw::Addr start;
        dw::Addr end;
        dw::Addr reach; // the furthest end of this and every label before it
        bool global;    // in the table's global part
    };

    struct Entry {
        dw::Addr start;
        dw::Addr end;   // past the symbol
        dw::Addr reach; // the furthest end of this and every entry before it
        const char *name;
        int index; // in libdwfl's numbering of the table
        int binding;
        dw::Word size;
    };

    // libdwfl's preference among bindings, higher is better.
    static int binding_of(const dw::Sym &symbol) {
        switch (ELF64_ST_BIND(symbol.st_info)) {
        case STB_GLOBAL:
            return 3;
        case STB_WEAK:
            return 2;
        case STB_LOCAL:
            return 1;
        default:
            return 0;
        }
    }

    bool read() {
        int count = libdw.dwfl_module_getsymtab(module_);
        first_global_ = libdw.dwfl_module_getsymtab_first_global(module_);
        if (count <= 1 || first_global_ < 0) {
            return false;
        }
        auto *entries = static_cast<Entry *>(std::malloc( // NOLINT(cppcoreguidelines-no-malloc)
            static_cast<size_t>(count) * sizeof(Entry)));
        if (entries == nullptr) {
            return false;
        }
        entries_ = entries;
        auto *labels = static_cast<Label *>(std::malloc( // NOLINT(cppcoreguidelines-no-malloc)
            static_cast<size_t>(count) * sizeof(Label)));
        if (labels == nullptr) {
            return false;
        }
        labels_ = labels;
        for (int index = 1; index < count; ++index) {
            dw::Sym symbol{};
            dw::Addr value = 0;
            dw::ElfWord section = 0;
            dw::Elf *elf = nullptr;
            dw::Addr bias = 0;
            const char *name = libdw.dwfl_module_getsym_info(module_, index, &symbol, &value,
                                                             &section, &elf, &bias);
            unsigned type = ELF64_ST_TYPE(symbol.st_info);
            if (name == nullptr || name[0] == '\0' || symbol.st_shndx == SHN_UNDEF ||
                type == STT_SECTION || type == STT_FILE || type == STT_TLS) {
                continue;
            }
            if (symbol.st_size == 0) {
                labels_[label_count_++] = Label{value, label_end(value, section, elf, bias), 0,
                                                index >= std::max(first_global_, 1)};
                continue;
            }
            if (value + symbol.st_size < value) {
                return false; // a size past the address space: left to libdwfl
            }
            entries_[count_++] = Entry{
                value, value + symbol.st_size, 0, name, index, binding_of(symbol), symbol.st_size};
        }
        std::sort(entries_, entries_ + count_, [](const Entry &a, const Entry &b) {
            return a.start != b.start ? a.start < b.start : a.index < b.index;
        });
        dw::Addr reach = 0;
        for (size_t at = 0; at < count_; ++at) {
            reach = std::max(reach, entries_[at].end);
            entries_[at].reach = reach;
        }
        std::sort(labels_, labels_ + label_count_,
                  [](const Label &a, const Label &b) { return a.start < b.start; });
        reach = 0;
        for (size_t at = 0; at < label_count_; ++at) {
            reach = std::max(reach, labels_[at].end);
            labels_[at].reach = reach;
        }
        return true;
    }

    // Past the addresses a symbol without a size at `value` may answer for: libdwfl takes one
    // only for an address of the symbol's own section (by the headers of the file it is from),
    // or, for a symbol of no section, for its very value.
    static dw::Addr label_end(dw::Addr value, dw::ElfWord section, dw::Elf *elf, dw::Addr bias) {
        constexpr dw::Addr kAnywhere = ~dw::Addr{0};
        if (section >= SHN_LORESERVE) {
            return value + 1;
        }
        dw::ElfScn *scn = elf == nullptr ? nullptr : libdw.elf_getscn(elf, section);
        dw::Shdr header{};
        if (scn == nullptr || libdw.gelf_getshdr(scn, &header) == nullptr ||
            header.sh_addr + header.sh_size < header.sh_addr) {
            return kAnywhere;
        }
        return header.sh_addr + header.sh_size + bias;
    }

    // Whether a global symbol without a size stands at `address` itself.
    [[nodiscard]] bool global_label_at(dw::Addr address) const {
        const Label *at = std::lower_bound(
            labels_, labels_ + label_count_, address,
            [](const Label &label, dw::Addr value) { return label.start < value; });
        for (; at != labels_ + label_count_ && at->start == address; ++at) {
            if (at->global) {
                return true;
            }
        }
        return false;
    }

    // Whether a symbol without a size may be what libdwfl answers for `address`.
    [[nodiscard]] bool label_reaches(dw::Addr address) const {
        const Label *after = std::upper_bound(
            labels_, labels_ + label_count_, address,
            [](dw::Addr value, const Label &label) { return value < label.start; });
        return after != labels_ && after[-1].reach > address;
    }

    // The symbol libdwfl would choose among `covering` (in the table's order); null for none.
    static const Entry *choose(const Entry *const *covering, size_t count) {
        const Entry *closest = nullptr;
        for (size_t at = 0; at < count; ++at) {
            const Entry *entry = covering[at];
            // Later, binding more strongly, or as strongly from the same start but smaller.
            if (closest == nullptr || closest->start < entry->start ||
                closest->binding < entry->binding ||
                (closest->start == entry->start && closest->size > entry->size &&
                 closest->binding == entry->binding)) {
                closest = entry;
            }
        }
        return closest;
    }

    // False when libdwfl's own search must answer.
    bool answer(dw::Addr address, const char **found) {
        constexpr size_t kMostWeighed = 32;
        constexpr size_t kMostPassed = 256;
        const Entry *covering[kMostWeighed];
        size_t count = 0;
        const Entry *after = std::upper_bound(
            entries_, entries_ + count_, address,
            [](dw::Addr value, const Entry &entry) { return value < entry.start; });
        size_t passed = 0;
        for (const Entry *entry = after; entry != entries_ && entry[-1].reach > address;) {
            --entry;
            if (++passed > kMostPassed) {
                return false;
            }
            if (entry->end > address) {
                if (count == kMostWeighed) {
                    return false;
                }
                covering[count++] = entry;
            }
        }
        std::sort(covering, covering + count,
                  [](const Entry *a, const Entry *b) { return a->index < b->index; });
        int first_global = first_global_ == 0 ? 1 : first_global_;
        size_t globals_from = 0;
        while (globals_from < count && covering[globals_from]->index < first_global) {
            ++globals_from;
        }
        const Entry *chosen = choose(covering + globals_from, count - globals_from);
        if (chosen == nullptr && first_global_ > 1) {
            // The local symbols are weighed unless a global one without a size stands at the
            // address itself, which libdwfl's search may have taken in their stead.
            if (global_label_at(address)) {
                return false;
            }
            chosen = choose(covering, globals_from);
        }
        if (chosen == nullptr && label_reaches(address)) {
            return false; // the labels around the address decide
        }
        *found = chosen != nullptr ? chosen->name : nullptr;
        return true;
    }

    dw::DwflModule *module_;
    Entry *entries_ = nullptr;
    size_t count_ = 0;
    int first_global_ = 0;
    Label *labels_ = nullptr; // the symbols without a size, by value
    size_t label_count_ = 0;
    bool read_ = false;
    bool usable_ = false;
};

} // namespace

namespace qv::detail {

// A name longer than kLongName keeps its outermost template argument
// lists as "<…>" (std::_Rb_tree<…>::_M_insert_unique<…>(…)), which leaves the scopes and the
// function readable. The angle brackets of operator names are no template's, and brackets inside
// parentheses (an expression among the arguments) are not counted.
void copy_shortened_name(const char *name, char *out, size_t size) {
    size_t length = std::strlen(name);
    if (length <= kLongName) {
        std::snprintf(out, size, "%s", name);
        return;
    }
    static constexpr char kEllipsis[] = "<\xe2\x80\xa6>"; // "<…>", U+2026 in UTF-8
    static constexpr const char *kOperators[] = {
        "<=>", "<<=", ">>=", "<<", ">>", "<=", ">=", "->*", "->", "<", ">"};
    size_t at = 0;
    auto put = [&](const char *text, size_t count) {
        count = std::min(count, size - 1 - at);
        std::memcpy(out + at, text, count);
        at += count;
    };
    int depth = 0;
    int parentheses = 0;
    for (size_t i = 0; i < length && at + 1 < size;) {
        if (depth == 0) {
            if (std::strncmp(name + i, "operator", 8) == 0 &&
                (i == 0 || !(std::isalnum(static_cast<unsigned char>(name[i - 1])) != 0 ||
                             name[i - 1] == '_'))) {
                put(name + i, 8);
                i += 8;
                for (const char *op : kOperators) {
                    if (std::strncmp(name + i, op, std::strlen(op)) == 0) {
                        put(op, std::strlen(op));
                        i += std::strlen(op);
                        break;
                    }
                }
                continue;
            }
            if (name[i] == '<') {
                put(kEllipsis, sizeof kEllipsis - 1);
                depth = 1;
            } else {
                put(name + i, 1);
            }
        } else if (name[i] == '(') {
            ++parentheses;
        } else if (name[i] == ')') {
            parentheses = std::max(parentheses - 1, 0);
        } else if (parentheses == 0 && name[i] == '<') {
            ++depth;
        } else if (parentheses == 0 && name[i] == '>') {
            --depth;
        }
        ++i;
    }
    out[at] = '\0';
}

// The places of every address named in the session, kept so that an address that stands in many
// stacks (the frames near main, the allocator's callers) is looked up once: its places' texts one
// after another in `text`, each place three offsets into it, and a table from address to its run
// of places. Invariant: the table's size is a power of two and more than twice its entries, so
// every probe ends at an empty slot. All of it through malloc, as libdw's own memory.
static_assert(std::is_trivially_copyable_v<SymbolIndex>);

struct Symbolizer::Kept {
    struct Place {
        size_t function;
        size_t where;
        size_t module;
    };
    struct Slot {
        uintptr_t address;
        uint32_t first; // of its places
        uint32_t count; // 0 for an empty slot: every address has a place
    };

    char *text = nullptr;
    size_t text_size = 0;
    size_t text_capacity = 0;
    Place *places = nullptr;
    size_t place_count = 0;
    size_t place_capacity = 0;
    Slot *slots = nullptr;
    size_t slot_count = 0; // a power of two
    size_t used = 0;
    bool failed = false; // a place could not be kept; the address is named afresh instead
    SymbolIndex *indexes = nullptr; // one per module whose symbol table was read
    size_t index_count = 0;
    size_t index_capacity = 0;

    // The module's sorted symbol table, null when it cannot be had; valid until the next call.
    SymbolIndex *index_of(dw::DwflModule *module) {
        for (size_t at = 0; at < index_count; ++at) {
            if (indexes[at].module() == module) {
                return &indexes[at];
            }
        }
        if (!grow(&indexes, &index_capacity, 16, index_count + 1)) {
            return nullptr;
        }
        indexes[index_count] = SymbolIndex(module);
        return &indexes[index_count++];
    }

    ~Kept() {
        for (size_t at = 0; at < index_count; ++at) {
            indexes[at].release();
        }
        std::free(indexes); // NOLINT(cppcoreguidelines-no-malloc)
        std::free(text);    // NOLINT(cppcoreguidelines-no-malloc): see above
        std::free(places);  // NOLINT(cppcoreguidelines-no-malloc)
        std::free(slots);   // NOLINT(cppcoreguidelines-no-malloc)
    }

    // Makes room for `needed` items in `*items` (at least `least`, else twice the room there is);
    // false, leaving them as they are, when refused.
    template <class T>
    static bool grow(T **items, size_t *capacity, size_t least, size_t needed) {
        if (needed <= *capacity) {
            return true;
        }
        size_t wanted = std::max<size_t>(*capacity * 2, std::max<size_t>(needed, least));
        if (wanted > SIZE_MAX / sizeof(T)) {
            return false;
        }
        void *grown =
            std::realloc(*items, wanted * sizeof(T)); // NOLINT(cppcoreguidelines-no-malloc)
        if (grown == nullptr) {
            return false;
        }
        *items = static_cast<T *>(grown);
        *capacity = wanted;
        return true;
    }

    bool keep_text(const char *from, size_t *offset) {
        size_t length = std::strlen(from) + 1;
        if (!grow(&text, &text_capacity, 16384, text_size + length)) {
            return false;
        }
        std::memcpy(text + text_size, from, length);
        *offset = text_size;
        text_size += length;
        return true;
    }

    bool keep_place(const FramePlace &place) {
        Place kept{};
        if (place_count >= UINT32_MAX || !keep_text(place.function, &kept.function) ||
            !keep_text(place.where, &kept.where) || !keep_text(place.module, &kept.module) ||
            !grow(&places, &place_capacity, 256, place_count + 1)) {
            return false;
        }
        places[place_count++] = kept;
        return true;
    }

    static size_t hash(uintptr_t address) {
        return static_cast<size_t>((address * 0x9E3779B97F4A7C15ULL) >> 17);
    }

    Slot *find(uintptr_t address) {
        if (slot_count == 0) {
            return nullptr;
        }
        size_t mask = slot_count - 1;
        for (size_t at = hash(address) & mask;; at = (at + 1) & mask) {
            if (slots[at].count == 0 || slots[at].address == address) {
                return &slots[at];
            }
        }
    }

    // Notes that `address` stands for the places from `first` on; false when refused.
    bool remember(uintptr_t address, size_t first) {
        if (2 * (used + 1) >= slot_count) {
            size_t count = slot_count == 0 ? 1024 : slot_count * 2;
            auto *table = static_cast<Slot *>(
                std::calloc(count, sizeof(Slot))); // NOLINT(cppcoreguidelines-no-malloc)
            if (table == nullptr) {
                return false;
            }
            Slot *old = slots;
            size_t old_count = slot_count;
            slots = table;
            slot_count = count;
            for (size_t at = 0; at < old_count; ++at) {
                if (old[at].count != 0) {
                    *find(old[at].address) = old[at];
                }
            }
            std::free(old); // NOLINT(cppcoreguidelines-no-malloc)
        }
        *find(address) =
            Slot{address, static_cast<uint32_t>(first), static_cast<uint32_t>(place_count - first)};
        ++used;
        return true;
    }

    static bool collect(const FramePlace &place, void *user_data) {
        auto *kept = static_cast<Kept *>(user_data);
        kept->failed = kept->failed || !kept->keep_place(place);
        return true;
    }
};

Symbolizer::Symbolizer() noexcept
    : dwfl_(nullptr), kept_(nullptr), function_{}, where_{}, module_{} {
    pthread_once(&libdw_once, open_libdw);
    if (!libdw.loaded) {
        return;
    }
    auto *dwfl = libdw.dwfl_begin(&kCallbacks);
    if (dwfl == nullptr) {
        return;
    }
    int fd = open_above_standard("/proc/self/maps");
    FILE *maps = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (maps == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        libdw.dwfl_end(dwfl);
        return;
    }
    bool reported = libdw.dwfl_linux_proc_maps_report(dwfl, maps) == 0 &&
                    libdw.dwfl_report_end(dwfl, nullptr, nullptr) == 0;
    std::fclose(maps);
    if (!reported) {
        libdw.dwfl_end(dwfl);
        return;
    }
    dwfl_ = dwfl;
}

Symbolizer::~Symbolizer() {
    if (kept_ != nullptr) {
        kept_->~Kept();
        std::free(kept_); // NOLINT(cppcoreguidelines-no-malloc)
    }
    if (dwfl_ != nullptr) {
        libdw.dwfl_end(dwfl_);
    }
}

long Symbolizer::symbol_table_mismatches(const void *code, size_t *checked, size_t *searched,
                                         bool *code_searched) {
    *checked = 0;
    *searched = 0;
    *code_searched = true;
    if (dwfl_ == nullptr) {
        return -1;
    }
    dw::DwflModule *module =
        libdw.dwfl_addrmodule(dwfl_, static_cast<dw::Addr>(reinterpret_cast<uintptr_t>(code)));
    if (module == nullptr) {
        return -1;
    }
    SymbolIndex index(module);
    struct Release {
        SymbolIndex *index;
        ~Release() { index->release(); }
    } release{&index};
    long mismatches = 0;
    auto check = [&](dw::Addr address) {
        bool asked = false;
        const char *sorted = index.name(address, &asked);
        const char *searched_name = index.search(address);
        ++*checked;
        if (!(sorted == searched_name || (sorted != nullptr && searched_name != nullptr &&
                                          std::strcmp(sorted, searched_name) == 0))) {
            ++mismatches;
        }
        return asked;
    };
    bool read = index.each_edge([&](dw::Addr address, bool middle) {
        bool asked = check(address);
        *searched += asked && middle ? 1 : 0;
    });
    *code_searched = check(static_cast<dw::Addr>(reinterpret_cast<uintptr_t>(code)));
    return read ? mismatches : -1;
}

bool Symbolizer::loaded() noexcept {
    pthread_once(&libdw_once, open_libdw);
    return libdw.loaded;
}

// Without a session: the loader's module and its dynamic symbol table, which is all it knows.
bool Symbolizer::describe_by_loader(const void *code, FramePlaceSink sink, void *user_data) {
    Dl_info info{};
    void *entry_address = nullptr;
    auto pc = reinterpret_cast<uintptr_t>(code);
    if (dladdr1(code, &info, &entry_address, RTLD_DL_SYMENT) == 0 || info.dli_fname == nullptr) {
        return sink(FramePlace{"??", "??", "??"}, user_data);
    }
    std::snprintf(module_, sizeof module_, "%s",
                  info.dli_fname[0] != '\0' ? base_name(info.dli_fname) : "??");
    const auto *entry = static_cast<const ElfW(Sym) *>(entry_address);
    auto symbol_start = reinterpret_cast<uintptr_t>(info.dli_saddr);
    bool covered = info.dli_sname != nullptr && entry != nullptr && pc >= symbol_start &&
                   pc - symbol_start < entry->st_size;
    copy_name(covered ? info.dli_sname : nullptr, function_, sizeof function_);
    std::snprintf(
        where_, sizeof where_, "%s+0x%llx", module_,
        static_cast<unsigned long long>(pc + 1 - reinterpret_cast<uintptr_t>(info.dli_fbase)));
    return sink(FramePlace{function_, where_, module_}, user_data);
}

bool Symbolizer::describe(const void *return_address, FramePlaceSink sink, void *user_data) {
    if (kept_ == nullptr) {
        void *memory = std::malloc(sizeof(Kept)); // NOLINT(cppcoreguidelines-no-malloc)
        if (memory == nullptr) {
            return name(return_address, sink, user_data);
        }
        kept_ = new (memory) Kept;
    }
    auto address = reinterpret_cast<uintptr_t>(return_address);
    Kept::Slot *slot = kept_->find(address);
    if (slot == nullptr || slot->count == 0) {
        // Every place is kept, the ones past where `sink` would stop too: the next stack that
        // holds the address may want them.
        size_t first = kept_->place_count;
        size_t text_size = kept_->text_size;
        kept_->failed = false;
        name(return_address, Kept::collect, kept_);
        if (kept_->failed || !kept_->remember(address, first)) {
            kept_->place_count = first;
            kept_->text_size = text_size;
            return name(return_address, sink, user_data);
        }
        slot = kept_->find(address);
    }
    for (uint32_t at = 0; at < slot->count; ++at) {
        const Kept::Place &place = kept_->places[slot->first + at];
        if (!sink(FramePlace{kept_->text + place.function, kept_->text + place.where,
                             kept_->text + place.module},
                  user_data)) {
            return false;
        }
    }
    return true;
}

bool Symbolizer::name(const void *return_address, FramePlaceSink sink, void *user_data) {
    // Inside the call instruction, so that the line is the call's and a call that ends its
    // function still counts as that function's.
    auto pc = static_cast<dw::Addr>(reinterpret_cast<uintptr_t>(return_address)) - 1;
    if (dwfl_ == nullptr) {
        return describe_by_loader(static_cast<const char *>(return_address) - 1, sink, user_data);
    }
    dw::DwflModule *module = libdw.dwfl_addrmodule(dwfl_, pc);
    if (module == nullptr) {
        return sink(FramePlace{"??", "??", "??"}, user_data);
    }
    dw::Addr start = 0;
    const char *path = libdw.dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
    std::snprintf(module_, sizeof module_, "%s", path != nullptr ? base_name(path) : "??");

    // The symbol table's name, for when there is no debug information; only a symbol that
    // covers the address counts. Looked up only then, through the module's sorted table.
    auto module_and_offset = [&] {
        SymbolIndex *index = kept_ != nullptr ? kept_->index_of(module) : nullptr;
        const char *symbol_name =
            index != nullptr ? index->name(pc) : SymbolIndex(module).search(pc);
        copy_name(symbol_name, function_, sizeof function_);
        std::snprintf(where_, sizeof where_, "%s+0x%llx", module_,
                      static_cast<unsigned long long>(pc + 1 - start));
        return sink(FramePlace{function_, where_, module_}, user_data);
    };

    dw::Addr bias = 0;
    dw::Die *unit = libdw.dwfl_module_addrdie(module, pc, &bias);
    dw::DwarfLine *line = unit != nullptr ? libdw.dwarf_getsrc_die(unit, pc - bias) : nullptr;
    const char *file = line != nullptr ? libdw.dwarf_linesrc(line, nullptr, nullptr) : nullptr;
    int line_number = 0;
    if (file == nullptr || libdw.dwarf_lineno(line, &line_number) != 0) {
        return module_and_offset();
    }

    // The scopes around the address, innermost first: each inlined function stands for one
    // place, at the line where the next one out called it. Those the address finds go on with
    // the inlined function's own surroundings; the ones around the innermost in the tree of the
    // code it was inlined into are the callers. An address inside no function of its unit (code
    // the unit's debug information does not describe, such as assembly between its functions)
    // has no line of its own: the line table's nearest row belongs to a neighbour.
    dw::Die *scopes = nullptr;
    int count = libdw.dwarf_getscopes(unit, pc - bias, &scopes);
    if (count > 0) {
        dw::Die innermost = scopes[0];
        std::free(scopes); // NOLINT(cppcoreguidelines-no-malloc): libdw's malloc
        scopes = nullptr;
        count = libdw.dwarf_getscopes_die(&innermost, &scopes);
    }
    dw::DwarfFiles *files = nullptr;
    libdw.dwarf_getsrcfiles(unit, &files, nullptr);
    bool described = false;
    bool go_on = true;
    for (int i = 0; i < count && go_on; ++i) {
        if (!is_function(&scopes[i])) {
            continue;
        }
        copy_die_name(&scopes[i], function_, sizeof function_);
        std::snprintf(where_, sizeof where_, "%s:%d", file, line_number);
        go_on = sink(FramePlace{function_, where_, module_}, user_data);
        described = true;
        if (libdw.dwarf_tag(&scopes[i]) != dw::kTagInlinedSubroutine) {
            break;
        }
        dw::Attribute attribute;
        dw::Word call_file = 0;
        dw::Word call_line = 0;
        if (libdw.dwarf_formudata(libdw.dwarf_attr(&scopes[i], dw::kAtCallFile, &attribute),
                                  &call_file) != 0 ||
            libdw.dwarf_formudata(libdw.dwarf_attr(&scopes[i], dw::kAtCallLine, &attribute),
                                  &call_line) != 0 ||
            files == nullptr) {
            break;
        }
        const char *caller_file = libdw.dwarf_filesrc(files, call_file, nullptr, nullptr);
        file = caller_file != nullptr ? caller_file : "??";
        line_number = static_cast<int>(call_line);
    }
    std::free(scopes); // NOLINT(cppcoreguidelines-no-malloc): libdw's malloc
    if (!described) {
        go_on = module_and_offset();
    }
    return go_on;
}

} // namespace qv::detail
