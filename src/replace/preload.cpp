// Tracks a program that was never built for qv: this file replaces the C library's allocator
// (malloc, free, calloc, realloc, reallocarray, aligned_alloc, posix_memalign, memalign, valloc,
// pvalloc, malloc_usable_size and the obsolete cfree), loaded with LD_PRELOAD as libqv_preload.so
// or linked in as qv::malloc_replace. Each function is a thin form over the manager's public slots
// that records its own name as the block's function and keeps the C library's promises; the
// manager beneath it is built to take its own memory from the C library's allocator by its
// internal names. Nothing else depends on this file.
//
// Locking: none of its own. The manager registers its own fork handlers at its first use.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include "manager/internal.hpp"
#include "qv_memory.h"
#include "replace/preload.hpp"
#include "stacks/capture.hpp"

// The C library's allocator under its internal names, which this replacement leaves alone.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);
extern "C" void *__libc_memalign(size_t alignment, size_t size);
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

// Tells a copy of the manager built for programs that call it, when the linker took that copy
// into the same program, that it serves this replacement (see manager/platform.hpp).
extern "C" [[gnu::visibility("hidden")]] const char qv_internal_malloc_replaced = 1;

namespace {

// The largest block a header can record; larger requests are served by the C library untracked,
// as the manager would refuse them.
constexpr size_t kMaxTracked = INT32_MAX;
constexpr size_t kOrdinaryAlignment = 16;

// Set while this thread is inside the manager: whatever the manager's own first use or the
// unwinder then asks of malloc is served by the C library directly, untracked, so that nothing
// recurses into a manager that is still setting itself up. The manager says so itself while it
// sets up, however it was reached (a call of qv's interface, a fork handler).
[[gnu::tls_model("initial-exec")]] constinit thread_local int inside_manager = 0;

class ManagerCall {
  public:
    ManagerCall() noexcept { ++inside_manager; }
    // A call that may record a stack: the walk starts where the program called.
    explicit ManagerCall(const qv::detail::WalkStart &caller) noexcept {
        ++inside_manager;
        qv::detail::walk_start = caller;
    }
    ~ManagerCall() {
        qv::detail::walk_start.sp = 0;
        --inside_manager;
    }
    ManagerCall(const ManagerCall &) = delete;
    ManagerCall &operator=(const ManagerCall &) = delete;
    [[nodiscard]] static bool reentered() {
        return inside_manager != 0 || qv::detail::inside_own_setup();
    }
};

// A tracked block is one the manager can size; anything else (null included) came from the C
// library, directly or before this replacement was in place.
bool tracked(void *block) {
    return qv::detail::block_size(block) >= 0;
}

void *tracked_alloc(size_t alignment, size_t size, const char *func,
                    const qv::detail::WalkStart &caller) {
    if (ManagerCall::reentered() || size > kMaxTracked) {
        return alignment == 0 ? __libc_malloc(size) : __libc_memalign(alignment, size);
    }
    ManagerCall call(caller);
    return alignment == 0 ? qv_memory_manager->malloc(size, nullptr, func, 0)
                          : qv_memory_manager->aligned_alloc(alignment, size, nullptr, func, 0);
}

// The caller's state lets a release that records its stack (the quarantine's) start there.
void release(void *block, const qv::detail::WalkStart &caller) {
    int saved = errno; // the C library's free leaves errno alone; so must this one
    ManagerCall call(caller);
    qv_memory_manager->free(block);
    errno = saved;
}

// Frees for size 0, as the C library does; a block too large to track moves to an untracked one.
void *tracked_realloc(void *block, size_t size, const char *func,
                      const qv::detail::WalkStart &caller) {
    if (block != nullptr && size == 0) {
        release(block, caller);
        return nullptr;
    }
    if (ManagerCall::reentered() && !tracked(block)) {
        return __libc_realloc(block, size);
    }
    if (size > kMaxTracked) {
        if (!tracked(block)) {
            return __libc_realloc(block, size);
        }
        void *moved = __libc_malloc(size);
        if (moved != nullptr) {
            std::memcpy(moved, block, static_cast<size_t>(qv::detail::block_size(block)));
            release(block, caller);
        }
        return moved;
    }
    ManagerCall call(caller);
    // Without a block it is an allocation, which the malloc slot makes with one step less.
    return block == nullptr ? qv_memory_manager->malloc(size, nullptr, func, 0)
                            : qv_memory_manager->realloc(block, size, nullptr, func, 0);
}

// memalign's rounding: any alignment up to the ordinary one is the ordinary allocation, and one
// that is not a power of two is raised to the next.
void *rounded_memalign(size_t alignment, size_t size, const char *func,
                       const qv::detail::WalkStart &caller) {
    if (alignment > (SIZE_MAX >> 1) + 1) {
        errno = EINVAL;
        return nullptr;
    }
    if (alignment <= kOrdinaryAlignment) {
        return tracked_alloc(0, size, func, caller);
    }
    size_t power = kOrdinaryAlignment;
    while (power < alignment) {
        power <<= 1;
    }
    return tracked_alloc(power, size, func, caller);
}

size_t page_size() {
    return static_cast<size_t>(getpagesize());
}

// The C library's own answer for a block it made, looked up when first needed.
using UsableSize = size_t (*)(void *);
constinit std::atomic<UsableSize> c_library_usable_size{nullptr};

size_t untracked_usable_size(void *block) {
    UsableSize usable = c_library_usable_size.load(std::memory_order_acquire);
    if (usable == nullptr) {
        ManagerCall call; // dlsym may allocate
        usable = reinterpret_cast<UsableSize>(dlsym(RTLD_NEXT, "malloc_usable_size"));
        if (usable == nullptr) {
            return 0;
        }
        c_library_usable_size.store(usable, std::memory_order_release);
    }
    return usable(block);
}

} // namespace

