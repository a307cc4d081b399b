// The report of misuse while the program is being checked (see misuse.hpp): each event the
// manager finds becomes one group of lines on the report's stream, written when it is found: what
// happened, to which block, and the frames of where it happened, of the block's allocation and of
// its release, named as the leak report names them. Every event is counted by kind for the exit
// gate's line; past the hundredth group the rest are only counted. Called by the manager through
// its sink, and by the exit gate. Locking: none of its own; never runs under the manager lock but
// for an event found under it, which names no frames.
#include "leaks/misuse.hpp"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unistd.h>

#include "leaks/report.hpp"
#include "leaks/wording.hpp"
#include "manager/misuse.hpp"
#include "stacks/symbols.hpp"
#include "support/options.hpp"

namespace {

using qv::detail::Found;
using qv::detail::Frames;
using qv::detail::Misuse;
using qv::detail::MisuseEvent;

constinit std::atomic<int64_t> counts[qv::detail::kMisuseKinds]{};
constinit std::atomic<int64_t> groups_written{0};
constexpr int64_t kGroupsAtMost = 100;

// One group's lines, gathered so that they go out together (in one write while they fit).
class Group {
  public:
    explicit Group(int fd) : fd_(fd) {}
    ~Group() { flush(); }
    Group(const Group &) = delete;
    Group &operator=(const Group &) = delete;

    void line(const char *text) {
        prefix();
        append(text);
        append("\n");
    }

    void flush() {
        size_t at = 0;
        while (fd_ >= 0 && at < used_) {
            ssize_t written = write(fd_, buffer_ + at, used_ - at);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                fd_ = -1;
                break;
            }
            at += static_cast<size_t>(written);
        }
        used_ = 0;
    }

  private:
    // The prefix of the process's other report lines (wording.cpp's line_prefix), written without
    // its 4 KiB line buffer: this group is written on the program's own stack.
    void prefix() {
        append(qv::detail::kGatePrefix);
        if (qv::detail::options().leaks_verdicts == nullptr) {
            return;
        }
        char pid[24];
        std::snprintf(pid, sizeof pid, "[%d]: ", static_cast<int>(getpid()));
        append(program_invocation_short_name);
        append(pid);
    }

