// Tables and lists: array part, hash part of nodes, present nil, list checks.
#pragma once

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
// Raises the list errors when `tv` is a list and `key` is not acceptable.
void luaH_checklist(lua_State* L, const Value* tv, const Value* key, int forwrite);
// After a store at `key` into list t: extends the length when key is past it.
// The key has passed luaH_checklist, so a float key is integral and in range.
inline void luaH_listupdate(Table* t, const Value* key) {
  if (!t->islist) return;
  lua_Unsigned k;
  if (ttisinteger(key))
    k = static_cast<lua_Unsigned>(ivalue(key));
  else if (ttisfloat(key) && fltvalue(key) >= 1 && fltvalue(key) < 4294967296.0)
    k = static_cast<lua_Unsigned>(fltvalue(key));
  else
    return;
  if (k > t->listlen) t->listlen = static_cast<unsigned int>(k);
}
// Makes a present key absent (lists: shifts the tail down). Returns 1 when present.
int luaH_delete(lua_State* L, Table* t, const Value* key);
