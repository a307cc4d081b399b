// Every public operation of the manager, with each lock acquisition it makes failing in turn. A
// failed acquisition must change nothing that the operation's result does not say: afterwards
// the registry holds exactly the blocks the caller still owns, each once, with mutual links, and
// every owned block keeps its bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fixtures/faults.hpp"
#include "fixtures/manager_fixture.hpp"
#include "qv_memory.h"

namespace {

using qv::test::FaultScope;
using qv::test::header_of;
using qv::test::platform_calls;

// Runs each operation in a table once without faults to count its calls to mtx_lock, then again
// from a fresh set-up for each of those calls, with that one call failing. The case's own callback
// records in a State which blocks the caller still owns, and the sweep compares their headers with
// the registry's new blocks. Order matters: set-up runs before the fault is armed, and the checks
// and clean-up run after its scope has closed. Every round frees what it owns, so the next one
// starts with no new blocks.
constexpr size_t kBlockSize = 48;

// The blocks a caller owns after an operation, each with the byte its contents were filled with.
struct Owned {
    // Null once a release went through; the sweep leaves null entries out of the set it expects in
    // the registry.
    void *block;
    uint8_t seed;
};

// The platform block is kept apart from the owned ones because it has no registry entry to expect
// and goes back through std::free. A case that hands it over successfully must null it.
struct State {
    std::vector<Owned> owned;
    void *platform_block = nullptr; // a block of the platform's allocator, when the case has one
};

// Writes to the block without a null check, so it may run only while no lock fault is armed. The
// seed doubles as the last argument of the allocation.
void *filled_block(uint8_t seed) {
    void *block = qv_memory_manager->malloc(kBlockSize, "sweep.c", "setup", seed);
    std::memset(block, seed, kBlockSize);
    return block;
}

// Reads exactly size bytes, so the caller passes no more than the block holds and no more than was
// filled.
bool intact(const Owned &owned, size_t size) {
    const auto *bytes = static_cast<const uint8_t *>(owned.block);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != owned.seed) {
            return false;
        }
    }
    return true;
}

// The registry read without the lock, bounded so that a registry that loops fails the test
// instead of hanging it; empty when it does not end at the tail within the bound.
std::vector<QvMemoryEntry *> bounded_registry(bool *ended) {
    std::vector<QvMemoryEntry *> entries;
    const QvMemoryEntry *tail = &qv_memory_manager->tail;
    QvMemoryEntry *current = qv_memory_manager->head.next;
    for (int steps = 0; steps < 100000 && current != tail; ++steps) {
        entries.push_back(current);
        current = current->next;
    }
    *ended = current == tail;
    return entries;
}

// This walk has no step limit, so it may run only after bounded_registry has reported that the
// list ends. Checking both neighbours of each entry also covers the tail's back link, through the
// last entry.
bool links_mutual() {
    const QvMemoryEntry *head = &qv_memory_manager->head;
    for (const QvMemoryEntry *e = head->next; e != &qv_memory_manager->tail; e = e->next) {
        if (e->prev->next != e || e->next->prev != e) {
            return false;
        }
    }
    return true;
}

// The sweep calls setup once for the counting run and once more for every failing acquisition, so
// each call must build a new State.
struct Case {
    const char *name;
    std::function<State()> setup;
    // Runs the operation and records in the state what the caller owns afterwards.
    std::function<void(State &)> run;
};

// The outcome of a resize: the new block when it succeeded, otherwise the old one, untouched.
void resized(State &state, void *result, size_t size) {
    // A reference, so that the assignment at the end updates the state the sweep reads.
    Owned &old = state.owned[0];
    if (result == nullptr) {
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_TRUE(intact(old, kBlockSize)) << "a refused resize leaves the block as it was";
        return;
    }
    Owned moved{result, old.seed};
    // Only bytes that were filled and still fit can be compared: growing from 48 to 4096 checks
    // 48.
    EXPECT_TRUE(intact(moved, std::min(size, kBlockSize)));
    old = moved;
}

