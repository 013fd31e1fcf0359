/* Um programa C que embute o núcleo Quelorá: abre as bibliotecas padrão,
 * registra uma função nativa, executa um roteiro e trata os erros dele.
 *
 *   uso: hospede roteiro.ká [argumentos...]
 *
 * Sai com 0 quando o roteiro termina sem erro e com 1 quando falha. */
#include <stdio.h>
#include <stdlib.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

/* saudacao(nome [, vezes]): devolve "Olá, <nome>!" repetido `vezes` vezes,
 * separado por espaços. Mostra como ler argumentos e falhar com a mensagem
 * padrão da biblioteca auxiliar. */
static int saudacao(lua_State *L) {
  const char *nome = luaL_checkstring(L, 1);
  lua_Integer vezes = luaL_optinteger(L, 2, 1);
  luaL_Buffer b;
  lua_Integer i;
  luaL_argcheck(L, vezes >= 1 && vezes <= 100, 2, "fora do intervalo 1..100");
  luaL_buffinit(L, &b);
  for (i = 0; i < vezes; i++) {
    if (i > 0) luaL_addchar(&b, ' ');
    luaL_addstring(&b, "Olá, ");
    luaL_addstring(&b, nome);
    luaL_addchar(&b, '!');
  }
  luaL_pushresult(&b);
  return 1;
}

/* Acrescenta o rastro de pilha à mensagem de erro, como faz o interpretador. */
static int com_rastro(lua_State *L) {
  const char *msg = lua_tostring(L, 1);
  if (msg == NULL) msg = luaL_tolstring(L, 1, NULL);
  luaL_traceback(L, L, msg, 1);
  return 1;
}

int main(int argc, char **argv) {
  lua_State *L;
  int i, status;
  if (argc < 2) {
    fprintf(stderr, "uso: %s roteiro.ká [argumentos...]\n", argv[0]);
    return 1;
  }
  L = luaL_newstate();
  if (L == NULL) {
    fprintf(stderr, "%s: memória insuficiente\n", argv[0]);
    return 1;
  }
  luaL_openlibs(L);
  lua_register(L, "saudacao", saudacao);

  /* Os argumentos depois do roteiro ficam na global `arg`, a partir de 1. */
  lua_createtable(L, argc - 2, 0);
  for (i = 2; i < argc; i++) {
    lua_pushstring(L, argv[i]);
    lua_rawseti(L, -2, i - 1);
  }
  lua_setglobal(L, "arg");

  lua_pushcfunction(L, com_rastro);
  status = luaL_loadfile(L, argv[1]);
  if (status == LUA_OK) status = lua_pcall(L, 0, 0, 1);
  if (status != LUA_OK) {
    fprintf(stderr, "%s: %s\n", argv[0], lua_tostring(L, -1));
    lua_close(L);
    return 1;
  }
  lua_close(L);
  return 0;
}
