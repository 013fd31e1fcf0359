// Random and hostile inputs through the string library's pattern matcher,
// formate and the packing functions: every call must return or raise a
// string error, never crash, overflow the stack or read out of bounds (run
// the asan build for that), and the results must keep their invariants.
// QUELORA_FUZZ_ITERATIONS multiplies the number of cases for a longer run and
// QUELORA_FUZZ_SEED varies the random streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
}

#include "tests/unit/support.h"

namespace {

unsigned seeded(unsigned base) {
  const char* env = getenv("QUELORA_FUZZ_SEED");
  return env ? base ^ static_cast<unsigned>(strtoul(env, nullptr, 10)) * 2654435761u : base;
}

int scale() {
  const char* env = getenv("QUELORA_FUZZ_ITERATIONS");
  int n = env ? atoi(env) : 1;
  return n > 0 ? n : 1;
}

// Pieces that patterns are built from: every class, complement, set form,
// anchor, quantifier, capture and escape, plus multi-byte and broken UTF-8.
const char* const kPatternPieces[] = {
    "a", "b", "x", "n", "ç", "é", "ж", "\xC3", "\xA7", "\x80", "\xFF", " ", "\0",
    ".", "%a", "%l", "%M", "%m", "%d", "%e", "%h", "%c", "%p", "%v", "%z", "%s", "%w",
    "%na", "%nl", "%nM", "%nd", "%ne", "%nv", "%n", "%nn", "%%", "%.", "%]", "%",
    "[", "]", "[^", "[a-z]", "[%l%d]", "[%nl]", "[]]", "[^%e]", "-", "a-z",
    "*", "+", "-", "?", "^", "$", "(", ")", "()", "%1", "%2", "%0", "%9",
    "%b()", "%b", "%bxy", "%f[%l]", "%f[%z]", "%f[%nl]", "%f", "%fx", "(.-)", "(%l+)", ".*", ".-"};

const char* const kSubjectPieces[] = {
    "a", "b", "x", "n", "ação", "É", "ж", "€", "٣", "\xC3", "\xA7", "\x80\x80", "\xFF", " ",
    "\t", "1", "23", "(", ")", "()", "[", "]", "%", "-", "\0", "xy", "aaa"};

template <size_t N>
std::string join_pieces(std::mt19937& rng, const char* const (&pieces)[N], int count) {
  std::string s;
  for (int i = 0; i < count; i++) {
    const char* piece = pieces[rng() % N];
    s.append(piece, piece[0] == '\0' ? 1 : std::strlen(piece));
  }
  return s;
}

class ColarFuzz : public qltest::LibStateTest {
 protected:
  // Pushes colar[name].
  void push_member(const char* name) {
    lua_getglobal(L, "colar");
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
  }

  void push_string(const std::string& s) { lua_pushlstring(L, s.data(), s.size()); }

  // Calls the function below nargs arguments; on an error checks that the
  // message is a string and returns -1 with the stack restored, else returns
  // the number of results left on the stack.
  int call(int nargs) {
    int base = lua_gettop(L) - nargs - 1;
    int status = lua_pcall(L, nargs, LUA_MULTRET, 0);
    if (status != LUA_OK) {
      EXPECT_EQ(status, LUA_ERRRUN);
      EXPECT_EQ(lua_type(L, -1), LUA_TSTRING);
      last_error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
      lua_settop(L, base);
      return -1;
    }
    return lua_gettop(L) - base;
  }

  std::string result_string(int idx) {
    size_t l;
    const char* s = lua_tolstring(L, idx, &l);
    return s ? std::string(s, l) : std::string();
  }

