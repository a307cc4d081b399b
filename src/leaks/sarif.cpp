// The report as SARIF results (see sarif.hpp). A result is built as one line of JSON in memory of
// the platform's own (the program's allocator is never asked, so that the report links no block of
// its own) and appended whole to the process's results file; the log around the results is the
// launcher's to write in its tree, the gate's (sarif_write_log) where the process runs alone.
// Locking: none of its own; the results' descriptor is opened once per process, as the report's
// stream is, and each result goes out in one write(2) to a file opened for appending.
#include "leaks/sarif.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <sched.h>
#include <unistd.h>

#include "leaks/on_request.hpp"
#include "leaks/report.hpp"
#include "leaks/wording.hpp"
#include "manager/internal.hpp"
#include "manager/misuse.hpp"
#include "stacks/capture.hpp"
#include "stacks/symbols.hpp"
#include "support/options.hpp"
#include "support/sarif_rules.hpp"

#ifndef QV_INTERNAL_VERSION
#define QV_INTERNAL_VERSION "unknown" // a build of the sources outside qv's own targets
#endif

namespace {

namespace sarif = qv::detail::sarif;
using qv::detail::FramePlace;

// JSON text built in the platform's memory. After a refused growth it holds what it had and
// reports failed(); a failed text is never written.
class Json {
  public:
    Json() = default;
    ~Json() { qv::detail::untracked_release(data_); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;

    Json &raw(const char *text) { return raw(text, std::strlen(text)); }

    Json &raw(const char *text, size_t length) {
        if (reserve(length)) {
            std::memcpy(data_ + size_, text, length);
            size_ += length;
        }
        return *this;
    }

    Json &number(int64_t value) {
        char digits[24];
        int length = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
        return raw(digits, static_cast<size_t>(length));
    }

    Json &string(const char *text) {
        sarif::string_to(*this, text);
        return *this;
    }

    // `"name":` and the string.
    Json &field(const char *name, const char *text) {
        return raw("\"").raw(name).raw("\":").string(text);
    }

    [[nodiscard]] const char *data() const { return data_; }
    [[nodiscard]] size_t size() const { return size_; }
    [[nodiscard]] bool failed() const { return failed_; }

  private:
    bool reserve(size_t more) {
        if (failed_) {
            return false;
        }
        if (size_ + more <= capacity_) {
            return true;
        }
        size_t capacity = capacity_ == 0 ? 4096 : capacity_;
        while (capacity < size_ + more) {
            capacity *= 2;
        }
        void *grown = qv::detail::untracked_resize(data_, capacity);
        if (grown == nullptr) {
            failed_ = true;
            return false;
        }
        data_ = static_cast<char *>(grown);
        capacity_ = capacity;
        return true;
    }

    char *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool failed_ = false;
};

// The source root, without a trailing slash; empty when unknown (every path is then written as
// the report has it).
constinit char source_root[4096] = {};

// The results' descriptor, opened once per process (a forked child opens its own).
constinit std::atomic<int> results_fd{-1};
constinit std::atomic<pid_t> results_pid{0};
constinit std::atomic<bool> results_opening{false};

int open_results() {
    const char *verdicts = qv::detail::options().leaks_verdicts;
    if (verdicts != nullptr) {
        char path[4200];
        int length = std::snprintf(path, sizeof path, "%s/%d.results", verdicts, getpid());
        if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
            return -1;
        }
        return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    // Alone: a file without a name, which the gate reads back into the log and which goes with
    // the process however it ends.
    const char *base = std::getenv("TMPDIR");
    const char *directory = base != nullptr && base[0] == '/' ? base : "/tmp";
    int fd = open(directory, O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
    char path[4200];
    int length = std::snprintf(path, sizeof path, "%s/qv-results-XXXXXX", directory);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        return -1;
    }
    fd = mkostemp(path, O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        unlink(path);
    }
    return fd;
}

int results() {
    const pid_t pid = getpid();
    for (;;) {
        if (results_pid.load(std::memory_order_acquire) == pid) {
            return results_fd.load(std::memory_order_relaxed);
        }
        if (!results_opening.exchange(true, std::memory_order_acquire)) {
            break;
        }
        sched_yield(); // another thread opens it
    }
    if (results_pid.load(std::memory_order_acquire) != pid) {
        results_fd.store(open_results(), std::memory_order_relaxed);
        results_pid.store(pid, std::memory_order_release);
    }
    results_opening.store(false, std::memory_order_release);
    return results_fd.load(std::memory_order_relaxed);
}

// An artifact's URI: relative to the source root (under the base id) for a relative path or one
// under the root, else an absolute file URI; bytes other than the unreserved ones and `/` are
// percent-encoded.
void artifact_location(Json &json, const char *path) {
    const char *relative = path;
    size_t root = std::strlen(source_root);
    bool absolute = path[0] == '/';
    if (absolute && root > 0 && std::strncmp(path, source_root, root) == 0 && path[root] == '/') {
        relative = path + root + 1;
        absolute = false;
    }
    while (!absolute && relative[0] == '.' && relative[1] == '/') {
        relative += 2;
    }
    json.raw("\"artifactLocation\":{\"uri\":\"");
    if (absolute) {
        json.raw("file://");
    }
    sarif::uri_path_to(json, relative);
    json.raw("\"");
    if (!absolute) {
        json.raw(",\"uriBaseId\":\"").raw(sarif::kRootBase).raw("\"");
    }
    json.raw("}");
}

bool known(const char *text) {
    return text != nullptr && text[0] != '\0' && std::strcmp(text, "??") != 0;
}

// A location: the file and line as a physical location where there are both, the function as a
// logical one where it is known, and otherwise the place's own text (`module+0xoffset`).
void location(Json &json, const char *file, int32_t line, const char *function, const char *where) {
    json.raw("{");
    const char *separator = "";
    if (known(file)) {
        json.raw("\"physicalLocation\":{");
        artifact_location(json, file);
        if (line > 0) {
            json.raw(",\"region\":{\"startLine\":").number(line).raw("}");
        }
        json.raw("}");
        separator = ",";
    } else if (known(where)) {
        json.raw("\"message\":{").field("text", where).raw("}");
        separator = ",";
    }
    if (known(function)) {
        json.raw(separator).raw("\"logicalLocations\":[{").field("name", function);
        json.raw(",\"kind\":\"function\"}]");
    }
    json.raw("}");
}

// A place's `where` split into its file and line: "file:line" where the debug information named
// them, else nothing (the file is copied into `file`).
bool file_and_line(const char *where, char *file, size_t size, int32_t *line) {
    const char *colon = std::strrchr(where, ':');
    if (colon == nullptr || colon == where || colon[1] == '\0') {
        return false;
    }
    long value = 0;
    for (const char *c = colon + 1; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > INT32_MAX / 10) {
            return false;
        }
        value = value * 10 + (*c - '0');
    }
    size_t length = static_cast<size_t>(colon - where);
    if (length >= size) {
        return false;
    }
    std::memcpy(file, where, length);
    file[length] = '\0';
    *line = static_cast<int32_t>(value);
    return true;
}

void place_location(Json &json, const FramePlace &place) {
    char file[1024];
    int32_t line = 0;
    if (file_and_line(place.where, file, sizeof file, &line)) {
        location(json, file, line, place.function, nullptr);
    } else {
        location(json, nullptr, 0, place.function, place.where);
    }
}

// One result being built: the thread flows of its code flow as they come, then, once it ends, its
// location (the first place the flows met), message, rule and properties around them.
class Result {
  public:
    explicit Result(int rule) : rule_(rule) {}
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;

