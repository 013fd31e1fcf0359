// Table library: the table `tabela`.
//
// Element access follows the ordinary indexing rules (metamethods apply), but
// a real table without a metatable has nothing that could observe the
// difference between an ordinary and a raw access to a present slot, so the
// hot paths read and overwrite such slots directly and fall back to the API
// for everything else (absent keys, list extensions, metamethods). Whatever
// the script runs in between (a comparison function, a metamethod), the
// table is looked up again before every access: nothing here keeps a pointer
// into a table across a call.
#include <climits>
#include <clocale>
#include <cstring>
#include <ctime>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
#include "core/gc.h"
#include "core/object.h"
#include "core/state.h"
#include "core/table.h"
#include "core/vm.h"

namespace {

// What a table-like argument must allow.
constexpr int TAB_R = 1;  // read
constexpr int TAB_W = 2;  // write
constexpr int TAB_L = 4;  // length
constexpr int TAB_RW = TAB_R | TAB_W;

// The value at stack index idx (positive index of the running function).
inline Value* argvalue(lua_State* L, int idx) { return L->ci->func + idx; }

// The table at stack index idx when it is a table with no metatable, so that
// reading and overwriting a present slot involves no metamethod; else null.
inline Table* plaintable(lua_State* L, int idx) {
  Value* o = argvalue(L, idx);
  if (!ttistable(o)) return nullptr;
  Table* t = hvalue(o);
  return t->metatable == nullptr ? t : nullptr;
}

// True when the value's metatable has field `key` (raw), the metatable being on top.
bool hasmetafield(lua_State* L, const char* key) {
  lua_pushstring(L, key);
  bool has = lua_rawget(L, -2) != LUA_TNIL;
  lua_pop(L, 1);
  return has;
}

// A table, or a value whose metatable provides what `what` asks for; anything
// else gets the type error for a table argument.
void checktab(lua_State* L, int arg, int what) {
  if (lua_type(L, arg) == LUA_TTABLE) return;
  if (lua_getmetatable(L, arg)) {
    bool ok = (!(what & TAB_R) || hasmetafield(L, "__índice")) &&
              (!(what & TAB_W) || hasmetafield(L, "__novoÍndice")) &&
              (!(what & TAB_L) || hasmetafield(L, "__tamanho"));
    lua_pop(L, 1);
    if (ok) return;
  }
  luaL_checktype(L, arg, LUA_TTABLE);  // raises
}

// The length of a table-like argument; a table without metatable has no
// "__tamanho" to consult.
lua_Integer aux_getn(lua_State* L, int arg, int what) {
  if (Table* t = plaintable(L, arg)) return static_cast<lua_Integer>(luaH_getn(t));
  checktab(L, arg, what | TAB_L);
  return luaL_len(L, arg);
}

// Pushes t[i] for the table-like value at stack index 1.
inline void pushelem(lua_State* L, lua_Integer i) {
  if (Table* t = plaintable(L, 1)) {
    const Value* slot = luaH_getint(t, i);
    if (ttisnil(slot))
      setnilvalue(L->top);  // absent or present nil: a plain nil on the stack
    else
      setobj2s(L, L->top, slot);
    L->top++;
    return;
  }
  lua_geti(L, 1, i);
}

// Pops the top value into t[i] for the table-like value at stack index idx.
// Without a metatable there is no "__novoÍndice" to call, so a new key is a
// raw store, which still applies the list rules.
inline void storeelem(lua_State* L, int idx, lua_Integer i) {
  if (Table* t = plaintable(L, idx)) {
    const Value* slot = luaH_getint(t, i);
    if (!ttisabsent(slot)) {  // overwriting an element: no list rule, no new key
      luaH_storepresent(L, t, slot, L->top - 1);
      L->top--;
      return;
    }
    if (t->islist && l_castS2U(i) == static_cast<lua_Unsigned>(t->listlen) + 1 && l_castS2U(i) <= MAXLISTLEN) {
      // Appending to a list: the one new key its write check accepts.
      Value k;
      setivalue(&k, i);
      luaH_rawstore(L, t, &k, slot, L->top - 1);
      L->top--;
      return;
    }
    lua_rawseti(L, idx, i);
    return;
  }
  lua_seti(L, idx, i);
}

// The slots 1..n of a table as one array, when its array part holds them all.
inline Value* arrayslots(Table* t, lua_Unsigned n) {
  return n <= t->sizearray ? t->array : nullptr;
}

// Slots that received a moved nil are present nils: the same as the ordinary
// writes t[k] = nil they stand for.
inline void presentnils(Value* from, Value* to) {
  for (Value* v = from; v < to; v++)
    if (ttisabsent(v)) setpresentnil(v);
}

// ---- temChave, apague, maiorÍndice -------------------------------------------------

int tab_temChave(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  lua_pushboolean(L, lua_rawpresent(L, 1));
  return 1;
}

int tab_apague(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  lua_pushboolean(L, lua_rawdelete(L, 1));
  return 1;
}

int tab_maiorIndice(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 1);
  if (lua_islist(L, 1)) {  // keys are exactly 1..n
    lua_pushinteger(L, static_cast<lua_Integer>(lua_rawlen(L, 1)));
    return 1;
  }
  lua_pushinteger(L, 0);  // 2: the maximum so far
  lua_pushnil(L);
  while (lua_next(L, 1)) {
    lua_pop(L, 1);
    if (lua_type(L, -1) == LUA_TNUMBER && lua_compare(L, 2, -1, LUA_OPLT)) lua_copy(L, -1, 2);
  }
  return 1;
}

