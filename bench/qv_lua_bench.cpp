// A real program's allocations: Lua 5.4 running a script that builds and drops tables, strings
// and closures, once on the platform's allocator (luaL_newstate) and once with every allocation
// tracked through qv's Lua hook. Both run in this process, side by side.
#include <benchmark/benchmark.h>

#include <cstdlib>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "hooks/lua.h"

namespace {

// Allocation-heavy on purpose: short-lived tables of mixed shapes, string building, closures.
constexpr const char *kScript = R"(
local total = 0
for round = 1, 20 do
  local rows = {}
  for i = 1, 2000 do
    local row = { id = i, name = "row" .. i, tags = { "a" .. (i % 7), "b" .. (i % 11) } }
    row.describe = function() return row.name .. ":" .. #row.tags end
    rows[#rows + 1] = row
  end
  local parts = {}
  for i = 1, #rows, 3 do
    parts[#parts + 1] = rows[i].describe()
  end
  total = total + #table.concat(parts, ",")
end
return total
)";

void RunScript(benchmark::State &state, bool tracked) {
    for (auto _ : state) {
        lua_State *lua = tracked ? lua_newstate(qv_lua_alloc, nullptr) : luaL_newstate();
        if (lua == nullptr) {
            state.SkipWithError("no Lua state");
            return;
        }
        luaL_openlibs(lua);
        if (luaL_dostring(lua, kScript) != LUA_OK) {
            state.SkipWithError(lua_tostring(lua, -1));
            lua_close(lua);
            return;
        }
        benchmark::DoNotOptimize(lua_tointeger(lua, -1));
        lua_close(lua);
    }
}

BENCHMARK_CAPTURE(RunScript, platform, false)
    ->Name("lua_script/platform")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(RunScript, tracked, true)
    ->Name("lua_script/tracked")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
