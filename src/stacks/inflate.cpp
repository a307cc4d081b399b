// Inflating a debug file's compressed DWARF sections into a copy that libdwfl reads instead (see
// symbols_internal.hpp), with libdeflate where the machine has it, else with zlib, both opened at
// run time; the copy is kept on disk where kept_copies.cpp can keep it, else made in memory.
// Locking: none; the inflaters are opened once, under libdw's pthread_once, before any session.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "stacks/symbols_internal.hpp"

namespace {

using qv::detail::above_standard;
using qv::detail::ElfImage;
using qv::detail::KeptCopy;
using qv::detail::KeptFile;
using qv::detail::open_kept_copy;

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

// Whether a DWARF section is one that naming never reads: libdw would inflate it for nothing.
bool unread_section(const char *name) {
    for (const char *unread : {".debug_loc", ".debug_loclists", ".debug_macro", ".debug_macinfo"}) {
        if (std::strcmp(name, unread) == 0) {
            return true;
        }
    }
    return false;
}

size_t align_up(size_t value, size_t alignment) {
    return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

} // namespace

namespace qv::detail {

void open_inflaters() {
    inflaters.open();
}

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

} // namespace qv::detail
