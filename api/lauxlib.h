/* Quelorá — auxiliary library: argument checks, buffers, loading, registration. */
#ifndef QUELORA_LAUXLIB_H
#define QUELORA_LAUXLIB_H

#include <stddef.h>
#include <stdio.h>
#include "lua.h"

/* extra error code of luaL_loadfilex */
#define LUA_ERRFILE (LUA_ERRERR + 1)

/* registry keys of the loaded-modules and preload tables */
#define LUA_LOADED_TABLE "_LOADED"
#define LUA_PRELOAD_TABLE "_PRELOAD"

/* One entry of a registration list. Lists are arrays whose last element is a sentinel:
   luaL_newlibtable subtracts one from the element count, so the sentinel gets no slot in the new
   table. */
typedef struct luaL_Reg {
  const char *name;
  lua_CFunction func;
} luaL_Reg;

/* 3 * 2^20 + (sizeof(lua_Integer) * 16 + sizeof(lua_Number)) */
#define LUAL_NUMSIZES (sizeof(lua_Integer) * 16 + sizeof(lua_Number))
/* The size word for luaL_checkversion, the sum in the comment above; where lua_Integer and
   lua_Number are both 8 bytes it is 3 * 1048576 + 8 * 16 + 8 = 3145864. */
#define QUELORA_VERSION_WORD 3145864

LUALIB_API void (luaL_checkversion_)(lua_State *L, lua_Number ver, size_t sz);
/* Hands the header's numeric version (503) and the size word to luaL_checkversion_, so what a
   module was compiled with travels with the call. */
#define luaL_checkversion(L) luaL_checkversion_(L, LUA_VERSION_NUM, QUELORA_VERSION_WORD)

LUALIB_API int (luaL_getmetafield)(lua_State *L, int obj, const char *e);
LUALIB_API int (luaL_callmeta)(lua_State *L, int obj, const char *e);
LUALIB_API const char *(luaL_tolstring)(lua_State *L, int idx, size_t *len);
LUALIB_API int (luaL_argerror)(lua_State *L, int arg, const char *extramsg);
LUALIB_API const char *(luaL_checklstring)(lua_State *L, int arg, size_t *l);
LUALIB_API const char *(luaL_optlstring)(lua_State *L, int arg, const char *def, size_t *l);
LUALIB_API lua_Number (luaL_checknumber)(lua_State *L, int arg);
LUALIB_API lua_Number (luaL_optnumber)(lua_State *L, int arg, lua_Number def);
LUALIB_API lua_Integer (luaL_checkinteger)(lua_State *L, int arg);
LUALIB_API lua_Integer (luaL_optinteger)(lua_State *L, int arg, lua_Integer def);

LUALIB_API void (luaL_checkstack)(lua_State *L, int sz, const char *msg);
LUALIB_API void (luaL_checktype)(lua_State *L, int arg, int t);
LUALIB_API void (luaL_checkany)(lua_State *L, int arg);

LUALIB_API int (luaL_newmetatable)(lua_State *L, const char *tname);
LUALIB_API void (luaL_setmetatable)(lua_State *L, const char *tname);
LUALIB_API void *(luaL_testudata)(lua_State *L, int ud, const char *tname);
LUALIB_API void *(luaL_checkudata)(lua_State *L, int ud, const char *tname);

LUALIB_API void (luaL_where)(lua_State *L, int lvl);
LUALIB_API int (luaL_error)(lua_State *L, const char *fmt, ...);

LUALIB_API int (luaL_checkoption)(lua_State *L, int arg, const char *def, const char *const lst[]);

LUALIB_API int (luaL_fileresult)(lua_State *L, int stat, const char *fname);
LUALIB_API int (luaL_execresult)(lua_State *L, int stat);

#define LUA_NOREF (-2)
#define LUA_REFNIL (-1)

LUALIB_API int (luaL_ref)(lua_State *L, int t);
LUALIB_API void (luaL_unref)(lua_State *L, int t, int ref);

LUALIB_API int (luaL_loadfilex)(lua_State *L, const char *filename, const char *mode);
#define luaL_loadfile(L, f) luaL_loadfilex(L, f, NULL)
LUALIB_API int (luaL_loadbufferx)(lua_State *L, const char *buff, size_t sz, const char *name,
                                  const char *mode);
LUALIB_API int (luaL_loadstring)(lua_State *L, const char *s);

LUALIB_API lua_State *(luaL_newstate)(void);

LUALIB_API lua_Integer (luaL_len)(lua_State *L, int idx);

