// The auxiliary library: argument errors, buffers, version check, tracebacks,
// conversions, references, registration and file loading.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "core/state.h"

#include "tests/unit/support.h"

namespace {

// The same helper as in the API tests: converts numbers in place and returns a placeholder for
// other types.
std::string str(lua_State* L, int idx) {
  size_t len = 0;
  const char* s = lua_tolstring(L, idx, &len);
  return s ? std::string(s, len) : std::string("<não é colar>");
}

// Runs a chunk named "=t"; returns "" on success, else the error message.
std::string runChunk(lua_State* L, const char* code) {
  // Load failures are prefixed "carga: " so a case can tell them apart from runtime errors, which
  // come back bare.
  if (luaL_loadbufferx(L, code, std::strlen(code), "=t", nullptr) != LUA_OK) {
    std::string m = "carga: " + str(L, -1);
    lua_pop(L, 1);
    return m;
  }
  if (lua_pcall(L, 0, 0, 0) == LUA_OK) return "";
  std::string m = str(L, -1);
  lua_pop(L, 1);
  return m;
}

std::string protect(lua_State* L, lua_CFunction fn) {
  lua_pushcfunction(L, fn);
  if (lua_pcall(L, 0, 0, 0) == LUA_OK) return "";
  std::string m = str(L, -1);
  lua_pop(L, 1);
  return m;
}

class AuxTest : public qltest::StateTest {};

// ---- argument errors --------------------------------------------------------------------

int checkInt1(lua_State* L) { luaL_checkinteger(L, 1); return 0; }
int checkInt2(lua_State* L) { luaL_checkinteger(L, 2); return 0; }
int checkStr2(lua_State* L) { luaL_checkstring(L, 2); return 0; }
int checkNum1(lua_State* L) { luaL_checknumber(L, 1); return 0; }
int checkAny2(lua_State* L) { luaL_checkany(L, 2); return 0; }
int checkTable1(lua_State* L) { luaL_checktype(L, 1, LUA_TTABLE); return 0; }
// The default "dois" answers a missing argument with index 1. An unknown name raises "opção
// inválida".
int checkOpt1(lua_State* L) {
  static const char* const opts[] = {"um", "dois", nullptr};
  lua_pushinteger(L, luaL_checkoption(L, 1, "dois", opts));
  return 1;
}
int checkUd1(lua_State* L) { luaL_checkudata(L, 1, "Outra"); return 0; }
int pushLight(lua_State* L) { lua_pushlightuserdata(L, L); return 1; }
// The userdata's metatable registered as "Coisa" carries that name into argument error messages.
int pushCoisa(lua_State* L) {
  lua_newuserdata(L, 4);
  luaL_setmetatable(L, "Coisa");
  return 1;
}

TEST_F(AuxTest, ArgumentErrorsNameTheArgumentAndTheFunction) {
  // Each lua_newmetatable call leaves its table on the stack; lua_settop(L, 0) clears both.
  luaL_newmetatable(L, "Coisa");
  luaL_newmetatable(L, "Outra");
  lua_settop(L, 0);
  const luaL_Reg fns[] = {{"ci", checkInt1}, {"ci2", checkInt2}, {"cs", checkStr2}, {"cn", checkNum1},
                          {"ca", checkAny2}, {"ct", checkTable1}, {"co", checkOpt1}, {"cu", checkUd1},
                          {"leve", pushLight}, {"coisa", pushCoisa}, {nullptr, nullptr}};
  lua_pushglobaltable(L);
  luaL_setfuncs(L, fns, 0);
  lua_pop(L, 1);

  struct Case {
    const char* code;
    const char* message;
  };
  // Function names come from the calling code: the local 'g', the field 'campo' or the method 'm'.
  // In a method call the receiver is not counted, so #1 is the first explicit argument. A bad
  // receiver produces the "uso inválido" form instead. The last three cases pass, including 3.0, a
  // float with an integral value.
  const Case cases[] = {
      {"ci(1.5)", "t:1: argumento inválido #1 para 'ci' (número não tem representação inteiro)"},
      {"ci('1.5')", "t:1: argumento inválido #1 para 'ci' (número não tem representação inteiro)"},
      {"ci({})", "t:1: argumento inválido #1 para 'ci' (número esperado, foi tabela)"},
      {"ci()", "t:1: argumento inválido #1 para 'ci' (número esperado, foi vazio)"},
      {"ci2(1, verdadeiro)", "t:1: argumento inválido #2 para 'ci2' (número esperado, foi lógico)"},
      {"cs(1, {})", "t:1: argumento inválido #2 para 'cs' (colar esperado, foi tabela)"},
      {"cn(leve())", "t:1: argumento inválido #1 para 'cn' (número esperado, foi dadoOpaco leve)"},
      {"cn(coisa())", "t:1: argumento inválido #1 para 'cn' (número esperado, foi Coisa)"},
      {"\nlocal g = cn\ng(nulo)", "t:3: argumento inválido #1 para 'g' (número esperado, foi nulo)"},
      {"ca(1)", "t:1: argumento inválido #2 para 'ca' (valor esperado)"},
      {"ct(1)", "t:1: argumento inválido #1 para 'ct' (tabela esperado, foi número)"},
      {"co('três')", "t:1: argumento inválido #1 para 'co' (opção inválida 'três')"},
      {"cu(coisa())", "t:1: argumento inválido #1 para 'cu' (Outra esperado, foi Coisa)"},
      {"local o = {m = ci2}\no:m('x')", "t:2: argumento inválido #1 para 'm' (número esperado, foi colar)"},
      {"local o = {m = ci}\no:m(1)", "t:2: uso inválido de 'm' (argumento 'este': número esperado, foi tabela)"},
      {"local o = {campo = ci}\no.campo('x')", "t:2: argumento inválido #1 para 'campo' (número esperado, foi colar)"},
      {"co()", ""},
      {"co('um')", ""},
      {"ci(3.0)", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(runChunk(L, c.code), c.message) << c.code;
}

TEST_F(AuxTest, ArgumentErrorOutsideLuaCodeUsesLoadedNamesOrQuestionMark) {
  // Called directly from C, nothing names the function, so the message shows '?'.
  lua_pushcfunction(L, checkNum1);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  EXPECT_EQ(str(L, -1), "argumento inválido #1 para '?' (número esperado, foi vazio)");
  lua_pop(L, 1);

  // Reachable from the loaded modules: _LOADED._G.medida, shown without "_G."
  luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  lua_pushglobaltable(L);
  lua_setfield(L, -2, "_G");
  lua_newtable(L);
  lua_pushcfunction(L, checkInt1);
  lua_setfield(L, -2, "conta");
  lua_setfield(L, -2, "util");
  lua_pop(L, 1);
  lua_pushcfunction(L, checkNum1);
  lua_setglobal(L, "medida");
  lua_getglobal(L, "medida");
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  EXPECT_EQ(str(L, -1), "argumento inválido #1 para 'medida' (número esperado, foi vazio)");
  lua_pop(L, 1);

  // No active function at all: a thread that has not started yet.
  EXPECT_EQ(protect(L, [](lua_State* L) -> int {
              // The inner native receives the new thread as argument 1, because lua_pushvalue(L,
              // -2) copies the thread below the function. It raises the error against that thread,
              // which has no active call, so the message has only the number and the extra text.
              lua_State* L1 = lua_newthread(L);
              lua_pushcfunction(L, [](lua_State* L) -> int {
                lua_State* co = lua_tothread(L, 1);
                return luaL_argerror(co, 3, "ruim");
              });
              lua_pushvalue(L, -2);
              lua_call(L, 1, 0);
              (void)L1;
              return 0;
            }),
            "argumento inválido #3 (ruim)");
}

// ---- version check ----------------------------------------------------------------------

TEST_F(AuxTest, VersionCheckDetectsEveryMismatch) {
  EXPECT_EQ(protect(L, [](lua_State* L) { luaL_checkversion(L); return 0; }), "");
  EXPECT_EQ(protect(L, [](lua_State* L) { luaL_checkversion_(L, 503, 3145864); return 0; }), "");
  // A different second argument yields the numeric-types message. A different version, 502, yields
  // the version message.
  EXPECT_EQ(protect(L, [](lua_State* L) { luaL_checkversion_(L, 503, 136); return 0; }),
            "IBA ou tipos numericos incompativeis entre nucleo e biblioteca");
  EXPECT_EQ(protect(L, [](lua_State* L) { luaL_checkversion_(L, 502, 3145864); return 0; }),
            "versão incompatível: aplicativo precisa 502.0, núcleo Quelorá fornece 503.0");
  // A second copy of the core would carry its own version constant.
  static const lua_Number otherCopy = 503;
  const lua_Number* own = G(L)->version;
  // The stored constant has the same value but a different address, and the check reports multiple
  // VMs. The real pointer is restored right after.
  G(L)->version = &otherCopy;
  EXPECT_EQ(protect(L, [](lua_State* L) { luaL_checkversion_(L, 503, 3145864); return 0; }),
            "detectadas múltiplas VMs Lua");
  G(L)->version = own;
  // Inside compiled code the message carries the position.
  lua_pushcfunction(L, [](lua_State* L) { luaL_checkversion_(L, 503, 136); return 0; });
  lua_setglobal(L, "verifique");
  EXPECT_EQ(runChunk(L, "\nverifique()"),
            "t:2: IBA ou tipos numericos incompativeis entre nucleo e biblioteca");
}

// ---- default state ---------------------------------------------------------------------

TEST(AuxStateDeathTest, UnprotectedErrorRunsThePanicFunctionThenAborts) {
  // The threadsafe style re-runs the test binary in the child, so the state is created inside the
  // death statement. The parentheses are escaped because the expected text is a regular
  // expression.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        lua_State* L = luaL_newstate();
        lua_pushstring(L, "socorro");
        lua_error(L);
      },
      "PÂNICO: erro desprotegido na chamada para API Lua \\(socorro\\)");
}

TEST(AuxState, DefaultAllocatorAndPanicAreInstalled) {
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  void* ud = nullptr;
  lua_Alloc f = lua_getallocf(L, &ud);
  ASSERT_NE(f, nullptr);
  EXPECT_NE(ud, nullptr);  // each state has its own pool
  // grow, shrink and free through the allocator the state uses
  char* p = static_cast<char*>(f(ud, nullptr, 0, 64));
  ASSERT_NE(p, nullptr);
  std::memset(p, 'k', 64);
  char* q = static_cast<char*>(f(ud, p, 64, 8));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q[7], 'k');
  EXPECT_EQ(f(ud, q, 8, 0), nullptr);
  // lua_atpanic returns the previous function. Installing null and then restoring shows the null
  // coming back.
  lua_CFunction panicf = lua_atpanic(L, nullptr);
  EXPECT_NE(panicf, nullptr);
  EXPECT_EQ(lua_atpanic(L, panicf), nullptr);
  lua_close(L);
}

