// Private header of qv, not installed.
// The one growable array of trivially copyable records, and the memories it may take them from:
// anonymous mappings straight from the kernel (MappedMemory: never a tracked block, never the
// allocator a replacement of malloc serves, so that work done under the manager's lock, at exit
// or in the preload's first steps may use it) or the C library's heap (HeapMemory, where the
// records sit beside libdw's own). A module with another source defines a policy of the same
// shape. The array may move as it grows, so its records are reached by index. Knows nothing of
// the rest of qv.
//
// Locking: none; an array belongs to its caller.
#ifndef QV_INTERNAL_SUPPORT_GROW_ARRAY_HPP
#define QV_INTERNAL_SUPPORT_GROW_ARRAY_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <type_traits>

namespace qv::detail {

// A memory policy: resize(memory, bytes, wanted) gives `wanted` bytes that keep the first `bytes`
// of `memory` (null for none), or null, leaving `memory` as it was, when refused; release gives
// it back. round(bytes) is what a request of `bytes` actually yields, and kZeroed whether fresh
// memory reads as zero.
struct MappedMemory {
    static constexpr bool kZeroed = true;
    static constexpr size_t kPage = 4096;

    static size_t round(size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }
    static void *resize(void *memory, size_t bytes, size_t wanted) {
        void *grown = memory == nullptr ? mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                        : mremap(memory, bytes, wanted, MREMAP_MAYMOVE);
        return grown == MAP_FAILED ? nullptr : grown;
    }
    static void release(void *memory, size_t bytes) {
        if (memory != nullptr) {
            munmap(memory, bytes);
        }
    }
};

struct HeapMemory {
    static constexpr bool kZeroed = false;

    static size_t round(size_t bytes) { return bytes; }
    static void *resize(void *memory, size_t /*bytes*/, size_t wanted) {
        return std::realloc(memory, wanted); // NOLINT(cppcoreguidelines-no-malloc)
    }
    static void release(void *memory, size_t /*bytes*/) {
        std::free(memory); // NOLINT(cppcoreguidelines-no-malloc)
    }
};

// Gives nothing back by itself, so that it may be a constinit global that outlives every
// finaliser (the stack depot's records); OwnedArray below is the one that releases.
template <class T, class Memory>
class GrowArray {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    constexpr GrowArray() = default;

    // Room for `count` records (at least twice the room there was, and kLeast); false, keeping
    // the contents, when refused.
    [[nodiscard]] bool reserve(size_t count) {
        if (count <= capacity_) {
            return true;
        }
        if (count > SIZE_MAX / 2 / sizeof(T)) {
            return false;
        }
        size_t bytes = Memory::round(std::max({count, capacity_ * 2, kLeast}) * sizeof(T));
        void *memory = Memory::resize(items_, capacity_ * sizeof(T), bytes);
        if (memory == nullptr) {
            return false;
        }
        items_ = static_cast<T *>(memory);
        capacity_ = bytes / sizeof(T);
        return true;
    }

    // By value: the item may be one of the array's own, which growing moves.
    bool push(T item) {
        if (count_ == capacity_ && !reserve(count_ + 1)) {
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
        if (count != 0) {
            std::memcpy(static_cast<void *>(items_ + count_), items, count * sizeof(T));
        }
        count_ += count;
        used_ = std::max(used_, count_);
        return true;
    }

    // `count` records of zero bytes.
    [[nodiscard]] bool resize_zeroed(size_t count) {
        if (!reserve(count)) {
            return false;
        }
        clear(0, count);
        count_ = count;
        used_ = std::max(used_, count_);
        return true;
    }

    // `count` records, the new ones of zero bytes, the others kept.
    [[nodiscard]] bool extend_zeroed(size_t count) {
        if (count <= count_) {
            return true;
        }
        if (!reserve(count)) {
            return false;
        }
        clear(count_, count);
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

    // Gives the memory back; the array is empty afterwards.
    void release() {
        Memory::release(items_, capacity_ * sizeof(T));
        items_ = nullptr;
        count_ = capacity_ = used_ = 0;
    }

    T *data() { return items_; }
    const T *data() const { return items_; }
    T *begin() { return items_; }
    T *end() { return items_ + count_; }
    const T *begin() const { return items_; }
    const T *end() const { return items_ + count_; }
    T &operator[](size_t at) { return items_[at]; }
    const T &operator[](size_t at) const { return items_[at]; }
    [[nodiscard]] size_t size() const { return count_; }
    [[nodiscard]] size_t capacity() const { return capacity_; }
    // The whole of the memory held, in bytes, from data().
    [[nodiscard]] size_t mapped_bytes() const { return capacity_ * sizeof(T); }

  private:
    static constexpr size_t kLeast = 64;

    // Zero bytes for the records from `from` to `to`. Memory that comes zeroed needs it only
    // where records were ever written.
    void clear(size_t from, size_t to) {
        size_t end = Memory::kZeroed ? std::min(to, used_) : to;
        if (end > from) {
            std::memset(static_cast<void *>(items_ + from), 0, (end - from) * sizeof(T));
        }
    }

    T *items_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0; // in records, the whole of the memory held
    size_t used_ = 0;     // records ever written: what may not be zero any more
};

// An array that gives its memory back when it goes.
template <class T, class Memory>
class OwnedArray : public GrowArray<T, Memory> {
  public:
    OwnedArray() = default;
    ~OwnedArray() { this->release(); }
    OwnedArray(const OwnedArray &) = delete;
    OwnedArray &operator=(const OwnedArray &) = delete;
};

template <class T>
using MappedArray = OwnedArray<T, MappedMemory>;

} // namespace qv::detail

#endif
