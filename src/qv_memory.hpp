// C++ access to the tracking memory manager: the public forms as functions that record their
// caller's source location without a macro, a leak check for a caller's own tests, and the
// located new and make_unique that name the call site of a new'd object.
//
// The recorded function is the compiler's name for the caller as std::source_location gives it
// (with GCC the full signature, such as "void parse(const char*)"; the bare name where only the
// older builtins are there); the recorded file is the caller's. Everything here is inline and goes
// through qv_memory_manager's public slots and the scopes of qv_memory_debug.h.
#ifndef QV_MEMORY_HPP
#define QV_MEMORY_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qv_memory.h"
#include "qv_memory_debug.h"
#include "qv_memory_dump.h"

namespace qv {

#ifdef __cpp_lib_source_location
using source_location = std::source_location;
#else
// Where the standard library's source_location cannot be had (clang 14 with libstdc++ 12 lacks
// the builtin it needs), the older builtins give the caller's location the same way: evaluated
// where the defaulted argument is, at the call site. The function name is the bare name then.
class source_location {
  public:
    static constexpr source_location current(const char *file = __builtin_FILE(),
                                             const char *function = __builtin_FUNCTION(),
                                             uint_least32_t line = __builtin_LINE()) noexcept {
        return source_location(file, function, line);
    }
    constexpr const char *file_name() const noexcept { return file_; }
    constexpr const char *function_name() const noexcept { return function_; }
    constexpr uint_least32_t line() const noexcept { return line_; }

  private:
    constexpr source_location(const char *file, const char *function, uint_least32_t line)
        : file_(file), function_(function), line_(line) {}
    const char *file_;
    const char *function_;
    uint_least32_t line_;
};
#endif

inline void *malloc(std::size_t size, source_location where = source_location::current()) {
    return qv_memory_manager->malloc(size, where.file_name(), where.function_name(),
                                     static_cast<int32_t>(where.line()));
}

inline void *calloc(std::size_t count, std::size_t size,
                    source_location where = source_location::current()) {
    return qv_memory_manager->calloc(count, size, where.file_name(), where.function_name(),
                                     static_cast<int32_t>(where.line()));
}

inline void *aligned_alloc(std::size_t alignment, std::size_t size,
                           source_location where = source_location::current()) {
    return qv_memory_manager->aligned_alloc(alignment, size, where.file_name(),
                                            where.function_name(),
                                            static_cast<int32_t>(where.line()));
}

inline void *realloc(void *block, std::size_t size,
                     source_location where = source_location::current()) {
    return qv_memory_manager->realloc(block, size, where.file_name(), where.function_name(),
                                      static_cast<int32_t>(where.line()));
}

inline void free(void *block) {
    qv_memory_manager->free(block);
}

// Reports the blocks linked since it was made and still live: a C++ face on a QvMemoryScope,
// whose marker stands in the registry for as long as the LeakScope lives. A block resized since
// then counts too, since it was linked again. Should the marker fail to link (the manager's lock
// cannot be taken), every live block is reported, so that a leak check never passes silently.
//
// Its walks are bounded: they never reach the lines they store, even where operator new itself
// hands out tracked blocks. What they return is memory of its own: a later count() of the same
// scope counts it where operator new is tracked. Not movable, since the marker is linked where it
// lies.
class LeakScope {
  public:
    // `where` is accepted for source compatibility; the marker records no location.
    explicit LeakScope([[maybe_unused]] source_location where = source_location::current())
        : begun_(qv_memory_scope_begin(&scope_)) {}
    ~LeakScope() { qv_memory_scope_end(&scope_); }
    LeakScope(const LeakScope &) = delete;
    LeakScope &operator=(const LeakScope &) = delete;

    // One dump line per leaked block, in the order the blocks were linked, formatted as the
    // manager's dump formats it. Throws what copying a line throws (std::bad_alloc), after the
    // walk has ended and its lock is released.
    [[nodiscard]] std::vector<std::string> leaks(int32_t bytes = 8, bool hex = true,
                                                 bool ascii = true, int32_t width = 120) const {
        DumpTail tail{&scope_, -1, {}, 0, nullptr};
        DumpTail *outer = std::exchange(active_tail(), &tail);
        qv_memory_manager->dump(keep_line, bytes, hex, ascii, width);
        active_tail() = outer;
        if (tail.error) {
            std::rethrow_exception(tail.error); // the dump has ended and let its lock go
        }
        std::rotate(tail.lines.begin(),
                    tail.lines.begin() + static_cast<std::ptrdiff_t>(tail.oldest),
                    tail.lines.end());
        return std::move(tail.lines);
    }

