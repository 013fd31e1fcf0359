// Debug library `depure`: introspection of stacks, functions, locals and
// upvalues, hooks set from scripts, tracebacks, a small interactive console,
// and the two source-analysis services (frontend/services.cpp).
//
// Everything here goes through the debug interface of the C API. When a first
// argument is a thread, that thread is the one inspected and every other
// argument moves one place to the right.
#include <climits>
#include <cstdio>
#include <cstring>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
#include "api/qlinput.h"
#include "frontend/services.h"

namespace {

// Registry key of the hook table (thread -> hook function). Its address is
// the key, so no script-visible name can collide with it.
const int HOOKKEY = 0;

// Event names given to hook functions, indexed by the debug interface's event code.
const char* const hooknames[] = {"chamada", "retorno", "linha", "contagem", "chamada final"};

// Arguments that are levels, local numbers, upvalue numbers or counts are C
// ints in the debug interface; a larger script integer must not wrap around
// into a valid small one.
int clampint(lua_Integer v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < -INT_MAX) return -INT_MAX;
  return static_cast<int>(v);
}

// Values cross between the running thread and an inspected one; the other
// thread's stack must have room first.
void checkstack(lua_State* L, lua_State* L1, int n) {
  if (L != L1 && !lua_checkstack(L1, n)) luaL_error(L, "estouro de pilha");
}

// Whether level names an activation of L1, filling ar: a level outside the C
// ints is never one (it must not wrap around into a valid small level).
bool getlevel(lua_State* L1, lua_Integer level, lua_Debug* ar) {
  return level >= 0 && level <= INT_MAX && lua_getstack(L1, static_cast<int>(level), ar);
}

// The same for a level given as argument arg, which must name one.
void checklevel(lua_State* L, lua_State* L1, int arg, lua_Integer level, lua_Debug* ar) {
  if (!getlevel(L1, level, ar)) luaL_argerror(L, arg, "nível fora do intervalo");
}

// The thread to inspect: the first argument when it is a thread (*arg = 1),
// else the running one (*arg = 0).
lua_State* getthread(lua_State* L, int* arg) {
  if (lua_isthread(L, 1)) {
    *arg = 1;
    return lua_tothread(L, 1);
  }
  *arg = 0;
  return L;
}

int db_obterRegistro(lua_State* L) {
  lua_pushvalue(L, LUA_REGISTRYINDEX);
  return 1;
}

int db_obterMetatabela(lua_State* L) {
  luaL_checkany(L, 1);
  if (!lua_getmetatable(L, 1)) lua_pushnil(L);
  return 1;
}

int db_definaMetatabela(lua_State* L) {
  int t = lua_type(L, 2);
  luaL_argcheck(L, t == LUA_TNIL || t == LUA_TTABLE, 2, "nulo ou tabela esperado");
  lua_settop(L, 2);
  lua_setmetatable(L, 1);
  return 1;
}

int db_obterValorDeUsuario(lua_State* L) {
  if (lua_type(L, 1) != LUA_TUSERDATA)
    lua_pushnil(L);  // light userdata and every other value have none
  else
    lua_getuservalue(L, 1);
  return 1;
}

int db_definaValorDeUsuario(lua_State* L) {
  luaL_checktype(L, 1, LUA_TUSERDATA);
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  lua_setuservalue(L, 1);
  return 1;
}

// ---- activation information ---------------------------------------------------------

void setstringfield(lua_State* L, const char* k, const char* v) {
  lua_pushstring(L, v);
  lua_setfield(L, -2, k);
}

void setintfield(lua_State* L, const char* k, lua_Integer v) {
  lua_pushinteger(L, v);
  lua_setfield(L, -2, k);
}

void setboolfield(lua_State* L, const char* k, int v) {
  lua_pushboolean(L, v);
  lua_setfield(L, -2, k);
}

