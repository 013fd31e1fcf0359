// The single allocation path and typed helpers over it.
#pragma once

#include "core/object.h"

// Raises "erro de alocação de memória: bloco grande demais".
[[noreturn]] void luaM_toobig(lua_State* L);
// Every allocation, reallocation and free goes through here.
void* luaM_realloc_(lua_State* L, void* block, size_t osize, size_t nsize);
// As luaM_realloc_ but never collects or raises; returns null on failure.
[[nodiscard]] void* luaM_saferealloc_(lua_State* L, void* block, size_t osize, size_t nsize);
// Grows an array of the front end (size doubles, at least 4, up to limit).
void* luaM_growaux_(lua_State* L, void* block, int* size, size_t size_elem, int limit,
                    const char* what);

inline void luaM_freemem(lua_State* L, void* b, size_t s) { luaM_realloc_(L, b, s, 0); }
template <class T>
inline void luaM_free(lua_State* L, T* b) { luaM_realloc_(L, b, sizeof(T), 0); }
template <class T>
inline void luaM_freearray(lua_State* L, T* b, size_t n) { luaM_realloc_(L, b, n * sizeof(T), 0); }

// Allocates a block for a new object; `tag` is passed as the allocator's kind.
inline void* luaM_newobject(lua_State* L, int tag, size_t s) { return luaM_realloc_(L, nullptr, static_cast<size_t>(tag), s); }

template <class T>
inline T* luaM_new(lua_State* L) { return static_cast<T*>(luaM_realloc_(L, nullptr, 0, sizeof(T))); }

template <class T>
inline T* luaM_newvector(lua_State* L, size_t n) {
  if (n + 1 > MAX_SIZE / sizeof(T)) luaM_toobig(L);
  return static_cast<T*>(luaM_realloc_(L, nullptr, 0, n * sizeof(T)));
}

template <class T>
inline T* luaM_reallocvector(lua_State* L, T* v, size_t oldn, size_t n) {
  if (n + 1 > MAX_SIZE / sizeof(T)) luaM_toobig(L);
  return static_cast<T*>(luaM_realloc_(L, v, oldn * sizeof(T), n * sizeof(T)));
}

// Makes room for index n in array v of current size `size` (updated on success).
template <class T>
inline void luaM_growvector(lua_State* L, T*& v, int n, int& size, int limit, const char* what) {
  if (n + 1 > size) v = static_cast<T*>(luaM_growaux_(L, v, &size, sizeof(T), limit, what));
}
