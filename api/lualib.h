/* Quelorá — openers of the standard libraries. */
#ifndef QUELORA_LUALIB_H
#define QUELORA_LUALIB_H

#include "lua.h"

LUAMOD_API int (luaopen_base)(lua_State *L);
LUAMOD_API int (luaopen_coroutine)(lua_State *L);
LUAMOD_API int (luaopen_table)(lua_State *L);
LUAMOD_API int (luaopen_io)(lua_State *L);
LUAMOD_API int (luaopen_os)(lua_State *L);
LUAMOD_API int (luaopen_string)(lua_State *L);
LUAMOD_API int (luaopen_utf8)(lua_State *L);
LUAMOD_API int (luaopen_math)(lua_State *L);
LUAMOD_API int (luaopen_debug)(lua_State *L);
LUAMOD_API int (luaopen_package)(lua_State *L);
LUAMOD_API int (luaopen_json)(lua_State *L);
LUAMOD_API int (luaopen_json_safe)(lua_State *L);

/* opens every standard library built into the core, in their fixed order */
LUALIB_API void (luaL_openlibs)(lua_State *L);

#endif
