// The functions of qv_memory_debug.h: statistics, scopes, the reports on request, the check on
// demand, the profile on request, failure injection, fill, size and string copies. It reaches the
// manager through its public slots and the narrow hooks of manager/internal.hpp, never through its
// registry code; the reports themselves are report.cpp's. Locking: every walk here runs under the
// manager's lock (through visit_blocks), and the statistics are read under it too.
#include "qv_memory_debug.h"

#include <cerrno>
#include <cstring>

#include "leaks/report.hpp"
#include "manager/internal.hpp"
#include "profile/write.hpp"
#include "stacks/capture.hpp"
#include "stacks/depot.hpp"

namespace {

constexpr const char *kScopeFunc = "qv_memory_scope";

// A scope's marker is linked while its data field points right behind it, where the user address
// of an entry lies: free and realloc of that address find the mark of deleted memory there and
// leave the marker alone.
uint8_t *marker_address(const QvMemoryScope *scope) {
    return reinterpret_cast<uint8_t *>(const_cast<QvMemoryEntry *>(&scope->marker) + 1);
}

bool scope_linked(const QvMemoryScope *scope) {
    return scope != nullptr && scope->marker.data == marker_address(scope);
}

bool count_block(const QvMemoryEntry *, void *user_data) {
    ++*static_cast<int64_t *>(user_data);
    return true;
}

bool count_damaged(const QvMemoryEntry *entry, void *user_data) {
    if (!qv::detail::guard_intact(entry)) {
        qv::detail::report_damaged(entry); // the error listener runs under the manager lock
        ++*static_cast<int32_t *>(user_data);
    }
    return true;
}

} // namespace

extern "C" {

bool qv_memory_stats(QvMemoryStats *stats) {
    return stats != nullptr && qv::detail::stats_snapshot(stats);
}

// Whatever the scope held is overwritten unread: a scope may lie in uninitialised memory.
bool qv_memory_scope_begin(QvMemoryScope *scope) {
    if (scope == nullptr) {
        return false;
    }
    scope->marker = QvMemoryEntry{.size = 0,
                                  .mark = QV_MEMORY_MARK_DELETE,
                                  .file = nullptr,
                                  .func = kScopeFunc,
                                  .line = 0,
                                  .prev = nullptr,
                                  .next = nullptr,
                                  .data = marker_address(scope)};
    if (!qv::detail::link_marker(&scope->marker)) {
        scope->marker.data = nullptr;
        return false;
    }
    return true;
}

int64_t qv_memory_scope_count(const QvMemoryScope *scope) {
    if (!scope_linked(scope)) {
        return -1;
    }
    int64_t count = 0;
    if (!qv::detail::visit_blocks(&scope->marker, count_block, &count)) {
        return -1;
    }
    return count;
}

bool qv_memory_scope_report(const QvMemoryScope *scope, QvMemoryLineCallback callback,
                            int32_t limit) {
    if (!scope_linked(scope) || callback == nullptr) {
        return false;
    }
    return qv::detail::report_live(&scope->marker, callback, limit);
}

void qv_memory_scope_end(QvMemoryScope *scope) {
    if (!scope_linked(scope)) {
        return;
    }
    qv::detail::unlink_marker(&scope->marker);
    scope->marker.prev = nullptr;
    scope->marker.next = nullptr;
    scope->marker.data = nullptr;
}

bool qv_memory_report(QvMemoryLineCallback callback, int32_t limit) {
    if (callback == nullptr) {
        return false;
    }
    return qv::detail::report_live(nullptr, callback, limit);
}

bool qv_memory_leaks(QvMemoryLineCallback callback, int32_t limit, int flags) {
    if ((flags & ~(QV_LEAKS_LOST | QV_LEAKS_REACHABLE | QV_LEAKS_NEW)) != 0) {
        errno = EINVAL;
        return false;
    }
    bool only_new = (flags & QV_LEAKS_NEW) != 0;
    qv::detail::LeakQuery query{(flags & QV_LEAKS_LOST) != 0,
                                (flags & QV_LEAKS_REACHABLE) != 0,
                                false,
                                false,
                                nullptr,
                                false,
                                only_new};
    qv::detail::LeakTotals totals{};
    if (!qv::detail::report_leaks(query, callback, limit, &totals)) {
        return false;
    }
    return only_new ? totals.new_lost.blocks == 0
                    : totals.direct.blocks == 0 && totals.indirect.blocks == 0;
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
        errno = EINVAL;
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

// The manager's first use reads QV_STACKS; it comes first, so that this call is never undone.
void qv_memory_set_stacks(int32_t depth) {
    qv::detail::ensure_first_use();
    qv::detail::set_stack_depth(depth);
}

int32_t qv_memory_stack(const QvMemoryEntry *entry, void **frames, int32_t capacity) {
    if (entry == nullptr || frames == nullptr || capacity <= 0) {
        return 0;
    }
    qv::detail::ManagerLock lock;
    if (!lock.held()) {
        return -1;
    }
    return qv::detail::stack_frames(qv::detail::stack_of(entry), frames, capacity);
}

char *qv_memory_strdup(const char *text, const char *file, const char *func, int32_t line) {
    return qv_memory_strndup(text, SIZE_MAX, file, func, line);
}

// The live blocks of the moment are told apart as lost or still reachable, as at exit.
bool qv_memory_profile(const char *path) {
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return false;
    }
    return qv::detail::write_profile(path, qv::detail::copy_profile_with_reach, false, nullptr);
}

} // extern "C"
