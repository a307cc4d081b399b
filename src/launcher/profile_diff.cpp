// Comparing two heap profiles (see profile_diff.hpp). A profile is named by the path given to
// --profile (with a check's number: `prof.3`) or by any of its files (`prof.3.txt`,
// `prof.3.svg`, `prof.3.lost.folded`); its live bytes per call stack are the sum of its lost and
// still reachable folded files (or, of a profile written before they were split, its leaked one).
// Each stack is printed innermost frame first, as a report prints frames.
#include "launcher/profile_diff.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <string_view>
#include <vector>

namespace qv::launcher {

namespace {

constexpr std::string_view kSuffixes[] = {
    ".txt",         ".svg",           ".lost.folded",        ".reachable.folded",
    ".peak.folded", ".leaked.folded", ".allocations.folded", ".temporary.folded",
};

std::string base_of(const std::string &name) {
    for (std::string_view suffix : kSuffixes) {
        if (name.size() > suffix.size() &&
            std::string_view(name).substr(name.size() - suffix.size()) == suffix) {
            return name.substr(0, name.size() - suffix.size());
        }
    }
    return name;
}

// Adds each line's value to its stack; false when the file cannot be opened. A line that does not
// end in a number is passed over.
bool read_folded(const std::string &path, std::map<std::string, int64_t> *live) {
    std::ifstream file(path);
    if (!file) {
        return false;
    }
    std::string line;
    while (std::getline(file, line)) {
        size_t space = line.rfind(' ');
        if (space == std::string::npos || space + 1 == line.size()) {
            continue;
        }
        int64_t value = 0;
        if (std::sscanf(line.c_str() + space + 1, "%" SCNd64, &value) != 1) {
            continue;
        }
        (*live)[line.substr(0, space)] += value;
    }
    return true;
}

bool read_profile(const std::string &name, std::map<std::string, int64_t> *live) {
    std::string base = base_of(name);
    bool lost = read_folded(base + ".lost.folded", live);
    bool reachable = read_folded(base + ".reachable.folded", live);
    if (lost || reachable) {
        return true;
    }
    if (read_folded(base + ".leaked.folded", live)) {
        return true;
    }
    std::fprintf(stderr, "qv: cannot read the profile %s (no %s.lost.folded)\n", name.c_str(),
                 base.c_str());
    return false;
}

int64_t total_of(const std::map<std::string, int64_t> &live) {
    int64_t total = 0;
    for (const auto &[stack, bytes] : live) {
        total += bytes;
    }
    return total;
}

// Built by appending: GCC 12 warns (-Wrestrict) of a prefix put in front of a temporary string.
std::string signed_bytes(int64_t bytes) {
    std::string text = bytes > 0 ? "+" : "";
    text += std::to_string(bytes);
    text += bytes == 1 || bytes == -1 ? " byte" : " bytes";
    return text;
}

} // namespace

int profile_diff(const std::string &before, const std::string &after) {
    std::map<std::string, int64_t> first;
    std::map<std::string, int64_t> second;
    if (!read_profile(before, &first) || !read_profile(after, &second)) {
        return 1;
    }
    struct Growth {
        const std::string *stack;
        int64_t from;
        int64_t to;
    };
    std::vector<Growth> grown;
    for (const auto &[stack, bytes] : second) {
        auto found = first.find(stack);
        int64_t from = found == first.end() ? 0 : found->second;
        if (bytes > from) {
            grown.push_back(Growth{&stack, from, bytes});
        }
    }
    std::sort(grown.begin(), grown.end(), [](const Growth &a, const Growth &b) {
        int64_t left = a.to - a.from;
        int64_t right = b.to - b.from;
        return left != right ? left > right : *a.stack < *b.stack;
    });
    int64_t from_total = total_of(first);
    int64_t to_total = total_of(second);
    std::printf("live bytes: %" PRId64 " in %s, %" PRId64 " in %s (%s)\n", from_total,
                base_of(before).c_str(), to_total, base_of(after).c_str(),
                signed_bytes(to_total - from_total).c_str());
    if (grown.empty()) {
        std::printf("no call stack grew\n");
    }
    size_t shown = std::min(grown.size(), kDiffStacks);
    for (size_t at = 0; at < shown; ++at) {
        const Growth &growth = grown[at];
        std::printf("%s (%" PRId64 " -> %" PRId64 ")\n",
                    signed_bytes(growth.to - growth.from).c_str(), growth.from, growth.to);
        std::vector<std::string_view> frames;
        std::string_view stack = *growth.stack;
        for (size_t start = 0;;) {
            size_t end = stack.find(';', start);
            frames.push_back(
                stack.substr(start, end == std::string_view::npos ? end : end - start));
            if (end == std::string_view::npos) {
                break;
            }
            start = end + 1;
        }
        for (size_t frame = 0; frame < frames.size(); ++frame) {
            std::string_view name = frames[frames.size() - 1 - frame];
            std::printf("    #%zu %.*s\n", frame, static_cast<int>(name.size()), name.data());
        }
    }
    if (grown.size() > shown) {
        std::printf("and %zu more call stacks that grew\n", grown.size() - shown);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace qv::launcher
