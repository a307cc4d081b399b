// The reachability check's cost: a million live blocks, each pointing to the next, the first from
// a 100 MB writable segment of this program whose other words point nowhere near a block (each is
// still looked at). Times the check alone over the sorted blocks, as the report hands them over
// under the manager lock; the copy and sort of the blocks are timed apart.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "leaks/reachability.hpp"
#include "qv_memory.h"

namespace {

char big_root[100 << 20];

struct Fixture {
    std::vector<void *> blocks;
    std::vector<qv::detail::LiveBlock> live;

    explicit Fixture(size_t count) : blocks(count) {
        for (size_t at = 0; at < count; ++at) {
            blocks[at] = QV_MALLOC(16 + at % 64);
        }
        for (size_t at = 0; at + 1 < count; ++at) {
            *static_cast<void **>(blocks[at]) = blocks[at + 1];
        }
        *static_cast<void **>(blocks[count - 1]) = nullptr;
        std::memset(big_root, 0x11, sizeof big_root);
        std::memcpy(big_root + 64, &blocks[0], sizeof(void *));
    }
    ~Fixture() {
        for (void *block : blocks) {
            QV_FREE(block);
        }
    }
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;

    void copy_and_sort() {
        live.clear();
        qv_memory_manager->entries(
            [](const QvMemoryEntry *entry, void *user_data) {
                auto begin = reinterpret_cast<uintptr_t>(entry->data);
                static_cast<std::vector<qv::detail::LiveBlock> *>(user_data)->push_back(
                    {begin, begin + static_cast<uintptr_t>(entry->size),
                     qv::detail::Reach::reachable});
                return true;
            },
            &live);
        std::sort(live.begin(), live.end(),
                  [](const qv::detail::LiveBlock &a, const qv::detail::LiveBlock &b) {
                      return a.begin < b.begin;
                  });
    }
};

void BM_Classify(benchmark::State &state) {
    Fixture fixture(static_cast<size_t>(state.range(0)));
    fixture.copy_and_sort();
    qv::detail::ReachStats stats{};
    for (auto _ : state) {
        mtx_lock(qv_memory_manager->mutex);
        bool ok =
            qv::detail::classify_reachability(fixture.live.data(), fixture.live.size(), &stats);
        mtx_unlock(qv_memory_manager->mutex);
        if (!ok || fixture.live.back().reach != qv::detail::Reach::reachable) {
            state.SkipWithError("the check failed or lost a reachable block");
            break;
        }
    }
    state.counters["root_MB"] = static_cast<double>(stats.root_bytes) / 1e6;
    state.counters["block_MB"] = static_cast<double>(stats.scanned_block_bytes) / 1e6;
}
BENCHMARK(BM_Classify)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_CopyAndSort(benchmark::State &state) {
    Fixture fixture(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        fixture.copy_and_sort();
    }
}
BENCHMARK(BM_CopyAndSort)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
