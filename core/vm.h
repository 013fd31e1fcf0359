// The virtual machine: instruction execution and the conversions it relies on.
#pragma once

#include "core/do.h"
#include "core/tm.h"

// float -> integer rounding modes of luaV_tointeger
constexpr int F2Ieq = 0;     // only exact integral values
constexpr int F2Ifloor = 1;  // floor
constexpr int F2Iceil = 2;   // ceiling

int luaV_tonumber_(lua_State* L, const Value* obj, lua_Number* n);
int luaV_tointeger(const Value* obj, lua_Integer* p, int mode);

inline bool tonumber(lua_State* L, const Value* o, lua_Number* n) {
  if (ttisfloat(o)) { *n = fltvalue(o); return true; }
  return luaV_tonumber_(L, o, n) != 0;
}
inline bool tointeger(const Value* o, lua_Integer* i) {
  if (ttisinteger(o)) { *i = ivalue(o); return true; }
  return luaV_tointeger(o, i, F2Ieq) != 0;
}

// Raw equality (no metamethods) and equality with "__igual".
int luaV_equalobj(lua_State* L, const Value* t1, const Value* t2);
inline int luaV_rawequalobj(const Value* t1, const Value* t2) { return luaV_equalobj(nullptr, t1, t2); }
int luaV_lessthan(lua_State* L, const Value* l, const Value* r);
int luaV_lessequal(lua_State* L, const Value* l, const Value* r);

// Table access with the fall-back through "__índice"/"__novoÍndice".
// `slot` is the result of the raw lookup (null when t is not a table).
void luaV_finishget(lua_State* L, const Value* t, Value* key, StkId val, const Value* slot);
void luaV_finishset(lua_State* L, const Value* t, Value* key, Value* val, const Value* slot);
// Full get/set used by the API: raw fast path, list checks, then the fall-back.
void luaV_gettable(lua_State* L, const Value* t, Value* key, StkId val);
void luaV_settable(lua_State* L, const Value* t, Value* key, Value* val);

void luaV_finishOp(lua_State* L);
void luaV_execute(lua_State* L);
void luaV_concat(lua_State* L, int total);
// luaV_concat when the result is known to become a key of table t next.
void luaV_concatkey(lua_State* L, int total, const Table* t);
void luaV_objlen(lua_State* L, StkId ra, const Value* rb);