namespace qv::detail {

void *preload_new(size_t size, size_t alignment, QvMemoryMark mark, const char *func,
                  const WalkStart &caller) {
    if (ManagerCall::reentered() || size > kMaxTracked) {
        return alignment == 0 ? __libc_malloc(size)
                              : __libc_memalign(std::max(alignment, kOrdinaryAlignment), size);
    }
    ManagerCall call(caller);
    return qv_memory_manager->allocate(alignment, size, mark, nullptr, func, 0);
}

void preload_delete(void *block, QvMemoryMark mark, const WalkStart &caller) {
    int saved = errno;
    ManagerCall call(caller);
    qv_memory_manager->deallocate(block, mark);
    errno = saved;
}

void *preload_lookup(const char *symbol) {
    ManagerCall call; // dlsym may allocate
    return dlsym(RTLD_NEXT, symbol);
}

bool preload_reentered() {
    return ManagerCall::reentered();
}

} // namespace qv::detail

// The C library's headers declare these with reserved parameter names of their own.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

void *malloc(size_t size) noexcept {
    return tracked_alloc(0, size, "malloc", QV_INTERNAL_CALLER_STATE());
}

void free(void *block) noexcept {
    release(block, QV_INTERNAL_CALLER_STATE());
}

void cfree(void *block) noexcept {
    release(block, QV_INTERNAL_CALLER_STATE());
}

void *calloc(size_t count, size_t size) noexcept {
    size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (ManagerCall::reentered() || total > kMaxTracked) {
        return __libc_calloc(count, size);
    }
    ManagerCall call(QV_INTERNAL_CALLER_STATE());
    return qv_memory_manager->calloc(count, size, nullptr, "calloc", 0);
}

void *realloc(void *block, size_t size) noexcept {
    return tracked_realloc(block, size, "realloc", QV_INTERNAL_CALLER_STATE());
}

// The block is left as it was when the product overflows.
void *reallocarray(void *block, size_t count, size_t size) noexcept {
    size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return tracked_realloc(block, total, "reallocarray", QV_INTERNAL_CALLER_STATE());
}

void *aligned_alloc(size_t alignment, size_t size) noexcept {
    return rounded_memalign(alignment, size, "aligned_alloc", QV_INTERNAL_CALLER_STATE());
}

void *memalign(size_t alignment, size_t size) noexcept {
    return rounded_memalign(alignment, size, "memalign", QV_INTERNAL_CALLER_STATE());
}

// Errors are returned, never left in errno, and `*result` is written only on success.
int posix_memalign(void **result, size_t alignment, size_t size) noexcept {
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) {
        return EINVAL;
    }
    int saved = errno;
    void *block = rounded_memalign(alignment, size, "posix_memalign", QV_INTERNAL_CALLER_STATE());
    errno = saved;
    if (block == nullptr) {
        return ENOMEM;
    }
    *result = block;
    return 0;
}

void *valloc(size_t size) noexcept {
    return tracked_alloc(page_size(), size, "valloc", QV_INTERNAL_CALLER_STATE());
}

// The size is rounded up to whole pages.
void *pvalloc(size_t size) noexcept {
    size_t page = page_size();
    if (size > SIZE_MAX - page) {
        errno = ENOMEM;
        return nullptr;
    }
    return tracked_alloc(page, (size + page - 1) & ~(page - 1), "pvalloc",
                         QV_INTERNAL_CALLER_STATE());
}

// A tracked block offers exactly the bytes asked for: the guard lies right behind them.
size_t malloc_usable_size(void *block) noexcept {
    if (block == nullptr) {
        return 0;
    }
    int64_t size = qv::detail::block_size(block);
    return size >= 0 ? static_cast<size_t>(size) : untracked_usable_size(block);
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
