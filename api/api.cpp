// The C API: the virtual-stack interface through which native code reaches an
// interpreter instance. Every function here is exported with C linkage.
//
// Stack discipline follows the classic model: the running native function owns
// the slots between its function slot and the top, and callers are trusted not
// to push past the room granted by lua_checkstack or pop more than exists. In
// builds with the internal checks on (QUELORA_DEBUG_ASSERTS) that trust is
// verified at every entry point: a bad index, a missing operand, a push past
// the granted room or a value of the wrong type stops the program with a
// message naming the function and the broken rule, instead of corrupting the
// stack silently.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/debug.h"
#include "core/do.h"
#include "core/func.h"
#include "core/gc.h"
#include "core/mem.h"
#include "core/object.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/table.h"
#include "core/tm.h"
#include "core/vm.h"
#include "core/zio.h"
#include "frontend/chunk.h"

// Implements the C API entry points on top of the interpreter core, and defines the identity
// string lua_ident. Most entry points resolve caller indices into value slots through
// index2value_, read or write those slots, and move L->top to push or pop. api_incr_top checks
// each push against ci->top, and lua_checkstack raises that limit. Entry points that allocate push
// the new object first and only then run luaC_checkGC, so the object is anchored on the stack
// before a collection step can see it. Stores into tables, closures, metatables and user values
// are paired with a write barrier, and calls go through luaD_call or a protected run.
LUA_API const char lua_ident[] =
    "$LuaVersion: " LUA_RELEASE "  Linguagem de roteiros em português $"
    "$LuaAuthors: " LUA_AUTHORS " $";

