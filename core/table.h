// Tables and lists: array part, hash part of nodes, present nil, list checks.
#pragma once

#include "core/gc.h"
#include "core/object.h"

inline TableNode* gnode(const Table* t, size_t i) { return &t->node[i]; }
inline Value* gval(TableNode* n) { return &n->i_val; }
inline int& gnext(TableNode* n) { return n->i_key.next; }
// The key of a node viewed as a Value (payload and tag are laid out alike).
inline const Value* gkey(const TableNode* n) { return reinterpret_cast<const Value*>(&n->i_key); }
inline void setnodekey(lua_State*, TableNode* n, const Value* k) { n->i_key.value_ = k->value_; n->i_key.tt_ = k->tt_; }
inline int sizenode(const Table* t) { return 1 << t->lsizenode; }
inline bool isdummy(const Table* t) { return t->lastfree == nullptr; }
// Absence-cache invalidation: a store may have added an event name.
inline void invalidateTMcache(Table* t) { t->flags = 0; }

// The raw lookups of integer and short-string keys, inline for the virtual
// machine's fast paths; luaH_getint/luaH_getshortstr are the same code.
inline const Value* luaH_fastgetint(Table* t, lua_Integer key) {
  if (l_castS2U(key) - 1u < t->sizearray) return &t->array[key - 1];
  TableNode* n = gnode(t, static_cast<unsigned int>(key) & static_cast<unsigned int>(sizenode(t) - 1));
  for (;;) {
    if (n->i_key.tt_ == LUA_TNUMINT && n->i_key.value_.i == key) return gval(n);
    int nx = n->i_key.next;
    if (nx == 0) return luaO_nilobject;
    n += nx;
  }
}
inline const Value* luaH_fastgetshortstr(Table* t, StringObject* key) {
  TableNode* n = gnode(t, key->hash & static_cast<unsigned int>(sizenode(t) - 1));
  for (;;) {
    if (n->i_key.tt_ == ctb(LUA_TSHRSTR) && n->i_key.value_.gc == key) return gval(n);
    int nx = n->i_key.next;
    if (nx == 0) return luaO_nilobject;
    n += nx;
  }
}

const Value* luaH_getint(Table* t, lua_Integer key);
void luaH_setint(lua_State* L, Table* t, lua_Integer key, Value* value);
const Value* luaH_getshortstr(Table* t, StringObject* key);
const Value* luaH_getstr(Table* t, StringObject* key);
const Value* luaH_get(Table* t, const Value* key);
Value* luaH_newkey(lua_State* L, Table* t, const Value* key);
Value* luaH_set(lua_State* L, Table* t, const Value* key);
Table* luaH_new(lua_State* L);
// A new table whose array part has nasize absent slots inside its own block,
// when nasize is small; otherwise its array part is empty, and the caller sizes
// it with luaH_resize once the table is anchored.
Table* luaH_newarray(lua_State* L, unsigned int nasize);
void luaH_resize(lua_State* L, Table* t, unsigned int nasize, unsigned int nhsize);
void luaH_resizearray(lua_State* L, Table* t, unsigned int nasize);
void luaH_free(lua_State* L, Table* t);
int luaH_next(lua_State* L, Table* t, StkId key);
lua_Unsigned luaH_getn(Table* t);
// Float -> integer when the float holds an exact integer value in range: the
// one conversion of a float key to the integer key it names. No library call:
// the range test also rejects NaN and infinities.
inline bool luaH_floattoint(lua_Number f, lua_Integer* p) {
  if (!(f >= static_cast<lua_Number>(LUA_MININTEGER) && f < -static_cast<lua_Number>(LUA_MININTEGER)))
    return false;
  lua_Integer i = static_cast<lua_Integer>(f);
  if (static_cast<lua_Number>(i) != f) return false;
  *p = i;
  return true;
}
// The integer a key names: an integer, or a float with an integral value.
inline bool luaH_keytoint(const Value* key, lua_Integer* p) {
  if (ttisinteger(key)) {
    *p = ivalue(key);
    return true;
  }
  return ttisfloat(key) && luaH_floattoint(fltvalue(key), p);
}

// The length of a list is 32-bit: no element may lie past this one.
constexpr lua_Unsigned MAXLISTLEN = 0xFFFFFFFFu;

// Raises the list errors when `tv` is a list and `key` is not acceptable.
void luaH_checklist(lua_State* L, const Value* tv, const Value* key, int forwrite);
// After a store at `key` into t: extends a list's length when key is past it.
// The key has passed luaH_checklist, so it names an element 1..MAXLISTLEN.
inline void luaH_listupdate(Table* t, const Value* key) {
  lua_Integer k;
  if (!t->islist || !luaH_keytoint(key, &k)) return;
  lua_assert(k >= 1 && l_castS2U(k) <= MAXLISTLEN);
  if (l_castS2U(k) > t->listlen) t->listlen = static_cast<unsigned int>(k);
}

// Overwrites the present slot `slot` of t (tag != 0) with v: the one store
// into a slot that already holds a key. A stored nil stays a present nil; a
// present nil turning into a value may revive an event name, so the absence
// cache goes; then the write barrier.
inline void luaH_storepresent(lua_State* L, Table* t, const Value* slot, const Value* v) {
  Value* s = const_cast<Value*>(slot);
  if (l_unlikely(ttispresentnil(s))) invalidateTMcache(t);
  setobj2t(L, s, v);
  luaC_barrierback(L, t, v);
}
// Raw store t[key] = v after the list check, where `slot` is luaH_get(t, key):
// a present slot is overwritten, an absent one (a new key) created or reused,
// a list's length extended; the absence cache is cleared.
void luaH_rawstore(lua_State* L, Table* t, const Value* key, const Value* slot, const Value* v);

// Makes a present key absent (lists: shifts the tail down). Returns 1 when present.
int luaH_delete(lua_State* L, Table* t, const Value* key);
