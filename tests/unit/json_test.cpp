// The JSON codec from native code: the safe opener, what scripts cannot reach
// (full userdata, threads, a replaced configuration upvalue), nesting far past
// the state's stack, allocation failures, a collector that runs all the time,
// and a bounded fuzz of the decoder (QUELORA_FUZZ_ITERATIONS runs it longer).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
#include "json/fpconv.h"
#include "json/strbuf.h"
#include "support.h"

namespace {

using qltest::StateTest;

// Fixture for the codec tests. Once the base setup has run, luaL_openlibs puts the json table and
// the script libraries into L, so run and call_with can reach them.
class JsonTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    luaL_openlibs(L);
  }
  // Runs `code` (a chunk returning one value); the result as text, or the error.
  std::string run(const std::string& code) {
    // A load failure gets the prefix "carga: " and a runtime failure gets "erro: ", so a test can
    // tell a chunk that did not compile from one that raised.
    if (luaL_loadstring(L, code.c_str()) != LUA_OK) {
      std::string msg = lua_tostring(L, -1);
      lua_pop(L, 1);
      return "carga: " + msg;
    }
    // With one result requested, the slot holds either the returned value or the error message.
    // Strings and numbers come back as text. Any other type comes back as its type name, so a
    // table result reads as its type name.
    int st = lua_pcall(L, 0, 1, 0);
    std::string out = lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER
                          ? lua_tostring(L, -1)
                          : luaL_typename(L, -1);
    lua_pop(L, 1);
    return st == LUA_OK ? out : "erro: " + out;
  }
  // Calls f (on top) with the string s protected; leaves nothing; returns the status.
  int call_with(const char* field, const std::string& s, int nres = 1) {
    // The json table is removed so that only the function and its argument stay above the caller's
    // values. After the call, nres results or the error message are left on the stack for the
    // caller to pop.
    lua_getglobal(L, "json");
    lua_getfield(L, -1, field);
    lua_remove(L, -2);
    lua_pushlstring(L, s.data(), s.size());
    return lua_pcall(L, 1, nres, 0);
  }
};

TEST_F(JsonTest, SafeOpenerReturnsFailuresAsValues) {
  // With the global flag set, requiref also stores the module as jsonseguro. The pop drops the
  // copy it leaves on the stack.
  luaL_requiref(L, "jsonseguro", luaopen_json_safe, 1);
  lua_pop(L, 1);
  EXPECT_EQ(run("retorne jsonseguro.cod({a = [1, nulo]})"), "{\"a\":[1,null]}");
  EXPECT_EQ(run("retorne jsonseguro.decod('[1,2]')[2]"), "2");
  // Byte positions are 1-based: in "[1,]" the closing bracket is byte 4, where a value was
  // expected.
  EXPECT_EQ(run("local v, m = jsonseguro.decod('[1,]') retorne m"),
            "esperado valor, mas foi encontrado fim de matriz no byte 4");
  EXPECT_EQ(run("local v, m = jsonseguro.decod('[1,]') retorne v == nulo e 'nulo' ou 'valor'"), "nulo");
  // The safe cod returns the failure as its second value instead of raising it.
  EXPECT_EQ(run("local v, m = jsonseguro.cod({1, 2}) retorne m"),
            "não é possível serializar número: JSON comum exige chaves textuais; use ONKÁ para chaves nativas");
  // The argument count is checked by the wrapper itself, which raises.
  EXPECT_EQ(run("local ok, m = proteja(jsonseguro.decod) retorne m"),
            "argumento inválido #1 para 'jsonseguro.decod' (esperado exatamente 1 argumento)");
  EXPECT_EQ(run("local ok, m = proteja(jsonseguro.cod, 1, 2) retorne m"),
            "argumento inválido #1 para 'jsonseguro.cod' (esperado exatamente 1 argumento)");
  // novo makes safe tables with their own configuration.
  EXPECT_EQ(run("local s = jsonseguro.novo() local v, m = s.decod('x') retorne m"),
            "esperado valor, mas foi encontrado elemento inválido no byte 1");
  // codProfundo(1) changes only the new table. The text [ [] ] has depth 2, which exceeds 1, while
  // the module's own limit still reads 1000.
  EXPECT_EQ(run("local s = jsonseguro.novo() s.codProfundo(1) local v, m = s.cod([ [] ]) "
                "retorne m .. '|' .. jsonseguro.codProfundo()"),
            "não é possível serializar: aninhamento excessivo (2)|1000");
  // novo can be called on a table that novo made, and the result works as a full codec.
  EXPECT_EQ(run("local s = jsonseguro.novo().novo() retorne s.cod(s.decod('[true]'))"), "[true]");
  // The ordinary library still raises.
  EXPECT_EQ(run("local ok, m = proteja(json.decod, '[1,]') retorne m"),
            "esperado valor, mas foi encontrado fim de matriz no byte 4");
}

