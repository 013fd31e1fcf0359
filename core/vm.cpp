// The virtual machine: executes compiled functions and provides the generic
// operations (indexing with metamethod chains, assignment, equality, ordering,
// concatenation, length, integer arithmetic) shared with the API.
//
// Hot-path rules followed throughout luaV_execute:
//  * base, pc and the constant array live in locals; the program counter is
//    written back to the call record (savepc) before anything that can raise,
//    call a function or run the collector, so error positions, hooks and
//    luaV_finishOp see the right instruction;
//  * after anything that can reallocate the stack (calls, metamethods,
//    collector steps, stack growth) base is reloaded from the call record;
//  * integer/float arithmetic, number comparisons and table accesses that hit
//    a present slot are done inline; conversions and metamethods are reached
//    only through the slow path.

#include "core/vm.h"

#include <cfloat>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/debug.h"
#include "core/func.h"
#include "core/gc.h"
#include "core/strings.h"
#include "core/table.h"
#include "core/opcodes.h"

// ===========================================================================
// Number conversions
// ===========================================================================

namespace {

// Converts a string holding a numeral, in full, into a number value.
inline bool str2number(const Value* obj, Value* out) {
  return ttisstring(obj) && luaO_str2num(svalue(obj), out) == vslen(obj) + 1;
}

// Float -> integer with the given rounding mode.
inline bool flt2int(lua_Number n, lua_Integer* p, int mode) {
  lua_Number f = std::floor(n);
  if (n != f) {
    if (mode == F2Ieq) return false;
    if (mode == F2Iceil) f += 1;  // ceiling of a non-integral value
  }
  return lua_numbertointeger(f, p);
}

}  // namespace

int luaV_tonumber_(lua_State*, const Value* obj, lua_Number* n) {
  if (ttisfloat(obj)) {
    *n = fltvalue(obj);
    return 1;
  }
  if (ttisinteger(obj)) {
    *n = static_cast<lua_Number>(ivalue(obj));
    return 1;
  }
  Value v;
  if (str2number(obj, &v)) {
    *n = nvalue(&v);
    return 1;
  }
  return 0;
}

int luaV_tointeger(const Value* obj, lua_Integer* p, int mode) {
  if (ttisinteger(obj)) {
    *p = ivalue(obj);
    return 1;
  }
  if (ttisfloat(obj)) return flt2int(fltvalue(obj), p, mode);
  Value v;
  if (str2number(obj, &v)) {
    if (ttisinteger(&v)) {
      *p = ivalue(&v);
      return 1;
    }
    return flt2int(fltvalue(&v), p, mode);
  }
  return 0;
}

// ===========================================================================
// Integer arithmetic
// ===========================================================================

namespace {

inline lua_Integer intadd(lua_Integer a, lua_Integer b) { return l_castU2S(l_castS2U(a) + l_castS2U(b)); }
inline lua_Integer intsub(lua_Integer a, lua_Integer b) { return l_castU2S(l_castS2U(a) - l_castS2U(b)); }
inline lua_Integer intmul(lua_Integer a, lua_Integer b) { return l_castU2S(l_castS2U(a) * l_castS2U(b)); }

}  // namespace

lua_Integer luaV_div(lua_State* L, lua_Integer m, lua_Integer n) {
  if (l_unlikely(l_castS2U(n) + 1u <= 1u)) {  // n is 0 or -1
    if (n == 0) luaG_runerror(L, "não é possível dividir por zero");
    return intsub(0, m);  // avoids the overflow of minint / -1
  }
  lua_Integer q = m / n;  // truncated quotient
  if ((m ^ n) < 0 && m % n != 0) q -= 1;  // signs differ and inexact: floor
  return q;
}

lua_Integer luaV_mod(lua_State* L, lua_Integer m, lua_Integer n) {
  if (l_unlikely(l_castS2U(n) + 1u <= 1u)) {  // n is 0 or -1
    if (n == 0) luaG_runerror(L, "não é possível calcular 'n%%0'");
    return 0;  // avoids the overflow of minint % -1
  }
  lua_Integer r = m % n;
  if (r != 0 && (r ^ n) < 0) r += n;  // result takes the divisor's sign
  return r;
}

constexpr int NBITS = static_cast<int>(sizeof(lua_Integer) * CHAR_BIT);

lua_Integer luaV_shiftl(lua_Integer x, lua_Integer y) {
  if (y < 0) {  // shift right, logically
    if (y <= -NBITS) return 0;
    return l_castU2S(l_castS2U(x) >> l_castS2U(-y));
  }
  if (y >= NBITS) return 0;
  return l_castU2S(l_castS2U(x) << l_castS2U(y));
}

// ===========================================================================
// Comparisons
// ===========================================================================

namespace {

// Whether an integer converts exactly to a double (|i| <= 2^53).
constexpr lua_Unsigned MAXINTFITSF = lua_Unsigned{1} << DBL_MANT_DIG;
inline bool intfitsf(lua_Integer i) { return l_castS2U(i) + MAXINTFITSF <= 2 * MAXINTFITSF; }

// i < f
inline bool LTintfloat(lua_Integer i, lua_Number f) {
  if (intfitsf(i)) return static_cast<lua_Number>(i) < f;
  lua_Integer fi;  // i < f  <=>  i < ceil(f)
  if (flt2int(f, &fi, F2Iceil)) return i < fi;
  return f > 0;  // f is beyond the integer range (or NaN: false)
}
// i <= f
inline bool LEintfloat(lua_Integer i, lua_Number f) {
  if (intfitsf(i)) return static_cast<lua_Number>(i) <= f;
  lua_Integer fi;  // i <= f  <=>  i <= floor(f)
  if (flt2int(f, &fi, F2Ifloor)) return i <= fi;
  return f > 0;
}
// f < i
inline bool LTfloatint(lua_Number f, lua_Integer i) {
  if (intfitsf(i)) return f < static_cast<lua_Number>(i);
  lua_Integer fi;  // f < i  <=>  floor(f) < i
  if (flt2int(f, &fi, F2Ifloor)) return fi < i;
  return f < 0;
}
// f <= i
inline bool LEfloatint(lua_Number f, lua_Integer i) {
  if (intfitsf(i)) return f <= static_cast<lua_Number>(i);
  lua_Integer fi;  // f <= i  <=>  ceil(f) <= i
  if (flt2int(f, &fi, F2Iceil)) return fi <= i;
  return f < 0;
}

// Both operands are numbers.
inline bool LTnum(const Value* l, const Value* r) {
  if (ttisinteger(l)) {
    if (ttisinteger(r)) return ivalue(l) < ivalue(r);
    return LTintfloat(ivalue(l), fltvalue(r));
  }
  if (ttisfloat(r)) return fltvalue(l) < fltvalue(r);
  return LTfloatint(fltvalue(l), ivalue(r));
}
inline bool LEnum(const Value* l, const Value* r) {
  if (ttisinteger(l)) {
    if (ttisinteger(r)) return ivalue(l) <= ivalue(r);
    return LEintfloat(ivalue(l), fltvalue(r));
  }
  if (ttisfloat(r)) return fltvalue(l) <= fltvalue(r);
  return LEfloatint(fltvalue(l), ivalue(r));
}

// Collation order of two strings that may hold zero bytes: strcoll compares
// the pieces up to each zero; a string that is a prefix of the other is smaller.
int l_strcmp(const StringObject* ls, const StringObject* rs) {
  const char* l = getstr(ls);
  size_t ll = tsslen(ls);
  const char* r = getstr(rs);
  size_t lr = tsslen(rs);
  for (;;) {
    int c = std::strcoll(l, r);
    if (c != 0) return c;
    // equal up to the first zero byte of both pieces
    size_t piece = std::strlen(l);
    if (piece == lr) return piece == ll ? 0 : 1;  // r is exhausted
    if (piece == ll) return -1;                   // l is exhausted, r goes on
    piece++;  // skip the zero and compare the next pieces
    l += piece;
    ll -= piece;
    r += piece;
    lr -= piece;
  }
}

}  // namespace

