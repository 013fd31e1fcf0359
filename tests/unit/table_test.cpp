// Tables and lists: present nil, deletion, iteration, borders, list rules,
// key normalisation and the metamethod-absence cache.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>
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

// Inherits a state whose collector takes no incremental steps, so the tables and strings built
// here survive without being anchored on the stack or in the registry.
class TableTest : public qltest::RawStateTest {
 protected:

  // Interns the text with luaS_new; the returned Value is a copy that nothing anchors.
  Value str(const char* s) {
    Value v;
    setsvalue(L, &v, luaS_new(L, s));
    return v;
  }
  static Value num(lua_Integer i) {
    Value v;
    setivalue(&v, i);
    return v;
  }
  static Value flt(lua_Number n) {
    Value v;
    setfltvalue(&v, n);
    return v;
  }
  static Value nil() {
    Value v;
    setnilvalue(&v);
    return v;
  }
  // luaH_set returns the slot for k, creating one if needed, and the value is copied into it.
  // Passing nil() therefore leaves a present nil, not a removal. This goes around list checks and
  // the metamethod-absence cache.
  void set(Table* t, Value k, Value v) { setobj2t(L, luaH_set(L, t, &k), &v); }
  // The result points either into the table or at an entry that ttisabsent recognises; it is never
  // null.
  const Value* get(Table* t, Value k) { return luaH_get(t, &k); }
  // Builds a list with the given integer elements through the checked path.
  Table* makelist(std::initializer_list<lua_Integer> elems, bool arraybacked) {
    // islist is set before any element is stored so that luaH_checklist applies the list rules to
    // every append.
    Table* t = luaH_new(L);
    t->islist = 1;
    // arraybacked decides whether the elements go into the array part or the hash part, so list
    // behaviour can be tested on both storage paths.
    if (arraybacked)
      luaH_resize(L, t, static_cast<unsigned int>(elems.size()), 0);
    else
      luaH_resize(L, t, 0, static_cast<unsigned int>(elems.size()));
    // Each element goes through the same three steps: check the key as a write, store it, then let
    // luaH_listupdate extend listlen. Skipping the update would leave the length at 0 and make the
    // next append at k+1 a hole.
    lua_Integer k = 1;
    for (lua_Integer e : elems) {
      Value key = num(k++), v = num(e);
      Value tv;
      sethvalue(L, &tv, t);
      luaH_checklist(L, &tv, &key, 1);
      set(t, key, v);
      luaH_listupdate(t, &key);
    }
    return t;
  }
  // Collects all (key, value-tag) pairs by iteration; keys as strings.
  std::multiset<std::string> keys(Table* t) {
    // Iteration uses two stack slots, the key at k and the value at k+1. Starting from a nil key
    // makes luaH_next return the first entry, and each call replaces k with the next key.
    std::multiset<std::string> out;
    StkId k = L->top;
    setnilvalue(k);
    L->top += 2;
    while (luaH_next(L, t, k)) {
      // Integer keys are recorded as "#n" so they are not mistaken for string keys; any other key
      // type is recorded as "?".
      if (ttisstring(k))
        out.insert(svalue(k));
      else if (ttisinteger(k))
        out.insert("#" + std::to_string(ivalue(k)));
      else
        out.insert("?");
    }
    // Both reserved slots are released so the caller's stack top is unchanged.
    L->top -= 2;
    return out;
  }
};

TEST_F(TableTest, NewTableHasAllAbsenceBitsAndNoParts) {
  Table* t = luaH_new(L);
  // 0xFF means every absence bit is set, so fasttm reports these events as missing without looking
  // them up.
  EXPECT_EQ(t->flags, 0xFF);
  EXPECT_EQ(t->islist, 0);
  EXPECT_EQ(t->listlen, 0u);
  EXPECT_EQ(t->sizearray, 0u);
  EXPECT_TRUE(isdummy(t));
  EXPECT_EQ(t->metatable, nullptr);
  EXPECT_EQ(luaH_getn(t), 0u);
  EXPECT_TRUE(ttisabsent(get(t, str("x"))));
}