TEST_F(JsonTest, RefusesWhatScriptsCannotBuild) {
  // The json table stays at index 1 through all three calls. Each pcall replaces the function and
  // its argument with the message, which is popped right after.
  lua_getglobal(L, "json");
  lua_getfield(L, -1, "cod");
  lua_newuserdata(L, 8);
  EXPECT_EQ(lua_pcall(L, 1, 1, 0), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(L, -1), "não é possível serializar dadoOpaco: tipo não aceito");
  lua_pop(L, 1);
  // Only the address is used, as a light userdata value; static gives it a fixed one.
  static int other;
  lua_getfield(L, -1, "cod");
  lua_pushlightuserdata(L, &other);
  EXPECT_EQ(lua_pcall(L, 1, 1, 0), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(L, -1), "não é possível serializar dadoOpaco: tipo não aceito");
  lua_pop(L, 1);
  lua_getfield(L, -1, "cod");
  lua_newthread(L);
  EXPECT_EQ(lua_pcall(L, 1, 1, 0), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(L, -1), "não é possível serializar corrotina: tipo não aceito");
  // Pops the last message and the json table.
  lua_pop(L, 2);
}

TEST_F(JsonTest, ReplacedConfigurationUpvalueIsRefused) {
  // The debug interface can replace a native function's upvalue; the codec
  // must notice instead of reading a foreign object as its configuration.
  for (const char* name : {"cod", "decod", "codProfundo", "novo"}) {
    lua_getglobal(L, "json");
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
    // The copy is the target of lua_setupvalue, which pops the userdata. Both copies are the same
    // closure, so the original left below is called with the replaced upvalue.
    lua_pushvalue(L, -1);
    lua_newuserdata(L, 256);
    // A non-null name shows that the function really has an upvalue 1 to replace.
    ASSERT_NE(lua_setupvalue(L, -2, 1), nullptr);
    lua_pop(L, 1);
    lua_pushliteral(L, "[]");
    EXPECT_EQ(lua_pcall(L, 1, 1, 0), LUA_ERRRUN) << name;
    // Every listed entry point, the setter and novo included, checks the upvalue before using it.
    // The argument "[]" is just a value to pass.
    EXPECT_STREQ(lua_tostring(L, -1), "FALHA INTERNA: não foi possível obter a configuração CJSON") << name;
    lua_pop(L, 1);
  }
}

