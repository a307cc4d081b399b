// Names frames in a process of its own, for what a test must see from outside (see
// tests/CMakeLists.txt). Modes, as the first argument:
//   local-only   names a frame of a module without debug information; the session may load no
//                debug information client (libdebuginfod, libcurl), whatever DEBUGINFOD_URLS says
//   closed-fds   with descriptors 0-2 closed, names frames of three modules; the session may
//                take none of those descriptors for its files, while it lasts or after
//   print        prints the places of a frame of this program and of a shared module
//   debuglink    prints the places of frames in two modules whose debug files their debug
//                links name
//   compressed   prints the places of an inlined frame of a module whose debug file has its
//                sections compressed, then whether the session reads it through its inflated
//                copy (a memfd mapped while the session lasts)
// Exit status 0 when the mode's condition holds, else 1 (in closed-fds, 10 + the descriptor).
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

#include "stacks/symbols.hpp"

extern "C" int qv_test_without_debug_info(int value);
extern "C" int qv_test_debuglink_crc(int value);
extern "C" int qv_test_debuglink_id(int value);
extern "C" void *qv_test_compressed_outer(void);

namespace {

using qv::detail::FramePlace;
using qv::detail::Symbolizer;

[[gnu::noinline]] void *frame_here() {
    return __builtin_return_address(0);
}

bool print_place(const FramePlace &place, void *) {
    std::printf("%s %s %s\n", place.function, place.where, place.module);
    return true;
}

bool ignore_place(const FramePlace &, void *) {
    return true;
}

void *inside(const void *function) {
    return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(function) + 4);
}

// The shared objects mapped into this process whose path holds `name`.
bool mapped(const char *name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(name) != std::string::npos) {
            std::printf("mapped: %s\n", line.c_str());
            return true;
        }
    }
    return false;
}

int local_only() {
    {
        Symbolizer symbolizer;
        symbolizer.describe(inside(reinterpret_cast<const void *>(&qv_test_without_debug_info)),
                            print_place, nullptr);
        symbolizer.describe(inside(reinterpret_cast<const void *>(&std::fopen)), print_place,
                            nullptr);
    }
    bool network = mapped("libdebuginfod") || mapped("libcurl");
    return network ? 1 : 0;
}

int closed_fds() {
    for (int fd = 0; fd <= 2; ++fd) {
        close(fd);
    }
    auto check = [] {
        for (int fd = 0; fd <= 2; ++fd) {
            if (fcntl(fd, F_GETFD) != -1) {
                return 10 + fd;
            }
        }
        return 0;
    };
    int status = 0;
    {
        Symbolizer symbolizer;
        void *frames[] = {frame_here(),
                          inside(reinterpret_cast<const void *>(&qv_test_without_debug_info)),
                          inside(reinterpret_cast<const void *>(&std::fopen))};
        for (void *frame : frames) {
            symbolizer.describe(frame, ignore_place, nullptr);
        }
        status = check();
    }
    return status != 0 ? status : check();
}

int print() {
    Symbolizer symbolizer;
    symbolizer.describe(frame_here(), print_place, nullptr);
    symbolizer.describe(inside(reinterpret_cast<const void *>(&qv_test_without_debug_info)),
                        print_place, nullptr);
    return 0;
}

int debuglink() {
    Symbolizer symbolizer;
    symbolizer.describe(inside(reinterpret_cast<const void *>(&qv_test_debuglink_crc)), print_place,
                        nullptr);
    symbolizer.describe(inside(reinterpret_cast<const void *>(&qv_test_debuglink_id)), print_place,
                        nullptr);
    return 0;
}

int compressed() {
    Symbolizer symbolizer;
    symbolizer.describe(qv_test_compressed_outer(), print_place, nullptr);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    bool copy = false;
    while (std::getline(maps, line)) {
        copy = copy || line.find("memfd:qv-debuginfo") != std::string::npos;
    }
    std::printf("%s\n", copy ? "read through the inflated copy" : "read as it is");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "local-only") == 0) {
        return local_only();
    }
    if (std::strcmp(mode, "closed-fds") == 0) {
        return closed_fds();
    }
    if (std::strcmp(mode, "print") == 0) {
        return print();
    }
    if (std::strcmp(mode, "debuglink") == 0) {
        return debuglink();
    }
    if (std::strcmp(mode, "compressed") == 0) {
        return compressed();
    }
    std::fprintf(stderr, "usage: %s local-only|closed-fds|print|debuglink|compressed\n", argv[0]);
    return 2;
}
