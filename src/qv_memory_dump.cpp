// The dump line formatter. It works on any header, linked or not, into any caller buffer; it takes
// no lock and holds no state beyond the constant unit table. A header with null data previews as a
// block without bytes. Every piece is appended through a
// span that knows how many bytes remain, so the terminating NUL always lies inside the buffer.
#include "qv_memory_dump.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Invariant: `left` counts the bytes from `cursor` to the buffer's end, the NUL's place included.
struct QvMemoryDumpSpan {
    char *cursor;
    int32_t left;
};

constexpr const char *SIZE_UNIT[] = {" B", "KB", "MB", "GB", "TB", "PB", "EB"};
constexpr int kSizeUnits = sizeof SIZE_UNIT / sizeof SIZE_UNIT[0];

void advance(QvMemoryDumpSpan &span, int64_t count) {
    span.cursor += count;
    span.left -= static_cast<int32_t>(count);
}

// Appends one formatted piece, cut where the buffer ends.
__attribute__((format(printf, 2, 3))) void append(QvMemoryDumpSpan &span, const char *format, ...) {
    if (span.left <= 0) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    int written = std::vsnprintf(span.cursor, static_cast<size_t>(span.left), format, arguments);
    va_end(arguments);
    advance(span, std::clamp<int64_t>(written, 0, span.left - 1));
}

// The info column, exactly `width` characters when the span has room for them and a NUL: the
// info text cut after `width` characters, or filled up to it with spaces.
void QvMemoryDump_dump_info(QvMemoryDumpSpan &span, const QvMemoryEntry *entry, int32_t width) {
    if (span.left <= 0) {
        return;
    }
    // A negative stored size reads as its 64-bit two's complement, so -1 shows as 16 EB.
    auto value = static_cast<double>(static_cast<uint64_t>(static_cast<int64_t>(entry->size)));
    int unit = 0;
    while (value >= 1024.0 && unit < kSizeUnits - 1) {
        value /= 1024.0;
        ++unit;
    }
    char size_text[16];
    std::snprintf(size_text, sizeof size_text, "%8.3lf %s", value, SIZE_UNIT[unit]);

    const char *file = entry->file != nullptr ? entry->file : "??";
    const char *func = entry->func != nullptr ? entry->func : "??";
    int full = std::snprintf(span.cursor, static_cast<size_t>(span.left), "%s:%d (%s) [func=%s]",
                             file, entry->line, size_text, func);
    int64_t length = std::max(full, 0);
    advance(span, std::min<int64_t>({width, length, span.left - 1}));
    *span.cursor = '\0';
    if (length < width) {
        int64_t pad = std::min<int64_t>(width - length, span.left - 1);
        std::memset(span.cursor, ' ', static_cast<size_t>(pad));
        advance(span, pad);
        *span.cursor = '\0';
    }
}

} // namespace

extern "C" bool qv_memory_dump(char *buffer, int32_t buffer_size, const QvMemoryEntry *entry,
                               int32_t bytes, bool hex, bool ascii, int32_t width) {
    if (buffer_size < width) {
        return false;
    }
    if (buffer_size <= 0) {
        return true;
    }
    QvMemoryDumpSpan span{buffer, buffer_size};
    if (width < 0) {
        *span.cursor = '\0';
        return true;
    }
    bytes = std::max(bytes, 0);
    int32_t line_width = std::min(width, buffer_size - 1);
    // 64-bit, since 3 * bytes alone may leave the 32-bit range.
    int64_t info_width = line_width;
    if (hex) {
        info_width -= 3 * int64_t{bytes} + 3;
    }
    if (ascii) {
        info_width -= int64_t{bytes} + 3;
    }
    if (info_width <= 0) {
        QvMemoryDump_dump_info(span, entry, line_width);
        return true;
    }
    QvMemoryDump_dump_info(span, entry, static_cast<int32_t>(info_width));

    const uint8_t *data = entry->data;
    int32_t shown = data != nullptr ? std::clamp(entry->size, 0, bytes) : 0;
    // The error entry describes a request, not a block: its bytes are the manager's buffer.
    if (data == reinterpret_cast<const uint8_t *>(qv_memory_manager->buffer)) {
        shown = std::min<int32_t>(shown, sizeof qv_memory_manager->buffer);
    }
    if (hex) {
        append(span, " | ");
        for (int32_t i = 0; i < bytes; ++i) {
            if (i < shown) {
                append(span, "%02X ", data[i]);
            } else {
                append(span, "-- ");
            }
        }
    }
    if (ascii) {
        append(span, " | ");
        for (int32_t i = 0; i < bytes; ++i) {
            char cell = ' ';
            if (i < shown) {
                cell = data[i] >= 0x20 && data[i] <= 0x7E ? static_cast<char>(data[i]) : '.';
            }
            append(span, "%c", cell);
        }
    }
    return true;
}
