// UTF-8 library: the table `utf8`.
//
// Its decoder is the permissive one of the classic library (encoded
// surrogates pass), kept apart from the strict decoder behind the language's
// own string length. Every read is bounded by the string's length, never by
// its terminating zero.
#include <climits>
#include <cstdint>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
#include "core/object.h"
#include "lib/strlib.h"

namespace {

constexpr uint32_t MAXUNICODE = 0x10FFFF;

// Lead byte 00..7F or C2..F4, then any continuation bytes 80..BF.
constexpr char CHARPATTERN[] = "[\0-\x7F\xC2-\xF4][\x80-\xBF]*";

inline bool iscont(const char* s, size_t len, lua_Integer i) {
  return i >= 0 && static_cast<size_t>(i) < len && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}

// Decodes the character at s[0], the string ending at `end`. Returns the
// position after it, or null for an invalid sequence: a stray continuation
// byte, a missing continuation, more than three continuations, a value
// beyond U+10FFFF or an overlong form.
const char* utf8_decode(const char* s, const char* end, uint32_t* val) {
  static const uint32_t limits[] = {0xFF, 0x7F, 0x7FF, 0xFFFF};
  unsigned int c = static_cast<unsigned char>(s[0]);
  uint32_t res = 0;
  if (c < 0x80) {
    res = c;
  } else {
    int count = 0;
    for (; c & 0x40; c <<= 1) {  // each further bit of the lead calls for a continuation
      if (++count > 3 || s + count >= end) return nullptr;
      unsigned int cc = static_cast<unsigned char>(s[count]);
      if ((cc & 0xC0) != 0x80) return nullptr;
      res = (res << 6) | (cc & 0x3F);
    }
    res |= (static_cast<uint32_t>(c & 0x7F) << (count * 5));
    if (res > MAXUNICODE || res <= limits[count]) return nullptr;
    s += count;
  }
  if (val != nullptr) *val = res;
  return s + 1;
}

int utf_posicao(lua_State* L) {
  size_t len;
  const char* s = luaL_checklstring(L, 1, &len);
  lua_Integer n = luaL_checkinteger(L, 2);
  lua_Integer posi = n >= 0 ? 1 : static_cast<lua_Integer>(len) + 1;
  posi = str_posrelat(luaL_optinteger(L, 3, posi), len);
  luaL_argcheck(L, 1 <= posi && --posi <= static_cast<lua_Integer>(len), 3, "posição fora do intervalo");
  if (n == 0) {  // back to the start of the character holding byte posi
    while (posi > 0 && iscont(s, len, posi)) posi--;
  } else {
    if (iscont(s, len, posi)) return luaL_error(L, "a posição inicial contém um byte de continuação");
    if (n < 0) {
      while (n < 0 && posi > 0) {  // back to the start of the previous character
        do {
          posi--;
        } while (posi > 0 && iscont(s, len, posi));
        n++;
      }
    } else {
      n--;  // the first character is the one at posi
      while (n > 0 && posi < static_cast<lua_Integer>(len)) {
        do {
          posi++;
        } while (iscont(s, len, posi));
        n--;
      }
    }
  }
  if (n == 0)
    lua_pushinteger(L, posi + 1);
  else
    lua_pushnil(L);  // no such character
  return 1;
}

int utf_codigo(lua_State* L) {
  size_t len;
  const char* s = luaL_checklstring(L, 1, &len);
  lua_Integer posi = str_posrelat(luaL_optinteger(L, 2, 1), len);
  lua_Integer pose = str_posrelat(luaL_optinteger(L, 3, posi), len);
  luaL_argcheck(L, posi >= 1, 2, "fora do intervalo");
  luaL_argcheck(L, pose <= static_cast<lua_Integer>(len), 3, "fora do intervalo");
  if (posi > pose) return 0;
  if (pose - posi >= INT_MAX) return luaL_error(L, "corte do colar longo demais");
  int n = static_cast<int>(pose - posi) + 1;
  luaL_checkstack(L, n, "corte do colar longo demais");
  n = 0;
  const char* end = s + len;
  const char* se = s + pose;
  for (s += posi - 1; s < se;) {
    uint32_t code;
    s = utf8_decode(s, end, &code);
    if (s == nullptr) return luaL_error(L, "código UTF-8 inválido");
    lua_pushinteger(L, code);
    n++;
  }
  return n;
}

// Appends the encoding of the code point at argument arg.
void addutfchar(lua_State* L, luaL_Buffer* b, int arg) {
  lua_Integer code = luaL_checkinteger(L, arg);
  luaL_argcheck(L, 0 <= code && code <= static_cast<lua_Integer>(MAXUNICODE), arg, "valor fora do intervalo");
  char buff[UTF8BUFFSZ];
  int l = luaO_utf8esc(buff, static_cast<unsigned long>(code));
  luaL_addlstring(b, buff + UTF8BUFFSZ - l, static_cast<size_t>(l));
}

int utf_caractere(lua_State* L) {
  int n = lua_gettop(L);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (int i = 1; i <= n; i++) addutfchar(L, &b, i);
  luaL_pushresult(&b);
  return 1;
}

int utf_tamanho(lua_State* L) {
  size_t len;
  const char* s = luaL_checklstring(L, 1, &len);
  lua_Integer posi = str_posrelat(luaL_optinteger(L, 2, 1), len);
  lua_Integer posj = str_posrelat(luaL_optinteger(L, 3, -1), len);
  luaL_argcheck(L, 1 <= posi && --posi <= static_cast<lua_Integer>(len), 2, "posição inicial fora do colar");
  luaL_argcheck(L, --posj < static_cast<lua_Integer>(len), 3, "posição final fora do colar");
  lua_Integer n = 0;
  const char* end = s + len;
  while (posi <= posj) {
    const char* next = utf8_decode(s + posi, end, nullptr);
    if (next == nullptr) {
      lua_pushnil(L);
      lua_pushinteger(L, posi + 1);  // where the invalid sequence starts
      return 2;
    }
    posi = next - s;
    n++;
  }
  lua_pushinteger(L, n);
  return 1;
}

// Iterator of `caracteres`: the control value is the position of the previous
// character (0 before the first).
int iter_aux(lua_State* L) {
  size_t len;
  const char* s = luaL_checklstring(L, 1, &len);
  lua_Integer prev = lua_tointeger(L, 2);
  lua_Integer n;
  if (prev <= 0) {
    n = 0;
  } else if (static_cast<lua_Unsigned>(prev) > len) {
    n = static_cast<lua_Integer>(len);  // past the end: nothing more
  } else {
    n = prev;  // the byte after the previous lead, then past its continuations
    while (iscont(s, len, n)) n++;
  }
  if (n >= static_cast<lua_Integer>(len)) return 0;
  uint32_t code;
  const char* next = utf8_decode(s + n, s + len, &code);
  if (next == nullptr || iscont(s, len, next - s)) return luaL_error(L, "código UTF-8 inválido");
  lua_pushinteger(L, n + 1);
  lua_pushinteger(L, code);
  return 2;
}

int utf_caracteres(lua_State* L) {
  luaL_checkstring(L, 1);
  lua_pushcfunction(L, iter_aux);
  lua_pushvalue(L, 1);
  lua_pushinteger(L, 0);
  return 3;
}

const luaL_Reg utf8_funcs[] = {
    {"posição", utf_posicao},
    {"código", utf_codigo},
    {"caractere", utf_caractere},
    {"tamanho", utf_tamanho},
    {"caracteres", utf_caracteres},
    {"padrãoCaractere", nullptr},  // placeholder, set below
    {nullptr, nullptr}};

}  // namespace

int luaopen_utf8(lua_State* L) {
  luaL_newlib(L, utf8_funcs);
  lua_pushlstring(L, CHARPATTERN, sizeof(CHARPATTERN) - 1);
  lua_setfield(L, -2, "padrãoCaractere");
  return 1;
}
