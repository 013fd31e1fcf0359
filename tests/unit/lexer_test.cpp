// Lexer: token codes, values and byte spans, every lexical message, the
// diagnostic record, template literals, and a bounded fuzz run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/do.h"
#include "core/strings.h"
#include "frontend/lexer.h"

#include "tests/unit/support.h"

namespace {

// One token as the lexer left it: its code, the byte span [start, end) of ls.t, and the line
// counter. Only one of text, i or r is filled, chosen by the token kind in lexjob.
struct Tok {
  int token;
  uint64_t start, end;
  std::string text;  // names and strings
  lua_Integer i = 0;
  lua_Number r = 0;
  int line;          // line counter after the token
};

// Outcome of one run. status is the lua_pcall or load result, msg is set only when that status is
// not LUA_OK, and diag is filled by the lexer or by lua_loaddiagnostic, so a clean run leaves it
// zeroed.
struct Lexed {
  int status = LUA_OK;
  std::string msg;
  DiagnosticRecord diag{};
  std::vector<Tok> toks;  // without the final end of stream
};

// Everything one run needs: the reader callback and lexjob both reach it through a pointer, so pos
// must start at 0 and out must point at a live Lexed before the run.
struct Job {
  std::string src;
  size_t piece;  // reader block size (0: whole source at once)
  size_t pos;
  Lexed* out;
  int startline = 1;  // line counter to start from
};

// Reader callback that hands out the source in blocks of at most piece bytes and advances pos past
// each one. Example: a 5-byte source with piece 2 yields blocks of 2, 2 and 1 bytes, then nullptr
// with *size 0.
const char* readpiece(lua_State*, void* ud, size_t* size) {
  Job* j = static_cast<Job*>(ud);
  size_t left = j->src.size() - j->pos;
  size_t n = j->piece == 0 ? left : std::min(left, j->piece);
  *size = n;
  const char* p = j->src.data() + j->pos;
  j->pos += n;
  // A zero-length block reports the end of the source; an empty source does this on the first
  // call.
  return n ? p : nullptr;
}

// Runs the lexer alone over job->src, as the lexeme service does.
int lexjob(lua_State* L) {
  // Job arrives as the light userdata that run pushed as the only argument.
  Job* job = static_cast<Job*>(lua_touserdata(L, 1));
  // The chunk name string and the anchor table stay on this function's stack until it returns, so
  // the collector can reach them while the lexer uses them.
  lua_pushstring(L, "=teste");
  StringObject* source = tsvalue(L->top - 1);
  lua_newtable(L);
  Table* anchor = hvalue(L->top - 1);
  ZIO z;
  luaZ_init(L, &z, readpiece, job);
  // The record lives in the caller's Lexed, so a span written before an error unwinds lua_pcall is
  // still there when run reads it.
  z.diag = &job->out->diag;
  Mbuffer buff;
  luaZ_initbuffer(L, &buff);
  struct Release {  // the buffer is freed on an error too
    lua_State* L;
    Mbuffer* b;
    ~Release() { luaZ_freebuffer(L, b); }
  } release{L, &buff};
  // Zero-initialised, then given only the anchor table for strings and the token buffer;
  // luaX_setinput receives the first byte already read by zgetc.
  LexState ls{};
  ls.h = anchor;
  ls.buff = &buff;
  luaX_setinput(L, &ls, &z, source, zgetc(&z));
  // Assigned after luaX_setinput, so the job's start value is what the first token sees;
  // TooManyLines depends on this.
  ls.linenumber = ls.lastline = job->startline;
  // Each luaX_next reads one token; a lexical error leaves the loop through the error, so toks
  // keeps only the tokens read before it.
  for (;;) {
    luaX_next(&ls);
    if (ls.t.token == TK_EOS) break;
    Tok t{ls.t.token, ls.t.start, ls.t.end, {}, 0, 0, ls.linenumber};
    // Names and strings copy their text by length, so embedded zero bytes are kept; numbers keep
    // their value, and every other token keeps the defaults.
    if (t.token == TK_NAME || t.token == TK_STRING)
      t.text.assign(getstr(ls.t.seminfo.ts), tsslen(ls.t.seminfo.ts));
    else if (t.token == TK_INT)
      t.i = ls.t.seminfo.i;
    else if (t.token == TK_FLT)
      t.r = ls.t.seminfo.r;
    job->out->toks.push_back(t);
  }
  // Checked on every successful run: the end-of-stream token has an empty span at the source
  // length.
  EXPECT_EQ(ls.t.start, job->src.size());  // end of stream sits at the end
  EXPECT_EQ(ls.t.end, job->src.size());
  return 0;
}

// lex and run drive the lexer alone through lexjob, while load goes through the public loader, so
// the two paths can be compared on the same sources.
class Lexer : public qltest::BareStateTest {
 protected:
  // piece 0 hands the whole source over in one block; a small piece makes tokens cross block
  // boundaries.
  Lexed lex(const std::string& src, size_t piece = 0) {
    Job job{src, piece, 0, nullptr};
    return run(job);
  }

