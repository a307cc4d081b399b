// The profile's files (see profile/write.hpp and docs/profile.md): a copy of the tables is taken
// under the manager's lock by the caller's source (copy_profile here, the copy made by
// profile/tables.cpp, or leaks/report.cpp's with the live blocks classified); everything else
// here runs after it is released, on the calling thread alone: naming frames with the symbolizer
// (whose memo names each address once), merging rows whose frames read the same, and writing the
// folded stacks of each measure, the text summary and the picture with stdio (the picture is
// profile/picture.cpp's). The working memory is mapped from the kernel, so that the files
// describe the program's memory as it was when the copy was taken, whatever writing them
// allocates; the thread records no stacks meanwhile. Also the writer at exit, which the exit gate
// runs among the library image's finalisers.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "manager/internal.hpp"
#include "profile/entries.hpp"
#include "profile/tables.hpp"
#include "profile/write.hpp"
#include "stacks/capture.hpp"
#include "stacks/symbols.hpp"
#include "support/grow_array.hpp"
#include "support/options.hpp"

namespace {

using qv::detail::human_bytes;
using qv::detail::Profile;
using qv::detail::ProfileCopy;
using qv::detail::ProfileRow;
using Entry = qv::detail::ProfileEntry;
using Text = qv::detail::ProfileText;

// --- memory -----------------------------------------------------------------------------------

template <class T>
using Array = qv::detail::MappedArray<T>;

// --- naming frames ----------------------------------------------------------------------------

// A frame's name may hold neither the separator of the folded lines nor a line break.
void append_clean(Array<char> *text, const char *part) {
    for (const char *at = part; *at != '\0'; ++at) {
        char c = *at;
        if (c == ';') {
            c = ',';
        } else if (c == '\n' || c == '\r' || c == '\t') {
            c = ' ';
        }
        text->push(c);
    }
}

void append(Array<char> *text, const char *part) {
    text->append(part, std::strlen(part));
}

// The places of one return address, innermost first, as the symbolizer hands them.
struct Places {
    // An address with more places than this keeps the first ones handed over, the innermost, and
    // the outer ones are missing from its name.
    static constexpr int kMost = 16;
    Array<char> *text;
    Text names[kMost];
    int count;
};

// Called back by the symbolizer for a place at a time. Returns false once the array is full,
// without adding any text.
bool collect_place(const qv::detail::FramePlace &place, void *user_data) {
    auto *places = static_cast<Places *>(user_data);
    if (places->count == Places::kMost) {
        return false;
    }
    Array<char> &text = *places->text;
    // The piece is measured by the buffer's size before and after, and reads "function (where)".
    // The cleaning applies to the two parts alone, so the parentheses added here stay as they are.
    size_t start = text.size();
    append_clean(&text, place.function);
    append(&text, " (");
    append_clean(&text, place.where);
    append(&text, ")");
    places->names[places->count++] = Text{start, text.size() - start};
    return true;
}

// Names one return address into `text`: the joined names of its places, outermost first. The
// symboliser names each address once per session, however many stacks it stands in.
Text name_frame(qv::detail::Symbolizer *symbolizer, const void *address, Array<char> *text,
                int32_t *places) {
    Places found{text, {}, 0};
    symbolizer->describe(address, collect_place, &found);
    size_t start = text->size();
    for (int at = found.count - 1; at >= 0; --at) {
        // The places' own text stays behind, unused, until the row is done.
        Text place = found.names[at];
        for (size_t i = 0; i < place.length; ++i) {
            text->push((*text)[place.offset + i]);
        }
        if (at != 0) {
            text->push(';');
        }
    }
    if (found.count == 0) {
        append(text, "?? (?\?)");
        found.count = 1;
    }
    *places = found.count;
    return Text{start, text->size() - start};
}

// --- rows to entries --------------------------------------------------------------------------

bool same_frames(const Profile &profile, const Entry &left, const Entry &right) {
    return left.frames.length == right.frames.length &&
           std::memcmp(profile.at(left.frames), profile.at(right.frames), left.frames.length) == 0;
}

// Byte order, a prefix before what extends it: "a;b" comes before "a;b;c". Equal texts end up side
// by side, which the merging in build_entries needs, and the order also settles ties in `ranked`.
bool frames_before(const Profile &profile, const Entry &left, const Entry &right) {
    size_t common = std::min(left.frames.length, right.frames.length);
    int order = std::memcmp(profile.at(left.frames), profile.at(right.frames), common);
    return order != 0 ? order < 0 : left.frames.length < right.frames.length;
}

// The one root under which stacks cut short by the recorded depth are drawn and folded: their
// outermost kept frame is somewhere in the middle of a call path, and drawn as a root of its own
// it would split one path into several beside the complete stacks.
constexpr const char *kCutRoot = "[stack cut short]";

bool starts_with(const char *text, size_t length, const char *prefix) {
    size_t size = std::strlen(prefix);
    return length >= size && std::memcmp(text, prefix, size) == 0;
}

// A stack that fills the recorded depth and whose outermost frame does not start the process or a
// thread was cut short.
bool cut_short(int32_t depth, const char *outermost, size_t length) {
    if (depth < qv::detail::stack_depth()) {
        return false;
    }
    for (const char *start : {"_start ", "__clone", "clone3 ", "clone ", "start_thread "}) {
        if (starts_with(outermost, length, start)) {
            return false;
        }
    }
    return true;
}

// A row without a stack is one frame, its site: "func (file:line)".
void name_site(Array<char> *text, const ProfileRow &row) {
    append_clean(text, row.func != nullptr ? row.func : "??");
    append(text, " (");
    append_clean(text, row.file != nullptr ? row.file : "??");
    // The line number is left out with an unknown file. The longest text, a colon with the lowest
    // 32-bit number, takes 13 bytes with its null, so 16 are enough.
    if (row.file != nullptr) {
        char line[16];
        std::snprintf(line, sizeof line, ":%" PRId32, row.line);
        append(text, line);
    }
    append(text, ")");
}

// Names every row's frames and merges the rows whose frames read the same.
bool build_entries(Profile *profile) {
    qv::detail::Symbolizer symbolizer;
    Array<char> names; // one row's frame names
    Array<Entry> rows;
    for (size_t at = 0; at < profile->copy.row_count; ++at) {
        const ProfileRow &row = profile->copy.rows[at];
        Entry entry{Text{profile->text.size(), 0},
                    0,
                    row.allocations,
                    row.allocated_bytes,
                    row.temporary,
                    row.live_bytes,
                    row.live_blocks,
                    row.peak_bytes,
                    row.peak_blocks,
                    row.lost_bytes,
                    row.lost_blocks,
                    row.live_bytes - row.lost_bytes,
                    row.live_blocks - row.lost_blocks};
        if (row.frames.depth == 0) {
            name_site(&profile->text, row);
            entry.depth = 1;
        } else {
            Text frame_names[qv::detail::kMaxStackDepth];
            int32_t places[qv::detail::kMaxStackDepth];
            names.truncate(0);
            for (int32_t frame = 0; frame < row.frames.depth; ++frame) {
                frame_names[frame] =
                    name_frame(&symbolizer, row.frames.frames[frame], &names, &places[frame]);
            }
            Text outermost = frame_names[row.frames.depth - 1];
            entry.frames.offset = profile->text.size();
            if (cut_short(row.frames.depth, names.data() + outermost.offset, outermost.length)) {
                append(&profile->text, kCutRoot);
                profile->text.push(';');
                ++entry.depth;
            }
            for (int32_t frame = row.frames.depth - 1; frame >= 0; --frame) {
                Text piece = frame_names[frame];
                profile->text.append(names.data() + piece.offset, piece.length);
                if (frame != 0) {
                    profile->text.push(';');
                }
                entry.depth += places[frame];
            }
        }
        entry.frames.length = profile->text.size() - entry.frames.offset;
        if (!rows.push(entry)) {
            return false;
        }
    }
    std::sort(rows.begin(), rows.end(), [profile](const Entry &left, const Entry &right) {
        return frames_before(*profile, left, right);
    });
    for (const Entry &entry : rows) {
        size_t count = profile->entries.size();
        if (count != 0 && same_frames(*profile, profile->entries[count - 1], entry)) {
            Entry &merged = profile->entries[count - 1];
            merged.allocations += entry.allocations;
            merged.allocated_bytes += entry.allocated_bytes;
            merged.temporary += entry.temporary;
            merged.live_bytes += entry.live_bytes;
            merged.live_blocks += entry.live_blocks;
            merged.peak_bytes += entry.peak_bytes;
            merged.peak_blocks += entry.peak_blocks;
            merged.lost_bytes += entry.lost_bytes;
            merged.lost_blocks += entry.lost_blocks;
            merged.reachable_bytes += entry.reachable_bytes;
            merged.reachable_blocks += entry.reachable_blocks;
        } else if (!profile->entries.push(entry)) {
            return false;
        }
    }
    return true;
}

// --- measures ---------------------------------------------------------------------------------

struct Measure {
    const char *suffix;  // of the folded file
    const char *heading; // in the text summary; a live measure's is followed by the moment
    const char *detail;  // after the heading, in parentheses; may be null
    int64_t Entry::*value;
    int64_t Entry::*blocks; // for a measure in bytes, its blocks; null for a count
};

// The live blocks are split as the exit gate splits them, in the same words.
constexpr Measure kMeasures[] = {
    {"peak", "Bytes live at the peak", nullptr, &Entry::peak_bytes, &Entry::peak_blocks},
    {"allocations", "Allocations made", nullptr, &Entry::allocations, nullptr},
    {"temporary", "Temporary allocations", "released before their thread's next one",
     &Entry::temporary, nullptr},
    {"lost", "Bytes lost", "directly or indirectly: no pointer of the program reaches them",
     &Entry::lost_bytes, &Entry::lost_blocks},
    {"reachable", "Bytes still reachable", "live, and reached from a pointer of the program",
     &Entry::reachable_bytes, &Entry::reachable_blocks},
};
constexpr size_t kMeasureCount = sizeof kMeasures / sizeof kMeasures[0];

bool live_measure(const Measure &measure) {
    return measure.value == &Entry::lost_bytes || measure.value == &Entry::reachable_bytes;
}

// The entries with a value for the measure, largest first (ties: by frames).
bool ranked(Profile *profile, int64_t Entry::*value, Array<uint32_t> *order) {
    // Entries at zero or below are left out, so a stack that has released all it allocated isn't
    // listed among those still live. `order` receives indices into the entries, which stay where
    // they are.
    for (size_t at = 0; at < profile->entries.size(); ++at) {
        if (profile->entries[at].*value > 0 && !order->push(static_cast<uint32_t>(at))) {
            return false;
        }
    }
    // Ties keep their order by index: std::sort, since a stable sort's buffer would come from
    // operator new, and the library needs no C++ runtime.
    std::sort(order->begin(), order->end(), [profile, value](uint32_t left, uint32_t right) {
        // The entries were sorted by frames in build_entries, so the lower index is also the
        // earlier text, and the result is the same for the same data.
        int64_t a = profile->entries[left].*value;
        int64_t b = profile->entries[right].*value;
        return a != b ? a > b : left < right;
    });
    return true;
}

// --- files ------------------------------------------------------------------------------------

class Output {
  public:
    Output(const char *base, const char *suffix) {
        // snprintf returns the length it would have needed, so a result at or beyond the buffer's
        // size means the path was cut short. No file is opened then, and the error waits for
        // write_profile to report it.
        int length = std::snprintf(path_, sizeof path_, "%s.%s", base, suffix);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof path_) {
            error_ = ENAMETOOLONG;
            return;
        }
        // Opening empties a file that is already there, before anything has been named or written.
        file_ = std::fopen(path_, "w");
        error_ = file_ == nullptr ? errno : 0;
    }
    ~Output() {
        // Does nothing after close(), which clears `file_`, so a stream isn't closed twice.
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    FILE *file() const { return file_; }
    const char *path() const { return path_; }
    int error() const { return error_; }

    // Whether everything was written; the file is closed either way.
    bool close() {
        // A file that was never opened keeps the error the constructor stored.
        if (file_ == nullptr) {
            return false;
        }
        // stdio remembers a failed write for as long as the stream is open, so the writers below
        // needn't check every fprintf.
        bool written = std::ferror(file_) == 0;
        int error = written ? 0 : (errno != 0 ? errno : EIO);
        // Closing flushes what is still buffered, so a full disk may show up only here. The stream
        // is gone even when fclose fails, hence `file_` is cleared whatever the outcome. An
        // earlier write error is kept in preference to this one.
        if (std::fclose(file_) != 0 && written) {
            written = false;
            error = errno;
        }
        file_ = nullptr;
        error_ = error;
        return written;
    }

  private:
    char path_[4096] = {};
    FILE *file_ = nullptr;
    int error_ = 0;
};

// Reports each file to `written` as it is done; false when one of them could not be written.
using WrittenCallback = void (*)(const char *path, bool written, int error);

void write_folded(Profile *profile, const Measure &measure, FILE *file) {
    Array<uint32_t> order;
    ranked(profile, measure.value, &order);
    for (uint32_t at : order) {
        const Entry &entry = profile->entries[at];
        // One line holds the frames, a space and the value, as in "main (a.c:9);f (a.c:3) 4096".
        // The precision bounds the text, which has no null at its end.
        std::fprintf(file, "%.*s %" PRId64 "\n", static_cast<int>(entry.frames.length),
                     profile->at(entry.frames), entry.*measure.value);
    }
}

// Sums over all the entries, including those that `ranked` leaves out.
int64_t total_of(Profile *profile, int64_t Entry::*value) {
    int64_t total = 0;
    for (const Entry &entry : profile->entries) {
        total += entry.*value;
    }
    return total;
}

void describe_entry(FILE *file, const Measure &measure, const Entry &entry, int64_t total) {
    char human[32];
    double share =
        total > 0 ? 100.0 * static_cast<double>(entry.*measure.value) / static_cast<double>(total)
                  : 0.0;
    if (measure.blocks != nullptr) {
        int64_t blocks = entry.*measure.blocks;
        human_bytes(entry.*measure.value, human, sizeof human);
        std::fprintf(file, "  %" PRId64 " bytes (%s) in %" PRId64 " block%s, %.1f %%\n",
                     entry.*measure.value, human, blocks, blocks == 1 ? "" : "s", share);
    } else if (measure.value == &Entry::allocations) {
        human_bytes(entry.allocated_bytes, human, sizeof human);
        std::fprintf(file, "  %" PRId64 " allocation%s of %" PRId64 " bytes (%s) in all, %.1f %%\n",
                     entry.allocations, entry.allocations == 1 ? "" : "s", entry.allocated_bytes,
                     human, share);
    } else {
        std::fprintf(file, "  %" PRId64 " temporary of %" PRId64 " allocations, %.1f %%\n",
                     entry.temporary, entry.allocations, share);
    }
}

// "N bytes (H) in M block(s)", the human form left out below a KiB, where it says nothing more.
void write_amount(FILE *file, int64_t bytes, int64_t blocks) {
    char human[32];
    human_bytes(bytes, human, sizeof human);
    std::fprintf(file, "%" PRId64 " bytes", bytes);
    if (bytes >= 1024) {
        std::fprintf(file, " (%s)", human);
    }
    std::fprintf(file, " in %" PRId64 " block%s", blocks, blocks == 1 ? "" : "s");
}

void write_text(Profile *profile, FILE *file) {
    const ProfileCopy &copy = profile->copy;
    char peak[32];
    char tables[32];
    human_bytes(copy.peak_bytes, peak, sizeof peak);
    human_bytes(static_cast<int64_t>(copy.table_bytes), tables, sizeof tables);
    const char *moment = profile->at_exit ? "at exit" : "now";
    std::fprintf(file, "qv heap profile of process %ld after %.3f s\n", static_cast<long>(getpid()),
                 static_cast<double>(copy.elapsed) / 1e9);
    std::fprintf(file, "peak: %" PRId64 " bytes (%s) live at %.3f s\n", copy.peak_bytes, peak,
                 static_cast<double>(copy.peak_at) / 1e9);
    // The live blocks in the exit gate's words.
    std::fprintf(file, "%s: ", moment);
    write_amount(file, total_of(profile, &Entry::live_bytes),
                 total_of(profile, &Entry::live_blocks));
    if (copy.reach_known) {
        std::fputs(" live: ", file);
        write_amount(file, total_of(profile, &Entry::lost_bytes),
                     total_of(profile, &Entry::lost_blocks));
        std::fputs(" lost, ", file);
        write_amount(file, total_of(profile, &Entry::reachable_bytes),
                     total_of(profile, &Entry::reachable_blocks));
        std::fputs(" still reachable\n", file);
    } else {
        std::fputs(" live, not told apart as lost or still reachable (the reachability check "
                   "could not run: the files count them all as still reachable)\n",
                   file);
    }
    std::fprintf(file,
                 "%" PRId64 " allocations of %" PRId64 " bytes, %" PRId64
                 " of them temporary; %zu stacks, profile tables %s\n",
                 total_of(profile, &Entry::allocations), total_of(profile, &Entry::allocated_bytes),
                 total_of(profile, &Entry::temporary), profile->entries.size(), tables);
    for (const Measure &measure : kMeasures) {
        Array<uint32_t> order;
        ranked(profile, measure.value, &order);
        int64_t total = total_of(profile, measure.value);
        std::fprintf(file, "\n%s", measure.heading);
        if (live_measure(measure)) {
            std::fprintf(file, " %s", moment);
        }
        if (measure.detail != nullptr) {
            std::fprintf(file, " (%s)", measure.detail);
        }
        std::fprintf(file, ": %" PRId64 " in all, top %zu of %zu stacks\n", total,
                     std::min<size_t>(order.size(), 20), order.size());
        for (size_t rank = 0; rank < order.size() && rank < 20; ++rank) {
            const Entry &entry = profile->entries[order[rank]];
            describe_entry(file, measure, entry, total);
            // Innermost frame first, as a backtrace reads.
            const char *frames = profile->at(entry.frames);
            size_t end = entry.frames.length;
            int number = 0;
            while (true) {
                size_t start = end;
                while (start > 0 && frames[start - 1] != ';') {
                    --start;
                }
                std::fprintf(file, "      #%d %.*s\n", number++, static_cast<int>(end - start),
                             frames + start);
                if (start == 0) {
                    break;
                }
                end = start - 1;
            }
        }
    }
}

// --- writing it all ---------------------------------------------------------------------------

// `path` with each "%p" replaced by the process id.
bool expand_path(const char *path, char *out, size_t size) {
    char pid[24];
    std::snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
    size_t used = 0;
    for (const char *at = path; *at != '\0'; ++at) {
        const char *part = at;
        size_t length = 1;
        // Other uses of '%' are copied unchanged. For process 4242, "heap.%p" becomes "heap.4242".
        if (at[0] == '%' && at[1] == 'p') {
            part = pid;
            length = std::strlen(pid);
            // Steps over the '%'; the loop's own increment then passes the 'p'.
            ++at;
        }
        // Equality is refused too, because one byte has to remain for the null.
        if (used + length >= size) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(out + used, part, length);
        used += length;
    }
    out[used] = '\0';
    return true;
}

bool write_files(const char *path, qv::detail::ProfileSource source, bool at_exit,
                 qv::detail::ProfileWritten written) {
    char base[4096];
    if (!expand_path(path, base, sizeof base)) {
        return false;
    }
    Profile profile;
    profile.at_exit = at_exit;
    if (!source(&profile.copy)) {
        return false;
    }
    qv::detail::CaptureSuspended suspended; // what writing allocates records no stack
    // Opened first: naming the frames is most of the work, and is spared when nothing can be
    // written. One folded file per measure, then the text and the picture.
    constexpr size_t kFiles = kMeasureCount + 2;
    char suffixes[kFiles][32] = {};
    for (size_t at = 0; at < kMeasureCount; ++at) {
        std::snprintf(suffixes[at], sizeof suffixes[at], "%s.folded", kMeasures[at].suffix);
    }
    std::snprintf(suffixes[kMeasureCount], sizeof suffixes[kMeasureCount], "txt");
    std::snprintf(suffixes[kMeasureCount + 1], sizeof suffixes[kMeasureCount + 1], "svg");
    Output outputs[kFiles] = {{base, suffixes[0]}, {base, suffixes[1]}, {base, suffixes[2]},
                              {base, suffixes[3]}, {base, suffixes[4]}, {base, suffixes[5]},
                              {base, suffixes[6]}};
    static_assert(kFiles == 7, "one output per file");
    bool any = false;
    for (const Output &output : outputs) {
        any = any || output.file() != nullptr;
    }
    bool named = any && build_entries(&profile);
    int naming_error = any && !named ? ENOMEM : 0;
    bool all = true;
    int first_error = 0;
    for (size_t at = 0; at < kFiles; ++at) {
        Output &output = outputs[at];
        if (named && output.file() != nullptr) {
            if (at < kMeasureCount) {
                write_folded(&profile, kMeasures[at], output.file());
            } else if (at == kMeasureCount) {
                write_text(&profile, output.file());
            } else {
                qv::detail::write_svg(&profile, output.file());
            }
        }
        bool done = output.close() && named;
        int error = done ? 0 : (output.error() != 0 ? output.error() : naming_error);
        if (!done && first_error == 0) {
            first_error = error;
        }
        all = all && done;
        if (written != nullptr) {
            written(output.path(), done, error);
        }
    }
    if (!all) {
        errno = first_error;
    }
    return all;
}

// Success is silent (the launcher names the files it finds written); a file that cannot be
// written is said at once, since nothing else would tell.
void say_written(const char *path, bool written, int error) {
    if (!written) {
        std::fprintf(stderr, "qv: profile: can't write %s: %s\n", path, std::strerror(error));
    }
}

// Set by the first call that has a path to write to, so that calling write_profile_at_exit again
// writes nothing. constinit has it ready before any code runs, with no dependence on the order of
// static constructors.
constinit std::atomic<bool> written_at_exit{false};

} // namespace

