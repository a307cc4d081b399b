// QV_STACKS as the manager's first use reads it, in a process of its own per value (see
// tests/CMakeLists.txt): QV_TEST_DEPTH names the depth a block must then record, and
// QV_TEST_SET_FIRST, where given, is set with qv_memory_set_stacks before the first use. With
// QV_TEST_THROW it then throws and catches once, for the unwinder that the throw is bound to.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "qv_memory.h"
#include "qv_memory_debug.h"

namespace {

// Far deeper than any depth that can be recorded.
[[gnu::noinline]] void *allocate_deep(int levels) {
    void *block = levels == 0 ? QV_MALLOC(8) : allocate_deep(levels - 1);
    __asm__ volatile("" ::: "memory");
    return block;
}

} // namespace

int main() {
    if (const char *first = std::getenv("QV_TEST_SET_FIRST"); first != nullptr) {
        qv_memory_set_stacks(std::atoi(first));
    }
    void *block = allocate_deep(40);
    void *frames[64];
    int32_t depth = qv_memory_stack(static_cast<const QvMemoryEntry *>(block) - 1, frames, 64);
    QV_FREE(block);
    if (std::getenv("QV_TEST_THROW") != nullptr) {
        try {
            throw std::runtime_error("caught at once");
        } catch (const std::runtime_error &) {
        }
    }
    int expected = std::atoi(std::getenv("QV_TEST_DEPTH"));
    if (depth != expected) {
        // Said as well as returned: a test judged by its output must fail on it too.
        std::fprintf(stderr, "wrong depth: %d frames recorded, %d expected\n", depth, expected);
        return 1;
    }
    return 0;
}
