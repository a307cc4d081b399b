// Every qv benchmark runs beside its baseline in the same binary, so one run gives the ratios.
// Names read <workload>/<subject>: platform (glibc), tracked (qv), vector, vector_locked (a
// std::vector with a std::recursive_mutex taken per operation), qsort_r, list (qv).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "qv_list.h"
#include "qv_list.hpp"
#include "qv_lock_guard.h"
#include "qv_memory.h"
#include "qv_memory_debug.h"

namespace {

// Mixed sizes from 16 to 256 bytes, the same sequence every run.
const std::vector<size_t> &mixed_sizes() {
    // A function-local static is filled once, on the first call, and C++ makes that safe when
    // several benchmark threads arrive together; afterwards they share it read-only.
    static const std::vector<size_t> sizes = [] {
        std::mt19937 random(42);
        std::vector<size_t> s(4096);
        for (size_t &size : s) {
            // The remainder runs from 0 to 240, so the sizes run from 16 to 256. A draw of 500
            // leaves 18 and gives a block of 34 bytes.
            size = 16 + random() % 241;
        }
        return s;
    }();
    return sizes;
}

// An allocator for the templates below, which call allocate, resize and release by name on the
// type. A further subject needs these names as static functions; resize is used by Growth alone.
struct Platform {
    static void *allocate(size_t size) { return std::malloc(size); }
    static void *resize(void *block, size_t size) { return std::realloc(block, size); }
    static void release(void *block) { std::free(block); }
};

// The same interface as Platform, through the function pointers of qv_memory_manager. The call
// site passed is the line inside this struct, so however many callers there are, the blocks made
// here carry one site per function; Report needs many sites and so calls the manager itself.
struct Tracked {
    static void *allocate(size_t size) {
        return qv_memory_manager->malloc(size, __FILE__, __func__, __LINE__);
    }
    static void *resize(void *block, size_t size) {
        return qv_memory_manager->realloc(block, size, __FILE__, __func__, __LINE__);
    }
    static void release(void *block) { qv_memory_manager->free(block); }
};

// Allocates and releases one block at a time, so a thread holds at most one live block here. The
// threads share the size table but keep their own index and block.
template <class Allocator>
void Pairs(benchmark::State &state) {
    const std::vector<size_t> &sizes = mixed_sizes();
    // Threads start 997 entries apart so that they don't ask for the same sizes in step: thread 0
    // begins at entry 0, thread 1 at 997, and thread 7 at 6979, which wraps to 2883 in the table
    // of 4096.
    size_t i = static_cast<size_t>(state.thread_index()) * 997;
    for (auto _ : state) {
        void *block = Allocator::allocate(sizes[i++ % sizes.size()]);
        // Makes the pointer count as used; otherwise the compiler may drop a malloc and free whose
        // block is never touched.
        benchmark::DoNotOptimize(block);
        Allocator::release(block);
    }
    // Each thread reports its own iterations and the library adds them up, so the rate is that of
    // all threads together.
    state.SetItemsProcessed(state.iterations());
}
// The one-thread pairs run first, while the process has never had a second thread (the C
// library and qv's lock then take no locked instruction); the same pairs once a thread has come
// and gone follow, then the threaded ones.
BENCHMARK(Pairs<Platform>)->Name("pairs/platform")->Threads(1)->UseRealTime();
BENCHMARK(Pairs<Tracked>)->Name("pairs/tracked")->Threads(1)->UseRealTime();

// Runs the body of Pairs unchanged, so the difference from the one-thread pairs is the process
// having had a second thread.
template <class Allocator>
void PairsAfterThread(benchmark::State &state) {
    // The thread is joined before Pairs enters its loop, where timing starts, so neither its
    // creation nor its end is measured.
    std::thread([] {}).join();
    Pairs<Allocator>(state);
}
BENCHMARK(PairsAfterThread<Platform>)->Name("pairs_after_thread/platform")->UseRealTime();
BENCHMARK(PairsAfterThread<Tracked>)->Name("pairs_after_thread/tracked")->UseRealTime();

// The range multiplies by the library's default factor up to the limit, giving 2, 4 and 8 threads.
// Wall-clock time is used because the threads' summed CPU time would hide what they gain or lose
// by running together.
BENCHMARK(Pairs<Platform>)->Name("pairs/platform")->ThreadRange(2, 8)->UseRealTime();
BENCHMARK(Pairs<Tracked>)->Name("pairs/tracked")->ThreadRange(2, 8)->UseRealTime();

#ifdef QV_MANAGER_BEFORE
// The same pairs through the manager of another build, loaded as a library of its own: the one
// before guard bytes and statistics, and the current one built the same way (bench/CMakeLists.txt).
QvMemoryManager *loaded_manager(const char *path) {
    // RTLD_LOCAL keeps this library's symbols from resolving references in libraries loaded later,
    // which matters because two builds that export the same names are loaded into one process.
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return nullptr;
    }
    // dlsym gives the address of the variable qv_memory_manager, not its value, so the result is a
    // pointer to the manager pointer and is dereferenced once before it is returned.
    auto *pointer = static_cast<QvMemoryManager **>(dlsym(library, "qv_memory_manager"));
    return pointer != nullptr ? *pointer : nullptr;
}