// ---- concatene -------------------------------------------------------------------------

[[noreturn]] void concaterror(lua_State* L, lua_Integer i, int type) {
  luaL_error(L, "valor inválido (%s) no índice %I da tabela para 'concatene'", lua_typename(L, type), i);
  __builtin_unreachable();
}

// Appends t[i] to the buffer. The buffer's box, when there is one, is on top
// of the stack, so a value read through the API goes above it.
void addfield(lua_State* L, luaL_Buffer* b, lua_Integer i) {
  if (Table* t = plaintable(L, 1)) {
    const Value* v = luaH_getint(t, i);
    if (ttisstring(v)) {
      size_t l = vslen(v);
      if (b->size - b->n >= l) {  // room enough: no allocation, nothing can run
        std::memcpy(b->b + b->n, svalue(v), l);
        luaL_addsize(b, l);
        return;
      }
      // Growing the buffer may run the collector and finalizers, which could
      // drop the string from the table: it goes through the stack instead.
      setobj2s(L, L->top, v);
      L->top++;
      luaL_addvalue(b);
      return;
    }
    if (ttisnumber(v)) {
      char buff[MAXNUMBER2STR];
      int len = luaO_tostringbuff(v, buff);
      luaL_addlstring(b, buff, static_cast<size_t>(len));
      return;
    }
    concaterror(L, i, ttnov(v));
  }
  lua_geti(L, 1, i);
  if (!lua_isstring(L, -1)) concaterror(L, i, lua_type(L, -1));
  luaL_addvalue(b);
}

int tab_concatene(lua_State* L) {
  lua_Integer last = aux_getn(L, 1, TAB_R);
  size_t lsep;
  const char* sep = luaL_optlstring(L, 2, "", &lsep);
  lua_Integer i = luaL_optinteger(L, 3, 1);
  last = luaL_opt(L, luaL_checkinteger, 4, last);
  lua_settop(L, 2);  // the separator stays alive on the stack
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (; i < last; i++) {
    addfield(L, &b, i);
    luaL_addlstring(&b, sep, lsep);
  }
  if (i == last) addfield(L, &b, i);
  luaL_pushresult(&b);
  return 1;
}

// ---- insira, remova, mova --------------------------------------------------------------

// Moves t[pos..e-1] up to t[pos+1..e] in the array part when that is possible
// without any metamethod or list rule coming into play; false otherwise.
bool shiftup(lua_State* L, lua_Integer pos, lua_Integer e) {
  Table* t = plaintable(L, 1);
  if (t == nullptr || pos < 1 || e - pos < 2) return false;
  Value* a = arrayslots(t, static_cast<lua_Unsigned>(e));
  if (a == nullptr || ttisabsent(&a[e - 1]) || ttisabsent(&a[e - 2])) return false;
  std::memmove(&a[pos], &a[pos - 1], static_cast<size_t>(e - pos) * sizeof(Value));
  if (!t->islist) presentnils(&a[pos], &a[e]);  // a list has no absent element
  return true;
}

