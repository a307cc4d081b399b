// The fast walk by the modules' unwind tables (stacks/unwind), checked against libunwind on the
// same captures: frames without frame pointers, through the C library and signal frames, rules
// left to libunwind, threads' tables released, and modules loaded or unloaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <alloca.h>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <map>
#include <pthread.h>
#include <string>
#include <ucontext.h>

#include "fixtures/stacks.hpp"
#include "leaks/ignore.hpp"
#include "leaks/report.hpp"
#include "manager/internal.hpp"
#include "qv_memory.h"
#include "qv_memory.hpp"
#include "qv_memory_debug.h"
#include "stacks/capture.hpp"
#include "stacks/depot.hpp"
#include "stacks/symbols.hpp"
#include "stacks/unwind.hpp"

namespace {

// Every capture while one lives is walked both ways; the counts are the difference it saw.
class StacksVerified : public Stacks {
  protected:
    void SetUp() override {
        Stacks::SetUp();
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "under ThreadSanitizer libunwind walks every stack: nothing to compare";
#endif
        qv::detail::set_unwind_verify(true);
        before_ = qv::detail::unwind_verify_counts();
    }
    void TearDown() override {
        qv::detail::set_unwind_verify(false);
        Stacks::TearDown();
    }
    qv::detail::UnwindVerifyCounts seen() const {
        qv::detail::UnwindVerifyCounts now = qv::detail::unwind_verify_counts();
        return {now.compared - before_.compared, now.differing - before_.differing,
                now.unwinder_only - before_.unwinder_only};
    }

