// The template function `__gabarito`: template literals in source text are
// calls of it with the literal's text.
//
// The text is copied with two kinds of interpolation, each opened by a marker
// (® or Ⓡ): a name (®nome), looked up among the caller's locals and then the
// globals, and an expression (®{...}), compiled as "retorne ..." and run in a
// fresh environment that holds the caller's locals over the globals. Both
// results go through the global `paraColar`.
//
// Template literals sit in loops, so each text is scanned and its expressions
// compiled once: the result, a plan, is kept in a cache in the registry. Each
// interpolation still runs a fresh closure of the compiled expression with a
// fresh environment, so a function created inside an expression never shares
// its environment with another interpolation. What remains per interpolation
// is kept short by two shortcuts that change nothing a script can see: plain
// arithmetic on names is evaluated straight from the compiled code, and
// numbers and strings are converted without calling the standard `paraColar`.
#include <cstring>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
#include "core/debug.h"
#include "core/func.h"
#include "core/gc.h"
#include "core/object.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/table.h"
#include "core/vm.h"
#include "core/opcodes.h"
#include "frontend/unicode.h"
#include "lib/strext.h"

namespace {

// The two markers, as UTF-8.
constexpr char kMarkR[] = "\xC2\xAE";          // ® U+00AE
constexpr char kMarkCircledR[] = "\xE2\x93\x87";  // Ⓡ U+24C7

// Length of the marker at s[0..n), 0 when there is none.
inline size_t markerat(const char* s, size_t n) {
  if (n >= 2 && std::memcmp(s, kMarkR, 2) == 0) return 2;
  if (n >= 3 && std::memcmp(s, kMarkCircledR, 3) == 0) return 3;
  return 0;
}

// ---- the caller's locals ----------------------------------------------------------------

// The activation that called `__gabarito` when it is a compiled function
// (a native caller has no named locals); null otherwise.
CallInfo* callerframe(lua_State* L) {
  CallInfo* ci = L->ci;
  if (ci == &L->base_ci) return nullptr;
  ci = ci->previous;
  if (ci == nullptr || ci == &L->base_ci) return nullptr;
  return isLua(ci) ? ci : nullptr;
}

// Walks the named locals active at the caller's current instruction, in
// index order, calling f(name, reg) with the register that holds each; stops
// early when f returns true. Hidden locals of the compiler (names in
// parentheses) cannot be written in an interpolation and are skipped. The
// stack may move while f runs, so f finds the slot from the frame's base.
template <typename F>
void eachlocal(const CallInfo* ci, F&& f) {
  const Prototype* p = clLvalue(ci->func)->p;
  int pc = pcRel(ci->u.l.savedpc, p);
  int reg = 0;
  for (int i = 0; i < p->sizelocvars && p->locvars[i].startpc <= pc; i++) {
    if (pc >= p->locvars[i].endpc) continue;
    StringObject* name = p->locvars[i].varname;
    int r = reg++;
    if (getstr(name)[0] == '(') continue;
    if (f(name, r)) return;
  }
}

inline const Value* localslot(const CallInfo* ci, int reg) { return ci->u.l.base + reg; }

inline bool samename(const StringObject* a, const StringObject* b) {
  if (a == b) return true;
  if (a->tt == LUA_TSHRSTR && b->tt == LUA_TSHRSTR) return false;  // both interned
  size_t l = tsslen(a);
  return l == tsslen(b) && std::memcmp(getstr(a), getstr(b), l) == 0;
}

// The caller's named locals, taken once per expansion: the caller stands at
// the same instruction until `__gabarito` returns, so the names and
// registers do not change (the values are read from the slots at each use).
// A caller with more locals than the snapshot holds is walked each time.
constexpr int kSnapshotLocals = 64;

struct CallerLocals {
  const CallInfo* ci = nullptr;  // null when the caller is not a compiled function
  int count = 0;
  bool complete = true;
  struct {
    StringObject* name;
    int reg;
  } refs[kSnapshotLocals];

  void take(lua_State* L) {
    ci = callerframe(L);
    if (ci == nullptr) return;
    eachlocal(ci, [&](StringObject* name, int reg) {
      if (count == kSnapshotLocals) {
        complete = false;
        return true;
      }
      refs[count++] = {name, reg};
      return false;
    });
  }

  // Register of the first local named name (the last one when `last`), or
  // -1 when there is none.
  int find(const StringObject* name, bool last) const {
    if (ci == nullptr) return -1;
    if (complete) {
      if (last) {
        for (int k = count - 1; k >= 0; k--)
          if (samename(refs[k].name, name)) return refs[k].reg;
      } else {
        for (int k = 0; k < count; k++)
          if (samename(refs[k].name, name)) return refs[k].reg;
      }
      return -1;
    }
    int found = -1;
    eachlocal(ci, [&](StringObject* var, int reg) {
      if (!samename(var, name)) return false;
      found = reg;
      return !last;
    });
    return found;
  }

