/*
 * Exercises the C++ interface laid over the C library: the call site recorded with each
 * allocation, the leak scope, and the typed list with its callbacks. The tests use a fixture whose
 * new_blocks() shows which allocations are still outstanding, so a released list can be told from
 * a leaked one. Two thread-local switches steer the harder cases: one runs an action when a lock
 * is given back, the other makes operator new throw. Each is set right before the call under test
 * and reset after it, because a switch left on would act on some later call of the same thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <threads.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "fixtures/faults.hpp"
#include "fixtures/manager_fixture.hpp"
#include "qv_list.hpp"
#include "qv_memory.hpp"

// A test can act on a list at the moment one of its operations has given the lock back, as
// another thread could: the lock guard's releases are observed (fixtures/faults.hpp).
namespace {
// Thread-local, so that only a release by the thread that set it runs the action; empty means that
// releases pass unnoticed.
thread_local std::function<void()> after_next_unlock;

void run_after_next_unlock(mtx_t *) {
    if (after_next_unlock) {
        // The action is taken out and the variable cleared before it runs, because the action uses
        // the list and so releases locks itself; still set, it would start itself again from
        // inside. The explicit nullptr is needed since a moved-from std::function has an
        // unspecified value.
        std::function<void()> run = std::move(after_next_unlock);
        after_next_unlock = nullptr;
        run();
    }
}

// Registers the observer during static initialisation; the comma operator drops the call's result
// and gives the constant its value.
const bool observing_unlocks = (qv::test::observe_unlocks(run_after_next_unlock), true);
} // namespace

// Global operator new of this program, refusable on its thread: the next `refuse_new` calls
// succeed, the one after throws std::bad_alloc; -1 (the default) refuses nothing.
namespace {
thread_local int refuse_new = -1;
} // namespace

void *operator new(std::size_t size) {
    // With 2, two calls pass (2 to 1, 1 to 0) and the third finds 0, throws and leaves -1, so a
    // refusal switches itself off. The first condition keeps -1 from being counted down further.
    if (refuse_new >= 0 && refuse_new-- == 0) {
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which the check below would take for exhaustion, while operator
    // new must return a non-null pointer even for size 0.
    void *block = std::malloc(size == 0 ? 1 : size); // NOLINT(cppcoreguidelines-no-malloc)
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}
// Not inlined: where an optimiser sees free() of what operator new returned, it warns.
[[gnu::noinline]] void operator delete(void *block) noexcept {
    std::free(block); // NOLINT(cppcoreguidelines-no-malloc)
}
// The size is not needed: both forms hand back to free what operator new above took from malloc.
[[gnu::noinline]] void operator delete(void *block, std::size_t) noexcept {
    std::free(block); // NOLINT(cppcoreguidelines-no-malloc)
}

namespace {

using qv::test::header_of;

using CallSite = qv::test::ManagerTest;

// Each line number is taken on the line right before its call site.
TEST_F(CallSite, MacrosRecordTheCallersFileFunctionAndLine) {
    const int malloc_line = __LINE__ + 1;
    void *by_malloc = QV_MALLOC(8);
    const int calloc_line = __LINE__ + 1;
    void *by_calloc = QV_CALLOC(2, 4);
    const int aligned_line = __LINE__ + 1;
    void *by_aligned = QV_ALIGNED_ALLOC(32, 8);
    const int realloc_line = __LINE__ + 1;
    // Resizing a null pointer makes a fresh block, so this call too must record its own line.
    void *by_realloc = QV_REALLOC(nullptr, 8);
    const std::pair<void *, int> made[] = {{by_malloc, malloc_line},
                                           {by_calloc, calloc_line},
                                           {by_aligned, aligned_line},
                                           {by_realloc, realloc_line}};
    for (const auto &[block, line] : made) {
        ASSERT_NE(block, nullptr);
        EXPECT_STREQ(header_of(block)->file, "tests/qv_cpp_interface_test.cpp");
        // GoogleTest places the body of a TEST_F in a member function named TestBody, and the
        // macros record that bare name.
        EXPECT_STREQ(header_of(block)->func, "TestBody");
        EXPECT_EQ(header_of(block)->line, line);
        QV_FREE(block);
    }
}

TEST_F(CallSite, MacroArgumentsAreEvaluatedOnce) {
    size_t size = 8;
    // The postfix increment passes 8 and leaves 9; a macro that expanded its argument twice would
    // leave 10.
    void *block = QV_MALLOC(size++);
    EXPECT_EQ(size, 9u);
    void *blocks[] = {block};
    int at = 0;
    // Passes blocks[0] and the size 9. A second evaluation would read past the one-element array
    // and record another size, which the checks on `at` and on the header's size would show.
    block = QV_REALLOC(blocks[at++], size++);
    EXPECT_EQ(at, 1);
    EXPECT_EQ(header_of(block)->size, 9);
    blocks[0] = block;
    at = 0;
    QV_FREE(blocks[at++]);
    EXPECT_EQ(at, 1);
    EXPECT_TRUE(new_blocks().empty());
}

void *allocate_in_a_named_function(int *line) {
    *line = __LINE__ + 1;
    return qv::malloc(16);
}

TEST_F(CallSite, FunctionsRecordTheCallerWithoutAMacro) {
    int line = 0;
    void *block = allocate_in_a_named_function(&line);
    ASSERT_NE(block, nullptr);
    QvMemoryEntry *entry = header_of(block);
    EXPECT_STREQ(entry->file, "tests/qv_cpp_interface_test.cpp");
    // Searched for as a part of the text, since the recorded name may hold more than the bare
    // identifier.
    EXPECT_NE(std::strstr(entry->func, "allocate_in_a_named_function"), nullptr) << entry->func;
    EXPECT_EQ(entry->line, line);

    void *zeroed = qv::calloc(3, 12);
    void *aligned = qv::aligned_alloc(64, 8);
    // The block was made in the helper, but resizing it here must replace the recorded function
    // with this test's.
    void *grown = qv::realloc(block, 64);
    for (void *b : {zeroed, aligned, grown}) {
        ASSERT_NE(b, nullptr);
        EXPECT_STREQ(header_of(b)->file, "tests/qv_cpp_interface_test.cpp");
        // The test's name is part of the class GoogleTest generates, so it is found in the
        // recorded text although the function itself is TestBody.
        EXPECT_NE(std::strstr(header_of(b)->func, "FunctionsRecordTheCallerWithoutAMacro"),
                  nullptr);
        qv::free(b);
    }
}

TEST_F(CallSite, LeakScopeReportsOnlyBlocksLinkedSinceItWasMade) {
    void *before = qv::malloc(4);
    void *resized_later = qv::malloc(4);
    std::vector<std::string> lines;
    size_t count = 0;
    {
        qv::LeakScope scope;
        EXPECT_EQ(scope.count(), 0u);
        qv::free(before); // its address may come back for the next block
        void *leaked = qv::malloc(24);
        const int leaked_line = __LINE__ - 1;
        std::memcpy(leaked, "leak", 4);
        void *released = qv::malloc(8);
        qv::free(released);
        // This block is older than the scope, yet resizing links it anew, so it counts from now
        // on: with `leaked` that makes two, while `released` is already gone.
        resized_later = qv::realloc(resized_later, 40);
        count = scope.count();
        lines = scope.leaks(4, true, true, 80);
        ASSERT_EQ(lines.size(), 2u);
        // rfind with position 0 can match only at the start, so this is a prefix test that does
        // not scan the rest of the line.
        EXPECT_EQ(lines[0].rfind("tests/qv_cpp_interface_test.cpp:" + std::to_string(leaked_line) +
                                     " (  24.000  B)",
                                 0),
                  0u)
            << lines[0];
        // The last 22 characters show the four bytes written by memcpy, first in hexadecimal (6C
        // 65 61 6B is "leak" in ASCII), then as text.
        EXPECT_EQ(lines[0].substr(lines[0].size() - 22), " | 6C 65 61 6B  | leak") << lines[0];
        EXPECT_EQ(lines[0].size(), 80u);
        qv::free(leaked);
        EXPECT_EQ(scope.count(), 1u) << "the resized block was linked again since";
    }
    EXPECT_EQ(count, 2u);
    qv::free(resized_later);
}

// A refused new while a LeakScope copies its lines reaches the caller as std::bad_alloc, with the
// walk ended and the manager's lock released: another thread allocates afterwards. In a child
// process with a time limit, since a lock left held would hang every later allocation.
TEST_F(CallSite, ARefusedNewInALeakScopesLinesReachesTheCallerWithTheLockReleased) {
    // The threadsafe style runs the test program anew for the child instead of continuing from a
    // bare fork, which matters because the statement starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only an exit with code 0 passes. A child stuck on a held lock is ended by the alarm's
    // signal, which is no normal exit, and _Exit reports the outcome without running static
    // destructors.
    EXPECT_EXIT(
        {
            alarm(10);
            qv::LeakScope scope;
            void *kept = qv::malloc(24);
            bool ok = true;
            for (int face = 0; face < 2; ++face) {
                // Zero refuses the very next new on this thread, which is one made inside the call
                // below.
                refuse_new = 0;
                try {
                    if (face == 0) {
                        static_cast<void>(scope.leaks());
                    } else {
                        static_cast<void>(scope.report());
                    }
                    // Reached only if the call returned without throwing, that is, if the refusal
                    // was swallowed or never met.
                    ok = false;
                } catch (const std::bad_alloc &) {
                }
                // Already -1 if the refusal took place; otherwise it would still be pending and
                // strike the std::thread made next.
                refuse_new = -1;
                std::thread other([] { qv::free(qv::malloc(8)); });
                other.join();
                // The scope must still work after the exception: it finds the one kept block, for
                // which report gives one entry more than leaks.
                ok = ok && scope.report().size() == 2 && scope.leaks().size() == 1;
            }
            qv::free(kept);
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Equality covers both fields, and the tests mostly give y a value different from x, so an element
// copied only in part would not compare equal.
struct Point {
    int32_t x;
    int32_t y;
    bool operator==(const Point &) const = default;
};

using TypedList = qv::test::ManagerTest;

TEST_F(TypedList, HoldsValuesAndReleasesItsBlocks) {
    {
        qv::ArrayList<Point> points(2);
        ASSERT_TRUE(points);
        EXPECT_TRUE(points.empty());
        // Growing past the capacity of 2 prints to stdout; capturing keeps that out of the test's
        // output.
        testing::internal::CaptureStdout();
        for (int32_t i = 0; i < 5; ++i) {
            // An index equal to the size appends; the 9 tried below lies beyond the size of 5 and
            // is refused.
            EXPECT_TRUE(points.add(points.size(), Point{i, -i}));
        }
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(points.add(9, Point{}));
        EXPECT_EQ(points.size(), 5);
        EXPECT_EQ(points.get(3), (Point{3, -3}));
        EXPECT_EQ(points.get(5), std::nullopt);
        EXPECT_TRUE(points.set(0, Point{7, 7}));
        EXPECT_FALSE(points.set(5, Point{}));
        EXPECT_EQ(points.index_of(Point{7, 7}), 0);
        EXPECT_EQ(points.last_index_of(Point{4, -4}), 4);
        EXPECT_TRUE(points.contains(Point{2, -2}));
        EXPECT_EQ(points.remove(1), (Point{1, -1}));
        EXPECT_EQ(points.remove(9), std::nullopt);

        int offset = 100; // a capturing comparison, passed through the user data
        // A true answer puts a before b, so comparing with > sorts in descending order: 7, 4, 3,
        // 2. Adding the offset to both sides changes nothing in the order; it is there to make the
        // lambda capture something.
        points.sort(
            [offset](const Point &a, const Point &b) { return a.x + offset > b.x + offset; });
        std::vector<int32_t> xs;
        for (int32_t i = 0; i < points.size(); ++i) {
            xs.push_back(points.get(i)->x);
        }
        EXPECT_EQ(xs, (std::vector<int32_t>{7, 4, 3, 2}));

        qv::ArrayList<Point> moved(std::move(points));
        EXPECT_FALSE(points);
        EXPECT_EQ(moved.size(), 4);
        qv::ArrayList<Point> assigned(1);
        // The target already owns a list of its own, which the assignment must release; the count
        // of two blocks below would be higher otherwise.
        assigned = std::move(moved);
        EXPECT_EQ(assigned.size(), 4);
        testing::internal::CaptureStdout();
        assigned.clear();
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(assigned.empty());
        EXPECT_EQ(new_blocks().size(), 2u) << "one list's two blocks; the others are released";
    }
    EXPECT_TRUE(new_blocks().empty());
    QvArrayList_delete(nullptr);
}

// What another thread may do to the list between the moment get gives the lock back and the moment
// its caller looks at the result: the copy must have been made before.
TEST_F(TypedList, GetCopiesTheElementWhileItHoldsTheLock) {
    struct Case {
        const char *name;
        int32_t capacity;
        std::function<void(qv::ArrayList<Point> &)> meanwhile;
    };
    // In the first case the storage stays and only its content changes. In the second the two
    // elements already fill the capacity, so the first insertion has to grow it, and every
    // insertion at 0 also shifts the elements. A get that read the element only after releasing
    // the lock would see wrong or freed memory in either.
    const Case cases[] = {
        {"the element replaced", 4,
         [](qv::ArrayList<Point> &points) {
             points.set(1, Point{-1, -1});
         }},
        {"the storage moved by a growth and released", 2,
         [](qv::ArrayList<Point> &points) {
             for (int32_t i = 0; i < 64; ++i) {
                 points.add(0, Point{-1, -1});
             }
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qv::ArrayList<Point> points(c.capacity);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(points.add(0, Point{1, 10}));
        ASSERT_TRUE(points.add(1, Point{2, 20}));
        // Set only after both adds, so that the first release to run it is the one made by get.
        after_next_unlock = [&] { c.meanwhile(points); };
        std::optional<Point> got = points.get(1);
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(after_next_unlock) << "get gave its lock back";
        // Had get released nothing, the action would remain set, holding references to `points`
        // and `c` that end with this iteration.
        after_next_unlock = nullptr;
        EXPECT_EQ(got, (Point{2, 20}));
    }
}

// Whether another thread can take the list's lock within two seconds; a lock left held by this
// thread keeps it out.
bool lock_is_free(QvArrayList *list) {
    // Shared by both threads, because the other one may be detached and write to the flag after
    // this function has returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The attempt needs a second thread: the lock lets its holder in again, as the reads inside
    // for_each show, so trying from this thread would prove nothing.
    std::thread other([list, done] {
        if (QvArrayList_lock(list)) {
            QvArrayList_unlock(list);
            *done = true;
        }
    });
    // 200 waits of 10 ms make up the two seconds; a free lock ends the loop early.
    for (int i = 0; i < 200 && !*done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!*done) {
        // Joining a thread that is still blocked on the lock would hang the test, so it is left
        // behind and the lock reported as taken.
        other.detach();
        return false;
    }
    other.join();
    return true;
}

// Yields n points with y = -x: points_from(100, 30) runs from {100, -100} to {129, -129}.
std::vector<Point> points_from(int32_t first, int32_t n) {
    std::vector<Point> points;
    for (int32_t i = first; i < first + n; ++i) {
        points.push_back(Point{i, -i});
    }
    return points;
}

TEST_F(TypedList, PushBackAddAllAndReserveGrowOnceAtMost) {
    qv::ArrayList<Point> points(2);
    std::vector<Point> model;
    std::string out = qv::test::captured_stdout([&] {
        EXPECT_TRUE(points.push_back(Point{0, 0}));
        EXPECT_TRUE(points.reserve(12));
        EXPECT_TRUE(points.reserve(3)) << "holds that many already";
        for (int32_t i = 1; i < 8; ++i) {
            EXPECT_TRUE(points.push_back(Point{i, -i}));
        }
    });
    // Each resize prints "size = " once, so counting it counts the growths: eight elements fit
    // into the room reserved for 12.
    EXPECT_EQ(qv::test::occurrences(out, "size = "), 1u) << "the reserve alone resized";
    model = points_from(0, 8);
    EXPECT_EQ(points.to_vector(), model);

    const std::vector<Point> batch = points_from(100, 30);
    // 8 + 30 = 38 elements outgrow the reserved room, and the batch must make room for all of them
    // in one step instead of growing repeatedly.
    out = qv::test::captured_stdout([&] { EXPECT_TRUE(points.add_all(3, batch)); });
    EXPECT_EQ(qv::test::occurrences(out, "size = "), 1u);
    model.insert(model.begin() + 3, batch.begin(), batch.end());
    EXPECT_EQ(points.to_vector(), model);
    EXPECT_TRUE(points.add_all(0, std::span<const Point>{}));
    EXPECT_FALSE(points.add_all(points.size() + 1, batch));
    EXPECT_FALSE(points.reserve(-1));
    EXPECT_EQ(points.to_vector(), model);
}

TEST_F(TypedList, RemoveIfRemovesWhatThePredicateChooses) {
    qv::ArrayList<Point> points(64);
    ASSERT_TRUE(points.add_all(0, points_from(0, 40)));
    // Of 0 to 39, 14 are multiples of 3 and 9 exceed 30, with 33, 36 and 39 in both groups, so 20
    // are removed and 20 stay, in their old order as the model requires.
    int32_t removed = points.remove_if([](const Point &p) { return p.x % 3 == 0 || p.x > 30; });
    std::vector<Point> model = points_from(0, 40);
    std::erase_if(model, [](const Point &p) { return p.x % 3 == 0 || p.x > 30; });
    EXPECT_EQ(removed, 40 - static_cast<int32_t>(model.size()));
    EXPECT_EQ(points.to_vector(), model);
    EXPECT_EQ(points.remove_if([](const Point &) { return false; }), 0);
}

TEST_F(TypedList, ForEachChangesElementsInPlaceUnderTheLock) {
    qv::ArrayList<Point> points(8);
    ASSERT_TRUE(points.add_all(0, points_from(0, 5)));
    int32_t index = 0;
    bool lookups_agree = true;
    EXPECT_TRUE(points.for_each([&](Point &p) {
        // The list's own reads from inside the visit, on the lock it already holds.
        lookups_agree = lookups_agree && points.get(index) == p && points.index_of(p) == index;
        // p refers to the stored element, so the change shows in the copy taken by to_vector
        // afterwards. This visitor returns nothing and therefore sees every element.
        p.y = 100 * p.x;
        ++index;
    }));
    EXPECT_TRUE(lookups_agree);
    EXPECT_EQ(index, 5);
    std::vector<int32_t> ys;
    for (const Point &p : points.to_vector()) {
        ys.push_back(p.y);
    }
    EXPECT_EQ(ys, (std::vector<int32_t>{0, 100, 200, 300, 400}));

    int32_t seen = 0;
    // The first visit counts 1 and goes on, the second counts 2 and stops. Stopping early is no
    // failure: for_each still answers true.
    EXPECT_TRUE(points.for_each([&](Point &p) { return ++seen < 2 && p.x >= 0; }));
    EXPECT_EQ(seen, 2) << "a visitor answering bool stops at false";
}

TEST_F(TypedList, WithLockRunsSeveralCallsAsOneStep) {
    qv::ArrayList<Point> points(4);
    ASSERT_TRUE(points.push_back(Point{1, 1}));
    bool ran = points.with_lock([](qv::ArrayList<Point> &list) {
        // A copy, not a reference: the set below changes the stored element to {2, 1}, while
        // push_back still appends the original {1, 1}.
        Point p = *list.get(0);
        list.set(0, Point{p.x + 1, p.y});
        list.push_back(p);
    });
    EXPECT_TRUE(ran);
    // A callback that returns a value has it handed back in an optional; the one above returns
    // nothing, and there with_lock answers a bool.
    std::optional<int32_t> size =
        points.with_lock([](qv::ArrayList<Point> &list) { return list.size(); });
    EXPECT_EQ(size, 2);
    EXPECT_EQ(points.to_vector(), (std::vector<Point>{{2, 1}, {1, 1}}));
}

// The C library cannot unwind, so a callback's exception is carried past it; the lock is given
// back before the exception reaches the caller.
TEST_F(TypedList, ACallbacksExceptionReachesTheCallerWithTheLockReleased) {
    qv::ArrayList<Point> points(8);
    ASSERT_TRUE(points.add_all(0, points_from(0, 6)));
    struct Thrown {};
    int32_t visited = 0;
    EXPECT_THROW(points.for_each([&](Point &p) {
        if (p.x == 2) {
            throw Thrown{};
        }
        ++visited;
    }),
                 Thrown);
    // Elements 0 and 1 were counted; the one with x == 2 threw before the increment.
    EXPECT_EQ(visited, 2) << "the visit stopped at the exception";
    EXPECT_TRUE(lock_is_free(points.native()));

    // 0 is kept, 1 chosen, 2 kept, and 3 throws. The elements not yet examined must still close up
    // behind the removed one, leaving no gap or duplicate.
    EXPECT_THROW(points.remove_if([](const Point &p) {
        if (p.x == 3) {
            throw Thrown{};
        }
        return p.x == 1;
    }),
                 Thrown);
    EXPECT_EQ(points.to_vector(), (std::vector<Point>{{0, 0}, {2, -2}, {3, -3}, {4, -4}, {5, -5}}))
        << "what the predicate chose before it threw is removed, the rest is kept";
    EXPECT_TRUE(lock_is_free(points.native()));

    EXPECT_THROW(points.with_lock([](qv::ArrayList<Point> &) { throw Thrown{}; }), Thrown);
    EXPECT_TRUE(lock_is_free(points.native()));

    // Counts the calls, to show that once one comparison has thrown, the sort finishes without
    // calling the lambda again.
    int comparisons = 0;
    EXPECT_THROW(points.sort([&](const Point &a, const Point &b) {
        if (++comparisons == 3) {
            throw Thrown{};
        }
        return a.x > b.x;
    }),
                 Thrown);
    EXPECT_EQ(comparisons, 3) << "no comparison after the one that threw";
    EXPECT_TRUE(lock_is_free(points.native()));
    std::vector<Point> left = points.to_vector();
    // An interrupted sort leaves the order open, so the copy is sorted by x before comparing; this
    // still reveals a lost or doubled element.
    std::sort(left.begin(), left.end(), [](const Point &a, const Point &b) { return a.x < b.x; });
    EXPECT_EQ(left, (std::vector<Point>{{0, 0}, {2, -2}, {3, -3}, {4, -4}, {5, -5}}))
        << "the same elements, in some order";
}

// The wrapper holds the list pointer and nothing else, so adding a member to it breaks the build
// here.
static_assert(sizeof(qv::ArrayList<Point>) == sizeof(QvArrayList *));
// The wrapper releases its list when destroyed, so a plain copy would give one list two owners.
static_assert(!std::is_copy_constructible_v<qv::ArrayList<Point>>);
static_assert(std::is_nothrow_move_constructible_v<qv::ArrayList<Point>>);

} // namespace
