// The candidates for capturing a call stack, on a 20-deep chain of calls built with frame pointers
// and without: a frame-pointer walk, glibc's backtrace(), libunwind's unw_backtrace() and its
// step-by-step cursor, and qv's walk by the modules' unwind tables with its rules cached. Before
// timing, each is checked against the return addresses the chain recorded, and through the C
// library (qsort calling back), which Debian builds without frame pointers. A row "none" times the
// chain alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <pthread.h>
#include <string>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include "stacks/unwind.hpp"

using Capture = int (*)(void **frames, int depth);

extern "C" {
int fp_chain(int level, Capture capture, void **frames, int depth);
int nofp_chain(int level, Capture capture, void **frames, int depth);
extern void *fp_expected[64];
extern void *nofp_expected[64];
}

namespace {

uintptr_t stack_low = 0;
uintptr_t stack_high = 0;

// Follows the saved frame pointers while they stay on this thread's stack and move outwards.
[[gnu::noinline]] int capture_frame_pointers(void **frames, int depth) {
    auto *frame = static_cast<uintptr_t *>(__builtin_frame_address(0));
    int count = 0;
    while (count < depth) {
        auto address = reinterpret_cast<uintptr_t>(frame);
        if (address < stack_low || address + 16 > stack_high || address % 8 != 0 || frame[1] == 0) {
            break;
        }
        frames[count++] = reinterpret_cast<void *>(frame[1]);
        auto *next = reinterpret_cast<uintptr_t *>(frame[0]);
        if (reinterpret_cast<uintptr_t>(next) <= address) {
            break;
        }
        frame = next;
    }
    return count;
}

// The other candidates include the capture function's own frame first; it is dropped.
[[gnu::noinline]] int capture_backtrace(void **frames, int depth) {
    void *found[80];
    int count = backtrace(found, depth + 1);
    std::memcpy(frames, found + 1, sizeof(void *) * static_cast<size_t>(count > 0 ? count - 1 : 0));
    return count > 0 ? count - 1 : 0;
}

[[gnu::noinline]] int capture_unw_backtrace(void **frames, int depth) {
    void *found[80];
    int count = unw_backtrace(found, depth + 1);
    std::memcpy(frames, found + 1, sizeof(void *) * static_cast<size_t>(count > 0 ? count - 1 : 0));
    return count > 0 ? count - 1 : 0;
}

// qv's walk by the modules' unwind tables: its first frame lies in the walk itself.
[[gnu::noinline]] int capture_unwind_tables(void **frames, int depth) {
    void *found[80];
    uint64_t *note = nullptr;
    int count =
        qv::detail::unwind_fast(found, depth + 2, qv::detail::SkippedCode{0, 0}, nullptr, &note);
    if (count < 2) {
        return 0;
    }
    std::memcpy(frames, found + 2, sizeof(void *) * static_cast<size_t>(count - 2));
    return count - 2;
}

[[gnu::noinline]] int capture_unw_step(void **frames, int depth) {
    unw_context_t context;
    unw_cursor_t cursor;
    unw_getcontext(&context);
    if (unw_init_local(&cursor, &context) != 0 || unw_step(&cursor) <= 0) {
        return 0;
    }
    int count = 0;
    do {
        unw_word_t ip = 0;
        unw_get_reg(&cursor, UNW_REG_IP, &ip);
        frames[count++] = reinterpret_cast<void *>(ip);
    } while (count < depth && unw_step(&cursor) > 0);
    return count;
}

[[gnu::noinline]] int capture_none(void **, int) {
    return 0;
}

struct Candidate {
    const char *name;
    Capture capture;
};

const Candidate candidates[] = {{"none", capture_none},
                                {"frame_pointer_walk", capture_frame_pointers},
                                {"backtrace", capture_backtrace},
                                {"unw_backtrace", capture_unw_backtrace},
                                {"unwind_tables", capture_unwind_tables},
                                {"unw_step", capture_unw_step}};

using Chain = int (*)(int, Capture, void **, int);

// frames[0] lies in the chain's last level; frames[k] must be the return address of level k-1.
void check_chain(const char *label, Chain chain, void *const *expected) {
    for (const Candidate &candidate : candidates) {
        if (candidate.capture == capture_none) {
            continue;
        }
        void *frames[40] = {};
        int found = chain(20, candidate.capture, frames, 16);
        int matching = 0;
        while (matching + 1 < found && frames[matching + 1] == expected[matching]) {
            ++matching;
        }
        std::printf("%-22s %-24s %2d of 15 frames right\n", candidate.name, label, matching);
    }
}

// Through the C library: the comparison captures once; a right capture reaches sort_caller.
Capture through_qsort = nullptr;
void *through_qsort_frames[40];
int through_qsort_found = 0;

int compare(const void *left, const void *right) {
    if (through_qsort_found == 0) {
        through_qsort_found = through_qsort(through_qsort_frames, 30);
    }
    return *static_cast<const int *>(left) - *static_cast<const int *>(right);
}

[[gnu::noinline]] void *sort_caller() {
    int values[64];
    for (int i = 0; i < 64; ++i) {
        values[i] = 64 - i;
    }
    std::qsort(values, 64, sizeof(int), compare);
    void *back = __builtin_return_address(0);
    __asm__ volatile("" ::: "memory");
    return back;
}

[[gnu::noinline]] void check_through_c_library() {
    for (const Candidate &candidate : candidates) {
        if (candidate.capture == capture_none) {
            continue;
        }
        through_qsort = candidate.capture;
        through_qsort_found = 0;
        void *back = sort_caller();
        bool reached = false;
        for (int i = 0; i < through_qsort_found; ++i) {
            reached = reached || through_qsort_frames[i] == back;
        }
        std::printf("%-22s %-24s %s\n", candidate.name, "through qsort (libc)",
                    reached ? "reaches the caller" : "stops inside the C library");
    }
}

void run(benchmark::State &state, Capture capture, Chain chain) {
    void *frames[40];
    for (auto _ : state) {
        benchmark::DoNotOptimize(chain(20, capture, frames, 16));
    }
}

// The chain one level deeper every other time: the frames of one capture then lie elsewhere on
// the stack than the previous capture's, as in a program whose allocations come from all over.
void run_alternating(benchmark::State &state, Capture capture, Chain chain) {
    void *frames[40];
    int level = 20;
    for (auto _ : state) {
        benchmark::DoNotOptimize(chain(level, capture, frames, 16));
        level ^= 1;
    }
}

} // namespace

int main(int argc, char **argv) {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    void *low = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    stack_low = reinterpret_cast<uintptr_t>(low);
    stack_high = stack_low + size;
    unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_PER_THREAD);

    check_chain("with frame pointers", fp_chain, fp_expected);
    check_chain("without frame pointers", nofp_chain, nofp_expected);
    check_through_c_library();
    for (const Candidate &candidate : candidates) {
        benchmark::RegisterBenchmark((std::string(candidate.name) + "/frame_pointers").c_str(), run,
                                     candidate.capture, fp_chain);
        benchmark::RegisterBenchmark((std::string(candidate.name) + "/no_frame_pointers").c_str(),
                                     run, candidate.capture, nofp_chain);
        benchmark::RegisterBenchmark(
            (std::string(candidate.name) + "/no_frame_pointers_alternating").c_str(),
            run_alternating, candidate.capture, nofp_chain);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
