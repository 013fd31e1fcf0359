// Prototypes, closures and upvalue cells.
#pragma once

#include "core/object.h"

// Declares creation of prototypes and closures, finding and closing of upvalue cells, prototype
// freeing and local-name lookup.
Prototype* luaF_newproto(lua_State* L);
CClosure* luaF_newCclosure(lua_State* L, int nelems);
LClosure* luaF_newLclosure(lua_State* L, int nelems);
void luaF_initupvals(lua_State* L, LClosure* cl);
UpValue* luaF_findupval(lua_State* L, StkId level);
// Cells at or above level close; unreferenced ones are freed.
void luaF_close(lua_State* L, StkId level);
void luaF_freeproto(lua_State* L, Prototype* f);
const char* luaF_getlocalname(const Prototype* func, int local_number, int pc);
