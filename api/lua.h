/* Quelorá — the public C interface of the core library. */
#ifndef QUELORA_LUA_H
#define QUELORA_LUA_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include "luaconf.h"

#define LUA_VERSION_MAJOR "3"
#define LUA_VERSION_MINOR "0"
/* The number that luaL_checkversion sends as its version argument. */
#define LUA_VERSION_NUM 503
#define LUA_VERSION_RELEASE "0"
#define LUA_VERSION "Quelorá 3.0"
#define LUA_RELEASE "Quelorá 3.0.0"
#define LUA_COPYRIGHT LUA_RELEASE
#define LUA_AUTHORS "a equipe Quelorá"

/* Every precompiled chunk starts with ESC "QL3". */
#define LUA_SIGNATURE "\x1bQL3"

/* Passed as a result count to keep every result a call returns; luaL_dofile and luaL_dostring pass
   it. */
#define LUA_MULTRET (-1)

/* With LUAI_MAXSTACK at 1000000 this is -1001000, below the most negative index a stack of that
   maximum size can have, so it never names a stack slot. */
#define LUA_REGISTRYINDEX (-LUAI_MAXSTACK - 1000)
/* Upvalue pseudo-indices continue below the registry index: lua_upvalueindex(1) is -1001001 and
   lua_upvalueindex(2) is -1001002. */
#define lua_upvalueindex(i) (LUA_REGISTRYINDEX - (i))

/* status codes */
#define LUA_OK 0
#define LUA_YIELD 1
#define LUA_ERRRUN 2
#define LUA_ERRSYNTAX 3
#define LUA_ERRMEM 4
#define LUA_ERRGCMM 5
/* lauxlib's LUA_ERRFILE is defined as this code plus one (7), so that code depends on this staying
   the last core status code. */
#define LUA_ERRERR 6

/* Opaque to users of this header: only pointers to a state are handed around. */
typedef struct lua_State lua_State;

/* basic types */
#define LUA_TNONE (-1)
#define LUA_TNIL 0
#define LUA_TBOOLEAN 1
#define LUA_TLIGHTUSERDATA 2
#define LUA_TNUMBER 3
#define LUA_TSTRING 4
#define LUA_TTABLE 5
#define LUA_TFUNCTION 6
#define LUA_TUSERDATA 7
#define LUA_TTHREAD 8
/* Counts the tags 0 to 8; LUA_TNONE is not one of them but what lua_type reports for an index
   holding no value. */
#define LUA_NUMTAGS 9

#define LUA_MINSTACK 20

/* fixed registry entries */
#define LUA_RIDX_MAINTHREAD 1
/* Fixed integer keys in the registry; lua_pushglobaltable reads key 2 to reach the global table. */
#define LUA_RIDX_GLOBALS 2
#define LUA_RIDX_LAST LUA_RIDX_GLOBALS

typedef LUA_NUMBER lua_Number;
typedef LUA_INTEGER lua_Integer;
typedef LUA_UNSIGNED lua_Unsigned;
/* An intptr_t, so a continuation context can hold either an integer or a pointer value. */
typedef LUA_KCONTEXT lua_KContext;

/* A C function gets its arguments on the stack of L and returns how many results it left on top. */
typedef int (*lua_CFunction)(lua_State *L);
typedef int (*lua_KFunction)(lua_State *L, int status, lua_KContext ctx);
typedef const char *(*lua_Reader)(lua_State *L, void *ud, size_t *sz);
typedef int (*lua_Writer)(lua_State *L, const void *p, size_t sz, void *ud);
/* With the pool allocator, nsize 0 frees ptr and returns null, and a null ptr asks for a new
   block, osize then carrying the object kind rather than a size. */
typedef void *(*lua_Alloc)(void *ud, void *ptr, size_t osize, size_t nsize);

/* Span of the token that caused a syntax error, filled by lua_loaddiagnostic.
   Offsets are 0-based byte positions in the source; the end is exclusive. */
typedef struct DiagnosticRecord {
  /* For a token foo at the very start of the source, start is 0 and end is 3, so end - start is
     the token's length. */
  uint64_t start;
  uint64_t end;
  int32_t has_position;
} DiagnosticRecord;

LUA_API const char lua_ident[];

/* state */
LUA_API lua_State *(lua_newstate)(lua_Alloc f, void *ud);
LUA_API void (lua_close)(lua_State *L);
LUA_API lua_State *(lua_newthread)(lua_State *L);
LUA_API lua_CFunction (lua_atpanic)(lua_State *L, lua_CFunction panicf);
LUA_API const lua_Number *(lua_version)(lua_State *L);

