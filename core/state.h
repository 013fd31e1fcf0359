// Per-instance (GlobalState) and per-thread (lua_State) records, and call records.
#pragma once

#include "core/object.h"
#include "core/tm.h"

struct lua_longjmp;  // error-recovery record of a protected call (core/do.cpp)

// Collector states (GlobalState::gcstate), in the order of a cycle; see core/gc.cpp.
enum class GCState : lu_byte {
  Propagate, Atomic, SweepAllGC, SweepFinObj, SweepToBeFnz, SweepEnd, CallFin, Pause,
  InsideAtomic  // the atomic phase is running; never seen outside the collector
};

// Kinds of collection
constexpr int KGC_NORMAL = 0;
constexpr int KGC_EMERGENCY = 1;

// Interning table. A bucket holds the address of the first string of its
// chain and, on 64-bit systems, a filter of the chain's hashes in the top byte
// (see strings.cpp); read it only through the helpers there.
using StringBucket = uintptr_t;

struct StringTable {
  StringBucket* hash;
  int nuse;  // number of strings
  int size;  // number of buckets, a power of two
};

// Activation record of one call.
struct CallInfo {
  StkId func;  // slot of the called function
  StkId top;   // highest slot this call may use
  CallInfo* previous;
  CallInfo* next;
  union {
    struct {  // compiled function
      StkId base;
      const Instruction* savedpc;
    } l;
    struct {  // native function
      lua_KFunction k;
      ptrdiff_t old_errfunc;
      lua_KContext ctx;
    } c;
  } u;
  ptrdiff_t extra;
  short nresults;  // expected results, -1 for all
  unsigned short callstatus;
};

// CallInfo status bits
constexpr unsigned short CIST_OAH = 1 << 0;       // saved hooks-allowed
constexpr unsigned short CIST_LUA = 1 << 1;       // compiled function
constexpr unsigned short CIST_HOOKED = 1 << 2;    // running a hook
constexpr unsigned short CIST_FRESH = 1 << 3;     // fresh execute invocation
constexpr unsigned short CIST_YPCALL = 1 << 4;    // yieldable protected call
constexpr unsigned short CIST_TAIL = 1 << 5;      // tail call
constexpr unsigned short CIST_HOOKYIELD = 1 << 6; // last hook yielded
constexpr unsigned short CIST_LEQ = 1 << 7;       // <= computed as not (b < a)
constexpr unsigned short CIST_FIN = 1 << 8;       // running a finalizer

inline bool isLua(const CallInfo* ci) { return (ci->callstatus & CIST_LUA) != 0; }
inline void setoah(unsigned short& st, int v) { st = static_cast<unsigned short>((st & ~CIST_OAH) | v); }
inline int getoah(unsigned short st) { return st & CIST_OAH; }

struct GlobalState {
  lua_Alloc frealloc;
  void* ud;
  l_mem totalbytes;   // bytes allocated minus GCdebt
  l_mem GCdebt;       // bytes not yet paid for by collector work
  lu_mem GCmemtrav;   // work of the current step
  lu_mem GCestimate;  // estimate of live memory
  StringTable strt;
  Value l_registry;
  unsigned int seed;
  lu_byte currentwhite;
  GCState gcstate;
  lu_byte gckind;
  lu_byte gcrunning;
  Collectable* allgc;
  Collectable** sweepgc;
  Collectable* finobj;
  Collectable* gray;
  Collectable* grayagain;
  Collectable* weak;
  Collectable* ephemeron;
  Collectable* allweak;
  Collectable* tobefnz;
  Collectable* fixedgc;
  lua_State* twups;  // threads with open upvalues
  unsigned int gcfinnum;
  int gcpause;
  int gcstepmul;
  lua_CFunction panic;
  lua_State* mainthread;
  const lua_Number* version;
  StringObject* memerrmsg;
  StringObject* tmname[TM_N];
  Table* mt[LUA_NUMTAGS];
  StringObject* strcache[STRCACHE_N][STRCACHE_M];
};

struct lua_State : Collectable {
  unsigned short nci;  // CallInfo records beyond the base one
  lu_byte status;
  StkId top;
  GlobalState* l_G;
  CallInfo* ci;
  const Instruction* oldpc;
  StkId stack_last;
  StkId stack;
  UpValue* openupval;
  Collectable* gclist;
  lua_State* twups;
  lua_longjmp* errorJmp;
  CallInfo base_ci;
  volatile lua_Hook hook;
  ptrdiff_t errfunc;
  int stacksize;
  int basehookcount;
  int hookcount;
  unsigned short nny;     // non-yieldable calls
  unsigned short nCcalls; // nested native calls
  unsigned short baseCcalls;  // nCcalls when the running resume began
  volatile int hookmask;  // signal-safe: the interrupt handler sets it
  lu_byte allowhook;
};

inline GlobalState* G(lua_State* L) { return L->l_G; }

inline lua_State* thvalue(const Value* o) { return static_cast<lua_State*>(o->value_.gc); }
inline void setthvalue(lua_State*, Value* o, lua_State* th) { o->value_.gc = th; o->tt_ = ctb(LUA_TTHREAD); }

// The real number of bytes in use.
inline lu_mem gettotalbytes(const GlobalState* g) { return static_cast<lu_mem>(g->totalbytes + g->GCdebt); }

void luaE_setdebt(GlobalState* g, l_mem debt);
void luaE_freethread(lua_State* L, lua_State* L1);
CallInfo* luaE_extendCI(lua_State* L);
void luaE_freeCI(lua_State* L);
void luaE_shrinkCI(lua_State* L);

// Cached metamethod lookup for events 0-5: null when there is no metatable or
// the event is known to be absent; otherwise the full lookup, which sets the
// absence bit when it finds nothing.
inline const Value* gfasttm(GlobalState* g, Table* et, TMS e) {
  if (et == nullptr || (et->flags & (1u << e))) return nullptr;
  return luaT_gettm(et, e, g->tmname[e]);
}
inline const Value* fasttm(lua_State* L, Table* et, TMS e) { return gfasttm(G(L), et, e); }

// The core's version number (503); lua_version returns its address.
extern const lua_Number luaE_version;
