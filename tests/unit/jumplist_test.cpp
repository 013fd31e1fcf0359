// Jump lists of the code generator in long chains of "e" and "ou": the joins
// remember the last jump of the list they grow, and the code must be exactly
// what walking the list each time made. Every exit jump of a chain lands on
// the same instruction, the tests keep their copies where the value is used,
// and chains mixed with other lists (nested conditions, loops, gotos) still
// patch every jump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/support.h"

#include "api/lauxlib.h"
#include "api/lua.h"
#include "core/object.h"
#include "core/state.h"
#include "core/opcodes.h"

namespace {

struct JumpListTest : qltest::StateTest {
  // Compiles src; returns the main prototype (the closure stays on the stack).
  const Prototype* compile(const std::string& src) {
    lua_settop(L, 0);
    int st = luaL_loadbufferx(L, src.data(), src.size(), "=cadeia", "t");
    EXPECT_EQ(st, LUA_OK) << lua_tostring(L, -1);
    if (st != LUA_OK) return nullptr;
    return clLvalue(L->top - 1)->p;
  }

  // The targets of every JMP of p.
  static std::vector<int> jumpTargets(const Prototype* p) {
    std::vector<int> out;
    for (int pc = 0; pc < p->sizecode; pc++)
      if (GET_OPCODE(p->code[pc]) == OP_JMP) out.push_back(pc + 1 + GETARG_sBx(p->code[pc]));
    return out;
  }

  static std::string chain(int n, const char* op) {
    std::string s = "local a, b = 1, 2\nlocal x = a";
    for (int i = 1; i < n; i++) s += std::string(" ") + op + (i % 2 ? " b" : " a");
    return s + "\nretorne x\n";
  }
};

TEST_F(JumpListTest, LongChainsJumpToOneExit) {
  for (const char* op : {"e", "ou"}) {
    const int n = 40000;
    const Prototype* p = compile(chain(n, op));
    ASSERT_NE(p, nullptr);
    std::vector<int> targets = jumpTargets(p);
    ASSERT_EQ(targets.size(), static_cast<size_t>(n - 1)) << op;
    // Each operand but the last is a TESTSET into x's register and a jump
    // past the last operand's MOVE.
    for (int t : targets) ASSERT_EQ(t, 2 + 2 * (n - 1) + 1) << op;
    for (int pc = 2; pc < 2 + 2 * (n - 1); pc += 2) {
      Instruction i = p->code[pc];
      ASSERT_EQ(GET_OPCODE(i), OP_TESTSET) << pc;
      ASSERT_EQ(GETARG_A(i), 2) << pc;
      ASSERT_EQ(GETARG_C(i), op[0] == 'e' ? 0 : 1) << pc;
    }
    // Run it: the chain ends on its last operand ("e") or first ("ou").
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
    EXPECT_EQ(lua_tointeger(L, -1), op[0] == 'e' ? (n % 2 ? 1 : 2) : 1);
  }
}

// Chains as conditions, next to other jump lists: every jump lands on an
// instruction of the function and the results are those of the plain rules.
TEST_F(JumpListTest, ChainsAmongOtherLists) {
  std::string src =
      "local a, b, c = 1, nulo, falso\nlocal n = 0\n"
      "para i = 1, 200 início\n"
      "  se (a e i > 3 e i < 190 e não c) ou (b e a) ou (c ou b ou i == 1) então n = n + 1 fim\n"
      "  enquanto i > 100 e i < 103 e n > 0 e a início n = n + 1000 pare fim\n"
      "  repita n = n + 0 até a ou b ou c\n"
      "  se i == 150 e a e a e a então vápara fora fim\n"
      "fim\n"
      "::fora::\n"
      "retorne n\n";
  const Prototype* p = compile(src);
  ASSERT_NE(p, nullptr);
  for (int t : jumpTargets(p)) {
    EXPECT_GE(t, 0);
    EXPECT_LT(t, p->sizecode);
  }
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << lua_tostring(L, -1);
  // Passes 1 and 4..150 count (148); passes 101 and 102 add 1000 each.
  EXPECT_EQ(lua_tointeger(L, -1), 148 + 2000);
}

// A chain too long for a jump still fails with the usual message, at the
// same place as before.
TEST_F(JumpListTest, ChainPastTheJumpLimit) {
  std::string src = chain(100000, "e");
  int st = luaL_loadbufferx(L, src.data(), src.size(), "=cadeia", "t");
  ASSERT_EQ(st, LUA_ERRSYNTAX);
  EXPECT_STREQ(lua_tostring(L, -1), "cadeia:3: estrutura de controle longa demais próximo 'retorne'");
}

}  // namespace
