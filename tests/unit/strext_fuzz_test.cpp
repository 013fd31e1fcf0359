// Hostile inputs for the string extensions: random and mutated text for the
// hexadecimal and Base64 decoders, crafted and damaged zlib streams for the
// decompressor, and template texts full of markers, braces and expression
// fragments for `__gabarito`. Nothing may crash, and every failure must be one
// of the documented messages. Templates are also expanded twice, once as is
// and once under a hook that turns off the template function's shortcuts,
// and both expansions must agree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
}
#include "lib/strext.h"

namespace {

using namespace std::string_literals;

// QUELORA_FUZZ_ITERATIONS makes a longer run for a sanitizer session.
int iterations(int normal) {
  const char* env = std::getenv("QUELORA_FUZZ_ITERATIONS");
  return env != nullptr ? std::atoi(env) : normal;
}

struct Outcome {
  bool ok;
  std::string text;  // the result, or the error message
};

// Calls f with the given string arguments (and an optional integer) protected.
Outcome call(lua_State* L, lua_CFunction f, const std::string& s, lua_Integer limit = 0) {
  lua_pushcfunction(L, f);
  lua_pushlstring(L, s.data(), s.size());
  int nargs = 1;
  if (limit != 0) {
    lua_pushinteger(L, limit);
    nargs = 2;
  }
  int status = lua_pcall(L, nargs, 1, 0);
  size_t len = 0;
  const char* out = lua_tolstring(L, -1, &len);
  Outcome r{status == LUA_OK, out != nullptr ? std::string(out, len) : std::string("<não colar>")};
  lua_pop(L, 1);
  return r;
}

class StrextFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    luaL_requiref(L, "_G", luaopen_base, 1);
    lua_pop(L, 1);
    lua_pushcfunction(L, str_gabarito);
    lua_setglobal(L, "__gabarito");
  }
  void TearDown() override { lua_close(L); }
  lua_State* L = nullptr;
  std::mt19937 rng{20261214};

  std::string randomBytes(size_t n, const std::string& alphabet) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
      if (alphabet.empty() || rng() % 8 == 0)
        s += static_cast<char>(rng() % 256);
      else
        s += alphabet[rng() % alphabet.size()];
    }
    return s;
  }
};

TEST_F(StrextFuzz, DecodersAcceptOrRefuseCleanly) {
  const std::string hexAlphabet = "0123456789abcdefABCDEFxX+- \t\n\v\f\r\0g"s;
  const std::string b64Alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= \n\r\t-_.";
  const int n = iterations(20000);
  for (int iter = 0; iter < n; iter++) {
    std::string raw = randomBytes(rng() % 64, "");
    // Every byte string survives both encodings.
    Outcome h = call(L, str_hex, raw);
    ASSERT_TRUE(h.ok);
    ASSERT_EQ(h.text.size(), 2 * raw.size());
    Outcome back = call(L, str_decHex, h.text);
    ASSERT_TRUE(back.ok);
    ASSERT_EQ(back.text, raw);
    Outcome b = call(L, str_base64, raw);
    ASSERT_TRUE(b.ok);
    ASSERT_EQ(b.text.size(), (raw.size() + 2) / 3 * 4);
    back = call(L, str_decBase64, b.text);
    ASSERT_TRUE(back.ok);
    ASSERT_EQ(back.text, raw);

    // Text that is mostly, but not only, made of the decoders' alphabets.
    std::string hexText = randomBytes(rng() % 48, hexAlphabet);
    Outcome d = call(L, str_decHex, hexText);
    if (d.ok) {
      ASSERT_EQ(d.text.size(), hexText.size() / 2);
    } else if (hexText.size() % 2 != 0) {
      ASSERT_EQ(d.text, "colar hexadecimal inválido (tamanho ímpar)");
    } else {
      ASSERT_EQ(d.text, "caractere hexadecimal inválido");
    }
    std::string b64Text = randomBytes(rng() % 96, b64Alphabet);
    d = call(L, str_decBase64, b64Text);
    if (d.ok) {
      ASSERT_LE(d.text.size(), b64Text.size() * 3 / 4);
    } else {
      ASSERT_EQ(d.text, "caractere base64 inválido");
    }
    ASSERT_EQ(lua_gettop(L), 0);
  }
}

