// Placeholder bodies for the string extensions while they are written: each
// raises, so nothing can mistake them for the real members.
#include "lib/strext.h"

#include "api/lauxlib.h"

namespace {
int pending(lua_State* L) { return luaL_error(L, "função ainda não disponível"); }
}  // namespace

int str_apare(lua_State* L) { return pending(L); }
int str_junte(lua_State* L) { return pending(L); }
int str_hex(lua_State* L) { return pending(L); }
int str_decHex(lua_State* L) { return pending(L); }
int str_base64(lua_State* L) { return pending(L); }
int str_decBase64(lua_State* L) { return pending(L); }
int str_compacte(lua_State* L) { return pending(L); }
int str_descompacte(lua_State* L) { return pending(L); }
int str_crc32(lua_State* L) { return pending(L); }
int str_gabarito(lua_State* L) { return pending(L); }