/* stack */
LUA_API int (lua_absindex)(lua_State *L, int idx);
LUA_API int (lua_gettop)(lua_State *L);
LUA_API void (lua_settop)(lua_State *L, int idx);
LUA_API void (lua_pushvalue)(lua_State *L, int idx);
LUA_API void (lua_rotate)(lua_State *L, int idx, int n);
LUA_API void (lua_copy)(lua_State *L, int fromidx, int toidx);
LUA_API int (lua_checkstack)(lua_State *L, int n);
LUA_API void (lua_xmove)(lua_State *from, lua_State *to, int n);

/* access */
LUA_API int (lua_isnumber)(lua_State *L, int idx);
LUA_API int (lua_isstring)(lua_State *L, int idx);
LUA_API int (lua_iscfunction)(lua_State *L, int idx);
LUA_API int (lua_isinteger)(lua_State *L, int idx);
LUA_API int (lua_isuserdata)(lua_State *L, int idx);
LUA_API int (lua_islist)(lua_State *L, int idx);
LUA_API int (lua_type)(lua_State *L, int idx);
LUA_API const char *(lua_typename)(lua_State *L, int tp);
LUA_API lua_Number (lua_tonumberx)(lua_State *L, int idx, int *isnum);
LUA_API lua_Integer (lua_tointegerx)(lua_State *L, int idx, int *isnum);
LUA_API int (lua_toboolean)(lua_State *L, int idx);
LUA_API const char *(lua_tolstring)(lua_State *L, int idx, size_t *len);
LUA_API size_t (lua_rawlen)(lua_State *L, int idx);
LUA_API lua_CFunction (lua_tocfunction)(lua_State *L, int idx);
LUA_API void *(lua_touserdata)(lua_State *L, int idx);
LUA_API lua_State *(lua_tothread)(lua_State *L, int idx);
LUA_API const void *(lua_topointer)(lua_State *L, int idx);

/* arithmetic and comparison */
#define LUA_OPADD 0
#define LUA_OPSUB 1
#define LUA_OPMUL 2
#define LUA_OPMOD 3
#define LUA_OPPOW 4
#define LUA_OPDIV 5
#define LUA_OPIDIV 6
#define LUA_OPBAND 7
#define LUA_OPBOR 8
#define LUA_OPBXOR 9
#define LUA_OPSHL 10
#define LUA_OPSHR 11
#define LUA_OPUNM 12
#define LUA_OPBNOT 13

LUA_API void (lua_arith)(lua_State *L, int op);

/* Operation codes for lua_compare: equality, less than, less or equal. */
#define LUA_OPEQ 0
#define LUA_OPLT 1
#define LUA_OPLE 2

LUA_API int (lua_rawequal)(lua_State *L, int idx1, int idx2);
LUA_API int (lua_compare)(lua_State *L, int idx1, int idx2, int op);

/* push */
LUA_API void (lua_pushnil)(lua_State *L);
LUA_API void (lua_pushnumber)(lua_State *L, lua_Number n);
LUA_API void (lua_pushinteger)(lua_State *L, lua_Integer n);
LUA_API const char *(lua_pushlstring)(lua_State *L, const char *s, size_t len);
LUA_API const char *(lua_pushstring)(lua_State *L, const char *s);
LUA_API const char *(lua_pushvfstring)(lua_State *L, const char *fmt, va_list argp);
LUA_API const char *(lua_pushfstring)(lua_State *L, const char *fmt, ...);
LUA_API void (lua_pushcclosure)(lua_State *L, lua_CFunction fn, int n);
LUA_API void (lua_pushboolean)(lua_State *L, int b);
LUA_API void (lua_pushlightuserdata)(lua_State *L, void *p);
LUA_API int (lua_pushthread)(lua_State *L);

/* get */
LUA_API int (lua_getglobal)(lua_State *L, const char *name);
LUA_API int (lua_gettable)(lua_State *L, int idx);
LUA_API int (lua_getfield)(lua_State *L, int idx, const char *k);
LUA_API int (lua_geti)(lua_State *L, int idx, lua_Integer n);
LUA_API int (lua_rawget)(lua_State *L, int idx);
LUA_API int (lua_rawgeti)(lua_State *L, int idx, lua_Integer n);
LUA_API int (lua_rawgetp)(lua_State *L, int idx, const void *p);
LUA_API void (lua_createtable)(lua_State *L, int narr, int nrec);
LUA_API void (lua_createlist)(lua_State *L, int n);
LUA_API int (lua_rawpresent)(lua_State *L, int idx);
LUA_API void *(lua_newuserdata)(lua_State *L, size_t sz);
LUA_API int (lua_getmetatable)(lua_State *L, int objindex);
LUA_API int (lua_getuservalue)(lua_State *L, int idx);