int db_obterInformacao(lua_State* L) {
  lua_Debug ar;
  int arg;
  lua_State* L1 = getthread(L, &arg);
  const char* options = luaL_optstring(L, arg + 2, "flnStu");
  checkstack(L, L1, 3);
  if (lua_isfunction(L, arg + 1)) {
    options = lua_pushfstring(L, ">%s", options);
    lua_pushvalue(L, arg + 1);
    lua_xmove(L, L1, 1);
  } else {
    lua_Integer level = luaL_checkinteger(L, arg + 1);
    // '>' takes the subject from the inspected stack's top, which a level
    // call has not put there.
    luaL_argcheck(L, options[0] != '>', arg + 2, "opção inválida");
    if (!getlevel(L1, level, &ar)) {
      lua_pushnil(L);
      return 1;
    }
  }
  if (!lua_getinfo(L1, options, &ar)) return luaL_argerror(L, arg + 2, "opção inválida");
  // 'f' and then 'L' left their values on the inspected stack.
  const bool wantf = std::strchr(options, 'f') != nullptr;
  const bool wantL = std::strchr(options, 'L') != nullptr;
  const int pushed = (wantf ? 1 : 0) + (wantL ? 1 : 0);
  lua_xmove(L1, L, pushed);
  const int top = lua_gettop(L);
  lua_createtable(L, 0, 2);
  if (std::strchr(options, 'S')) {
    setstringfield(L, "fonte", ar.source);
    setstringfield(L, "fonteCurta", ar.short_src);
    setintfield(L, "linhaDefinida", ar.linedefined);
    setintfield(L, "últimaLinhaDefinida", ar.lastlinedefined);
    setstringfield(L, "natureza", ar.what);
  }
  if (std::strchr(options, 'l')) setintfield(L, "linhaAtual", ar.currentline);
  if (std::strchr(options, 'u')) {
    setintfield(L, "númeroDeValoresExternos", ar.nups);
    setintfield(L, "númeroDeParâmetros", ar.nparams);
    setboolfield(L, "temParâmetrosVariáveis", ar.isvararg);
  }
  if (std::strchr(options, 'n')) {
    setstringfield(L, "nome", ar.name);
    setstringfield(L, "tipoDoNome", ar.namewhat);
  }
  if (std::strchr(options, 't')) setboolfield(L, "éChamadaDeCauda", ar.istailcall);
  if (wantL) {
    lua_pushvalue(L, top);
    lua_setfield(L, -2, "linhasAtivas");
  }
  if (wantf) {
    lua_pushvalue(L, top - pushed + 1);
    lua_setfield(L, -2, "função");
  }
  return 1;
}

// ---- locals and upvalues ------------------------------------------------------------

int db_obterLocal(lua_State* L) {
  int arg;
  lua_State* L1 = getthread(L, &arg);
  int nvar = clampint(luaL_checkinteger(L, arg + 2));
  if (lua_isfunction(L, arg + 1)) {
    // A function, not an activation: only its parameter names are known.
    lua_pushvalue(L, arg + 1);
    lua_pushstring(L, lua_getlocal(L, nullptr, nvar));
    return 1;
  }
  lua_Integer level = luaL_checkinteger(L, arg + 1);
  lua_Debug ar;
  checklevel(L, L1, arg + 1, level, &ar);
  checkstack(L, L1, 1);
  const char* name = lua_getlocal(L1, &ar, nvar);
  if (name == nullptr) {
    lua_pushnil(L);
    return 1;
  }
  lua_xmove(L1, L, 1);
  lua_pushstring(L, name);
  lua_rotate(L, -2, 1);  // name first, then the value
  return 2;
}

int db_definaLocal(lua_State* L) {
  int arg;
  lua_State* L1 = getthread(L, &arg);
  lua_Integer level = luaL_checkinteger(L, arg + 1);
  int nvar = clampint(luaL_checkinteger(L, arg + 2));
  lua_Debug ar;
  checklevel(L, L1, arg + 1, level, &ar);
  luaL_checkany(L, arg + 3);
  lua_settop(L, arg + 3);
  checkstack(L, L1, 1);
  lua_xmove(L, L1, 1);
  const char* name = lua_setlocal(L1, &ar, nvar);
  if (name == nullptr) lua_pop(L1, 1);  // nothing took the value
  lua_pushstring(L, name);
  return 1;
}

// Arguments 1 and 2 of the upvalue functions: a function and an upvalue number.
int checkfuncupvalue(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  return clampint(luaL_checkinteger(L, 2));
}

