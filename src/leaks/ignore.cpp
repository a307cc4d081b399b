// What a leak report leaves out: the blocks a QV_LEAKS_IGNORE list names, and at exit the C
// library's own blocks (the standard streams' buffers, and the blocks whose stacks show that the
// C library made them for itself). Pure functions of what they are given; the stack test
// symbolises, so it is never called under the manager lock.
#include "leaks/ignore.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "stacks/capture.hpp"

namespace {

using qv::detail::FramePlace;
using qv::detail::kMaxStackDepth;
using qv::detail::Symbolizer;

bool starts_with(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Copies as much of `text` as fits, always terminated.
void copy_cut(char *out, size_t size, const char *text) {
    size_t length = strnlen(text, size - 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
}

// Whether `text` holds the `size` bytes at `part`.
bool contains(const char *text, const char *part, size_t size) {
    return text != nullptr && memmem(text, std::strlen(text), part, size) != nullptr;
}

// The C library and its loader.
bool c_library(const char *module) {
    return starts_with(module, "libc.so") || starts_with(module, "ld-linux");
}

// They, and the runtimes that start a program with them.
bool system_runtime(const char *module) {
    return c_library(module) || starts_with(module, "libstdc++.so") ||
           starts_with(module, "libgcc_s.so");
}

// The C library's functions go by several names (printf, _IO_printf, __GI__IO_printf, ...): the
// plain one is what is left once the internal prefixes are taken off.
const char *plain_name(const char *symbol) {
    for (;;) {
        if (starts_with(symbol, "__GI_")) {
            symbol += 5;
        } else if (starts_with(symbol, "_IO_")) {
            symbol += 4;
        } else if (starts_with(symbol, "__libc_")) {
            symbol += 7;
        } else if (symbol[0] == '_') {
            symbol += 1;
        } else {
            return symbol;
        }
    }
}

// The built-in ignore list: functions of the C library whose allocations it keeps for itself
// until the process ends (a stream's buffer, locale and time zone data, loaded modules, name
// service and message catalogue state, thread resources, exit handlers).
constexpr const char *kKeptUntilExit[] = {
    "printf",
    "fprintf",
    "dprintf",
    "vprintf",
    "vfprintf",
    "vdprintf",
    "puts",
    "fputs",
    "putc",
    "fputc",
    "putchar",
    "fwrite",
    "fflush",
    "fgets",
    "fgetc",
    "getc",
    "getchar",
    "fread",
    "scanf",
    "fscanf",
    "vscanf",
    "vfscanf",
    "ungetc",
    "perror",
    "fwprintf",
    "wprintf",
    "fputws",
    "setlocale",
    "tzset",
    "localtime",
    "localtime_r",
    "mktime",
    "timelocal",
    "strftime",
    "ctime",
    "ctime_r",
    "dlopen",
    "dlopen_mode",
    "dlmopen",
    "dlsym",
    "dlvsym",
    "dladdr",
    "dladdr1",
    "dlerror",
    "getpwnam",
    "getpwuid",
    "getpwnam_r",
    "getpwuid_r",
    "getgrnam",
    "getgrgid",
    "getgrnam_r",
    "getgrgid_r",
    "getgrouplist",
    "initgroups",
    "gethostbyname",
    "gethostbyname_r",
    "gethostbyaddr",
    "getservbyname",
    "getprotobyname",
    "bindtextdomain",
    "bind_textdomain_codeset",
    "textdomain",
    "gettext",
    "dgettext",
    "dcgettext",
    "ngettext",
    "nl_langinfo",
    "strerror",
    "strsignal",
    "pthread_create",
    "pthread_create_2_1",
    "atexit",
    "on_exit",
    "at_quick_exit",
    "cxa_atexit",
    "cxa_thread_atexit_impl",
    "start_main",
    "start_main_impl",
    "start_call_main",
    "exit",
};

// Where every stack begins: the process's and each thread's first frames.
constexpr const char *kStackBottoms[] = {"start",  "start_thread",  "clone",
                                         "clone3", "dl_start_user", "dl_start"};

// A symbol's version (printf@@GLIBC_2.2.5) is no part of its name.
bool named_in(const char *symbol, const char *const *names, size_t count) {
    const char *plain = plain_name(symbol);
    size_t length = std::strcspn(plain, "@");
    return std::any_of(names, names + count, [plain, length](const char *name) {
        return std::strlen(name) == length && std::strncmp(plain, name, length) == 0;
    });
}

struct FirstPlace {
    char module[256];
    char symbol[256];
};

bool keep_first_place(const FramePlace &place, void *user_data) {
    auto *first = static_cast<FirstPlace *>(user_data);
    copy_cut(first->module, sizeof first->module, place.module);
    copy_cut(first->symbol, sizeof first->symbol,
             std::strcmp(place.symbol, "??") != 0 ? place.symbol : place.function);
    return false; // the first place carries the frame's module and symbol
}

// Whether one of the texts of a QV_LEAKS_IGNORE list is part of `text`.
bool list_names(const char *list, const char *text) {
    if (list == nullptr || text == nullptr) {
        return false;
    }
    for (const char *item = list; *item != '\0';) {
        const char *comma = std::strchr(item, ',');
        const char *stop = comma != nullptr ? comma : item + std::strlen(item);
        const char *from = item;
        while (from < stop && *from == ' ') {
            ++from;
        }
        const char *to = stop;
        while (to > from && to[-1] == ' ') {
            --to;
        }
        auto size = static_cast<size_t>(to - from);
        if (size > 0 && contains(text, from, size)) {
            return true;
        }
        item = comma != nullptr ? comma + 1 : stop;
    }
    return false;
}

struct FrameMatch {
    const char *list;
    bool found;
};

bool match_place(const FramePlace &place, void *user_data) {
    auto *match = static_cast<FrameMatch *>(user_data);
    match->found =
        std::strcmp(place.function, "??") != 0 && list_names(match->list, place.function);
    return !match->found;
}

} // namespace

namespace qv::detail {

bool ignored_by(const char *list, const char *file, const char *func) {
    return list_names(list, file) || list_names(list, func);
}

bool frames_ignored_by(const char *list, Symbolizer &symbolizer, void *const *frames,
                       int32_t depth) {
    if (list == nullptr) {
        return false;
    }
    FrameMatch match{list, false};
    for (int32_t i = 0; i < depth && !match.found; ++i) {
        symbolizer.describe(frames[i], match_place, &match);
    }
    return match.found;
}

bool standard_stream_buffer(const QvMemoryEntry &entry) {
    const auto *data = reinterpret_cast<const char *>(entry.data);
    if (data == nullptr) {
        return false;
    }
    FILE *const streams[] = {stdin, stdout, stderr};
    return std::any_of(std::begin(streams), std::end(streams),
                       [data](FILE *stream) { return stream->_IO_buf_base == data; });
}

bool c_library_stack(Symbolizer &symbolizer, void *const *frames, int32_t depth) {
    depth = std::min(depth, kMaxStackDepth);
    FirstPlace places[kMaxStackDepth];
    for (int32_t i = 0; i < depth; ++i) {
        symbolizer.describe(frames[i], keep_first_place, &places[i]);
    }
    // Entered from a listed function: the last of the leading frames in the C library or its
    // loader, whoever called it (the program, or a runtime such as the C++ one).
    int32_t i = 0;
    while (i < depth && c_library(places[i].module)) {
        ++i;
    }
    if (i > 0 && i < depth &&
        named_in(places[i - 1].symbol, kKeptUntilExit, std::size(kKeptUntilExit))) {
        return true;
    }
    // Never left the system's runtimes: down to where the thread began, when the walk ended
    // before the depth it was allowed or at a frame known to begin a thread.
    while (i < depth && system_runtime(places[i].module)) {
        ++i;
    }
    return depth > 0 && i == depth &&
           (depth < stack_depth() ||
            named_in(places[depth - 1].symbol, kStackBottoms, std::size(kStackBottoms)));
}

} // namespace qv::detail