  private:
    qv::detail::UnwindVerifyCounts before_{};
};

// Through the C library, built without frame pointers: the comparison allocates.
void *sorted_block = nullptr;
int compare_and_allocate(const void *left, const void *right) {
    if (sorted_block == nullptr) {
        sorted_block = QV_MALLOC(8);
    }
    return *static_cast<const int *>(left) - *static_cast<const int *>(right);
}

[[gnu::noinline]] void *malloc_through_qsort() {
    int values[16];
    for (int i = 0; i < 16; ++i) {
        values[i] = 16 - i;
    }
    sorted_block = nullptr;
    std::qsort(values, 16, sizeof(int), compare_and_allocate);
    return sorted_block;
}

// On a stack of the program's own, made with makecontext: the walk ends in the context's start.
ucontext_t main_context;
ucontext_t own_context;
void *own_stack_block = nullptr;
void allocate_on_own_stack() {
    own_stack_block = malloc_deep(3).block;
}

[[gnu::noinline]] void *malloc_on_own_stack() {
    std::vector<char> stack(256 * 1024);
    getcontext(&own_context);
    own_context.uc_stack.ss_sp = stack.data();
    own_context.uc_stack.ss_size = stack.size();
    own_context.uc_link = &main_context;
    makecontext(&own_context, allocate_on_own_stack, 0);
    swapcontext(&main_context, &own_context);
    return own_stack_block;
}

TEST_F(StacksVerified, TheFastWalkFindsWhatLibunwindFinds) {
    struct Case {
        const char *name;
        int32_t depth;
        void *(*make)();
    };
    const Case cases[] = {
        {"one call down", 4, [] { return malloc_here(8).block; }},
        {"deeper than the depth", 32, [] { return malloc_deep(40).block; }},
        {"to the outermost frame", 32, [] { return malloc_deep(2).block; }},
        {"through the C library", 16, malloc_through_qsort},
        {"a resize", 8,
         [] {
             void *block = QV_MALLOC(8);
             return realloc_here(block, 4096).block;
         }},
        // Short of the context's start, which libunwind alone steps through.
        {"on a stack of the program's own", 4, malloc_on_own_stack},
        {"on another thread", 32,
         [] {
             void *block = nullptr;
             std::thread([&block] { block = malloc_deep(5).block; }).join();
             return block;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qv::detail::UnwindCounts walks_before = qv::detail::unwind_counts();
        qv::detail::UnwindVerifyCounts before = seen();
        qv_memory_set_stacks(c.depth);
        void *block = c.make();
        ASSERT_NE(block, nullptr);
        EXPECT_FALSE(frames_of(block).empty());
        qv::detail::UnwindVerifyCounts after = seen();
        EXPECT_GE(after.compared, before.compared + 1) << "the fast walk completed";
        EXPECT_EQ(after.differing, 0U);
        EXPECT_EQ(after.unwinder_only, before.unwinder_only);
        if (std::strcmp(c.name, "on another thread") != 0) {
            EXPECT_GT(qv::detail::unwind_counts().walks, walks_before.walks);
        }
        QV_FREE(block);
    }
}

// Two callers whose frames lie at the same place on the stack: a walk may follow the previous one
// only where the words it read there are still the same.
[[gnu::noinline]] Made malloc_from_first() {
    Made made = malloc_here(8);
    __asm__ volatile("" ::: "memory");
    return made;
}

[[gnu::noinline]] Made malloc_from_second() {
    Made made = malloc_here(8);
    __asm__ volatile("" ::: "memory");
    return made;
}

[[gnu::noinline]] Made malloc_from(int caller) {
    Made made = caller == 0 ? malloc_from_first() : malloc_from_second();
    __asm__ volatile("" ::: "memory");
    return made;
}

TEST_F(StacksVerified, AWalkFollowsThePreviousOneOnlyWhereTheStackIsUnchanged) {
    qv_memory_set_stacks(12);
    uint64_t followed = qv::detail::unwind_counts().followed;
    const int callers[] = {0, 0, 1, 1, 0, 1, 0, 0};
    for (int caller : callers) {
        Made made = malloc_from(caller);
        std::vector<void *> frames = frames_of(made.block);
        ASSERT_GE(frames.size(), 3U);
        EXPECT_EQ(function_of(frames[1]), caller == 0 ? "malloc_from_first" : "malloc_from_second");
        QV_FREE(made.block);
    }
    EXPECT_GE(qv::detail::unwind_counts().followed, followed + 2) << "repeated walks were followed";
    EXPECT_EQ(seen().differing, 0U);
}

// Allocates with the walk's start noted at this function's caller, as the preload's entry points
// note theirs.
[[gnu::noinline]] Made malloc_noted(size_t size) {
    qv::detail::walk_start = QV_INTERNAL_CALLER_STATE();
    Made made{QV_MALLOC(size), __builtin_return_address(0)};
    qv::detail::walk_start.sp = 0;
    return made;
}

[[gnu::noinline]] Made noted_from_first() {
    Made made = malloc_noted(8);
    __asm__ volatile("" ::: "memory");
    return made;
}

[[gnu::noinline]] Made noted_from_second() {
    Made made = malloc_noted(8);
    __asm__ volatile("" ::: "memory");
    return made;
}

// Two call sites in turn: each walk begins where the one before the last began, and follows that
// one from its first step rather than only where it meets the last. (The noted start lies one
// frame further out than qv's code ends, so libunwind's walk is not the one to compare with.)
TEST_F(Stacks, AWalkThatBeginsWhereAnEarlierOneBeganFollowsItFromItsFirstStep) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under ThreadSanitizer libunwind walks every stack";
#endif
    qv_memory_set_stacks(12);
    // Whatever the symbolizer loads makes the walks drop what they cached, once.
    Made warm = malloc_here(8);
    EXPECT_FALSE(function_of(frames_of(warm.block)[0]).empty());
    QV_FREE(warm.block);
    qv::detail::UnwindCounts before = qv::detail::unwind_counts();
    constexpr int kWalks = 8;
    std::vector<void *> walked[2]; // each call site's first stack, walked step by step
    for (int i = 0; i < kWalks; ++i) {
        Made made = i % 2 == 0 ? noted_from_first() : noted_from_second();
        std::vector<void *> frames = frames_of(made.block);
        ASSERT_GE(frames.size(), 2U);
        EXPECT_EQ(frames[0], made.return_address) << "the walk began at the noted caller";
        EXPECT_EQ(function_of(frames[0]), i % 2 == 0 ? "noted_from_first" : "noted_from_second");
        if (i < 2) {
            walked[i] = frames;
        } else {
            EXPECT_EQ(frames, walked[i % 2]) << "walk " << i << " gave its call site's frames";
        }
        QV_FREE(made.block);
    }
    qv::detail::UnwindCounts after = qv::detail::unwind_counts();
    EXPECT_EQ(after.started - before.started, uint64_t{kWalks});
    EXPECT_GE(after.resumed - before.resumed, uint64_t{kWalks - 2})
        << "every walk after the first two followed its own call site's";
}

// What the assembly routines below call: one allocation, kept until the test takes it.
extern "C" {
void *asm_called_block = nullptr;
[[gnu::used]] void asm_called_allocate() {
    asm_called_block = QV_MALLOC(8);
}
}

void *take_asm_called_block() {
    void *block = asm_called_block;
    asm_called_block = nullptr;
    return block;
}

// A thread's start routine whose unwind table says it saved its caller's rbp below its own stack
// pointer, where its callees write: no walk takes that word for rbp, and the fast walk leaves the
// stack to libunwind. Nothing further out needs rbp, so libunwind's stack is whole.
extern "C" void *rbp_below_sp_start(void *);
__asm__(R"(
    .text
    .p2align 4
    .type rbp_below_sp_start, @function
rbp_below_sp_start:
    .cfi_startproc
    push %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -40
    call asm_called_allocate
    pop %rbp
    .cfi_def_cfa_offset 8
    xor %eax, %eax
    ret
    .cfi_endproc
    .size rbp_below_sp_start, .-rbp_below_sp_start
)");

TEST_F(StacksVerified, AFrameSaidToKeepItsCallersRbpBelowItsStackPointerIsLeftToLibunwind) {
    qv_memory_set_stacks(16);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, rbp_below_sp_start, nullptr), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    void *block = take_asm_called_block();
    ASSERT_NE(block, nullptr);
    std::vector<void *> frames = frames_of(block);
    EXPECT_NE(std::find_if(frames.begin(), frames.end(),
                           [](void *frame) { return function_of(frame) == "rbp_below_sp_start"; }),
              frames.end());
    EXPECT_EQ(seen().unwinder_only, 1U) << "the fast walk gave the stack up";
    EXPECT_EQ(seen().compared, 0U);
    QV_FREE(block);
}

// Two callers of one allocating function whose frames step out by the stack pointer alone (as
// code built without frame pointers does), called from one place: with two frames recorded, the
// callers' return addresses are the last word a walk that follows the previous one checks.
extern "C" void allocate_from_first();
extern "C" void allocate_from_second();
__asm__(R"(
    .text
    .p2align 4
    .type allocate_from_first, @function
allocate_from_first:
    .cfi_startproc
    sub $8, %rsp
    .cfi_def_cfa_offset 16
    call asm_called_allocate
    add $8, %rsp
    .cfi_def_cfa_offset 8
    ret
    .cfi_endproc
    .size allocate_from_first, .-allocate_from_first

    .p2align 4
    .type allocate_from_second, @function
allocate_from_second:
    .cfi_startproc
    sub $8, %rsp
    .cfi_def_cfa_offset 16
    call asm_called_allocate
    add $8, %rsp
    .cfi_def_cfa_offset 8
    ret
    .cfi_endproc
    .size allocate_from_second, .-allocate_from_second
)");

[[gnu::noinline]] void *allocate_from(int caller) {
    (caller == 0 ? allocate_from_first : allocate_from_second)();
    __asm__ volatile("" ::: "memory");
    return take_asm_called_block();
}

TEST_F(StacksVerified, AWalkFollowsThePreviousOneOnlyWhereItsLastFrameIsUnchanged) {
    qv_memory_set_stacks(2);
    uint64_t followed = qv::detail::unwind_counts().followed;
    const int callers[] = {0, 0, 1, 1, 0, 1, 0};
    // Named once all are walked: what naming loads would make the walks drop what they noted.
    std::vector<std::vector<void *>> walked;
    for (int caller : callers) {
        void *block = allocate_from(caller);
        ASSERT_NE(block, nullptr);
        walked.push_back(frames_of(block));
        QV_FREE(block);
    }
    EXPECT_GE(qv::detail::unwind_counts().followed, followed + 2) << "repeated walks were followed";
    EXPECT_EQ(seen().compared, 7U);
    EXPECT_EQ(seen().differing, 0U);
    for (size_t i = 0; i < walked.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(walked[i].size(), 2U);
        EXPECT_EQ(function_of(walked[i][0]), "asm_called_allocate");
        EXPECT_EQ(function_of(walked[i][1]),
                  callers[i] == 0 ? "allocate_from_first" : "allocate_from_second");
    }
}

// A frame that finds its caller's from rbp (its size is set at run time) takes rbp from the word
// its callee saved it in; a walk that follows an earlier one through such a frame checks that word
// too. `sized_frame` is called from two call sites of `frames_at_depth`, with room so sized that
// its stack pointer, and that of everything it calls, is the same both times while its own frame
// begins elsewhere. The second time, the room of `frames_at_depth` is filled with the first call
// site's return address, so that the first walk's words read where they were read then still
// look unchanged, but for the rbp saved by the code it calls (which sets rbp to a constant). Where
// the first walk ends at `sized_frame`, a second one that wants more frames follows it that far
// and goes on from there with the rbp the first had in `sized_frame`: the word that saved it is
// the last one the second walk checks.
extern "C" void rbp_constant_call();
__asm__(R"(
    .text
    .p2align 4
    .type rbp_constant_call, @function
rbp_constant_call:
    .cfi_startproc
    push %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    mov $0x5eed, %ebp
    call asm_called_allocate
    pop %rbp
    .cfi_def_cfa_offset 8
    ret
    .cfi_endproc
    .size rbp_constant_call, .-rbp_constant_call
)");

uintptr_t sized_frame_caller = 0;

[[gnu::noinline]] void sized_frame(size_t room) {
    void *own = alloca(room);
    __asm__ volatile("" ::"r"(own) : "memory");
    sized_frame_caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    rbp_constant_call();
    __asm__ volatile("" ::: "memory");
}

[[gnu::noinline]] void *frames_at_depth(bool second, uintptr_t planted) {
    const size_t room = second ? 256 : 64;
    auto *own = static_cast<uintptr_t *>(alloca(room));
    std::fill_n(own, room / sizeof *own, planted);
    __asm__ volatile("" ::"r"(own) : "memory");
    if (second) {
        sized_frame(64);
        __asm__ volatile("nop" ::: "memory");
    } else {
        sized_frame(256);
        __asm__ volatile("nop; nop" ::: "memory");
    }
    return take_asm_called_block();
}

TEST_F(StacksVerified, AWalkThroughAFrameFoundFromRbpChecksTheRbpItWasGiven) {
    struct Case {
        const char *name;
        int32_t depths[2]; // of the walk from each call site in turn
    };
    // sized_frame is the third frame of the walk.
    const Case cases[] = {
        {"both walks to the same depth", {12, 12}},
        {"the first walk ends at sized_frame", {3, 12}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const qv::detail::UnwindVerifyCounts before = seen();
        // On a thread of its own, whose walks have noted nothing before.
        std::vector<void *> walked[2];
        uintptr_t callers[2] = {0, 0};
        std::thread([&] {
            uintptr_t planted = 0;
            for (int second = 0; second < 2; ++second) {
                qv_memory_set_stacks(c.depths[second]);
                void *block = frames_at_depth(second != 0, planted);
                if (block != nullptr) {
                    walked[second] = frames_of(block);
                    QV_FREE(block);
                }
                callers[second] = planted = sized_frame_caller;
            }
        }).join();
        for (int second = 0; second < 2; ++second) {
            SCOPED_TRACE(second != 0 ? "the second call site" : "the first call site");
            const std::vector<void *> &frames = walked[second];
            ASSERT_EQ(frames.size(), static_cast<size_t>(c.depths[second]));
            if (frames.size() > 3) {
                EXPECT_EQ(frames[3], reinterpret_cast<void *>(callers[second]))
                    << "the stack goes through the call site sized_frame was called from";
            }
        }
        EXPECT_EQ(seen().compared, before.compared + 2);
        EXPECT_EQ(seen().differing, before.differing);
    }
}

// Each thread's table of rules goes with the thread.
TEST_F(StacksVerified, AThreadsTableIsReleasedWhenItExits) {
    qv_memory_set_stacks(8);
    QV_FREE(malloc_here(8).block); // this thread's own table, kept
    int64_t before = qv::detail::unwind_tables_in_use();
    // The fixture's recorder hears one thread: the threads' blocks go unheard.
    QvMemoryListener recording = qv_memory_manager->listener;
    QvMemoryListener silent{nullptr, nullptr, nullptr};
    ASSERT_TRUE(qv_memory_manager->set_listener(&silent));
    std::vector<std::thread> threads;
    std::atomic<int> walked{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&walked] {
            QV_FREE(malloc_here(8).block);
            if (qv::detail::unwind_counts().walks > 0) {
                ++walked;
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(qv_memory_manager->set_listener(&recording));
    EXPECT_EQ(walked.load(), 8);
    EXPECT_EQ(qv::detail::unwind_tables_in_use(), before);
    EXPECT_EQ(seen().differing, 0U);
}

// A signal frame is libunwind's to step through: the fast walk gives up, and the stack still
// reaches the code the signal interrupted.
void *signalled_block = nullptr;
void allocate_in_handler(int) {
    signalled_block = QV_MALLOC(8);
}

[[gnu::noinline]] Made raise_here() {
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = allocate_in_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &old);
    raise(SIGUSR1);
    sigaction(SIGUSR1, &old, nullptr);
    Made made{signalled_block, __builtin_return_address(0)};
    __asm__ volatile("" ::: "memory");
    return made;
}

TEST_F(StacksVerified, ThroughASignalFrameLibunwindWalksAlone) {
    qv_memory_set_stacks(16);
    Made made = raise_here();
    std::vector<void *> frames = frames_of(made.block);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(function_of(frames[0]), "allocate_in_handler");
    EXPECT_NE(std::find(frames.begin(), frames.end(), made.return_address), frames.end())
        << "the walk went on past the signal frame";
    EXPECT_GE(seen().unwinder_only, 1U);
    EXPECT_EQ(seen().differing, 0U);
    QV_FREE(made.block);
}

// Loading or unloading a module drops the thread's cached rules at its next walk: the unloaded
// module's addresses may be another's now.
TEST_F(StacksVerified, AModuleLoadedOrUnloadedDropsTheCachedRules) {
    qv_memory_set_stacks(8);
    QV_FREE(malloc_here(8).block);
    uint64_t flushes = qv::detail::unwind_counts().flushes;
    void *module = dlopen("libcjson.so.1", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    QV_FREE(malloc_here(8).block);
    EXPECT_EQ(qv::detail::unwind_counts().flushes, flushes + 1);
    QV_FREE(malloc_here(8).block);
    EXPECT_EQ(qv::detail::unwind_counts().flushes, flushes + 1) << "nothing changed in between";
    dlclose(module);
    Made made = malloc_here(8);
    EXPECT_EQ(qv::detail::unwind_counts().flushes, flushes + 2);
    EXPECT_EQ(frames_of(made.block)[1], made.return_address);
    EXPECT_EQ(seen().differing, 0U);
    QV_FREE(made.block);
}

// A library unloaded and another loaded at its address: the rules cached for the first one's
// return addresses are not the second one's. The two libraries are one layout whose one function
// reserves frames of different sizes. libunwind's own walk keeps what it learnt of the first
// library (its cache of frames outlives even a flush of its caches), so the second stack is not
// compared with libunwind's but with the first: both are the same but for the library's frame.
[[gnu::noinline]] void *allocate_through(void (*call)(void (*)())) {
    call(asm_called_allocate);
    __asm__ volatile("" ::: "memory");
    return take_asm_called_block();
}

TEST_F(StacksVerified, ADifferentLibraryLoadedWhereOneWasUnloadedIsWalkedByItsOwnRules) {
    qv_memory_set_stacks(8);
    QV_FREE(malloc_here(8).block);
    uintptr_t first_place = 0;
    std::vector<void *> first_frames;
    for (const char *path : {QV_TEST_FRAME_SMALL, QV_TEST_FRAME_LARGE}) {
        SCOPED_TRACE(path);
        void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        auto call = reinterpret_cast<void (*)(void (*)())>(dlsym(module, "frame_size_call"));
        ASSERT_NE(call, nullptr) << dlerror();
        const auto place = reinterpret_cast<uintptr_t>(call);
        if (first_place == 0) {
            first_place = place;
        } else if (place != first_place) {
            dlclose(module);
            GTEST_SKIP() << "the loader placed the second library at " << std::hex << place
                         << ", not where the first was (" << first_place << ")";
        }
        const qv::detail::UnwindVerifyCounts before = seen();
        void *block = allocate_through(call);
        ASSERT_NE(block, nullptr);
        std::vector<void *> frames = frames_of(block);
        QV_FREE(block);
        dlclose(module);
        EXPECT_EQ(seen().compared, before.compared + 1) << "the fast walk found the stack";
        ASSERT_EQ(frames.size(), 8U);
        // The return address after the call in frame_size_call, then its caller.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(frames[1]) - place, 0xFU);
        EXPECT_EQ(function_of(frames[2]), "allocate_through");
        if (first_frames.empty()) {
            EXPECT_EQ(seen().differing, before.differing);
            first_frames = frames;
        } else {
            EXPECT_EQ(frames, first_frames);
        }
    }
}

} // namespace
