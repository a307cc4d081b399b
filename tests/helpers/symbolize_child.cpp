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
//                copy (a memfd mapped while the session lasts), and whether a copy was kept on
//                disk (its cache folder a fresh one)
//   kept         the same places from four sessions in turn, each told how it read the debug
//                file: inflated into a new kept copy, that copy read as it is, a kept copy cut
//                short, then one that others may write, each left unread and replaced
//   prune        keeping a copy removes the kept copies no report has read for 30 days and the
//                files makers left unfinished a day ago, nothing else; reading a copy marks it read
//   home         without XDG_CACHE_HOME: a copy kept under the home's .cache, in folders only
//                its user may enter; none made in a home of another user's
// Exit status 0 when the mode's condition holds, else 1 (in closed-fds, 10 + the descriptor).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "stacks/symbols.hpp"
#include "support/options.hpp"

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

// A fresh folder for the session's kept copies, named as the cache's home; the kept copies' own
// folder beneath it.
std::string fresh_cache_home() {
    char home[] = "/tmp/qv-kept-XXXXXX";
    if (mkdtemp(home) == nullptr) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    setenv("XDG_CACHE_HOME", home, 1);
    return home;
}

// Removes the files named and the cache folders under `home`, then `home` itself.
void remove_cache_home(const std::string &home, std::initializer_list<std::string> files) {
    for (const std::string &file : files) {
        unlink(file.c_str());
    }
    for (const char *step : {"/qv/debug", "/qv", "/.cache/qv/debug", "/.cache/qv", "/.cache", ""}) {
        rmdir((home + step).c_str());
    }
}

// How a session read the compressed debug file, told from what it has mapped: "in memory" (a
// memfd), "from the folder" (a file in `folder`, its inode in `inode`), or "as it is".
const char *how_read(const std::string &folder, unsigned long *inode = nullptr) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const char *how = "as it is";
    while (std::getline(maps, line)) {
        if (line.find("memfd:qv-debuginfo") != std::string::npos) {
            how = "in memory";
        } else if (line.find(folder + "/") != std::string::npos) {
            if (inode != nullptr) {
                std::sscanf(line.c_str(), "%*s %*s %*s %*s %lu", inode);
            }
            return "from the folder";
        }
    }
    return how;
}

// The one file in `folder` (empty when there is none or more than one), and its size and mode.
std::string only_file(const std::string &folder, struct stat *status) {
    std::string found;
    int count = 0;
    if (DIR *listing = opendir(folder.c_str()); listing != nullptr) {
        while (const dirent *entry = readdir(listing)) {
            if (entry->d_name[0] != '.') {
                found = folder + "/" + entry->d_name;
                ++count;
            }
        }
        closedir(listing);
    }
    if (count != 1 || stat(found.c_str(), status) != 0) {
        return "";
    }
    return found;
}

// One session naming the inlined frame; says how it read the debug file, and whether that was the
// file of inode `*inode`, which it then holds the read file's inode.
void name_compressed(const char *step, const std::string &folder, unsigned long *inode = nullptr) {
    Symbolizer symbolizer;
    symbolizer.describe(qv_test_compressed_outer(), print_place, nullptr);
    unsigned long read = 0;
    const char *how = how_read(folder, &read);
    const char *which = "";
    if (inode != nullptr && std::strcmp(how, "from the folder") == 0) {
        which = read == *inode ? ", the same file" : ", a new file";
        *inode = read;
    }
    std::printf("%s: read %s%s\n", step, how, which);
}

int compressed() {
    std::string home = fresh_cache_home();
    std::string folder = home + "/qv/debug";
    {
        Symbolizer symbolizer;
        symbolizer.describe(qv_test_compressed_outer(), print_place, nullptr);
        const char *how = how_read(folder);
        std::printf("%s\n", std::strcmp(how, "in memory") == 0 ? "read through the inflated copy"
                            : std::strcmp(how, "from the folder") == 0
                                ? "read through the kept copy"
                                : "read as it is");
    }
    struct stat status {};
    std::string kept = only_file(folder, &status);
    std::printf("%s\n", kept.empty() ? "kept nothing" : "kept a copy");
    remove_cache_home(home, {kept});
    return 0;
}

// Makes `path` an empty file last changed `days` ago.
void old_file(const std::string &path, int days) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(2);
    }
    close(fd);
    struct timespec when[2] = {{time(nullptr) - days * 86400L, 0},
                               {time(nullptr) - days * 86400L, 0}};
    utimensat(AT_FDCWD, path.c_str(), when, 0);
}

