/* Lua's allocations tracked by qv: an allocator for lua_newstate (or lua_setallocf).
 * Library: lua.h, pkg-config lua5.4, package liblua5.4-dev.
 *
 *     #include <lua.h>
 *     #include <qv/hooks/lua.h>
 *     lua_State *L = qv_lua_newstate();  // or lua_setallocf(L, qv_lua_alloc, NULL)
 *
 * qv_lua_newstate is lua_newstate with qv's allocator, for Lua 5.4 and 5.5 alike (5.5 takes a
 * seed for its string hashes as a third argument; the hook makes one as luaL_newstate does, from
 * an address and the time, so that hashes differ between runs).
 *
 * Header-only: qv gains no link dependency on Lua. Every block is recorded at this header's call
 * site; the func of a block that Lua makes for a new object names the object's type ("lua table",
 * "lua string", "lua function", "lua userdata", "lua thread"), that of any other block is "lua".
 * A state is used by one thread at a time, as Lua requires; any number of states may share qv.
 *
 * Where Lua's allocator contract and qv's differ, qv_lua_alloc follows Lua's:
 * - nsize 0 frees and answers NULL, where qv's realloc would keep an empty block.
 * - Lua assumes that a block never fails to shrink; when qv cannot resize one (a lock that cannot
 *   be taken, an injected failure), the old block, which is large enough, is answered instead.
 * - osize is Lua's idea of a block's size; qv keeps its own, so osize is only read for the type.
 * - A state made by luaL_newstate and switched over with lua_setallocf holds blocks of the
 *   platform's allocator: qv's free hands them back and qv's realloc adopts them, so the switch
 *   is safe. Switching a state back to the platform's allocator is not: it aborts on qv's blocks.
 */
#ifndef QV_HOOKS_LUA_H
#define QV_HOOKS_LUA_H

/* The file every block of this hook records: the path a program includes, wherever the
 * headers are installed. */
#define QV_HOOKS_LUA_FILE "qv/hooks/lua.h"

#ifndef LUA_VERSION_NUM
#error "include <lua.h> before <qv/hooks/lua.h>"
#endif

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "../qv_memory.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a new block is for: Lua tells an object's type in osize when ptr is NULL. */
static inline const char *qv_lua_block_kind(const void *ptr, size_t osize) {
    if (ptr != NULL) {
        return "lua";
    }
    switch (osize) {
    case LUA_TSTRING:
        return "lua string";
    case LUA_TTABLE:
        return "lua table";
    case LUA_TFUNCTION:
        return "lua function";
    case LUA_TUSERDATA:
        return "lua userdata";
    case LUA_TTHREAD:
        return "lua thread";
    default:
        return "lua";
    }
}

/* A lua_Alloc: NULL only when a block cannot be made or grown; ud is not used. */
static inline void *qv_lua_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    void *block;
    (void)ud;
    if (nsize == 0) {
        (qv_memory_manager->free)(ptr);
        return NULL;
    }
    block = (qv_memory_manager->realloc)(ptr, nsize, QV_HOOKS_LUA_FILE,
                                         qv_lua_block_kind(ptr, osize), __LINE__);
    if (block == NULL && ptr != NULL && nsize <= osize) {
        return ptr;
    }
    return block;
}

/* A new state whose every block is tracked; NULL when its first blocks cannot be made. */
static inline lua_State *qv_lua_newstate(void) {
#if LUA_VERSION_NUM >= 505
    /* Any value is a valid seed: it only varies the strings' hashes from run to run. */
    uintptr_t seed = (uintptr_t)&seed ^ (uintptr_t)time(NULL);
    return lua_newstate(qv_lua_alloc, NULL, (unsigned int)(seed ^ (seed >> 16 >> 16)));
#else
    return lua_newstate(qv_lua_alloc, NULL);
#endif
}

#ifdef __cplusplus
}
#endif

#endif