// A release either happened (the block is gone) or did not (the block is live and intact).
void released_or_kept(State &state, size_t index, const std::vector<QvMemoryEntry *> &linked) {
    Owned &owned = state.owned[index];
    bool still_linked =
        std::find(linked.begin(), linked.end(), header_of(owned.block)) != linked.end();
    // The contents are read only when the header was found in the registry; a block that is gone
    // must not be touched.
    if (still_linked) {
        EXPECT_TRUE(intact(owned, kBlockSize));
    } else {
        owned.block = nullptr;
    }
}

std::vector<Case> cases() {
    auto one_block = [] { return State{{{filled_block(1), 1}}}; };
    auto three_blocks = [] {
        return State{{{filled_block(1), 1}, {filled_block(2), 2}, {filled_block(3), 3}}};
    };
    // Takes a plain function pointer, so the lambdas handed in cannot capture; the returned
    // closure copies that pointer because it outlives this call.
    auto allocation = [](void *(*allocate)(QvMemoryManager *)) {
        return [allocate](State &state) {
            // Cleared first, so that an ENOMEM seen below was set by this call and is not left
            // over from an earlier one.
            errno = 0;
            void *block = allocate(qv_memory_manager);
            if (block == nullptr) {
                EXPECT_EQ(errno, ENOMEM);
                return;
            }
            // Every allocating case must provide kBlockSize bytes for this fill; calloc does so
            // with 6 * 8 = 48.
            std::memset(block, 7, kBlockSize);
            state.owned.push_back({block, 7});
        };
    };
    return {
        {"malloc", [] { return State{}; },
         allocation([](QvMemoryManager *mm) { return mm->malloc(kBlockSize, "s", "malloc", 1); })},
        {"calloc", [] { return State{}; },
         allocation([](QvMemoryManager *mm) { return mm->calloc(6, 8, "s", "calloc", 1); })},
        {"aligned_alloc", [] { return State{}; }, allocation([](QvMemoryManager *mm) {
             return mm->aligned_alloc(256, kBlockSize, "s", "aligned", 1);
         })},
        {"realloc of null", [] { return State{}; }, allocation([](QvMemoryManager *mm) {
             return mm->realloc(nullptr, kBlockSize, "s", "realloc", 1);
         })},
        {"realloc growing a block", one_block,
         [](State &state) {
             errno = 0;
             void *result = qv_memory_manager->realloc(state.owned[0].block, 4096, "s", "grow", 1);
             resized(state, result, 4096);
         }},
        {"realloc of an over-aligned block",
         [] {
             void *block = qv_memory_manager->aligned_alloc(128, kBlockSize, "s", "a", 1);
             std::memset(block, 5, kBlockSize);
             return State{{{block, 5}}};
         },
         [](State &state) {
             errno = 0;
             void *result = qv_memory_manager->realloc(state.owned[0].block, 100, "s", "r", 1);
             resized(state, result, 100);
         }},
        {"realloc adopting a platform block",
         [] {
             State state;
             state.platform_block = std::malloc(kBlockSize);
             std::memset(state.platform_block, 9, kBlockSize);
             return state;
         },
         [](State &state) {
             errno = 0;
             void *result = qv_memory_manager->realloc(state.platform_block, 64, "s", "adopt", 1);
             if (result == nullptr) {
                 EXPECT_EQ(errno, ENOMEM);
                 // On refusal the block still belongs to the caller, and since nothing was added
                 // to owned, the sweep expects no new registry entry.
                 EXPECT_TRUE(intact({state.platform_block, 9}, kBlockSize));
                 return;
             }
             EXPECT_TRUE(intact({result, 9}, kBlockSize));
             // The manager has taken this block over; leaving the pointer set would make the sweep
             // release it a second time.
             state.platform_block = nullptr;
             state.owned.push_back({result, 9});
         }},
        {"free", one_block,
         [](State &state) {
             // The call's result is not used here, so whether the block went is read from the
             // registry.
             qv_memory_manager->free(state.owned[0].block);
             bool ended = false;
             released_or_kept(state, 0, bounded_registry(&ended));
         }},
        {"free of another family",
         [] {
             void *block =
                 qv_memory_manager->allocate(0, kBlockSize, QV_MEMORY_MARK_NEW, "s", "new", 1);
             std::memset(block, 4, kBlockSize);
             return State{{{block, 4}}};
         },
         [](State &state) {
             qv_memory_manager->free(state.owned[0].block);
             bool ended = false;
             released_or_kept(state, 0, bounded_registry(&ended));
         }},
        {"freeif of every block", three_blocks,
         [](State &state) {
             // Limits the predicate to this case's blocks, so other live entries in the registry
             // are not released.
             std::set<const void *> mine;
             for (const Owned &owned : state.owned) {
                 mine.insert(owned.block);
             }
             qv_memory_manager->freeif(
                 [](const QvMemoryEntry *entry, void *user_data) {
                     return static_cast<std::set<const void *> *>(user_data)->count(entry->data) >
                            0;
                 },
                 &mine);
             bool ended = false;
             std::vector<QvMemoryEntry *> linked = bounded_registry(&ended);
             // Each block is judged by itself against one snapshot, so a partial release is
             // recorded as such.
             for (size_t i = 0; i < state.owned.size(); ++i) {
                 released_or_kept(state, i, linked);
             }
         }},
        {"entries", three_blocks,
         [](State &) {
             qv_memory_manager->entries([](const QvMemoryEntry *, void *) { return true; },
                                        nullptr);
         }},
        {"dump", three_blocks,
         [](State &) {
             qv_memory_manager->dump([](const char *) { return true; }, 8, true, true, 80);
         }},
        {"set_listener", [] { return State{}; },
         [](State &) {
             // Installs a copy of the listener already in place, so success and failure leave the
             // same setting behind.
             QvMemoryListener current = qv_memory_manager->listener;
             qv_memory_manager->set_listener(&current);
         }},
    };
}

