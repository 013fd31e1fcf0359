// Incremental mark-and-sweep collector: colours, barriers and the step entry.
#pragma once

#include "core/state.h"

// While marking (propagate and atomic) no black object may point to a white
// one; the barriers below keep that true. Outside marking it need not hold.
inline bool keepinvariant(const GlobalState* g) { return g->gcstate <= GCState::Atomic; }

// A set of collector states for luaC_runtilstate.
constexpr int gcstatebit(GCState s) { return 1 << static_cast<int>(s); }

// Pacing fixed by the language: a cycle starts when memory in use reaches
// GCPAUSE% of the live memory after the last one, and each step does
// GCSTEPMUL% of the work of the bytes allocated since the previous step.
constexpr int GCPAUSE = 200;
constexpr int GCSTEPMUL = 200;
// The smallest step multiplier lua_gc accepts: below it a cycle may never end.
constexpr int GCMINSTEPMUL = 40;

// Mark-byte bits
constexpr int WHITE0BIT = 0;
constexpr int WHITE1BIT = 1;
constexpr int BLACKBIT = 2;
constexpr int FINALIZEDBIT = 3;  // object has been marked for finalization
constexpr int FIXEDBIT = 4;      // never collected (string names of the system)
constexpr lu_byte bitmask(int b) { return static_cast<lu_byte>(1u << b); }
constexpr lu_byte WHITEBITS = bitmask(WHITE0BIT) | bitmask(WHITE1BIT);

inline bool iswhite(const Collectable* x) { return (x->marked & WHITEBITS) != 0; }
inline bool isblack(const Collectable* x) { return (x->marked & bitmask(BLACKBIT)) != 0; }
inline bool isgray(const Collectable* x) { return (x->marked & (WHITEBITS | bitmask(BLACKBIT))) == 0; }
inline bool tofinalize(const Collectable* x) { return (x->marked & bitmask(FINALIZEDBIT)) != 0; }
inline lu_byte otherwhite(const GlobalState* g) { return g->currentwhite ^ WHITEBITS; }
inline bool isdeadm(lu_byte ow, lu_byte m) { return ((m ^ WHITEBITS) & ow) == 0; }
inline bool isdead(const GlobalState* g, const Collectable* v) { return isdeadm(otherwhite(g), v->marked); }
inline void changewhite(Collectable* x) { x->marked ^= WHITEBITS; }
inline lu_byte luaC_white(const GlobalState* g) { return g->currentwhite & WHITEBITS; }

void luaC_fix(lua_State* L, Collectable* o);
void luaC_freeallobjects(lua_State* L);
void luaC_step(lua_State* L);
// Runs single steps until the collector is in one of the states of the mask
// (a union of gcstatebit values).
void luaC_runtilstate(lua_State* L, int statesmask);
void luaC_fullgc(lua_State* L, int isemergency);
Collectable* luaC_newobj(lua_State* L, int tt, size_t sz);
void luaC_barrier_(lua_State* L, Collectable* o, Collectable* v);
void luaC_barrierback_(lua_State* L, Table* o);
void luaC_upvalbarrier_(lua_State* L, UpValue* uv);
void luaC_checkfinalizer(lua_State* L, Collectable* o, Table* mt);
void luaC_upvdeccount(lua_State* L, UpValue* uv);

// One single step of the incremental collector, whatever the debt (nothing
// while the collector is stopped): the small-step stress mode.
void luaC_stressstep(lua_State* L);

// Runs a collector step when the debt is positive. `pre`/`pos` bracket the
// step for callers that must adjust the stack around it.
//
// Two stress builds make every allocation point collect: QUELORA_GC_STRESS
// runs a full collection there (every object that is not anchored dies at
// once), QUELORA_GC_STRESS_STEP one small incremental step (barriers are
// exercised in every phase, with the mutator running between steps). A
// stopped collector stays stopped in both: code that stops it may hold
// objects nothing anchors, which no ordinary build would collect either.
#if defined(QUELORA_GC_STRESS)
#define QL_GC_STRESS_ON 1
#else
#define QL_GC_STRESS_ON 0
#endif
#if defined(QUELORA_GC_STRESS_STEP)
#define QL_GC_STRESS_STEP_ON 1
#else
#define QL_GC_STRESS_STEP_ON 0
#endif
template <class Pre, class Pos>
inline void luaC_condGC(lua_State* L, Pre pre, Pos pos) {
  if (G(L)->GCdebt > 0) { pre(); luaC_step(L); pos(); }
  if constexpr (QL_GC_STRESS_ON) {
    if (G(L)->gcrunning) { pre(); luaC_fullgc(L, 0); pos(); }
  }
  if constexpr (QL_GC_STRESS_STEP_ON) { pre(); luaC_stressstep(L); pos(); }
}
inline void luaC_checkGC(lua_State* L) { luaC_condGC(L, [] {}, [] {}); }

// Write barriers
inline void luaC_barrier(lua_State* L, Collectable* p, const Value* v) {
  if (iscollectable(v) && isblack(p) && iswhite(gcvalue(v))) luaC_barrier_(L, p, gcvalue(v));
}
inline void luaC_barrierback(lua_State* L, Table* p, const Value* v) {
  if (iscollectable(v) && isblack(p) && iswhite(gcvalue(v))) luaC_barrierback_(L, p);
}
inline void luaC_objbarrier(lua_State* L, Collectable* p, Collectable* o) {
  if (isblack(p) && iswhite(o)) luaC_barrier_(L, p, o);
}
inline void luaC_upvalbarrier(lua_State* L, UpValue* uv) {
  if (iscollectable(uv->v) && !upisopen(uv)) luaC_upvalbarrier_(L, uv);
}
