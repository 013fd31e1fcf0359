// Interning, long strings, the interning table's growth, the API cache and userdata.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/do.h"
#include "core/gc.h"
#include "core/state.h"
#include "core/strings.h"

#include "tests/unit/support.h"

namespace {

using qltest::plainalloc;
using qltest::protect;

class Strings : public qltest::RawStateTest {
 protected:
  void SetUp() override {
    qltest::RawStateTest::SetUp();
    g = G(L);
  }
  StringObject* str(const std::string& s) { return luaS_newlstr(L, s.data(), s.size()); }
  GlobalState* g = nullptr;
};

TEST_F(Strings, ShortStringsAreInternedUpTo40Bytes) {
  std::string s40(40, 'q'), s41(41, 'q');
  std::string other40 = s40, other41 = s41;  // distinct buffers
  StringObject* a = str(s40);
  StringObject* b = str(other40);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->tt, LUA_TSHRSTR);
  EXPECT_EQ(a->shrlen, 40);
  StringObject* c = str(s41);
  StringObject* d = str(other41);
  EXPECT_NE(c, d);
  EXPECT_EQ(c->tt, LUA_TLNGSTR);
  EXPECT_EQ(c->u.lnglen, 41u);
  EXPECT_TRUE(luaS_eqlngstr(c, d));
  EXPECT_TRUE(luaS_eqlngstr(c, c));
  other41[40] = 'r';
  EXPECT_FALSE(luaS_eqlngstr(c, str(other41)));
  EXPECT_FALSE(luaS_eqlngstr(c, str(s41 + "q")));
}

TEST_F(Strings, BytesAreStoredWholeAndTerminated) {
  const std::string texts[] = {std::string("a\0b", 3), std::string(""), std::string(100, '\0') + "z",
                               "\xff\xfe inválido \xc3"};
  for (const auto& t : texts) {
    StringObject* s = str(t);
    ASSERT_EQ(tsslen(s), t.size());
    EXPECT_EQ(std::string(getstr(s), tsslen(s)), t);
    EXPECT_EQ(getstr(s)[t.size()], '\0');
    EXPECT_EQ(s->extra, 0);
  }
}

TEST_F(Strings, TableDoublesOnlyWhenANewStringMeetsAFullTable) {
  int n = 0;
  std::vector<StringObject*> made;
  while (g->strt.nuse < g->strt.size) made.push_back(str("k" + std::to_string(n++)));
  int size = g->strt.size;
  ASSERT_EQ(g->strt.nuse, size);
  // Looking up existing strings never resizes.
  for (int i = 0; i < n; i++) EXPECT_EQ(str("k" + std::to_string(i)), made[static_cast<size_t>(i)]);
  EXPECT_EQ(g->strt.size, size);
  StringObject* fresh = str("uma novidade");
  EXPECT_EQ(g->strt.size, 2 * size);
  EXPECT_EQ(g->strt.nuse, size + 1);
  // Every string is still found after the rehash.
  for (int i = 0; i < n; i++) EXPECT_EQ(str("k" + std::to_string(i)), made[static_cast<size_t>(i)]);
  EXPECT_EQ(str("uma novidade"), fresh);
}

TEST_F(Strings, ResizeKeepsEveryStringInBothDirections) {
  std::vector<StringObject*> made;
  for (int i = 0; i < 300; i++) made.push_back(str("s" + std::to_string(i)));
  int nuse = g->strt.nuse;
  for (int size : {1024, 32, 4, 256}) {
    luaS_resize(L, size);
    ASSERT_EQ(g->strt.size, size);
    ASSERT_EQ(g->strt.nuse, nuse);
    int chained = 0;
    for (int b = 0; b < size; b++)
      for (StringObject* p = luaS_chain(g->strt.hash[b]); p; p = p->u.hnext) {
        EXPECT_EQ(p->hash & static_cast<unsigned>(size - 1), static_cast<unsigned>(b));
        chained++;
      }
    EXPECT_EQ(chained, nuse);
    for (int i = 0; i < 300; i++) EXPECT_EQ(str("s" + std::to_string(i)), made[static_cast<size_t>(i)]);
  }
}

// Every bucket's filter must hold the bit of every string in its chain, or a
// lookup would miss an interned string and intern a duplicate.
void expectfiltersholdtheirchains(GlobalState* g) {
  for (int b = 0; b < g->strt.size; b++)
    for (StringObject* p = luaS_chain(g->strt.hash[b]); p; p = p->u.hnext)
      ASSERT_NE(g->strt.hash[b] & luaS_filterbit(p->hash), 0u) << "bucket " << b;
}

TEST_F(Strings, ChainFiltersSurviveRemovalResizeAndCollection) {
  g->gcrunning = 1;
  ASSERT_EQ(lua_checkstack(L, 3000), 1);
  std::vector<StringObject*> kept;
  for (int i = 0; i < 6000; i++) {
    StringObject* s = str("f" + std::to_string(i));
    if (i % 2 == 0) {  // anchored on the stack; the odd ones are garbage
      setsvalue2s(L, L->top, s);
      L->top++;
      kept.push_back(s);
    }
  }
  expectfiltersholdtheirchains(g);
  lua_gc(L, LUA_GCCOLLECT, 0);  // removes the odd ones and may halve the table
  expectfiltersholdtheirchains(g);
  for (int i = 0; i < 6000; i += 2) ASSERT_EQ(str("f" + std::to_string(i)), kept[static_cast<size_t>(i / 2)]);
  // Strings made again after their removal are new objects, found from then on.
  for (int i = 1; i < 6000; i += 2) {
    StringObject* s = str("f" + std::to_string(i));
    ASSERT_EQ(str("f" + std::to_string(i)), s);
  }
  expectfiltersholdtheirchains(g);
  lua_settop(L, 0);
}

