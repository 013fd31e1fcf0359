// Debug interface: stack levels, function information, local variables,
// hooks, and the composition of run-time error messages (position prefix and
// the names of the variables involved).
#include "core/debug.h"

#include <cstring>

#include "core/do.h"
#include "core/func.h"
#include "core/gc.h"
#include "core/opcodes.h"
#include "core/strings.h"
#include "core/table.h"
#include "core/tm.h"
#include "core/vm.h"

namespace {

inline LClosure* ci_func(const CallInfo* ci) { return clLvalue(ci->func); }

inline int currentpc(const CallInfo* ci) { return pcRel(ci->u.l.savedpc, ci_func(ci)->p); }

inline int currentline(const CallInfo* ci) { return getfuncline(ci_func(ci)->p, currentpc(ci)); }

// While a coroutine is suspended, the yielded call's function slot is parked
// in ci->extra (the slot field then marks the yielded values). Inspection
// swaps the two so that the frame looks as it did when it was running.
void swapextra(lua_State* L) {
  if (L->status == LUA_YIELD) {
    CallInfo* ci = L->ci;
    StkId temp = ci->func;
    ci->func = restorestack(L, ci->extra);
    ci->extra = savestack(L, temp);
  }
}

inline void api_push(lua_State* L) { L->top++; }

}  // namespace

// ---- hooks --------------------------------------------------------------------

void lua_sethook(lua_State* L, lua_Hook func, int mask, int count) {
  if (func == nullptr || mask == 0) {  // either one turns hooks off
    mask = 0;
    func = nullptr;
  }
  if (isLua(L->ci)) L->oldpc = L->ci->u.l.savedpc;
  L->hook = func;
  L->basehookcount = count;
  resethookcount(L);
  L->hookmask = mask;
}

lua_Hook lua_gethook(lua_State* L) { return L->hook; }

int lua_gethookmask(lua_State* L) { return L->hookmask; }

int lua_gethookcount(lua_State* L) { return L->basehookcount; }

// ---- stack levels and locals ------------------------------------------------------

int lua_getstack(lua_State* L, int level, lua_Debug* ar) {
  if (level < 0) return 0;
  CallInfo* ci = L->ci;
  for (; level > 0 && ci != &L->base_ci; ci = ci->previous) level--;
  if (level == 0 && ci != &L->base_ci) {
    ar->i_ci = ci;
    return 1;
  }
  return 0;
}

namespace {

const char* upvalname(const Prototype* p, int uv) {
  const StringObject* s = p->upvalues[uv].name;
  return s != nullptr ? getstr(s) : "?";
}

// Extra argument n (1-based) of a vararg call: the arguments as passed lie
// between the function slot and the base, after the fixed parameters.
const char* findvararg(const CallInfo* ci, int n, StkId* pos) {
  int nparams = ci_func(ci)->p->numparams;
  int nextra = static_cast<int>(ci->u.l.base - ci->func) - 1 - nparams;
  if (n > nextra) return nullptr;
  *pos = ci->func + nparams + n;
  return "(*variádico)";
}

const char* findlocal(lua_State* L, const CallInfo* ci, int n, StkId* pos) {
  const char* name = nullptr;
  StkId base;
  if (isLua(ci)) {
    if (n < 0) return findvararg(ci, -n, pos);
    base = ci->u.l.base;
    name = luaF_getlocalname(ci_func(ci)->p, n, currentpc(ci));
  } else {
    base = ci->func + 1;
  }
  if (name == nullptr) {
    // An unnamed live slot of the frame.
    StkId limit = (ci == L->ci) ? L->top : ci->next->func;
    if (n > 0 && limit - base >= n)
      name = "(*temporary)";
    else
      return nullptr;
  }
  *pos = base + (n - 1);
  return name;
}

}  // namespace