  // Calling lexjob under lua_pcall turns a lexical error into a status and a message. The message
  // is popped, so repeated runs in one test leave the stack as they found it.
  Lexed run(Job& job) {
    Lexed out;
    job.out = &out;
    lua_pushcfunction(L, lexjob);
    lua_pushlightuserdata(L, &job);
    out.status = lua_pcall(L, 1, 0, 0);
    if (out.status != LUA_OK) {
      size_t n = 0;
      const char* m = lua_tolstring(L, -1, &n);
      if (m) out.msg.assign(m, n);
      lua_pop(L, 1);
    }
    return out;
  }

  // The loader leaves one value, the chunk or the error message, so it is popped whatever the
  // status.
  Lexed load(const std::string& src) {
    Lexed out;
    Job job{src, 0, 0, &out};
    out.status = lua_loaddiagnostic(L, readpiece, &job, "=teste", "t", &out.diag);
    if (out.status != LUA_OK) {
      size_t n = 0;
      const char* m = lua_tolstring(L, -1, &n);
      if (m) out.msg.assign(m, n);
    }
    lua_pop(L, 1);
    return out;
  }
};

}  // namespace

// luaX_tokens is indexed by token code minus FIRST_RESERVED. token2str quotes single characters
// and reserved or symbol tokens, but not the placeholders in angle brackets.
TEST_F(Lexer, TokenTexts) {
  EXPECT_STREQ(luaX_tokens[0], "e");
  EXPECT_STREQ(luaX_tokens[TK_DO - FIRST_RESERVED], "in\xC3\xAD" "cio");
  EXPECT_STREQ(luaX_tokens[TK_WHILE - FIRST_RESERVED], "enquanto");
  EXPECT_STREQ(luaX_tokens[TK_DBCOLON - FIRST_RESERVED], "::");
  EXPECT_STREQ(luaX_tokens[TK_STRING - FIRST_RESERVED], "<colar>");
  LexState ls{};
  ls.L = L;
  EXPECT_STREQ(luaX_token2str(&ls, '+'), "'+'");
  EXPECT_STREQ(luaX_token2str(&ls, TK_AND), "'e'");
  EXPECT_STREQ(luaX_token2str(&ls, TK_CONCAT), "'..'");
  EXPECT_STREQ(luaX_token2str(&ls, TK_EOS), "<fim do arquivo>");
  EXPECT_STREQ(luaX_token2str(&ls, TK_NAME), "<nome>");
  // Clears whatever the token2str calls above left on the stack.
  lua_settop(L, 0);
}

