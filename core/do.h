// Calls, stack management, protected execution and errors.
//
// Errors (and yields out of native functions) unwind by C++ exception from
// luaD_throw to the innermost luaD_rawrunprotected; the status travels in the
// recovery record. No longjmp crosses C++ frames.
#pragma once

#include "core/state.h"
#include "core/zio.h"

// Thrown by luaD_throw; caught only by luaD_rawrunprotected.
struct LuaException {
  int status;
};

// Recovery record of one protected call.
struct lua_longjmp {
  lua_longjmp* previous;
  volatile int status;
};

// The thread state that calls change and that a protected region must find
// again when an error unwinds them: the current call, whether hooks may run,
// the non-yieldable and native-call depths and the message handler. The guard
// saves it where the region begins and puts it back on every way out, an
// exception passing through included; restore() puts it back at once, for the
// error handling that needs the old call chain.
class ThreadStateGuard {
 public:
  explicit ThreadStateGuard(lua_State* L)
      : L_(L), ci_(L->ci), errfunc_(L->errfunc), nny_(L->nny), nCcalls_(L->nCcalls), allowhook_(L->allowhook) {}
  ThreadStateGuard(const ThreadStateGuard&) = delete;
  ThreadStateGuard& operator=(const ThreadStateGuard&) = delete;
  ~ThreadStateGuard() { restore(); }
  void restore() const {
    L_->ci = ci_;
    L_->errfunc = errfunc_;
    L_->nny = nny_;
    L_->nCcalls = nCcalls_;
    L_->allowhook = allowhook_;
  }

 private:
  lua_State* L_;
  CallInfo* ci_;
  ptrdiff_t errfunc_;
  unsigned short nny_;
  unsigned short nCcalls_;
  lu_byte allowhook_;
};

// A yieldable protected call keeps what it must put back in the native call's
// own record, which outlives a yield: the message handler and the hooks-allowed
// flag. Begun by lua_pcallk; ended by its normal return, by the continuation
// that finishes it after a yield, or by the recovery from an error in it.
inline void luaD_beginypcall(lua_State* L, CallInfo* ci, ptrdiff_t ef) {
  ci->u.c.old_errfunc = L->errfunc;
  L->errfunc = ef;
  setoah(ci->callstatus, L->allowhook);
  ci->callstatus |= CIST_YPCALL;
}
inline void luaD_endypcall(lua_State* L, CallInfo* ci) {
  ci->callstatus &= static_cast<unsigned short>(~CIST_YPCALL);
  L->errfunc = ci->u.c.old_errfunc;
}

inline ptrdiff_t savestack(lua_State* L, const Value* p) { return reinterpret_cast<const char*>(p) - reinterpret_cast<const char*>(L->stack); }
inline StkId restorestack(lua_State* L, ptrdiff_t n) { return reinterpret_cast<StkId>(reinterpret_cast<char*>(L->stack) + n); }

void luaD_growstack(lua_State* L, int n);
// Ensures n free slots (plus the spare one).
inline void luaD_checkstack(lua_State* L, int n) {
  if (l_unlikely(L->stack_last - L->top <= n)) luaD_growstack(L, n);
}
// As luaD_checkstack, keeping a stack position valid across a reallocation.
inline StkId luaD_checkstackp(lua_State* L, int n, StkId p) {
  if (l_unlikely(L->stack_last - L->top <= n)) {
    ptrdiff_t t = savestack(L, p);
    luaD_growstack(L, n);
    p = restorestack(L, t);
  }
  return p;
}
inline void incr_top(lua_State* L) { L->top++; luaD_checkstack(L, 0); }

using Pfunc = void (*)(lua_State* L, void* ud);

[[nodiscard]] int luaD_protectedparser(lua_State* L, ZIO* z, const char* name, const char* mode);
void luaD_hook(lua_State* L, int event, int line);
void luaD_callhook(lua_State* L, CallInfo* ci);
StkId luaD_adjustvarargs(lua_State* L, const Prototype* p, int actual);
int luaD_precall(lua_State* L, StkId func, int nresults);
void luaD_callnoyield(lua_State* L, StkId func, int nResults);
[[nodiscard]] int luaD_pcall(lua_State* L, Pfunc func, void* u, ptrdiff_t oldtop, ptrdiff_t ef);
int luaD_poscallhooked(lua_State* L, CallInfo* ci, StkId firstResult, int nres);

// ---- the call and return paths ---------------------------------------------------
// luaD_precall, luaD_poscall and the machine's call and return instructions
// all go through these: the machine gets them inlined, without a second copy.

// The next call record, made when the thread has none to reuse.
inline CallInfo* luaD_nextci(lua_State* L) {
  CallInfo* ci = L->ci->next;
  if (ci == nullptr) ci = luaE_extendCI(L);
  L->ci = ci;
  return ci;
}

