// The members of the string table that live outside lib/string.cpp: the
// pattern functions (lib/pattern.cpp), formate (lib/format.cpp) and the
// binary packing functions (lib/pack.cpp). The opener in lib/string.cpp owns
// the table and its order; these are only the native functions it registers.
#pragma once

#include <cstddef>

#include "api/lua.h"

// Pattern matching: string.find, string.match, string.gmatch, string.gsub.
int str_procure(lua_State* L);
int str_separe(lua_State* L);
int str_capture(lua_State* L);
int str_troque(lua_State* L);

// string.format.
int str_formate(lua_State* L);

// string.pack, string.unpack, string.packsize.
int str_empacote(lua_State* L);
int str_desempacote(lua_State* L);
int str_porte(lua_State* L);

// Pushes the number of grapheme clusters of s, or raises the invalid-UTF-8
// message with the position of the first bad byte: the rule of `tamanho`, for
// both the string table's and the base library's.
int str_pushgraphemes(lua_State* L, const char* s, size_t len);

// Turns a position argument into a non-negative one against a string of `len`
// bytes: negative positions count from the end (-1 is the last byte); a
// negative position before the start becomes 0.
inline lua_Integer str_posrelat(lua_Integer pos, size_t len) {
  if (pos >= 0) return pos;
  if (0u - static_cast<size_t>(pos) > len) return 0;
  return static_cast<lua_Integer>(len) + pos + 1;
}

// Longest string any member of the library builds or counts: results, byte
// slices and packed sizes are refused beyond it.
constexpr size_t kStrMaxSize = 2147483647;