  // Calls f(name, reg) for each local in index order until f returns true.
  template <typename F>
  void each(F&& f) const {
    if (ci == nullptr) return;
    if (!complete) {
      eachlocal(ci, f);
      return;
    }
    for (int k = 0; k < count; k++)
      if (f(refs[k].name, refs[k].reg)) return;
  }
};

// ---- result conversion --------------------------------------------------------------------

// Calls the global `paraColar` with the value on the top and replaces it by
// the string returned.
void tostringtop(lua_State* L) {
  lua_getglobal(L, "paraColar");
  lua_insert(L, -2);
  lua_call(L, 1, 1);
  if (lua_type(L, -1) != LUA_TSTRING) {
    if (lua_type(L, -1) != LUA_TNUMBER)
      luaL_error(L, "'paraColar' precisa retornar um colar para '__gabarito'");
    lua_tolstring(L, -1, nullptr);
  }
}

// The base library's `paraColar`, found once per process by opening the base
// library in a scratch state (the function is the same code in every state);
// null if that state cannot be made.
lua_CFunction standardtostring() {
  static const lua_CFunction fn = [] {
    lua_CFunction found = nullptr;
    lua_State* S = luaL_newstate();
    if (S == nullptr) return found;
    lua_pushcfunction(S, luaopen_base);
    if (lua_pcall(S, 0, 0, 0) == LUA_OK) {
      lua_getglobal(S, "paraColar");
      found = lua_tocfunction(S, -1);
    }
    lua_close(S);
    return found;
  }();
  return fn;
}

// Pushes the two names a conversion looks up, "paraColar" and "__paraColar".
void pushnames(lua_State* L, StringObject** tostring, StringObject** metatostring) {
  lua_pushliteral(L, "paraColar");
  lua_pushliteral(L, "__paraColar");
  *tostring = tsvalue(L->top - 2);
  *metatostring = tsvalue(L->top - 1);
}

// The state of one expansion: the result buffer (which must stay on the top
// of the stack between pieces), the caller's locals and what is known about
// conversions. Whether a conversion may skip `paraColar` is worked out once
// per type and forgotten as soon as any code of the script may have run (an
// expression, a metamethod, `paraColar` itself), since that code could have
// replaced `paraColar`, given a type a "__paraColar" or set a hook.
struct Expansion {
  lua_State* L;
  luaL_Buffer b;
  StringObject* tostring;      // "paraColar"
  StringObject* metatostring;  // "__paraColar"
  const CallInfo* caller;  // the calling activation when it is a compiled function
  CallerLocals locals;     // its named locals, taken when first needed
  bool taken = false;
  signed char direct[LUA_TSTRING + 1];  // per type: 1 may skip the call, 0 may not, -1 unknown
  signed char standard;  // the same for what does not depend on the type

