// Tables and lists.
//
// A table keeps dense positive integer keys in an array part and every other
// key in a hash part of 2^lsizenode nodes. Collisions are resolved by chaining
// inside the node array itself (each node stores the offset of the next node of
// its chain), with the invariant that a key whose main position holds a key of
// another chain moves that intruder away: chains therefore always start at
// their own main position.
//
// Slots are "present" when their tag is non-zero. Storing nil writes a present
// nil (tag 16), so the key stays; only luaH_delete (and the collector's weak
// clearing) writes tag 0. A node whose value went absent keeps its key until
// the next rehash, which is what lets luaH_next continue after a deletion.

#include "core/table.h"

#include <cmath>
#include <cstring>

#include "core/debug.h"
#include "core/do.h"
#include "core/gc.h"
#include "core/mem.h"
#include "core/state.h"
#include "core/strings.h"

namespace {

// Largest power of two of the array part: slices (2^(i-1), 2^i] for i <= 31.
constexpr int MAXABITS = 31;
constexpr unsigned int MAXASIZE = 1u << MAXABITS;
// Largest log2 of the node count.
constexpr int MAXHBITS = 30;

// The hash part of every table without hashed keys. Never written: a table
// using it has no free node, so an insertion always rehashes first.
const TableNode dummynode_{};
inline TableNode* dummynode() { return const_cast<TableNode*>(&dummynode_); }

inline const Value* keyof(const TableNode* n) { return gkey(n); }
inline int keytt(const TableNode* n) { return n->i_key.tt_; }

inline TableNode* hashpow2(const Table* t, unsigned int h) {
  return gnode(t, h & static_cast<unsigned int>(sizenode(t) - 1));
}
// Pointers and floats have poor low bits: reduce modulo an odd number.
inline TableNode* hashmod(const Table* t, unsigned int h) {
  return gnode(t, h % static_cast<unsigned int>((sizenode(t) - 1) | 1));
}
inline TableNode* hashint(const Table* t, lua_Integer k) {
  return hashpow2(t, static_cast<unsigned int>(k));
}
inline unsigned int point2uint(const void* p) {
  return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p) & UINT_MAX);
}

// Spreads the mantissa and exponent of a float over 32 bits.
unsigned int hashfloat(lua_Number n) {
  int e;
  n = std::frexp(n, &e) * -static_cast<lua_Number>(INT_MIN);
  lua_Integer ni;
  if (!lua_numbertointeger(n, &ni)) return 0;  // infinity or NaN
  unsigned int u = static_cast<unsigned int>(e) + static_cast<unsigned int>(ni);
  return u <= static_cast<unsigned int>(INT_MAX) ? u : ~u;
}

// Node where the chain of `key` starts. The key is already normalised (no
// integral floats, no nil).
TableNode* mainposition(const Table* t, const Value* key) {
  switch (ttype(key)) {
    case LUA_TNUMINT:
      return hashint(t, ivalue(key));
    case LUA_TNUMFLT:
      return hashmod(t, hashfloat(fltvalue(key)));
    case LUA_TSHRSTR:
      return hashpow2(t, tsvalue(key)->hash);
    case LUA_TLNGSTR:
      return hashpow2(t, luaS_hashlongstr(tsvalue(key)));
    case LUA_TBOOLEAN:
      return hashpow2(t, static_cast<unsigned int>(bvalue(key)));
    case LUA_TLIGHTUSERDATA:
      return hashmod(t, point2uint(pvalue(key)));
    case LUA_TLCF:
      return hashmod(t, point2uint(reinterpret_cast<const void*>(fvalue(key))));
    default:
      return hashmod(t, point2uint(gcvalue(key)));
  }
}

// Raw equality between a normalised key and a node key. Tags must agree, so a
// dead key (tag 10) never matches.
inline bool samekey(const Value* k, const TableNode* n) {
  const Value* nk = keyof(n);
  if (rawtt(k) != rawtt(nk)) return false;
  switch (ttype(k)) {
    case LUA_TNUMINT: return ivalue(k) == ivalue(nk);
    case LUA_TNUMFLT: return fltvalue(k) == fltvalue(nk);
    case LUA_TBOOLEAN: return bvalue(k) == bvalue(nk);
    case LUA_TLIGHTUSERDATA: return pvalue(k) == pvalue(nk);
    case LUA_TLCF: return fvalue(k) == fvalue(nk);
    case LUA_TLNGSTR: return luaS_eqlngstr(tsvalue(k), tsvalue(nk)) != 0;
    default: return gcvalue(k) == gcvalue(nk);
  }
}