// Resizing keeps min(old, new) bytes whether the block stays in its size class,
// moves to another class, or crosses between pooled and C-library blocks; freed
// blocks are reused; everything still allocated goes away with the state (the
// sanitizer build reports any leak).
TEST(AuxState, DefaultAllocatorResizesAcrossClassesAndReuses) {
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  void* ud = nullptr;
  lua_Alloc f = lua_getallocf(L, &ud);
  const size_t steps[][2] = {{1, 15}, {16, 17}, {17, 16}, {40, 500}, {500, 512},
                             {512, 513}, {513, 512}, {200, 4000}, {4000, 9000},
                             {9000, 100}, {100, 1}, {100, 3 << 20}, {3 << 20, 5 << 20},
                             {5 << 20, 2 << 20}, {2 << 20, 1000}};
  for (const auto& st : steps) {
    size_t from = st[0], to = st[1];
    unsigned char* b = static_cast<unsigned char*>(f(ud, nullptr, 0, from));
    ASSERT_NE(b, nullptr);
    // Each byte gets i * 7 + from, so a lost or shifted byte in the copy shows up at its position.
    for (size_t i = 0; i < from; i++) b[i] = static_cast<unsigned char>(i * 7 + from);
    unsigned char* c = static_cast<unsigned char*>(f(ud, b, from, to));
    ASSERT_NE(c, nullptr) << from << " -> " << to;
    for (size_t i = 0; i < (from < to ? from : to); i++)
      ASSERT_EQ(c[i], static_cast<unsigned char>(i * 7 + from)) << from << " -> " << to << " @" << i;
    for (size_t i = 0; i < to; i++) c[i] = 0;  // the whole new size is usable
    EXPECT_EQ(f(ud, c, to, 0), nullptr);
  }
  // a freed block of a class is handed out again for the same class
  void* a = f(ud, nullptr, 0, 48);
  f(ud, a, 48, 0);
  // A block freed at 48 bytes is handed out again for a 40-byte request.
  EXPECT_EQ(f(ud, nullptr, 0, 40), a);
  // a one-slot array grows to two slots where it is
  void* one = f(ud, nullptr, 0, 16);
  // The 16-byte block grows to 32 bytes without moving.
  EXPECT_EQ(f(ud, one, 16, 32), one);
  // blocks left allocated (enough to need the small chunks and then several
  // big ones) are released by lua_close
  for (int i = 0; i < 40000; i++) ASSERT_NE(f(ud, nullptr, 0, 16 + static_cast<size_t>(i % 300)), nullptr);
  lua_close(L);
}