namespace {

// Bytes of debt given to a small collector step requested through lua_gc: the
// size of 100 string headers.
constexpr l_mem APISTEPDEBT = 100 * static_cast<l_mem>(sizeof(StringObject));

#if defined(QUELORA_DEBUG_ASSERTS)
// Flushes stderr before aborting, because std::abort does not flush open streams and the message
// could otherwise be lost.
[[noreturn]] void apicheckfail(const char* func, const char* rule, const char* cond) noexcept {
  std::fprintf(stderr, "quelora: API check failed in %s: %s (%s)\n", func, rule, cond);
  std::fflush(stderr);
  std::abort();
}
// api_check_in names the entry point explicitly, for helpers shared by many.
#define api_check_in(who, c, rule) (l_likely(c) ? (void)0 : apicheckfail(who, rule, #c))
#else
// With the checks off, every check expands to nothing, so its condition is never evaluated; a
// condition must not carry side effects the code relies on.
#define api_check_in(who, c, rule) ((void)0)
#endif
// Reports __func__, which names the function that expands the macro; a helper expanding it would
// report its own name instead, which is why shared helpers use api_check_in with a caller name.
#define api_check(L, c, rule) ((void)(L), api_check_in(__func__, c, rule))

// At least n values above the running function's slot.
#define api_checknelems(L, n) \
  api_check(L, (n) < (L)->top - (L)->ci->func, "not enough elements in the stack")

// One slot pushed: it must lie within the room the running function was given.
#define api_incr_top(L) \
  ((L)->top++, api_check(L, (L)->top <= (L)->ci->top, "stack overflow (see lua_checkstack)"))

// LUA_REGISTRYINDEX and everything below it are pseudo-indices; isupvalue excludes the registry
// itself, so only the upvalue range below it counts.
inline bool ispseudo(int idx) { return idx <= LUA_REGISTRYINDEX; }
inline bool isupvalue(int idx) { return idx < LUA_REGISTRYINDEX; }
// Absent slots are all represented by the one shared nil object, so comparing addresses tells an
// absent index from a real slot that holds nil.
inline bool isvalid(const Value* o) { return o != luaO_nilobject; }

// The const is cast away only so lookups can return a mutable pointer; no entry point may write
// through it, which is why writers such as lua_copy test isvalid first.
inline Value* absentvalue() { return const_cast<Value*>(luaO_nilobject); }

// Index translation: positive indices count from the function slot, negative
// ones from the top, then the registry and the running closure's upvalues. Any
// positive index is acceptable (at or above the top it reads as absent); a
// negative one must name a slot of the running function. `who` is the entry
// point, for the checks' messages.
Value* index2value_(lua_State* L, int idx, [[maybe_unused]] const char* who) {
  CallInfo* ci = L->ci;
  if (idx > 0) {
    Value* o = ci->func + idx;
    // Example: with the function at slot 10 and top at 13, index 2 gives slot 12 and index 5 gives
    // slot 15, which is at or above the top and so reads as absent.
    return o < L->top ? o : absentvalue();
  }
  if (idx > LUA_REGISTRYINDEX) {
    // With two values on the stack, -2 names the lower one and -3 fails the check; 0 is never a
    // valid index.
    api_check_in(who, idx != 0 && -idx <= L->top - (ci->func + 1), "invalid index");
    return L->top + idx;
  }
  if (idx == LUA_REGISTRYINDEX) return &G(L)->l_registry;
  // Converts the pseudo-index to a 1-based upvalue number: LUA_REGISTRYINDEX - 1 gives i = 1, the
  // first upvalue.
  int i = LUA_REGISTRYINDEX - idx;
  // The bound allows MAXUPVAL + 1, one past the largest count a closure can have, so that number
  // still reads as absent instead of stopping the program.
  api_check_in(who, i <= MAXUPVAL + 1, "upvalue index too large");
  // A light native function has no closure and so no upvalues; anything other
  // than a native closure cannot own pseudo-index upvalues either.
  if (!ttisCclosure(ci->func)) return absentvalue();
  CClosure* f = clCvalue(ci->func);
  // An upvalue number beyond the closure's own count reads as absent, not as an error.
  return i <= f->nupvalues ? &f->upvalue[i - 1] : absentvalue();
}

#define index2value(L, idx) index2value_(L, idx, __func__)

// The global table, registry entry 2.
const Value* globaltable(lua_State* L) {
  return luaH_getint(hvalue(&G(L)->l_registry), LUA_RIDX_GLOBALS);
}

// A real stack slot (not a pseudo-index, not above the top).
inline bool isstackindex(int idx, const Value* o) { return isvalid(o) && !ispseudo(idx); }

int auxgetstr(lua_State* L, const Value* t, const char* k) {
  // The key is pushed before the lookup so the new string is anchored against collection; the
  // result then overwrites that same slot, so the net effect is one push.
  StringObject* str = luaS_new(L, k);
  setsvalue2s(L, L->top, str);
  api_incr_top(L);
  luaV_gettable(L, t, L->top - 1, L->top - 1);
  return ttnov(L->top - 1);
}

// Expects the value on top; pops it.
void auxsetstr(lua_State* L, const Value* t, const char* k) {
  // The key is pushed above the value, so the store reads the key at top-1 and the value at top-2,
  // and then both are popped.
  StringObject* str = luaS_new(L, k);
  setsvalue2s(L, L->top, str);
  api_incr_top(L);
  luaV_settable(L, t, L->top - 1, L->top - 2);
  L->top -= 2;  // value and key
}

void growstack(lua_State* L, void* ud) {
  // Adapter for luaD_rawrunprotected, which passes only a void*; an error raised while growing is
  // caught by that protected run instead of propagating.
  int size = *static_cast<int*>(ud);
  luaD_growstack(L, size);
}

void reverse(lua_State* L, StkId from, StkId to) {
  // Swaps the two ends and walks inward; a range with one element or none is left unchanged.
  for (; from < to; from++, to--) {
    Value temp;
    setobj(L, &temp, from);
    setobjs2s(L, from, to);
    setobj2s(L, to, &temp);
  }
}

// Room for the results of a call of nargs arguments.
#define api_checkresults(L, na, nr)                                                  \
  api_check(L, (nr) == LUA_MULTRET || (L)->ci->top - (L)->top >= (nr) - (na), \
            "results from the call overflow the stack")

// With LUA_MULTRET the callee may leave more results than the frame's granted room, so ci->top is
// raised to cover them; later pushes are checked against the raised limit.
inline void adjustresults(lua_State* L, int nres) {
  if (nres == LUA_MULTRET && L->ci->top < L->top) L->ci->top = L->top;
}

// Carries the call's function slot and result count through luaD_pcall's void* argument to f_call.
struct CallS {
  StkId func;
  int nresults;
};

void f_call(lua_State* L, void* ud) {
  CallS* c = static_cast<CallS*>(ud);
  // Calls through this path can never yield.
  luaD_callnoyield(L, c->func, c->nresults);
}

// Upvalue n of the function at fi: its value slot, and the object that needs a
// barrier when the slot is written (the native closure, or the upvalue cell).
const char* aux_upvalue(Value* fi, int n, Value** val, CClosure** owner, UpValue** uv) {
  // Returns nullptr when n is out of range or the value is not a closure, including light native
  // functions; the output pointers are written only on success.
  switch (ttype(fi)) {
    case LUA_TCCL: {
      CClosure* f = clCvalue(fi);
      if (!(1 <= n && n <= f->nupvalues)) return nullptr;
      *val = &f->upvalue[n - 1];
      if (owner) *owner = f;
      return "";  // upvalues of native closures have no names
    }
    case LUA_TLCL: {
      LClosure* f = clLvalue(fi);
      Prototype* p = f->p;
      if (!(1 <= n && n <= p->sizeupvalues)) return nullptr;
      *val = f->upvals[n - 1]->v;
      if (uv) *uv = f->upvals[n - 1];
      StringObject* name = p->upvalues[n - 1].name;
      // An upvalue without a debug name is reported as "(*no name)" instead of nullptr, because
      // nullptr here means that no such upvalue exists.
      return name == nullptr ? "(*no name)" : getstr(name);
    }
    default:
      return nullptr;
  }
}

// Only script closures have UpValue cells that can be addressed by reference; lua_upvalueid and
// lua_upvaluejoin rely on this to compare or share cells.
UpValue** getupvalref(lua_State* L, int fidx, int n) {
  const Value* fi = index2value(L, fidx);
  api_check(L, ttisLclosure(fi), "script function expected");
  LClosure* f = clLvalue(fi);
  api_check(L, 1 <= n && n <= f->p->sizeupvalues, "invalid upvalue index");
  return &f->upvals[n - 1];
}

}  // namespace

// ---- state ---------------------------------------------------------------------

LUA_API lua_CFunction lua_atpanic(lua_State* L, lua_CFunction panicf) {
  // Returns the previous handler so the caller can restore it later.
  lua_CFunction old = G(L)->panic;
  G(L)->panic = panicf;
  return old;
}

LUA_API const lua_Number* lua_version(lua_State* L) {
  // With a null state this returns the address of this core's own version value;
  // luaL_checkversion_ compares addresses to detect a second copy of the core in the process.
  if (L == nullptr) return &luaE_version;
  return G(L)->version;
}

// ---- stack ----------------------------------------------------------------------

LUA_API int lua_absindex(lua_State* L, int idx) {
  // Example: with the function at slot 10 and top at 13, top - func is 3, so index -1 becomes 2,
  // the topmost value at slot 12; positive indices and pseudo-indices are returned unchanged.
  return (idx > 0 || ispseudo(idx)) ? idx : static_cast<int>(L->top - L->ci->func) + idx;
}

// Counts the values above the function slot; a fresh native call with no arguments gives 0.
LUA_API int lua_gettop(lua_State* L) { return static_cast<int>(L->top - (L->ci->func + 1)); }