int db_obterValorExterno(lua_State* L) {
  int n = checkfuncupvalue(L);
  const char* name = lua_getupvalue(L, 1, n);
  if (name == nullptr) return 0;
  lua_pushstring(L, name);
  lua_insert(L, -2);
  return 2;
}

int db_definaValorExterno(lua_State* L) {
  luaL_checkany(L, 3);
  int n = checkfuncupvalue(L);
  lua_settop(L, 3);
  const char* name = lua_setupvalue(L, 1, n);
  if (name == nullptr) return 0;
  lua_pushstring(L, name);
  return 1;
}

// Checks that argument `argf` has an upvalue numbered by argument `argn`.
int checkupvalue(lua_State* L, int argf, int argn) {
  int n = clampint(luaL_checkinteger(L, argn));
  luaL_argcheck(L, lua_getupvalue(L, argf, n) != nullptr, argn, "índice de valor externo inválido");
  lua_pop(L, 1);
  return n;
}

int db_idValorExterno(lua_State* L) {
  int n = checkupvalue(L, 1, 2);
  lua_pushlightuserdata(L, lua_upvalueid(L, 1, n));
  return 1;
}

int db_junteValorExterno(lua_State* L) {
  int n1 = checkupvalue(L, 1, 2);
  int n2 = checkupvalue(L, 3, 4);
  luaL_argcheck(L, !lua_iscfunction(L, 1), 1, "função Quelorá esperada");
  luaL_argcheck(L, !lua_iscfunction(L, 3), 3, "função Quelorá esperada");
  lua_upvaluejoin(L, 1, n1, 3, n2);
  return 0;
}

// ---- hooks --------------------------------------------------------------------------

// Pushes the hook table; false (and nothing pushed) when there is none.
bool gethooktable(lua_State* L) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &HOOKKEY) == LUA_TTABLE) return true;
  lua_pop(L, 1);
  return false;
}

// The one hook routine this library installs: calls the function stored for
// the running thread with the event name and, when there is one, the line.
void hookf(lua_State* L, lua_Debug* ar) {
  if (!gethooktable(L)) return;
  lua_pushthread(L);
  if (lua_rawget(L, -2) == LUA_TFUNCTION) {
    lua_pushstring(L, hooknames[ar->event]);
    if (ar->currentline >= 0)
      lua_pushinteger(L, ar->currentline);
    else
      lua_pushnil(L);
    lua_call(L, 2, 0);
  }
}

int makemask(const char* smask, int count) {
  int mask = 0;
  if (std::strchr(smask, 'c')) mask |= LUA_MASKCALL;
  if (std::strchr(smask, 'r')) mask |= LUA_MASKRET;
  if (std::strchr(smask, 'l')) mask |= LUA_MASKLINE;
  if (count > 0) mask |= LUA_MASKCOUNT;
  return mask;
}

char* unmakemask(int mask, char* smask) {
  int i = 0;
  if (mask & LUA_MASKCALL) smask[i++] = 'c';
  if (mask & LUA_MASKRET) smask[i++] = 'r';
  if (mask & LUA_MASKLINE) smask[i++] = 'l';
  smask[i] = '\0';
  return smask;
}

int db_definaGancho(lua_State* L) {
  int arg;
  lua_State* L1 = getthread(L, &arg);
  int mask = 0;
  int count = 0;
  lua_Hook func = nullptr;
  if (lua_isnoneornil(L, arg + 1)) {
    lua_settop(L, arg + 1);  // removes the hook: nil is stored for the thread
  } else {
    const char* smask = luaL_checkstring(L, arg + 2);
    luaL_checktype(L, arg + 1, LUA_TFUNCTION);
    lua_Integer c = luaL_optinteger(L, arg + 3, 0);
    count = c < 0 ? 0 : clampint(c);
    func = hookf;
    mask = makemask(smask, count);
  }
  if (!gethooktable(L)) {
    // Created on first use; its own metatable makes its keys (threads) weak,
    // so a hook never keeps a dead thread alive.
    lua_createtable(L, 0, 2);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &HOOKKEY);
    lua_pushliteral(L, "c");
    lua_setfield(L, -2, "__modo");
    lua_pushvalue(L, -1);
    lua_setmetatable(L, -2);
  }
  checkstack(L, L1, 1);
  lua_pushthread(L1);
  lua_xmove(L1, L, 1);
  lua_pushvalue(L, arg + 1);
  lua_rawset(L, -3);
  lua_sethook(L1, func, mask, count);
  return 0;
}

