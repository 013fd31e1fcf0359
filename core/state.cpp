// Creation and destruction of an instance and of its threads, and the list of
// call records of each thread.
#include <cstring>
#include <ctime>

#include "core/state.h"
#include "core/debug.h"
#include "core/do.h"
#include "core/func.h"
#include "core/gc.h"
#include "core/mem.h"
#include "core/strings.h"
#include "core/table.h"
#include "core/tm.h"
#include "frontend/lexer.h"

const lua_Number luaE_version = LUA_VERSION_NUM;

namespace {

// Each thread is preceded by LUA_EXTRASPACE bytes that belong to the embedding
// program (lua_getextraspace). The main block also carries the GlobalState.
static_assert(LUA_EXTRASPACE % alignof(lua_State) == 0, "extra space misaligns the thread");
constexpr size_t kThreadOffset = LUA_EXTRASPACE;
constexpr size_t kThreadBlockSize = kThreadOffset + sizeof(lua_State);
constexpr size_t kGlobalOffset =
    (kThreadBlockSize + alignof(GlobalState) - 1) & ~(alignof(GlobalState) - 1);
constexpr size_t kMainBlockSize = kGlobalOffset + sizeof(GlobalState);

inline void* blockof(lua_State* L) { return reinterpret_cast<char*>(L) - kThreadOffset; }
inline lua_State* threadin(void* block) {
  return reinterpret_cast<lua_State*>(static_cast<char*>(block) + kThreadOffset);
}

template <class T>
inline size_t addtobuff(char* buff, size_t p, T v) {
  std::memcpy(buff + p, &v, sizeof(v));
  return p + sizeof(v);
}

// The hash seed mixes the clock with addresses that vary between runs (heap,
// stack, library image under address-space randomisation), so that hash
// collisions cannot be prepared in advance.
unsigned int makeseed(lua_State* L) {
  char buff[4 * sizeof(size_t)];
  unsigned int h = static_cast<unsigned int>(std::time(nullptr));
  size_t p = 0;
  p = addtobuff(buff, p, reinterpret_cast<uintptr_t>(L));
  p = addtobuff(buff, p, reinterpret_cast<uintptr_t>(&h));
  p = addtobuff(buff, p, reinterpret_cast<uintptr_t>(luaO_nilobject));
  p = addtobuff(buff, p, reinterpret_cast<uintptr_t>(&lua_newstate));
  return luaS_hash(buff, p, h);
}

void stack_init(lua_State* L1, lua_State* L) {
  L1->stack = luaM_newvector<Value>(L, BASIC_STACK_SIZE);  // allocated through the creator
  L1->stacksize = BASIC_STACK_SIZE;
  for (int i = 0; i < BASIC_STACK_SIZE; i++) setnilvalue(L1->stack + i);
  L1->top = L1->stack;
  L1->stack_last = L1->stack + L1->stacksize - EXTRA_STACK;
  CallInfo* ci = &L1->base_ci;
  ci->next = ci->previous = nullptr;
  ci->callstatus = 0;
  ci->nresults = 0;
  ci->extra = 0;
  ci->u.c.k = nullptr;
  ci->u.c.old_errfunc = 0;
  ci->u.c.ctx = 0;
  ci->func = L1->top;
  setnilvalue(L1->top++);  // the function slot of the outermost level
  ci->top = L1->top + LUA_MINSTACK;
  L1->ci = ci;
}

void freestack(lua_State* L) {
  if (L->stack == nullptr) return;  // creation failed before the stack existed
  L->ci = &L->base_ci;
  luaE_freeCI(L);
  lua_assert(L->nci == 0);
  luaM_freearray(L, L->stack, static_cast<size_t>(L->stacksize));
}

void init_registry(lua_State* L, GlobalState* g) {
  Table* registry = luaH_new(L);
  sethvalue(L, &g->l_registry, registry);
  luaH_resize(L, registry, LUA_RIDX_LAST, 0);
  Value temp;
  setthvalue(L, &temp, L);
  luaH_setint(L, registry, LUA_RIDX_MAINTHREAD, &temp);
  sethvalue(L, &temp, luaH_new(L));  // the globals table
  luaH_setint(L, registry, LUA_RIDX_GLOBALS, &temp);
}

// Everything of creation that allocates, run protected so that a memory error
// lets lua_newstate undo it and return null.
void f_luaopen(lua_State* L, void*) {
  GlobalState* g = G(L);
  stack_init(L, L);
  init_registry(L, g);
  luaS_init(L);
  luaT_init(L);
  luaX_init(L);
  g->gcrunning = 1;
  g->version = &luaE_version;  // from now on allocation failures may collect
}

// Fields common to the main thread and to coroutines; nothing here allocates.
void preinit_thread(lua_State* L, GlobalState* g) {
  L->l_G = g;
  L->stack = nullptr;
  L->ci = nullptr;
  L->nci = 0;
  L->stacksize = 0;
  L->top = nullptr;
  L->stack_last = nullptr;
  L->oldpc = nullptr;
  L->gclist = nullptr;
  L->twups = L;  // not in the list of threads with open upvalues
  L->errorJmp = nullptr;
  L->nCcalls = 0;
  L->baseCcalls = 0;
  L->hook = nullptr;
  L->hookmask = 0;
  L->basehookcount = 0;
  L->allowhook = 1;
  resethookcount(L);
  L->openupval = nullptr;
  L->nny = 1;
  L->status = LUA_OK;
  L->errfunc = 0;
}

void close_state(lua_State* L) {
  GlobalState* g = G(L);
  if (L->stack != nullptr) luaF_close(L, L->stack);  // close every upvalue
  luaC_freeallobjects(L);
  luaM_freearray(L, g->strt.hash, static_cast<size_t>(g->strt.size));
  freestack(L);
  lua_assert(gettotalbytes(g) == kMainBlockSize);
  (*g->frealloc)(g->ud, blockof(L), kMainBlockSize, 0);
}

}  // namespace

