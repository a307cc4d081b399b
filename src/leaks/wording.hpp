// Private header of qv, not installed.
// How every line of a leak report reads, in one place: the group lines, the frame lines below
// them, the totals and the exit gate's own lines, each written into a fixed line buffer. Changing
// how a line reads is one edit here; the report, the frames and the gate only choose which lines
// to write and with what.
//
// Locking: none; nothing here allocates (the prefix reads the settings and the process id), so the
// gate may write its lines after the program's streams are gone.
#ifndef QV_INTERNAL_LEAKS_WORDING_HPP
#define QV_INTERNAL_LEAKS_WORDING_HPP

#include <cstddef>
#include <cstdint>

namespace qv::detail {

// What a group line says of its blocks.
enum class LineKind : uint8_t { live, direct, indirect, reachable };

// A line built by appending into a fixed buffer; what would pass its last byte is cut, and the
// terminating NUL always lies inside it.
class Line {
  public:
    Line &text(const char *text);
    Line &text(const char *text, size_t length);
    Line &number(int64_t value);

    // The text so far, terminated; the line is empty again for the next one.
    const char *finish();

  private:
    static constexpr size_t kSize = 4096;
    char buffer_[kSize];
    size_t size_ = 0;
};

// The text in front of every line the gate writes, which patterns match ("qv: .* lost").
inline constexpr const char *kGatePrefix = "qv: ";

// The prefix of every line a process writes of its own reports (the exit gate's, the checks made
// on request): "qv: ", and in a launcher's tree (QV_LEAKS_VERDICTS set) "qv: PROGRAM[PID]: ", so
// that one process's lines can be picked out of the interleaved reports of many.
void line_prefix(Line &line);

// Where a group's head line says its blocks were made (the text after "lost at "); null for a
// line that is no lost group's head.
const char *site_in_group_line(const char *line);

// A group's head: "N bytes in M blocks directly lost at FILE:LINE [func=F]"; a site without a
// file reads "??:0", and an unknown function adds nothing.
void group_line(Line &line, LineKind kind, int64_t bytes, int64_t blocks, const char *file,
                const char *func, int32_t site_line);

// A group's head whose recorded site is unknown, named by its first frame of the program's own:
// "N bytes in M blocks directly lost at FUNCTION WHERE" (WHERE alone for an unnamed function).
void group_line_at_frame(Line &line, LineKind kind, int64_t bytes, int64_t blocks,
                         const char *function, const char *where);

// One frame below a group: "    #N FUNCTION WHERE".
void frame_line(Line &line, int32_t number, const char *function, const char *where);

// The total of a report of live blocks: "N bytes in M blocks in all".
void live_total_line(Line &line, int64_t bytes, int64_t blocks);

// The total of a report of lost blocks: "N bytes in M blocks lost in all (D directly, I
// indirectly); R bytes in K blocks still reachable".
void lost_total_line(Line &line, int64_t direct_bytes, int64_t direct_blocks,
                     int64_t indirect_bytes, int64_t indirect_blocks, int64_t reachable_bytes,
                     int64_t reachable_blocks);

// In front of the total of a report of what is new: "N bytes in M blocks newly lost; ", with
// `reachable` "N bytes in M blocks newly lost, R bytes in K blocks newly reachable; ".
void new_total_part(Line &line, int64_t lost_bytes, int64_t lost_blocks, bool reachable,
                    int64_t reachable_bytes, int64_t reachable_blocks);

// The heading of a check of the running program: "leak check N (CAUSE) of process P at S s: what
// no earlier check listed", CAUSE such as "SIGUSR2" or "every 30s".
void check_heading_line(Line &line, int32_t number, const char *cause, int32_t pid, double seconds);

// Said once when the program handles the check's signal itself: "the program handles SIGUSR2
// itself and keeps its handler: no leak check on SIGUSR2 (...)".
void check_signal_taken_line(Line &line, const char *signal);

// After a check that wrote a profile of that moment: "profile N written to BASE.*", or why not.
void check_profile_line(Line &line, int32_t number, const char *base, const char *refused);

// The gate's line when the live blocks could not be looked at (it fails closed).
void gate_not_checked_line(Line &line);

// The gate's last line when it fails the process: "exit status N for lost memory".
void gate_status_line(Line &line, int32_t status);

// The same when the program misused memory: "exit status N for memory errors", or "... for lost
// memory and memory errors" when it lost some too.
void gate_status_line(Line &line, int32_t status, bool lost, bool misused);

// Said on standard error when QV_LEAKS_OUTPUT cannot be opened, with the prefix and the newline.
void gate_output_refused_line(Line &line, const char *pattern, const char *reason);

} // namespace qv::detail

#endif