// ---- buffers ------------------------------------------------------------------------------

struct Counting {
  long long live = 0;          // bytes currently allocated
  size_t failAtOrAbove = 0;    // 0: never fail
};

// When p is null, osize does not hold a size, so the old size is counted as 0. The counter changes
// only on success, so a refused or failed request leaves both the block and the count as they
// were.
void* countingAlloc(void* ud, void* p, size_t osize, size_t nsize) {
  Counting* c = static_cast<Counting*>(ud);
  size_t old = p ? osize : 0;
  if (nsize == 0) {
    std::free(p);
    c->live -= static_cast<long long>(old);
    return nullptr;
  }
  // Only new sizes at or above the threshold are refused. Frees and smaller requests always go
  // through.
  if (c->failAtOrAbove && nsize >= c->failAtOrAbove) return nullptr;
  void* n = std::realloc(p, nsize);
  if (n) c->live += static_cast<long long>(nsize) - static_cast<long long>(old);
  return n;
}

int buildBig(lua_State* L) {
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  // 10000 characters outgrow the inline area, so the buffer moves into a box, the one stack slot
  // checked next.
  for (int i = 0; i < 10000; i++) luaL_addchar(&b, static_cast<char>('a' + i % 26));
  EXPECT_NE(b.b, b.initb);  // moved into a box
  EXPECT_EQ(lua_gettop(L), 1);  // the box
  lua_pushstring(L, "-valor-");
  // lua_pushstring puts the value on top, and luaL_addvalue pops it and appends it.
  luaL_addvalue(&b);
  std::string chunk(5000, 'z');
  luaL_addlstring(&b, chunk.data(), chunk.size());
  // luaL_prepbuffsize only reserves room; luaL_addsize commits the 100 bytes written into it.
  char* room = luaL_prepbuffsize(&b, 100);
  std::memset(room, 'q', 100);
  luaL_addsize(&b, 100);
  // luaL_pushresult replaces the box with the finished 15107-byte string.
  luaL_pushresult(&b);
  EXPECT_EQ(lua_gettop(L), 1);  // only the result
  return 1;
}