TEST_F(JsonTest, NestingPastTheStateStackEndsInTheDepthError) {
  // With the limits at their maximum, only the state's stack bounds the
  // nesting; neither direction may use native stack per level.
  EXPECT_EQ(run("json.decodProfundo(2147483647) retorne json.codProfundo(2147483647)"), "2147483647");
  std::string deep(3000000, '[');
  // Three million opening brackets with no closing ones must fail with the nesting message, not
  // crash. rfind(prefix, 0) == 0 tests "starts with".
  ASSERT_EQ(call_with("decod", deep), LUA_ERRRUN);
  std::string msg = lua_tostring(L, -1);
  lua_pop(L, 1);
  EXPECT_EQ(msg.rfind("estruturas de dados aninhadas demais (", 0), 0u) << msg;
  std::string objects;
  // Objects nested 700,000 deep reach the same limit through keys instead of arrays.
  for (int i = 0; i < 700000; i++) objects += "{\"a\":";
  ASSERT_EQ(call_with("decod", objects), LUA_ERRRUN);
  msg = lua_tostring(L, -1);
  lua_pop(L, 1);
  EXPECT_EQ(msg.rfind("estruturas de dados aninhadas demais (", 0), 0u) << msg;

  // 200,000 levels fit in the stack: decoded and encoded back unchanged.
  std::string fits = std::string(200000, '[') + std::string(200000, ']');
  ASSERT_EQ(call_with("decod", fits), LUA_OK);
  // Stack trace: value, json, cod. The remove gives value, cod, and the insert gives cod, value,
  // ready for the call.
  lua_getglobal(L, "json");
  lua_getfield(L, -1, "cod");
  lua_remove(L, -2);
  lua_insert(L, -2);
  ASSERT_EQ(lua_pcall(L, 1, 1, 0), LUA_OK) << lua_tostring(L, -1);
  // The output has no whitespace, so it must match the input byte for byte.
  EXPECT_EQ(std::string(lua_tostring(L, -1)), fits);
  lua_pop(L, 1);

  // A self-containing table: the encoder stops at the stack's limit.
  EXPECT_EQ(run("local t = {} t.t = t local ok, m = proteja(json.cod, t) retorne m")
                .rfind("não é possível serializar: aninhamento excessivo (", 0),
            0u);
}

TEST_F(JsonTest, CollectorRunningAllTheTimeKeepsEverythingAnchored) {
  // A new cycle starts as soon as one ends.
  lua_gc(L, LUA_GCSETPAUSE, 100);
  // 3000 objects, each holding a long string, an array with a null and an escaped tab, and an
  // empty object. This gives the collector many live values to find during the decode and the
  // encode.
  std::string doc = "[";
  for (int i = 0; i < 3000; i++) {
    if (i) doc += ",";
    doc += "{\"id\":" + std::to_string(i) + ",\"nome\":\"nome longo o bastante para não ser curto " +
           std::to_string(i) + "\",\"v\":[1.5,null,\"x\\ty\"],\"o\":{}}";
  }
  doc += "]";
  for (int round = 0; round < 3; round++) {
    ASSERT_EQ(call_with("decod", doc), LUA_OK) << lua_tostring(L, -1);
    lua_getglobal(L, "json");
    lua_getfield(L, -1, "cod");
    lua_remove(L, -2);
    lua_insert(L, -2);
    ASSERT_EQ(lua_pcall(L, 1, 1, 0), LUA_OK) << lua_tostring(L, -1);
    // Comparing lengths instead of text allows the encoded objects' keys to come out in a
    // different order.
    EXPECT_EQ(lua_rawlen(L, -1), doc.size());
    lua_pop(L, 1);
  }
}

// An allocator that fails every allocation after a budget.
struct Budget {
  // Counts allocation calls left, not bytes.
  size_t left;
};
void* limited_alloc(void* ud, void* p, size_t, size_t n) {
  auto* b = static_cast<Budget*>(ud);
  // A size of zero is a free, and frees are always allowed, so Lua can release memory even with
  // the budget spent.
  if (n == 0) {
    std::free(p);
    return nullptr;
  }
  // Once left reaches zero, every new block or growth returns nullptr. Lua turns this into a
  // memory error.
  if (b->left == 0) return nullptr;
  b->left--;
  return std::realloc(p, n);
}

TEST(JsonMemory, AllocationFailuresEndInAMemoryErrorOrAResult) {
  std::string doc = "{\"lista\":[";
  for (int i = 0; i < 200; i++) doc += (i ? ",\"" : "\"") + std::string(50, 'a' + i % 26) + "\\n\"";
  doc += "],\"n\":[1,2.5,-3e10,{\"x\":null}]}";
  int completed = 0;
  for (size_t budget = 0; budget < 2000 && completed < 3; budget += 7) {
    // The budget is huge while the state is created and the libraries are opened, so setup never
    // fails. The real budget applies only around decod and cod, stepping 0, 7, 14 and so on, until
    // three round trips complete.
    Budget b{1u << 30};
    lua_State* L = lua_newstate(limited_alloc, &b);
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    lua_getglobal(L, "json");
    lua_getfield(L, -1, "decod");
    lua_pushlstring(L, doc.data(), doc.size());
    b.left = budget;
    int st = lua_pcall(L, 1, 1, 0);
    if (st == LUA_OK) {
      // Stack: json, value. Fetching cod and inserting it gives json, cod, value.
      lua_getfield(L, -2, "cod");
      lua_insert(L, -2);
      st = lua_pcall(L, 1, 1, 0);
      if (st == LUA_OK) completed++;
    }
    // Any status other than success or a memory error fails the test.
    EXPECT_TRUE(st == LUA_OK || st == LUA_ERRMEM) << "status " << st << " at budget " << budget;
    b.left = 1u << 30;
    lua_close(L);
  }
  EXPECT_GT(completed, 0);
}

