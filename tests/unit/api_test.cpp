// The C API: index translation, stack operations, list and presence functions,
// loading and dumping, upvalues and the collector interface.
//
// This file also includes every public header together, compiled as C++.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
#include "api/qlinput.h"
#include "core/object.h"

#include "tests/unit/support.h"

namespace {

// Copies the bytes together with the reported length, so embedded zeros survive. lua_tolstring
// turns a number slot into a string in place, so callers that need the value to stay a number pass
// a copy. Any other type yields the placeholder text instead of crashing.
std::string str(lua_State* L, int idx) {
  size_t len = 0;
  const char* s = lua_tolstring(L, idx, &len);
  return s ? std::string(s, len) : std::string("<não é colar>");
}

// Runs fn in protected mode; returns "" on success, else the error message.
std::string protect(lua_State* L, lua_CFunction fn) {
  // The function is called with no arguments, no results and no handler. On error only the message
  // is left, and it is popped, so the stack height is unchanged either way.
  lua_pushcfunction(L, fn);
  int status = lua_pcall(L, 0, 0, 0);
  if (status == LUA_OK) return "";
  std::string msg = str(L, -1);
  lua_pop(L, 1);
  return msg;
}

// Loads and runs a chunk named "=t"; fails the test on any error.
void run(lua_State* L, const char* code, int nresults) {
  // The chunk name "=t" makes error positions read "t:<line>:". A nullptr mode accepts text or
  // binary. An ASSERT failure here returns from this helper only, so the calling test keeps
  // running.
  ASSERT_EQ(luaL_loadbufferx(L, code, std::strlen(code), "=t", nullptr), LUA_OK) << str(L, -1);
  ASSERT_EQ(lua_pcall(L, 0, nresults, 0), LUA_OK) << str(L, -1);
}

// A list of length 2 holding 10 and 20, on top of the stack.
void pushlist2(lua_State* L) {
  // Elements are appended in order, 1 then 2. Writing past length + 1 raises the hole error
  // checked in ListKeyChecksRaiseTheirMessages.
  lua_createlist(L, 0);
  lua_pushinteger(L, 10);
  lua_rawseti(L, -2, 1);
  lua_pushinteger(L, 20);
  lua_rawseti(L, -2, 2);
}

class ApiTest : public qltest::StateTest {};

// ---- indices ---------------------------------------------------------------------

int probeIndices(lua_State* L) {
  // called with (1, 2, 3); upvalues 10 and "u"
  EXPECT_EQ(lua_gettop(L), 3);
  // Any index above the top but inside the stack reads as LUA_TNONE, whose type name is "vazio".
  // Index 1000 behaves the same way.
  EXPECT_EQ(lua_type(L, 4), LUA_TNONE);
  EXPECT_STREQ(lua_typename(L, lua_type(L, 4)), "vazio");
  EXPECT_EQ(lua_type(L, 1000), LUA_TNONE);
  EXPECT_TRUE(lua_isnoneornil(L, 4));
  EXPECT_FALSE(lua_isnil(L, 4));
  EXPECT_EQ(lua_toboolean(L, 4), 0);
  // The closure was built with two upvalues, so pseudo-index 1 is 10 and 2 is "u". Pseudo-indices
  // 3 and 255 lie past the count and read as none.
  EXPECT_EQ(lua_tointeger(L, lua_upvalueindex(1)), 10);
  EXPECT_EQ(lua_type(L, lua_upvalueindex(2)), LUA_TSTRING);
  EXPECT_EQ(lua_type(L, lua_upvalueindex(3)), LUA_TNONE);
  EXPECT_EQ(lua_type(L, lua_upvalueindex(255)), LUA_TNONE);
  // With three arguments, -1 becomes 3 and -3 becomes 1. The registry and upvalue pseudo-indices
  // come back unchanged.
  EXPECT_EQ(lua_absindex(L, -1), 3);
  EXPECT_EQ(lua_absindex(L, -3), 1);
  EXPECT_EQ(lua_absindex(L, LUA_REGISTRYINDEX), LUA_REGISTRYINDEX);
  EXPECT_EQ(lua_absindex(L, lua_upvalueindex(2)), lua_upvalueindex(2));
  EXPECT_EQ(lua_tointeger(L, -1), 3);
  // absent operands never compare equal, even to each other
  EXPECT_EQ(lua_rawequal(L, 4, 5), 0);
  // Comparing absent slots yields 0 for every operator, including an upvalue pseudo-index past the
  // count.
  EXPECT_EQ(lua_compare(L, 4, 5, LUA_OPEQ), 0);
  EXPECT_EQ(lua_compare(L, 1, lua_upvalueindex(9), LUA_OPLE), 0);
  EXPECT_EQ(lua_rawequal(L, 1, 1), 1);
  // writing an upvalue through its pseudo-index
  lua_pushinteger(L, 77);
  // lua_replace pops 77 into upvalue 1, so the top returns to 3. The test reads the new value back
  // from the kept closure after the call.
  lua_replace(L, lua_upvalueindex(1));
  EXPECT_EQ(lua_tointeger(L, lua_upvalueindex(1)), 77);
  EXPECT_EQ(lua_gettop(L), 3);
  return 0;
}

int probeLight(lua_State* L) {
  // a light native function owns no upvalues
  EXPECT_EQ(lua_type(L, lua_upvalueindex(1)), LUA_TNONE);
  EXPECT_EQ(lua_gettop(L), 0);
  EXPECT_EQ(lua_type(L, 1), LUA_TNONE);
  return 0;
}

TEST_F(ApiTest, IndexTranslationCoversArgumentsTopPseudoIndicesAndUpvalues) {
  lua_pushinteger(L, 10);
  lua_pushstring(L, "u");
  lua_pushcclosure(L, probeIndices, 2);
  // lua_pcall consumes the closure it calls, so this copy at index 1 is what lua_getupvalue
  // inspects afterwards.
  lua_pushvalue(L, -1);  // keep the closure to read its upvalue afterwards
  lua_pushinteger(L, 1);
  lua_pushinteger(L, 2);
  lua_pushinteger(L, 3);
  ASSERT_EQ(lua_pcall(L, 3, 0, 0), LUA_OK) << str(L, -1);
  // C closure upvalues are named "". The call pushes the value, and the pop of 2 removes that
  // value and the closure copy.
  ASSERT_STREQ(lua_getupvalue(L, -1, 1), "");
  EXPECT_EQ(lua_tointeger(L, -1), 77);
  lua_pop(L, 2);

  lua_pushcfunction(L, probeLight);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK);
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(ApiTest, TypeNamesFollowTheTypeCodes) {
  const char* expected[] = {"vazio", "nulo", "lógico", "dadoOpaco", "número", "colar",
                            "tabela", "função", "dadoOpaco", "corrotina"};
  // The loop starts at LUA_TNONE, which is -1, so t + 1 maps it to slot 0. Both userdata codes
  // print "dadoOpaco".
  for (int t = LUA_TNONE; t <= LUA_TTHREAD; t++) EXPECT_STREQ(lua_typename(L, t), expected[t + 1]) << t;
}

TEST_F(ApiTest, SettopRotateCopyAndXmove) {
  for (int i = 1; i <= 5; i++) lua_pushinteger(L, i);
  // Renders the whole stack as one string, with nil shown as "n".
  auto contents = [&] {
    std::string s;
    for (int i = 1; i <= lua_gettop(L); i++)
      s += lua_isnil(L, i) ? std::string("n") : std::to_string(lua_tointeger(L, i));
    return s;
  };
  // Rotating from index 2 by 1 moves the top element down to 2: 12345 becomes 15234. Later,
  // rotating from 1 by 2 turns 12345 into 45123.
  lua_rotate(L, 2, 1);
  EXPECT_EQ(contents(), "15234");
  lua_rotate(L, 2, -1);
  EXPECT_EQ(contents(), "12345");
  lua_rotate(L, 1, 2);
  EXPECT_EQ(contents(), "45123");
  lua_copy(L, 1, 5);
  EXPECT_EQ(contents(), "45124");
  // Raising the top pads the stack with nils. A negative new top counts from the current top: 7 +
  // (-3) + 1 = 5.
  lua_settop(L, 7);
  EXPECT_EQ(contents(), "45124nn");
  lua_settop(L, -3);
  EXPECT_EQ(contents(), "45124");
  lua_settop(L, 2);
  EXPECT_EQ(contents(), "45");

  // lua_newthread leaves the new thread on L. That is why L holds 4, 5 and the thread once 9 has
  // moved to L1.
  lua_State* L1 = lua_newthread(L);
  lua_pushinteger(L, 9);
  lua_xmove(L, L1, 1);
  EXPECT_EQ(lua_gettop(L1), 1);
  EXPECT_EQ(lua_tointeger(L1, 1), 9);
  EXPECT_EQ(lua_gettop(L), 3);  // 4, 5 and the thread
  // lua_pushthread returns 1 only for the main thread, and L1 gives 0. The registry's
  // LUA_RIDX_MAINTHREAD slot holds L.
  EXPECT_EQ(lua_pushthread(L), 1);
  EXPECT_EQ(lua_pushthread(L1), 0);
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
  EXPECT_EQ(lua_tothread(L, -1), L);
}

TEST_F(ApiTest, CheckstackRefusesImpossibleSizesWithoutRaising) {
  // An oversized request returns 0 rather than raising. The stack stays usable, as the 5000 pushes
  // that follow show.
  EXPECT_EQ(lua_checkstack(L, LUAI_MAXSTACK), 0);
  EXPECT_EQ(lua_checkstack(L, LUAI_MAXSTACK - 3), 0);
  ASSERT_EQ(lua_checkstack(L, 5000), 1);
  for (int i = 0; i < 5000; i++) lua_pushinteger(L, i);
  EXPECT_EQ(lua_gettop(L), 5000);
  EXPECT_EQ(lua_tointeger(L, -1), 4999);
  // After 5000 pushes, the remaining room can no longer take LUAI_MAXSTACK - 5000 more slots.
  EXPECT_EQ(lua_checkstack(L, LUAI_MAXSTACK - 5000), 0);
}

// ---- access and conversions ----------------------------------------------------------

TEST_F(ApiTest, ConversionsAndInPlaceNumberToString) {
  lua_pushinteger(L, 42);
  size_t len = 0;
  // Converting an integer rewrites its stack slot, so the next line sees a string.
  EXPECT_STREQ(lua_tolstring(L, -1, &len), "42");
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(lua_type(L, -1), LUA_TSTRING);  // converted in place
  lua_pushnumber(L, 3.0);
  // A float keeps its ".0" in text, which tells it apart from the integer 3.
  EXPECT_STREQ(lua_tostring(L, -1), "3.0");
  lua_pushstring(L, "0x10");
  int isnum = 0;
  // Hex text converts to the integer 16. "1.5" fails as an integer, giving 0 with isnum 0, but
  // succeeds as a number.
  EXPECT_EQ(lua_tointegerx(L, -1, &isnum), 16);
  EXPECT_EQ(isnum, 1);
  lua_pushstring(L, "1.5");
  EXPECT_EQ(lua_tointegerx(L, -1, &isnum), 0);
  EXPECT_EQ(isnum, 0);
  EXPECT_DOUBLE_EQ(lua_tonumberx(L, -1, &isnum), 1.5);
  EXPECT_EQ(isnum, 1);
  // On success the result is the text length plus one, 3 for "12", and the number is pushed. On
  // failure it returns 0 and pushes nothing.
  EXPECT_EQ(lua_stringtonumber(L, "12"), 3u);
  EXPECT_TRUE(lua_isinteger(L, -1));
  EXPECT_EQ(lua_stringtonumber(L, "12a"), 0u);
  lua_settop(L, 0);

  // Concatenating zero values pushes the empty string. Joining three values replaces them with
  // one, so the top is 2.
  lua_concat(L, 0);
  EXPECT_EQ(str(L, -1), "");
  lua_pushstring(L, "a");
  lua_pushinteger(L, 1);
  lua_pushstring(L, "b");
  lua_concat(L, 3);
  EXPECT_EQ(str(L, -1), "a1b");
  EXPECT_EQ(lua_gettop(L), 2);

  lua_pushinteger(L, 7);
  lua_pushinteger(L, 2);
  // lua_arith pops its operands and pushes the result: 7 // 2 = 3, then negation pops one and
  // gives -3. The compare then orders -3 against 5.
  lua_arith(L, LUA_OPIDIV);
  EXPECT_EQ(lua_tointeger(L, -1), 3);
  lua_arith(L, LUA_OPUNM);
  EXPECT_EQ(lua_tointeger(L, -1), -3);
  lua_pushinteger(L, 5);
  EXPECT_EQ(lua_compare(L, -2, -1, LUA_OPLT), 1);
  EXPECT_EQ(lua_compare(L, -1, -2, LUA_OPLE), 0);
}

// Joining formats numbers straight into the result, right to left, and picks
// short or long by the total length; each value converted on its own and the
// texts appended must give the same bytes, on both sides of the 40-byte line.
TEST_F(ApiTest, ConcatMatchesTheTextsOfItsPiecesAtEveryLength) {
  // A fixed seed makes every iteration reproducible from its reported number.
  std::mt19937_64 rng(77);
  const lua_Integer ints[] = {0, 7, -7, 99, 100, -100, 123456789, LUA_MININTEGER, LUA_MAXINTEGER};
  const double floats[] = {0.5, -0.0, 1e15, 2.0, -3.25, 1e300, 1.0 / 3};
  for (int iter = 0; iter < 3000; iter++) {
    // Each iteration joins between 2 and 6 values.
    int n = 2 + static_cast<int>(rng() % 5);
    std::string want;
    for (int k = 0; k < n; k++) {
      switch (rng() % 4) {
        case 0:
          lua_pushinteger(L, ints[rng() % (sizeof(ints) / sizeof(ints[0]))]);
          break;
        case 1:
          // Shifting a random 64-bit value by 0 to 63 bits spreads the magnitudes across every
          // digit count.
          lua_pushinteger(L, static_cast<lua_Integer>(rng()) >> (rng() % 64));
          break;
        case 2:
          lua_pushnumber(L, floats[rng() % (sizeof(floats) / sizeof(floats[0]))]);
          break;
        default: {
          // The string is 0 to 29 copies of one letter, so empty pieces occur too.
          std::string text(rng() % 30, static_cast<char>('a' + rng() % 26));
          lua_pushlstring(L, text.data(), text.size());
        }
      }
      // Only the copy is converted, so the original stays a number and lua_concat still has to
      // format it itself.
      lua_pushvalue(L, -1);
      want += lua_tostring(L, -1);  // converts the copy only
      lua_pop(L, 1);
    }
    lua_concat(L, n);
    size_t len = 0;
    const char* got = lua_tolstring(L, -1, &len);
    ASSERT_EQ(std::string(got, len), want) << "iteration " << iter;
    lua_pop(L, 1);
  }
}

TEST_F(ApiTest, UserdataKeepsSizeUserValueAndMetatable) {
  // The 24 here is the block size that lua_rawlen reports back. lua_getuservalue pushes nil for a
  // fresh userdata, and that nil is popped before the string is stored.
  void* p = lua_newuserdata(L, 24);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(lua_touserdata(L, -1), p);
  EXPECT_EQ(lua_topointer(L, -1), p);
  EXPECT_EQ(lua_rawlen(L, -1), 24u);
  EXPECT_EQ(lua_getuservalue(L, -1), LUA_TNIL);
  lua_pop(L, 1);
  lua_pushstring(L, "valor");
  lua_setuservalue(L, -2);
  EXPECT_EQ(lua_getuservalue(L, -1), LUA_TSTRING);
  EXPECT_EQ(str(L, -1), "valor");
  lua_pop(L, 1);
  EXPECT_EQ(lua_getmetatable(L, -1), 0);
  lua_newtable(L);
  lua_setmetatable(L, -2);
  EXPECT_EQ(lua_getmetatable(L, -1), 1);
  EXPECT_TRUE(lua_istable(L, -1));
  // A light userdata also satisfies lua_isuserdata, but its type code is LUA_TLIGHTUSERDATA.
  lua_pushlightuserdata(L, p);
  EXPECT_TRUE(lua_isuserdata(L, -1));
  EXPECT_EQ(lua_touserdata(L, -1), p);
  EXPECT_EQ(lua_type(L, -1), LUA_TLIGHTUSERDATA);
}

TEST_F(ApiTest, VersionIsOneSharedConstant) {
  EXPECT_EQ(lua_version(nullptr), lua_version(L));
  EXPECT_EQ(*lua_version(L), 503.0);
  // Thirteen is the length of the "$LuaVersion: " prefix.
  EXPECT_EQ(std::strncmp(lua_ident, "$LuaVersion: ", 13), 0);
  EXPECT_NE(std::strstr(lua_ident, "3.0.0"), nullptr);
  EXPECT_NE(std::strstr(lua_ident, "$$LuaAuthors: "), nullptr);
}

// ---- lists ------------------------------------------------------------------------------

TEST_F(ApiTest, CreatedListStartsEmptyAndGrowsByAppending) {
  // The 10 is only a size hint: the list still starts with length 0.
  lua_createlist(L, 10);
  EXPECT_EQ(lua_islist(L, -1), 1);
  EXPECT_EQ(lua_type(L, -1), LUA_TTABLE);
  EXPECT_EQ(lua_rawlen(L, -1), 0u);
  lua_pushstring(L, "a");
  lua_rawseti(L, -2, 1);
  lua_pushstring(L, "b");
  lua_rawseti(L, -2, 2);
  EXPECT_EQ(lua_rawlen(L, -1), 2u);
  // The read pushes nil, which is popped on the next line.
  EXPECT_EQ(lua_rawgeti(L, -1, 3), LUA_TNIL);  // reading past the end is allowed
  lua_pop(L, 1);
  // every appending path extends the length
  lua_pushstring(L, "c");
  // Index 3 is length + 1, so the store appends. The float key 4.0 counts as integer 4, and
  // lua_settable appends 5, giving length 5.
  lua_seti(L, -2, 3);
  lua_pushnumber(L, 4.0);  // float key with an integral value
  lua_pushstring(L, "d");
  lua_rawset(L, -3);
  lua_pushinteger(L, 5);
  lua_pushstring(L, "e");
  lua_settable(L, -3);
  EXPECT_EQ(lua_rawlen(L, -1), 5u);
  // storing nil keeps the element and the length
  lua_pushnil(L);
  // Storing nil keeps the slot and the length. lua_rawpresent pops its key, which is why -2 is the
  // list again for lua_gettable.
  lua_rawseti(L, -2, 2);
  EXPECT_EQ(lua_rawlen(L, -1), 5u);
  lua_pushinteger(L, 2);
  EXPECT_EQ(lua_rawpresent(L, -2), 1);
  lua_pushnumber(L, 3.0);
  EXPECT_EQ(lua_gettable(L, -2), LUA_TSTRING);
  EXPECT_EQ(str(L, -1), "c");
  lua_pop(L, 1);
  lua_pushnil(L);
  // Setting a nil metatable succeeds even on a list, which refuses real metatables.
  EXPECT_EQ(lua_setmetatable(L, -2), 1);  // clearing is always allowed
  EXPECT_EQ(lua_getmetatable(L, -1), 0);

  lua_pushinteger(L, 3);
  // A number, an index past the top and a plain table all report 0.
  EXPECT_EQ(lua_islist(L, -1), 0);
  EXPECT_EQ(lua_islist(L, 100), 0);
  lua_newtable(L);
  EXPECT_EQ(lua_islist(L, -1), 0);
}

TEST_F(ApiTest, ListKeyChecksRaiseTheirMessages) {
  struct Case {
    const char* what;
    lua_CFunction op;
    const char* message;
  };
  const char* const HOLE = "atribuição criaria buraco na lista";
  const char* const INDEX = "índice de lista deve ser inteiro positivo";
  // Each case builds its own two-element list inside protect. Keys 0, negatives, pointers,
  // strings, 1.5 and booleans give the index message. Keys past length + 1, including 2^32, give
  // the hole message.
  const Case cases[] = {
      {"rawseti 4", [](lua_State* L) { pushlist2(L); lua_pushinteger(L, 1); lua_rawseti(L, -2, 4); return 0; }, HOLE},
      {"rawseti 0", [](lua_State* L) { pushlist2(L); lua_pushinteger(L, 1); lua_rawseti(L, -2, 0); return 0; }, INDEX},
      {"rawgeti 0", [](lua_State* L) { pushlist2(L); lua_rawgeti(L, -1, 0); return 0; }, INDEX},
      {"rawgeti -1", [](lua_State* L) { pushlist2(L); lua_rawgeti(L, -1, -1); return 0; }, INDEX},
      {"seti 4", [](lua_State* L) { pushlist2(L); lua_pushinteger(L, 1); lua_seti(L, -2, 4); return 0; }, HOLE},
      {"geti 0", [](lua_State* L) { pushlist2(L); lua_geti(L, -1, 0); return 0; }, INDEX},
      {"rawgetp", [](lua_State* L) { pushlist2(L); lua_rawgetp(L, -1, L); return 0; }, INDEX},
      {"rawsetp", [](lua_State* L) { pushlist2(L); lua_pushinteger(L, 1); lua_rawsetp(L, -2, L); return 0; }, INDEX},
      {"getfield", [](lua_State* L) { pushlist2(L); lua_getfield(L, -1, "x"); return 0; }, INDEX},
      {"setfield", [](lua_State* L) { pushlist2(L); lua_pushinteger(L, 1); lua_setfield(L, -2, "x"); return 0; }, INDEX},
      {"gettable 1.5", [](lua_State* L) { pushlist2(L); lua_pushnumber(L, 1.5); lua_gettable(L, -2); return 0; }, INDEX},
      {"rawget string", [](lua_State* L) { pushlist2(L); lua_pushstring(L, "a"); lua_rawget(L, -2); return 0; }, INDEX},
      {"settable true", [](lua_State* L) { pushlist2(L); lua_pushboolean(L, 1); lua_pushinteger(L, 1); lua_settable(L, -3); return 0; }, INDEX},
      {"rawset 2^32", [](lua_State* L) { pushlist2(L); lua_pushinteger(L, 4294967296LL); lua_pushinteger(L, 1); lua_rawset(L, -3); return 0; }, HOLE},
      {"rawpresent true", [](lua_State* L) { pushlist2(L); lua_pushboolean(L, 1); lua_rawpresent(L, -2); return 0; }, INDEX},
      {"rawdelete 0", [](lua_State* L) { pushlist2(L); lua_pushinteger(L, 0); lua_rawdelete(L, -2); return 0; }, INDEX},
      {"setmetatable", [](lua_State* L) { pushlist2(L); lua_newtable(L); lua_setmetatable(L, -2); return 0; },
       "listas do candidato não aceitam metatabelas"},
  };
  // The stack ends empty because each protected call discards everything its function pushed.
  for (const Case& c : cases) EXPECT_EQ(protect(L, c.op), c.message) << c.what;
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(ApiTest, DeletingFromAListShiftsTheTail) {
  lua_createlist(L, 3);
  for (int i = 1; i <= 3; i++) {
    lua_pushinteger(L, 10 * i);
    lua_rawseti(L, -2, i);
  }
  // lua_rawdelete pops the key and returns 1. 20 and 30 shift down to indices 1 and 2.
  lua_pushinteger(L, 1);
  EXPECT_EQ(lua_rawdelete(L, -2), 1);
  EXPECT_EQ(lua_rawlen(L, -1), 2u);
  lua_rawgeti(L, -1, 1);
  lua_rawgeti(L, -2, 2);
  EXPECT_EQ(lua_tointeger(L, -2), 20);
  EXPECT_EQ(lua_tointeger(L, -1), 30);
  lua_pop(L, 2);
  lua_pushinteger(L, 3);
  EXPECT_EQ(lua_rawpresent(L, -2), 0);  // the old last slot is gone
  lua_pushinteger(L, 5);
  // Deleting an absent index returns 0 and leaves the length at 2. The final top of 1 shows that
  // every call popped its key.
  EXPECT_EQ(lua_rawdelete(L, -2), 0);
  EXPECT_EQ(lua_rawlen(L, -1), 2u);
  EXPECT_EQ(lua_gettop(L), 1);
}

TEST_F(ApiTest, PresentNilIsVisitedUntilDeleted) {
  // In a plain table, storing nil through lua_setfield keeps "x" present with a nil value.
  lua_newtable(L);
  lua_pushnil(L);
  lua_setfield(L, -2, "x");
  lua_pushstring(L, "x");
  EXPECT_EQ(lua_rawpresent(L, -2), 1);
  EXPECT_EQ(lua_getfield(L, -1, "x"), LUA_TNIL);
  lua_pop(L, 1);

  // lua_next visits every present key, including ones that hold nil. That is why each value must
  // be nil.
  auto keys = [&] {
    std::vector<std::string> ks;
    lua_pushnil(L);
    while (lua_next(L, -2)) {
      EXPECT_EQ(lua_type(L, -1), LUA_TNIL);
      ks.push_back(str(L, -2));
      lua_pop(L, 1);
    }
    return ks;
  };
  EXPECT_EQ(keys(), std::vector<std::string>{"x"});
  lua_pushstring(L, "x");
  // Once deleted, the key is absent and the traversal is empty. A second delete returns 0.
  EXPECT_EQ(lua_rawdelete(L, -2), 1);
  lua_pushstring(L, "x");
  EXPECT_EQ(lua_rawpresent(L, -2), 0);
  EXPECT_TRUE(keys().empty());
  lua_pushstring(L, "x");
  EXPECT_EQ(lua_rawdelete(L, -2), 0);

  // every set function keeps a stored nil present
  lua_pushnil(L);
  lua_rawseti(L, -2, 7);
  lua_pushnil(L);
  lua_rawsetp(L, -2, L);
  lua_pushnil(L);
  lua_setglobal(L, "g");
  // The global table is pushed only to check "g", then popped, so -2 is again the original table
  // for keys 7 and the pointer.
  lua_pushglobaltable(L);
  lua_pushstring(L, "g");
  EXPECT_EQ(lua_rawpresent(L, -2), 1);
  lua_pop(L, 1);
  lua_pushinteger(L, 7);
  EXPECT_EQ(lua_rawpresent(L, -2), 1);
  lua_pushlightuserdata(L, L);
  EXPECT_EQ(lua_rawpresent(L, -2), 1);
  EXPECT_EQ(lua_rawgetp(L, -1, L), LUA_TNIL);
}

TEST_F(ApiTest, AbsenceCacheIsClearedByTheStoresThatMayAddAnEventName) {
  lua_newtable(L);
  // lua_topointer gives the Table's address, which lets the test read and reset its flags field
  // directly.
  Table* t = static_cast<Table*>(const_cast<void*>(lua_topointer(L, -1)));
  const lu_byte full = t->flags;
  ASSERT_NE(full, 0);
  struct Step {
    const char* what;
    void (*op)(lua_State*);
    bool clears;
  };
  // The steps share one table, so order matters. "over present nil" needs the nil stored by the
  // step before it, and "over a value" needs the 1 stored after that. Only the integer-key
  // lua_rawseti and the store over an existing non-nil value leave the flags intact.
  const Step steps[] = {
      {"rawseti", [](lua_State* L) { lua_pushinteger(L, 1); lua_rawseti(L, -2, 1); }, false},
      {"rawset", [](lua_State* L) { lua_pushinteger(L, 1); lua_pushinteger(L, 2); lua_rawset(L, -3); }, true},
      {"rawsetp", [](lua_State* L) { lua_pushinteger(L, 1); lua_rawsetp(L, -2, L); }, true},
      {"rawdelete absent", [](lua_State* L) { lua_pushstring(L, "nada"); lua_rawdelete(L, -2); }, true},
      {"setfield new key", [](lua_State* L) { lua_pushnil(L); lua_setfield(L, -2, "x"); }, true},
      {"setfield over present nil", [](lua_State* L) { lua_pushinteger(L, 1); lua_setfield(L, -2, "x"); }, true},
      {"setfield over a value", [](lua_State* L) { lua_pushinteger(L, 2); lua_setfield(L, -2, "x"); }, false},
  };
  for (const Step& s : steps) {
    // The flags are reset to a fresh table's value before each step, so each step is judged on its
    // own.
    t->flags = full;
    s.op(L);
    EXPECT_EQ(t->flags == 0, s.clears) << s.what;
  }
}

// ---- loading, dumping, upvalues ---------------------------------------------------------

struct Source {
  const char* text;
  bool done;
};

// The first call hands out the whole text with its length. Every later call returns nullptr, which
// ends the chunk.
const char* oneShot(lua_State*, void* ud, size_t* size) {
  Source* s = static_cast<Source*>(ud);
  if (s->done) return nullptr;
  s->done = true;
  *size = std::strlen(s->text);
  return s->text;
}

// Appends each piece the dump writes. Returning 0 tells lua_dump to continue.
int toVector(lua_State*, const void* p, size_t sz, void* ud) {
  auto* v = static_cast<std::vector<char>*>(ud);
  v->insert(v->end(), static_cast<const char*>(p), static_cast<const char*>(p) + sz);
  return 0;
}

TEST_F(ApiTest, LoadNamesAnonymousChunksAndSetsTheEnvironment) {
  Source src{"x = = 1", false};
  // With no chunk name, syntax errors are reported as [string "?"]:<line>:.
  ASSERT_EQ(lua_load(L, oneShot, &src, nullptr, nullptr), LUA_ERRSYNTAX);
  EXPECT_EQ(str(L, -1).rfind("[string \"?\"]:1:", 0), 0u) << str(L, -1);
  lua_pop(L, 1);

  run(L, "retorne _AMBIENTE", 1);
  lua_pushglobaltable(L);
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
  lua_pop(L, 2);

  DiagnosticRecord d;
  // Filling the record with 0x77 bytes shows that a successful load really writes zeros into each
  // checked field.
  std::memset(&d, 0x77, sizeof d);
  Source ok{"retorne 1", false};
  ASSERT_EQ(lua_loaddiagnostic(L, oneShot, &ok, "=t", nullptr, &d), LUA_OK);
  EXPECT_EQ(d.start, 0u);
  EXPECT_EQ(d.end, 0u);
  EXPECT_EQ(d.has_position, 0);
  lua_pop(L, 1);

  Source bad{"local a = (1", false};
  // The unclosed parenthesis yields a record with a position whose start does not exceed its end.
  ASSERT_EQ(lua_loaddiagnostic(L, oneShot, &bad, "=t", "t", &d), LUA_ERRSYNTAX);
  EXPECT_EQ(d.has_position, 1);
  EXPECT_LE(d.start, d.end);
}

TEST_F(ApiTest, DumpWritesOnlyCompiledFunctionsAndRoundTrips) {
  std::vector<char> bytes;
  lua_pushcfunction(L, probeLight);
  // A C function has no compiled form, so lua_dump returns 1 and writes nothing.
  EXPECT_EQ(lua_dump(L, toVector, &bytes, 0), 1);
  EXPECT_TRUE(bytes.empty());
  lua_pop(L, 1);

  const char* code = "local a = 6 retorne a + 1";
  ASSERT_EQ(luaL_loadstring(L, code), LUA_OK);
  EXPECT_STREQ(lua_getupvalue(L, -1, 1), "_AMBIENTE");
  lua_pop(L, 1);
  // A strip value of 1 drops debug names. Success returns 0, and the output starts with the 4-byte
  // LUA_SIGNATURE.
  ASSERT_EQ(lua_dump(L, toVector, &bytes, 1), 0);
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ(std::memcmp(bytes.data(), LUA_SIGNATURE, 4), 0);
  lua_pop(L, 1);
  ASSERT_EQ(luaL_loadbufferx(L, bytes.data(), bytes.size(), "=d", "b"), LUA_OK) << str(L, -1);
  // After the stripped reload, the environment upvalue has lost its name. The chunk still runs and
  // returns 6 + 1.
  EXPECT_STREQ(lua_getupvalue(L, -1, 1), "(*no name)");  // stripped
  lua_pop(L, 1);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << str(L, -1);
  EXPECT_EQ(lua_tointeger(L, -1), 7);
}

TEST_F(ApiTest, UpvalueAccessIdentityAndJoining) {
  run(L,
      "local a, b = 1, 2\n"
      "retorne função() retorne a fim, função() retorne b fim",
      2);
  EXPECT_STREQ(lua_getupvalue(L, 1, 1), "a");
  EXPECT_EQ(lua_tointeger(L, -1), 1);
  lua_pop(L, 1);
  // An index past the upvalue count returns nullptr and pushes nothing.
  EXPECT_EQ(lua_getupvalue(L, 1, 2), nullptr);
  EXPECT_NE(lua_upvalueid(L, 1, 1), lua_upvalueid(L, 2, 1));
  // Closure 1's first upvalue now refers to closure 2's cell, so the ids match and closure 1
  // returns b's value, 2.
  lua_upvaluejoin(L, 1, 1, 2, 1);
  EXPECT_EQ(lua_upvalueid(L, 1, 1), lua_upvalueid(L, 2, 1));
  lua_pushvalue(L, 1);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
  EXPECT_EQ(lua_tointeger(L, -1), 2);
  lua_pop(L, 1);
  lua_pushinteger(L, 5);
  // Writing 5 through closure 2 is visible through closure 1 because both use the same cell.
  EXPECT_STREQ(lua_setupvalue(L, 2, 1), "b");
  lua_pushvalue(L, 1);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
  EXPECT_EQ(lua_tointeger(L, -1), 5);  // shared cell
  lua_settop(L, 0);

  lua_pushinteger(L, 3);
  lua_pushcclosure(L, probeLight, 1);
  // A C closure's upvalue has an id, an empty name, and can be written. Asking for index 2 of its
  // single upvalue returns nullptr.
  EXPECT_STREQ(lua_getupvalue(L, -1, 1), "");
  lua_pop(L, 1);
  EXPECT_NE(lua_upvalueid(L, -1, 1), nullptr);
  lua_pushinteger(L, 4);
  EXPECT_STREQ(lua_setupvalue(L, -2, 1), "");
  EXPECT_EQ(lua_getupvalue(L, -1, 2), nullptr);
  lua_getupvalue(L, -1, 1);
  EXPECT_EQ(lua_tointeger(L, -1), 4);
}

TEST_F(ApiTest, ErrorAndProtectedCallWithHandler) {
  EXPECT_EQ(protect(L, [](lua_State* L) -> int {
              lua_pushstring(L, "falha própria");
              return lua_error(L);
            }),
            "falha própria");
  // The handler sits at index 1 and receives the raised value. Its return becomes the error value,
  // while the status stays LUA_ERRRUN.
  lua_pushcfunction(L, [](lua_State* L) -> int {
    lua_pushfstring(L, "tratado: %s", lua_tostring(L, 1));
    return 1;
  });
  lua_pushcfunction(L, [](lua_State* L) -> int {
    lua_pushstring(L, "x");
    return lua_error(L);
  });
  EXPECT_EQ(lua_pcall(L, 0, 0, 1), LUA_ERRRUN);
  EXPECT_EQ(str(L, -1), "tratado: x");
}

// ---- collector ----------------------------------------------------------------------------

TEST_F(ApiTest, GarbageCollectorOptions) {
  EXPECT_EQ(lua_gc(L, LUA_GCISRUNNING, 0), 1);
  EXPECT_EQ(lua_gc(L, LUA_GCSTOP, 0), 0);
  EXPECT_EQ(lua_gc(L, LUA_GCISRUNNING, 0), 0);
  EXPECT_EQ(lua_gc(L, LUA_GCRESTART, 0), 0);
  EXPECT_EQ(lua_gc(L, LUA_GCISRUNNING, 0), 1);
  // SETPAUSE and SETSTEPMUL return the previous value. The requested step multiplier of 10 was
  // stored as 40, as the next call reports.
  EXPECT_EQ(lua_gc(L, LUA_GCSETPAUSE, 150), 200);
  EXPECT_EQ(lua_gc(L, LUA_GCSETPAUSE, 200), 150);
  EXPECT_EQ(lua_gc(L, LUA_GCSETSTEPMUL, 10), 200);
  EXPECT_EQ(lua_gc(L, LUA_GCSETSTEPMUL, 200), 40);  // never below 40
  // Option codes outside the known set return -1.
  EXPECT_EQ(lua_gc(L, 8, 0), -1);
  EXPECT_EQ(lua_gc(L, 42, 0), -1);
  EXPECT_LT(lua_gc(L, LUA_GCCOUNTB, 0), 1024);

  // The stack is grown before the baseline is taken, so stack growth does not count as table
  // memory.
  ASSERT_EQ(lua_checkstack(L, 2000), 1);  // before measuring: the stack stays grown
  lua_gc(L, LUA_GCCOLLECT, 0);
  int before = lua_gc(L, LUA_GCCOUNT, 0);
  for (int i = 0; i < 2000; i++) lua_createtable(L, 8, 0);
  EXPECT_GT(lua_gc(L, LUA_GCCOUNT, 0), before);
  lua_settop(L, 0);
  lua_gc(L, LUA_GCCOLLECT, 0);
  // With the 2000 tables unreachable after lua_settop(L, 0), a full collection brings the count
  // back within 1 KiB of the baseline.
  EXPECT_LE(lua_gc(L, LUA_GCCOUNT, 0), before + 1);

  // small steps eventually finish a cycle, even with the collector stopped
  lua_gc(L, LUA_GCSTOP, 0);
  bool ended = false;
  // LUA_GCSTEP returns 1 when a cycle finishes. The loop is capped at 100000 steps, and the
  // collector remains stopped afterwards.
  for (int i = 0; i < 100000 && !ended; i++) ended = lua_gc(L, LUA_GCSTEP, 0) == 1;
  EXPECT_TRUE(ended);
  EXPECT_EQ(lua_gc(L, LUA_GCISRUNNING, 0), 0);
}

}  // namespace