    [[nodiscard]] std::size_t count() const {
        int64_t count = qv_memory_scope_count(&scope_);
        if (count < 0) {
            QvMemoryStats stats{};
            count = qv_memory_stats(&stats) ? stats.live_blocks : 0;
        }
        return static_cast<std::size_t>(count);
    }

    // The grouped report of the leaked blocks (see qv_memory_report): at most `limit` group lines
    // (all when `limit <= 0`) and the total line; empty only when the report could not be made.
    // Throws what copying a line throws, after the report has ended.
    [[nodiscard]] std::vector<std::string> report(int32_t limit = 0) const {
        ReportLines report{{}, nullptr};
        ReportLines *outer = std::exchange(active_report(), &report);
        if (begun_) {
            qv_memory_scope_report(&scope_, keep_report_line, limit);
        } else {
            qv_memory_report(keep_report_line, limit);
        }
        active_report() = outer;
        if (report.error) {
            std::rethrow_exception(report.error);
        }
        return std::move(report.lines);
    }

  private:
    // The last `wanted` lines of a dump. The scope's blocks are the last ones in the registry,
    // since blocks are always linked at the end and the marker stays in place; `wanted` is
    // counted at the first line, under the dump's hold of the lock, so no other thread changes
    // the registry between the count and the lines. -1 keeps every line (no marker).
    struct DumpTail {
        const QvMemoryScope *scope;
        int64_t wanted;
        std::vector<std::string> lines;
        std::size_t oldest;
        std::exception_ptr error; // what a line's copy threw; the walk ended there
    };
    struct ReportLines {
        std::vector<std::string> lines;
        std::exception_ptr error;
    };

    // The collections of the walks running on this thread; line callbacks carry no user data.
    static DumpTail *&active_tail() {
        thread_local DumpTail *tail = nullptr;
        return tail;
    }
    static ReportLines *&active_report() {
        thread_local ReportLines *lines = nullptr;
        return lines;
    }

    // Line callbacks are called from qv's C code, which no exception may cross (it is built
    // without them, so its lock and walk would never be undone): what copying a line throws
    // (std::bad_alloc) is kept, the walk is ended by answering false, and leaks() or report()
    // throws it once the C call has returned. keep_line runs under the manager's lock, inside a
    // walk that never reaches what it allocates; keep_report_line runs after the report has let
    // the lock go.
    static bool keep_line(const char *line) noexcept {
        DumpTail &tail = *active_tail();
        try {
            return keep_dump_line(tail, line);
        } catch (...) {
            tail.error = std::current_exception();
            return false;
        }
    }
    static bool keep_dump_line(DumpTail &tail, const char *line) {
        if (tail.wanted < 0) {
            tail.wanted = qv_memory_scope_count(tail.scope);
            if (tail.wanted == 0) {
                return false;
            }
            tail.wanted = tail.wanted < 0 ? INT64_MAX : tail.wanted;
        }
        if (tail.lines.size() < static_cast<uint64_t>(tail.wanted)) {
            tail.lines.emplace_back(line);
        } else {
            tail.lines[tail.oldest] = line;
            tail.oldest = (tail.oldest + 1) % tail.lines.size();
        }
        return true;
    }
    static bool keep_report_line(const char *line) noexcept {
        ReportLines &report = *active_report();
        try {
            report.lines.emplace_back(line);
            return true;
        } catch (...) {
            report.error = std::current_exception();
            return false;
        }
    }

    QvMemoryScope scope_{};
    bool begun_;
};

// A call site as a located new records it. The texts are the compiler's and live for the whole
// program, as a block's header requires.
struct site {
    const char *file;
    const char *func;
    int32_t line;
};

// The caller's site: `new (qv::here()) Widget(1, 2)` records it in the new block's header.
[[nodiscard]] constexpr site here(source_location where = source_location::current()) noexcept {
    return site{where.file_name(), where.function_name(), static_cast<int32_t>(where.line())};
}

} // namespace qv