// Chain walk for keys without a specialised lookup.
const Value* getgeneric(Table* t, const Value* key) {
  TableNode* n = mainposition(t, key);
  for (;;) {
    if (samekey(key, n)) return gval(n);
    int nx = gnext(n);
    if (nx == 0) return luaO_nilobject;
    n += nx;
  }
}

// ---- rehash ---------------------------------------------------------------

// Adds integer key k to its slice when it could live in an array part.
int countint(const Value* key, unsigned int* nums) {
  if (!ttisinteger(key)) return 0;
  lua_Integer k = ivalue(key);
  if (k >= 1 && static_cast<lua_Unsigned>(k) <= MAXASIZE) {
    nums[luaO_ceillog2(static_cast<unsigned int>(k))]++;
    return 1;
  }
  return 0;
}

// Counts the present array slots per slice (1], (1,2], (2,4], ...
unsigned int numusearray(const Table* t, unsigned int* nums) {
  unsigned int total = 0;
  unsigned int i = 1;  // next key to count
  unsigned long long limit = 1;
  for (int lg = 0; lg <= MAXABITS; lg++, limit *= 2) {
    unsigned int lim = limit > t->sizearray ? t->sizearray : static_cast<unsigned int>(limit);
    if (i > lim) break;
    unsigned int c = 0;
    for (; i <= lim; i++)
      if (!ttisabsent(&t->array[i - 1])) c++;
    nums[lg] += c;
    total += c;
  }
  return total;
}

// Counts the present nodes; integer keys also go to their slices.
unsigned int numusehash(const Table* t, unsigned int* nums, unsigned int* na) {
  unsigned int total = 0, ints = 0;
  for (int i = sizenode(t) - 1; i >= 0; i--) {
    const TableNode* n = gnode(t, static_cast<size_t>(i));
    if (!ttisabsent(&n->i_val)) {
      ints += static_cast<unsigned int>(countint(keyof(n), nums));
      total++;
    }
  }
  *na += ints;
  return total;
}

// Picks the largest power of two n such that more than half of 1..n is used.
// On entry *na is the number of integer keys counted; on exit the number of
// them that fall into the chosen array part.
unsigned int computesizes(const unsigned int* nums, unsigned int* na) {
  unsigned int running = 0, chosen = 0, inarray = 0;
  unsigned long long twotoi = 1;
  for (int i = 0; i <= MAXABITS && *na > twotoi / 2; i++, twotoi *= 2) {
    if (nums[i] > 0) {
      running += nums[i];
      if (running > twotoi / 2) {
        chosen = static_cast<unsigned int>(twotoi);
        inarray = running;
      }
    }
  }
  *na = inarray;
  return chosen;
}

void rehash(lua_State* L, Table* t, const Value* extra) {
  unsigned int nums[MAXABITS + 1] = {};
  unsigned int na = numusearray(t, nums);
  unsigned int total = na;
  total += numusehash(t, nums, &na);
  na += static_cast<unsigned int>(countint(extra, nums));
  total++;
  unsigned int asize = computesizes(nums, &na);
  luaH_resize(L, t, asize, total - na);
}

// ---- hash part allocation (run protected) ------------------------------------

struct NodeRequest {
  unsigned int size;  // entries wanted
  TableNode* node;
  lu_byte lsize;
};

void allocnodes(lua_State* L, void* ud) {
  auto* r = static_cast<NodeRequest*>(ud);
  if (r->size == 0) {
    r->node = dummynode();
    r->lsize = 0;
    return;
  }
  int lsize = luaO_ceillog2(r->size);
  if (lsize > MAXHBITS) luaG_runerror(L, "estouro da tabela");
  size_t n = static_cast<size_t>(1) << lsize;
  TableNode* nodes = luaM_newvector<TableNode>(L, n);
  for (size_t i = 0; i < n; i++) {
    TableNode* nd = &nodes[i];
    nd->i_key.next = 0;
    nd->i_key.tt_ = LUA_TNILABSENT;
    nd->i_val.tt_ = LUA_TNILABSENT;
  }
  r->node = nodes;
  r->lsize = static_cast<lu_byte>(lsize);
}

