// Random and mutated sources through the whole front end, and, when they
// compile, through the machine under an instruction budget: nothing may
// crash, hang or report a span outside the source.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include "api/lauxlib.h"
#include "api/lua.h"
}

namespace {

const char* const kVocabulary[] = {
    "e", "pare", "início", "senão", "senãose", "fim", "falso", "para", "função", "vápara", "se",
    "em", "local", "nulo", "não", "ou", "repita", "retorne", "então", "verdadeiro", "até",
    "enquanto", "x", "y", "ação", "_t", "f", "1", "2.5", "0x10", "1e3", "\"s\"", "'ç'", "[[l]]",
    "`a ®x Ⓡ`", "+", "-", "*", "/", "//", "%", "^", "#", "&", "~", "|", "<<", ">>", "..", "...",
    "==", "~=", "<=", ">=", "<", ">", "=", "(", ")", "{", "}", "[", "]", ";", ":", "::", ",", ".",
    "\n", "--c\n"};

const char* const kCorpus[] = {
    "local a, b = 1, 2\nse a < b então mostre(a) senão mostre(b) fim\n",
    "local função f(n) se n < 2 então retorne n fim retorne f(n-1) + f(n-2) fim\nx = f(10)\n",
    "local t = {1, 2, 3, x = 4, [5] = 6}\npara k, v em pares(t) início y = (y ou 0) + v fim\n",
    "local l = [1, nulo, 'três']\nl[4] = l[1] .. l[3]\nretorne #l\n",
    "para i = 1, 10, 2 início se i == 5 então pare fim fim\n::rótulo:: x = 1\n",
    "local o = {v = 1}\nfunção o:soma(n) este.v = este.v + n retorne este fim\no:soma(2):soma(3)\n",
    "repita local z = 1 até z == 1\nenquanto falso início fim\nretorne ...\n",
    "local a = 1 << 3 | 2 & ~0 ~ 5 // 2 % 3 ^ 2\nretorne a, -a, não a\n",
};

struct Budget {
  // Count hook. Raising an error here unwinds the running chunk, so an endless loop in a compiled
  // input ends as a run error instead of hanging the test.
  static void hook(lua_State* L, lua_Debug*) { luaL_error(L, "orçamento esgotado"); }
};

// Loads src and keeps its diagnostic record. A syntax error must come with a string message, and
// with a span inside [0, src.size()] when the record has one. Compiled sources are run under the
// budget. The stack is left empty either way.
void check_source(lua_State* L, const std::string& src) {
  DiagnosticRecord diag;
  struct Source {
    const std::string* text;
    bool given;
  } source{&src, false};
  int status = lua_loaddiagnostic(
      L,
      [](lua_State*, void* ud, size_t* size) -> const char* {
        auto* s = static_cast<Source*>(ud);
        // The whole source is handed out on the first call. The second call gets a null pointer
        // and size 0, which ends the input. Without the flag the loader would read the same text
        // forever.
        if (s->given) {
          *size = 0;
          return nullptr;
        }
        s->given = true;
        *size = s->text->size();
        return s->text->data();
      },
      &source, "=fuzz", "t", &diag);
  // Only success or a syntax error is accepted. Any other status fails and prints the offending
  // source.
  ASSERT_TRUE(status == LUA_OK || status == LUA_ERRSYNTAX) << status << " for: " << src;
  if (status == LUA_ERRSYNTAX) {
    ASSERT_EQ(lua_type(L, -1), LUA_TSTRING);
    if (diag.has_position) {
      ASSERT_LE(diag.start, diag.end) << src;
      ASSERT_LE(diag.end, src.size()) << src;
    }
    lua_pop(L, 1);
    return;
  }
  // Compiled: run it with a small instruction budget; any error is fine.
  lua_sethook(L, Budget::hook, LUA_MASKCOUNT, 20000);
  int run = lua_pcall(L, 0, 0, 0);
  // Removes the hook so it does not stay installed on the state that every iteration shares.
  lua_sethook(L, nullptr, 0, 0);
  ASSERT_TRUE(run == LUA_OK || run == LUA_ERRRUN || run == LUA_ERRERR) << run << " for: " << src;
  // On error, pcall leaves the message on the stack, and this clears it.
  lua_settop(L, 0);
}

TEST(ParserFuzz, RandomAndMutatedSourcesNeverCrash) {
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  // Fixed seed: each run produces the same sequence of sources, so a failure can be reproduced.
  std::mt19937 rng(20261213);
  const size_t nvocab = sizeof(kVocabulary) / sizeof(kVocabulary[0]);
  // QUELORA_FUZZ_ITERATIONS makes a longer run for a sanitizer session.
  const char* env = getenv("QUELORA_FUZZ_ITERATIONS");
  // Without the variable, 20000 inputs run: even iterations build random token strings, odd ones
  // mutate a corpus program.
  const int iterations = env ? atoi(env) : 20000;
  for (int iter = 0; iter < iterations; iter++) {
    std::string src;
    if (iter % 2 == 0) {
      // Between 0 and 39 tokens, so the empty source is tried too.
      int n = static_cast<int>(rng() % 40);
      for (int i = 0; i < n; i++) {
        src += kVocabulary[rng() % nvocab];
        src += ' ';
      }
    } else {
      src = kCorpus[rng() % (sizeof(kCorpus) / sizeof(kCorpus[0]))];
      int edits = 1 + static_cast<int>(rng() % 4);
      // From 1 to 4 edits. The emptiness check stops rng() % src.size() from dividing by zero
      // after erasures have removed everything.
      for (int e = 0; e < edits && !src.empty(); e++) {
        size_t pos = rng() % src.size();
        switch (rng() % 4) {
          // Removes 1 to 5 bytes; erase clamps the count at the end of the string.
          case 0: src.erase(pos, 1 + rng() % 5); break;
          case 1: src.insert(pos, kVocabulary[rng() % nvocab]); break;
          // Overwrites a byte with any value, zero included.
          case 2: src[pos] = static_cast<char>(rng() % 256); break;
          // Copies a slice of up to 11 bytes from a random place to pos; substr clamps the length
          // at the end.
          default: src.insert(pos, src.substr(rng() % src.size(), rng() % 12)); break;
        }
      }
    }
    check_source(L, src);
    // An ASSERT failing inside check_source only returns from that function, so the loop checks
    // here and stops after the first fatal failure.
    if (HasFatalFailure()) break;
  }
  lua_close(L);
}

}  // namespace