class LockFailureSweep : public qv::test::ManagerTest {};

TEST_F(LockFailureSweep, EveryOperationChangesNothingButWhatItsResultSays) {
    for (const Case &c : cases()) {
        // How many acquisitions the operation makes when none fails.
        State counted = c.setup();
        // The counter is cumulative, and reading it after set-up keeps the set-up's own
        // acquisitions out of the difference.
        int before = platform_calls().mtx_locks.load();
        c.run(counted);
        int acquisitions = platform_calls().mtx_locks.load() - before;
        for (const Owned &owned : counted.owned) {
            qv_memory_manager->free(owned.block);
        }
        std::free(counted.platform_block);
        // With a count of zero the loop below would not run, and the case would pass without
        // testing anything.
        ASSERT_GT(acquisitions, 0) << c.name;

        // Counts from 1: with two acquisitions, the first round fails the first and the second
        // round lets it succeed and fails the second.
        for (int n = 1; n <= acquisitions; ++n) {
            SCOPED_TRACE(testing::Message()
                         << c.name << ", acquisition " << n << " of " << acquisitions << " fails");
            State state = c.setup();
            std::vector<QvMemoryEntry *> before_run = new_blocks();
            testing::internal::CaptureStderr();
            {
                // The scope closes before the checks because the clean-up's free takes the lock
                // too.
                FaultScope faults;
                faults.fail_nth_mtx_lock(n);
                c.run(state);
            }
            std::string said = testing::internal::GetCapturedStderr();
            // Without this, a run that never reached its nth acquisition would pass as if it had
            // survived the failure.
            EXPECT_NE(said.find("qv_lock_guard : mtx_lock error"), std::string::npos)
                << "the acquisition failed where it was meant to";

            bool ended = false;
            std::vector<QvMemoryEntry *> linked = bounded_registry(&ended);
            ASSERT_TRUE(ended) << "the registry no longer ends at its tail";
            ASSERT_TRUE(links_mutual());
            // A multiset, because a block linked twice must count as two and so differ from the
            // single entry expected.
            std::multiset<QvMemoryEntry *> found;
            for (QvMemoryEntry *entry : new_blocks()) {
                found.insert(entry);
            }
            std::multiset<QvMemoryEntry *> expected;
            for (const Owned &owned : state.owned) {
                if (owned.block != nullptr) {
                    expected.insert(header_of(owned.block));
                }
            }
            EXPECT_EQ(found, expected) << "the registry holds exactly the owned blocks, once each";
            for (const Owned &owned : state.owned) {
                qv_memory_manager->free(owned.block);
            }
            std::free(state.platform_block);
            // The next round compares all new blocks with its own, so anything left over here
            // would be blamed on it.
            ASSERT_TRUE(new_blocks().empty());
        }
    }
}

} // namespace
