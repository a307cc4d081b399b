// The reader of the calling thread's mappings (see support/proc_maps.hpp). A line is parsed only
// once it is whole in the buffer; the buffer holds the longest line the kernel writes (a path of
// PATH_MAX behind the fixed fields and " (deleted)").
#include "support/proc_maps.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv::detail {

namespace {

constexpr size_t kBufferBytes = 16384;

uint64_t hex_field(const char **at, const char *end) {
    uint64_t value = 0;
    const char *p = *at;
    for (; p < end; ++p) {
        const char c = *p;
        unsigned digit = 0;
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

// `line` runs to `end`, where its newline stood (now a NUL).
bool parse(const char *line, const char *end, MapsEntry *out) {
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
    out->executable = p[2] == 'x';
    out->shared = p[3] == 's';
    p += 4;
    skip_spaces(&p, end);
    out->offset = hex_field(&p, end);
    skip_spaces(&p, end);
    hex_field(&p, end); // the device: major:minor
    if (p >= end || *p++ != ':') {
        return false;
    }
    hex_field(&p, end);
    skip_spaces(&p, end);
    out->inode = decimal_field(&p, end);
    skip_spaces(&p, end);
    out->name = p;
    out->name_length = static_cast<size_t>(end - p);
    return out->begin < out->end;
}

} // namespace

MapsReader::~MapsReader() {
    if (fd_ >= 0) {
        syscall(SYS_close, fd_);
    }
    if (buffer_ != nullptr) {
        munmap(buffer_, kBufferBytes);
    }
}

bool MapsReader::open() {
    if (fd_ >= 0) {
        return true;
    }
    void *memory =
        mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return false;
    }
    // The thread's own view: the thread group's reads empty once its first thread has ended.
    long fd = syscall(SYS_openat, AT_FDCWD, "/proc/thread-self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fd = syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        munmap(memory, kBufferBytes);
        return false;
    }
    buffer_ = static_cast<char *>(memory);
    fd_ = static_cast<int>(fd);
    return true;
}

// Moves the unread part of the buffer to its front and reads behind it; false when nothing more
// came (the end, or a failure, which sets failed_).
bool MapsReader::fill() {
    if (end_ || fd_ < 0) {
        return false;
    }
    std::memmove(buffer_, buffer_ + at_, held_ - at_);
    held_ -= at_;
    at_ = 0;
    while (held_ < kBufferBytes - 1) {
        const long got = syscall(SYS_read, fd_, buffer_ + held_, kBufferBytes - 1 - held_);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            failed_ = true;
        }
        if (got <= 0) {
            end_ = true;
            break;
        }
        held_ += static_cast<size_t>(got);
        if (std::memchr(buffer_ + held_ - static_cast<size_t>(got), '\n',
                        static_cast<size_t>(got)) != nullptr) {
            break;
        }
    }
    return true;
}

bool MapsReader::next(MapsEntry *entry) {
    for (;;) {
        char *line = buffer_ + at_;
        auto *newline = static_cast<char *>(
            buffer_ == nullptr ? nullptr : std::memchr(line, '\n', held_ - at_));
        if (newline == nullptr) {
            if (buffer_ == nullptr || held_ - at_ == kBufferBytes - 1) {
                failed_ = failed_ || buffer_ != nullptr; // a line longer than any the kernel writes
                return false;
            }
            if (!fill()) {
                // The last line may lack its newline only if the read was cut short.
                failed_ = failed_ || held_ != at_;
                return false;
            }
            continue;
        }
        *newline = '\0';
        at_ = static_cast<size_t>(newline - buffer_) + 1;
        if (!parse(line, newline, entry)) {
            failed_ = true;
            return false;
        }
        return true;
    }
}

} // namespace qv::detail