// ---- fuzz -----------------------------------------------------------------

const char* const kJsonCorpus[] = {
    "{\"a\":[1,2.5,-3e-2,true,false,null],\"b\":{\"c\":\"d\\n\\u00e9\\ud83d\\ude00\"}}",
    "[[[[]]],{},{\"\":[{}]},\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]",
    "  {\"x\" : 12345678901234567890 , \"y\" : -0.0e+0 , \"z\" : [ 0x1F , 007 , +1 , NaN ] }  ",
    "\"texto com acentuação e \\u0041\"",
    "[1e400,-1e400,1e-400,9223372036854775807,-9223372036854775808,9223372036854775808]",
    "{\"a\":{\"a\":{\"a\":{\"a\":[null,[null],{\"b\":null}]}}}}",
};

const char* const kJsonPieces[] = {
    "{", "}", "[", "]", ":", ",", "\"", "\\", "\\u", "\\ud800", "\\udc00", "\\u00", "true", "false",
    "null", "nan", "inf", "-", "+", ".", "e", "E", "0x", "1", "0", "9999999999999999999999", "1.5e308",
    " ", "\n", "\t", "\x01", "\x7f", "\xff", "\xc3\xa9", "\"k\":", "{\"a\":", "[[[[[[", "]]]]",
};

// Decodes s with a random configuration: the call must end in a value or in
// one of the codec's own messages; a value must encode (unless it holds a
// number JSON cannot carry) and decode again.
void fuzz_one(lua_State* L, const std::string& s, std::mt19937& rng) {
  // The json table stays at the bottom for the whole function. Both options are set on every call
  // because the state is shared across iterations. The setters run unprotected, so they must not
  // raise.
  lua_getglobal(L, "json");
  lua_getfield(L, -1, "decodNúmerosInválidos");
  lua_pushboolean(L, rng() % 2);
  lua_call(L, 1, 0);
  lua_getfield(L, -1, "decodProfundo");
  // One time in three the depth limit is tiny (1 to 8), so the nesting error shows up often.
  lua_pushinteger(L, rng() % 3 == 0 ? 1 + rng() % 8 : 1000);
  lua_call(L, 1, 0);
  lua_getfield(L, -1, "decod");
  lua_pushlstring(L, s.data(), s.size());
  int st = lua_pcall(L, 1, 1, 0);
  ASSERT_TRUE(st == LUA_OK || st == LUA_ERRRUN) << st;
  if (st == LUA_ERRRUN) {
    std::string msg = lua_tostring(L, -1);
    // Only the codec's own messages are accepted. Any other text means an error came from
    // somewhere else.
    bool known = msg.rfind("esperado ", 0) == 0 || msg.rfind("estruturas de dados aninhadas demais (", 0) == 0 ||
                 msg == "o analisador JSON não aceita UTF-16 nem UTF-32" ||
                 msg == "JSON possui octeto nulo sem escape";
    ASSERT_TRUE(known) << msg;
    if (msg.rfind("esperado ", 0) == 0) {
      // " no byte " is 9 characters long, so the number starts 9 past it. The position may be size
      // + 1 when the text ends early: for "[1," (3 bytes) the value is missing at byte 4.
      size_t at = msg.rfind(" no byte ");
      ASSERT_NE(at, std::string::npos) << msg;
      long pos = std::atol(msg.c_str() + at + 9);
      ASSERT_GE(pos, 1) << msg;
      ASSERT_LE(static_cast<size_t>(pos), s.size() + 1) << msg;
    }
    // Pops the message and the json table.
    lua_pop(L, 2);
    return;
  }
  lua_getfield(L, -2, "cod");
  lua_insert(L, -2);
  st = lua_pcall(L, 1, 1, 0);
  if (st != LUA_OK) {
    std::string msg = lua_tostring(L, -1);
    // The decoder can produce NaN or infinity when invalid numbers are allowed, and the encoder
    // refuses them. A value at the encoder's depth limit may also be refused.
    ASSERT_TRUE(msg.find("não pode ser NaN nem infinito") != std::string::npos ||
                msg.find("aninhamento excessivo") != std::string::npos)
        << msg << " for " << s;
    lua_pop(L, 2);
    return;
  }
  // Restores depth 1000 so the second decode does not depend on the random limit.
  lua_getfield(L, -2, "decodProfundo");
  lua_pushinteger(L, 1000);
  lua_call(L, 1, 0);
  // Stack: json, text, decod. The insert puts decod below the text.
  lua_getfield(L, -2, "decod");
  lua_insert(L, -2);
  st = lua_pcall(L, 1, 1, 0);
  ASSERT_EQ(st, LUA_OK) << lua_tostring(L, -1) << " for " << s;
  lua_pop(L, 2);
}

