// Instance and thread lifecycle, the allocation layer and the input stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/do.h"
#include "core/gc.h"
#include "core/mem.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/table.h"
#include "core/zio.h"

namespace {

// Counts every byte in and out, and can be told to refuse allocations.
struct Counting {
  // Bytes handed out, counting the new size of every successful request; allocated minus freed is
  // the number of bytes currently held.
  size_t allocated = 0;
  size_t freed = 0;
  // Number of live blocks: it goes up only when a block is made from null and down only when a
  // non-null block is freed.
  long live = 0;
  int calls = 0;
  int failnext = 0;     // refuse this many growing requests
  bool failall = false;
  // The osize of the very first call, or -1 before any call.
  int firstkind = -1;
  // Serves as the instance's allocator: nsize 0 frees, anything else goes to realloc. Each step
  // updates the counters so that a test can check, after lua_close, that allocated equals freed
  // and that live is back to 0.
  static void* alloc(void* ud, void* p, size_t osize, size_t nsize) {
    auto* c = static_cast<Counting*>(ud);
    c->calls++;
    // When p is null, osize carries the kind of object being made rather than a size, so this
    // records what the first allocation was for.
    if (c->firstkind < 0) c->firstkind = static_cast<int>(osize);
    if (nsize == 0) {
      if (p != nullptr) {
        c->freed += osize;
        c->live--;
      }
      std::free(p);
      return nullptr;
    }
    // For a fresh block osize is not a size, so the old size counts as 0.
    size_t old = p ? osize : 0;
    // Only growing requests consume failnext; shrinks always go through. Example: with failnext 2,
    // two growing requests fail and the third succeeds. failall refuses every request that is not
    // a free.
    if (c->failall || (nsize > old && c->failnext > 0)) {
      if (!c->failall) c->failnext--;
      return nullptr;
    }
    void* r = std::realloc(p, nsize);
    if (r == nullptr) return nullptr;
    c->allocated += nsize;
    // A resize counts as freeing the old size and allocating the new one. Example: a 16 to 32 byte
    // resize adds 32 to allocated and 16 to freed, a net 16 more held.
    c->freed += old;
    if (p == nullptr) c->live++;
    return r;
  }
};

// Runs f under luaD_rawrunprotected and returns its status. The address of f travels as the user
// pointer, and the capture-free lambda turns it back into f and calls it.
template <class F>
int protect(lua_State* L, F&& f) {
  return luaD_rawrunprotected(
      L, [](lua_State* L1, void* ud) { (*static_cast<std::remove_reference_t<F>*>(ud))(L1); }, &f);
}

// Puts v on the stack so the collector finds it reachable.
inline void push(lua_State* L, const Value* v) {
  setobj2s(L, L->top, v);
  luaD_inctop(L);
}

TEST(State, FailingAllocatorGivesNoState) {
  Counting c;
  c.failall = true;
  EXPECT_EQ(lua_newstate(Counting::alloc, &c), nullptr);
  // The main block is the first request, and its refusal ends creation before any other call.
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.firstkind, LUA_TTHREAD);
}

TEST(State, CreationFailingMidwayReturnsNullAndFreesEverything) {
  // Refuse the n-th allocation for every n until creation succeeds.
  for (int skip = 1;; skip++) {
    Counting c;
    int seen = 0;
    struct Wrap { Counting* c; int* seen; int skip; };
    Wrap w{&c, &seen, skip};
    auto fn = [](void* ud, void* p, size_t os, size_t ns) -> void* {
      auto* wr = static_cast<Wrap*>(ud);
      // Counts only growing requests and refuses exactly the skip-th one. Creation may retry after
      // a refusal, so each run gets a single failure.
      if (ns > (p ? os : 0) && ++*wr->seen == wr->skip) return nullptr;
      return Counting::alloc(wr->c, p, os, ns);
    };
    lua_State* L = lua_newstate(fn, &w);
    if (L != nullptr) {
      lua_close(L);
      EXPECT_EQ(c.allocated, c.freed);
      // Creation needs more than three growing allocations, so the first three refusals must each
      // produce a null state.
      EXPECT_GT(skip, 3);
      break;
    }
    EXPECT_EQ(c.allocated, c.freed) << "failing allocation " << skip;
    EXPECT_EQ(c.live, 0) << "failing allocation " << skip;
    // Bounds the loop in case creation never succeeds.
    ASSERT_LT(skip, 100000);
  }
}

