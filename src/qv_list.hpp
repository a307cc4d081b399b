// A typed C++ face for the array list: qv::ArrayList<T> owns one QvArrayList of sizeof(T)-byte
// elements and releases it when it ends. It holds nothing but the list's address; every call is
// one call of the list, under the list's own lock. Elements come out as copies made under that
// lock, since an element address does not outlive the next resize; only for_each hands out
// references, for as long as it holds the lock. Callbacks run under the list's lock; one that
// throws has its exception carried past the C library and rethrown once the lock is released.
#ifndef QV_LIST_HPP
#define QV_LIST_HPP

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "qv_list.h"

namespace qv {

namespace detail {

// Runs a caller's callback on behalf of the C library, which cannot unwind: an exception is kept
// and the library told to stop, then rethrown by rethrow() once the library has returned. Code
// built without exceptions gets the same interface with nothing to keep.
#if defined(__cpp_exceptions)
class CallbackGuard {
  public:
    // True when `run` returned normally.
    template <class Run>
    bool operator()(Run &&run) {
        try {
            std::forward<Run>(run)();
            return true;
        } catch (...) {
            error_ = std::current_exception();
            return false;
        }
    }
    [[nodiscard]] bool failed() const noexcept { return error_ != nullptr; }
    void rethrow() const {
        if (error_ != nullptr) {
            std::rethrow_exception(error_);
        }
    }

  private:
    std::exception_ptr error_;
};
#else
class CallbackGuard {
  public:
    template <class Run>
    bool operator()(Run &&run) {
        std::forward<Run>(run)();
        return true;
    }
    [[nodiscard]] bool failed() const noexcept { return false; }
    void rethrow() const {}
};
#endif

} // namespace detail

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

    // Adds at the end under one acquisition of the lock; false when the growth fails.
    bool push_back(const T &value) { return QvArrayList_append(list_, &value); }

    // Inserts all of `values` at index with at most one growth, or nothing (false): index outside
    // 0..size(), more elements than an int32 counts, or a failed growth. `values` may lie in this
    // list (a vector from to_vector, say, or not: the list copies them aside when they overlap).
    bool add_all(int32_t index, std::span<const T> values) {
        if (values.size() > static_cast<size_t>(INT32_MAX)) {
            return false;
        }
        return QvArrayList_add_all(list_, index, values.data(),
                                   static_cast<int32_t>(values.size()));
    }

    // Room for at least `capacity` elements in one resize; false for a negative capacity or a
    // failed resize.
    bool reserve(int32_t capacity) { return QvArrayList_reserve(list_, capacity); }

    std::optional<T> remove(int32_t index) {
        Bytes removed;
        if (!list_->remove(list_, index, removed.data(), nullptr)) {
            return std::nullopt;
        }
        return std::bit_cast<T>(removed);
    }

