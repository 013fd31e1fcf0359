// String objects: interning of short strings, long strings, hashing, userdata allocation.
#pragma once

#include "core/gc.h"

inline size_t sizeludata(size_t l) { return sizeudata(l); }

// New string from a literal
#define luaS_newliteral(L, s) (luaS_newlstr(L, "" s, (sizeof(s) / sizeof(char)) - 1))

// Reserved word check (the lexer marks the 22 reserved words with 1..22).
inline bool isreserved(const StringObject* s) { return s->tt == LUA_TSHRSTR && s->extra > 0; }

// Equality of short strings: interning makes it a pointer comparison.
inline bool eqshrstr(const StringObject* a, const StringObject* b) { return a == b; }

unsigned int luaS_hash(const char* str, size_t l, unsigned int seed);
unsigned int luaS_hashlongstr(StringObject* ts);
int luaS_eqlngstr(StringObject* a, StringObject* b);
void luaS_resize(lua_State* L, int newsize);
void luaS_clearcache(GlobalState* g);
void luaS_init(lua_State* L);
void luaS_remove(lua_State* L, StringObject* ts);
Userdata* luaS_newudata(lua_State* L, size_t s);
StringObject* luaS_newlstr(lua_State* L, const char* str, size_t l);
StringObject* luaS_new(lua_State* L, const char* str);
StringObject* luaS_createlngstrobj(lua_State* L, size_t l);