TEST(State, FreshInstanceLayout) {
  Counting c;
  lua_State* L = lua_newstate(Counting::alloc, &c);
  ASSERT_NE(L, nullptr);
  GlobalState* g = G(L);
  EXPECT_EQ(g->mainthread, L);
  ASSERT_NE(g->version, nullptr);
  EXPECT_EQ(*g->version, 503.0);
  EXPECT_EQ(g->version, &luaE_version);
  EXPECT_EQ(g->gcrunning, 1);
  EXPECT_EQ(g->gcpause, 200);
  EXPECT_EQ(g->gcstepmul, 200);
  EXPECT_EQ(g->strt.size, MINSTRTABSIZE);
  EXPECT_EQ(std::string(getstr(g->memerrmsg)), "memória insuficiente");
  EXPECT_EQ(L->stacksize, BASIC_STACK_SIZE);
  // The last EXTRA_STACK slots lie beyond stack_last.
  EXPECT_EQ(L->stack_last, L->stack + BASIC_STACK_SIZE - EXTRA_STACK);
  // Slot 0 holds the base call's function, so top starts one slot above it.
  EXPECT_EQ(L->top, L->stack + 1);
  EXPECT_EQ(L->ci, &L->base_ci);
  EXPECT_EQ(L->ci->func, L->stack);
  EXPECT_EQ(L->ci->top, L->stack + 1 + LUA_MINSTACK);
  EXPECT_EQ(L->nny, 1);
  EXPECT_EQ(L->allowhook, 1);
  EXPECT_EQ(L->twups, L);
  EXPECT_EQ(L->status, LUA_OK);
  ASSERT_TRUE(ttistable(&g->l_registry));
  Table* reg = hvalue(&g->l_registry);
  // The registry's array part has two slots, one for each of the main thread and globals indices
  // checked below.
  EXPECT_EQ(reg->sizearray, 2u);
  const Value* t1 = luaH_getint(reg, LUA_RIDX_MAINTHREAD);
  ASSERT_TRUE(ttisthread(t1));
  EXPECT_EQ(thvalue(t1), L);
  EXPECT_TRUE(ttistable(luaH_getint(reg, LUA_RIDX_GLOBALS)));
  // The main block was the first allocation and is counted in the total.
  EXPECT_EQ(c.firstkind, LUA_TTHREAD);
  EXPECT_EQ(gettotalbytes(g), c.allocated - c.freed);
  lua_close(L);
  EXPECT_EQ(c.allocated, c.freed);
  EXPECT_EQ(c.live, 0);
}

TEST(State, ClosingWithManyObjectsLeaksNothing) {
  Counting c;
  lua_State* L = lua_newstate(Counting::alloc, &c);
  ASSERT_NE(L, nullptr);
  int status = protect(L, [](lua_State* L1) {
    Value v;
    for (int i = 0; i < 3000; i++) {
      std::string s = "texto " + std::to_string(i) + std::string(static_cast<size_t>(i % 90), '*');
      setsvalue(L1, &v, luaS_newlstr(L1, s.data(), s.size()));
      // Only every tenth string and every seventh table is anchored on the stack; the rest become
      // garbage for luaC_checkGC to reclaim.
      if (i % 10 == 0) push(L1, &v);  // some anchored, most garbage
      Table* t = luaH_new(L1);
      sethvalue(L1, &v, t);
      if (i % 7 == 0) push(L1, &v);
      Value k, x;
      setivalue(&k, 1);
      setsvalue(L1, &x, luaS_newlstr(L1, s.data(), s.size()));
      luaH_setint(L1, t, 1, &x);
      luaS_newudata(L1, static_cast<size_t>(i % 50));
      luaC_checkGC(L1);
    }
    lua_newthread(L1);
  });
  ASSERT_EQ(status, LUA_OK);
  // Thousands of interned strings force the string table past its minimum size.
  EXPECT_GT(G(L)->strt.size, MINSTRTABSIZE);
  lua_close(L);
  EXPECT_EQ(c.allocated, c.freed);
  EXPECT_EQ(c.live, 0);
}

