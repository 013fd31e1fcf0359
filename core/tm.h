// Metamethod events and their lookup.
#pragma once

#include "core/object.h"

// Event order matters: it indexes the name array, the absence cache (0-5) and
// maps arithmetic operator code c to event c + 6.
enum TMS {
  TM_INDEX,     // "__índice"
  TM_NEWINDEX,  // "__novoÍndice"
  TM_GC,        // "__finalize"
  TM_MODE,      // "__modo"
  TM_LEN,       // "__tamanho"
  TM_EQ,        // "__igual"  (last event with an absence bit)
  TM_ADD,       // "__some"
  TM_SUB,
  TM_MUL,
  TM_MOD,
  TM_POW,
  TM_DIV,
  TM_IDIV,
  TM_BAND,
  TM_BOR,
  TM_BXOR,
  TM_SHL,
  TM_SHR,
  TM_UNM,
  TM_BNOT,
  TM_LT,
  TM_LE,
  TM_CONCAT,
  TM_CALL,  // "__chame"
  TM_N
};

const Value* luaT_gettm(Table* events, TMS event, StringObject* ename);
const Value* luaT_gettmbyobj(lua_State* L, const Value* o, TMS event);
const char* luaT_objtypename(lua_State* L, const Value* o);
void luaT_init(lua_State* L);
void luaT_callTM(lua_State* L, const Value* f, const Value* p1, const Value* p2, Value* p3, int hasres);
int luaT_callbinTM(lua_State* L, const Value* p1, const Value* p2, StkId res, TMS event);
void luaT_trybinTM(lua_State* L, const Value* p1, const Value* p2, StkId res, TMS event);
int luaT_callorderTM(lua_State* L, const Value* p1, const Value* p2, TMS event);

// The cached lookups fasttm/gfasttm live in core/state.h (they need GlobalState).
