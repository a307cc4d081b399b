// A tracked new/delete pair against the standard library's, in one program and one run. This
// program links qv::new_delete, so its operator new and delete are the tracked ones; the C++
// runtime's own definitions are still there behind them and are reached by name (dlsym with
// RTLD_NEXT finds the next definition after this program's, the shared runtime's). Both subjects
// are called through the same kind of pointer, so neither gains an inlined call.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <random>
#include <vector>

namespace {

using New = void *(*)(std::size_t);
using SizedDelete = void (*)(void *, std::size_t);

struct Operators {
    New make;
    SizedDelete release;
};

Operators tracked_operators() {
    return {static_cast<New>(&::operator new), static_cast<SizedDelete>(&::operator delete)};
}

template <class Function>
Function next_definition(const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    Function function = nullptr;
    static_assert(sizeof function == sizeof symbol);
    std::memcpy(&function, &symbol, sizeof function);
    return function;
}

// Null members when the runtime's own definitions cannot be found behind ours (a static C++
// runtime, for instance).
Operators standard_operators() {
    Operators standard{next_definition<New>("_Znwm"), next_definition<SizedDelete>("_ZdlPvm")};
    Operators tracked = tracked_operators();
    if (standard.make == tracked.make || standard.release == tracked.release) {
        return {nullptr, nullptr};
    }
    return standard;
}

// The same mixed sizes from 16 to 256 bytes as the malloc/free pairs of qv_bench.
const std::vector<std::size_t> &mixed_sizes() {
    static const std::vector<std::size_t> sizes = [] {
        std::mt19937 random(42);
        std::vector<std::size_t> s(4096);
        for (std::size_t &size : s) {
            size = 16 + random() % 241;
        }
        return s;
    }();
    return sizes;
}

void Pairs(benchmark::State &state, Operators operators) {
    if (operators.make == nullptr || operators.release == nullptr) {
        state.SkipWithError("the C++ runtime's own operator new cannot be reached");
        return;
    }
    const std::vector<std::size_t> &sizes = mixed_sizes();
    std::size_t i = 0;
    for (auto _ : state) {
        std::size_t size = sizes[i++ % sizes.size()];
        void *block = operators.make(size);
        benchmark::DoNotOptimize(block);
        operators.release(block, size);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(Pairs, standard, standard_operators())->Name("new_delete_pairs/standard");
BENCHMARK_CAPTURE(Pairs, tracked, tracked_operators())->Name("new_delete_pairs/tracked");

} // namespace

BENCHMARK_MAIN();
