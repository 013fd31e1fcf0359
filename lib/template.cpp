// The template function `__gabarito`: template literals in source text are
// calls of it with the literal's text.
//
// The text is copied with two kinds of interpolation, each opened by a marker
// (® or Ⓡ): a name (®nome), looked up among the caller's locals and then the
// globals, and an expression (®{...}), compiled as "retorne ..." and run in a
// fresh environment that holds the caller's locals over the globals. Both
// results go through the global `paraColar`.
//
// Template literals sit in loops, so an expression is compiled once per text:
// its compiled function is kept in a cache in the registry and each
// interpolation runs a fresh closure of it with a fresh environment, so a
// function created inside an expression never shares its environment with
// another interpolation.
#include <cstring>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "core/debug.h"
#include "core/func.h"
#include "core/gc.h"
#include "core/object.h"
#include "core/state.h"
#include "frontend/unicode.h"
#include "lib/strext.h"

namespace {

// The two markers, as UTF-8.
constexpr char kMarkR[] = "\xC2\xAE";          // ® U+00AE
constexpr char kMarkCircledR[] = "\xE2\x93\x87";  // Ⓡ U+24C7

// Length of the marker at s[0..n), 0 when there is none.
inline size_t markerat(const char* s, size_t n) {
  if (n >= 2 && std::memcmp(s, kMarkR, 2) == 0) return 2;
  if (n >= 3 && std::memcmp(s, kMarkCircledR, 3) == 0) return 3;
  return 0;
}

// ---- the caller's locals ----------------------------------------------------------------

// The activation that called `__gabarito` when it is a compiled function
// (a native caller has no named locals); null otherwise.
CallInfo* callerframe(lua_State* L) {
  lua_Debug ar;
  if (!lua_getstack(L, 1, &ar)) return nullptr;
  CallInfo* ci = ar.i_ci;
  return isLua(ci) ? ci : nullptr;
}

// Walks the named locals active at the caller's current instruction, in
// index order, calling f(name, reg) with the register that holds each; stops
// early when f returns true. Hidden locals of the compiler (names in
// parentheses) cannot be written in an interpolation and are skipped. The
// stack may move while f runs, so f finds the slot from the frame's base.
template <typename F>
void eachlocal(const CallInfo* ci, F&& f) {
  const Prototype* p = clLvalue(ci->func)->p;
  int pc = pcRel(ci->u.l.savedpc, p);
  int reg = 0;
  for (int i = 0; i < p->sizelocvars && p->locvars[i].startpc <= pc; i++) {
    if (pc >= p->locvars[i].endpc) continue;
    StringObject* name = p->locvars[i].varname;
    int r = reg++;
    if (getstr(name)[0] == '(') continue;
    if (f(name, r)) return;
  }
}

inline const Value* localslot(const CallInfo* ci, int reg) { return ci->u.l.base + reg; }

// ---- result conversion --------------------------------------------------------------------

// Calls the global `paraColar` with the value on the top and replaces it by
// the string returned.
void tostringtop(lua_State* L) {
  lua_getglobal(L, "paraColar");
  lua_insert(L, -2);
  lua_call(L, 1, 1);
  if (lua_type(L, -1) != LUA_TSTRING) {
    if (lua_type(L, -1) != LUA_TNUMBER)
      luaL_error(L, "'paraColar' precisa retornar um colar para '__gabarito'");
    lua_tolstring(L, -1, nullptr);
  }
}

// ---- name interpolation -------------------------------------------------------------------

// Pushes the value of the first local named name[0..len), else the global of
// that name read from the registry's global table.
void pushnamevalue(lua_State* L, const char* name, size_t len) {
  bool found = false;
  if (CallInfo* ci = callerframe(L)) {
    eachlocal(ci, [&](StringObject* var, int reg) {
      if (tsslen(var) != len || std::memcmp(getstr(var), name, len) != 0) return false;
      setobj2s(L, L->top, localslot(ci, reg));
      L->top++;
      found = true;
      return true;
    });
  }
  if (!found) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushlstring(L, name, len);
    lua_gettable(L, -2);
    lua_remove(L, -2);
  }
}

// ---- expression interpolation ---------------------------------------------------------------

// Registry key of the cache of compiled expressions: a table from expression
// text to the function compiled from it. It is dropped and started afresh when
// it reaches kCacheLimit entries, so texts built at run time cannot grow it
// without bound.
int cachekey;
constexpr lua_Integer kCacheLimit = 2048;
constexpr const char* kChunkName = "=(gabarito)";

// Pushes the cache table, creating it when missing. Its entry at the key 1
// counts the cached texts (every other key is a string).
void pushcache(lua_State* L) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &cachekey) == LUA_TTABLE) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 16);
  lua_pushinteger(L, 0);
  lua_rawseti(L, -2, 1);
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &cachekey);
}