namespace qv::detail {

// The writers stand above the manager: they take its lock around the tables' own functions.
bool profile_kept() {
    if (!registry_available()) {
        return false;
    }
    ManagerLock lock;
    return lock.held() && profile_kept_held();
}

int profile_process() {
    ManagerLock lock;
    return profile_process_held();
}

bool copy_profile(ProfileCopy *copy) {
    if (!registry_available()) {
        errno = ENOTSUP;
        return false;
    }
    ManagerLock lock;
    if (!lock.held()) {
        errno = ENOLCK;
        return false;
    }
    return copy_profile_held(copy);
}

// "10.0 MiB", for a person's eye beside the exact count.
void human_bytes(int64_t bytes, char *out, size_t size) {
    const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    // Divides until the value is below 1024 or the largest unit is reached: 1536 gives "1.5 KiB",
    // and 5000 TiB stays in TiB.
    while (value >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024.0;
        ++unit;
    }
    if (unit == 0) {
        // Printed from the integer, as a count of bytes has no fraction.
        std::snprintf(out, size, "%" PRId64 " bytes", bytes);
    } else {
        std::snprintf(out, size, "%.1f %s", value, units[unit]);
    }
}

bool write_profile(const char *path, ProfileSource source, bool at_exit, ProfileWritten written) {
    return write_files(path, source, at_exit, written);
}

void write_profile_at_exit(ProfileSource source) {
    const char *path = options().profile;
    if (path == nullptr || written_at_exit.exchange(true) || !profile_kept()) {
        return;
    }
    // A child of the process writes a profile of its own only to a path of its own.
    if (getpid() != profile_process() && std::strstr(path, "%p") == nullptr) {
        return;
    }
    write_files(path, source, true, say_written);
}

} // namespace qv::detail