  // The two names must stay reachable (on the stack or in a plan) while the
  // expansion runs.
  Expansion(lua_State* state, StringObject* tostringname, StringObject* metaname)
      : L(state), tostring(tostringname), metatostring(metaname), caller(callerframe(state)) {
    forget();
    luaL_buffinit(L, &b);
  }
  const CallerLocals& callerlocals() {
    if (!taken) {
      locals.take(L);
      taken = true;
    }
    return locals;
  }
  void forget() {
    for (signed char& d : direct) d = -1;
    standard = -1;
  }
  // Appends bytes, straight into the buffer while they fit.
  void add(const char* s, size_t n) {
    if (b.size - b.n >= n) {
      char* d = b.b + b.n;
      if (n <= 8) {  // the usual piece: a few bytes, cheaper than a call of memcpy
        for (size_t i = 0; i < n; i++) d[i] = s[i];
      } else {
        std::memcpy(d, s, n);
      }
      b.n += n;
    } else {
      luaL_addlstring(&b, s, n);
    }
  }
};

// True when converting a value of basic type t may skip the call of
// `paraColar`: the global is still the base library's function, the type has
// no "__paraColar" metafield and no hook would see the call. The text is then
// exactly the one `paraColar` would build.
bool maydirect(Expansion& x, int t) {
  if (t > LUA_TSTRING || t == LUA_TLIGHTUSERDATA) return false;
  if (x.direct[t] >= 0) return x.direct[t] != 0;
  lua_State* L = x.L;
  if (x.standard < 0) {
    bool ok = L->hookmask == 0;
    if (ok) {
      lua_CFunction standard = standardtostring();
      const Value* globals = luaH_getint(hvalue(&G(L)->l_registry), LUA_RIDX_GLOBALS);
      ok = standard != nullptr && ttistable(globals);
      if (ok) {
        const Value* fn = luaH_getshortstr(hvalue(globals), x.tostring);
        ok = ttislcf(fn) && fvalue(fn) == standard;
      }
    }
    x.standard = ok ? 1 : 0;
  }
  bool ok = x.standard != 0;
  if (ok) {
    Table* mt = G(L)->mt[t];
    ok = mt == nullptr || ttisnil(luaH_getshortstr(mt, x.metatostring));
  }
  x.direct[t] = ok ? 1 : 0;
  return ok;
}

// Appends the text `paraColar` gives for the value on the top and pops it.
void appendconverted(Expansion& x) {
  lua_State* L = x.L;
  const Value* v = L->top - 1;
  int t = ttnov(v);
  if (!maydirect(x, t)) {
    tostringtop(L);
    x.forget();
    luaL_addvalue(&x.b);
    return;
  }
  switch (t) {
    case LUA_TNUMBER: {
      if (ttisinteger(v)) {
        char digits[24];
        char* end = digits + sizeof(digits);
        char* start = luaO_integertext(ivalue(v), end);
        L->top--;
        x.add(start, static_cast<size_t>(end - start));
        break;
      }
      char buff[MAXNUMBER2STR];
      int len = luaO_tostringbuff(v, buff);
      L->top--;
      x.add(buff, static_cast<size_t>(len));
      break;
    }
    case LUA_TSTRING:
      if (x.b.size - x.b.n >= vslen(v)) {
        x.add(svalue(v), vslen(v));
        L->top--;
      } else {
        luaL_addvalue(&x.b);  // the buffer grows while the string is still held
      }
      break;
    case LUA_TBOOLEAN:
      L->top--;
      if (bvalue(v))
        x.add("verdadeiro", 10);
      else
        x.add("falso", 5);
      break;
    default:
      L->top--;
      x.add("nulo", 4);
      break;
  }
}

// Appends v without going through the stack when that needs no call and
// nothing allocated from the state: an integer, or a string that fits in the
// buffer's free room (copied before anything else can run). False, having
// done nothing, otherwise.
inline bool appendquick(Expansion& x, const Value* v) {
  if (ttisinteger(v)) {
    if (!maydirect(x, LUA_TNUMBER)) return false;
    char digits[24];
    char* end = digits + sizeof(digits);
    char* start = luaO_integertext(ivalue(v), end);
    x.add(start, static_cast<size_t>(end - start));
    return true;
  }
  if (ttisstring(v)) {
    size_t n = vslen(v);
    if (x.b.size - x.b.n < n || !maydirect(x, LUA_TSTRING)) return false;
    x.add(svalue(v), n);
    return true;
  }
  return false;
}

// ---- name interpolation -------------------------------------------------------------------

// Pushes the value of the caller's local in register reg (the first local of
// that name), or with reg -1 of the global of that name read from the
// registry's global table.
void pushnamevalue(Expansion& x, StringObject* name, int reg) {
  lua_State* L = x.L;
  if (reg >= 0) {
    setobj2s(L, L->top, localslot(x.caller, reg));
    L->top++;
    return;
  }
  const Value* globals = luaH_getint(hvalue(&G(L)->l_registry), LUA_RIDX_GLOBALS);
  if (ttistable(globals)) {
    const Value* v = luaH_getstr(hvalue(globals), name);
    if (!ttisabsent(v) || hvalue(globals)->metatable == nullptr) {
      if (ttisnil(v))
        setnilvalue(L->top);
      else
        setobj2s(L, L->top, v);
      L->top++;
      return;
    }
  }
  // A metamethod may run: the general read.
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  setsvalue2s(L, L->top, name);
  L->top++;
  lua_gettable(L, -2);
  lua_remove(L, -2);
  x.forget();
}

// Appends the value of a name (nothing for nil), reg as for pushnamevalue.
void appendname(Expansion& x, StringObject* name, int reg) {
  if (reg >= 0 && appendquick(x, localslot(x.caller, reg))) return;
  pushnamevalue(x, name, reg);
  if (lua_isnil(x.L, -1)) {
    lua_pop(x.L, 1);
    return;
  }
  appendconverted(x);
}

// ---- expression interpolation ---------------------------------------------------------------

constexpr const char* kChunkName = "=(gabarito)";

// Compiles expression expr[0..len) and pushes the function, or pushes the
// compiler's message and returns false.
[[nodiscard]] bool compileexpr(lua_State* L, const char* expr, size_t len) {
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  luaL_addstring(&b, "retorne ");
  luaL_addlstring(&b, expr, len);
  luaL_pushresult(&b);
  size_t srclen;
  const char* src = lua_tolstring(L, -1, &srclen);
  int status = luaL_loadbufferx(L, src, srclen, kChunkName, "t");
  lua_remove(L, -2);
  return status == LUA_OK;
}

// Replaces the compiled function on the top by a new closure of the same
// prototype with its own, empty upvalue cells.
void freshclosure(lua_State* L) {
  const LClosure* model = static_cast<const LClosure*>(lua_topointer(L, -1));
  LClosure* cl = luaF_newLclosure(L, model->nupvalues);
  cl->p = model->p;  // kept alive by the new closure from here on
  setclLvalue(L, L->top - 1, cl);
  luaF_initupvals(L, cl);
  luaC_checkGC(L);
}

// Pushes the environment of an expression: a new table over the globals
// holding the caller's locals, a later local replacing an earlier one of the
// same name, a nil local stored as a present nil so that it hides a global.
// Built directly on the tables (both new, sized at once), since it is made
// for every interpolation.
void pushenvironment(lua_State* L, const CallerLocals& locals) {
  const CallInfo* ci = locals.ci;
  unsigned int nlocals = 0;
  locals.each([&](StringObject*, int) { nlocals++; return false; });
  Table* env = luaH_new(L);
  sethvalue2s(L, L->top, env);
  L->top++;
  if (nlocals > 0) luaH_resize(L, env, 0, nlocals);
  Table* mt = luaH_new(L);
  sethvalue2s(L, L->top, mt);
  L->top++;
  luaH_resize(L, mt, 0, 1);
  Value key;
  setsvalue(L, &key, G(L)->tmname[TM_INDEX]);
  setobj2t(L, luaH_set(L, mt, &key), luaH_getint(hvalue(&G(L)->l_registry), LUA_RIDX_GLOBALS));
  invalidateTMcache(mt);
  env->metatable = mt;
  luaC_objbarrier(L, env, mt);
  L->top--;
  if (ci != nullptr) {
    locals.each([&](StringObject* var, int reg) {
      setsvalue(L, &key, var);
      Value* slot = luaH_set(L, env, &key);
      setobj2t(L, slot, localslot(ci, reg));
      luaC_barrierback(L, env, slot);
      return false;
    });
    invalidateTMcache(env);
  }
  luaC_checkGC(L);
}

// ---- direct evaluation ----------------------------------------------------------------------

// Most interpolated expressions are a name, a field or a little arithmetic on
// numbers. Such an expression is evaluated here on its compiled code, without
// the environment table and the closure: the result is the one the virtual
// machine would give, and nothing else could be seen, because only
// instructions that cannot call anything are accepted (no call, no
// metamethod: every operand is checked first) and no hook is set. Any other
// instruction or operand makes the evaluation give up before anything has
// happened, and the expression then runs as usual.

constexpr int kDirectRegisters = 16;
constexpr int kDirectNames = 6;  // names an expression may read to be evaluated directly

// True when compiled expression p has the shape direct evaluation accepts:
// few registers, only the instructions it knows, names read by constant
// from the environment. *nnames gets the count of those reads.
bool directshape(const Prototype* p, int* nnames) {
  if (p->maxstacksize > kDirectRegisters) return false;
  int n = 0;
  for (int pc = 0; pc < p->sizecode; pc++) {
    Instruction i = p->code[pc];
    switch (GET_OPCODE(i)) {
      case OP_GETTABUP: {
        int c = GETARG_C(i);
        if (GETARG_B(i) != 0 || !ISK(c) || !ttisstring(&p->k[INDEXK(c)]) || n == kDirectNames) return false;
        n++;
        break;
      }
      case OP_MOVE: case OP_LOADK: case OP_GETTABLE: case OP_UNM: case OP_BNOT:
      case OP_ADD: case OP_SUB: case OP_MUL: case OP_MOD: case OP_POW: case OP_DIV:
      case OP_IDIV: case OP_BAND: case OP_BOR: case OP_BXOR: case OP_SHL: case OP_SHR:
        break;
      case OP_RETURN:
        if (GETARG_B(i) != 2) return false;
        *nnames = n;
        return true;
      default:
        return false;
    }
  }
  return false;
}

// For each name read by expression p (which has the direct shape), in code
// order, the register of the last of the caller's locals of that name, -1
// when there is none: the binding the expression's environment would give.
void resolvenames(const CallerLocals& locals, const Prototype* p, int* regs) {
  int n = 0;
  for (int pc = 0; pc < p->sizecode; pc++) {
    Instruction i = p->code[pc];
    if (GET_OPCODE(i) == OP_GETTABUP) regs[n++] = locals.find(tsvalue(&p->k[INDEXK(GETARG_C(i))]), true);
  }
}

// How an expression is evaluated directly: the binding of its names and,
// for the commonest expressions, a name alone or a name with an integer
// constant (`i`, `i * 2`, `i % 7`), the operation itself, done here without
// walking the code when the name holds an integer.
struct DirectForm {
  int nnames = -1;  // names read, -1 when the expression has not the direct shape
  int regs[kDirectNames];
  int simple = kNotSimple;  // kLoneName, an arithmetic opcode, or kNotSimple
  lua_Integer k = 0;        // the constant of the operation
  static constexpr int kNotSimple = -2;
  static constexpr int kLoneName = -1;
};

// Fills in the shape part of form from compiled expression p.
void shapeform(const Prototype* p, DirectForm* form) {
  form->simple = DirectForm::kNotSimple;
  if (!directshape(p, &form->nnames)) {
    form->nnames = -1;
    return;
  }
  if (form->nnames != 1 || p->sizecode < 2) return;
  Instruction get = p->code[0];
  if (GET_OPCODE(get) != OP_GETTABUP) return;
  int a = GETARG_A(get);
  Instruction next = p->code[1];
  if (GET_OPCODE(next) == OP_RETURN) {
    if (GETARG_A(next) == a) form->simple = DirectForm::kLoneName;
    return;
  }
  if (p->sizecode < 3) return;
  Instruction ret = p->code[2];
  OpCode op = GET_OPCODE(next);
  if (op != OP_ADD && op != OP_SUB && op != OP_MUL && op != OP_MOD) return;
  if (GETARG_B(next) != a || !ISK(GETARG_C(next))) return;
  const Value* k = &p->k[INDEXK(GETARG_C(next))];
  if (!ttisinteger(k) || (op == OP_MOD && ivalue(k) == 0)) return;
  if (GET_OPCODE(ret) != OP_RETURN || GETARG_A(ret) != GETARG_A(next)) return;
  form->simple = op;
  form->k = ivalue(k);
}

// The value name would have in the expression's environment, without
// building it: the caller's local in register reg (the last of that name),
// or with reg -1 the global read from the registry's global table. False
// when that read could reach a metamethod.
bool environmentvalue(lua_State* L, const CallInfo* caller, int reg, const StringObject* name, Value* out) {
  if (reg >= 0) {
    setobj(L, out, localslot(caller, reg));
  } else {
    const Value* globals = luaH_getint(hvalue(&G(L)->l_registry), LUA_RIDX_GLOBALS);
    if (!ttistable(globals)) return false;
    Table* gt = hvalue(globals);
    const Value* v = luaH_getstr(gt, const_cast<StringObject*>(name));
    if (ttisabsent(v) && gt->metatable != nullptr) return false;
    setobj(L, out, v);
  }
  if (ttisnil(out)) setnilvalue(out);
  return true;
}

// True when arithmetic op on p1 and p2 neither raises nor reaches a metamethod.
bool plainarith(int op, const Value* p1, const Value* p2) {
  if (!ttisnumber(p1) || !ttisnumber(p2)) return false;
  lua_Integer i1, i2;
  switch (op) {
    case LUA_OPBAND: case LUA_OPBOR: case LUA_OPBXOR:
    case LUA_OPSHL: case LUA_OPSHR: case LUA_OPBNOT:
      return tointeger(p1, &i1) && tointeger(p2, &i2);
    case LUA_OPMOD: case LUA_OPIDIV:
      return !(ttisinteger(p1) && ttisinteger(p2) && ivalue(p2) == 0);
    default:
      return true;
  }
}

// Evaluates compiled expression fn, which has the direct shape, with its
// names bound as resolvenames gave in names, and pushes its result; returns
// false, changing nothing, when an operand does not qualify.
bool evaluatedirect(lua_State* L, const CallInfo* caller, const int* names, const LClosure* fn) {
  if (L->hookmask != 0) return false;
  const Prototype* p = fn->p;
  int nextname = 0;
  Value regs[kDirectRegisters];
  for (int r = 0; r < p->maxstacksize; r++) setnilvalue(&regs[r]);
  const Value* k = p->k;
  auto rk = [&](int x) -> const Value* { return ISK(x) ? &k[INDEXK(x)] : &regs[x]; };
  for (int pc = 0; pc < p->sizecode; pc++) {
    Instruction i = p->code[pc];
    int a = GETARG_A(i);
    OpCode op = GET_OPCODE(i);
    switch (op) {
      case OP_MOVE:
        setobj(L, &regs[a], &regs[GETARG_B(i)]);
        break;
      case OP_LOADK:
        setobj(L, &regs[a], &k[GETARG_Bx(i)]);
        break;
      case OP_GETTABUP: {
        const Value* key = rk(GETARG_C(i));
        if (GETARG_B(i) != 0 || !ttisstring(key)) return false;
        if (!environmentvalue(L, caller, names[nextname++], tsvalue(key), &regs[a])) return false;
        break;
      }
      case OP_GETTABLE: {
        const Value* t = &regs[GETARG_B(i)];
        if (!ttistable(t) || hvalue(t)->islist) return false;
        const Value* v = luaH_get(hvalue(t), rk(GETARG_C(i)));
        if (ttisabsent(v) && hvalue(t)->metatable != nullptr) return false;
        if (ttisnil(v))
          setnilvalue(&regs[a]);
        else
          setobj(L, &regs[a], v);
        break;
      }
      case OP_ADD: case OP_SUB: case OP_MUL: case OP_MOD: case OP_POW: case OP_DIV:
      case OP_IDIV: case OP_BAND: case OP_BOR: case OP_BXOR: case OP_SHL: case OP_SHR: {
        const Value* rb = rk(GETARG_B(i));
        const Value* rc = rk(GETARG_C(i));
        if (ttisinteger(rb) && ttisinteger(rc)) {  // the usual case, as the machine does it
          lua_Unsigned ub = l_castS2U(ivalue(rb));
          lua_Unsigned uc = l_castS2U(ivalue(rc));
          if (op == OP_ADD) {
            setivalue(&regs[a], l_castU2S(ub + uc));
            break;
          }
          if (op == OP_SUB) {
            setivalue(&regs[a], l_castU2S(ub - uc));
            break;
          }
          if (op == OP_MUL) {
            setivalue(&regs[a], l_castU2S(ub * uc));
            break;
          }
          if (op == OP_MOD && ivalue(rc) != 0) {
            setivalue(&regs[a], luaV_mod(L, ivalue(rb), ivalue(rc)));
            break;
          }
        }
        int aop = static_cast<int>(op - OP_ADD) + LUA_OPADD;
        if (!plainarith(aop, rb, rc)) return false;
        luaO_arith(L, aop, rb, rc, &regs[a]);
        break;
      }
      case OP_UNM: case OP_BNOT: {
        int aop = (op == OP_UNM) ? LUA_OPUNM : LUA_OPBNOT;
        const Value* rb = &regs[GETARG_B(i)];
        if (!plainarith(aop, rb, rb)) return false;
        luaO_arith(L, aop, rb, rb, &regs[a]);
        break;
      }
      case OP_RETURN:
        if (GETARG_B(i) != 2) return false;
        setobj2s(L, L->top, &regs[a]);
        L->top++;
        return true;
      default:
        return false;
    }
  }
  return false;
}

// Gives in *out the result of a simple form (see DirectForm) when its name
// holds an integer (or, for a lone name, anything); false otherwise.
bool evaluatesimple(lua_State* L, const CallInfo* caller, const DirectForm& form, const LClosure* fn, Value* out) {
  if (L->hookmask != 0) return false;
  const Prototype* p = fn->p;
  Value v;
  if (!environmentvalue(L, caller, form.regs[0], tsvalue(&p->k[INDEXK(GETARG_C(p->code[0]))]), &v))
    return false;
  if (form.simple != DirectForm::kLoneName) {
    if (!ttisinteger(&v)) return false;
    lua_Unsigned u = l_castS2U(ivalue(&v));
    lua_Unsigned uk = l_castS2U(form.k);
    switch (form.simple) {
      case OP_ADD: setivalue(&v, l_castU2S(u + uk)); break;
      case OP_SUB: setivalue(&v, l_castU2S(u - uk)); break;
      case OP_MUL: setivalue(&v, l_castU2S(u * uk)); break;
      default: setivalue(&v, luaV_mod(L, ivalue(&v), form.k)); break;
    }
  }
  setobj(L, out, &v);
  return true;
}

// Runs compiled expression fn (which must stay reachable) in a fresh closure
// and environment and appends its result converted by `paraColar`. form
// tells how it may be evaluated directly.
void appendexpression(Expansion& x, const LClosure* fn, const DirectForm& form) {
  lua_State* L = x.L;
  bool done = false;
  if (form.nnames >= 0) {
    Value v;
    if (form.simple != DirectForm::kNotSimple && evaluatesimple(L, x.caller, form, fn, &v)) {
      if (appendquick(x, &v)) return;
      setobj2s(L, L->top, &v);
      L->top++;
      done = true;
    }
    if (!done) done = evaluatedirect(L, x.caller, form.regs, fn);
  }
  if (!done) {
    setclLvalue(L, L->top, const_cast<LClosure*>(fn));
    L->top++;
    freshclosure(L);
    pushenvironment(L, x.callerlocals());
    lua_setupvalue(L, -2, 1);
    lua_call(L, 0, 1);
    x.forget();
  }
  appendconverted(x);
}

// ---- scanning -----------------------------------------------------------------------------

enum class Piece : uint32_t { kText, kName, kExpr };

// Splits text[0..len) into its pieces, calling visit(kind, offset, length)
// for each in order: runs of literal bytes (an escaping backslash left out),
// names and expressions (the bytes between the braces). Stops when visit
// returns false. Returns false when an expression has no closing brace.
template <typename V>
bool scantemplate(const char* text, size_t len, V&& visit) {
  size_t i = 0;
  size_t run = 0;  // start of the literal bytes not yet visited
  auto flush = [&](size_t upto) { return upto <= run || visit(Piece::kText, run, upto - run); };
  while (i < len) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '\\' && c != 0xC2 && c != 0xE2) {
      i++;
      continue;
    }
    if (c == '\\') {
      size_t m = markerat(text + i + 1, len - i - 1);
      if (m == 0) {
        i++;
        continue;
      }
      if (!flush(i)) return true;  // the backslash is dropped, the marker kept
      run = i + 1;
      i += 1 + m;
      continue;
    }
    size_t m = markerat(text + i, len - i);
    if (m == 0) {
      i++;
      continue;
    }
    size_t after = i + m;
    if (after < len && text[after] == '{') {
      size_t start = after + 1;
      size_t j = start;
      for (size_t depth = 1; j < len; j++) {
        if (text[j] == '{') {
          depth++;
        } else if (text[j] == '}' && --depth == 0) {
          break;
        }
      }
      if (j >= len) return false;
      if (!flush(i) || !visit(Piece::kExpr, start, j - start)) return true;
      i = run = j + 1;
      continue;
    }
    size_t idlen = luaU_identifier(text + after, len - after);
    if (idlen == 0) {
      i = after;  // a lone marker is copied as it stands
      continue;
    }
    if (!flush(i) || !visit(Piece::kName, after, idlen)) return true;
    i = run = after + idlen;
  }
  flush(len);
  return true;
}

