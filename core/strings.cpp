// String objects: hashing, the interning table of short strings, long strings,
// the cache for strings passed in from native code, and userdata allocation.
#include <cstring>

#include "core/strings.h"
#include "core/debug.h"
#include "core/do.h"
#include "core/mem.h"
#include "core/state.h"

namespace {

constexpr const char kMemErrMsg[] = "memória insuficiente";

inline unsigned int bucketof(unsigned int h, int size) {
  return h & static_cast<unsigned int>(size - 1);  // size is a power of two
}

StringObject* createstrobj(lua_State* L, size_t l, int tag, unsigned int h) {
  Collectable* o = luaC_newobj(L, tag, sizelstring(l));
  StringObject* ts = gco2ts(o);
  ts->hash = h;
  ts->extra = 0;
  getstr(ts)[l] = '\0';
  return ts;
}

inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t load4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Buckets of the interning table: chain address plus chain filter (strings.h).
inline StringBucket bucket(StringObject* first, StringBucket filter) {
  lua_assert((reinterpret_cast<StringBucket>(first) & ~kStringAddressMask) == 0);
  return first == nullptr ? 0 : reinterpret_cast<StringBucket>(first) | (filter & ~kStringAddressMask);
}
inline StringObject* chainof(StringBucket b) { return luaS_chain(b); }
inline StringBucket filterof(unsigned int h) { return luaS_filterbit(h); }
inline StringBucket filterbits(StringBucket b) { return b & ~kStringAddressMask; }
inline bool mayhold(StringBucket b, unsigned int h) { return (b & luaS_filterbit(h)) != 0; }

// Equality of two short byte runs of length l, by (overlapping) words: short
// strings are compared often enough for a call to memcmp to show.
inline bool samebytes(const char* a, const char* b, size_t l) {
  if (l >= 8) {
    size_t i = 0;
    for (; i + 8 < l; i += 8)
      if (load8(a + i) != load8(b + i)) return false;
    return load8(a + l - 8) == load8(b + l - 8);
  }
  if (l >= 4) return load4(a) == load4(b) && load4(a + l - 4) == load4(b + l - 4);
  for (size_t i = 0; i < l; i++)
    if (a[i] != b[i]) return false;
  return true;
}

StringObject* internshrstr(lua_State* L, const char* str, size_t l, const Table* keyof) {
  GlobalState* g = G(L);
  unsigned int h = luaS_hash(str, l, g->seed);
  // The node where keyof will look for the string: fetched now, it arrives
  // while the lookup below waits for the bucket and the chain.
  if (keyof != nullptr) __builtin_prefetch(&keyof->node[h & ((1u << keyof->lsizenode) - 1)]);
  StringBucket* slot = &g->strt.hash[bucketof(h, g->strt.size)];
  StringBucket b = *slot;
  if (mayhold(b, h)) {
    StringBucket seen = 0;
    for (StringObject* ts = chainof(b); ts != nullptr; ts = ts->u.hnext) {
      // The full hash is a cheaper first filter than the bytes.
      if (ts->hash == h && ts->shrlen == l && samebytes(str, getstr(ts), l)) {
        // Judged dead by a sweep that has not reached it yet: revive it.
        if (isdead(g, ts)) changewhite(ts);
        return ts;
      }
      seen |= filterof(ts->hash);
    }
    *slot = bucket(chainof(b), seen);  // the whole chain was seen: exact again
  }
  if (g->strt.nuse >= g->strt.size && g->strt.size <= INT_MAX / 2) {
    luaS_resize(L, g->strt.size * 2);
    slot = &g->strt.hash[bucketof(h, g->strt.size)];
  }
  StringObject* ts = createstrobj(L, l, LUA_TSHRSTR, h);
  luaS_copybytes(getstr(ts), str, l);
  ts->shrlen = static_cast<lu_byte>(l);
  // Read the head only now: an emergency collection during the allocation may
  // have unlinked strings from this bucket.
  b = *slot;
  ts->u.hnext = chainof(b);
  *slot = bucket(ts, filterbits(b) | filterof(h));
  g->strt.nuse++;
  return ts;
}

}  // namespace

// Strings longer than 31 bytes are sampled at a fixed step: the hash stays
// cheap for long texts while short strings (the interned ones) are hashed whole.
unsigned int luaS_hash(const char* str, size_t l, unsigned int seed) {
  unsigned int h = seed ^ static_cast<unsigned int>(l);
  size_t step = (l >> 5) + 1;
  for (; l >= step; l -= step)
    h ^= ((h << 5) + (h >> 2) + static_cast<unsigned char>(str[l - 1]));
  return h;
}

unsigned int luaS_hashlongstr(StringObject* ts) {
  if (ts->extra == 0) {  // the hash field still holds the seed
    ts->hash = luaS_hash(getstr(ts), ts->u.lnglen, ts->hash);
    ts->extra = 1;
  }
  return ts->hash;
}

