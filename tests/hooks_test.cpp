// The allocator hooks under real workloads of their libraries: every block the library makes
// through the hook is tracked, none is live after the library's own shutdown, a result left
// unreleased on purpose is named by the grouped report, and the differences between the
// library's allocator contract and qv's come out as each header says.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <lua.hpp>
#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/manager_fixture.hpp"
#include "hooks/cjson.h"
#include "hooks/libxml2.h"
#include "hooks/lua.h"
#include "hooks/sqlite3.h"
#include "hooks/zlib.h"
#include "qv_memory.h"
#include "qv_memory_debug.h"

namespace {

using qv::test::ManagerTest;

// The live blocks recorded at one hook header, by func.
std::map<std::string, int64_t> blocks_of(const char *file) {
    std::map<std::string, int64_t> found;
    auto *visit = +[](const QvMemoryEntry *entry, void *user_data) {
        auto *walk =
            static_cast<std::pair<const char *, std::map<std::string, int64_t> *> *>(user_data);
        if (entry->file != nullptr && std::strcmp(entry->file, walk->first) == 0) {
            ++(*walk->second)[entry->func != nullptr ? entry->func : "??"];
        }
        return true;
    };
    std::pair<const char *, std::map<std::string, int64_t> *> walk{file, &found};
    EXPECT_TRUE(qv_memory_manager->entries(visit, &walk));
    return found;
}

int64_t count_of(const char *file) {
    int64_t total = 0;
    for (const auto &[func, count] : blocks_of(file)) {
        total += count;
    }
    return total;
}

std::vector<std::string> *report_sink = nullptr;

bool keep_report_line(const char *line) {
    report_sink->push_back(line);
    return true;
}

// The grouped report's lines for the call sites in `file`, the total line left out.
std::vector<std::string> report_lines_of(const char *file) {
    std::vector<std::string> lines;
    report_sink = &lines;
    EXPECT_TRUE(qv_memory_report(keep_report_line, 0));
    report_sink = nullptr;
    std::vector<std::string> of_file;
    const std::string site = std::string(" at ") + file + ":";
    for (const std::string &line : lines) {
        if (line.find(site) != std::string::npos) {
            of_file.push_back(line);
        }
    }
    return of_file;
}

// The report's line for a group of `blocks` live blocks standing at the site of `entry`.
std::string group_line(int64_t bytes, int64_t blocks, const QvMemoryEntry *entry) {
    return std::to_string(bytes) + " bytes in " + std::to_string(blocks) +
           (blocks == 1 ? " block" : " blocks") + " at " + entry->file + ":" +
           std::to_string(entry->line) + " [func=" + entry->func + "]";
}

const QvMemoryEntry *header_of(const void *block) {
    return static_cast<const QvMemoryEntry *>(block) - 1;
}

// The live blocks recorded at `file` with `func`, in registry order.
std::vector<const QvMemoryEntry *> entries_of(const char *file, const char *func) {
    std::vector<const QvMemoryEntry *> found;
    for (QvMemoryEntry *entry : qv::test::registry()) {
        if (entry->file != nullptr && entry->func != nullptr &&
            std::strcmp(entry->file, file) == 0 && std::strcmp(entry->func, func) == 0) {
            found.push_back(entry);
        }
    }
    return found;
}

int64_t live_blocks() {
    QvMemoryStats stats{};
    EXPECT_TRUE(qv_memory_stats(&stats));
    return stats.live_blocks;
}

// ---------------------------------------------------------------------------------------------
// Lua

constexpr char kLuaFile[] = "qv/hooks/lua.h";

// Builds and drops tables, strings and closures for a while, keeps a coroutine alive, and
// answers a checksum of what it built.
constexpr char kLuaScript[] = R"lua(
local kept = {}
local checksum = 0
for round = 1, 40 do
  local items = {}
  for i = 1, 250 do
    local name = string.format("item-%d-%d", round, i)
    items[i] = { id = i, name = name, weight = function() return i * round end }
  end
  for _, item in ipairs(items) do
    checksum = checksum + item.weight() + #item.name
  end
  kept[round % 4] = table.concat({ tostring(checksum), "of", tostring(#items) }, " ")
  items = nil
  collectgarbage()
end
counter = coroutine.wrap(function() local n = 0 while true do n = n + 1 coroutine.yield(n) end end)
counter()
return checksum
)lua";

// The checksum as the script computes it.
int64_t lua_checksum() {
    int64_t checksum = 0;
    for (int64_t round = 1; round <= 40; ++round) {
        for (int64_t i = 1; i <= 250; ++i) {
            checksum +=
                i * round + static_cast<int64_t>(
                                ("item-" + std::to_string(round) + "-" + std::to_string(i)).size());
        }
    }
    return checksum;
}

using LuaHook = ManagerTest;

TEST_F(LuaHook, ScriptOfTablesStringsAndClosuresLeavesNothingAfterClose) {
    lua_State *lua = qv_lua_newstate();
    ASSERT_NE(lua, nullptr);
    luaL_openlibs(lua);
    ASSERT_EQ(luaL_dostring(lua, kLuaScript), LUA_OK) << lua_tostring(lua, -1);
    EXPECT_EQ(lua_tointeger(lua, -1), lua_checksum());

    // Each new object's block names its type; the rest is Lua's other memory.
    std::map<std::string, int64_t> kinds = blocks_of(kLuaFile);
    EXPECT_GT(kinds["lua table"], 0);
    EXPECT_GT(kinds["lua string"], 0);
    EXPECT_GT(kinds["lua function"], 0);
    EXPECT_GT(kinds["lua userdata"], 0); // the io library's standard files
    EXPECT_EQ(kinds["lua thread"], 2);   // the main thread and the coroutine
    EXPECT_GT(kinds["lua"], 0);
    EXPECT_EQ(kinds.size(), 6u);

    lua_close(lua);
    EXPECT_EQ(count_of(kLuaFile), 0);

    // A state left open on purpose: its main thread is named in the report.
    lua_State *kept = lua_newstate(qv_lua_alloc, nullptr);
    ASSERT_NE(kept, nullptr);
    std::vector<const QvMemoryEntry *> threads = entries_of(kLuaFile, "lua thread");
    ASSERT_EQ(threads.size(), 1u);
    std::vector<std::string> lines = report_lines_of(kLuaFile);
    EXPECT_NE(std::find(lines.begin(), lines.end(), group_line(threads[0]->size, 1, threads[0])),
              lines.end());
    lua_close(kept);
    EXPECT_EQ(count_of(kLuaFile), 0);
}

TEST_F(LuaHook, PlatformBlocksOfAStateSwitchedToQvAreReleased) {
    lua_State *lua = luaL_newstate();
    ASSERT_NE(lua, nullptr);
    luaL_openlibs(lua);
    ASSERT_EQ(luaL_dostring(lua, "names = {} for i = 1, 500 do names[i] = 'n' .. i end"), LUA_OK);
    EXPECT_EQ(count_of(kLuaFile), 0);

    // From here on Lua frees and grows the platform's blocks through qv.
    lua_setallocf(lua, qv_lua_alloc, nullptr);
    ASSERT_EQ(luaL_dostring(lua, kLuaScript), LUA_OK) << lua_tostring(lua, -1);
    ASSERT_EQ(luaL_dostring(lua, "names = nil collectgarbage() return 1"), LUA_OK);
    EXPECT_GT(count_of(kLuaFile), 0);
    lua_close(lua);
    EXPECT_EQ(count_of(kLuaFile), 0);
}

TEST_F(LuaHook, AFailedShrinkKeepsTheOldBlockAndAFailedGrowthAnswersNull) {
    void *block = qv_lua_alloc(nullptr, nullptr, LUA_TTABLE, 64);
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(header_of(block)->func, "lua table");
    qv_memory_fail(0, -1);
    EXPECT_EQ(qv_lua_alloc(nullptr, block, 64, 16), block);
    EXPECT_EQ(qv_lua_alloc(nullptr, block, 64, 128), nullptr);
    qv_memory_fail(0, 0);
    EXPECT_EQ(qv_memory_size(block), 64);
    void *grown = qv_lua_alloc(nullptr, block, 64, 128);
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(header_of(grown)->func, "lua");
    EXPECT_EQ(qv_lua_alloc(nullptr, grown, 128, 0), nullptr);
}

// ---------------------------------------------------------------------------------------------
// SQLite

constexpr char kSqliteFile[] = "qv/hooks/sqlite3.h";

// SQLite shut down with qv's allocator installed; the allocator it had before is put back when
// the test ends, SQLite shut down again.
class Sqlite3Hook : public ManagerTest {
  protected:
    void SetUp() override {
        ManagerTest::SetUp();
        ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
        ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_GETMALLOC, &before_), SQLITE_OK);
    }
    void TearDown() override {
        EXPECT_EQ(sqlite3_shutdown(), SQLITE_OK);
        EXPECT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &before_), SQLITE_OK);
        ManagerTest::TearDown();
    }

    static void exec(sqlite3 *db, const char *sql) {
        char *error = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << error;
    }

    sqlite3_mem_methods before_{};
};