// The located forms, defined in the qv_new_delete target together with the replaced global
// operators: a located block is an ordinary new or new[] block, released with a plain delete or
// delete[]. Like the plain forms they call the new_handler and throw std::bad_alloc when the
// manager refuses the request. The placement deletes are what a throwing constructor releases
// its block with; nothing else calls them.
[[nodiscard]] void *operator new(std::size_t size, qv::site where);
[[nodiscard]] void *operator new[](std::size_t size, qv::site where);
[[nodiscard]] void *operator new(std::size_t size, std::align_val_t alignment, qv::site where);
[[nodiscard]] void *operator new[](std::size_t size, std::align_val_t alignment, qv::site where);
void operator delete(void *block, qv::site where) noexcept;
void operator delete[](void *block, qv::site where) noexcept;
void operator delete(void *block, std::align_val_t alignment, qv::site where) noexcept;
void operator delete[](void *block, std::align_val_t alignment, qv::site where) noexcept;

// The located new for callers who want it short: `QV_NEW Widget(1, 2)`, `QV_NEW Widget[8]`.
// qv never defines `new` itself: that would break placement new and the standard headers.
#define QV_NEW new (::qv::here())

namespace qv {

namespace detail {

template <class T, class... Args>
std::unique_ptr<T> make_located(site where, Args &&...args) {
    return std::unique_ptr<T>(new (where) T(std::forward<Args>(args)...));
}

} // namespace detail

// std::make_unique that records the caller's site; the result has the standard deleter. A
// defaulted parameter cannot follow a deduced pack, so the forms are written out for up to six
// constructor arguments; beyond that, `std::unique_ptr<T>(new (qv::here()) T(...))` does the same.
// A qv::site given as the last argument is taken as the site to record.
template <class T>
requires(!std::is_array_v<T>) [[nodiscard]] std::unique_ptr<T> make_unique(site where = here()) {
    return detail::make_located<T>(where);
}

template <class T, class A1>
requires(!std::is_array_v<T>)
    [[nodiscard]] std::unique_ptr<T> make_unique(A1 &&a1, site where = here()) {
    return detail::make_located<T>(where, std::forward<A1>(a1));
}

template <class T, class A1, class A2>
requires(!std::is_array_v<T>)
    [[nodiscard]] std::unique_ptr<T> make_unique(A1 &&a1, A2 &&a2, site where = here()) {
    return detail::make_located<T>(where, std::forward<A1>(a1), std::forward<A2>(a2));
}

template <class T, class A1, class A2, class A3>
requires(!std::is_array_v<T>)
    [[nodiscard]] std::unique_ptr<T> make_unique(A1 &&a1, A2 &&a2, A3 &&a3, site where = here()) {
    return detail::make_located<T>(where, std::forward<A1>(a1), std::forward<A2>(a2),
                                   std::forward<A3>(a3));
}

template <class T, class A1, class A2, class A3, class A4>
requires(!std::is_array_v<T>)
    [[nodiscard]] std::unique_ptr<T> make_unique(A1 &&a1, A2 &&a2, A3 &&a3, A4 &&a4,
                                                 site where = here()) {
    return detail::make_located<T>(where, std::forward<A1>(a1), std::forward<A2>(a2),
                                   std::forward<A3>(a3), std::forward<A4>(a4));
}

template <class T, class A1, class A2, class A3, class A4, class A5>
requires(!std::is_array_v<T>)
    [[nodiscard]] std::unique_ptr<T> make_unique(A1 &&a1, A2 &&a2, A3 &&a3, A4 &&a4, A5 &&a5,
                                                 site where = here()) {
    return detail::make_located<T>(where, std::forward<A1>(a1), std::forward<A2>(a2),
                                   std::forward<A3>(a3), std::forward<A4>(a4),
                                   std::forward<A5>(a5));
}

template <class T, class A1, class A2, class A3, class A4, class A5, class A6>
requires(!std::is_array_v<T>)
    [[nodiscard]] std::unique_ptr<T> make_unique(A1 &&a1, A2 &&a2, A3 &&a3, A4 &&a4, A5 &&a5,
                                                 A6 &&a6, site where = here()) {
    return detail::make_located<T>(where, std::forward<A1>(a1), std::forward<A2>(a2),
                                   std::forward<A3>(a3), std::forward<A4>(a4), std::forward<A5>(a5),
                                   std::forward<A6>(a6));
}

// An array of n value-initialised elements, as std::make_unique<T[]>(n) makes it.
template <class T>
requires std::is_unbounded_array_v<T>
[[nodiscard]] std::unique_ptr<T> make_unique(std::size_t n, site where = here()) {
    return std::unique_ptr<T>(new (where) std::remove_extent_t<T>[n]());
}

// As with std::make_unique, an array of known bound is not made this way.
template <class T, class... Args>
requires std::is_bounded_array_v<T>
void make_unique(Args &&...) = delete;

} // namespace qv

#endif
