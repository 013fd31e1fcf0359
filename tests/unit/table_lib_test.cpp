// The table library on table-like values that are not tables: a full
// userdata whose metatable provides reading, writing and length over a
// backing table. Scripts cannot make such values, so they are built here.
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
}

#include "tests/unit/support.h"

namespace {

class TableLikeTest : public qltest::LibStateTest {
 protected:
  // Pushes a userdata with a metatable over `dados` (a global list of n
  // elements) offering the metamethods named in `what`.
  void pushlike(int n, const std::string& what) {
    lua_newtable(L);  // backing
    for (int i = 1; i <= n; i++) {
      lua_pushinteger(L, (i * 7) % 10);
      lua_rawseti(L, -2, i);
    }
    lua_setglobal(L, "dados");
    lua_newuserdata(L, 1);
    lua_newtable(L);
    if (what.find('r') != std::string::npos) setmeta("__índice", "retorne função(_, k) retorne dados[k] fim");
    if (what.find('w') != std::string::npos) setmeta("__novoÍndice", "retorne função(_, k, v) dados[k] = v fim");
    if (what.find('l') != std::string::npos) setmeta("__tamanho", "retorne função() retorne #dados fim");
    lua_setmetatable(L, -2);
  }

  void setmeta(const char* name, const char* code) {
    ASSERT_EQ(luaL_dostring(L, code), LUA_OK) << lua_tostring(L, -1);
    lua_setfield(L, -2, name);
  }

  // Calls tabela.<fn> with the nargs values on top (the table-like value
  // first); returns "" with the result on top, or the error message.
  std::string call(const char* fn, int nargs) {
    lua_getglobal(L, "tabela");
    lua_getfield(L, -1, fn);
    lua_remove(L, -2);
    lua_insert(L, -(nargs + 1));
    if (lua_pcall(L, nargs, 1, 0) != LUA_OK) return lua_tostring(L, -1);
    return "";
  }

  std::string backing() {
    EXPECT_EQ(luaL_dostring(L, "retorne tabela.concatene(dados, ',')"), LUA_OK);
    std::string s = lua_tostring(L, -1);
    lua_pop(L, 1);
    return s;
  }
};

TEST_F(TableLikeTest, OperationsGoThroughTheMetamethods) {
  pushlike(5, "rwl");  // 7,4,1,8,5
  lua_pushstring(L, "-");
  EXPECT_EQ(call("concatene", 2), "");
  EXPECT_STREQ(lua_tostring(L, -1), "7-4-1-8-5");
  lua_settop(L, 0);

  pushlike(5, "rwl");
  EXPECT_EQ(call("ordene", 1), "");
  EXPECT_EQ(backing(), "1,4,5,7,8");
  lua_settop(L, 0);

  pushlike(3, "rwl");  // 7,4,1
  lua_pushinteger(L, 1);
  lua_pushinteger(L, 9);
  EXPECT_EQ(call("insira", 3), "");
  EXPECT_EQ(backing(), "9,7,4,1");
  lua_settop(L, 0);

  pushlike(3, "rwl");
  lua_pushinteger(L, 1);
  EXPECT_EQ(call("remova", 2), "");
  EXPECT_EQ(lua_tointeger(L, -1), 7);
  // the elements moved down by ordinary writes; the last one is written nil
  // (a value that is not a table has no removal of its own)
  EXPECT_EQ(luaL_dostring(L, "retorne dados[1], dados[2], dados[3]"), LUA_OK);
  EXPECT_EQ(lua_tointeger(L, -3), 4);
  EXPECT_EQ(lua_tointeger(L, -2), 1);
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_settop(L, 0);

  pushlike(3, "rwl");
  lua_pushinteger(L, 1);
  lua_pushinteger(L, 2);
  lua_pushinteger(L, 2);
  EXPECT_EQ(call("mova", 4), "");
  EXPECT_EQ(backing(), "7,7,4");
}

TEST_F(TableLikeTest, MissingMetamethodsAreTypeErrors) {
  struct Case {
    const char* fn;
    const char* what;
    int extra;
  } cases[] = {
      {"concatene", "r", 0},   // no length
      {"concatene", "l", 0},   // no reading
      {"insira", "rl", 1},     // no writing
      {"ordene", "rl", 0},     // no writing
      {"remova", "wl", 0},     // no reading
      {"mova", "w", 3},        // source without reading
  };
  for (const Case& c : cases) {
    pushlike(3, c.what);
    for (int i = 0; i < c.extra; i++) lua_pushinteger(L, 1);
    std::string msg = call(c.fn, 1 + c.extra);
    EXPECT_EQ(msg, std::string("argumento inválido #1 para 'tabela.") + c.fn + "' (tabela esperado, foi dadoOpaco)")
        << c.fn << " " << c.what;
    lua_settop(L, 0);
  }
}

}  // namespace
