// What the exit gate tests run in a child process: one scenario per argument, each ending with a
// normal exit (a return from main), with the environment the test gives it.
//   leaks   three blocks at src/parse.c:12 and one at a.c:9 stay live; a line on stdout, unflushed
//   none    every block is released
//   statics the only live blocks at the end of main are released by destructors of statics, one
//           constructed before the manager's first use and one after
//   fill    prints whether a new block's bytes are 0xCD
#include <cstdio>
#include <cstring>
#include <string_view>

#include "qv_memory.h"

namespace {

struct Holder {
    void *block = nullptr;
    ~Holder() { qv_memory_manager->free(block); }
};

Holder before_first_use;

void *allocate(size_t size, const char *file, const char *func, int32_t line) {
    return qv_memory_manager->malloc(size, file, func, line);
}

} // namespace

int main(int argc, char **argv) {
    std::string_view scenario = argc > 1 ? argv[1] : "";
    if (scenario == "leaks") {
        for (int i = 0; i < 3; ++i) {
            allocate(40, "src/parse.c", "parse", 12);
        }
        allocate(5, "a.c", "main", 9);
        std::fputs("written before exit", stdout);
        return 0;
    }
    if (scenario == "none") {
        qv_memory_manager->free(allocate(16, "a.c", "main", 1));
        return 0;
    }
    if (scenario == "statics") {
        before_first_use.block = allocate(8, "s.c", "early", 1);
        static Holder after_first_use;
        after_first_use.block = allocate(8, "s.c", "late", 2);
        return 0;
    }
    if (scenario == "fill") {
        constexpr size_t kSize = 32;
        auto *block = static_cast<unsigned char *>(allocate(kSize, "f.c", "fill", 1));
        unsigned char expected[kSize];
        std::memset(expected, 0xCD, kSize);
        std::puts(block != nullptr && std::memcmp(block, expected, kSize) == 0 ? "filled"
                                                                               : "not filled");
        qv_memory_manager->free(block);
        return 0;
    }
    std::fprintf(stderr, "unknown scenario\n");
    return 2;
}
