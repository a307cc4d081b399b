// Call stack capture (see capture.hpp): walks the calling thread's stack and leaves out the
// leading frames that lie in qv's own code. Locking: none; capture may run on any thread, and
// keeps per-thread state only.
#include "stacks/capture.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include "stacks/unwind.hpp"
#include "support/options.hpp"
#include "support/sanitizer.hpp"

// The linker's bounds of qv's own code in the module it is linked into: every object of qv's
// code has its code renamed to this section as it is compiled (cmake/qv_own_code.sh). Where the
// section is missing (qv built by other means, as a shared library) the module holding this
// file's code is taken as qv's.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" [[gnu::weak, gnu::visibility("hidden")]] const char __start_qv_text[];
extern "C" [[gnu::weak, gnu::visibility("hidden")]] const char __stop_qv_text[];
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace qv::detail {

// -1 until the manager's first use has read the environment, 0 (off) or the depth after it.
constinit std::atomic<int32_t> stack_depth_setting{-1};

} // namespace qv::detail

namespace {

using qv::detail::CallStack;
using qv::detail::kMaxStackDepth;

// Frames that the walk may find inside qv before it reaches the caller: the manager's path, a
// replacement layer and the list on top of it. A walk costs by the frame, so it asks for room for
// as many as it has seen so far, and walks again with the whole allowance when that was too few.
constexpr int32_t kOwnFrameAllowance = 24;
constinit std::atomic<int32_t> own_frames_seen{2};

// Where qv's own code lies; set once, before the first walk that needs it.
struct CodeRange {
    uintptr_t begin;
    uintptr_t end;
};
constinit CodeRange own_code{0, 0};
constinit pthread_once_t own_code_once = PTHREAD_ONCE_INIT;

int find_own_segment(dl_phdr_info *info, size_t, void *data) {
    auto *range = static_cast<CodeRange *>(data);
    auto self = reinterpret_cast<uintptr_t>(&find_own_segment);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) {
            continue;
        }
        uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        uintptr_t end = begin + segment.p_memsz;
        if (self >= begin && self < end) {
            *range = CodeRange{begin, end};
            return 1;
        }
    }
    return 0;
}

// libunwind's local unwinder, opened on its own when stacks are first turned on and never
// linked: the library also exports the C++ exception ABI's _Unwind_* functions, and a copy in
// the program's global scope would take over every throw of the program. Its x86-64 names stand
// behind the libunwind.h macros. All null when it cannot be opened: stacks then stay empty.
struct Unwinder {
    int (*backtrace)(void **frames, int capacity);
    int (*getcontext)(unw_context_t *context);
    int (*init_local)(unw_cursor_t *cursor, unw_context_t *context);
    int (*step)(unw_cursor_t *cursor);
    int (*get_reg)(unw_cursor_t *cursor, unw_regnum_t reg, unw_word_t *value);
};
constinit Unwinder unwinder{};

// The verify mode: every capture the fast walk completes is walked by libunwind too, and the two
// compared. On from the start with QV_INTERNAL_UNWIND_VERIFY=1, which also prints the counts on
// the standard error stream at exit.
constinit std::atomic<bool> unwind_verify{false};
constinit std::atomic<uint64_t> verified_stacks{0};
constinit std::atomic<uint64_t> differing_stacks{0};
constinit std::atomic<uint64_t> unwinder_only_stacks{0};
constinit bool verify_from_environment = false;

[[gnu::destructor]] void print_verify_counts() {
    if (!verify_from_environment) {
        return;
    }
    char line[240];
    qv::detail::UnwindCounts walks = qv::detail::unwind_counts();
    int length = std::snprintf(
        line, sizeof line,
        "qv: unwind verify: %llu stacks walked both ways, %llu differ; %llu by libunwind alone; "
        "this thread: %llu by the tables, %llu of them following the previous walk, %llu rules "
        "read, %llu flushes\n",
        static_cast<unsigned long long>(verified_stacks.load()),
        static_cast<unsigned long long>(differing_stacks.load()),
        static_cast<unsigned long long>(unwinder_only_stacks.load()),
        static_cast<unsigned long long>(walks.walks),
        static_cast<unsigned long long>(walks.followed),
        static_cast<unsigned long long>(walks.derived),
        static_cast<unsigned long long>(walks.flushes));
    if (length > 0) {
        ssize_t written = write(STDERR_FILENO, line, static_cast<size_t>(length));
        static_cast<void>(written);
    }
}

template <class Function>
Function look_up(void *library, const char *name) {
    return reinterpret_cast<Function>(dlsym(library, name));
}

void open_unwinder() {
    void *library = dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return;
    }
    using SetPolicy = int (*)(unw_addr_space_t, unw_caching_policy_t);
    auto set_policy = look_up<SetPolicy>(library, "_ULx86_64_set_caching_policy");
    auto *space = static_cast<unw_addr_space_t *>(dlsym(library, "_ULx86_64_local_addr_space"));
    if (set_policy != nullptr && space != nullptr) {
        // Caches per thread take no lock, and so none can be left held by a thread that is gone
        // after a fork.
        set_policy(*space, UNW_CACHE_PER_THREAD);
    }
    unwinder = Unwinder{
        .backtrace = look_up<decltype(Unwinder::backtrace)>(library, "unw_backtrace"),
        .getcontext = look_up<decltype(Unwinder::getcontext)>(library, "_Ux86_64_getcontext"),
        .init_local = look_up<decltype(Unwinder::init_local)>(library, "_ULx86_64_init_local"),
        .step = look_up<decltype(Unwinder::step)>(library, "_ULx86_64_step"),
        .get_reg = look_up<decltype(Unwinder::get_reg)>(library, "_ULx86_64_get_reg"),
    };
}

