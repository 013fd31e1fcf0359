// Lexer: Portuguese reserved words, UTF-8 names, template literals, byte spans.
#pragma once

#include "core/object.h"
#include "core/zio.h"

constexpr int FIRST_RESERVED = 257;

// Token codes above the single-byte ones; the order is fixed (reserved-word
// marks in strings and the lexeme service depend on it).
enum RESERVED {
  TK_AND = FIRST_RESERVED,  // "e"
  TK_BREAK,                 // "pare"
  TK_DO,                    // "início"
  TK_ELSE,                  // "senão"
  TK_ELSEIF,                // "senãose"
  TK_END,                   // "fim"
  TK_FALSE,                 // "falso"
  TK_FOR,                   // "para"
  TK_FUNCTION,              // "função"
  TK_GOTO,                  // "vápara"
  TK_IF,                    // "se"
  TK_IN,                    // "em"
  TK_LOCAL,                 // "local"
  TK_NIL,                   // "nulo"
  TK_NOT,                   // "não"
  TK_OR,                    // "ou"
  TK_REPEAT,                // "repita"
  TK_RETURN,                // "retorne"
  TK_THEN,                  // "então"
  TK_TRUE,                  // "verdadeiro"
  TK_UNTIL,                 // "até"
  TK_WHILE,                 // "enquanto"
  TK_IDIV,                  // "//"
  TK_CONCAT,                // ".."
  TK_DOTS,                  // "..."
  TK_EQ,                    // "=="
  TK_GE,                    // ">="
  TK_LE,                    // "<="
  TK_NE,                    // "~="
  TK_SHL,                   // "<<"
  TK_SHR,                   // ">>"
  TK_DBCOLON,               // "::"
  TK_EOS,                   // "<fim do arquivo>"
  TK_FLT,                   // "<número>"
  TK_INT,                   // "<inteiro>"
  TK_NAME,                  // "<nome>"
  TK_STRING                 // "<colar>"
};

constexpr int NUM_RESERVED = TK_WHILE - FIRST_RESERVED + 1;  // 22
constexpr int NUM_TOKEN_TEXTS = TK_STRING - FIRST_RESERVED + 1;  // 37

// The 37 token texts, in code order.
extern const char* const luaX_tokens[NUM_TOKEN_TEXTS];

union SemInfo {
  lua_Number r;
  lua_Integer i;
  StringObject* ts;
};

struct Token {
  int token;
  SemInfo seminfo;
  uint64_t start;  // offset of the first byte
  uint64_t end;    // offset just after the last byte
};

struct FuncState;  // frontend/parser.h
struct Dyndata;    // frontend/parser.h

struct LexState {
  int current;        // byte under the cursor, or EOZ
  int linenumber;     // line of the current byte
  int lastline;       // line of the last token consumed
  uint64_t offset;    // 0-based position of the current byte
  uint64_t tokstart;  // offset where the token being scanned began
  int scanning;       // 1 while scanning for luaX_next / luaX_lookahead
  Token t;            // current token
  Token lookahead;    // look-ahead token (TK_EOS: none)
  FuncState* fs;
  lua_State* L;
  ZIO* z;
  Mbuffer* buff;
  Table* h;           // anchor table: keeps the lexer's strings alive
  Dyndata* dyd;
  StringObject* source;
  StringObject* envn;  // "_AMBIENTE"
  int tplpending;      // 1 between the two tokens of a template literal
  StringObject* tplstring;
  uint64_t tplstart;
};

void luaX_init(lua_State* L);
void luaX_setinput(lua_State* L, LexState* ls, ZIO* z, StringObject* source, int firstchar);
StringObject* luaX_newstring(LexState* ls, const char* str, size_t l);
void luaX_next(LexState* ls);
int luaX_lookahead(LexState* ls);
[[noreturn]] void luaX_syntaxerror(LexState* ls, const char* s);
const char* luaX_token2str(LexState* ls, int token);