int db_obterGancho(lua_State* L) {
  int arg;
  lua_State* L1 = getthread(L, &arg);
  char buff[5];
  int mask = lua_gethookmask(L1);
  lua_Hook hook = lua_gethook(L1);
  if (hook == nullptr) {
    lua_pushnil(L);
  } else if (hook != hookf) {
    lua_pushliteral(L, "gancho externo");
  } else if (!gethooktable(L)) {
    lua_pushnil(L);  // the table was taken out of the registry by a script
  } else {
    checkstack(L, L1, 1);
    lua_pushthread(L1);
    lua_xmove(L1, L, 1);
    lua_rawget(L, -2);
    lua_remove(L, -2);
  }
  lua_pushstring(L, unmakemask(mask, buff));
  lua_pushinteger(L, lua_gethookcount(L1));
  return 3;
}

// ---- console and traceback ----------------------------------------------------------

// Reads one line as fgets would into buff (capacity `size`, at most size - 1
// bytes, the line feed included when it fits), through the console input
// layer so that an interrupt can end a blocked read. Returns the number of
// bytes stored; 0 at end of input or on a read error.
size_t readline(char* buff, size_t size) {
  size_t n = 0;
  while (n + 1 < size) {
    int c = ql_input_getc(stdin);
    if (c < 0) break;
    buff[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  return n;
}

int db_depure(lua_State* L) {
  for (;;) {
    char buffer[250];
    std::fputs("lua_debug> ", stderr);
    std::fflush(stderr);
    size_t n = readline(buffer, sizeof(buffer));
    if (n == 0 || (n == 5 && std::memcmp(buffer, "cont\n", 5) == 0)) return 0;
    if (luaL_loadbuffer(L, buffer, n, "=(comando de depuração)") != LUA_OK ||
        lua_pcall(L, 0, 0, 0) != LUA_OK) {
      const char* msg = lua_tostring(L, -1);
      std::fprintf(stderr, "%s\n", msg != nullptr ? msg : "(o objeto de erro não é um colar)");
      std::fflush(stderr);
    }
    lua_settop(L, 0);
  }
}

int db_rastroDePilha(lua_State* L) {
  int arg;
  lua_State* L1 = getthread(L, &arg);
  const char* msg = lua_tostring(L, arg + 1);
  if (msg == nullptr && !lua_isnoneornil(L, arg + 1)) {
    lua_pushvalue(L, arg + 1);  // a non-string message is returned untouched
    return 1;
  }
  lua_Integer level = luaL_optinteger(L, arg + 2, (L == L1) ? 1 : 0);
  luaL_traceback(L, L1, msg, clampint(level));
  return 1;
}

const luaL_Reg dblib[] = {
    {"analise", luaX_analise},
    {"lexemas", luaX_lexemas},
    {"depure", db_depure},
    {"obterValorDeUsuário", db_obterValorDeUsuario},
    {"obterGancho", db_obterGancho},
    {"obterInformação", db_obterInformacao},
    {"obterLocal", db_obterLocal},
    {"obterRegistro", db_obterRegistro},
    {"obterMetatabela", db_obterMetatabela},
    {"obterValorExterno", db_obterValorExterno},
    {"junteValorExterno", db_junteValorExterno},
    {"idValorExterno", db_idValorExterno},
    {"definaValorDeUsuário", db_definaValorDeUsuario},
    {"definaGancho", db_definaGancho},
    {"definaLocal", db_definaLocal},
    {"definaMetatabela", db_definaMetatabela},
    {"definaValorExterno", db_definaValorExterno},
    {"rastroDePilha", db_rastroDePilha},
    {nullptr, nullptr}};

}  // namespace

LUAMOD_API int luaopen_debug(lua_State* L) {
  luaL_newlib(L, dblib);
  return 1;
}
