// The wording of the leak reports (see wording.hpp): every line the report, its frames, the exit
// gate and the misuse report write is composed here, from numbers, texts and events the callers
// hand in, on a caller's line buffer, and written by the one LineWriter; nothing allocates and
// nothing takes a lock.
#include "leaks/wording.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "manager/misuse.hpp"
#include "support/options.hpp"

namespace {

using qv::detail::Line;
using qv::detail::LineKind;

// "N bytes in M blocks", with which every amount of a report reads.
Line &amount(Line &line, int64_t bytes, int64_t blocks) {
    // Each noun is chosen from its own count, so 1 and 2 read "1 byte in 2 blocks"; zero takes the
    // plural.
    return line.number(bytes)
        .text(bytes == 1 ? " byte in " : " bytes in ")
        .number(blocks)
        .text(blocks == 1 ? " block" : " blocks");
}

// Each text opens with a space because it is appended straight after an amount. A live block has
// no verdict, so it adds nothing and the site follows the amount directly.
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

// " at FILE:LINE [func=F]", with which a site reads; a site without a file reads "??", and an
// unknown function adds nothing.
Line &site(Line &line, const char *file, const char *func, int32_t site_line) {
    line.text(" at ").text(file != nullptr ? file : "??").text(":").number(site_line);
    if (func != nullptr && std::strcmp(func, "??") != 0) {
        line.text(" [func=").text(func).text("]");
    }
    return line;
}

using qv::detail::Found;
using qv::detail::Misuse;
using qv::detail::MisuseEvent;

const char *made_by(QvMemoryMark family) {
    switch (family) {
    case QV_MEMORY_MARK_ALLOC:
        return "malloc";
    case QV_MEMORY_MARK_NEW:
        return "new";
    case QV_MEMORY_MARK_NEW_ARRAY:
        return "new[]";
    default:
        return "??";
    }
}

// A resize is named before the family is looked at: whatever made the block, only realloc can have
// found the misuse there.
const char *released_by(QvMemoryMark family, Found found) {
    if (found == Found::at_resize) {
        return "realloc";
    }
    switch (family) {
    case QV_MEMORY_MARK_ALLOC:
        return "free";
    case QV_MEMORY_MARK_NEW:
        return "delete";
    case QV_MEMORY_MARK_NEW_ARRAY:
        return "delete[]";
    default:
        return "??";
    }
}

const char *found_as(Found found) {
    switch (found) {
    case Found::at_release:
        return "found at its release";
    case Found::at_resize:
        return "found at its resize";
    case Found::leaving_quarantine:
        return "found when it left the quarantine";
    case Found::at_exit:
        return "found at exit";
    }
    return "";
}

// The kind indexes both tables, so their order must follow the numbering of the misuse kinds and
// both need an entry for each of them; nothing here checks the range. The "written" phrases name
// no countable thing and stay the same in the plural.
const char *kind_name(int kind, int64_t count) {
    static const char *const kSingular[] = {"double free", "invalid free", "written past the end",
                                            "written after free", "mismatched free"};
    static const char *const kPlural[] = {"double frees", "invalid frees", "written past the end",
                                          "written after free", "mismatched frees"};
    return count == 1 ? kSingular[kind] : kPlural[kind];
}

// "a block of N bytes at ADDR", as a misuse names the block it concerns.
Line &misused_block(Line &line, const MisuseEvent &event) {
    return line.text("a block of ").number(event.size).text(" bytes at ").address(event.block);
}

} // namespace

