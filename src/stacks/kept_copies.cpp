// The inflated copies of debug files kept on disk from run to run (see symbols_internal.hpp): their
// folder, their names, the checks a kept copy passes before it is read, the file a new one is made
// in, and the removal of the copies no report has read for long. Locking: none; several processes
// share the folder, and a copy is made under a name of its maker's own and renamed into place.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stacks/symbols_internal.hpp"
#include "support/options.hpp"

namespace {

using qv::detail::above_standard;
using qv::detail::belongs_to;
using qv::detail::ElfImage;
using qv::detail::join_path;
using qv::detail::KeptCopy;
using qv::detail::write_hex;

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

} // namespace

namespace qv::detail {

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

KeptFile::~KeptFile() {
    drop();
    if (folder_ >= 0) {
        close(folder_);
    }
}

bool KeptFile::open(const KeptCopy &kept, size_t size) {
    folder_ = kept_folder(true);
    if (folder_ < 0) {
        return false;
    }
    std::snprintf(own_, sizeof own_, ".%s.%ld", kept.name, static_cast<long>(getpid()));
    unlinkat(folder_, own_, 0); // left by a writer of this process id that did not finish
    fd_ = above_standard(openat(folder_, own_, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                S_IRUSR | S_IWUSR));
    if (fd_ >= 0 && fallocate(fd_, 0, 0, static_cast<off_t>(size)) == 0) {
        return true;
    }
    drop();
    return false;
}

void KeptFile::keep(const KeptCopy &kept) {
    if (renameat(folder_, own_, folder_, kept.name) != 0) {
        unlinkat(folder_, own_, 0);
    }
    fd_ = -1;
    prune_kept_copies(folder_);
}

void KeptFile::drop() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
        unlinkat(folder_, own_, 0);
    }
}

} // namespace qv::detail
