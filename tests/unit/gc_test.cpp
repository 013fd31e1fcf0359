// Collector behaviour seen through the C API: weak tables, finalizers,
// resurrection, memory given back, bounded memory under allocation churn.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/lua.h"
#include "tests/unit/support.h"

namespace {

using qltest::countingAlloc;
using qltest::Heap;

// Finalizer log shared by the native "__finalize" functions below.
std::vector<int> g_finalized;

int recordFinalize(lua_State* L) {
  g_finalized.push_back(*static_cast<int*>(lua_touserdata(L, 1)));
  return 0;
}

// Stores the dying object in the registry field "ressuscitado".
int resurrectFinalize(lua_State* L) {
  g_finalized.push_back(*static_cast<int*>(lua_touserdata(L, 1)));
  lua_pushvalue(L, 1);
  lua_setfield(L, LUA_REGISTRYINDEX, "ressuscitado");
  return 0;
}

int raiseStringFinalize(lua_State* L) {
  lua_pushstring(L, "x");
  return lua_error(L);
}

int raiseTableFinalize(lua_State* L) {
  lua_createtable(L, 0, 0);
  return lua_error(L);
}

int collectProtected(lua_State* L) {
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}

class GcTest : public ::testing::Test {
 protected:
  Heap heap;
  lua_State* L = nullptr;

  void SetUp() override {
    g_finalized.clear();
    L = lua_newstate(countingAlloc, &heap);
    ASSERT_NE(L, nullptr);
  }
  void TearDown() override {
    lua_close(L);
    EXPECT_EQ(heap.current, 0u) << "closing the state must free every block";
  }

  void collect() { lua_gc(L, LUA_GCCOLLECT, 0); }

  // Pushes a userdata holding `id` whose metatable has `fin` as "__finalize".
  void pushFinalizable(int id, lua_CFunction fin) {
    *static_cast<int*>(lua_newuserdata(L, sizeof(int))) = id;
    lua_createtable(L, 0, 1);
    lua_pushstring(L, "__finalize");
    lua_pushcfunction(L, fin);
    lua_rawset(L, -3);
    lua_setmetatable(L, -2);
  }

  // Pushes a new table whose metatable has "__modo" = mode.
  void pushWeakTable(const char* mode) {
    lua_createtable(L, 0, 0);
    lua_createtable(L, 0, 1);
    lua_pushstring(L, "__modo");
    lua_pushstring(L, mode);
    lua_rawset(L, -3);
    lua_setmetatable(L, -2);
  }

  int countEntries(int idx) {
    idx = lua_absindex(L, idx);
    int n = 0;
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
      n++;
      lua_pop(L, 1);
    }
    return n;
  }

  bool presentField(int idx, const char* k) {
    idx = lua_absindex(L, idx);
    lua_pushstring(L, k);
    return lua_rawpresent(L, idx) != 0;
  }
};