LUA_API void lua_settop(lua_State* L, int idx) {
  StkId func = L->ci->func;
  if (idx >= 0) {
    api_check(L, idx <= L->stack_last - (func + 1), "new top too large");
    while (L->top < (func + 1) + idx) setnilvalue(L->top++);
    L->top = (func + 1) + idx;
  } else {
    api_check(L, -(idx + 1) <= (L->top - (func + 1)), "invalid new top");
    // Example: idx -1 leaves the top where it is, and idx -3 pops two values.
    L->top += idx + 1;
  }
}

// Rotation by three reversals: [p, m] and [m+1, t] reversed, then the whole.
LUA_API void lua_rotate(lua_State* L, int idx, int n) {
  StkId t = L->top - 1;
  StkId p = index2value(L, idx);
  api_check(L, isstackindex(idx, p), "index not in the stack");
  api_check(L, (n >= 0 ? n : -n) <= (t - p + 1), "invalid rotation count");
  // Example: for [a b c d e] with n = 2, m is the slot of c. The reversals give [c b a], then [e
  // d], then the whole range gives [d e a b c]. With n = -1, m equals p, and the result is [b c d
  // e a].
  StkId m = (n >= 0 ? t - n : p - n - 1);
  reverse(L, p, m);
  reverse(L, m + 1, t);
  reverse(L, p, t);
}

LUA_API void lua_copy(lua_State* L, int fromidx, int toidx) {
  Value* fr = index2value(L, fromidx);
  Value* to = index2value(L, toidx);
  api_check(L, isvalid(to), "invalid destination index");
  setobj(L, to, fr);
  // An upvalue destination belongs to the running native closure, a collectable object, so the
  // store needs a barrier; plain stack slots do not.
  if (isupvalue(toidx)) luaC_barrier(L, clCvalue(L->ci->func), fr);
}

LUA_API void lua_pushvalue(lua_State* L, int idx) {
  setobj2s(L, L->top, index2value(L, idx));
  // The value is read before the top moves, so an index naming the current top value duplicates it
  // correctly.
  api_incr_top(L);
}

// Never raises: an impossible size is refused up front, and a failed growth is
// caught by the bare protected run.
LUA_API int lua_checkstack(lua_State* L, int n) {
  int res;
  CallInfo* ci = L->ci;
  api_check(L, n >= 0, "negative stack room");
  // Fast path: the stack already has more than n free slots, so only ci->top may need raising.
  if (L->stack_last - L->top > n) {
    res = 1;
  } else {
    int inuse = static_cast<int>(L->top - L->stack) + EXTRA_STACK;
    // Written as inuse > max - n so that inuse + n is never computed and cannot overflow int.
    if (inuse > LUAI_MAXSTACK - n)
      res = 0;
    else
      res = (luaD_rawrunprotected(L, growstack, &n) == LUA_OK);
  }
  // Raises the frame's limit so api_incr_top accepts n more pushes; a larger existing limit is
  // never lowered.
  if (res && ci->top < L->top + n) ci->top = L->top + n;
  return res;
}

LUA_API void lua_xmove(lua_State* from, lua_State* to, int n) {
  // Moving values within one thread is a no-op, not a copy.
  if (from == to) return;
  api_checknelems(from, n);
  api_check(from, G(from) == G(to), "moving values between independent states");
  api_check(from, to->ci->top - to->top >= n, "stack overflow in the receiving thread");
  // The source top is lowered first; the moved values still sit in the slots just above it while
  // they are copied, in their original order.
  from->top -= n;
  for (int i = 0; i < n; i++) {
    setobj2s(to, to->top, from->top + i);
    to->top++;
  }
}

// ---- access ---------------------------------------------------------------------

LUA_API int lua_type(lua_State* L, int idx) {
  const Value* o = index2value(L, idx);
  // An absent index reports LUA_TNONE, which is distinct from LUA_TNIL for a slot that holds nil.
  return isvalid(o) ? ttnov(o) : LUA_TNONE;
}

LUA_API const char* lua_typename(lua_State*, int t) { return ttypename(t); }

LUA_API int lua_iscfunction(lua_State* L, int idx) {
  const Value* o = index2value(L, idx);
  // Light native functions and native closures both count as native functions.
  return ttislcf(o) || ttisCclosure(o);
}

LUA_API int lua_isinteger(lua_State* L, int idx) { return ttisinteger(index2value(L, idx)); }

LUA_API int lua_isnumber(lua_State* L, int idx) {
  lua_Number n;
  // tonumber may convert a numeric string; the converted value is discarded and the stack slot
  // stays unchanged.
  return tonumber(L, index2value(L, idx), &n);
}

LUA_API int lua_isstring(lua_State* L, int idx) {
  const Value* o = index2value(L, idx);
  // Numbers count as strings because lua_tolstring can convert them.
  return ttisstring(o) || ttisnumber(o);
}

LUA_API int lua_isuserdata(lua_State* L, int idx) {
  const Value* o = index2value(L, idx);
  return ttisfulluserdata(o) || ttislightuserdata(o);
}

LUA_API int lua_islist(lua_State* L, int idx) {
  const Value* o = index2value(L, idx);
  // Only tables created as lists carry the islist flag; every other value reports 0.
  return ttistable(o) && hvalue(o)->islist;
}

LUA_API int lua_rawequal(lua_State* L, int index1, int index2) {
  const Value* o1 = index2value(L, index1);
  const Value* o2 = index2value(L, index2);
  // If either index is absent the result is 0, even when both are absent.
  return (isvalid(o1) && isvalid(o2)) ? luaV_rawequalobj(o1, o2) : 0;
}

LUA_API void lua_arith(lua_State* L, int op) {
  api_check(L, LUA_OPADD <= op && op <= LUA_OPBNOT, "invalid arithmetic operator");
  if (op == LUA_OPUNM || op == LUA_OPBNOT) {
    api_checknelems(L, 1);
    // Unary operators take a fake second operand equal to the first.
    setobjs2s(L, L->top, L->top - 1);
    api_incr_top(L);
  }
  api_checknelems(L, 2);
  // The result replaces the lower operand, then one slot is popped: pushing 7 and 2 with LUA_OPSUB
  // leaves 5.
  luaO_arith(L, op, L->top - 2, L->top - 1, L->top - 2);
  L->top--;
}

