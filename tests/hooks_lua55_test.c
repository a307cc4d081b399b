/* qv's Lua hook against Lua 5.5's interface (a stand-in lua.h): qv_lua_newstate passes a seed as
 * the third argument, and the state's first block is made through qv, recorded as a Lua thread
 * at the hook's own file. Exits 0 when all holds, 1 with a line on standard error otherwise. */
#include "lua.h"

#include <stdio.h>
#include <string.h>

#include "hooks/lua.h"
#include "qv_memory.h"
#include "qv_memory_debug.h"

static int newstate_calls = 0;

/* As Lua's own: the main thread's block comes first, through the allocator it is handed. */
lua_State *lua_newstate(lua_Alloc f, void *ud, unsigned int seed) {
    (void)seed;
    ++newstate_calls;
    return (lua_State *)f(ud, NULL, LUA_TTHREAD, 200);
}

int main(void) {
    QvMemoryStats before;
    QvMemoryStats after;
    lua_State *state;
    const QvMemoryEntry *entry;
    int failed = 0;
    if (!qv_memory_stats(&before)) {
        return 1;
    }
    state = qv_lua_newstate();
    if (state == NULL || newstate_calls != 1) {
        fprintf(stderr, "qv_lua_newstate did not make a state through lua_newstate\n");
        return 1;
    }
    entry = (const QvMemoryEntry *)(void *)state - 1;
    if (qv_memory_size(state) != 200) {
        fprintf(stderr, "the state's block is not a live block of qv\n");
        failed = 1;
    } else if (strcmp(entry->file, "qv/hooks/lua.h") != 0 ||
               strcmp(entry->func, "lua thread") != 0) {
        fprintf(stderr, "the state's block records %s [func=%s]\n", entry->file, entry->func);
        failed = 1;
    }
    if (qv_lua_alloc(NULL, state, 200, 0) != NULL || !qv_memory_stats(&after) ||
        after.live_blocks != before.live_blocks) {
        fprintf(stderr, "the state's block was not released\n");
        failed = 1;
    }
    return failed;
}