    void append(const char *text) {
        for (size_t length = std::strlen(text); length > 0;) {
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

    int fd_;
    size_t used_ = 0;
    char buffer_[8192];
};

// The group the frame lines go to: the line callback carries no user data.
thread_local Group *current_group = nullptr;

bool frame_line(const char *text) {
    current_group->line(text);
    return true;
}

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

const char *kind_name(int kind, int64_t count) {
    static const char *const kSingular[] = {"double free", "invalid free", "written past the end",
                                            "written after free", "mismatched free"};
    static const char *const kPlural[] = {"double frees", "invalid frees", "written past the end",
                                          "written after free", "mismatched frees"};
    return count == 1 ? kSingular[kind] : kPlural[kind];
}

// A group's frames, named by the session unless the event was found under the manager lock.
class FrameWriter {
  public:
    FrameWriter(Group &group, bool names) : group_(group), names_(names) {}

    void write(const Frames &frames, const char *file, const char *func, int32_t line) {
        if (frames.depth <= 0) {
            return;
        }
        if (!names_) {
            char text[64];
            for (int32_t i = 0; i < frames.depth; ++i) {
                std::snprintf(text, sizeof text, "    #%d %p", i, frames.frames[i]);
                group_.line(text);
            }
            return;
        }
        if (!symbolizer_.has_value()) {
            symbolizer_.emplace();
        }
        current_group = &group_;
        qv::detail::stack_lines(*symbolizer_, frames.frames, frames.depth, file, func, line,
                                frame_line);
        current_group = nullptr;
    }

  private:
    Group &group_;
    bool names_;
    std::optional<qv::detail::Symbolizer> symbolizer_;
};

// A site the allocator recorded for itself (the preload's "??:0 [func=malloc]") says nothing the
// frames below it do not: the line then only announces them, as a release's does. An unknown
// function adds nothing to a site.
void site_line(Group &group, const char *what, const MisuseEvent &event) {
    char text[2200];
    bool known_file = event.file != nullptr && std::strcmp(event.file, "??") != 0;
    bool known_func = event.func != nullptr && std::strcmp(event.func, "??") != 0;
    if (!known_file && event.allocated.depth > 0) {
        std::snprintf(text, sizeof text, "  %s at", what);
    } else if (known_func) {
        std::snprintf(text, sizeof text, "  %s at %s:%d [func=%s]", what,
                      known_file ? event.file : "??", event.line, event.func);
    } else {
        std::snprintf(text, sizeof text, "  %s at %s:%d", what, known_file ? event.file : "??",
                      event.line);
    }
    group.line(text);
}

void headline(const MisuseEvent &event, char *text, size_t size) {
    const void *block = event.block;
    const char *release = released_by(event.released, event.found);
    switch (event.kind) {
    case Misuse::double_free:
        if (event.has_block) {
            std::snprintf(text, size,
                          "double free of a block of %" PRId64
                          " bytes at %p (made by %s, released again by %s)",
                          event.size, block, made_by(event.family), release);
        } else {
            std::snprintf(text, size, "double free of %p (released again by %s)", event.address,
                          release);
        }
        return;
    case Misuse::invalid_free:
        if (!event.has_block) {
            std::snprintf(text, size, "invalid free of %p, which no allocator gave (by %s)",
                          event.address, release);
        } else if (event.offset < 0) {
            std::snprintf(text, size,
                          "invalid free of %p, %" PRId64 " bytes before a block of %" PRId64
                          " bytes at %p (by %s)",
                          event.address, -event.offset, event.size, block, release);
        } else if (event.offset >= event.size) {
            std::snprintf(text, size,
                          "invalid free of %p, %" PRId64
                          " bytes past the end of a block of %" PRId64 " bytes at %p (by %s)",
                          event.address, event.offset - event.size, event.size, block, release);
        } else {
            std::snprintf(text, size,
                          "invalid free of %p, %" PRId64 " bytes into a block of %" PRId64
                          " bytes at %p (by %s)",
                          event.address, event.offset, event.size, block, release);
        }
        return;
    case Misuse::past_end:
        std::snprintf(text, size,
                      "written past the end: %" PRId64 " %s past a block of %" PRId64
                      " bytes at %p (%s)",
                      event.offset, event.offset == 1 ? "byte" : "bytes", event.size, block,
                      found_as(event.found));
        return;
    case Misuse::after_free:
        std::snprintf(text, size,
                      "written after free: byte %" PRId64 " of a released block of %" PRId64
                      " bytes at %p (%s)",
                      event.offset, event.size, block, found_as(event.found));
        return;
    case Misuse::mismatch:
        std::snprintf(text, size,
                      "mismatched free: a block of %" PRId64 " bytes at %p made by %s, %s by %s",
                      event.size, block, made_by(event.family),
                      event.found == Found::at_resize ? "resized" : "released", release);
        return;
    }
}

void write_event(const MisuseEvent &event) {
    Group group(qv::detail::report_stream());
    FrameWriter frames(group, !event.under_lock);
    char text[512];
    headline(event, text, sizeof text);
    group.line(text);
    frames.write(event.where, nullptr, nullptr, 0);
    if (event.has_block) {
        site_line(group, event.kind == Misuse::invalid_free ? "that block allocated" : "allocated",
                  event);
        frames.write(event.allocated, event.file, event.func, event.line);
    }
    if (event.released_before && event.freed.depth > 0) {
        group.line(event.kind == Misuse::double_free ? "  first released at" : "  released at");
        frames.write(event.freed, nullptr, nullptr, 0);
    }
}

void on_misuse(const MisuseEvent &event) {
    counts[static_cast<int>(event.kind)].fetch_add(1, std::memory_order_relaxed);
    if (event.address == nullptr && !event.has_block) {
        return; // told only to be counted
    }
    int64_t written = groups_written.fetch_add(1, std::memory_order_relaxed);
    if (written < kGroupsAtMost) {
        write_event(event);
    } else if (written == kGroupsAtMost) {
        Group group(qv::detail::report_stream());
        group.line("more than 100 errors: the rest are only counted");
    }
}

} // namespace

namespace qv::detail {

void arm_misuse_report(size_t quarantine_bytes) {
    check_misuse(on_misuse, quarantine_bytes);
}

int64_t misuse_errors(char *line, size_t size) {
    int64_t total = 0;
    int64_t each[kMisuseKinds];
    for (int kind = 0; kind < kMisuseKinds; ++kind) {
        each[kind] = counts[kind].load(std::memory_order_relaxed);
        total += each[kind];
    }
    if (total == 0 || size == 0) {
        return total;
    }
    size_t used = 0;
    auto text = [&](const char *part) {
        size_t length = std::min(std::strlen(part), size - 1 - used);
        std::memcpy(line + used, part, length);
        used += length;
        line[used] = '\0';
    };
    auto count = [&](int64_t value, const char *what) {
        char part[64];
        std::snprintf(part, sizeof part, "%" PRId64 " %s", value, what);
        text(part);
    };
    line[0] = '\0';
    count(total, total == 1 ? "error" : "errors");
    const char *separator = " (";
    for (int kind = 0; kind < kMisuseKinds; ++kind) {
        if (each[kind] != 0) {
            text(separator);
            count(each[kind], kind_name(kind, each[kind]));
            separator = ", ";
        }
    }
    text(")");
    return total;
}

} // namespace qv::detail