int tab_insira(lua_State* L) {
  lua_Integer e = aux_getn(L, 1, TAB_RW);
  e = static_cast<lua_Integer>(static_cast<lua_Unsigned>(e) + 1);  // first empty position
  lua_Integer pos;
  switch (lua_gettop(L)) {
    case 2:
      pos = e;
      break;
    case 3: {
      pos = luaL_checkinteger(L, 2);
      luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u < static_cast<lua_Unsigned>(e), 2,
                    "posição fora dos limites");
      if (pos < e) {
        // The new last element first: through the ordinary write, which
        // extends a list or grows the table; the rest moves up in one step
        // when it lies in the array part.
        pushelem(L, e - 1);
        storeelem(L, 1, e);
        if (!shiftup(L, pos, e)) {
          for (lua_Integer i = e - 1; i > pos; i--) {
            pushelem(L, i - 1);
            storeelem(L, 1, i);
          }
        }
      }
      break;
    }
    default:
      return luaL_error(L, "número incorreto de argumentos para 'insira'");
  }
  storeelem(L, 1, pos);  // the value is on top
  return 0;
}

// Moves t[pos+1..len] down to t[pos..len-1] for a table without metatable
// whose array part holds 1..len; false when that is not the case.
bool shiftdown(lua_State* L, lua_Integer pos, lua_Integer len) {
  Table* t = plaintable(L, 1);
  if (t == nullptr || t->islist || pos < 1 || len <= pos) return false;
  Value* a = arrayslots(t, static_cast<lua_Unsigned>(len));
  if (a == nullptr) return false;
  std::memmove(&a[pos - 1], &a[pos], static_cast<size_t>(len - pos) * sizeof(Value));
  presentnils(&a[pos - 1], &a[len - 1]);
  return true;
}

// The position remova works on (the last element by default), checked, with
// the removed element pushed at 2 as the result. False when there is nothing
// to remove: an empty table without a position gives nil, already pushed.
bool removalposition(lua_State* L, lua_Integer len, lua_Integer* pos) {
  bool given = !lua_isnoneornil(L, 2);
  *pos = luaL_optinteger(L, 2, len);
  if (len == 0 && !given) {
    lua_pushnil(L);
    return false;
  }
  luaL_argcheck(L, 1 <= *pos && *pos <= len, 2, "posição fora dos limites");
  lua_settop(L, 1);
  pushelem(L, *pos);
  return true;
}

// remova on a list: no metatable, no absent element, and the removal closes
// the gap itself, so the element is read and removed in place.
int listremove(lua_State* L, Table* t) {
  lua_Integer len = static_cast<lua_Integer>(t->listlen);
  lua_Integer pos;
  if (!removalposition(L, len, &pos)) return 1;
  Value k;
  setivalue(&k, pos);
  luaH_delete(L, t, &k);
  return 1;
}

int tab_remova(lua_State* L) {
  if (Table* t = plaintable(L, 1); t != nullptr && t->islist) return listremove(L, t);
  lua_Integer len = aux_getn(L, 1, TAB_RW);
  lua_Integer pos;
  if (!removalposition(L, len, &pos)) return 1;
  if (!lua_islist(L, 1) && pos < len) {
    if (!shiftdown(L, pos, len)) {
      for (; pos < len; pos++) {
        pushelem(L, pos + 1);
        storeelem(L, 1, pos);
      }
    }
    pos = len;
  }
  if (lua_type(L, 1) == LUA_TTABLE) {
    // The last position is removed, not set to nil; a list closes the gap itself.
    lua_pushinteger(L, pos);
    lua_rawdelete(L, 1);
  } else {  // a table-like value has no removal of its own: its ordinary write
    lua_pushnil(L);
    lua_seti(L, 1, pos);
  }
  return 1;
}