  std::string last_error;
};

// A match reported by procure lies inside the subject, and troque with "%0"
// gives the subject back whatever the pattern.
TEST_F(ColarFuzz, RandomPatternsKeepTheirInvariants) {
  std::mt19937 rng(seeded(1406));
  const int iterations = 6000 * scale();
  for (int iter = 0; iter < iterations; iter++) {
    std::string pattern = join_pieces(rng, kPatternPieces, 1 + static_cast<int>(rng() % 8));
    std::string subject = join_pieces(rng, kSubjectPieces, static_cast<int>(rng() % 12));
    lua_Integer init = static_cast<lua_Integer>(rng() % (subject.size() + 3)) - 1;

    push_member("procure");
    push_string(subject);
    push_string(pattern);
    lua_pushinteger(L, init);
    int n = call(3);
    if (n >= 2 && !lua_isnil(L, -n)) {
      lua_Integer start = lua_tointeger(L, -n), end = lua_tointeger(L, -n + 1);
      EXPECT_GE(start, 1) << pattern;
      EXPECT_LE(start, end + 1) << pattern;
      EXPECT_LE(end, static_cast<lua_Integer>(subject.size())) << pattern;
    }
    if (n > 0) lua_pop(L, n);

    push_member("troque");
    push_string(subject);
    push_string(pattern);
    lua_pushliteral(L, "%0");
    n = call(3);
    if (n == 2) {
      EXPECT_EQ(result_string(-2), subject) << pattern;
      lua_Integer count = lua_tointeger(L, -1);
      lua_pop(L, 2);
      // A leading position capture changes no match (and turns off the
      // search shortcuts keyed on a literal first byte); it would renumber
      // back-references, so patterns with a digit after '%' are left out.
      bool backref = false;
      for (size_t k = 0; k + 1 < pattern.size(); k++)
        if (pattern[k] == '%' && pattern[k + 1] >= '0' && pattern[k + 1] <= '9') backref = true;
      if (pattern[0] != '^' && !backref) {
        push_member("troque");
        push_string(subject);
        push_string("()" + pattern);
        lua_pushliteral(L, "%0");
        if (call(3) == 2) {
          EXPECT_EQ(lua_tointeger(L, -1), count) << pattern;
          lua_pop(L, 2);
        }
        push_member("procure");
        push_string(subject);
        push_string(pattern);
        int a = call(2);
        push_member("procure");
        push_string(subject);
        push_string("()" + pattern);
        int b = call(2);
        if (a > 0 && b > 0) {
          EXPECT_EQ(lua_isnil(L, -a - b), lua_isnil(L, -b)) << pattern;
          if (a >= 2 && b >= 2 && !lua_isnil(L, -b)) {
            EXPECT_EQ(lua_tointeger(L, -a - b), lua_tointeger(L, -b)) << pattern;
            EXPECT_EQ(lua_tointeger(L, -a - b + 1), lua_tointeger(L, -b + 1)) << pattern;
          }
        }
        lua_settop(L, 0);
      }
    }

    push_member("separe");
    push_string(subject);
    push_string(pattern);
    n = call(2);
    if (n > 0) lua_pop(L, n);

    // A function replacement sees the captures; a table one the first.
    push_member("troque");
    push_string(subject);
    push_string(pattern);
    if (iter % 2 == 0) {
      lua_pushcfunction(L, [](lua_State* L1) {
        lua_pushinteger(L1, lua_gettop(L1));
        return 1;
      });
    } else {
      lua_newtable(L);
    }
    lua_pushinteger(L, static_cast<lua_Integer>(rng() % 4));
    n = call(4);
    if (n > 0) lua_pop(L, n);

    // The iterator, drained.
    push_member("capture");
    push_string(subject);
    push_string(pattern);
    if (call(2) == 1) {
      for (int k = 0; k < 100; k++) {
        lua_pushvalue(L, -1);
        int m = call(0);
        if (m <= 0) break;
        bool done = lua_isnil(L, -m);
        lua_pop(L, m);
        if (done) break;
      }
      lua_pop(L, 1);
    }
    ASSERT_EQ(lua_gettop(L), 0);
  }
}

// An unanchored search finds the first position where the anchored pattern
// matches, with the same end: the search shortcuts (skipping positions where
// the first item cannot match) must not skip a match. Patterns open with a
// class, a set or a capture so that those shortcuts are taken.
TEST_F(ColarFuzz, SearchAgreesWithAnchoredMatchAtEachPosition) {
  std::mt19937 rng(seeded(5150));
  const char* const kOpenings[] = {"%l", "%a", "%d", "%nl", "%e", "%p", "%M", "%m", "%v", "[%l%d]", "[^a]",
                                   "[a-z]", "(", "()", "(%l", ".", "%%", "ç", "%h"};
  const int iterations = 4000 * scale();
  for (int iter = 0; iter < iterations; iter++) {
    std::string pattern = kOpenings[rng() % (sizeof(kOpenings) / sizeof(kOpenings[0]))];
    pattern += join_pieces(rng, kPatternPieces, static_cast<int>(rng() % 4));
    std::string subject = join_pieces(rng, kSubjectPieces, static_cast<int>(rng() % 14));
    // Without magic characters procure searches plainly, where the anchored
    // form goes through the matcher (which may reject a stray ')').
    if (pattern.find_first_of("^$*+?.([%-") == std::string::npos) continue;
    push_member("procure");
    push_string(subject);
    push_string(pattern);
    int n = call(2);
    if (n < 0) continue;  // a malformed pattern
    lua_Integer start = n >= 2 ? lua_tointeger(L, -n) : 0;
    lua_Integer end = n >= 2 ? lua_tointeger(L, -n + 1) : 0;
    lua_settop(L, 0);
    lua_Integer expected_start = 0, expected_end = 0;
    for (lua_Integer i = 1; i <= static_cast<lua_Integer>(subject.size()) + 1 && expected_start == 0; i++) {
      push_member("procure");
      push_string(subject);
      push_string("^" + pattern);
      lua_pushinteger(L, i);
      int m = call(3);
      ASSERT_GE(m, 1) << pattern << ": " << last_error;
      if (m >= 2) {
        expected_start = lua_tointeger(L, -m);
        expected_end = lua_tointeger(L, -m + 1);
      }
      lua_settop(L, 0);
    }
    EXPECT_EQ(start, expected_start) << pattern << " in " << subject;
    EXPECT_EQ(end, expected_end) << pattern << " in " << subject;
  }
}

// Plain search agrees with std::string::find.
TEST_F(ColarFuzz, PlainSearchAgreesWithFind) {
  std::mt19937 rng(seeded(77));
  const int iterations = 3000 * scale();
  for (int iter = 0; iter < iterations; iter++) {
    std::string subject = join_pieces(rng, kSubjectPieces, static_cast<int>(rng() % 10));
    std::string needle = join_pieces(rng, kSubjectPieces, static_cast<int>(rng() % 3));
    push_member("procure");
    push_string(subject);
    push_string(needle);
    lua_pushinteger(L, 1);
    lua_pushboolean(L, 1);
    int n = call(4);
    ASSERT_GT(n, 0);
    size_t at = subject.find(needle);
    if (at == std::string::npos) {
      EXPECT_TRUE(lua_isnil(L, -n));
    } else {
      ASSERT_EQ(n, 2);
      EXPECT_EQ(lua_tointeger(L, -2), static_cast<lua_Integer>(at) + 1);
      EXPECT_EQ(lua_tointeger(L, -1), static_cast<lua_Integer>(at + needle.size()));
    }
    lua_settop(L, 0);
  }
}

// Patterns and subjects built to hurt: deep nesting, long repetitions, long
// subjects, runs of continuation bytes. All must end with a result or a clean
// error; the recursion limit keeps the C stack small.
TEST_F(ColarFuzz, HostilePatternsEndCleanly) {
  struct Case {
    std::string subject, pattern, error;  // error empty: must succeed
  };
  std::string as(100000, 'a');
  // Searches that fail after a scan to the end cost the square of the subject
  // (as in every backtracking matcher): shorter subjects for those.
  std::string short_as(4000, 'a');
  std::vector<Case> cases = {
      {as, std::string(5000, '('), "muitas capturas"},
      {as, std::string(100, '(') + std::string(100, ')'), "muitas capturas"},
      {std::string(300, 'a'), [] { std::string p; for (int i = 0; i < 300; i++) p += "a?"; return p; }(),
       "padrão muito complexo"},
      {std::string(300, 'a'), [] { std::string p; for (int i = 0; i < 300; i++) p += "%f[a]a"; return p; }(), ""},
      {std::string(300, 'a'), [] { std::string p; for (int i = 0; i < 250; i++) p += "a-"; return p + "$"; }(),
       "padrão muito complexo"},
      {as, "a*$", ""},
      {short_as, ".-b", ""},
      {short_as, "%l+%d", ""},
      {as, "(a*)%1", ""},
      {as + "b", "%b()", ""},
      {std::string(50000, '(') + std::string(50000, ')'), "%b()", ""},
      {std::string(100000, '\x80'), "%l", ""},
      {std::string(100000, '\x80') + "\xC3", "%a+$", ""},
      {std::string(100000, '%'), std::string(99999, '%'), "padrão mal formado (finaliza com '%')"},
      {as, "[" + std::string(100000, 'a'), "padrão mal formado (faltando ']')"},
      {as, "%f[" + std::string(100000, '%'), "padrão mal formado (faltando ']')"},
  };
  for (const Case& c : cases) {
    push_member("separe");
    push_string(c.subject);
    push_string(c.pattern);
    int n = call(2);
    if (c.error.empty()) {
      EXPECT_GE(n, 0) << last_error << " for " << c.pattern.substr(0, 40);
    } else {
      EXPECT_EQ(n, -1) << c.pattern.substr(0, 40);
      if (n == -1) {
        EXPECT_EQ(last_error, c.error);
      }
    }
    lua_settop(L, 0);
  }
  // A huge count in troque and the empty repetitions of replique stay cheap.
  push_member("troque");
  push_string(as);
  lua_pushliteral(L, "");
  lua_pushliteral(L, "");
  lua_pushinteger(L, LUA_MAXINTEGER);
  ASSERT_EQ(call(4), 2);
  EXPECT_EQ(lua_tointeger(L, -1), 100001);
  lua_settop(L, 0);
  push_member("replique");
  lua_pushliteral(L, "");
  lua_pushinteger(L, LUA_MAXINTEGER);
  ASSERT_EQ(call(2), 1);
  EXPECT_EQ(result_string(-1), "");
  lua_settop(L, 0);
}

// The iterator made by capture raises its errors in the thread that calls it.
TEST_F(ColarFuzz, IteratorRaisesInTheCallingThread) {
  push_member("capture");
  lua_pushliteral(L, "aaa");
  lua_pushliteral(L, "((a)");
  ASSERT_EQ(call(2), 1);
  lua_State* co = lua_newthread(L);
  lua_pushvalue(L, -2);
  lua_xmove(L, co, 1);
  int status = lua_resume(co, L, 0);
  EXPECT_EQ(status, LUA_ERRRUN);
  ASSERT_EQ(lua_type(co, -1), LUA_TSTRING);
  EXPECT_STREQ(lua_tostring(co, -1), "captura não finalizada");
  EXPECT_EQ(lua_gettop(L), 2);  // the maker's stack is untouched
  lua_settop(L, 0);
}

// ---- formate ----------------------------------------------------------------------------

const char kConversions[] = "cdioxXueEfgGaAqs%yz";

TEST_F(ColarFuzz, RandomDirectivesFormatOrFailCleanly) {
  std::mt19937 rng(seeded(5));
  const int iterations = 6000 * scale();
  for (int iter = 0; iter < iterations; iter++) {
    std::string fmt;
    int ndirectives = 1 + static_cast<int>(rng() % 4);
    for (int d = 0; d < ndirectives; d++) {
      if (rng() % 3 == 0) fmt += "txt";
      fmt += '%';
      int nflags = static_cast<int>(rng() % 7);
      for (int f = 0; f < nflags; f++) fmt += "-+ #0"[rng() % 5];
      int wdigits = static_cast<int>(rng() % 4);
      for (int w = 0; w < wdigits; w++) fmt += static_cast<char>('0' + rng() % 10);
      if (rng() % 2) {
        fmt += '.';
        int pdigits = static_cast<int>(rng() % 4);
        for (int p = 0; p < pdigits; p++) fmt += static_cast<char>('0' + rng() % 10);
      }
      fmt += kConversions[rng() % (sizeof(kConversions) - 1)];
    }
    push_member("formate");
    push_string(fmt);
    int nargs = static_cast<int>(rng() % 5);
    for (int a = 0; a < nargs; a++) {
      switch (rng() % 6) {
        case 0: lua_pushinteger(L, static_cast<lua_Integer>(rng()) * static_cast<lua_Integer>(rng() % 3 ? 1 : -1)); break;
        case 1: lua_pushinteger(L, (rng() % 2) ? LUA_MININTEGER : LUA_MAXINTEGER); break;
        case 2: {
          double v;
          uint64_t bits = (static_cast<uint64_t>(rng()) << 32) | rng();
          std::memcpy(&v, &bits, sizeof(v));
          lua_pushnumber(L, v);
          break;
        }
        case 3: push_string(join_pieces(rng, kSubjectPieces, static_cast<int>(rng() % 40))); break;
        case 4: lua_pushnil(L); break;
        default: lua_newtable(L); break;
      }
    }
    int n = call(1 + nargs);
    if (n > 0) lua_pop(L, n);
    ASSERT_EQ(lua_gettop(L), 0);
  }
}

// Numbers come out exactly as the C library's printf writes them, whatever
// the flags, width and precision.
TEST_F(ColarFuzz, NumbersMatchTheCLibrary) {
  std::mt19937_64 rng(seeded(2718));
  const int iterations = 20000 * scale();
  const char kIntConv[] = "dioxXu";
  const char kFloatConv[] = "eEfgG";
  for (int iter = 0; iter < iterations; iter++) {
    std::string mods;
    int nflags = static_cast<int>(rng() % 4);
    for (int f = 0; f < nflags; f++) mods += "-+ #0"[rng() % 5];
    if (rng() % 2) mods += std::to_string(rng() % 100);
    if (rng() % 2) mods += "." + (rng() % 4 ? std::to_string(rng() % 100) : std::string());
    bool integer = rng() % 2;
    char conv = integer ? kIntConv[rng() % 6] : kFloatConv[rng() % 5];
    std::string directive = "%" + mods + conv;
    char expected[512];
    push_member("formate");
    push_string(directive);
    if (integer) {
      lua_Integer v;
      switch (rng() % 4) {
        case 0: v = 0; break;
        case 1: v = static_cast<lua_Integer>(rng() % 2000) - 1000; break;
        case 2: v = (rng() % 2) ? LUA_MININTEGER : LUA_MAXINTEGER; break;
        default: v = static_cast<lua_Integer>(rng()); break;
      }
      lua_pushinteger(L, v);
      std::string cfmt = "%" + mods + "ll" + conv;
      if (conv == 'd' || conv == 'i')
        std::snprintf(expected, sizeof(expected), cfmt.c_str(), static_cast<long long>(v));
      else
        std::snprintf(expected, sizeof(expected), cfmt.c_str(), static_cast<unsigned long long>(v));
    } else {
      double v;
      switch (rng() % 5) {
        case 4:  // decimal fractions, most of them not exact in binary
          v = static_cast<double>(static_cast<int64_t>(rng() % 20000000) - 10000000) /
              static_cast<double>(1 + rng() % 2000);
          break;
        case 0: {
          uint64_t bits = rng();
          std::memcpy(&v, &bits, sizeof(v));
          break;
        }
        case 1: v = static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) / 64.0; break;
        case 2: {
          const double special[] = {0.0, -0.0, 0.5, 2.5, 1e22, 1e-5, HUGE_VAL, -HUGE_VAL, NAN, 9.9999999e-5};
          v = special[rng() % 10];
          break;
        }
        default: v = std::ldexp(static_cast<double>(rng() % 100000), static_cast<int>(rng() % 120) - 60); break;
      }
      lua_pushnumber(L, v);
      std::snprintf(expected, sizeof(expected), directive.c_str(), v);
    }
    int n = call(2);
    ASSERT_EQ(n, 1) << directive << ": " << last_error;
    EXPECT_EQ(result_string(-1), expected) << directive;
    lua_settop(L, 0);
  }
}

