/*
 * Tests how a memory entry is turned into one fixed-width line of text, and how a memory manager
 * walks its live blocks to visit, release or print them. The formatting tests pass hand-built
 * entries through a helper that surrounds the output with guard bytes, then compare the text, the
 * return value and the guard. The walking tests run on a manager fixture: they allocate small
 * blocks, hand a callback to the manager and check what the callback recorded. Blocks from
 * elsewhere may be live too, so those tests look at the tail of the registry or compare with its
 * current size. They release what they allocate before they end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures/faults.hpp"
#include "fixtures/manager_fixture.hpp"
#include "qv_memory.h"
#include "qv_memory_dump.h"

namespace {

using qv::test::FaultScope;
using qv::test::header_of;
using qv::test::Heard;

// Not zero, so a string terminator written one byte too far changes the guard and is noticed.
constexpr char kGuard = '\x5A';
constexpr size_t kGuardSize = 64;

// What one call left behind: the returned flag, the text, and whether bytes inside and beyond the
// buffer still hold the fill value.
struct Formatted {
    bool result;
    // Stays empty when the buffer holds no terminator, as well as when the line itself is empty.
    std::string line;
    bool guard_intact;
    bool untouched; // no byte of the buffer was written
};

// Formats into a buffer of buffer_size bytes followed by a guard region.
Formatted format(const QvMemoryEntry &entry, int32_t buffer_size, int32_t bytes, bool hex,
                 bool ascii, int32_t width) {
    // A zero or negative size gives no room at all, so the storage is guard only and a single
    // written byte clears guard_intact. The original signed size still goes to the function under
    // test.
    size_t room = buffer_size > 0 ? static_cast<size_t>(buffer_size) : 0;
    std::vector<char> storage(room + kGuardSize, kGuard);
    bool result = qv_memory_dump(storage.data(), buffer_size, &entry, bytes, hex, ascii, width);
    Formatted out{result, {}, true, true};
    for (size_t i = room; i < storage.size(); ++i) {
        out.guard_intact = out.guard_intact && storage[i] == kGuard;
    }
    for (size_t i = 0; i < room; ++i) {
        out.untouched = out.untouched && storage[i] == kGuard;
    }
    // The search for a terminator stops at the end of the room, so the string copy below can't run
    // on into the guard, which contains no zero byte.
    if (room > 0 && std::memchr(storage.data(), '\0', room) != nullptr) {
        out.line = storage.data();
    }
    return out;
}

// Block A records 40 bytes; the examples show its first 8.
uint8_t block_a_bytes[40] = {0x01, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00};
uint8_t block_b_bytes[] = {0x41, 0x42, 0x43, 0x0A, 0x7F};
// The edges of the printable range: the last control byte, the space, the tilde and DEL.
uint8_t edge_bytes[] = {0x1F, 0x20, 0x7E, 0x7F};

// The parameters put line before func, while the struct takes func before line. The entry keeps
// the data pointer as given, so the bytes must outlive it; the arrays above have static lifetime.
QvMemoryEntry entry(int32_t size, const char *file, int32_t line, const char *func, uint8_t *data) {
    return QvMemoryEntry{size, QV_MEMORY_MARK_ALLOC, file, func, line, nullptr, nullptr, data};
}

const QvMemoryEntry block_a =
    entry(40, "src/qv_list", 89, "QvArrayList_new_ArrayList", block_a_bytes);
const QvMemoryEntry block_b = entry(5, "demo", 7, "main", block_b_bytes);

// One row of the table: the arguments for a single call and the exact text expected from it.
struct LineCase {
    const char *name;
    QvMemoryEntry entry;
    // bytes is the number of columns to show, not the block's size. With 5 recorded bytes and 8
    // columns, the last three come out as "--" in hex and as spaces in ASCII. A negative count
    // gives the same line as zero.
    int32_t buffer_size, bytes;
    bool hex, ascii;
    // Counts characters without the terminator. When width equals buffer_size the line is one
    // shorter: 20 in a buffer of 20 gives 19 characters.
    int32_t width;
    const char *line;
};

// GoogleTest finds this overload through the namespace of LineCase, so it must stay in the same
// one. Without it a failing case would be printed as raw bytes.
void PrintTo(const LineCase &c, std::ostream *os) {
    *os << c.name;
}

class DumpLine : public testing::TestWithParam<LineCase> {};

TEST_P(DumpLine, ComesOutCharacterForCharacterInsideTheBuffer) {
    const LineCase &c = GetParam();
    Formatted out = format(c.entry, c.buffer_size, c.bytes, c.hex, c.ascii, c.width);
    EXPECT_TRUE(out.result);
    EXPECT_EQ(out.line, c.line);
    EXPECT_TRUE(out.guard_intact);
}

// The byte columns claim their space first and the text gets the rest, padded or cut. For 8 bytes
// in both forms they need 3 + 24 + 3 + 8 = 38 characters, so width 60 leaves 22 for text and width
// 39 leaves one, the "s". At width 38 nothing would be left, so the columns are dropped and the
// text fills the line. The size -1 reads as 16.000 EB, which matches its value widened to an
// unsigned 64-bit number.
INSTANTIATE_TEST_SUITE_P(
    Examples, DumpLine,
    testing::Values(
        LineCase{"a_width_100", block_a, 4096, 8, true, true, 100,
                 "src/qv_list:89 (  40.000  B) [func=QvArrayList_new_ArrayList]  | 01 00 00 00 "
                 "0B 00 00 00  | ........"},
        LineCase{"a_width_60", block_a, 4096, 8, true, true, 60,
                 "src/qv_list:89 (  40.0 | 01 00 00 00 0B 00 00 00  | ........"},
        LineCase{"a_width_39", block_a, 4096, 8, true, true, 39,
                 "s | 01 00 00 00 0B 00 00 00  | ........"},
        LineCase{"a_width_38", block_a, 4096, 8, true, true, 38,
                 "src/qv_list:89 (  40.000  B) [func=QvA"},
        LineCase{"b_both_80", block_b, 4096, 8, true, true, 80,
                 "demo:7 (   5.000  B) [func=main]           | 41 42 43 0A 7F -- -- --  | "
                 "ABC..   "},
        LineCase{"b_hex_60", block_b, 4096, 8, true, false, 60,
                 "demo:7 (   5.000  B) [func=main]  | 41 42 43 0A 7F -- -- -- "},
        LineCase{"b_ascii_50", block_b, 4096, 8, false, true, 50,
                 "demo:7 (   5.000  B) [func=main]        | ABC..   "},
        LineCase{"b_plain_40", block_b, 4096, 8, false, false, 40,
                 "demo:7 (   5.000  B) [func=main]        "},
        LineCase{"b_plain_20", block_b, 4096, 8, false, false, 20, "demo:7 (   5.000  B)"},
        LineCase{"b_no_bytes_40", block_b, 4096, 0, true, true, 40,
                 "demo:7 (   5.000  B) [func=main]   |  | "},
        LineCase{"b_buffer_20_both", block_b, 20, 8, true, true, 20, "demo:7 (   5.000  B"},
        LineCase{"b_buffer_20_plain", block_b, 20, 8, false, false, 20, "demo:7 (   5.000  B"},
        LineCase{"b_buffer_20_ascii", block_b, 20, 8, false, true, 20, "demo:7 ( | ABC..   "},
        LineCase{"b_buffer_32_hex", block_b, 32, 10, true, false, 32,
                 "demo:7 (   5.000  B) [func=main"},
        LineCase{"b_width_0", block_b, 4096, 8, true, true, 0, ""},
        LineCase{"b_size_0", entry(0, "demo", 7, "main", block_b_bytes), 4096, 4, true, true, 60,
                 "demo:7 (   0.000  B) [func=main]       | -- -- -- --  |     "},
        LineCase{"b_size_minus_1", entry(-1, "demo", 7, "main", block_b_bytes), 4096, 4, true, true,
                 60, "demo:7 (  16.000 EB) [func=main]       | -- -- -- --  |     "},
        LineCase{"printable_edges", entry(4, "demo", 7, "main", edge_bytes), 4096, 4, true, true,
                 60, "demo:7 (   4.000  B) [func=main]       | 1F 20 7E 7F  | . ~."},
        LineCase{"null_texts", entry(5, nullptr, 7, nullptr, block_b_bytes), 4096, 0, false, false,
                 30, "??:7 (   5.000  B) [func=??]  "},
        LineCase{"negative_bytes", block_b, 4096, -3, true, true, 40,
                 "demo:7 (   5.000  B) [func=main]   |  | "},
        LineCase{"negative_width", block_b, 16, 8, true, true, -5, ""},
        LineCase{"buffer_of_one", block_b, 1, 8, true, true, 1, ""}),
    [](const testing::TestParamInfo<LineCase> &param_info) {
        // GoogleTest builds the test name from this, so each name must be unique and use only
        // letters, digits and underscores.
        return std::string(param_info.param.name);
    });

// The unit depends on the unrounded size. (1 << 30) - 1 is still below one GB, so it is shown in
// MB, and 1023.999999 then rounds to 1024.000 rather than moving on to 1.000 GB.
TEST(DumpSize, ChoosesTheUnitBeforeRoundingToThreeDecimals) {
    const std::pair<int32_t, const char *> sizes[] = {
        {0, "   0.000  B"},       {1, "   1.000  B"},
        {1023, "1023.000  B"},    {1024, "   1.000 KB"},
        {1536, "   1.500 KB"},    {(1 << 20) - 1, "1023.999 KB"},
        {1 << 20, "   1.000 MB"}, {(1 << 30) - 1, "1024.000 MB"},
        {1 << 30, "   1.000 GB"}, {INT32_MAX, "   2.000 GB"},
        {-1, "  16.000 EB"},      {INT32_MIN, "  16.000 EB"}};
    for (const auto &[size, text] : sizes) {
        QvMemoryEntry e = entry(size, "f", 1, "g", nullptr);
        // No byte columns and a width of 4000, so the size field is never cut off.
        Formatted out = format(e, 4096, 0, false, false, 4000);
        EXPECT_EQ(out.line.substr(0, out.line.find(')') + 1), std::string("f:1 (") + text + ")")
            << size;
    }
}

// The two numbers are compared as given, before negatives are treated as zero: width -7 is above
// buffer size -8 and is refused, while width -1 with a buffer of 0 is accepted.
TEST(DumpRefusal, WidthAboveTheBufferWritesNothing) {
    const std::pair<int32_t, int32_t> cases[] = {{20, 21}, {0, 1}, {-8, 0}, {-8, -7}};
    for (const auto &[buffer_size, width] : cases) {
        Formatted out = format(block_b, buffer_size, 8, true, true, width);
        EXPECT_FALSE(out.result) << buffer_size << " " << width;
        EXPECT_TRUE(out.untouched);
        EXPECT_TRUE(out.guard_intact);
    }
    Formatted empty = format(block_b, 0, 8, true, true, -1);
    EXPECT_TRUE(empty.result) << "a buffer of no bytes is left alone, not refused";
    EXPECT_TRUE(empty.guard_intact);
}

// Crosses buffer sizes, widths and byte counts around the points where the layout changes. 1000
// columns is far more than the 40 bytes block A records; in both forms they take 3000 + 3 + 1000 +
// 3 = 4006 characters, which still fits the 4095 available at the largest width.
TEST(DumpBounds, EveryLineIsExactlyTheLineWideAndTheGuardStaysIntact) {
    const int32_t sizes[] = {1, 2, 3, 31, 32, 33, 64, 100, 4096};
    const int32_t widths[] = {0, 1, 2, 20, 31, 38, 39, 64, 99, 100, 4096};
    const int32_t bytes_cases[] = {0, 1, 8, 40, 1000};
    for (int32_t buffer_size : sizes) {
        for (int32_t width : widths) {
            // Such pairs are refused, which DumpRefusal covers.
            if (width > buffer_size) {
                continue;
            }
            for (int32_t bytes : bytes_cases) {
                for (int mode = 0; mode < 4; ++mode) {
                    // Bit 0 of mode turns on hex and bit 1 turns on ASCII, so 0 to 3 gives the
                    // four combinations.
                    Formatted out = format(block_a, buffer_size, bytes, mode & 1, mode & 2, width);
                    ASSERT_TRUE(out.result);
                    ASSERT_TRUE(out.guard_intact);
                    ASSERT_EQ(out.line.size(),
                              static_cast<size_t>(std::min(width, buffer_size - 1)))
                        << buffer_size << " " << width << " " << bytes << " " << mode;
                }
            }
        }
    }
}

using Walks = qv::test::ManagerTest;

// Block i has i + 1 bytes and records i as its line number, so the blocks can be told apart in a
// dump. The fill gives the bytes a known value before anything reads them. The caller must free
// the blocks.
std::vector<void *> make_blocks(QvMemoryManager *mm, int n) {
    std::vector<void *> blocks;
    for (int i = 0; i < n; ++i) {
        size_t size = static_cast<size_t>(i + 1);
        blocks.push_back(mm->malloc(size, "w.c", "make", i));
        std::memset(blocks.back(), '.', size);
    }
    return blocks;
}

// Visits only the blocks this test made, so tests leave each other's blocks alone.
struct Visits {
    std::vector<const QvMemoryEntry *> mine;
    std::vector<const QvMemoryEntry *> seen;
    int stop_after = -1;
};

// Declines once the number of entries seen reaches stop_after. The count is at least 1 by then, so
// the default of -1 never matches and the walk runs to the end.
bool record_visit(const QvMemoryEntry *entry, void *user_data) {
    auto *visits = static_cast<Visits *>(user_data);
    visits->seen.push_back(entry);
    return static_cast<int>(visits->seen.size()) != visits->stop_after;
}

TEST_F(Walks, EntriesVisitsInRegistryOrderUntilTheVisitorDeclines) {
    std::vector<void *> blocks = make_blocks(mm, 3);
    Visits all;
    EXPECT_TRUE(mm->entries(record_visit, &all));
    // Only the last three entries are compared, because blocks made earlier by others come before
    // them; new blocks join at the end of the registry.
    std::vector<const QvMemoryEntry *> tail(all.seen.end() - 3, all.seen.end());
    EXPECT_EQ(tail, (std::vector<const QvMemoryEntry *>{header_of(blocks[0]), header_of(blocks[1]),
                                                        header_of(blocks[2])}));
    Visits first_only;
    first_only.stop_after = 1;
    // A visitor that declines ends the walk early, but the call still reports success.
    EXPECT_TRUE(mm->entries(record_visit, &first_only));
    EXPECT_EQ(first_only.seen.size(), 1u);
    for (void *block : blocks) {
        mm->free(block);
    }
}

struct Selection {
    std::vector<const QvMemoryEntry *> chosen;
    int asked = 0;
};

// Compares addresses only and counts each question, so the test can tell how many entries the walk
// offered.
bool select_chosen(const QvMemoryEntry *entry, void *user_data) {
    auto *selection = static_cast<Selection *>(user_data);
    ++selection->asked;
    return std::find(selection->chosen.begin(), selection->chosen.end(), entry) !=
           selection->chosen.end();
}

// freeif must read each successor before it releases the current block. A walk that read it from
// the block just released still passes here in the default build, where freed memory keeps its
// old bytes for a while: the AddressSanitizer run (build/asan) and the memcheck run of
// qv_unit_tests in CI are the ones that catch that use after free, so this test stays in both.
TEST_F(Walks, FreeifReleasesTheSelectedBlocksInRegistryOrder) {
    // Covers releasing nothing, the first, a middle and the last of the new blocks, and then three
    // neighbours in a row.
    const std::vector<std::vector<int>> selections = {{}, {0}, {1}, {2}, {0, 1, 2}};
    for (const std::vector<int> &chosen : selections) {
        std::vector<void *> blocks = make_blocks(mm, 3);
        Selection selection;
        for (int i : chosen) {
            selection.chosen.push_back(header_of(blocks[static_cast<size_t>(i)]));
        }
        // Cleared after the allocations, so the recorder holds only what freeif causes.
        recorder.clear();
        size_t live = qv::test::registry().size();
        EXPECT_TRUE(mm->freeif(select_chosen, &selection));
        // Each live block is asked about once, including those this test didn't make and those not
        // selected.
        EXPECT_EQ(selection.asked, static_cast<int>(live));
        std::vector<const QvMemoryEntry *> freed;
        for (const auto &call : recorder.calls()) {
            EXPECT_EQ(call.kind, Heard::free);
            freed.push_back(call.address);
        }
        // Both lists hold plain addresses, so they can be compared although the blocks are already
        // gone. Equal lists also prove the order of release.
        EXPECT_EQ(freed, selection.chosen);
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (std::find(chosen.begin(), chosen.end(), static_cast<int>(i)) == chosen.end()) {
                mm->free(blocks[i]);
            }
        }
        EXPECT_TRUE(new_blocks().empty());
    }
}

TEST_F(Walks, FreeifReleasesThroughTheFreeSlot) {
    // These are static because a lambda converts to a plain function pointer only when it captures
    // nothing. They are assigned again below, since their initialisers run just once per process.
    static int reached = 0;
    static void (*default_free)(void *) = nullptr;
    // Must be saved before the slot is replaced; read afterwards, it would hold the lambda, which
    // would then call itself without end.
    default_free = mm->free;
    reached = 0;
    mm->free = [](void *block) {
        ++reached;
        default_free(block);
    };
    std::vector<void *> blocks = make_blocks(mm, 2);
    Selection selection{{header_of(blocks[0]), header_of(blocks[1])}, 0};
    EXPECT_TRUE(mm->freeif(select_chosen, &selection));
    EXPECT_EQ(reached, 2);
    EXPECT_TRUE(new_blocks().empty());
}

// Allocates one more block for each of the first blocks it is shown; the walk reaches them.
struct Growing {
    std::vector<void *> made;
    int visited = 0;
};

bool allocate_while_walking(const QvMemoryEntry *, void *user_data) {
    auto *growing = static_cast<Growing *>(user_data);
    ++growing->visited;
    // The limit is what ends the walk: new blocks join at the end and are visited in turn, so
    // allocating on each visit would never finish. Starting with one live block, visits 1 to 3
    // allocate and visit 4 is the last, giving 4 = 1 + 3.
    if (growing->made.size() < 3) {
        growing->made.push_back(qv_memory_manager->malloc(1, "w.c", "walk", 1));
    }
    return true;
}

TEST_F(Walks, BlocksLinkedDuringAWalkAreReachedByIt) {
    Growing growing;
    size_t before = qv::test::registry().size();
    EXPECT_TRUE(mm->entries(allocate_while_walking, &growing));
    EXPECT_EQ(growing.visited, static_cast<int>(before + growing.made.size()));
    for (void *block : growing.made) {
        mm->free(block);
    }
}

// Shared at namespace scope because the line callbacks receive no user data pointer. Tests must
// clear it before each dump.
std::vector<std::string> dumped;
bool collect_line(const char *line) {
    dumped.emplace_back(line);
    return true;
}
// Returning false asks the dump to stop after this line.
bool take_one_line(const char *line) {
    dumped.emplace_back(line);
    return false;
}

TEST_F(Walks, DumpFormatsEveryBlockInTheManagersBuffer) {
    std::vector<void *> blocks = make_blocks(mm, 2);
    std::memcpy(blocks[1], "AB", 2);
    dumped.clear();
    mm->dump(collect_line, 2, true, true, 60);
    ASSERT_GE(dumped.size(), 2u);
    // The two byte columns take 3 + 6 + 3 + 2 = 14 of the 60 characters, leaving 46 for text. The
    // text itself is 31 long, hence 15 spaces of padding.
    EXPECT_EQ(dumped.back(),
              "w.c:1 (   2.000  B) [func=make]" + std::string(15, ' ') + " | 41 42  | AB");
    for (const std::string &line : dumped) {
        EXPECT_EQ(line.size(), 60u);
    }

    dumped.clear();
    // The widest accepted line: 4096 gives 4095 characters plus the terminator. One more, tried
    // next, is refused and the callback is never called.
    mm->dump(collect_line, 0, false, false, 4096);
    EXPECT_EQ(dumped.back().size(), 4095u);

    dumped.clear();
    mm->dump(collect_line, 0, false, false, 4097);
    EXPECT_TRUE(dumped.empty());

    dumped.clear();
    mm->dump(take_one_line, 0, false, false, 10);
    EXPECT_EQ(dumped.size(), 1u);
    for (void *block : blocks) {
        mm->free(block);
    }
}

TEST_F(Walks, NothingIsWalkedWhenTheLockCannotBeTaken) {
    std::vector<void *> blocks = make_blocks(mm, 1);
    Visits visits;
    Selection selection{{header_of(blocks[0])}, 0};
    dumped.clear();
    {
        // The injected lock failure is confined to this block, so the final free runs after the
        // scope has ended.
        FaultScope faults;
        faults.fail_mtx_lock();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(mm->entries(record_visit, &visits));
        EXPECT_FALSE(mm->freeif(select_chosen, &selection));
        // dump gives no result to check here, so the empty list below is the evidence that it
        // printed nothing.
        mm->dump(collect_line, 0, false, false, 10);
        testing::internal::GetCapturedStderr();
    }
    EXPECT_TRUE(visits.seen.empty());
    EXPECT_EQ(selection.asked, 0);
    EXPECT_TRUE(dumped.empty());
    // The block was selected for release, yet it must still be live, because freeif stopped before
    // asking about it.
    EXPECT_EQ(new_blocks().size(), 1u);
    mm->free(blocks[0]);
}

} // namespace
