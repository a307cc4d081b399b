/*
 * Tests the debugging side of the memory manager: counters, scopes, reports by allocation site,
 * the leak check, injected failures, filling, and size and string-copy calls. Most tests make
 * blocks at invented sites through mm and compare the counters, registry or report lines with a
 * reading taken at their start. Report text arrives through plain function callbacks, so it
 * gathers in the shared reported, cut off by stop_after; both must be reset before each use. The
 * failure window and fill are global too, and a guard object undoes them. The leak tests replace
 * the reachability scan at link time with a choice by block size.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/faults.hpp"
#include "fixtures/manager_fixture.hpp"
#include "leaks/reachability.hpp"
#include "qv_memory.hpp"
#include "qv_memory_debug.h"

namespace qv::test {
// Gives the address of a site text equal to the one in the grouping test. The pointer has to
// differ from the test's own copy, or that test could not tell a comparison of texts from a
// comparison of addresses.
const char *shared_site_file_here();
void *allocate_at_shared_site_here(size_t size);
} // namespace qv::test

namespace {

using qv::test::FaultScope;
using qv::test::header_of;
using qv::test::Heard;
using qv::test::registry;
using qv::test::registry_consistent;
using Lines = std::vector<std::string>;

using MemoryDebug = qv::test::ManagerTest;

// Uses EXPECT because a gtest ASSERT can only stand in a function returning void. If the read is
// refused, the test is marked failed and the caller goes on with zeros.
QvMemoryStats stats_now() {
    QvMemoryStats stats{};
    EXPECT_TRUE(qv_memory_stats(&stats));
    return stats;
}

// Ends a failure window and switches fill off again, whatever the test did.
struct DebugSettings {
    DebugSettings() = default;
    ~DebugSettings() {
        // A window with a negative count never runs out by itself, so one left open by a failed
        // ASSERT would refuse the allocations of every later test.
        qv_memory_fail(0, 0);
        qv_memory_set_fill(false);
    }
    // A copy's destructor would close the window and switch fill off while the original is still
    // in use.
    DebugSettings(const DebugSettings &) = delete;
    DebugSettings &operator=(const DebugSettings &) = delete;
};

// What a report hands its callback; line callbacks carry no user data.
Lines reported;
// The number of lines after which collect answers false; SIZE_MAX takes every line.
size_t stop_after = SIZE_MAX;

bool collect(const char *line) {
    reported.emplace_back(line);
    // The count is compared after the line is stored, so the line that is answered with false is
    // kept as well: a stop_after of 1 leaves exactly one line.
    return reported.size() < stop_after;
}

// Zero or a negative limit lists every site. The result is a copy, so it outlives the next report,
// which clears reported; stop_after is reset because an earlier test may have left it small.
Lines report_all(int32_t limit = 0) {
    reported.clear();
    stop_after = SIZE_MAX;
    EXPECT_TRUE(qv_memory_report(collect, limit));
    return reported;
}

// The scope must be linked: for any other the report is refused, the expectation fails and the
// result is empty.
Lines report_scope(const QvMemoryScope *scope, int32_t limit = 0) {
    reported.clear();
    stop_after = SIZE_MAX;
    EXPECT_TRUE(qv_memory_scope_report(scope, collect, limit));
    return reported;
}

// A scope begun and ended with the test's own scope.
class Scoped {
  public:
    Scoped() { EXPECT_TRUE(qv_memory_scope_begin(&scope_)); }
    ~Scoped() { qv_memory_scope_end(&scope_); }
    // The registry holds the address of the marker inside scope_, so the object has to stay where
    // it was begun. A copy would carry the links of a marker that the registry does not know.
    Scoped(const Scoped &) = delete;
    Scoped &operator=(const Scoped &) = delete;
    QvMemoryScope *get() { return &scope_; }

  private:
    QvMemoryScope scope_{};
};

// The list may contain nulls, since the failure tests also store what refused requests returned;
// free is relied on to accept them.
void free_all(const std::vector<void *> &blocks) {
    for (void *block : blocks) {
        qv_memory_manager->free(block);
    }
}

// The counters run on from earlier tests, so each expectation is a difference from start. The
// identity live_blocks = links - unlinks is checked at both ends, because it must hold through
// resizes, refusals and misuse alike.
TEST_F(MemoryDebug, StatsCountEveryLinkUnlinkFailureAndMisuse) {
    DebugSettings settings;
    const QvMemoryStats start = stats_now();
    EXPECT_EQ(start.live_blocks, start.links - start.unlinks);

    void *block = mm->malloc(100, "s.c", "stats", 1);
    QvMemoryStats now = stats_now();
    EXPECT_EQ(now.live_blocks, start.live_blocks + 1);
    EXPECT_EQ(now.live_bytes, start.live_bytes + 100);
    EXPECT_EQ(now.links, start.links + 1);
    EXPECT_EQ(now.unlinks, start.unlinks);

    block = mm->realloc(block, 300, "s.c", "stats", 2); // unlinked, then linked again
    now = stats_now();
    EXPECT_EQ(now.live_blocks, start.live_blocks + 1);
    // The resize replaces the size and does not add to it: 300 live bytes, not 100 + 300.
    EXPECT_EQ(now.live_bytes, start.live_bytes + 300);
    EXPECT_EQ(now.links, start.links + 2);
    EXPECT_EQ(now.unlinks, start.unlinks + 1);

    // With after 0 and count 2, the very next two requests fail: the malloc and the realloc below.
    // The refused realloc must leave the old 300-byte block live, as the rest of the test goes on
    // using it.
    qv_memory_fail(0, 2);
    EXPECT_EQ(mm->malloc(8, "s.c", "stats", 3), nullptr);
    EXPECT_EQ(mm->realloc(block, 600, "s.c", "stats", 4), nullptr);
    qv_memory_fail(0, 0);
    now = stats_now();
    EXPECT_EQ(now.failures, start.failures + 2);
    EXPECT_EQ(now.links, start.links + 2) << "a refused resize links and unlinks nothing";
    EXPECT_EQ(now.unlinks, start.unlinks + 1);
    EXPECT_EQ(now.live_bytes, start.live_bytes + 300);

    // The header is changed by hand to make the block look as if another family had allocated it.
    // It is put back before the release, so that the deallocate with QV_MEMORY_MARK_NEW is then
    // the mismatched call.
    header_of(block)->mark = QV_MEMORY_MARK_NEW;
    EXPECT_EQ(mm->realloc(block, 8, "s.c", "stats", 5), nullptr) << "refused: another family";
    header_of(block)->mark = QV_MEMORY_MARK_ALLOC;
    // The block has 300 bytes, so index 300 is the first byte that is not the caller's. The
    // release reports the damage and the wrong family but still unlinks the block, which is why
    // live_blocks returns to its start.
    static_cast<uint8_t *>(block)[300] = 0; // past its end: damaged
    mm->deallocate(block, QV_MEMORY_MARK_NEW);
    now = stats_now();
    EXPECT_EQ(now.failures, start.failures + 3);
    EXPECT_EQ(now.misuses, start.misuses + 2) << "a damaged block and the wrong family";
    EXPECT_EQ(now.live_blocks, start.live_blocks);
    EXPECT_EQ(now.live_bytes, start.live_bytes);
    EXPECT_EQ(now.unlinks, start.unlinks + 2);
    EXPECT_EQ(now.live_blocks, now.links - now.unlinks);
}

TEST_F(MemoryDebug, StatsKeepThePeaksAndAgreeWithTheRegistry) {
    const QvMemoryStats start = stats_now();
    std::vector<void *> blocks;
    // Enough blocks to pass the old peak by three, whatever ran before. With a peak of 10 and 4
    // live, this makes 10 - 4 + 3 = 9 blocks, giving 13 live and a new peak of 13.
    const int64_t above_peak = start.peak_blocks - start.live_blocks + 3;
    for (int64_t i = 0; i < above_peak; ++i) {
        blocks.push_back(mm->malloc(10, "p.c", "peak", 1));
    }
    QvMemoryStats top = stats_now();
    EXPECT_EQ(top.peak_blocks, top.live_blocks);
    // Only the block count is sure to set a new peak. The blocks have 10 bytes each, so an earlier
    // test with a few large blocks may have left a byte peak that these do not reach.
    EXPECT_GE(top.peak_bytes, top.live_bytes);
    // The registry can be compared directly because no scope is open here; a scope's marker would
    // be one more entry that the counters leave out.
    EXPECT_EQ(top.live_blocks, static_cast<int64_t>(registry().size()));
    int64_t bytes = 0;
    for (QvMemoryEntry *entry : registry()) {
        bytes += entry->size;
    }
    EXPECT_EQ(top.live_bytes, bytes);

    free_all(blocks);
    QvMemoryStats after = stats_now();
    EXPECT_EQ(after.peak_blocks, top.peak_blocks) << "a peak is kept once reached";
    EXPECT_EQ(after.peak_bytes, top.peak_bytes);
    EXPECT_EQ(after.live_blocks, start.live_blocks);
}

TEST_F(MemoryDebug, StatsAreLeftUntouchedWhenTheLockCannotBeTaken) {
    QvMemoryStats stats;
    // A nonzero pattern, so that a refused call which cleared the structure would be noticed too.
    std::memset(&stats, 0x5A, sizeof stats);
    QvMemoryStats before = stats;
    {
        FaultScope faults;
        faults.fail_mtx_lock();
        // A failed lock writes a message to stderr. It is captured to keep it out of the test
        // output and then dropped, since only the answer matters here.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(qv_memory_stats(&stats));
        testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(std::memcmp(&stats, &before, sizeof stats), 0);
    EXPECT_FALSE(qv_memory_stats(nullptr));
}

TEST_F(MemoryDebug, MarkersNeverCount) {
    const QvMemoryStats start = stats_now();
    {
        Scoped outer;
        Scoped inner;
        QvMemoryStats now = stats_now();
        EXPECT_EQ(now.live_blocks, start.live_blocks);
        EXPECT_EQ(now.links, start.links);
    }
    // Both scopes ended at the brace above, so this reading also covers the unlinking of their
    // markers.
    QvMemoryStats end = stats_now();
    EXPECT_EQ(end.unlinks, start.unlinks);
    EXPECT_EQ(end.live_blocks, start.live_blocks);
}

TEST_F(MemoryDebug, AScopeCoversOnlyTheBlocksLinkedAfterItBegan) {
    void *before = mm->malloc(4, "old.c", "before", 1);
    void *resized_later = mm->malloc(4, "old.c", "before", 2);
    std::vector<void *> made;
    {
        Scoped scope;
        EXPECT_EQ(qv_memory_scope_count(scope.get()), 0);
        EXPECT_EQ(report_scope(scope.get()), Lines{"0 bytes in 0 blocks in all"});
        made.push_back(mm->malloc(40, "src/parse.c", "parse", 12));
        made.push_back(mm->malloc(5, "a.c", "main", 9));
        // The block was made before the scope, but a resize unlinks it and links it again at the
        // end of the registry, so from here on it belongs to the scope. Freeing the other old
        // block changes nothing in the scope's count.
        resized_later = mm->realloc(resized_later, 16, "new.c", "resize", 3);
        mm->free(before);
        EXPECT_EQ(qv_memory_scope_count(scope.get()), 3);
        // Groups come by falling bytes and not by age: the resized block was linked last, yet its
        // 16 bytes come before the 5 of a.c. The total is 40 + 16 + 5 = 61.
        EXPECT_EQ(
            report_scope(scope.get()),
            (Lines{"40 bytes in 1 block at src/parse.c:12 [func=parse]",
                   "16 bytes in 1 block at new.c:3 [func=resize]",
                   "5 bytes in 1 block at a.c:9 [func=main]", "61 bytes in 3 blocks in all"}));
        free_all(made);
        EXPECT_EQ(qv_memory_scope_count(scope.get()), 1);
    }
    mm->free(resized_later);
}

// A marker sits in the same linked list as the blocks, so every walk over the registry has to
// recognise it by its mark and pass over it. The test tries the walks first, then the calls that
// could be handed the marker's data address.
TEST_F(MemoryDebug, AScopeMarkerIsNoBlock) {
    Scoped scope;
    const QvMemoryEntry &marker = scope.get()->marker;
    EXPECT_EQ(marker.mark, QV_MEMORY_MARK_DELETE);
    EXPECT_EQ(marker.size, 0);
    EXPECT_STREQ(marker.func, "qv_memory_scope");
    ASSERT_EQ(registry().back(), &marker) << "linked at the end of the registry";
    EXPECT_TRUE(registry_consistent());

    void *block = mm->malloc(8, "m.c", "marker", 1);
    // Static because the callback is a plain function pointer and its lambda can capture nothing.
    // A static is initialised only once, so it is also set by hand before each walk.
    static int shown = 0;
    shown = 0;
    mm->entries(
        [](const QvMemoryEntry *entry, void *) {
            // A marker would add 100 and a block adds 1, so a marker shown by mistake cannot pass
            // for one more block in the sum.
            shown += entry->mark == QV_MEMORY_MARK_DELETE ? 100 : 1;
            return true;
        },
        nullptr);
    EXPECT_EQ(shown, static_cast<int>(registry().size()) - 1) << "entries passes over it";
    shown = 0;
    mm->dump(
        [](const char *) {
            ++shown;
            return true;
        },
        0, false, false, 40);
    EXPECT_EQ(shown, static_cast<int>(registry().size()) - 1) << "dump passes over it";

    recorder.clear();
    // The marker's data address is treated as no block at all: free does nothing and tells the
    // listener nothing, and realloc below makes a fresh block as it would for null.
    mm->free(marker.data);
    EXPECT_TRUE(recorder.calls().empty());
    void *fresh = mm->realloc(marker.data, 8, "m.c", "marker", 2);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, static_cast<void *>(marker.data)) << "a new block; the marker left alone";
    EXPECT_EQ(qv_memory_size(marker.data), -1);
    // The two are block and fresh, both linked after the marker. Had realloc moved or released the
    // marker, this count would be wrong or refused.
    EXPECT_EQ(qv_memory_scope_count(scope.get()), 2);
    EXPECT_TRUE(registry_consistent());
    mm->free(fresh);
    mm->free(block);
}

TEST_F(MemoryDebug, AScopeSurvivesAFreeifThatReleasesEverything) {
    Scoped scope;
    for (int i = 0; i < 3; ++i) {
        // The result is dropped on purpose, as the freeif below releases these blocks.
        mm->malloc(8, "f.c", "doomed", i);
    }
    static std::vector<const QvMemoryEntry *> shown;
    shown.clear();
    mm->freeif(
        [](const QvMemoryEntry *entry, void *) {
            // Only the number of these pointers is used later. Once the callback answers true the
            // entry is released, so the pointers must not be followed after freeif.
            shown.push_back(entry);
            return true;
        },
        nullptr);
    EXPECT_EQ(shown.size(), 3u) << "only the test's blocks were live, and the marker not shown";
    EXPECT_EQ(registry(), std::vector<QvMemoryEntry *>{&scope.get()->marker});
    EXPECT_EQ(qv_memory_scope_count(scope.get()), 0);
    void *after = mm->malloc(8, "f.c", "after", 4);
    EXPECT_EQ(qv_memory_scope_count(scope.get()), 1);
    mm->free(after);
}

// The scopes live on the heap so that the outer one can end and disappear while the inner one is
// still linked. Ending outer must join its neighbours in the list, or the registry and inner's
// marker would keep pointing into freed memory.
TEST_F(MemoryDebug, ScopesNestAndEndInAnyOrder) {
    auto *outer = new QvMemoryScope{};
    auto *inner = new QvMemoryScope{};
    ASSERT_TRUE(qv_memory_scope_begin(outer));
    void *first = mm->malloc(1, "n.c", "nest", 1);
    ASSERT_TRUE(qv_memory_scope_begin(inner));
    void *second = mm->malloc(2, "n.c", "nest", 2);
    // The outer scope covers everything linked after its own marker, the inner scope's block
    // included; the inner marker lies in between and is not counted, so the answer is 2 and not 3.
    EXPECT_EQ(qv_memory_scope_count(outer), 2);
    EXPECT_EQ(qv_memory_scope_count(inner), 1);
    qv_memory_scope_end(outer);
    delete outer; // its memory reused at once: nothing may point at it any more
    EXPECT_TRUE(registry_consistent());
    EXPECT_EQ(qv_memory_scope_count(inner), 1);
    qv_memory_scope_end(inner);
    delete inner;
    EXPECT_TRUE(registry_consistent());
    mm->free(first);
    mm->free(second);
}

// An answer of -1 means the scope is not linked, whereas 0 means a linked scope without blocks. A
// zeroed scope, null, and a scope that has ended must all be told apart from an empty one in this
// way.
TEST_F(MemoryDebug, AScopeNotLinkedIsRefusedEverywhere) {
    QvMemoryScope scope{};
    EXPECT_EQ(qv_memory_scope_count(&scope), -1);
    EXPECT_FALSE(qv_memory_scope_report(&scope, collect, 0));
    qv_memory_scope_end(&scope); // nothing to unlink
    EXPECT_EQ(qv_memory_scope_count(nullptr), -1);
    EXPECT_FALSE(qv_memory_scope_report(nullptr, collect, 0));
    EXPECT_FALSE(qv_memory_scope_begin(nullptr));
    qv_memory_scope_end(nullptr);

    std::memset(&scope, 0xA5, sizeof scope); // whatever the memory held before
    // Begin has to set up the whole marker without reading the old bytes, so a scope needs no
    // clearing before it is begun.
    ASSERT_TRUE(qv_memory_scope_begin(&scope));
    EXPECT_FALSE(qv_memory_scope_report(&scope, nullptr, 0));
    qv_memory_scope_end(&scope);
    qv_memory_scope_end(&scope); // a second end does nothing
    EXPECT_EQ(qv_memory_scope_count(&scope), -1);
    EXPECT_FALSE(qv_memory_scope_report(&scope, collect, 0));
    EXPECT_TRUE(registry_consistent());

    ASSERT_TRUE(qv_memory_scope_begin(&scope)) << "an ended scope may begin again";
    void *block = mm->malloc(1, "a.c", "again", 1);
    EXPECT_EQ(qv_memory_scope_count(&scope), 1);
    qv_memory_scope_end(&scope);
    mm->free(block);
}

// Begin, count and report refuse when the lock fails, but end must go ahead. If it gave up, the
// registry would keep a marker whose memory its owner is about to reuse.
TEST_F(MemoryDebug, ScopesUnderALockFailure) {
    QvMemoryScope refused{};
    QvMemoryScope ended{};
    ASSERT_TRUE(qv_memory_scope_begin(&ended));
    std::vector<QvMemoryEntry *> before = registry();
    {
        FaultScope faults;
        faults.fail_mtx_lock();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(qv_memory_scope_begin(&refused));
        EXPECT_EQ(qv_memory_scope_count(&ended), -1);
        EXPECT_FALSE(qv_memory_scope_report(&ended, collect, 0));
        qv_memory_scope_end(&ended); // unlinked all the same: its memory is about to go
        testing::internal::GetCapturedStderr();
    }
    // The snapshot was taken with ended's marker as its last entry, so dropping that one gives the
    // registry expected after the end. This also shows that the refused begin linked nothing.
    before.pop_back();
    EXPECT_EQ(registry(), before);
    EXPECT_TRUE(registry_consistent());
    EXPECT_EQ(qv_memory_scope_count(&refused), -1);
    qv_memory_scope_end(&refused);
}

// Allocated in the order given; the sites' first blocks decide the ties.
struct Allocation {
    const char *file;
    const char *func;
    int32_t line;
    size_t size;
};

// The order of rows is part of the test: blocks of one site lie apart, and ties on bytes are
// settled by which site was linked first. Moving a row can change the expected lines below, and
// changing a size changes the total.
const Allocation kSites[] = {
    {"b.c", "tie", 1, 30},
    {"e.c", "same", 4, 60},
    {"src/parse.c", "parse", 12, 40},
    {"a.c", "main", 9, 5},
    {"d.c", "same", 3, 60},
    {"c.c", "tie", 2, 20},
    {"src/parse.c", "parse", 13, 5},
    {"b.c", "tie", 1, 30},
    {nullptr, "nofile", 5, 7},
    {"c.c", "tie", 2, 20},
    {"src/parse.c", "parse", 12, 40},
    {"f.c", nullptr, 6, 1},
    {"c.c", "tie", 2, 20},
    {"z.c", "empty", 7, 0},
    {"src/parse.c", "parse", 12, 40},
};

const Lines kSiteLines = {
    "120 bytes in 3 blocks at src/parse.c:12 [func=parse]",
    "60 bytes in 3 blocks at c.c:2 [func=tie]", // more blocks first
    "60 bytes in 2 blocks at b.c:1 [func=tie]",
    "60 bytes in 1 block at e.c:4 [func=same]", // then the first linked
    "60 bytes in 1 block at d.c:3 [func=same]",
    "7 bytes in 1 block at ??:5 [func=nofile]",
    "5 bytes in 1 block at a.c:9 [func=main]",
    "5 bytes in 1 block at src/parse.c:13 [func=parse]",
    "1 byte in 1 block at f.c:6", // an unknown function adds nothing to the site
    "0 bytes in 1 block at z.c:7 [func=empty]",
};
// The sum of all groups: 120 + 4 × 60 + 7 + 5 + 5 + 1 + 0 = 378. It covers the sites that a limit
// keeps from being listed as well.
const std::string kSitesTotal = "378 bytes in 15 blocks in all";

// Makes the blocks in table order, which fixes their order in the registry and with it the outcome
// of ties. The caller releases them.
std::vector<void *> allocate_sites() {
    std::vector<void *> blocks;
    for (const Allocation &a : kSites) {
        blocks.push_back(qv_memory_manager->malloc(a.size, a.file, a.func, a.line));
    }
    return blocks;
}

TEST_F(MemoryDebug, ReportGroupsBySiteInItsOrderWithATotalOverAll) {
    ASSERT_TRUE(registry().empty()) << "this test reports the whole registry";
    std::vector<void *> blocks = allocate_sites();
    Lines all = kSiteLines;
    all.push_back(kSitesTotal);
    struct Case {
        int32_t limit;
        size_t groups;
    };
    // There are ten sites, so zero, a negative limit, exactly 10 and 100 all list ten groups; only
    // 3 and 1 cut the list short. The total line comes on top of the limit and stays the same in
    // each case.
    const Case cases[] = {{0, 10}, {-1, 10}, {10, 10}, {100, 10}, {3, 3}, {1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.limit);
        // The cast gives the iterator a signed offset, which avoids a sign conversion from size_t.
        Lines expected(kSiteLines.begin(), kSiteLines.begin() + static_cast<long>(c.groups));
        expected.push_back(kSitesTotal);
        EXPECT_EQ(report_all(c.limit), expected);
    }
    {
        // The fifteen blocks are still live here but were linked before this scope began, so its
        // report is empty.
        Scoped empty_scope;
        EXPECT_EQ(report_scope(empty_scope.get()), Lines{"0 bytes in 0 blocks in all"});
    }
    free_all(blocks);
    EXPECT_EQ(report_all(), Lines{"0 bytes in 0 blocks in all"});
}

TEST_F(MemoryDebug, AScopeReportIsTheSameReportOverItsBlocks) {
    // This block would head any report that included it, with 1000 bytes against 120, so a scope
    // that let it in could not be missed.
    void *outside = mm->malloc(1000, "outside.c", "before", 1);
    Scoped scope;
    std::vector<void *> blocks = allocate_sites();
    Lines expected = {kSiteLines[0], kSiteLines[1], kSitesTotal};
    EXPECT_EQ(report_scope(scope.get(), 2), expected);
    free_all(blocks);
    mm->free(outside);
}

TEST_F(MemoryDebug, TheSameSiteInTwoTranslationUnitsIsOneGroup) {
    // Named arrays are objects with addresses of their own, while equal string literals may be
    // merged into one. That keeps this text apart from the other translation unit's copy.
    static const char file[] = "shared/site.c";
    static const char func[] = "shared_site";
    ASSERT_NE(static_cast<const char *>(file), qv::test::shared_site_file_here())
        << "the texts must lie apart for the test to mean anything";
    Scoped scope;
    void *here = mm->malloc(10, file, func, 77);
    void *there = qv::test::allocate_at_shared_site_here(20);
    void *other_line = mm->malloc(1, file, func, 78);
    EXPECT_EQ(report_scope(scope.get()),
              (Lines{"30 bytes in 2 blocks at shared/site.c:77 [func=shared_site]",
                     "1 byte in 1 block at shared/site.c:78 [func=shared_site]",
                     "31 bytes in 3 blocks in all"}));
    free_all({here, there, other_line});
}

TEST_F(MemoryDebug, TheCallbackStopsTheReportByAnsweringFalse) {
    Scoped scope;
    std::vector<void *> blocks = allocate_sites();
    // The value 10 is the edge case: all ten site lines have been handed over and only the total
    // is left, and a false answer must hold that back too.
    for (size_t stop : {size_t{1}, size_t{2}, size_t{10}}) {
        reported.clear();
        stop_after = stop;
        EXPECT_TRUE(qv_memory_scope_report(scope.get(), collect, 0)) << "stopping is no failure";
        EXPECT_EQ(reported,
                  Lines(kSiteLines.begin(), kSiteLines.begin() + static_cast<long>(stop)));
    }
    free_all(blocks);
}

// The callback allocates a tracked block for every line it is handed.
std::vector<void *> allocated_by_callback;

bool allocate_per_line(const char *line) {
    reported.emplace_back(line);
    // Kept so that the test can release them; they are linked into the registry and fall inside
    // any scope open at the time.
    allocated_by_callback.push_back(qv_memory_manager->malloc(64, "cb.c", "callback", 1));
    return true;
}

TEST_F(MemoryDebug, AReportNeverVisitsWhatItsCallbackAllocates) {
    Scoped scope;
    std::vector<void *> blocks = {mm->malloc(40, "src/parse.c", "parse", 12),
                                  mm->malloc(5, "a.c", "main", 9)};
    const Lines expected = {"40 bytes in 1 block at src/parse.c:12 [func=parse]",
                            "5 bytes in 1 block at a.c:9 [func=main]",
                            "45 bytes in 2 blocks in all"};
    reported.clear();
    allocated_by_callback.clear();
    EXPECT_TRUE(qv_memory_scope_report(scope.get(), allocate_per_line, 0));
    EXPECT_EQ(reported, expected);
    // Two blocks from the test and one for each of the three lines. The report had to settle its
    // lines before calling back, otherwise the 64-byte blocks would show up in it.
    EXPECT_EQ(qv_memory_scope_count(scope.get()), 5) << "the callback's blocks are live";
    // They must go before the second report, which covers the whole registry and would otherwise
    // list them.
    free_all(allocated_by_callback);

    reported.clear();
    allocated_by_callback.clear();
    EXPECT_TRUE(qv_memory_report(allocate_per_line, 0));
    EXPECT_EQ(reported, expected);
    free_all(allocated_by_callback);
    free_all(blocks);
}

// The callbacks of every report run after the lock is let go: another thread may take it (and
// so allocate) while one runs.
TEST_F(MemoryDebug, ReportCallbacksRunWithoutTheManagerLock) {
    // Static because the lambda run by the other thread captures nothing. The value -1 is set
    // before each report, so a callback that was never called fails the check as well.
    static int taken = -1;
    void *block = mm->malloc(8, "l.c", "unlocked", 1);
    Scoped scope;
    auto other_thread_locks = [](const char *) {
        // The attempt has to come from another thread, because a recursive mutex would let its own
        // holder in again and so hide a lock still held.
        std::thread other([] {
            taken = mtx_trylock(qv_memory_manager->mutex);
            if (taken == thrd_success) {
                mtx_unlock(qv_memory_manager->mutex);
            }
        });
        other.join();
        // One line is enough for the probe, so the report is stopped after the first.
        return false;
    };
    void *in_scope = mm->malloc(8, "l.c", "unlocked", 2);
    for (int report = 0; report < 3; ++report) {
        SCOPED_TRACE(report);
        taken = -1;
        if (report == 0) {
            EXPECT_TRUE(qv_memory_report(other_thread_locks, 0));
        } else if (report == 1) {
            EXPECT_TRUE(qv_memory_scope_report(scope.get(), other_thread_locks, 0));
        } else {
            // The answer is not looked at, since it depends on what the reachability scan finds
            // for these blocks. At least the total line is handed over even when nothing is lost,
            // so the callback runs in either case.
            qv_memory_leaks(other_thread_locks, 0, QV_LEAKS_LOST);
        }
        EXPECT_EQ(taken, thrd_success);
    }
    mm->free(in_scope);
    mm->free(block);
}

TEST_F(MemoryDebug, TheReportIsRefusedWithoutItsLockOrItsMemory) {
    Scoped scope;
    std::vector<void *> blocks;
    // Each line number makes a site of its own, so 300 blocks give 300 groups; identical sites
    // would fall into one group and the table would never grow.
    for (int32_t line = 0; line < 300; ++line) { // enough sites to grow the grouping
        blocks.push_back(mm->malloc(8, "g.c", "grow", line));
    }
    reported.clear();
    stop_after = SIZE_MAX;
    {
        FaultScope faults;
        faults.fail_mtx_lock();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(qv_memory_report(collect, 0));
        EXPECT_FALSE(qv_memory_scope_report(scope.get(), collect, 0));
        testing::internal::GetCapturedStderr();
    }
    // Each platform request of the grouping fails in turn, until a report needs no more.
    int failed_at = 0;
    // Lets request number n fail, for n = 1, 2, 3 and so on, so that each allocation of the report
    // is refused once. The bound of 100 ends the loop should the report never succeed.
    for (int n = 1; n < 100; ++n) {
        FaultScope faults;
        faults.fail_nth_allocation(n);
        if (qv_memory_scope_report(scope.get(), collect, 0)) {
            break;
        }
        failed_at = n;
    }
    EXPECT_GE(failed_at, 3) << "the grouping grows several times";
    EXPECT_EQ(reported.back(), "2400 bytes in 300 blocks in all") << "and then succeeds";
    // One line for each of 300 sites and the total. Since reported is not cleared between the
    // attempts, this also proves that the refused reports handed over no line at all before giving
    // up.
    EXPECT_EQ(reported.size(), 301u);
    reported.clear();
    EXPECT_FALSE(qv_memory_report(nullptr, 0));
    free_all(blocks);
}

// The check walks the live blocks and answers how many are damaged, or -1 if it cannot take the
// lock. It leaves a damaged block linked, so the same damage is reported and counted again on each
// call until the block is freed.
TEST_F(MemoryDebug, CheckReportsEveryDamagedBlockWithItsHeader) {
    void *intact = mm->malloc(16, "c.c", "intact", 1);
    void *damaged = mm->malloc(24, "c.c", "damaged", 2);
    recorder.clear();
    EXPECT_EQ(qv_memory_check(), 0);
    EXPECT_TRUE(recorder.calls().empty());

    const int64_t misuses = stats_now().misuses;
    static_cast<char *>(damaged)[24] = 'x'; // one byte past its end
    EXPECT_EQ(qv_memory_check(), 1);
    ASSERT_EQ(recorder.kinds(), std::vector<Heard>{Heard::error});
    EXPECT_EQ(recorder.calls()[0].message, "damaged block (written past its end)");
    // The listener is given the address of the block's header, not the address the caller holds.
    EXPECT_EQ(recorder.calls()[0].address, header_of(damaged));
    EXPECT_EQ(recorder.calls()[0].entry.size, 24);
    EXPECT_STREQ(recorder.calls()[0].entry.func, "damaged");
    EXPECT_EQ(stats_now().misuses, misuses + 1);
    EXPECT_EQ(qv_memory_check(), 1) << "still damaged: reported again";

    recorder.clear();
    mm->free(damaged);
    ASSERT_EQ(recorder.kinds(), (std::vector<Heard>{Heard::error, Heard::free}))
        << "free reports it too, then releases it";
    EXPECT_EQ(recorder.calls()[0].message, "damaged block (written past its end)");
    EXPECT_EQ(recorder.calls()[0].address, recorder.calls()[1].address);
    EXPECT_EQ(qv_memory_check(), 0);

    {
        FaultScope faults;
        faults.fail_mtx_lock();
        testing::internal::CaptureStderr();
        EXPECT_EQ(qv_memory_check(), -1);
        testing::internal::GetCapturedStderr();
    }
    mm->free(intact);
}

TEST_F(MemoryDebug, FailLetsAfterRequestsPassThenFailsCountOfThem) {
    DebugSettings settings;
    struct Case {
        int64_t after, count;
        const char *pattern; // one request each: '+' served, '-' refused
    };
    // A window {after, count} lets after requests pass and then refuses count of them: {2, 1}
    // gives two served, one refused, then served again. A negative count refuses without end, a
    // count of 0 refuses nothing whatever after says, and a negative after works like 0.
    const Case cases[] = {
        {0, 1, "-+++"},    {2, 1, "++-+"}, {1, 2, "+--+"}, {0, -1, "------"},
        {3, -1, "+++---"}, {5, 0, "++++"}, {0, 0, "++++"}, {-4, 1, "-+++"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "qv_memory_fail(" << c.after << ", " << c.count << ")");
        qv_memory_fail(c.after, c.count);
        std::string seen;
        std::vector<void *> blocks;
        for (size_t i = 0; c.pattern[i] != '\0'; ++i) {
            // Cleared each time, since a request that succeeds need not reset errno and an old
            // ENOMEM would satisfy the check below.
            errno = 0;
            void *block = mm->malloc(8, "i.c", "inject", 1);
            seen += block != nullptr ? '+' : '-';
            if (block == nullptr) {
                EXPECT_EQ(errno, ENOMEM);
            }
            blocks.push_back(block);
        }
        qv_memory_fail(0, 0);
        EXPECT_EQ(seen, c.pattern);
        void *after_end = mm->malloc(8, "i.c", "inject", 2);
        EXPECT_NE(after_end, nullptr) << "qv_memory_fail(0, 0) ends it";
        blocks.push_back(after_end);
        free_all(blocks);
    }
}

TEST_F(MemoryDebug, FailCountsOnlyRequestsThatReachThePlatform) {
    DebugSettings settings;
    qv_memory_fail(0, 1);
    // This size leaves no room for the manager's own bytes, so it is turned down without asking
    // the platform. It must not use up the window's single failure, which is left for the next
    // request.
    EXPECT_EQ(mm->malloc(SIZE_MAX, "i.c", "inject", 1), nullptr) << "refused before any request";
    EXPECT_EQ(mm->malloc(8, "i.c", "inject", 2), nullptr) << "this is the failing request";
    void *block = mm->malloc(8, "i.c", "inject", 3);
    EXPECT_NE(block, nullptr);
    mm->free(block);
}

// Every form refused by an injected failure looks exactly as it does when the platform refuses.
TEST_F(MemoryDebug, AnInjectedFailureIsReportedAsThePlatformsOwn) {
    DebugSettings settings;
    struct Case {
        const char *form;
        void *(*prepare)();
        // The request gets whatever prepare made, or null for forms that need no block beforehand.
        void *(*request)(void *prepared);
    };
    const Case cases[] = {
        {"malloc", [] { return static_cast<void *>(nullptr); },
         [](void *) { return qv_memory_manager->malloc(40, "x.c", "ask", 5); }},
        {"aligned_alloc", [] { return static_cast<void *>(nullptr); },
         [](void *) { return qv_memory_manager->aligned_alloc(32, 40, "x.c", "ask", 5); }},
        {"calloc", [] { return static_cast<void *>(nullptr); },
         [](void *) { return qv_memory_manager->calloc(5, 8, "x.c", "ask", 5); }},
        {"calloc zeroed by the platform", [] { return static_cast<void *>(nullptr); },
         [](void *) { return qv_memory_manager->calloc(1 << 17, 8, "x.c", "ask", 5); }},
        {"realloc of null", [] { return static_cast<void *>(nullptr); },
         [](void *) { return qv_memory_manager->realloc(nullptr, 40, "x.c", "ask", 5); }},
        {"realloc of a managed block",
         [] { return qv_memory_manager->malloc(16, "m.c", "made", 1); },
         [](void *block) { return qv_memory_manager->realloc(block, 4000, "x.c", "ask", 5); }},
        {"realloc of a platform block", [] { return std::malloc(64); },
         [](void *block) { return qv_memory_manager->realloc(block, 128, "x.c", "ask", 5); }},
        {"strdup", [] { return static_cast<void *>(nullptr); },
         [](void *) { return static_cast<void *>(qv_memory_strdup("text", "x.c", "ask", 5)); }},
    };
    struct Seen {
        void *result;
        int error;
        std::vector<qv::test::ListenerCall> calls;
    };
    // Each form runs twice, first with the platform refusing and then with an injected failure,
    // and the two outcomes are compared field by field. Taking the platform's refusal as the model
    // means the test need not spell out the expected message for every form.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.form);
        Seen seen[2];
        for (int injected = 0; injected < 2; ++injected) {
            void *prepared = c.prepare();
            // Drops what the listener heard while the block was prepared. Preparation also has to
            // come before either kind of failure is switched on, or it would be the request that
            // fails.
            recorder.clear();
            errno = 0;
            if (injected == 1) {
                qv_memory_fail(0, 1);
                seen[1].result = c.request(prepared);
                qv_memory_fail(0, 0);
            } else {
                FaultScope faults;
                faults.fail_allocations();
                seen[0].result = c.request(prepared);
            }
            // Read after the failure has been switched off again, so ending it must leave errno as
            // the refused request set it. The calls are copied before the free below can add to
            // them.
            seen[injected].error = errno;
            seen[injected].calls = recorder.calls();
            if (prepared != nullptr) {
                // A refused realloc leaves its block with the caller, so it still has to be
                // released. This goes for the block from std::malloc too, which the manager's free
                // also takes.
                mm->free(prepared);
            }
        }
        EXPECT_EQ(seen[1].result, nullptr);
        EXPECT_EQ(seen[1].error, seen[0].error);
        EXPECT_EQ(seen[1].error, ENOMEM);
        // ASSERT, because the first element of both lists is read next.
        ASSERT_EQ(seen[1].calls.size(), 1u);
        ASSERT_EQ(seen[0].calls.size(), 1u);
        const auto &platform = seen[0].calls[0];
        const auto &injected = seen[1].calls[0];
        EXPECT_EQ(injected.kind, Heard::error);
        EXPECT_EQ(injected.message, platform.message);
        EXPECT_EQ(injected.address, platform.address);
        EXPECT_EQ(injected.entry.size, platform.entry.size);
        EXPECT_EQ(injected.entry.mark, platform.entry.mark);
        // For const char pointers EXPECT_EQ compares the addresses, so both reports must pass on
        // the very pointer the caller gave.
        EXPECT_EQ(injected.entry.file, platform.entry.file);
        EXPECT_EQ(injected.entry.func, platform.entry.func);
        EXPECT_EQ(injected.entry.line, platform.entry.line);
        EXPECT_EQ(injected.entry.prev, platform.entry.prev);
        EXPECT_EQ(injected.entry.next, platform.entry.next);
        EXPECT_EQ(injected.entry.data, platform.entry.data);
    }
}

TEST(MemoryDebugThreads, FailIsOneCountOverEveryThread) {
    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    constexpr int64_t kFailing = 100;
    // The threads make 8 × 50 = 400 requests in all. However they interleave, exactly 100 must be
    // refused: a window counted per thread, or one without atomic steps, could give another
    // number.
    qv_memory_fail(0, kFailing);
    // Sized before the threads start, so the outer vector never moves. Each thread appends only to
    // its own inner vector, and no lock is needed.
    std::vector<std::vector<void *>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kEach; ++i) {
                made[static_cast<size_t>(t)].push_back(
                    qv_memory_manager->malloc(8, "t.c", "thread", t));
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    qv_memory_fail(0, 0);
    int64_t refused = 0;
    for (const std::vector<void *> &blocks : made) {
        for (void *block : blocks) {
            refused += block == nullptr ? 1 : 0;
            qv_memory_manager->free(block);
        }
    }
    EXPECT_EQ(refused, kFailing);
    EXPECT_TRUE(registry().empty());
}

// What the platform is handed back on release, read before it gets it.
std::vector<uint8_t> released_bytes;
uint8_t *watched_platform_block = nullptr;
size_t watched_size = 0;

void read_released(void *block) {
    // The observer may be called for other releases as well, so it copies bytes only for the
    // watched block.
    if (block == watched_platform_block) {
        const uint8_t *data = watched_platform_block + 64; // the user address of an ordinary block
        released_bytes.assign(data, data + watched_size);
    }
}

std::vector<uint8_t> bytes_released_by_free(void *block, size_t size) {
    released_bytes.clear();
    // For an ordinary block the platform's address lies 8 bytes before the header and 64 before
    // the caller's data, as read_released assumes. Blocks from aligned_alloc must not be passed
    // here. If the layout changes, both numbers have to change with it; otherwise the address
    // never matches or the wrong bytes are read.
    watched_platform_block = reinterpret_cast<uint8_t *>(header_of(block)) - 8;
    watched_size = size;
    // The observer runs inside the free, while the bytes can still be read. Reading them after the
    // free returned would touch memory that is already the platform's.
    qv::test::observe_frees(read_released);
    qv_memory_manager->free(block);
    qv::test::observe_frees(nullptr);
    return released_bytes;
}

bool all_bytes(const void *block, size_t size, uint8_t value) {
    const auto *bytes = static_cast<const uint8_t *>(block);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != value) {
            return false;
        }
    }
    return true;
}

TEST_F(MemoryDebug, FillMarksNewAndGrownBytesButCallocStillZeroes) {
    DebugSettings settings;
    qv_memory_set_fill(true);
    void *plain = mm->malloc(24, "f.c", "fill", 1);
    void *aligned = mm->aligned_alloc(128, 40, "f.c", "fill", 2);
    void *zeroed = mm->calloc(3, 16, "f.c", "fill", 3);
    void *by_realloc = mm->realloc(nullptr, 10, "f.c", "fill", 4);
    EXPECT_TRUE(all_bytes(plain, 24, 0xCD));
    EXPECT_TRUE(all_bytes(aligned, 40, 0xCD));
    EXPECT_TRUE(all_bytes(zeroed, 48, 0x00));
    EXPECT_TRUE(all_bytes(by_realloc, 10, 0xCD));

    std::memset(plain, 'a', 24);
    plain = mm->realloc(plain, 300, "f.c", "grow", 5);
    EXPECT_TRUE(all_bytes(plain, 24, 'a')) << "the caller's bytes are kept";
    // Only the tail is new: 300 - 24 = 276 bytes. The aligned block below works the same way, with
    // 100 - 40 = 60 grown bytes.
    EXPECT_TRUE(all_bytes(static_cast<uint8_t *>(plain) + 24, 276, 0xCD));
    std::memset(aligned, 'b', 40);
    aligned = mm->realloc(aligned, 100, "f.c", "grow", 6); // moved out of its aligned place
    EXPECT_TRUE(all_bytes(aligned, 40, 'b'));
    EXPECT_TRUE(all_bytes(static_cast<uint8_t *>(aligned) + 40, 60, 0xCD));
    free_all({plain, aligned, zeroed, by_realloc});
}

TEST_F(MemoryDebug, FillMarksReleasedBytesBeforeThePlatformGetsThemBack) {
    DebugSettings settings;
    void *kept = mm->malloc(32, "f.c", "released", 1);
    std::memset(kept, 'k', 32);
    EXPECT_EQ(bytes_released_by_free(kept, 32), std::vector<uint8_t>(32, 'k'))
        << "off by default: a release leaves the bytes alone";

    qv_memory_set_fill(true);
    void *filled = mm->malloc(32, "f.c", "released", 2);
    // Replaces the 0xCD left by the allocation with the test's own bytes, so the 0xDD found
    // afterwards can only have been written by the release.
    std::memset(filled, 'f', 32);
    EXPECT_EQ(bytes_released_by_free(filled, 32), std::vector<uint8_t>(32, 0xDD));
}

TEST_F(MemoryDebug, SizeIsTheCallerSizeOfALiveTrackedBlockOnly) {
    Scoped scope;
    void *block = mm->malloc(40, "z.c", "size", 1);
    // A block of no bytes is still a live block of its own and answers 0, which is why a pointer
    // that is not tracked has to answer -1.
    void *empty = mm->malloc(0, "z.c", "size", 2);
    void *aligned = mm->aligned_alloc(256, 12, "z.c", "size", 3);
    void *platform = std::malloc(40);
    // The C library may give a request of 1 MiB fresh pages of its own, with nothing mapped just
    // before them. Looking for a header in front of such a block could crash, so the size has to
    // be found without reading there.
    void *platform_page = std::malloc(size_t{1} << 20);
    void *released = mm->malloc(16, "z.c", "size", 4);
    // From here the pointer serves only as an address to look up. No tracked block may be made
    // before the checks below, as it could land at the same place and turn the answer into its own
    // size.
    mm->free(released);
    struct Case {
        const char *what;
        const void *block;
        int64_t size;
    };
    const Case cases[] = {
        {"a live block", block, 40},
        {"a zero-byte block", empty, 0},
        {"an aligned block", aligned, 12},
        {"null", nullptr, -1},
        {"a scope's marker", scope.get()->marker.data, -1},
        {"a released block", released, -1},
        {"a platform block", platform, -1},
        {"a platform block on pages of its own", platform_page, -1},
        {"the manager's error entry", mm->buffer, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qv_memory_size(c.block), c.size) << c.what;
    }
    std::free(platform);
    std::free(platform_page);
    free_all({block, empty, aligned});
}

TEST_F(MemoryDebug, StrdupCopiesWithTheCallSite) {
    // This line must stay directly above the QV_STRDUP call with nothing in between, not even a
    // comment, because the expected line number is worked out as this one plus 1.
    const int line = __LINE__ + 1;
    char *copy = QV_STRDUP("leak me");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "leak me");
    // Seven characters and the terminating null.
    EXPECT_EQ(qv_memory_size(copy), 8);
    EXPECT_STREQ(header_of(copy)->file, "tests/qv_memory_debug_test.cpp");
    // The name of the method that gtest's TEST_F macro generates around a test's body, as seen by
    // the call site.
    EXPECT_STREQ(header_of(copy)->func, "TestBody");
    EXPECT_EQ(header_of(copy)->line, line);
    EXPECT_EQ(header_of(copy)->mark, QV_MEMORY_MARK_ALLOC);

    // Has no terminating null, so a copy that looked for the end beyond the given 4 characters
    // would read past the array.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    struct Case {
        const char *text;
        size_t size;
        const char *copy;
    };
    const Case cases[] = {
        {"hello", 3, "hel"}, {"hi", 10, "hi"},          {"", 5, ""},
        {"abc", 0, ""},      {unterminated, 4, "abcd"},
    };
    for (const Case &c : cases) {
        char *part = QV_STRNDUP(c.text, c.size);
        ASSERT_NE(part, nullptr);
        EXPECT_STREQ(part, c.copy);
        // The block is sized by the text actually copied, not by the limit: "hi" with a limit of
        // 10 takes 3 bytes, not 11.
        EXPECT_EQ(qv_memory_size(part), static_cast<int64_t>(std::strlen(c.copy) + 1));
        mm->free(part);
    }
    mm->free(copy);
}

// Null text counts as a wrong argument and not as a failed allocation: errno is EINVAL, the
// listener hears nothing, and the failures counter stays where it was.
TEST_F(MemoryDebug, StrdupRefusesNullTextWithoutAReport) {
    const int64_t failures = stats_now().failures;
    errno = 0;
    EXPECT_EQ(qv_memory_strdup(nullptr, "s.c", "dup", 1), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(qv_memory_strndup(nullptr, 4, "s.c", "dup", 2), nullptr);
    EXPECT_TRUE(recorder.calls().empty());
    EXPECT_EQ(stats_now().failures, failures);
    EXPECT_TRUE(new_blocks().empty());
}

TEST_F(MemoryDebug, StrdupFailsAsMallocFails) {
    DebugSettings settings;
    qv_memory_fail(0, 1);
    errno = 0;
    EXPECT_EQ(qv_memory_strndup("abcdef", 3, "s.c", "dup", 7), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    ASSERT_EQ(recorder.kinds(), std::vector<Heard>{Heard::error});
    EXPECT_EQ(recorder.calls()[0].message, "can't allocate");
    // Three characters of the text plus the null. The site is the one passed to qv_memory_strndup,
    // so the error points at its caller.
    EXPECT_EQ(recorder.calls()[0].entry.size, 4);
    EXPECT_STREQ(recorder.calls()[0].entry.func, "dup");
    EXPECT_EQ(recorder.calls()[0].entry.line, 7);
}

TEST_F(MemoryDebug, LeakScopeReportsItsBlocksGroupedAndLineByLine) {
    void *before = qv::malloc(4);
    std::memset(before, 'b', 4); // every dump previews it
    std::vector<void *> blocks;
    {
        qv::LeakScope scope;
        blocks.push_back(mm->malloc(40, "src/parse.c", "parse", 12));
        blocks.push_back(mm->malloc(40, "src/parse.c", "parse", 12));
        blocks.push_back(mm->malloc(5, "a.c", "main", 9));
        EXPECT_EQ(scope.count(), 3u);
        EXPECT_EQ(scope.report(), (Lines{"80 bytes in 2 blocks at src/parse.c:12 [func=parse]",
                                         "5 bytes in 1 block at a.c:9 [func=main]",
                                         "85 bytes in 3 blocks in all"}));
        EXPECT_EQ(scope.report(1), (Lines{"80 bytes in 2 blocks at src/parse.c:12 [func=parse]",
                                          "85 bytes in 3 blocks in all"}));
        const std::string parse = "src/parse.c:12 (  40.000  B) [func=parse]";
        const std::string main = "a.c:9 (   5.000  B) [func=main]";
        // The leaks lines come one for each block in the order made, without grouping, and are
        // padded to the width of 50. The parse line has 41 characters and gets 9 spaces. A text
        // longer than 50 would make the unsigned subtraction wrap, so longer names here need a
        // greater width.
        EXPECT_EQ(scope.leaks(0, false, false, 50),
                  (Lines{parse + std::string(50 - parse.size(), ' '),
                         parse + std::string(50 - parse.size(), ' '),
                         main + std::string(50 - main.size(), ' ')}));
        free_all(blocks);
        EXPECT_EQ(scope.count(), 0u);
        EXPECT_TRUE(scope.leaks().empty());
        EXPECT_EQ(scope.report(), Lines{"0 bytes in 0 blocks in all"});
    }
    qv::free(before);
}

// Without a marker (its lock could not be taken) a LeakScope reports every live block.
TEST_F(MemoryDebug, LeakScopeWithoutAMarkerReportsEverything) {
    void *before = mm->malloc(7, "b.c", "before", 1);
    std::memset(before, 'b', 7);
    std::string said;
    {
        std::unique_ptr<qv::LeakScope> scope;
        {
            FaultScope faults;
            faults.fail_mtx_lock();
            testing::internal::CaptureStderr();
            scope = std::make_unique<qv::LeakScope>();
            said = testing::internal::GetCapturedStderr();
        }
        // The faults have ended by now, so the lock works again, yet the scope stays without a
        // marker and counts the whole registry, the block made before it included.
        EXPECT_EQ(scope->count(), registry().size());
        EXPECT_EQ(scope->report(), report_all());
        EXPECT_EQ(scope->leaks().size(), registry().size());
    }
    EXPECT_NE(said, "") << "the lock guard said why";
    mm->free(before);
}

} // namespace

// The reachability check as a test chooses it, in place of the scan (linked with
// --wrap=<its symbol>): by the block's size, ending in 1 indirectly lost, in 2 still reachable,
// else directly lost. It also checks what the report hands it: every block, sorted by address
// and not overlapping.
namespace {
// While false, the replacement below passes every call on to the real scan, so other tests in the
// same program see no difference.
bool fake_reach = false;
// Can only go from true to false, so one bad call stays visible until the next SetUp.
bool handed_sorted = true;
size_t handed_count = 0;
} // namespace

// The linker option sends calls of the function to the __wrap_ name and lets __real_ reach the
// original. Both names contain the mangled signature, so a change of the function's name,
// namespace or parameters has to be repeated here and in the option. The extern "C" keeps the
// names from being mangled once more.
extern "C" bool __real__ZN2qv6detail21classify_reachabilityEPNS0_9LiveBlockEmPNS0_10ReachStatsE(
    qv::detail::LiveBlock *blocks, size_t count, qv::detail::ReachStats *stats);
extern "C" bool __wrap__ZN2qv6detail21classify_reachabilityEPNS0_9LiveBlockEmPNS0_10ReachStatsE(
    qv::detail::LiveBlock *blocks, size_t count, qv::detail::ReachStats *stats) {
    if (!fake_reach) {
        return __real__ZN2qv6detail21classify_reachabilityEPNS0_9LiveBlockEmPNS0_10ReachStatsE(
            blocks, count, stats);
    }
    handed_count = count;
    // One pass checks the order and sets the kinds. Neighbours may touch, since a block's end lies
    // one past its last byte, and the test for the first index comes before anything reads the
    // element in front of it.
    for (size_t at = 0; at < count; ++at) {
        handed_sorted = handed_sorted && blocks[at].begin <= blocks[at].end &&
                        (at == 0 || blocks[at - 1].end <= blocks[at].begin);
        // The range covers just the bytes the caller asked for, so a test picks the kind by its
        // size: 20 is directly lost, 11 indirectly lost and 52 still reachable.
        uintptr_t size = blocks[at].end - blocks[at].begin;
        blocks[at].reach = size % 10 == 1   ? qv::detail::Reach::indirect
                           : size % 10 == 2 ? qv::detail::Reach::reachable
                                            : qv::detail::Reach::direct;
    }
    return true;
}

namespace {

class QvMemoryLeaks : public qv::test::ManagerTest {
  protected:
    void SetUp() override {
        ManagerTest::SetUp();
        fake_reach = true;
        handed_sorted = true;
    }
    void TearDown() override {
        // Switched back before the base class tears down, so that anything it checks there runs
        // with the real scan.
        fake_reach = false;
        ManagerTest::TearDown();
    }

    // The lines of one check, and whether it found nothing lost.
    static std::pair<bool, Lines> check(int flags, int32_t limit = 0) {
        // Cleared first, so that a refused check is seen as an empty list and not as the lines of
        // the one before.
        reported.clear();
        stop_after = SIZE_MAX;
        bool clean = qv_memory_leaks(collect, limit, flags);
        return {clean, reported};
    }
};

TEST_F(QvMemoryLeaks, GroupsByKindListsWhatTheFlagsAskAndTotalsEveryBlock) {
    std::vector<void *> blocks;
    // The sizes choose the kinds: 3 × 20 = 60 bytes directly lost, 11 indirectly lost, and 2 × 52
    // = 104 still reachable. The lost total is therefore 60 + 11 = 71 bytes in 4 blocks.
    for (int i = 0; i < 3; ++i) {
        blocks.push_back(mm->malloc(20, "f.c", "x", 12));
    }
    blocks.push_back(mm->malloc(11, "f.c", "x", 14));
    blocks.push_back(mm->malloc(52, "g.c", "init", 3));
    blocks.push_back(mm->malloc(52, "g.c", "init", 3));
    const std::string direct = "60 bytes in 3 blocks directly lost at f.c:12 [func=x]";
    const std::string indirect = "11 bytes in 1 block indirectly lost at f.c:14 [func=x]";
    const std::string reachable = "104 bytes in 2 blocks still reachable at g.c:3 [func=init]";
    const std::string total = "71 bytes in 4 blocks lost in all (60 directly, 11 indirectly); "
                              "104 bytes in 2 blocks still reachable";
    struct Case {
        int flags;
        int32_t limit;
        Lines lines;
    };
    // The flags choose only which kinds are listed, and the total always names them all. Lost
    // groups come before reachable ones whatever their size, so a limit of 1 shows the 60 bytes
    // lost and not the 104 still reachable.
    const Case cases[] = {
        {QV_LEAKS_LOST, 0, {direct, indirect, total}},
        {QV_LEAKS_LOST | QV_LEAKS_REACHABLE, 0, {direct, indirect, reachable, total}},
        {QV_LEAKS_REACHABLE, 0, {reachable, total}},
        {0, 0, {total}},
        {QV_LEAKS_LOST | QV_LEAKS_REACHABLE, 1, {direct, total}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << ", limit " << c.limit);
        auto [clean, lines] = check(c.flags, c.limit);
        // False for all flags, even 0: the answer says whether anything is lost, not whether a
        // lost block was listed.
        EXPECT_FALSE(clean);
        EXPECT_EQ(lines, c.lines);
    }
    EXPECT_TRUE(handed_sorted);
    EXPECT_EQ(handed_count, blocks.size());
    // The report of live blocks keeps its meaning: every block, no kinds.
    EXPECT_EQ(report_all(),
              (Lines{"104 bytes in 2 blocks at g.c:3 [func=init]",
                     "60 bytes in 3 blocks at f.c:12 [func=x]",
                     "11 bytes in 1 block at f.c:14 [func=x]", "175 bytes in 6 blocks in all"}));
    for (void *block : blocks) {
        mm->free(block);
    }
}

TEST_F(QvMemoryLeaks, TrueWhenNothingIsLost) {
    EXPECT_EQ(check(QV_LEAKS_LOST),
              (std::pair<bool, Lines>{true,
                                      {"0 bytes in 0 blocks lost in all (0 directly, 0 "
                                       "indirectly); 0 bytes in 0 blocks still reachable"}}));
    void *kept = mm->malloc(2, "k.c", "kept", 1);
    // Null is accepted as a callback here, for a caller who wants only the answer; the plain
    // report refuses it.
    EXPECT_TRUE(qv_memory_leaks(nullptr, 0, QV_LEAKS_LOST)) << "only still reachable";
    // One byte makes the block indirectly lost, which by itself is enough to turn the answer to
    // false.
    void *lost = mm->malloc(1, "l.c", "lost", 1);
    EXPECT_FALSE(qv_memory_leaks(nullptr, 0, QV_LEAKS_LOST));
    mm->free(lost);
    mm->free(kept);
}

TEST_F(QvMemoryLeaks, NewListsOnlyWhatNoEarlierReportListed) {
    check(QV_LEAKS_LOST | QV_LEAKS_REACHABLE); // forgets what earlier tests' reports listed
    auto total = [](const char *fresh, const char *lost, const char *reachable) {
        return std::string(fresh) + "; " + lost + "; " + reachable + " still reachable";
    };
    void *first = mm->malloc(20, "new.c", "first", 1);
    void *kept = mm->malloc(12, "new.c", "kept", 2);        // still reachable, by its size
    const int only_new = QV_LEAKS_LOST | int{QV_LEAKS_NEW}; // the flags are of two enums
    EXPECT_EQ(check(only_new),
              (std::pair<bool, Lines>{false,
                                      {"20 bytes in 1 block directly lost at new.c:1 [func=first]",
                                       total("20 bytes in 1 block newly lost",
                                             "20 bytes in 1 block lost in all (20 directly, 0 "
                                             "indirectly)",
                                             "12 bytes in 1 block")}}));
    // With the new flag the answer is about newly lost blocks only. It is true here although 20
    // bytes are still lost, because the check before has already listed them.
    EXPECT_EQ(check(only_new),
              (std::pair<bool, Lines>{
                  true,
                  {total("0 bytes in 0 blocks newly lost",
                         "20 bytes in 1 block lost in all (20 directly, 0 indirectly)",
                         "12 bytes in 1 block")}}));
    void *second = mm->malloc(30, "new.c", "second", 3);
    EXPECT_EQ(check(only_new).second,
              (Lines{"30 bytes in 1 block directly lost at new.c:3 [func=second]",
                     total("30 bytes in 1 block newly lost",
                           "50 bytes in 2 blocks lost in all (50 directly, 0 indirectly)",
                           "12 bytes in 1 block")}));
    // Still reachable blocks are new until a report lists them as such.
    const Lines with_reachable{
        "12 bytes in 1 block still reachable at new.c:2 [func=kept]",
        total("0 bytes in 0 blocks newly lost, 12 bytes in 1 block newly reachable",
              "50 bytes in 2 blocks lost in all (50 directly, 0 indirectly)",
              "12 bytes in 1 block")};
    // The earlier totals counted this block, but no line had listed it, so it still counts as new.
    // The repeated check after this one gives only the total.
    EXPECT_EQ(check(only_new | QV_LEAKS_REACHABLE).second, with_reachable);
    EXPECT_EQ(check(only_new | QV_LEAKS_REACHABLE).second.size(), 1U);
    // What a limit kept from the lines stays new; a report without the flag lists all again.
    void *third = mm->malloc(40, "new.c", "third", 4);
    void *fourth = mm->malloc(50, "new.c", "fourth", 5);
    // The limit leaves room for the larger group only, 50 bytes before 40. The 40 bytes must not
    // be marked as listed, and the next check brings them up.
    EXPECT_EQ(check(only_new, 1).second.front(),
              "50 bytes in 1 block directly lost at new.c:5 [func=fourth]");
    EXPECT_EQ(check(only_new).second.front(),
              "40 bytes in 1 block directly lost at new.c:4 [func=third]");
    // Four lost sites of 20, 30, 40 and 50 bytes, and the total; the reachable block is not asked
    // for.
    EXPECT_EQ(check(QV_LEAKS_LOST).second.size(), 5U);
    // A block made where a listed one was released is another block.
    mm->free(second);
    // The same size as the block just released, so the platform may well hand out the same
    // address. Remembering listed blocks by address alone would then take this one for known and
    // leave it out.
    void *again = mm->malloc(30, "new.c", "again", 6);
    EXPECT_EQ(check(only_new).second.front(),
              "30 bytes in 1 block directly lost at new.c:6 [func=again]");
    for (void *block : {first, kept, third, fourth, again}) {
        mm->free(block);
    }
}

TEST_F(QvMemoryLeaks, RefusesUnknownFlagsAndWhatItCannotCheck) {
    void *block = mm->malloc(8, "r.c", "refused", 1);
    errno = 0;
    // The live block of 8 bytes would be directly lost, so a check that ran would answer false as
    // well. It is the empty list, without even a total, that shows the refusal.
    EXPECT_EQ(check(8), (std::pair<bool, Lines>{false, {}}));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(check(-1), (std::pair<bool, Lines>{false, {}}));
    {
        FaultScope faults;
        faults.fail_mtx_lock();
        testing::internal::CaptureStderr();
        EXPECT_EQ(check(QV_LEAKS_LOST), (std::pair<bool, Lines>{false, {}}));
        testing::internal::GetCapturedStderr();
    }
    {
        FaultScope faults;
        // Refuses the first allocation the check asks for. Without that memory nothing can be
        // classified, so the answer has to be false and not a report of nothing lost.
        faults.fail_nth_allocation(1);
        EXPECT_EQ(check(QV_LEAKS_LOST), (std::pair<bool, Lines>{false, {}}));
    }
    mm->free(block);
}

} // namespace