lua_State* gco2th(Collectable* o) { return static_cast<lua_State*>(o); }

CallInfo* luaE_extendCI(lua_State* L) {
  CallInfo* ci = luaM_new<CallInfo>(L);
  lua_assert(L->ci->next == nullptr);
  L->ci->next = ci;
  ci->previous = L->ci;
  ci->next = nullptr;
  L->nci++;
  return ci;
}

void luaE_freeCI(lua_State* L) {
  CallInfo* ci = L->ci;
  CallInfo* next = ci->next;
  ci->next = nullptr;
  while ((ci = next) != nullptr) {
    next = ci->next;
    luaM_free(L, ci);
    L->nci--;
  }
}

// Halves the spare records by freeing every second one, so that a thread
// that once ran deep gives memory back gradually.
void luaE_shrinkCI(lua_State* L) {
  CallInfo* ci = L->ci;
  CallInfo* next2;
  while (ci->next != nullptr && (next2 = ci->next->next) != nullptr) {
    luaM_free(L, ci->next);
    L->nci--;
    ci->next = next2;
    next2->previous = ci;
    ci = next2;
  }
}

void luaE_setdebt(GlobalState* g, l_mem debt) {
  l_mem tb = static_cast<l_mem>(gettotalbytes(g));
  lua_assert(tb > 0);
  if (debt < tb - MAX_LMEM) debt = tb - MAX_LMEM;  // keeps totalbytes representable
  g->totalbytes = tb - debt;
  g->GCdebt = debt;
}

void luaE_freethread(lua_State* L, lua_State* L1) {
  if (L1->stack != nullptr) luaF_close(L1, L1->stack);
  lua_assert(L1->openupval == nullptr);
  freestack(L1);
  luaM_freemem(L, blockof(L1), kThreadBlockSize);
}

lua_State* lua_newthread(lua_State* L) {
  GlobalState* g = G(L);
  luaC_checkGC(L);
  void* block = luaM_newobject(L, LUA_TTHREAD, kThreadBlockSize);
  lua_State* L1 = threadin(block);
  L1->marked = luaC_white(g);
  L1->tt = LUA_TTHREAD;
  L1->next = g->allgc;  // threads are linked by hand: their block starts before them
  g->allgc = obj2gco(L1);
  // Anchored on the stack before its own stack is allocated, so that a memory
  // error there leaves a collectable thread rather than a leak.
  setthvalue(L, L->top, L1);
  L->top++;
  preinit_thread(L1, g);
  L1->hookmask = L->hookmask;
  L1->basehookcount = L->basehookcount;
  L1->hook = L->hook;
  resethookcount(L1);
  std::memcpy(lua_getextraspace(L1), lua_getextraspace(g->mainthread), LUA_EXTRASPACE);
  stack_init(L1, L);
  return L1;
}

lua_State* lua_newstate(lua_Alloc f, void* ud) {
  void* block = (*f)(ud, nullptr, LUA_TTHREAD, kMainBlockSize);
  if (block == nullptr) return nullptr;
  std::memset(block, 0, kMainBlockSize);  // extra space, lists, caches: all empty
  lua_State* L = threadin(block);
  GlobalState* g = reinterpret_cast<GlobalState*>(static_cast<char*>(block) + kGlobalOffset);
  L->next = nullptr;
  L->tt = LUA_TTHREAD;
  g->currentwhite = bitmask(WHITE0BIT);
  L->marked = luaC_white(g);
  preinit_thread(L, g);
  g->frealloc = f;
  g->ud = ud;
  g->mainthread = L;
  g->seed = makeseed(L);
  g->gcrunning = 0;  // no collection while the instance is incomplete
  g->GCestimate = 0;
  g->GCmemtrav = 0;
  g->strt.hash = nullptr;
  g->strt.nuse = 0;
  g->strt.size = 0;
  setnilvalue(&g->l_registry);
  g->panic = nullptr;
  g->version = nullptr;
  g->gcstate = GCState::Pause;
  g->gckind = KGC_NORMAL;
  g->allgc = g->finobj = g->tobefnz = g->fixedgc = nullptr;
  g->sweepgc = nullptr;
  g->gray = g->grayagain = nullptr;
  g->weak = g->ephemeron = g->allweak = nullptr;
  g->twups = nullptr;
  g->totalbytes = static_cast<l_mem>(kMainBlockSize);
  g->GCdebt = 0;
  g->gcfinnum = 0;
  g->gcpause = GCPAUSE;
  g->gcstepmul = GCSTEPMUL;
  g->memerrmsg = nullptr;
  for (int i = 0; i < TM_N; i++) g->tmname[i] = nullptr;
  for (int i = 0; i < LUA_NUMTAGS; i++) g->mt[i] = nullptr;
  for (int i = 0; i < STRCACHE_N; i++)
    for (int j = 0; j < STRCACHE_M; j++) g->strcache[i][j] = nullptr;
  if (luaD_rawrunprotected(L, f_luaopen, nullptr) != LUA_OK) {
    close_state(L);
    L = nullptr;
  }
  return L;
}

void lua_close(lua_State* L) {
  close_state(G(L)->mainthread);  // any thread closes the whole instance
}