// The body of Pairs with the manager chosen at run time. Both builds are reached through a pointer
// loaded in the same way, so the two results compare the managers and not the way of calling them.
void PairsOfBuild(benchmark::State &state, const char *path) {
    QvMemoryManager *manager = loaded_manager(path);
    if (manager == nullptr) {
        state.SkipWithError(dlerror());
        return;
    }
    const std::vector<size_t> &sizes = mixed_sizes();
    size_t i = 0;
    for (auto _ : state) {
        void *block = manager->malloc(sizes[i++ % sizes.size()], __FILE__, __func__, __LINE__);
        benchmark::DoNotOptimize(block);
        manager->free(block);
    }
    state.SetItemsProcessed(state.iterations());
}
// The capture passes the macro's library path as the second argument of PairsOfBuild.
BENCHMARK_CAPTURE(PairsOfBuild, before, QV_MANAGER_BEFORE)->Name("pairs_build/before");
BENCHMARK_CAPTURE(PairsOfBuild, now, QV_MANAGER_NOW)->Name("pairs_build/now");
#endif

// What one locked section costs on its own: the list and the registry take their recursive
// mutexes through the lock guard and the platform's C11 mutex calls, the fair peer through
// std::recursive_mutex.
void LockGuardPair(benchmark::State &state) {
    mtx_t mutex;
    // The mutex is made recursive to match std::recursive_mutex in the third variant; a plain one
    // would skip the owner bookkeeping and make the comparison uneven.
    mtx_init(&mutex, mtx_plain | mtx_recursive);
    for (auto _ : state) {
        mtx_t *guard = qv_lock_guard_init(&mutex);
        // Stands in for the protected work: the compiler has to assume memory is read and written
        // here, so it can't treat the section as empty.
        benchmark::ClobberMemory();
        // The release takes the address of the guard pointer, not the mutex itself, so the guard
        // has to be a named variable.
        qv_lock_guard_release(&guard);
    }
    mtx_destroy(&mutex);
}
void MtxPair(benchmark::State &state) {
    mtx_t mutex;
    mtx_init(&mutex, mtx_plain | mtx_recursive);
    for (auto _ : state) {
        mtx_lock(&mutex);
        benchmark::ClobberMemory();
        mtx_unlock(&mutex);
    }
    mtx_destroy(&mutex);
}
void RecursiveMutexPair(benchmark::State &state) {
    std::recursive_mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        benchmark::ClobberMemory();
        mutex.unlock();
    }
}
BENCHMARK(LockGuardPair)->Name("lock_unlock/qv_lock_guard");
BENCHMARK(MtxPair)->Name("lock_unlock/mtx");
BENCHMARK(RecursiveMutexPair)->Name("lock_unlock/recursive_mutex");