// ---- direct expansion ------------------------------------------------------------------------

// Expands text piece by piece, compiling each expression as it is reached, so
// that a compilation error or a missing brace is raised only after the pieces
// before it have been evaluated.
void expanddirect(lua_State* L, const char* text, size_t len) {
  StringObject* tostring;
  StringObject* metatostring;
  pushnames(L, &tostring, &metatostring);
  // The name or compiled function of the current piece is held in this slot,
  // below the buffer, which must stay on the top of the stack.
  lua_pushnil(L);
  int holder = lua_gettop(L);
  Expansion x(L, tostring, metatostring);
  bool closed = scantemplate(text, len, [&](Piece kind, size_t off, size_t n) {
    switch (kind) {
      case Piece::kText:
        x.add(text + off, n);
        break;
      case Piece::kName: {
        lua_pushlstring(L, text + off, n);
        StringObject* name = tsvalue(L->top - 1);
        lua_replace(L, holder);
        appendname(x, name, x.callerlocals().find(name, false));
        break;
      }
      case Piece::kExpr: {
        if (!compileexpr(L, text + off, n)) lua_error(L);
        const LClosure* fn = clLvalue(L->top - 1);
        lua_replace(L, holder);
        DirectForm form;
        shapeform(fn->p, &form);
        if (form.nnames >= 0) resolvenames(x.callerlocals(), fn->p, form.regs);
        appendexpression(x, fn, form);
        break;
      }
    }
    return true;
  });
  if (!closed) luaL_error(L, "gabarito não finalizado (falta '}')");
  luaL_pushresult(&x.b);
}