TEST_F(StrextFuzz, DecompressionOfDamagedAndExpandingStreams) {
  // Seeds: ordinary text, and runs of one byte that expand enormously.
  std::vector<std::string> plain = {"", "a", "Quelorá, Quelorá, Quelorá",
                                    std::string(1 << 20, '\0'), std::string(300000, 'x')};
  for (int i = 0; i < 8; i++) plain.push_back(randomBytes(rng() % 3000, "ab"));
  std::vector<std::string> packed;
  for (const std::string& s : plain) {
    Outcome c = call(L, str_compacte, s);
    ASSERT_TRUE(c.ok);
    packed.push_back(c.text);
  }
  const int n = iterations(20000) / 40;
  for (int iter = 0; iter < n; iter++) {
    size_t which = rng() % packed.size();
    std::string data = packed[which];
    bool damaged = rng() % 4 != 0;
    if (damaged && !data.empty()) {
      int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits && !data.empty(); e++) {
        size_t pos = rng() % data.size();
        switch (rng() % 4) {
          case 0: data[pos] = static_cast<char>(data[pos] ^ (1 << (rng() % 8))); break;
          case 1: data.resize(pos); break;
          case 2: data.insert(pos, 1, static_cast<char>(rng() % 256)); break;
          default: data.erase(pos, 1); break;
        }
      }
    }
    lua_Integer limit = (rng() % 2 == 0) ? 0 : 1 + static_cast<lua_Integer>(rng() % 2000000);
    Outcome r = call(L, str_descompacte, data, limit);
    size_t cap = limit == 0 ? 67108864u : static_cast<size_t>(limit);
    if (r.ok) {
      ASSERT_LE(r.text.size(), cap);
      if (data == packed[which]) {
        ASSERT_EQ(r.text, plain[which]);
      }
    } else {
      ASSERT_TRUE(r.text == "dados corrompidos ou inválidos (erro zlib)" ||
                  r.text == "dados descompactados excedem o limite informado")
          << r.text;
      if (data == packed[which]) {
        ASSERT_EQ(r.text, "dados descompactados excedem o limite informado");
        ASSERT_GT(plain[which].size(), cap);
      }
    }
    ASSERT_EQ(lua_gettop(L), 0);
  }
}

// Pieces of template text: markers, escapes, braces, names (locals of the
// runner below, globals, unknown names) and expression fragments. No loops and
// no function definitions, so every expansion ends on its own.
const char* const kTemplatePieces[] = {
    "®", "Ⓡ", "\\", "{", "}", "®{", "Ⓡ{", "\\®", "\\Ⓡ", "®{}", "a", "b", "x", "ação", "t", "n",
    "zz", "mostre", "t.k", "t[1]", "t[9]", " ", "1", "2.5", "-0.0", "1e308", "0x7fffffffffffffff",
    "+", "-", "*", "/", "//", "%", "^", "&", "|", "~", "<<", ">>", "..", "(", ")", "\"s\"", "'}'",
    "'{'", "nulo", "verdadeiro", "falso", "#", " e ", " ou ", "não ", "==", "<", ",", "tipo(a)",
    "paraColar(b)", "erro('x', 0)", "erro(t)", "\xC2", "\xE2\x93", "\xFF", "\n", "[1, 2]", "{}",
    "a ..", ".. b", "t.k .. n", "n // 0", "n % 0", "a & 2.5", "b * 2", "x + 1", "-n", "~a", "#b",
    "2^63", "a = 1", "retorne", ";", "::r::", "..."};

std::string randomTemplate(std::mt19937& rng) {
  const size_t npieces = sizeof(kTemplatePieces) / sizeof(kTemplatePieces[0]);
  std::string s;
  int n = static_cast<int>(rng() % 24);
  for (int i = 0; i < n; i++) {
    if (rng() % 16 == 0)
      s += static_cast<char>(rng() % 256);
    else
      s += kTemplatePieces[rng() % npieces];
  }
  return s;
}

// An expression that usually compiles: operands and operators of the kinds
// the template function may evaluate by itself, and some it may not.
std::string randomExpression(std::mt19937& rng, int depth) {
  static const char* const atoms[] = {"a", "b", "n", "x", "ação", "t.k", "t[1]", "t[3]", "g", "zz", "3",
                                      "-7", "0.5", "2^53", "1e300", "'9'", "\"s\"", "verdadeiro",
                                      "nulo", "0", "-0.0", "0x10", "#b", "t"};
  static const char* const ops[] = {" + ", " - ", " * ", " / ", " // ", " % ", " ^ ", " & ", " | ",
                                    " ~ ", " << ", " >> ", " .. ", " == ", " < ", " e ", " ou "};
  if (depth > 3 || rng() % 3 == 0) return atoms[rng() % (sizeof(atoms) / sizeof(atoms[0]))];
  switch (rng() % 4) {
    case 0: return "(" + randomExpression(rng, depth + 1) + ")";
    case 1: return (rng() % 2 ? "-" : "~") + randomExpression(rng, depth + 1);
    default:
      return randomExpression(rng, depth + 1) + ops[rng() % (sizeof(ops) / sizeof(ops[0]))] +
             randomExpression(rng, depth + 1);
  }
}

