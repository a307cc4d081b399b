// Private header of qv, not installed.
// How every line of a leak report reads, in one place: the group lines, the frame lines below
// them, the totals, the exit gate's own lines and the lines of a misuse, each written into a
// fixed line buffer, and the one writer that sends them out. Changing how a line reads is one edit
// here; the report, the frames, the gate and the misuse report only choose which lines to write
// and with what.
//
// Locking: none; nothing here allocates (the prefix reads the settings and the process id), so the
// gate may write its lines after the program's streams are gone.
#ifndef QV_INTERNAL_LEAKS_WORDING_HPP
#define QV_INTERNAL_LEAKS_WORDING_HPP

#include <climits>
#include <cstddef>
#include <cstdint>

namespace qv::detail {

struct MisuseEvent;

// What a group line says of its blocks.
enum class LineKind : uint8_t { live, direct, indirect, reachable };

// A line built by appending into its owner's fixed buffer; what would pass its last byte is cut,
// and the terminating NUL always lies inside it. Each owner (LineOf) chooses the room.
class Line {
  public:
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    Line &text(const char *text);
    Line &text(const char *text, size_t length);
    Line &number(int64_t value);
    // As printf's %p writes it: "0x" and lowercase hex digits, "(nil)" for null.
    Line &address(const void *address);

    // The text so far, terminated; the line is empty again for the next one.
    const char *finish();

  protected:
    Line(char *buffer, size_t room) : buffer_(buffer), room_(room) {}
    ~Line() = default;

  private:
    char *buffer_;
    size_t room_;
    size_t size_ = 0;
};

template <size_t kRoom>
class LineOf final : public Line {
  public:
    LineOf() : Line(buffer_, kRoom) {}

  private:
    char buffer_[kRoom];
};

// A line of the leak reports, which may hold a long demangled name or path.
using ReportLine = LineOf<4096>;

// A misuse's line: misuse is reported on the stack of the program's thread that made it, which may
// be small (a coroutine's, a signal handler's), so its lines take less room, enough for a path.
using MisuseLine = LineOf<2048>;

// Writes the whole text through `fd` with write(2), again after an interruption; false when a
// write failed (nothing more is tried then) or `fd` is -1.
bool write_all(int fd, const char *text, size_t length);

// Writes whole lines through one descriptor, buffered, each behind a prefix (line_prefix's unless
// given one); after a failed write it writes nothing more, and a descriptor of -1 writes nothing.
// A write holds whole lines and at most PIPE_BUF bytes where the lines allow, so that the reports
// of processes writing to one pipe at once (make -j) interleave by lines, never inside one. Small
// enough for the program's own stack; it allocates nothing and uses no stdio, whose streams may be
// gone and whose locks the program's threads may hold.
class LineWriter {
  public:
    explicit LineWriter(int fd);
    LineWriter(int fd, const char *prefix);
    ~LineWriter() { flush(); }
    LineWriter(const LineWriter &) = delete;
    LineWriter &operator=(const LineWriter &) = delete;

    void line(const char *text);
    void flush();

  private:
    void append(const char *text, size_t length);

    int fd_;
    LineOf<320> own_prefix_; // "qv: PROGRAM[PID]: ", a long program name cut
    const char *prefix_;
    size_t used_ = 0;
    char buffer_[PIPE_BUF];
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

// The head of a misuse's group, what happened to which block: "double free of a block of N bytes
// at ADDR (made by malloc, released again by free)", "invalid free of ADDR, N bytes into a block of
// M bytes at ADDR (by free)", "written past the end: N bytes past a block of M bytes at ADDR
// (found at its release)", "written after free: byte N of a released block ...", "mismatched
// free: a block of N bytes at ADDR made by new[], released by delete".
void misuse_head_line(Line &line, const MisuseEvent &event);

// The line over the frames of the block's allocation, "  allocated at" (for an invalid free,
// "  that block allocated at"), with the recorded site " FILE:LINE [func=F]" unless the file is
// unknown (the preload's allocator recorded itself there) and the frames follow, which say more;
// an unknown function adds nothing.
void misuse_allocated_line(Line &line, const MisuseEvent &event);

// The line over the frames of the block's (first) release: "  first released at" for a double
// free, "  released at" otherwise.
void misuse_released_line(Line &line, const MisuseEvent &event);

// One frame found under the manager's lock, where no names may be read: "    #N ADDR".
void misuse_bare_frame_line(Line &line, int32_t number, const void *address);

// Said once when the groups' bound is reached: "more than N errors: the rest are only counted".
void misuse_bound_line(Line &line, int64_t bound);

// The gate's count of the errors: "N errors (K double frees, ...)", each kind counted in `each`
// (kMisuseKinds of them, in their order) that is not 0.
void misuse_errors_line(Line &line, int64_t total, const int64_t *each);

} // namespace qv::detail

#endif
