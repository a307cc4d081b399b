// The wording of the leak reports (see wording.hpp): every line the report, its frames and the
// exit gate write is composed here, from numbers and texts the callers hand in, on a caller's
// line buffer; nothing allocates and nothing takes a lock.
#include "leaks/wording.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "support/options.hpp"

namespace {

using qv::detail::Line;
using qv::detail::LineKind;

// "N bytes in M blocks", with which every amount of a report reads.
Line &amount(Line &line, int64_t bytes, int64_t blocks) {
    return line.number(bytes)
        .text(bytes == 1 ? " byte in " : " bytes in ")
        .number(blocks)
        .text(blocks == 1 ? " block" : " blocks");
}

const char *kind_text(LineKind kind) {
    switch (kind) {
    case LineKind::direct:
        return " directly lost";
    case LineKind::indirect:
        return " indirectly lost";
    case LineKind::reachable:
        return " still reachable";
    case LineKind::live:
        break;
    }
    return "";
}

} // namespace

namespace qv::detail {

Line &Line::text(const char *text) {
    return this->text(text, std::strlen(text));
}

Line &Line::text(const char *text, size_t length) {
    length = std::min(length, kSize - 1 - size_);
    std::memcpy(buffer_ + size_, text, length);
    size_ += length;
    return *this;
}

Line &Line::number(int64_t value) {
    char digits[24];
    size_t at = sizeof digits;
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        digits[--at] = '-';
    }
    return text(digits + at, sizeof digits - at);
}

const char *Line::finish() {
    buffer_[size_] = '\0';
    size_ = 0;
    return buffer_;
}

void line_prefix(Line &line) {
    line.text(kGatePrefix);
    if (options().leaks_verdicts != nullptr) {
        line.text(program_invocation_short_name).text("[").number(getpid()).text("]: ");
    }
}

const char *site_in_group_line(const char *line) {
    static constexpr const char *kLostAt = "lost at ";
    if (std::strncmp(line, " ", 1) == 0) {
        return nullptr; // a frame line
    }
    const char *found = std::strstr(line, kLostAt);
    return found != nullptr ? found + std::strlen(kLostAt) : nullptr;
}

void group_line(Line &line, LineKind kind, int64_t bytes, int64_t blocks, const char *file,
                const char *func, int32_t site_line) {
    amount(line, bytes, blocks)
        .text(kind_text(kind))
        .text(" at ")
        .text(file != nullptr ? file : "??")
        .text(":")
        .number(site_line);
    if (func != nullptr && std::strcmp(func, "??") != 0) {
        line.text(" [func=").text(func).text("]");
    }
}

void group_line_at_frame(Line &line, LineKind kind, int64_t bytes, int64_t blocks,
                         const char *function, const char *where) {
    amount(line, bytes, blocks).text(kind_text(kind)).text(" at ");
    if (std::strcmp(function, "??") != 0) {
        line.text(function).text(" ");
    }
    line.text(where);
}

void frame_line(Line &line, int32_t number, const char *function, const char *where) {
    line.text("    #").number(number).text(" ").text(function).text(" ").text(where);
}

void live_total_line(Line &line, int64_t bytes, int64_t blocks) {
    amount(line, bytes, blocks).text(" in all");
}

void lost_total_line(Line &line, int64_t direct_bytes, int64_t direct_blocks,
                     int64_t indirect_bytes, int64_t indirect_blocks, int64_t reachable_bytes,
                     int64_t reachable_blocks) {
    amount(line, direct_bytes + indirect_bytes, direct_blocks + indirect_blocks)
        .text(" lost in all (")
        .number(direct_bytes)
        .text(" directly, ")
        .number(indirect_bytes)
        .text(" indirectly); ");
    amount(line, reachable_bytes, reachable_blocks).text(" still reachable");
}

void new_total_part(Line &line, int64_t lost_bytes, int64_t lost_blocks, bool reachable,
                    int64_t reachable_bytes, int64_t reachable_blocks) {
    amount(line, lost_bytes, lost_blocks).text(" newly lost");
    if (reachable) {
        amount(line.text(", "), reachable_bytes, reachable_blocks).text(" newly reachable");
    }
    line.text("; ");
}

void check_heading_line(Line &line, int32_t number, const char *cause, int32_t pid,
                        double seconds) {
    // Milliseconds, written as seconds: the line takes no floating-point formatting of stdio's.
    auto milliseconds = static_cast<int64_t>(seconds * 1000.0);
    char fraction[4] = {static_cast<char>('0' + milliseconds / 100 % 10),
                        static_cast<char>('0' + milliseconds / 10 % 10),
                        static_cast<char>('0' + milliseconds % 10), '\0'};
    line.text("leak check ")
        .number(number)
        .text(" (")
        .text(cause)
        .text(") of process ")
        .number(pid)
        .text(" at ")
        .number(milliseconds / 1000)
        .text(".")
        .text(fraction)
        .text(" s: what no earlier check listed");
}

void check_signal_taken_line(Line &line, const char *signal) {
    line.text("the program handles ")
        .text(signal)
        .text(" itself and keeps its handler: no leak check on ")
        .text(signal)
        .text(" (choose another signal with --check-on or QV_LEAKS_SIGNAL)");
}

void check_profile_line(Line &line, int32_t number, const char *base, const char *refused) {
    line.text("profile ").number(number);
    if (refused == nullptr) {
        line.text(" written to ").text(base).text(".*");
    } else {
        line.text(": can't write ").text(base).text(".*: ").text(refused);
    }
}

void gate_not_checked_line(Line &line) {
    line.text("the live blocks could not be checked");
}

void gate_status_line(Line &line, int32_t status) {
    line.text("exit status ").number(status).text(" for lost memory");
}

void gate_status_line(Line &line, int32_t status, bool lost, bool misused) {
    if (!misused) {
        gate_status_line(line, status);
        return;
    }
    line.text("exit status ")
        .number(status)
        .text(lost ? " for lost memory and memory errors" : " for memory errors");
}

void gate_output_refused_line(Line &line, const char *pattern, const char *reason) {
    line.text(kGatePrefix)
        .text("QV_LEAKS_OUTPUT=")
        .text(pattern)
        .text(" cannot be written (")
        .text(reason)
        .text("); the report follows on standard error\n");
}

} // namespace qv::detail
