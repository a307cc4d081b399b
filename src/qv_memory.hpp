// C++ access to the tracking memory manager: the public forms as functions that record their
// caller's source location without a macro, and a leak check for a caller's own tests.
//
// The recorded function is the compiler's name for the caller as std::source_location gives it
// (with GCC the full signature, such as "void parse(const char*)"; the bare name where only the
// older builtins are there); the recorded file is the caller's. Everything here is inline and goes
// through qv_memory_manager's public slots.
#ifndef QV_MEMORY_HPP
#define QV_MEMORY_HPP

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

#include "qv_memory.h"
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

// Reports the blocks linked since it was made and still live, in registry order.
//
// It links a zero-byte marker block of its own when it is made: every block linked later stands
// behind the marker, however addresses are reused meanwhile. A block resized since then counts
// too, since it was linked again. Without a marker (its allocation failed) every live block is
// reported, so that a leak check never passes silently.
class LeakScope {
  public:
    explicit LeakScope(source_location where = source_location::current())
        : marker_(qv_memory_manager->malloc(0, where.file_name(), "qv::LeakScope",
                                            static_cast<int32_t>(where.line()))) {}
    ~LeakScope() { qv_memory_manager->free(marker_); }
    LeakScope(const LeakScope &) = delete;
    LeakScope &operator=(const LeakScope &) = delete;

    // One dump line per leaked block, formatted as the manager's dump formats it.
    [[nodiscard]] std::vector<std::string> leaks(int32_t bytes = 8, bool hex = true,
                                                 bool ascii = true, int32_t width = 120) const {
        Walk walk{marker_, {}, 0, bytes, hex, ascii, width, true};
        qv_memory_manager->entries(visit, &walk);
        return walk.lines;
    }

    [[nodiscard]] std::size_t count() const {
        Walk walk{marker_, {}, 0, 0, false, false, 0, false};
        qv_memory_manager->entries(visit, &walk);
        return walk.count;
    }

  private:
    struct Walk {
        const void *marker;
        std::vector<std::string> lines;
        std::size_t count;
        int32_t bytes;
        bool hex, ascii;
        int32_t width;
        bool format;
    };

    // Runs under the manager's lock; allocates only through the platform's operator new.
    static bool visit(const QvMemoryEntry *entry, void *user_data) {
        auto *walk = static_cast<Walk *>(user_data);
        if (walk->marker != nullptr) {
            if (entry->data == walk->marker) {
                walk->marker = nullptr;
            }
            return true;
        }
        ++walk->count;
        if (walk->format) {
            char line[4096];
            if (qv_memory_dump(line, sizeof line, entry, walk->bytes, walk->hex, walk->ascii,
                               walk->width)) {
                walk->lines.emplace_back(line);
            }
        }
        return true;
    }

    void *marker_;
};

} // namespace qv

#endif
