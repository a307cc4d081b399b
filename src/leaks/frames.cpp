// The frame lines of a report: one line per place of a recorded stack, below the line of its
// group, with the frames that only repeat the group's call site or lie in qv's own inline code
// left out. Called by the report only, never under the manager lock (symbolising reads debug
// information through libdw).
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "leaks/report.hpp"
#include "leaks/wording.hpp"
#include "stacks/symbols.hpp"

namespace {

using qv::detail::FramePlace;

bool starts_with(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A place is the call site itself when it is the function that the site records (a C++ site
// records the whole signature, in which the name stands before its parameters or at its end), or
// the site's own file and line.
struct Site {
    const char *file;
    const char *func;
    int32_t line;
};

bool is_site(const FramePlace &place, const Site &site) {
    if (site.func != nullptr && std::strcmp(place.function, "??") != 0) {
        size_t length = std::strlen(place.function);
        for (const char *found = std::strstr(site.func, place.function); found != nullptr;
             found = std::strstr(found + 1, place.function)) {
            bool starts = found == site.func || found[-1] == ' ' || found[-1] == '*' ||
                          found[-1] == '&' || found[-1] == ':';
            bool ends = found[length] == '\0' || found[length] == '(';
            if (starts && ends) {
                return true;
            }
        }
    }
    if (site.file != nullptr) {
        char where[1024];
        std::snprintf(where, sizeof where, "%s:%d", site.file, site.line);
        return std::strcmp(where, place.where) == 0;
    }
    return false;
}

struct LineWalk {
    Site site;
    QvMemoryLineCallback line;
    qv::detail::PlaceSink places; // handed the places instead of their lines, when not null
    void *places_data;
    int32_t skip;  // places left out before any other rule: those the group's line named
    int32_t place; // places met so far
    int32_t number;
    bool first;
    bool below_main; // main has been shown: what follows only starts the process
    bool stopped;    // the callback answered false
    qv::detail::ReportLine text;
};

bool ends_with(const char *text, size_t length, const char *suffix) {
    size_t size = std::strlen(suffix);
    return length >= size && std::strncmp(text + length - size, suffix, size) == 0;
}

// Code of qv that is compiled into the caller's module rather than into qv's libraries, so that
// its frames are not told by address: its headers (the C++ faces, the hooks), which the compiler
// may leave out of line, and the replaced operator new and delete, an object of the program's
// own. A place there is qv's, as the library's own frames are.
bool in_qv_code(const char *where) {
    const char *colon = std::strrchr(where, ':');
    size_t length = colon != nullptr ? static_cast<size_t>(colon - where) : std::strlen(where);
    const char *name = where;
    for (const char *c = where; c < where + length; ++c) {
        if (*c == '/') {
            name = c + 1;
        }
    }
    size_t name_length = length - static_cast<size_t>(name - where);
    bool header = ends_with(name, name_length, ".h") || ends_with(name, name_length, ".hpp");
    const char *hooks = std::strstr(where, "hooks/");
    return (header && (starts_with(name, "qv_") || (hooks != nullptr && hooks < name))) ||
           (name_length == std::strlen("qv_new_delete.cpp") &&
            starts_with(name, "qv_new_delete.cpp"));
}

// The C library's frames below main that start the process, named as the symbol table names
// them; a program without a symbol for main still shows none of them.
bool starts_process(const char *function) {
    for (const char *name :
         {"__libc_start_call_main", "__libc_start_main_impl", "__libc_start_main", "_start"}) {
        size_t length = std::strlen(name);
        if (std::strncmp(function, name, length) == 0 &&
            (function[length] == '\0' || function[length] == '@')) {
            return true;
        }
    }
    return false;
}

bool emit_line(const FramePlace &place, void *user_data) {
    auto *walk = static_cast<LineWalk *>(user_data);
    if (walk->place++ < walk->skip) {
        return true;
    }
    if (walk->first && in_qv_code(place.where)) {
        return true;
    }
    bool first = walk->first;
    walk->first = false;
    if (first && is_site(place, walk->site)) {
        return true;
    }
    if (walk->below_main || starts_process(place.function)) {
        walk->below_main = true;
        return false;
    }
    walk->below_main = std::strcmp(place.function, "main") == 0;
    if (walk->places != nullptr) {
        walk->stopped = !walk->places(place, walk->places_data);
        return !walk->stopped;
    }
    qv::detail::frame_line(walk->text, walk->number++, place.function, place.where);
    walk->stopped = !walk->line(walk->text.finish());
    return !walk->stopped;
}

// The C and C++ runtimes and the loader, whose frames stand between a program's call and the
// allocation it asked for (strdup, std::thread's start, the loader's own lists).
bool in_runtime(const char *module) {
    for (const char *name : {"libc.so", "ld-linux", "libstdc++.so", "libgcc_s.so", "libm.so"}) {
        if (starts_with(module, name)) {
            return true;
        }
    }
    return false;
}

struct HeadSearch {
    qv::detail::HeadPlace *head;
    int32_t place;
    bool found;
};

bool find_head(const FramePlace &place, void *user_data) {
    auto *search = static_cast<HeadSearch *>(user_data);
    if (in_qv_code(place.where) || in_runtime(place.module) || starts_process(place.function)) {
        ++search->place;
        return true;
    }
    std::snprintf(search->head->function, sizeof search->head->function, "%s", place.function);
    std::snprintf(search->head->where, sizeof search->head->where, "%s", place.where);
    search->head->place = search->place;
    search->found = true;
    return false;
}

} // namespace

namespace qv::detail {

bool program_place(Symbolizer &symbolizer, void *const *frames, int32_t depth, HeadPlace *head) {
    HeadSearch search{head, 0, false};
    for (int32_t i = 0; i < depth && !search.found; ++i) {
        symbolizer.describe(frames[i], find_head, &search);
    }
    return search.found;
}

namespace {

bool walk_stack(Symbolizer &symbolizer, void *const *frames, int32_t depth, LineWalk &walk) {
    for (int32_t i = 0; i < depth && !walk.below_main; ++i) {
        symbolizer.describe(frames[i], emit_line, &walk);
        if (walk.stopped) {
            return false;
        }
    }
    return true;
}

} // namespace

bool stack_lines_after(Symbolizer &symbolizer, void *const *frames, int32_t depth,
                       int32_t head_place, QvMemoryLineCallback callback) {
    LineWalk walk{Site{nullptr, nullptr, 0},
                  callback,
                  nullptr,
                  nullptr,
                  head_place + 1,
                  0,
                  0,
                  false,
                  false,
                  false,
                  {}};
    return walk_stack(symbolizer, frames, depth, walk);
}

bool stack_lines(Symbolizer &symbolizer, void *const *frames, int32_t depth, const char *file,
                 const char *func, int32_t line, QvMemoryLineCallback callback) {
    LineWalk walk{
        Site{file, func, line}, callback, nullptr, nullptr, 0, 0, 0, true, false, false, {}};
    return walk_stack(symbolizer, frames, depth, walk);
}

bool stack_places(Symbolizer &symbolizer, void *const *frames, int32_t depth, const char *file,
                  const char *func, int32_t line, int32_t head_place, PlaceSink sink,
                  void *user_data) {
    bool after_head = head_place >= 0;
    LineWalk walk{after_head ? Site{nullptr, nullptr, 0} : Site{file, func, line},
                  nullptr,
                  sink,
                  user_data,
                  after_head ? head_place + 1 : 0,
                  0,
                  0,
                  !after_head,
                  false,
                  false,
                  {}};
    return walk_stack(symbolizer, frames, depth, walk);
}

} // namespace qv::detail
