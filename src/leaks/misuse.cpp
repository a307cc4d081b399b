// The report of misuse while the program is being checked (see misuse.hpp): each event the
// manager finds becomes one group of lines on the report's stream, written when it is found: what
// happened, to which block, and the frames of where it happened, of the block's allocation and of
// its release, named as the leak report names them and worded by leaks/wording. Every event is
// counted by kind for the exit gate's line; past the hundredth group the rest are only counted.
// Called by the manager through its sink, and by the exit gate. Locking: none of its own; never
// runs under the manager lock but for an event found under it, which names no frames.
#include "leaks/misuse.hpp"

#include <atomic>
#include <optional>

#include "leaks/report.hpp"
#include "leaks/sarif.hpp"
#include "leaks/wording.hpp"
#include "manager/misuse.hpp"
#include "stacks/symbols.hpp"

namespace {

using qv::detail::Frames;
using qv::detail::LineWriter;
using qv::detail::MisuseEvent;
using qv::detail::MisuseLine;

constinit std::atomic<int64_t> counts[qv::detail::kMisuseKinds]{};
constinit std::atomic<int64_t> groups_written{0};
constexpr int64_t kGroupsAtMost = 100;

// The group the frame lines go to: the line callback carries no user data.
thread_local LineWriter *current_group = nullptr;

bool frame_line(const char *text) {
    current_group->line(text);
    return true;
}

// A group's frames, named by the session unless the event was found under the manager lock.
class FrameWriter {
  public:
    FrameWriter(LineWriter &group, bool names) : group_(group), names_(names) {}

    void write(const Frames &frames, const char *file, const char *func, int32_t line) {
        if (frames.depth <= 0) {
            return;
        }
        if (!names_) {
            qv::detail::LineOf<64> text;
            for (int32_t i = 0; i < frames.depth; ++i) {
                qv::detail::misuse_bare_frame_line(text, i, frames.frames[i]);
                group_.line(text.finish());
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
    LineWriter &group_;
    bool names_;
    std::optional<qv::detail::Symbolizer> symbolizer_;
};

// One group of lines, written together (in one write while they fit): misuse is reported on the
// program's own stack.
void write_event(const MisuseEvent &event) {
    LineWriter group(qv::detail::report_stream());
    FrameWriter frames(group, !event.under_lock);
    MisuseLine line;
    qv::detail::misuse_head_line(line, event);
    const char *head = line.finish();
    group.line(head);
    qv::detail::sarif_misuse(event, head);
    frames.write(event.where, nullptr, nullptr, 0);
    if (event.has_block) {
        qv::detail::misuse_allocated_line(line, event);
        group.line(line.finish());
        frames.write(event.allocated, event.file, event.func, event.line);
    }
    if (event.released_before && event.freed.depth > 0) {
        qv::detail::misuse_released_line(line, event);
        group.line(line.finish());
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
        LineWriter group(qv::detail::report_stream());
        MisuseLine line;
        qv::detail::misuse_bound_line(line, kGroupsAtMost);
        group.line(line.finish());
    }
}

} // namespace

namespace qv::detail {

void arm_misuse_report(size_t quarantine_bytes) {
    check_misuse(on_misuse, quarantine_bytes);
}

int64_t misuse_errors(Line &line) {
    int64_t total = 0;
    int64_t each[kMisuseKinds];
    for (int kind = 0; kind < kMisuseKinds; ++kind) {
        each[kind] = counts[kind].load(std::memory_order_relaxed);
        total += each[kind];
    }
    if (total > 0) {
        misuse_errors_line(line, total, each);
    }
    return total;
}

} // namespace qv::detail
