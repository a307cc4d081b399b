// What a leak report leaves out: the blocks a QV_LEAKS_IGNORE list names by their site or by a
// function of their recorded frames. The C library's own blocks need no list: what it keeps until
// exit, it points to, so the reachability check finds them still reachable. Pure functions of what
// they are given; the frame test symbolises, so it is never called under the manager lock.
#include "leaks/ignore.hpp"

#include <cstring>

namespace {

using qv::detail::FramePlace;
using qv::detail::Symbolizer;

// Whether `text` holds the `size` bytes at `part`.
bool contains(const char *text, const char *part, size_t size) {
    return text != nullptr && memmem(text, std::strlen(text), part, size) != nullptr;
}

constexpr const char *kProgram = "program:";
constexpr const char *kModule = "module:";

bool has_prefix(const char *from, const char *to, const char *prefix) {
    size_t size = std::strlen(prefix);
    return static_cast<size_t>(to - from) >= size && std::strncmp(from, prefix, size) == 0;
}

// Whether a shell pattern (`*` any run of characters, `?` any one, everything else itself)
// matches all of `text`. Written out rather than fnmatch(3), which may allocate, because the gate
// asks while the program's first constructors run.
bool glob_matches(const char *pattern, const char *pattern_end, const char *text) {
    const char *star = nullptr;
    const char *resume = nullptr;
    while (*text != '\0') {
        if (pattern < pattern_end && (*pattern == '?' || *pattern == *text)) {
            ++pattern;
            ++text;
        } else if (pattern < pattern_end && *pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (star != nullptr) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (pattern < pattern_end && *pattern == '*') {
        ++pattern;
    }
    return pattern == pattern_end;
}

// Calls `item` with each text of a comma-separated list, spaces around it trimmed and empty ones
// skipped, until it answers true; whether one did.
template <class Item>
bool any_item(const char *list, Item item) {
    if (list == nullptr) {
        return false;
    }
    for (const char *at = list; *at != '\0';) {
        const char *comma = std::strchr(at, ',');
        const char *stop = comma != nullptr ? comma : at + std::strlen(at);
        const char *from = at;
        while (from < stop && *from == ' ') {
            ++from;
        }
        const char *to = stop;
        while (to > from && to[-1] == ' ') {
            --to;
        }
        if (to > from && item(from, to)) {
            return true;
        }
        at = comma != nullptr ? comma + 1 : stop;
    }
    return false;
}

// Whether one of the plain texts of a QV_LEAKS_IGNORE list (not a program: or module: one) is
// part of `text`.
bool list_names(const char *list, const char *text) {
    if (text == nullptr) {
        return false;
    }
    return any_item(list, [&](const char *from, const char *to) {
        return !has_prefix(from, to, kProgram) && !has_prefix(from, to, kModule) &&
               contains(text, from, static_cast<size_t>(to - from));
    });
}

// Whether a module: text of the list names `module`: its file name, or that name with a version
// behind it (module:libfoo.so names libfoo.so.1).
bool list_names_module(const char *list, const char *module) {
    return any_item(list, [&](const char *from, const char *to) {
        if (!has_prefix(from, to, kModule)) {
            return false;
        }
        from += std::strlen(kModule);
        auto size = static_cast<size_t>(to - from);
        return size > 0 && std::strncmp(module, from, size) == 0 &&
               (module[size] == '\0' || module[size] == '.');
    });
}

// Whether one of the patterns from..to (past `prefix`, each a program: text when the prefix is
// given) matches one of the program's names.
bool names_program(const char *list, const char *prefix, const char *const *names, int count) {
    return any_item(list, [&](const char *from, const char *to) {
        if (prefix != nullptr) {
            if (!has_prefix(from, to, prefix)) {
                return false;
            }
            from += std::strlen(prefix);
        }
        for (int i = 0; i < count; ++i) {
            if (names[i] != nullptr && names[i][0] != '\0' && glob_matches(from, to, names[i])) {
                return true;
            }
        }
        return false;
    });
}

struct FrameMatch {
    const char *list;
    bool found;
};

bool match_place(const FramePlace &place, void *user_data) {
    auto *match = static_cast<FrameMatch *>(user_data);
    match->found =
        (std::strcmp(place.function, "??") != 0 && list_names(match->list, place.function)) ||
        list_names_module(match->list, place.module);
    return !match->found;
}

} // namespace

namespace qv::detail {

bool ignored_by(const char *list, const char *file, const char *func) {
    return list_names(list, file) || list_names(list, func);
}

bool program_left_alone(const char *ignore, const char *only, const char *const *names, int count) {
    if (names_program(ignore, kProgram, names, count)) {
        return true;
    }
    bool any_only = any_item(only, [](const char *, const char *) { return true; });
    return any_only && !names_program(only, nullptr, names, count);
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

} // namespace qv::detail
