// Base library: the global functions every script sees.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
#include "lib/strlib.h"

namespace {

// Calls the global paraColar on each argument and writes the resulting strings to standard output,
// separated by tabs and ended by a line feed. paraColar is read once before the loop, so a script
// that redefines it while being printed does not change the function used for the remaining
// arguments.
int luaB_mostre(lua_State* L) {
  int n = lua_gettop(L);
  lua_getglobal(L, "paraColar");
  for (int i = 1; i <= n; i++) {
    // lua_call pops the function it calls, so a copy is pushed for each argument and the original
    // stays just above the arguments.
    lua_pushvalue(L, -1);
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    size_t l;
    const char* s = lua_tolstring(L, -1, &l);
    // When a result is rejected, the text of earlier arguments has already been written.
    if (s == nullptr || lua_type(L, -1) != LUA_TSTRING)
      return luaL_error(L, "'paraColar' precisa retornar um colar para 'mostrar'");
    if (i > 1) fputc('\t', stdout);
    fwrite(s, 1, l, stdout);
    // Drops the result so the stack is back to the arguments plus paraColar before the next call.
    lua_pop(L, 1);
  }
  fputc('\n', stdout);
  fflush(stdout);
  return 0;
}

// Converts an integer numeral in base `base` surrounded by blanks; null on failure.
const char* b_str2int(const char* s, int base, lua_Integer* pn) {
  // Digits accumulate in an unsigned value, so a numeral too long for the type wraps instead of
  // overflowing a signed integer; negation is done as 0u - n for the same reason.
  lua_Unsigned n = 0;
  int neg = 0;
  s += strspn(s, " \f\n\r\t\v");
  if (*s == '-') { s++; neg = 1; }
  else if (*s == '+') s++;
  if (!isalnum(static_cast<unsigned char>(*s))) return nullptr;
  do {
    int c = static_cast<unsigned char>(*s);
    // Letters count from 10, so in base 16 the numeral " -ff " gives 15, then 15*16+15 = 255, and
    // after the trailing blanks it is stored as -255.
    int digit = isdigit(c) ? c - '0' : (toupper(c) - 'A') + 10;
    // A digit that is valid but too large for the base, such as '9' in base 8, rejects the whole
    // numeral.
    if (digit >= base) return nullptr;
    n = n * static_cast<lua_Unsigned>(base) + static_cast<lua_Unsigned>(digit);
    s++;
  } while (isalnum(static_cast<unsigned char>(*s)));
  s += strspn(s, " \f\n\r\t\v");
  *pn = static_cast<lua_Integer>(neg ? (0u - n) : n);
  return s;
}

int luaB_paraNumero(lua_State* L) {
  if (lua_isnoneornil(L, 2)) {
    if (lua_type(L, 1) == LUA_TNUMBER) {
      lua_settop(L, 1);
      return 1;
    }
    size_t l;
    const char* s = lua_tolstring(L, 1, &l);
    // lua_stringtonumber returns the consumed size plus one, so only a string that is a numeral
    // from end to end matches l + 1; a string with an embedded zero byte stops short and yields
    // nil.
    if (s != nullptr && lua_stringtonumber(L, s) == l + 1) return 1;
    luaL_checkany(L, 1);
  } else {
    size_t l;
    lua_Integer base = luaL_checkinteger(L, 2);
    // With a base the argument must really be a string; a number is rejected rather than
    // converted.
    luaL_checktype(L, 1, LUA_TSTRING);
    const char* s = lua_tolstring(L, 1, &l);
    luaL_argcheck(L, 2 <= base && base <= 36, 2, "base fora de alcance");
    lua_Integer n;
    // The parse must end exactly at s + l, so trailing text or an embedded zero byte gives nil;
    // for example "101" in base 2 gives 5.
    if (b_str2int(s, static_cast<int>(base), &n) == s + l) {
      lua_pushinteger(L, n);
      return 1;
    }
  }
  lua_pushnil(L);
  return 1;
}

int luaB_erro(lua_State* L) {
  int level = static_cast<int>(luaL_optinteger(L, 2, 1));
  lua_settop(L, 1);
  // Only string messages get the position prefix; level 0 or a non-string value is raised
  // unchanged.
  if (lua_type(L, 1) == LUA_TSTRING && level > 0) {
    luaL_where(L, level);
    lua_pushvalue(L, 1);
    lua_concat(L, 2);
  }
  return lua_error(L);
}

int luaB_obterMetatabela(lua_State* L) {
  luaL_checkany(L, 1);
  // When a metatable exists but has no __metatabela field, luaL_getmetafield pushes nothing, so
  // the metatable itself is returned.
  if (!lua_getmetatable(L, 1)) {
    lua_pushnil(L);
    return 1;
  }
  luaL_getmetafield(L, 1, "__metatabela");
  return 1;
}

int luaB_definaMetatabela(lua_State* L) {
  int t = lua_type(L, 2);
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_argcheck(L, t == LUA_TNIL || t == LUA_TTABLE, 2, "nulo ou tabela esperado");
  // A metatable with a __metatabela field cannot be replaced or removed from scripts.
  if (luaL_getmetafield(L, 1, "__metatabela") != LUA_TNIL)
    return luaL_error(L, "impossível alterar metatabela protegida");
  lua_settop(L, 2);
  lua_setmetatable(L, 1);
  return 1;
}

int luaB_igual(lua_State* L) {
  luaL_checkany(L, 1);
  luaL_checkany(L, 2);
  // The comparison is raw, so no __eq metamethod runs.
  lua_pushboolean(L, lua_rawequal(L, 1, 2));
  return 1;
}

int luaB_tamanho(lua_State* L) {
  int t = lua_type(L, 1);
  if (t == LUA_TSTRING) {
    size_t l;
    const char* s = lua_tolstring(L, 1, &l);
    // Strings are measured by str_pushgraphemes, not in bytes; octetos gives the byte count.
    return str_pushgraphemes(L, s, l);
  }
  luaL_argcheck(L, t == LUA_TTABLE, 1, "tabela ou colar esperado");
  // luaL_len goes through the length operator, so a __len metamethod is honoured for tables.
  lua_pushinteger(L, luaL_len(L, 1));
  return 1;
}

int luaB_octetos(lua_State* L) {
  luaL_argcheck(L, lua_type(L, 1) == LUA_TSTRING, 1, "colar esperado");
  lua_pushinteger(L, static_cast<lua_Integer>(lua_rawlen(L, 1)));
  return 1;
}

int luaB_obter(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  // Raw access: __index and __newindex are bypassed here and in defina, which returns the table.
  lua_rawget(L, 1);
  return 1;
}

int luaB_defina(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checkany(L, 2);
  luaL_checkany(L, 3);
  lua_settop(L, 3);
  lua_rawset(L, 1);
  return 1;
}

int luaB_coleteLixo(lua_State* L) {
  static const char* const opts[] = {"pare", "reinicie", "colete", "conte", "passo",
                                     "definaPausa", "definaMultiplicadorDoPasso", "estáRodando",
                                     nullptr};
  static const int optsnum[] = {LUA_GCSTOP, LUA_GCRESTART, LUA_GCCOLLECT, LUA_GCCOUNT, LUA_GCSTEP,
                                LUA_GCSETPAUSE, LUA_GCSETSTEPMUL, LUA_GCISRUNNING};
  // The option's position in opts selects the collector request with the same position in optsnum.
  int o = optsnum[luaL_checkoption(L, 1, "colete", opts)];
  int ex = static_cast<int>(luaL_optinteger(L, 2, 0));
  int res = lua_gc(L, o, ex);
  switch (o) {
    case LUA_GCCOUNT: {
      int b = lua_gc(L, LUA_GCCOUNTB, 0);
      // The count is kilobytes plus the remaining bytes as a fraction: 3 KB and 512 bytes give
      // 3.5.
      lua_pushnumber(L, static_cast<lua_Number>(res) + static_cast<lua_Number>(b) / 1024);
      return 1;
    }
    case LUA_GCSTEP:
    case LUA_GCISRUNNING:
      lua_pushboolean(L, res);
      return 1;
    default:
      lua_pushinteger(L, res);
      return 1;
  }
}

int luaB_tipo(lua_State* L) {
  // Lists are reported as "lista" before the generic type name is consulted.
  if (lua_islist(L, 1)) {
    lua_pushliteral(L, "lista");
    return 1;
  }
  int t = lua_type(L, 1);
  luaL_argcheck(L, t != LUA_TNONE, 1, "valor esperado");
  lua_pushstring(L, lua_typename(L, t));
  return 1;
}

int luaB_proximo(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  // A missing key becomes nil, which starts the traversal; at the end a single nil is returned.
  lua_settop(L, 2);
  if (lua_next(L, 1)) return 2;
  lua_pushnil(L);
  return 1;
}

int luaB_pares(lua_State* L) {
  luaL_checkany(L, 1);
  if (luaL_getmetafield(L, 1, "__pares") == LUA_TNIL) {
    lua_pushcfunction(L, luaB_proximo);
    lua_pushvalue(L, 1);
    lua_pushnil(L);
  } else {
    lua_pushvalue(L, 1);
    // A __pares metamethod replaces the whole triple with the first three results of calling it
    // with the value.
    lua_call(L, 1, 3);
  }
  return 3;
}

// Iterator of ipares: lists stop at their length, plain tables at the first
// absent key (a present nil goes on), other values at the first nil.
int ipairsaux(lua_State* L) {
  lua_Integer i = luaL_checkinteger(L, 2) + 1;
  if (lua_islist(L, 1)) {
    // The cast turns a negative index, possible when the iterator is called directly, into a huge
    // value, so the loop ends.
    if (static_cast<lua_Unsigned>(i) > lua_rawlen(L, 1)) return 0;
    lua_pushinteger(L, i);
    lua_geti(L, 1, i);
    return 2;
  }
  if (lua_type(L, 1) == LUA_TTABLE) {
    lua_pushinteger(L, i);
    if (!lua_rawpresent(L, 1)) return 0;
    lua_pushinteger(L, i);
    lua_geti(L, 1, i);
    return 2;
  }
  lua_pushinteger(L, i);
  // Returning only the nil value ends a generic for loop.
  return lua_geti(L, 1, i) == LUA_TNIL ? 1 : 2;
}

int luaB_ipares(lua_State* L) {
  luaL_checkany(L, 1);
  lua_pushcfunction(L, ipairsaux);
  lua_pushvalue(L, 1);
  lua_pushinteger(L, 0);
  return 3;
}

int load_aux(lua_State* L, int status, int envidx) {
  if (status == LUA_OK) {
    if (envidx != 0) {
      lua_pushvalue(L, envidx);
      // A chunk with no upvalues makes lua_setupvalue fail without popping, so the copy of the
      // environment is dropped here.
      if (!lua_setupvalue(L, -2, 1)) lua_pop(L, 1);
    }
    return 1;
  }
  lua_pushnil(L);
  // On failure the results are nil followed by the error message.
  lua_insert(L, -2);
  return 2;
}

int luaB_carregueArquivo(lua_State* L) {
  const char* fname = luaL_optstring(L, 1, nullptr);
  const char* mode = luaL_optstring(L, 2, nullptr);
  // A third argument is an environment even when it is nil; only an absent one leaves the chunk's
  // own.
  int env = (!lua_isnone(L, 3) ? 3 : 0);
  int status = luaL_loadfilex(L, fname, mode);
  return load_aux(L, status, env);
}

// Slot of the reader function's last result, kept alive while the parser uses it.
constexpr int RESERVEDSLOT = 5;

const char* generic_reader(lua_State* L, void*, size_t* size) {
  luaL_checkstack(L, 2, "muitas funções aninhadas");
  lua_pushvalue(L, 1);
  lua_call(L, 0, 1);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    *size = 0;
    return nullptr;
  }
  if (!lua_isstring(L, -1)) luaL_error(L, "função leitora deve retornar um colar");
  // Each piece replaces the previous one in slot 5, keeping it alive while the parser reads it.
  lua_replace(L, RESERVEDSLOT);
  return lua_tolstring(L, RESERVEDSLOT, size);
}

