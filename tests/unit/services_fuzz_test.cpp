// Random and mutated sources through depure.lexemas and depure.analise: the
// services must always answer (a list, or a list and an error record; true,
// or false and an error record), with every span inside the source, records
// in source order, texts equal to the bytes they span, and never more items
// than the limit. QUELORA_FUZZ_ITERATIONS makes a longer run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"

namespace {

// Fragments for the lexer's edge cases: backquotes, raw byte runs with and without a following
// brace or backslash, escapes cut short, quote, long-bracket and comment openers, line endings,
// control bytes, partial numbers, keywords and a complete template.
const char* const kPieces[] = {
    "`", "`", "``", "\xC2\xAE", "\xE2\x93\x87", "\xC2\xAE{", "\xE2\x93\x87{", "{", "}", "\\",
    "\\\xC2\xAE", "\\\xE2\x93", "\\\xC2", "\xC2", "\xE2\x93", "\\n", "\\u{48}", "\\x4", "\\z  ",
    "'", "\"", "[[", "]]", "[=[", "]=]", "[=", "--", "--[[", "--[==[", "\n", "\r\n", " ", "\t",
    "x", "a\xC3\xA7\xC3\xA3o", "_1", "\xFF", "\xC3", "se", "in\xC3\xAD" "cio", "fim", "fun\xC3\xA7\xC3\xA3o",
    "0x", "1e", "3", ".5", "..", "...", "=", "==", "~=", "<", "<<", ">=", "//", "::", "(", ")", "#",
    "\x1b", "\x00", "@", "?", "local ", "retorne ", "`Ol\xC3\xA1 \xC2\xAEnome \xC2\xAE{a + {b}}`"};

// Programs with templates, long strings, comments and numbers, edited by mutate.
const char* const kCorpus[] = {
    "local s = `Ol\xC3\xA1 \xC2\xAEnome, total \xC2\xAE{a + b}!`\nmostre(s)\n",
    "local t = {x = 'um', [\"dois\"] = [==[\ndois]==]}\n-- coment\xC3\xA1rio\nretorne t.x .. t.dois\n",
    "para i = 1, 0x10 in\xC3\xAD" "cio se i % 2 == 0 ent\xC3\xA3o mostre(`\xE2\x93\x87{i}\\\xC2\xAE`) fim fim\n",
    "local a\xC3\xA7\xC3\xA3o = 3.5e2 // 1 >> 2 ~= nulo\n--[[ longo\ncoment\xC3\xA1rio ]] retorne a\xC3\xA7\xC3\xA3o\n",
    "f`linha 1\nlinha 2 \xC2\xAE{ g('}') } \xC2\xAEx`\n",
};

// Calls the two services on one state and checks the shape of their answers. An ASSERT inside a
// helper only returns from that helper, so callers test HasFailure afterwards.
struct Checker {
  lua_State* L;

  // Reads integer field k of the table at absolute index t and pops it. A missing or non-integer
  // field records a failure and yields 0.
  lua_Integer field(int t, const char* k) {
    lua_getfield(L, t, k);
    EXPECT_TRUE(lua_isinteger(L, -1)) << k;
    lua_Integer v = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return v;
  }

  // A record needs a string message and a string code. lexemas may answer lexico or
  // limite-lexemas, analise only sintaxe. When a start is present, 0 <= start <= end <= len must
  // hold. A record from lexemas must always carry a span.
  void errorRecord(int t, size_t len, bool lexer) {
    ASSERT_TRUE(lua_istable(L, t));
    ASSERT_EQ(lua_getfield(L, t, "mensagem"), LUA_TSTRING);
    lua_pop(L, 1);
    ASSERT_EQ(lua_getfield(L, t, "c\xC3\xB3" "digo"), LUA_TSTRING);
    std::string code = lua_tostring(L, -1);
    lua_pop(L, 1);
    if (lexer)
      ASSERT_TRUE(code == "lexico" || code == "limite-lexemas") << code;
    else
      ASSERT_EQ(code, "sintaxe");
    // Probes for the field's presence. field() then reads it again with its type check.
    if (lua_getfield(L, t, "in\xC3\xAD" "cio") != LUA_TNIL) {
      lua_pop(L, 1);
      lua_Integer s = field(t, "in\xC3\xAD" "cio");
      lua_Integer e = field(t, "fim");
      ASSERT_LE(0, s);
      ASSERT_LE(s, e);
      ASSERT_LE(e, static_cast<lua_Integer>(len));
    } else {
      lua_pop(L, 1);
      ASSERT_FALSE(lexer);  // lexemas always has a span
    }
  }

