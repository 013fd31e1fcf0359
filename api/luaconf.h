/* Quelorá — build configuration shared by the core and the programs that embed it. */
#ifndef QUELORA_LUACONF_H
#define QUELORA_LUACONF_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__cplusplus)
#define QL_EXTERN_C extern "C"
#else
#define QL_EXTERN_C extern
#endif

/* Exported entry points of the core library carry default visibility; everything
   else in the core is compiled hidden. */
#define LUA_API QL_EXTERN_C __attribute__((visibility("default")))
#define LUALIB_API LUA_API
#define LUAMOD_API LUA_API

/* 64-bit integers and double floats. */
#define LUA_INTEGER long long
#define LUA_UNSIGNED unsigned long long
#define LUA_NUMBER double
#define LUA_KCONTEXT intptr_t
#define LUA_MAXINTEGER LLONG_MAX
#define LUA_MININTEGER LLONG_MIN
#define LUA_INTEGER_FMT "%lld"
#define LUA_NUMBER_FMT "%.14g"

#define LUAI_MAXSTACK 1000000
#define LUA_IDSIZE 60
#define LUAL_BUFFERSIZE 8192
#define LUA_EXTRASPACE (sizeof(void *))

#endif