TEST_F(Sqlite3Hook, TenThousandRowsLeaveNothingAfterShutdown) {
    ASSERT_EQ(qv_sqlite3_install(), SQLITE_OK);
    EXPECT_EQ(qv_sqlite3_install(), SQLITE_OK) << "installing twice changes nothing";
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    exec(db, "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, weight REAL)");
    exec(db, "BEGIN");
    sqlite3_stmt *insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO items(name, weight) VALUES(?1, ?2)", -1, &insert,
                                 nullptr),
              SQLITE_OK);
    for (int row = 0; row < 10000; ++row) {
        std::string name = "item-" + std::to_string(row);
        sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(insert, 2, row * 0.5);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec(db, "COMMIT");
    exec(db, "CREATE INDEX items_by_name ON items(name)");

    // A range over the index: every name that begins with "item-5" (5, 50-59, 500-599 and
    // 5000-5999), and one exact name.
    int expected_count = 0;
    double expected_sum = 0;
    for (int row = 0; row < 10000; ++row) {
        if (std::to_string(row).front() == '5') {
            ++expected_count;
            expected_sum += row * 0.5;
        }
    }
    sqlite3_stmt *query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT count(*), sum(weight) FROM items "
                                 "WHERE name >= 'item-5' AND name < 'item-6'",
                                 -1, &query, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(query, 0), expected_count);
    EXPECT_DOUBLE_EQ(sqlite3_column_double(query, 1), expected_sum);
    sqlite3_finalize(query);
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT weight FROM items WHERE name = 'item-4242'", -1,
                                 &query, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    EXPECT_DOUBLE_EQ(sqlite3_column_double(query, 0), 2121.0);
    sqlite3_finalize(query);
    EXPECT_GT(count_of(kSqliteFile), 0);
    // SQLite's size queries are answered from the tracked header.
    char *kept = sqlite3_mprintf("%d rows in %s", 10000, "items");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(sqlite3_msize(kept), static_cast<sqlite3_uint64>(qv_memory_size(kept)));
    exec(db, "DROP TABLE items");
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);

    // Only the text kept on purpose is left, and the report names it.
    EXPECT_EQ(count_of(kSqliteFile), 1);
    EXPECT_EQ(report_lines_of(kSqliteFile),
              std::vector<std::string>{group_line(qv_memory_size(kept), 1, header_of(kept))});
    sqlite3_free(kept);
    EXPECT_EQ(count_of(kSqliteFile), 0);
}