// The reserved words joined by spaces must lex to the codes FIRST_RESERVED + i in table order,
// which ties the table's order to the token codes.
TEST_F(Lexer, ReservedWordsAndNearMisses) {
  std::string src;
  for (int i = 0; i < NUM_RESERVED; i++) src += std::string(luaX_tokens[i]) + " ";
  Lexed r = lex(src);
  ASSERT_EQ(r.status, LUA_OK) << r.msg;
  ASSERT_EQ(r.toks.size(), static_cast<size_t>(NUM_RESERVED));
  for (int i = 0; i < NUM_RESERVED; i++) EXPECT_EQ(r.toks[i].token, FIRST_RESERVED + i) << luaX_tokens[i];

  // Any byte difference makes an ordinary name; bytes >= 128 need not be UTF-8.
  const char* names[] = {"inicio", "In\xC3\xAD" "cio", "funcao", "Se", "fimm", "_AMBIENTE",
                         "a\xFF\xFE" "b", "\xC3\xA7" "1_", "senaose"};
  // Each near miss must come back as a single TK_NAME whose text and end match the whole input.
  for (const char* n : names) {
    Lexed m = lex(n);
    ASSERT_EQ(m.status, LUA_OK) << n;
    ASSERT_EQ(m.toks.size(), 1u) << n;
    EXPECT_EQ(m.toks[0].token, TK_NAME) << n;
    EXPECT_EQ(m.toks[0].text, n);
    EXPECT_EQ(m.toks[0].end, std::strlen(n));
  }
}

// Spans are byte offsets, start inclusive and end exclusive, counted in bytes rather than
// characters. A template literal gives two tokens, a name and a string, that share the template's
// whole span.
TEST_F(Lexer, SpansOfRepresentativeTokens) {
  struct Expect {
    int token;
    uint64_t start, end;
    std::string text;
  };
  struct Case {
    std::string src;
    std::vector<Expect> toks;
  };
  const Case cases[] = {
      {"x = 10", {{TK_NAME, 0, 1, "x"}, {'=', 2, 3, ""}, {TK_INT, 4, 6, ""}}},
      {"a\xC3\xA7\xC3\xA3o = 'ol\xC3\xA1'",
       {{TK_NAME, 0, 6, "a\xC3\xA7\xC3\xA3o"}, {'=', 7, 8, ""}, {TK_STRING, 9, 15, "ol\xC3\xA1"}}},
      {"in\xC3\xAD" "cio inicio",
       {{TK_DO, 0, 7, ""}, {TK_NAME, 8, 14, "inicio"}}},
      {"  \"a\\tb\" [[x]] [==[ ]] \n]==]",
       {{TK_STRING, 2, 8, "a\tb"}, {TK_STRING, 9, 14, "x"}, {TK_STRING, 15, 28, " ]] \n"}}},
      {"-- nada\nx --[[ longo\n ]] y --[==[ ]] ]==] z --[= curto\nw",
       {{TK_NAME, 8, 9, "x"}, {TK_NAME, 25, 26, "y"}, {TK_NAME, 42, 43, "z"}, {TK_NAME, 55, 56, "w"}}},
      {"// .. ... == >= <= ~= << >> :: < > / ~ : = . [",
       {{TK_IDIV, 0, 2, ""}, {TK_CONCAT, 3, 5, ""}, {TK_DOTS, 6, 9, ""}, {TK_EQ, 10, 12, ""},
        {TK_GE, 13, 15, ""}, {TK_LE, 16, 18, ""}, {TK_NE, 19, 21, ""}, {TK_SHL, 22, 24, ""},
        {TK_SHR, 25, 27, ""}, {TK_DBCOLON, 28, 30, ""}, {'<', 31, 32, ""}, {'>', 33, 34, ""},
        {'/', 35, 36, ""}, {'~', 37, 38, ""}, {':', 39, 40, ""}, {'=', 41, 42, ""},
        {'.', 43, 44, ""}, {'[', 45, 46, ""}}},
      {"@$!?\\\x01#", {{'@', 0, 1, ""}, {'$', 1, 2, ""}, {'!', 2, 3, ""}, {'?', 3, 4, ""},
                      {'\\', 4, 5, ""}, {1, 5, 6, ""}, {'#', 6, 7, ""}}},
      {"`a\nb`(", {{TK_NAME, 0, 5, "__gabarito"}, {TK_STRING, 0, 5, "a\nb"}, {'(', 5, 6, ""}}},
      {"f ``", {{TK_NAME, 0, 1, "f"}, {TK_NAME, 2, 4, "__gabarito"}, {TK_STRING, 2, 4, ""}}},
  };
  // The token counts must match before tokens are compared one by one.
  for (const Case& c : cases) {
    Lexed r = lex(c.src);
    ASSERT_EQ(r.status, LUA_OK) << c.src << ": " << r.msg;
    ASSERT_EQ(r.toks.size(), c.toks.size()) << c.src;
    for (size_t i = 0; i < c.toks.size(); i++) {
      EXPECT_EQ(r.toks[i].token, c.toks[i].token) << c.src << " #" << i;
      EXPECT_EQ(r.toks[i].start, c.toks[i].start) << c.src << " #" << i;
      EXPECT_EQ(r.toks[i].end, c.toks[i].end) << c.src << " #" << i;
      EXPECT_EQ(r.toks[i].text, c.toks[i].text) << c.src << " #" << i;
    }
  }
}