TEST_F(GcTest, WeakModesClearTheRightEntries) {
  struct Case {
    const char* mode;
    bool weakKeys;
    bool weakValues;
  };
  const Case cases[] = {
      {"v", false, true},     {"c", true, false},   {"cv", true, true},
      {"vc", true, true},     {"chave", true, true}, {"k", false, false},
      {"forte", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const int base = lua_gettop(L);
    pushWeakTable(c.mode);
    const int t = lua_gettop(L);
    lua_createtable(L, 0, 0);  // anchored key, lives on the stack
    const int anchoredKey = lua_gettop(L);
    lua_createtable(L, 0, 0);  // anchored value
    const int anchoredValue = lua_gettop(L);

    // A: unreachable key, boolean value
    lua_createtable(L, 0, 0);
    lua_pushboolean(L, 1);
    lua_rawset(L, t);
    // B: string key, unreachable value
    lua_pushstring(L, "b");
    lua_createtable(L, 0, 0);
    lua_rawset(L, t);
    // C: string key, string value referenced nowhere else (strings are never weak)
    lua_pushstring(L, "c");
    lua_pushfstring(L, "s%d", 12345);
    lua_rawset(L, t);
    // D: anchored key, unreachable value
    lua_pushvalue(L, anchoredKey);
    lua_createtable(L, 0, 0);
    lua_rawset(L, t);
    // E: string key, anchored value
    lua_pushstring(L, "e");
    lua_pushvalue(L, anchoredValue);
    lua_rawset(L, t);
    // F: key reachable only through its own value (an ephemeron cycle)
    lua_createtable(L, 0, 0);
    lua_createtable(L, 1, 0);
    lua_pushvalue(L, -2);
    lua_rawseti(L, -2, 1);
    lua_rawset(L, t);

    collect();

    const bool a = !c.weakKeys, b = !c.weakValues, d = !c.weakValues;
    const bool f = !(c.weakKeys || c.weakValues);
    EXPECT_EQ(countEntries(t), 2 + a + b + d + f);
    EXPECT_EQ(presentField(t, "b"), b);
    EXPECT_TRUE(presentField(t, "c"));
    EXPECT_TRUE(presentField(t, "e"));
    lua_pushstring(L, "c");
    lua_rawget(L, t);
    EXPECT_STREQ(lua_tostring(L, -1), "s12345");
    lua_pop(L, 1);
    lua_pushvalue(L, anchoredKey);
    EXPECT_EQ(lua_rawpresent(L, t) != 0, d);
    lua_pushstring(L, "e");
    lua_rawget(L, t);
    EXPECT_TRUE(lua_rawequal(L, -1, anchoredValue));
    lua_settop(L, base);
  }
}

TEST_F(GcTest, WeakValueInArrayPartBecomesAbsent) {
  pushWeakTable("v");
  const int t = lua_gettop(L);
  lua_createtable(L, 0, 0);
  const int kept = lua_gettop(L);
  for (int i = 1; i <= 8; i++) {
    if (i % 2 == 0)
      lua_pushvalue(L, kept);
    else
      lua_createtable(L, 0, 0);
    lua_rawseti(L, t, i);
  }
  collect();
  for (int i = 1; i <= 8; i++) {
    lua_pushinteger(L, i);
    EXPECT_EQ(lua_rawpresent(L, t) != 0, i % 2 == 0) << "key " << i;
  }
  EXPECT_EQ(countEntries(t), 4);
}

TEST_F(GcTest, EphemeronValueKeepsChainAliveThroughMarkedKeys) {
  // k1 (anchored) -> v1, v1 used as key -> v2: both entries survive with weak keys.
  pushWeakTable("c");
  const int t = lua_gettop(L);
  lua_createtable(L, 0, 0);
  const int k1 = lua_gettop(L);
  lua_pushvalue(L, k1);
  lua_createtable(L, 0, 0);  // v1
  lua_pushvalue(L, -1);
  lua_createtable(L, 0, 0);  // v2
  lua_pushinteger(L, 7);
  lua_rawseti(L, -2, 1);
  lua_rawset(L, t);  // t[v1] = v2
  lua_rawset(L, t);  // t[k1] = v1
  collect();
  collect();
  EXPECT_EQ(countEntries(t), 2);
  lua_pushvalue(L, k1);
  lua_rawget(L, t);
  lua_rawget(L, t);
  ASSERT_EQ(lua_type(L, -1), LUA_TTABLE);
  lua_rawgeti(L, -1, 1);
  EXPECT_EQ(lua_tointeger(L, -1), 7);
}

TEST_F(GcTest, PresentNilKeepsItsKeyAlive) {
  lua_createtable(L, 0, 0);
  const int t = lua_gettop(L);
  lua_createtable(L, 0, 0);
  lua_pushstring(L, "dentro");
  lua_pushinteger(L, 42);
  lua_rawset(L, -3);
  lua_pushnil(L);
  lua_rawset(L, t);  // t[{dentro=42}] = nil: present nil, the key stays
  for (int i = 0; i < 3; i++) collect();
  lua_pushnil(L);
  ASSERT_NE(lua_next(L, t), 0);
  EXPECT_EQ(lua_type(L, -1), LUA_TNIL);
  ASSERT_EQ(lua_type(L, -2), LUA_TTABLE);
  lua_pushstring(L, "dentro");
  lua_rawget(L, -3);
  EXPECT_EQ(lua_tointeger(L, -1), 42);
}

TEST_F(GcTest, DeletedKeyOfCollectedLongStringNeverMatches) {
  const std::string key(60, 'k');
  lua_createtable(L, 0, 4);
  const int t = lua_gettop(L);
  lua_pushlstring(L, key.data(), key.size());
  lua_pushinteger(L, 1);
  lua_rawset(L, t);
  lua_pushlstring(L, key.data(), key.size());
  ASSERT_EQ(lua_rawdelete(L, t), 1);
  collect();  // the key string dies; its node keeps only a dead key
  collect();
  lua_pushlstring(L, key.data(), key.size());
  EXPECT_EQ(lua_rawpresent(L, t), 0);
  EXPECT_EQ(countEntries(t), 0);
}

TEST_F(GcTest, FinalizerRunsExactlyOnceInReverseRegistrationOrder) {
  for (int id = 1; id <= 3; id++) pushFinalizable(id, recordFinalize);
  lua_pop(L, 3);
  collect();
  EXPECT_EQ(g_finalized, (std::vector<int>{3, 2, 1}));
  collect();
  collect();
  EXPECT_EQ(g_finalized.size(), 3u);
}

TEST_F(GcTest, ReachableFinalizableObjectIsNotFinalizedUntilClose) {
  pushFinalizable(9, recordFinalize);
  lua_setfield(L, LUA_REGISTRYINDEX, "guardado");
  collect();
  collect();
  EXPECT_TRUE(g_finalized.empty());
  lua_close(L);
  L = lua_newstate(countingAlloc, &heap);  // TearDown closes this one
  EXPECT_EQ(g_finalized, std::vector<int>{9});
}

TEST_F(GcTest, ResurrectedObjectSurvivesAndIsNotFinalizedAgain) {
  pushFinalizable(5, resurrectFinalize);
  lua_pop(L, 1);
  collect();
  ASSERT_EQ(g_finalized, std::vector<int>{5});
  lua_getfield(L, LUA_REGISTRYINDEX, "ressuscitado");
  ASSERT_EQ(lua_type(L, -1), LUA_TUSERDATA);
  EXPECT_EQ(*static_cast<int*>(lua_touserdata(L, -1)), 5);
  lua_pop(L, 1);
  collect();
  // Drop the last reference: the finalizer was consumed, the object just dies.
  lua_pushnil(L);
  lua_setfield(L, LUA_REGISTRYINDEX, "ressuscitado");
  collect();
  collect();
  EXPECT_EQ(g_finalized, std::vector<int>{5});
}

TEST_F(GcTest, FinalizedObjectLivesOneMoreCycleInWeakKeyTable) {
  // Weak values are cleared before finalizers are queued, weak keys after
  // resurrection: a condemned object stays as a key until the next cycle.
  pushWeakTable("c");
  const int wk = lua_gettop(L);
  pushWeakTable("v");
  const int wv = lua_gettop(L);
  pushFinalizable(1, recordFinalize);
  lua_pushvalue(L, -1);
  lua_pushboolean(L, 1);
  lua_rawset(L, wk);
  lua_rawseti(L, wv, 1);
  collect();
  EXPECT_EQ(g_finalized, std::vector<int>{1});
  EXPECT_EQ(countEntries(wk), 1);
  EXPECT_EQ(countEntries(wv), 0);
  collect();
  EXPECT_EQ(countEntries(wk), 0);
  EXPECT_EQ(g_finalized, std::vector<int>{1});
}

TEST_F(GcTest, FinalizerErrorsReachTheCollectingCode) {
  struct Case {
    lua_CFunction fin;
    const char* message;
  };
  const Case cases[] = {
      {raiseStringFinalize, "erro no metamétodo __finalize (x)"},
      {raiseTableFinalize, "erro no metamétodo __finalize (no message)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    pushFinalizable(0, c.fin);
    lua_pop(L, 1);
    lua_pushcfunction(L, collectProtected);
    EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRGCMM);
    EXPECT_STREQ(lua_tostring(L, -1), c.message);
    lua_pop(L, 1);
    // The failing finalizer is consumed: the next cycle runs clean.
    lua_pushcfunction(L, collectProtected);
    EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK);
  }
}