TEST_F(Sqlite3Hook, BlocksFromBeforeTheInstallGoBackToTheirAllocator) {
    // SQLite's own allocator puts a size in front of its blocks: they are not the platform's.
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
    char *released = sqlite3_mprintf("made before %d", 1);
    char *resized = sqlite3_mprintf("made before %d", 2);
    ASSERT_TRUE(released != nullptr && resized != nullptr);
    const sqlite3_uint64 released_size = sqlite3_msize(released);
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);

    ASSERT_EQ(qv_sqlite3_install(), SQLITE_OK);
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
    EXPECT_EQ(qv_memory_size(released), -1);
    EXPECT_EQ(sqlite3_msize(released), released_size);
    sqlite3_free(released);

    char *moved = static_cast<char *>(sqlite3_realloc(resized, 4000));
    ASSERT_NE(moved, nullptr);
    EXPECT_STREQ(moved, "made before 2");
    EXPECT_EQ(qv_memory_size(moved), 4000);
    EXPECT_STREQ(header_of(moved)->func, "qv_sqlite3_realloc");
    sqlite3_free(moved);
    EXPECT_EQ(count_of(kSqliteFile), 0);
}

// ---------------------------------------------------------------------------------------------
// zlib

constexpr char kZlibFile[] = "qv/hooks/zlib.h";