// One state serves every iteration. fuzz_one resets its options each time, so an earlier input's
// settings do not leak into the next.
TEST(JsonFuzz, DecoderNeverCrashesOnRandomAndMutatedText) {
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  luaL_openlibs(L);
  // QUELORA_FUZZ_SEED explores other inputs in a longer session.
  const char* seed = std::getenv("QUELORA_FUZZ_SEED");
  std::mt19937 rng(seed ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : 20261214u);
  const char* env = std::getenv("QUELORA_FUZZ_ITERATIONS");
  const int iterations = env ? std::atoi(env) : 20000;
  const size_t ncorpus = std::size(kJsonCorpus);
  const size_t npieces = std::size(kJsonPieces);
  for (int iter = 0; iter < iterations; iter++) {
    std::string s;
    // Iterations rotate through three input kinds: joined JSON fragments, raw random bytes, and
    // mutated corpus documents.
    switch (iter % 3) {
      case 0: {
        int n = static_cast<int>(rng() % 30);
        for (int i = 0; i < n; i++) s += kJsonPieces[rng() % npieces];
        break;
      }
      case 1: {
        int n = static_cast<int>(rng() % 24);
        for (int i = 0; i < n; i++) s += static_cast<char>(rng() % 256);
        break;
      }
      default: {
        s = kJsonCorpus[rng() % ncorpus];
        int edits = 1 + static_cast<int>(rng() % 4);
        // The empty check comes before rng() % s.size(), which would divide by zero once
        // resize(pos) has emptied the string. erase and substr clamp counts that run past the end.
        for (int e = 0; e < edits && !s.empty(); e++) {
          size_t pos = rng() % s.size();
          switch (rng() % 5) {
            case 0: s.erase(pos, 1 + rng() % 5); break;
            case 1: s.insert(pos, kJsonPieces[rng() % npieces]); break;
            case 2: s[pos] = static_cast<char>(rng() % 256); break;
            case 3: s.resize(pos); break;
            default: s.insert(pos, s.substr(rng() % s.size(), rng() % 12)); break;
          }
        }
      }
    }
    fuzz_one(L, s, rng);
    // An ASSERT inside fuzz_one only returns from fuzz_one. HasFatalFailure stops the loop and
    // reports the input that caused it.
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "input: " << s;
      break;
    }
    // Clears whatever an early return from a failed assertion left on the stack.
    lua_settop(L, 0);
  }
  lua_close(L);
}

}  // namespace

