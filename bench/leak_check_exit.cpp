// The same program as bench/reachability_bench.cpp's fixture on the platform's allocator, for
// LeakSanitizer's check at exit: built with -fsanitize=leak, its run with detect_leaks=1 less its
// run with detect_leaks=0 is the check's cost. Nothing is lost, so the check reports nothing.
#include <cstdlib>
#include <cstring>

namespace {
char big_root[100 << 20];
}

int main() {
    constexpr size_t kBlocks = 1'000'000;
    void *first = nullptr;
    void *previous = nullptr;
    for (size_t at = 0; at < kBlocks; ++at) {
        void *block = std::malloc(16 + at % 64);
        *static_cast<void **>(block) = nullptr;
        if (previous != nullptr) {
            *static_cast<void **>(previous) = block;
        } else {
            first = block;
        }
        previous = block;
    }
    std::memset(big_root, 0x11, sizeof big_root);
    std::memcpy(big_root + 64, &first, sizeof first);
    return 0;
}
