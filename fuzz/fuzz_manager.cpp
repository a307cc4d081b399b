// The manager against a model of its live set: decoded sequences of malloc, calloc,
// aligned_alloc, realloc (of live, null and platform blocks) and free. After every step the
// registry must equal the model in content and order, each block must hold its bytes, and the
// listeners must have heard exactly what the step implies.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "qv_memory.h"

namespace {

struct Live {
    void *block;
    size_t size;
    uint8_t seed;
};

enum class Heard { allocate, free };
std::vector<Heard> heard;

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

void fill(const Live &live) {
    for (size_t i = 0; i < live.size; ++i) {
        static_cast<uint8_t *>(live.block)[i] = static_cast<uint8_t>(live.seed + i);
    }
}

bool holds(const Live &live, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (static_cast<uint8_t *>(live.block)[i] != static_cast<uint8_t>(live.seed + i)) {
            return false;
        }
    }
    return true;
}

void check_registry(const std::vector<Live> &model) {
    const QvMemoryEntry *e = qv_memory_manager->head.next;
    for (const Live &live : model) {
        check(e != &qv_memory_manager->tail);
        check(e->data == live.block && e->size == static_cast<int32_t>(live.size));
        check(e->mark == QV_MEMORY_MARK_ALLOC && e->prev->next == e && e->next->prev == e);
        e = e->next;
    }
    check(e == &qv_memory_manager->tail);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    QvMemoryListener recording{[](const QvMemoryEntry *) { heard.push_back(Heard::allocate); },
                               [](const QvMemoryEntry *) { heard.push_back(Heard::free); },
                               nullptr};
    check(qv_memory_manager->set_listener(&recording));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t length) {
    FuzzedDataProvider in(input, length);
    std::vector<Live> model;
    QvMemoryManager *mm = qv_memory_manager;
    uint8_t seed = 0;
    auto any_size = [&] {
        return in.ConsumeIntegralInRange<size_t>(0, in.ConsumeBool() ? 64 : 70000);
    };
    auto pick = [&] { return in.ConsumeIntegralInRange<size_t>(0, model.size() - 1); };

    while (in.remaining_bytes() > 0) {
        heard.clear();
        std::vector<Heard> expected;
        int op = in.ConsumeIntegralInRange<int>(0, 7);
        if (model.empty() && (op == 4 || op == 6)) {
            op = 0;
        }
        switch (op) {
        case 0:
        case 1:
        case 2:
        case 3: { // malloc, calloc, aligned_alloc, realloc of null
            size_t size = any_size();
            void *block = nullptr;
            if (op == 0) {
                block = mm->malloc(size, "fuzz", "malloc", 1);
            } else if (op == 1) {
                size_t element = in.ConsumeIntegralInRange<size_t>(1, 24);
                size = size / element;
                block = mm->calloc(size, element, "fuzz", "calloc", 2);
                size *= element;
                for (size_t i = 0; i < size; ++i) {
                    check(static_cast<uint8_t *>(block)[i] == 0);
                }
            } else if (op == 2) {
                size_t alignment = size_t{8} << in.ConsumeIntegralInRange<int>(0, 9);
                block = mm->aligned_alloc(alignment, size, "fuzz", "aligned_alloc", 3);
                check(reinterpret_cast<uintptr_t>(block) % alignment ==
                      sizeof(QvMemoryEntry) % alignment);
            } else {
                block = mm->realloc(nullptr, size, "fuzz", "realloc", 4);
            }
            check(block != nullptr);
            model.push_back({block, size, ++seed});
            fill(model.back());
            expected = {Heard::allocate};
            break;
        }
        case 4: { // realloc of a live block: it moves to the end of the registry
            size_t at = pick();
            Live live = model[at];
            size_t size = any_size();
            live.block = mm->realloc(live.block, size, "fuzz", "realloc", 5);
            check(live.block != nullptr && holds(live, std::min(live.size, size)));
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
            live.size = size;
            fill(live);
            model.push_back(live);
            expected = {Heard::free, Heard::allocate};
            break;
        }
        case 5: { // realloc of a platform block adopts it
            size_t platform_size = in.ConsumeIntegralInRange<size_t>(1, 300000);
            Live live{std::malloc(platform_size), 0, ++seed};
            check(live.block != nullptr);
            live.size = std::min(in.ConsumeIntegralInRange<size_t>(1, 64), platform_size);
            fill(live);
            size_t size = any_size();
            live.block = mm->realloc(live.block, size, "fuzz", "adopt", 6);
            check(live.block != nullptr && holds(live, std::min(live.size, size)));
            live.size = size;
            fill(live);
            model.push_back(live);
            expected = {Heard::allocate};
            break;
        }
        case 6: { // free of a live block
            size_t at = pick();
            check(holds(model[at], model[at].size));
            mm->free(model[at].block);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
            expected = {Heard::free};
            break;
        }
        default: // free of a platform block: no listener hears of it
            mm->free(std::malloc(in.ConsumeIntegralInRange<size_t>(0, 300000)));
            break;
        }
        check(heard == expected);
        check_registry(model);
    }
    for (const Live &live : model) {
        mm->free(live.block);
    }
    check(mm->head.next == &mm->tail);
    return 0;
}
