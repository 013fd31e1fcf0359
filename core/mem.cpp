// The single allocation path: every byte the core uses is obtained, resized and
// released here, so that the collector's debt accounting sees all of it.
#include "core/mem.h"
#include "core/debug.h"
#include "core/do.h"
#include "core/gc.h"
#include "core/state.h"

namespace {
constexpr int kMinArraySize = 4;  // smallest size of a grown front-end array
}

void* luaM_growaux_(lua_State* L, void* block, int* size, size_t size_elem, int limit,
                    const char* what) {
  int newsize;
  if (*size >= limit / 2) {  // doubling would reach the limit: go straight to it
    if (*size >= limit) luaG_runerror(L, "%s demais (o limite é %d)", what, limit);
    newsize = limit;
  } else {
    newsize = *size * 2;
    if (newsize < kMinArraySize) newsize = kMinArraySize;
  }
  if (static_cast<size_t>(newsize) + 1 > MAX_SIZE / size_elem) luaM_toobig(L);
  void* newblock = luaM_realloc_(L, block, static_cast<size_t>(*size) * size_elem,
                                 static_cast<size_t>(newsize) * size_elem);
  *size = newsize;  // only once the block really has that size
  return newblock;
}

void luaM_toobig(lua_State* L) {
  luaG_runerror(L, "erro de alocação de memória: bloco grande demais");
}

namespace {
// The rare path of a failed allocation, kept out of line so that the common
// path saves no registers for it.
[[gnu::noinline, gnu::cold]] void* retryafterfailure(lua_State* L, void* block, size_t osize,
                                                      size_t nsize) {
  GlobalState* g = G(L);
  void* newblock = nullptr;
  // Once the instance is complete a full collection may free enough to retry;
  // while it is being built there is nothing worth collecting.
  if (g->version != nullptr) {
    luaC_fullgc(L, 1);
    newblock = (*g->frealloc)(g->ud, block, osize, nsize);
  }
  if (newblock == nullptr) luaD_throw(L, LUA_ERRMEM);
  return newblock;
}
}  // namespace

void* luaM_realloc_(lua_State* L, void* block, size_t osize, size_t nsize) {
  GlobalState* g = G(L);
  size_t realosize = block ? osize : 0;  // for a new block osize is the object kind
  void* newblock = (*g->frealloc)(g->ud, block, osize, nsize);
  if (l_unlikely(newblock == nullptr && nsize > 0)) newblock = retryafterfailure(L, block, osize, nsize);
  g->GCdebt = (g->GCdebt + static_cast<l_mem>(nsize)) - static_cast<l_mem>(realosize);
  return newblock;
}

void* luaM_saferealloc_(lua_State* L, void* block, size_t osize, size_t nsize) {
  GlobalState* g = G(L);
  size_t realosize = block ? osize : 0;
  void* newblock = (*g->frealloc)(g->ud, block, osize, nsize);
  if (newblock == nullptr && nsize > 0) return nullptr;  // the caller keeps the old block
  g->GCdebt = (g->GCdebt + static_cast<l_mem>(nsize)) - static_cast<l_mem>(realosize);
  return newblock;
}
