// Private header of qv, not installed.
// What the parts of the symboliser share (see symbols.hpp): libdw's entry points, which the session
// opens (symbols.cpp); finding a module's debug files (debug_files.cpp); inflating a debug file's
// compressed sections into a copy (inflate.cpp) and keeping such copies on disk from run to run
// (kept_copies.cpp); the names of functions (names.cpp). The sorted symbol index has a header of
// its own (symbol_index.hpp).
//
// Locking: none; each session belongs to its thread, and what is filled once (libdw's entry points,
// the inflaters) is filled under pthread_once before any session reads it.
#ifndef QV_INTERNAL_STACKS_SYMBOLS_INTERNAL_HPP
#define QV_INTERNAL_STACKS_SYMBOLS_INTERNAL_HPP

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include "stacks/foreign.hpp"

namespace qv::detail {

// libdw's entry points, filled once by the first session; `loaded` only when every one was found.
struct Libdw : dw::EntryPoints {
    bool loaded;
};
extern Libdw libdw;

// Every file a session opens lies above the standard descriptors: with a standard stream closed,
// the lowest free descriptor would be that stream's, and the program's next write to it would land
// in our file. Hands back `fd` moved above them (closing the one below), or `fd` itself when it is
// there already or -1; -1, with errno set, when it cannot be moved.
inline int above_standard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

// --- finding debug files (debug_files.cpp) ------------------------------------------------------

// The callbacks a session hands libdwfl: a module's own file, and its separate debug file.
extern const dw::Callbacks kDebugFileCallbacks;

// A separate debug file is taken only when it belongs to the module: the same build ID, or for
// a module without one, the checksum its debug link names.
bool belongs_to(int fd, const unsigned char *build_id, int build_id_length, dw::ElfWord crc);

// Writes `count` bytes as lower-case hex at `out`, then a NUL; the end of the digits.
char *write_hex(const unsigned char *bytes, int count, char *out);

// Joins `parts` into `path`; false, leaving it empty, for a path longer than PATH_MAX.
bool join_path(char (&path)[PATH_MAX], std::initializer_list<const char *> parts);

// --- compressed debug files -------------------------------------------------------------------
// Debian's debug files (libc6-dbg, the -dbgsym packages) hold their DWARF sections compressed with
// zlib, and libdw inflates every one of them whole when it first reads the file: for the C
// library's, 10 MB, about 50 ms with zlib. A debug file with compressed sections is handed to
// libdwfl as a copy in memory instead (a memfd), its sections inflated there: with libdeflate
// where the machine has it (libdeflate0; two to three times zlib's speed), else with zlib, and
// the sections no name needs (the variables' location lists, the macros) left out as empty
// (SHT_NOBITS). The copy's bytes are the inflated sections' exactly, so the names are the same.

// Opens the inflaters, once, in libdw's own opening (see inflate.cpp).
void open_inflaters();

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

// The copy of the debug file open at `fd` with its DWARF sections inflated, at a descriptor above
// the standard ones, kept on disk as well where `kept` names it; -1 when the file has none
// compressed, or the copy cannot be made.
int inflated_copy(int fd, const KeptCopy *kept);

// Names the kept copy of the debug file open at `fd`; false when none can be kept for it.
bool name_kept_copy(int fd, KeptCopy *kept);

// The kept copy at a descriptor above the standard ones; -1 when there is none to be trusted.
int open_kept_copy(const KeptCopy &kept);

// The file a copy to be kept is made in: a new one in the folder of kept copies, under a name of
// this process's own, its room taken up front so that no write through its mapping can meet a full
// disk. Once the copy is whole it takes the kept copy's name, and is removed otherwise. On a file
// system that cannot take the room up front, the copy is made in memory and nothing is kept.
class KeptFile {
  public:
    KeptFile() = default;
    KeptFile(const KeptFile &) = delete;
    KeptFile &operator=(const KeptFile &) = delete;
    ~KeptFile();

    // A descriptor of the new file, `size` bytes of room taken; false when there is none.
    bool open(const KeptCopy &kept, size_t size);

    [[nodiscard]] int fd() const { return fd_; }

    // The copy is whole: it takes the kept copy's name, and its descriptor is the caller's.
    void keep(const KeptCopy &kept);

    // The copy was not made: its file is closed and removed.
    void drop();

  private:
    int folder_ = -1;
    int fd_ = -1;
    char own_[sizeof KeptCopy::name + 32] = {};
};

// --- names (names.cpp) ---------------------------------------------------------------------------

// A symbol table's name, demangled where it can be.
void copy_name(const char *name, char *out, size_t size);

// The name of a function's debug entry: its linkage name demangled where it has one (C++) and
// the program has a demangler, else its plain name, qualified with its class and namespaces
// where it is declared apart from its definition (the compiler names template instances and
// members of classes so, by name alone).
void copy_die_name(dw::Die *die, char *out, size_t size);

} // namespace qv::detail

#endif