LUA_API int lua_compare(lua_State* L, int index1, int index2, int op) {
  const Value* o1 = index2value(L, index1);
  const Value* o2 = index2value(L, index2);
  // Any absent index, or an unknown operator below, compares false and raises no error.
  if (!isvalid(o1) || !isvalid(o2)) return 0;
  switch (op) {
    case LUA_OPEQ: return luaV_equalobj(L, o1, o2);
    case LUA_OPLT: return luaV_lessthan(L, o1, o2);
    case LUA_OPLE: return luaV_lessequal(L, o1, o2);
    default: return 0;
  }
}

LUA_API size_t lua_stringtonumber(lua_State* L, const char* s) {
  size_t sz = luaO_str2num(s, L->top);
  // The converted number is written straight into L->top and counted as pushed only when
  // conversion succeeded; a result of 0 means failure and leaves the stack as it was.
  if (sz != 0) api_incr_top(L);
  return sz;
}

LUA_API lua_Number lua_tonumberx(lua_State* L, int idx, int* pisnum) {
  lua_Number n = 0;
  int isnum = tonumber(L, index2value(L, idx), &n);
  // On failure the result is forced to 0, whatever tonumber left in n.
  if (!isnum) n = 0;
  if (pisnum) *pisnum = isnum;
  return n;
}

LUA_API lua_Integer lua_tointegerx(lua_State* L, int idx, int* pisnum) {
  lua_Integer res = 0;
  int isnum = tointeger(index2value(L, idx), &res);
  if (!isnum) res = 0;
  if (pisnum) *pisnum = isnum;
  return res;
}

// Only nil and false are false; an absent index reads as nil and so gives 0.
LUA_API int lua_toboolean(lua_State* L, int idx) { return !l_isfalse(index2value(L, idx)); }

LUA_API const char* lua_tolstring(lua_State* L, int idx, size_t* len) {
  Value* o = index2value(L, idx);
  if (!ttisstring(o)) {
    if (!ttisnumber(o)) {
      if (len != nullptr) *len = 0;
      return nullptr;
    }
    // The number in the stack slot itself is replaced by its string form, so lua_type on this
    // index reports a string afterwards.
    luaO_tostring(L, o);  // converts in place
    luaC_checkGC(L);
    o = index2value(L, idx);  // the step may have moved the stack
  }
  if (len != nullptr) *len = vslen(o);
  return svalue(o);
}

LUA_API size_t lua_rawlen(lua_State* L, int idx) {
  const Value* o = index2value(L, idx);
  switch (ttype(o)) {
    // Short and long strings keep their lengths in different fields; tables report luaH_getn's
    // length, and every other type reports 0.
    case LUA_TSHRSTR: return tsvalue(o)->shrlen;
    case LUA_TLNGSTR: return tsvalue(o)->u.lnglen;
    case LUA_TUSERDATA: return uvalue(o)->len;
    case LUA_TTABLE: return static_cast<size_t>(luaH_getn(hvalue(o)));
    default: return 0;
  }
}

LUA_API lua_CFunction lua_tocfunction(lua_State* L, int idx) {
  const Value* o = index2value(L, idx);
  if (ttislcf(o)) return fvalue(o);
  if (ttisCclosure(o)) return clCvalue(o)->f;
  return nullptr;
}

LUA_API void* lua_touserdata(lua_State* L, int idx) {
  const Value* o = index2value(L, idx);
  switch (ttnov(o)) {
    case LUA_TUSERDATA: return getudatamem(uvalue(o));
    case LUA_TLIGHTUSERDATA: return pvalue(o);
    default: return nullptr;
  }
}

LUA_API lua_State* lua_tothread(lua_State* L, int idx) {
  const Value* o = index2value(L, idx);
  return ttisthread(o) ? thvalue(o) : nullptr;
}

LUA_API const void* lua_topointer(lua_State* L, int idx) {
  const Value* o = index2value(L, idx);
  switch (ttype(o)) {
    case LUA_TTABLE: return hvalue(o);
    case LUA_TLCL: return clLvalue(o);
    case LUA_TCCL: return clCvalue(o);
    // A function pointer is not directly convertible to void*, so it passes through an integer
    // type; strings and all other types fall to nullptr.
    case LUA_TLCF: return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(fvalue(o)));
    case LUA_TTHREAD: return thvalue(o);
    case LUA_TUSERDATA: return getudatamem(uvalue(o));
    case LUA_TLIGHTUSERDATA: return pvalue(o);
    default: return nullptr;
  }
}

// ---- push -------------------------------------------------------------------------

LUA_API void lua_pushnil(lua_State* L) {
  setnilvalue(L->top);
  api_incr_top(L);
}

LUA_API void lua_pushnumber(lua_State* L, lua_Number n) {
  // Always pushes a float, even for an integral value; use lua_pushinteger to get an integer.
  setfltvalue(L->top, n);
  api_incr_top(L);
}

LUA_API void lua_pushinteger(lua_State* L, lua_Integer n) {
  setivalue(L->top, n);
  api_incr_top(L);
}

// Strings are pushed byte for byte; validity of their UTF-8 is the libraries'
// concern.
LUA_API const char* lua_pushlstring(lua_State* L, const char* s, size_t len) {
  // A length of 0 takes the literal "" path, so s is never read and may be null in that case.
  StringObject* ts = (len == 0) ? luaS_new(L, "") : luaS_newlstr(L, s, len);
  setsvalue2s(L, L->top, ts);
  api_incr_top(L);
  // The collection step runs only after the string is on the stack, so the returned pointer stays
  // valid while the value remains there.
  luaC_checkGC(L);
  return getstr(ts);
}