TEST(State, FailedAllocationCollectsOnceAndRetries) {
  Counting c;
  lua_State* L = lua_newstate(Counting::alloc, &c);
  ASSERT_NE(L, nullptr);
  // The first attempt is refused; the allocator layer collects and retries, so at least two calls
  // are made.
  c.failnext = 1;  // the emergency collection is followed by a successful retry
  int calls = c.calls;
  StringObject* s = nullptr;
  EXPECT_EQ(protect(L, [&](lua_State* L1) { s = luaS_createlngstrobj(L1, 1000); }), LUA_OK);
  EXPECT_NE(s, nullptr);
  EXPECT_GE(c.calls, calls + 2);
  EXPECT_EQ(c.failnext, 0);
  c.failnext = 2;  // both attempts fail: memory error
  // An error may reallocate the stack, so the top is kept as an offset and restored afterwards,
  // which also drops the error value.
  ptrdiff_t old = savestack(L, L->top);  // the stack may move
  EXPECT_EQ(protect(L, [&](lua_State* L1) { luaS_createlngstrobj(L1, 1000); }), LUA_ERRMEM);
  EXPECT_EQ(c.failnext, 0);
  L->top = restorestack(L, old);
  lua_close(L);
  EXPECT_EQ(c.allocated, c.freed);
}

TEST(State, CoroutineInheritsHooksAndExtraSpace) {
  Counting c;
  lua_State* L = lua_newstate(Counting::alloc, &c);
  ASSERT_NE(L, nullptr);
  auto hook = +[](lua_State*, lua_Debug*) {};
  L->hook = hook;
  L->hookmask = 8;  // count hook
  L->basehookcount = 17;
  L->hookcount = 3;
  void* mark = &c;
  std::memcpy(lua_getextraspace(L), &mark, sizeof(mark));
  ptrdiff_t top = savestack(L, L->top);
  lua_State* L1 = lua_newthread(L);
  ASSERT_EQ(L->top, restorestack(L, top) + 1);
  ASSERT_TRUE(ttisthread(L->top - 1));
  EXPECT_EQ(thvalue(L->top - 1), L1);
  EXPECT_EQ(G(L1), G(L));
  EXPECT_EQ(L1->hook, hook);
  EXPECT_EQ(L1->hookmask, 8);
  EXPECT_EQ(L1->basehookcount, 17);
  // The new thread's count starts from basehookcount (17), not from the parent's remaining count
  // (3).
  EXPECT_EQ(L1->hookcount, 17);
  void* copied = nullptr;
  std::memcpy(&copied, lua_getextraspace(L1), sizeof(copied));
  EXPECT_EQ(copied, mark);
  EXPECT_EQ(L1->stacksize, BASIC_STACK_SIZE);
  EXPECT_EQ(L1->top, L1->stack + 1);
  EXPECT_EQ(L1->nny, 1);
  EXPECT_EQ(L1->status, LUA_OK);
  // The new thread sits at the head of the list of collectable objects.
  EXPECT_EQ(G(L)->allgc, obj2gco(L1));
  // The hook is cleared so that closing runs without it.
  L->hook = nullptr;
  L->hookmask = 0;
  lua_close(L1);  // any thread closes the whole instance
  EXPECT_EQ(c.allocated, c.freed);
  EXPECT_EQ(c.live, 0);
}

TEST(State, CallRecordList) {
  Counting c;
  lua_State* L = lua_newstate(Counting::alloc, &c);
  ASSERT_NE(L, nullptr);
  for (int i = 0; i < 5; i++) L->ci = luaE_extendCI(L);
  EXPECT_EQ(L->nci, 5);
  L->ci = &L->base_ci;
  luaE_shrinkCI(L);  // base -> 1 2 3 4 5 keeps 2 and 4
  EXPECT_EQ(L->nci, 3);
  int n = 0;
  // Checks the back links of the records that remain after shrinking.
  for (CallInfo* ci = L->base_ci.next; ci; ci = ci->next) {
    EXPECT_EQ(ci->previous->next, ci);
    n++;
  }
  EXPECT_EQ(n, 3);
  L->ci = L->base_ci.next;
  luaE_freeCI(L);  // frees what follows the current record only
  EXPECT_EQ(L->nci, 1);
  L->ci = &L->base_ci;
  // Starting from the base record, every extra record is freed.
  luaE_freeCI(L);
  EXPECT_EQ(L->nci, 0);
  EXPECT_EQ(L->base_ci.next, nullptr);
  lua_close(L);
  EXPECT_EQ(c.allocated, c.freed);
}