const char* lua_getlocal(lua_State* L, const lua_Debug* ar, int n) {
  const char* name;
  swapextra(L);
  if (ar == nullptr) {
    // Parameter names of the function on the top (no frame involved).
    if (!ttisLclosure(L->top - 1))
      name = nullptr;
    else
      name = luaF_getlocalname(clLvalue(L->top - 1)->p, n, 0);
  } else {
    StkId pos = nullptr;
    name = findlocal(L, ar->i_ci, n, &pos);
    if (name != nullptr) {
      setobj2s(L, L->top, pos);
      api_push(L);
    }
  }
  swapextra(L);
  return name;
}

const char* lua_setlocal(lua_State* L, const lua_Debug* ar, int n) {
  StkId pos = nullptr;
  swapextra(L);
  const char* name = findlocal(L, ar->i_ci, n, &pos);
  if (name != nullptr) {
    setobjs2s(L, pos, L->top - 1);
    L->top--;
  }
  swapextra(L);
  return name;
}

// ---- symbolic execution: names of registers ----------------------------------------

namespace {

const char* getobjname(const Prototype* p, int lastpc, int reg, const char** name);

// Name of a key operand: a string constant, or a register that holds one.
void kname(const Prototype* p, int pc, int c, const char** name) {
  if (ISK(c)) {
    const Value* kv = &p->k[INDEXK(c)];
    if (ttisstring(kv)) {
      *name = svalue(kv);
      return;
    }
  } else {
    const char* what = getobjname(p, pc, c, name);
    // Compare the whole word: "campo" starts with the same letter.
    if (what != nullptr && std::strcmp(what, "constante") == 0) return;
  }
  *name = "?";
}

inline int filterpc(int pc, int jmptarget) {
  // A setting instruction before the target of a forward jump may not have run.
  return pc < jmptarget ? -1 : pc;
}

// The last instruction before lastpc that sets register reg, or -1.
int findsetreg(const Prototype* p, int lastpc, int reg) {
  int setreg = -1;
  int jmptarget = 0;
  for (int pc = 0; pc < lastpc; pc++) {
    Instruction i = p->code[pc];
    OpCode op = GET_OPCODE(i);
    int a = GETARG_A(i);
    switch (op) {
      case OP_LOADNIL: {
        int b = GETARG_B(i);
        if (a <= reg && reg <= a + b) setreg = filterpc(pc, jmptarget);
        break;
      }
      case OP_TFORCALL:
        if (reg >= a + 2) setreg = filterpc(pc, jmptarget);
        break;
      case OP_CALL:
      case OP_TAILCALL:
        if (reg >= a) setreg = filterpc(pc, jmptarget);
        break;
      case OP_JMP: {
        int dest = pc + 1 + GETARG_sBx(i);
        if (pc < dest && dest <= lastpc && dest > jmptarget) jmptarget = dest;
        break;
      }
      default:
        if (testAMode(op) && reg == a) setreg = filterpc(pc, jmptarget);
        break;
    }
  }
  return setreg;
}

const char* getobjname(const Prototype* p, int lastpc, int reg, const char** name) {
  *name = luaF_getlocalname(p, reg + 1, lastpc);
  if (*name != nullptr) return "local";
  int pc = findsetreg(p, lastpc, reg);
  if (pc == -1) return nullptr;
  Instruction i = p->code[pc];
  OpCode op = GET_OPCODE(i);
  switch (op) {
    case OP_MOVE: {
      int b = GETARG_B(i);
      if (b < GETARG_A(i)) return getobjname(p, pc, b, name);
      break;
    }
    case OP_GETTABUP:
    case OP_GETTABLE: {
      int t = GETARG_B(i);
      const char* tname = (op == OP_GETTABLE) ? luaF_getlocalname(p, t + 1, pc) : upvalname(p, t);
      kname(p, pc, GETARG_C(i), name);
      return (tname != nullptr && std::strcmp(tname, "_AMBIENTE") == 0) ? "global" : "campo";
    }
    case OP_GETUPVAL:
      *name = upvalname(p, GETARG_B(i));
      return "valor externo";
    case OP_LOADK:
    case OP_LOADKX: {
      int b = (op == OP_LOADK) ? GETARG_Bx(i) : GETARG_Ax(p->code[pc + 1]);
      if (ttisstring(&p->k[b])) {
        *name = svalue(&p->k[b]);
        return "constante";
      }
      break;
    }
    case OP_SELF:
      kname(p, pc, GETARG_C(i), name);
      return "método";
    default:
      break;
  }
  return nullptr;
}

// Name of the function run by ci, from the instruction of its caller that
// made the call.
const char* funcnamefromcode(lua_State* L, const CallInfo* ci, const char** name) {
  if (ci->callstatus & CIST_HOOKED) {
    *name = "?";
    return "gancho";
  }
  const Prototype* p = ci_func(ci)->p;
  int pc = currentpc(ci);
  Instruction i = p->code[pc];
  OpCode op = GET_OPCODE(i);
  TMS tm;
  switch (op) {
    case OP_CALL:
    case OP_TAILCALL:
      return getobjname(p, pc, GETARG_A(i), name);
    case OP_TFORCALL:
      *name = "iterador de para";
      return "iterador de para";
    case OP_SELF:
    case OP_GETTABUP:
    case OP_GETTABLE:
      tm = TM_INDEX;
      break;
    case OP_SETTABUP:
    case OP_SETTABLE:
      tm = TM_NEWINDEX;
      break;
    case OP_ADD: case OP_SUB: case OP_MUL: case OP_MOD: case OP_POW: case OP_DIV: case OP_IDIV:
    case OP_BAND: case OP_BOR: case OP_BXOR: case OP_SHL: case OP_SHR:
      tm = static_cast<TMS>(op - OP_ADD + TM_ADD);
      break;
    case OP_UNM: tm = TM_UNM; break;
    case OP_BNOT: tm = TM_BNOT; break;
    case OP_LEN: tm = TM_LEN; break;
    case OP_CONCAT: tm = TM_CONCAT; break;
    case OP_EQ: tm = TM_EQ; break;
    case OP_LT: tm = TM_LT; break;
    case OP_LE: tm = TM_LE; break;
    default:
      return nullptr;
  }
  *name = getstr(G(L)->tmname[tm]);
  return "metamétodo";
}

const char* getfuncname(lua_State* L, const CallInfo* ci, const char** name) {
  if (ci == nullptr) return nullptr;
  // The collector marks the record from which it calls a finalizer.
  if (ci->previous != nullptr && (ci->previous->callstatus & CIST_FIN)) {
    *name = "__finalize";
    return "metamétodo";
  }
  if (!(ci->callstatus & CIST_TAIL) && isLua(ci->previous)) return funcnamefromcode(L, ci->previous, name);
  return nullptr;
}

// ---- function information ---------------------------------------------------------

void funcinfo(lua_Debug* ar, const Value* f) {
  if (!ttisLclosure(f)) {
    ar->source = "=[C]";
    ar->linedefined = -1;
    ar->lastlinedefined = -1;
    ar->what = "C";
  } else {
    const Prototype* p = clLvalue(f)->p;
    ar->source = p->source != nullptr ? getstr(p->source) : "=?";
    ar->linedefined = p->linedefined;
    ar->lastlinedefined = p->lastlinedefined;
    ar->what = (ar->linedefined == 0) ? "main" : "Lua";
  }
  luaO_chunkid(ar->short_src, ar->source, LUA_IDSIZE);
}

void collectvalidlines(lua_State* L, const Value* f) {
  if (!ttisLclosure(f)) {
    setnilvalue(L->top);
    api_push(L);
    return;
  }
  const Prototype* p = clLvalue(f)->p;
  Table* t = luaH_new(L);
  sethvalue2s(L, L->top, t);
  api_push(L);
  Value v;
  setbvalue(&v, 1);
  for (int i = 0; i < p->sizelineinfo; i++) luaH_setint(L, t, p->lineinfo[i], &v);
}

int auxgetinfo(lua_State* L, const char* what, lua_Debug* ar, const Value* f, CallInfo* ci) {
  int status = 1;
  for (; *what; what++) {
    switch (*what) {
      case 'S':
        funcinfo(ar, f);
        break;
      case 'l':
        ar->currentline = (ci != nullptr && isLua(ci)) ? currentline(ci) : -1;
        break;
      case 'u':
        if (ttisLclosure(f)) {
          const LClosure* cl = clLvalue(f);
          ar->nups = cl->nupvalues;
          ar->isvararg = static_cast<char>(cl->p->is_vararg);
          ar->nparams = cl->p->numparams;
        } else {
          ar->nups = ttisCclosure(f) ? clCvalue(f)->nupvalues : 0;
          ar->isvararg = 1;
          ar->nparams = 0;
        }
        break;
      case 't':
        ar->istailcall = (ci != nullptr) ? static_cast<char>((ci->callstatus & CIST_TAIL) != 0) : 0;
        break;
      case 'n':
        ar->namewhat = getfuncname(L, ci, &ar->name);
        if (ar->namewhat == nullptr) {
          ar->namewhat = "";
          ar->name = nullptr;
        }
        break;
      case 'L':
      case 'f':  // pushed by the caller
        break;
      default:
        status = 0;  // unknown option
    }
  }
  return status;
}

}  // namespace