bool exists(const std::string &path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

int prune() {
    std::string home = fresh_cache_home();
    std::string folder = home + "/qv/debug";
    mkdir((home + "/qv").c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    const std::string unread = folder + "/0123abcd-1-1.000000000.debug";
    const std::string recent = folder + "/4567cdef-1-1.000000000.debug";
    const std::string unfinished = folder + "/.89abcdef-1-1.000000000.debug.4242";
    const std::string other = folder + "/notes.txt";
    old_file(unread, 40);
    old_file(recent, 10);
    old_file(unfinished, 2);
    old_file(other, 40);
    name_compressed("keeping", folder);
    std::printf("unread for 40 days: %s\n", exists(unread) ? "kept" : "removed");
    std::printf("read 10 days ago: %s\n", exists(recent) ? "kept" : "removed");
    std::printf("left unfinished 2 days ago: %s\n", exists(unfinished) ? "kept" : "removed");
    std::printf("not a copy: %s\n", exists(other) ? "kept" : "removed");

    struct stat status {};
    std::string copy;
    if (DIR *listing = opendir(folder.c_str()); listing != nullptr) {
        while (const dirent *entry = readdir(listing)) {
            std::string name = entry->d_name;
            if (name[0] != '.' && name != "notes.txt" && name.rfind("4567cdef", 0) != 0) {
                copy = folder + "/" + name;
            }
        }
        closedir(listing);
    }
    const time_t read_before = time(nullptr) - 60;
    struct timespec when[2] = {{time(nullptr) - 10 * 86400L, 0}, {time(nullptr) - 10 * 86400L, 0}};
    utimensat(AT_FDCWD, copy.c_str(), when, 0);
    name_compressed("reading", folder);
    bool marked = stat(copy.c_str(), &status) == 0 && status.st_mtim.tv_sec >= read_before;
    std::printf("the copy read: %s\n", marked ? "marked read" : "not marked");

    remove_cache_home(home, {copy, recent, other, unread, unfinished}); // those two, if kept
    return 0;
}

int home() {
    unsetenv("XDG_CACHE_HOME");
    std::string own = fresh_cache_home();
    unsetenv("XDG_CACHE_HOME");
    setenv("HOME", own.c_str(), 1);
    std::string folder = own + "/.cache/qv/debug";
    name_compressed("own home", folder);
    struct stat status {};
    std::string copy = only_file(folder, &status);
    struct stat cache {};
    bool closed = stat((own + "/.cache").c_str(), &cache) == 0 && (cache.st_mode & 0777) == 0700;
    std::printf("%s\n", !copy.empty() && closed ? "kept under the home's .cache"
                                                : "not kept under the home's .cache");
    remove_cache_home(own, {copy});

    // As root, a home given to another user; otherwise the root folder, which is root's.
    std::string other = geteuid() == 0 ? fresh_cache_home() : "/";
    unsetenv("XDG_CACHE_HOME");
    if (geteuid() == 0 && chown(other.c_str(), 65534, 65534) != 0) {
        std::perror("chown");
        return 2;
    }
    setenv("HOME", other.c_str(), 1);
    name_compressed("another's home", other + "/.cache/qv/debug");
    bool made = stat((other + "/.cache").c_str(), &cache) == 0;
    std::printf("%s\n", made ? "made a folder in another's home" : "nothing made there");
    if (geteuid() == 0) {
        remove_cache_home(other, {});
    }
    return 0;
}

int kept() {
    std::string home = fresh_cache_home();
    std::string folder = home + "/qv/debug";
    struct stat status {};
    unsigned long inode = 0;
    name_compressed("first", folder, &inode);
    std::string copy = only_file(folder, &status);
    if (copy.empty() || (status.st_mode & 0777) != 0600) {
        std::printf("no copy kept\n");
        return 1;
    }
    off_t whole = status.st_size;
    name_compressed("second", folder, &inode);

    if (truncate(copy.c_str(), whole / 2) != 0) {
        std::perror("truncate");
        return 2;
    }
    name_compressed("cut short", folder, &inode);
    bool replaced = only_file(folder, &status) == copy && status.st_size == whole;

    chmod(copy.c_str(), 0666);
    name_compressed("writable by others", folder, &inode);
    replaced = replaced && only_file(folder, &status) == copy && (status.st_mode & 0777) == 0600;
    std::printf("%s\n", replaced ? "each bad copy replaced" : "a bad copy stayed");
    remove_cache_home(home, {copy});
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // The settings, as the manager's first use reads them: this program uses the symboliser alone.
    qv::detail::read_options();
    struct Mode {
        const char *name;
        int (*run)();
    };
    static constexpr Mode kModes[] = {
        {"local-only", local_only}, {"closed-fds", closed_fds},
        {"print", print},           {"debuglink", debuglink},
        {"compressed", compressed}, {"kept", kept},
        {"prune", prune},           {"home", home},
    };
    const char *mode = argc > 1 ? argv[1] : "";
    for (const Mode &known : kModes) {
        if (std::strcmp(mode, known.name) == 0) {
            return known.run();
        }
    }
    std::fprintf(stderr,
                 "usage: %s local-only|closed-fds|print|debuglink|compressed|kept|prune|home\n",
                 argv[0]);
    return 2;
}
