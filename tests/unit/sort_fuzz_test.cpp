// tabela.ordene under random and hostile order functions: inconsistent
// answers, errors, and order functions that shrink, grow, clear or re-wire
// the very table being sorted. Nothing may crash or read out of bounds (run
// it under the sanitizer build); a consistent order must give a sorted
// permutation, and a failure must be one of the sort's or the list's errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
}

namespace {

std::mt19937* g_rng = nullptr;

unsigned rnd(unsigned n) { return n == 0 ? 0 : static_cast<unsigned>((*g_rng)() % n); }

// Pushes a random element: mostly integers, some floats (NaN and infinities
// among them), strings, booleans and tables.
void pushrandomvalue(lua_State* L, int kind) {
  switch (kind) {
    case 0:
      lua_pushinteger(L, static_cast<lua_Integer>(rnd(50)) - 25);
      break;
    case 1: {
      static const double specials[] = {NAN, INFINITY, -INFINITY, 0.0, -0.0, 1e300, 9.2233720368547758e18};
      if (rnd(8) == 0)
        lua_pushnumber(L, specials[rnd(7)]);
      else
        lua_pushnumber(L, static_cast<double>(rnd(1000)) / 7.0 - 70);
      break;
    }
    case 2: {
      std::string s;
      unsigned n = rnd(6);
      for (unsigned i = 0; i < n; i++) s += static_cast<char>("ab\0zé"[rnd(5)]);
      lua_pushlstring(L, s.data(), s.size());
      break;
    }
    default:
      switch (rnd(5)) {
        case 0: lua_pushinteger(L, rnd(10)); break;
        case 1: lua_pushstring(L, "x"); break;
        case 2: lua_pushboolean(L, 1); break;
        case 3: lua_newtable(L); break;
        default: lua_pushnumber(L, 0.5); break;
      }
  }
}

// Consistent order on integers, with the element types the tables hold.
int cmp_less(lua_State* L) {
  lua_pushboolean(L, lua_compare(L, 1, 2, LUA_OPLT));
  return 1;
}

int cmp_random(lua_State* L) {
  lua_pushboolean(L, rnd(2));
  return 1;
}

int cmp_true(lua_State* L) {
  lua_pushboolean(L, 1);
  return 1;
}

// Mostly consistent, sometimes wrong, sometimes an error.
int cmp_flaky(lua_State* L) {
  unsigned r = rnd(200);
  if (r == 0) return luaL_error(L, "falha na comparação");
  if (r < 5) {
    lua_pushboolean(L, rnd(2));
    return 1;
  }
  return cmp_less(L);
}

// Changes the table it sorts (upvalue 1) now and then, then answers at random.
int cmp_hostile(lua_State* L) {
  int t = lua_upvalueindex(1);
  if (rnd(16) == 0) {
    lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, t));
    switch (rnd(9)) {
      case 0:  // shrink
        for (unsigned k = rnd(30); k > 0 && n > 0; k--, n--) {
          lua_pushinteger(L, n);
          lua_rawdelete(L, t);
        }
        break;
      case 1:  // grow
        for (unsigned k = rnd(40); k > 0; k--) {
          pushrandomvalue(L, 0);
          lua_rawseti(L, t, ++n);
        }
        break;
      case 2:  // delete from the middle
        if (n > 0) {
          lua_pushinteger(L, 1 + rnd(static_cast<unsigned>(n)));
          lua_rawdelete(L, t);
        }
        break;
      case 3:  // store nil and other types over elements
        if (n > 0) {
          pushrandomvalue(L, rnd(2) ? 3 : 2);
          if (rnd(3) == 0) {
            lua_pop(L, 1);
            lua_pushnil(L);
          }
          lua_rawseti(L, t, 1 + rnd(static_cast<unsigned>(n)));
        }
        break;
      case 4:  // clear everything
        while (n > 0) {
          lua_pushinteger(L, n--);
          lua_rawdelete(L, t);
        }
        break;
      case 5:  // a metatable that answers every read and swallows every write
        if (!lua_islist(L, t) &&
            luaL_dostring(L, "retorne {__índice = função() retorne 0 fim, __novoÍndice = função() fim}") == LUA_OK)
          lua_setmetatable(L, t);
        break;
      case 6:
        lua_gc(L, LUA_GCSTEP, 0);
        break;
      case 7:  // force a rehash into the hash part
        if (!lua_islist(L, t)) {
          lua_pushstring(L, "k");
          lua_pushinteger(L, 1);
          lua_rawset(L, t);
          lua_pushinteger(L, 1000000 + rnd(1000));
          lua_pushinteger(L, 2);
          lua_rawset(L, t);
        }
        break;
      default:  // sort it again from inside
        lua_getglobal(L, "tabela");
        lua_getfield(L, -1, "ordene");
        lua_pushvalue(L, t);
        lua_pcall(L, 1, 0, 0);
        lua_settop(L, 2);
        break;
    }
  }
  lua_settop(L, 2);
  if (rnd(3) == 0) return cmp_random(L);
  if (lua_type(L, 1) == LUA_TNUMBER && lua_type(L, 2) == LUA_TNUMBER) return cmp_less(L);
  return cmp_random(L);
}

bool acceptable(const std::string& msg) {
  static const char* const known[] = {
      "função de ordem inválida para classificar", "atribuição criaria buraco na lista",
      "falha na comparação", "não é possível comparar", "índice de lista deve ser inteiro positivo"};
  for (const char* k : known)
    if (msg.find(k) != std::string::npos) return true;
  return false;
}

