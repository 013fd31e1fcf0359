// The debug library's parts that a script alone cannot reach: other threads,
// full userdata, hooks installed from C, the weak hook table and the console
// reading the standard input. (The rest is in tests/lib/depure/depure.ká.)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
#include "tests/unit/support.h"

namespace {

int ceda(lua_State* L) { return lua_yield(L, lua_gettop(L)); }

void hookdeC(lua_State*, lua_Debug*) {}

class DebugLib : public qltest::LibStateTest {
 protected:
  void SetUp() override {
    qltest::LibStateTest::SetUp();
    lua_register(L, "ceda", ceda);
  }

  // Runs a chunk that checks itself with garanta.
  void run(const char* code) {
    ASSERT_EQ(luaL_loadstring(L, code), LUA_OK) << lua_tostring(L, -1);
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK) << lua_tostring(L, -1);
  }

  std::string eval(const char* code) {
    EXPECT_EQ(luaL_loadstring(L, code), LUA_OK) << lua_tostring(L, -1);
    EXPECT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << lua_tostring(L, -1);
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    std::string r = s ? std::string(s, n) : "<nulo>";
    lua_pop(L, 1);
    return r;
  }
};

// A coroutine suspended in a native call: its levels, locals, traceback and
// hook are reached by passing the thread first.
TEST_F(DebugLib, AnotherThreadIsInspectedAndChanged) {
  lua_State* co = lua_newthread(L);
  lua_setglobal(L, "co");
  const char* code = "local x = 5\nceda(x)\nretorne x";
  ASSERT_EQ(luaL_loadbuffer(co, code, std::strlen(code), "=fio"), LUA_OK);
  ASSERT_EQ(lua_resume(co, L, 0), LUA_YIELD);
  lua_pop(co, lua_gettop(co));  // the yielded value

  run("local n, v = depure.obterLocal(co, 1, 1)\n"
      "garanta(n == 'x' e v == 5)\n"
      "garanta(depure.definaLocal(co, 1, 1, 9) == 'x')\n"
      "garanta(depure.definaLocal(co, 1, 7, 0) == nulo)\n"
      "local i = depure.obterInformação(co, 1, 'Sl')\n"
      "garanta(i.linhaAtual == 2 e i.natureza == 'main' e i.fonteCurta == 'fio')\n"
      "garanta(depure.obterInformação(co, 0, 'n').nome == 'ceda')\n"
      "garanta(depure.obterInformação(co, 2) == nulo)\n"
      "garanta(depure.obterInformação(co, mostre, 'S').natureza == 'C')\n"
      "local ok, m = proteja(depure.obterLocal, co, 2, 1)\n"
      "garanta(não ok e m == \"argumento inválido #2 para 'depure.obterLocal' (nível fora do intervalo)\", m)\n"
      "ok, m = proteja(depure.definaLocal, co, 2, 1, 0)\n"
      "garanta(não ok e m == \"argumento inválido #2 para 'depure.definaLocal' (nível fora do intervalo)\", m)\n"
      "vistos = {}\n"
      "depure.definaGancho(co, função(ev, l) vistos[#vistos + 1] = ev .. ':' .. paraColar(l) fim, 'l')\n"
      "local g, mask = depure.obterGancho(co)\n"
      "garanta(tipo(g) == 'função' e mask == 'l')\n"
      "garanta(depure.obterGancho() == nulo)\n");

  // The traceback of another thread starts at its level 0.
  EXPECT_EQ(eval("retorne depure.rastroDePilha(co)"),
            "rastro de pilha:\n\t[C]: em fun\xC3\xA7\xC3\xA3o 'ceda'\n\tfio:2: em escopo principal");
  EXPECT_EQ(eval("retorne depure.rastroDePilha(co, 'msg', 1)"),
            "msg\nrastro de pilha:\n\tfio:2: em escopo principal");

  ASSERT_EQ(lua_resume(co, L, 0), LUA_OK);
  ASSERT_EQ(lua_gettop(co), 1);
  EXPECT_EQ(lua_tointeger(co, -1), 9);  // the value definaLocal stored
  EXPECT_EQ(eval("retorne vistos[1]"), "linha:3");
}

TEST_F(DebugLib, UserValuesOfFullUserdata) {
  lua_newuserdata(L, 8);
  lua_setglobal(L, "u");
  lua_pushlightuserdata(L, &L);
  lua_setglobal(L, "leve");
  run("garanta(depure.obterValorDeUsuário(u) == nulo)\n"
      "local t = {}\n"
      "garanta(depure.definaValorDeUsuário(u, t) == u)\n"
      "garanta(depure.obterValorDeUsuário(u) == t)\n"
      "garanta(depure.obterValorDeUsuário(leve) == nulo)\n"
      "local ok, m = proteja(depure.definaValorDeUsuário, leve, t)\n"
      "garanta(não ok e m == \"argumento inválido #1 para 'depure.definaValorDeUsuário' "
      "(dadoOpaco esperado, foi dadoOpaco leve)\", m)\n"
      "ok, m = proteja(depure.definaValorDeUsuário, u)\n"
      "garanta(não ok e m == \"argumento inválido #2 para 'depure.definaValorDeUsuário' (valor esperado)\", m)\n"
      "local mt = {}\n"
      "garanta(depure.definaMetatabela(u, mt) == u e depure.obterMetatabela(u) == mt)\n");
}

