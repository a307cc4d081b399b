// Call stack capture (see capture.hpp): walks the calling thread's stack and leaves out the
// leading frames that lie in qv's own code. Locking: none; capture may run on any thread, and
// keeps per-thread state only.
#include "stacks/capture.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include "stacks/depot.hpp"
#include "stacks/foreign.hpp"
#include "stacks/modules_seen.hpp"
#include "stacks/unwind.hpp"
#include "support/lock_scope.hpp"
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

// Where qv's own code lies and the unwinder are found by the first capture that needs them, never
// by the manager's first use: opening a library allocates (through a replaced malloc, back into
// the manager) and takes the loader's lock. A thread that finds another one opening waits for it,
// but only for a while: it may itself hold the loader's lock that the opener needs (a library
// constructor that allocates), and then its block records no frames rather than both waiting
// for good.
enum class UnwinderState : int { closed, opening, open };
constexpr int kOpeningWaits = 20000; // of 50 microseconds each: a second
constinit std::atomic<UnwinderState> unwinder_state{UnwinderState::closed};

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
// behind the libunwind.h macros; stacks/foreign.hpp declares what is called. All null when it
// cannot be opened: stacks then stay empty, and the program is told once.
namespace unwind = qv::detail::unwind;

struct Unwinder {
    unwind::Backtrace backtrace;
    unwind::GetContext getcontext;
    unwind::InitLocal init_local;
    unwind::Step step;
    unwind::GetRegister get_reg;
};
constinit Unwinder unwinder{};

// The verify mode (see capture.hpp) is on from the start with QV_INTERNAL_UNWIND_VERIFY=1, which
// also prints the counts on the standard error stream at exit.
constinit std::atomic<uint64_t> verified_stacks{0};
constinit std::atomic<uint64_t> differing_stacks{0};
constinit std::atomic<uint64_t> unwinder_only_stacks{0};
constinit bool verify_from_environment = false;

[[gnu::destructor]] void print_verify_counts() {
    if (!verify_from_environment) {
        return;
    }
    char line[320];
    qv::detail::UnwindCounts walks = qv::detail::unwind_counts();
    int length = std::snprintf(
        line, sizeof line,
        "qv: unwind verify: %llu stacks walked both ways, %llu differ; %llu stored under another "
        "stack's note; %llu by libunwind alone; "
        "this thread: %llu by the tables, %llu of them following an earlier walk (%llu from their "
        "first step), %llu rules "
        "read, %llu flushes, %llu begun where the program called\n",
        static_cast<unsigned long long>(verified_stacks.load()),
        static_cast<unsigned long long>(differing_stacks.load()),
        static_cast<unsigned long long>(qv::detail::stacks_noted_wrong.load()),
        static_cast<unsigned long long>(unwinder_only_stacks.load()),
        static_cast<unsigned long long>(walks.walks),
        static_cast<unsigned long long>(walks.followed),
        static_cast<unsigned long long>(walks.resumed),
        static_cast<unsigned long long>(walks.derived),
        static_cast<unsigned long long>(walks.flushes),
        static_cast<unsigned long long>(walks.started));
    if (length > 0) {
        ssize_t written = write(STDERR_FILENO, line, static_cast<size_t>(length));
        static_cast<void>(written);
    }
}

template <class Function>
Function look_up(void *library, const char *name) {
    return reinterpret_cast<Function>(dlsym(library, name));
}

// Written straight to the descriptor: this runs at the manager's first use, where stdio (which
// allocates and locks) is not to be called.
void say_stacks_unavailable() {
    static constexpr char kMessage[] =
        "qv: call stacks are not available (libunwind could not be loaded)\n";
    ssize_t written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    static_cast<void>(written); // nothing better to do when stderr is gone
}

void open_unwinder() {
    void *library = dlopen(unwind::kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        say_stacks_unavailable();
        return;
    }
    Unwinder found{
        .backtrace = look_up<unwind::Backtrace>(library, unwind::kBacktraceName),
        .getcontext = look_up<unwind::GetContext>(library, unwind::kGetContextName),
        .init_local = look_up<unwind::InitLocal>(library, unwind::kInitLocalName),
        .step = look_up<unwind::Step>(library, unwind::kStepName),
        .get_reg = look_up<unwind::GetRegister>(library, unwind::kGetRegisterName),
    };
    auto set_policy = look_up<unwind::SetCachingPolicy>(library, unwind::kSetCachingPolicyName);
    auto *space =
        static_cast<unwind::AddressSpaceHandle *>(dlsym(library, unwind::kLocalAddressSpaceName));
    if (found.backtrace == nullptr || found.getcontext == nullptr || found.init_local == nullptr ||
        found.step == nullptr || found.get_reg == nullptr || set_policy == nullptr ||
        space == nullptr) {
        say_stacks_unavailable();
        return;
    }
    // Caches per thread take no lock, and so none can be left held by a thread that is gone
    // after a fork.
    set_policy(*space, unwind::kCachePerThread);
    unwinder = found;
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
        qv::detail::unwind_verify.store(true, std::memory_order_relaxed);
    }
}

