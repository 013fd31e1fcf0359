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
int luaD_precall(lua_State* L, StkId func, int nresults);
void luaD_call(lua_State* L, StkId func, int nResults);
void luaD_callnoyield(lua_State* L, StkId func, int nResults);
[[nodiscard]] int luaD_pcall(lua_State* L, Pfunc func, void* u, ptrdiff_t oldtop, ptrdiff_t ef);
int luaD_poscall(lua_State* L, CallInfo* ci, StkId firstResult, int nres);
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