int luaV_lessthan(lua_State* L, const Value* l, const Value* r) {
  if (ttisnumber(l) && ttisnumber(r)) return LTnum(l, r);
  if (ttisstring(l) && ttisstring(r)) return l_strcmp(tsvalue(l), tsvalue(r)) < 0;
  int res = luaT_callorderTM(L, l, r, TM_LT);
  if (res < 0) luaG_ordererror(L, l, r);
  return res;
}

int luaV_lessequal(lua_State* L, const Value* l, const Value* r) {
  if (ttisnumber(l) && ttisnumber(r)) return LEnum(l, r);
  if (ttisstring(l) && ttisstring(r)) return l_strcmp(tsvalue(l), tsvalue(r)) <= 0;
  int res = luaT_callorderTM(L, l, r, TM_LE);
  if (res >= 0) return res;
  // No "__menorOuIgual": try not (r < l). The mark tells luaV_finishOp to
  // negate the result should the metamethod yield.
  L->ci->callstatus |= CIST_LEQ;
  res = luaT_callorderTM(L, r, l, TM_LT);
  L->ci->callstatus &= static_cast<unsigned short>(~CIST_LEQ);
  if (res < 0) luaG_ordererror(L, l, r);
  return !res;
}

int luaV_equalobj(lua_State* L, const Value* t1, const Value* t2) {
  if (ttype(t1) != ttype(t2)) {
    // Different variants: the two nils are equal; an integer and a float are
    // equal when the float holds exactly that integer.
    if (ttisnil(t1)) return ttisnil(t2);
    if (!ttisnumber(t1) || !ttisnumber(t2)) return 0;
    lua_Integer i1, i2;
    return luaV_tointeger(t1, &i1, F2Ieq) && luaV_tointeger(t2, &i2, F2Ieq) && i1 == i2;
  }
  const Value* tm;
  switch (ttype(t1)) {
    case LUA_TNILABSENT:
    case LUA_TNILPRESENT:
      return 1;
    case LUA_TNUMINT:
      return ivalue(t1) == ivalue(t2);
    case LUA_TNUMFLT:
      return fltvalue(t1) == fltvalue(t2);
    case LUA_TBOOLEAN:
      return bvalue(t1) == bvalue(t2);
    case LUA_TLIGHTUSERDATA:
      return pvalue(t1) == pvalue(t2);
    case LUA_TLCF:
      return fvalue(t1) == fvalue(t2);
    case LUA_TSHRSTR:
      return eqshrstr(tsvalue(t1), tsvalue(t2));
    case LUA_TLNGSTR:
      return luaS_eqlngstr(tsvalue(t1), tsvalue(t2));
    case LUA_TUSERDATA:
      if (uvalue(t1) == uvalue(t2)) return 1;
      if (L == nullptr) return 0;
      tm = fasttm(L, uvalue(t1)->metatable, TM_EQ);
      if (tm == nullptr) tm = fasttm(L, uvalue(t2)->metatable, TM_EQ);
      break;
    case LUA_TTABLE:
      if (hvalue(t1) == hvalue(t2)) return 1;
      if (L == nullptr) return 0;
      tm = fasttm(L, hvalue(t1)->metatable, TM_EQ);
      if (tm == nullptr) tm = fasttm(L, hvalue(t2)->metatable, TM_EQ);
      break;
    default:
      return gcvalue(t1) == gcvalue(t2);
  }
  if (tm == nullptr) return 0;
  luaT_callTM(L, tm, t1, t2, L->top, 1);  // result lands on the (restored) top
  return !l_isfalse(L->top);
}

// ===========================================================================
// Table access with fall-backs
// ===========================================================================

namespace {

// Raw lookup with the fast paths for integer and short-string keys.
inline const Value* fastgetint(Table* h, lua_Integer n) { return luaH_fastgetint(h, n); }
inline const Value* fastgetshortstr(Table* h, StringObject* key) { return luaH_fastgetshortstr(h, key); }
inline const Value* fastget(Table* h, const Value* key) {
  if (ttisshrstring(key)) return fastgetshortstr(h, tsvalue(key));
  if (ttisinteger(key)) return fastgetint(h, ivalue(key));
  return luaH_get(h, key);
}

// Fast paths of the table instructions. A present key (tag != 0) is read or
// overwritten inline and true is returned; otherwise `slot` receives the raw
// slot (null when t is not a table) for luaV_finishget/luaV_finishset.
inline bool fastgettable(lua_State* L, const Value* t, const Value* key, StkId ra, const Value** slot) {
  if (l_likely(ttistable(t))) {
    *slot = fastget(hvalue(t), key);
    if (l_likely(!ttisabsent(*slot))) {
      setobj2s(L, ra, *slot);
      return true;
    }
    return false;
  }
  *slot = nullptr;
  return false;
}

inline bool fastsettable(lua_State* L, const Value* t, const Value* key, const Value* val, const Value** slot) {
  if (l_likely(ttistable(t))) {
    Table* h = hvalue(t);
    *slot = fastget(h, key);
    if (l_likely(!ttisabsent(*slot))) {
      luaH_storepresent(L, h, *slot, val);
      return true;
    }
    return false;
  }
  *slot = nullptr;
  return false;
}

inline void checklist(lua_State* L, const Value* t, const Value* key, int forwrite) {
  if (ttistable(t) && hvalue(t)->islist) luaH_checklist(L, t, key, forwrite);
}

}  // namespace

void luaV_finishget(lua_State* L, const Value* t, Value* key, StkId val, const Value* slot) {
  // Keys a list does not accept are never present in it, so every bad read
  // of a list arrives here.
  checklist(L, t, key, 0);
  for (int loop = 0; loop < LUAI_MAXINDEXCHAIN; loop++) {
    const Value* tm;
    if (slot == nullptr) {  // t is not a table
      tm = luaT_gettmbyobj(L, t, TM_INDEX);
      if (l_unlikely(ttisnil(tm))) luaG_typeerror(L, t, "indexar");
    } else {  // a table whose raw lookup found nothing
      tm = fasttm(L, hvalue(t)->metatable, TM_INDEX);
      if (tm == nullptr) {
        setnilvalue(val);
        return;
      }
    }
    if (ttisfunction(tm)) {
      luaT_callTM(L, tm, t, key, val, 1);
      return;
    }
    t = tm;  // repeat the access on the metamethod
    if (ttistable(t)) {
      slot = luaH_get(hvalue(t), key);
      if (!ttisabsent(slot)) {  // present, a present nil included: stop here
        setobj2s(L, val, slot);
        return;
      }
    } else {
      slot = nullptr;
    }
  }
  luaG_runerror(L, "cadeia de '__índice' longa demais; possível laço");
}