int luaB_carregue(lua_State* L) {
  int status;
  size_t l;
  const char* s = lua_tolstring(L, 1, &l);
  const char* mode = luaL_optstring(L, 3, "bt");
  int env = (!lua_isnone(L, 4) ? 4 : 0);
  if (s != nullptr) {
    // A string chunk is named after its own text unless a name is given.
    const char* chunkname = luaL_optstring(L, 2, s);
    status = luaL_loadbufferx(L, s, l, chunkname, mode);
  } else {
    const char* chunkname = luaL_optstring(L, 2, "=(carregue)");
    luaL_checktype(L, 1, LUA_TFUNCTION);
    // Makes slot 5 exist, whatever the number of arguments, before the reader stores pieces there.
    lua_settop(L, RESERVEDSLOT);
    status = lua_load(L, generic_reader, nullptr, chunkname, mode);
  }
  return load_aux(L, status, env);
}

int dofilecont(lua_State* L, int, lua_KContext) { return lua_gettop(L) - 1; }

int luaB_executeArquivo(lua_State* L) {
  const char* fname = luaL_optstring(L, 1, nullptr);
  lua_settop(L, 1);
  if (luaL_loadfile(L, fname) != LUA_OK) return lua_error(L);
  // The continuation lets a chunk that yields still return all of its results.
  lua_callk(L, 0, LUA_MULTRET, 0, dofilecont);
  return dofilecont(L, 0, 0);
}