LUA_API const char* lua_pushstring(lua_State* L, const char* s) {
  // A null string pushes nil and returns nullptr instead of failing.
  if (s == nullptr) {
    setnilvalue(L->top);
    api_incr_top(L);
    return nullptr;
  }
  StringObject* ts = luaS_new(L, s);
  setsvalue2s(L, L->top, ts);
  api_incr_top(L);
  luaC_checkGC(L);
  return getstr(ts);
}

LUA_API const char* lua_pushvfstring(lua_State* L, const char* fmt, va_list argp) {
  const char* ret = luaO_pushvfstring(L, fmt, argp);
  luaC_checkGC(L);
  return ret;
}

LUA_API const char* lua_pushfstring(lua_State* L, const char* fmt, ...) {
  va_list argp;
  va_start(argp, fmt);
  const char* ret = luaO_pushvfstring(L, fmt, argp);
  va_end(argp);
  luaC_checkGC(L);
  return ret;
}

LUA_API void lua_pushcclosure(lua_State* L, lua_CFunction fn, int n) {
  // With no upvalues no closure object is allocated; a light function is pushed instead.
  if (n == 0) {
    setfvalue(L->top, fn);
    api_incr_top(L);
    return;
  }
  api_checknelems(L, n);
  api_check(L, n <= MAXUPVAL, "upvalue index too large");
  CClosure* cl = luaF_newCclosure(L, n);
  cl->f = fn;
  L->top -= n;
  while (n--) setobj(L, &cl->upvalue[n], L->top + n);
  setclCvalue(L, L->top, cl);
  api_incr_top(L);
  luaC_checkGC(L);
}

LUA_API void lua_pushboolean(lua_State* L, int b) {
  // Any nonzero int becomes true.
  setbvalue(L->top, b != 0);
  api_incr_top(L);
}

LUA_API void lua_pushlightuserdata(lua_State* L, void* p) {
  setpvalue(L->top, p);
  api_incr_top(L);
}

LUA_API int lua_pushthread(lua_State* L) {
  setthvalue(L, L->top, L);
  api_incr_top(L);
  // Returns 1 only when L is the main thread.
  return G(L)->mainthread == L;
}

// ---- get ----------------------------------------------------------------------------

LUA_API int lua_getglobal(lua_State* L, const char* name) {
  return auxgetstr(L, globaltable(L), name);
}

LUA_API int lua_gettable(lua_State* L, int idx) {
  api_checknelems(L, 1);
  const Value* t = index2value(L, idx);
  // The key on top is replaced by the value found, so the stack height does not change.
  luaV_gettable(L, t, L->top - 1, L->top - 1);
  return ttnov(L->top - 1);
}

LUA_API int lua_getfield(lua_State* L, int idx, const char* k) {
  return auxgetstr(L, index2value(L, idx), k);
}

LUA_API int lua_geti(lua_State* L, int idx, lua_Integer n) {
  const Value* t = index2value(L, idx);
  setivalue(L->top, n);
  api_incr_top(L);
  luaV_gettable(L, t, L->top - 1, L->top - 1);
  return ttnov(L->top - 1);
}

LUA_API int lua_rawget(lua_State* L, int idx) {
  api_checknelems(L, 1);
  const Value* t = index2value(L, idx);
  api_check(L, ttistable(t), "table expected");
  // luaH_checklist screens the key whenever the table is a list, before any raw access; its last
  // argument is 0 on every read here and 1 on every write.
  luaH_checklist(L, t, L->top - 1, 0);
  // A present nil keeps its marking on the stack; every type test sees nil.
  setobj2s(L, L->top - 1, luaH_get(hvalue(t), L->top - 1));
  return ttnov(L->top - 1);
}

LUA_API int lua_rawgeti(lua_State* L, int idx, lua_Integer n) {
  const Value* t = index2value(L, idx);
  api_check(L, ttistable(t), "table expected");
  Value k;
  setivalue(&k, n);
  luaH_checklist(L, t, &k, 0);
  // The value is copied straight from the integer slot with no key on the stack; the key above
  // lives only on the C stack for the list check.
  setobj2s(L, L->top, luaH_getint(hvalue(t), n));
  api_incr_top(L);
  return ttnov(L->top - 1);
}

LUA_API int lua_rawgetp(lua_State* L, int idx, const void* p) {
  const Value* t = index2value(L, idx);
  api_check(L, ttistable(t), "table expected");
  Value k;
  setpvalue(&k, const_cast<void*>(p));
  luaH_checklist(L, t, &k, 0);  // always refused on a list
  setobj2s(L, L->top, luaH_get(hvalue(t), &k));
  api_incr_top(L);
  return ttnov(L->top - 1);
}

LUA_API void lua_createtable(lua_State* L, int narray, int nrec) {
  Table* t = luaH_new(L);
  sethvalue2s(L, L->top, t);
  api_incr_top(L);
  // Negative sizes are clamped to 0, and no resize happens unless some room was asked for.
  if (narray > 0 || nrec > 0)
    luaH_resize(L, t, static_cast<unsigned int>(narray > 0 ? narray : 0),
                static_cast<unsigned int>(nrec > 0 ? nrec : 0));
  luaC_checkGC(L);
}

// n only reserves array room: the list starts empty whatever n is.
LUA_API void lua_createlist(lua_State* L, int n) {
  Table* t = luaH_new(L);
  sethvalue2s(L, L->top, t);
  api_incr_top(L);
  if (n > 0) luaH_resize(L, t, static_cast<unsigned int>(n), 0);
  luaC_checkGC(L);
  // The list flag is set only after sizing and the collection step.
  hvalue(L->top - 1)->islist = 1;
}

LUA_API int lua_rawpresent(lua_State* L, int idx) {
  api_checknelems(L, 1);
  const Value* t = index2value(L, idx);
  api_check(L, ttistable(t), "table expected");
  luaH_checklist(L, t, L->top - 1, 0);
  const Value* slot = luaH_get(hvalue(t), L->top - 1);
  // Tells an absent key from one that is present with nil; the key is popped and nothing is
  // pushed.
  int res = !ttisabsent(slot);
  L->top--;
  return res;
}