// %a agrees with the C library's own hexadecimal form for normal numbers, and
// %q of a number or a string loads back as the same value.
TEST_F(ColarFuzz, HexFloatsAndLiteralsRoundTrip) {
  std::mt19937_64 rng(seeded(99));
  const int iterations = 4000 * scale();
  for (int iter = 0; iter < iterations; iter++) {
    double v;
    uint64_t bits = rng();
    std::memcpy(&v, &bits, sizeof(v));
    if (std::isnan(v)) continue;
    push_member("formate");
    lua_pushliteral(L, "%a");
    lua_pushnumber(L, v);
    ASSERT_EQ(call(2), 1);
    if (std::isnormal(v) || std::isinf(v)) {
      char expected[64];
      std::snprintf(expected, sizeof(expected), "%a", v);
      EXPECT_EQ(result_string(-1), expected);
    }
    lua_pop(L, 1);

    for (int kind = 0; kind < 3; kind++) {
      if (kind == 0) {
        lua_pushnumber(L, v);
      } else if (kind == 1) {
        lua_pushinteger(L, static_cast<lua_Integer>(bits));
      } else {
        std::string s;
        size_t len = rng() % 20;
        for (size_t i = 0; i < len; i++) s += static_cast<char>(rng() % 256);
        push_string(s);
      }
      push_member("formate");
      lua_pushliteral(L, "retorne %q");
      lua_pushvalue(L, 1);
      ASSERT_EQ(call(2), 1);
      std::string chunk = result_string(-1);
      lua_pop(L, 1);
      ASSERT_EQ(luaL_loadbuffer(L, chunk.data(), chunk.size(), "=literal"), LUA_OK) << chunk;
      ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << chunk;
      EXPECT_TRUE(lua_rawequal(L, 1, 2)) << chunk;
      EXPECT_EQ(lua_type(L, 1), lua_type(L, 2)) << chunk;
      EXPECT_EQ(lua_isinteger(L, 1), lua_isinteger(L, 2)) << chunk;
      lua_settop(L, 0);
    }
    ASSERT_EQ(lua_gettop(L), 0);
  }
}