TableNode* getfreepos(Table* t) {
  if (isdummy(t)) return nullptr;
  while (t->lastfree > t->node) {
    t->lastfree--;
    if (keytt(t->lastfree) == LUA_TNILABSENT) return t->lastfree;
  }
  return nullptr;
}

}  // namespace

// ---- lookups ----------------------------------------------------------------

const Value* luaH_getint(Table* t, lua_Integer key) { return luaH_fastgetint(t, key); }

const Value* luaH_getshortstr(Table* t, StringObject* key) { return luaH_fastgetshortstr(t, key); }

const Value* luaH_getstr(Table* t, StringObject* key) {
  if (key->tt == LUA_TSHRSTR) return luaH_getshortstr(t, key);
  Value k;
  setsvalue(nullptr, &k, key);
  return getgeneric(t, &k);
}

const Value* luaH_get(Table* t, const Value* key) {
  switch (ttype(key)) {
    case LUA_TSHRSTR:
      return luaH_getshortstr(t, tsvalue(key));
    case LUA_TNUMINT:
      return luaH_getint(t, ivalue(key));
    case LUA_TNILABSENT:
    case LUA_TNILPRESENT:
      return luaO_nilobject;
    case LUA_TNUMFLT: {
      lua_Integer k;
      if (luaH_floattoint(fltvalue(key), &k)) return luaH_getint(t, k);
      return getgeneric(t, key);  // NaN is never stored: not found
    }
    default:
      return getgeneric(t, key);
  }
}

// ---- insertion ----------------------------------------------------------------

#if defined(QUELORA_DEBUG_ASSERTS)
namespace {
// The chaining invariant: every key is reached from its own main position.
bool reachedfrommain(const Table* t, TableNode* n) {
  TableNode* p = mainposition(t, keyof(n));
  for (;;) {
    if (p == n) return true;
    if (gnext(p) == 0) return false;
    p += gnext(p);
  }
}
}  // namespace
#endif

Value* luaH_newkey(lua_State* L, Table* t, const Value* key) {
  Value aux;
  if (ttisnil(key)) luaG_runerror(L, "o índice da tabela é nulo");
  if (ttisfloat(key)) {
    lua_Integer k;
    if (luaH_floattoint(fltvalue(key), &k)) {
      setivalue(&aux, k);
      key = &aux;
    } else if (std::isnan(fltvalue(key))) {
      luaG_runerror(L, "o índice da tabela é NaN");
    }
  }
  // Only a string key can be an event name; integer stores (raw integer sets,
  // list construction) leave the absence cache alone.
  if (ttisstring(key)) invalidateTMcache(t);
  TableNode* mp = mainposition(t, key);
  if (!ttisabsent(gval(mp)) || isdummy(t)) {
    TableNode* f = getfreepos(t);
    if (f == nullptr) {
      rehash(L, t, key);
      return luaH_set(L, t, key);
    }
    TableNode* other = mainposition(t, keyof(mp));
    if (other != mp) {
      // The occupant is an intruder from another chain: move it to the free
      // node and give mp to the new key.
      while (other + gnext(other) != mp) other += gnext(other);
      gnext(other) = static_cast<int>(f - other);
      *f = *mp;
      if (gnext(mp) != 0) {
        gnext(f) += static_cast<int>(mp - f);
        gnext(mp) = 0;
      }
      setnilvalue(gval(mp));
    } else {
      // The occupant is in its own main position: chain the new key after it.
      if (gnext(mp) != 0) gnext(f) = static_cast<int>((mp + gnext(mp)) - f);
      gnext(mp) = static_cast<int>(f - mp);
      mp = f;
    }
  }
  lua_assert(!isdummy(t));  // the shared empty node is never written
  setnodekey(L, mp, key);
  lua_assert(reachedfrommain(t, mp));
  luaC_barrierback(L, t, key);
  return gval(mp);
}

Value* luaH_set(lua_State* L, Table* t, const Value* key) {
  const Value* p = luaH_get(t, key);
  if (p != luaO_nilobject) return const_cast<Value*>(p);
  return luaH_newkey(L, t, key);
}

