// The array list against a model: a byte string decoded into operations applied to both. Every
// result, output and size must agree, the storage block's recorded size must follow the capacity
// the growth and shrink rules give, and the trace lines must count the resizes the model makes.
// Values are taken from the input or from the list's own storage, and some calls hold the list's
// lock across the operations that follow them.
#include <fuzzer/FuzzedDataProvider.h>

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qv_list.h"
#include "qv_memory.h"

namespace {

// One element of the model, its bytes kept inline, so that copying, comparing and sorting the
// model allocate nothing and call no memcmp (under the sanitizer and the fuzzer both cost most of
// a run otherwise). Bytes past the element's size stay zero, so comparing the whole arrays, as
// big-endian words, orders elements as memcmp orders their bytes.
class Element {
  public:
    static constexpr size_t kMaxSize = 24;

    Element() = default;
    explicit Element(size_t size, uint8_t fill = 0) : size_(size) {
        std::memset(bytes_.data(), fill, size);
    }

    uint8_t *data() { return bytes_.data(); }
    const uint8_t *data() const { return bytes_.data(); }
    size_t size() const { return size_; }
    const uint8_t *begin() const { return bytes_.data(); }
    const uint8_t *end() const { return bytes_.data() + size_; }
    uint8_t &operator[](size_t i) { return bytes_[i]; }
    uint8_t operator[](size_t i) const { return bytes_[i]; }

    friend bool operator==(const Element &left, const Element &right) {
        return left.size_ == right.size_ && left.word(0) == right.word(0) &&
               left.word(1) == right.word(1) && left.word(2) == right.word(2);
    }
    friend std::strong_ordering operator<=>(const Element &left, const Element &right) {
        for (size_t i = 0; i < kWords; ++i) {
            if (left.word(i) != right.word(i)) {
                return left.word(i) <=> right.word(i);
            }
        }
        return left.size_ <=> right.size_;
    }

  private:
    static constexpr size_t kWords = kMaxSize / sizeof(uint64_t);

    uint64_t word(size_t i) const {
        uint64_t word = 0;
        std::memcpy(&word, bytes_.data() + i * sizeof word, sizeof word);
        return __builtin_bswap64(word);
    }