  // Returns whether lexemas reported a lexical error.
  bool lexemas(const std::string& src, lua_Integer limit) {
    lua_settop(L, 0);
    lua_getglobal(L, "depure");
    lua_getfield(L, 1, "lexemas");
    lua_pushlstring(L, src.data(), src.size());
    lua_pushliteral(L, "=fuzz");
    lua_pushinteger(L, limit);
    // Calls depure.lexemas(src, "=fuzz", limit) and keeps all results. The depure table sits at
    // index 1, so the list is at 2 and any error record at 3.
    int st = lua_pcall(L, 3, LUA_MULTRET, 0);
    EXPECT_EQ(st, LUA_OK) << lua_tostring(L, -1);
    if (st != LUA_OK) return false;
    int n = lua_gettop(L) - 1;
    EXPECT_TRUE(n == 1 || n == 2);
    const int list = 2;
    EXPECT_TRUE(lua_istable(L, list));
    lua_Integer items = 0;
    lua_Integer lastEnd = 0;
    // Walks the list to the first nil. Every token must be non-empty, start at or after the
    // previous end, stay within the source and carry text equal to the bytes it spans.
    for (lua_Integer i = 1;; i++) {
      if (lua_rawgeti(L, list, i) == LUA_TNIL) {
        lua_pop(L, 1);
        break;
      }
      // Absolute index of the item, so pushing its fields does not move it.
      int r = lua_gettop(L);
      items++;
      lua_Integer s = field(r, "in\xC3\xAD" "cio");
      lua_Integer e = field(r, "fim");
      EXPECT_LE(lastEnd, s);
      EXPECT_LT(s, e);
      EXPECT_LE(e, static_cast<lua_Integer>(src.size()));
      lastEnd = e;
      lua_getfield(L, r, "texto");
      size_t tl = 0;
      const char* text = lua_tolstring(L, -1, &tl);
      EXPECT_TRUE(text != nullptr && s >= 0 && e <= static_cast<lua_Integer>(src.size()) &&
                  std::string(text, tl) == src.substr(s, e - s));
      lua_pop(L, 1);
      lua_getfield(L, r, "tipo");
      std::string kind = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
      lua_pop(L, 1);
      // A template's interpolations also count against the limit. They lie in order between its
      // first byte and its last, and may be empty.
      if (kind == "gabarito") {
        EXPECT_EQ(lua_getfield(L, r, "gabaritoIncompleto"), LUA_TBOOLEAN);
        lua_pop(L, 1);
        EXPECT_EQ(lua_getfield(L, r, "interpola\xC3\xA7\xC3\xB5" "es"), LUA_TTABLE);
        int il = lua_gettop(L);
        lua_Integer lastI = s + 1;
        for (lua_Integer k = 1; lua_rawgeti(L, il, k) == LUA_TTABLE; k++) {
          items++;
          lua_Integer is = field(il + 1, "in\xC3\xAD" "cio");
          lua_Integer ie = field(il + 1, "fim");
          EXPECT_LE(lastI, is);
          EXPECT_LE(is, ie);
          EXPECT_LE(ie, e - 1);
          lastI = ie;
          lua_pop(L, 1);
        }
        // Pops the non-table value that ended the loop and the interpolation list.
        lua_pop(L, 2);
      } else if (kind == "nome") {
        // A name's value is its text; its identifier prefix lies within it.
        lua_getfield(L, r, "valor");
        size_t vl = 0;
        const char* v = lua_tolstring(L, -1, &vl);
        EXPECT_TRUE(v != nullptr && std::string(v, vl) == src.substr(s, e - s));
        lua_pop(L, 1);
        // The identifier prefix length must be between 0 and the token length.
        lua_Integer id = field(r, "octetosIdentificador");
        EXPECT_TRUE(0 <= id && id <= e - s) << id;
      } else {
        EXPECT_TRUE(kind == "nome" || kind == "palavra" || kind == "n\xC3\xBAmero" || kind == "colar" ||
                    kind == "s\xC3\xADmbolo")
            << kind;
      }
      lua_pop(L, 1);
      // Stops at the first failure so the caller reports this source once.
      if (::testing::Test::HasFailure()) return false;
    }
    // Tokens and interpolations together must not exceed the limit.
    EXPECT_LE(items, limit);
    bool lexical = false;
    // A second result is the error record. Only code lexico counts as a lexical error, so reaching
    // the limit does not.
    if (n == 2) {
      errorRecord(3, src.size(), true);
      lua_getfield(L, 3, "c\xC3\xB3" "digo");
      lexical = std::strcmp(lua_tostring(L, -1), "lexico") == 0;
      lua_pop(L, 1);
    }
    return lexical;
  }