void luaH_rawstore(lua_State* L, Table* t, const Value* key, const Value* slot, const Value* v) {
  if (!ttisabsent(slot)) {
    luaH_storepresent(L, t, slot, v);
  } else {
    // An absent array slot or a node whose value went absent is reused in
    // place; anything else is a new key.
    Value* s = slot == luaO_nilobject ? luaH_newkey(L, t, key) : const_cast<Value*>(slot);
    setobj2t(L, s, v);
    luaH_listupdate(t, key);
    luaC_barrierback(L, t, v);
  }
  // The stores by key clear the absence cache whatever they stored: cheaper
  // than asking whether the key could be an event name.
  invalidateTMcache(t);
}

void luaH_setint(lua_State* L, Table* t, lua_Integer key, Value* value) {
  const Value* p = luaH_getint(t, key);
  Value* cell;
  if (p != luaO_nilobject) {
    cell = const_cast<Value*>(p);
  } else {
    Value k;
    setivalue(&k, key);
    cell = luaH_newkey(L, t, &k);
  }
  setobj2t(L, cell, value);
}

// ---- creation, resizing, freeing ------------------------------------------------

namespace {
// Largest array part kept inside the table's block; bigger ones are likely to
// grow and are allocated apart from the start.
constexpr unsigned int kMaxInlineArray = 16;
}  // namespace

Table* luaH_new(lua_State* L) { return luaH_newarray(L, 0); }

Table* luaH_newarray(lua_State* L, unsigned int nasize) {
  // A constructor ending in a call (`{f(), g()}`) counts one item and stores
  // two: a one-slot array gets room for the second.
  unsigned int room = nasize == 1 ? 2 : nasize;
  if (room > kMaxInlineArray) room = 0;
  Table* t = gco2t(luaC_newobj(L, LUA_TTABLE, sizeof(Table) + sizeof(Value) * room));
  t->listlen = 0;
  t->islist = 0;
  t->flags = static_cast<lu_byte>(~0u);
  t->lsizenode = 0;
  t->inlinesize = static_cast<lu_byte>(room);
  t->sizearray = 0;
  t->array = room != 0 ? inlinearray(t) : nullptr;
  t->node = dummynode();
  t->lastfree = nullptr;
  t->metatable = nullptr;
  t->gclist = nullptr;
  if (room != 0) {
    for (unsigned int i = 0; i < nasize; i++) setnilvalue(&t->array[i]);
    t->sizearray = nasize;
  }
  return t;
}

void luaH_free(lua_State* L, Table* t) {
  if (!isdummy(t)) luaM_freearray(L, t->node, static_cast<size_t>(sizenode(t)));
  // An empty table (most of the ones a program drops) has no array block.
  if (t->array != nullptr && !arrayisinline(t)) luaM_freearray(L, t->array, t->sizearray);
  luaM_freemem(L, t, sizetable(t));
}

