// Buffered input stream over a reader function.
#include <cstring>

#include "core/zio.h"
#include "core/state.h"

int luaZ_fill(ZIO* z) {
  size_t size;
  const char* buff = z->reader(z->L, z->data, &size);
  if (buff == nullptr || size == 0) {
    z->n = 0;  // zgetc decremented it: keep later reads at the end too
    return EOZ;
  }
  z->n = size - 1;  // the first byte is consumed right here
  z->p = buff;
  return static_cast<unsigned char>(*(z->p++));
}

void luaZ_init(lua_State* L, ZIO* z, lua_Reader reader, void* data) {
  z->L = L;
  z->reader = reader;
  z->data = data;
  z->n = 0;
  z->p = nullptr;
  z->diag = nullptr;
}

size_t luaZ_read(ZIO* z, void* b, size_t n) {
  char* dst = static_cast<char*>(b);
  while (n > 0) {
    if (z->n == 0) {
      if (luaZ_fill(z) == EOZ) return n;  // bytes still missing
      z->n++;  // luaZ_fill consumed the first byte: give it back
      z->p--;
    }
    size_t m = n <= z->n ? n : z->n;
    std::memcpy(dst, z->p, m);
    z->n -= m;
    z->p += m;
    dst += m;
    n -= m;
  }
  return 0;
}