    // Begins a thread flow with a message (null for none); its places follow. A flow that meets
    // no place is left out (SARIF's flows hold one place at least).
    void begin_flow(const char *message) {
        flow_message_ = message;
        flow_places_ = 0;
    }

    void place(const char *file, int32_t line, const char *function, const char *where) {
        open_place();
        location(flows_, file, line, function, where);
        close_place();
    }

    void place(const FramePlace &frame) {
        open_place();
        place_location(flows_, frame);
        close_place();
    }

    void end_flow() {
        if (flow_places_ > 0) {
            flows_.raw("]");
            if (flow_message_ != nullptr) {
                flows_.raw(",\"message\":{").field("text", flow_message_).raw("}");
            }
            flows_.raw("}");
        }
        flow_places_ = 0;
    }

    // Ends the result with its message and its amount (bytes < 0 for none), and appends it to
    // the results.
    void finish(const char *message, int64_t bytes, int64_t blocks) {
        end_flow();
        const sarif::Rule &rule = sarif::kRules[rule_];
        Json json;
        json.raw("{\"ruleId\":\"").raw(rule.id).raw("\",\"ruleIndex\":").number(rule_);
        json.raw(",\"level\":\"").raw(rule.level).raw("\",\"message\":{").field("text", message);
        json.raw("}");
        if (first_end_ > first_begin_) {
            json.raw(",\"locations\":[")
                .raw(flows_.data() + first_begin_, first_end_ - first_begin_);
            json.raw("],\"codeFlows\":[{\"threadFlows\":[").raw(flows_.data(), flows_.size());
            json.raw("]}]");
        }
        json.raw(",\"properties\":{").field("program", program_invocation_short_name);
        json.raw(",\"pid\":").number(getpid());
        if (bytes >= 0) {
            json.raw(",\"bytes\":").number(bytes).raw(",\"blocks\":").number(blocks);
        }
        json.raw("}}\n");
        if (!json.failed() && !flows_.failed()) {
            qv::detail::write_all(results(), json.data(), json.size());
        }
    }