void find_own_code() {
    if (__start_qv_text != nullptr && __stop_qv_text != nullptr) {
        own_code = CodeRange{reinterpret_cast<uintptr_t>(__start_qv_text),
                             reinterpret_cast<uintptr_t>(__stop_qv_text)};
    } else {
        dl_iterate_phdr(find_own_segment, &own_code);
    }
    open_unwinder();
    const char *verify = secure_getenv("QV_INTERNAL_UNWIND_VERIFY");
    if (verify != nullptr && std::strcmp(verify, "1") == 0) {
        verify_from_environment = true;
        unwind_verify.store(true, std::memory_order_relaxed);
    }
}

// libunwind's fast walk keeps a cache per thread whose destructor takes a lock at thread exit,
// after ThreadSanitizer has let go of the thread, which it does not survive; there the walk goes
// frame by frame instead, which costs more and keeps no such cache. The context is taken in this
// frame, which the walk then leaves first.
int walk_stack(void **frames, int capacity) {
#ifdef QV_INTERNAL_TSAN
    unw_context_t context;
    unw_cursor_t cursor;
    if (unwinder.getcontext == nullptr || unwinder.init_local == nullptr ||
        unwinder.step == nullptr || unwinder.get_reg == nullptr ||
        unwinder.getcontext(&context) != 0 || unwinder.init_local(&cursor, &context) != 0) {
        return 0;
    }
    int count = 0;
    while (count < capacity && unwinder.step(&cursor) > 0) {
        unw_word_t address = 0;
        unwinder.get_reg(&cursor, UNW_REG_IP, &address);
        frames[count++] = reinterpret_cast<void *>(address);
    }
    return count;
#else
    return unwinder.backtrace != nullptr ? unwinder.backtrace(frames, capacity) : 0;
#endif
}

bool in_own_code(const void *frame) {
    auto address = reinterpret_cast<uintptr_t>(frame);
    return address >= own_code.begin && address < own_code.end;
}

// How many of the walk's first frames lie in qv's own code.
int count_own(void *const *frames, int found) {
    int own = 0;
    while (own < found && in_own_code(frames[own])) {
        ++own;
    }
    return own;
}

// The walk by libunwind, for frames the fast walk does not understand: up to `depth` frames of
// the caller of capture_stack_slow, the leading ones inside qv left out; how many.
int capture_with_unwinder(void **kept_frames, int32_t depth) {
    void *walked[kMaxStackDepth + kOwnFrameAllowance];
    int32_t room = depth + own_frames_seen.load(std::memory_order_relaxed);
    int found = walk_stack(walked, room);
    int first = count_own(walked, found);
    if (found == room && found - first < depth && room < depth + kOwnFrameAllowance) {
        own_frames_seen.store(std::min(first + 2, kOwnFrameAllowance), std::memory_order_relaxed);
        found = walk_stack(walked, depth + kOwnFrameAllowance);
        first = count_own(walked, found);
    }
    int32_t kept = std::min(found - first, depth);
    std::copy_n(walked + first, kept, kept_frames);
    return kept;
}

// Set while this thread walks its stack (anything the unwinder asks of an allocator that qv
// serves records no stack of its own) and while capture is suspended on it.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool capturing = false;

} // namespace

namespace qv::detail {

void set_stack_depth(int32_t depth) {
    if (depth > 0) {
        pthread_once(&own_code_once, find_own_code);
    }
    stack_depth_setting.store(std::clamp(depth, 0, kMaxStackDepth), std::memory_order_relaxed);
}

void capture_stack_slow(CallStack *stack) {
    int32_t depth = stack_depth();
    if (depth <= 0 || capturing) {
        return;
    }
    pthread_once(&own_code_once, find_own_code);
    capturing = true;
    int kept = unwind_fast(stack->frames, depth, SkippedCode{own_code.begin, own_code.end});
    bool verify = unwind_verify.load(std::memory_order_relaxed);
    if (kept < 0 || verify) [[unlikely]] {
        void *walked[kMaxStackDepth];
        int found = capture_with_unwinder(walked, depth);
        if (kept < 0) {
            unwinder_only_stacks.fetch_add(1, std::memory_order_relaxed);
            kept = found;
            std::copy_n(walked, found, stack->frames);
        } else {
            bool same = kept == found && std::equal(walked, walked + found, stack->frames);
            verified_stacks.fetch_add(1, std::memory_order_relaxed);
            if (!same) {
                differing_stacks.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    capturing = false;
    stack->depth = kept;
}

void set_unwind_verify(bool on) {
    unwind_verify.store(on, std::memory_order_relaxed);
}

UnwindVerifyCounts unwind_verify_counts() {
    return UnwindVerifyCounts{verified_stacks.load(std::memory_order_relaxed),
                              differing_stacks.load(std::memory_order_relaxed),
                              unwinder_only_stacks.load(std::memory_order_relaxed)};
}

CaptureSuspended::CaptureSuspended() noexcept : was_suspended_(capturing) {
    capturing = true;
}

CaptureSuspended::~CaptureSuspended() {
    capturing = was_suspended_;
}

} // namespace qv::detail

static_assert(qv::detail::kMaxStackDepth == qv::detail::kMaxStackFrames,
              "QV_STACKS clamps to the depth a stack can hold");
