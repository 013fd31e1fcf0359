// Opens the standard libraries in their fixed order, each also stored as a
// global of the same name.
#include "api/lauxlib.h"
#include "api/lualib.h"

namespace {
const luaL_Reg loadedlibs[] = {
    {"_G", luaopen_base},
    {"módulo", luaopen_package},
    {"json", luaopen_json},
    {nullptr, nullptr}};
}

void luaL_openlibs(lua_State* L) {
  for (const luaL_Reg* lib = loadedlibs; lib->func; lib++) {
    luaL_requiref(L, lib->name, lib->func, 1);
    lua_pop(L, 1);
  }
}
