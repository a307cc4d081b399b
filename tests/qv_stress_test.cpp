// Many threads on the manager and on one list at once, each test bounded to a few seconds.
// Afterwards the registry and the listener counts must account for every block, and the list
// for every element.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "fixtures/faults.hpp"
#include "fixtures/manager_fixture.hpp"
#include "qv_list.h"
#include "qv_list.hpp"
#include "qv_memory.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::test::header_of;
using qv::test::registry;
using qv::test::registry_consistent;

// The typed-read test makes threads 0 to 2 its writers, so it needs at least four workers to have
// a reader. The block stamps leave eight bits for the thread index, which caps the count at 256.
constexpr int kWorkers = 8;
// The main thread sleeps this long while the others work, then raises the stop flag and joins
// them. The concurrent-failure test is the exception: it ends after a fixed number of requests.
constexpr auto kRunFor = std::chrono::milliseconds(1500);

// Raised by the listener in whichever thread allocates or frees, hence atomic. Only the difference
// between the two counters is checked, against the blocks still held.
std::atomic<long> allocations_heard{0};
std::atomic<long> frees_heard{0};

// Each test starts with counting callbacks installed and a snapshot of the registry, and must end
// with the registry equal to that snapshot. A test therefore has to release every registered block
// it took before its body returns.
class Stress : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = qv_memory_manager->listener;
        allocations_heard = 0;
        frees_heard = 0;
        QvMemoryListener counting{[](const QvMemoryEntry *) { allocations_heard.fetch_add(1); },
                                  [](const QvMemoryEntry *) { frees_heard.fetch_add(1); }, nullptr};
        ASSERT_TRUE(qv_memory_manager->set_listener(&counting));
        at_start_ = registry();
    }
    // The snapshot is compared as a vector, so the entries that were there at the start must still
    // be there in the same order, with nothing added.
    void TearDown() override {
        EXPECT_TRUE(qv_memory_manager->set_listener(&previous_));
        EXPECT_EQ(registry(), at_start_);
    }

    std::vector<QvMemoryEntry *> at_start_;

  private:
    QvMemoryListener previous_{};
};

// A block whose first bytes carry its owner's stamp, checked whenever the owner touches it.
struct Owned {
    void *block;
    // Bounds how much of the stamp fits: a block of 2 bytes carries only the first 2 bytes of it.
    size_t size;
    uint32_t stamp;
};

void stamp(const Owned &owned) {
    std::memcpy(owned.block, &owned.stamp, std::min(owned.size, sizeof owned.stamp));
}

// Both words start at zero and receive the same number of bytes. For a 2-byte block the other two
// bytes are zero on both sides, so the comparison covers just what was stored, whatever the byte
// order.
bool stamped(const Owned &owned) {
    uint32_t found = 0;
    size_t n = std::min(owned.size, sizeof owned.stamp);
    std::memcpy(&found, owned.block, n);
    uint32_t expected = 0;
    std::memcpy(&expected, &owned.stamp, n);
    return found == expected;
}

// Folds a structural check into the bool behind user_data: the payload follows the header directly
// and both neighbours link back. Once false it stays false for the rest of the walk. The
// neighbours are followed without a null check, so every visited entry must have both. The return
// value is true whatever was found; the verdict travels only through user_data.
bool count_visit(const QvMemoryEntry *entry, void *user_data) {
    auto *consistent = static_cast<bool *>(user_data);
    *consistent = *consistent && entry->data == reinterpret_cast<const uint8_t *>(entry + 1) &&
                  entry->prev->next == entry && entry->next->prev == entry;
    return true;
}

// Prints nothing, so that dump does its formatting without flooding the test's output. It reads
// the first character, so the line must not be null.
bool ignore_line(const char *line) {
    return line[0] != '\0';
}