// 10 k live blocks released in a random order.
template <class Allocator>
void LiveSet(benchmark::State &state) {
    constexpr size_t kLive = 10000;
    // The table holds 4096 sizes, so the 10000 blocks go through it more than twice: block 4096
    // gets the size of block 0 again.
    const std::vector<size_t> &sizes = mixed_sizes();
    std::vector<size_t> order(kLive);
    std::iota(order.begin(), order.end(), 0);
    // A fixed seed gives both allocators the same release order, and the shuffle happens once,
    // outside the timed loop. The order is a permutation of 0 to 9999, so each block is released
    // exactly once per iteration.
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::vector<void *> blocks(kLive);
    for (auto _ : state) {
        for (size_t i = 0; i < kLive; ++i) {
            blocks[i] = Allocator::allocate(sizes[i % sizes.size()]);
        }
        for (size_t i : order) {
            Allocator::release(blocks[i]);
        }
    }
    // An item is one allocation with its release, so the rate can be read beside that of the
    // pairs.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kLive));
}
BENCHMARK(LiveSet<Platform>)->Name("live_10k/platform");
BENCHMARK(LiveSet<Tracked>)->Name("live_10k/tracked");

// One block grown from 16 B to 1 MiB by doubling.
template <class Allocator>
void Growth(benchmark::State &state) {
    for (auto _ : state) {
        void *block = Allocator::allocate(16);
        // The sizes are 32, 64 and so on up to 1048576, the limit included, which makes 16 resizes
        // per iteration.
        for (size_t size = 32; size <= (size_t{1} << 20); size *= 2) {
            // A resize may move the block, so the returned pointer replaces the old one; the next
            // resize and the final release must use the new address.
            block = Allocator::resize(block, size);
            benchmark::DoNotOptimize(block);
        }
        Allocator::release(block);
    }
}
BENCHMARK(Growth<Platform>)->Name("realloc_growth/platform");
BENCHMARK(Growth<Tracked>)->Name("realloc_growth/tracked");

using Element = uint64_t;

// The fair thread-safe peer of the list: a vector and a recursive mutex taken per operation.
struct LockedVector {
    std::vector<Element> items;
    std::recursive_mutex mutex;
};

// Makes a list of 8-byte elements for the benchmarks, or ends the program, so callers use the
// result unchecked. The caller owns the list and hands it to QvArrayList_delete.
QvArrayList *new_list(int32_t capacity) {
    QvArrayList *list = QvArrayList_new_ArrayList(sizeof(Element), capacity);
    if (list == nullptr) {
        std::abort();
    }
    return list;
}

std::vector<Element> random_elements(size_t n) {
    // The seed is fixed, so equal counts give equal values: the list and its peers read, search
    // and sort the same data, in every run.
    std::mt19937_64 random(3);
    std::vector<Element> values(n);
    for (Element &v : values) {
        v = random();
    }
    return values;
}

// 1 << 20 is 1048576, which the names round to 1M. It stays well inside int32_t, the index type of
// the list.
constexpr int32_t kAppends = 1 << 20;