LUA_API int lua_getmetatable(lua_State* L, int objindex) {
  const Value* obj = index2value(L, objindex);
  Table* mt;
  switch (ttnov(obj)) {
    case LUA_TTABLE: mt = hvalue(obj)->metatable; break;
    case LUA_TUSERDATA: mt = uvalue(obj)->metatable; break;
    // Values other than tables and full userdata share one metatable per type, kept in the global
    // state.
    default: mt = G(L)->mt[ttnov(obj)]; break;
  }
  // When there is no metatable nothing is pushed, so the caller pops only on a return of 1.
  if (mt == nullptr) return 0;
  sethvalue2s(L, L->top, mt);
  api_incr_top(L);
  return 1;
}

LUA_API int lua_getuservalue(lua_State* L, int idx) {
  const Value* o = index2value(L, idx);
  api_check(L, ttisfulluserdata(o), "full userdata expected");
  getuservalue(L, uvalue(o), L->top);
  api_incr_top(L);
  return ttnov(L->top - 1);
}

LUA_API void* lua_newuserdata(lua_State* L, size_t size) {
  Userdata* u = luaS_newudata(L, size);
  setuvalue(L, L->top, u);
  api_incr_top(L);
  luaC_checkGC(L);
  // The userdata was pushed before the collection step, so the returned block survives it.
  return getudatamem(u);
}

// ---- set -----------------------------------------------------------------------------

LUA_API void lua_setglobal(lua_State* L, const char* name) {
  api_checknelems(L, 1);
  auxsetstr(L, globaltable(L), name);
}

LUA_API void lua_settable(lua_State* L, int idx) {
  api_checknelems(L, 2);
  const Value* t = index2value(L, idx);
  // The key is at top-2 and the value at top-1, and both are popped afterwards.
  luaV_settable(L, t, L->top - 2, L->top - 1);
  L->top -= 2;
}

LUA_API void lua_setfield(lua_State* L, int idx, const char* k) {
  api_checknelems(L, 1);
  auxsetstr(L, index2value(L, idx), k);
}

LUA_API void lua_seti(lua_State* L, int idx, lua_Integer n) {
  api_checknelems(L, 1);
  const Value* t = index2value(L, idx);
  setivalue(L->top, n);
  // The key is pushed above the value, so the value sits at top-2 for the store.
  api_incr_top(L);
  luaV_settable(L, t, L->top - 1, L->top - 2);
  L->top -= 2;
}

LUA_API void lua_rawset(lua_State* L, int idx) {
  api_checknelems(L, 2);
  Value* o = index2value(L, idx);
  api_check(L, ttistable(o), "table expected");
  Table* t = hvalue(o);
  luaH_checklist(L, o, L->top - 2, 1);
  // The key's current slot is looked up first and handed to luaH_rawstore with the key and the
  // value.
  luaH_rawstore(L, t, L->top - 2, luaH_get(t, L->top - 2), L->top - 1);
  L->top -= 2;
}

// Integer keys are never event names: the absence cache stays.
LUA_API void lua_rawseti(lua_State* L, int idx, lua_Integer n) {
  api_checknelems(L, 1);
  Value* o = index2value(L, idx);
  api_check(L, ttistable(o), "table expected");
  Table* t = hvalue(o);
  Value k;
  setivalue(&k, n);
  luaH_checklist(L, o, &k, 1);
  luaH_setint(L, t, n, L->top - 1);
  // List bookkeeping runs after the store, once the new value is in place.
  luaH_listupdate(t, &k);
  // A backward barrier: the table may already have been traversed and now refers to a new value.
  luaC_barrierback(L, t, L->top - 1);
  L->top--;
}

LUA_API void lua_rawsetp(lua_State* L, int idx, const void* p) {
  api_checknelems(L, 1);
  Value* o = index2value(L, idx);
  api_check(L, ttistable(o), "table expected");
  Table* t = hvalue(o);
  Value k;
  setpvalue(&k, const_cast<void*>(p));
  luaH_checklist(L, o, &k, 1);  // always refused on a list
  luaH_rawstore(L, t, &k, luaH_get(t, &k), L->top - 1);
  L->top--;
}

// Values only move inside the one table, so no write barrier is needed; the
// absence cache is cleared whether or not the key was there.
LUA_API int lua_rawdelete(lua_State* L, int idx) {
  api_checknelems(L, 1);
  Value* o = index2value(L, idx);
  api_check(L, ttistable(o), "table expected");
  Table* t = hvalue(o);
  luaH_checklist(L, o, L->top - 1, 0);
  // Returns luaH_delete's result; the key is popped either way.
  int res = luaH_delete(L, t, L->top - 1);
  invalidateTMcache(t);
  L->top--;
  return res;
}

LUA_API int lua_setmetatable(lua_State* L, int objindex) {
  api_checknelems(L, 1);
  Value* obj = index2value(L, objindex);
  // Nil is accepted and clears the metatable.
  api_check(L, ttisnil(L->top - 1) || ttistable(L->top - 1), "table expected");
  Table* mt = ttisnil(L->top - 1) ? nullptr : hvalue(L->top - 1);
  switch (ttnov(obj)) {
    case LUA_TTABLE: {
      Table* h = hvalue(obj);
      // The error is raised before anything changes; clearing a list's metatable with nil is still
      // allowed.
      if (mt != nullptr && h->islist) luaG_runerror(L, "listas do candidato não aceitam metatabelas");
      h->metatable = mt;
      if (mt) {
        luaC_objbarrier(L, gcvalue(obj), obj2gco(mt));
        // Gives the collector a chance to register the object for finalization according to the
        // new metatable.
        luaC_checkfinalizer(L, gcvalue(obj), mt);
      }
      break;
    }
    case LUA_TUSERDATA: {
      uvalue(obj)->metatable = mt;
      if (mt) {
        luaC_objbarrier(L, gcvalue(obj), obj2gco(mt));
        luaC_checkfinalizer(L, gcvalue(obj), mt);
      }
      break;
    }
    default:
      // Replaces the shared metatable for every value of this type, not only for obj.
      G(L)->mt[ttnov(obj)] = mt;
      break;
  }
  L->top--;
  // Always returns 1; a list that refuses a metatable never gets here.
  return 1;
}

