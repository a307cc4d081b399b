// The array list against a model: a byte string decoded into operations applied to both. Every
// result, output and size must agree, and the storage block's recorded size must follow the
// capacity the doubling and halving rules give.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qv_list.h"
#include "qv_memory.h"

namespace {

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// The model: the elements side by side in one byte string, compared with memcmp, so that a step
// costs no allocation per element. Its search and sort loops are spared the comparison tracing
// that guides the fuzzer: they are the answer key, not the code under test.
class Model {
  public:
    explicit Model(size_t size) : size_(size) {}

    int32_t count() const { return static_cast<int32_t>(bytes_.size() / size_); }
    const uint8_t *at(int32_t index) const {
        return bytes_.data() + static_cast<size_t>(index) * size_;
    }
    void insert(int32_t index, const uint8_t *value) {
        auto where =
            bytes_.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(index) * size_);
        bytes_.insert(where, value, value + size_);
    }
    void erase(int32_t index) {
        auto where =
            bytes_.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(index) * size_);
        bytes_.erase(where, where + static_cast<std::ptrdiff_t>(size_));
    }
    void assign(int32_t index, const uint8_t *value) {
        std::memcpy(bytes_.data() + static_cast<size_t>(index) * size_, value, size_);
    }
    void clear() { bytes_.clear(); }
    bool equal(int32_t index, const void *value) const {
        return std::memcmp(at(index), value, size_) == 0;
    }
    [[clang::no_sanitize("coverage")]] int32_t first_of(const uint8_t *value) const {
        for (int32_t i = 0; i < count(); ++i) {
            if (equal(i, value)) {
                return i;
            }
        }
        return -1;
    }
    [[clang::no_sanitize("coverage")]] int32_t last_of(const uint8_t *value) const {
        for (int32_t i = count() - 1; i >= 0; --i) {
            if (equal(i, value)) {
                return i;
            }
        }
        return -1;
    }
    // Elements that compare equal are byte-identical, so the sorted order is unique.
    [[clang::no_sanitize("coverage")]] void sort() {
        order_.resize(static_cast<size_t>(count()));
        for (size_t i = 0; i < order_.size(); ++i) {
            order_[i] = static_cast<int32_t>(i);
        }
        std::sort(order_.begin(), order_.end(), [this](int32_t left, int32_t right) {
            return std::memcmp(at(left), at(right), size_) < 0;
        });
        sorted_.resize(bytes_.size());
        for (size_t i = 0; i < order_.size(); ++i) {
            std::memcpy(sorted_.data() + i * size_, at(order_[i]), size_);
        }
        bytes_.swap(sorted_);
    }

  private:
    size_t size_;
    std::vector<uint8_t> bytes_;
    std::vector<int32_t> order_;
    std::vector<uint8_t> sorted_;
};

// The list's storage block: the one block in the registry besides its object block.
const QvMemoryEntry *storage_of(const QvArrayList *list) {
    const QvMemoryEntry *found = nullptr;
    for (const QvMemoryEntry *e = qv_memory_manager->head.next; e != &qv_memory_manager->tail;
         e = e->next) {
        if (e->data != reinterpret_cast<const uint8_t *>(list)) {
            check(found == nullptr);
            found = e;
        }
    }
    check(found != nullptr);
    return found;
}

int compare_bytes(const void *left, size_t left_size, const void *right, size_t right_size,
                  void *user_data) {
    check(left_size == right_size && user_data == nullptr);
    return std::memcmp(left, right, left_size);
}

constexpr size_t kMaxElement = 24;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The list writes two trace lines per resize; the fuzzer's own report goes to stderr.
    check(std::freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t length) {
    FuzzedDataProvider in(input, length);
    const size_t size = in.ConsumeIntegralInRange<size_t>(1, kMaxElement);
    const int32_t initial = in.ConsumeIntegralInRange<int32_t>(0, 8);
    QvArrayList *list = QvArrayList_new_ArrayList(size, initial);
    check(list != nullptr);
    Model model(size);
    int32_t capacity = initial;

    uint8_t element[kMaxElement];
    auto next_element = [&] {
        size_t got = in.ConsumeData(element, size);
        std::memset(element + got, in.ConsumeBool() ? 0x00 : 0xFF, size - got);
        return element;
    };
    auto index = [&] { return in.ConsumeIntegralInRange<int32_t>(-2, model.count() + 2); };

    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: { // add
            int32_t at = index();
            const uint8_t *e = next_element();
            bool expected = at >= 0 && at <= model.count();
            check(list->add(list, at, e, 0) == expected);
            if (expected) {
                if (model.count() == capacity) {
                    capacity = capacity == 0 ? 1 : capacity * 2;
                }
                model.insert(at, e);
            }
            break;
        }
        case 1:
        case 2: { // remove, with or without outputs
            int32_t at = index();
            bool outputs = in.ConsumeBool();
            uint8_t removed[kMaxElement];
            std::memset(removed, 0xA5, size);
            size_t element_size = 0;
            bool expected = at >= 0 && at < model.count();
            check(list->remove(list, at, outputs ? removed : nullptr,
                               outputs ? &element_size : nullptr) == expected);
            if (expected) {
                if (outputs) {
                    check(model.equal(at, removed) && element_size == size);
                }
                model.erase(at);
            } else {
                check(element_size == 0);
            }
            if (capacity > initial && model.count() <= capacity / 4) {
                capacity /= 2;
            }
            break;
        }
        case 3: { // set
            int32_t at = index();
            const uint8_t *e = next_element();
            uint8_t old[kMaxElement];
            std::memset(old, 0xA5, size);
            size_t element_size = 0;
            bool expected = at >= 0 && at < model.count();
            check(list->set(list, at, e, 0, old, &element_size) == expected);
            if (expected) {
                check(model.equal(at, old) && element_size == size);
                model.assign(at, e);
            }
            break;
        }
        case 4: { // get
            int32_t at = index();
            size_t element_size = 0;
            const void *got = list->get(list, at, &element_size);
            if (at >= 0 && at < model.count()) {
                check(got != nullptr && element_size == size && model.equal(at, got));
            } else {
                check(got == nullptr && element_size == 0);
            }
            break;
        }
        case 5:
        case 6: { // searches, for an element in the list or a new one
            uint8_t wanted[kMaxElement];
            if (model.count() > 0 && in.ConsumeBool()) {
                std::memcpy(wanted,
                            model.at(in.ConsumeIntegralInRange<int32_t>(0, model.count() - 1)),
                            size);
            } else {
                std::memcpy(wanted, next_element(), size);
            }
            int32_t first_at = model.first_of(wanted);
            check(list->index_of(list, wanted) == first_at);
            check(list->last_index_of(list, wanted) == model.last_of(wanted));
            check(list->contains(list, wanted) == (first_at >= 0));
            break;
        }
        case 7:
            list->sort(list, compare_bytes, nullptr);
            model.sort();
            break;
        case 8:
            list->clear(list);
            model.clear();
            capacity = initial;
            break;
        default:
            check(list->size(list) == model.count());
            check(list->is_empty(list) == (model.count() == 0));
            break;
        }
        check(list->size(list) == model.count());
        check(storage_of(list)->size == static_cast<int32_t>(static_cast<size_t>(capacity) * size));
    }
    for (int32_t i = 0; i < model.count(); ++i) {
        check(model.equal(i, list->get(list, i, nullptr)));
    }
    QvArrayList_delete(list);
    check(qv_memory_manager->head.next == &qv_memory_manager->tail);
    return 0;
}