/* set */
LUA_API void (lua_setglobal)(lua_State *L, const char *name);
LUA_API void (lua_settable)(lua_State *L, int idx);
LUA_API void (lua_setfield)(lua_State *L, int idx, const char *k);
LUA_API void (lua_seti)(lua_State *L, int idx, lua_Integer n);
LUA_API void (lua_rawset)(lua_State *L, int idx);
LUA_API void (lua_rawseti)(lua_State *L, int idx, lua_Integer n);
LUA_API void (lua_rawsetp)(lua_State *L, int idx, const void *p);
LUA_API int (lua_rawdelete)(lua_State *L, int idx);
LUA_API int (lua_setmetatable)(lua_State *L, int objindex);
LUA_API void (lua_setuservalue)(lua_State *L, int idx);

/* load and call */
LUA_API void (lua_callk)(lua_State *L, int nargs, int nresults, lua_KContext ctx, lua_KFunction k);
#define lua_call(L, n, r) lua_callk(L, (n), (r), 0, NULL)
LUA_API int (lua_pcallk)(lua_State *L, int nargs, int nresults, int errfunc, lua_KContext ctx,
                         lua_KFunction k);
/* lua_pcallk without a continuation; f is the stack index of a message handler, or 0 for none. */
#define lua_pcall(L, n, r, f) lua_pcallk(L, (n), (r), (f), 0, NULL)
LUA_API int (lua_load)(lua_State *L, lua_Reader reader, void *dt, const char *chunkname,
                       const char *mode);
LUA_API int (lua_loaddiagnostic)(lua_State *L, lua_Reader reader, void *dt, const char *chunkname,
                                 const char *mode, DiagnosticRecord *diag);
LUA_API int (lua_dump)(lua_State *L, lua_Writer writer, void *data, int strip);

/* coroutines */
LUA_API int (lua_yieldk)(lua_State *L, int nresults, lua_KContext ctx, lua_KFunction k);
LUA_API int (lua_resume)(lua_State *L, lua_State *from, int narg);
LUA_API int (lua_status)(lua_State *L);
LUA_API int (lua_isyieldable)(lua_State *L);
#define lua_yield(L, n) lua_yieldk(L, (n), 0, NULL)

/* garbage collection */
#define LUA_GCSTOP 0
#define LUA_GCRESTART 1
#define LUA_GCCOLLECT 2
#define LUA_GCCOUNT 3
#define LUA_GCCOUNTB 4
#define LUA_GCSTEP 5
#define LUA_GCSETPAUSE 6
#define LUA_GCSETSTEPMUL 7
#define LUA_GCISRUNNING 9

LUA_API int (lua_gc)(lua_State *L, int what, int data);

/* miscellaneous */
LUA_API int (lua_error)(lua_State *L);
LUA_API int (lua_next)(lua_State *L, int idx);
LUA_API void (lua_concat)(lua_State *L, int n);
LUA_API void (lua_len)(lua_State *L, int idx);
LUA_API size_t (lua_stringtonumber)(lua_State *L, const char *s);
LUA_API lua_Alloc (lua_getallocf)(lua_State *L, void **ud);
LUA_API void (lua_setallocf)(lua_State *L, lua_Alloc f, void *ud);

/* convenience */
#define lua_getextraspace(L) ((void *)((char *)(L) - LUA_EXTRASPACE))
#define lua_tonumber(L, i) lua_tonumberx(L, (i), NULL)
#define lua_tointeger(L, i) lua_tointegerx(L, (i), NULL)
/* Setting the top to -(n) - 1 keeps everything but the top n values: lua_pop(L, 2) becomes
   lua_settop(L, -3). */
