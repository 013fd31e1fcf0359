// Calls, stack management, protected execution, errors and coroutines.
//
// An error (or a yield out of a native function) is a C++ exception thrown by
// luaD_throw and caught by the innermost luaD_rawrunprotected. The recovery
// records form a chain on each thread (L->errorJmp); the thrower stores the
// status in the record it aims at, so a catch frame that was not the target
// (a record of another thread) lets the exception go on outwards.
#include "core/do.h"

#include <cstdlib>
#include <cstring>

#include "core/debug.h"
#include "core/func.h"
#include "core/gc.h"
#include "core/mem.h"
#include "core/strings.h"
#include "core/tm.h"
#include "core/vm.h"
#include "frontend/chunk.h"
#include "core/opcodes.h"
#include "frontend/parser.h"

namespace {

// A protected-call status that means "error" (anything beyond a yield).
inline bool errorstatus(int s) { return s > LUA_YIELD; }

inline void api_push(lua_State* L) { L->top++; }

}  // namespace

// ---- errors -------------------------------------------------------------------

void luaD_seterrorobj(lua_State* L, int errcode, StkId oldtop) {
  switch (errcode) {
    case LUA_ERRMEM:
      setsvalue2s(L, oldtop, G(L)->memerrmsg);
      break;
    case LUA_ERRERR:
      setsvalue2s(L, oldtop, luaS_newliteral(L, "erro ao tratar outro erro"));
      break;
    default:
      setobjs2s(L, oldtop, L->top - 1);  // the error object is on the top
      break;
  }
  L->top = oldtop + 1;
}

void luaD_throw(lua_State* L, int errcode) {
  if (L->errorJmp != nullptr) {
    L->errorJmp->status = errcode;
    throw LuaException{errcode};
  }
  // No protected call on this thread.
  GlobalState* g = G(L);
  L->status = static_cast<lu_byte>(errcode);
  lua_State* main = g->mainthread;
  if (main->errorJmp != nullptr) {
    // Hand the error to the main thread, which is somewhere up the native
    // stack inside a protected call.
    setobjs2s(L, main->top, L->top - 1);
    main->top++;
    luaD_throw(main, errcode);
  }
  if (g->panic != nullptr) {
    luaD_seterrorobj(L, errcode, L->top);
    if (L->ci->top < L->top) L->ci->top = L->top;  // the panic function may use the value
    g->panic(L);
  }
  std::abort();
}

namespace {

// Links a recovery record into its thread for the time of one protected run
// and unlinks it, with the native-call depth of the start, on every way out.
struct RecoveryLink {
  lua_State* L;
  lua_longjmp* lj;
  unsigned short nCcalls;
  RecoveryLink(lua_State* th, lua_longjmp* rec) : L(th), lj(rec), nCcalls(th->nCcalls) {
    lj->status = LUA_OK;
    lj->previous = L->errorJmp;
    L->errorJmp = lj;
  }
  RecoveryLink(const RecoveryLink&) = delete;
  RecoveryLink& operator=(const RecoveryLink&) = delete;
  ~RecoveryLink() {
    L->errorJmp = lj->previous;
    L->nCcalls = nCcalls;
  }
};

}  // namespace

int luaD_rawrunprotected(lua_State* L, Pfunc f, void* ud) {
  lua_longjmp lj;
  RecoveryLink link(L, &lj);
  try {
    f(L, ud);
  } catch (const LuaException&) {
    if (lj.status == LUA_OK) throw;  // aimed at a record of another thread further out
  }
  return lj.status;
}

// ---- stack ----------------------------------------------------------------------

namespace {

// Moves every pointer into the stack after a reallocation. The old block is
// gone, so its address is only used as a number.
void correctstack(lua_State* L, const Value* oldstack) {
  const uintptr_t oldbase = reinterpret_cast<uintptr_t>(oldstack);
  auto fix = [L, oldbase](StkId p) {
    return L->stack + (reinterpret_cast<uintptr_t>(p) - oldbase) / sizeof(Value);
  };
  L->top = fix(L->top);
  for (UpValue* up = L->openupval; up != nullptr; up = up->u.open.next) up->v = fix(up->v);
  for (CallInfo* ci = L->ci; ci != nullptr; ci = ci->previous) {
    ci->top = fix(ci->top);
    ci->func = fix(ci->func);
    if (isLua(ci)) ci->u.l.base = fix(ci->u.l.base);
  }
}

}  // namespace