// Enters the compiled closure in func with the arguments above it: room for
// its frame, missing parameters as nil, the extra arguments of a vararg
// function kept below its base, the call record, the call hook. Returns the
// new record (already L->ci).
inline CallInfo* luaD_precallLua(lua_State* L, StkId func, int nresults) {
  const Prototype* p = clLvalue(func)->p;
  int n = static_cast<int>(L->top - func) - 1;  // actual arguments
  int fsize = p->maxstacksize;
  func = luaD_checkstackp(L, fsize, func);
  StkId base;
  if (l_unlikely(p->is_vararg)) {
    base = luaD_adjustvarargs(L, p, n);
  } else {
    for (; n < p->numparams; n++) setnilvalue(L->top++);
    base = func + 1;
  }
  CallInfo* ci = luaD_nextci(L);
  ci->nresults = static_cast<short>(nresults);
  ci->func = func;
  ci->u.l.base = base;
  L->top = ci->top = base + fsize;
  ci->u.l.savedpc = p->code;
  ci->callstatus = CIST_LUA;
  if (l_unlikely(L->hookmask & LUA_MASKCALL)) luaD_callhook(L, ci);
  return ci;
}

// Moves nres results from first to res, where the caller wants `wanted` of
// them (LUA_MULTRET: all), and sets the top past the last of them. Returns 0
// when all were wanted (the top then marks how many there are), else 1.
inline int luaD_moveresults(lua_State* L, const Value* first, StkId res, int nres, int wanted) {
  switch (wanted) {
    case 0:
      break;
    case 1:
      if (nres == 0)
        setnilvalue(res);
      else
        setobjs2s(L, res, first);
      break;
    case LUA_MULTRET:
      for (int i = 0; i < nres; i++) setobjs2s(L, res + i, first + i);
      L->top = res + nres;
      return 0;
    default: {
      int i = 0;
      for (; i < wanted && i < nres; i++) setobjs2s(L, res + i, first + i);
      for (; i < wanted; i++) setnilvalue(res + i);
      break;
    }
  }
  L->top = res + wanted;
  return 1;
}

// Ends the call of ci, whose nres results start at firstResult: the return
// hook, the caller's record back as L->ci, the results moved into the
// function's slot. Returns as luaD_moveresults.
inline int luaD_poscall(lua_State* L, CallInfo* ci, StkId firstResult, int nres) {
  if (l_unlikely(L->hookmask & (LUA_MASKRET | LUA_MASKLINE))) return luaD_poscallhooked(L, ci, firstResult, nres);
  StkId res = ci->func;
  int wanted = ci->nresults;
  L->ci = ci->previous;
  return luaD_moveresults(L, firstResult, res, nres, wanted);
}

// Calls the native function f in func with the arguments above it and ends
// its call, unless it yielded by returning (L->status tells): then the call
// stays open for the resume to finish.
inline void luaD_precallC(lua_State* L, StkId func, int nresults, lua_CFunction f) {
  func = luaD_checkstackp(L, LUA_MINSTACK, func);
  CallInfo* ci = luaD_nextci(L);
  ci->nresults = static_cast<short>(nresults);
  ci->func = func;
  ci->top = L->top + LUA_MINSTACK;
  ci->callstatus = 0;
  ci->u.c.k = nullptr;
  if (l_unlikely(L->hookmask & LUA_MASKCALL)) luaD_hook(L, LUA_HOOKCALL, -1);
  int n = f(L);
  if (l_unlikely(L->status == LUA_YIELD)) return;
  luaD_poscall(L, ci, L->top - n, n);
}

// A native-level call (one more nested native call): a fresh invocation of
// the machine for a compiled function.
void luaD_checkCdepth(lua_State* L);
void luaV_execute(lua_State* L);  // core/vm.h, which includes this header
inline void luaD_call(lua_State* L, StkId func, int nResults) {
  if (l_unlikely(++L->nCcalls >= LUAI_MAXCCALLS)) luaD_checkCdepth(L);
  if (!luaD_precall(L, func, nResults)) luaV_execute(L);
  L->nCcalls--;
}

void luaD_reallocstack(lua_State* L, int newsize);
void luaD_shrinkstack(lua_State* L);
void luaD_inctop(lua_State* L);
[[noreturn]] void luaD_throw(lua_State* L, int errcode);
[[nodiscard]] int luaD_rawrunprotected(lua_State* L, Pfunc f, void* ud);
void luaD_seterrorobj(lua_State* L, int errcode, StkId oldtop);
// lua_yield for a native function that returns its result at once: when
// only the machine lies between it and the resume, the yield travels back
// by ordinary returns (L->status tells every level) instead of an exception.
[[nodiscard]] int luaD_yieldreturn(lua_State* L, int nresults);
