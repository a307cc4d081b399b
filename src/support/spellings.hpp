// Private header of qv, not installed.
// How a signal and a duration are spelled in a setting and on the launcher's command line, read
// the same way by both (the launcher links nothing of qv, so this is header-only): a signal by its
// name, with or without "SIG" ("USR2", "SIGUSR2", "RTMIN+3"), and a duration as a whole number
// with its unit ("500ms", "30s", "5m", "1h"). Only signals a program can catch without changing
// what a fault or a stop means are named: not KILL, STOP, SEGV, BUS, ILL, FPE, TRAP, ABRT, SYS,
// CHLD, CONT, TSTP, TTIN or TTOU. No state, no locks, no allocation.
#ifndef QV_INTERNAL_SUPPORT_SPELLINGS_HPP
#define QV_INTERNAL_SUPPORT_SPELLINGS_HPP

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qv::detail {

struct SignalName {
    const char *name;
    int number;
};

inline constexpr SignalName kCheckSignals[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},     {"QUIT", SIGQUIT}, {"USR1", SIGUSR1},
    {"USR2", SIGUSR2}, {"PIPE", SIGPIPE},   {"ALRM", SIGALRM}, {"TERM", SIGTERM},
    {"URG", SIGURG},   {"XCPU", SIGXCPU},   {"XFSZ", SIGXFSZ}, {"VTALRM", SIGVTALRM},
    {"PROF", SIGPROF}, {"WINCH", SIGWINCH}, {"IO", SIGIO},     {"POLL", SIGPOLL},
    {"PWR", SIGPWR},
};

// A whole decimal number of at most nine digits; the characters after it in `*rest`.
inline bool read_digits(const char *text, int64_t *value, const char **rest) {
    int64_t number = 0;
    int digits = 0;
    while (text[digits] >= '0' && text[digits] <= '9') {
        if (++digits > 9) {
            return false;
        }
        number = number * 10 + (text[digits - 1] - '0');
    }
    *value = number;
    *rest = text + digits;
    return digits > 0;
}

// The signal a name stands for; 0 for a name that is none of the catchable ones.
inline int signal_of_name(const char *text) {
    if (text == nullptr) {
        return 0;
    }
    if (std::strncmp(text, "SIG", 3) == 0) {
        text += 3;
    }
    for (const SignalName &signal : kCheckSignals) {
        if (std::strcmp(text, signal.name) == 0) {
            return signal.number;
        }
    }
    // The real-time signals: RTMIN, RTMIN+N, RTMAX-N, RTMAX, within the range the C library has.
    bool from_min = std::strncmp(text, "RTMIN", 5) == 0;
    bool from_max = std::strncmp(text, "RTMAX", 5) == 0;
    if (!from_min && !from_max) {
        return 0;
    }
    const char *offset_text = text + 5;
    int64_t offset = 0;
    if (*offset_text != '\0') {
        const char *rest = nullptr;
        if (*offset_text != (from_min ? '+' : '-') ||
            !read_digits(offset_text + 1, &offset, &rest) || *rest != '\0') {
            return 0;
        }
    }
    int64_t number = from_min ? SIGRTMIN + offset : SIGRTMAX - offset;
    return number >= SIGRTMIN && number <= SIGRTMAX ? static_cast<int>(number) : 0;
}

// "SIGUSR2", "SIGRTMIN+3", as a person reads a signal; `size` of at least 16.
inline void name_of_signal(int number, char *out, size_t size) {
    for (const SignalName &signal : kCheckSignals) {
        if (signal.number == number) {
            std::snprintf(out, size, "SIG%s", signal.name);
            return;
        }
    }
    if (number >= SIGRTMIN && number <= SIGRTMAX) {
        std::snprintf(out, size, "SIGRTMIN+%d", number - SIGRTMIN);
        return;
    }
    std::snprintf(out, size, "signal %d", number);
}

// The longest duration a setting takes: a day.
inline constexpr int64_t kLongestMilliseconds = int64_t{24} * 60 * 60 * 1000;

// A duration in milliseconds: a whole number followed by ms, s, m or h, more than nothing and at
// most a day; false for anything else.
inline bool milliseconds_of(const char *text, int64_t *milliseconds) {
    if (text == nullptr) {
        return false;
    }
    int64_t number = 0;
    const char *unit = nullptr;
    if (!read_digits(text, &number, &unit)) {
        return false;
    }
    int64_t scale = 0;
    if (std::strcmp(unit, "ms") == 0) {
        scale = 1;
    } else if (std::strcmp(unit, "s") == 0) {
        scale = 1000;
    } else if (std::strcmp(unit, "m") == 0) {
        scale = int64_t{60} * 1000;
    } else if (std::strcmp(unit, "h") == 0) {
        scale = int64_t{60} * 60 * 1000;
    } else {
        return false;
    }
    int64_t value = number * scale; // nine digits times an hour fits in 64 bits
    if (value <= 0 || value > kLongestMilliseconds) {
        return false;
    }
    *milliseconds = value;
    return true;
}

} // namespace qv::detail

#endif