// Fills a new list or plain table with n values of one kind (or mixed).
void pushtable(lua_State* L, bool list, int n, int kind) {
  if (list)
    lua_createlist(L, n);
  else
    lua_createtable(L, rnd(2) ? n : 0, 0);
  for (int i = 1; i <= n; i++) {
    pushrandomvalue(L, kind == 4 ? static_cast<int>(rnd(4)) : kind);
    lua_rawseti(L, -2, i);
  }
}

// The values of t[1..n] are sorted by the ordinary less-than (no NaN present).
bool sortedints(lua_State* L, int t) {
  lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, t));
  for (lua_Integer i = 2; i <= n; i++) {
    lua_rawgeti(L, t, i - 1);
    lua_rawgeti(L, t, i);
    bool bad = lua_compare(L, -1, -2, LUA_OPLT);
    lua_pop(L, 2);
    if (bad) return false;
  }
  return true;
}

std::vector<lua_Integer> integers(lua_State* L, int t) {
  std::vector<lua_Integer> v;
  lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, t));
  for (lua_Integer i = 1; i <= n; i++) {
    lua_rawgeti(L, t, i);
    v.push_back(lua_tointeger(L, -1));
    lua_pop(L, 1);
  }
  return v;
}

TEST(SortFuzz, RandomAndHostileOrdersNeverCrash) {
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  luaL_openlibs(L);
  // QL_FUZZ_ITERS makes a longer run for a sanitizer session, QL_FUZZ_SEED another one.
  const char* seed = getenv("QL_FUZZ_SEED");
  std::mt19937 rng(seed ? static_cast<unsigned>(atol(seed)) : 20261214u);
  g_rng = &rng;
  const char* env = getenv("QL_FUZZ_ITERS");
  const int iterations = env ? atoi(env) : 3000;
  static const lua_CFunction comparators[] = {nullptr, cmp_less, cmp_random, cmp_true, cmp_flaky, cmp_hostile};
  int outcomes[6][2] = {};  // per order function: sorted, refused
  for (int iter = 0; iter < iterations; iter++) {
    lua_settop(L, 0);
    bool list = rnd(2);
    int n = static_cast<int>(rnd(4) == 0 ? rnd(600) : rnd(40));
    int kind = static_cast<int>(rnd(5));
    unsigned which = rnd(6);
    pushtable(L, list, n, kind);  // 1: the table
    lua_getglobal(L, "tabela");
    lua_getfield(L, -1, "ordene");
    lua_remove(L, -2);
    lua_pushvalue(L, 1);
    if (comparators[which] != nullptr) {
      lua_pushvalue(L, 1);
      lua_pushcclosure(L, comparators[which], 1);
    } else {
      lua_pushnil(L);
    }
    std::vector<lua_Integer> before;
    if (kind == 0) before = integers(L, 1);
    int status = lua_pcall(L, 2, 0, 0);
    ASSERT_TRUE(status == LUA_OK || status == LUA_ERRRUN) << status;
    outcomes[which][status == LUA_OK ? 0 : 1]++;
    if (status == LUA_ERRRUN) {
      const char* msg = lua_tostring(L, -1);
      ASSERT_NE(msg, nullptr);
      ASSERT_TRUE(acceptable(msg)) << msg << " (comparator " << which << ")";
      continue;
    }
    // A consistent order over integers: a sorted permutation.
    if (kind == 0 && (which == 0 || which == 1)) {
      ASSERT_TRUE(sortedints(L, 1)) << "n=" << n << " list=" << list;
      std::vector<lua_Integer> after = integers(L, 1);
      std::sort(before.begin(), before.end());
      ASSERT_EQ(before, after);
    }
  }
  // Every order function must have been seen both to finish and to be refused.
  if (iterations >= 3000) {
    for (int w = 0; w < 6; w++) {
      EXPECT_GT(outcomes[w][0], 0) << "order function " << w;
      EXPECT_GT(outcomes[w][1], 0) << "order function " << w;
    }
  }
  lua_close(L);
}

// Elements whose "__menorQue" answers at random, and proxies whose length and
// contents move under the sort.
TEST(SortFuzz, MetamethodsAndProxies) {
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  luaL_openlibs(L);
  std::mt19937 rng(7);
  g_rng = &rng;
  const char* env = getenv("QL_FUZZ_ITERS");
  const int iterations = env ? atoi(env) / 10 + 1 : 300;
  ASSERT_EQ(luaL_dostring(L, R"(
    local mt = {__menorQue = função(a, b) retorne mat.aleatório(2) == 1 fim}
    função objetos(n)
      local t = []
      para i = 1, n início t[i] = definaMetatabela({v = i}, mt) fim
      retorne t
    fim
    função procuração(n)
      local dados = {}
      para i = 1, n início dados[i] = (i * 37) % 101 fim
      retorne definaMetatabela({}, {
        __índice = função(_, k) retorne dados[k] fim,
        __novoÍndice = função(_, k, v)
          se mat.aleatório(50) == 1 então tabela.remova(dados) fim
          dados[k] = v
        fim,
        __tamanho = função() retorne #dados fim,
      })
    fim
  )"), LUA_OK) << lua_tostring(L, -1);
  for (int iter = 0; iter < iterations; iter++) {
    lua_settop(L, 0);
    lua_getglobal(L, "tabela");
    lua_getfield(L, -1, "ordene");
    lua_getglobal(L, iter % 2 ? "objetos" : "procuração");
    lua_pushinteger(L, static_cast<lua_Integer>(rnd(400)));
    ASSERT_EQ(lua_pcall(L, 1, 1, 0), LUA_OK);
    int status = lua_pcall(L, 1, 0, 0);
    ASSERT_TRUE(status == LUA_OK || status == LUA_ERRRUN) << status;
    if (status == LUA_ERRRUN) {
      ASSERT_TRUE(acceptable(lua_tostring(L, -1))) << lua_tostring(L, -1);
    }
  }
  lua_close(L);
}

}  // namespace