void luaD_reallocstack(lua_State* L, int newsize) {
  Value* oldstack = L->stack;
  int lim = L->stacksize;
  Value* ns = luaM_reallocvector<Value>(L, L->stack, static_cast<size_t>(lim), static_cast<size_t>(newsize));
  for (; lim < newsize; lim++) setnilvalue(ns + lim);
  L->stack = ns;
  L->stacksize = newsize;
  L->stack_last = ns + newsize - EXTRA_STACK;
  if (oldstack != ns) correctstack(L, oldstack);
}

void luaD_growstack(lua_State* L, int n) {
  int size = L->stacksize;
  if (size > LUAI_MAXSTACK) luaD_throw(L, LUA_ERRERR);  // already handling an overflow
  int needed = static_cast<int>(L->top - L->stack) + n + EXTRA_STACK;
  int newsize = 2 * size;
  if (newsize > LUAI_MAXSTACK) newsize = LUAI_MAXSTACK;
  if (newsize < needed) newsize = needed;
  if (newsize > LUAI_MAXSTACK) {
    // Leave room for the message handler of the overflow error.
    luaD_reallocstack(L, ERRORSTACKSIZE);
    luaG_runerror(L, "estouro de pilha");
  }
  luaD_reallocstack(L, newsize);
}

namespace {

int stackinuse(lua_State* L) {
  StkId lim = L->top;
  for (CallInfo* ci = L->ci; ci != nullptr; ci = ci->previous)
    if (lim < ci->top) lim = ci->top;
  return static_cast<int>(lim - L->stack) + 1;
}

}  // namespace

void luaD_shrinkstack(lua_State* L) {
  int inuse = stackinuse(L);
  int goodsize = inuse + inuse / 8 + 2 * EXTRA_STACK;
  if (goodsize > LUAI_MAXSTACK) goodsize = LUAI_MAXSTACK;
  if (L->stacksize > LUAI_MAXSTACK)
    luaE_freeCI(L);  // an overflow was handled: drop every spare record
  else
    luaE_shrinkCI(L);
  if (inuse <= LUAI_MAXSTACK - EXTRA_STACK && goodsize < L->stacksize) luaD_reallocstack(L, goodsize);
}

void luaD_inctop(lua_State* L) {
  luaD_checkstack(L, 1);
  L->top++;
}

// ---- hooks ----------------------------------------------------------------------

void luaD_hook(lua_State* L, int event, int line) {
  lua_Hook hook = L->hook;
  if (hook == nullptr || !L->allowhook) return;
  CallInfo* ci = L->ci;
  ptrdiff_t top = savestack(L, L->top);
  ptrdiff_t citop = savestack(L, ci->top);
  lua_Debug ar;
  ar.event = event;
  ar.currentline = line;
  ar.i_ci = ci;
  luaD_checkstack(L, LUA_MINSTACK);  // the hook gets the room of a native function
  if (L->top + LUA_MINSTACK > ci->top) ci->top = L->top + LUA_MINSTACK;
  L->allowhook = 0;  // no hooks inside a hook
  ci->callstatus |= CIST_HOOKED;
  hook(L, &ar);
  L->allowhook = 1;
  ci->top = restorestack(L, citop);
  L->top = restorestack(L, top);
  ci->callstatus &= static_cast<unsigned short>(~CIST_HOOKED);
}

// Call hook of a compiled function. The hook sees the program counter one past
// the current instruction, as it does for every other event.
void luaD_callhook(lua_State* L, CallInfo* ci) {
  int event = LUA_HOOKCALL;
  ci->u.l.savedpc++;
  CallInfo* prev = ci->previous;
  if (isLua(prev) && GET_OPCODE(*(prev->u.l.savedpc - 1)) == OP_TAILCALL) {
    ci->callstatus |= CIST_TAIL;
    event = LUA_HOOKTAILCALL;
  }
  luaD_hook(L, event, -1);
  ci->u.l.savedpc--;
}