// ---- plans ----------------------------------------------------------------------------------

// A plan is a template already split into pieces, with its names interned and
// its expressions compiled; it is kept per template text, so a literal in a
// loop is scanned and compiled once. Only templates that scan and compile
// without error get a plan, so every error is still raised in its place by
// the direct expansion. The cache is dropped and started afresh when it would
// hold more than kPlanLimit templates or kPlanBytes bytes of text, so
// templates built at run time cannot make it grow without bound.
// The objects of a piece (its name, its compiled function) are held by the
// plan's table of values, which lives as long as the plan; the piece points
// at them directly.
//
// Which of the caller's locals a name denotes depends only on where the
// caller stands (its function and instruction), and a template literal is
// nearly always expanded from the same place. So the plan also keeps the
// bindings worked out for the last call site: the register of the local each
// name reads (-1 for a global), so that a call from that site walks no local
// variable list at all. The site's prototype is held by the table of values
// (through a closure of it made for that purpose) while the plan refers to
// it, so its instructions cannot be freed and their address taken by another
// function.
struct PlanPiece {
  Piece kind;
  size_t off;  // offset in the template text
  size_t len;
  union {
    StringObject* name;       // kName
    const LClosure* compiled; // kExpr
  };
  DirectForm form;  // kExpr: how it is evaluated, with its names bound at the
                    // cached site; kName: regs[0] is the name's binding there
};

