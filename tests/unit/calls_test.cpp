// Calls, protected calls, error statuses, stack limits and coroutines, driven
// through the C API with native functions.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
#include "core/do.h"
#include "core/state.h"

#include "tests/unit/support.h"

namespace {

std::string str(lua_State* L, int idx) {
  size_t len = 0;
  const char* s = lua_tolstring(L, idx, &len);
  return s ? std::string(s, len) : std::string("<não é colar>");
}

// Raises its first argument as the error object.
int raiseArg(lua_State* L) {
  lua_settop(L, 1);
  return lua_error(L);
}

int raiseText(lua_State* L) {
  lua_pushstring(L, "falhou");
  return lua_error(L);
}

class CallsTest : public qltest::BareStateTest {
};

TEST_F(CallsTest, ProtectedCallReturnsRunErrorWithTheRaisedObjectOfAnyType) {
  struct Case {
    const char* what;
    void (*push)(lua_State*);
  };
  static int marker;
  const Case cases[] = {
      {"inteiro", [](lua_State* L) { lua_pushinteger(L, 42); }},
      {"real", [](lua_State* L) { lua_pushnumber(L, 2.5); }},
      {"colar", [](lua_State* L) { lua_pushstring(L, "erro de teste"); }},
      {"nulo", [](lua_State* L) { lua_pushnil(L); }},
      {"lógico", [](lua_State* L) { lua_pushboolean(L, 0); }},
      {"tabela", [](lua_State* L) { lua_newtable(L); }},
      {"leve", [](lua_State* L) { lua_pushlightuserdata(L, &marker); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lua_settop(L, 0);
    c.push(L);  // index 1: the original
    lua_pushcfunction(L, raiseArg);
    lua_pushvalue(L, 1);
    EXPECT_EQ(lua_pcall(L, 1, 0, 0), LUA_ERRRUN);
    ASSERT_EQ(lua_gettop(L), 2);  // exactly the error object replaces function and argument
    EXPECT_TRUE(lua_rawequal(L, 1, 2));
    EXPECT_EQ(lua_type(L, 1), lua_type(L, 2));
  }
}

TEST_F(CallsTest, ProtectedCallSuccessKeepsResultsAndStack) {
  lua_pushinteger(L, 7);
  lua_pushcfunction(L, [](lua_State* L) {
    lua_pushinteger(L, lua_tointeger(L, 1) * 2);
    lua_pushinteger(L, 3);
    return 2;
  });
  lua_pushinteger(L, 5);
  ASSERT_EQ(lua_pcall(L, 1, LUA_MULTRET, 0), LUA_OK);
  ASSERT_EQ(lua_gettop(L), 3);
  EXPECT_EQ(lua_tointeger(L, 1), 7);
  EXPECT_EQ(lua_tointeger(L, 2), 10);
  EXPECT_EQ(lua_tointeger(L, 3), 3);
  // fixed result counts pad with nil and truncate
  lua_settop(L, 0);
  lua_pushcfunction(L, [](lua_State* L) {
    lua_pushinteger(L, 1);
    return 1;
  });
  ASSERT_EQ(lua_pcall(L, 0, 3, 0), LUA_OK);
  ASSERT_EQ(lua_gettop(L), 3);
  EXPECT_EQ(lua_tointeger(L, 1), 1);
  EXPECT_TRUE(lua_isnil(L, 2));
  EXPECT_TRUE(lua_isnil(L, 3));
}

// Inner protected call catches the error; the outer one never sees it. Then an
// error after a successful inner call reaches only the outer one.
TEST_F(CallsTest, NestedProtectedCallsCatchAtTheInnermostLevel) {
  lua_pushcfunction(L, [](lua_State* L) {
    int before = lua_gettop(L);
    lua_pushcfunction(L, raiseText);
    int st = lua_pcall(L, 0, 0, 0);
    lua_pushinteger(L, st);
    lua_pushinteger(L, lua_gettop(L) - before);  // 2: the message and st
    return 3;
  });
  ASSERT_EQ(lua_pcall(L, 0, 3, 0), LUA_OK);
  EXPECT_EQ(str(L, 1), "falhou");
  EXPECT_EQ(lua_tointeger(L, 2), LUA_ERRRUN);
  EXPECT_EQ(lua_tointeger(L, 3), 2);
  lua_settop(L, 0);

  lua_pushcfunction(L, [](lua_State* L) {
    lua_pushcfunction(L, [](lua_State* L) {
      lua_pushinteger(L, 1);
      return 1;
    });
    if (lua_pcall(L, 0, 1, 0) != LUA_OK) return 0;
    lua_pushstring(L, "depois do interno");
    return lua_error(L);
  });
  EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  EXPECT_EQ(str(L, -1), "depois do interno");
}

TEST_F(CallsTest, MessageHandlerReceivesTheErrorAndItsResultIsReported) {
  lua_pushcfunction(L, [](lua_State* L) {
    lua_pushfstring(L, "tratado: %s", lua_tostring(L, 1));
    return 1;
  });
  lua_pushcfunction(L, raiseText);
  EXPECT_EQ(lua_pcall(L, 0, 0, 1), LUA_ERRRUN);
  EXPECT_EQ(str(L, -1), "tratado: falhou");
  EXPECT_EQ(lua_gettop(L), 2);  // handler and error value

  // Not called on success.
  static int calls;
  calls = 0;
  lua_settop(L, 0);
  lua_pushcfunction(L, [](lua_State*) {
    calls++;
    return 1;
  });
  lua_pushcfunction(L, [](lua_State*) { return 0; });
  EXPECT_EQ(lua_pcall(L, 0, 0, 1), LUA_OK);
  EXPECT_EQ(calls, 0);
}

TEST_F(CallsTest, FailingMessageHandlerEndsWithErrorInErrorHandling) {
  lua_pushcfunction(L, [](lua_State* L) {
    lua_pushstring(L, "o tratador também falha");
    return lua_error(L);
  });
  lua_pushcfunction(L, raiseText);
  EXPECT_EQ(lua_pcall(L, 0, 0, 1), LUA_ERRERR);
  EXPECT_EQ(str(L, -1), "erro ao tratar outro erro");
  // The state stays usable and the native call depth is back to normal.
  EXPECT_EQ(L->nCcalls, 0);
  lua_settop(L, 0);
  lua_pushcfunction(L, raiseText);
  EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  EXPECT_EQ(str(L, -1), "falhou");
}

int recurseNative(lua_State* L) {
  lua_Integer depth = lua_tointeger(L, 1);
  lua_pushinteger(L, depth);
  lua_setglobal(L, "profundidade");
  lua_pushcfunction(L, recurseNative);
  lua_pushinteger(L, depth + 1);
  lua_call(L, 1, 0);
  return 0;
}

TEST_F(CallsTest, NativeRecursionOverflowsTheCStackAtDepth200) {
  lua_pushcfunction(L, recurseNative);
  lua_pushinteger(L, 1);
  EXPECT_EQ(lua_pcall(L, 1, 0, 0), LUA_ERRRUN);
  EXPECT_EQ(str(L, -1), "estouro da pilha C");
  lua_getglobal(L, "profundidade");
  lua_Integer depth = lua_tointeger(L, -1);
  EXPECT_GT(depth, 190);
  EXPECT_LE(depth, 199);
  EXPECT_EQ(L->nCcalls, 0);
  // the state recovers: the same recursion, bounded, works
  lua_settop(L, 0);
  lua_pushcfunction(L, [](lua_State* L) {
    lua_pushinteger(L, 10);
    return 1;
  });
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
  EXPECT_EQ(lua_tointeger(L, -1), 10);
}

TEST_F(CallsTest, ValueStackRequestBeyondTheLimitRaisesStackOverflow) {
  lua_pushcfunction(L, [](lua_State* L) {
    luaD_checkstack(L, LUAI_MAXSTACK + 10);
    return 0;
  });
  EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  EXPECT_EQ(str(L, -1), "estouro de pilha");
  EXPECT_LT(L->stacksize, 1000);
  // Growing again while the overflow is still being handled is an error in
  // error handling.
  lua_settop(L, 0);
  lua_pushcfunction(L, [](lua_State* L) {
    luaD_reallocstack(L, ERRORSTACKSIZE);
    luaD_growstack(L, 1);
    return 0;
  });
  EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRERR);
  EXPECT_EQ(str(L, -1), "erro ao tratar outro erro");
  EXPECT_LT(L->stacksize, 1000);
}

TEST_F(CallsTest, CallMetamethodIsUsedForNonFunctions) {
  lua_newtable(L);  // the called object
  lua_newtable(L);  // its metatable
  lua_pushcfunction(L, [](lua_State* L) {
    // self first, then the original arguments
    lua_pushinteger(L, lua_gettop(L));
    lua_pushboolean(L, lua_istable(L, 1));
    lua_pushvalue(L, 2);
    return 3;
  });
  lua_setfield(L, -2, "__chame");
  lua_setmetatable(L, -2);
  lua_pushinteger(L, 9);
  ASSERT_EQ(lua_pcall(L, 1, 3, 0), LUA_OK);
  EXPECT_EQ(lua_tointeger(L, 1), 2);
  EXPECT_TRUE(lua_toboolean(L, 2));
  EXPECT_EQ(lua_tointeger(L, 3), 9);

  lua_settop(L, 0);
  lua_pushinteger(L, 3);
  EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  EXPECT_EQ(str(L, -1), "não é possível chamar um valor número");
}

// ---- hooks on native calls ----------------------------------------------------

struct HookLog {
  std::vector<std::string> events;
};
HookLog* hookLog;

void recordHook(lua_State* L, lua_Debug* ar) {
  lua_getinfo(L, "S", ar);
  hookLog->events.push_back(std::to_string(ar->event) + ":" + ar->what);
  // Hooks are off while a hook runs: this call is not recorded.
  lua_pushcfunction(L, [](lua_State*) { return 0; });
  lua_call(L, 0, 0);
}

TEST_F(CallsTest, CallAndReturnHooksFireForNativeCallsButNotInsideHooks) {
  HookLog log;
  hookLog = &log;
  lua_sethook(L, recordHook, LUA_MASKCALL | LUA_MASKRET, 0);
  EXPECT_EQ(lua_gethook(L), recordHook);
  EXPECT_EQ(lua_gethookmask(L), LUA_MASKCALL | LUA_MASKRET);
  lua_pushcfunction(L, [](lua_State* L) {
    lua_pushinteger(L, 1);
    return 1;
  });
  lua_call(L, 0, 1);
  lua_sethook(L, nullptr, 0, 0);
  EXPECT_EQ(lua_gethook(L), nullptr);
  EXPECT_EQ(lua_tointeger(L, -1), 1);
  EXPECT_EQ(log.events, (std::vector<std::string>{"0:C", "1:C"}));
  // a mask of 0 turns the hook off whatever the function
  lua_sethook(L, recordHook, 0, 5);
  EXPECT_EQ(lua_gethook(L), nullptr);
  EXPECT_EQ(lua_gethookmask(L), 0);
  EXPECT_EQ(lua_gethookcount(L), 5);
}

// ---- coroutines -----------------------------------------------------------------

// Body: yields n+1 and n+2 (with a continuation), then returns "fim".
int counterK(lua_State* L, int status, lua_KContext ctx) {
  EXPECT_EQ(status, LUA_YIELD);
  if (ctx == 1) {
    lua_pushinteger(L, 200);
    return lua_yieldk(L, 1, 2, counterK);
  }
  lua_pushstring(L, "fim");
  return 1;
}
int counterBody(lua_State* L) {
  lua_Integer n = lua_tointeger(L, 1);
  EXPECT_TRUE(lua_isyieldable(L));
  lua_pushinteger(L, n + 1);
  lua_pushinteger(L, n + 2);
  return lua_yieldk(L, 2, 1, counterK);
}

TEST_F(CallsTest, CoroutineResumeYieldAndFinish) {
  EXPECT_FALSE(lua_isyieldable(L));  // the main thread never yields
  lua_State* co = lua_newthread(L);
  lua_pushcfunction(co, counterBody);
  lua_pushinteger(co, 10);
  ASSERT_EQ(lua_resume(co, L, 1), LUA_YIELD);
  EXPECT_EQ(lua_status(co), LUA_YIELD);
  ASSERT_EQ(lua_gettop(co), 2);
  EXPECT_EQ(lua_tointeger(co, 1), 11);
  EXPECT_EQ(lua_tointeger(co, 2), 12);
  lua_settop(co, 0);

  ASSERT_EQ(lua_resume(co, L, 0), LUA_YIELD);
  ASSERT_EQ(lua_gettop(co), 1);
  EXPECT_EQ(lua_tointeger(co, 1), 200);
  lua_settop(co, 0);

  ASSERT_EQ(lua_resume(co, L, 0), LUA_OK);
  EXPECT_EQ(lua_status(co), LUA_OK);
  ASSERT_EQ(lua_gettop(co), 1);
  EXPECT_EQ(str(co, 1), "fim");
  EXPECT_EQ(L->nCcalls, 0);
}

TEST_F(CallsTest, YieldWithoutContinuationReturnsTheResumeArguments) {
  lua_State* co = lua_newthread(L);
  lua_pushcfunction(co, [](lua_State* L) { return lua_yield(L, 0); });
  ASSERT_EQ(lua_resume(co, L, 0), LUA_YIELD);
  EXPECT_EQ(lua_gettop(co), 0);
  lua_pushstring(co, "a");
  lua_pushstring(co, "b");
  ASSERT_EQ(lua_resume(co, L, 2), LUA_OK);
  ASSERT_EQ(lua_gettop(co), 2);
  EXPECT_EQ(str(co, 1), "a");
  EXPECT_EQ(str(co, 2), "b");
}

TEST_F(CallsTest, DeadCoroutineCannotBeResumed) {
  lua_State* co = lua_newthread(L);
  lua_pushcfunction(co, raiseText);
  ASSERT_EQ(lua_resume(co, L, 0), LUA_ERRRUN);
  EXPECT_EQ(str(co, -1), "falhou");
  EXPECT_EQ(lua_status(co), LUA_ERRRUN);

  int before = lua_gettop(co);
  ASSERT_TRUE(lua_checkstack(co, 2));  // a dead thread grants no room of its own
  lua_pushinteger(co, 1);
  lua_pushinteger(co, 2);
  EXPECT_EQ(lua_resume(co, L, 2), LUA_ERRRUN);
  EXPECT_EQ(str(co, -1), "não é possível retomar uma corrotina parada");
  EXPECT_EQ(lua_gettop(co), before + 1);  // arguments removed, message pushed
  EXPECT_EQ(lua_status(co), LUA_ERRRUN);  // unchanged
}

// A resumes B; B tries to resume A, which is "normal" (running a resume).
TEST_F(CallsTest, ResumingANonSuspendedCoroutineFails) {
  lua_State* a = lua_newthread(L);
  lua_pushcfunction(a, [](lua_State* A) {
    lua_State* b = lua_newthread(A);
    lua_pushcfunction(b, [](lua_State* B) {
      lua_State* A = lua_tothread(B, 1);
      int before = lua_gettop(A);
      lua_pushinteger(A, 5);  // an argument, to be removed again
      int st = lua_resume(A, B, 1);
      lua_pushinteger(B, st);
      lua_pushstring(B, lua_tostring(A, -1));
      lua_pushinteger(B, lua_gettop(A) - before);
      lua_pop(A, 1);
      lua_pushinteger(B, lua_status(A));
      return 4;
    });
    lua_pushthread(A);
    lua_xmove(A, b, 1);
    int st = lua_resume(b, A, 1);
    EXPECT_EQ(st, LUA_OK);
    lua_xmove(b, A, 4);
    return 4;
  });
  ASSERT_EQ(lua_resume(a, L, 0), LUA_OK);
  ASSERT_EQ(lua_gettop(a), 4);
  EXPECT_EQ(lua_tointeger(a, 1), LUA_ERRRUN);
  EXPECT_EQ(str(a, 2), "não é possível retomar uma corrotina que não está suspensa");
  EXPECT_EQ(lua_tointeger(a, 3), 1);  // only the message: the argument was popped
  EXPECT_EQ(lua_tointeger(a, 4), LUA_OK);
}

int yieldingNative(lua_State* L) { return lua_yield(L, 0); }

TEST_F(CallsTest, YieldAcrossANonYieldableCallIsRefused) {
  lua_State* co = lua_newthread(L);
  lua_pushcfunction(co, [](lua_State* L) {
    lua_pushcfunction(L, [](lua_State* L) {
      lua_pushboolean(L, lua_isyieldable(L));
      lua_setglobal(L, "podia");
      return yieldingNative(L);
    });
    lua_call(L, 0, 0);  // no continuation: the callee cannot yield
    return 0;
  });
  EXPECT_EQ(lua_resume(co, L, 0), LUA_ERRRUN);
  EXPECT_EQ(str(co, -1), "não é possível suspender atravessando o limite de uma chamada C");
  lua_getglobal(L, "podia");
  EXPECT_FALSE(lua_toboolean(L, -1));

  lua_settop(L, 0);
  lua_pushcfunction(L, yieldingNative);
  EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  EXPECT_EQ(str(L, -1), "não é possível suspender fora de uma corrotina");
}

// Coroutine body: a yieldable protected call of a function that yields and,
// when resumed, raises. The protected call catches the error after the resume
// and its continuation receives the error status.
int pcallCont(lua_State* L, int status, lua_KContext ctx) {
  EXPECT_EQ(ctx, 77);
  lua_pushinteger(L, status);
  lua_pushvalue(L, -2);  // the error value
  return 2;
}
int yieldThenFail(lua_State* L) {
  return lua_yieldk(L, 0, 0, [](lua_State* L, int, lua_KContext) -> int {
    lua_pushstring(L, "falhou depois de retomar");
    return lua_error(L);
  });
}

TEST_F(CallsTest, ErrorAfterResumeIsCaughtByTheYieldableProtectedCall) {
  lua_State* co = lua_newthread(L);
  lua_pushcfunction(co, [](lua_State* L) {
    lua_pushcfunction(L, yieldThenFail);
    int st = lua_pcallk(L, 0, 0, 0, 77, pcallCont);
    return pcallCont(L, st, 77);  // not reached: the call yields
  });
  ASSERT_EQ(lua_resume(co, L, 0), LUA_YIELD);
  ASSERT_EQ(lua_resume(co, L, 0), LUA_OK);
  ASSERT_GE(lua_gettop(co), 2);
  EXPECT_EQ(lua_tointeger(co, -2), LUA_ERRRUN);
  EXPECT_EQ(str(co, -1), "falhou depois de retomar");
  EXPECT_EQ(lua_status(co), LUA_OK);
}

TEST_F(CallsTest, ResumeBeyondTheNativeDepthLimitFails) {
  lua_State* co = lua_newthread(L);
  lua_pushcfunction(co, [](lua_State*) { return 0; });
  L->nCcalls = LUAI_MAXCCALLS - 1;  // as if deep inside native calls
  EXPECT_EQ(lua_resume(co, L, 0), LUA_ERRRUN);
  L->nCcalls = 0;
  EXPECT_EQ(str(co, -1), "estouro da pilha C");
  EXPECT_EQ(lua_status(co), LUA_OK);
}


// ---- coroutines running compiled code ---------------------------------------------

class CompiledCoroutineTest : public CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    luaL_requiref(L, "_G", luaopen_base, 1);
    lua_pop(L, 1);
    lua_register(L, "ceda", [](lua_State* L) { return lua_yield(L, lua_gettop(L)); });
  }
  // A coroutine running the chunk `code`.
  lua_State* coroutineOf(const char* code) {
    lua_State* co = lua_newthread(L);
    EXPECT_EQ(luaL_loadstring(co, code), LUA_OK) << lua_tostring(co, -1);
    return co;
  }
};