void luaV_finishset(lua_State* L, const Value* t, Value* key, Value* val, const Value* slot) {
  for (int loop = 0; loop < LUAI_MAXINDEXCHAIN; loop++) {
    checklist(L, t, key, 1);
    const Value* tm;
    if (slot != nullptr) {  // a table where the key is absent
      Table* h = hvalue(t);
      tm = fasttm(L, h->metatable, TM_NEWINDEX);
      if (tm == nullptr) {  // raw store
        luaH_rawstore(L, h, key, slot, val);
        return;
      }
    } else {  // not a table
      tm = luaT_gettmbyobj(L, t, TM_NEWINDEX);
      if (l_unlikely(ttisnil(tm))) luaG_typeerror(L, t, "indexar");
    }
    if (ttisfunction(tm)) {
      luaT_callTM(L, tm, t, key, val, 0);
      return;
    }
    t = tm;  // repeat the assignment on the metamethod
    if (ttistable(t)) {
      Table* h = hvalue(t);
      slot = luaH_get(h, key);
      if (!ttisabsent(slot)) {  // present in this table: store directly
        luaH_storepresent(L, h, slot, val);
        return;
      }
    } else {
      slot = nullptr;
    }
  }
  luaG_runerror(L, "cadeia de '__novoÍndice' longa demais; possível laço");
}

void luaV_gettable(lua_State* L, const Value* t, Value* key, StkId val) {
  const Value* slot = nullptr;
  if (ttistable(t)) {
    slot = fastget(hvalue(t), key);
    if (!ttisabsent(slot)) {
      setobj2s(L, val, slot);
      return;
    }
  }
  luaV_finishget(L, t, key, val, slot);
}

void luaV_settable(lua_State* L, const Value* t, Value* key, Value* val) {
  const Value* slot = nullptr;
  if (ttistable(t)) {
    Table* h = hvalue(t);
    slot = fastget(h, key);
    if (!ttisabsent(slot)) {  // a present key of a list is always writable
      luaH_storepresent(L, h, slot, val);
      return;
    }
  }
  luaV_finishset(L, t, key, val, slot);
}

// ===========================================================================
// Concatenation and length
// ===========================================================================

namespace {

// Converts a number in place to its string; false for anything else.
inline bool tostringinplace(lua_State* L, StkId o) {
  if (ttisstring(o)) return true;
  if (ttisnumber(o)) {
    luaO_tostring(L, o);
    return true;
  }
  return false;
}

inline bool isemptystr(const Value* o) { return ttisshrstring(o) && tsvalue(o)->shrlen == 0; }

inline bool isstrornum(const Value* o) { return ttisstring(o) || ttisnumber(o); }

// Numbers joined into a string are formatted straight into the result: their
// texts wait here instead of becoming (interned) string objects of their own.
// A concatenation with more numbers than this converts the rest in place.
constexpr int kNumTexts = 8;
struct NumTexts {
  int count;
  int len[kNumTexts];
  char text[kNumTexts][MAXNUMBER2STR];
};

// Length of the text of o, a string or a number.
inline size_t textlen(lua_State* L, StkId o, NumTexts* nt) {
  if (ttisstring(o)) return vslen(o);
  if (nt->count < kNumTexts) {
    int k = nt->count++;
    nt->len[k] = luaO_tostringbuff(o, nt->text[k]);
    return static_cast<size_t>(nt->len[k]);
  }
  luaO_tostring(L, o);
  return vslen(o);
}

// Copies the texts of the n values ending just below top into buff, in order.
// The numbers were measured from the top down, so going up they are met in
// the reverse order of their scratch slots.
void copy2buff(StkId top, int n, const NumTexts* nt, char* buff) {
  int k = nt->count;
  size_t tl = 0;
  for (StkId p = top - n; p < top; p++) {
    if (ttisstring(p)) {
      size_t l = vslen(p);
      luaS_copybytes(buff + tl, svalue(p), l);
      tl += l;
    } else {
      --k;
      luaS_copybytes(buff + tl, nt->text[k], static_cast<size_t>(nt->len[k]));
      tl += static_cast<size_t>(nt->len[k]);
    }
  }
}

// The table that instruction `next` indexes with register ra as its key, when
// it is a plain table: the key `t[a .. b]` of a read or a write is then the
// result of the concatenation just before it. Kept out of line: inside the
// execute loop it shifted the arithmetic cases enough to cost 15% on float loops.
[[gnu::noinline]] const Table* nextkeytable(Instruction next, StkId base, int ra) {
  StkId t;
  switch (GET_OPCODE(next)) {
    case OP_GETTABLE:
      if (GETARG_C(next) != ra) return nullptr;  // a constant key fails this too
      t = base + GETARG_B(next);
      break;
    case OP_SETTABLE:
      if (GETARG_B(next) != ra) return nullptr;
      t = base + GETARG_A(next);
      break;
    default:
      return nullptr;
  }
  return ttistable(t) ? hvalue(t) : nullptr;
}

// The common case of a short result, in one pass: the values are taken from
// the top down and their texts laid right to left into the end of a local
// buffer, integers formatted straight into place. Returns how many values were
// joined (the result is then in the first of them), or 0 as soon as the result
// turns out longer than a short string, before anything was changed.
int joinshort(lua_State* L, StkId top, int total, const Table* keyof) {
  constexpr size_t kRoom = static_cast<size_t>(LUAI_MAXSHORTLEN);
  // Room for one more number below the short-string window, so that a number
  // can be written before its length is checked.
  char buff[kRoom + MAXNUMBER2STR];
  char* const end = buff + sizeof(buff);
  char* pos = end;
  int n = 0;
  for (StkId p = top - 1; n < total && isstrornum(p); p--, n++) {
    if (ttisstring(p)) {
      size_t l = vslen(p);
      if (l > kRoom - static_cast<size_t>(end - pos)) return 0;
      pos -= l;
      luaS_copybytes(pos, svalue(p), l);
    } else {
      if (ttisinteger(p)) {
        pos = luaO_integertext(ivalue(p), pos);
      } else {
        char text[MAXNUMBER2STR];
        size_t l = static_cast<size_t>(luaO_tostringbuff(p, text));
        pos -= l;
        std::memcpy(pos, text, l);
      }
      if (static_cast<size_t>(end - pos) > kRoom) return 0;
    }
  }
  setsvalue2s(L, top - n, luaS_newkey(L, pos, static_cast<size_t>(end - pos), keyof));
  return n;
}

}  // namespace

void luaV_concat(lua_State* L, int total) { luaV_concatkey(L, total, nullptr); }

void luaV_concatkey(lua_State* L, int total, const Table* keyof) {
  do {
    StkId top = L->top;
    int n = 2;  // values consumed by this step
    if (!isstrornum(top - 2) || !isstrornum(top - 1)) {
      luaT_trybinTM(L, top - 2, top - 1, top - 2, TM_CONCAT);
    } else if (isemptystr(top - 1)) {
      tostringinplace(L, top - 2);  // result is the first operand as a string
    } else if (isemptystr(top - 2)) {
      tostringinplace(L, top - 1);
      setobjs2s(L, top - 2, top - 1);
    } else if ((n = joinshort(L, top, total, keyof)) != 0) {
      // done: a short result, built in one pass
    } else {
      // Gather as many string-or-number values downwards as possible.
      NumTexts nt;
      nt.count = 0;
      size_t tl = textlen(L, top - 1, &nt);
      for (n = 1; n < total && isstrornum(top - n - 1); n++) {
        size_t l = textlen(L, top - n - 1, &nt);
        if (l_unlikely(l >= MAX_SIZE - tl)) luaG_runerror(L, "estouro do tamanho do colar");
        tl += l;
      }
      StringObject* ts;
      if (tl <= static_cast<size_t>(LUAI_MAXSHORTLEN)) {
        char buff[LUAI_MAXSHORTLEN];
        copy2buff(top, n, &nt, buff);
        ts = luaS_newlstr(L, buff, tl);
      } else {
        ts = luaS_createlngstrobj(L, tl);
        copy2buff(top, n, &nt, getstr(ts));
      }
      setsvalue2s(L, top - n, ts);
    }
    total -= n - 1;  // n values became one
    L->top -= n - 1;
    // Past the first step a metamethod may have run and the table be gone;
    // besides, the key is the last step's result.
    keyof = nullptr;
  } while (total > 1);
}