LUA_API void lua_setuservalue(lua_State* L, int idx) {
  api_checknelems(L, 1);
  Value* o = index2value(L, idx);
  api_check(L, ttisfulluserdata(o), "full userdata expected");
  setuservalue(L, uvalue(o), L->top - 1);
  // Barrier from the userdata to its new user value.
  luaC_barrier(L, gcvalue(o), L->top - 1);
  L->top--;
}

// ---- load and call ----------------------------------------------------------------------

LUA_API void lua_callk(lua_State* L, int nargs, int nresults, lua_KContext ctx, lua_KFunction k) {
  api_check(L, k == nullptr || !isLua(L->ci), "cannot use continuations inside hooks");
  api_checknelems(L, nargs + 1);
  api_check(L, L->status == LUA_OK, "cannot do calls on non-normal thread");
  api_checkresults(L, nargs, nresults);
  // Example: with nargs 2, the function sits at top-3, below its two arguments.
  StkId func = L->top - (nargs + 1);
  // The continuation is stored only when the thread may yield; otherwise the call cannot yield and
  // k is never used.
  if (k != nullptr && L->nny == 0) {  // may yield: keep the continuation
    L->ci->u.c.k = k;
    L->ci->u.c.ctx = ctx;
    luaD_call(L, func, nresults);
  } else {
    luaD_callnoyield(L, func, nresults);
  }
  adjustresults(L, nresults);
}

LUA_API int lua_pcallk(lua_State* L, int nargs, int nresults, int errfunc, lua_KContext ctx,
                       lua_KFunction k) {
  api_check(L, k == nullptr || !isLua(L->ci), "cannot use continuations inside hooks");
  api_checknelems(L, nargs + 1);
  api_check(L, L->status == LUA_OK, "cannot do calls on non-normal thread");
  api_checkresults(L, nargs, nresults);
  ptrdiff_t func = 0;
  if (errfunc != 0) {
    StkId o = index2value(L, errfunc);
    api_check(L, isstackindex(errfunc, o), "message handler not in the stack");
    // The handler is kept as a stack offset because the stack can be reallocated during the call.
    func = savestack(L, o);
  }
  CallS c;
  c.func = L->top - (nargs + 1);
  int status;
  if (k == nullptr || L->nny > 0) {  // plain protected call
    c.nresults = nresults;
    status = luaD_pcall(L, f_call, &c, savestack(L, c.func), func);
  } else {
    // A yieldable protected call: the recovery point is the call record
    // itself, which lua_resume finds when an error unwinds the coroutine.
    CallInfo* ci = L->ci;
    ci->u.c.k = k;
    ci->u.c.ctx = ctx;
    ci->extra = savestack(L, c.func);
    luaD_beginypcall(L, ci, func);
    luaD_call(L, c.func, nresults);
    luaD_endypcall(L, ci);
    // Reaching this line means the call returned normally; an error does not come back here.
    status = LUA_OK;
  }
  adjustresults(L, nresults);
  return status;
}

LUA_API int lua_loaddiagnostic(lua_State* L, lua_Reader reader, void* data, const char* chunkname,
                               const char* mode, DiagnosticRecord* diag) {
  // A missing chunk name becomes "?".
  if (chunkname == nullptr) chunkname = "?";
  ZIO z;
  luaZ_init(L, &z, reader, data);
  // The record is cleared first, so its fields read as empty when parsing succeeds.
  if (diag != nullptr) std::memset(diag, 0, sizeof(*diag));
  z.diag = diag;
  int status = luaD_protectedparser(L, &z, chunkname, mode);
  if (status == LUA_OK) {
    LClosure* f = clLvalue(L->top - 1);
    // Only a chunk with at least one upvalue gets the globals table installed.
    if (f->nupvalues >= 1) {
      // The first upvalue of a main chunk is its environment: the globals.
      setobj(L, f->upvals[0]->v, globaltable(L));
      luaC_upvalbarrier(L, f->upvals[0]);
    }
  }
  return status;
}

LUA_API int lua_load(lua_State* L, lua_Reader reader, void* data, const char* chunkname,
                     const char* mode) {
  return lua_loaddiagnostic(L, reader, data, chunkname, mode, nullptr);
}

LUA_API int lua_dump(lua_State* L, lua_Writer writer, void* data, int strip) {
  api_checknelems(L, 1);
  const Value* o = L->top - 1;
  // A value that is not a script function gives 1 without writing anything; the function is never
  // popped.
  if (!ttisLclosure(o)) return 1;
  return luaU_dump(L, clLvalue(o)->p, writer, data, strip);
}

LUA_API int lua_status(lua_State* L) { return L->status; }

// ---- garbage collection ------------------------------------------------------------------

