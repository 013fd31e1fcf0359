// Metamethod names, type names, lookup and the binary/order helpers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <type_traits>

#include "core/do.h"
#include "core/gc.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/table.h"
#include "core/tm.h"

#include "tests/unit/support.h"

namespace {

using qltest::errorOf;

// Metamethods used below: results depend only on the arguments.
int mm_add(lua_State* L) {  // (a, b) -> 42
  // Ignores its arguments, pushes 42 at the free slot L->top and returns one result.
  setivalue(L->top, 42);
  L->top++;
  return 1;
}
// Assumes the first argument is a table and returns its field "v". Any nil-tagged result, whether
// an absent field or a present nil, is rewritten as a plain nil before it is left on the stack.
int mm_truth_of_first(lua_State* L) {  // (a, b) -> a's table field "v"
  Value* a = L->ci->func + 1;
  Value k;
  setsvalue(L, &k, luaS_new(L, "v"));
  const Value* v = luaH_get(hvalue(a), &k);
  setobj2s(L, L->top, v);
  if (ttisnil(L->top)) setnilvalue(L->top);
  L->top++;
  return 1;
}

// Tests build objects that nothing anchors, on a bare state with no incremental collection steps.
class TmTest : public qltest::RawStateTest {
 protected:
  void SetUp() override {
    RawStateTest::SetUp();
    // Tests write results and metamethod calls directly at L->top, so ten free slots are reserved
    // first.
    luaD_checkstack(L, 10);
  }

  Value tablevalue(Table* t) {
    Value v;
    sethvalue(L, &v, t);
    return v;
  }
  // Interns the key and stores the value with luaH_set. Adding a new key through this path resets
  // the metatable's absence cache.
  void setfield(Table* t, const char* k, const Value& v) {
    Value key;
    setsvalue(L, &key, luaS_new(L, k));
    setobj2t(L, luaH_set(L, t, &key), &v);
  }
  // The function is stored as a light C function, which is what ttislcf later checks for.
  void setfunc(Table* t, const char* k, lua_CFunction f) {
    Value v;
    setfvalue(&v, f);
    setfield(t, k, v);
  }
};

// There are LUA_TOTALTAGS entries, starting with the one for LUA_TNONE; ttypename maps LUA_TNONE
// to "vazio", the first entry.
TEST(TypeNames, ElevenEntries) {
  const char* expected[] = {"vazio",  "nulo",   "lógico",    "dadoOpaco", "número", "colar",
                            "tabela", "função", "dadoOpaco", "corrotina", "proto"};
  for (int i = 0; i < LUA_TOTALTAGS; i++) EXPECT_STREQ(luaT_typenames_[i], expected[i]) << i;
  EXPECT_STREQ(ttypename(LUA_TNONE), "vazio");
  EXPECT_STREQ(ttypename(LUA_TTHREAD), "corrotina");
}

// The names follow the order of TMS and are interned short strings, so luaS_new with the same text
// returns the stored pointer.
TEST_F(TmTest, EventNamesInOrderAndFixed) {
  const char* expected[TM_N] = {
      "__índice",   "__novoÍndice",      "__finalize",         "__modo",
      "__tamanho",  "__igual",           "__some",             "__subtraia",
      "__multiplique", "__resto",        "__potência",         "__divida",
      "__divisãoInteira", "__eTico",     "__ouTico",           "__ouExclusivoTico",
      "__desloqueEsquerda", "__desloqueDireita", "__negativo", "__nãoTico",
      "__menorQue", "__menorOuIgual",    "__concatene",        "__chame",
  };
  for (int i = 0; i < TM_N; i++) {
    StringObject* s = G(L)->tmname[i];
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->tt, LUA_TSHRSTR);
    EXPECT_STREQ(getstr(s), expected[i]) << i;
    EXPECT_EQ(luaS_new(L, expected[i]), s);  // interned: lookups compare pointers
  }
  // Fixed names survive full collections.
  luaC_fullgc(L, 0);
  EXPECT_STREQ(getstr(G(L)->tmname[TM_CALL]), "__chame");
  for (Collectable* o = G(L)->allgc; o != nullptr; o = o->next)
    EXPECT_NE(o, obj2gco(G(L)->tmname[TM_INDEX]));
}

// __nome replaces the type name only when it is a string; the number 5 is ignored. A list table
// still reports "tabela", and a present nil reports "nulo".
TEST_F(TmTest, ObjectTypeNames) {
  Table* t = luaH_new(L);
  Value tv = tablevalue(t);
  EXPECT_STREQ(luaT_objtypename(L, &tv), "tabela");
  Table* mt = luaH_new(L);
  t->metatable = mt;
  Value five;
  setivalue(&five, 5);
  setfield(mt, "__nome", five);  // not a string: ignored
  EXPECT_STREQ(luaT_objtypename(L, &tv), "tabela");
  Value name;
  setsvalue(L, &name, luaS_new(L, "Ponto"));
  setfield(mt, "__nome", name);
  EXPECT_STREQ(luaT_objtypename(L, &tv), "Ponto");
  Table* lst = luaH_new(L);
  lst->islist = 1;
  Value lv = tablevalue(lst);
  EXPECT_STREQ(luaT_objtypename(L, &lv), "tabela");
  Value pn, b, n;
  setpresentnil(&pn);
  setbvalue(&b, 0);
  setfltvalue(&n, 1.5);
  EXPECT_STREQ(luaT_objtypename(L, &pn), "nulo");
  EXPECT_STREQ(luaT_objtypename(L, &b), "lógico");
  EXPECT_STREQ(luaT_objtypename(L, &n), "número");
}

