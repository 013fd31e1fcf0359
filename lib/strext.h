// The members of the string table that are not classic string functions
// (codecs, compression, trimming, joining) and the template function that
// template literals call. Registered by the string library's opener, which
// owns the table's order; implemented in lib/strext.cpp.
#pragma once

#include "api/lua.h"

int str_apare(lua_State* L);
int str_junte(lua_State* L);
int str_hex(lua_State* L);
int str_decHex(lua_State* L);
int str_base64(lua_State* L);
int str_decBase64(lua_State* L);
int str_compacte(lua_State* L);
int str_descompacte(lua_State* L);
int str_crc32(lua_State* L);

// The global `__gabarito`.
int str_gabarito(lua_State* L);