LUALIB_API const char *(luaL_gsub)(lua_State *L, const char *s, const char *p, const char *r);

LUALIB_API void (luaL_setfuncs)(lua_State *L, const luaL_Reg *l, int nup);

LUALIB_API int (luaL_getsubtable)(lua_State *L, int idx, const char *fname);

LUALIB_API void (luaL_traceback)(lua_State *L, lua_State *L1, const char *msg, int level);

LUALIB_API void (luaL_requiref)(lua_State *L, const char *modname, lua_CFunction openf, int glb);

/* The field hint comes from sizeof, so l must be an actual array in scope, not a pointer to one;
   an array of 6 entries, sentinel included, gives a hint of 5 fields. */
#define luaL_newlibtable(L, l) lua_createtable(L, 0, sizeof(l) / sizeof((l)[0]) - 1)
/* The comma operator fixes the order: check the version, push a new table, then fill it from l
   with no upvalues, leaving the filled table on the stack. */
#define luaL_newlib(L, l) (luaL_checkversion(L), luaL_newlibtable(L, l), luaL_setfuncs(L, l, 0))
/* luaL_argerror runs only when cond is false, through the short-circuit of ||; the cast to void
   keeps the expression from being used as a value. */
#define luaL_argcheck(L, cond, arg, extramsg) ((void)((cond) || luaL_argerror(L, (arg), (extramsg))))
#define luaL_checkstring(L, n) (luaL_checklstring(L, (n), NULL))
#define luaL_optstring(L, n, d) (luaL_optlstring(L, (n), (d), NULL))
#define luaL_typename(L, i) lua_typename(L, lua_type(L, (i)))
/* The || stops after a non-zero load status, so the chunk is called only when loading returned
   LUA_OK (0); the value is 0 on success, otherwise the non-zero status of the step that failed. */
#define luaL_dofile(L, fn) (luaL_loadfile(L, fn) || lua_pcall(L, 0, LUA_MULTRET, 0))
#define luaL_dostring(L, s) (luaL_loadstring(L, s) || lua_pcall(L, 0, LUA_MULTRET, 0))
#define luaL_getmetatable(L, n) (lua_getfield(L, LUA_REGISTRYINDEX, (n)))
/* f is called only when argument n is present and not nil; for an absent or nil argument the value
   is d. */
#define luaL_opt(L, f, n, d) (lua_isnoneornil(L, (n)) ? (d) : f(L, (n)))
#define luaL_loadbuffer(L, s, sz, n) luaL_loadbufferx(L, s, sz, n, NULL)

/* string buffers */
typedef struct luaL_Buffer {
  char *b;     /* buffer address */
  size_t size; /* capacity */
  /* Must stay within size: luaL_addsize and luaL_buffsub move it with no checks, so room has to be
     reserved first with luaL_prepbuffsize. */
  size_t n;    /* bytes in use */
  lua_State *L;
  char initb[LUAL_BUFFERSIZE];
} luaL_Buffer;

/* Grows the buffer by one byte only when n has reached size, then stores c and advances n; with n
   and size both 8192, luaL_prepbuffsize runs before the store. */
#define luaL_addchar(B, c) \
  ((void)((B)->n < (B)->size || luaL_prepbuffsize((B), 1)), ((B)->b[(B)->n++] = (c)))
#define luaL_addsize(B, s) ((B)->n += (s))
#define luaL_buffsub(B, s) ((B)->n -= (s))

LUALIB_API void (luaL_buffinit)(lua_State *L, luaL_Buffer *B);
LUALIB_API char *(luaL_prepbuffsize)(luaL_Buffer *B, size_t sz);
LUALIB_API void (luaL_addlstring)(luaL_Buffer *B, const char *s, size_t l);
LUALIB_API void (luaL_addstring)(luaL_Buffer *B, const char *s);
LUALIB_API void (luaL_addvalue)(luaL_Buffer *B);
LUALIB_API void (luaL_pushresult)(luaL_Buffer *B);
LUALIB_API void (luaL_pushresultsize)(luaL_Buffer *B, size_t sz);
LUALIB_API char *(luaL_buffinitsize)(lua_State *L, luaL_Buffer *B, size_t sz);
#define luaL_prepbuffer(B) luaL_prepbuffsize(B, LUAL_BUFFERSIZE)

/* file handles of the IO library */
#define LUA_FILEHANDLE "FILE*"
typedef struct luaL_Stream {
  FILE *f;
  lua_CFunction closef;
} luaL_Stream;

#endif
