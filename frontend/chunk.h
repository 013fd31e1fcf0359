// Precompiled chunks: writer and loader (with structural verification).
#pragma once

#include "core/object.h"
#include "core/zio.h"

// Loads a precompiled chunk (the first byte, ESC, has been read); leaves the
// closure on the stack and returns it.
LClosure* luaU_undump(lua_State* L, ZIO* Z, const char* name);
// Writes the prototype as a precompiled chunk.
[[nodiscard]] int luaU_dump(lua_State* L, const Prototype* f, lua_Writer w, void* data, int strip);
