// Growable byte buffer of the JSON codec: the encoder's output and the
// decoder's scratch area for unescaped strings. Memory comes from the state's
// allocator (so it is counted by the collector and a failure raises the usual
// memory error); a buffer owned by a scope is freed by StrBufGuard, which also
// runs when an error unwinds. Owns the strbuf_ prefix.
#pragma once

#include <cstddef>
#include <cstring>

struct lua_State;

struct StrBuf {
  char* buf;          // null until the first allocation
  size_t size;        // bytes allocated
  size_t length;      // bytes in use
  int increment;      // growth: negative multiplies the size by -increment, else rounds up to it
  int reallocs;       // number of reallocations, for tuning
};

constexpr int kStrBufDefaultIncrement = -2;  // doubling

// A buffer with no area yet (the first append allocates one).
constexpr StrBuf strbuf_empty() { return StrBuf{nullptr, 0, 0, kStrBufDefaultIncrement, 0}; }

// Prepares b with room for `len` bytes (0 or less: 1023) plus a terminator.
// May raise a memory error.
void strbuf_init(lua_State* L, StrBuf* b, long long len);
// Frees the area; b is left empty and may be initialised again.
void strbuf_free(lua_State* L, StrBuf* b);
// Sets the growth rule: -n multiplies by n (n >= 2), +n rounds up to multiples of n.
void strbuf_set_increment(StrBuf* b, int increment);
// Makes room for `len` bytes plus a terminator, growing or shrinking the area.
void strbuf_resize(lua_State* L, StrBuf* b, size_t len);

// Room for n more bytes; returns where they go (the length is not changed).
inline char* strbuf_reserve(lua_State* L, StrBuf* b, size_t n) {
  if (b->size - b->length <= n) strbuf_resize(L, b, b->length + n);
  return b->buf + b->length;
}
inline void strbuf_append_mem(lua_State* L, StrBuf* b, const char* s, size_t n) {
  char* p = strbuf_reserve(L, b, n);
  std::memcpy(p, s, n);
  b->length += n;
}
inline void strbuf_append_char(lua_State* L, StrBuf* b, char c) {
  if (b->size - b->length <= 1) strbuf_resize(L, b, b->length + 1);
  b->buf[b->length++] = c;
}
// Appends without a capacity check: the caller reserved the room.
inline void strbuf_append_char_unsafe(StrBuf* b, char c) { b->buf[b->length++] = c; }
inline void strbuf_append_string(lua_State* L, StrBuf* b, const char* s) {
  strbuf_append_mem(L, b, s, std::strlen(s));
}

// Frees a scope-owned buffer on every exit path, errors included.
struct StrBufGuard {
  lua_State* L;
  StrBuf* b;
  StrBufGuard(lua_State* l, StrBuf* buffer) : L(l), b(buffer) {}
  StrBufGuard(const StrBufGuard&) = delete;
  StrBufGuard& operator=(const StrBufGuard&) = delete;
  ~StrBufGuard() { strbuf_free(L, b); }
};