int tab_mova(lua_State* L) {
  lua_Integer f = luaL_checkinteger(L, 2);
  lua_Integer e = luaL_checkinteger(L, 3);
  lua_Integer t = luaL_checkinteger(L, 4);
  int tt = !lua_isnoneornil(L, 5) ? 5 : 1;  // destination
  checktab(L, 1, TAB_R);
  checktab(L, tt, TAB_W);
  if (e >= f) {
    luaL_argcheck(L, f > 0 || e < LUA_MAXINTEGER + f, 3, "elementos demais para mover");
    lua_Integer n = e - f + 1;  // number of elements
    luaL_argcheck(L, t <= LUA_MAXINTEGER - n + 1, 4, "a posição de destino ultrapassa o limite inteiro");
    lua_settop(L, 5);
    if (t > e || t <= f || (tt != 1 && !lua_rawequal(L, 1, tt))) {
      for (lua_Integer i = 0; i < n; i++) {
        pushelem(L, f + i);
        storeelem(L, tt, t + i);
      }
    } else {  // overlapping ranges of one table, destination above: from the top down
      for (lua_Integer i = n - 1; i >= 0; i--) {
        pushelem(L, f + i);
        storeelem(L, tt, t + i);
      }
    }
  }
  lua_pushvalue(L, tt);
  return 1;
}

// ---- empacote, desempacote -------------------------------------------------------------

int tab_empacote(lua_State* L) {
  int n = lua_gettop(L);
  lua_createtable(L, n, 1);
  lua_insert(L, 1);
  for (int i = n; i >= 1; i--) lua_rawseti(L, 1, i);
  lua_pushinteger(L, n);
  lua_setfield(L, 1, "n");
  return 1;
}

int tab_desempacote(lua_State* L) {
  lua_Integer i = luaL_optinteger(L, 2, 1);
  lua_Integer e = lua_isnoneornil(L, 3) ? luaL_len(L, 1) : luaL_checkinteger(L, 3);
  if (i > e) return 0;
  lua_Unsigned n = static_cast<lua_Unsigned>(e) - static_cast<lua_Unsigned>(i);
  if (n >= static_cast<lua_Unsigned>(INT_MAX) || !lua_checkstack(L, static_cast<int>(++n)))
    return luaL_error(L, "resultados demais para desempacotar");
  lua_settop(L, 1);
  for (; i < e; i++) pushelem(L, i);
  pushelem(L, e);
  return static_cast<int>(n);
}

// ---- ordene ---------------------------------------------------------------------------------
//
// Quicksort over 1..n: median of three, the pivot parked at up-1, recursion
// into the smaller part and a loop on the larger. Pivots of large intervals
// are randomised once a partition turns out badly unbalanced. The algorithm is
// written once over an "operations" type holding three value registers (two
// elements and the pivot): the general operations keep them in stack slots
// and go through ordinary indexing and calls, the native ones keep them in
// locals and work on the array part of a table the sort alone can touch.

using SortIdx = unsigned int;

// Intervals shorter than this always take the middle element as pivot.
constexpr SortIdx RANLIMIT = 100;

enum SortReg { RA = 0, RB = 1, RP = 2 };

[[noreturn]] void ordererror(lua_State* L) {
  luaL_error(L, "função de ordem inválida para classificar");
  __builtin_unreachable();
}

unsigned int randompivotseed() {
  clock_t c = clock();
  uint64_t t = static_cast<uint64_t>(time(nullptr));
  return static_cast<unsigned int>(c) + static_cast<unsigned int>(t) +
         static_cast<unsigned int>(t >> 32);
}

SortIdx choosepivot(SortIdx lo, SortIdx up, unsigned int rnd) {
  SortIdx r4 = (up - lo) / 4;
  return rnd % (r4 * 2) + (lo + r4);
}