TEST_F(AuxTest, BufferGrowsPastTheInlineAreaAndKeepsTheStackBalanced) {
  lua_pushcfunction(L, buildBig);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << str(L, -1);
  std::string s = str(L, -1);
  ASSERT_EQ(s.size(), 10000u + 7 + 5000 + 100);
  EXPECT_EQ(s.substr(0, 3), "abc");
  EXPECT_EQ(s.substr(10000, 7), "-valor-");
  EXPECT_EQ(s.back(), 'q');

  // small buffers never leave the inline area
  EXPECT_EQ(protect(L, [](lua_State* L) -> int {
              luaL_Buffer b;
              luaL_buffinit(L, &b);
              luaL_addstring(&b, "curto");
              EXPECT_EQ(b.b, b.initb);
              EXPECT_EQ(lua_gettop(L), 0);
              luaL_pushresult(&b);
              EXPECT_EQ(str(L, -1), "curto");
              return 0;
            }),
            "");
  // luaL_gsub replaces every "." with "::" and returns the resulting string.
  EXPECT_EQ(std::string(luaL_gsub(L, "a.b.c", ".", "::")), "a::b::c");
}

int interruptedBuffer(lua_State* L) {
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  std::string chunk(9000, 'x');
  luaL_addlstring(&b, chunk.data(), chunk.size());  // past 8192: now in a box
  luaL_addlstring(&b, chunk.data(), chunk.size());
  return luaL_error(L, "interrompido");
}

TEST(AuxBuffer, AnErrorWhileBuildingLeavesNothingAllocated) {
  Counting c;
  lua_State* L = lua_newstate(countingAlloc, &c);
  ASSERT_NE(L, nullptr);
  lua_gc(L, LUA_GCCOLLECT, 0);
  // Collecting first gives a baseline that holds only live objects.
  long long base = c.live;
  lua_pushcfunction(L, interruptedBuffer);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  EXPECT_EQ(str(L, -1), "interrompido");
  lua_pop(L, 1);
  lua_gc(L, LUA_GCCOLLECT, 0);
  // After the error and a collection, memory is back within 4 KiB of the baseline. A live counter
  // of 0 after lua_close shows every byte was returned.
  EXPECT_LT(c.live, base + 4096);  // the box's finalizer freed its 32 KiB block
  lua_close(L);
  EXPECT_EQ(c.live, 0);
}

TEST(AuxBuffer, FailedGrowthFreesTheBoxAndRaises) {
  Counting c;
  lua_State* L = lua_newstate(countingAlloc, &c);
  ASSERT_NE(L, nullptr);
  // The 1 MiB threshold lets the 10000-byte request succeed and refuses the 2 MiB one.
  c.failAtOrAbove = 1 << 20;
  lua_pushcfunction(L, [](lua_State* L) -> int {
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    luaL_prepbuffsize(&b, 10000);  // a box of 16384 bytes
    luaL_prepbuffsize(&b, 2 << 20);  // refused by the allocator
    return 0;
  });
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  EXPECT_EQ(str(L, -1), "memória insuficiente para alocar précarga");
  lua_close(L);
  // Zero live bytes after close show that the box from the first request was freed despite the
  // failure.
  EXPECT_EQ(c.live, 0);
}

// ---- tracebacks ---------------------------------------------------------------------------

// Recurses through native calls; the innermost one returns a traceback from level 1.
int recurse(lua_State* L) {
  // Each level calls one more native until n reaches 1. Level 1 starts at the caller, so depth n
  // shows n - 1 levels.
  lua_Integer n = lua_tointeger(L, 1);
  if (n <= 1) {
    luaL_traceback(L, L, "msg", 1);
    return 1;
  }
  lua_pushcfunction(L, recurse);
  lua_pushinteger(L, n - 1);
  lua_call(L, 1, 1);
  return 1;
}