// Vararg entry: the fixed parameters are copied above the arguments, which
// stay below the new base as the extra arguments.
StkId luaD_adjustvarargs(lua_State* L, const Prototype* p, int actual) {
  int nfix = p->numparams;
  StkId fixed = L->top - actual;
  StkId base = L->top;
  int i = 0;
  for (; i < nfix && i < actual; i++) {
    setobjs2s(L, L->top++, fixed + i);
    setnilvalue(fixed + i);
  }
  for (; i < nfix; i++) setnilvalue(L->top++);
  return base;
}

namespace {

// Replaces a non-function in the call slot by its "__chame" metamethod, the
// original value becoming the first argument.
StkId tryfuncTM(lua_State* L, StkId func) {
  func = luaD_checkstackp(L, 1, func);
  const Value* tm = luaT_gettmbyobj(L, func, TM_CALL);
  if (!ttisfunction(tm)) luaG_typeerror(L, func, "chamar");
  for (StkId p = L->top; p > func; p--) setobjs2s(L, p, p - 1);
  L->top++;
  setobj2s(L, func, tm);
  return func;
}

}  // namespace

// ---- calls ----------------------------------------------------------------------

int luaD_precall(lua_State* L, StkId func, int nresults) {
  for (;;) {
    switch (ttype(func)) {
      case LUA_TCCL:
        luaD_precallC(L, func, nresults, clCvalue(func)->f);
        return 1;
      case LUA_TLCF:
        luaD_precallC(L, func, nresults, fvalue(func));
        return 1;
      case LUA_TLCL:
        luaD_precallLua(L, func, nresults);
        return 0;
      default:
        func = tryfuncTM(L, func);
        break;  // and try again with the metamethod
    }
  }
}

// luaD_poscall with a return or line hook set.
int luaD_poscallhooked(lua_State* L, CallInfo* ci, StkId firstResult, int nres) {
  int wanted = ci->nresults;
  if (L->hookmask & LUA_MASKRET) {
    ptrdiff_t fr = savestack(L, firstResult);
    luaD_hook(L, LUA_HOOKRET, -1);
    firstResult = restorestack(L, fr);
  }
  L->oldpc = ci->previous->u.l.savedpc;  // the caller's position for line hooks
  StkId res = ci->func;
  L->ci = ci->previous;
  return luaD_moveresults(L, firstResult, res, nres, wanted);
}

void luaD_checkCdepth(lua_State* L) {
  // 201 to 224 are let through so the overflow error can be handled.
  if (L->nCcalls == LUAI_MAXCCALLS) luaG_runerror(L, "estouro da pilha C");
  // Beyond the margin left for the overflow's message handler.
  if (L->nCcalls >= LUAI_MAXCCALLS + (LUAI_MAXCCALLS >> 3)) luaD_throw(L, LUA_ERRERR);
}

void luaD_callnoyield(lua_State* L, StkId func, int nResults) {
  L->nny++;
  luaD_call(L, func, nResults);
  L->nny--;
}

int luaD_pcall(lua_State* L, Pfunc func, void* u, ptrdiff_t old_top, ptrdiff_t ef) {
  ThreadStateGuard saved(L);
  L->errfunc = ef;
  int status = luaD_rawrunprotected(L, func, u);
  if (status != LUA_OK) {
    StkId oldtop = restorestack(L, old_top);
    luaF_close(L, oldtop);
    luaD_seterrorobj(L, status, oldtop);
    saved.restore();  // the shrink looks at the call chain
    luaD_shrinkstack(L);
  }
  return status;
}

// ---- coroutines -------------------------------------------------------------------