    std::array<uint8_t, kMaxSize> bytes_{};
    size_t size_ = 0;
};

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

// The trace stream: it keeps nothing but the number of lines written to it.
long trace_lines = 0;
FILE *trace_stream = nullptr;

ssize_t count_lines(void *, const char *text, size_t size) {
    trace_lines += std::count(text, text + size, '\n');
    return static_cast<ssize_t>(size);
}

struct Visit {
    QvArrayList *list;
    const std::vector<Element> *model;
    int32_t stop_after; // elements
    uint8_t flip;       // xored into each visited element's first byte
    int32_t seen = 0;
};

bool visit_checked(void *element, int32_t index, void *user_data) {
    auto *visit = static_cast<Visit *>(user_data);
    const Element &expected = (*visit->model)[static_cast<size_t>(index)];
    check(index == visit->seen && std::memcmp(element, expected.data(), expected.size()) == 0);
    // The list's own reads, under the lock the visit holds.
    Element copied(expected.size());
    check(QvArrayList_get_copy(visit->list, index, copied.data()) && copied == expected);
    check(visit->list->get(visit->list, index, nullptr) == element);
    static_cast<uint8_t *>(element)[0] ^= visit->flip;
    return ++visit->seen < visit->stop_after;
}

struct Removal {
    const std::vector<Element> *model;
    uint8_t mask;
    uint8_t key;
    int32_t seen = 0;
};

bool chosen(const Element &e, uint8_t mask, uint8_t key) {
    return (e[0] & mask) == key;
}

bool remove_chosen(void *element, int32_t index, void *user_data) {
    auto *removal = static_cast<Removal *>(user_data);
    const Element &expected = (*removal->model)[static_cast<size_t>(index)];
    check(index == removal->seen++ && std::memcmp(element, expected.data(), expected.size()) == 0);
    return chosen(expected, removal->mask, removal->key);
}

// A batch may add a run of the list's own elements, doubling it in one step; batches stop adding
// at this count, so that every step stays cheap however long the input, far above the sizes at
// which every growth and shrink rule is reached.
constexpr int32_t kBatchesUpTo = 96;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Anything else on standard output goes nowhere; the fuzzer's own report goes to stderr.
    check(std::freopen("/dev/null", "w", stdout) != nullptr);
    trace_stream =
        fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, count_lines, nullptr, nullptr});
    check(trace_stream != nullptr);
    check(std::setvbuf(trace_stream, nullptr, _IONBF, 0) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t length) {
    FuzzedDataProvider in(input, length);
    const size_t size = in.ConsumeIntegralInRange<size_t>(1, Element::kMaxSize);
    const int32_t initial = in.ConsumeIntegralInRange<int32_t>(0, 8);
    QvArrayList *list = QvArrayList_new_ArrayList(size, initial);
    check(list != nullptr);
    std::vector<Element> model;
    int32_t capacity = initial;
    long resizes = 0;
    int locks_held = 0;
    QvArrayList_set_trace(trace_stream);
    trace_lines = 0;

    auto resize_to = [&](int32_t to) {
        capacity = to;
        ++resizes;
    };
    auto grow_for = [&](size_t needed) {
        if (needed > static_cast<size_t>(capacity)) {
            resize_to(std::max(capacity * 2, static_cast<int32_t>(needed)));
        }
    };
    auto shrink_rule = [&] {
        if (capacity > initial && static_cast<int32_t>(model.size()) <= capacity / 4) {
            resize_to(capacity / 2);
        }
    };

    auto next_element = [&] {
        Element e(size);
        size_t taken = in.ConsumeData(e.data(), size);
        std::memset(e.data() + taken, in.ConsumeBool() ? 0x00 : 0xFF, size - taken);
        return e;
    };
    auto count = [&] { return static_cast<int32_t>(model.size()); };
    auto index = [&] { return in.ConsumeIntegralInRange<int32_t>(-2, count() + 2); };

    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 19)) {
        case 0: { // add
            int32_t at = index();
            Element e = next_element();
            bool expected = at >= 0 && at <= count();
            check(list->add(list, at, e.data(), 0) == expected);
            if (expected) {
                grow_for(model.size() + 1);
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
            shrink_rule();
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
            resize_to(initial);
            break;
        case 10: // append, of a new value or of one of the list's own elements
            if (count() > 0 && in.ConsumeBool()) {
                auto from = in.ConsumeIntegralInRange<size_t>(0, model.size() - 1);
                Element e = model[from];
                check(
                    QvArrayList_append(list, list->get(list, static_cast<int32_t>(from), nullptr)));
                grow_for(model.size() + 1);
                model.push_back(e);
            } else {
                Element e = next_element();
                check(QvArrayList_append(list, e.data()));
                grow_for(model.size() + 1);
                model.push_back(e);
            }
            break;
        case 11: { // add of one of the list's own elements
            if (count() == 0) {
                break;
            }
            int32_t at = index();
            auto from = in.ConsumeIntegralInRange<size_t>(0, model.size() - 1);
            Element e = model[from];
            bool expected = at >= 0 && at <= count();
            check(list->add(list, at, list->get(list, static_cast<int32_t>(from), nullptr), 0) ==
                  expected);
            if (expected) {
                grow_for(model.size() + 1);
                model.insert(model.begin() + at, e);
            }
            break;
        }
        case 12:
        case 13: { // add_all, from the input or from a run of the list's own elements
            int32_t at = index();
            std::vector<Element> batch;
            std::vector<uint8_t> bytes;
            const void *values = nullptr;
            int32_t n = 0;
            const int32_t room = std::max(kBatchesUpTo - count(), 0);
            if (count() > 0 && in.ConsumeBool()) {
                auto from = in.ConsumeIntegralInRange<size_t>(0, model.size() - 1);
                n = in.ConsumeIntegralInRange<int32_t>(0, count() - static_cast<int32_t>(from));
                n = std::min(n, room);
                batch.assign(model.begin() + static_cast<ptrdiff_t>(from),
                             model.begin() + static_cast<ptrdiff_t>(from) + n);
                values = list->get(list, static_cast<int32_t>(from), nullptr);
            } else {
                n = std::min(in.ConsumeIntegralInRange<int32_t>(-1, 40), room);
                for (int32_t i = 0; i < n; ++i) {
                    batch.push_back(next_element());
                    bytes.insert(bytes.end(), batch.back().begin(), batch.back().end());
                }
                values = n > 0 ? bytes.data() : in.ConsumeBool() ? nullptr : bytes.data();
            }
            bool expected = at >= 0 && at <= count() && n >= 0;
            check(QvArrayList_add_all(list, at, values, n) == expected);
            if (expected) {
                grow_for(model.size() + static_cast<size_t>(n));
                model.insert(model.begin() + at, batch.begin(), batch.end());
            }
            break;
        }
        case 14: { // reserve
            int32_t wanted = in.ConsumeIntegralInRange<int32_t>(-2, 80);
            check(QvArrayList_reserve(list, wanted) == (wanted >= 0));
            if (wanted > capacity) {
                resize_to(wanted);
            }
            break;
        }
        case 15: { // remove_if
            Removal removal{&model, in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>()};
            removal.key &= removal.mask;
            size_t before = model.size();
            int32_t removed = QvArrayList_remove_if(list, remove_chosen, &removal);
            check(removal.seen == static_cast<int32_t>(before));
            std::erase_if(model,
                          [&](const Element &e) { return chosen(e, removal.mask, removal.key); });
            check(removed == static_cast<int32_t>(before - model.size()));
            shrink_rule();
            break;
        }
        case 16: { // visit, changing the elements it is shown
            Visit visit{list, &model, in.ConsumeIntegralInRange<int32_t>(0, count() + 1),
                        in.ConsumeIntegral<uint8_t>()};
            check(QvArrayList_visit(list, visit_checked, &visit));
            check(visit.seen == std::min(std::max(visit.stop_after, 1), count()));
            for (int32_t i = 0; i < visit.seen; ++i) {
                model[static_cast<size_t>(i)][0] ^= visit.flip;
            }
            break;
        }
        case 17: { // get_copy
            int32_t at = index();
            Element out(size, 0xA5);
            bool expected = at >= 0 && at < count();
            check(QvArrayList_get_copy(list, at, out.data()) == expected);
            check(out == (expected ? model[static_cast<size_t>(at)] : Element(size, 0xA5)));
            break;
        }
        case 18: { // set with the old-value output on the value: an exchange
            int32_t at = index();
            Element e = next_element();
            Element exchanged = e;
            bool expected = at >= 0 && at < count();
            check(list->set(list, at, exchanged.data(), 0, exchanged.data(), nullptr) == expected);
            if (expected) {
                check(exchanged == model[static_cast<size_t>(at)]);
                model[static_cast<size_t>(at)] = e;
            } else {
                check(exchanged == e);
            }
            break;
        }
        case 19: // the lock, held across the operations that follow, or given back
            if (locks_held > 0 && in.ConsumeBool()) {
                QvArrayList_unlock(list);
                --locks_held;
            } else if (locks_held < 3) {
                check(QvArrayList_lock(list));
                ++locks_held;
            }
            break;
        default:
            check(list->size(list) == count());
            check(list->is_empty(list) == model.empty());
            break;
        }
        check(list->size(list) == count());
        check(storage_of(list)->size == static_cast<int32_t>(static_cast<size_t>(capacity) * size));
        check(trace_lines == 2 * resizes);
    }
    for (; locks_held > 0; --locks_held) {
        QvArrayList_unlock(list);
    }
    for (int32_t i = 0; i < count(); ++i) {
        check(std::memcmp(list->get(list, i, nullptr), model[static_cast<size_t>(i)].data(),
                          size) == 0);
    }
    QvArrayList_delete(list);
    check(qv_memory_manager->head.next == &qv_memory_manager->tail);
    return 0;
}
