// Leak and misuse finding on top of the manager: statistics, scopes, the grouped report, the exit
// gate, checks on demand, failure injection, fill, size and string copies. It reaches the manager
// through its public slots and the narrow hooks of qv_memory_internal.hpp, never through its
// registry code. Locking: every walk here runs under the manager's lock (through visit_blocks);
// the statistics are read under it too.
#include "qv_memory_debug.h"

#include <cstdlib>
#include <cstring>

#include "qv_lock_scope.hpp"
#include "qv_memory_internal.hpp"

namespace {

bool environment_is_on(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0 &&
           std::strcmp(value, "off") != 0;
}

bool count_damaged(const QvMemoryEntry *entry, void *user_data) {
    if (!qv::detail::guard_intact(entry)) {
        qv::detail::report_damaged(entry); // the error listener runs under the manager lock
        ++*static_cast<int32_t *>(user_data);
    }
    return true;
}

} // namespace

namespace qv::detail {

void memory_first_use() {
    if (environment_is_on("QV_FILL")) {
        set_fill(true);
    }
}

} // namespace qv::detail

extern "C" {

bool qv_memory_stats(QvMemoryStats *stats) {
    qv_memory_manager->init();
    qv::detail::LockScope lock(qv_memory_manager->mutex);
    if (!lock.held()) {
        return false;
    }
    const qv::detail::MemoryCounters &counters = qv::detail::memory_counters();
    *stats = QvMemoryStats{.live_blocks = counters.live_blocks,
                           .live_bytes = counters.live_bytes,
                           .peak_blocks = counters.peak_blocks,
                           .peak_bytes = counters.peak_bytes,
                           .links = counters.links,
                           .unlinks = counters.unlinks,
                           .failures = counters.failures.load(),
                           .misuses = counters.misuses.load()};
    return true;
}

int32_t qv_memory_check(void) {
    int32_t damaged = 0;
    if (!qv::detail::visit_blocks(nullptr, count_damaged, &damaged)) {
        return -1;
    }
    return damaged;
}

void qv_memory_fail(int64_t after, int64_t count) {
    qv::detail::set_failure_window(after, count);
}

void qv_memory_set_fill(bool fill) {
    qv::detail::set_fill(fill);
}

int64_t qv_memory_size(const void *block) {
    return qv::detail::block_size(block);
}

// Null text is refused before anything is asked of the platform, so nothing is reported.
char *qv_memory_strndup(const char *text, size_t size, const char *file, const char *func,
                        int32_t line) {
    if (text == nullptr) {
        return nullptr;
    }
    size_t length = strnlen(text, size);
    auto *copy = static_cast<char *>(qv_memory_manager->malloc(length + 1, file, func, line));
    if (copy != nullptr) {
        std::memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

char *qv_memory_strdup(const char *text, const char *file, const char *func, int32_t line) {
    return qv_memory_strndup(text, SIZE_MAX, file, func, line);
}

} // extern "C"