// Each numeral must be one token that ends at the source length. Integer values are compared after
// conversion to double, like the expected values.
TEST_F(Lexer, Numerals) {
  struct Case {
    const char* src;
    int token;
    double value;
  };
  const Case cases[] = {
      {"10", TK_INT, 10},        {"0x10", TK_INT, 16},    {"0XfF", TK_INT, 255},
      {"1e2", TK_FLT, 100},      {"1E+2", TK_FLT, 100},   {"2e-1", TK_FLT, 0.2},
      {".5", TK_FLT, 0.5},       {"3.", TK_FLT, 3},       {"3.0", TK_FLT, 3},
      {"0xA.8p1", TK_FLT, 21},   {"0x.1P4", TK_FLT, 1},   {"9007199254740993", TK_INT, 9007199254740993.0},
  };
  for (const Case& c : cases) {
    Lexed r = lex(c.src);
    ASSERT_EQ(r.status, LUA_OK) << c.src << ": " << r.msg;
    ASSERT_EQ(r.toks.size(), 1u) << c.src;
    EXPECT_EQ(r.toks[0].token, c.token) << c.src;
    EXPECT_EQ(r.toks[0].end, std::strlen(c.src)) << c.src;
    if (c.token == TK_INT)
      EXPECT_EQ(static_cast<double>(r.toks[0].i), c.value) << c.src;
    else
      EXPECT_DOUBLE_EQ(r.toks[0].r, c.value) << c.src;
  }
  // A numeral stops at the first byte that cannot continue it.
  Lexed r = lex("3xyz 1-2");
  ASSERT_EQ(r.status, LUA_OK) << r.msg;
  ASSERT_EQ(r.toks.size(), 5u);
  EXPECT_EQ(r.toks[0].i, 3);
  EXPECT_EQ(r.toks[1].text, "xyz");
  EXPECT_EQ(r.toks[3].token, '-');
}