void AppendList(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        QvArrayList *list = new_list(kAppends); // room reserved: no resize during the run
        state.ResumeTiming();
        for (Element v = 0; v < kAppends; ++v) {
            // The index equals the number of elements already added, so each add lands at the end
            // and shifts nothing. The largest index is 1048575, so the cast from Element loses
            // nothing.
            list->add(list, static_cast<int32_t>(v), &v, sizeof v);
        }
        // Without this pause the deletion of a million-element list would be counted as part of
        // the appends.
        state.PauseTiming();
        QvArrayList_delete(list);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kAppends);
}
void AppendVector(benchmark::State &state) {
    for (auto _ : state) {
        std::vector<Element> items;
        // Room for all the elements up front means that no push_back reallocates and copies, as
        // with the list's reserved capacity.
        items.reserve(kAppends);
        for (Element v = 0; v < kAppends; ++v) {
            items.push_back(v);
        }
        benchmark::DoNotOptimize(items.data());
    }
    state.SetItemsProcessed(state.iterations() * kAppends);
}
void AppendLockedVector(benchmark::State &state) {
    for (auto _ : state) {
        LockedVector v;
        v.items.reserve(kAppends);
        for (Element e = 0; e < kAppends; ++e) {
            // The lock is taken and dropped inside the loop, once per element, to match a list
            // that locks in every call; one lock around the loop would measure something else.
            std::lock_guard lock(v.mutex);
            v.items.push_back(e);
        }
        benchmark::DoNotOptimize(v.items.data());
    }
    state.SetItemsProcessed(state.iterations() * kAppends);
}
// The same appends through QvArrayList_append, into room made by QvArrayList_reserve.
void AppendListAppend(benchmark::State &state) {
    QvArrayList_set_trace(nullptr); // the reserve's trace lines
    for (auto _ : state) {
        state.PauseTiming();
        // The list starts with room for 16 so that the reserve has to make the space, all before
        // timing resumes.
        QvArrayList *list = new_list(16);
        if (!QvArrayList_reserve(list, kAppends)) {
            std::abort();
        }
        state.ResumeTiming();
        for (Element v = 0; v < kAppends; ++v) {
            QvArrayList_append(list, &v);
        }
        state.PauseTiming();
        QvArrayList_delete(list);
        state.ResumeTiming();
    }
    // The trace setting takes no list and so outlives this one; it is put back to stdout for the
    // benchmarks that run afterwards.
    QvArrayList_set_trace(stdout);
    state.SetItemsProcessed(state.iterations() * kAppends);
}
BENCHMARK(AppendList)->Name("append_1M/list");
BENCHMARK(AppendListAppend)->Name("append_1M/list_append");
BENCHMARK(AppendVector)->Name("append_1M/vector");
BENCHMARK(AppendLockedVector)->Name("append_1M/vector_locked");

// 1 M elements inserted into an empty list or vector in one call: one growth from a small
// storage (the list) or one allocation (the vector), then the copy. Making and releasing the
// container are not timed.
constexpr int32_t kBatch = 1 << 20;

