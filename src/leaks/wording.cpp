// The wording of the leak reports (see wording.hpp): every line the report, its frames and the
// exit gate write is composed here, from numbers and texts the callers hand in. Pure functions on
// a caller's line buffer; nothing allocates and nothing takes a lock.
#include "leaks/wording.hpp"

#include <algorithm>
#include <cstring>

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
    amount(line, bytes, blocks)
        .text(kind_text(kind))
        .text(" at ")
        .text(function)
        .text(" ")
        .text(where);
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

void gate_not_checked_line(Line &line) {
    line.text("the live blocks could not be checked");
}

void gate_status_line(Line &line, int32_t status) {
    line.text("exit status ").number(status).text(" for lost memory");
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