// A number has no metatable of its own, so its lookups go through G(L)->mt[LUA_TNUMBER]. The slot
// is reset to nullptr afterwards so later lookups in this state are not affected.
TEST_F(TmTest, ByObjectUsesOwnOrPerTypeMetatable) {
  Value num;
  setivalue(&num, 1);
  EXPECT_TRUE(ttisabsent(luaT_gettmbyobj(L, &num, TM_ADD)));
  Table* nmt = luaH_new(L);
  setfunc(nmt, "__some", mm_add);
  G(L)->mt[LUA_TNUMBER] = nmt;
  EXPECT_TRUE(ttislcf(luaT_gettmbyobj(L, &num, TM_ADD)));
  EXPECT_TRUE(ttisabsent(luaT_gettmbyobj(L, &num, TM_SUB)));
  G(L)->mt[LUA_TNUMBER] = nullptr;
  // A table without a metatable does not use any per-type table.
  G(L)->mt[LUA_TTABLE] = nmt;
  Value tv = tablevalue(luaH_new(L));
  EXPECT_TRUE(ttisabsent(luaT_gettmbyobj(L, &tv, TM_ADD)));
  G(L)->mt[LUA_TTABLE] = nullptr;
}

// __some sits only on the table's metatable, yet luaT_trybinTM finds it whichever side the table
// is on.
TEST_F(TmTest, BinaryMetamethodFromEitherOperand) {
  Table* mt = luaH_new(L);
  setfunc(mt, "__some", mm_add);
  Table* t = luaH_new(L);
  t->metatable = mt;
  Value tv = tablevalue(t), one;
  setivalue(&one, 1);
  for (int swap = 0; swap < 2; swap++) {
    // The result slot is taken at L->top, and top goes back to it after each round.
    StkId res = L->top++;
    setnilvalue(res);
    if (swap)
      luaT_trybinTM(L, &one, &tv, res, TM_ADD);
    else
      luaT_trybinTM(L, &tv, &one, res, TM_ADD);
    ASSERT_TRUE(ttisinteger(res));
    EXPECT_EQ(ivalue(res), 42);
    L->top = res;
  }
  // luaT_callbinTM returns 0 when neither operand offers the event, here __subtraia.
  EXPECT_EQ(luaT_callbinTM(L, &tv, &one, L->top, TM_SUB), 0);
}

// With no metamethod, the error depends on the event and the operands. The bitwise events have
// their own message, a string in a bitwise operation is named "colar", and a float without an
// integer value fails on the conversion to integer.
TEST_F(TmTest, BinaryFallbackErrors) {
  Value tv = tablevalue(luaH_new(L)), one, half, s;
  setivalue(&one, 1);
  setfltvalue(&half, 1.5);
  setsvalue(L, &s, luaS_new(L, "a"));
  struct Case {
    const Value* a;
    const Value* b;
    TMS e;
    const char* msg;
  } cases[] = {
      {&tv, &one, TM_ADD, "não é possível realizar uma operação aritmética em um valor tabela"},
      {&one, &tv, TM_MUL, "não é possível realizar uma operação aritmética em um valor tabela"},
      {&tv, &one, TM_BAND, "não é possível realizar uma operação bit a bit em um valor tabela"},
      {&s, &one, TM_BOR, "não é possível realizar uma operação bit a bit em um valor colar"},
      {&half, &one, TM_SHL, "número não tem representação inteiro"},
      {&tv, &s, TM_CONCAT, "não é possível concatenar um valor tabela"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(L, [&](lua_State* L) { luaT_trybinTM(L, c.a, c.b, L->top, c.e); }), c.msg);
  }
}

// With no metamethod on either side the result is -1. Once the second operand has one, the result
// is the truth of whatever the metamethod returns.
TEST_F(TmTest, OrderMetamethod) {
  Value tv = tablevalue(luaH_new(L)), other = tablevalue(luaH_new(L));
  EXPECT_EQ(luaT_callorderTM(L, &tv, &other, TM_LT), -1);
  Table* mt = luaH_new(L);
  setfunc(mt, "__menorQue", mm_truth_of_first);
  hvalue(&other)->metatable = mt;  // found through the second operand
  struct Case {
    int kind;  // 0 absent field, 1 false, 2 true, 3 present nil, 4 number
    int expected;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 0}, {4, 1}};
  for (const Case& c : cases) {
    Value v;
    switch (c.kind) {
      case 0: setnilvalue(&v); break;
      case 1: setbvalue(&v, 0); break;
      case 2: setbvalue(&v, 1); break;
      case 3: setpresentnil(&v); break;
      default: setivalue(&v, 0); break;
    }
    Table* first = hvalue(&tv);
    Value key;
    setsvalue(L, &key, luaS_new(L, "v"));
    // Deleting "v" makes the field absent; on the first pass the field does not exist yet, so the
    // delete just returns 0.
    if (c.kind == 0)
      luaH_delete(L, first, &key);
    else
      setfield(first, "v", v);
    EXPECT_EQ(luaT_callorderTM(L, &tv, &other, TM_LT), c.expected) << c.kind;
  }
}

}  // namespace