#define lua_pop(L, n) lua_settop(L, -(n) - 1)
#define lua_newtable(L) lua_createtable(L, 0, 0)
#define lua_register(L, n, f) (lua_pushcfunction(L, (f)), lua_setglobal(L, (n)))
#define lua_pushcfunction(L, f) lua_pushcclosure(L, (f), 0)
#define lua_isfunction(L, n) (lua_type(L, (n)) == LUA_TFUNCTION)
#define lua_istable(L, n) (lua_type(L, (n)) == LUA_TTABLE)
#define lua_islightuserdata(L, n) (lua_type(L, (n)) == LUA_TLIGHTUSERDATA)
#define lua_isnil(L, n) (lua_type(L, (n)) == LUA_TNIL)
#define lua_isboolean(L, n) (lua_type(L, (n)) == LUA_TBOOLEAN)
#define lua_isthread(L, n) (lua_type(L, (n)) == LUA_TTHREAD)
#define lua_isnone(L, n) (lua_type(L, (n)) == LUA_TNONE)
/* Relies on LUA_TNONE (-1) and LUA_TNIL (0) being the only type codes at or below zero. */
#define lua_isnoneornil(L, n) (lua_type(L, (n)) <= 0)
/* Pasting "" in front makes the argument join a string literal, so passing a char pointer variable
   fails to compile. */
#define lua_pushliteral(L, s) lua_pushstring(L, "" s)
/* Reads registry slot LUA_RIDX_GLOBALS and drops the type code lua_rawgeti returns. */
#define lua_pushglobaltable(L) ((void)lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS))
#define lua_tostring(L, i) lua_tolstring(L, (i), NULL)
/* Rotating by one moves the top value down to idx and shifts the values from idx upward one slot;
   with a b c, lua_insert(L, 1) leaves c a b. */
#define lua_insert(L, idx) lua_rotate(L, (idx), 1)
/* Rotating by -1 brings the value at idx to the top, where lua_pop discards it; with a b c,
   lua_remove(L, 1) leaves b c. */
#define lua_remove(L, idx) (lua_rotate(L, (idx), -1), lua_pop(L, 1))
/* Overwrites idx with the top value and then pops it; with a b c, lua_replace(L, 1) leaves c b. */
#define lua_replace(L, idx) (lua_copy(L, -1, (idx)), lua_pop(L, 1))

/* debug interface */
#define LUA_HOOKCALL 0
#define LUA_HOOKRET 1
#define LUA_HOOKLINE 2
#define LUA_HOOKCOUNT 3
#define LUA_HOOKTAILCALL 4

#define LUA_MASKCALL (1 << LUA_HOOKCALL)
#define LUA_MASKRET (1 << LUA_HOOKRET)
#define LUA_MASKLINE (1 << LUA_HOOKLINE)
#define LUA_MASKCOUNT (1 << LUA_HOOKCOUNT)

typedef struct lua_Debug lua_Debug;
typedef void (*lua_Hook)(lua_State *L, lua_Debug *ar);

LUA_API int (lua_getstack)(lua_State *L, int level, lua_Debug *ar);
LUA_API int (lua_getinfo)(lua_State *L, const char *what, lua_Debug *ar);
LUA_API const char *(lua_getlocal)(lua_State *L, const lua_Debug *ar, int n);
LUA_API const char *(lua_setlocal)(lua_State *L, const lua_Debug *ar, int n);
LUA_API const char *(lua_getupvalue)(lua_State *L, int funcindex, int n);
LUA_API const char *(lua_setupvalue)(lua_State *L, int funcindex, int n);
LUA_API void *(lua_upvalueid)(lua_State *L, int fidx, int n);
LUA_API void (lua_upvaluejoin)(lua_State *L, int fidx1, int n1, int fidx2, int n2);
LUA_API void (lua_sethook)(lua_State *L, lua_Hook func, int mask, int count);
LUA_API lua_Hook (lua_gethook)(lua_State *L);
LUA_API int (lua_gethookmask)(lua_State *L);
LUA_API int (lua_gethookcount)(lua_State *L);

struct CallInfo;

/* The letter in each field's comment names the lua_getinfo option character that fills that field. */
struct lua_Debug {
  int event;
  const char *name;           /* (n) */
  const char *namewhat;       /* (n) "global", "local", "field", "method", "upvalue", "" */
  const char *what;           /* (S) "Lua", "C", "main", "tail" */
  const char *source;         /* (S) */
  int currentline;            /* (l) */
  int linedefined;            /* (S) */
  int lastlinedefined;        /* (S) */
  unsigned char nups;         /* (u) */
  unsigned char nparams;      /* (u) */
  char isvararg;              /* (u) */
  char istailcall;            /* (t) */
  /* Fixed at LUA_IDSIZE (60) bytes, so a printable source name is kept within that size inside the
     record itself. */
  char short_src[LUA_IDSIZE]; /* (S) */
  /* private part */
  struct CallInfo *i_ci;
};

#endif
