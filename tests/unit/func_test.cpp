// Prototypes, closures and upvalue cells.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/do.h"
#include "core/func.h"
#include "core/mem.h"
#include "core/state.h"
#include "core/strings.h"

#include "tests/unit/support.h"

namespace {


using FuncTest = qltest::RawStateTest;

// Cells are requested for b, a, then c; a repeated request must return the same cell, and the list
// order must follow stack level, not creation order.
TEST_F(FuncTest, FindUpvalReusesCellsAndKeepsListSorted) {
  // Reserves room because the three slots are pushed by moving L->top directly.
  luaD_checkstack(L, 3);
  StkId a = L->top;
  for (int i = 0; i < 3; i++) setivalue(L->top++, 100 + i);
  StkId b = a + 1, c = a + 2;
  ASSERT_EQ(L->twups, L);  // not yet among the threads with open upvalues
  UpValue* ub = luaF_findupval(L, b);
  UpValue* ua = luaF_findupval(L, a);
  UpValue* uc = luaF_findupval(L, c);
  EXPECT_EQ(luaF_findupval(L, b), ub);
  EXPECT_EQ(luaF_findupval(L, a), ua);
  // Decreasing stack level from the head.
  ASSERT_EQ(L->openupval, uc);
  // c is the highest slot, so the list runs uc, ub, ua.
  EXPECT_EQ(uc->u.open.next, ub);
  EXPECT_EQ(ub->u.open.next, ua);
  EXPECT_EQ(ua->u.open.next, nullptr);
  for (UpValue* u : {ua, ub, uc}) {
    EXPECT_TRUE(upisopen(u));
    EXPECT_EQ(u->refcount, 0u);
    EXPECT_EQ(u->u.open.touched, 1);
  }
  EXPECT_EQ(ub->v, b);
  // The first open upvalue links this thread at the head of the global list, so L->twups now
  // points to the former head instead of to L.
  EXPECT_EQ(G(L)->twups, L);
  EXPECT_NE(L->twups, L);

  // Closing from b: c and b leave the list; the referenced cell keeps the value.
  uc->refcount = 1;
  // Hand-set references keep uc and ua alive after closing, while ub, with a count of zero, is
  // freed.
  ua->refcount = 1;
  luaF_close(L, b);  // ub (no references) is freed
  EXPECT_EQ(L->openupval, ua);
  EXPECT_FALSE(upisopen(uc));
  // Overwriting the old slot shows that uc now holds its own copy, 102.
  setivalue(c, -1);  // the slot no longer matters
  EXPECT_EQ(ivalue(uc->v), 102);
  luaF_close(L, a);
  EXPECT_EQ(L->openupval, nullptr);
  EXPECT_EQ(ivalue(ua->v), 100);
  // Closing does not free referenced cells, so the test frees them and then drops the three slots
  // by resetting top.
  luaM_free(L, ua);
  luaM_free(L, uc);
  L->top = a;
}

TEST_F(FuncTest, NewClosuresAndInitUpvals) {
  LClosure* cl = luaF_newLclosure(L, 3);
  EXPECT_EQ(cl->nupvalues, 3);
  EXPECT_EQ(cl->p, nullptr);
  for (int i = 0; i < 3; i++) EXPECT_EQ(cl->upvals[i], nullptr);
  // Each slot gets its own closed cell holding an absent value with one reference.
  luaF_initupvals(L, cl);
  for (int i = 0; i < 3; i++) {
    UpValue* u = cl->upvals[i];
    ASSERT_NE(u, nullptr);
    EXPECT_FALSE(upisopen(u));
    EXPECT_EQ(u->refcount, 1u);
    EXPECT_TRUE(ttisabsent(u->v));
  }
  EXPECT_NE(cl->upvals[0], cl->upvals[1]);
  cl->p = luaF_newproto(L);  // a closure must own a prototype when collected
  CClosure* cc = luaF_newCclosure(L, 2);
  EXPECT_EQ(cc->nupvalues, 2);
  EXPECT_EQ(cc->tt, LUA_TCCL);
  EXPECT_EQ(cl->tt, LUA_TLCL);
}

TEST_F(FuncTest, NewProtoIsEmpty) {
  Prototype* p = luaF_newproto(L);
  EXPECT_EQ(p->tt, LUA_TPROTO);
  EXPECT_EQ(p->numparams + p->is_vararg + p->maxstacksize, 0);
  EXPECT_EQ(p->sizek + p->sizecode + p->sizep + p->sizelineinfo + p->sizelocvars + p->sizeupvalues, 0);
  EXPECT_EQ(p->linedefined + p->lastlinedefined, 0);
  EXPECT_TRUE(p->k == nullptr && p->code == nullptr && p->p == nullptr && p->lineinfo == nullptr &&
              p->locvars == nullptr && p->upvalues == nullptr && p->cache == nullptr &&
              p->source == nullptr);
}

TEST_F(FuncTest, LocalNames) {
  Prototype* p = luaF_newproto(L);
  EXPECT_EQ(luaF_getlocalname(p, 1, 0), nullptr);  // stripped: no records
  p->locvars = luaM_newvector<LocalVarInfo>(L, 3);
  p->sizelocvars = 3;
  // x active in [0,10), y in [2,5), z in [6,10)
  p->locvars[0] = {luaS_new(L, "x"), 0, 10};
  p->locvars[1] = {luaS_new(L, "y"), 2, 5};
  p->locvars[2] = {luaS_new(L, "z"), 6, 10};
  struct Case {
    int n, pc;
    const char* name;
  } cases[] = {
      {1, 0, "x"},  {2, 0, nullptr}, {2, 2, "y"},   {2, 4, "y"},  {2, 5, nullptr},
      {2, 6, "z"},  {3, 6, nullptr}, {1, 9, "x"},   {1, 10, nullptr}, {1, -1, nullptr},
  };
  // The n-th variable active at pc is counted from 1. Ranges are half-open, so y ends at pc 5 and
  // x at pc 10. At pc 6 only x and z are active, so n=2 finds z and n=3 finds nothing.
  for (const Case& c : cases) {
    const char* got = luaF_getlocalname(p, c.n, c.pc);
    if (c.name == nullptr)
      EXPECT_EQ(got, nullptr) << c.n << "@" << c.pc;
    else
      EXPECT_STREQ(got, c.name) << c.n << "@" << c.pc;
  }
}

}  // namespace