// Partitions lo..up around the pivot held in RP (stored at up-1): on return
// a[lo..p-1] <= P <= a[p+1..up] and a[p] = P. An index reaching the edge of
// the interval means the comparison is inconsistent.
template <class Ops>
SortIdx partition(Ops& a, SortIdx lo, SortIdx up) {
  SortIdx i = lo;
  SortIdx j = up - 1;
  for (;;) {
    for (;;) {  // a[i] < P
      a.get(++i, RA);
      if (!a.less(RA, RP)) break;
      if (i == up - 1) a.fail();
    }
    for (;;) {  // P < a[j]
      a.get(--j, RB);
      if (!a.less(RP, RB)) break;
      if (j < i) a.fail();
    }
    if (j < i) {
      a.set(up - 1, RA);  // a[i] goes where the pivot was, the pivot to i
      a.set(i, RP);
      return i;
    }
    a.set(i, RB);
    a.set(j, RA);
  }
}

template <class Ops>
void sortrange(Ops& a, SortIdx lo, SortIdx up, unsigned int rnd) {
  while (lo < up) {
    a.get(lo, RA);
    a.get(up, RB);
    if (a.less(RB, RA)) {  // a[up] < a[lo]
      a.set(lo, RB);
      a.set(up, RA);
    }
    if (up - lo == 1) break;
    SortIdx p = (up - lo < RANLIMIT || rnd == 0) ? (lo + up) / 2 : choosepivot(lo, up, rnd);
    a.get(p, RA);
    a.get(lo, RB);
    if (a.less(RA, RB)) {  // a[p] < a[lo]
      a.set(p, RB);
      a.set(lo, RA);
    } else {
      a.get(up, RB);
      if (a.less(RB, RA)) {  // a[up] < a[p]
        a.set(p, RB);
        a.set(up, RA);
      }
    }
    if (up - lo == 2) break;
    a.get(p, RP);
    a.get(up - 1, RB);
    a.set(p, RB);
    a.set(up - 1, RP);
    p = partition(a, lo, up);
    SortIdx n;  // size of the part sorted by recursion
    if (p - lo < up - p) {
      sortrange(a, lo, p - 1, rnd);
      n = p - lo;
      lo = p + 1;
    } else {
      sortrange(a, p + 1, up, rnd);
      n = up - p;
      up = p - 1;
    }
    if ((up - lo) / 128 > n) rnd = randompivotseed();
  }
}

// Native comparisons for the values the general path would compare without
// calling anything: numbers with numbers, strings with strings.
struct IntLess {
  lua_State* L;
  bool operator()(const Value* x, const Value* y) const { return ivalue(x) < ivalue(y); }
};
struct NumLess {
  lua_State* L;
  bool operator()(const Value* x, const Value* y) const {
    if (ttisfloat(x) && ttisfloat(y)) return fltvalue(x) < fltvalue(y);
    return luaV_lessthan(L, x, y) != 0;
  }
};
struct StrLess {
  lua_State* L;
  bool operator()(const Value* x, const Value* y) const {
    if (x->value_.gc == y->value_.gc) return false;  // the same string
    return luaV_lessthan(L, x, y) != 0;
  }
};

// Strings under the "C" collation: byte order, a shorter prefix first; the
// same order strcoll gives there, piece by piece across embedded zeros.
struct ByteLess {
  lua_State* L;
  bool operator()(const Value* x, const Value* y) const {
    const StringObject* a = tsvalue(x);
    const StringObject* b = tsvalue(y);
    if (a == b) return false;
    size_t la = tsslen(a), lb = tsslen(b);
    int c = std::memcmp(getstr(a), getstr(b), la < lb ? la : lb);
    return c < 0 || (c == 0 && la < lb);
  }
};

// Whether strings collate byte by byte. Nothing runs during a native sort,
// so the answer holds for the whole of it.
bool bytecollation() {
  const char* name = setlocale(LC_COLLATE, nullptr);
  return name != nullptr && (std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0);
}

// Works in place on the array part of a table that has no metatable and
// holds only values of one comparable kind: nothing can run during the sort,
// so neither the table nor its array part can change under it. Values only
// move between slots of the one table, which needs no write barrier.
template <class Less>
struct ArrayOps {
  lua_State* L;
  Value* a;  // a[1..n]
  Value reg[3];
  Less lt;
  void get(SortIdx i, int r) { reg[r] = a[i]; }
  void set(SortIdx i, int r) { a[i] = reg[r]; }
  bool less(int x, int y) { return lt(&reg[x], &reg[y]); }
  [[noreturn]] void fail() { ordererror(L); }
};

