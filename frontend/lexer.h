// Lexer: Portuguese reserved words, UTF-8 names, template literals, byte spans.
#pragma once

#include "core/object.h"
#include "core/zio.h"

constexpr int FIRST_RESERVED = 257;

// The token list, X(name, text), in code order from FIRST_RESERVED: the
// reserved words, then the symbols of more than one byte, then the token
// classes (their text is how messages name them). The enum, the texts and the
// reserved-word table all come from here. The order is fixed: reserved-word
// marks in strings and the lexeme service depend on it.
#define QL_RESERVED_WORDS(X) \
  X(AND, "e")                 \
  X(BREAK, "pare")            \
  X(DO, "início")             \
  X(ELSE, "senão")            \
  X(ELSEIF, "senãose")        \
  X(END, "fim")               \
  X(FALSE, "falso")           \
  X(FOR, "para")              \
  X(FUNCTION, "função")       \
  X(GOTO, "vápara")           \
  X(IF, "se")                 \
  X(IN, "em")                 \
  X(LOCAL, "local")           \
  X(NIL, "nulo")              \
  X(NOT, "não")               \
  X(OR, "ou")                 \
  X(REPEAT, "repita")         \
  X(RETURN, "retorne")        \
  X(THEN, "então")            \
  X(TRUE, "verdadeiro")       \
  X(UNTIL, "até")             \
  X(WHILE, "enquanto")
#define QL_OTHER_TOKENS(X)     \
  X(IDIV, "//")                \
  X(CONCAT, "..")              \
  X(DOTS, "...")               \
  X(EQ, "==")                  \
  X(GE, ">=")                  \
  X(LE, "<=")                  \
  X(NE, "~=")                  \
  X(SHL, "<<")                 \
  X(SHR, ">>")                 \
  X(DBCOLON, "::")             \
  X(EOS, "<fim do arquivo>")   \
  X(FLT, "<número>")           \
  X(INT, "<inteiro>")          \
  X(NAME, "<nome>")            \
  X(STRING, "<colar>")
#define QL_TOKENS(X) QL_RESERVED_WORDS(X) QL_OTHER_TOKENS(X)

// Token codes above the single-byte ones.
enum RESERVED {
  TK_BEFORE_FIRST_ = FIRST_RESERVED - 1,
#define QL_TOKEN_ENUM(name, text) TK_##name,
  QL_TOKENS(QL_TOKEN_ENUM)
#undef QL_TOKEN_ENUM
};

#define QL_TOKEN_COUNT(name, text) +1
constexpr int NUM_RESERVED = 0 QL_RESERVED_WORDS(QL_TOKEN_COUNT);    // 22
constexpr int NUM_TOKEN_TEXTS = 0 QL_TOKENS(QL_TOKEN_COUNT);         // 37
#undef QL_TOKEN_COUNT
constexpr int LAST_RESERVED = FIRST_RESERVED + NUM_RESERVED - 1;     // TK_WHILE
static_assert(TK_STRING == FIRST_RESERVED + NUM_TOKEN_TEXTS - 1);

// The token texts, in code order.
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