// Pushes the compiled function of expression expr[0..len), from the cache or
// compiled now; a compilation error is raised with the compiler's message.
void pushcompiled(lua_State* L, const char* expr, size_t len) {
  pushcache(L);
  lua_pushlstring(L, expr, len);
  lua_pushvalue(L, -1);
  if (lua_rawget(L, -3) == LUA_TFUNCTION) {
    lua_replace(L, -3);  // the function over the cache
    lua_pop(L, 1);
    return;
  }
  lua_pop(L, 1);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  luaL_addstring(&b, "retorne ");
  luaL_addlstring(&b, expr, len);
  luaL_pushresult(&b);
  size_t srclen;
  const char* src = lua_tolstring(L, -1, &srclen);
  if (luaL_loadbufferx(L, src, srclen, kChunkName, "t") != LUA_OK) lua_error(L);
  lua_remove(L, -2);  // source text; stack: cache, key, function
  lua_rawgeti(L, -3, 1);
  lua_Integer count = lua_tointeger(L, -1);
  lua_pop(L, 1);
  if (count >= kCacheLimit) {
    lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &cachekey);  // the next expression starts a new cache
  } else {
    lua_pushinteger(L, count + 1);
    lua_rawseti(L, -4, 1);
    lua_pushvalue(L, -2);
    lua_pushvalue(L, -2);
    lua_rawset(L, -5);
  }
  lua_replace(L, -3);
  lua_pop(L, 1);
}

// Replaces the compiled function on the top by a new closure of the same
// prototype with its own, empty upvalue cells.
void freshclosure(lua_State* L) {
  const LClosure* model = static_cast<const LClosure*>(lua_topointer(L, -1));
  LClosure* cl = luaF_newLclosure(L, model->nupvalues);
  cl->p = model->p;
  setclLvalue(L, L->top - 1, cl);  // the model stays reachable from the cache
  luaF_initupvals(L, cl);
  luaC_checkGC(L);
}

// Pushes the environment of an expression: a new table over the globals
// holding the caller's locals, a later local replacing an earlier one of the
// same name, a nil local stored as a present nil so that it hides a global.
void pushenvironment(lua_State* L) {
  CallInfo* ci = callerframe(L);
  int nlocals = 0;
  if (ci != nullptr) eachlocal(ci, [&](StringObject*, int) { nlocals++; return false; });
  lua_createtable(L, 0, nlocals);
  lua_createtable(L, 0, 1);
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_setfield(L, -2, "__índice");
  lua_setmetatable(L, -2);
  if (ci == nullptr) return;
  luaL_checkstack(L, 2, nullptr);
  eachlocal(ci, [&](StringObject* var, int reg) {
    setsvalue2s(L, L->top, var);
    L->top++;
    setobj2s(L, L->top, localslot(ci, reg));
    L->top++;
    lua_rawset(L, -3);
    return false;
  });
}

// Runs expression expr[0..len) and pushes its result converted by `paraColar`.
void pushexpression(lua_State* L, const char* expr, size_t len) {
  luaL_checkstack(L, 6, nullptr);
  pushcompiled(L, expr, len);
  freshclosure(L);
  pushenvironment(L);
  lua_setupvalue(L, -2, 1);
  lua_call(L, 0, 1);
  tostringtop(L);
}

// ---- expansion ------------------------------------------------------------------------------

int gabarito(lua_State* L) {
  size_t len;
  const char* text = luaL_checklstring(L, 1, &len);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  size_t i = 0;
  size_t run = 0;  // start of the bytes not yet copied
  auto flush = [&](size_t upto) {
    if (upto > run) luaL_addlstring(&b, text + run, upto - run);
  };
  while (i < len) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '\\' && c != 0xC2 && c != 0xE2) {
      i++;
      continue;
    }
    if (c == '\\') {
      size_t m = markerat(text + i + 1, len - i - 1);
      if (m == 0) {
        i++;
        continue;
      }
      flush(i);  // drop the backslash, keep the marker
      run = i + 1;
      i += 1 + m;
      continue;
    }
    size_t m = markerat(text + i, len - i);
    if (m == 0) {
      i++;
      continue;
    }
    size_t after = i + m;
    if (after < len && text[after] == '{') {
      size_t start = after + 1;
      size_t j = start;
      size_t depth = 1;
      for (; j < len; j++) {
        if (text[j] == '{') {
          depth++;
        } else if (text[j] == '}' && --depth == 0) {
          break;
        }
      }
      if (j >= len) return luaL_error(L, "gabarito não finalizado (falta '}')");
      flush(i);
      pushexpression(L, text + start, j - start);
      luaL_addvalue(&b);
      i = run = j + 1;
      continue;
    }
    size_t idlen = luaU_identifier(text + after, len - after);
    if (idlen == 0) {
      i = after;  // a lone marker is copied as it stands
      continue;
    }
    flush(i);
    luaL_checkstack(L, 4, nullptr);
    pushnamevalue(L, text + after, idlen);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
    } else {
      tostringtop(L);
      luaL_addvalue(&b);
    }
    i = run = after + idlen;
  }
  flush(len);
  luaL_pushresult(&b);
  return 1;
}

}  // namespace

int str_gabarito(lua_State* L) { return gabarito(L); }