TEST_F(CompiledCoroutineTest, YieldInsideAMetamethodCalledByTheMachine) {
  lua_State* co = coroutineOf(
      "local mt = {__some = função(a, b) retorne ceda(b) * 10 fim,\n"
      "            __menorQue = função(a, b) retorne ceda('lt') fim,\n"
      "            __concatene = função(a, b) retorne ceda('cat') fim}\n"
      "local t = definaMetatabela({}, mt)\n"
      "local x = t + 4\n"
      "local y = t < t\n"
      "local z = 'a' .. t .. 'b'\n"
      "retorne x, y, z");
  ASSERT_EQ(lua_resume(co, L, 0), LUA_YIELD);
  EXPECT_EQ(lua_tointeger(co, -1), 4);
  lua_settop(co, 0);
  lua_pushinteger(co, 7);  // result of ceda inside __some
  ASSERT_EQ(lua_resume(co, L, 1), LUA_YIELD);
  EXPECT_EQ(str(co, -1), "lt");
  lua_settop(co, 0);
  lua_pushboolean(co, 0);
  ASSERT_EQ(lua_resume(co, L, 1), LUA_YIELD);
  EXPECT_EQ(str(co, -1), "cat");
  lua_settop(co, 0);
  lua_pushstring(co, "X");
  ASSERT_EQ(lua_resume(co, L, 1), LUA_OK);
  ASSERT_EQ(lua_gettop(co), 3);
  EXPECT_EQ(lua_tointeger(co, 1), 70);
  EXPECT_FALSE(lua_toboolean(co, 2));
  EXPECT_EQ(str(co, 3), "aX");  // t .. 'b' gave "X", then the rest was concatenated
}