TEST_F(GcTest, MemoryReturnsToBaselineAfterDroppingABigStructure) {
  collect();
  const size_t baseline = heap.current;
  const int kbBaseline = lua_gc(L, LUA_GCCOUNT, 0);
  lua_createtable(L, 0, 0);
  for (int i = 1; i <= 20000; i++) {
    lua_createtable(L, 2, 1);
    lua_pushfstring(L, "item número %d", i);
    lua_rawseti(L, -2, 1);
    lua_pushstring(L, "v");
    *static_cast<double*>(lua_newuserdata(L, sizeof(double))) = i;
    lua_rawset(L, -3);
    lua_rawseti(L, -2, i);
  }
  EXPECT_GT(heap.current, baseline + 1000000);
  EXPECT_GT(lua_gc(L, LUA_GCCOUNT, 0), kbBaseline + 1000);
  lua_pop(L, 1);
  // A few cycles let the string table shrink back step by step.
  for (int i = 0; i < 8; i++) collect();
  EXPECT_LT(heap.current, baseline + 16 * 1024);
  const size_t counted = static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 +
                         static_cast<size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
  EXPECT_EQ(counted, heap.current);
}

TEST_F(GcTest, AllocationChurnKeepsMemoryBounded) {
  collect();
  const size_t baseline = heap.current;
  heap.peak = heap.current;
  lua_createtable(L, 0, 0);  // a small live set that keeps changing
  const int live = lua_gettop(L);
  for (int i = 0; i < 400000; i++) {
    lua_createtable(L, 4, 2);
    lua_pushfstring(L, "k%d", i);
    lua_pushinteger(L, i);
    lua_rawset(L, -3);
    lua_rawseti(L, live, i % 64 + 1);  // replaces an older table: barrier + garbage
  }
  // Without collection this would be tens of megabytes.
  EXPECT_LT(heap.peak, baseline + 2 * 1024 * 1024);
  for (int i = 1; i <= 64; i++) {
    lua_rawgeti(L, live, i);
    ASSERT_EQ(lua_type(L, -1), LUA_TTABLE) << i;
    lua_pop(L, 1);
  }
}