std::string nativeLevels(int n) {
  std::string s;
  // Every native level prints as "[C]: em ?".
  for (int i = 0; i < n; i++) s += "\n\t[C]: em ?";
  return s;
}

TEST_F(AuxTest, TracebackShowsTenThenTheLastElevenLevelsOfADeepStack) {
  struct Case {
    int depth;
    std::string expected;
  };
  // Up to 22 levels are printed in full. At 23 or more, only the first 10, a "..." line and the
  // last 11 appear, as depths 24 and 31 show.
  const Case cases[] = {
      {2, "msg\nrastro de pilha:" + nativeLevels(1)},
      {23, "msg\nrastro de pilha:" + nativeLevels(22)},  // 22 levels: all shown
      {24, "msg\nrastro de pilha:" + nativeLevels(10) + "\n\t..." + nativeLevels(11)},
      {31, "msg\nrastro de pilha:" + nativeLevels(10) + "\n\t..." + nativeLevels(11)},
  };
  for (const Case& c : cases) {
    lua_pushcfunction(L, recurse);
    lua_pushinteger(L, c.depth);
    ASSERT_EQ(lua_pcall(L, 1, 1, 0), LUA_OK) << str(L, -1);
    EXPECT_EQ(str(L, -1), c.expected) << c.depth;
    lua_pop(L, 1);
  }
}