// A key stored with nil stays in the table as a present nil instead of being removed.
TEST_F(TableTest, PresentNilSurvivesRehashAndIsIterated) {
  Table* t = luaH_new(L);
  set(t, str("x"), nil());
  const Value* x = get(t, str("x"));
  ASSERT_TRUE(ttispresentnil(x));
  // Many insertions force several rehashes of both parts.
  for (int i = 1; i <= 300; i++) {
    set(t, num(i), num(i * 10));
    set(t, str(("k" + std::to_string(i)).c_str()), num(i));
  }
  // 300 integer keys, 300 "k" strings and "x" make 601 keys, so iteration counts x exactly once.
  EXPECT_TRUE(ttispresentnil(get(t, str("x"))));
  EXPECT_EQ(keys(t).count("x"), 1u);
  EXPECT_EQ(keys(t).size(), 601u);
  // The iteration hands the value out as a stack nil.
  StkId k = L->top;
  setnilvalue(k);
  L->top += 2;
  bool seen = false;
  while (luaH_next(L, t, k))
    if (ttisstring(k) && std::string(svalue(k)) == "x") {
      seen = true;
      EXPECT_TRUE(ttisabsent(k + 1));
    }
  L->top -= 2;
  EXPECT_TRUE(seen);
}

// Slot 2 holds a present nil, which counts as present: 1, 2 and 3 are all present, so the border
// is 3.
TEST_F(TableTest, ArrayPresentNilCountsForBorderAndSurvivesResize) {
  Table* t = luaH_new(L);
  Value n = nil();
  Value one = num(1), three = num(3);
  luaH_setint(L, t, 1, &one);
  luaH_setint(L, t, 2, &n);
  luaH_setint(L, t, 3, &three);
  EXPECT_EQ(luaH_getn(t), 3u);
  EXPECT_TRUE(ttispresentnil(luaH_getint(t, 2)));
  // Shrinking the array part moves the slots into the hash part, present nil included.
  luaH_resize(L, t, 0, 4);
  EXPECT_EQ(t->sizearray, 0u);
  EXPECT_TRUE(ttispresentnil(luaH_getint(t, 2)));
  EXPECT_EQ(luaH_getn(t), 3u);
}

TEST_F(TableTest, DeletedKeyIsAbsentAndNotIterated) {
  Table* t = luaH_new(L);
  set(t, str("x"), nil());
  set(t, str("y"), num(2));
  set(t, num(1), num(1));
  Value x = str("x"), one = num(1);
  // luaH_delete returns 1 only when it removed an existing entry, including one holding a present
  // nil; otherwise it returns 0.
  EXPECT_EQ(luaH_delete(L, t, &x), 1);
  EXPECT_EQ(luaH_delete(L, t, &x), 0);  // already gone
  EXPECT_EQ(luaH_delete(L, t, &one), 1);
  Value missing = str("nada");
  EXPECT_EQ(luaH_delete(L, t, &missing), 0);
  Value nk = nil();
  // A nil key is simply not found: the result is 0 and no error is raised.
  EXPECT_EQ(luaH_delete(L, t, &nk), 0);
  EXPECT_TRUE(ttisabsent(get(t, str("x"))));
  EXPECT_TRUE(ttisabsent(get(t, num(1))));
  EXPECT_EQ(keys(t), (std::multiset<std::string>{"y"}));
  // A deleted key can be stored again.
  set(t, str("x"), num(5));
  EXPECT_EQ(ivalue(get(t, str("x"))), 5);
}

// 64 string keys and 16 integer keys make 80 in total.
TEST_F(TableTest, DeleteDuringIterationVisitsEveryKeyOnce) {
  Table* t = luaH_new(L);
  for (int i = 0; i < 64; i++) set(t, str(("c" + std::to_string(i)).c_str()), num(i));
  for (int i = 1; i <= 16; i++) set(t, num(i), num(i));
  std::multiset<std::string> visited;
  StkId k = L->top;
  setnilvalue(k);
  L->top += 2;
  while (luaH_next(L, t, k)) {
    visited.insert(ttisstring(k) ? std::string(svalue(k)) : "#" + std::to_string(ivalue(k)));
    // Removes the key the iterator is standing on. luaH_next must still find the successor of a
    // key deleted this way.
    EXPECT_EQ(luaH_delete(L, t, k), 1);
  }
  L->top -= 2;
  EXPECT_EQ(visited.size(), 80u);
  // The set has as many entries as the multiset, so no key was visited twice.
  EXPECT_EQ(std::set<std::string>(visited.begin(), visited.end()).size(), 80u);
  EXPECT_TRUE(keys(t).empty());
  EXPECT_EQ(luaH_getn(t), 0u);
}