TEST_F(DebugLib, HookInstalledFromNativeCode) {
  lua_sethook(L, hookdeC, LUA_MASKCALL | LUA_MASKLINE, 0);
  ASSERT_EQ(luaL_loadstring(L, "retorne depure.obterGancho()"), LUA_OK);
  ASSERT_EQ(lua_pcall(L, 0, 3, 0), LUA_OK) << lua_tostring(L, -1);
  lua_sethook(L, nullptr, 0, 0);
  EXPECT_STREQ(lua_tostring(L, -3), "gancho externo");
  EXPECT_STREQ(lua_tostring(L, -2), "cl");
  EXPECT_EQ(lua_tointeger(L, -1), 0);
}

// The hook table holds its threads weakly: a thread nothing else references
// leaves it at the next full collection.
TEST_F(DebugLib, HookTableDoesNotKeepThreadsAlive) {
  lua_newthread(L);
  lua_setglobal(L, "fio");
  const char* count =
      "local n = 0\n"
      "para k, v em pares(depure.obterRegistro()) início\n"
      "  se tipo(k) == 'dadoOpaco' e tipo(v) == 'tabela' e obterMetatabela(v) == v então\n"
      "    garanta(v.__modo == 'c')\n"
      "    para _ em pares(v) início n = n + 1 fim\n"
      "    n = n - 1\n"  // the "__modo" field
      "  fim\n"
      "fim\n"
      "retorne n";
  run("depure.definaGancho(fio, função() fim, 'c')");
  EXPECT_EQ(eval(count), "1");
  run("fio = nulo");
  lua_gc(L, LUA_GCCOLLECT, 0);
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_EQ(eval(count), "0");
}

// Threads as first argument need room on the other thread's stack; a thread
// argument that is not a thread of this state is never confused with one.
TEST_F(DebugLib, TracebackAndInfoOfAFreshThread) {
  lua_newthread(L);
  lua_setglobal(L, "novo");
  EXPECT_EQ(eval("retorne depure.rastroDePilha(novo)"), "rastro de pilha:");
  run("garanta(depure.obterInformação(novo, 0) == nulo)\n"
      "local g, m, c = depure.obterGancho(novo)\n"
      "garanta(g == nulo e m == '' e c == 0)\n");
}

// The console reads lines from the standard input until "cont" or the end,
// runs each one, and reports errors without stopping.
class Console : public DebugLib {
 protected:
  std::string session(const std::string& input) {
    char path[] = "/tmp/ql_console_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);
    EXPECT_NE(std::freopen(path, "r", stdin), nullptr);
    ::testing::internal::CaptureStderr();
    run("depure.depure()");
    std::string err = ::testing::internal::GetCapturedStderr();
    std::freopen("/dev/null", "r", stdin);
    unlink(path);
    return err;
  }
};

TEST_F(Console, RunsLinesUntilCont) {
  std::string err = session(
      "x = 41 + 1\n"
      "erro('falhou')\n"
      "erro({})\n"
      "y = = 1\n"
      "cont\n"
      "z = 1\n");
  EXPECT_EQ(err,
            "lua_debug> lua_debug> (comando de depura\xC3\xA7\xC3\xA3o):1: falhou\n"
            "lua_debug> (o objeto de erro n\xC3\xA3o \xC3\xA9 um colar)\n"
            "lua_debug> (comando de depura\xC3\xA7\xC3\xA3o):1: s\xC3\xADmbolo inesperado pr\xC3\xB3ximo '='\n"
            "lua_debug> ");
  EXPECT_EQ(eval("retorne paraColar(x) .. ' ' .. paraColar(z)"), "42 nulo");
}

TEST_F(Console, EndOfInputEndsItAndLongLinesArriveInPieces) {
  // "cont" without its line feed is not the command; the end of input is.
  std::string err = session("w = 1\ncont");
  EXPECT_EQ(err,
            "lua_debug> lua_debug> (comando de depura\xC3\xA7\xC3\xA3o):1: "
            "erro de sintaxe pr\xC3\xB3ximo <fim do arquivo>\n"
            "lua_debug> ");
  EXPECT_EQ(eval("retorne paraColar(w)"), "1");

  // 249 bytes at a time: the first piece is a complete statement ending in a
  // comment, the rest a statement of its own.
  std::string line = "v = 1 --";
  line += std::string(249 - line.size(), 'c');
  line += "v = v + 1\n";
  err = session(line);
  EXPECT_EQ(err, "lua_debug> lua_debug> lua_debug> ");
  EXPECT_EQ(eval("retorne paraColar(v)"), "2");

  EXPECT_EQ(session(""), "lua_debug> ");
}

}  // namespace