// ---- empacote, desempacote, porte --------------------------------------------------------

const char* const kPackOptions[] = {"b", "B", "h", "H", "l", "L", "j", "J", "T", "f", "d", "n",
                                    "i", "I", "i1", "I2", "i3", "i7", "I9", "i16", "I16", "i17", "i0",
                                    "s1", "s2", "s", "z", "x", "Xi4", "X", "Xc", "c3", "c0", "c",
                                    "<", ">", "=", "!", "!4", "!3", "!16", " ", "q"};

TEST_F(ColarFuzz, RandomFormatsPackAndUnpack) {
  std::mt19937 rng(seeded(314));
  const int iterations = 6000 * scale();
  for (int iter = 0; iter < iterations; iter++) {
    std::string fmt;
    int nopts = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < nopts; k++) fmt += kPackOptions[rng() % (sizeof(kPackOptions) / sizeof(kPackOptions[0]))];

    // porte either fails or counts what empacote writes for a fixed format.
    push_member("porte");
    push_string(fmt);
    int sized = call(1);
    lua_Integer size = sized == 1 ? lua_tointeger(L, -1) : -1;
    if (sized > 0) lua_pop(L, sized);

    push_member("empacote");
    push_string(fmt);
    int nargs = 1 + static_cast<int>(rng() % 6);
    for (int a = 0; a < nargs; a++) {
      switch (rng() % 4) {
        case 0: lua_pushinteger(L, static_cast<lua_Integer>(rng() % 256) - 128); break;
        case 1: lua_pushinteger(L, static_cast<lua_Integer>(rng()) << (rng() % 33)); break;
        case 2: lua_pushnumber(L, static_cast<double>(rng()) / 7.0); break;
        default: push_string(std::string(rng() % 5, 'q')); break;
      }
    }
    int packed = call(1 + nargs);
    if (packed == 1) {
      std::string data = result_string(-1);
      if (size >= 0) {
        EXPECT_EQ(static_cast<lua_Integer>(data.size()), size) << fmt;
      }
      // What was packed unpacks, and the final position is just past it.
      push_member("desempacote");
      push_string(fmt);
      push_string(data);
      int n = call(2);
      EXPECT_GE(n, 1) << fmt << ": " << last_error;
      if (n >= 1) {
        EXPECT_EQ(lua_tointeger(L, -1), static_cast<lua_Integer>(data.size()) + 1) << fmt;
        lua_pop(L, n);
      }
      lua_pop(L, 1);
    }
    // Random data under the same format.
    std::string junk;
    size_t len = rng() % 40;
    for (size_t i = 0; i < len; i++) junk += static_cast<char>(rng() % 256);
    push_member("desempacote");
    push_string(fmt);
    push_string(junk);
    lua_pushinteger(L, static_cast<lua_Integer>(rng() % (len + 3)) - 1);
    int n = call(3);
    if (n > 0) lua_pop(L, n);
    ASSERT_EQ(lua_gettop(L), 0);
  }
}

}  // namespace
