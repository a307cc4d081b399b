// A typed C++ face for the array list: qv::ArrayList<T> owns one QvArrayList of sizeof(T)-byte
// elements and releases it when it ends. It holds nothing but the list's address; every call is
// one slot call of the list, under the list's own lock. Elements come out as copies, since an
// element address does not outlive the next resize.
#ifndef QV_LIST_HPP
#define QV_LIST_HPP

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "qv_list.h"

namespace qv {

template <class T>
class ArrayList {
    static_assert(std::is_trivially_copyable_v<T>,
                  "the list copies elements byte for byte: T must be trivially copyable");

  public:
    // A list whose construction failed is false and must not be used otherwise.
    explicit ArrayList(int32_t capacity = 10)
        : list_(QvArrayList_new_ArrayList(sizeof(T), capacity)) {}
    ~ArrayList() { QvArrayList_delete(list_); }

    ArrayList(ArrayList &&other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
    ArrayList &operator=(ArrayList &&other) noexcept {
        if (this != &other) {
            QvArrayList_delete(std::exchange(list_, std::exchange(other.list_, nullptr)));
        }
        return *this;
    }
    ArrayList(const ArrayList &) = delete;
    ArrayList &operator=(const ArrayList &) = delete;

    explicit operator bool() const noexcept { return list_ != nullptr; }
    [[nodiscard]] QvArrayList *native() const noexcept { return list_; }

    bool add(int32_t index, const T &value) { return list_->add(list_, index, &value, sizeof(T)); }

    std::optional<T> remove(int32_t index) {
        Bytes removed;
        if (!list_->remove(list_, index, removed.data(), nullptr)) {
            return std::nullopt;
        }
        return std::bit_cast<T>(removed);
    }

    // The element's bytes are copied right after the list hands out its address.
    [[nodiscard]] std::optional<T> get(int32_t index) const {
        const void *element = list_->get(list_, index, nullptr);
        if (element == nullptr) {
            return std::nullopt;
        }
        return load(element);
    }

    bool set(int32_t index, const T &value) {
        return list_->set(list_, index, &value, sizeof(T), nullptr, nullptr);
    }

    [[nodiscard]] int32_t index_of(const T &value) const { return list_->index_of(list_, &value); }
    [[nodiscard]] int32_t last_index_of(const T &value) const {
        return list_->last_index_of(list_, &value);
    }
    [[nodiscard]] bool contains(const T &value) const { return list_->contains(list_, &value); }
    [[nodiscard]] int32_t size() const { return list_->size(list_); }
    [[nodiscard]] bool empty() const { return list_->is_empty(list_); }
    void clear() { list_->clear(list_); }

    // Sorts by any callable answering whether its left argument goes first, as std::sort takes;
    // it runs under the list's lock and must not throw.
    template <class Less>
    void sort(Less less) {
        list_->sort(list_, &compare<Less>, &less);
    }

  private:
    using Bytes = std::array<std::byte, sizeof(T)>;

    static T load(const void *element) {
        Bytes bytes;
        std::memcpy(bytes.data(), element, sizeof(T));
        return std::bit_cast<T>(bytes);
    }

    template <class Less>
    static int compare(const void *left, size_t, const void *right, size_t, void *user_data) {
        Less &less = *static_cast<Less *>(user_data);
        const T a = load(left);
        const T b = load(right);
        if (less(a, b)) {
            return -1;
        }
        return less(b, a) ? 1 : 0;
    }

    QvArrayList *list_;
};

} // namespace qv

#endif