TEST_F(CompiledCoroutineTest, ErrorAfterResumeIsCaughtByProtectInsideTheCoroutine) {
  lua_State* co = coroutineOf(
      "local ok, msg = proteja(função() ceda(1); erro('depois', 0) fim)\n"
      "retorne ok, msg, 'continua'");
  ASSERT_EQ(lua_resume(co, L, 0), LUA_YIELD);
  lua_settop(co, 0);
  ASSERT_EQ(lua_resume(co, L, 0), LUA_OK);
  ASSERT_EQ(lua_gettop(co), 3);
  EXPECT_FALSE(lua_toboolean(co, 1));
  EXPECT_EQ(str(co, 2), "depois");
  EXPECT_EQ(str(co, 3), "continua");
}

TEST_F(CompiledCoroutineTest, CountHookThatYieldsSuspendsTheLoopAndResumesIt) {
  lua_State* co = coroutineOf("local s = 0\npara i = 1, 100 início s = s + i fim\nretorne s");
  lua_sethook(co, [](lua_State* L, lua_Debug*) { lua_yield(L, 0); }, LUA_MASKCOUNT, 10);
  int yields = 0;
  int st;
  while ((st = lua_resume(co, L, 0)) == LUA_YIELD) {
    EXPECT_EQ(lua_gettop(co), 0);
    yields++;
    ASSERT_LT(yields, 1000);
  }
  ASSERT_EQ(st, LUA_OK);
  EXPECT_GE(yields, 20);  // two instructions per iteration, one yield every 10
  EXPECT_EQ(lua_tointeger(co, -1), 5050);
}

// The message handler still runs at the limit: the overflow leaves it 200 slots.
TEST_F(CompiledCoroutineTest, DeepRecursionOverflowsTheValueStackAndRecovers) {
  lua_pushcfunction(L, [](lua_State* L) {
    lua_pushfstring(L, "<%s>", lua_tostring(L, 1));
    return 1;
  });
  ASSERT_EQ(luaL_loadstring(L, "local função f(n) retorne f(n + 1) + 1 fim\nretorne f(1)"), LUA_OK);
  EXPECT_EQ(lua_pcall(L, 0, 0, 1), LUA_ERRRUN);
  EXPECT_EQ(str(L, -1), "<[string \"local função f(n) retorne f(n + 1) + 1 fim...\"]:1: estouro de pilha>");
  EXPECT_LT(L->stacksize, 1000);
  EXPECT_EQ(L->nci, 0);  // the spare call records went with it
}

}  // namespace
