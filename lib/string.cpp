// String library: the table `colar`, also the `__índice` of every string.
//
// Strings are byte sequences: every position and length here counts bytes,
// except `tamanho`, which counts the grapheme clusters of UTF-8 text. The
// pattern functions, formate and the packing functions live in their own
// files (lib/strlib.h); the codecs, compression and the template function in
// lib/strext.h.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
#include "frontend/unicode.h"
#include "lib/strext.h"
#include "lib/strlib.h"

int str_pushgraphemes(lua_State* L, const char* s, size_t len) {
  uint64_t count = 0, errpos = 0;
  if (!luaU_graphemes(s, len, &count, &errpos))
    return luaL_error(L, "colar UTF-8 inválido no taco %d; use octetos para dados binários",
                      static_cast<int>(errpos));
  lua_pushinteger(L, static_cast<lua_Integer>(count));
  return 1;
}

namespace {

int str_tamanho(lua_State* L) {
  size_t l;
  const char* s = luaL_checklstring(L, 1, &l);
  return str_pushgraphemes(L, s, l);
}

int str_corte(lua_State* L) {
  size_t l;
  const char* s = luaL_checklstring(L, 1, &l);
  lua_Integer start = str_posrelat(luaL_checkinteger(L, 2), l);
  lua_Integer end = str_posrelat(luaL_optinteger(L, 3, -1), l);
  if (start < 1) start = 1;
  if (end > static_cast<lua_Integer>(l)) end = static_cast<lua_Integer>(l);
  if (start <= end)
    lua_pushlstring(L, s + start - 1, static_cast<size_t>(end - start) + 1);
  else
    lua_pushliteral(L, "");
  return 1;
}

int str_inverta(lua_State* L) {
  size_t l;
  const char* s = luaL_checklstring(L, 1, &l);
  luaL_Buffer b;
  char* p = luaL_buffinitsize(L, &b, l);
  for (size_t i = 0; i < l; i++) p[i] = s[l - i - 1];
  luaL_pushresultsize(&b, l);
  return 1;
}

// Byte-wise case mapping through the C library (ASCII only in the "C" locale,
// so multi-byte characters pass unchanged).
template <int (*Map)(int)>
int str_mapcase(lua_State* L) {
  size_t l;
  const char* s = luaL_checklstring(L, 1, &l);
  luaL_Buffer b;
  char* p = luaL_buffinitsize(L, &b, l);
  for (size_t i = 0; i < l; i++) p[i] = static_cast<char>(Map(static_cast<unsigned char>(s[i])));
  luaL_pushresultsize(&b, l);
  return 1;
}

int str_replique(lua_State* L) {
  size_t l, lsep;
  const char* s = luaL_checklstring(L, 1, &l);
  lua_Integer n = luaL_checkinteger(L, 2);
  const char* sep = luaL_optlstring(L, 3, "", &lsep);
  if (n <= 0 || l + lsep == 0) {  // nothing to repeat: no loop over a huge count
    lua_pushliteral(L, "");
    return 1;
  }
  if (l + lsep < l || l + lsep > kStrMaxSize / static_cast<size_t>(n))
    return luaL_error(L, "colar resultante grande demais");
  size_t total = static_cast<size_t>(n) * l + static_cast<size_t>(n - 1) * lsep;
  luaL_Buffer b;
  char* p = luaL_buffinitsize(L, &b, total);
  // Write one unit (s, then sep), then double what is written until full.
  std::memcpy(p, s, l);
  size_t done = l;
  if (n > 1) {
    std::memcpy(p + done, sep, lsep);
    done += lsep;
    size_t unit = l + lsep;
    size_t full = static_cast<size_t>(n) * unit;  // as if the last sep were there too
    size_t have = unit;
    while (have < full - unit) {
      size_t chunk = have <= full - unit - have ? have : full - unit - have;
      std::memcpy(p + have, p, chunk);
      have += chunk;
    }
    std::memcpy(p + have, s, l);  // the last copy without its separator
  }
  luaL_pushresultsize(&b, total);
  return 1;
}

int str_byte(lua_State* L) {
  size_t l;
  const char* s = luaL_checklstring(L, 1, &l);
  lua_Integer posi = str_posrelat(luaL_optinteger(L, 2, 1), l);
  lua_Integer pose = str_posrelat(luaL_optinteger(L, 3, posi), l);
  if (posi < 1) posi = 1;
  if (pose > static_cast<lua_Integer>(l)) pose = static_cast<lua_Integer>(l);
  if (posi > pose) return 0;
  if (pose - posi >= INT_MAX) return luaL_error(L, "corte do colar longo demais");
  int n = static_cast<int>(pose - posi) + 1;
  luaL_checkstack(L, n, "corte do colar longo demais");
  for (int i = 0; i < n; i++) lua_pushinteger(L, static_cast<unsigned char>(s[posi + i - 1]));
  return n;
}

int str_caractere(lua_State* L) {
  int n = lua_gettop(L);
  luaL_Buffer b;
  char* p = luaL_buffinitsize(L, &b, static_cast<size_t>(n));
  for (int i = 1; i <= n; i++) {
    lua_Unsigned c = static_cast<lua_Unsigned>(luaL_checkinteger(L, i));
    luaL_argcheck(L, c <= UCHAR_MAX, i, "valor fora da faixa");
    p[i - 1] = static_cast<char>(static_cast<unsigned char>(c));
  }
  luaL_pushresultsize(&b, static_cast<size_t>(n));
  return 1;
}

int dump_writer(lua_State*, const void* bytes, size_t size, void* ud) {
  luaL_addlstring(static_cast<luaL_Buffer*>(ud), static_cast<const char*>(bytes), size);
  return 0;
}

int str_binario(lua_State* L) {
  int strip = lua_toboolean(L, 2);
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_settop(L, 1);  // the function on top, where the dump takes it from
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  if (lua_dump(L, dump_writer, &b, strip) != 0)
    return luaL_error(L, "não foi possível gerar o binário da função fornecida");
  luaL_pushresult(&b);
  return 1;
}

// The members in their fixed registration order; `byte` and `taco` are the
// same function value.
const luaL_Reg strlib[] = {
    {"apare", str_apare},
    {"junte", str_junte},
    {"hex", str_hex},
    {"decHex", str_decHex},
    {"base64", str_base64},
    {"decBase64", str_decBase64},
    {"compacte", str_compacte},
    {"descompacte", str_descompacte},
    {"crc32", str_crc32},
    {"byte", str_byte},
    {"taco", str_byte},
    {"caractere", str_caractere},
    {"binário", str_binario},
    {"procure", str_procure},
    {"formate", str_formate},
    {"capture", str_capture},
    {"troque", str_troque},
    {"tamanho", str_tamanho},
    {"minúscula", str_mapcase<tolower>},
    {"separe", str_separe},
    {"empacote", str_empacote},
    {"porte", str_porte},
    {"replique", str_replique},
    {"inverta", str_inverta},
    {"corte", str_corte},
    {"desempacote", str_desempacote},
    {"maiúscula", str_mapcase<toupper>},
    {nullptr, nullptr}};

// Room for every member in the table's hash part.
constexpr int kLibFields = 27;
static_assert(sizeof(strlib) / sizeof(strlib[0]) - 1 == kLibFields);

// The metatable shared by all strings: its `__índice` is the library, so a
// string answers method calls such as s:maiúscula().
void createmetatable(lua_State* L) {
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "");  // any string sets the metatable of them all
  lua_pushvalue(L, -2);
  lua_setmetatable(L, -2);
  lua_pop(L, 1);
  lua_pushvalue(L, -2);
  lua_setfield(L, -2, "__índice");
  lua_pop(L, 1);
}

}  // namespace

int luaopen_string(lua_State* L) {
  luaL_checkversion(L);
  lua_createtable(L, 0, kLibFields);
  luaL_setfuncs(L, strlib, 0);
  createmetatable(L);
  lua_pushcfunction(L, str_gabarito);
  lua_setglobal(L, "__gabarito");
  return 1;
}
