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

} // namespace qv::detail
