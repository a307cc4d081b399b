/* A stand-in for Lua 5.5's lua.h, as much of it as qv's Lua hook uses: the version number, the
 * type tags the allocator reads, lua_Alloc, and lua_newstate with 5.5's third argument, a seed.
 * Lua 5.5 is not packaged here; the hook must compile and work against its interface all the
 * same. Its lua_newstate is defined by the test program that includes this. */
#ifndef QV_TEST_LUA55_LUA_H
#define QV_TEST_LUA55_LUA_H

#include <stddef.h>

#define LUA_VERSION_NUM 505

#define LUA_TSTRING 4
#define LUA_TTABLE 5
#define LUA_TFUNCTION 6
#define LUA_TUSERDATA 7
#define LUA_TTHREAD 8

typedef struct lua_State lua_State;
typedef void *(*lua_Alloc)(void *ud, void *ptr, size_t osize, size_t nsize);

lua_State *lua_newstate(lua_Alloc f, void *ud, unsigned int seed);

#endif