  private:
    void open_place() {
        flows_.raw(flow_places_ == 0
                       ? (flow_count_++ == 0 ? "{\"locations\":[" : ",{\"locations\":[")
                       : ",");
        flows_.raw("{\"location\":");
        if (first_end_ == 0) {
            first_begin_ = flows_.size();
        }
    }

    void close_place() {
        if (first_end_ == 0) {
            first_end_ = flows_.size();
        }
        flows_.raw("}");
        ++flow_places_;
    }

    Json flows_;
    int rule_;
    const char *flow_message_ = nullptr;
    int flow_places_ = 0;
    int flow_count_ = 0;
    size_t first_begin_ = 0;
    size_t first_end_ = 0;
};

} // namespace

namespace {

int rule_of(qv::detail::LineKind kind) {
    switch (kind) {
    case qv::detail::LineKind::direct:
        return sarif::kLost;
    case qv::detail::LineKind::indirect:
        return sarif::kIndirectlyLost;
    case qv::detail::LineKind::live:
    case qv::detail::LineKind::reachable:
        break;
    }
    return sarif::kStillReachable;
}

// The group being written by the gate's sink: the gate runs once, and the report hands its parts
// out on one thread.
struct GroupResult {
    std::optional<Result> result;
    char message[4096];
    int64_t bytes;
    int64_t blocks;
};
GroupResult group_result;

void begin_group(const qv::detail::GroupParts &group, void *) {
    group_result.result.emplace(rule_of(group.kind));
    std::snprintf(group_result.message, sizeof group_result.message, "%s", group.text);
    group_result.bytes = group.bytes;
    group_result.blocks = group.blocks;
    group_result.result->begin_flow(nullptr);
    if (group.head != nullptr) {
        group_result.result->place(*group.head);
    } else {
        group_result.result->place(group.file, group.line, group.func, nullptr);
    }
}

bool group_place(const FramePlace &place, void *) {
    group_result.result->place(place);
    return true;
}

void end_group(void *) {
    group_result.result->finish(group_result.message, group_result.bytes, group_result.blocks);
    group_result.result.reset();
}

// A misuse's stacks, each a thread flow: named where the event allows it, else by address.
struct MisuseFlows {
    Result *result;
    std::optional<qv::detail::Symbolizer> symbolizer;
    bool names;

    void flow(const char *message, const qv::detail::Frames &frames, const char *file,
              const char *func, int32_t line) {
        result->begin_flow(message);
        if (known(file)) {
            result->place(file, line, func, nullptr);
        }
        if (!names) {
            for (int32_t i = 0; i < frames.depth; ++i) {
                char where[32];
                std::snprintf(where, sizeof where, "%p", frames.frames[i]);
                result->place(FramePlace{"??", where, "??"});
            }
        } else if (frames.depth > 0) {
            if (!symbolizer.has_value()) {
                symbolizer.emplace();
            }
            qv::detail::stack_places(*symbolizer, frames.frames, frames.depth, file, func, line, -1,
                                     group_place_into, result);
        }
        result->end_flow();
    }