void luaH_resize(lua_State* L, Table* t, unsigned int nasize, unsigned int nhsize) {
  unsigned int oldasize = t->sizearray;
  size_t oldhsize = isdummy(t) ? 0 : static_cast<size_t>(sizenode(t));
  TableNode* oldnode = t->node;

  // 1. A growing array part is extended first; the new slots are absent.
  if (nasize > oldasize) {
    if (nasize <= t->inlinesize && (t->array == nullptr || arrayisinline(t))) {
      t->array = inlinearray(t);  // the room is already there
    } else if (arrayisinline(t)) {
      // Outgrowing the inline room: the array moves out; the room stays
      // unused until the table dies.
      Value* a = luaM_newvector<Value>(L, nasize);
      std::memcpy(a, t->array, sizeof(Value) * oldasize);
      t->array = a;
    } else {
      t->array = luaM_reallocvector<Value>(L, t->array, oldasize, nasize);
    }
    for (unsigned int i = oldasize; i < nasize; i++) setnilvalue(&t->array[i]);
    t->sizearray = nasize;
  }

  // 2-3. The new hash part is built protected, so that any failure (memory or
  // size overflow) leaves the table with its old parts and surfaces as a
  // memory error.
  NodeRequest req{nhsize, nullptr, 0};
  ptrdiff_t oldtop = savestack(L, L->top);
  ThreadStateGuard saved(L);
  // An empty hash part is the shared node and cannot fail: no protected step.
  if (nhsize == 0) {
    allocnodes(L, &req);
  } else if (l_unlikely(luaD_rawrunprotected(L, allocnodes, &req) != LUA_OK)) {
    saved.restore();
    L->top = restorestack(L, oldtop);
    if (nasize > oldasize) {
      t->sizearray = oldasize;
      if (!arrayisinline(t)) t->array = luaM_reallocvector<Value>(L, t->array, nasize, oldasize);
    }
    luaD_throw(L, LUA_ERRMEM);
  }
  t->node = req.node;
  t->lsizenode = req.lsize;
  t->lastfree = nhsize == 0 ? nullptr : req.node + sizenode(t);  // one past the last node

  // 4. A shrinking array part hands its vanishing slice to the hash part.
  if (nasize < oldasize) {
    t->sizearray = nasize;
    for (unsigned int i = nasize; i < oldasize; i++) {
      if (!ttisabsent(&t->array[i])) luaH_setint(L, t, static_cast<lua_Integer>(i) + 1, &t->array[i]);
    }
    if (!arrayisinline(t)) t->array = luaM_reallocvector<Value>(L, t->array, oldasize, nasize);
  }

  // 5. Present nodes move to the new hash part; absent entries and dead keys
  // are dropped here.
  for (size_t j = oldhsize; j-- > 0;) {
    TableNode* old = oldnode + j;
    if (!ttisabsent(gval(old))) setobj2t(L, luaH_set(L, t, keyof(old)), gval(old));
  }
  if (oldhsize > 0) luaM_freearray(L, oldnode, oldhsize);
}

void luaH_resizearray(lua_State* L, Table* t, unsigned int nasize) {
  // Growing into the inline room of a table without hash part (a constructor
  // ending in a call) needs no allocation and moves no key.
  if (nasize > t->sizearray && nasize <= t->inlinesize && isdummy(t) && arrayisinline(t)) {
    for (unsigned int i = t->sizearray; i < nasize; i++) setnilvalue(&t->array[i]);
    t->sizearray = nasize;
    return;
  }
  unsigned int nhsize = isdummy(t) ? 0 : static_cast<unsigned int>(sizenode(t));
  luaH_resize(L, t, nasize, nhsize);
}

// ---- traversal ----------------------------------------------------------------------

namespace {

// Iteration index just after `key`: array slots come first (0..sizearray-1),
// then the nodes.
unsigned int findindex(lua_State* L, Table* t, const Value* key) {
  if (ttisnil(key)) return 0;
  Value aux;
  if (ttisfloat(key)) {
    lua_Integer k;
    if (luaH_floattoint(fltvalue(key), &k)) {
      setivalue(&aux, k);
      key = &aux;
    }
  }
  if (ttisinteger(key)) {
    lua_Integer k = ivalue(key);
    if (l_castS2U(k) - 1u < t->sizearray) return static_cast<unsigned int>(k);
  }
  TableNode* n = mainposition(t, key);
  for (;;) {
    // A key deleted during the traversal may have been turned into a dead key
    // by the collector; it still marks the position.
    if (samekey(key, n) ||
        (keytt(n) == LUA_TDEADKEY && iscollectable(key) && n->i_key.value_.gc == gcvalue(key))) {
      unsigned int i = static_cast<unsigned int>(n - gnode(t, 0));
      return (i + 1) + t->sizearray;
    }
    if (gnext(n) == 0) luaG_runerror(L, "chave inválida para 'próximo'");
    n += gnext(n);
  }
}

}  // namespace

int luaH_next(lua_State* L, Table* t, StkId key) {
  unsigned int i = findindex(L, t, key);
  for (; i < t->sizearray; i++) {
    const Value* v = &t->array[i];
    if (!ttisabsent(v)) {
      setivalue(key, static_cast<lua_Integer>(i) + 1);
      setobj2s(L, key + 1, v);
      if (ttisnil(key + 1)) setnilvalue(key + 1);  // stack nils are always tag 0
      return 1;
    }
  }
  size_t nsize = static_cast<size_t>(sizenode(t));
  for (size_t j = i - t->sizearray; j < nsize; j++) {
    TableNode* n = gnode(t, j);
    if (!ttisabsent(gval(n))) {
      setobj2s(L, key, keyof(n));
      setobj2s(L, key + 1, gval(n));
      if (ttisnil(key + 1)) setnilvalue(key + 1);
      return 1;
    }
  }
  return 0;
}