TEST_F(GcTest, IncrementalBarriersKeepNewlyStoredObjectsAlive) {
  // Small steps interleave marking with stores into already traversed objects:
  // tables (backward barrier), user values and metatables (forward barrier),
  // native closure upvalues and coroutine stacks.
  lua_gc(L, LUA_GCSETSTEPMUL, 40);
  lua_createtable(L, 0, 0);
  const int root = lua_gettop(L);
  *static_cast<int*>(lua_newuserdata(L, sizeof(int))) = 0;
  const int ud = lua_gettop(L);
  lua_State* co = lua_newthread(L);
  const int coIdx = lua_gettop(L);
  for (int i = 1; i <= 3000; i++) {
    lua_createtable(L, 1, 0);
    lua_pushinteger(L, i);
    lua_rawseti(L, -2, 1);
    if (i % 3 == 0) {
      lua_rawseti(L, root, i);
    } else if (i % 3 == 1) {
      lua_setuservalue(L, ud);  // the previous user value becomes garbage
      lua_createtable(L, 0, 0);
      lua_setmetatable(L, ud);
    } else {
      ASSERT_TRUE(lua_checkstack(co, 1));
      lua_xmove(L, co, 1);  // lives only on the coroutine's stack
    }
    for (int j = 0; j < 20; j++) {  // garbage that drives the collector
      lua_createtable(L, 8, 0);
      lua_pop(L, 1);
    }
    lua_gc(L, LUA_GCSTEP, 0);
  }
  collect();
  for (int i = 3; i <= 3000; i += 3) {
    lua_rawgeti(L, root, i);
    lua_rawgeti(L, -1, 1);
    ASSERT_EQ(lua_tointeger(L, -1), i);
    lua_pop(L, 2);
  }
  lua_getuservalue(L, ud);
  lua_rawgeti(L, -1, 1);
  EXPECT_EQ(lua_tointeger(L, -1), 2998);
  lua_pop(L, 2);
  ASSERT_EQ(lua_gettop(co), 1000);
  ASSERT_TRUE(lua_checkstack(co, 1));
  for (int k = 1; k <= 1000; k++) {
    lua_rawgeti(co, k, 1);
    ASSERT_EQ(lua_tointeger(co, -1), 3 * k - 1);
    lua_pop(co, 1);
  }
  lua_settop(L, coIdx);
}

TEST_F(GcTest, UnreachableCoroutineIsFreed) {
  collect();
  const size_t baseline = heap.current;
  for (int i = 0; i < 50; i++) {
    lua_State* co = lua_newthread(L);
    for (int j = 0; j < 15; j++) lua_createtable(co, 0, 0);
    lua_pop(L, 1);
  }
  collect();
  collect();
  EXPECT_LT(heap.current, baseline + 4096);
}