int luaS_eqlngstr(StringObject* a, StringObject* b) {
  size_t len = a->u.lnglen;
  return a == b || (len == b->u.lnglen && std::memcmp(getstr(a), getstr(b), len) == 0);
}

// Growing reallocates before rehashing and shrinking after, so that a failed
// allocation (which only growth can suffer) leaves the table untouched.
void luaS_resize(lua_State* L, int newsize) {
  StringTable* tb = &G(L)->strt;
  if (newsize > tb->size) {
    tb->hash = luaM_reallocvector<StringBucket>(L, tb->hash, static_cast<size_t>(tb->size),
                                                static_cast<size_t>(newsize));
    for (int i = tb->size; i < newsize; i++) tb->hash[i] = 0;
  }
  // With power-of-two sizes every string moves either to its own index or to one
  // not walked again, so a single pass suffices in both directions. The filters
  // are rebuilt exact on the way.
  for (int i = 0; i < tb->size; i++) {
    StringObject* p = chainof(tb->hash[i]);
    tb->hash[i] = 0;
    while (p != nullptr) {
      StringObject* hnext = p->u.hnext;
      StringBucket* slot = &tb->hash[bucketof(p->hash, newsize)];
      p->u.hnext = chainof(*slot);
      *slot = bucket(p, filterbits(*slot) | filterof(p->hash));
      p = hnext;
    }
  }
  if (newsize < tb->size) {
    tb->hash = luaM_reallocvector<StringBucket>(L, tb->hash, static_cast<size_t>(tb->size),
                                                static_cast<size_t>(newsize));
  }
  tb->size = newsize;
}

void luaS_clearcache(GlobalState* g) {
  for (int i = 0; i < STRCACHE_N; i++)
    for (int j = 0; j < STRCACHE_M; j++)
      if (iswhite(g->strcache[i][j])) g->strcache[i][j] = g->memerrmsg;  // always a live string
}

void luaS_init(lua_State* L) {
  GlobalState* g = G(L);
  luaS_resize(L, MINSTRTABSIZE);
  // Created now so that running out of memory never needs to allocate its message.
  g->memerrmsg = luaS_newlstr(L, kMemErrMsg, sizeof(kMemErrMsg) - 1);
  luaC_fix(L, obj2gco(g->memerrmsg));
  for (int i = 0; i < STRCACHE_N; i++)
    for (int j = 0; j < STRCACHE_M; j++) g->strcache[i][j] = g->memerrmsg;
}

void luaS_remove(lua_State* L, StringObject* ts) {
  StringTable* tb = &G(L)->strt;
  StringBucket* slot = &tb->hash[bucketof(ts->hash, tb->size)];
  StringObject* p = chainof(*slot);
  if (p == ts) {
    *slot = bucket(ts->u.hnext, filterbits(*slot));
  } else {
    while (p->u.hnext != ts) p = p->u.hnext;
    p->u.hnext = ts->u.hnext;
  }
  tb->nuse--;
}

StringObject* luaS_createlngstrobj(lua_State* L, size_t l) {
  StringObject* ts = createstrobj(L, l, LUA_TLNGSTR, G(L)->seed);
  ts->u.lnglen = l;
  return ts;
}

StringObject* luaS_newkey(lua_State* L, const char* str, size_t l, const Table* t) {
  return internshrstr(L, str, l, t);
}

StringObject* luaS_newlstr(lua_State* L, const char* str, size_t l) {
  if (l <= static_cast<size_t>(LUAI_MAXSHORTLEN)) return internshrstr(L, str, l, nullptr);
  if (l >= (MAX_SIZE - sizeof(StringObject)) / sizeof(char)) luaM_toobig(L);
  StringObject* ts = luaS_createlngstrobj(L, l);
  std::memcpy(getstr(ts), str, l);
  return ts;
}

// Native code tends to pass the same literals again and again; a small cache
// keyed by address avoids hashing them each time. Comparing contents keeps a
// reused buffer from returning a stale string.
StringObject* luaS_new(lua_State* L, const char* str) {
  unsigned int i = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(str) % STRCACHE_N);
  StringObject** p = G(L)->strcache[i];
  for (int j = 0; j < STRCACHE_M; j++)
    if (std::strcmp(str, getstr(p[j])) == 0) return p[j];
  for (int j = STRCACHE_M - 1; j > 0; j--) p[j] = p[j - 1];
  p[0] = luaS_newlstr(L, str, std::strlen(str));
  return p[0];
}

Userdata* luaS_newudata(lua_State* L, size_t s) {
  if (s > MAX_SIZE - udatamemoffset) luaM_toobig(L);
  Collectable* o = luaC_newobj(L, LUA_TUSERDATA, sizeludata(s));
  Userdata* u = gco2u(o);
  u->len = s;
  u->metatable = nullptr;
  setuservalue(L, u, luaO_nilobject);
  return u;
}