// Each case's last token must be a string that ends at the source length, so the closing delimiter
// is part of the span. Example: in "\0669" the decimal escape takes three digits, 066, and the 9
// stays a plain character.
TEST_F(Lexer, StringEscapes) {
  struct Case {
    std::string src, value;
  };
  const Case cases[] = {
      {"'\\a\\b\\f\\n\\r\\t\\v'", "\a\b\f\n\r\t\v"},
      {"\"\\\\\\\"\\'\"", "\\\"'"},
      {"'\\x41\\x6a\\65\\0669\\0'", std::string("Aj" "A" "B9") + std::string(1, '\0')},
      {"'\\u{48}\\u{20AC}\\u{10FFFF}\\u{0000041}'", "H\xE2\x82\xAC\xF4\x8F\xBF\xBF" "A"},
      {"'\\u{D800}'", "\xED\xA0\x80"},  // surrogates are stored, not refused
      {"'a\\z  \n\t  b'", "ab"},
      {"'a\\\nb'", "a\nb"},
      {"'a\\\r\nb'", "a\nb"},
      {"'\\255'", "\xFF"},
      {"'[[x]]'", "[[x]]"},
      {"[==[\nabc\r\n]]=]]==]", "abc\n]]=]"},
      {"[[\r\nx]]", "x"},
      // Template literals: escapes as in strings, escaped markers stay escaped.
      {"`\\n\\\xC2\xAE" "x`", "\n\\\xC2\xAE" "x"},
      {"`\\\xE2\x93\x87y`", "\\\xE2\x93\x87y"},
      {"`\\\xC2\xA9`", "\\\xC2\xA9"},        // backslash + © stays, no error
      {"`\\\xE2\x93\x88`", "\\\xE2\x93\x88"},  // partial marker stays too
      {"`\xC2\xAEnome '\"`", "\xC2\xAEnome '\""},
  };
  // back() is used because a template case yields a name before its string.
  for (const Case& c : cases) {
    Lexed r = lex(c.src);
    ASSERT_EQ(r.status, LUA_OK) << c.src << ": " << r.msg;
    ASSERT_FALSE(r.toks.empty()) << c.src;
    EXPECT_EQ(r.toks.back().token, TK_STRING) << c.src;
    EXPECT_EQ(r.toks.back().text, c.value) << c.src;
    EXPECT_EQ(r.toks.back().end, c.src.size()) << c.src;
  }
}

TEST_F(Lexer, LineBreaks) {
  Lexed r = lex("a\r\nb\n\rc\r\rd\ne");
  ASSERT_EQ(r.status, LUA_OK) << r.msg;
  ASSERT_EQ(r.toks.size(), 5u);
  const int lines[] = {1, 2, 3, 5, 6};
  for (int i = 0; i < 5; i++) EXPECT_EQ(r.toks[i].line, lines[i]) << i;

  // Line breaks inside long strings, template literals and \z count too.
  r = lex("[[a\nb]] `\r\n` '\\z\n\n' x");
  ASSERT_EQ(r.status, LUA_OK) << r.msg;
  ASSERT_EQ(r.toks.size(), 5u);
  EXPECT_EQ(r.toks[2].text, "\n");  // CR LF inside a template is one LF
  EXPECT_EQ(r.toks.back().line, 5);
}