// Workers allocate, resize and free blocks that only they own, while a ninth thread walks the
// registry. After the joins, the blocks the workers still hold are compared with what the registry
// links and with the listener's counts.
TEST_F(Stress, ManagerKeepsEveryBlockAccountedForUnderEightThreadsAndAWalker) {
    std::atomic<bool> stop{false};
    std::atomic<long> operations{0};
    std::atomic<bool> damaged{false};
    // Sized before any thread starts, so the references the workers take stay valid. Each worker
    // touches only its own inner vector, and the main thread reads them after the joins, so no
    // lock is needed.
    std::vector<std::vector<Owned>> kept(kWorkers);
    std::vector<std::thread> workers;
    for (int t = 0; t < kWorkers; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            std::vector<Owned> &mine = kept[static_cast<size_t>(t)];
            // The thread index fills the top byte and a counter the lower three: thread 3 stamps
            // its first block 0x03000001. Stamps of different threads stay distinct until one
            // thread has made 2^24 allocations.
            uint32_t next_stamp = static_cast<uint32_t>(t) << 24;
            while (!stop.load(std::memory_order_relaxed)) {
                // 0 to 3 allocate, 4 to 6 resize and 7 to 9 release. Allocation is slightly
                // favoured, so a thread's holdings tend to grow until the limit of 256 turns its
                // allocations into releases.
                auto choice = random() % 10;
                // Allocations and releases balance once a thread holds 256 blocks.
                if (mine.size() >= 256 && choice < 4) {
                    choice = 7;
                }
                // A thread holding nothing must allocate whatever it drew, because the other
                // branches take a remainder by mine.size(), which would be zero. A draw of 5 then
                // ends in the plain malloc below.
                if (choice < 4 || mine.empty()) {
                    size_t size = 1 + random() % 512;
                    void *block = choice == 0 ? qv_memory_manager->calloc(1, size, "s", "t", t)
                                  : choice == 1
                                      ? qv_memory_manager->aligned_alloc(64, size, "s", "t", t)
                                      : qv_memory_manager->malloc(size, "s", "t", t);
                    Owned owned{block, size, ++next_stamp};
                    stamp(owned);
                    mine.push_back(owned);
                } else if (choice < 7) {
                    Owned &owned = mine[random() % mine.size()];
                    damaged = damaged || !stamped(owned);
                    size_t size = 1 + random() % 1024;
                    owned.block = qv_memory_manager->realloc(owned.block, size, "s", "r", t);
                    // A resize keeps only the bytes common to both sizes, so the check that
                    // follows is limited to the smaller one. Going from 600 bytes to 2 compares 2
                    // bytes, and so does going from 2 to 600.
                    owned.size = std::min(owned.size, size);
                    damaged = damaged || !stamped(owned);
                    owned.size = size;
                    // A block grown from 2 to 600 bytes has only half its stamp; the next check
                    // would compare all four bytes, so the stamp is written again at the new size.
                    stamp(owned);
                } else {
                    size_t at = random() % mine.size();
                    damaged = damaged || !stamped(mine[at]);
                    qv_memory_manager->free(mine[at].block);
                    // The last element fills the gap, so removal does not shift the rest. The
                    // order of a thread's blocks carries no meaning, and if the freed one is last
                    // it is simply popped.
                    mine[at] = mine.back();
                    mine.pop_back();
                }
                operations.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    std::atomic<long> walks{0};
    // A plain bool is enough: only the walker's visits touch it while threads run, and the main
    // thread reads it after joining the walker.
    bool walked_consistent = true;
    std::thread walker([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            EXPECT_TRUE(qv_memory_manager->entries(count_visit, &walked_consistent));
            qv_memory_manager->dump(ignore_line, 0, false, false, 80);
            // The predicate refuses every entry, so this goes through the registry without
            // releasing blocks that the workers still use.
            EXPECT_TRUE(qv_memory_manager->freeif(
                [](const QvMemoryEntry *, void *) { return false; }, nullptr));
            walks.fetch_add(1, std::memory_order_relaxed);
            // Each walk holds the registry lock throughout; leave the workers room between walks.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(kRunFor);
    stop = true;
    for (std::thread &worker : workers) {
        worker.join();
    }
    walker.join();

    EXPECT_FALSE(damaged);
    EXPECT_TRUE(walked_consistent);
    EXPECT_TRUE(registry_consistent());
    // Compared as sets of headers, because the order in which the threads' blocks entered the
    // registry depends on scheduling. Blocks registered before the test are taken out first.
    std::set<QvMemoryEntry *> live;
    for (const auto &mine : kept) {
        for (const Owned &owned : mine) {
            live.insert(header_of(owned.block));
        }
    }
    std::vector<QvMemoryEntry *> now = registry();
    std::set<QvMemoryEntry *> linked(now.begin(), now.end());
    for (QvMemoryEntry *e : at_start_) {
        linked.erase(e);
    }
    EXPECT_EQ(linked, live);
    // The counters started at zero after the earlier blocks existed, so those do not enter the
    // sum. Resizes must leave the difference unchanged. This has to run before the cleanup below,
    // which frees the remaining blocks.
    EXPECT_EQ(allocations_heard - frees_heard, static_cast<long>(live.size()));
    RecordProperty("operations", std::to_string(operations.load()));
    RecordProperty("walks", std::to_string(walks.load()));
    std::printf("manager stress: %ld operations, %ld walks\n", operations.load(), walks.load());
    for (const auto &mine : kept) {
        for (const Owned &owned : mine) {
            qv_memory_manager->free(owned.block);
        }
    }
}

int compare_values(const void *left, size_t, const void *right, size_t, void *) {
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, left, sizeof a);
    std::memcpy(&b, right, sizeof b);
    // A plain difference would not fit the int result: thread 1's first value and thread 0's first
    // differ by exactly 2^32, whose low 32 bits are zero and would read as equal.
    return (a > b) - (a < b);
}

TEST_F(Stress, OneListUnderEightThreadsLosesAndDuplicatesNothing) {
    QvArrayList *list = QvArrayList_new_ArrayList(sizeof(uint64_t), 4);
    ASSERT_NE(list, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<long> operations{0};
    std::vector<std::vector<uint64_t>> added(kWorkers);
    std::vector<std::vector<uint64_t>> removed(kWorkers);
    testing::internal::CaptureStdout(); // resize trace lines
    std::vector<std::thread> workers;
    for (int t = 0; t < kWorkers; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(100 + t));
            uint64_t sequence = 0;
            auto &my_added = added[static_cast<size_t>(t)];
            auto &my_removed = removed[static_cast<size_t>(t)];
            while (!stop.load(std::memory_order_relaxed)) {
                auto choice = random() % 20;
                if (choice < 9) {
                    // The thread index sits in the upper half and a sequence from 1 in the lower,
                    // so thread 2 adds 0x200000001 first. No value is added twice, which lets the
                    // final tally expose a duplicate.
                    uint64_t value = (uint64_t(t) << 32) | ++sequence;
                    int32_t size = list->size(list);
                    // Taking the remainder by size + 1 includes the position just past the last
                    // element. The size may be out of date by the time add runs, hence the retry.
                    int32_t at = size > 0 ? static_cast<int32_t>(random() % uint32_t(size + 1)) : 0;
                    while (!list->add(list, at, &value, sizeof value)) {
                        at = 0; // the list shrank meanwhile; position 0 always exists
                    }
                    my_added.push_back(value);
                } else if (choice < 16) {
                    int32_t size = list->size(list);
                    uint64_t value = 0;
                    size_t element_size = 0;
                    // The size test avoids a remainder by zero; it does not promise that the
                    // remove succeeds, since other threads may have shrunk the list. Only a
                    // successful remove is recorded.
                    if (size > 0 &&
                        list->remove(list, static_cast<int32_t>(random() % uint32_t(size)), &value,
                                     &element_size)) {
                        EXPECT_EQ(element_size, sizeof value);
                        my_removed.push_back(value);
                    }
                } else if (choice < 18) {
                    if (!my_added.empty()) {
                        // The value may already have been removed by another thread, so the result
                        // is ignored. The search is there to run against concurrent changes.
                        uint64_t probe = my_added[random() % my_added.size()];
                        list->index_of(list, &probe);
                    }
                    list->get(list, 0, nullptr);
                } else if (choice == 18) {
                    list->sort(list, compare_values, nullptr);
                } else {
                    // The bare sequence has no thread bits, so it can match only a value of thread
                    // 0, and may match none. Either answer is acceptable.
                    list->contains(list, &sequence);
                }
                operations.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    std::this_thread::sleep_for(kRunFor);
    stop = true;
    for (std::thread &worker : workers) {
        worker.join();
    }
    testing::internal::GetCapturedStdout();

    // What is left plus what was removed must equal what was added. Multisets make repeats count:
    // an element both removed and still in the list would appear twice here but once among the
    // added.
    std::multiset<uint64_t> accounted;
    for (int32_t i = 0; i < list->size(list); ++i) {
        uint64_t value = 0;
        std::memcpy(&value, list->get(list, i, nullptr), sizeof value);
        accounted.insert(value);
    }
    for (const auto &values : removed) {
        accounted.insert(values.begin(), values.end());
    }
    std::multiset<uint64_t> all_added;
    for (const auto &values : added) {
        all_added.insert(values.begin(), values.end());
    }
    EXPECT_EQ(accounted, all_added);
    std::printf("list stress: %ld operations, %zu elements added\n", operations.load(),
                all_added.size());
    QvArrayList_delete(list);
}

bool visit_all(const QvMemoryEntry *, void *) {
    return true;
}

// Every worker has its own list, so the threads meet only in the library's shared state. A
// deadlock would show as a join that never returns, not as a failed expectation.
TEST_F(Stress, ListGrowthWhileTheRegistryIsWalkedNeverDeadlocks) {
    std::atomic<bool> stop{false};
    std::atomic<long> resizes_asked{0};
    testing::internal::CaptureStdout();
    std::vector<std::thread> workers;
    for (int t = 0; t < kWorkers; ++t) {
        workers.emplace_back([&] {
            QvArrayList *list = QvArrayList_new_ArrayList(sizeof(uint64_t), 1);
            // A failed assertion returns from this lambda only; the other workers and the walker
            // carry on.
            ASSERT_NE(list, nullptr);
            while (!stop.load(std::memory_order_relaxed)) {
                // Adding and removing at the front fills the list to 256 elements and empties it
                // again, so its storage is worked in both directions in each round.
                for (uint64_t i = 0; i < 256; ++i) {
                    list->add(list, 0, &i, sizeof i);
                }
                while (!list->is_empty(list)) {
                    list->remove(list, 0, nullptr, nullptr);
                }
                list->clear(list);
                // Raised once per full round, so it counts rounds and not single resizes. The
                // final check needs just one, to show that the workers got through any.
                resizes_asked.fetch_add(1, std::memory_order_relaxed);
            }
            QvArrayList_delete(list);
        });
    }
    std::thread walker([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            qv_memory_manager->entries(visit_all, nullptr);
            qv_memory_manager->dump(ignore_line, 0, false, false, 60);
        }
    });
    std::this_thread::sleep_for(kRunFor);
    stop = true;
    for (std::thread &worker : workers) {
        worker.join();
    }
    walker.join();
    testing::internal::GetCapturedStdout();
    EXPECT_GT(resizes_asked.load(), 0);
    EXPECT_TRUE(registry_consistent());
}

// Appends keep each thread's values in its own order; a visit sees the list whole, so in any
// snapshot each thread's values stand in increasing order, none twice.
bool in_thread_order(void *element, int32_t, void *user_data) {
    auto *last = static_cast<std::vector<uint64_t> *>(user_data); // per thread; last[kWorkers] = ok
    uint64_t value = 0;
    std::memcpy(&value, element, sizeof value);
    auto thread = static_cast<size_t>(value >> 32);
    // The range test comes first because the index is then used on the vector. An equal low half
    // means a repeat and a smaller one a reordering; a gap, such as 5 followed by 7, passes here
    // and is left to the final check.
    if (thread >= kWorkers || (value & 0xFFFFFFFFu) <= (*last)[thread]) {
        (*last)[kWorkers] = 0;
        return false;
    }
    (*last)[thread] = value & 0xFFFFFFFFu;
    return true;
}

TEST_F(Stress, EightThreadsAppendingLoseAndDuplicateNothing) {
    qv::ArrayList<uint64_t> list(1);
    ASSERT_TRUE(list);
    // Bounds the list at 1.6 million elements on a fast machine. A worker that reaches the limit
    // ends early, while the checker goes on until the stop flag.
    constexpr uint64_t kMostPerThread = 200000;
    std::atomic<bool> stop{false};
    std::vector<uint64_t> appended(kWorkers, 0);
    FILE *trace = std::tmpfile();
    ASSERT_NE(trace, nullptr);
    QvArrayList_set_trace(trace);
    std::vector<std::thread> workers;
    for (int t = 0; t < kWorkers; ++t) {
        workers.emplace_back([&, t] {
            uint64_t &mine = appended[static_cast<size_t>(t)];
            while (!stop.load(std::memory_order_relaxed) && mine < kMostPerThread) {
                uint64_t value = (uint64_t(t) << 32) | (mine + 1);
                // Half the threads through the C function, half through the typed list.
                bool added =
                    t % 2 == 0 ? QvArrayList_append(list.native(), &value) : list.push_back(value);
                // A failure leaves the lambda before the count is raised, so appended holds
                // successful appends only.
                ASSERT_TRUE(added);
                ++mine;
            }
        });
    }
    std::atomic<long> snapshots{0};
    bool snapshots_in_order = true;
    std::thread checker([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            // Rebuilt for every snapshot: one highest value per thread, starting at 0 so that a
            // first value of 1 passes, and one further slot for the verdict.
            std::vector<uint64_t> last(kWorkers + 1, 0);
            last[kWorkers] = 1;
            EXPECT_TRUE(QvArrayList_visit(list.native(), in_thread_order, &last));
            snapshots_in_order = snapshots_in_order && last[kWorkers] == 1;
            // The trace stream changes hands while the workers grow the list.
            QvArrayList_set_trace(snapshots % 2 == 0 ? nullptr : trace);
            snapshots.fetch_add(1, std::memory_order_relaxed);
            // Each visit holds the list's lock throughout; leave the workers room between them.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(kRunFor);
    stop = true;
    for (std::thread &worker : workers) {
        worker.join();
    }
    checker.join();
    // The trace must be pointed elsewhere before the file is closed, and the checker, which also
    // sets it, must have been joined by then.
    QvArrayList_set_trace(stdout);
    std::fclose(trace);

    EXPECT_TRUE(snapshots_in_order);
    std::vector<uint64_t> found(kWorkers, 0);
    bool in_order = true;
    for (uint64_t value : list.to_vector()) {
        auto thread = static_cast<size_t>(value >> 32);
        ASSERT_LT(thread, static_cast<size_t>(kWorkers));
        // Stricter than the snapshots: after a thread's values 1 and 2, found is 2 and the next
        // must be 3, so a gap fails as well.
        in_order = in_order && (value & 0xFFFFFFFFu) == found[thread] + 1;
        ++found[thread];
    }
    EXPECT_TRUE(in_order) << "each thread's values once each, in the order it appended them";
    // Values missing from the end of a thread's run leave no gap to notice; only comparing the
    // counts reveals them.
    EXPECT_EQ(found, appended);
    uint64_t total = 0;
    for (uint64_t n : appended) {
        total += n;
    }
    std::printf("append stress: %llu appends, %ld snapshots\n",
                static_cast<unsigned long long>(total), snapshots.load());
}

// Several calls made one step by holding the list's lock: read the counter, replace it, and add
// and remove a marker meanwhile, which no other thread may ever see. Half the threads work on a C
// list through lock/unlock, half on a typed list through with_lock.
TEST_F(Stress, CompoundReadModifyWriteUnderTheLockIsAtomic) {
    QvArrayList *counter = QvArrayList_new_ArrayList(sizeof(int64_t), 1);
    qv::ArrayList<int64_t> typed(1);
    ASSERT_NE(counter, nullptr);
    // Each list holds exactly one element, the counter, whenever no thread is inside a locked
    // step. The size checks in both branches rest on this.
    int64_t zero = 0;
    ASSERT_TRUE(QvArrayList_append(counter, &zero));
    ASSERT_TRUE(typed.push_back(0));
    std::atomic<bool> stop{false};
    std::atomic<bool> marker_seen{false};
    std::vector<int64_t> increments(kWorkers, 0);
    testing::internal::CaptureStdout(); // the marker's resizes
    std::vector<std::thread> workers;
    for (int t = 0; t < kWorkers; ++t) {
        workers.emplace_back([&, t] {
            int64_t &mine = increments[static_cast<size_t>(t)];
            while (!stop.load(std::memory_order_relaxed)) {
                if (t % 2 == 0) {
                    // The list's own functions are called before the matching unlock, so holding
                    // the lock must not shut out its holder.
                    ASSERT_TRUE(QvArrayList_lock(counter));
                    int64_t value = 0;
                    marker_seen = marker_seen || counter->size(counter) != 1;
                    ASSERT_TRUE(QvArrayList_get_copy(counter, 0, &value));
                    // With a counter of 5 the list goes from [5] to [5, -1], then [6, -1], then
                    // [6]. The marker sits behind the counter, so index 0 keeps its meaning
                    // throughout.
                    int64_t marker = -1;
                    QvArrayList_append(counter, &marker);
                    ++value;
                    counter->set(counter, 0, &value, sizeof value, nullptr, nullptr);
                    counter->remove(counter, 1, nullptr, nullptr);
                    QvArrayList_unlock(counter);
                } else {
                    ASSERT_TRUE(typed.with_lock([&](qv::ArrayList<int64_t> &list) {
                        marker_seen = marker_seen || list.size() != 1;
                        // The optional is read without a test because the counter element is never
                        // removed; only the marker at index 1 is.
                        int64_t value = *list.get(0);
                        list.push_back(-1);
                        list.set(0, value + 1);
                        list.remove(1);
                    }));
                }
                // Counted once the step is complete, and stop is tested only between steps, so
                // each finished increment is matched by one count.
                ++mine;
            }
        });
    }
    std::this_thread::sleep_for(kRunFor);
    stop = true;
    for (std::thread &worker : workers) {
        worker.join();
    }
    testing::internal::GetCapturedStdout();
    int64_t by_lock = 0;
    int64_t by_with_lock = 0;
    // The same parity that chose each worker's list chooses the sum its count goes into.
    for (int t = 0; t < kWorkers; ++t) {
        (t % 2 == 0 ? by_lock : by_with_lock) += increments[static_cast<size_t>(t)];
    }
    EXPECT_FALSE(marker_seen);
    int64_t value = 0;
    EXPECT_TRUE(QvArrayList_get_copy(counter, 0, &value));
    EXPECT_EQ(value, by_lock);
    // get returns an optional, and an empty one compares unequal to any number, so a missing
    // counter fails here too.
    EXPECT_EQ(typed.get(0), by_with_lock);
    std::printf("compound stress: %lld and %lld locked steps\n", static_cast<long long>(by_lock),
                static_cast<long long>(by_with_lock));
    QvArrayList_delete(counter);
}

// Typed reads against writers that grow, shrink and move the storage: every element read is one
// that was written whole (x and y always complements), never a torn or released one.
TEST_F(Stress, TypedReadsSeeOnlyWholeElementsWhileTheStorageMoves) {
    struct Pair {
        uint32_t x;
        uint32_t y;
        // An x of 0x0000000F goes with 0xFFFFFFF0. Halves of two different pairs do not match, and
        // neither does zeroed memory, since 0 is not its own complement.
        [[nodiscard]] bool whole() const { return y == ~x; }
    };
    qv::ArrayList<Pair> list(2);
    ASSERT_TRUE(list);
    std::atomic<bool> stop{false};
    std::atomic<bool> torn{false};
    std::atomic<long> reads{0};
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kWorkers; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(300 + t));
            auto pair = [&] {
                auto x = static_cast<uint32_t>(random());
                return Pair{x, ~x};
            };
            while (!stop.load(std::memory_order_relaxed)) {
                // Threads 0 to 2 write and 3 to 7 read.
                if (t < 3) { // writers
                    switch (random() % 4) {
                    case 0:
                        list.push_back(pair());
                        break;
                    case 1: {
                        std::vector<Pair> batch(1 + random() % 64);
                        for (Pair &p : batch) {
                            p = pair();
                        }
                        list.add_all(0, batch);
                        break;
                    }
                    case 2:
                        list.remove_if([&](const Pair &p) { return p.x % 3 == 0; });
                        break;
                    default:
                        list.remove(0);
                        break;
                    }
                    // Keeps the full copies the readers take short. Another writer may have shrunk
                    // the list since the size was read; clearing it then does no harm, as no
                    // particular content is expected.
                    if (list.size() > 4096) {
                        list.clear();
                    }
                } else { // readers
                    for (int32_t i = 0; i < 16; ++i) {
                        // Positions from 0 to 63 can lie past the end; the optional is then empty
                        // and the check passes over it.
                        std::optional<Pair> got = list.get(static_cast<int32_t>(random() % 64));
                        torn = torn || (got && !got->whole());
                    }
                    for (const Pair &p : list.to_vector()) {
                        torn = torn || !p.whole();
                    }
                    list.for_each([&](Pair &p) { torn = torn || !p.whole(); });
                    reads.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    std::this_thread::sleep_for(kRunFor);
    stop = true;
    for (std::thread &thread : threads) {
        thread.join();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(torn);
    // Without a finished read round, the check for torn elements would pass having examined
    // nothing.
    EXPECT_GT(reads.load(), 0);
    std::printf("typed read stress: %ld read rounds\n", reads.load());
}

std::atomic<int> mismatched_reports{0};
std::atomic<int> reports{0};

// Each failing request asks for as many bytes as its line number; a report whose entry changed
// during the call was overwritten by another thread's failure.
void check_own_request(const QvMemoryEntry *entry, const char *) {
    int32_t size = entry->size;
    std::this_thread::yield();
    if (entry->size != size || entry->line != size) {
        mismatched_reports.fetch_add(1);
    }
    reports.fetch_add(1);
}

TEST_F(Stress, ConcurrentFailuresEachSeeTheirOwnRequest) {
    // This is the counting listener from SetUp. It is put back before the test ends, and TearDown
    // then restores the one before it.
    QvMemoryListener previous = qv_memory_manager->listener;
    QvMemoryListener checking{nullptr, nullptr, check_own_request};
    ASSERT_TRUE(qv_memory_manager->set_listener(&checking));
    mismatched_reports = 0;
    reports = 0;
    constexpr int kRequests = 2000;
    {
        // Its destructor disarms the failures, so the workers are joined inside this block;
        // otherwise late requests could succeed.
        qv::test::FaultScope faults;
        faults.fail_allocations();
        std::vector<std::thread> workers;
        for (int t = 0; t < kWorkers; ++t) {
            workers.emplace_back([t] {
                for (int i = 0; i < kRequests; ++i) {
                    // Thread 0 uses 1 to 2000, thread 1 uses 2001 to 4000, and so on up to 16000.
                    // No number is shared by two requests, and none is zero.
                    int32_t line = t * kRequests + i + 1;
                    EXPECT_EQ(qv_memory_manager->malloc(static_cast<size_t>(line), "s", "f", line),
                              nullptr);
                }
            });
        }
        for (std::thread &worker : workers) {
            worker.join();
        }
    }
    EXPECT_TRUE(qv_memory_manager->set_listener(&previous));
    // One report for each of the 16000 refused requests, with none dropped or repeated.
    EXPECT_EQ(reports.load(), kWorkers * kRequests);
    EXPECT_EQ(mismatched_reports.load(), 0);
}

} // namespace