// A key that is not in the table is an error in luaH_next, both in a table that holds other keys
// and in an empty one. errorOf runs the call protected and gives back the message.
TEST_F(TableTest, NextRejectsUnknownKey) {
  Table* t = luaH_new(L);
  set(t, str("a"), num(1));
  EXPECT_EQ(errorOf(L, [&](lua_State* L) {
              StkId k = L->top;
              setsvalue(L, k, luaS_new(L, "b"));
              L->top += 2;
              luaH_next(L, t, k);
            }),
            "chave inválida para 'próximo'");
  Table* empty = luaH_new(L);
  EXPECT_EQ(errorOf(L, [&](lua_State* L) {
              StkId k = L->top;
              setivalue(k, 7);
              L->top += 2;
              luaH_next(L, empty, k);
            }),
            "chave inválida para 'próximo'");
}

// Each table is sized in advance so that the insertions never rehash, which the sizearray check
// confirms. The expected border then depends only on which parts the keys fall into.
TEST_F(TableTest, BorderRules) {
  struct Case {
    const char* name;
    unsigned int asize, hsize;  // initial parts
    std::initializer_list<lua_Integer> present;
    lua_Unsigned expected;
  };
  // "array hole" expects 8 because the last array slot is present and 9 is absent. "array then
  // hash" continues past array size 2 into hash keys 3 and 4. Without key 1 the border is 0.
  const Case cases[] = {
      {"empty", 0, 0, {}, 0},
      {"full array", 4, 0, {1, 2, 3, 4}, 4},
      {"array with absent tail", 8, 0, {1, 2, 3}, 3},
      {"array hole: some border", 8, 0, {1, 2, 4, 5, 6, 7, 8}, 8},
      {"only hash", 0, 8, {1, 2, 3, 4, 5}, 5},
      {"array then hash", 2, 8, {1, 2, 3, 4}, 4},
      {"hash without 1", 0, 8, {2, 3}, 0},
  };
  for (const Case& c : cases) {
    Table* t = luaH_new(L);
    luaH_resize(L, t, c.asize, c.hsize);
    for (lua_Integer k : c.present) {
      Value v = num(k);
      luaH_setint(L, t, k, &v);
    }
    EXPECT_EQ(t->sizearray, c.asize) << c.name;  // no rehash happened
    EXPECT_EQ(luaH_getn(t), c.expected) << c.name;
  }
  // Array with a single absent slot in the middle and a present last slot:
  // the last slot makes the array "full", the border continues in the hash part.
  Table* t = luaH_new(L);
  luaH_resize(L, t, 4, 0);
  Value v = num(1);
  for (int k : {1, 3, 4}) luaH_setint(L, t, k, &v);
  EXPECT_EQ(luaH_getn(t), 4u);
}

// The table gets 64 hash slots and no array part, so all 63 power-of-two keys from 1 up to 2^62 go
// into the hash part.
TEST_F(TableTest, BorderFallsBackToLinearScanNearIntegerLimit) {
  Table* t = luaH_new(L);
  luaH_resize(L, t, 0, 64);
  Value v = num(1);
  for (int e = 0; e <= 62; e++) luaH_setint(L, t, static_cast<lua_Integer>(1) << e, &v);
  ASSERT_EQ(t->sizearray, 0u);
  // Doubling reaches 2^62 while every probe is present: the scan from 1 finds
  // the first absent key 3.
  EXPECT_EQ(luaH_getn(t), 2u);
}