TEST_F(Strings, ApiCacheComparesContents) {
  char buf1[] = "dois buffers";
  char buf2[] = "dois buffers";
  StringObject* a = luaS_new(L, buf1);
  EXPECT_EQ(luaS_new(L, buf2), a);
  EXPECT_EQ(luaS_new(L, buf1), a);
  std::strcpy(buf1, "outro texto");  // same address, new contents
  StringObject* b = luaS_new(L, buf1);
  EXPECT_EQ(std::string(getstr(b)), "outro texto");
  std::string longtext(100, 'L');
  StringObject* c = luaS_new(L, longtext.c_str());
  EXPECT_EQ(c->tt, LUA_TLNGSTR);
  EXPECT_EQ(luaS_new(L, longtext.c_str()), c);  // a cache hit returns the very same long string
}

TEST_F(Strings, ClearingTheCacheDropsUnmarkedStrings) {
  EXPECT_EQ(std::string(getstr(g->memerrmsg)), "memória insuficiente");
  static const char text[] = "ainda branca";
  StringObject* s = luaS_new(L, text);
  ASSERT_TRUE(iswhite(s));
  luaS_clearcache(g);  // outside a collection nothing is marked: white entries reset
  int found = 0;
  for (int i = 0; i < STRCACHE_N; i++)
    for (int j = 0; j < STRCACHE_M; j++) {
      EXPECT_NE(g->strcache[i][j], s);
      EXPECT_FALSE(iswhite(g->strcache[i][j]));  // fixed names may stay
      if (g->strcache[i][j] == g->memerrmsg) found++;
    }
  EXPECT_GT(found, 0);
  EXPECT_EQ(luaS_new(L, text), s);  // still interned: the cache just refills
}

TEST_F(Strings, LongStringHashIsComputedOnce) {
  StringObject* s = str(std::string(64, 'h'));
  EXPECT_EQ(s->extra, 0);
  EXPECT_EQ(s->hash, g->seed);
  unsigned int h = luaS_hashlongstr(s);
  EXPECT_EQ(s->extra, 1);
  EXPECT_EQ(h, luaS_hash(getstr(s), 64, g->seed));
  s->hash = 12345;  // a later call must not recompute
  EXPECT_EQ(luaS_hashlongstr(s), 12345u);
}

TEST(StringHash, SamplesLongInputs) {
  std::string a(64, 'x'), b = a;
  b[0] = 'y';  // step 3 for 64 bytes: byte 0 is never sampled
  EXPECT_EQ(luaS_hash(a.data(), 64, 7), luaS_hash(b.data(), 64, 7));
  b = a;
  b[63] = 'y';
  EXPECT_NE(luaS_hash(a.data(), 64, 7), luaS_hash(b.data(), 64, 7));
  std::string c(31, 'x'), d = c;
  d[0] = 'y';  // up to 31 bytes every byte counts
  EXPECT_NE(luaS_hash(c.data(), 31, 7), luaS_hash(d.data(), 31, 7));
  EXPECT_EQ(luaS_hash("", 0, 99), 99u);
  EXPECT_NE(luaS_hash("ab", 2, 1), luaS_hash("ab", 2, 2));
}

TEST_F(Strings, DeadStringFoundByLookupIsRevived) {
  StringObject* s = str("quase morta");
  s->marked = static_cast<lu_byte>((s->marked & ~WHITEBITS) | otherwhite(g));
  ASSERT_TRUE(isdead(g, s));
  EXPECT_EQ(str("quase morta"), s);
  EXPECT_FALSE(isdead(g, s));
  EXPECT_EQ(s->marked & WHITEBITS, luaC_white(g));
}

TEST_F(Strings, UserdataAndOversizedRequests) {
  Userdata* u = luaS_newudata(L, 24);
  EXPECT_EQ(u->tt, LUA_TUSERDATA);
  EXPECT_EQ(u->len, 24u);
  EXPECT_EQ(u->metatable, nullptr);
  Value uv;
  getuservalue(L, u, &uv);
  EXPECT_TRUE(ttisnil(&uv));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(getudatamem(u)) % alignof(max_align_t), 0u);
  std::memset(getudatamem(u), 0xab, 24);  // the raw block is usable
  for (auto make : {+[](lua_State* L1) { luaS_newudata(L1, MAX_SIZE); },
                    +[](lua_State* L1) { luaS_newlstr(L1, "x", MAX_SIZE - 8); }}) {
    ptrdiff_t old = savestack(L, L->top);  // the stack may move
    ASSERT_EQ(protect(L, make), LUA_ERRRUN);
    EXPECT_STREQ(svalue(L->top - 1), "erro de alocação de memória: bloco grande demais");
    L->top = restorestack(L, old);
  }
}

}  // namespace
