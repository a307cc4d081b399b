// The table of QV_* settings (see options.hpp): each row names its variable, how its text is
// read and where the value goes. Messages are formatted into a local buffer and written with one
// system call, so that reading the settings allocates nothing and takes no stdio lock: the first
// use of a replaced malloc runs it.
#include "support/options.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/auxv.h>
#include <unistd.h>

namespace {

using qv::detail::LeakMode;
using qv::detail::Options;

constinit Options settings{};
constinit std::atomic<bool> settings_read{false};

void say(const char *name, const char *value, const char *what) {
    char line[512];
    int length = std::snprintf(line, sizeof line, "qv: %s=%s is not %s\n", name, value, what);
    if (length > 0) {
        size_t size = static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length)
                                                                : sizeof line - 1;
        ssize_t written = write(STDERR_FILENO, line, size);
        static_cast<void>(written); // a message that cannot be written changes nothing
    }
}

// A whole decimal number, sign allowed; false for anything else.
bool whole_number(const char *text, long *value) {
    char *end = nullptr;
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE) {
        return false;
    }
    *value = parsed;
    return true;
}

bool read_mode(const char *name, const char *value) {
    if (std::strcmp(value, "off") == 0) {
        settings.leaks = LeakMode::off;
    } else if (std::strcmp(value, "report") == 0) {
        settings.leaks = LeakMode::report;
    } else if (std::strcmp(value, "fail") == 0) {
        settings.leaks = LeakMode::fail;
    } else {
        say(name, value, "report, fail or off; leaks are not checked");
        return false;
    }
    return true;
}

bool read_switch(const char *name, const char *value, bool *out) {
    if (std::strcmp(value, "1") == 0 || std::strcmp(value, "on") == 0) {
        *out = true;
    } else if (std::strcmp(value, "0") == 0 || std::strcmp(value, "off") == 0) {
        *out = false;
    } else {
        say(name, value, "0, 1, off or on");
        return false;
    }
    return true;
}

bool read_depth(const char *name, const char *value) {
    long depth = 0;
    if (!whole_number(value, &depth)) {
        say(name, value, "a number of frames");
        return false;
    }
    settings.stacks =
        static_cast<int32_t>(depth < 0                             ? 0
                             : depth > qv::detail::kMaxStackFrames ? qv::detail::kMaxStackFrames
                                                                   : depth);
    return true;
}

bool read_exit_code(const char *name, const char *value) {
    long code = 0;
    if (!whole_number(value, &code) || code < 1 || code > 255) {
        say(name, value, "an exit status from 1 to 255");
        return false;
    }
    settings.leaks_exit_code = static_cast<int32_t>(code);
    return true;
}

enum class Kind { mode, flag, depth, exit_code, text };

struct Row {
    const char *name;
    Kind kind;
    bool *flag;        // for Kind::flag
    const char **text; // for Kind::text
};

const Row kRows[] = {
    {"QV_LEAKS", Kind::mode, nullptr, nullptr},
    {"QV_LEAKS_IGNORE", Kind::text, nullptr, &settings.leaks_ignore},
    {"QV_LEAKS_REACHABLE", Kind::flag, &settings.leaks_reachable, nullptr},
    {"QV_LEAKS_CHILDREN", Kind::flag, &settings.leaks_children, nullptr},
    {"QV_LEAKS_EXITCODE", Kind::exit_code, nullptr, nullptr},
    {"QV_LEAKS_OUTPUT", Kind::text, nullptr, &settings.leaks_output},
    {"QV_STACKS", Kind::depth, nullptr, nullptr},
    {"QV_FILL", Kind::flag, &settings.fill, nullptr},
    {"QV_PROFILE", Kind::text, nullptr, &settings.profile},
    {"QV_DEBUG_CACHE", Kind::flag, &settings.debug_cache, nullptr},
};

void read_row(const Row &row) {
    const char *value = std::getenv(row.name);
    if (value == nullptr || value[0] == '\0') {
        return; // unset and empty both mean the default
    }
    switch (row.kind) {
    case Kind::mode:
        read_mode(row.name, value);
        break;
    case Kind::flag:
        read_switch(row.name, value, row.flag);
        break;
    case Kind::depth:
        read_depth(row.name, value);
        break;
    case Kind::exit_code:
        read_exit_code(row.name, value);
        break;
    case Kind::text:
        *row.text = value;
        break;
    }
}

} // namespace

namespace qv::detail {

const Options &options() {
    return settings;
}

void read_options() {
    if (settings_read.exchange(true)) {
        return;
    }
    // Secure execution: the environment is the caller's, not the program's owner's.
    if (getauxval(AT_SECURE) != 0) {
        return;
    }
    for (const Row &row : kRows) {
        read_row(row);
    }
}

} // namespace qv::detail