LUA_API int lua_gc(lua_State* L, int what, int data) {
  int res = 0;
  GlobalState* g = G(L);
  switch (what) {
    case LUA_GCSTOP:
      g->gcrunning = 0;
      break;
    case LUA_GCRESTART:
      // Restarting clears the debt so the collector resumes from a neutral balance.
      luaE_setdebt(g, 0);
      g->gcrunning = 1;
      break;
    case LUA_GCCOLLECT:
      luaC_fullgc(L, 0);
      break;
    case LUA_GCCOUNT:
      // Total kilobytes, with the remainder in bytes given by LUA_GCCOUNTB: 5000 bytes gives 4 and
      // 904.
      res = static_cast<int>(gettotalbytes(g) >> 10);
      break;
    case LUA_GCCOUNTB:
      res = static_cast<int>(gettotalbytes(g) & 0x3ff);
      break;
    case LUA_GCSTEP: {
      l_mem debt = 1;  // stays positive when a plain small step was asked for
      lu_byte oldrunning = g->gcrunning;
      g->gcrunning = 1;  // a requested step runs even while stopped
      if (data == 0) {
        luaE_setdebt(g, -APISTEPDEBT);
        luaC_step(L);
      } else {
        // data is in kilobytes and is added to the current debt: data 2 with a debt of -500 gives
        // 1548, which is positive, so checkGC runs a step.
        debt = static_cast<l_mem>(data) * 1024 + g->GCdebt;
        luaE_setdebt(g, debt);
        luaC_checkGC(L);
      }
      // The running flag is restored, so a step requested while stopped does not restart the
      // collector.
      g->gcrunning = oldrunning;
      // Returns 1 only when debt is positive and the collector is back in its pause state after
      // the step.
      if (debt > 0 && g->gcstate == GCState::Pause) res = 1;  // the step closed a cycle
      break;
    }
    case LUA_GCSETPAUSE:
      res = g->gcpause;
      // The pause is stored unclamped; only the step multiplier has a minimum.
      g->gcpause = data;
      break;
    case LUA_GCSETSTEPMUL:
      res = g->gcstepmul;
      g->gcstepmul = data < GCMINSTEPMUL ? GCMINSTEPMUL : data;
      break;
    case LUA_GCISRUNNING:
      res = g->gcrunning;
      break;
    default:
      // Unknown options return -1 and change nothing.
      res = -1;
  }
  return res;
}

// ---- miscellaneous -------------------------------------------------------------------------

LUA_API int lua_error(lua_State* L) {
  api_checknelems(L, 1);
  // The error value on top is raised through luaG_errormsg; control leaves by unwinding, not by
  // returning.
  luaG_errormsg(L);
}

LUA_API int lua_next(lua_State* L, int idx) {
  api_checknelems(L, 1);
  const Value* t = index2value(L, idx);
  api_check(L, ttistable(t), "table expected");
  // The key on top is replaced by the next key, and the value is pushed above it. Starting from a
  // nil key visits the first entry, and at the end the key is popped and 0 is returned.
  int more = luaH_next(L, hvalue(t), L->top - 1);
  if (more)
    api_incr_top(L);
  else
    L->top -= 1;  // no more elements: remove the key
  return more;
}

LUA_API void lua_concat(lua_State* L, int n) {
  api_checknelems(L, n);
  if (n >= 2) {
    luaV_concat(L, n);
  } else if (n == 0) {
    // Concatenating zero values pushes an empty string.
    setsvalue2s(L, L->top, luaS_newlstr(L, "", 0));
    api_incr_top(L);
  }
  // n == 1 leaves the value alone
  luaC_checkGC(L);
}

LUA_API void lua_len(lua_State* L, int idx) {
  const Value* t = index2value(L, idx);
  // luaV_objlen may run a length metamethod, so the result can have any type.
  luaV_objlen(L, L->top, t);
  api_incr_top(L);
}

LUA_API lua_Alloc lua_getallocf(lua_State* L, void** ud) {
  if (ud) *ud = G(L)->ud;
  return G(L)->frealloc;
}

LUA_API void lua_setallocf(lua_State* L, lua_Alloc f, void* ud) {
  G(L)->ud = ud;
  G(L)->frealloc = f;
}

// ---- upvalues ------------------------------------------------------------------------------

LUA_API const char* lua_getupvalue(lua_State* L, int funcindex, int n) {
  Value* val = nullptr;
  // The value is pushed only when the upvalue exists; a nullptr name means nothing was pushed.
  const char* name = aux_upvalue(index2value(L, funcindex), n, &val, nullptr, nullptr);
  if (name) {
    setobj2s(L, L->top, val);
    api_incr_top(L);
  }
  return name;
}

LUA_API const char* lua_setupvalue(lua_State* L, int funcindex, int n) {
  Value* val = nullptr;
  CClosure* owner = nullptr;
  UpValue* uv = nullptr;
  Value* fi = index2value(L, funcindex);
  api_checknelems(L, 1);
  const char* name = aux_upvalue(fi, n, &val, &owner, &uv);
  if (name) {
    // The value is popped only on success; when name is nullptr it stays on the stack.
    L->top--;
    setobj(L, val, L->top);
    // A native closure owns its upvalue slots directly, while a script closure writes into a
    // shared cell; each needs its own barrier.
    if (owner)
      luaC_barrier(L, obj2gco(owner), L->top);
    else if (uv)
      luaC_upvalbarrier(L, uv);
  }
  return name;
}

LUA_API void* lua_upvalueid(lua_State* L, int fidx, int n) {
  Value* fi = index2value(L, fidx);
  switch (ttype(fi)) {
    // For script closures the identity is the shared cell, so two closures that share an upvalue
    // return the same pointer.
    case LUA_TLCL: return *getupvalref(L, fidx, n);
    case LUA_TCCL: {
      CClosure* f = clCvalue(fi);
      api_check(L, 1 <= n && n <= f->nupvalues, "invalid upvalue index");
      return &f->upvalue[n - 1];
    }
    default: return nullptr;
  }
}

LUA_API void lua_upvaluejoin(lua_State* L, int fidx1, int n1, int fidx2, int n2) {
  UpValue** up1 = getupvalref(L, fidx1, n1);
  UpValue** up2 = getupvalref(L, fidx2, n2);
  // Releases the old cell's count before the slot is overwritten, then counts the new sharer.
  luaC_upvdeccount(L, *up1);
  *up1 = *up2;
  (*up1)->refcount++;
  // An open cell is marked as touched when a new closure comes to share it.
  if (upisopen(*up1)) (*up1)->u.open.touched = 1;
  luaC_upvalbarrier(L, *up1);
}