namespace {

// ---- number conversion and buffer -------------------------------------------

TEST(JsonNumbers, FormattingMatchesTheCLibraryAtEveryPrecision) {
  std::mt19937_64 rng(42);
  std::vector<double> values = {0.0, -0.0, 0.1, 1.0 / 3, 3.0, 1e300, 5e-324, 2.2250738585072014e-308,
                                1.7976931348623157e308, 9007199254740993.0, 123456789.125, -1e-7, 1e21, 1e-5};
  for (int i = 0; i < 2000; i++) {
    // Random 64-bit patterns cover any finite double, subnormals included. The second value is a
    // multiple of 1/64, which is exact in binary.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
    values.push_back(static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) / 64.0);
  }
  char ours[kFpconvBufferSize];
  char theirs[64];
  for (double d : values) {
    for (int p = 1; p <= 17; p++) {
      // The return value must equal the length of the C library's text at every precision from 1
      // to 17.
      int n = fpconv_g_fmt(ours, d, p);
      std::snprintf(theirs, sizeof theirs, "%.*g", p, d);
      ASSERT_STREQ(ours, theirs) << "precision " << p;
      ASSERT_EQ(static_cast<size_t>(n), std::strlen(theirs));
    }
  }
}

TEST(JsonNumbers, ReadingStopsWhereStrtodStops) {
  struct Case {
    const char* text;
    size_t consumed;
    double value;
  };
  // "1e" and "1e+" consume only the 1, because an exponent without digits is not part of the
  // number. Cases that consume nothing skip the value check.
  const Case cases[] = {
      {"1", 1, 1},          {"-2.5e3x", 6, -2500},     {"1e", 1, 1},     {"1.", 2, 1},
      {".5", 2, 0.5},       {"0x10", 4, 16},           {"0x1p4", 5, 16}, {"+7", 2, 7},
      {"-", 0, 0},          {"abc", 0, 0},             {"1e+", 1, 1},    {"007", 3, 7},
      {"1.5E-1,", 6, 0.15}, {"12345678901234567890", 20, 12345678901234567890.0},
  };
  for (const Case& c : cases) {
    const char* end;
    double v = fpconv_strtod(c.text, &end);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
    if (c.consumed > 0) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  const char* end;
  EXPECT_TRUE(std::isinf(fpconv_strtod("inf", &end)));
  EXPECT_TRUE(std::isnan(fpconv_strtod("nan", &end)));
  // end is from the "nan" call. An empty rest means all three characters were consumed.
  EXPECT_EQ(std::string(end), "");
}

TEST_F(JsonTest, BufferGrowsByItsIncrement) {
  StrBuf b = strbuf_empty();
  // A request of zero gives the 1024 default.
  strbuf_init(L, &b, 0);
  EXPECT_EQ(b.size, 1024u);
  strbuf_resize(L, &b, 1024);  // needs 1025: doubles
  EXPECT_EQ(b.size, 2048u);
  // 10000 needs 10001. Doubling from 2048 goes 4096, 8192, 16384.
  strbuf_resize(L, &b, 10000);
  EXPECT_EQ(b.size, 16384u);
  strbuf_resize(L, &b, 99);  // smaller: exactly what is needed
  EXPECT_EQ(b.size, 100u);
  strbuf_set_increment(&b, -3);
  // With a negative increment the size is multiplied: 100 times 3 is 300, which covers the 251
  // needed.
  strbuf_resize(L, &b, 250);
  EXPECT_EQ(b.size, 300u);
  strbuf_set_increment(&b, 64);
  // A positive increment rounds up to its multiple: 1001 needed becomes 1024, which is 16 × 64.
  strbuf_resize(L, &b, 1000);
  EXPECT_EQ(b.size, 1024u);
  b.length = 0;
  for (int i = 0; i < 5000; i++) strbuf_append_char(L, &b, static_cast<char>('a' + i % 26));
  strbuf_append_string(L, &b, "fim");
  EXPECT_EQ(b.length, 5003u);
  // Indices 4998 and 4999 give 'a' + 6 and 'a' + 7, that is "gh", followed by "fim".
  EXPECT_EQ(std::string(b.buf + 4998, 5), "ghfim");
  EXPECT_EQ(b.size % 64, 0u);
  strbuf_free(L, &b);
  // Freeing sets buf to null, so the second free finds nothing to release.
  EXPECT_EQ(b.buf, nullptr);
  strbuf_free(L, &b);  // freeing twice is harmless
}

}  // namespace
