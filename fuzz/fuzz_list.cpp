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

using Element = std::vector<uint8_t>;

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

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

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The list writes two trace lines per resize; the fuzzer's own report goes to stderr.
    check(std::freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t length) {
    FuzzedDataProvider in(input, length);
    const size_t size = in.ConsumeIntegralInRange<size_t>(1, 24);
    const int32_t initial = in.ConsumeIntegralInRange<int32_t>(0, 8);
    QvArrayList *list = QvArrayList_new_ArrayList(size, initial);
    check(list != nullptr);
    std::vector<Element> model;
    int32_t capacity = initial;

    auto next_element = [&] {
        Element e = in.ConsumeBytes<uint8_t>(size);
        e.resize(size, in.ConsumeBool() ? 0x00 : 0xFF);
        return e;
    };
    auto count = [&] { return static_cast<int32_t>(model.size()); };
    auto index = [&] { return in.ConsumeIntegralInRange<int32_t>(-2, count() + 2); };

    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: { // add
            int32_t at = index();
            Element e = next_element();
            bool expected = at >= 0 && at <= count();
            check(list->add(list, at, e.data(), 0) == expected);
            if (expected) {
                if (count() == capacity) {
                    capacity = capacity == 0 ? 1 : capacity * 2;
                }
                model.insert(model.begin() + at, e);
            }
            break;
        }
        case 1:
        case 2: { // remove, with or without outputs
            int32_t at = index();
            bool outputs = in.ConsumeBool();
            Element removed(size, 0xA5);
            size_t element_size = 0;
            bool expected = at >= 0 && at < count();
            check(list->remove(list, at, outputs ? removed.data() : nullptr,
                               outputs ? &element_size : nullptr) == expected);
            if (expected) {
                if (outputs) {
                    check(removed == model[static_cast<size_t>(at)] && element_size == size);
                }
                model.erase(model.begin() + at);
            } else {
                check(element_size == 0);
            }
            if (capacity > initial && count() <= capacity / 4) {
                capacity /= 2;
            }
            break;
        }
        case 3: { // set
            int32_t at = index();
            Element e = next_element();
            Element old(size, 0xA5);
            size_t element_size = 0;
            bool expected = at >= 0 && at < count();
            check(list->set(list, at, e.data(), 0, old.data(), &element_size) == expected);
            if (expected) {
                check(old == model[static_cast<size_t>(at)] && element_size == size);
                model[static_cast<size_t>(at)] = e;
            }
            break;
        }
        case 4: { // get
            int32_t at = index();
            size_t element_size = 0;
            const void *got = list->get(list, at, &element_size);
            if (at >= 0 && at < count()) {
                check(got != nullptr && element_size == size &&
                      std::memcmp(got, model[static_cast<size_t>(at)].data(), size) == 0);
            } else {
                check(got == nullptr && element_size == 0);
            }
            break;
        }
        case 5:
        case 6: { // searches, for an element in the list or a new one
            Element e = count() > 0 && in.ConsumeBool()
                            ? model[in.ConsumeIntegralInRange<size_t>(0, model.size() - 1)]
                            : next_element();
            auto first = std::find(model.begin(), model.end(), e);
            auto last = std::find(model.rbegin(), model.rend(), e);
            int32_t first_at =
                first == model.end() ? -1 : static_cast<int32_t>(first - model.begin());
            int32_t last_at =
                last == model.rend() ? -1 : static_cast<int32_t>(model.rend() - last - 1);
            check(list->index_of(list, e.data()) == first_at);
            check(list->last_index_of(list, e.data()) == last_at);
            check(list->contains(list, e.data()) == (first_at >= 0));
            break;
        }
        case 7: // sort: elements that compare equal are byte-identical, so the order is unique
            list->sort(list, compare_bytes, nullptr);
            std::sort(model.begin(), model.end());
            break;
        case 8:
            list->clear(list);
            model.clear();
            capacity = initial;
            break;
        default:
            check(list->size(list) == count());
            check(list->is_empty(list) == model.empty());
            break;
        }
        check(list->size(list) == count());
        check(storage_of(list)->size == static_cast<int32_t>(static_cast<size_t>(capacity) * size));
    }
    for (int32_t i = 0; i < count(); ++i) {
        check(std::memcmp(list->get(list, i, nullptr), model[static_cast<size_t>(i)].data(),
                          size) == 0);
    }
    QvArrayList_delete(list);
    check(qv_memory_manager->head.next == &qv_memory_manager->tail);
    return 0;
}