// Each message is the chunk name, the line, the text and the buffered bytes near the failure. The
// record's span runs from the token's start to where reading stopped; for "x = 'abc\nd'" that is 4
// to 8, before the newline.
TEST_F(Lexer, EveryLexicalMessage) {
  struct Case {
    std::string src, msg;
    uint64_t start, end;  // span recorded in the diagnostic record
  };
  const Case cases[] = {
      {"x = 3abc", "teste:1: n\xC3\xBAmero malformado pr\xC3\xB3ximo '3abc'", 4, 8},
      {"x = 1..2", "teste:1: n\xC3\xBAmero malformado pr\xC3\xB3ximo '1..2'", 4, 8},
      {"x = 0x", "teste:1: n\xC3\xBAmero malformado pr\xC3\xB3ximo '0x'", 4, 6},
      {"\nx = [==[abc\n",
       "teste:3: colar longo n\xC3\xA3o finalizado (iniciado na linha 2) pr\xC3\xB3ximo <fim do arquivo>",
       5, 13},
      {"--[[ a\nb", "teste:2: coment\xC3\xA1rio longo n\xC3\xA3o finalizado (iniciado na linha 1) "
                    "pr\xC3\xB3ximo <fim do arquivo>", 0, 8},
      {"x = 'abc", "teste:1: colar n\xC3\xA3o finalizado pr\xC3\xB3ximo <fim do arquivo>", 4, 8},
      {"x = 'abc\\", "teste:1: colar n\xC3\xA3o finalizado pr\xC3\xB3ximo <fim do arquivo>", 4, 9},
      {"x = `abc\n", "teste:2: colar n\xC3\xA3o finalizado pr\xC3\xB3ximo <fim do arquivo>", 4, 9},
      {"x = 'abc\nd'", "teste:1: colar n\xC3\xA3o finalizado pr\xC3\xB3ximo ''abc'", 4, 8},
      {"'\\xg'", "teste:1: digito hexadecimal esperado pr\xC3\xB3ximo ''\\xg'", 0, 4},
      {"'\\x5'", "teste:1: digito hexadecimal esperado pr\xC3\xB3ximo ''\\x5''", 0, 5},
      {"'\\u{}'", "teste:1: digito hexadecimal esperado pr\xC3\xB3ximo ''\\u{}'", 0, 5},
      {"'\\u41'", "teste:1: faltando '{' pr\xC3\xB3ximo ''\\u4'", 0, 4},
      {"'\\u{110000}'", "teste:1: valor UTF-8 muito largo pr\xC3\xB3ximo ''\\u{110000'", 0, 10},
      {"'\\u{41'", "teste:1: faltando '}' pr\xC3\xB3ximo ''\\u{41''", 0, 7},
      {"'\\256'", "teste:1: escape decimal muito largo pr\xC3\xB3ximo ''\\256''", 0, 6},
      {"'\\q'", "teste:1: sequ\xC3\xAAncia de escape inv\xC3\xA1lida pr\xC3\xB3ximo ''\\q'", 0, 3},
      {"'\\\xC2\xA9'", "teste:1: sequ\xC3\xAAncia de escape inv\xC3\xA1lida pr\xC3\xB3ximo ''\\\xC2'", 0, 3},
      {"`\\q`", "teste:1: sequ\xC3\xAAncia de escape inv\xC3\xA1lida pr\xC3\xB3ximo '`\\q'", 0, 3},
      {"x = [=x", "teste:1: delimitador de colar longo inv\xC3\xA1lido pr\xC3\xB3ximo '[='", 4, 6},
  };
  for (const Case& c : cases) {
    Lexed r = lex(c.src);
    EXPECT_EQ(r.status, LUA_ERRSYNTAX) << c.src;
    EXPECT_EQ(r.msg, c.msg) << c.src;
    EXPECT_EQ(r.diag.has_position, 1) << c.src;
    EXPECT_EQ(r.diag.start, c.start) << c.src;
    EXPECT_EQ(r.diag.end, c.end) << c.src;
    // Reading the source one byte at a time changes nothing.
    Lexed bytewise = lex(c.src, 1);
    EXPECT_EQ(bytewise.msg, c.msg) << c.src;
    EXPECT_EQ(bytewise.diag.end, c.end) << c.src;
  }
}

// The line limit, reached by starting the counter near it.
TEST_F(Lexer, TooManyLines) {
  // The Job is built by hand to set startline, so it goes through run rather than lex. The first
  // break lifts the counter to INT_MAX - 1, and the second break reaches the limit.
  Job lines{"a\n\nb", 0, 0, nullptr};
  lines.startline = INT_MAX - 2;
  Lexed r = run(lines);
  EXPECT_EQ(r.status, LUA_ERRSYNTAX);
  EXPECT_EQ(r.msg, "teste:2147483646: trecho tem muitas linhas");
  EXPECT_EQ(r.diag.start, 2u);  // the second break, consumed when the limit was found
  EXPECT_EQ(r.diag.end, 3u);
}

