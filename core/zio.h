// Buffered input stream read by the lexer and the chunk loader.
#pragma once

#include "core/mem.h"

constexpr int EOZ = -1;  // end of stream

struct ZIO {
  size_t n;       // bytes still available
  const char* p;  // current position
  lua_Reader reader;
  void* data;
  lua_State* L;
  DiagnosticRecord* diag;  // null unless loading through lua_loaddiagnostic
};

int luaZ_fill(ZIO* z);

inline int zgetc(ZIO* z) {
  return (z->n--) > 0 ? static_cast<unsigned char>(*z->p++) : luaZ_fill(z);
}

// Growable byte buffer (the lexer's token buffer)
struct Mbuffer {
  char* buffer;
  size_t n;
  size_t buffsize;
};

inline void luaZ_initbuffer(lua_State*, Mbuffer* b) { b->buffer = nullptr; b->n = 0; b->buffsize = 0; }
inline char* luaZ_buffer(Mbuffer* b) { return b->buffer; }
inline size_t luaZ_sizebuffer(Mbuffer* b) { return b->buffsize; }
inline size_t luaZ_bufflen(Mbuffer* b) { return b->n; }
inline void luaZ_buffremove(Mbuffer* b, size_t i) { b->n -= i; }
inline void luaZ_resetbuffer(Mbuffer* b) { b->n = 0; }
inline void luaZ_resizebuffer(lua_State* L, Mbuffer* b, size_t size) {
  b->buffer = luaM_reallocvector<char>(L, b->buffer, b->buffsize, size);
  b->buffsize = size;
}
inline void luaZ_freebuffer(lua_State* L, Mbuffer* b) { luaZ_resizebuffer(L, b, 0); }

void luaZ_init(lua_State* L, ZIO* z, lua_Reader reader, void* data);
[[nodiscard]] size_t luaZ_read(ZIO* z, void* b, size_t n);  // bytes missing at end of input