void luaV_objlen(lua_State* L, StkId ra, const Value* rb) {
  const Value* tm;
  switch (ttype(rb)) {
    case LUA_TTABLE: {
      Table* h = hvalue(rb);
      tm = fasttm(L, h->metatable, TM_LEN);
      if (tm != nullptr) break;
      setivalue(ra, l_castU2S(luaH_getn(h)));
      return;
    }
    case LUA_TSHRSTR:
      setivalue(ra, tsvalue(rb)->shrlen);
      return;
    case LUA_TLNGSTR:
      setivalue(ra, static_cast<lua_Integer>(tsvalue(rb)->u.lnglen));
      return;
    default:
      tm = luaT_gettmbyobj(L, rb, TM_LEN);
      if (l_unlikely(ttisnil(tm))) luaG_typeerror(L, rb, "obter o tamanho de");
      break;
  }
  luaT_callTM(L, tm, rb, rb, ra, 1);
}

// ===========================================================================
// Numeric for and closures
// ===========================================================================

namespace {

// Brings the limit of an integer loop to an integer: floor for a positive
// step, ceiling for a negative one; a float beyond the integer range is
// clipped, and *stopnow tells that the loop must not run at all. Returns
// false when the limit is not a number.
bool forlimit(const Value* lim, lua_Integer* p, lua_Integer step, bool* stopnow) {
  *stopnow = false;
  if (luaV_tointeger(lim, p, step < 0 ? F2Iceil : F2Ifloor)) return true;
  lua_Number n;
  if (!tonumber(nullptr, lim, &n)) return false;
  if (n > 0) {  // above the largest integer
    *p = LUA_MAXINTEGER;
    if (step < 0) *stopnow = true;
  } else {  // below the smallest integer (or NaN)
    *p = LUA_MININTEGER;
    if (step >= 0) *stopnow = true;
  }
  return true;
}

// The prototype's cached closure, if every upvalue it holds is the cell that
// a new closure would capture now.
LClosure* getcached(Prototype* p, UpValue** encup, StkId base) {
  LClosure* c = p->cache;
  if (c == nullptr) return nullptr;
  const UpvalueDesc* uv = p->upvalues;
  for (int i = 0; i < p->sizeupvalues; i++) {
    if (uv[i].instack) {
      if (c->upvals[i]->v != base + uv[i].idx) return nullptr;  // not that open cell
    } else if (c->upvals[i] != encup[uv[i].idx]) {
      return nullptr;
    }
  }
  return c;
}

// Builds a new closure of p in ra and makes it the prototype's cache.
void pushclosure(lua_State* L, Prototype* p, UpValue** encup, StkId base, StkId ra) {
  int nup = p->sizeupvalues;
  const UpvalueDesc* uv = p->upvalues;
  LClosure* ncl = luaF_newLclosure(L, nup);
  ncl->p = p;
  setclLvalue(L, ra, ncl);  // anchored before the cells are allocated
  for (int i = 0; i < nup; i++) {
    ncl->upvals[i] = uv[i].instack ? luaF_findupval(L, base + uv[i].idx) : encup[uv[i].idx];
    ncl->upvals[i]->refcount++;
  }
  if (!isblack(p)) p->cache = ncl;  // a black prototype must not point to a white closure
}

}  // namespace

// ===========================================================================
// Completing an instruction interrupted by a yield
// ===========================================================================

void luaV_finishOp(lua_State* L) {
  CallInfo* ci = L->ci;
  StkId base = ci->u.l.base;
  Instruction inst = *(ci->u.l.savedpc - 1);  // the interrupted instruction
  switch (GET_OPCODE(inst)) {
    case OP_ADD: case OP_SUB: case OP_MUL: case OP_DIV: case OP_IDIV:
    case OP_BAND: case OP_BOR: case OP_BXOR: case OP_SHL: case OP_SHR:
    case OP_MOD: case OP_POW:
    case OP_UNM: case OP_BNOT: case OP_LEN:
    case OP_GETTABUP: case OP_GETTABLE: case OP_SELF: {
      L->top--;
      setobjs2s(L, base + GETARG_A(inst), L->top);
      break;
    }
    case OP_LE: case OP_LT: case OP_EQ: {
      int res = !l_isfalse(L->top - 1);
      L->top--;
      if (ci->callstatus & CIST_LEQ) {  // "<=" computed as "not (b < a)"
        ci->callstatus &= static_cast<unsigned short>(~CIST_LEQ);
        res = !res;
      }
      if (res != GETARG_A(inst)) ci->u.l.savedpc++;  // skip the jump
      break;
    }
    case OP_CONCAT: {
      StkId top = L->top - 1;  // the metamethod's result, at the old top
      int b = GETARG_B(inst);
      int total = static_cast<int>(top - 1 - (base + b));  // values still to join
      setobjs2s(L, top - 2, top);  // result replaces the pair it came from
      if (total > 1) {
        L->top = top - 1;
        luaV_concat(L, total);  // may yield again
      }
      setobjs2s(L, ci->u.l.base + GETARG_A(inst), L->top - 1);
      L->top = ci->top;
      break;
    }
    case OP_TFORCALL:
      L->top = ci->top;
      break;
    case OP_CALL:
      if (GETARG_C(inst) - 1 >= 0) L->top = ci->top;  // fixed results
      break;
    case OP_TAILCALL: case OP_SETTABUP: case OP_SETTABLE:
    default:
      break;
  }
}

// ===========================================================================
// The main loop
// ===========================================================================

#if defined(__GNUC__) && !defined(QL_VM_SWITCH)
#define QL_JUMPTABLE 1
#else
#define QL_JUMPTABLE 0
#endif

#define RA(i) (base + GETARG_A(i))
#define RB(i) (base + GETARG_B(i))
#define RC(i) (base + GETARG_C(i))
#define RKB(i) (ISK(GETARG_B(i)) ? k + INDEXK(GETARG_B(i)) : base + GETARG_B(i))
#define RKC(i) (ISK(GETARG_C(i)) ? k + INDEXK(GETARG_C(i)) : base + GETARG_C(i))

#define savepc() (ci->u.l.savedpc = pc)
#define updatebase() (base = ci->u.l.base)
// Anything that may raise, call or move the stack goes through Protect.
#define Protect(x) \
  {                \
    savepc();      \
    x;             \
    updatebase();  \
  }