// libunwind's fast walk keeps a cache per thread whose destructor takes a lock at thread exit,
// after ThreadSanitizer has let go of the thread, which it does not survive; there the walk goes
// frame by frame instead, which costs more and keeps no such cache. The context is taken in this
// frame, which the walk then leaves first.
int walk_stack(void **frames, int capacity) {
#ifdef QV_INTERNAL_TSAN
    unwind::Context context;
    unwind::Cursor cursor;
    if (unwinder.getcontext == nullptr || unwinder.getcontext(&context) != 0 ||
        unwinder.init_local(&cursor, &context) != 0) {
        return 0;
    }
    int count = 0;
    while (count < capacity && unwinder.step(&cursor) > 0) {
        unwind::Word address = 0;
        unwinder.get_reg(&cursor, unwind::kRegisterIp, &address);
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

// Opens the unwinder on the first call; false when another thread's opening has not ended in
// time.
bool unwinder_ready() {
    UnwinderState state = unwinder_state.load(std::memory_order_acquire);
    if (state == UnwinderState::open) [[likely]] {
        return true;
    }
    if (state != UnwinderState::closed ||
        !unwinder_state.compare_exchange_strong(state, UnwinderState::opening)) {
        for (int wait = 0; wait < kOpeningWaits; ++wait) {
            if (unwinder_state.load(std::memory_order_acquire) == UnwinderState::open) {
                return true;
            }
            usleep(50);
        }
        return false;
    }
    find_own_code();
    unwinder_state.store(UnwinderState::open, std::memory_order_release);
    return true;
}

} // namespace

namespace qv::detail {

constinit std::atomic<bool> unwind_verify{false};
pthread_rwlock_t walk_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
[[gnu::tls_model("initial-exec")]] constinit thread_local bool unwinder_here = false;
[[gnu::tls_model("initial-exec")]] constinit thread_local WalkStart walk_start{0, 0, 0};
[[gnu::tls_model("initial-exec")]] constinit thread_local uint64_t captures_begun = 0;

void set_stack_depth(int32_t depth) {
    stack_depth_setting.store(std::clamp(depth, 0, kMaxStackDepth), std::memory_order_relaxed);
}

bool unwinder_at_work() {
    return unwinder_here;
}

void capture_fork_prepare() {
    pthread_rwlock_wrlock(&walk_lock);
}

void capture_fork_parent() {
    pthread_rwlock_unlock(&walk_lock);
}

// Set up afresh, writers first as at load: the lock still names the parent's thread as its
// writer, which the child's one thread is not by its id. It is given back first, which a
// sanitizer that watches locks sees as the owner's release (the C library's record of it is
// made new right after).
void capture_fork_child() {
    pthread_rwlock_unlock(&walk_lock);
    pthread_rwlockattr_t kind;
    pthread_rwlockattr_init(&kind);
    pthread_rwlockattr_setkind_np(&kind, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&walk_lock, &kind);
    pthread_rwlockattr_destroy(&kind);
}

namespace {

// libunwind's walk, of a stack the tables' walk gave up on (`kept` < 0) or, in the verify mode,
// of one it found, to compare: answers the frames kept.
[[gnu::noinline]] int walked_by_unwinder(CallStack *stack, int depth, int kept) {
    void *walked[kMaxStackDepth];
    int found = capture_with_unwinder(walked, depth);
    if (kept < 0) {
        unwinder_only_stacks.fetch_add(1, std::memory_order_relaxed);
        stack->note = nullptr;
        std::copy_n(walked, found, stack->frames);
        return found;
    }
    bool same = kept == found && std::equal(walked, walked + found, stack->frames);
    verified_stacks.fetch_add(1, std::memory_order_relaxed);
    if (!same) {
        differing_stacks.fetch_add(1, std::memory_order_relaxed);
    }
    return kept;
}

} // namespace

void capture_stack_slow(CallStack *stack) {
    int32_t depth = stack_depth();
    if (depth <= 0 || capturing) {
        return;
    }
    // Set before the unwinder is opened: what the opening allocates captures nothing.
    capturing = true;
    stack->capture = ++captures_begun;
    int kept = 0;
    // The walk by the modules' unwind tables, with libunwind for what it does not understand;
    // without libunwind no stack is recorded at all, as the program has been told.
    if (UnwinderAtWork at_work; unwinder_ready() && unwinder.backtrace != nullptr) {
#ifdef QV_INTERNAL_TSAN
        // ThreadSanitizer's interceptors and its signal delivery put frames on the stack that the
        // tables' walk and its memory of the previous walk were not proven against: there
        // libunwind walks every stack.
        kept = -1;
#else
        const WalkStart &start = walk_start;
        kept = unwind_fast(stack->frames, depth, SkippedCode{own_code.begin, own_code.end},
                           start.sp != 0 ? &start : nullptr, &stack->note);
#endif
        unsigned long long adds = kept >= 0 ? unwind_load_adds() : 0;
        if (kept < 0 || unwind_verify.load(std::memory_order_relaxed)) [[unlikely]] {
            kept = walked_by_unwinder(stack, depth, kept);
        }
        // Whatever module these frames lie in is noted before it can be unloaded: the thread is
        // in it now.
        if (kept > 0) {
            note_modules(adds);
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

bool in_qv_code(uintptr_t code) {
    return in_own_code(reinterpret_cast<const void *>(code)); // NOLINT(performance-no-int-to-ptr)
}

uintptr_t frame_stack_pointer(bool (*accept)(uintptr_t code)) {
    bool was_capturing = capturing;
    capturing = true; // what the opening allocates captures nothing
    uintptr_t found = 0;
    if (UnwinderAtWork at_work; unwinder_ready() && unwinder.getcontext != nullptr &&
                                unwinder.init_local != nullptr && unwinder.step != nullptr &&
                                unwinder.get_reg != nullptr) {
        unwind::Context context;
        unwind::Cursor cursor;
        if (unwinder.getcontext(&context) == 0 && unwinder.init_local(&cursor, &context) == 0) {
            while (found == 0 && unwinder.step(&cursor) > 0) {
                unwind::Word ip = 0;
                unwind::Word sp = 0;
                if (unwinder.get_reg(&cursor, unwind::kRegisterIp, &ip) == 0 &&
                    unwinder.get_reg(&cursor, unwind::kRegisterSp, &sp) == 0 && accept(ip)) {
                    found = sp;
                }
            }
        }
    }
    capturing = was_capturing;
    return found;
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
