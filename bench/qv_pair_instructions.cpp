// A repeatable count of the instructions in a malloc/free pair: run under
//   valgrind --tool=callgrind --toggle-collect=run_pairs qv_pair_instructions before|now PAIRS
// it makes PAIRS pairs of the mixed sizes qv_bench uses through the manager of the chosen
// library, and the instructions collected over PAIRS are the cost of one pair. With `malloc` in
// place of before|now the pairs are the C library's malloc and free, for a run under a preloaded
// replacement (LD_PRELOAD=libqv_preload.so).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <random>
#include <vector>

#include "qv_memory.h"

[[gnu::always_inline]] inline void pairs_of(QvMemoryManager *manager, const size_t *sizes,
                                            size_t count, long pairs) {
    for (long i = 0; i < pairs; ++i) {
        void *block =
            manager->malloc(sizes[static_cast<size_t>(i) % count], __FILE__, __func__, __LINE__);
        __asm__ volatile("" : : "r"(block) : "memory");
        manager->free(block);
    }
}

// First use and a warm heap, outside what is counted.
[[gnu::noinline]] void warm_up(QvMemoryManager *manager, const size_t *sizes, size_t count) {
    pairs_of(manager, sizes, count, 1000);
}

extern "C" [[gnu::noinline]] void run_pairs(QvMemoryManager *manager, const size_t *sizes,
                                            size_t count, long pairs) {
    if (manager == nullptr) {
        for (long i = 0; i < pairs; ++i) {
            void *block = std::malloc(sizes[static_cast<size_t>(i) % count]);
            __asm__ volatile("" : : "r"(block) : "memory");
            std::free(block);
        }
        return;
    }
    pairs_of(manager, sizes, count, pairs);
}

int main(int argc, char **argv) {
    if (argc != 3 || (std::strcmp(argv[1], "before") != 0 && std::strcmp(argv[1], "now") != 0 &&
                      std::strcmp(argv[1], "malloc") != 0)) {
        std::fprintf(stderr, "usage: %s before|now|malloc PAIRS\n", argv[0]);
        return 2;
    }
    std::mt19937 random(42);
    std::vector<size_t> sizes(4096);
    for (size_t &size : sizes) {
        size = 16 + random() % 241;
    }
    if (std::strcmp(argv[1], "malloc") == 0) {
        run_pairs(nullptr, sizes.data(), 1000, 1000);
        run_pairs(nullptr, sizes.data(), sizes.size(), std::atol(argv[2]));
        return 0;
    }
    const char *path = std::strcmp(argv[1], "before") == 0 ? QV_MANAGER_BEFORE : QV_MANAGER_NOW;
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    auto *pointer = library != nullptr
                        ? static_cast<QvMemoryManager **>(dlsym(library, "qv_memory_manager"))
                        : nullptr;
    if (pointer == nullptr) {
        std::fprintf(stderr, "%s: %s\n", path, dlerror());
        return 1;
    }
    warm_up(*pointer, sizes.data(), sizes.size());
    run_pairs(*pointer, sizes.data(), sizes.size(), std::atol(argv[2]));
    return 0;
}
