/* Embedding check: a C99 program that uses only the installed headers and the
 * shared core library, as a host application would. Exits 0 on success; every
 * failed check prints its line and the process exits 1. */
#include <stdio.h>
#include <string.h>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "qlinput.h"

static int failures = 0;

/* A failed check is printed and counted but does not stop the run, so one run reports every
   failure; main turns a nonzero count into exit status 1. */
#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "embed.c:%d: falhou: %s\n", __LINE__, #cond);    \
      failures++;                                                      \
    }                                                                  \
  } while (0)

static const char *reader_text;

/* Reader for the diagnostic loads: the first call hands over all of reader_text, later calls
   return NULL to end the chunk, so the int behind ud must be reset to 0 before each load. */
static const char *one_piece(lua_State *L, void *ud, size_t *size) {
  int *done = (int *)ud;
  (void)L;
  if (*done) return NULL;
  *done = 1;
  *size = strlen(reader_text);
  return reader_text;
}

/* A native function the script calls: doubles its integer argument. */
static int dobro(lua_State *L) {
  lua_Integer n = luaL_checkinteger(L, 1);
  lua_pushinteger(L, 2 * n);
  return 1;
}

static void run_chunk(lua_State *L) {
  int status;
  /* dobro(20) gives 40, plus 2 is 42; the two results land at -2 (the number) and -1 ("pronto"). */
  CHECK(luaL_loadstring(L, "local x = dobro(20) + 2\nretorne x, 'pronto'") == LUA_OK);
  status = lua_pcall(L, 0, 2, 0);
  CHECK(status == LUA_OK);
  if (status == LUA_OK) {
    CHECK(lua_isinteger(L, -2) && lua_tointeger(L, -2) == 42);
    CHECK(strcmp(lua_tostring(L, -1), "pronto") == 0);
  } else {
    fprintf(stderr, "erro: %s\n", lua_tostring(L, -1));
  }
  /* Each check group empties the stack, so main can expect a top of 0 at the end. */
  lua_settop(L, 0);
}

static void lists_and_presence(lua_State *L) {
  lua_createlist(L, 4);
  CHECK(lua_islist(L, -1));
  CHECK(lua_type(L, -1) == LUA_TTABLE);
  CHECK(lua_rawlen(L, -1) == 0);
  lua_pushstring(L, "a");
  lua_rawseti(L, -2, 1);
  lua_pushstring(L, "b");
  lua_rawseti(L, -2, 2);
  CHECK(lua_rawlen(L, -1) == 2);
  lua_pushinteger(L, 1);
  /* Deleting index 1 of a two-element list is expected to shift "b" down to index 1 and drop the
     length to 1. */
  CHECK(lua_rawdelete(L, -2) == 1);
  CHECK(lua_rawlen(L, -1) == 1);
  CHECK(lua_rawgeti(L, -1, 1) == LUA_TSTRING && strcmp(lua_tostring(L, -1), "b") == 0);
  lua_pop(L, 2);

  /* A field assigned nil is still expected to be present until lua_rawdelete removes it. */
  lua_newtable(L);
  lua_pushnil(L);
  lua_setfield(L, -2, "vazio");
  lua_pushstring(L, "vazio");
  CHECK(lua_rawpresent(L, -2) == 1);
  lua_pushstring(L, "outro");
  CHECK(lua_rawpresent(L, -2) == 0);
  lua_pushstring(L, "vazio");
  CHECK(lua_rawdelete(L, -2) == 1);
  lua_pushstring(L, "vazio");
  CHECK(lua_rawpresent(L, -2) == 0);
  lua_settop(L, 0);
}

static void diagnostic_span(lua_State *L) {
  DiagnosticRecord d;
  int done = 0;
  const char *msg;
  /* Filling the record with 0x5A bytes shows that the loader writes every field checked below, on
     failure and on success. */
  memset(&d, 0x5A, sizeof d);
  reader_text = "x = = 1";
  CHECK(lua_loaddiagnostic(L, one_piece, &done, "=t", "t", &d) == LUA_ERRSYNTAX);
  msg = lua_tostring(L, -1);
  CHECK(msg != NULL && strncmp(msg, "t:1:", 4) == 0);
  CHECK(d.has_position == 1);
  /* In "x = = 1" the second '=' sits at byte offset 4, so the reported span is 4 to 5. */
  CHECK(d.start == 4 && d.end == 5);
  lua_settop(L, 0);

  /* success clears the record */
  memset(&d, 0x5A, sizeof d);
  /* Without this reset the reader would return NULL at once and the chunk would be empty. */
  done = 0;
  reader_text = "retorne 1";
  CHECK(lua_loaddiagnostic(L, one_piece, &done, "=t", NULL, &d) == LUA_OK);
  CHECK(d.has_position == 0 && d.start == 0 && d.end == 0);
  lua_settop(L, 0);
}

static void status_codes(lua_State *L) {
  CHECK(luaL_loadstring(L, "erro('falha')") == LUA_OK);
  CHECK(lua_pcall(L, 0, 0, 0) == LUA_ERRRUN);
  lua_settop(L, 0);
  CHECK(luaL_loadstring(L, "retorne retorne") == LUA_ERRSYNTAX);
  lua_settop(L, 0);
  CHECK(luaL_loadfilex(L, "/nao/existe/arquivo.ka", NULL) == LUA_ERRFILE);
  lua_settop(L, 0);
  /* Mode "b" accepts only binary chunks, so loading this source text must fail. */
  CHECK(luaL_loadbufferx(L, "retorne 1", 9, "=b", "b") == LUA_ERRSYNTAX);
  lua_settop(L, 0);
}

int main(void) {
  lua_State *L = luaL_newstate();
  CHECK(L != NULL);
  if (L == NULL) return 1;
  CHECK(lua_version(NULL) == lua_version(L) && *lua_version(L) == 503);
  luaL_checkversion(L);
  luaL_openlibs(L);
  lua_register(L, "dobro", dobro);
  CHECK(strncmp(lua_ident, "$LuaVersion: ", 13) == 0);
  CHECK(ql_input_is_console(NULL) == 0);

  run_chunk(L);
  lists_and_presence(L);
  diagnostic_span(L);
  status_codes(L);
  CHECK(lua_gettop(L) == 0);

  lua_close(L);
  if (failures == 0) puts("embed: ok");
  return failures == 0 ? 0 : 1;
}