// Through the C API: the same messages, and the record of lua_loaddiagnostic.
TEST_F(Lexer, LoadReportsLexicalAndSyntaxSpans) {
  // The numeral starts after "local x = ", at byte 10, and ends at the source length, 14.
  Lexed r = load("local x = 3abc");
  EXPECT_EQ(r.status, LUA_ERRSYNTAX);
  EXPECT_EQ(r.msg, "teste:1: n\xC3\xBAmero malformado pr\xC3\xB3ximo '3abc'");
  EXPECT_EQ(r.diag.has_position, 1);
  EXPECT_EQ(r.diag.start, 10u);
  EXPECT_EQ(r.diag.end, 14u);

  // An unfinished string spans to the end of the source, which is 12 bytes long.
  r = load("x = 'sem fim");
  EXPECT_EQ(r.status, LUA_ERRSYNTAX);
  EXPECT_EQ(r.diag.start, 4u);
  EXPECT_EQ(r.diag.end, 12u);  // up to the end of the source

  // The second '=', at bytes 4 to 5, is the token where the parser stopped.
  r = load("x = = 1");  // a parser error: the span of the token where it was found
  EXPECT_EQ(r.status, LUA_ERRSYNTAX);
  EXPECT_NE(r.msg.find("teste:1: "), std::string::npos) << r.msg;
  EXPECT_NE(r.msg.find(" pr\xC3\xB3ximo '='"), std::string::npos) << r.msg;
  EXPECT_EQ(r.diag.has_position, 1);
  EXPECT_EQ(r.diag.start, 4u);
  EXPECT_EQ(r.diag.end, 5u);

  // A successful load reports no position.
  r = load("local s = `ol\xC3\xA1`\nse s ent\xC3\xA3o retorne [==[x]==] fim");
  EXPECT_EQ(r.status, LUA_OK) << r.msg;
  EXPECT_EQ(r.diag.has_position, 0);
}

// Random and mutated sources: the lexer must end with success or a syntax
// error, with spans inside the source, never crash or read out of bounds.
TEST_F(Lexer, FuzzedSourcesNeverCrash) {
  // Fragments that open, close or break tokens, so random joins hit many error paths.
  const std::vector<std::string> pieces = {
      "x", " ", "\n", "\r", "=", "'", "\"", "`", "\\", "[", "[[", "]]", "[==[", "]==]", "--", "--[[",
      "0x", "1e", ".", "..", "3", "\\u{", "}", "\\x", "\\z", "\xC3\xA7", "\xC2\xAE", "\xE2\x93\x87",
      "\xFF", "in\xC3\xAD" "cio", "fim", "\t", "\\2", "5", "f", "p", "+", "-", "~", "<", ">", ":"};
  // A fixed seed makes every run draw the same sources.
  std::mt19937 rng(20240611);
  for (int iter = 0; iter < 4000; iter++) {
    std::string src;
    // Up to 23 fragments, so the empty source is drawn too.
    int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; k++) {
      // About one fragment in five is a single random byte, including zero and bytes of 128 or
      // more.
      if (rng() % 5 == 0)
        src += static_cast<char>(rng() % 256);
      else
        src += pieces[rng() % pieces.size()];
    }
    // Blocks of 1 to 4 bytes make tokens cross reader boundaries.
    Lexed r = lex(src, 1 + rng() % 4);
    // Any other status, such as a memory or runtime error, fails the run.
    ASSERT_TRUE(r.status == LUA_OK || r.status == LUA_ERRSYNTAX) << iter;
    if (r.status == LUA_OK) {
      uint64_t last = 0;
      for (const Tok& t : r.toks) {
        ASSERT_LE(t.start, t.end) << iter;
        ASSERT_LE(t.end, src.size()) << iter;
        // The check is not strict because the two halves of a template share one start.
        ASSERT_GE(t.start, last) << iter;  // a template's string half repeats the span
        last = t.start;
      }
    } else {
      ASSERT_EQ(r.diag.has_position, 1) << iter;
      ASSERT_LE(r.diag.start, r.diag.end) << iter;
      ASSERT_LE(r.diag.end, src.size()) << iter;
      // The message must begin with the chunk name.
      ASSERT_EQ(r.msg.rfind("teste:", 0), 0u) << r.msg;
    }
  }
}
