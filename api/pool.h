// The allocator behind luaL_newstate: a per-state pool for small blocks.
#ifndef QUELORA_API_POOL_H
#define QUELORA_API_POOL_H

#include <cstddef>

// A new, empty pool, or null when there is no memory for it. It is handed to
// lua_newstate together with qlpool_alloc; the state's close releases it.
void* qlpool_create();

// The lua_Alloc function over a pool made by qlpool_create.
void* qlpool_alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize);

#endif
