// Private header of qv, not installed.
// The calling thread's address space as the kernel lists it in /proc/thread-self/maps, one
// mapping at a time. Reads with raw system calls into a buffer mapped from the kernel, so it
// allocates nothing from any heap, calls no stdio and may run with the manager lock held, on a
// small stack, or after the first thread has ended (when /proc/self/maps of the thread group
// reads empty). Knows nothing of the rest of qv.
//
// Locking: none; a reader belongs to its caller.
#ifndef QV_INTERNAL_SUPPORT_PROC_MAPS_HPP
#define QV_INTERNAL_SUPPORT_PROC_MAPS_HPP

#include <cstddef>
#include <cstdint>

namespace qv::detail {

// One line of the maps: "begin-end perms offset major:minor inode [name]".
struct MapsEntry {
    uintptr_t begin;
    uintptr_t end;
    uint64_t offset; // into the file, in bytes
    uint64_t inode;  // 0 for memory no file backs
    bool readable;
    bool writable;
    bool executable;
    bool shared;
    // The path, or the kernel's own name ("[heap]", "[stack]", "/dev/zero (deleted)",
    // "/memfd:x (deleted)"); "" for anonymous memory. NUL-terminated in the reader's buffer and
    // valid until the next call of next().
    const char *name;
    size_t name_length;
};

class MapsReader {
  public:
    MapsReader() = default;
    ~MapsReader();
    MapsReader(const MapsReader &) = delete;
    MapsReader &operator=(const MapsReader &) = delete;

    // Opens the maps; false, with nothing held, when there is no /proc or no buffer can be had.
    [[nodiscard]] bool open();
    // The next mapping, in address order; false at the end, and when a read fails or a line is
    // not in the kernel's format (failed() then says so).
    [[nodiscard]] bool next(MapsEntry *entry);
    [[nodiscard]] bool failed() const { return failed_; }

  private:
    bool fill();

    int fd_ = -1;
    char *buffer_ = nullptr;
    size_t held_ = 0; // bytes in the buffer
    size_t at_ = 0;   // the start of the next line
    bool end_ = false;
    bool failed_ = false;
};

} // namespace qv::detail

#endif