int luaB_garanta(lua_State* L) {
  if (lua_toboolean(L, 1)) return lua_gettop(L);
  luaL_checkany(L, 1);
  lua_remove(L, 1);
  lua_pushliteral(L, "afirmação falhou!");
  // garanta(false) leaves only the default message; garanta(false, "x") keeps "x", and erro then
  // adds the position at level 1.
  lua_settop(L, 1);
  return luaB_erro(L);
}

int luaB_selecione(lua_State* L) {
  int n = lua_gettop(L);
  if (lua_type(L, 1) == LUA_TSTRING && *lua_tostring(L, 1) == '#') {
    lua_pushinteger(L, n - 1);
    return 1;
  }
  lua_Integer i = luaL_checkinteger(L, 1);
  // With four arguments (the index and three values), -1 becomes 3 and only the last value is
  // returned; indices past the end are clamped to n and return nothing.
  if (i < 0) i = n + i;
  else if (i > n) i = n;
  luaL_argcheck(L, 1 <= i, 1, "índice fora de alcance");
  return n - static_cast<int>(i);
}

// Continuation of proteja/protejaMais after a yield or an error.
int finishpcall(lua_State* L, int status, lua_KContext extra) {
  if (status != LUA_OK && status != LUA_YIELD) {
    lua_pushboolean(L, 0);
    lua_pushvalue(L, -2);
    return 2;
  }
  // In protejaMais the function and handler occupy slots 1 and 2, so extra 2 leaves true and the
  // results.
  return lua_gettop(L) - static_cast<int>(extra);
}