// Collector step at an allocation point, live values limited to below c.
#define checkGC(c)                                    \
  {                                                   \
    if (G(L)->GCdebt > 0 || QL_GC_STRESS_ON) {        \
      savepc();                                       \
      L->top = (c);                                   \
      if (G(L)->GCdebt > 0) luaC_step(L);             \
      if constexpr (QL_GC_STRESS_ON) luaC_fullgc(L, 0); \
      L->top = ci->top;                               \
      updatebase();                                   \
    }                                                 \
  }

// Jump by the sBx of instruction ji, closing upvalues when its A asks for it.
#define dojump(ji, e)                                    \
  {                                                      \
    int ja_ = GETARG_A(ji);                              \
    if (ja_ != 0) luaF_close(L, base + ja_ - 1);         \
    pc += GETARG_sBx(ji) + (e);                          \
  }
#define donextjump() \
  {                  \
    Instruction nj_ = *pc; \
    dojump(nj_, 1);  \
  }

// Debug aids in the fetch, compiled in only when asked for: a release build
// fetches exactly as before. With assertions on, every instruction's operands
// are checked against its modes before it runs; with QUELORA_TRACE compiled
// in and the environment variable of that name set, every instruction is
// printed to stderr before it runs.
#if defined(QUELORA_DEBUG_ASSERTS)
#define vmcheck() checkoperands(cl->p, pc, i)
#else
#define vmcheck() ((void)0)
#endif
#if defined(QUELORA_TRACE)
#define vmtrace()                                    \
  {                                                  \
    if (l_unlikely(vmtraceon)) traceinstruction(cl->p, pc, i); \
  }
#else
#define vmtrace() ((void)0)
#endif

#define vmfetch()                                                     \
  {                                                                   \
    i = *(pc++);                                                      \
    if (l_unlikely(L->hookmask & (LUA_MASKLINE | LUA_MASKCOUNT))) {   \
      savepc();                                                       \
      luaG_traceexec(L);                                              \
      updatebase();                                                   \
    }                                                                 \
    vmtrace();                                                        \
    vmcheck();                                                        \
    ra = RA(i);                                                       \
  }

#if QL_JUMPTABLE
#define vmdispatch() goto* disptab[GET_OPCODE(i)]
#define vmcase(op) L_##op:
#define vmbreak \
  {             \
    vmfetch();  \
    vmdispatch(); \
  }
#else
#define vmcase(op) case op:
#define vmbreak break
#endif

namespace {

#if defined(QUELORA_DEBUG_ASSERTS)
// The operands of instruction i, fetched from just before pc, lie where its
// modes say: registers inside the frame, constants inside the constant array,
// jumps inside the code. The compiler and the chunk loader guarantee it.
void checkoperands(const Prototype* p, const Instruction* pc, Instruction i) {
  const OpCode op = GET_OPCODE(i);
  lua_assert(op < NUM_OPCODES);
  auto reg = [p](int r) { lua_assert(r >= 0 && r < p->maxstacksize); (void)p; (void)r; };
  auto rk = [p, reg](int x) {
    if (ISK(x)) lua_assert(INDEXK(x) < p->sizek);
    else reg(x);
    (void)p;
  };
  auto operand = [reg, rk](OpArgMask mode, int x) {
    if (mode == OpArgR) reg(x);
    else if (mode == OpArgK) rk(x);
  };
  if (getAMode(op) == OpArgR) reg(GETARG_A(i));
  switch (getOpMode(op)) {
    case iABC:
      operand(getBMode(op), GETARG_B(i));
      operand(getCMode(op), GETARG_C(i));
      break;
    case iABx:
      if (getBMode(op) == OpArgK) lua_assert(GETARG_Bx(i) < p->sizek);
      if (op == OP_LOADKX) {
        lua_assert(pc < p->code + p->sizecode && GET_OPCODE(*pc) == OP_EXTRAARG);
        lua_assert(GETARG_Ax(*pc) < p->sizek);
      }
      break;
    case iAsBx: {
      const ptrdiff_t dest = (pc - p->code) + GETARG_sBx(i);
      lua_assert(dest >= 0 && dest < p->sizecode);
      (void)dest;
      break;
    }
    case iAx:
      break;
  }
}
#endif

#if defined(QUELORA_TRACE)
const bool vmtraceon = std::getenv("QUELORA_TRACE") != nullptr;

// One line per instruction: where it comes from, its index, what it is.
void traceinstruction(const Prototype* p, const Instruction* pc, Instruction i) {
  char src[LUA_IDSIZE];
  if (p->source != nullptr) {
    luaO_chunkid(src, getstr(p->source), LUA_IDSIZE);
  } else {
    src[0] = '?';
    src[1] = '\0';
  }
  const int n = pcRel(pc, p);
  const OpCode op = GET_OPCODE(i);
  std::fprintf(stderr, "%s:%d\t%d\t%-9s", src, getfuncline(p, n), n, op < NUM_OPCODES ? luaP_opnames[op] : "?");
  switch (getOpMode(op)) {
    case iABC: std::fprintf(stderr, "\t%d %d %d\n", GETARG_A(i), GETARG_B(i), GETARG_C(i)); break;
    case iABx: std::fprintf(stderr, "\t%d %d\n", GETARG_A(i), GETARG_Bx(i)); break;
    case iAsBx: std::fprintf(stderr, "\t%d %d\n", GETARG_A(i), GETARG_sBx(i)); break;
    case iAx: std::fprintf(stderr, "\t%d\n", GETARG_Ax(i)); break;
  }
}
#endif

inline bool tonum(const Value* o, lua_Number* n) {
  if (l_likely(ttisfloat(o))) {
    *n = fltvalue(o);
    return true;
  }
  if (ttisinteger(o)) {
    *n = static_cast<lua_Number>(ivalue(o));
    return true;
  }
  return luaV_tonumber_(nullptr, o, n) != 0;  // strings
}

inline bool toint(const Value* o, lua_Integer* n) {
  if (l_likely(ttisinteger(o))) {
    *n = ivalue(o);
    return true;
  }
  return luaV_tointeger(o, n, F2Ieq) != 0;
}

}  // namespace