    // The element's bytes are copied while the list's lock is held.
    [[nodiscard]] std::optional<T> get(int32_t index) const {
        Bytes bytes;
        if (!QvArrayList_get_copy(list_, index, bytes.data())) {
            return std::nullopt;
        }
        return std::bit_cast<T>(bytes);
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
    // it runs under the list's lock. Should it throw, the sort runs to its end with every further
    // pair taken as equal, leaving the elements in some order, and the exception propagates once
    // the lock is released.
    template <class Less>
    void sort(Less less) {
        Callback<Less> callback{less, {}};
        list_->sort(list_, &compare<Less>, &callback);
        callback.guard.rethrow();
    }

    // Removes, in one pass and keeping the order of the rest, every element for which
    // pred(const T &) is true; returns how many, or -1 when the lock cannot be taken. pred runs
    // under the lock and must not call this list. Should it throw, the elements it has not yet
    // been shown stay, and the exception propagates once the lock is released.
    template <class Pred>
    int32_t remove_if(Pred pred) {
        Callback<Pred> callback{pred, {}};
        int32_t removed = QvArrayList_remove_if(list_, &test_element<Pred>, &callback);
        callback.guard.rethrow();
        return removed;
    }

    // Calls f(T &) on each element in index order, in place and under the lock, until f returns
    // false (when it returns bool at all). f may change the element and call this list's
    // operations that keep its size. False only when the lock cannot be taken.
    template <class F>
    bool for_each(F f) {
        Callback<F> callback{f, {}};
        bool visited = QvArrayList_visit(list_, &visit_element<F>, &callback);
        callback.guard.rethrow();
        return visited;
    }

    // A copy of every element, taken under one holding of the lock; empty when the lock cannot
    // be taken.
    [[nodiscard]] std::vector<T> to_vector() const {
        std::vector<T> copy;
        Locked locked(list_);
        if (!locked) {
            return copy;
        }
        copy.reserve(static_cast<size_t>(size()));
        QvArrayList_visit(list_, &append_copy, &copy);
        return copy;
    }

    // Runs f(*this) holding the list's lock, so that several calls of f on this list are one step
    // for every other thread; f may call any operation of the list. Returns whether f ran when f
    // returns nothing, else f's result as std::optional, empty when the lock cannot be taken.
    template <class F>
    auto with_lock(F &&f) {
        using Result = std::invoke_result_t<F &, ArrayList &>;
        Locked locked(list_);
        if constexpr (std::is_void_v<Result>) {
            if (!locked) {
                return false;
            }
            std::invoke(f, *this);
            return true;
        } else {
            using Value = std::optional<std::remove_cvref_t<Result>>;
            if (!locked) {
                return Value{};
            }
            return Value{std::invoke(f, *this)};
        }
    }

  private:
    using Bytes = std::array<std::byte, sizeof(T)>;

    // One holding of the list's lock for the scope; unlocks only what it locked, also when the
    // scope is left by an exception.
    class [[nodiscard]] Locked {
      public:
        explicit Locked(QvArrayList *list) : list_(QvArrayList_lock(list) ? list : nullptr) {}
        ~Locked() { QvArrayList_unlock(list_); }
        Locked(const Locked &) = delete;
        Locked &operator=(const Locked &) = delete;
        explicit operator bool() const noexcept { return list_ != nullptr; }

      private:
        QvArrayList *list_;
    };

    template <class F>
    struct Callback {
        F &f;
        detail::CallbackGuard guard;
    };

    // An element seen in place: a T written byte for byte into storage aligned to 16 bytes.
    static T &in_place(void *element) {
        static_assert(alignof(T) <= 16, "elements in place need the storage's 16-byte alignment");
        return *std::launder(static_cast<T *>(element));
    }

    template <class Pred>
    static bool test_element(void *element, int32_t, void *user_data) {
        auto &callback = *static_cast<Callback<Pred> *>(user_data);
        bool remove = false;
        if (!callback.guard.failed()) {
            callback.guard(
                [&] { remove = static_cast<bool>(callback.f(std::as_const(in_place(element)))); });
        }
        return remove;
    }

    template <class F>
    static bool visit_element(void *element, int32_t, void *user_data) {
        auto &callback = *static_cast<Callback<F> *>(user_data);
        bool go_on = true;
        bool returned = callback.guard([&] {
            if constexpr (std::is_same_v<std::invoke_result_t<F &, T &>, bool>) {
                go_on = callback.f(in_place(element));
            } else {
                callback.f(in_place(element));
            }
        });
        return returned && go_on;
    }

    // Room was reserved for every element beforehand, so push_back cannot throw here.
    static bool append_copy(void *element, int32_t, void *user_data) {
        static_cast<std::vector<T> *>(user_data)->push_back(load(element));
        return true;
    }

    static T load(const void *element) {
        Bytes bytes;
        std::memcpy(bytes.data(), element, sizeof(T));
        return std::bit_cast<T>(bytes);
    }

    template <class Less>
    static int compare(const void *left, size_t, const void *right, size_t, void *user_data) {
        auto &callback = *static_cast<Callback<Less> *>(user_data);
        int order = 0;
        if (!callback.guard.failed()) {
            callback.guard([&] {
                const T a = load(left);
                const T b = load(right);
                order = callback.f(a, b) ? -1 : callback.f(b, a) ? 1 : 0;
            });
        }
        return order;
    }

    QvArrayList *list_;
};

} // namespace qv

#endif