// The general case: stack slot 1 holds the table-like value, 2 the comparison
// function or nil, 3..5 the registers. Every access is an ordinary one.
struct StackOps {
  lua_State* L;
  bool hascomp;
  Value* reg(int r) { return argvalue(L, 3 + r); }
  void get(SortIdx i, int r) {
    pushelem(L, i);
    lua_replace(L, 3 + r);
  }
  void set(SortIdx i, int r) {
    lua_pushvalue(L, 3 + r);
    storeelem(L, 1, i);
  }
  bool less(int x, int y) {
    if (hascomp) {
      lua_pushvalue(L, 2);
      lua_pushvalue(L, 3 + x);
      lua_pushvalue(L, 3 + y);
      lua_call(L, 2, 1);
      bool res = lua_toboolean(L, -1);
      lua_pop(L, 1);
      return res;
    }
    Value* vx = reg(x);
    Value* vy = reg(y);
    if (ttisinteger(vx) && ttisinteger(vy)) return ivalue(vx) < ivalue(vy);
    if ((ttisnumber(vx) && ttisnumber(vy)) || (ttisstring(vx) && ttisstring(vy)))
      return luaV_lessthan(L, vx, vy) != 0;
    return lua_compare(L, 3 + x, 3 + y, LUA_OPLT) != 0;
  }
  [[noreturn]] void fail() { ordererror(L); }
};

// Which native comparison fits every element of a[1..n]: 1 integers, 2
// numbers, 3 strings; 0 when none does (mixed kinds, nils, other types).
int elementkind(const Value* a, SortIdx n) {
  bool allint = true, allnum = true, allstr = true;
  for (SortIdx i = 1; i <= n; i++) {
    int tt = rawtt(&a[i]);
    allint = allint && tt == LUA_TNUMINT;
    allnum = allnum && novariant(tt) == LUA_TNUMBER;
    allstr = allstr && novariant(tt) == LUA_TSTRING;
    if (!allnum && !allstr) return 0;
  }
  return allint ? 1 : allnum ? 2 : 3;
}

template <class Less>
void sortarray(lua_State* L, Value* base, SortIdx n) {
  ArrayOps<Less> ops{L, base, {}, Less{L}};
  sortrange(ops, 1, n, 0);
}

int tab_ordene(lua_State* L) {
  lua_Integer n = aux_getn(L, 1, TAB_RW);
  if (n <= 1) return 0;
  luaL_argcheck(L, n < INT_MAX, 1, "arranjo grande demais");
  bool hascomp = !lua_isnoneornil(L, 2);
  if (hascomp) luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_settop(L, 2);
  SortIdx un = static_cast<SortIdx>(n);
  if (!hascomp) {
    if (Table* t = plaintable(L, 1)) {
      if (Value* a = arrayslots(t, un)) {
        Value* base = a - 1;
        switch (elementkind(base, un)) {
          case 1: sortarray<IntLess>(L, base, un); return 0;
          case 2: sortarray<NumLess>(L, base, un); return 0;
          case 3:
            if (bytecollation())
              sortarray<ByteLess>(L, base, un);
            else
              sortarray<StrLess>(L, base, un);
            return 0;
          default: break;
        }
      }
    }
  }
  luaL_checkstack(L, 8, "arranjo grande demais");
  lua_settop(L, 5);  // the registers
  StackOps ops{L, hascomp};
  sortrange(ops, 1, un, 0);
  return 0;
}

const luaL_Reg tab_funcs[] = {
    {"temChave", tab_temChave},
    {"apague", tab_apague},
    {"concatene", tab_concatene},
    {"maiorÍndice", tab_maiorIndice},
    {"insira", tab_insira},
    {"empacote", tab_empacote},
    {"desempacote", tab_desempacote},
    {"remova", tab_remova},
    {"mova", tab_mova},
    {"ordene", tab_ordene},
    {nullptr, nullptr}};

}  // namespace

int luaopen_table(lua_State* L) {
  luaL_checkversion(L);
  lua_createtable(L, 0, 10);
  luaL_setfuncs(L, tab_funcs, 0);
  return 1;
}