// The userdata block: the count, then the pieces.
// Aligned like its pieces, so that they start right after it on every target.
struct alignas(alignof(PlanPiece)) Plan {
  size_t count;
  StringObject* tostring;      // "paraColar", held by the table of values
  StringObject* metatostring;  // "__paraColar"
  bool bound;                  // regs hold the bindings of site
  const Instruction* site;     // the caller's saved instruction, null for a native caller
};
static_assert(sizeof(Plan) % alignof(PlanPiece) == 0);
inline PlanPiece* planpieces(Plan* plan) { return reinterpret_cast<PlanPiece*>(plan + 1); }
inline const PlanPiece* planpieces(const Plan* plan) { return reinterpret_cast<const PlanPiece*>(plan + 1); }

int plankey;  // registry key of the cache: a table from template text to plan
constexpr lua_Integer kPlanLimit = 1024;
constexpr lua_Integer kPlanBytes = 4 << 20;

// Pushes the plan of the text at index 1 (building and caching it when it is
// not in the cache yet) and returns it; returns null, pushing nothing, when
// the text gets no plan.
Plan* pushplan(lua_State* L, const char* text, size_t len) {
  if (len > static_cast<size_t>(kPlanBytes)) return nullptr;
  // The usual case, a text already planned, read straight from the tables.
  Value cachekey;
  setpvalue(&cachekey, &plankey);
  const Value* cache = luaH_get(hvalue(&G(L)->l_registry), &cachekey);
  if (ttistable(cache)) {
    const Value* found = luaH_get(hvalue(cache), L->ci->func + 1);
    if (ttisfulluserdata(found)) {
      setobj2s(L, L->top, found);
      L->top++;
      return reinterpret_cast<Plan*>(getudatamem(uvalue(found)));
    }
  }
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &plankey) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 16);
    lua_pushinteger(L, 0);
    lua_rawseti(L, -2, 1);  // templates cached
    lua_pushinteger(L, 0);
    lua_rawseti(L, -2, 2);  // bytes of their texts
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &plankey);
  }
  lua_pushvalue(L, 1);
  if (lua_rawget(L, -2) == LUA_TUSERDATA) {
    lua_remove(L, -2);
    return static_cast<Plan*>(lua_touserdata(L, -1));
  }
  lua_pop(L, 1);
  // Build it: count the pieces, then fill them in, with a table holding the
  // names and the compiled functions as the plan's user value.
  size_t count = 0;
  if (!scantemplate(text, len, [&](Piece, size_t, size_t) { return ++count, true; })) {
    lua_pop(L, 1);
    return nullptr;
  }
  size_t size = sizeof(Plan) + count * sizeof(PlanPiece);
  Plan* plan = static_cast<Plan*>(lua_newuserdata(L, size));
  plan->count = 0;
  plan->bound = false;
  plan->site = nullptr;
  lua_newtable(L);
  int values = lua_gettop(L);
  pushnames(L, &plan->tostring, &plan->metatostring);
  lua_rawseti(L, values, 2);
  lua_rawseti(L, values, 1);
  bool compiled = true;
  scantemplate(text, len, [&](Piece kind, size_t off, size_t n) {
    PlanPiece& piece = planpieces(plan)[plan->count];
    piece.kind = kind;
    piece.off = off;
    piece.len = n;
    piece.name = nullptr;
    piece.form = DirectForm();
    if (kind == Piece::kName) {
      lua_pushlstring(L, text + off, n);
      piece.name = tsvalue(L->top - 1);
    } else if (kind == Piece::kExpr) {
      if (!compileexpr(L, text + off, n)) {
        compiled = false;
        return false;
      }
      piece.compiled = clLvalue(L->top - 1);
      shapeform(piece.compiled->p, &piece.form);
    }
    if (kind != Piece::kText) lua_rawseti(L, values, static_cast<lua_Integer>(lua_rawlen(L, values)) + 1);
    plan->count++;
    return true;
  });
  if (!compiled) {
    lua_settop(L, values - 2);
    return nullptr;
  }
  lua_setuservalue(L, -2);
  // Store it in the cache (stack: cache, plan).
  lua_rawgeti(L, -2, 1);
  lua_rawgeti(L, -3, 2);
  lua_Integer cached = lua_tointeger(L, -2);
  lua_Integer bytes = lua_tointeger(L, -1);
  lua_pop(L, 2);
  if (cached >= kPlanLimit || bytes > kPlanBytes - static_cast<lua_Integer>(len)) {
    lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &plankey);  // the next template starts a new cache
  } else {
    lua_pushinteger(L, cached + 1);
    lua_rawseti(L, -3, 1);
    lua_pushinteger(L, bytes + static_cast<lua_Integer>(len));
    lua_rawseti(L, -3, 2);
    lua_pushvalue(L, 1);
    lua_pushvalue(L, -2);
    lua_rawset(L, -4);
  }
  lua_remove(L, -2);
  return plan;
}