TEST_F(AuxTest, TracebackDescribesCompiledLevels) {
  lua_pushcfunction(L, [](lua_State* L) -> int {
    // With no message, the text starts at "rastro de pilha:". Level 1 skips the native itself.
    luaL_traceback(L, L, nullptr, 1);
    return 1;
  });
  lua_setglobal(L, "rastro");
  struct Case {
    const char* code;
    const char* expected;
  };
  // Levels are named by how they were reached: a local, a field, or, after a tail call, the
  // function's definition line followed by a "(...chamadas finais...)" marker.
  const Case cases[] = {
      {"local função g()\n  local s = rastro()\n  retorne s\nfim\nr = g()",
       "rastro de pilha:\n\tt:2: em local 'g'\n\tt:5: em escopo principal"},
      {"local função h()\n  local s = rastro()\n  retorne s\nfim\n"
       "local função g()\n  retorne h()\nfim\nr = g()",
       "rastro de pilha:\n\tt:2: em função <t:1>\n\t(...chamadas finais...)\n\tt:8: em escopo principal"},
      {"local t = {}\nfunção t.f()\n  local s = rastro()\n  retorne s\nfim\nr = t.f()",
       "rastro de pilha:\n\tt:3: em campo 'f'\n\tt:6: em escopo principal"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(runChunk(L, c.code), "") << c.code;
    lua_getglobal(L, "r");
    EXPECT_EQ(str(L, -1), c.expected) << c.code;
    lua_pop(L, 1);
  }
}

// ---- conversions and metatables ------------------------------------------------------------

TEST_F(AuxTest, TolstringUsesTheWordsOfTheLanguageAndTheNameMetafield) {
  struct Case {
    void (*push)(lua_State*);
    const char* expected;
  };
  const Case cases[] = {
      {[](lua_State* L) { lua_pushboolean(L, 1); }, "verdadeiro"},
      {[](lua_State* L) { lua_pushboolean(L, 0); }, "falso"},
      {[](lua_State* L) { lua_pushnil(L); }, "nulo"},
      {[](lua_State* L) { lua_pushinteger(L, -42); }, "-42"},
      {[](lua_State* L) { lua_pushnumber(L, 3.0); }, "3.0"},
      {[](lua_State* L) { lua_pushstring(L, "ção"); }, "ção"},
  };
  for (const Case& c : cases) {
    c.push(L);
    size_t len = 0;
    // luaL_tolstring pushes the text as well as returning it, so the top grows to 2 while the
    // value stays below it.
    EXPECT_STREQ(luaL_tolstring(L, -1, &len), c.expected);
    EXPECT_EQ(len, std::strlen(c.expected));
    EXPECT_EQ(lua_gettop(L), 2);  // the value and its text
    lua_settop(L, 0);
  }

  lua_newtable(L);
  char expected[64];
  std::snprintf(expected, sizeof expected, "tabela: %p", lua_topointer(L, -1));
  EXPECT_STREQ(luaL_tolstring(L, -1, nullptr), expected);
  lua_pop(L, 1);
  luaL_newmetatable(L, "Ponto");
  lua_setmetatable(L, -2);
  // The __nome field set by luaL_newmetatable replaces the type name in the text.
  std::snprintf(expected, sizeof expected, "Ponto: %p", lua_topointer(L, -1));
  EXPECT_STREQ(luaL_tolstring(L, 1, nullptr), expected);
  EXPECT_EQ(lua_gettop(L), 2);
  lua_settop(L, 0);

  lua_pushlightuserdata(L, L);
  std::snprintf(expected, sizeof expected, "dadoOpaco: %p", static_cast<void*>(L));
  EXPECT_STREQ(luaL_tolstring(L, -1, nullptr), expected);
  lua_settop(L, 0);

  EXPECT_EQ(protect(L, [](lua_State* L) -> int {
              lua_newtable(L);
              lua_newtable(L);
              lua_pushcfunction(L, [](lua_State* L) -> int {
                lua_pushstring(L, "<eu>");
                return 1;
              });
              lua_setfield(L, -2, "__paraColar");
              lua_setmetatable(L, -2);
              // The __paraColar result is used as the text. A result that is not a string raises
              // the message checked below.
              EXPECT_STREQ(luaL_tolstring(L, -1, nullptr), "<eu>");
              lua_newtable(L);
              lua_newtable(L);
              lua_pushcfunction(L, [](lua_State* L) -> int {
                lua_newtable(L);
                return 1;
              });
              lua_setfield(L, -2, "__paraColar");
              lua_setmetatable(L, -2);
              luaL_tolstring(L, -1, nullptr);
              return 0;
            }),
            "'__paraColar' deve retornar um colar");
}

TEST_F(AuxTest, MetatablesByName) {
  // The first call creates the table, sets __nome and returns 1. A second call returns 0 and
  // pushes the existing table.
  EXPECT_EQ(luaL_newmetatable(L, "Tipo"), 1);
  EXPECT_EQ(lua_getfield(L, -1, "__nome"), LUA_TSTRING);
  EXPECT_EQ(str(L, -1), "Tipo");
  lua_pop(L, 1);
  EXPECT_EQ(luaL_newmetatable(L, "Tipo"), 0);
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
  lua_settop(L, 0);

  void* p = lua_newuserdata(L, 8);
  luaL_setmetatable(L, "Tipo");
  EXPECT_EQ(luaL_testudata(L, 1, "Tipo"), p);
  EXPECT_EQ(luaL_testudata(L, 1, "Outro"), nullptr);
  EXPECT_EQ(luaL_checkudata(L, 1, "Tipo"), p);
  // luaL_getmetafield pushes only when the field exists. Otherwise it returns LUA_TNIL with the
  // stack untouched, which is why the top stays at 1.
  EXPECT_EQ(luaL_getmetafield(L, 1, "__nome"), LUA_TSTRING);
  EXPECT_EQ(str(L, -1), "Tipo");
  lua_pop(L, 1);
  EXPECT_EQ(luaL_getmetafield(L, 1, "__nada"), LUA_TNIL);
  EXPECT_EQ(lua_gettop(L), 1);
  lua_pushinteger(L, 1);
  EXPECT_EQ(luaL_getmetafield(L, -1, "__nome"), LUA_TNIL);
  EXPECT_EQ(luaL_callmeta(L, -1, "__nome"), 0);
  EXPECT_EQ(lua_gettop(L), 2);
}

TEST_F(AuxTest, LengthMustBeAnInteger) {
  lua_createlist(L, 0);
  lua_pushinteger(L, 1);
  lua_rawseti(L, -2, 1);
  EXPECT_EQ(luaL_len(L, -1), 1);
  lua_pushstring(L, "ação");
  // The length of "ação" is 6 because "ç" and "ã" take two bytes each in UTF-8.
  EXPECT_EQ(luaL_len(L, -1), 6);  // bytes, without metamethods
  lua_settop(L, 0);
  EXPECT_EQ(protect(L, [](lua_State* L) -> int {
              lua_newtable(L);
              lua_newtable(L);
              lua_pushcfunction(L, [](lua_State* L) -> int {
                lua_pushnumber(L, 1.5);
                return 1;
              });
              lua_setfield(L, -2, "__tamanho");
              lua_setmetatable(L, -2);
              luaL_len(L, -1);
              return 0;
            }),
            "tamanho do objeto não é inteiro");
}

// ---- references, registration, results ---------------------------------------------------------

TEST_F(AuxTest, ReferencesReuseFreedSlots) {
  lua_newtable(L);
  lua_pushnil(L);
  // Referencing nil returns LUA_REFNIL without using a slot. Each luaL_ref pops the value, so only
  // the table remains.
  EXPECT_EQ(luaL_ref(L, 1), LUA_REFNIL);
  lua_pushstring(L, "a");
  int r1 = luaL_ref(L, 1);
  lua_pushstring(L, "b");
  int r2 = luaL_ref(L, 1);
  EXPECT_EQ(r1, 1);
  EXPECT_EQ(r2, 2);
  EXPECT_EQ(lua_gettop(L), 1);
  // Freeing r1 makes its slot the next one handed out. Unref of LUA_NOREF or LUA_REFNIL has no
  // effect.
  luaL_unref(L, 1, r1);
  luaL_unref(L, 1, LUA_NOREF);  // ignored
  luaL_unref(L, 1, LUA_REFNIL);
  lua_pushstring(L, "c");
  EXPECT_EQ(luaL_ref(L, 1), r1);
  lua_rawgeti(L, 1, r1);
  EXPECT_EQ(str(L, -1), "c");
  lua_rawgeti(L, 1, r2);
  EXPECT_EQ(str(L, -1), "b");
}

// A global counter, because the C function passed to luaL_requiref cannot carry state of its own.
int openCount = 0;
int opener(lua_State* L) {
  openCount++;
  lua_newtable(L);
  lua_pushvalue(L, 1);  // the name it was opened under
  lua_setfield(L, -2, "nome");
  return 1;
}

TEST_F(AuxTest, RequirefOpensOnceAndSetfuncsSharesUpvalues) {
  openCount = 0;
  // The opener receives the module name as argument 1. With a true last argument, the module is
  // also stored as a global, which the lua_getglobal below reads.
  luaL_requiref(L, "modulo", opener, 1);
  EXPECT_EQ(lua_getfield(L, -1, "nome"), LUA_TSTRING);
  EXPECT_EQ(str(L, -1), "modulo");
  lua_settop(L, 0);
  // The module is already loaded, so the opener is not called again. The stored table is pushed
  // instead.
  luaL_requiref(L, "modulo", opener, 0);
  EXPECT_EQ(openCount, 1);
  EXPECT_EQ(lua_gettop(L), 1);
  lua_getglobal(L, "modulo");
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
  lua_settop(L, 0);

  const luaL_Reg fns[] = {{"contador",
                           [](lua_State* L) -> int {
                             lua_Integer n = lua_tointeger(L, lua_upvalueindex(1)) + 1;
                             lua_pushinteger(L, n);
                             lua_copy(L, -1, lua_upvalueindex(1));
                             return 1;
                           }},
                          {"reservado", nullptr},
                          {nullptr, nullptr}};
  lua_newtable(L);
  lua_pushinteger(L, 40);
  // luaL_setfuncs pops the upvalue, leaving only the table. An entry with a null function stores
  // false.
  luaL_setfuncs(L, fns, 1);
  EXPECT_EQ(lua_gettop(L), 1);
  EXPECT_EQ(lua_getfield(L, 1, "reservado"), LUA_TBOOLEAN);
  EXPECT_FALSE(lua_toboolean(L, -1));
  lua_getfield(L, 1, "contador");
  lua_call(L, 0, 1);
  lua_getfield(L, 1, "contador");
  lua_call(L, 0, 1);
  // The same closure is fetched twice and keeps its upvalue across calls: 40, then 41, then 42.
  EXPECT_EQ(lua_tointeger(L, -1), 42);

  // luaL_getsubtable returns 0 when it creates the table and 1 when it finds it. Either way the
  // table is pushed.
  EXPECT_EQ(luaL_getsubtable(L, 1, "sub"), 0);
  lua_pop(L, 1);
  EXPECT_EQ(luaL_getsubtable(L, 1, "sub"), 1);
}

TEST_F(AuxTest, FileAndExecResults) {
  errno = ENOENT;
  // A failure pushes nil, "name: strerror(errno)" and errno. Without a name, only the strerror
  // text is pushed.
  EXPECT_EQ(luaL_fileresult(L, 0, "arq"), 3);
  EXPECT_TRUE(lua_isnil(L, -3));
  EXPECT_EQ(str(L, -2), std::string("arq: ") + std::strerror(ENOENT));
  EXPECT_EQ(lua_tointeger(L, -1), ENOENT);
  lua_settop(L, 0);
  errno = EACCES;
  EXPECT_EQ(luaL_fileresult(L, 0, nullptr), 3);
  EXPECT_EQ(str(L, -2), std::strerror(EACCES));
  lua_settop(L, 0);
  EXPECT_EQ(luaL_fileresult(L, 1, "arq"), 1);
  EXPECT_TRUE(lua_toboolean(L, -1));
  lua_settop(L, 0);

  struct Case {
    int status;
    bool ok;
    const char* what;
    int code;
  };
  // Statuses use the wait() encoding: 3 << 8 is an exit with code 3, and 9 is death by signal 9.
  const Case cases[] = {
      {0, true, "saída", 0},
      {3 << 8, false, "saída", 3},  // exit(3)
      {9, false, "sinal", 9},       // killed by SIGKILL
  };
  for (const Case& c : cases) {
    EXPECT_EQ(luaL_execresult(L, c.status), 3);
    if (c.ok)
      EXPECT_TRUE(lua_toboolean(L, -3));
    else
      EXPECT_TRUE(lua_isnil(L, -3));
    EXPECT_EQ(str(L, -2), c.what);
    EXPECT_EQ(lua_tointeger(L, -1), c.code);
    lua_settop(L, 0);
  }
  errno = ECHILD;
  // A status of -1 reports errno, as luaL_fileresult does.
  EXPECT_EQ(luaL_execresult(L, -1), 3);
  EXPECT_EQ(lua_tointeger(L, -1), ECHILD);
}

TEST_F(AuxTest, CheckstackMessages) {
  EXPECT_EQ(protect(L, [](lua_State* L) { luaL_checkstack(L, LUAI_MAXSTACK, "muitos"); return 0; }),
            "estouro de pilha (muitos)");
  EXPECT_EQ(protect(L, [](lua_State* L) { luaL_checkstack(L, LUAI_MAXSTACK, nullptr); return 0; }),
            "estouro de pilha");
  EXPECT_EQ(protect(L, [](lua_State* L) { luaL_checkstack(L, 100, "poucos"); return 0; }), "");
}

// ---- file loading ----------------------------------------------------------------------------

class LoadFileTest : public AuxTest {
 protected:
  void SetUp() override {
    AuxTest::SetUp();
    // mkdtemp replaces the X's with a fresh directory. TearDown unlinks each written file first,
    // because rmdir only removes empty directories.
    char tmpl[] = "/tmp/ql_loadXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    for (const std::string& f : files) unlink(f.c_str());
    rmdir(dir.c_str());
    AuxTest::TearDown();
  }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    files.push_back(path);
    return path;
  }
  // Loads and runs a file that returns one value; returns its text or the error.
  std::string loadRun(const std::string& path, int* status = nullptr) {
    // A nullptr mode accepts text or binary. Load errors are returned bare, and runtime errors get
    // the "execução: " prefix.
    int st = luaL_loadfilex(L, path.c_str(), nullptr);
    if (status) *status = st;
    if (st != LUA_OK) {
      std::string m = str(L, -1);
      lua_pop(L, 1);
      return m;
    }
    if (lua_pcall(L, 0, 1, 0) != LUA_OK) {
      std::string m = "execução: " + str(L, -1);
      lua_pop(L, 1);
      return m;
    }
    std::string r = str(L, -1);
    lua_pop(L, 1);
    return r;
  }
  std::string dir;
  std::vector<std::string> files;
};