// One mebibyte of text-like bytes: words from a small vocabulary in a pseudo-random order.
std::vector<unsigned char> mebibyte_of_text() {
    static const char *const words[] = {"allocation ", "block ", "header ", "registry ",
                                        "listener ",   "mutex ", "guard ",  "\n"};
    std::vector<unsigned char> data;
    data.reserve(1 << 20);
    uint32_t state = 12345;
    while (data.size() < (1u << 20)) {
        state = state * 1103515245u + 12345u;
        const char *word = words[(state >> 16) % 8];
        data.insert(data.end(), word, word + std::strlen(word));
    }
    data.resize(1 << 20);
    return data;
}

std::vector<unsigned char> deflate_all(z_stream *stream, const std::vector<unsigned char> &data) {
    std::vector<unsigned char> out(deflateBound(stream, static_cast<uLong>(data.size())));
    stream->next_in = const_cast<unsigned char *>(data.data());
    stream->avail_in = static_cast<uInt>(data.size());
    stream->next_out = out.data();
    stream->avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream->total_out);
    return out;
}

using ZlibHook = ManagerTest;

// zlib's two uInt factors multiply in size_t: a product past 32 bits asks for all of it (and is
// refused as too large to record) rather than wrapping round to a small block.
TEST_F(ZlibHook, ItemsTimesSizeDoesNotWrapRound) {
    EXPECT_EQ(qv_zlib_alloc(Z_NULL, 65536, 65537), nullptr);
    EXPECT_EQ(count_of(kZlibFile), 0);
}