  // Returns whether the source compiled.
  bool analise(const std::string& src) {
    lua_settop(L, 0);
    lua_getglobal(L, "depure");
    lua_getfield(L, 1, "analise");
    lua_pushlstring(L, src.data(), src.size());
    int st = lua_pcall(L, 1, LUA_MULTRET, 0);
    EXPECT_EQ(st, LUA_OK) << lua_tostring(L, -1);
    if (st != LUA_OK) return false;
    int n = lua_gettop(L) - 1;
    EXPECT_TRUE(lua_isboolean(L, 2));
    if (lua_toboolean(L, 2)) {
      EXPECT_EQ(n, 1);
      return true;
    }
    EXPECT_EQ(n, 2);
    if (n == 2) errorRecord(3, src.size(), false);
    return false;
  }
};

// Declared ahead because longsource, defined first, builds on it.
std::string mutate(std::mt19937& rng);

// Several mutated sources in a row, or one construct repeated many times: long
// inputs that make the token buffer grow and templates nest deeply.
std::string longsource(std::mt19937& rng) {
  std::string src;
  // Half the time, 2 to 31 mutated sources are concatenated. Otherwise a backquote opens a run of
  // 1 to 3000 copies of one unit, closed only half the time.
  if (rng() % 2 == 0) {
    int parts = 2 + static_cast<int>(rng() % 30);
    for (int i = 0; i < parts; i++) src += mutate(rng);
  } else {
    const char* const units[] = {"{", "\xC2\xAE{", "`", "\\", "[=", "'\\z", "a", "\xE2\x93\x87"};
    std::string unit = units[rng() % (sizeof(units) / sizeof(units[0]))];
    size_t n = 1 + rng() % 3000;
    src = "`";
    for (size_t i = 0; i < n; i++) src += unit;
    if (rng() % 2) src += "`";
  }
  return src;
}

std::string mutate(std::mt19937& rng) {
  const size_t npieces = sizeof(kPieces) / sizeof(kPieces[0]);
  std::string src;
  // One draw in three builds random pieces; the other two edit a corpus program.
  switch (rng() % 3) {
    case 0: {  // a random sequence of pieces and bytes
      int n = static_cast<int>(rng() % 40);
      for (int i = 0; i < n; i++) {
        // One draw in six appends a raw byte instead of a piece.
        if (rng() % 6 == 0)
          src += static_cast<char>(rng() % 256);
        else
          src += kPieces[rng() % npieces];
      }
      // Puts a zero byte inside the source, followed by more text. Spans are still checked against
      // the full length.
      if (rng() % 8 == 0) src += std::string(1, '\0') + "x";
      break;
    }
    default: {  // a realistic source with a few edits
      src = kCorpus[rng() % (sizeof(kCorpus) / sizeof(kCorpus[0]))];
      int edits = 1 + static_cast<int>(rng() % 5);
      for (int e = 0; e < edits && !src.empty(); e++) {
        size_t pos = rng() % src.size();
        switch (rng() % 5) {
          case 0: src.erase(pos, 1 + rng() % 4); break;
          case 1: src.insert(pos, kPieces[rng() % npieces]); break;
          case 2: src[pos] = static_cast<char>(rng() % 256); break;
          case 3: src.resize(pos); break;  // cut anywhere, even inside a sequence
          default: src.insert(pos, src.substr(rng() % src.size(), rng() % 16)); break;
        }
      }
    }
  }
  return src;
}

TEST(ServicesFuzz, LexemasAndAnaliseAlwaysAnswerWithinTheSource) {
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  luaL_openlibs(L);
  Checker check{L};
  std::mt19937 rng(20261214);
  const char* env = std::getenv("QUELORA_FUZZ_ITERATIONS");
  // Without the variable, 6000 sources are tried.
  const long iterations = env ? std::atol(env) : 6000;
  for (long iter = 0; iter < iterations; iter++) {
    // Every tenth iteration uses a long source.
    std::string src = (iter % 10 == 9) ? longsource(rng) : mutate(rng);
    // Mostly a generous limit; sometimes one the source is sure to reach.
    lua_Integer limit = (rng() % 4 == 0) ? 1 + static_cast<lua_Integer>(rng() % 6) : 1000000;
    bool lexical = check.lexemas(src, limit);
    if (::testing::Test::HasFailure()) {
      // Reports the iteration and the exact source, printed with escapes, then stops.
      ADD_FAILURE() << "lexemas, iteration " << iter << ", source: " << ::testing::PrintToString(src);
      break;
    }
    bool compiled = check.analise(src);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "analise, iteration " << iter << ", source: " << ::testing::PrintToString(src);
      break;
    }
    // Whatever compiles has no lexical error.
    if (compiled && lexical) {
      ADD_FAILURE() << "compiles but lexemas found a lexical error: " << ::testing::PrintToString(src);
      break;
    }
  }
  lua_close(L);
}

}  // namespace
