// The source-analysis services depure.lexemas and depure.analise, called as a
// script calls them: records, spans, interpolations, errors and the item limit.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
#include "tests/unit/support.h"

namespace {

struct Interp {
  lua_Integer start, end;
  bool expression;
  bool operator==(const Interp&) const = default;
};

struct Lexeme {
  std::string kind;
  lua_Integer start = -1, end = -1;
  std::string text;
  std::optional<std::string> value;
  std::optional<lua_Integer> idbytes;
  std::vector<Interp> interps;
  std::optional<bool> incomplete;
};

struct ErrorRecord {
  std::string message, code;
  std::optional<lua_Integer> start, end;
};

struct Result {
  std::vector<Lexeme> lexemes;
  std::optional<ErrorRecord> error;
};

// Reads field k of the table at index t, which must be absolute because the lookup pushes a value
// and would shift a relative index. The type is checked first, so a number is never coerced into a
// string. The explicit length keeps embedded zero bytes. The pushed field is popped whatever its
// type, which leaves the stack balanced.
std::optional<std::string> optstring(lua_State* L, int t, const char* k) {
  std::optional<std::string> r;
  if (lua_getfield(L, t, k) == LUA_TSTRING) {
    size_t l;
    const char* s = lua_tolstring(L, -1, &l);
    r = std::string(s, l);
  }
  lua_pop(L, 1);
  return r;
}

// Accepts only the integer subtype, so a float such as 1.0 gives an empty optional rather than 1.
std::optional<lua_Integer> optinteger(lua_State* L, int t, const char* k) {
  std::optional<lua_Integer> r;
  if (lua_getfield(L, t, k) == LUA_TNUMBER && lua_isinteger(L, -1)) r = lua_tointeger(L, -1);
  lua_pop(L, 1);
  return r;
}

// Only a true boolean counts; nil or any other type leaves the optional empty, so tests can assert
// that the flag is absent.
std::optional<bool> optboolean(lua_State* L, int t, const char* k) {
  std::optional<bool> r;
  if (lua_getfield(L, t, k) == LUA_TBOOLEAN) r = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return r;
}

// Placeholders for a missing message or code turn a malformed record into a readable failed
// comparison instead of an exception. The span stays optional because some errors, such as a
// refused binary chunk, carry no position.
ErrorRecord readerror(lua_State* L, int t) {
  ErrorRecord e;
  e.message = optstring(L, t, "mensagem").value_or("<sem mensagem>");
  e.code = optstring(L, t, "c\xC3\xB3" "digo").value_or("<sem c\xC3\xB3" "digo>");
  e.start = optinteger(L, t, "in\xC3\xAD" "cio");
  e.end = optinteger(L, t, "fim");
  return e;
}

// Missing fields become "?" or -1, so a record lacking them fails its comparison visibly. The
// optional fields stay empty when the key is absent or holds the wrong type.
Lexeme readlexeme(lua_State* L, int t) {
  Lexeme x;
  x.kind = optstring(L, t, "tipo").value_or("?");
  x.start = optinteger(L, t, "in\xC3\xAD" "cio").value_or(-1);
  x.end = optinteger(L, t, "fim").value_or(-1);
  x.text = optstring(L, t, "texto").value_or("?");
  x.value = optstring(L, t, "valor");
  x.idbytes = optinteger(L, t, "octetosIdentificador");
  x.incomplete = optboolean(L, t, "gabaritoIncompleto");
  // The list index is saved because every lua_rawgeti below pushes onto the stack.
  if (lua_getfield(L, t, "interpola\xC3\xA7\xC3\xB5" "es") == LUA_TTABLE) {
    int list = lua_gettop(L);
    // Raw reads from 1 up stop at the first slot that is not a table. That last pushed value stays
    // on the stack and is popped right after the loop.
    for (lua_Integer i = 1; lua_rawgeti(L, list, i) == LUA_TTABLE; i++) {
      int r = lua_gettop(L);
      x.interps.push_back({optinteger(L, r, "in\xC3\xAD" "cio").value_or(-1),
                           optinteger(L, r, "fim").value_or(-1),
                           optboolean(L, r, "express\xC3\xA3o").value_or(false)});
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return x;
}

// L comes from the LibStateTest base. Each helper clears the stack before it starts, so results
// always begin at index 1.
class Services : public qltest::LibStateTest {
 protected:
  // Calls depure.<fn> with the given source and extra arguments pushed by `more`.
  template <class F>
  int call(const char* fn, const std::string& src, F more, int* nres) {
    // Clearing first makes the final stack height equal the number of results, and it puts the
    // first result at index 1, which lexemas and readerror(L, 2) rely on.
    lua_settop(L, 0);
    lua_getglobal(L, "depure");
    lua_getfield(L, -1, fn);
    // Drops the library table so the function sits at index 1, directly under its arguments.
    lua_remove(L, -2);
    lua_pushlstring(L, src.data(), src.size());
    // more returns how many values it pushed. The source is always argument 1, so those values
    // become arguments 2 onward.
    int nargs = 1 + more(L);
    // LUA_MULTRET keeps every result. On failure the error message is the only value left.
    int status = lua_pcall(L, nargs, LUA_MULTRET, 0);
    *nres = lua_gettop(L);
    return status;
  }

  // The limit goes in as the third argument, with nil as the second. ChunkNameAppearsInMessages
  // shows that the second argument is the chunk name.
  Result lexemas(const std::string& src, std::optional<lua_Integer> limit = std::nullopt) {
    int n;
    int st = call("lexemas", src, [&](lua_State* L1) {
      if (!limit) return 0;
      lua_pushnil(L1);
      lua_pushinteger(L1, *limit);
      return 2;
    }, &n);
    Result r;
    // The stream is only evaluated when the check fails, and then index -1 holds the error
    // message.
    EXPECT_EQ(st, LUA_OK) << lua_tostring(L, -1);
    if (st != LUA_OK) return r;
    // Success without an error gives just the list; any error record arrives as a second result.
    EXPECT_TRUE(n == 1 || n == 2);
    EXPECT_TRUE(lua_istable(L, 1));
    for (lua_Integer i = 1; lua_rawgeti(L, 1, i) == LUA_TTABLE; i++) {
      r.lexemes.push_back(readlexeme(L, lua_gettop(L)));
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
    if (n == 2) r.error = readerror(L, 2);
    return r;
  }

  // Runs a chunk that must fail; returns its message.
  std::string failure(const char* code) {
    EXPECT_EQ(luaL_loadstring(L, code), LUA_OK) << lua_tostring(L, -1);
    EXPECT_NE(lua_pcall(L, 0, 0, 0), LUA_OK) << code;
    // A non-string error value gives a null pointer, which is replaced by a placeholder rather
    // than used to build a string.
    std::string msg = lua_tostring(L, -1) ? lua_tostring(L, -1) : "<sem mensagem>";
    lua_settop(L, 0);
    return msg;
  }
};

// One expected record. Its text is not listed because checkLexemes takes it from the source bytes.
struct Expect {
  const char* kind;
  lua_Integer start, end;
  const char* value;         // nullptr: no "valor"
  lua_Integer idbytes = -1;  // -1: no "octetosIdentificador"
};

// Compares records position by position under a trace naming the source and the 1-based record
// number.
void checkLexemes(const std::string& src, const std::vector<Lexeme>& got,
                  const std::vector<Expect>& want) {
  // An ASSERT here returns from this helper only. It keeps got[i] in range when the counts differ.
  ASSERT_EQ(got.size(), want.size()) << src;
  for (size_t i = 0; i < want.size(); i++) {
    const Lexeme& g = got[i];
    const Expect& w = want[i];
    SCOPED_TRACE(src + " #" + std::to_string(i + 1));
    EXPECT_EQ(g.kind, w.kind);
    EXPECT_EQ(g.start, w.start);
    EXPECT_EQ(g.end, w.end);
    // Text must equal the source slice from start up to but not including end. For example, "x =
    // 10" with the number at 4..6 gives "10".
    EXPECT_EQ(g.text, src.substr(w.start, w.end - w.start));
    if (w.value)
      EXPECT_EQ(g.value, std::optional<std::string>(w.value));
    else
      EXPECT_FALSE(g.value.has_value());
    if (w.idbytes >= 0)
      EXPECT_EQ(g.idbytes, std::optional<lua_Integer>(w.idbytes));
    else
      EXPECT_FALSE(g.idbytes.has_value());
    // Only template records may carry the incomplete flag or interpolation spans; every other kind
    // must lack both.
    if (g.kind != "gabarito") {
      EXPECT_FALSE(g.incomplete.has_value());
      EXPECT_TRUE(g.interps.empty());
    }
  }
}

TEST_F(Services, RecordsOfEveryTokenKind) {
  // Offsets are byte offsets with an exclusive end. The tail "7//2" of the numeral case gives a
  // number at 26..27, a symbol at 27..29 and a number at 29..30, so no whitespace is needed
  // between tokens.
  const struct {
    std::string src;
    std::vector<Expect> want;
  } cases[] = {
      {"x = 10", {{"nome", 0, 1, "x", 1}, {"s\xC3\xADmbolo", 2, 3, nullptr}, {"n\xC3\xBAmero", 4, 6, nullptr}}},
      // reserved words, exact bytes only
      {"se in\xC3\xAD" "cio fim", {{"palavra", 0, 2, nullptr}, {"palavra", 3, 10, nullptr}, {"palavra", 11, 14, nullptr}}},
      {"In\xC3\xAD" "cio inicio", {{"nome", 0, 7, "In\xC3\xAD" "cio", 7}, {"nome", 8, 14, "inicio", 6}}},
      // names with accents, and names that are only partly identifiers
      {"a\xC3\xA7\xC3\xA3o", {{"nome", 0, 6, "a\xC3\xA7\xC3\xA3o", 6}}},
      {"a\xFF" "b", {{"nome", 0, 3, "a\xFF" "b", 1}}},
      {"\xC2\xAE" "x", {{"nome", 0, 3, "\xC2\xAE" "x", 0}}},
      {"_t9 __g", {{"nome", 0, 3, "_t9", 3}, {"nome", 4, 7, "__g", 3}}},
      // numerals carry no value
      {"3 0x1F 1e10 .5 3.14 0x1p4 7//2",
       {{"n\xC3\xBAmero", 0, 1, nullptr}, {"n\xC3\xBAmero", 2, 6, nullptr},
        {"n\xC3\xBAmero", 7, 11, nullptr}, {"n\xC3\xBAmero", 12, 14, nullptr},
        {"n\xC3\xBAmero", 15, 19, nullptr}, {"n\xC3\xBAmero", 20, 25, nullptr},
        {"n\xC3\xBAmero", 26, 27, nullptr}, {"s\xC3\xADmbolo", 27, 29, nullptr},
        {"n\xC3\xBAmero", 29, 30, nullptr}}},
      // quoted and long strings: the value after escapes, the text as written
      {"'a\\n\\65' \"\\u{E7}\\x41\"",
       {{"colar", 0, 8, "a\nA"}, {"colar", 9, 21, "\xC3\xA7" "A"}}},
      {"[==[\nx]]y]==] [[]]", {{"colar", 0, 13, "x]]y"}, {"colar", 14, 18, ""}}},
      {"'a\\z\n   b'", {{"colar", 0, 10, "ab"}}},
      // every multi-byte symbol, and single bytes the grammar does not know
      {"// .. ... == >= <= ~= << >> ::",
       {{"s\xC3\xADmbolo", 0, 2, nullptr}, {"s\xC3\xADmbolo", 3, 5, nullptr},
        {"s\xC3\xADmbolo", 6, 9, nullptr}, {"s\xC3\xADmbolo", 10, 12, nullptr},
        {"s\xC3\xADmbolo", 13, 15, nullptr}, {"s\xC3\xADmbolo", 16, 18, nullptr},
        {"s\xC3\xADmbolo", 19, 21, nullptr}, {"s\xC3\xADmbolo", 22, 24, nullptr},
        {"s\xC3\xADmbolo", 25, 27, nullptr}, {"s\xC3\xADmbolo", 28, 30, nullptr}}},
      {"#!@$?\\\x01", {{"s\xC3\xADmbolo", 0, 1, nullptr}, {"s\xC3\xADmbolo", 1, 2, nullptr},
                        {"s\xC3\xADmbolo", 2, 3, nullptr}, {"s\xC3\xADmbolo", 3, 4, nullptr},
                        {"s\xC3\xADmbolo", 4, 5, nullptr}, {"s\xC3\xADmbolo", 5, 6, nullptr},
                        {"s\xC3\xADmbolo", 6, 7, nullptr}}},
      {"\x1bLua", {{"s\xC3\xADmbolo", 0, 1, nullptr}, {"nome", 1, 4, "Lua", 3}}},
      // comments and blanks leave no record; CR LF is one break
      {"a -- c\r\nb --[[x\ny]] c\t\f\v", {{"nome", 0, 1, "a", 1}, {"nome", 8, 9, "b", 1}, {"nome", 20, 21, "c", 1}}},
      {"", {}},
      {"  -- s\n", {}},
      // a template literal is one record, whatever follows it
      {"f`x` y", {{"nome", 0, 1, "f", 1}, {"gabarito", 1, 4, "x"}, {"nome", 5, 6, "y", 1}}},
      {"``", {{"gabarito", 0, 2, ""}}},
      {"`a\nb` c", {{"gabarito", 0, 5, "a\nb"}, {"nome", 6, 7, "c", 1}}},
  };
  for (const auto& c : cases) {
    Result r = lexemas(c.src);
    // gtest evaluates the streamed message only on failure, so r.error is dereferenced only when
    // it holds a value.
    EXPECT_FALSE(r.error.has_value()) << c.src << ": " << r.error->message;
    checkLexemes(c.src, r.lexemes, c.want);
  }
}

TEST_F(Services, TemplateInterpolations) {
  const struct {
    std::string src;
    const char* value;
    std::vector<Interp> interps;
    bool incomplete;
  } cases[] = {
      // both markers, a name and a braced expression
      {"`Ol\xC3\xA1 \xC2\xAEnome e \xC2\xAE{a+b}!`", "Ol\xC3\xA1 \xC2\xAEnome e \xC2\xAE{a+b}!",
       {{8, 12, false}, {18, 21, true}}, false},
      {"`\xE2\x93\x87x \xE2\x93\x87{y}`", "\xE2\x93\x87x \xE2\x93\x87{y}", {{4, 5, false}, {10, 11, true}}, false},
      // a name interpolation takes the identifier prefix only
      {"`\xC2\xAE" "a\xC3\xA7\xC3\xA3o.x`", "\xC2\xAE" "a\xC3\xA7\xC3\xA3o.x", {{3, 9, false}}, false},
      // escaped markers stay in the value and open nothing
      {"`\\\xC2\xAEx \\\xE2\x93\x87y`", "\\\xC2\xAEx \\\xE2\x93\x87y", {}, false},
      {"`\\\\\xC2\xAEx`", "\\\xC2\xAEx", {{5, 6, false}}, false},  // an escaped backslash does not hide it
      // a marker followed by nothing that can start a name
      {"`\xC2\xAE 1 \xC2\xAE`", "\xC2\xAE 1 \xC2\xAE", {}, false},
      {"`\xC2\xAE`", "\xC2\xAE", {}, false},
      // braces nest, even inside quoted text; an empty expression is recorded
      {"`\xC2\xAE{ {1} }`", "\xC2\xAE{ {1} }", {{4, 9, true}}, false},
      {"`\xC2\xAE{'}'}`", "\xC2\xAE{'}'}", {{4, 5, true}}, false},
      {"`\xC2\xAE{}`", "\xC2\xAE{}", {{4, 4, true}}, false},
      // unfinished expressions: what came before is kept, nothing after
      {"`\xC2\xAE{a`", "\xC2\xAE{a", {}, true},
      {"`\xC2\xAE{`", "\xC2\xAE{", {}, true},
      {"`\xC2\xAEx \xC2\xAE{b \xC2\xAEy`", "\xC2\xAEx \xC2\xAE{b \xC2\xAEy", {{3, 4, false}}, true},
      // offsets count from the start of the source
      {"x = `\xC2\xAEv`", "\xC2\xAEv", {{7, 8, false}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    Result r = lexemas(c.src);
    ASSERT_FALSE(r.error.has_value()) << r.error->message;
    // Each case puts the template last; in the final case it follows other tokens.
    const Lexeme& g = r.lexemes.back();
    EXPECT_EQ(g.kind, "gabarito");
    // A template that runs to the end of the source must end exactly at its size, even when it is
    // incomplete.
    EXPECT_EQ(g.end, static_cast<lua_Integer>(c.src.size()));
    // The text is the raw source from the template's start, markers and escapes included, while
    // the value is checked separately below.
    EXPECT_EQ(g.text, c.src.substr(g.start));
    EXPECT_EQ(g.value, std::optional<std::string>(c.value));
    EXPECT_FALSE(g.idbytes.has_value());
    // Spans count from the start of the whole source: in the last case the span 7..8 lies past the
    // template's start at 4.
    EXPECT_EQ(g.interps, c.interps);
    // Every template carries the flag, false when complete. It is true when an unfinished braced
    // expression ends the template; spans opened before that expression are kept.
    EXPECT_EQ(g.incomplete, std::optional<bool>(c.incomplete));
  }
}

TEST_F(Services, LexicalErrorsKeepThePartialList) {
  const struct {
    std::string src;
    size_t before;
    const char* message;
    lua_Integer start, end;
  } cases[] = {
      {"a 'abc", 1, "(lexemas):1: colar n\xC3\xA3o finalizado pr\xC3\xB3ximo <fim do arquivo>", 2, 6},
      {"x 'ab\ncd'", 1, "(lexemas):1: colar n\xC3\xA3o finalizado pr\xC3\xB3ximo ''ab'", 2, 5},
      {"a\nb\n3abc", 2, "(lexemas):3: n\xC3\xBAmero malformado pr\xC3\xB3ximo '3abc'", 4, 8},
      {"[==x", 0, "(lexemas):1: delimitador de colar longo inv\xC3\xA1lido pr\xC3\xB3ximo '[=='", 0, 3},
      {"'\\q'", 0, "(lexemas):1: sequ\xC3\xAAncia de escape inv\xC3\xA1lida pr\xC3\xB3ximo ''\\q'", 0, 3},
      {"'\\u{110000}'", 0, "(lexemas):1: valor UTF-8 muito largo pr\xC3\xB3ximo ''\\u{110000'", 0, 10},
      {"'\\256'", 0, "(lexemas):1: escape decimal muito largo pr\xC3\xB3ximo ''\\256''", 0, 6},
      {"'\\xZ'", 0, "(lexemas):1: digito hexadecimal esperado pr\xC3\xB3ximo ''\\xZ'", 0, 4},
      {"f --[[ longo", 1,
       "(lexemas):1: coment\xC3\xA1rio longo n\xC3\xA3o finalizado (iniciado na linha 1) pr\xC3\xB3ximo <fim do arquivo>",
       2, 12},
      {"[[\nx", 0, "(lexemas):2: colar longo n\xC3\xA3o finalizado (iniciado na linha 1) pr\xC3\xB3ximo <fim do arquivo>", 0, 4},
      // an unfinished template literal is an unfinished string
      {"a `x \xC2\xAE{y", 1, "(lexemas):1: colar n\xC3\xA3o finalizado pr\xC3\xB3ximo <fim do arquivo>", 2, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    Result r = lexemas(c.src);
    EXPECT_EQ(r.lexemes.size(), c.before);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message, c.message);
    EXPECT_EQ(r.error->code, "lexico");
    EXPECT_EQ(r.error->start, std::optional<lua_Integer>(c.start));
    EXPECT_EQ(r.error->end, std::optional<lua_Integer>(c.end));
  }
}

TEST_F(Services, ChunkNameAppearsInMessages) {
  int n;
  // A leading '@' is dropped from the chunk name in the message.
  ASSERT_EQ(call("lexemas", "'x", [](lua_State* L1) { lua_pushstring(L1, "@meu.k\xC3\xA1"); return 1; }, &n),
            LUA_OK);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(readerror(L, 2).message, "meu.k\xC3\xA1:1: colar n\xC3\xA3o finalizado pr\xC3\xB3ximo <fim do arquivo>");
  // A number is a name too; extra arguments are dropped.
  ASSERT_EQ(call("lexemas", "'x", [](lua_State* L1) { lua_pushinteger(L1, 5); lua_pushnil(L1); lua_pushinteger(L1, 9); return 3; }, &n),
            LUA_OK);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(readerror(L, 2).message, "[string \"5\"]:1: colar n\xC3\xA3o finalizado pr\xC3\xB3ximo <fim do arquivo>");
  // analise takes a chunk name too. A leading '=' is dropped, and only the message prefix is
  // checked here.
  ASSERT_EQ(call("analise", "x =", [](lua_State* L1) { lua_pushstring(L1, "=cfg"); return 1; }, &n), LUA_OK);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(readerror(L, 2).message.rfind("cfg:1: ", 0), 0u);
}

TEST_F(Services, ItemLimit) {
  // With limit 2, "a b c" keeps two names, and the error spans the third at 4..5.
  Result r = lexemas("a b c", 2);
  ASSERT_EQ(r.lexemes.size(), 2u);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message, "(lexemas):1: limite de lexemas excedido pr\xC3\xB3ximo 'c'");
  EXPECT_EQ(r.error->code, "limite-lexemas");
  EXPECT_EQ(r.error->start, std::optional<lua_Integer>(4));
  EXPECT_EQ(r.error->end, std::optional<lua_Integer>(5));

  r = lexemas("a b c", 3);  // exactly at the limit
  EXPECT_EQ(r.lexemes.size(), 3u);
  EXPECT_FALSE(r.error.has_value());

  // Reserved words count like any other record, so with limit 1 the second word "fim" is the one
  // reported.
  r = lexemas("se fim", 1);  // the quoted token is the one over the limit
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message, "(lexemas):1: limite de lexemas excedido pr\xC3\xB3ximo 'fim'");

  // Interpolations count too; the template that goes over is not recorded.
  const std::string tpl = "x `\xC2\xAE" "a \xC2\xAE" "b`";
  // The name uses one item, and the template with its two interpolations needs three more, four in
  // all. A limit of 3 therefore keeps only the name, and the error spans the template from 2 to
  // the end. A limit of 4 fits both records.
  r = lexemas(tpl, 3);
  ASSERT_EQ(r.lexemes.size(), 1u);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, "limite-lexemas");
  EXPECT_EQ(r.error->message.rfind("(lexemas):1: limite de lexemas/interpolacoes excedido", 0), 0u)
      << r.error->message;
  EXPECT_EQ(r.error->start, std::optional<lua_Integer>(2));
  EXPECT_EQ(r.error->end, std::optional<lua_Integer>(static_cast<lua_Integer>(tpl.size())));
  r = lexemas(tpl, 4);
  EXPECT_EQ(r.lexemes.size(), 2u);
  EXPECT_FALSE(r.error.has_value());

  // A lexical error after the limit was reached is still a lexical error.
  r = lexemas("a 'b", 1);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, "lexico");

  // The default limit is 100000 records.
  std::string many;
  // 100001 copies of "a " put the 100001st name at offset 2 × 100000 = 200000, which is where the
  // error starts.
  for (int i = 0; i < 100001; i++) many += "a ";
  r = lexemas(many);
  EXPECT_EQ(r.lexemes.size(), 100000u);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, "limite-lexemas");
  EXPECT_EQ(r.error->start, std::optional<lua_Integer>(200000));
}

TEST_F(Services, ArgumentErrors) {
  EXPECT_EQ(failure("depure.lexemas(5)"),
            "[string \"depure.lexemas(5)\"]:1: argumento inv\xC3\xA1lido #1 para 'lexemas' (colar esperado, foi n\xC3\xBAmero)");
  EXPECT_NE(failure("depure.analise({})").find("argumento inv\xC3\xA1lido #1 para 'analise' (colar esperado, foi tabela)"),
            std::string::npos);
  EXPECT_NE(failure("depure.analise()").find("#1 para 'analise' (colar esperado, foi vazio)"), std::string::npos);
  // The limit must be an integer from 1 to 1000000. Zero, negatives, values over the bound,
  // floats, strings and tables all give the same message.
  for (const char* bad : {"0", "1000001", "-1", "1.5", "'x'", "{}"}) {
    std::string code = std::string("depure.lexemas('a', nulo, ") + bad + ")";
    EXPECT_NE(failure(code.c_str()).find("argumento inv\xC3\xA1lido #3 para 'lexemas' (limite deve estar entre 1 e 1000000)"),
              std::string::npos)
        << bad;
  }
  // The limit's bounds themselves are accepted.
  ASSERT_EQ(luaL_dostring(L, "garanta(#depure.lexemas('a b', nulo, 1) == 1)"
                             " garanta(#depure.lexemas('a', nulo, 1000000) == 1)"),
            LUA_OK)
      << lua_tostring(L, -1);
}

// 16 MiB is the largest source; one byte more is refused before any work.
TEST_F(Services, SourceSizeBound) {
  // 16 << 20 = 16777216 bytes: one name followed by spaces, so the list holds one record.
  std::string src(size_t{16} << 20, ' ');
  src[0] = 'a';
  int n;
  ASSERT_EQ(call("lexemas", src, [](lua_State*) { return 0; }, &n), LUA_OK) << lua_tostring(L, -1);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(luaL_len(L, 1), 1);
  src += ' ';
  // One byte more is raised as an error by the call itself, not returned as an error record. The
  // message names the function 'depure.lexemas'.
  ASSERT_EQ(call("lexemas", src, [](lua_State*) { return 0; }, &n), LUA_ERRRUN);
  EXPECT_NE(std::string(lua_tostring(L, -1)).find("#1 para 'depure.lexemas' (fonte excede 16 MiB)"), std::string::npos)
      << lua_tostring(L, -1);
}

// Each bad case returns false plus a record with code "sintaxe". At end of input the span is empty
// at the source length, as in "x = 1 +" with 7..7.
TEST_F(Services, AnaliseReportsSyntaxErrorsWithSpans) {
  const struct {
    std::string src;
    const char* message;
    std::optional<lua_Integer> start, end;
  } cases[] = {
      {"x = = 1", "(an\xC3\xA1lise):1: s\xC3\xADmbolo inesperado pr\xC3\xB3ximo '='", 4, 5},
      {"x = 1\ny = = 2", "(an\xC3\xA1lise):2: s\xC3\xADmbolo inesperado pr\xC3\xB3ximo '='", 10, 11},
      {"local 1", "(an\xC3\xA1lise):1: <nome> esperado pr\xC3\xB3ximo '1'", 6, 7},
      {"x = 1 +", "(an\xC3\xA1lise):1: s\xC3\xADmbolo inesperado pr\xC3\xB3ximo <fim do arquivo>", 7, 7},
      {"se x ent\xC3\xA3o", "(an\xC3\xA1lise):1: 'fim' esperado pr\xC3\xB3ximo <fim do arquivo>", 11, 11},
      {"y = 'abc", "(an\xC3\xA1lise):1: colar n\xC3\xA3o finalizado pr\xC3\xB3ximo <fim do arquivo>", 4, 8},
      {"x = 3abc", "(an\xC3\xA1lise):1: n\xC3\xBAmero malformado pr\xC3\xB3ximo '3abc'", 4, 8},
      {"f(`\xC2\xAE{a`", "(an\xC3\xA1lise):1: ')' esperado pr\xC3\xB3ximo <fim do arquivo>", 8, 8},
      // a precompiled chunk is refused by the mode, with no position
      {"\x1bQL3", "n\xC3\xA3o \xC3\xA9 poss\xC3\xADvel carregar um trecho bin\xC3\xA1rio (o modo \xC3\xA9 't')",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    int n;
    ASSERT_EQ(call("analise", c.src, [](lua_State*) { return 0; }, &n), LUA_OK) << lua_tostring(L, -1);
    ASSERT_EQ(n, 2);
    EXPECT_FALSE(lua_toboolean(L, 1));
    // The first result must be the boolean false, not nil.
    EXPECT_TRUE(lua_isboolean(L, 1));
    ErrorRecord e = readerror(L, 2);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.code, "sintaxe");
    EXPECT_EQ(e.start, c.start);
    EXPECT_EQ(e.end, c.end);
  }
  // Valid sources, the empty one included, return exactly one result, true.
  for (std::string ok : {"", "x = 1", "retorne `a \xC2\xAE{b}`", "local a\xC3\xA7\xC3\xA3o = [1, 2]"}) {
    int n;
    ASSERT_EQ(call("analise", ok, [](lua_State*) { return 0; }, &n), LUA_OK);
    ASSERT_EQ(n, 1) << ok;
    EXPECT_TRUE(lua_isboolean(L, 1) && lua_toboolean(L, 1)) << ok;
  }
}

// A reader that raises: not a syntax error, and the record stays cleared.
TEST_F(Services, DiagnosticRecordOnlyForLexerErrors) {
  DiagnosticRecord d;
  // Filling the record with 0x5A bytes makes any field the call fails to reset show up as a wrong
  // value.
  std::memset(&d, 0x5A, sizeof d);
  // A reader that raises gives LUA_ERRRUN, and the record must come back with no position and zero
  // offsets.
  auto raising = [](lua_State* L1, void*, size_t*) -> const char* {
    luaL_error(L1, "leitor quebrado");
    return nullptr;
  };
  EXPECT_EQ(lua_loaddiagnostic(L, raising, nullptr, "=r", nullptr, &d), LUA_ERRRUN);
  EXPECT_EQ(d.has_position, 0);
  EXPECT_EQ(d.start, 0u);
  EXPECT_EQ(d.end, 0u);
  lua_settop(L, 0);

  struct Once {
    const char* s;
    bool done;
  } src{"\x1bQL3", false};
  // Hands over the whole string on the first call and returns null afterwards, which ends the
  // input.
  auto once = [](lua_State*, void* ud, size_t* sz) -> const char* {
    Once* o = static_cast<Once*>(ud);
    if (o->done) return nullptr;
    o->done = true;
    *sz = std::strlen(o->s);
    return o->s;
  };
  std::memset(&d, 0x5A, sizeof d);
  // Mode "t" refuses the binary chunk as a syntax error, but no position is recorded.
  EXPECT_EQ(lua_loaddiagnostic(L, once, &src, "=r", "t", &d), LUA_ERRSYNTAX);
  EXPECT_EQ(d.has_position, 0);
  EXPECT_EQ(d.end, 0u);
  lua_settop(L, 0);
  // A null record is allowed.
  src = {"x = = 1", false};
  // Passing a null record pointer must still report the syntax error.
  EXPECT_EQ(lua_loaddiagnostic(L, once, &src, "=r", "t", nullptr), LUA_ERRSYNTAX);
}

}  // namespace