void luaV_execute(lua_State* L) {
  CallInfo* ci = L->ci;
  LClosure* cl;
  Value* k;
  StkId base;
  const Instruction* pc;
  Instruction i;
  StkId ra;

#if QL_JUMPTABLE
  // Generated from the instruction list: a missing handler is a missing label.
  static const void* const disptab[NUM_OPCODES] = {
#define QL_OPCODE_LABEL(name, ...) &&L_OP_##name,
      QL_OPCODES(QL_OPCODE_LABEL)
#undef QL_OPCODE_LABEL
  };
  static_assert(sizeof(disptab) / sizeof(disptab[0]) == NUM_OPCODES);
#endif

  ci->callstatus |= CIST_FRESH;  // this invocation ends with this call's return
newframe:
  cl = clLvalue(ci->func);
  k = cl->p->k;
  base = ci->u.l.base;
  pc = ci->u.l.savedpc;

#if QL_JUMPTABLE
  vmfetch();
  vmdispatch();
  {
#else
  for (;;) {
    vmfetch();
    switch (GET_OPCODE(i)) {
#endif
    vmcase(OP_MOVE) {
      setobjs2s(L, ra, RB(i));
      vmbreak;
    }
    vmcase(OP_LOADK) {
      setobj2s(L, ra, k + GETARG_Bx(i));
      vmbreak;
    }
    vmcase(OP_LOADKX) {
      setobj2s(L, ra, k + GETARG_Ax(*pc));
      pc++;
      vmbreak;
    }
    vmcase(OP_LOADBOOL) {
      setbvalue(ra, GETARG_B(i));
      if (GETARG_C(i)) pc++;
      vmbreak;
    }
    vmcase(OP_LOADNIL) {
      int b = GETARG_B(i);
      do {
        setnilvalue(ra++);
      } while (b--);
      vmbreak;
    }
    vmcase(OP_GETUPVAL) {
      setobj2s(L, ra, cl->upvals[GETARG_B(i)]->v);
      vmbreak;
    }
    vmcase(OP_GETTABUP) {
      const Value* upv = cl->upvals[GETARG_B(i)]->v;
      Value* rc = RKC(i);
      const Value* slot;
      if (!fastgettable(L, upv, rc, ra, &slot)) Protect(luaV_finishget(L, upv, rc, ra, slot));
      vmbreak;
    }
    vmcase(OP_GETTABLE) {
      StkId rb = RB(i);
      Value* rc = RKC(i);
      const Value* slot;
      if (!fastgettable(L, rb, rc, ra, &slot)) Protect(luaV_finishget(L, rb, rc, ra, slot));
      vmbreak;
    }
    vmcase(OP_SETTABUP) {
      Value* upv = cl->upvals[GETARG_A(i)]->v;
      Value* rb = RKB(i);
      Value* rc = RKC(i);
      const Value* slot;
      if (!fastsettable(L, upv, rb, rc, &slot)) Protect(luaV_finishset(L, upv, rb, rc, slot));
      vmbreak;
    }
    vmcase(OP_SETUPVAL) {
      UpValue* uv = cl->upvals[GETARG_B(i)];
      setobj(L, uv->v, ra);
      luaC_upvalbarrier(L, uv);
      vmbreak;
    }
    vmcase(OP_SETTABLE) {
      Value* rb = RKB(i);
      Value* rc = RKC(i);
      const Value* slot;
      if (!fastsettable(L, ra, rb, rc, &slot)) Protect(luaV_finishset(L, ra, rb, rc, slot));
      vmbreak;
    }
    vmcase(OP_NEWTABLE) {
      int b = GETARG_B(i);
      int c = GETARG_C(i);
      savepc();
      unsigned int nasize = b != 0 ? static_cast<unsigned int>(luaO_fb2int(b)) : 0;
      Table* t = luaH_newarray(L, nasize);
      sethvalue2s(L, ra, t);
      if (c == NEWTABLE_LIST_MARK) {  // list constructor: array part only
        t->islist = 1;
        if (t->sizearray < nasize) luaH_resize(L, t, nasize, 0);
      } else if (c != 0 || t->sizearray < nasize) {
        luaH_resize(L, t, nasize, static_cast<unsigned int>(luaO_fb2int(c)));
      }
      checkGC(ra + 1);
      vmbreak;
    }
    vmcase(OP_SELF) {
      StkId rb = RB(i);
      Value* rc = RKC(i);  // always a string constant
      setobjs2s(L, ra + 1, rb);
      // On a list the string key is never present, so the fall-back raises.
      const Value* slot;
      if (!fastgettable(L, rb, rc, ra, &slot)) Protect(luaV_finishget(L, rb, rc, ra, slot));
      vmbreak;
    }
    vmcase(OP_ADD) {
      Value* rb = RKB(i);
      Value* rc = RKC(i);
      lua_Number nb, nc;
      if (ttisinteger(rb) && ttisinteger(rc)) {
        setivalue(ra, intadd(ivalue(rb), ivalue(rc)));
      } else if (tonum(rb, &nb) && tonum(rc, &nc)) {
        setfltvalue(ra, nb + nc);
      } else {
        Protect(luaT_trybinTM(L, rb, rc, ra, TM_ADD));
      }
      vmbreak;
    }
    vmcase(OP_SUB) {
      Value* rb = RKB(i);
      Value* rc = RKC(i);
      lua_Number nb, nc;
      if (ttisinteger(rb) && ttisinteger(rc)) {
        setivalue(ra, intsub(ivalue(rb), ivalue(rc)));
      } else if (tonum(rb, &nb) && tonum(rc, &nc)) {
        setfltvalue(ra, nb - nc);
      } else {
        Protect(luaT_trybinTM(L, rb, rc, ra, TM_SUB));
      }
      vmbreak;
    }
    vmcase(OP_MUL) {
      Value* rb = RKB(i);
      Value* rc = RKC(i);
      lua_Number nb, nc;
      if (ttisinteger(rb) && ttisinteger(rc)) {
        setivalue(ra, intmul(ivalue(rb), ivalue(rc)));
      } else if (tonum(rb, &nb) && tonum(rc, &nc)) {
        setfltvalue(ra, nb * nc);
      } else {
        Protect(luaT_trybinTM(L, rb, rc, ra, TM_MUL));
      }
      vmbreak;
    }
    vmcase(OP_DIV) {
      Value* rb = RKB(i);
      Value* rc = RKC(i);
      lua_Number nb, nc;
      if (tonum(rb, &nb) && tonum(rc, &nc)) {
        setfltvalue(ra, nb / nc);
      } else {
        Protect(luaT_trybinTM(L, rb, rc, ra, TM_DIV));
      }
      vmbreak;
    }
    vmcase(OP_BAND) {
      Value* rb = RKB(i);
      Value* rc = RKC(i);
      lua_Integer ib, ic;
      if (toint(rb, &ib) && toint(rc, &ic)) {
        setivalue(ra, l_castU2S(l_castS2U(ib) & l_castS2U(ic)));
      } else {
        Protect(luaT_trybinTM(L, rb, rc, ra, TM_BAND));
      }
      vmbreak;
    }
    vmcase(OP_BOR) {
      Value* rb = RKB(i);
      Value* rc = RKC(i);
      lua_Integer ib, ic;
      if (toint(rb, &ib) && toint(rc, &ic)) {
        setivalue(ra, l_castU2S(l_castS2U(ib) | l_castS2U(ic)));
      } else {
        Protect(luaT_trybinTM(L, rb, rc, ra, TM_BOR));
      }
      vmbreak;
    }
    vmcase(OP_BXOR) {
      Value* rb = RKB(i);
      Value* rc = RKC(i);
      lua_Integer ib, ic;
      if (toint(rb, &ib) && toint(rc, &ic)) {
        setivalue(ra, l_castU2S(l_castS2U(ib) ^ l_castS2U(ic)));
      } else {
        Protect(luaT_trybinTM(L, rb, rc, ra, TM_BXOR));
      }
      vmbreak;
    }
    vmcase(OP_SHL) {
      Value* rb = RKB(i);
      Value* rc = RKC(i);
      lua_Integer ib, ic;
      if (toint(rb, &ib) && toint(rc, &ic)) {
        setivalue(ra, luaV_shiftl(ib, ic));
      } else {
        Protect(luaT_trybinTM(L, rb, rc, ra, TM_SHL));
      }
      vmbreak;
    }
    vmcase(OP_SHR) {
      Value* rb = RKB(i);
      Value* rc = RKC(i);
      lua_Integer ib, ic;
      if (toint(rb, &ib) && toint(rc, &ic)) {
        setivalue(ra, luaV_shiftl(ib, intsub(0, ic)));
      } else {
        Protect(luaT_trybinTM(L, rb, rc, ra, TM_SHR));
      }
      vmbreak;
    }
    vmcase(OP_MOD) {
      Value* rb = RKB(i);
      Value* rc = RKC(i);
      lua_Number nb, nc;
      if (ttisinteger(rb) && ttisinteger(rc)) {
        lua_Integer ic = ivalue(rc);
        if (l_likely(l_castS2U(ic) + 1u > 1u)) {  // neither 0 nor -1
          lua_Integer r = ivalue(rb) % ic;
          if (r != 0 && (r ^ ic) < 0) r += ic;
          setivalue(ra, r);
        } else {
          savepc();
          setivalue(ra, luaV_mod(L, ivalue(rb), ic));
        }
      } else if (tonum(rb, &nb) && tonum(rc, &nc)) {
        setfltvalue(ra, luai_nummod(nb, nc));
      } else {
        Protect(luaT_trybinTM(L, rb, rc, ra, TM_MOD));
      }
      vmbreak;
    }
    vmcase(OP_IDIV) {
      Value* rb = RKB(i);
      Value* rc = RKC(i);
      lua_Number nb, nc;
      if (ttisinteger(rb) && ttisinteger(rc)) {
        savepc();  // division by zero raises
        setivalue(ra, luaV_div(L, ivalue(rb), ivalue(rc)));
      } else if (tonum(rb, &nb) && tonum(rc, &nc)) {
        setfltvalue(ra, luai_numidiv(nb, nc));
      } else {
        Protect(luaT_trybinTM(L, rb, rc, ra, TM_IDIV));
      }
      vmbreak;
    }
    vmcase(OP_POW) {
      Value* rb = RKB(i);
      Value* rc = RKC(i);
      lua_Number nb, nc;
      if (tonum(rb, &nb) && tonum(rc, &nc)) {
        setfltvalue(ra, luai_numpow(nb, nc));
      } else {
        Protect(luaT_trybinTM(L, rb, rc, ra, TM_POW));
      }
      vmbreak;
    }
    vmcase(OP_UNM) {
      StkId rb = RB(i);
      lua_Number nb;
      if (ttisinteger(rb)) {
        setivalue(ra, intsub(0, ivalue(rb)));
      } else if (tonum(rb, &nb)) {
        setfltvalue(ra, -nb);
      } else {
        Protect(luaT_trybinTM(L, rb, rb, ra, TM_UNM));
      }
      vmbreak;
    }
    vmcase(OP_BNOT) {
      StkId rb = RB(i);
      lua_Integer ib;
      if (toint(rb, &ib)) {
        setivalue(ra, l_castU2S(~l_castS2U(ib)));
      } else {
        Protect(luaT_trybinTM(L, rb, rb, ra, TM_BNOT));
      }
      vmbreak;
    }
    vmcase(OP_NOT) {
      setbvalue(ra, l_isfalse(RB(i)));
      vmbreak;
    }
    vmcase(OP_LEN) {
      Protect(luaV_objlen(L, ra, RB(i)));
      vmbreak;
    }
    vmcase(OP_CONCAT) {
      int b = GETARG_B(i);
      int c = GETARG_C(i);
      L->top = base + c + 1;  // the values to join end at R(C)
      Protect(luaV_concatkey(L, c - b + 1, nextkeytable(*pc, base, GETARG_A(i))));
      ra = RA(i);
      StkId rb = base + b;
      setobjs2s(L, ra, rb);
      checkGC(ra >= rb ? ra + 1 : rb);
      L->top = ci->top;
      vmbreak;
    }
    vmcase(OP_JMP) {
      dojump(i, 0);
      vmbreak;
    }
    vmcase(OP_EQ) {
      Value* rb = RKB(i);
      Value* rc = RKC(i);
      int res;
      if (ttisinteger(rb) && ttisinteger(rc)) {
        res = ivalue(rb) == ivalue(rc);
      } else if (ttisfloat(rb) && ttisfloat(rc)) {
        res = fltvalue(rb) == fltvalue(rc);
      } else {
        Protect(res = luaV_equalobj(L, rb, rc));
      }
      if (res != GETARG_A(i)) pc++;
      else donextjump();
      vmbreak;
    }
    vmcase(OP_LT) {
      Value* rb = RKB(i);
      Value* rc = RKC(i);
      int res;
      if (ttisinteger(rb) && ttisinteger(rc)) {
        res = ivalue(rb) < ivalue(rc);
      } else if (ttisnumber(rb) && ttisnumber(rc)) {
        res = LTnum(rb, rc);
      } else {
        Protect(res = luaV_lessthan(L, rb, rc));
      }
      if (res != GETARG_A(i)) pc++;
      else donextjump();
      vmbreak;
    }
    vmcase(OP_LE) {
      Value* rb = RKB(i);
      Value* rc = RKC(i);
      int res;
      if (ttisinteger(rb) && ttisinteger(rc)) {
        res = ivalue(rb) <= ivalue(rc);
      } else if (ttisnumber(rb) && ttisnumber(rc)) {
        res = LEnum(rb, rc);
      } else {
        Protect(res = luaV_lessequal(L, rb, rc));
      }
      if (res != GETARG_A(i)) pc++;
      else donextjump();
      vmbreak;
    }
    vmcase(OP_TEST) {
      if (GETARG_C(i) ? l_isfalse(ra) : !l_isfalse(ra)) pc++;
      else donextjump();
      vmbreak;
    }
    vmcase(OP_TESTSET) {
      StkId rb = RB(i);
      if (GETARG_C(i) ? l_isfalse(rb) : !l_isfalse(rb)) {
        pc++;
      } else {
        setobjs2s(L, ra, rb);
        donextjump();
      }
      vmbreak;
    }
    vmcase(OP_CALL) {
      int b = GETARG_B(i);
      int nresults = GETARG_C(i) - 1;
      if (b != 0) L->top = ra + b;  // else the previous instruction set the top
      savepc();
      if (ttisLclosure(ra)) {  // compiled function: run it in this invocation
        ci = luaD_precallLua(L, ra, nresults);
        goto newframe;
      }
      if (ttislcf(ra)) {  // native function: it runs now
        luaD_precallC(L, ra, nresults, fvalue(ra));
      } else if (ttisCclosure(ra)) {
        luaD_precallC(L, ra, nresults, clCvalue(ra)->f);
      } else if (!luaD_precall(L, ra, nresults)) {  // a "__chame" metamethod, compiled
        ci = L->ci;
        goto newframe;
      }
      if (l_unlikely(L->status == LUA_YIELD)) return;  // it yielded: the resume finishes the call
      if (nresults >= 0) L->top = ci->top;
      updatebase();
      vmbreak;
    }
    vmcase(OP_TAILCALL) {
      int b = GETARG_B(i);
      if (b != 0) L->top = ra + b;
      savepc();
      bool compiled;
      if (ttisLclosure(ra)) {
        luaD_precallLua(L, ra, LUA_MULTRET);
        compiled = true;
      } else {
        compiled = !luaD_precall(L, ra, LUA_MULTRET);  // a native function runs now
      }
      if (!compiled) {
        if (l_unlikely(L->status == LUA_YIELD)) return;  // it yielded: the resume finishes the call
        updatebase();
      } else {
        // Move the called frame down over the caller's and drop the caller.
        CallInfo* nci = L->ci;
        CallInfo* oci = nci->previous;
        StkId nfunc = nci->func;
        StkId ofunc = oci->func;
        StkId lim = nci->u.l.base + clLvalue(nfunc)->p->numparams;  // last slot set by precall
        if (cl->p->sizep > 0) luaF_close(L, oci->u.l.base);
        for (int aux = 0; nfunc + aux < lim; aux++) setobjs2s(L, ofunc + aux, nfunc + aux);
        oci->u.l.base = ofunc + (nci->u.l.base - nfunc);
        oci->top = L->top = ofunc + (L->top - nfunc);
        oci->u.l.savedpc = nci->u.l.savedpc;
        oci->callstatus |= CIST_TAIL;
        ci = L->ci = oci;
        goto newframe;
      }
      vmbreak;
    }
    vmcase(OP_RETURN) {
      int b = GETARG_B(i);
      if (cl->p->sizep > 0) luaF_close(L, base);
      savepc();
      int nres = b != 0 ? b - 1 : static_cast<int>(L->top - ra);
      int wantedfixed = luaD_poscall(L, ci, ra, nres);
      if (ci->callstatus & CIST_FRESH) return;  // the call that started this invocation
      ci = L->ci;  // back to the compiled caller
      if (wantedfixed) L->top = ci->top;
      goto newframe;
    }
    vmcase(OP_FORLOOP) {
      if (ttisinteger(ra)) {
        lua_Integer step = ivalue(ra + 2);
        lua_Integer idx = intadd(ivalue(ra), step);
        lua_Integer limit = ivalue(ra + 1);
        if (0 < step ? idx <= limit : limit <= idx) {
          pc += GETARG_sBx(i);
          chgivalue(ra, idx);
          setivalue(ra + 3, idx);
        }
      } else {
        lua_Number step = fltvalue(ra + 2);
        lua_Number idx = fltvalue(ra) + step;
        lua_Number limit = fltvalue(ra + 1);
        if (0 < step ? idx <= limit : limit <= idx) {
          pc += GETARG_sBx(i);
          chgfltvalue(ra, idx);
          setfltvalue(ra + 3, idx);
        }
      }
      vmbreak;
    }
    vmcase(OP_FORPREP) {
      Value* init = ra;
      Value* plimit = ra + 1;
      Value* pstep = ra + 2;
      lua_Integer ilimit;
      bool stopnow;
      if (ttisinteger(init) && ttisinteger(pstep) && forlimit(plimit, &ilimit, ivalue(pstep), &stopnow)) {
        lua_Integer initv = stopnow ? 0 : ivalue(init);  // 0 cannot overflow below
        setivalue(plimit, ilimit);
        setivalue(init, intsub(initv, ivalue(pstep)));
      } else {
        lua_Number ninit, nlimit, nstep;
        savepc();
        if (l_unlikely(!tonum(plimit, &nlimit))) luaG_runerror(L, "o limite de 'para' deve ser um número");
        if (l_unlikely(!tonum(pstep, &nstep))) luaG_runerror(L, "o passo de 'para' deve ser um número");
        if (l_unlikely(!tonum(init, &ninit))) luaG_runerror(L, "o valor inicial de 'para' deve ser um número");
        setfltvalue(plimit, nlimit);
        setfltvalue(pstep, nstep);
        setfltvalue(init, ninit - nstep);
      }
      pc += GETARG_sBx(i);
      vmbreak;
    }
    vmcase(OP_TFORCALL) {
      StkId cb = ra + 3;  // call base: iterator, state, control
      setobjs2s(L, cb + 2, ra + 2);
      setobjs2s(L, cb + 1, ra + 1);
      setobjs2s(L, cb, ra);
      L->top = cb + 3;
      Protect(luaD_call(L, cb, GETARG_C(i)));
      L->top = ci->top;
      i = *(pc++);  // the TFORLOOP that always follows
      ra = RA(i);
      goto tforloop;
    }
    vmcase(OP_TFORLOOP) {
    tforloop:
      if (!ttisnil(ra + 1)) {  // a present nil also ends the loop
        setobjs2s(L, ra, ra + 1);
        pc += GETARG_sBx(i);
      }
      vmbreak;
    }
    vmcase(OP_SETLIST) {
      int n = GETARG_B(i);
      int c = GETARG_C(i);
      if (n == 0) n = static_cast<int>(L->top - ra) - 1;  // up to the top
      if (c == 0) {
        c = GETARG_Ax(*pc);
        pc++;
      }
      savepc();
      // What the loader cannot see is checked here, off the hot path: the
      // compiler only stores into the table it just made, and extends a list
      // only at its end.
      if (l_unlikely(!ttistable(ra))) luaG_runerror(L, "trecho pré-compilado corrompido");
      Table* h = hvalue(ra);
      lua_Unsigned first = static_cast<lua_Unsigned>(c - 1) * LFIELDS_PER_FLUSH;
      if (h->islist && l_unlikely(first != h->listlen)) luaG_runerror(L, "trecho pré-compilado corrompido");
      if (l_unlikely(first > h->sizearray)) {
        // Past the array part: the batch number must not size anything, so
        // the items go in as ordinary integer keys (a list's length follows).
        for (int j = 1; j <= n; j++) {
          luaH_setint(L, h, static_cast<lua_Integer>(first) + j, ra + j);
          luaC_barrierback(L, h, ra + j);
        }
        if (h->islist) h->listlen = static_cast<unsigned int>(first) + static_cast<unsigned int>(n);
        L->top = ci->top;
        vmbreak;
      }
      unsigned int last = static_cast<unsigned int>(first) + static_cast<unsigned int>(n);
      if (last > h->sizearray) luaH_resizearray(L, h, last);  // grow once
      if (h->islist) h->listlen = last;
      // Every index of the batch is now in the array part: store straight into
      // it (a nil becomes a present nil); one backward barrier covers them all.
      Value* slot = h->array + last;
      for (int j = n; j > 0; j--) setobj2t(L, --slot, ra + j);
      if (isblack(h)) {
        for (int j = n; j > 0; j--) {
          if (iscollectable(ra + j) && iswhite(gcvalue(ra + j))) {
            luaC_barrierback_(L, h);
            break;
          }
        }
      }
      L->top = ci->top;  // in case the items ended with an open call
      vmbreak;
    }
    vmcase(OP_CLOSURE) {
      Prototype* p = cl->p->p[GETARG_Bx(i)];
      LClosure* ncl = getcached(p, cl->upvals, base);
      if (ncl == nullptr) {
        savepc();
        pushclosure(L, p, cl->upvals, base, ra);
      } else {
        setclLvalue(L, ra, ncl);
      }
      checkGC(ra + 1);
      vmbreak;
    }
    vmcase(OP_VARARG) {
      int b = GETARG_B(i) - 1;  // values wanted, -1 for all
      int n = static_cast<int>(base - ci->func) - cl->p->numparams - 1;  // extra arguments
      if (n < 0) n = 0;
      if (b < 0) {
        b = n;
        Protect(luaD_checkstack(L, n));
        ra = RA(i);
        L->top = ra + n;
      }
      int j = 0;
      for (; j < b && j < n; j++) setobjs2s(L, ra + j, base - n + j);
      for (; j < b; j++) setnilvalue(ra + j);
      vmbreak;
    }
    vmcase(OP_EXTRAARG) {
      // Read by the LOADKX or SETLIST before it, which step over it; the
      // loader rejects code in which anything else could reach one. Telling
      // the compiler so (__builtin_unreachable) changed its register choices
      // in the whole loop and cost up to 10% on arithmetic loops.
      lua_assert(false);
      vmbreak;
    }
#if !QL_JUMPTABLE
    }
#endif
  }
}