TEST_F(LoadFileTest, ByteOrderMarkAndFirstLineRules) {
  const std::string BOM = "\xEF\xBB\xBF";
  int status = -1;
  // A byte order mark, a "#" first line, or both together are skipped before the text is compiled.
  EXPECT_EQ(loadRun(write("a.ka", BOM + "retorne 5"), &status), "5");
  EXPECT_EQ(loadRun(write("b.ka", "#!/usr/bin/quelora\nretorne 6")), "6");
  EXPECT_EQ(loadRun(write("c.ka", BOM + "#!/usr/bin/quelora\nretorne 7")), "7");

  std::string p = write("d.ka", BOM + "# comentário\nx = = 1\n");
  std::string m = loadRun(p, &status);
  EXPECT_EQ(status, LUA_ERRSYNTAX);
  EXPECT_EQ(m.rfind(p + ":2:", 0), 0u) << m;  // the skipped line still counts

  // An incomplete mark stays in the source text.
  loadRun(write("e.ka", "\xEF\xBBretorne 1"), &status);
  EXPECT_EQ(status, LUA_ERRSYNTAX);
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LoadFileTest, PrecompiledChunksAreReopenedInBinaryMode) {
  ASSERT_EQ(luaL_loadstring(L, "retorne 'binário'"), LUA_OK);
  std::string bytes;
  ASSERT_EQ(lua_dump(
                L,
                [](lua_State*, const void* p, size_t sz, void* ud) -> int {
                  static_cast<std::string*>(ud)->append(static_cast<const char*>(p), sz);
                  return 0;
                },
                &bytes, 0),
            0);
  lua_pop(L, 1);
  // The binary signature is recognized even after a "#" line or a byte order mark.
  EXPECT_EQ(loadRun(write("p.kc", bytes)), "binário");
  EXPECT_EQ(loadRun(write("q.kc", "#!/usr/bin/quelora\n" + bytes)), "binário");
  EXPECT_EQ(loadRun(write("r.kc", "\xEF\xBB\xBF" + bytes)), "binário");
  // Mode "t" refuses the binary chunk with LUA_ERRSYNTAX and pushes a message, which is popped
  // next.
  int st = luaL_loadfilex(L, write("s.kc", bytes).c_str(), "t");
  EXPECT_EQ(st, LUA_ERRSYNTAX);
  lua_pop(L, 1);
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LoadFileTest, FileProblemsReturnTheFileStatus) {
  int status = 0;
  std::string missing = dir + "/nao-existe.ka";
  EXPECT_EQ(loadRun(missing, &status), "impossível abrir " + missing + ": " + std::strerror(ENOENT));
  EXPECT_EQ(status, LUA_ERRFILE);
  // Opening a directory succeeds here; reading it fails.
  std::string m = loadRun(dir, &status);
  EXPECT_EQ(status, LUA_ERRFILE);
  EXPECT_EQ(m.rfind("impossível ler " + dir + ": ", 0), 0u) << m;
  EXPECT_EQ(lua_gettop(L), 0);
}

}  // namespace