// Works out the bindings of the plan's names for the caller of this
// expansion (see PlanPiece) and holds the caller's prototype in the plan's
// table of values (the plan at stack index planindex).
[[gnu::noinline, gnu::cold]] void bindplan(Expansion& x, Plan* plan, int planindex) {
  lua_State* L = x.L;
  const CallerLocals& locals = x.callerlocals();
  for (size_t k = 0; k < plan->count; k++) {
    PlanPiece& piece = planpieces(plan)[k];
    if (piece.kind == Piece::kName)
      piece.form.regs[0] = locals.find(piece.name, false);
    else if (piece.kind == Piece::kExpr && piece.form.nnames >= 0)
      resolvenames(locals, piece.compiled->p, piece.form.regs);
  }
  lua_getuservalue(L, planindex);
  if (x.caller != nullptr) {
    const Prototype* p = clLvalue(x.caller->func)->p;
    LClosure* holder = luaF_newLclosure(L, p->sizeupvalues);
    holder->p = const_cast<Prototype*>(p);
    setclLvalue(L, L->top, holder);
    L->top++;
    luaF_initupvals(L, holder);
  } else {
    lua_pushnil(L);
  }
  lua_rawseti(L, -2, 0);
  lua_pop(L, 1);
  plan->site = x.caller != nullptr ? x.caller->u.l.savedpc : nullptr;
  plan->bound = true;
}