TEST_F(ZlibHook, MebibyteRoundTripLeavesNothingAfterTheStreamsEnd) {
    const std::vector<unsigned char> data = mebibyte_of_text();

    z_stream deflater{};
    qv_zlib_stream(&deflater);
    ASSERT_EQ(deflateInit(&deflater, Z_BEST_COMPRESSION), Z_OK);
    EXPECT_GT(count_of(kZlibFile), 0);
    std::vector<unsigned char> packed = deflate_all(&deflater, data);
    ASSERT_EQ(deflateEnd(&deflater), Z_OK);
    EXPECT_LT(packed.size(), data.size() / 3);

    z_stream inflater{};
    qv_zlib_stream(&inflater);
    ASSERT_EQ(inflateInit(&inflater), Z_OK);
    std::vector<unsigned char> unpacked(data.size());
    inflater.next_in = packed.data();
    inflater.avail_in = static_cast<uInt>(packed.size());
    inflater.next_out = unpacked.data();
    inflater.avail_out = static_cast<uInt>(unpacked.size());
    ASSERT_EQ(inflate(&inflater, Z_FINISH), Z_STREAM_END);
    EXPECT_GT(count_of(kZlibFile), 0); // the window is made on the first inflate
    ASSERT_EQ(inflateEnd(&inflater), Z_OK);
    EXPECT_EQ(unpacked, data);
    EXPECT_EQ(count_of(kZlibFile), 0);

    // A stream never ended, on purpose: all its blocks stand at the one call site of the hook.
    z_stream kept{};
    qv_zlib_stream(&kept);
    ASSERT_EQ(deflateInit(&kept, Z_DEFAULT_COMPRESSION), Z_OK);
    std::vector<const QvMemoryEntry *> blocks = entries_of(kZlibFile, "qv_zlib_alloc");
    ASSERT_GT(blocks.size(), 1u);
    int64_t bytes = 0;
    for (const QvMemoryEntry *entry : blocks) {
        bytes += entry->size;
    }
    EXPECT_EQ(report_lines_of(kZlibFile),
              std::vector<std::string>{
                  group_line(bytes, static_cast<int64_t>(blocks.size()), blocks.front())});
    ASSERT_EQ(deflateEnd(&kept), Z_OK);
    EXPECT_EQ(count_of(kZlibFile), 0);
}

TEST_F(ZlibHook, PlatformBlocksOfAStreamInitialisedBeforeTheHookAreReleased) {
    z_stream stream{};
    ASSERT_EQ(deflateInit(&stream, Z_DEFAULT_COMPRESSION), Z_OK); // the platform's allocator
    qv_zlib_stream(&stream);
    std::vector<unsigned char> packed = deflate_all(&stream, std::vector<unsigned char>(4096, 'q'));
    EXPECT_FALSE(packed.empty());
    EXPECT_EQ(count_of(kZlibFile), 0);
    EXPECT_EQ(deflateEnd(&stream), Z_OK); // its platform blocks go back through qv's free
}

// ---------------------------------------------------------------------------------------------
// cJSON

constexpr char kCjsonFile[] = "qv/hooks/cjson.h";

constexpr char kDocument[] = R"json({
  "name": "warehouse",
  "open": true,
  "shelves": [
    {"id": 1, "items": [{"sku": "a-1", "count": 3}, {"sku": "a-2", "count": 0}]},
    {"id": 2, "items": [{"sku": "b-1", "count": 12}]}
  ],
  "address": {"street": "Quay 4", "city": "Port", "tags": ["north", "dock"]}
})json";

// The process-wide hooks go back to cJSON's own when the test ends.
class CjsonHook : public ManagerTest {
  protected:
    void TearDown() override {
        cJSON_InitHooks(nullptr);
        ManagerTest::TearDown();
    }
};

TEST_F(CjsonHook, ParseEditPrintLeavesNothingAfterDelete) {
    qv_cjson_install();
    cJSON *root = cJSON_Parse(kDocument);
    ASSERT_NE(root, nullptr);
    EXPECT_GT(count_of(kCjsonFile), 20);

    cJSON *shelves = cJSON_GetObjectItemCaseSensitive(root, "shelves");
    cJSON *first_items = cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(shelves, 0), "items");
    cJSON_DeleteItemFromArray(first_items, 1);
    cJSON_ReplaceItemInObjectCaseSensitive(root, "open", cJSON_CreateFalse());
    cJSON *shelf = cJSON_CreateObject();
    cJSON_AddNumberToObject(shelf, "id", 3);
    cJSON_AddItemToObject(shelf, "items", cJSON_CreateArray());
    cJSON_AddItemToArray(shelves, shelf);
    cJSON_AddStringToObject(cJSON_GetObjectItemCaseSensitive(root, "address"), "zip", "0042");

    char *printed = cJSON_PrintUnformatted(root);
    ASSERT_NE(printed, nullptr);
    EXPECT_STREQ(printed, R"({"name":"warehouse","open":false,"shelves":[)"
                          R"({"id":1,"items":[{"sku":"a-1","count":3}]},)"
                          R"({"id":2,"items":[{"sku":"b-1","count":12}]},{"id":3,"items":[]}],)"
                          R"("address":{"street":"Quay 4","city":"Port","tags":["north","dock"],)"
                          R"("zip":"0042"}})");
    cJSON *again = cJSON_Parse(printed);
    EXPECT_TRUE(cJSON_Compare(root, again, true));
    cJSON_free(printed);
    cJSON_Delete(again);

    // A printed text left unreleased on purpose, named by the report.
    char *kept = cJSON_Print(root);
    ASSERT_NE(kept, nullptr);
    cJSON_Delete(root);
    EXPECT_EQ(count_of(kCjsonFile), 1);
    EXPECT_EQ(qv_memory_size(kept), static_cast<int64_t>(std::strlen(kept) + 1));
    EXPECT_EQ(report_lines_of(kCjsonFile),
              std::vector<std::string>{group_line(qv_memory_size(kept), 1, header_of(kept))});
    cJSON_free(kept);
    EXPECT_EQ(count_of(kCjsonFile), 0);
}

