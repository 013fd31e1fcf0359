/* Native modules for the package tests. MODULE_VARIANT selects the descriptor:
   0 matching, 1 one word different, 2 none at all. */
#include <stdint.h>
#include "lua.h"
#include "lauxlib.h"

#if MODULE_VARIANT == 0
__attribute__((visibility("default"))) const uint32_t quelora_module_abi[10] = {
    0x514C4942u, 10, 3, 8, 8, 8, 3, 2, 8, 1000000};
#elif MODULE_VARIANT == 1
__attribute__((visibility("default"))) const uint32_t quelora_module_abi[10] = {
    0x514C4942u, 10, 2, 8, 8, 8, 3, 2, 8, 1000000};
#endif

static int soma(lua_State *L) {
  lua_pushinteger(L, luaL_checkinteger(L, 1) + luaL_checkinteger(L, 2));
  return 1;
}

__attribute__((visibility("default"))) int MODULE_OPENER(lua_State *L) {
  luaL_checkversion(L);
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, soma);
  lua_setfield(L, -2, "soma");
  lua_pushstring(L, MODULE_LABEL);
  lua_setfield(L, -2, "rótulo");
  return 1;
}

/* The part after the '-' of a hyphenated name. */
__attribute__((visibility("default"))) int luaopen_depois(lua_State *L) {
  lua_pushstring(L, "depois");
  return 1;
}
