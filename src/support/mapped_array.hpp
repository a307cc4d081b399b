// Private header of qv, not installed.
// A growable array of trivially copyable records in one anonymous mapping of its own, straight
// from the kernel: never a tracked block, never the allocator a replacement of malloc serves, so
// that work done under the manager's lock or at exit (the reachability check, the profile's
// writers) may use it. It may move as it grows, so its records are reached by index. Knows
// nothing of the rest of qv.
//
// Locking: none; an array belongs to its caller.
#ifndef QV_INTERNAL_SUPPORT_MAPPED_ARRAY_HPP
#define QV_INTERNAL_SUPPORT_MAPPED_ARRAY_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>

namespace qv::detail {

template <class T>
class MappedArray {
  public:
    MappedArray() = default;
    ~MappedArray() {
        if (items_ != nullptr) {
            munmap(items_, capacity_ * sizeof(T));
        }
    }
    MappedArray(const MappedArray &) = delete;
    MappedArray &operator=(const MappedArray &) = delete;

    // Room for `count` records; false, keeping the contents, when the kernel refuses.
    [[nodiscard]] bool reserve(size_t count) {
        if (count <= capacity_) {
            return true;
        }
        if (count > SIZE_MAX / 2 / sizeof(T)) {
            return false;
        }
        size_t bytes = (std::max(count, capacity_ * 2) * sizeof(T) + kPage - 1) & ~(kPage - 1);
        void *memory =
            items_ == nullptr
                ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                : mremap(items_, capacity_ * sizeof(T), bytes, MREMAP_MAYMOVE);
        if (memory == MAP_FAILED) {
            return false;
        }
        items_ = static_cast<T *>(memory);
        capacity_ = bytes / sizeof(T);
        return true;
    }

    // By value: the item may be one of the array's own, which growing moves.
    bool push(T item) {
        if (!reserve(count_ + 1)) {
            return false;
        }
        items_[count_++] = item;
        used_ = std::max(used_, count_);
        return true;
    }

    bool append(const T *items, size_t count) {
        if (!reserve(count_ + count)) {
            return false;
        }
        std::memcpy(static_cast<void *>(items_ + count_), items, count * sizeof(T));
        count_ += count;
        used_ = std::max(used_, count_);
        return true;
    }

    // `count` records of zero bytes. Only what was ever written is cleared: the kernel's fresh
    // pages read as zero already.
    [[nodiscard]] bool resize_zeroed(size_t count) {
        if (!reserve(count)) {
            return false;
        }
        std::memset(static_cast<void *>(items_), 0, std::min(count, used_) * sizeof(T));
        count_ = count;
        used_ = std::max(used_, count_);
        return true;
    }

    // After the caller has written records straight into data().
    void set_size(size_t count) {
        count_ = count;
        used_ = std::max(used_, count_);
    }
    void truncate(size_t count) { count_ = std::min(count_, count); }
    void pop() { --count_; }

    T *data() { return items_; }
    const T *data() const { return items_; }
    T *begin() { return items_; }
    T *end() { return items_ + count_; }
    const T *begin() const { return items_; }
    const T *end() const { return items_ + count_; }
    T &operator[](size_t at) { return items_[at]; }
    const T &operator[](size_t at) const { return items_[at]; }
    [[nodiscard]] size_t size() const { return count_; }
    // The whole of the mapping, in bytes, from data().
    [[nodiscard]] size_t mapped_bytes() const { return capacity_ * sizeof(T); }

  private:
    static constexpr size_t kPage = 4096;

    T *items_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0; // in records, the whole of the mapping
    size_t used_ = 0;     // records ever written: what may not be zero any more
};

} // namespace qv::detail

#endif