TEST(State, SetDebtKeepsTheTotalAndClamps) {
  Counting c;
  lua_State* L = lua_newstate(Counting::alloc, &c);
  ASSERT_NE(L, nullptr);
  GlobalState* g = G(L);
  lu_mem total = gettotalbytes(g);
  // The debt is moved into GCdebt and totalbytes is lowered to match, so their sum is unchanged.
  luaE_setdebt(g, 1000);
  EXPECT_EQ(g->GCdebt, 1000);
  EXPECT_EQ(gettotalbytes(g), total);
  // A credit this large would push totalbytes past MAX_LMEM, so totalbytes is clamped there and
  // the debt takes up the difference.
  luaE_setdebt(g, -MAX_LMEM);
  EXPECT_EQ(g->totalbytes, MAX_LMEM);
  EXPECT_EQ(gettotalbytes(g), total);
  luaE_setdebt(g, 0);
  lua_close(L);
}

TEST(Memory, GrowAuxSizesAndLimit) {
  Counting c;
  lua_State* L = lua_newstate(Counting::alloc, &c);
  ASSERT_NE(L, nullptr);
  struct Case { int size, limit, expected; };
  // The size doubles with a minimum of 4 and is capped at the limit: 0 gives 4, 3 doubles to 6 and
  // is capped at 5, and 49 gives 98.
  const Case cases[] = {{0, 5, 4}, {3, 5, 5}, {1, 100, 4}, {10, 100, 20}, {49, 100, 98}, {50, 100, 100}};
  for (const auto& k : cases) {
    int size = k.size;
    void* block = size ? luaM_realloc_(L, nullptr, 0, static_cast<size_t>(size) * sizeof(int)) : nullptr;
    block = luaM_growaux_(L, block, &size, sizeof(int), k.limit, "coisas");
    EXPECT_EQ(size, k.expected) << k.size << "/" << k.limit;
    static_cast<int*>(block)[size - 1] = 1;  // the whole new size is usable
    luaM_freearray(L, static_cast<int*>(block), static_cast<size_t>(size));
  }
  int size = 5;
  int* block = static_cast<int*>(luaM_realloc_(L, nullptr, 0, 5 * sizeof(int)));
  ptrdiff_t old = savestack(L, L->top);  // the stack may move
  // Growing a block already at its limit raises an error and leaves size alone.
  ASSERT_EQ(protect(L, [&](lua_State* L1) { luaM_growaux_(L1, block, &size, sizeof(int), 5, "coisas"); }),
            LUA_ERRRUN);
  EXPECT_STREQ(svalue(L->top - 1), "coisas demais (o limite é 5)");
  EXPECT_EQ(size, 5);
  L->top = restorestack(L, old);
  luaM_freearray(L, block, 5);
  lua_close(L);
  EXPECT_EQ(c.allocated, c.freed);
}

struct Chunks {
  const char* parts[4];
  int next = 0;
};

// Hands out the parts in order, returning null at the first null entry. An empty part is returned
// with size 0.
const char* chunkreader(lua_State*, void* ud, size_t* sz) {
  auto* ch = static_cast<Chunks*>(ud);
  const char* p = ch->parts[ch->next];
  if (p == nullptr) return nullptr;
  ch->next++;
  *sz = std::strlen(p);
  return p;
}

TEST(Zio, ReadReportsMissingBytes) {
  Chunks ch{{"abcd", nullptr, nullptr, nullptr}};
  ZIO z;
  luaZ_init(nullptr, &z, chunkreader, &ch);
  EXPECT_EQ(z.diag, nullptr);
  char buf[16] = {};
  // Only 4 of the 10 requested bytes exist, so 6 are reported as missing.
  EXPECT_EQ(luaZ_read(&z, buf, 10), 6u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(zgetc(&z), EOZ);
  EXPECT_EQ(zgetc(&z), EOZ);  // stays at the end
}

TEST(Zio, ReadAcrossBlocksAndMixedWithGetc) {
  Chunks ch{{"abc", "defg", "", "never read"}};  // an empty block ends the input
  ZIO z;
  luaZ_init(nullptr, &z, chunkreader, &ch);
  EXPECT_EQ(zgetc(&z), 'a');
  char buf[16] = {};
  // Takes "bc" from the first block and "def" from the second, so nothing is missing.
  EXPECT_EQ(luaZ_read(&z, buf, 5), 0u);
  EXPECT_EQ(std::string(buf, 5), "bcdef");
  EXPECT_EQ(zgetc(&z), 'g');
  EXPECT_EQ(luaZ_read(&z, buf, 0), 0u);
  // The next read meets the empty block, which ends the input, so the one byte requested is
  // missing.
  EXPECT_EQ(luaZ_read(&z, buf, 1), 1u);
  EXPECT_EQ(ch.next, 3);  // "never read" was not requested
}

}  // namespace