int lua_getinfo(lua_State* L, const char* what, lua_Debug* ar) {
  CallInfo* ci;
  Value func;
  swapextra(L);
  if (*what == '>') {
    ci = nullptr;
    func = *(L->top - 1);
    what++;
    L->top--;  // pop the function
  } else {
    ci = ar->i_ci;
    func = *ci->func;
  }
  int status = auxgetinfo(L, what, ar, &func, ci);
  if (std::strchr(what, 'f') != nullptr) {
    setobj2s(L, L->top, &func);
    api_push(L);
  }
  swapextra(L);
  if (std::strchr(what, 'L') != nullptr) collectvalidlines(L, &func);
  return status;
}

// ---- error messages ---------------------------------------------------------------

namespace {

// True when o is one of the registers of the running compiled function.
bool isinstack(const CallInfo* ci, const Value* o) {
  uintptr_t po = reinterpret_cast<uintptr_t>(o);
  uintptr_t base = reinterpret_cast<uintptr_t>(ci->u.l.base);
  uintptr_t top = reinterpret_cast<uintptr_t>(ci->top);
  return po >= base && po < top && (po - base) % sizeof(Value) == 0;
}

const char* getupvalname(const CallInfo* ci, const Value* o, const char** name) {
  const LClosure* c = ci_func(ci);
  for (int i = 0; i < c->nupvalues; i++) {
    if (c->upvals[i]->v == o) {
      *name = upvalname(c->p, i);
      return "valor externo";
    }
  }
  return nullptr;
}

// " (kind 'name')" for a value of the running compiled function, else "".
const char* varinfo(lua_State* L, const Value* o) {
  const char* name = nullptr;
  const char* kind = nullptr;
  CallInfo* ci = L->ci;
  if (isLua(ci)) {
    kind = getupvalname(ci, o, &name);
    if (kind == nullptr && isinstack(ci, o))
      kind = getobjname(ci_func(ci)->p, currentpc(ci), static_cast<int>(o - ci->u.l.base), &name);
  }
  return kind != nullptr ? luaO_pushfstring(L, " (%s '%s')", kind, name) : "";
}

}  // namespace