// Scripts exercise closures, shared upvalues and prototypes (needs the whole core).
const char* const kBinaryTrees = R"(
local função arvore(p)
  se p == 0 então retorne {} fim
  retorne {arvore(p - 1), arvore(p - 1)}
fim
local função conte(a)
  se a[1] == nulo então retorne 1 fim
  retorne 1 + conte(a[1]) + conte(a[2])
fim
local longa = arvore(12)
local total = 0
para i = 1, 200 início
  total = total + conte(arvore(8))
fim
retorne total, conte(longa)
)";

const char* const kSharedUpvalues = R"(
local função par()
  local x = 0
  retorne função() x = x + 1 retorne x fim, função() retorne x fim
fim
local f, g = par()
para i = 1, 10 início f() fim
retorne g
)";

// Yields a closure whose upvalue is still open on the coroutine's stack.
const char* const kYieldClosure = R"(
local ceda = ...
local t = {42}
ceda(função() retorne t[1] fim)
)";

// Returns a factory of closures without upvalues (candidates for reuse).
const char* const kFactory = R"(
retorne função() retorne função() retorne 99 fim fim
)";

int yieldOne(lua_State* L) { return lua_yield(L, 1); }

struct StringReader {
  const char* text;
  bool done = false;
};

const char* readString(lua_State*, void* data, size_t* size) {
  StringReader* r = static_cast<StringReader*>(data);
  if (r->done) return nullptr;
  r->done = true;
  *size = std::strlen(r->text);
  return r->text;
}

TEST_F(GcTest, BinaryTreesRunInBoundedMemory) {
  StringReader reader{kBinaryTrees};
  ASSERT_EQ(lua_load(L, readString, &reader, "=arvores", "t"), LUA_OK) << lua_tostring(L, -1);
  collect();
  heap.peak = heap.current;
  const size_t before = heap.current;
  ASSERT_EQ(lua_pcall(L, 0, 2, 0), LUA_OK) << lua_tostring(L, -1);
  EXPECT_EQ(lua_tointeger(L, -2), 200 * 511);
  EXPECT_EQ(lua_tointeger(L, -1), 8191);
  // The long-lived tree is 8191 tables; 200 short-lived trees of 511 tables
  // each must not pile up.
  EXPECT_LT(heap.peak, before + 4 * 1024 * 1024);
}

TEST_F(GcTest, SharedUpvalueSurvivesCollection) {
  StringReader reader{kSharedUpvalues};
  ASSERT_EQ(lua_load(L, readString, &reader, "=upvalores", "t"), LUA_OK) << lua_tostring(L, -1);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << lua_tostring(L, -1);
  collect();
  collect();
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << lua_tostring(L, -1);
  EXPECT_EQ(lua_tointeger(L, -1), 10);
}

TEST_F(GcTest, OpenUpvalueOfDroppedCoroutineKeepsItsValue) {
  lua_State* co = lua_newthread(L);
  StringReader reader{kYieldClosure};
  ASSERT_EQ(lua_load(co, readString, &reader, "=corrotina", "t"), LUA_OK) << lua_tostring(co, -1);
  lua_pushcfunction(co, yieldOne);
  ASSERT_EQ(lua_resume(co, L, 1), LUA_YIELD);
  lua_xmove(co, L, 1);
  lua_remove(L, -2);  // the coroutine is now unreachable; its stack holds t
  collect();
  collect();
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << lua_tostring(L, -1);
  EXPECT_EQ(lua_tointeger(L, -1), 42);
}

TEST_F(GcTest, CachedClosureOfAPrototypeIsDroppedWhenCollected) {
  StringReader reader{kFactory};
  ASSERT_EQ(lua_load(L, readString, &reader, "=fabrica", "t"), LUA_OK) << lua_tostring(L, -1);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << lua_tostring(L, -1);
  const int factory = lua_gettop(L);
  lua_pushvalue(L, factory);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
  lua_pop(L, 1);  // the first closure is garbage now
  collect();
  collect();
  lua_pushvalue(L, factory);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
  EXPECT_EQ(lua_tointeger(L, -1), 99);
}

}  // namespace