// ---- length ------------------------------------------------------------------------------

namespace {

// Border search in the hash part, starting from the array size j (slot j
// present or j == 0).
lua_Unsigned hashborder(Table* t, lua_Unsigned j) {
  lua_Unsigned i = j;
  j++;
  while (!ttisabsent(luaH_getint(t, l_castU2S(j)))) {
    i = j;
    if (j > l_castS2U(LUA_MAXINTEGER) / 2) {
      // Doubling would overflow: someone built a pathological table, fall
      // back to a linear scan from the start.
      lua_Unsigned k = 1;
      while (!ttisabsent(luaH_getint(t, l_castU2S(k)))) k++;
      return k - 1;
    }
    j *= 2;
  }
  while (j - i > 1) {
    lua_Unsigned m = i + (j - i) / 2;
    if (ttisabsent(luaH_getint(t, l_castU2S(m))))
      j = m;
    else
      i = m;
  }
  return i;
}

}  // namespace

lua_Unsigned luaH_getn(Table* t) {
  if (t->islist) {
    // A list is 1..listlen, every element present, nothing beyond.
    lua_assert(t->listlen == 0 || !ttisabsent(luaH_getint(t, static_cast<lua_Integer>(t->listlen))));
    lua_assert(ttisabsent(luaH_getint(t, static_cast<lua_Integer>(t->listlen) + 1)));
    return t->listlen;
  }
  unsigned int j = t->sizearray;
  if (j > 0 && ttisabsent(&t->array[j - 1])) {
    // Binary search for a border inside the array part (slot 0 counts as
    // present).
    unsigned int i = 0;
    while (j - i > 1) {
      unsigned int m = i + (j - i) / 2;
      if (ttisabsent(&t->array[m - 1]))
        j = m;
      else
        i = m;
    }
    return i;
  }
  if (isdummy(t)) return j;
  return hashborder(t, j);
}

// ---- lists ---------------------------------------------------------------------------

void luaH_checklist(lua_State* L, const Value* tv, const Value* key, int forwrite) {
  if (!ttistable(tv)) return;
  Table* t = hvalue(tv);
  if (!t->islist) return;
  lua_Integer k;
  if (!luaH_keytoint(key, &k) || k < 1) luaG_runerror(L, "índice de lista deve ser inteiro positivo");
  if (forwrite) {
    if (l_castS2U(k) > static_cast<lua_Unsigned>(t->listlen) + 1 || l_castS2U(k) > MAXLISTLEN)
      luaG_runerror(L, "atribuição criaria buraco na lista");
  }
}

int luaH_delete(lua_State* L, Table* t, const Value* key) {
  (void)L;
  // Deleting may remove an event name; even when it does not, a cleared cache
  // is always correct.
  invalidateTMcache(t);
  if (t->islist) {
    lua_Integer k;
    if (!luaH_keytoint(key, &k)) return 0;
    lua_Unsigned n = t->listlen;
    if (k < 1 || l_castS2U(k) > n) return 0;
    // Elements after k move down one place; slot n becomes absent. All of
    // 1..n are present, so every lookup below yields a real slot.
    if (n <= t->sizearray) {
      Value* a = t->array;
      std::memmove(a + (k - 1), a + k, static_cast<size_t>(n - l_castS2U(k)) * sizeof(Value));
      setnilvalue(&a[n - 1]);
    } else {
      for (lua_Unsigned i = l_castS2U(k); i < n; i++) {
        Value* dst = const_cast<Value*>(luaH_getint(t, l_castU2S(i)));
        *dst = *luaH_getint(t, l_castU2S(i + 1));
      }
      setnilvalue(const_cast<Value*>(luaH_getint(t, l_castU2S(n))));
    }
    t->listlen = static_cast<unsigned int>(n - 1);
    return 1;
  }
  const Value* slot = luaH_get(t, key);
  if (ttisabsent(slot)) return 0;  // also covers the shared absent value
  setnilvalue(const_cast<Value*>(slot));
  return 1;
}