namespace qv::detail {

Line &Line::text(const char *text) {
    return this->text(text, std::strlen(text));
}

Line &Line::text(const char *text, size_t length) {
    // One byte is kept back for the terminator that finish() writes, and text beyond the room is
    // cut without notice. With a room of 8 and 5 bytes used, 2 more are taken. Since size_ thus
    // never passes room_ - 1, the subtraction cannot wrap.
    length = std::min(length, room_ - 1 - size_);
    std::memcpy(buffer_ + size_, text, length);
    size_ += length;
    return *this;
}

// Digits are produced last first, so they fill the array from its end and the finished run is
// appended in one piece. The magnitude is taken in unsigned arithmetic because the lowest int64_t
// has no positive counterpart; its 19 digits and sign fit in the 24 bytes.
Line &Line::number(int64_t value) {
    char digits[24];
    size_t at = sizeof digits;
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // The body runs once before the test, so that zero still yields a digit.
    do {
        digits[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        digits[--at] = '-';
    }
    return text(digits + at, sizeof digits - at);
}

// Formats by hand, lowest four bits first, into an array sized for the prefix and two digits a
// byte. 0x1f stores 'f', '1', 'x', '0' from the back. Null is answered early, as the loop would
// give it no digits at all.
Line &Line::address(const void *address) {
    auto value = reinterpret_cast<uintptr_t>(address);
    if (value == 0) {
        return text("(nil)");
    }
    char digits[2 + 2 * sizeof value];
    size_t at = sizeof digits;
    for (; value != 0; value >>= 4) {
        digits[--at] = "0123456789abcdef"[value & 0xf];
    }
    digits[--at] = 'x';
    digits[--at] = '0';
    return text(digits + at, sizeof digits - at);
}

// Terminates the text and empties the line for reuse. The pointer returned is the line's own
// buffer, so the caller must be done with it before composing on the same line again.
const char *Line::finish() {
    buffer_[size_] = '\0';
    size_ = 0;
    return buffer_;
}

void line_prefix(Line &line) {
    line.text(kGatePrefix);
    // Only in a launcher's tree does the prefix carry the program and its process number, which
    // tell apart the lines of several processes.
    if (options().leaks_verdicts != nullptr) {
        line.text(program_invocation_short_name).text("[").number(getpid()).text("]: ");
    }
}

// Returns a pointer into the given line, just past "lost at ", so it lives as long as that line.
// Both "directly lost at " and "indirectly lost at " match; a "still reachable" line and the
// totals yield null. The wording of kind_text() and the group lines must keep this phrase for the
// search to work.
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
    // amount() and text() hand back the same line, so the amount and kind are already in it when
    // site() appends: "24 bytes in 1 block directly lost at a.c:7 [func=f]".
    site(amount(line, bytes, blocks).text(kind_text(kind)), file, func, site_line);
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
    // The leading spaces are more than layout: site_in_group_line() tells a frame line from a
    // group line by them.
    line.text("    #").number(number).text(" ").text(function).text(" ").text(where);
}

void live_total_line(Line &line, int64_t bytes, int64_t blocks) {
    amount(line, bytes, blocks).text(" in all");
}

void lost_total_line(Line &line, int64_t direct_bytes, int64_t direct_blocks,
                     int64_t indirect_bytes, int64_t indirect_blocks, int64_t reachable_bytes,
                     int64_t reachable_blocks) {
    // The blocks of both kinds appear only in the sum: 24 bytes in 1 block directly and 16 bytes
    // in 2 indirectly read "40 bytes in 3 blocks lost in all (24 directly, 16 indirectly); ".
    amount(line, direct_bytes + indirect_bytes, direct_blocks + indirect_blocks)
        .text(" lost in all (")
        .number(direct_bytes)
        .text(" directly, ")
        .number(indirect_bytes)
        .text(" indirectly); ");
    amount(line, reachable_bytes, reachable_blocks).text(" still reachable");
}

// Leaves the line open after "; " for whatever the caller appends next. The lost amount is written
// even when it is zero, the reachable one only on request.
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
    // Three digits with their leading zeros, which number() would drop: 12034 milliseconds give
    // '0', '3', '4' and the line reads "12.034 s". The conversion above truncates, and the digits
    // come out right only for a time that is not negative.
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

// A null `refused` means the profile was written; otherwise it is the reason for the failure.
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

// `lost` matters only beside a misuse. Without one the shorter overload speaks of lost memory
// whatever `lost` says.
void gate_status_line(Line &line, int32_t status, bool lost, bool misused) {
    if (!misused) {
        gate_status_line(line, status);
        return;
    }
    line.text("exit status ")
        .number(status)
        .text(lost ? " for lost memory and memory errors" : " for memory errors");
}

// Unlike the other lines, this one brings its own prefix and newline, so it can go straight to
// write_all(); passed through a LineWriter it would get both twice.
void gate_output_refused_line(Line &line, const char *pattern, const char *reason) {
    line.text(kGatePrefix)
        .text("QV_LEAKS_OUTPUT=")
        .text(pattern)
        .text(" cannot be written (")
        .text(reason)
        .text("); the report follows on standard error\n");
}

// Carries on after a short write from where it stopped and repeats an interrupted one. A write
// that takes nothing counts as a failure, since repeating it might never end. On failure, part of
// the text may already be out.
bool write_all(int fd, const char *text, size_t length) {
    while (length > 0) {
        ssize_t written = fd >= 0 ? write(fd, text, length) : -1;
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
    return fd >= 0;
}

// prefix_ points into own_prefix_'s buffer, so own_prefix_ must not be composed on again while the
// writer is in use.
LineWriter::LineWriter(int fd) : fd_(fd) {
    line_prefix(own_prefix_);
    prefix_ = own_prefix_.finish();
}

// The prefix is borrowed, not copied: the caller keeps it alive and unchanged as long as lines are
// written.
LineWriter::LineWriter(int fd, const char *prefix) : fd_(fd), prefix_(prefix) {}

void LineWriter::line(const char *text) {
    size_t prefix_length = std::strlen(prefix_);
    size_t text_length = std::strlen(text);
    // Flushing ahead of a line that would not fit, newline included, keeps it from being split
    // between two flushes. Only a line larger than the whole buffer is still split, by append().
    if (used_ + prefix_length + text_length + 1 > sizeof buffer_) {
        flush();
    }
    append(prefix_, prefix_length);
    append(text, text_length);
    append("\n", 1);
}

void LineWriter::flush() {
    // After a failed write the descriptor is given up. Later lines are still accepted, but each
    // flush just drops them, so callers need no error path.
    if (fd_ >= 0 && !write_all(fd_, buffer_, used_)) {
        fd_ = -1;
    }
    used_ = 0;
}

void LineWriter::append(const char *text, size_t length) {
    while (length > 0) {
        // Emptying a full buffer first leaves room for at least one byte, so every pass makes
        // progress.
        if (used_ == sizeof buffer_) {
            flush();
        }
        size_t part = std::min(length, sizeof buffer_ - used_);
        std::memcpy(buffer_ + used_, text, part);
        used_ += part;
        text += part;
        length -= part;
    }
}

void misuse_head_line(Line &line, const MisuseEvent &event) {
    const char *release = released_by(event.released, event.found);
    switch (event.kind) {
    case Misuse::double_free:
        line.text("double free of ");
        if (event.has_block) {
            misused_block(line, event)
                .text(" (made by ")
                .text(made_by(event.family))
                .text(", released again by ")
                .text(release)
                .text(")");
        } else {
            line.address(event.address).text(" (released again by ").text(release).text(")");
        }
        return;
    case Misuse::invalid_free:
        line.text("invalid free of ").address(event.address);
        // The offset counts from the block's start. For a block of 32 bytes, -8 reads "8 bytes
        // before", 4 "4 bytes into" and 40 "8 bytes past the end of"; 32 itself is already outside
        // and reads "0 bytes past the end of".
        if (!event.has_block) {
            line.text(", which no allocator gave");
        } else if (event.offset < 0) {
            misused_block(line.text(", ").number(-event.offset).text(" bytes before "), event);
        } else if (event.offset >= event.size) {
            misused_block(
                line.text(", ").number(event.offset - event.size).text(" bytes past the end of "),
                event);
        } else {
            misused_block(line.text(", ").number(event.offset).text(" bytes into "), event);
        }
        line.text(" (by ").text(release).text(")");
        return;
    case Misuse::past_end:
        // Here the offset is printed as a distance past the block's end, not from its start as for
        // an invalid free.
        line.text("written past the end: ")
            .number(event.offset)
            .text(event.offset == 1 ? " byte past " : " bytes past ");
        misused_block(line, event).text(" (").text(found_as(event.found)).text(")");
        return;
    case Misuse::after_free:
        line.text("written after free: byte ")
            .number(event.offset)
            .text(" of a released block of ")
            .number(event.size)
            .text(" bytes at ")
            .address(event.block)
            .text(" (")
            .text(found_as(event.found))
            .text(")");
        return;
    case Misuse::mismatch:
        line.text("mismatched free: ");
        misused_block(line, event)
            .text(" made by ")
            .text(made_by(event.family))
            .text(event.found == Found::at_resize ? ", resized by " : ", released by ")
            .text(release);
        return;
    }
}

void misuse_allocated_line(Line &line, const MisuseEvent &event) {
    line.text(event.kind == Misuse::invalid_free ? "  that block allocated" : "  allocated");
    bool known_file = event.file != nullptr && std::strcmp(event.file, "??") != 0;
    if (!known_file && event.allocated.depth > 0) {
        line.text(" at");
    } else {
        site(line, known_file ? event.file : "??", event.func, event.line);
    }
}

void misuse_released_line(Line &line, const MisuseEvent &event) {
    line.text(event.kind == Misuse::double_free ? "  first released at" : "  released at");
}

void misuse_bare_frame_line(Line &line, int32_t number, const void *address) {
    // Keeps the indent and numbering of frame_line(), but needs only the address and so no symbol
    // lookup.
    line.text("    #").number(number).text(" ").address(address);
}

void misuse_bound_line(Line &line, int64_t bound) {
    line.text("more than ").number(bound).text(" errors: the rest are only counted");
}

// `each` holds one count per kind, indexed by the kind's number. Kinds with no errors are skipped:
// a total of 3 with counts 2, 0, 1, 0, 0 reads "3 errors (2 double frees, 1 written past the
// end)". The opening bracket comes with the first kind named, so at least one count must be
// nonzero.
void misuse_errors_line(Line &line, int64_t total, const int64_t *each) {
    line.number(total).text(total == 1 ? " error" : " errors");
    const char *separator = " (";
    for (int kind = 0; kind < kMisuseKinds; ++kind) {
        if (each[kind] != 0) {
            line.text(separator).number(each[kind]).text(" ").text(kind_name(kind, each[kind]));
            separator = ", ";
        }
    }
    line.text(")");
}

} // namespace qv::detail
