// Growable byte buffer of the JSON codec (see json/strbuf.h).
#include "json/strbuf.h"

#include <cassert>
#include <cstdint>

#include "core/mem.h"

void strbuf_init(lua_State* L, StrBuf* b, long long len) {
  b->buf = nullptr;
  b->size = 0;
  b->length = 0;
  b->increment = kStrBufDefaultIncrement;
  b->reallocs = 0;
  strbuf_resize(L, b, len <= 0 ? 1023 : static_cast<size_t>(len));
}

void strbuf_free(lua_State* L, StrBuf* b) {
  if (b->buf != nullptr) luaM_freemem(L, b->buf, b->size);
  b->buf = nullptr;
  b->size = 0;
  b->length = 0;
}

void strbuf_set_increment(StrBuf* b, int increment) {
  // 0 would never grow and -1 would multiply by one: both are caller bugs.
  assert(increment != 0 && increment != -1);
  b->increment = increment;
}

void strbuf_resize(lua_State* L, StrBuf* b, size_t len) {
  if (len >= MAX_SIZE - 1) luaM_toobig(L);
  size_t need = len + 1;  // the terminator
  size_t newsize;
  if (need < b->size) {
    newsize = need;
  } else if (b->increment < 0) {
    size_t factor = static_cast<size_t>(-static_cast<long long>(b->increment));
    newsize = b->size > 0 ? b->size : 1;
    while (newsize < need) {
      if (newsize > MAX_SIZE / factor) {
        newsize = need;  // no room to multiply further: take exactly what is needed
        break;
      }
      newsize *= factor;
    }
  } else {
    size_t inc = static_cast<size_t>(b->increment);
    newsize = (need + inc - 1) / inc * inc;
    if (newsize < need) luaM_toobig(L);
  }
  b->buf = static_cast<char*>(luaM_realloc_(L, b->buf, b->size, newsize));
  b->size = newsize;
  if (b->length > len) b->length = len;
  b->reallocs++;
}
