// A report with call stacks made while another thread is inside dlopen of a library whose
// constructor allocates (malloc is qv's here, linked in): the loader's lock is held by that
// thread while it waits for the manager, so a report that symbolises under the manager's lock
// would wait for the loader for good. Usage: report_against_dlopen LIBRARY; prints "report done"
// and exits 0 when the report completes. Run with QV_STACKS set.
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "qv_memory_debug.h"

namespace scenario {

// A block whose stack holds a C++ frame, which the report names through the demangler.
[[gnu::noinline]] void *keep_block() {
    void *block = std::malloc(24); // NOLINT(cppcoreguidelines-no-malloc)
    asm volatile("" ::: "memory");
    return block;
}

} // namespace scenario

int main(int argc, char **argv) {
    if (argc < 2) {
        return 2;
    }
    void *kept = scenario::keep_block();
    int signal[2];
    if (pipe(signal) != 0) {
        return 2;
    }
    setenv("TEST_PIPE_FD", std::to_string(signal[1]).c_str(), 1);
    void *library = nullptr;
    std::thread loader([&] { library = dlopen(argv[1], RTLD_NOW); });
    char byte = 0;
    if (read(signal[0], &byte, 1) != 1) { // the loader is inside the constructor now
        return 2;
    }
    // The first line waits until the constructor has asked for its block.
    bool reported = qv_memory_report(
        [](const char *) {
            static bool waited = false;
            if (!waited) {
                waited = true;
                usleep(400000);
            }
            return true;
        },
        0);
    loader.join();
    std::printf("report %s, library %s\n", reported ? "done" : "refused",
                library != nullptr ? "loaded" : "not loaded");
    if (library != nullptr) {
        dlclose(library);
    }
    std::free(kept); // NOLINT(cppcoreguidelines-no-malloc)
    return 0;
}