namespace {

// Runs the continuation of a native call that was interrupted by a yield (or,
// after recovery, by an error inside its yieldable protected call).
void finishCcall(lua_State* L, int status) {
  CallInfo* ci = L->ci;
  if (ci->callstatus & CIST_YPCALL) luaD_endypcall(L, ci);
  if (ci->nresults == LUA_MULTRET && ci->top < L->top) ci->top = L->top;
  int n;
  if (ci->u.c.k != nullptr) {
    n = ci->u.c.k(L, status, ci->u.c.ctx);
  } else {
    // Without a continuation the call simply returns what it has.
    n = static_cast<int>(L->top - (ci->func + 1));
  }
  luaD_poscall(L, ci, L->top - n, n);
}

// Finishes every call that a yield interrupted, down to the base record.
// ud, when not null, points to the error status for the first native call.
void unroll(lua_State* L, void* ud) {
  if (ud != nullptr) finishCcall(L, *static_cast<int*>(ud));
  while (L->ci != &L->base_ci && L->status != LUA_YIELD) {
    if (!isLua(L->ci)) {
      finishCcall(L, LUA_YIELD);
    } else {
      luaV_finishOp(L);
      luaV_execute(L);
    }
  }
}

CallInfo* findpcall(lua_State* L) {
  for (CallInfo* ci = L->ci; ci != nullptr; ci = ci->previous)
    if (ci->callstatus & CIST_YPCALL) return ci;
  return nullptr;
}

// Lets the nearest yieldable protected call catch an error of a coroutine.
bool recover(lua_State* L, int status) {
  CallInfo* ci = findpcall(L);
  if (ci == nullptr) return false;
  StkId oldtop = restorestack(L, ci->extra);
  luaF_close(L, oldtop);
  luaD_seterrorobj(L, status, oldtop);
  L->ci = ci;
  L->allowhook = static_cast<lu_byte>(getoah(ci->callstatus));
  L->nny = 0;
  luaD_shrinkstack(L);
  L->errfunc = ci->u.c.old_errfunc;
  return true;
}

// The depths a resume gives the coroutine for its run (yields allowed, the
// native-call depth of the resumer plus one), put back however the run ends.
struct ResumeScope {
  lua_State* L;
  unsigned short nny;
  unsigned short baseCcalls;
  ResumeScope(lua_State* co, unsigned short depth) : L(co), nny(co->nny), baseCcalls(co->baseCcalls) {
    L->nCcalls = depth;
    L->baseCcalls = depth;
    L->nny = 0;
  }
  ResumeScope(const ResumeScope&) = delete;
  ResumeScope& operator=(const ResumeScope&) = delete;
  ~ResumeScope() {
    L->baseCcalls = baseCcalls;
    L->nny = nny;
    L->nCcalls--;
  }
};

int resume_error(lua_State* L, const char* msg, int nargs) {
  L->top -= nargs;
  setsvalue2s(L, L->top, luaS_new(L, msg));
  api_push(L);
  return LUA_ERRRUN;
}

void resume_body(lua_State* L, void* ud) {
  int n = *static_cast<int*>(ud);
  StkId firstArg = L->top - n;
  CallInfo* ci = L->ci;
  if (L->status == LUA_OK) {  // first run: call the body
    if (!luaD_precall(L, firstArg - 1, LUA_MULTRET)) luaV_execute(L);
    return;
  }
  // Continuing after a yield.
  L->status = LUA_OK;
  ci->func = restorestack(L, ci->extra);
  if (isLua(ci)) {
    // Yielded inside a hook: the interrupted instruction runs again.
    luaV_execute(L);
  } else {
    if (ci->u.c.k != nullptr) {
      n = ci->u.c.k(L, LUA_YIELD, ci->u.c.ctx);
      firstArg = L->top - n;
    }
    // Without a continuation the values passed to resume are the results.
    luaD_poscall(L, ci, firstArg, n);
  }
  unroll(L, nullptr);
}

}  // namespace

int lua_resume(lua_State* L, lua_State* from, int nargs) {
  if (L->status == LUA_OK) {
    if (L->ci != &L->base_ci)
      return resume_error(L, "não é possível retomar uma corrotina que não está suspensa", nargs);
  } else if (L->status != LUA_YIELD) {
    return resume_error(L, "não é possível retomar uma corrotina parada", nargs);
  }
  unsigned int depth = from != nullptr ? from->nCcalls + 1u : 1u;
  if (depth >= static_cast<unsigned int>(LUAI_MAXCCALLS)) return resume_error(L, "estouro da pilha C", nargs);
  ResumeScope scope(L, static_cast<unsigned short>(depth));
  int status = luaD_rawrunprotected(L, resume_body, &nargs);
  // Errors inside yieldable protected calls are caught there and the
  // interrupted calls go on; repeat while such recovery points exist.
  while (errorstatus(status) && recover(L, status)) {
    int st = status;
    status = luaD_rawrunprotected(L, unroll, &st);
  }
  if (status == LUA_OK && L->status == LUA_YIELD) status = LUA_YIELD;  // yielded by returning
  if (errorstatus(status)) {  // the coroutine is dead
    L->status = static_cast<lu_byte>(status);
    luaD_seterrorobj(L, status, L->top);
    L->ci->top = L->top;
  }
  return status;
}