// Storing under 1.0 gives the same slot as integer key 1, because a float with an integer value is
// converted to an integer key.
TEST_F(TableTest, IntegerValuedFloatsAreIntegerKeys) {
  Table* t = luaH_new(L);
  set(t, flt(1.0), str("um"));
  EXPECT_EQ(get(t, num(1)), get(t, flt(1.0)));
  EXPECT_STREQ(svalue(luaH_getint(t, 1)), "um");
  // 2^53 is exactly representable as a double, so the float key and the integer key are the same
  // entry and the later integer store replaces "grande".
  const lua_Integer two53 = static_cast<lua_Integer>(1) << 53;
  set(t, flt(std::ldexp(1.0, 53)), str("grande"));
  EXPECT_STREQ(svalue(luaH_getint(t, two53)), "grande");
  set(t, num(two53), str("outro"));
  EXPECT_STREQ(svalue(get(t, flt(std::ldexp(1.0, 53)))), "outro");
  set(t, flt(1.5), str("meio"));
  EXPECT_STREQ(svalue(get(t, flt(1.5))), "meio");
  // Keys come back normalised: 1 and 2^53 as integers, 1.5 as a float.
  EXPECT_EQ(keys(t), (std::multiset<std::string>{"#1", "#9007199254740992", "?"}));
}

// A NaN key is refused when a slot is requested. luaH_newkey refuses both kinds of nil with the
// same message. Reads with these keys return absent without an error, and the failed stores leave
// the table empty.
TEST_F(TableTest, NilAndNaNKeys) {
  Table* t = luaH_new(L);
  Value nan = flt(std::nan(""));
  EXPECT_EQ(errorOf(L, [&](lua_State* L) { luaH_set(L, t, &nan); }), "o índice da tabela é NaN");
  Value absent = nil();
  EXPECT_EQ(errorOf(L, [&](lua_State* L) { luaH_newkey(L, t, &absent); }), "o índice da tabela é nulo");
  Value present;
  setpresentnil(&present);
  EXPECT_EQ(errorOf(L, [&](lua_State* L) { luaH_newkey(L, t, &present); }), "o índice da tabela é nulo");
  EXPECT_TRUE(ttisabsent(luaH_get(t, &nan)));
  EXPECT_TRUE(ttisabsent(luaH_get(t, &absent)));
  EXPECT_TRUE(keys(t).empty());
}

// Covers every kind of key: a table, a boolean, a light userdata (the address of a static so it
// stays stable), 500 integers from -1000 in steps of 7919, 500 floats with a fraction, and a
// 100-character string.
TEST_F(TableTest, ManyKeysOfEveryKindStayFindable) {
  Table* t = luaH_new(L);
  Table* other = luaH_new(L);
  Value tv, tru, lud;
  sethvalue(L, &tv, other);
  setbvalue(&tru, 1);
  static int anchor;
  setpvalue(&lud, &anchor);
  set(t, tv, num(-1));
  set(t, tru, num(-2));
  set(t, lud, num(-3));
  for (int i = 0; i < 500; i++) {
    set(t, num(i * 7919 - 1000), num(i));
    set(t, flt(i + 0.25), num(i));
  }
  std::string lng(100, 'z');
  Value ls;
  setsvalue(L, &ls, luaS_newlstr(L, lng.data(), lng.size()));
  set(t, ls, num(-4));
  for (int i = 0; i < 500; i++) {
    ASSERT_EQ(ivalue(get(t, num(i * 7919 - 1000))), i);
    ASSERT_EQ(ivalue(get(t, flt(i + 0.25))), i);
  }
  EXPECT_EQ(ivalue(get(t, tv)), -1);
  EXPECT_EQ(ivalue(get(t, tru)), -2);
  EXPECT_EQ(ivalue(get(t, lud)), -3);
  // Lookup by string content must work whether or not the key object is the same one, through both
  // luaH_get and luaH_getstr.
  Value ls2;  // a distinct long string with the same content
  setsvalue(L, &ls2, luaS_newlstr(L, lng.data(), lng.size()));
  EXPECT_EQ(ivalue(get(t, ls2)), -4);
  EXPECT_EQ(ivalue(luaH_getstr(t, tsvalue(&ls2))), -4);
}