TEST_F(CjsonHook, PlatformBlocksOfTreesFromBeforeTheInstallAreReleased) {
    cJSON *tree = cJSON_Parse(kDocument); // the platform's blocks
    ASSERT_NE(tree, nullptr);
    char *text = cJSON_PrintUnformatted(tree);
    ASSERT_NE(text, nullptr);
    const int64_t before = live_blocks();
    qv_cjson_install();
    cJSON_Delete(tree);
    cJSON_free(text);
    EXPECT_EQ(live_blocks(), before);
}

// ---------------------------------------------------------------------------------------------
// libxml2

constexpr char kXmlFile[] = "qv/hooks/libxml2.h";

constexpr char kCatalog[] = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<catalog xmlns:x="urn:example:extra" edition="3">
  <!-- the books in stock -->
  <book id="b1" lang="en"><title>Blocks and Headers</title><price currency="EUR">12.50</price></book>
  <book id="b2" lang="fr"><title>Registres &amp; verrous</title><price currency="EUR">9.00</price>
    <x:note>second printing</x:note></book>
  <book id="b3"><title><![CDATA[Guards <and> fences]]></title><price currency="GBP">20</price></book>
</catalog>
)xml";

struct XmlCounts {
    int elements = 0;
    int attributes = 0;
    std::string titles;
};

// Walks the tree, reading each attribute and each title's text as libxml2 hands them out: in
// blocks of its allocator, released again with xmlFree.
void walk(xmlNode *node, XmlCounts *counts) {
    for (; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) {
            continue;
        }
        ++counts->elements;
        for (xmlAttr *attribute = node->properties; attribute != nullptr;
             attribute = attribute->next) {
            xmlChar *value = xmlGetProp(node, attribute->name);
            EXPECT_NE(value, nullptr);
            ++counts->attributes;
            xmlFree(value);
        }
        if (xmlStrEqual(node->name, BAD_CAST "title")) {
            xmlChar *text = xmlNodeGetContent(node);
            counts->titles += reinterpret_cast<const char *>(text);
            counts->titles += "|";
            xmlFree(text);
        }
        walk(node->children, counts);
    }
}

// libxml2's memory functions go back to the ones it had, once it is cleaned up.
class Libxml2Hook : public ManagerTest {
  protected:
    void SetUp() override {
        ManagerTest::SetUp();
        ASSERT_EQ(xmlMemGet(&free_, &malloc_, &realloc_, &strdup_), 0);
    }
    void TearDown() override {
        xmlCleanupParser();
        EXPECT_EQ(xmlMemSetup(free_, malloc_, realloc_, strdup_), 0);
        ManagerTest::TearDown();
    }

    static xmlDoc *parse() {
        return xmlReadMemory(kCatalog, static_cast<int>(sizeof kCatalog - 1), "catalog.xml",
                             nullptr, XML_PARSE_NONET);
    }