int lua_isyieldable(lua_State* L) { return L->nny == 0; }

int lua_yieldk(lua_State* L, int nresults, lua_KContext ctx, lua_KFunction k) {
  CallInfo* ci = L->ci;
  if (L->nny > 0) {
    if (L != G(L)->mainthread)
      luaG_runerror(L, "não é possível suspender atravessando o limite de uma chamada C");
    luaG_runerror(L, "não é possível suspender fora de uma corrotina");
  }
  L->status = LUA_YIELD;
  ci->extra = savestack(L, ci->func);
  if (isLua(ci)) return 0;  // inside a hook: the trace function raises the yield
  ci->u.c.k = k;
  if (k != nullptr) ci->u.c.ctx = ctx;
  ci->func = L->top - nresults - 1;  // only the yielded values stay above it
  luaD_throw(L, LUA_YIELD);
}

// Between the resume and a native function called by the machine there may
// be only compiled frames run by the resume's own machine invocation: no
// luaD_call (each adds to nCcalls) and so no native frame that would go on
// running after a plain return. The caller must return at once.
int luaD_yieldreturn(lua_State* L, int nresults) {
  CallInfo* ci = L->ci;
  if (L->nny > 0 || L->nCcalls != L->baseCcalls || isLua(ci))
    return lua_yieldk(L, nresults, 0, nullptr);
  L->status = LUA_YIELD;
  ci->extra = savestack(L, ci->func);
  ci->u.c.k = nullptr;
  ci->func = L->top - nresults - 1;
  return 0;
}

// ---- loading ----------------------------------------------------------------------

namespace {

struct SParser {
  ZIO* z;
  Mbuffer buff;
  Dyndata dyd;
  const char* mode;
  const char* name;
};

void checkmode(lua_State* L, const char* mode, const char* kind) {
  if (mode != nullptr && std::strchr(mode, kind[0]) == nullptr) {
    luaO_pushfstring(L, "não é possível carregar um trecho %s (o modo é '%s')", kind, mode);
    luaD_throw(L, LUA_ERRSYNTAX);
  }
}

void f_parser(lua_State* L, void* ud) {
  SParser* p = static_cast<SParser*>(ud);
  int c = zgetc(p->z);
  LClosure* cl;
  if (c == LUA_SIGNATURE[0]) {
    checkmode(L, p->mode, "binário");
    cl = luaU_undump(L, p->z, p->name);
  } else {
    checkmode(L, p->mode, "texto");
    cl = luaY_parser(L, p->z, &p->buff, &p->dyd, p->name, c);
  }
  luaF_initupvals(L, cl);
}

}  // namespace

int luaD_protectedparser(lua_State* L, ZIO* z, const char* name, const char* mode) {
  SParser p;
  p.z = z;
  p.name = name;
  p.mode = mode;
  p.dyd.actvar.arr = nullptr;
  p.dyd.actvar.n = 0;
  p.dyd.actvar.size = 0;
  p.dyd.gt.arr = nullptr;
  p.dyd.gt.n = 0;
  p.dyd.gt.size = 0;
  p.dyd.label.arr = nullptr;
  p.dyd.label.n = 0;
  p.dyd.label.size = 0;
  luaZ_initbuffer(L, &p.buff);
  L->nny++;  // no yields while parsing
  int status = luaD_pcall(L, f_parser, &p, savestack(L, L->top), L->errfunc);
  luaZ_freebuffer(L, &p.buff);
  luaY_freedyndata(L, &p.dyd);
  L->nny--;
  return status;
}