// Expands text with its plan at stack index planindex.
void expandplan(lua_State* L, const char* text, Plan* plan, int planindex) {
  Expansion x(L, plan->tostring, plan->metatostring);
  const Instruction* site = x.caller != nullptr ? x.caller->u.l.savedpc : nullptr;
  for (size_t k = 0; k < plan->count; k++) {
    const PlanPiece& piece = planpieces(plan)[k];
    // Checked before each piece that uses the bindings: an expression may
    // have expanded the same text from another place, which binds the plan
    // there.
    if (piece.kind != Piece::kText && (!plan->bound || plan->site != site)) bindplan(x, plan, planindex);
    switch (piece.kind) {
      case Piece::kText:
        x.add(text + piece.off, piece.len);
        break;
      case Piece::kName:
        appendname(x, piece.name, piece.form.regs[0]);
        break;
      case Piece::kExpr:
        appendexpression(x, piece.compiled, piece.form);
        break;
    }
  }
  luaL_pushresult(&x.b);
}

int gabarito(lua_State* L) {
  size_t len;
  const char* text;
  if (L->top == L->ci->func + 2 && ttisstring(L->top - 1)) {  // the call of a template literal
    text = svalue(L->top - 1);
    len = vslen(L->top - 1);
  } else {
    text = luaL_checklstring(L, 1, &len);
    lua_settop(L, 1);
  }
  // Every piece leaves the stack as it found it, and none needs more than a
  // few slots beyond the plan, the names and the buffer.
  if (L->stack_last - L->top <= 16 || L->ci->top < L->top + 16) luaL_checkstack(L, 16, nullptr);
  if (Plan* plan = pushplan(L, text, len))
    expandplan(L, text, plan, lua_gettop(L));
  else
    expanddirect(L, text, len);
  return 1;
}

}  // namespace

int str_gabarito(lua_State* L) { return gabarito(L); }