void luaG_typeerror(lua_State* L, const Value* o, const char* op) {
  const char* t = luaT_objtypename(L, o);
  luaG_runerror(L, "não é possível %s um valor %s%s", op, t, varinfo(L, o));
}

void luaG_concaterror(lua_State* L, const Value* p1, const Value* p2) {
  if (ttisstring(p1) || ttisnumber(p1)) p1 = p2;  // the first one was fine
  luaG_typeerror(L, p1, "concatenar");
}

void luaG_opinterror(lua_State* L, const Value* p1, const Value* p2, const char* msg) {
  lua_Number temp;
  if (!tonumber(L, p1, &temp)) p2 = p1;  // the first operand is the culprit
  luaG_typeerror(L, p2, msg);
}

void luaG_tointerror(lua_State* L, const Value* p1, const Value* p2) {
  lua_Integer temp;
  if (!tointeger(p1, &temp)) p2 = p1;
  luaG_runerror(L, "número%s não tem representação inteiro", varinfo(L, p2));
}

void luaG_ordererror(lua_State* L, const Value* p1, const Value* p2) {
  const char* t1 = luaT_objtypename(L, p1);
  const char* t2 = luaT_objtypename(L, p2);
  if (std::strcmp(t1, t2) == 0) luaG_runerror(L, "não é possível comparar dois valores %s", t1);
  luaG_runerror(L, "não é possível comparar %s com %s", t1, t2);
}