// A hash size of 2^31 fails as a memory error; errorOf reports it as a status because it carries
// no runtime message.
TEST_F(TableTest, ResizeOverflowIsMemoryErrorAndRollsBackArray) {
  Table* t = luaH_new(L);
  Value v = num(9);
  luaH_setint(L, t, 1, &v);
  set(t, str("k"), num(8));
  unsigned int oldasize = t->sizearray;
  TableNode* oldnode = t->node;
  EXPECT_EQ(errorOf(L, [&](lua_State* L) { luaH_resize(L, t, 64, 1u << 31); }),
            "status " + std::to_string(LUA_ERRMEM));
  // After the failure the array size and the node pointer are unchanged, and both stored values
  // can still be read.
  EXPECT_EQ(t->sizearray, oldasize);
  EXPECT_EQ(t->node, oldnode);
  EXPECT_EQ(ivalue(luaH_getint(t, 1)), 9);
  EXPECT_EQ(ivalue(get(t, str("k"))), 8);
}

// With listlen 3, a write may replace an element or append at 4; 5 and 6 would leave a hole. Reads
// past the end, such as 10, are allowed. Zero, negative, fractional, non-number and NaN keys are
// refused in both modes, while 2.0 and 4.0 count as integers.
TEST_F(TableTest, ListKeyChecks) {
  Table* t = makelist({10, 20, 30}, true);
  Value tv;
  sethvalue(L, &tv, t);
  ASSERT_EQ(t->listlen, 3u);
  const std::string pos = "índice de lista deve ser inteiro positivo";
  const std::string hole = "atribuição criaria buraco na lista";
  struct Case {
    Value key;
    int forwrite;
    std::string error;
  };
  Value boolkey;
  setbvalue(&boolkey, 1);
  const Case cases[] = {
      {num(4), 1, ""},      {num(3), 1, ""},          {num(1), 0, ""},         {num(10), 0, ""},
      {flt(2.0), 0, ""},    {flt(4.0), 1, ""},        {num(6), 1, hole},       {num(5), 1, hole},
      {num(0), 0, pos},     {num(0), 1, pos},         {num(-1), 0, pos},       {num(-1), 1, pos},
      {flt(1.5), 0, pos},   {flt(1.5), 1, pos},       {str("a"), 0, pos},      {str("a"), 1, pos},
      {boolkey, 0, pos},    {nil(), 0, pos},          {flt(std::nan("")), 1, pos},
  };
  for (const Case& c : cases) {
    Value key = c.key;
    EXPECT_EQ(errorOf(L, [&](lua_State* L) { luaH_checklist(L, &tv, &key, c.forwrite); }), c.error)
        << "case " << (&c - cases);
  }
  // The length is 32-bit: a write at 2^32 is refused even right after the end.
  t->listlen = 0xFFFFFFFFu;
  Value last = num(0xFFFFFFFFll), over = num(0x100000000ll);
  EXPECT_EQ(errorOf(L, [&](lua_State* L) { luaH_checklist(L, &tv, &last, 1); }), "");
  EXPECT_EQ(errorOf(L, [&](lua_State* L) { luaH_checklist(L, &tv, &over, 1); }), hole);
  t->listlen = 3;
  // Plain tables are never checked.
  Table* plain = luaH_new(L);
  Value pv, s = str("a");
  sethvalue(L, &pv, plain);
  EXPECT_EQ(errorOf(L, [&](lua_State* L) { luaH_checklist(L, &pv, &s, 1); }), "");
}

// An empty list starts with length 0; each listupdate that follows an append at length+1 raises
// the length by one.
TEST_F(TableTest, ListAppendAndNilElement) {
  Table* t = makelist({}, true);
  EXPECT_EQ(luaH_getn(t), 0u);
  Value k1 = num(1), k2 = flt(2.0), k3 = num(3);
  set(t, k1, num(1));
  luaH_listupdate(t, &k1);
  set(t, k2, num(2));
  luaH_listupdate(t, &k2);  // a float key extends the length too
  set(t, k3, num(3));
  luaH_listupdate(t, &k3);
  EXPECT_EQ(luaH_getn(t), 3u);
  set(t, num(2), nil());  // overwriting with nil keeps the element
  // Storing nil leaves a present nil, and the update after it does not shorten the list.
  luaH_listupdate(t, &k2);
  EXPECT_EQ(luaH_getn(t), 3u);
  EXPECT_TRUE(ttispresentnil(luaH_getint(t, 2)));
}