    xmlFreeFunc free_ = nullptr;
    xmlMallocFunc malloc_ = nullptr;
    xmlReallocFunc realloc_ = nullptr;
    xmlStrdupFunc strdup_ = nullptr;
};

TEST_F(Libxml2Hook, ParseAndWalkLeaveNothingAfterCleanup) {
    ASSERT_EQ(qv_xml_install(), 0);
    xmlInitParser();
    xmlDoc *doc = parse();
    ASSERT_NE(doc, nullptr);
    EXPECT_GT(count_of(kXmlFile), 20);
    XmlCounts counts;
    walk(xmlDocGetRootElement(doc), &counts);
    EXPECT_EQ(counts.elements, 11);
    EXPECT_EQ(counts.attributes, 9);
    EXPECT_EQ(counts.titles, "Blocks and Headers|Registres & verrous|Guards <and> fences|");

    // The text of the last price, left unreleased on purpose, named by the report.
    xmlChar *kept =
        xmlNodeGetContent(xmlLastElementChild(xmlLastElementChild(xmlDocGetRootElement(doc))));
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(kept), "20");
    xmlFreeDoc(doc);
    xmlCleanupParser();
    EXPECT_EQ(count_of(kXmlFile), 1);
    EXPECT_EQ(report_lines_of(kXmlFile),
              std::vector<std::string>{group_line(qv_memory_size(kept), 1, header_of(kept))});
    xmlFree(kept);
    EXPECT_EQ(count_of(kXmlFile), 0);
}

TEST_F(Libxml2Hook, PlatformBlocksOfADocumentFromBeforeTheInstallAreReleased) {
    xmlInitParser();
    xmlDoc *before = parse(); // the platform's blocks, and the parser's global state too
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(qv_xml_install(), 0);
    xmlDoc *after = parse();
    ASSERT_NE(after, nullptr);
    EXPECT_GT(count_of(kXmlFile), 20);
    xmlFreeDoc(before);
    xmlFreeDoc(after);
    xmlCleanupParser();
    EXPECT_EQ(count_of(kXmlFile), 0);
}

// ---------------------------------------------------------------------------------------------
// A resize to zero bytes, where each library's contract says something else.

struct ZeroResize {
    const char *hook;
    std::function<void *(void *)> resize_to_zero;
    bool released; // the block is gone afterwards (else it is left as it was)
};

void PrintTo(const ZeroResize &resize, std::ostream *out) {
    *out << resize.hook;
}

class ResizeToZero : public ManagerTest, public ::testing::WithParamInterface<ZeroResize> {};

TEST_P(ResizeToZero, FollowsTheLibrarysContract) {
    void *block = QV_MALLOC(24);
    ASSERT_NE(block, nullptr);
    std::memset(block, 'z', 24);
    const int64_t live = live_blocks();
    EXPECT_EQ(GetParam().resize_to_zero(block), nullptr);
    if (GetParam().released) {
        EXPECT_EQ(live_blocks(), live - 1);
    } else {
        EXPECT_EQ(live_blocks(), live);
        EXPECT_EQ(qv_memory_size(block), 24);
        EXPECT_EQ(static_cast<unsigned char *>(block)[23], 'z');
        QV_FREE(block);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, ResizeToZero,
    ::testing::Values(
        // lua_Alloc: nsize 0 frees.
        ZeroResize{"lua", [](void *block) { return qv_lua_alloc(nullptr, block, 24, 0); }, true},
        // SQLite: xRealloc to 0 must do nothing.
        ZeroResize{"sqlite3", [](void *block) { return qv_sqlite3_realloc(block, 0); }, false},
        // libxml2: as the C library's realloc, which frees at 0.
        ZeroResize{"libxml2", [](void *block) { return qv_xml_realloc(block, 0); }, true}),
    [](const ::testing::TestParamInfo<ZeroResize> &param) {
        return std::string(param.param.hook);
    });

} // namespace