std::string structuredTemplate(std::mt19937& rng) {
  static const char* const names[] = {"a", "b", "x", "ação", "t", "n", "g", "zz", "texto"};
  std::string s;
  int n = static_cast<int>(rng() % 6);
  for (int i = 0; i < n; i++) {
    s += (rng() % 2) ? "txt " : "- ";
    const char* marker = (rng() % 2) ? "®" : "Ⓡ";
    if (rng() % 3 == 0)
      s += std::string(marker) + names[rng() % (sizeof(names) / sizeof(names[0]))];
    else
      s += std::string(marker) + "{" + randomExpression(rng, 0) + "}";
  }
  return s;
}

// Two callers with the same locals in different registers (the second also
// with shadowed names), used in turn: a text expanded from one must never
// read the other's registers.
const char* const kRunners[] = {
    "local a, b, x, ação, t, n = 7, 'dois', nulo, 2.5, {k = 'v', 10, 20}, -3\n"
    "local texto = ...\n"
    "retorne __gabarito(texto)\n",
    "local n, t, a = -3, {k = 'v', 10, 20}, 7 local texto, zz0 = ... local ação, x, b = 2.5, nulo, 'dois'\n"
    "início local n, t, a = n, t, a\n"
    "  local r = __gabarito(texto) retorne r fim\n",  // the call on line 3, as in the first
};

void neverHook(lua_State*, lua_Debug*) {}

// Expands text through the runner chunk (so that the template function has a
// caller with locals), optionally with a count hook that never fires but
// keeps the shortcuts off.
Outcome expand(lua_State* L, const std::string& text, bool hooked, int runner = 0) {
  const char* code = kRunners[runner];
  if (luaL_loadbufferx(L, code, std::char_traits<char>::length(code), "=corredor", "t") != LUA_OK)
    return Outcome{false, lua_tostring(L, -1)};
  lua_pushlstring(L, text.data(), text.size());
  if (hooked) lua_sethook(L, neverHook, LUA_MASKCOUNT, 1 << 30);
  int status = lua_pcall(L, 1, 1, 0);
  lua_sethook(L, nullptr, 0, 0);
  size_t len = 0;
  const char* out = lua_tolstring(L, -1, &len);
  Outcome r{status == LUA_OK, out != nullptr ? std::string(out, len) : std::string("<não colar>")};
  lua_pop(L, 1);
  return r;
}

TEST_F(StrextFuzz, TemplatesExpandTheSameWithAndWithoutShortcuts) {
  lua_pushliteral(L, "global");
  lua_setglobal(L, "g");
  const int n = iterations(10000);
  for (int iter = 0; iter < n; iter++) {
    std::string text = (iter % 2 == 0) ? randomTemplate(rng) : structuredTemplate(rng);
    Outcome fast = expand(L, text, false, iter % 2);
    Outcome slow = expand(L, text, true, (iter / 2) % 2);
    // Addresses of tables and functions differ between two runs.
    bool addresses = fast.text.find("0x") != std::string::npos || slow.text.find("0x") != std::string::npos;
    ASSERT_EQ(fast.ok, slow.ok) << text << "\n" << fast.text << "\n" << slow.text;
    if (!addresses) {
      ASSERT_EQ(fast.text, slow.text) << text;
    }
    ASSERT_EQ(lua_gettop(L), 0);
  }
}

TEST_F(StrextFuzz, DeepAndLongTemplates) {
  const std::string deep(200000, '{');
  std::vector<std::string> texts = {
      "®" + deep,                                  // never closed
      "®{" + deep + std::string(200000, '}'),      // closed, far too deep to compile
      "®{" + std::string(100000, '(') + "1" + std::string(100000, ')') + "}",
      std::string(100000, '\\') + "®x",
  };
  std::string many;
  for (int i = 0; i < 20000; i++) many += "®a®{n}Ⓡ{a + n}\\®";
  texts.push_back(many);
  std::string names;
  for (int i = 0; i < 5000; i++) names += "®nome" + std::to_string(i) + " ";
  texts.push_back(names);
  for (const std::string& text : texts) {
    Outcome r = expand(L, text, false);
    if (!r.ok) {
      ASSERT_FALSE(r.text.empty());
    }
    ASSERT_EQ(lua_gettop(L), 0);
  }
  // A text too long to be kept as a plan is expanded piece by piece as it is
  // read, with the same result as its parts expanded one by one.
  const std::string part = "®a|®{n * 2}|Ⓡb|®{t.k .. ação}|\\®|";
  Outcome one = expand(L, part, false);
  ASSERT_TRUE(one.ok);
  std::string huge;
  std::string expected;
  while (huge.size() <= (4u << 20)) {
    huge += part;
    expected += one.text;
  }
  Outcome whole = expand(L, huge, false);
  ASSERT_TRUE(whole.ok) << whole.text;
  ASSERT_EQ(whole.text, expected);
  // Expanding the long text twice (the second time from its cached plan)
  // gives the same result.
  Outcome first = expand(L, many, false);
  Outcome second = expand(L, many, false);
  ASSERT_TRUE(first.ok);
  ASSERT_EQ(first.text, second.text);
}

}  // namespace