int luaB_proteja(lua_State* L) {
  luaL_checkany(L, 1);
  lua_pushboolean(L, 1);
  lua_insert(L, 1);
  int status = lua_pcallk(L, lua_gettop(L) - 2, LUA_MULTRET, 0, 0, finishpcall);
  return finishpcall(L, status, 0);
}

int luaB_protejaMais(lua_State* L) {
  int n = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_pushboolean(L, 1);
  lua_pushvalue(L, 1);
  // Moves true and the function copy below the arguments: stack f, h, true, f, a1... before the
  // call.
  lua_rotate(L, 3, 2);
  int status = lua_pcallk(L, n - 2, LUA_MULTRET, 2, 2, finishpcall);
  return finishpcall(L, status, 2);
}

int luaB_paraColar(lua_State* L) {
  luaL_checkany(L, 1);
  // luaL_tolstring honours __tostring metamethods.
  luaL_tolstring(L, 1, nullptr);
  return 1;
}

const luaL_Reg base_funcs[] = {
    {"garanta", luaB_garanta},
    {"coleteLixo", luaB_coleteLixo},
    {"executeArquivo", luaB_executeArquivo},
    {"erro", luaB_erro},
    {"obterMetatabela", luaB_obterMetatabela},
    {"ipares", luaB_ipares},
    {"carregueArquivo", luaB_carregueArquivo},
    {"carregue", luaB_carregue},
    {"próximo", luaB_proximo},
    {"pares", luaB_pares},
    {"proteja", luaB_proteja},
    {"mostre", luaB_mostre},
    {"igual", luaB_igual},
    {"tamanho", luaB_tamanho},
    {"octetos", luaB_octetos},
    {"obter", luaB_obter},
    {"defina", luaB_defina},
    {"selecione", luaB_selecione},
    {"definaMetatabela", luaB_definaMetatabela},
    {"paraNúmero", luaB_paraNumero},
    {"paraColar", luaB_paraColar},
    {"tipo", luaB_tipo},
    {"protejaMais", luaB_protejaMais},
    {nullptr, nullptr}};

}  // namespace

int luaopen_base(lua_State* L) {
  lua_pushglobaltable(L);
  luaL_setfuncs(L, base_funcs, 0);
  lua_pushvalue(L, -1);
  // _G refers to the global table itself.
  lua_setfield(L, -2, "_G");
  lua_pushliteral(L, "Quelorá 3.0");
  lua_setfield(L, -2, "_VERSÃO");
  return 1;
}
