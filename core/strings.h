// String objects: interning of short strings, long strings, hashing, userdata allocation.
#pragma once

#include <cstring>

#include "core/gc.h"

inline size_t sizeludata(size_t l) { return sizeudata(l); }

// New string from a literal
#define luaS_newliteral(L, s) (luaS_newlstr(L, "" s, (sizeof(s) / sizeof(char)) - 1))

// Reserved word check (the lexer marks the 22 reserved words with 1..22).
inline bool isreserved(const StringObject* s) { return s->tt == LUA_TSHRSTR && s->extra > 0; }

// Equality of short strings: interning makes it a pointer comparison.
inline bool eqshrstr(const StringObject* a, const StringObject* b) { return a == b; }

// Copies l bytes of string text. Such pieces are mostly short, where a few
// overlapping word moves beat a call to memcpy.
inline void luaS_copybytes(char* dst, const char* src, size_t l) {
  if (l >= 8 && l <= 16) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + l - 8, src + l - 8, 8);
  } else if (l >= 4 && l < 8) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + l - 4, src + l - 4, 4);
  } else if (l < 4) {
    for (size_t i = 0; i < l; i++) dst[i] = src[i];
  } else {
    std::memcpy(dst, src, l);
  }
}

// A bucket of the interning table holds the address of the first string of its
// chain plus, in the top byte (which user-space addresses on 64-bit systems
// leave zero), a filter of the chain: bit k is set when some string in the
// chain has k as the top three bits of its hash. Every new string is looked up
// before it is created, and with the filter that failed lookup usually ends at
// the bucket instead of walking a chain of cold strings. Removing a string
// leaves its bit behind (the filter only ever errs towards walking); a lookup
// that walks a whole chain in vain makes that chain's filter exact again.
// Without room for it (32-bit addresses) every filter bit reads as set.
constexpr bool kStringFilter = sizeof(StringBucket) == 8;
constexpr int kStringFilterShift = 56;
constexpr StringBucket kStringAddressMask =
    kStringFilter ? (StringBucket{1} << kStringFilterShift) - 1 : ~StringBucket{0};

inline StringObject* luaS_chain(StringBucket b) {
  return reinterpret_cast<StringObject*>(b & kStringAddressMask);
}
// The filter bit of a hash (all bits where there is no filter).
inline StringBucket luaS_filterbit(unsigned int h) {
  return kStringFilter ? StringBucket{1} << (kStringFilterShift + (h >> 29)) : ~StringBucket{0};
}

unsigned int luaS_hash(const char* str, size_t l, unsigned int seed);
unsigned int luaS_hashlongstr(StringObject* ts);
int luaS_eqlngstr(StringObject* a, StringObject* b);
void luaS_resize(lua_State* L, int newsize);
void luaS_clearcache(GlobalState* g);
void luaS_init(lua_State* L);
void luaS_remove(lua_State* L, StringObject* ts);
Userdata* luaS_newudata(lua_State* L, size_t s);
StringObject* luaS_newlstr(lua_State* L, const char* str, size_t l);
// A short string (l <= LUAI_MAXSHORTLEN) about to be used as a key of table t
// (null if none): interned as by luaS_newlstr, while the node of t where the
// key belongs is fetched into the cache.
StringObject* luaS_newkey(lua_State* L, const char* str, size_t l, const Table* t);
StringObject* luaS_new(lua_State* L, const char* str);
StringObject* luaS_createlngstrobj(lua_State* L, size_t l);