const char* luaG_addinfo(lua_State* L, const char* msg, StringObject* src, int line) {
  char buff[LUA_IDSIZE];
  if (src != nullptr) {
    luaO_chunkid(buff, getstr(src), LUA_IDSIZE);
  } else {
    buff[0] = '?';
    buff[1] = '\0';
  }
  return luaO_pushfstring(L, "%s:%d: %s", buff, line, msg);
}

void luaG_errormsg(lua_State* L) {
  if (L->errfunc != 0) {
    StkId errfunc = restorestack(L, L->errfunc);
    // handler below the error value, called with it as the only argument
    setobjs2s(L, L->top, L->top - 1);
    setobjs2s(L, L->top - 1, errfunc);
    L->top++;  // the spare slots make this safe
    luaD_callnoyield(L, L->top - 2, 1);
  }
  luaD_throw(L, LUA_ERRRUN);
}

void luaG_runerror(lua_State* L, const char* fmt, ...) {
  luaC_checkGC(L);
  va_list argp;
  va_start(argp, fmt);
  const char* msg = luaO_pushvfstring(L, fmt, argp);
  va_end(argp);
  CallInfo* ci = L->ci;
  if (isLua(ci)) luaG_addinfo(L, msg, ci_func(ci)->p->source, currentline(ci));
  luaG_errormsg(L);
}

// ---- hook driver --------------------------------------------------------------------

void luaG_traceexec(lua_State* L) {
  CallInfo* ci = L->ci;
  int mask = L->hookmask;
  bool counthook = (--L->hookcount == 0 && (mask & LUA_MASKCOUNT));
  if (counthook)
    resethookcount(L);
  else if (!(mask & LUA_MASKLINE))
    return;
  if (ci->callstatus & CIST_HOOKYIELD) {
    // The instruction runs again after a yield inside its hook.
    ci->callstatus &= static_cast<unsigned short>(~CIST_HOOKYIELD);
    return;
  }
  if (counthook) luaD_hook(L, LUA_HOOKCOUNT, -1);
  if (mask & LUA_MASKLINE) {
    const Prototype* p = ci_func(ci)->p;
    const Instruction* pc = ci->u.l.savedpc;
    int npc = pcRel(pc, p);
    int newline = getfuncline(p, npc);
    // The last traced instruction may belong to another function (a hook
    // installed from outside); then the line counts as new.
    uintptr_t old = reinterpret_cast<uintptr_t>(L->oldpc);
    uintptr_t first = reinterpret_cast<uintptr_t>(p->code);
    uintptr_t last = reinterpret_cast<uintptr_t>(p->code + p->sizecode);
    bool oldhere = L->oldpc != nullptr && old > first && old <= last;
    if (npc == 0 || !oldhere || pc <= L->oldpc || newline != getfuncline(p, pcRel(L->oldpc, p)))
      luaD_hook(L, LUA_HOOKLINE, newline);
  }
  L->oldpc = ci->u.l.savedpc;
  if (L->status == LUA_YIELD) {  // the hook yielded
    if (counthook) L->hookcount = 1;  // undo the decrement
    ci->u.l.savedpc--;                // run this instruction again on resume
    ci->callstatus |= CIST_HOOKYIELD;
    ci->func = L->top - 1;  // protect the stack below the yielded values
    luaD_throw(L, LUA_YIELD);
  }
}
