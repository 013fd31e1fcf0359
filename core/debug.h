// Debug interface support: positions, variable descriptions, run-time errors.
#pragma once

#include "core/state.h"

// savedpc points one past the current instruction, hence the -1: savedpc at code + 1 gives pc 0.
inline int pcRel(const Instruction* pc, const Prototype* p) { return static_cast<int>(pc - p->code) - 1; }
// Returns -1 for a function without line information; pc is not range-checked and must lie within
// the line array.
inline int getfuncline(const Prototype* f, int pc) { return f->lineinfo ? f->lineinfo[pc] : -1; }
// Restarts the count hook's countdown from the count set by lua_sethook.
inline void resethookcount(lua_State* L) { L->hookcount = L->basehookcount; }

[[noreturn]] void luaG_typeerror(lua_State* L, const Value* o, const char* opname);
[[noreturn]] void luaG_concaterror(lua_State* L, const Value* p1, const Value* p2);
[[noreturn]] void luaG_opinterror(lua_State* L, const Value* p1, const Value* p2, const char* msg);
[[noreturn]] void luaG_tointerror(lua_State* L, const Value* p1, const Value* p2);
[[noreturn]] void luaG_ordererror(lua_State* L, const Value* p1, const Value* p2);
[[noreturn]] void luaG_runerror(lua_State* L, const char* fmt, ...);
const char* luaG_addinfo(lua_State* L, const char* msg, StringObject* src, int line);
[[noreturn]] void luaG_errormsg(lua_State* L);
void luaG_traceexec(lua_State* L);
