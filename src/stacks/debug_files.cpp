// Finding a module's files for a symboliser's session (see symbols_internal.hpp): the module's
// own file as /proc/self/maps names it, and its separate debug information on this machine only
// (the build-id tree under /usr/lib/debug, its .gnu_debuglink beside the module and under the debug
// root, a debug file's shared part), each taken only when its build ID or checksum says it belongs
// to the module; never a debug information server. Locking: none; called by libdwfl in a session,
// on the session's thread.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

#include "stacks/foreign.hpp"
#include "stacks/symbols_internal.hpp"

namespace {

namespace dw = qv::detail::dw;
using qv::detail::above_standard;
using qv::detail::belongs_to;
using qv::detail::inflated_copy;
using qv::detail::join_path;
using qv::detail::KeptCopy;
using qv::detail::libdw;
using qv::detail::name_kept_copy;
using qv::detail::write_hex;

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
    int fd = above_standard(open(module_name, O_RDONLY | O_CLOEXEC));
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

// Opens `path` as the debug file, handing libdwfl its name; -1 when it is not there or not the
// module's. `check` false takes the file as it is. A copy of it is kept by `module_id`, the
// module's build ID, where it has one.
int open_debug_file(const char *path, bool check, const unsigned char *build_id,
                    int build_id_length, dw::ElfWord crc, char **debuginfo_file_name,
                    const unsigned char *module_id = nullptr, int module_id_length = 0) {
    if (!regular_file(path)) {
        return -1;
    }
    int fd = above_standard(open(path, O_RDONLY | O_CLOEXEC));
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

} // namespace

namespace qv::detail {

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

constinit const dw::Callbacks kDebugFileCallbacks = {
    .find_elf = find_elf,
    .find_debuginfo = find_debuginfo,
    .section_address = nullptr,
    .debuginfo_path = nullptr,
};

} // namespace qv::detail
