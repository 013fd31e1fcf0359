// Metamethods: event names, lookup with the absence cache, and the helpers
// the virtual machine uses to call them.

#include "core/tm.h"

#include "core/debug.h"
#include "core/do.h"
#include "core/gc.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/table.h"
#include "core/vm.h"

namespace {
const char udatatypename[] = "dadoOpaco";
}

LUA_API const char* const luaT_typenames_[LUA_TOTALTAGS] = {
    "vazio",  // LUA_TNONE
    "nulo",   "lógico", udatatypename, "número", "colar", "tabela", "função", udatatypename,
    "corrotina",
    "proto",  // prototypes are never language values, but objects still need a name
};

void luaT_init(lua_State* L) {
  // Same order as enum TMS.
  static const char* const eventnames[TM_N] = {
      "__índice",   "__novoÍndice",      "__finalize",         "__modo",
      "__tamanho",  "__igual",           "__some",             "__subtraia",
      "__multiplique", "__resto",        "__potência",         "__divida",
      "__divisãoInteira", "__eTico",     "__ouTico",           "__ouExclusivoTico",
      "__desloqueEsquerda", "__desloqueDireita", "__negativo", "__nãoTico",
      "__menorQue", "__menorOuIgual",    "__concatene",        "__chame",
  };
  GlobalState* g = G(L);
  for (int i = 0; i < TM_N; i++) {
    g->tmname[i] = luaS_new(L, eventnames[i]);
    luaC_fix(L, obj2gco(g->tmname[i]));  // never collected
  }
}

// Lookup used through fasttm for the cached events: a miss (absent or present
// nil) sets the event's absence bit so the next query costs a bit test.
const Value* luaT_gettm(Table* events, TMS event, StringObject* ename) {
  lua_assert(event <= TM_EQ);
  const Value* tm = luaH_getshortstr(events, ename);
  if (ttisnil(tm)) {
    events->flags = static_cast<lu_byte>(events->flags | (1u << event));
    return nullptr;
  }
  return tm;
}

const Value* luaT_gettmbyobj(lua_State* L, const Value* o, TMS event) {
  Table* mt;
  switch (ttnov(o)) {
    case LUA_TTABLE:
      mt = hvalue(o)->metatable;
      break;
    case LUA_TUSERDATA:
      mt = uvalue(o)->metatable;
      break;
    default:
      mt = G(L)->mt[ttnov(o)];
      break;
  }
  if (mt == nullptr) return luaO_nilobject;
  const Value* tm = luaH_getshortstr(mt, G(L)->tmname[event]);
  // A present nil is no metamethod: hand back the absent value so that
  // callers may test either way.
  return ttisnil(tm) ? luaO_nilobject : tm;
}

const char* luaT_objtypename(lua_State* L, const Value* o) {
  Table* mt = nullptr;
  if (ttistable(o))
    mt = hvalue(o)->metatable;
  else if (ttisfulluserdata(o))
    mt = uvalue(o)->metatable;
  if (mt != nullptr) {
    const Value* name = luaH_getshortstr(mt, luaS_new(L, "__nome"));
    if (ttisstring(name)) return getstr(tsvalue(name));
  }
  return ttypename(ttnov(o));
}

void luaT_callTM(lua_State* L, const Value* f, const Value* p1, const Value* p2, Value* p3,
                 int hasres) {
  ptrdiff_t result = hasres ? savestack(L, p3) : 0;
  StkId func = L->top;
  // The extra stack slots beyond stack_last guarantee room for these pushes.
  setobj2s(L, func, f);
  setobj2s(L, func + 1, p1);
  setobj2s(L, func + 2, p2);
  L->top += 3;
  if (!hasres) setobj2s(L, L->top++, p3);
  // Only a compiled function can resume an interrupted metamethod call.
  if (isLua(L->ci))
    luaD_call(L, func, hasres);
  else
    luaD_callnoyield(L, func, hasres);
  if (hasres) {
    p3 = restorestack(L, result);  // the call may have moved the stack
    setobjs2s(L, p3, --L->top);
  }
}

int luaT_callbinTM(lua_State* L, const Value* p1, const Value* p2, StkId res, TMS event) {
  const Value* tm = luaT_gettmbyobj(L, p1, event);
  if (ttisnil(tm)) tm = luaT_gettmbyobj(L, p2, event);
  if (ttisnil(tm)) return 0;
  luaT_callTM(L, tm, p1, p2, res, 1);
  return 1;
}

void luaT_trybinTM(lua_State* L, const Value* p1, const Value* p2, StkId res, TMS event) {
  if (luaT_callbinTM(L, p1, p2, res, event)) return;
  switch (event) {
    case TM_CONCAT:
      luaG_concaterror(L, p1, p2);
    case TM_BAND:
    case TM_BOR:
    case TM_BXOR:
    case TM_SHL:
    case TM_SHR:
    case TM_BNOT: {
      lua_Number n1, n2;
      // Both numeric: one of them is a float without an integer value.
      if (tonumber(L, p1, &n1) && tonumber(L, p2, &n2)) luaG_tointerror(L, p1, p2);
      luaG_opinterror(L, p1, p2, "realizar uma operação bit a bit em");
    }
    default:
      luaG_opinterror(L, p1, p2, "realizar uma operação aritmética em");
  }
}

int luaT_callorderTM(lua_State* L, const Value* p1, const Value* p2, TMS event) {
  if (!luaT_callbinTM(L, p1, p2, L->top, event)) return -1;
  return !l_isfalse(L->top);
}