    static bool group_place_into(const FramePlace &place, void *user_data) {
        static_cast<Result *>(user_data)->place(place);
        return true;
    }
};

} // namespace

namespace qv::detail {

bool sarif_wanted() {
    return options().leaks_sarif != nullptr;
}

void arm_sarif() {
    if (!sarif_wanted()) {
        return;
    }
    const char *verdicts = options().leaks_verdicts;
    if (verdicts == nullptr) {
        if (getcwd(source_root, sizeof source_root) == nullptr) {
            source_root[0] = '\0';
        }
        return;
    }
    char path[4200];
    int length = std::snprintf(path, sizeof path, "%s/.root", verdicts);
    int fd = length > 0 && static_cast<size_t>(length) < sizeof path
                 ? open(path, O_RDONLY | O_CLOEXEC)
                 : -1;
    if (fd < 0) {
        return;
    }
    ssize_t got = read(fd, source_root, sizeof source_root - 1);
    close(fd);
    source_root[got > 0 ? got : 0] = '\0';
    if (source_root[0] != '/') {
        source_root[0] = '\0';
    }
}

PartsSink sarif_group_sink() {
    return PartsSink{begin_group, group_place, end_group, nullptr};
}

void sarif_misuse(const MisuseEvent &event, const char *headline) {
    if (!sarif_wanted()) {
        return;
    }
    CaptureSuspended suspended; // the symbols' memory is none of the program's
    Result result(sarif::kDoubleFree + static_cast<int>(event.kind));
    MisuseFlows flows{&result, std::nullopt, !event.under_lock};
    flows.flow("where it was found", event.where, nullptr, nullptr, 0);
    if (event.has_block) {
        flows.flow(event.kind == Misuse::invalid_free ? "where the nearest block was allocated"
                                                      : "where the block was allocated",
                   event.allocated, event.file, event.func, event.line);
    }
    if (event.released_before) {
        flows.flow(event.kind == Misuse::double_free ? "where the block was first released"
                                                     : "where the block was released",
                   event.freed, nullptr, nullptr, 0);
    }
    result.finish(headline, -1, 0);
}

void sarif_not_checked(const char *message) {
    Result result(sarif::kNotChecked);
    result.finish(message, -1, 0);
}

void sarif_write_log() {
    const Options &settings = options();
    if (settings.leaks_sarif == nullptr || settings.leaks_verdicts != nullptr) {
        return;
    }
    int from = results();
    char path[4096];
    int fd = -1;
    int error = ENAMETOOLONG;
    if (expand_output_path(settings.leaks_sarif, path, sizeof path)) {
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        error = errno;
    }
    if (fd < 0) {
        ReportLine line;
        gate_output_refused_line(line, settings.leaks_sarif, std::strerror(error));
        const char *text = line.finish();
        qv::detail::write_all(STDERR_FILENO, text, std::strlen(text));
        return;
    }
    Json head;
    sarif::log_head_to(head, QV_INTERNAL_VERSION, source_root);
    head.raw("\"results\":[");
    qv::detail::write_all(fd, head.data(), head.size());
    // The results, one a line, separated by commas.
    char buffer[8192];
    off_t at = 0;
    bool line_start = true;
    bool first = true;
    for (ssize_t got = 0; from >= 0 && (got = pread(from, buffer, sizeof buffer, at)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        at += got;
        size_t begin = 0;
        for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
            if (line_start) {
                qv::detail::write_all(fd, buffer + begin, i - begin);
                qv::detail::write_all(fd, first ? "\n" : ",\n", first ? 1 : 2);
                begin = i;
                first = false;
                line_start = false;
            }
            if (buffer[i] == '\n') {
                qv::detail::write_all(fd, buffer + begin, i - begin);
                begin = i + 1;
                line_start = true;
            }
        }
        qv::detail::write_all(fd, buffer + begin, static_cast<size_t>(got) - begin);
    }
    qv::detail::write_all(fd, "\n]}]}\n", 6);
    close(fd);
}

} // namespace qv::detail