// Runs the same deletions on an array-backed list and on a hash-backed one.
TEST_F(TableTest, ListDeleteShiftsDown) {
  for (bool arraybacked : {true, false}) {
    Table* t = makelist({10, 20, 30, 40}, arraybacked);
    ASSERT_EQ(t->sizearray, arraybacked ? 4u : 0u);
    Value k2 = num(2), k9 = num(9), k0 = num(0), kf = flt(3.0);
    // Deleting element 2 of 4 moves 30 and 40 down to 2 and 3, leaves slot 4 absent and reduces
    // the length to 3.
    EXPECT_EQ(luaH_delete(L, t, &k2), 1);
    EXPECT_EQ(luaH_getn(t), 3u);
    EXPECT_EQ(ivalue(luaH_getint(t, 1)), 10);
    EXPECT_EQ(ivalue(luaH_getint(t, 2)), 30);
    EXPECT_EQ(ivalue(luaH_getint(t, 3)), 40);
    EXPECT_TRUE(ttisabsent(luaH_getint(t, 4)));
    // Key 9 lies past the end and 0 is not a list index, so both return 0 and change nothing.
    EXPECT_EQ(luaH_delete(L, t, &k9), 0);
    EXPECT_EQ(luaH_delete(L, t, &k0), 0);
    // 3.0 is converted to key 3, the last element at this point.
    EXPECT_EQ(luaH_delete(L, t, &kf), 1);  // last element: nothing to shift
    EXPECT_EQ(luaH_getn(t), 2u);
    EXPECT_TRUE(ttisabsent(luaH_getint(t, 3)));
    EXPECT_EQ(keys(t), (std::multiset<std::string>{"#1", "#2"}));
  }
}

// A metatable whose __índice is a present nil.
TEST_F(TableTest, PresentNilInMetatableCountsAsAbsent) {
  Table* mt = luaH_new(L);
  StringObject* idx = G(L)->tmname[TM_INDEX];
  Value k;
  setsvalue(L, &k, idx);
  set(mt, k, nil());
  // Clearing the flags forces fasttm to do a real lookup. The present nil counts as a miss, and
  // the miss sets the TM_INDEX bit again.
  mt->flags = 0;
  EXPECT_EQ(fasttm(L, mt, TM_INDEX), nullptr);
  EXPECT_EQ(mt->flags & (1u << TM_INDEX), 1u << TM_INDEX);
  // Found through the per-object lookup as absent too.
  Table* t = luaH_new(L);
  t->metatable = mt;
  Value tv;
  sethvalue(L, &tv, t);
  EXPECT_TRUE(ttisabsent(luaT_gettmbyobj(L, &tv, TM_INDEX)));
  // Overwriting the present nil must drop the cache (the store path's job);
  // the next lookup sees the new field.
  Value f = num(123);
  // luaH_set returns the slot that already holds the present nil. No new key is created, so the
  // cache is not invalidated automatically and the test clears it before storing.
  Value* slot = luaH_set(L, mt, &k);
  ASSERT_TRUE(ttispresentnil(slot));
  invalidateTMcache(mt);
  setobj2t(L, slot, &f);
  const Value* tm = fasttm(L, mt, TM_INDEX);
  ASSERT_NE(tm, nullptr);
  EXPECT_EQ(ivalue(tm), 123);
}

// Adding a new key (through luaH_newkey) and deleting a key both reset every absence bit to 0.
// After each reset, a lookup that misses sets the bit for that event only.
TEST_F(TableTest, NewKeyAndDeleteInvalidateCache) {
  Table* mt = luaH_new(L);
  EXPECT_EQ(fasttm(L, mt, TM_LEN), nullptr);  // all bits set: not even looked up
  Value k;
  setsvalue(L, &k, G(L)->tmname[TM_LEN]);
  set(mt, k, num(7));
  EXPECT_EQ(mt->flags, 0);
  ASSERT_NE(fasttm(L, mt, TM_LEN), nullptr);
  EXPECT_EQ(fasttm(L, mt, TM_EQ), nullptr);
  EXPECT_NE(mt->flags & (1u << TM_EQ), 0u);
  EXPECT_EQ(luaH_delete(L, mt, &k), 1);
  EXPECT_EQ(mt->flags, 0);
  EXPECT_EQ(fasttm(L, mt, TM_LEN), nullptr);
  EXPECT_NE(mt->flags & (1u << TM_LEN), 0u);
}

}  // namespace
