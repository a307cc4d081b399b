/*
 * Checks the manager from outside: after a call, a test looks at the returned address, the header
 * in front of it, the registry's order and what the listeners heard. Counters on the platform's
 * allocation functions tell which sizes, alignments and addresses were passed down. The expected
 * sizes follow one layout: 8 bytes, a 56-byte header, the caller's bytes and an 8-byte guard, 72
 * bytes of overhead in sum. Fault scopes make the platform fail for as long as they live. The
 * Misuse tests swap the recording listener for one that does not allocate, since they use
 * addresses after release.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "fixtures/faults.hpp"
#include "fixtures/manager_fixture.hpp"
#include "manager/block.hpp"
#include "qv_memory.h"
#include "qv_memory_debug.h"
#include "qv_memory_dump.h"
#include "support/lock_scope.hpp"

namespace {

using qv::test::FaultScope;
using qv::test::header_of;
using qv::test::Heard;
using qv::test::platform_calls;
using qv::test::registry;

using Memory = qv::test::ManagerTest;

// Writes a pattern that holds can recompute from the seed alone, so no copy of the bytes is kept.
// Byte i is seed + i cut to 8 bits: seed 3 gives 3, 4, 5 and so on, and the pattern repeats after
// 256 bytes.
void fill(void *block, size_t size, uint8_t seed) {
    auto *bytes = static_cast<uint8_t *>(block);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i);
    }
}

// Compares a prefix with fill's pattern. As a byte depends on its index and the seed but not on
// the filled size, a block filled with 16 bytes can be checked for its first 5 after shrinking.
bool holds(const void *block, size_t size, uint8_t seed) {
    const auto *bytes = static_cast<const uint8_t *>(block);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != static_cast<uint8_t>(seed + i)) {
            return false;
        }
    }
    return true;
}

void expect_location(const QvMemoryEntry &entry, const char *file, const char *func, int32_t line) {
    EXPECT_STREQ(entry.file, file);
    EXPECT_STREQ(entry.func, func);
    EXPECT_EQ(entry.line, line);
}

TEST(MemoryMark, NamesAreSixCharacters) {
    // The trailing blanks are part of the result: "new" takes three to reach six characters and
    // "alloc" one. A mark outside the first four falls back to "other ".
    const std::pair<QvMemoryMark, std::string> names[] = {{QV_MEMORY_MARK_DELETE, "delete"},
                                                          {QV_MEMORY_MARK_ALLOC, "alloc "},
                                                          {QV_MEMORY_MARK_NEW, "new   "},
                                                          {QV_MEMORY_MARK_NEW_ARRAY, "new[] "},
                                                          {0, "other "},
                                                          {0x55AA1112u, "other "}};
    for (const auto &[mark, name] : names) {
        EXPECT_EQ(QvMemoryMark_to_string(mark), name) << std::hex << mark;
    }
}

TEST_F(Memory, MallocRecordsTheRequestAndLinksTheBlockLast) {
    void *block = mm->malloc(24, "here.c", "caller", 7);
    ASSERT_NE(block, nullptr);
    QvMemoryEntry *entry = header_of(block);
    EXPECT_EQ(entry->size, 24);
    EXPECT_EQ(entry->mark, QV_MEMORY_MARK_ALLOC);
    expect_location(*entry, "here.c", "caller", 7);
    EXPECT_EQ(entry->data, static_cast<uint8_t *>(block));
    EXPECT_EQ(registry().back(), entry);
    ASSERT_EQ(recorder.kinds(), std::vector<Heard>{Heard::allocate});
    EXPECT_EQ(recorder.calls()[0].address, entry);

    recorder.clear();
    mm->free(block);
    ASSERT_EQ(recorder.kinds(), std::vector<Heard>{Heard::free});
    // Just the address is compared: the header has gone back to the platform by now and must not
    // be read.
    EXPECT_EQ(recorder.calls()[0].address, entry);
}

TEST_F(Memory, BlocksStandInTheOrderTheyWereLinked) {
    void *first = mm->malloc(8, "f", "g", 1);
    void *second = mm->malloc(8, "f", "g", 2);
    EXPECT_EQ(new_blocks(), (std::vector<QvMemoryEntry *>{header_of(first), header_of(second)}));
    mm->free(first);
    EXPECT_EQ(new_blocks(), std::vector<QvMemoryEntry *>{header_of(second)});
    mm->free(second);
}

// A size of 0 still costs a header and a guard, so the caller gets an address that can be resized
// or freed. The calloc case gets there by its count, 0 * 8.
TEST_F(Memory, ZeroSizedBlocksAreRealBlocks) {
    void *by_malloc = mm->malloc(0, "f", "g", 1);
    void *by_calloc = mm->calloc(0, 8, "f", "g", 2);
    ASSERT_NE(by_malloc, nullptr);
    ASSERT_NE(by_calloc, nullptr);
    EXPECT_EQ(header_of(by_malloc)->size, 0);
    EXPECT_EQ(header_of(by_calloc)->size, 0);
    void *resized = mm->realloc(by_malloc, 0, "f", "g", 3);
    ASSERT_NE(resized, nullptr) << "a reallocation to 0 bytes keeps a block";
    EXPECT_EQ(header_of(resized)->size, 0);
    mm->free(resized);
    mm->free(by_calloc);
}

TEST_F(Memory, FreeOfNullDoesNothing) {
    int frees = platform_calls().frees.load();
    mm->free(nullptr);
    EXPECT_TRUE(recorder.calls().empty());
    EXPECT_EQ(platform_calls().frees.load(), frees);
}

TEST_F(Memory, ReallocOfNullAllocatesWithTheReallocLocation) {
    void *block = mm->realloc(nullptr, 12, "r.c", "resize", 40);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(header_of(block)->size, 12);
    EXPECT_EQ(header_of(block)->mark, QV_MEMORY_MARK_ALLOC);
    expect_location(*header_of(block), "r.c", "resize", 40);
    EXPECT_EQ(recorder.kinds(), std::vector<Heard>{Heard::allocate});
    mm->free(block);
}

TEST_F(Memory, ReallocOfAManagedBlockMovesItToTheEndWithTheNewRequest) {
    void *block = mm->malloc(16, "a.c", "make", 1);
    void *other = mm->malloc(4, "a.c", "make", 2);
    fill(block, 16, 3);
    recorder.clear();

    void *grown = mm->realloc(block, 4096, "b.c", "grow", 9);
    ASSERT_NE(grown, nullptr);
    QvMemoryEntry *entry = header_of(grown);
    EXPECT_EQ(entry->size, 4096);
    expect_location(*entry, "b.c", "grow", 9);
    EXPECT_TRUE(holds(grown, 16, 3));
    EXPECT_EQ(new_blocks(), (std::vector<QvMemoryEntry *>{header_of(other), entry}));

    // A resize is heard as a release of the old block followed by an allocation of the new one.
    // The recorder keeps a copy of the entry beside its address, which is why the old size and
    // location can still be read here.
    ASSERT_EQ(recorder.kinds(), (std::vector<Heard>{Heard::free, Heard::allocate}));
    const QvMemoryEntry &old = recorder.calls()[0].entry;
    EXPECT_EQ(old.size, 16) << "the free listener is shown the old block as it was";
    expect_location(old, "a.c", "make", 1);
    EXPECT_EQ(recorder.calls()[1].address, entry);

    void *shrunk = mm->realloc(grown, 5, "c.c", "shrink", 10);
    ASSERT_NE(shrunk, nullptr);
    EXPECT_TRUE(holds(shrunk, 5, 3));
    mm->free(shrunk);
    mm->free(other);
}

TEST_F(Memory, AlignedAllocAlignsTheUserAddressWithTheHeaderRightInFront) {
    int aligned_before = platform_calls().aligned_allocs.load();
    void *plain = mm->aligned_alloc(0, 10, "f", "g", 1);
    EXPECT_EQ(platform_calls().aligned_allocs.load(), aligned_before)
        << "alignment 0 behaves as malloc";

    void *block = mm->aligned_alloc(64, 10, "f", "g", 2);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(platform_calls().last_alignment.load(), 64u);
    EXPECT_EQ(platform_calls().last_request.load(), 128u) << "10 + 72 rounded up to 64";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    // The header takes 56 bytes and starts 8 bytes into the platform's block, so the caller's
    // address lies 64 bytes in: it keeps the alignment the platform gave, up to 64.
    EXPECT_EQ(static_cast<uint8_t *>(block), reinterpret_cast<uint8_t *>(header_of(block)) + 56);
    mm->free(block);
    mm->free(plain);
}

TEST_F(Memory, CallocZeroesAndAlignsToThePowerOfTwoAtOrAboveTheElementSize) {
    struct Case {
        size_t count, size, alignment, request;
    };
    // The platform is asked for at least the ordinary 16, and 64 at most, which costs no more
    // than the ordinary 72 bytes.
    const Case cases[] = {
        {4, 8, 16, 112}, {3, 12, 16, 112}, {5, 1, 16, 80}, {2, 64, 64, 256}, {1, 128, 64, 256}};
    // The request is count * size + 72 rounded up to the alignment. Three elements of 12 give 36 +
    // 72 = 108, so 112 at alignment 16; two of 64 give 128 + 72 = 200, so 256 at alignment 64.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "calloc(" << c.count << ", " << c.size << ")");
        void *block = mm->calloc(c.count, c.size, "f", "g", 1);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(platform_calls().last_alignment.load(), c.alignment);
        EXPECT_EQ(platform_calls().last_request.load(), c.request);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.alignment, 0u);
        EXPECT_EQ(header_of(block)->size, static_cast<int32_t>(c.count * c.size));
        EXPECT_EQ(header_of(block)->mark, QV_MEMORY_MARK_ALLOC);
        std::vector<uint8_t> zeros(c.count * c.size, 0);
        EXPECT_EQ(std::memcmp(block, zeros.data(), zeros.size()), 0);
        mm->free(block);
    }
}

// Pages this process has resident now, as the kernel counts them.
size_t resident_pages() {
    std::ifstream statm("/proc/self/statm");
    size_t total = 0;
    size_t resident = 0;
    statm >> total >> resident;
    return resident;
}

// Bytes that `run` makes resident (as far as pages go).
template <class Run>
size_t resident_growth(Run run) {
    const size_t before = resident_pages();
    run();
    const size_t after = resident_pages();
    // Memory may also shrink meanwhile, and size_t cannot go below zero: with 10 pages before and
    // 8 after, 8 - min(8, 10) gives 0 rather than a huge number.
    return (after - std::min(after, before)) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A large calloc gets its zeroes from the platform's calloc: qv writes its header and guard only,
// so pages nobody has touched stay out of memory (no more of them resident than after the
// platform's own calloc, which touches none of them, or all of them under a sanitizer), at the
// element size's alignment as ever.
TEST_F(Memory, ALargeCallocLeavesItsPagesUntouched) {
    struct Case {
        size_t count, size, alignment, slack;
    };
    constexpr size_t kBytes = size_t{256} << 20;
    // kBytes is 256 MiB, which fits the header's 32-bit size. Slack is the room needed to reach an
    // alignment beyond 16 inside a block whose start is aligned to 16: 64 - 16 = 48 and 32 - 16 =
    // 16, while 8 needs none.
    const Case cases[] = {{kBytes / 8, 8, 8, 0}, {1, kBytes, 64, 48}, {kBytes / 32, 32, 32, 16}};
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "calloc(" << c.count << ", " << c.size << ")");
        void *plain = nullptr;
        // The same request made to the platform directly sets the baseline, which is large where
        // calloc itself touches its pages.
        const size_t platform_growth =
            resident_growth([&] { plain = std::calloc(c.count, c.size); });
        ASSERT_NE(plain, nullptr);
        std::free(plain);
        const int zeroed = platform_calls().zeroed_allocs.load();
        uint8_t *block = nullptr;
        const size_t growth = resident_growth(
            [&] { block = static_cast<uint8_t *>(mm->calloc(c.count, c.size, "f", "g", 1)); });
        ASSERT_NE(block, nullptr);
        // The 16 MiB of leeway over the baseline absorbs unrelated growth, yet is far below the
        // 256 MiB that clearing the block by hand would make resident.
        EXPECT_LT(growth, platform_growth + (size_t{16} << 20))
            << "the platform's own calloc made " << platform_growth << " bytes resident";
        EXPECT_EQ(platform_calls().zeroed_allocs.load(), zeroed + 1);
        EXPECT_EQ(platform_calls().last_request.load(), kBytes + 72 + c.slack);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.alignment, 0u);
        EXPECT_EQ(header_of(block)->size, static_cast<int32_t>(kBytes));
        EXPECT_EQ(header_of(block)->mark, QV_MEMORY_MARK_ALLOC);
        bool zero = true;
        // One read per page and the last byte stand for the whole block. This has to come after
        // the growth was measured, since reading a page can make it resident.
        for (size_t at = 0; at < kBytes; at += page) {
            zero = zero && block[at] == 0;
        }
        EXPECT_TRUE(zero && block[kBytes - 1] == 0);
        // It resizes as any block does, its bytes kept.
        block[1] = 7;
        auto *smaller = static_cast<uint8_t *>(mm->realloc(block, 100, "f", "g", 2));
        ASSERT_NE(smaller, nullptr);
        EXPECT_EQ(smaller[0], 0);
        EXPECT_EQ(smaller[1], 7);
        EXPECT_EQ(smaller[99], 0);
        mm->free(smaller);
    }
    EXPECT_TRUE(new_blocks().empty());
}

// Every way of asking for a new block reports a failure the same way.
TEST_F(Memory, AllocationFailureIsReportedThroughTheErrorEntry) {
    struct Case {
        const char *form;
        size_t size;
        void *(*request)(QvMemoryManager *, size_t);
        bool platform_asked;
    };
    // A request must fail in the same way whether the platform refuses it or the manager rejects
    // the size beforehand. platform_asked tells the two apart: a size above INT32_MAX does not fit
    // the header and is turned down first. For SIZE_MAX - 40, adding the 72 bytes of overhead
    // would wrap round to a request of 31 bytes.
    const Case cases[] = {
        {"malloc", 40, [](QvMemoryManager *m, size_t n) { return m->malloc(n, "x.c", "ask", 5); },
         true},
        {"aligned_alloc", 40,
         [](QvMemoryManager *m, size_t n) { return m->aligned_alloc(32, n, "x.c", "ask", 5); },
         true},
        {"calloc", 40,
         [](QvMemoryManager *m, size_t n) { return m->calloc(n / 8, 8, "x.c", "ask", 5); }, true},
        {"calloc zeroed by the platform", size_t{1} << 20,
         [](QvMemoryManager *m, size_t n) { return m->calloc(n / 8, 8, "x.c", "ask", 5); }, true},
        {"realloc of null", 40,
         [](QvMemoryManager *m, size_t n) { return m->realloc(nullptr, n, "x.c", "ask", 5); },
         true},
        // The largest block a header records is still asked of the platform (which refuses here).
        {"malloc of exactly INT32_MAX", size_t{INT32_MAX},
         [](QvMemoryManager *m, size_t n) { return m->malloc(n, "x.c", "ask", 5); }, true},
        {"malloc above INT32_MAX", size_t{INT32_MAX} + 1,
         [](QvMemoryManager *m, size_t n) { return m->malloc(n, "x.c", "ask", 5); }, false},
        {"malloc near SIZE_MAX", SIZE_MAX - 40,
         [](QvMemoryManager *m, size_t n) { return m->malloc(n, "x.c", "ask", 5); }, false},
        {"calloc overflowing", SIZE_MAX,
         [](QvMemoryManager *m, size_t) { return m->calloc(SIZE_MAX / 2, 4, "x.c", "ask", 5); },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.form);
        recorder.clear();
        // The counter includes refused requests, so a change means the platform was asked, not
        // that it delivered.
        int allocations = platform_calls().allocations.load();
        void *block = nullptr;
        {
            FaultScope faults;
            faults.fail_allocations();
            block = c.request(mm, c.size);
        }
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(platform_calls().allocations.load() != allocations, c.platform_asked);
        ASSERT_EQ(recorder.kinds(), std::vector<Heard>{Heard::error});
        const auto &call = recorder.calls()[0];
        EXPECT_EQ(call.message, "can't allocate");
        EXPECT_EQ(call.address, &mm->error);
        // The size is cut to 32 bits: INT32_MAX + 1 is recorded as INT32_MIN and SIZE_MAX - 40 as
        // -41. In the overflowing calloc the wrapped product would be SIZE_MAX - 3, recorded as
        // -4; the expected -1 shows that SIZE_MAX is reported in its place.
        EXPECT_EQ(call.entry.size, static_cast<int32_t>(static_cast<uint32_t>(c.size)));
        EXPECT_EQ(call.entry.mark, QV_MEMORY_MARK_ALLOC);
        expect_location(call.entry, "x.c", "ask", 5);
        EXPECT_EQ(call.entry.prev, nullptr);
        EXPECT_EQ(call.entry.next, nullptr);
        EXPECT_EQ(call.entry.data, reinterpret_cast<uint8_t *>(mm->buffer));
        EXPECT_TRUE(new_blocks().empty());
    }
}

TEST_F(Memory, FailedReallocLeavesTheBlockIntactAndLinksItAgainLast) {
    // The two sizes fail at different points: 64 bytes is refused by the platform, INT32_MAX + 1
    // is too large for a header.
    for (size_t size : {size_t{64}, size_t{INT32_MAX} + 1}) {
        SCOPED_TRACE(size);
        void *block = mm->malloc(16, "a.c", "make", 1);
        void *other = mm->malloc(4, "a.c", "make", 2);
        fill(block, 16, 9);
        recorder.clear();
        void *result = nullptr;
        {
            FaultScope faults;
            faults.fail_allocations();
            result = mm->realloc(block, size, "b.c", "grow", 3);
        }
        EXPECT_EQ(result, nullptr);
        // One error and nothing else: though the block leaves the registry and comes back, no free
        // or allocate is heard for it.
        ASSERT_EQ(recorder.kinds(), std::vector<Heard>{Heard::error});
        EXPECT_EQ(recorder.calls()[0].message, "can't reallocate");
        EXPECT_EQ(recorder.calls()[0].address, &mm->error);
        expect_location(recorder.calls()[0].entry, "b.c", "grow", 3);
        QvMemoryEntry *entry = header_of(block);
        EXPECT_EQ(entry->size, 16);
        expect_location(*entry, "a.c", "make", 1);
        EXPECT_TRUE(holds(block, 16, 9));
        // The block was linked first and is now last, so a caller cannot rely on registry order
        // after a failed resize.
        EXPECT_EQ(new_blocks(), (std::vector<QvMemoryEntry *>{header_of(other), entry}));
        mm->free(block);
        mm->free(other);
    }
}

class MarkedBlock : public Memory {
  protected:
    // A managed block carrying another family's mark, put back before release.
    void *make(QvMemoryMark mark) {
        // The mark is changed behind the manager's back, after the block was linked as an ordinary
        // one, so its size, layout and guard are those of malloc. Clearing the recorder drops the
        // allocation from what the test hears.
        void *block = mm->malloc(8, "m.c", "make", 1);
        header_of(block)->mark = mark;
        recorder.clear();
        return block;
    }
};

TEST_F(MarkedBlock, ReallocOfAnotherFamilyIsRefusedWithEinval) {
    for (QvMemoryMark mark : {QV_MEMORY_MARK_NEW, QV_MEMORY_MARK_NEW_ARRAY}) {
        void *block = make(mark);
        fill(block, 8, 1);
        // The whole list is kept, since a refused block stays exactly where it was; a resize that
        // fails for lack of memory moves it to the end instead.
        std::vector<QvMemoryEntry *> before = registry();
        errno = 0;
        EXPECT_EQ(mm->realloc(block, 100, "r.c", "resize", 2), nullptr);
        EXPECT_EQ(errno, EINVAL);
        ASSERT_EQ(recorder.kinds(), std::vector<Heard>{Heard::error});
        const auto &call = recorder.calls()[0];
        EXPECT_EQ(call.message, "can't reallocate (invalid pointer)");
        EXPECT_EQ(call.address, &mm->error);
        EXPECT_EQ(call.entry.size, 100);
        EXPECT_EQ(call.entry.mark, QV_MEMORY_MARK_ALLOC);
        expect_location(call.entry, "r.c", "resize", 2);
        EXPECT_EQ(registry(), before);
        EXPECT_EQ(header_of(block)->size, 8);
        EXPECT_TRUE(holds(block, 8, 1));
        // Without its own mark back, the release would be reported as the wrong form.
        header_of(block)->mark = QV_MEMORY_MARK_ALLOC;
        mm->free(block);
    }
}

TEST_F(MarkedBlock, ReleaseWithTheWrongFormIsReportedThenCarriedOut) {
    struct Case {
        QvMemoryMark mark, expected;
        const char *message;
    };
    const Case cases[] = {
        {QV_MEMORY_MARK_NEW, QV_MEMORY_MARK_ALLOC, "invalid free memory (please use delete)"},
        {QV_MEMORY_MARK_NEW_ARRAY, QV_MEMORY_MARK_ALLOC,
         "invalid free memory (please use delete[])"},
        {QV_MEMORY_MARK_ALLOC, QV_MEMORY_MARK_NEW, "invalid free memory (please use free)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        void *block = make(c.mark);
        QvMemoryEntry *entry = header_of(block);
        // free takes no mark, so deallocate is called directly: that is how the third case can
        // expect NEW for a block from malloc. A mismatch costs an error report, then the release
        // runs as usual and free is heard second.
        mm->deallocate(block, c.expected);
        ASSERT_EQ(recorder.kinds(), (std::vector<Heard>{Heard::error, Heard::free}));
        EXPECT_EQ(recorder.calls()[0].message, c.message);
        EXPECT_EQ(recorder.calls()[0].address, entry);
        EXPECT_EQ(recorder.calls()[1].address, entry);
        EXPECT_EQ(platform_calls().last_freed.load(), reinterpret_cast<uint8_t *>(entry) - 8)
            << "the platform gets its own address back, 8 bytes in front of the header";
        EXPECT_TRUE(new_blocks().empty());
    }
}

TEST_F(Memory, MemoryMarkedDeletedIsNeverReleasedAndReallocLeavesItAlone) {
    // The error entry's data area is the manager's buffer: its header position is the error
    // entry, deleted memory even after a failure report has given it the request's mark.
    {
        FaultScope faults;
        faults.fail_allocations();
        // The failing call matters for its side effect: it writes the request into the error
        // entry, which gives that entry the ALLOC mark. The mark alone therefore no longer tells
        // that this is deleted memory.
        EXPECT_EQ(mm->malloc(8, "f", "g", 1), nullptr);
    }
    ASSERT_EQ(mm->error.mark, QV_MEMORY_MARK_ALLOC);
    recorder.clear();
    std::memset(mm->buffer, 'x', 4);
    int frees = platform_calls().frees.load();
    mm->free(mm->buffer);
    EXPECT_EQ(platform_calls().frees.load(), frees);

    // The manager's buffer is neither released nor moved: the caller gets a new block, heard as a
    // plain allocation, and the four x stay where they were.
    void *fresh = mm->realloc(mm->buffer, 16, "r.c", "resize", 3);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, static_cast<void *>(mm->buffer));
    EXPECT_EQ(std::memcmp(mm->buffer, "xxxx", 4), 0);
    EXPECT_EQ(recorder.kinds(), std::vector<Heard>{Heard::allocate});

    // A managed header carrying the mark is treated the same way.
    header_of(fresh)->mark = QV_MEMORY_MARK_DELETE;
    recorder.clear();
    mm->free(fresh);
    EXPECT_TRUE(recorder.calls().empty());
    // The free that did nothing leaves the block linked, so with its mark put back the next one
    // can release it.
    EXPECT_EQ(new_blocks(), std::vector<QvMemoryEntry *>{header_of(fresh)});
    header_of(fresh)->mark = QV_MEMORY_MARK_ALLOC;
    mm->free(fresh);
}

// Small blocks lie inside the platform's heap; 1 MiB blocks start on pages of their own, with
// nothing mapped in front of them.
class PlatformBlock : public Memory, public testing::WithParamInterface<size_t> {};

TEST_P(PlatformBlock, FreeHandsItBackQuietly) {
    void *block = std::malloc(GetParam());
    ASSERT_NE(block, nullptr);
    mm->free(block);
    // The platform receives the very address it handed out, since no header was put in front of
    // this block, and no listener hears of it.
    EXPECT_EQ(platform_calls().last_freed.load(), block);
    EXPECT_TRUE(recorder.calls().empty());
}

TEST_P(PlatformBlock, ReallocAdoptsItWithItsBytes) {
    const size_t size = GetParam();
    void *block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    fill(block, size, 5);
    // The caller's bytes sat at the very start of the platform's block, where the manager now
    // needs room for its header, so they must be moved or copied; the pattern check covers that.
    void *adopted = mm->realloc(block, size + 8, "r.c", "adopt", 11);
    ASSERT_NE(adopted, nullptr);
    QvMemoryEntry *entry = header_of(adopted);
    EXPECT_EQ(entry->size, static_cast<int32_t>(size + 8));
    EXPECT_EQ(entry->mark, QV_MEMORY_MARK_ALLOC);
    expect_location(*entry, "r.c", "adopt", 11);
    EXPECT_TRUE(holds(adopted, size, 5));
    EXPECT_EQ(new_blocks(), std::vector<QvMemoryEntry *>{entry});
    // No free is heard, because the listeners were not told of this block before; from here on it
    // is released like one made by malloc.
    ASSERT_EQ(recorder.kinds(), std::vector<Heard>{Heard::allocate});

    recorder.clear();
    mm->free(adopted);
    EXPECT_EQ(recorder.kinds(), std::vector<Heard>{Heard::free});
}

TEST_P(PlatformBlock, ReallocThatFailsLeavesItTheCallers) {
    const size_t size = GetParam();
    void *block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    fill(block, size, 7);
    void *result = nullptr;
    {
        FaultScope faults;
        faults.fail_allocations();
        result = mm->realloc(block, size * 2, "r.c", "adopt", 12);
    }
    EXPECT_EQ(result, nullptr);
    ASSERT_EQ(recorder.kinds(), std::vector<Heard>{Heard::error});
    EXPECT_EQ(recorder.calls()[0].message, "can't reallocate");
    EXPECT_EQ(recorder.calls()[0].entry.size, static_cast<int32_t>(size * 2));
    // After a failure the old address is still valid and still the platform's, so the test reads
    // it and releases it with std::free. Freeing it inside realloc would make both steps touch
    // released memory.
    EXPECT_TRUE(holds(block, size, 7));
    EXPECT_TRUE(new_blocks().empty());
    std::free(block);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PlatformBlock, testing::Values(size_t{64}, size_t{1} << 20));

// Replaced slots: each records that it was reached, then does the default work.
struct SlotLog {
    // The slots are plain function pointers, so the replacing lambdas cannot capture; what they
    // share has to be static.
    static inline std::vector<std::string> reached;
    static inline QvMemoryManager defaults{};
};

TEST_F(Memory, AReplacedAllocateServesEveryAllocationForm) {
    SlotLog::reached.clear();
    // The copy must be taken before a slot is replaced. Afterwards it would hold the lambda
    // itself, which would then call itself without end.
    SlotLog::defaults = *mm;
    mm->allocate = [](size_t alignment, size_t size, QvMemoryMark mark, const char *file,
                      const char *func, int32_t line) {
        // The func text given by the caller doubles as a tag: it arrives unchanged at the slot, so
        // the log shows which public form came through.
        SlotLog::reached.push_back(func);
        return SlotLog::defaults.allocate(alignment, size, mark, file, func, line);
    };
    std::vector<void *> blocks = {
        mm->malloc(8, "f", "malloc", 1),
        mm->aligned_alloc(16, 8, "f", "aligned_alloc", 1),
        mm->calloc(1, 8, "f", "calloc", 1),
        mm->realloc(nullptr, 8, "f", "realloc", 1),
    };
    EXPECT_EQ(SlotLog::reached,
              (std::vector<std::string>{"malloc", "aligned_alloc", "calloc", "realloc"}));
    for (void *block : blocks) {
        mm->free(block);
    }
}

TEST_F(Memory, ReplacedPrivateSlotsAreWhatThePublicFormsReach) {
    SlotLog::reached.clear();
    SlotLog::defaults = *mm;
    mm->add = [](QvMemoryEntry *entry) {
        SlotLog::reached.emplace_back("add");
        return SlotLog::defaults.add(entry);
    };
    mm->remove = [](QvMemoryEntry *entry) {
        SlotLog::reached.emplace_back("remove");
        return SlotLog::defaults.remove(entry);
    };
    mm->reallocate_managed_ptr = [](void *block, size_t size, QvMemoryMark mark, const char *file,
                                    const char *func, int32_t line) {
        SlotLog::reached.emplace_back("reallocate_managed_ptr");
        return SlotLog::defaults.reallocate_managed_ptr(block, size, mark, file, func, line);
    };
    mm->reallocate_unmanaged_ptr = [](void *block, size_t size, QvMemoryMark mark, const char *file,
                                      const char *func, int32_t line) {
        SlotLog::reached.emplace_back("reallocate_unmanaged_ptr");
        return SlotLog::defaults.reallocate_unmanaged_ptr(block, size, mark, file, func, line);
    };
    mm->deallocate = [](void *block, QvMemoryMark expected) {
        SlotLog::reached.emplace_back("deallocate");
        SlotLog::defaults.deallocate(block, expected);
    };
    void *block = mm->malloc(8, "f", "g", 1);
    block = mm->realloc(block, 16, "f", "g", 2);
    void *adopted = mm->realloc(std::malloc(8), 16, "f", "g", 3);
    mm->free(block);
    mm->free(adopted);
    // In order: malloc links; the managed resize unlinks and links again; adopting a platform
    // block links without unlinking; the two releases each go through deallocate to remove. The
    // managed resize does not pass through deallocate.
    EXPECT_EQ(SlotLog::reached,
              (std::vector<std::string>{"add", "reallocate_managed_ptr", "remove", "add",
                                        "reallocate_unmanaged_ptr", "add", "deallocate", "remove",
                                        "deallocate", "remove"}));
}

TEST_F(Memory, SetListenerFillsNullMembersWithDefaults) {
    // Static, so that the lambdas can reach them without a capture. A second run in the same
    // process starts from old counts, which is why they are set to 0 before the checks.
    static int allocations = 0;
    static int frees = 0;
    QvMemoryListener counting{[](const QvMemoryEntry *) { ++allocations; },
                              [](const QvMemoryEntry *) { ++frees; }, nullptr};
    ASSERT_TRUE(mm->set_listener(&counting));
    // The counting free stays installed until this listener is set, so a null member that merely
    // kept the old function would show up as a count below.
    QvMemoryListener partial{[](const QvMemoryEntry *) { ++allocations; }, nullptr, nullptr};
    ASSERT_TRUE(mm->set_listener(&partial));
    EXPECT_NE(mm->listener.free, nullptr);
    EXPECT_NE(mm->listener.error, nullptr);
    allocations = frees = 0;
    mm->free(mm->malloc(1, "f", "g", 1));
    EXPECT_EQ(allocations, 1);
    EXPECT_EQ(frees, 0) << "the free member was reset to the default";

    QvMemoryListener none{nullptr, nullptr, nullptr};
    ASSERT_TRUE(mm->set_listener(&none));
    mm->free(mm->malloc(1, "f", "g", 1));
    EXPECT_EQ(allocations, 1);
}

TEST_F(Memory, RegistryOperationsChangeNothingWhenTheLockCannotBeTaken) {
    void *block = mm->malloc(8, "f", "g", 1);
    QvMemoryEntry *entry = header_of(block);
    // Zeroed, so that a link written by the failed add would show as a next that is no longer
    // null.
    QvMemoryEntry stray{};
    QvMemoryListener before = mm->listener;
    QvMemoryListener none{nullptr, nullptr, nullptr};
    std::vector<QvMemoryEntry *> registry_before = registry();
    std::string said;
    {
        FaultScope faults;
        faults.fail_mtx_lock();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(mm->add(&stray));
        EXPECT_FALSE(mm->remove(entry));
        EXPECT_FALSE(mm->set_listener(&none));
        said = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(registry(), registry_before);
    EXPECT_EQ(mm->listener.allocate, before.allocate);
    EXPECT_EQ(stray.next, nullptr);
    EXPECT_EQ(qv::test::occurrences(said, "qv_lock_guard : mtx_lock error: "), 3u) << said;
    mm->free(block);
}

// Whether another thread could take the mutex right now (it gives it back at once).
bool free_for_other_threads(mtx_t *mutex) {
    bool taken = false;
    // The question has to be put from a second thread: the caller may be the holder, whose own
    // attempt says nothing about others. trylock returns at once, so join cannot hang, and join
    // also makes taken readable here.
    std::thread other([mutex, &taken] {
        taken = mtx_trylock(mutex) == thrd_success;
        if (taken) {
            mtx_unlock(mutex);
        }
    });
    other.join();
    return taken;
}

// The tests' seam sends every acquisition through the lock; while one of these lives, the locks
// are taken as in a program.
struct WithoutSeam {
    WithoutSeam() = default;
    WithoutSeam(const WithoutSeam &) = delete;
    WithoutSeam &operator=(const WithoutSeam &) = delete;
    // Puts back the seam found at construction, also when an ASSERT leaves the test early.
    ~WithoutSeam() { qv::detail::lock_seam = seam; }
    // This initialiser does the work of construction: it empties the global pointer and keeps the
    // old one. Copying is deleted because a copy would restore the seam a second time, possibly
    // too early.
    const qv::detail::LockSeam *seam = std::exchange(qv::detail::lock_seam, nullptr);
};

// Run alone, the first allocations here are made before the process has a second thread, when
// the registry's own sections need no lock; they must leave the thread's hold on the manager's
// mutex as it was. From the first second thread on, an allocation waits for the holder.
TEST_F(Memory, TheManagerLockIsLeftAsItsHolderHeldItAndKeepsOtherThreadsOut) {
    WithoutSeam without_seam;
    mtx_t *mutex = mm->mutex;
    // The thread then allocates while holding the mutex, so malloc and free must neither block on
    // it nor release it.
    ASSERT_EQ(mtx_lock(mutex), thrd_success);
    void *block = mm->malloc(8, "t.c", "held", 1);
    mm->free(block);
    EXPECT_FALSE(free_for_other_threads(mutex)) << "the hold outlives the thread's own allocations";

    std::atomic<bool> allocated{false};
    std::thread other([this, &allocated] {
        void *theirs = mm->malloc(8, "t.c", "other", 2);
        allocated = true;
        mm->free(theirs);
    });
    // Waiting longer makes the check stricter, but a slow thread cannot make it fail: if it has
    // not started in 100 ms, allocated is false all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(allocated.load()) << "another thread's allocation waits for the holder";
    // Has to come before join, or the other thread would wait for the mutex and this one for the
    // thread.
    mtx_unlock(mutex);
    other.join();
    EXPECT_TRUE(allocated.load());
    EXPECT_TRUE(free_for_other_threads(mutex));
}

// A mutex the caller put in the manager's place is taken however many threads the process has:
// here one that refuses its holder a second hold, so the allocation fails as the lock guard says.
TEST_F(Memory, AMutexTheCallerPutInTheManagersPlaceIsAlwaysTaken) {
    WithoutSeam without_seam;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // An error-checking mutex answers a second lock by its holder with an error code, where a
    // normal one would deadlock the test.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t refusing;
    ASSERT_EQ(pthread_mutex_init(&refusing, &attributes), 0);
    pthread_mutexattr_destroy(&attributes);
    ASSERT_EQ(pthread_mutex_lock(&refusing), 0);
    mtx_t *own = mm->mutex;
    // The cast needs a platform whose mtx_lock works on a pthread mutex. The manager's own mutex
    // is kept in own and must be back before refusing is destroyed.
    mm->mutex = reinterpret_cast<mtx_t *>(&refusing);
    testing::internal::CaptureStderr();
    errno = 0;
    void *block = mm->malloc(8, "t.c", "refused", 1);
    // Saved at once, since the calls below may change errno.
    int error = errno;
    std::string said = testing::internal::GetCapturedStderr();
    mm->mutex = own;
    pthread_mutex_unlock(&refusing);
    pthread_mutex_destroy(&refusing);
    // Here the failed lock makes the allocation fail, unlike a manager without a mutex, which
    // hands out an unlinked block.
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(error, ENOMEM);
    EXPECT_NE(said.find("qv_lock_guard : mtx_lock error: "), std::string::npos) << said;
    if (block != nullptr) {
        mm->free(block);
    }
}

} // namespace

namespace hardening {

using qv::test::ManagerTest;

// A listener that records without allocating, so that nothing the platform hands out between a
// release and a second release of the same address can reuse it.
struct Quiet {
    static inline int errors = 0;
    // The address and a copy are both kept: the address tells which entry was reported, while the
    // copy can be read after the manager has reused or released that memory.
    static inline const QvMemoryEntry *entry = nullptr;
    static inline QvMemoryEntry seen{};
    // The text is kept as a pointer because copying it into a string could allocate; it has to
    // outlive the call, as a literal does.
    static inline const char *message = nullptr;
    static inline int frees = 0;
    static inline const QvMemoryEntry *freed = nullptr;
    static inline QvMemoryEntry freed_copy{};

    static void on_error(const QvMemoryEntry *e, const char *m) {
        ++errors;
        entry = e;
        seen = *e;
        message = m;
    }
    static void on_free(const QvMemoryEntry *e) {
        ++frees;
        freed = e;
        freed_copy = *e;
    }
};

class Misuse : public ManagerTest {
  protected:
    void SetUp() override {
        // The base runs first, so that the listener saved next is the one it leaves installed. The
        // null allocate member is filled with the default.
        ManagerTest::SetUp();
        previous_ = mm->listener;
        QvMemoryListener quiet{nullptr, Quiet::on_free, Quiet::on_error};
        ASSERT_TRUE(mm->set_listener(&quiet));
        // The fields are static and keep what the previous test heard, so they start afresh here.
        Quiet::errors = Quiet::frees = 0;
        Quiet::entry = Quiet::freed = nullptr;
        Quiet::message = nullptr;
    }
    void TearDown() override {
        // Reverse order of SetUp: the saved listener is back before the base fixture tears down.
        EXPECT_TRUE(mm->set_listener(&previous_));
        ManagerTest::TearDown();
    }

  private:
    QvMemoryListener previous_{};
};

TEST_F(Memory, EveryUserAddressIsAlignedTo16AndAlignedAllocToItsAlignment) {
    std::vector<void *> blocks;
    for (size_t size : {0ul, 1ul, 7ul, 8ul, 9ul, 15ul, 16ul, 17ul, 24ul, 100ul, 4095ul}) {
        void *block = mm->malloc(size, "f", "g", 1);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << "malloc(" << size << ")";
        // Checked before the calloc below, as last_request holds the latest request alone.
        EXPECT_EQ(platform_calls().last_request.load(), size + 72) << "the overhead stays 72";
        blocks.push_back(block);
        void *zeroed = mm->calloc(size, 3, "f", "g", 1);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(zeroed) % 16, 0u) << "calloc(" << size << ", 3)";
        blocks.push_back(zeroed);
    }
    for (size_t alignment : {1ul, 2ul, 4ul, 8ul, 16ul, 32ul, 64ul, 128ul, 256ul, 4096ul}) {
        void *block = mm->aligned_alloc(alignment, 40, "f", "g", 2);
        ASSERT_NE(block, nullptr) << alignment;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % std::max<size_t>(alignment, 16), 0u)
            << "aligned_alloc(" << alignment << ")";
        QvMemoryEntry *entry = header_of(block);
        EXPECT_EQ(entry->data, static_cast<uint8_t *>(block));
        EXPECT_EQ(reinterpret_cast<uint8_t *>(entry) + 56, static_cast<uint8_t *>(block));
        // Up to 64 the request is the rounded sum: 40 + 72 = 112 stays 112 for 16 and becomes 128
        // for 32 and 64. Above 64 an address 64 bytes into the platform's block would no longer be
        // aligned, so the usual formula does not apply and no size is expected.
        if (alignment <= 64) {
            size_t platform_alignment = std::max<size_t>(alignment, 16);
            size_t request =
                (40 + 72 + platform_alignment - 1) / platform_alignment * platform_alignment;
            EXPECT_EQ(platform_calls().last_request.load(), request) << alignment;
        }
        // A resized block has the ordinary alignment, and keeps its bytes whatever it had.
        fill(block, 40, static_cast<uint8_t>(alignment));
        void *moved = mm->realloc(block, 5000, "f", "g", 3);
        ASSERT_NE(moved, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(moved) % 16, 0u);
        EXPECT_TRUE(holds(moved, 40, static_cast<uint8_t>(alignment)));
        blocks.push_back(moved);
    }
    void *platform = std::malloc(24);
    fill(platform, 24, 9);
    // Adopting at the same size still needs room for 72 more bytes.
    void *adopted = mm->realloc(platform, 24, "f", "g", 4);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(adopted) % 16, 0u);
    EXPECT_TRUE(holds(adopted, 24, 9));
    blocks.push_back(adopted);
    // A type that needs 16 bytes lives in any block.
    auto *wide = static_cast<long double *>(mm->malloc(sizeof(long double) * 2, "f", "g", 5));
    wide[1] = 1.5L;
    EXPECT_EQ(wide[1], 1.5L);
    blocks.push_back(wide);
    for (void *block : blocks) {
        mm->free(block);
    }
}

TEST_F(Memory, AlignmentThatIsNotAPowerOfTwoIsRefusedWithoutAPlatformCall) {
    // Some of these are multiples of 16 or lie next to a power of two, so a rough check would let
    // them through: 48 is 3 * 16, 4097 is 4096 + 1.
    for (size_t alignment : {3ul, 12ul, 24ul, 48ul, 100ul, 4097ul}) {
        SCOPED_TRACE(alignment);
        recorder.clear();
        int requests = platform_calls().allocations.load();
        errno = 0;
        EXPECT_EQ(mm->aligned_alloc(alignment, 16, "here.c", "caller", 9), nullptr);
        // ENOMEM, as in other failed requests, not the EINVAL used for a pointer that cannot be
        // resized.
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(platform_calls().allocations.load(), requests) << "nothing asked of the platform";
        ASSERT_EQ(recorder.kinds(), std::vector<Heard>{Heard::error});
        EXPECT_EQ(recorder.calls()[0].message, "can't allocate");
        EXPECT_EQ(recorder.calls()[0].address, &mm->error);
        EXPECT_EQ(recorder.calls()[0].entry.size, 16);
        EXPECT_TRUE(new_blocks().empty());
    }
}

TEST_F(Memory, FailedRequestsSetErrnoAsThePlatformDoes) {
    void *block = mm->malloc(8, "f", "g", 1);
    {
        FaultScope faults;
        faults.fail_allocations();
        // The lambdas capture by reference and run while the fault scope is alive. A failed
        // realloc leaves block with the caller, so it is released once at the end.
        const std::pair<const char *, std::function<void *()>> requests[] = {
            {"malloc", [&] { return mm->malloc(8, "f", "g", 2); }},
            {"calloc", [&] { return mm->calloc(2, 8, "f", "g", 2); }},
            {"aligned_alloc", [&] { return mm->aligned_alloc(64, 8, "f", "g", 2); }},
            {"realloc", [&] { return mm->realloc(block, 4096, "f", "g", 2); }},
            {"calloc overflowing", [&] { return mm->calloc(SIZE_MAX, 2, "f", "g", 2); }},
        };
        for (const auto &[name, request] : requests) {
            // Reset for each request, so that a value left by the one before cannot pass the
            // check.
            errno = 0;
            EXPECT_EQ(request(), nullptr) << name;
            EXPECT_EQ(errno, ENOMEM) << name;
        }
    }
    mm->free(block);
}

TEST_F(Misuse, ASecondFreeIsReportedWithTheErrorEntryAndReachesNoPlatform) {
    void *block = mm->malloc(200, "f", "g", 1);
    mm->free(block);
    ASSERT_EQ(Quiet::frees, 1);
    int platform_frees = platform_calls().frees.load();
    mm->free(block);
    EXPECT_EQ(platform_calls().frees.load(), platform_frees) << "the platform never sees it again";
    EXPECT_EQ(Quiet::frees, 1) << "no free is heard for a block released before";
    ASSERT_EQ(Quiet::errors, 1);
    EXPECT_STREQ(Quiet::message, "invalid free memory (already freed)");
    EXPECT_EQ(Quiet::entry, &mm->error);
    EXPECT_EQ(Quiet::seen.size, 0);
    EXPECT_EQ(Quiet::seen.mark, QV_MEMORY_MARK_ALLOC);
    EXPECT_EQ(Quiet::seen.file, nullptr);
    EXPECT_EQ(Quiet::seen.func, nullptr);
    EXPECT_EQ(Quiet::seen.line, 0);

    errno = 0;
    // A resize of the released address is refused rather than served as a new allocation: EINVAL,
    // with the size and location of the request this time.
    EXPECT_EQ(mm->realloc(block, 16, "here.c", "again", 5), nullptr);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(Quiet::errors, 2);
    EXPECT_STREQ(Quiet::message, "can't reallocate (invalid pointer)");
    EXPECT_EQ(Quiet::seen.size, 16);
    EXPECT_STREQ(Quiet::seen.func, "again");
    EXPECT_TRUE(new_blocks().empty());
}

TEST_F(Misuse, WritingPastTheEndIsReportedOnFreeAndOnRealloc) {
    // Each of the 8 bytes behind the caller's ones is checked.
    for (size_t past : {0ul, 3ul, 7ul}) {
        SCOPED_TRACE(past);
        Quiet::errors = Quiet::frees = 0;
        auto *block = static_cast<char *>(mm->malloc(10, "f", "g", 1));
        QvMemoryEntry *entry = header_of(block);
        // Offsets 10, 13 and 17 are the first, fourth and last guard bytes. A zero is written, as
        // a stray string terminator would be, so these guard bytes must differ from zero for it to
        // be noticed.
        block[10 + past] = '\0';
        mm->free(block);
        ASSERT_EQ(Quiet::errors, 1);
        EXPECT_STREQ(Quiet::message, "damaged block (written past its end)");
        // The header lies in front of the caller's bytes and is intact, so it can be reported
        // itself, unlike for a block released before.
        EXPECT_EQ(Quiet::entry, entry) << "reported with the block's own header";
        EXPECT_EQ(Quiet::frees, 1) << "and released all the same";
    }

    Quiet::errors = Quiet::frees = 0;
    auto *block = static_cast<char *>(mm->malloc(10, "f", "g", 1));
    std::memcpy(block, "0123456789", 10);
    block[10] = 'x';
    auto *grown = static_cast<char *>(mm->realloc(block, 20, "f", "g", 2));
    ASSERT_EQ(Quiet::errors, 1);
    EXPECT_STREQ(Quiet::message, "damaged block (written past its end)");
    ASSERT_NE(grown, nullptr) << "the resize goes on as usual";
    EXPECT_EQ(std::memcmp(grown, "0123456789", 10), 0);
    // Byte 19 is the last of the 20 that belong to the caller, so writing it must leave the count
    // at 1.
    grown[19] = 'y';
    mm->free(grown);
    EXPECT_EQ(Quiet::errors, 1) << "a resize writes a fresh guard behind the new size";
}

// With no allocate or free listener to tell, free takes its plain path; that path checks the
// guard as the general one does.
TEST_F(Misuse, WritingPastTheEndIsReportedOnThePlainFreeWithOnlyAnErrorListener) {
    QvMemoryListener errors_only{nullptr, nullptr, Quiet::on_error};
    ASSERT_TRUE(mm->set_listener(&errors_only));
    auto *block = static_cast<char *>(mm->malloc(10, "f", "g", 1));
    QvMemoryEntry *entry = header_of(block);
    block[10] = '\0';
    // With no free listener installed, the platform's counter is what proves the release.
    int platform_frees = platform_calls().frees.load();
    mm->free(block);
    ASSERT_EQ(Quiet::errors, 1);
    EXPECT_STREQ(Quiet::message, "damaged block (written past its end)");
    EXPECT_EQ(Quiet::entry, entry) << "reported with the block's own header";
    EXPECT_EQ(platform_calls().frees.load(), platform_frees + 1) << "and released all the same";
    EXPECT_TRUE(new_blocks().empty());
}

TEST_F(Misuse, TheFreeListenerOfAResizeIsShownTheOldHeaderWithoutItsBytes) {
    void *block = mm->malloc(16, "old.c", "before", 1);
    void *moved = mm->realloc(block, 100000, "new.c", "after", 2);
    ASSERT_NE(moved, nullptr);
    ASSERT_EQ(Quiet::frees, 1);
    EXPECT_EQ(Quiet::freed_copy.data, nullptr) << "the old bytes may be gone by then";
    EXPECT_EQ(Quiet::freed_copy.size, 16);
    EXPECT_STREQ(Quiet::freed_copy.file, "old.c");
    char line[128];
    // The entry dumped is the copy made in on_free, with its null data: the four preview cells
    // come out as -- and the text column as blanks, instead of memory that is gone being read.
    ASSERT_TRUE(qv_memory_dump(line, sizeof line, &Quiet::freed_copy, 4, true, true, 60));
    EXPECT_NE(std::string(line).find(" | -- -- -- --  |     "), std::string::npos) << line;
    mm->free(moved);
}

// A preview of the error entry reads the manager's buffer and nothing behind it, however large
// the failed request was.
TEST_F(Memory, PreviewOfTheErrorEntryStaysInsideTheManagersBuffer) {
    static std::string line;
    QvMemoryListener previewing{nullptr, nullptr, [](const QvMemoryEntry *entry, const char *) {
                                    std::vector<char> buffer(32768);
                                    qv_memory_dump(buffer.data(), 32768, entry, 5000, true, false,
                                                   32000);
                                    line = buffer.data();
                                }};
    QvMemoryListener previous = mm->listener;
    ASSERT_TRUE(mm->set_listener(&previewing));
    {
        FaultScope faults;
        faults.fail_allocations();
        // The 10000 bytes requested are more than the 5000 cells previewed, so the recorded size
        // alone would allow reading 5000. The buffer has 4096, and the remaining 904 cells must
        // come out as -- instead.
        EXPECT_EQ(mm->malloc(10000, "f", "g", 1), nullptr);
    }
    ASSERT_TRUE(mm->set_listener(&previous));
    size_t cells = line.find(" | ");
    ASSERT_NE(cells, std::string::npos);
    // Counting starts behind the first separator, so the columns in front cannot add to the
    // number.
    std::string hex = line.substr(cells + 3);
    EXPECT_EQ(qv::test::occurrences(hex, "-- "), 5000u - 4096u) << "only the buffer is previewed";
}

} // namespace hardening

namespace classification {

using hardening::Misuse;
using hardening::Quiet;

// An address at the start of a page behind a page that is mapped without read access (some
// allocators keep such pages in front of their regions) is classified without a fault.
TEST(Classification, AnAddressBehindAnUnreadablePageIsNoTrackedBlock) {
    const long page = sysconf(_SC_PAGESIZE);
    void *pages = mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    // The header of a block at second would lie in the first page, so reading it directly would
    // end the process with a signal. The expected -1 means no tracked block.
    ASSERT_EQ(mprotect(pages, static_cast<size_t>(page), PROT_NONE), 0);
    void *second = static_cast<char *>(pages) + page;
    EXPECT_EQ(qv_memory_size(second), -1);
    munmap(pages, static_cast<size_t>(2 * page));
}

// Blocks at the start of a page are classified by reading their headers directly where the word
// in front lies in the program break's heap, whose start the kernel tells; everywhere else the
// kernel is asked. The start read must be the heap's own, and such blocks keep their sizes.
TEST(Classification, BlocksAtAPageStartInTheBreakHeapAreTold) {
    uintptr_t heap_begin = 0;
    std::ifstream maps("/proc/self/maps");
    // A line of maps starts with the region's first address in hex, up to the dash, and ends with
    // its name; 6 is the length of [heap].
    for (std::string line; std::getline(maps, line);) {
        if (line.size() > 6 && line.compare(line.size() - 6, 6, "[heap]") == 0) {
            heap_begin = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
        }
    }
    if (heap_begin == 0) {
        GTEST_SKIP() << "no program break heap in this process";
    }
    EXPECT_EQ(qv::detail::program_break_start(), heap_begin);
    std::vector<void *> blocks;
    void *at_page_start = nullptr;
    for (int i = 0; i < 20000 && at_page_start == nullptr; ++i) {
        // Blocks are kept until the end, since one given back could be handed out again at the
        // same address and the search would not advance.
        blocks.push_back(QV_MALLOC(24));
        if (reinterpret_cast<uintptr_t>(blocks.back()) % 4096 == 0) {
            at_page_start = blocks.back();
        }
    }
    if (at_page_start == nullptr) {
        // GTEST_SKIP returns from the test, so the blocks have to be released first.
        for (void *block : blocks) {
            QV_FREE(block);
        }
        GTEST_SKIP() << "no block landed at the start of a page";
    }
    EXPECT_EQ(qv_memory_size(at_page_start), 24);
    for (void *block : blocks) {
        QV_FREE(block);
    }
}

// Where a resize moves a block, its old header stays behind in memory the platform owns again;
// it must not pass for a live block (an allocator may hand that very address out next).
TEST_F(Misuse, TheHeaderLeftBehindByAMovedResizeIsNoLiveBlock) {
    void *block = mm->malloc(16, "f", "g", 1);
    void *moved = mm->realloc(block, 200000, "f", "g", 2);
    ASSERT_NE(moved, nullptr);
    // The old address is tested as a dead one below, which makes sense only if the resize really
    // moved the block.
    ASSERT_NE(moved, block);
    // The size query looks at what the old header left behind and must not take it for a block of
    // 16 bytes.
    EXPECT_EQ(qv_memory_size(block), -1);
    Quiet::errors = 0;
    mm->free(block);
    EXPECT_EQ(Quiet::errors, 1);
    // The same answer as for a second free: an address given up by a resize counts as released.
    EXPECT_STREQ(Quiet::message, "invalid free memory (already freed)");
    mm->free(moved);
}

} // namespace classification