void AddAllList(benchmark::State &state) {
    const std::vector<Element> values = random_elements(kBatch);
    QvArrayList_set_trace(nullptr); // the growth's trace lines
    for (auto _ : state) {
        state.PauseTiming();
        // The small capacity is deliberate: with room for kBatch there would be no growth left to
        // measure in the timed call.
        QvArrayList *list = new_list(16);
        state.ResumeTiming();
        QvArrayList_add_all(list, 0, values.data(), kBatch);
        state.PauseTiming();
        QvArrayList_delete(list);
        state.ResumeTiming();
    }
    QvArrayList_set_trace(stdout);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
void AddAllLockedVector(benchmark::State &state) {
    const std::vector<Element> values = random_elements(kBatch);
    for (auto _ : state) {
        state.PauseTiming();
        // Held by pointer so that the container can be destroyed at a chosen point, inside the
        // pause below; a local object would be destroyed at the end of the body with the clock
        // running.
        auto v = std::make_unique<LockedVector>();
        state.ResumeTiming();
        {
            // The inner block ends the lock before v.reset(), because a mutex must not be
            // destroyed while it is held.
            std::lock_guard lock(v->mutex);
            v->items.insert(v->items.end(), values.begin(), values.end());
        }
        benchmark::DoNotOptimize(v->items.data());
        state.PauseTiming();
        v.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(AddAllList)->Name("add_all_1M/list")->Unit(benchmark::kMicrosecond);
BENCHMARK(AddAllLockedVector)->Name("add_all_1M/vector_locked")->Unit(benchmark::kMicrosecond);

// A pass over 1 M elements under one holding of the lock, adding them up: the list's visit with
// a C visitor, the typed list's for_each with a lambda, a loop over a locked vector.
bool add_up(void *element, int32_t, void *user_data) {
    Element e;
    // Copying the bytes out needs no assumption about the alignment or type behind the void
    // pointer, and compilers turn it into a plain load.
    std::memcpy(&e, element, sizeof e);
    *static_cast<Element *>(user_data) += e;
    return true;
}
void VisitList(benchmark::State &state) {
    QvArrayList *list = new_list(kBatch);
    const std::vector<Element> values = random_elements(kBatch);
    QvArrayList_add_all(list, 0, values.data(), kBatch);
    for (auto _ : state) {
        // The sum starts again at 0 each pass. Random 64-bit values overflow it, which is well
        // defined for an unsigned type: it wraps modulo 2 to the 64th.
        Element sum = 0;
        QvArrayList_visit(list, add_up, &sum);
        benchmark::DoNotOptimize(sum);
    }
    QvArrayList_delete(list);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
void ForEachTypedList(benchmark::State &state) {
    qv::ArrayList<Element> list(kBatch);
    list.add_all(0, random_elements(kBatch));
    for (auto _ : state) {
        Element sum = 0;
        // The lambda is passed with its own type, so the sum needs no void pointer as it does in
        // add_up.
        list.for_each([&sum](Element &e) { sum += e; });
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
void VisitLockedVector(benchmark::State &state) {
    LockedVector v;
    v.items = random_elements(kBatch);
    for (auto _ : state) {
        Element sum = 0;
        {
            // One lock covers the whole pass, unlike GetLockedVector, which locks for each
            // element.
            std::lock_guard lock(v.mutex);
            for (Element e : v.items) {
                sum += e;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(VisitList)->Name("visit_1M/list")->Unit(benchmark::kMicrosecond);
BENCHMARK(ForEachTypedList)->Name("visit_1M/typed_list")->Unit(benchmark::kMicrosecond);
BENCHMARK(VisitLockedVector)->Name("visit_1M/vector_locked")->Unit(benchmark::kMicrosecond);

// An insert at index 1 into 1 k elements; the last element is dropped again, which moves
// nothing, so every iteration inserts into the same 1 k.
constexpr int32_t kInsertInto = 1000;

void InsertList(benchmark::State &state) {
    // Capacity for 2000 leaves room for the one extra element each iteration holds for a moment,
    // so no insert grows the storage.
    QvArrayList *list = new_list(2 * kInsertInto);
    for (Element v = 0; v < kInsertInto; ++v) {
        list->add(list, static_cast<int32_t>(v), &v, sizeof v);
    }
    Element x = 7;
    for (auto _ : state) {
        // Elements 1 to 999 move up one place to make room, 999 moves of 8 bytes. The inserted
        // value gradually fills the list, but the cost depends on the count and not on the
        // contents.
        list->add(list, 1, &x, sizeof x);
        // After the insert there are 1001 elements, so index kInsertInto, 1000, is the last one.
        // Removing any earlier index would add a second shift to the measurement.
        list->remove(list, kInsertInto, nullptr, nullptr);
    }
    QvArrayList_delete(list);
    state.SetItemsProcessed(state.iterations());
}
void InsertVector(benchmark::State &state) {
    std::vector<Element> items(kInsertInto);
    items.reserve(2 * kInsertInto);
    for (auto _ : state) {
        items.insert(items.begin() + 1, 7);
        items.pop_back();
    }
    benchmark::DoNotOptimize(items.data());
    state.SetItemsProcessed(state.iterations());
}
void InsertLockedVector(benchmark::State &state) {
    LockedVector v;
    v.items.resize(kInsertInto);
    v.items.reserve(2 * kInsertInto);
    for (auto _ : state) {
        {
            // The insert and the removal each take the lock, two holdings per iteration, to match
            // the two separate calls on the list. This scope ends the first before the second
            // begins.
            std::lock_guard lock(v.mutex);
            v.items.insert(v.items.begin() + 1, 7);
        }
        std::lock_guard lock(v.mutex);
        v.items.pop_back();
    }
    benchmark::DoNotOptimize(v.items.data());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(InsertList)->Name("insert_at_1_into_1k/list");
BENCHMARK(InsertVector)->Name("insert_at_1_into_1k/vector");
BENCHMARK(InsertLockedVector)->Name("insert_at_1_into_1k/vector_locked");

constexpr int32_t kElements = 10000;

void GetList(benchmark::State &state) {
    QvArrayList *list = new_list(kElements);
    std::vector<Element> values = random_elements(kElements);
    for (int32_t i = 0; i < kElements; ++i) {
        list->add(list, i, &values[static_cast<size_t>(i)], sizeof(Element));
    }
    for (auto _ : state) {
        Element sum = 0;
        for (int32_t i = 0; i < kElements; ++i) {
            Element e;
            // The list hands back a pointer to the element, and the value is copied from there
            // before it is added.
            std::memcpy(&e, list->get(list, i, nullptr), sizeof e);
            sum += e;
        }
        benchmark::DoNotOptimize(sum);
    }
    QvArrayList_delete(list);
    state.SetItemsProcessed(state.iterations() * kElements);
}
void GetVector(benchmark::State &state) {
    std::vector<Element> items = random_elements(kElements);
    for (auto _ : state) {
        Element sum = 0;
        for (int32_t i = 0; i < kElements; ++i) {
            // Makes the compiler assume the elements may have changed before each read, so it
            // can't merge the reads into one vectorised sum; the loop then costs one access per
            // element like its peers.
            benchmark::DoNotOptimize(items.data());
            sum += items[static_cast<size_t>(i)];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}
void GetLockedVector(benchmark::State &state) {
    LockedVector v;
    v.items = random_elements(kElements);
    for (auto _ : state) {
        Element sum = 0;
        for (int32_t i = 0; i < kElements; ++i) {
            std::lock_guard lock(v.mutex);
            sum += v.items[static_cast<size_t>(i)];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}
// The typed C++ face over the same list: a copy of each element as std::optional.
void GetTypedList(benchmark::State &state) {
    qv::ArrayList<Element> list(kElements);
    std::vector<Element> values = random_elements(kElements);
    for (int32_t i = 0; i < kElements; ++i) {
        list.add(i, values[static_cast<size_t>(i)]);
    }
    for (auto _ : state) {
        Element sum = 0;
        for (int32_t i = 0; i < kElements; ++i) {
            // The optional is dereferenced without a test, which is valid only because every index
            // from 0 to kElements - 1 was filled above; an empty one would be undefined behaviour.
            sum += *list.get(i);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(GetList)->Name("get_10k/list");
BENCHMARK(GetTypedList)->Name("get_10k/typed_list");
BENCHMARK(GetVector)->Name("get_10k/vector");
BENCHMARK(GetLockedVector)->Name("get_10k/vector_locked");

// A search for a value that is not there: a scan over all 10 k elements.
void IndexOfList(benchmark::State &state) {
    QvArrayList *list = new_list(kElements);
    std::vector<Element> values = random_elements(kElements);
    for (int32_t i = 0; i < kElements; ++i) {
        list->add(list, i, &values[static_cast<size_t>(i)], sizeof(Element));
    }
    // Zero has to be missing from the seeded values: a match would end the scan early while the
    // item count still claims kElements per search. A change of seed or size must keep that true.
    Element absent = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(list->index_of(list, &absent));
    }
    QvArrayList_delete(list);
    state.SetItemsProcessed(state.iterations() * kElements);
}
void IndexOfFind(benchmark::State &state) {
    std::vector<Element> items = random_elements(kElements);
    Element absent = 0;
    for (auto _ : state) {
        // Treats the elements as possibly changed, so that the search can't be moved out of the
        // loop and done once.
        benchmark::DoNotOptimize(items.data());
        benchmark::DoNotOptimize(std::find(items.begin(), items.end(), absent));
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}
void IndexOfLockedFind(benchmark::State &state) {
    LockedVector v;
    v.items = random_elements(kElements);
    Element absent = 0;
    for (auto _ : state) {
        // Held to the end of the loop body, so one holding covers the whole search.
        std::lock_guard lock(v.mutex);
        benchmark::DoNotOptimize(std::find(v.items.begin(), v.items.end(), absent));
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(IndexOfList)->Name("index_of_10k/list");
BENCHMARK(IndexOfFind)->Name("index_of_10k/vector");
BENCHMARK(IndexOfLockedFind)->Name("index_of_10k/vector_locked");

constexpr int32_t kSorted = 1 << 20;

int compare_list(const void *left, size_t, const void *right, size_t, void *) {
    Element a;
    Element b;
    std::memcpy(&a, left, sizeof a);
    std::memcpy(&b, right, sizeof b);
    // Gives 1, 0 or -1: for 3 and 5 it is 0 - 1 = -1. A difference narrowed to int would lose the
    // high bits, so that 2 to the 32nd and 0 would compare as equal.
    return (a > b) - (a < b);
}
// The same order as compare_list in the signature qsort_r wants, without the element sizes, so
// both sorts do the same comparison work.
int compare_qsort(const void *left, const void *right, void *) {
    Element a;
    Element b;
    std::memcpy(&a, left, sizeof a);
    std::memcpy(&b, right, sizeof b);
    return (a > b) - (a < b);
}

void SortList(benchmark::State &state) {
    std::vector<Element> values = random_elements(kSorted);
    QvArrayList *list = new_list(kSorted);
    for (int32_t i = 0; i < kSorted; ++i) {
        list->add(list, i, &values[static_cast<size_t>(i)], sizeof(Element));
    }
    for (auto _ : state) {
        state.PauseTiming();
        for (int32_t i = 0; i < kSorted; ++i) {
            // Puts the unsorted values back before each sort, outside the timing. Without it every
            // iteration after the first would sort a list already in order.
            list->set(list, i, &values[static_cast<size_t>(i)], sizeof(Element), nullptr, nullptr);
        }
        state.ResumeTiming();
        list->sort(list, compare_list, nullptr);
    }
    QvArrayList_delete(list);
    state.SetItemsProcessed(state.iterations() * kSorted);
}
// A plain array refilled with the same values before every sort.
template <class Sort>
void SortArray(benchmark::State &state, Sort sort) {
    std::vector<Element> values = random_elements(kSorted);
    std::vector<Element> items(values.size());
    for (auto _ : state) {
        state.PauseTiming();
        // Both vectors have the same length, so the assignment copies into the existing storage
        // and the sort meets the same input at the same address each time.
        items = values;
        state.ResumeTiming();
        sort(items);
    }
    state.SetItemsProcessed(state.iterations() * kSorted);
}
void SortQsort(benchmark::State &state) {
    SortArray(state, [](std::vector<Element> &items) {
        // This is the GNU argument order, with the comparator before the user pointer. The null
        // pointer arrives as the comparator's third argument, which it ignores.
        qsort_r(items.data(), items.size(), sizeof(Element), compare_qsort, nullptr);
    });
}
void SortVector(benchmark::State &state) {
    SortArray(state, [](std::vector<Element> &items) { std::sort(items.begin(), items.end()); });
}
void SortLockedVector(benchmark::State &state) {
    std::vector<Element> values = random_elements(kSorted);
    LockedVector v;
    for (auto _ : state) {
        state.PauseTiming();
        v.items = values;
        state.ResumeTiming();
        // Taken after timing resumes, so the lock is part of the result as it is for the other
        // locked peers; it is released at the end of the loop body.
        std::lock_guard lock(v.mutex);
        std::sort(v.items.begin(), v.items.end());
    }
    state.SetItemsProcessed(state.iterations() * kSorted);
}
BENCHMARK(SortList)->Name("sort_1M/list")->Unit(benchmark::kMillisecond);
BENCHMARK(SortQsort)->Name("sort_1M/qsort_r")->Unit(benchmark::kMillisecond);
BENCHMARK(SortVector)->Name("sort_1M/vector")->Unit(benchmark::kMillisecond);
BENCHMARK(SortLockedVector)->Name("sort_1M/vector_locked")->Unit(benchmark::kMillisecond);

// The registry walks over n live blocks.
long lines_seen = 0;
bool count_line(const char *) {
    ++lines_seen;
    return true;
}
// The entries walk does pass a user pointer, so the count can live in the caller's local variable.
bool count_entry(const QvMemoryEntry *, void *user_data) {
    ++*static_cast<long *>(user_data);
    return true;
}

// Leaves n tracked blocks of 32 bytes in the registry. The caller owns them and releases them
// through Tracked once its loop is done.
std::vector<void *> live_blocks(int64_t n) {
    std::vector<void *> blocks(static_cast<size_t>(n));
    for (void *&block : blocks) {
        block = Tracked::allocate(32);
        // Gives the blocks defined, printable contents instead of whatever the allocator left
        // there.
        std::memset(block, 'x', 32);
    }
    return blocks;
}

void Dump(benchmark::State &state) {
    std::vector<void *> blocks = live_blocks(state.range(0));
    for (auto _ : state) {
        lines_seen = 0;
        qv_memory_manager->dump(count_line, 8, true, true, 100);
        benchmark::DoNotOptimize(lines_seen);
    }
    // Empties the registry of these blocks again; left behind, they would lengthen the walks of
    // the runs that follow.
    for (void *block : blocks) {
        Tracked::release(block);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
void Entries(benchmark::State &state) {
    std::vector<void *> blocks = live_blocks(state.range(0));
    for (auto _ : state) {
        long seen = 0;
        qv_memory_manager->entries(count_entry, &seen);
        benchmark::DoNotOptimize(seen);
    }
    for (void *block : blocks) {
        Tracked::release(block);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The grouped report of n live blocks made at n / 10 call sites (one file and function, as many
// lines), in the mixed sizes.
void Report(benchmark::State &state) {
    const auto blocks_wanted = static_cast<size_t>(state.range(0));
    // The second argument is the number of call sites, given beside the block count where the
    // benchmark is registered.
    const auto sites = static_cast<int32_t>(state.range(1));
    const std::vector<size_t> &sizes = mixed_sizes();
    std::vector<void *> blocks(blocks_wanted);
    for (size_t i = 0; i < blocks_wanted; ++i) {
        blocks[i] = qv_memory_manager->malloc(sizes[i % sizes.size()], __FILE__, __func__,
                                              static_cast<int32_t>(i) % sites);
    }
    for (auto _ : state) {
        lines_seen = 0;
        if (!qv_memory_report(count_line, 0)) {
            // After an error the benchmark library requires leaving the loop. It is a break and
            // not a return, so that the blocks below are still released.
            state.SkipWithError("the report failed");
            break;
        }
        benchmark::DoNotOptimize(lines_seen);
    }
    for (void *block : blocks) {
        Tracked::release(block);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(Dump)->Name("dump")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
// Both pairs keep ten blocks per site, so from the smaller run to the larger the blocks and the
// groups grow tenfold together.
BENCHMARK(Report)
    ->Name("report")
    ->Args({10000, 1000})
    ->Args({100000, 10000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Entries)->Name("entries")->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

} // namespace

// Supplies main, which runs the benchmarks registered above, by default in the order of their
// registration; the one-thread pairs rely on that order.
BENCHMARK_MAIN();
