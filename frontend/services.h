// Source-analysis services for tools (editors, checkers, highlighters): a
// syntax diagnosis and a lexeme list, both locating things by byte spans.
// They are native functions of the debug library (depure.analise and
// depure.lexemas); they live with the front end because the lexeme list
// drives the lexer by itself.
#pragma once

#include "api/lua.h"

// depure.analise(fonte [, nome]): true, or false and an error record
// {mensagem, código = "sintaxe", início, fim}.
int luaX_analise(lua_State* L);

// depure.lexemas(fonte [, nome [, limite]]): the list of lexeme records, or
// the list as far as it got and an error record {mensagem, código, início, fim}
// with código "lexico" or "limite-lexemas".
int luaX_lexemas(lua_State* L);

// Largest source depure.lexemas accepts, and the bounds of its item limit.
constexpr size_t LEXEMAS_MAXSOURCE = size_t{16} << 20;
constexpr lua_Integer LEXEMAS_MAXLIMIT = 1000000;
constexpr lua_Integer LEXEMAS_DEFLIMIT = 100000;
