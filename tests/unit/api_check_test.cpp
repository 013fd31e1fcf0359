// The C API's argument checks: in a build with the internal checks on, a
// misuse at an entry point stops the program with a message that names the
// function and the rule it broke, before anything is corrupted. Builds without
// the checks skip these tests (the misuses would be undefined behaviour there).

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "api/lauxlib.h"
#include "api/lua.h"

namespace {

struct Misuse {
  const char* name;
  void (*run)(lua_State* L);
  const char* message;  // expected on stderr (a regular expression)
};

// Test names and listings show the case's name, not its bytes.
void PrintTo(const Misuse& m, std::ostream* os) { *os << m.name; }

int nothing(lua_State*) { return 0; }

const Misuse kMisuses[] = {
    {"RawGetOnNumber",
     [](lua_State* L) {
       lua_pushinteger(L, 1);
       lua_rawgeti(L, -1, 1);
     },
     "API check failed in lua_rawgeti: table expected"},
    {"IndexBelowTheStack",
     [](lua_State* L) {
       lua_pushinteger(L, 1);
       lua_pushvalue(L, -5);
     },
     "API check failed in lua_pushvalue: invalid index"},
    {"NewTopBelowTheFunction",
     [](lua_State* L) { lua_settop(L, -10); },
     "API check failed in lua_settop: invalid new top"},
    {"PushPastTheGrantedRoom",
     [](lua_State* L) {
       for (int i = 0; i < 10 * LUA_MINSTACK; i++) lua_pushinteger(L, i);
     },
     "API check failed in lua_pushinteger: stack overflow"},
    {"CallWithoutTheFunction",
     [](lua_State* L) { lua_call(L, 2, 0); },
     "API check failed in lua_callk: not enough elements in the stack"},
    {"MetatableNotATable",
     [](lua_State* L) {
       lua_newtable(L);
       lua_pushboolean(L, 1);
       lua_setmetatable(L, -2);
     },
     "API check failed in lua_setmetatable: table expected"},
    {"UserValueOfATable",
     [](lua_State* L) {
       lua_newtable(L);
       lua_getuservalue(L, -1);
     },
     "API check failed in lua_getuservalue: full userdata expected"},
    {"ClosureWithMissingUpvalues",
     [](lua_State* L) { lua_pushcclosure(L, nothing, 3); },
     "API check failed in lua_pushcclosure: not enough elements in the stack"},
    {"MoveBetweenIndependentStates",
     [](lua_State* L) {
       lua_State* other = luaL_newstate();
       lua_pushinteger(L, 1);
       lua_xmove(L, other, 1);
     },
     "API check failed in lua_xmove: moving values between independent states"},
};

class ApiCheckTest : public ::testing::TestWithParam<Misuse> {};

TEST_P(ApiCheckTest, MisuseIsReportedByName) {
#if !defined(QUELORA_DEBUG_ASSERTS)
  GTEST_SKIP() << "built without the internal checks (QUELORA_ASSERTS)";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Misuse& m = GetParam();
  EXPECT_DEATH(
      {
        lua_State* L = luaL_newstate();
        m.run(L);
      },
      m.message);
#endif
}

INSTANTIATE_TEST_SUITE_P(Api, ApiCheckTest, ::testing::ValuesIn(kMisuses),
                         [](const ::testing::TestParamInfo<Misuse>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
