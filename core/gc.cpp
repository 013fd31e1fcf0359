// Incremental tri-colour mark-and-sweep collector.
//
// Work is paced by allocation debt: every allocation point calls luaC_checkGC,
// which runs luaC_step when the debt is positive. A cycle goes
//   pause -> propagate -> atomic -> sweep (all objects, finalizable objects,
//   objects to be finalized) -> sweep end -> call finalizers -> pause.
// Invariant while marking (propagate/atomic): no black object points to a white
// one. The write barriers keep it: the forward barrier marks the new white
// target, the backward barrier turns a modified table gray again.
//
// Weak tables stay gray and are collected on their own lists so that the
// atomic phase can clear their entries; ephemerons (weak keys, strong values)
// are re-traversed until nothing new gets marked.

#include "core/gc.h"

#include <cstring>

#include "core/debug.h"
#include "core/do.h"
#include "core/func.h"
#include "core/mem.h"
#include "core/strings.h"
#include "core/table.h"
#include "core/tm.h"

namespace {

// ---- pacing constants ----------------------------------------------------------

// Granularity of a step: it goes on until it has done this much work (in
// bytes traversed or swept) beyond its debt. Not the size of the small step
// that lua_gc asks for (APISTEPDEBT in api/api.cpp).
constexpr l_mem GCSTEPSIZE = 2400;
constexpr int STEPMULADJ = 200;        // step multiplier divisor
constexpr int PAUSEADJ = 100;          // pause divisor
constexpr lu_mem GCSWEEPCOST = 7;      // cost of sweeping one object
constexpr lu_mem GCSWEEPMAX = 85;      // objects swept per sweep step
constexpr lu_mem GCFINALIZECOST = 7;   // cost of running one finalizer
constexpr l_mem GCSTOPPEDDEBT = -GCSTEPSIZE * 10;

// ---- colour helpers --------------------------------------------------------------

// Every bit except the colour bits (finalization and fixed bits are kept).
constexpr lu_byte maskcolors = static_cast<lu_byte>(~(bitmask(BLACKBIT) | WHITEBITS));

inline void white2gray(Collectable* x) { x->marked &= static_cast<lu_byte>(~WHITEBITS); }
inline void black2gray(Collectable* x) { x->marked &= static_cast<lu_byte>(~bitmask(BLACKBIT)); }
inline void gray2black(Collectable* x) { x->marked |= bitmask(BLACKBIT); }
inline void makewhite(const GlobalState* g, Collectable* x) {
  x->marked = static_cast<lu_byte>((x->marked & maskcolors) | luaC_white(g));
}

inline bool issweepphase(const GlobalState* g) {
  return GCState::SweepAllGC <= g->gcstate && g->gcstate <= GCState::SweepEnd;
}

inline bool valiswhite(const Value* v) { return iscollectable(v) && iswhite(gcvalue(v)); }

inline bool isintwups(const lua_State* th) { return th->twups != th; }

inline lua_State* asthread(Collectable* o) { return static_cast<lua_State*>(o); }

// Pushes object o (which has a gclist field) on a gray-type list.
template <class T>
inline void linkgclist(T* o, Collectable*& list) {
  o->gclist = list;
  list = obj2gco(o);
}

// ---- marking ----------------------------------------------------------------------

void reallymarkobject(GlobalState* g, Collectable* o);

inline void markvalue(GlobalState* g, const Value* v) {
  if (valiswhite(v)) reallymarkobject(g, gcvalue(v));
}
inline void markobject(GlobalState* g, Collectable* o) {
  if (iswhite(o)) reallymarkobject(g, o);
}
template <class T>
inline void markobjectN(GlobalState* g, T* o) {
  if (o != nullptr) markobject(g, obj2gco(o));
}

// Strings and userdata become black at once (a userdata's metatable and user
// value are marked here); the other kinds go on the gray list to be traversed.
void reallymarkobject(GlobalState* g, Collectable* o) {
  for (;;) {
    lua_assert(iswhite(o) && !isdead(g, o));
    white2gray(o);
    switch (o->tt) {
      case LUA_TSHRSTR:
        gray2black(o);
        g->GCmemtrav += sizelstring(gco2ts(o)->shrlen);
        return;
      case LUA_TLNGSTR:
        gray2black(o);
        g->GCmemtrav += sizelstring(gco2ts(o)->u.lnglen);
        return;
      case LUA_TUSERDATA: {
        Userdata* u = gco2u(o);
        markobjectN(g, u->metatable);
        gray2black(o);
        g->GCmemtrav += sizeudata(u->len);
        Value uv;
        getuservalue(g->mainthread, u, &uv);
        if (!valiswhite(&uv)) return;
        o = gcvalue(&uv);  // tail-mark the user value
        continue;
      }
      case LUA_TLCL: linkgclist(gco2lcl(o), g->gray); return;
      case LUA_TCCL: linkgclist(gco2ccl(o), g->gray); return;
      case LUA_TTABLE: linkgclist(gco2t(o), g->gray); return;
      case LUA_TTHREAD: linkgclist(asthread(o), g->gray); return;
      case LUA_TPROTO: linkgclist(gco2p(o), g->gray); return;
      default: lua_assert(0); return;
    }
  }
}

// Metatables of the basic types.
void markmt(GlobalState* g) {
  for (Table* mt : g->mt) markobjectN(g, mt);
}

// Objects waiting for their finalizer must survive until it has run.
void markbeingfnz(GlobalState* g) {
  for (Collectable* o = g->tobefnz; o != nullptr; o = o->next) markobject(g, o);
}

// Open upvalues of threads that will not be traversed again (unmarked, or
// with no open upvalues left) are not covered by a stack traversal: their
// touched values are marked here. Such threads leave the list; the atomic
// traversal of a marked thread puts it back when it still has open upvalues.
void remarkupvals(GlobalState* g) {
  lua_State** p = &g->twups;
  while (lua_State* th = *p) {
    lua_assert(!isblack(th));  // threads are never black: they change without barriers
    if (isgray(th) && th->openupval != nullptr) {
      p = &th->twups;
    } else {
      *p = th->twups;
      th->twups = th;
      for (UpValue* uv = th->openupval; uv != nullptr; uv = uv->u.open.next) {
        if (uv->u.open.touched) {
          markvalue(g, uv->v);
          uv->u.open.touched = 0;
        }
      }
    }
  }
}

// Start of a cycle: clear every gray list and mark the roots.
void restartcollection(GlobalState* g) {
  g->gray = g->grayagain = nullptr;
  g->weak = g->allweak = g->ephemeron = nullptr;
  markobject(g, g->mainthread);
  markvalue(g, &g->l_registry);
  markmt(g);
  markbeingfnz(g);
}

// ---- traversal ----------------------------------------------------------------------

inline TableNode* gnodelast(Table* h) { return gnode(h, static_cast<size_t>(sizenode(h))); }

// A node whose value is absent keeps its key only for chaining; if that key is
// an object about to die, turn it into a dead key so it never matches again.
inline void clearkey(TableNode* n) {
  const Value* k = gkey(n);
  if (iscollectable(k) && iswhite(gcvalue(k))) n->i_key.tt_ = LUA_TDEADKEY;
}

// Whether a weak entry holding v must be cleared: a white object other than a
// string. Strings are values, never weak, so they are marked instead.
bool iscleared(GlobalState* g, const Value* v) {
  if (!iscollectable(v)) return false;
  if (ttisstring(v)) {
    markobject(g, gcvalue(v));
    return false;
  }
  return iswhite(gcvalue(v));
}

// Weak values, strong keys: mark the keys; the table needs clearing later when
// it may hold white values.
void traverseweakvalue(GlobalState* g, Table* h) {
  bool hasclears = h->sizearray > 0;
  for (TableNode *n = gnode(h, 0), *lim = gnodelast(h); n < lim; n++) {
    if (ttisabsent(gval(n))) {
      clearkey(n);
    } else {
      markvalue(g, gkey(n));
      if (!hasclears && iscleared(g, gval(n))) hasclears = true;
    }
  }
  if (g->gcstate == GCState::Propagate)
    linkgclist(h, g->grayagain);  // traversed again in the atomic phase
  else if (hasclears)
    linkgclist(h, g->weak);
}

// Weak keys, strong values: a value is marked only once its key is marked.
// Returns whether anything was marked.
bool traverseephemeron(GlobalState* g, Table* h) {
  bool marked = false;
  bool hasclears = false;  // some key is white
  bool hasww = false;      // some entry has white key and white value
  for (unsigned int i = 0; i < h->sizearray; i++) {
    if (valiswhite(&h->array[i])) {
      marked = true;
      reallymarkobject(g, gcvalue(&h->array[i]));
    }
  }
  for (TableNode *n = gnode(h, 0), *lim = gnodelast(h); n < lim; n++) {
    if (ttisabsent(gval(n))) {
      clearkey(n);
    } else if (iscleared(g, gkey(n))) {
      hasclears = true;
      if (valiswhite(gval(n))) hasww = true;
    } else if (valiswhite(gval(n))) {
      marked = true;
      reallymarkobject(g, gcvalue(gval(n)));
    }
  }
  if (g->gcstate == GCState::Propagate)
    linkgclist(h, g->grayagain);
  else if (hasww)
    linkgclist(h, g->ephemeron);
  else if (hasclears)
    linkgclist(h, g->allweak);
  return marked;
}

// Strong table: every present entry is kept, present nils included.
void traversestrongtable(GlobalState* g, Table* h) {
  for (unsigned int i = 0; i < h->sizearray; i++) markvalue(g, &h->array[i]);
  for (TableNode *n = gnode(h, 0), *lim = gnodelast(h); n < lim; n++) {
    if (ttisabsent(gval(n))) {
      clearkey(n);
    } else {
      markvalue(g, gkey(n));
      markvalue(g, gval(n));
    }
  }
}

lu_mem traversetable(GlobalState* g, Table* h) {
  markobjectN(g, h->metatable);
  const Value* mode = gfasttm(g, h->metatable, TM_MODE);
  bool weakkey = false, weakvalue = false;
  if (mode != nullptr && ttisstring(mode)) {
    const char* s = svalue(mode);
    size_t len = vslen(mode);
    weakkey = std::memchr(s, 'c', len) != nullptr;
    weakvalue = std::memchr(s, 'v', len) != nullptr;
  }
  if (weakkey || weakvalue) {
    black2gray(h);  // weak tables stay gray until their entries are cleared
    if (!weakvalue)
      traverseephemeron(g, h);
    else if (!weakkey)
      traverseweakvalue(g, h);
    else
      linkgclist(h, g->allweak);  // nothing to mark
  } else {
    traversestrongtable(g, h);
  }
  return sizetable(h) + (arrayisinline(h) ? 0 : sizeof(Value) * h->sizearray) +
         (isdummy(h) ? 0 : sizeof(TableNode) * static_cast<size_t>(sizenode(h)));
}

lu_mem traverseproto(GlobalState* g, Prototype* f) {
  if (f->cache != nullptr && iswhite(f->cache)) f->cache = nullptr;  // closure may die
  markobjectN(g, f->source);
  for (int i = 0; i < f->sizek; i++) markvalue(g, &f->k[i]);
  for (int i = 0; i < f->sizeupvalues; i++) markobjectN(g, f->upvalues[i].name);
  for (int i = 0; i < f->sizep; i++) markobjectN(g, f->p[i]);
  for (int i = 0; i < f->sizelocvars; i++) markobjectN(g, f->locvars[i].varname);
  return sizeof(Prototype) + sizeof(Instruction) * static_cast<size_t>(f->sizecode) +
         sizeof(Prototype*) * static_cast<size_t>(f->sizep) +
         sizeof(Value) * static_cast<size_t>(f->sizek) +
         sizeof(int) * static_cast<size_t>(f->sizelineinfo) +
         sizeof(LocalVarInfo) * static_cast<size_t>(f->sizelocvars) +
         sizeof(UpvalueDesc) * static_cast<size_t>(f->sizeupvalues);
}

lu_mem traverseCclosure(GlobalState* g, CClosure* cl) {
  for (int i = 0; i < cl->nupvalues; i++) markvalue(g, &cl->upvalue[i]);
  return sizeCclosure(cl->nupvalues);
}

// An open upvalue's value lives in a stack that is traversed anyway; it is
// only flagged here, and remarkupvals catches the stacks that are not.
lu_mem traverseLclosure(GlobalState* g, LClosure* cl) {
  markobjectN(g, cl->p);
  for (int i = 0; i < cl->nupvalues; i++) {
    UpValue* uv = cl->upvals[i];
    if (uv == nullptr) continue;
    if (upisopen(uv) && g->gcstate != GCState::InsideAtomic)
      uv->u.open.touched = 1;
    else
      markvalue(g, uv->v);
  }
  return sizeLclosure(cl->nupvalues);
}

lu_mem traversethread(GlobalState* g, lua_State* th) {
  StkId o = th->stack;
  if (o == nullptr) return 1;  // stack not built yet
  // A thread with open upvalues is on the twups list, except that the atomic
  // phase (remarkupvals) takes threads off it and puts marked ones back here.
  lua_assert(g->gcstate == GCState::InsideAtomic || th->openupval == nullptr || isintwups(th));
  for (; o < th->top; o++) markvalue(g, o);
  if (g->gcstate == GCState::InsideAtomic) {
    // Dead slots above the top may hold stale references: clear them so a
    // later growth of the top never exposes a freed object.
    for (StkId lim = th->stack + th->stacksize; o < lim; o++) setnilvalue(o);
    if (!isintwups(th) && th->openupval != nullptr) {
      th->twups = g->twups;
      g->twups = th;
    }
  } else if (g->gckind != KGC_EMERGENCY) {
    luaD_shrinkstack(th);
  }
  return sizeof(lua_State) + sizeof(Value) * static_cast<size_t>(th->stacksize) +
         sizeof(CallInfo) * th->nci;
}

// Traverses the first gray object.
void propagatemark(GlobalState* g) {
  Collectable* o = g->gray;
  lua_assert(isgray(o));
  gray2black(o);
  lu_mem size = 0;
  switch (o->tt) {
    case LUA_TTABLE: {
      Table* h = gco2t(o);
      g->gray = h->gclist;
      size = traversetable(g, h);
      break;
    }
    case LUA_TLCL: {
      LClosure* cl = gco2lcl(o);
      g->gray = cl->gclist;
      size = traverseLclosure(g, cl);
      break;
    }
    case LUA_TCCL: {
      CClosure* cl = gco2ccl(o);
      g->gray = cl->gclist;
      size = traverseCclosure(g, cl);
      break;
    }
    case LUA_TTHREAD: {
      // Threads change without barriers: they stay gray and are traversed
      // again in the atomic phase.
      lua_State* th = asthread(o);
      g->gray = th->gclist;
      linkgclist(th, g->grayagain);
      black2gray(o);
      size = traversethread(g, th);
      break;
    }
    case LUA_TPROTO: {
      Prototype* p = gco2p(o);
      g->gray = p->gclist;
      size = traverseproto(g, p);
      break;
    }
    default: lua_assert(0); return;
  }
  g->GCmemtrav += size;
}

void propagateall(GlobalState* g) {
  while (g->gray != nullptr) propagatemark(g);
}

// Re-traverses ephemerons until a whole pass marks nothing new.
void convergeephemerons(GlobalState* g) {
  bool changed;
  do {
    Collectable* next = g->ephemeron;
    g->ephemeron = nullptr;
    changed = false;
    while (Collectable* w = next) {
      next = gco2t(w)->gclist;
      if (traverseephemeron(g, gco2t(w))) {
        propagateall(g);
        changed = true;
      }
    }
  } while (changed);
}

// ---- clearing weak entries ------------------------------------------------------------

// Removes entries with dying keys from the tables of list l (up to f).
void clearkeys(GlobalState* g, Collectable* l, Collectable* f) {
  for (; l != f; l = gco2t(l)->gclist) {
    Table* h = gco2t(l);
    for (TableNode *n = gnode(h, 0), *lim = gnodelast(h); n < lim; n++) {
      if (!ttisabsent(gval(n)) && iscleared(g, gkey(n))) setnilvalue(gval(n));
      if (ttisabsent(gval(n))) clearkey(n);
    }
  }
}

// Removes entries with dying values from the tables of list l (up to f).
// A cleared slot becomes absent: the weak entry disappears.
void clearvalues(GlobalState* g, Collectable* l, Collectable* f) {
  for (; l != f; l = gco2t(l)->gclist) {
    Table* h = gco2t(l);
    for (unsigned int i = 0; i < h->sizearray; i++) {
      Value* o = &h->array[i];
      if (iscleared(g, o)) setnilvalue(o);
    }
    for (TableNode *n = gnode(h, 0), *lim = gnodelast(h); n < lim; n++) {
      if (!ttisabsent(gval(n)) && iscleared(g, gval(n))) {
        setnilvalue(gval(n));
        clearkey(n);
      }
    }
  }
}

// ---- freeing -------------------------------------------------------------------------------

void freeLclosure(lua_State* L, LClosure* cl) {
  for (int i = 0; i < cl->nupvalues; i++) {
    if (UpValue* uv = cl->upvals[i]) luaC_upvdeccount(L, uv);
  }
  luaM_freemem(L, cl, sizeLclosure(cl->nupvalues));
}

void freeobj(lua_State* L, Collectable* o) {
  switch (o->tt) {
    case LUA_TPROTO: luaF_freeproto(L, gco2p(o)); break;
    case LUA_TLCL: freeLclosure(L, gco2lcl(o)); break;
    case LUA_TCCL: luaM_freemem(L, o, sizeCclosure(gco2ccl(o)->nupvalues)); break;
    case LUA_TTABLE: luaH_free(L, gco2t(o)); break;
    case LUA_TTHREAD: luaE_freethread(L, asthread(o)); break;
    case LUA_TUSERDATA: luaM_freemem(L, o, sizeudata(gco2u(o)->len)); break;
    case LUA_TSHRSTR: {
      StringObject* s = gco2ts(o);
      luaS_remove(L, s);
      luaM_freemem(L, s, sizelstring(s->shrlen));
      break;
    }
    case LUA_TLNGSTR: luaM_freemem(L, o, sizelstring(gco2ts(o)->u.lnglen)); break;
    default: lua_assert(0);
  }
}

// Sweeps up to `count` objects of list *p: dead ones (other white) are freed,
// the others are painted the current white. Returns where to continue, or null
// at the end of the list.
Collectable** sweeplist(lua_State* L, Collectable** p, lu_mem count) {
  GlobalState* g = G(L);
  const lu_byte ow = otherwhite(g);
  const lu_byte white = luaC_white(g);
  while (*p != nullptr && count-- > 0) {
    Collectable* curr = *p;
    // The list runs through memory in no useful order: start loading the next
    // object while this one is freed or repainted.
    __builtin_prefetch(curr->next, 1);
    const lu_byte marked = curr->marked;
    if (isdeadm(ow, marked)) {
      *p = curr->next;
      freeobj(L, curr);
    } else {
      curr->marked = static_cast<lu_byte>((marked & maskcolors) | white);
      p = &curr->next;
    }
  }
  return *p == nullptr ? nullptr : p;
}

// Sweeps until the first live object, so the returned position never points
// into an object that a later sweep step could free.
Collectable** sweeptolive(lua_State* L, Collectable** p) {
  Collectable** old = p;
  do {
    p = sweeplist(L, p, 1);
  } while (p == old);
  return p;
}

void sweepwholelist(lua_State* L, Collectable** p) {
  while (p != nullptr) p = sweeplist(L, p, MAX_LUMEM);
}

// ---- finalizers ------------------------------------------------------------------------------

// Moves the first object to be finalized back into the all-objects list.
Collectable* udata2finalize(GlobalState* g) {
  Collectable* o = g->tobefnz;
  lua_assert(tofinalize(o));
  g->tobefnz = o->next;
  o->next = g->allgc;
  g->allgc = o;
  o->marked &= static_cast<lu_byte>(~bitmask(FINALIZEDBIT));
  if (issweepphase(g)) makewhite(g, o);  // the sweep has passed it already
  return o;
}

void dothecall(lua_State* L, void*) { luaD_callnoyield(L, L->top - 2, 0); }

// Runs the finalizer of the first object of the to-be-finalized list.
void GCTM(lua_State* L, bool propagateerrors) {
  GlobalState* g = G(L);
  lua_assert(g->gckind != KGC_EMERGENCY);  // an emergency collection runs no finalizer
  Value v;
  setgcovalue(&v, udata2finalize(g));
  const Value* tm = luaT_gettmbyobj(L, &v, TM_GC);
  if (tm == nullptr || !ttisfunction(tm)) return;
  const lu_byte oldah = L->allowhook;
  const lu_byte running = g->gcrunning;
  L->allowhook = 0;   // no hooks inside finalizers
  g->gcrunning = 0;   // and no collector steps
  setobj2s(L, L->top, tm);
  setobj2s(L, L->top + 1, &v);
  L->top += 2;
  L->ci->callstatus |= CIST_FIN;
  int status = luaD_pcall(L, dothecall, nullptr, savestack(L, L->top - 2), 0);
  L->ci->callstatus &= static_cast<unsigned short>(~CIST_FIN);
  L->allowhook = oldah;
  g->gcrunning = running;
  if (status != LUA_OK && propagateerrors) {
    if (status == LUA_ERRRUN) {
      const char* msg = ttisstring(L->top - 1) ? svalue(L->top - 1) : "no message";
      luaO_pushfstring(L, "erro no metamétodo __finalize (%s)", msg);
      status = LUA_ERRGCMM;
    }
    luaD_throw(L, status);
  }
}

// Runs up to gcfinnum finalizers; the batch doubles while some remain.
unsigned int runafewfinalizers(lua_State* L) {
  GlobalState* g = G(L);
  const unsigned int limit = g->gcfinnum > 0 ? g->gcfinnum : 1;
  unsigned int i = 0;
  for (; g->tobefnz != nullptr && i < limit; i++) GCTM(L, true);
  g->gcfinnum = g->tobefnz == nullptr ? 0 : limit * 2;
  return i;
}

void callallpendingfinalizers(lua_State* L) {
  GlobalState* g = G(L);
  while (g->tobefnz != nullptr) GCTM(L, false);
}

// Appends the unmarked finalizable objects (or all of them) to the end of the
// to-be-finalized list, keeping their order.
void separatetobefnz(GlobalState* g, bool all) {
  Collectable** lastnext = &g->tobefnz;
  while (*lastnext != nullptr) lastnext = &(*lastnext)->next;
  Collectable** p = &g->finobj;
  while (Collectable* curr = *p) {
    lua_assert(tofinalize(curr));  // everything on finobj has a finalizer to run
    if (!(iswhite(curr) || all)) {
      p = &curr->next;
    } else {
      *p = curr->next;
      curr->next = *lastnext;
      *lastnext = curr;
      lastnext = &curr->next;
    }
  }
}

// ---- cycle steps ---------------------------------------------------------------------------------

// Threshold for the next cycle: memory in use may grow to pause% of the
// estimate of live memory.
void setpause(GlobalState* g) {
  const l_mem estimate = static_cast<l_mem>(g->GCestimate / PAUSEADJ);
  const l_mem threshold =
      (estimate == 0 || g->gcpause < MAX_LMEM / estimate) ? estimate * g->gcpause : MAX_LMEM;
  luaE_setdebt(g, static_cast<l_mem>(gettotalbytes(g)) - threshold);
}

void entersweep(lua_State* L) {
  GlobalState* g = G(L);
  g->gcstate = GCState::SweepAllGC;
  g->sweepgc = sweeptolive(L, &g->allgc);
}

// Halves the interning table when it is mostly empty.
void checkSizes(lua_State* L, GlobalState* g) {
  if (g->gckind == KGC_EMERGENCY) return;
  if (g->strt.nuse < g->strt.size / 4) {
    const l_mem olddebt = g->GCdebt;
    luaS_resize(L, g->strt.size / 2);
    g->GCestimate += static_cast<lu_mem>(g->GCdebt - olddebt);
  }
}

lu_mem atomic(lua_State* L) {
  GlobalState* g = G(L);
  Collectable* grayagain = g->grayagain;  // saved: threads traversed now relink there
  g->grayagain = nullptr;
  lua_assert(!iswhite(g->mainthread));  // marked when the cycle started
  g->gcstate = GCState::InsideAtomic;
  g->GCmemtrav = 0;
  markobject(g, L);  // the running thread
  markvalue(g, &g->l_registry);
  markmt(g);
  remarkupvals(g);
  propagateall(g);
  lu_mem work = g->GCmemtrav;
  g->gray = grayagain;
  propagateall(g);
  g->GCmemtrav = 0;
  convergeephemerons(g);
  // All strongly reachable objects are marked now.
  lua_assert(g->gray == nullptr);
  clearvalues(g, g->weak, nullptr);
  clearvalues(g, g->allweak, nullptr);
  Collectable* origweak = g->weak;
  Collectable* origall = g->allweak;
  work += g->GCmemtrav;
  // Condemn unreachable finalizable objects and resurrect them (and what they
  // reach) until their finalizers have run.
  separatetobefnz(g, false);
  g->gcfinnum = 1;
  markbeingfnz(g);
  propagateall(g);
  g->GCmemtrav = 0;
  convergeephemerons(g);
  clearkeys(g, g->ephemeron, nullptr);
  clearkeys(g, g->allweak, nullptr);
  // Tables reached only through resurrected objects.
  clearvalues(g, g->weak, origweak);
  clearvalues(g, g->allweak, origall);
  luaS_clearcache(g);
  g->currentwhite = otherwhite(g);  // everything still white is now dead
  work += g->GCmemtrav;
  return work;
}

lu_mem sweepstep(lua_State* L, GlobalState* g, GCState nextstate, Collectable** nextlist) {
  if (g->sweepgc != nullptr) {
    const l_mem olddebt = g->GCdebt;
    g->sweepgc = sweeplist(L, g->sweepgc, GCSWEEPMAX);
    g->GCestimate += static_cast<lu_mem>(g->GCdebt - olddebt);  // memory freed
    if (g->sweepgc != nullptr) return GCSWEEPMAX * GCSWEEPCOST;
  }
  g->gcstate = nextstate;
  g->sweepgc = nextlist;
  return 0;
}

lu_mem singlestep(lua_State* L) {
  GlobalState* g = G(L);
  switch (g->gcstate) {
    case GCState::Pause: {
      g->GCmemtrav = static_cast<lu_mem>(g->strt.size) * sizeof(StringObject*);
      restartcollection(g);
      g->gcstate = GCState::Propagate;
      return g->GCmemtrav;
    }
    case GCState::Propagate: {
      g->GCmemtrav = 0;
      if (g->gray != nullptr) propagatemark(g);
      if (g->gray == nullptr) g->gcstate = GCState::Atomic;
      return g->GCmemtrav;
    }
    case GCState::Atomic: {
      propagateall(g);  // barriers may have grayed objects since propagate ended
      lu_mem work = atomic(L);
      entersweep(L);
      g->GCestimate = gettotalbytes(g);
      return work;
    }
    case GCState::SweepAllGC: return sweepstep(L, g, GCState::SweepFinObj, &g->finobj);
    case GCState::SweepFinObj: return sweepstep(L, g, GCState::SweepToBeFnz, &g->tobefnz);
    case GCState::SweepToBeFnz: return sweepstep(L, g, GCState::SweepEnd, nullptr);
    case GCState::SweepEnd: {
      lua_assert(g->sweepgc == nullptr);
      makewhite(g, g->mainthread);  // the main thread lives outside the lists
      checkSizes(L, g);
      g->gcstate = GCState::CallFin;
      return 0;
    }
    case GCState::CallFin: {
      if (g->tobefnz != nullptr && g->gckind != KGC_EMERGENCY) {
        return runafewfinalizers(L) * GCFINALIZECOST;
      }
      g->gcstate = GCState::Pause;
      return 0;
    }
    default: lua_assert(0); return 0;
  }
}

// Debt converted to work units, saturating.
l_mem getdebt(const GlobalState* g) {
  l_mem debt = g->GCdebt;
  if (debt <= 0) return 0;
  debt = debt / STEPMULADJ + 1;
  const int stepmul = g->gcstepmul > 0 ? g->gcstepmul : 1;
  return debt < MAX_LMEM / stepmul ? debt * stepmul : MAX_LMEM;
}

}  // namespace

// ---- public interface ---------------------------------------------------------------------

Collectable* luaC_newobj(lua_State* L, int tt, size_t sz) {
  GlobalState* g = G(L);
  tt &= 0x3F;  // tolerate a tag with the collectable bit
  Collectable* o = static_cast<Collectable*>(luaM_newobject(L, novariant(tt), sz));
  o->marked = luaC_white(g);
  o->tt = static_cast<lu_byte>(tt);
  o->next = g->allgc;
  g->allgc = o;
  return o;
}

// Fixed objects are gray forever: never traversed, never swept in a cycle.
void luaC_fix(lua_State* L, Collectable* o) {
  GlobalState* g = G(L);
  Collectable** p = &g->allgc;
  while (*p != o) p = &(*p)->next;  // normally the newest object, at the head
  *p = o->next;
  white2gray(o);
  o->marked |= bitmask(FIXEDBIT);
  o->next = g->fixedgc;
  g->fixedgc = o;
}

void luaC_barrier_(lua_State* L, Collectable* o, Collectable* v) {
  GlobalState* g = G(L);
  lua_assert(isblack(o) && iswhite(v) && !isdead(g, v) && !isdead(g, o));
  if (keepinvariant(g)) {
    reallymarkobject(g, v);  // keep "black never points to white"
  } else {
    lua_assert(issweepphase(g));  // no object is black after the sweep
    makewhite(g, o);  // sweeping: avoid further barriers on o
  }
}

void luaC_barrierback_(lua_State* L, Table* t) {
  GlobalState* g = G(L);
  lua_assert(isblack(t) && !isdead(g, t));
  black2gray(t);
  linkgclist(t, g->grayagain);
}

void luaC_upvalbarrier_(lua_State* L, UpValue* uv) {
  GlobalState* g = G(L);
  lua_assert(!upisopen(uv));  // an open upvalue's value lives in a traversed stack
  if (keepinvariant(g)) markvalue(g, uv->v);
}

void luaC_upvdeccount(lua_State* L, UpValue* uv) {
  lua_assert(uv->refcount > 0);
  uv->refcount--;
  if (uv->refcount == 0 && !upisopen(uv)) luaM_free(L, uv);
}

void luaC_checkfinalizer(lua_State* L, Collectable* o, Table* mt) {
  GlobalState* g = G(L);
  if (tofinalize(o) || gfasttm(g, mt, TM_GC) == nullptr) return;
  if (issweepphase(g)) {
    makewhite(g, o);  // it may not have been swept yet
    if (g->sweepgc == &o->next) g->sweepgc = sweeptolive(L, g->sweepgc);
  }
  Collectable** p = &g->allgc;
  while (*p != o) p = &(*p)->next;
  *p = o->next;
  o->next = g->finobj;
  g->finobj = o;
  o->marked |= bitmask(FINALIZEDBIT);
}

void luaC_runtilstate(lua_State* L, int statesmask) {
  GlobalState* g = G(L);
  while (!(statesmask & gcstatebit(g->gcstate))) singlestep(L);
}

void luaC_step(lua_State* L) {
  GlobalState* g = G(L);
  if (!g->gcrunning) {
    luaE_setdebt(g, GCSTOPPEDDEBT);
    return;
  }
  l_mem debt = getdebt(g);
  do {
    const lu_mem work = singlestep(L);
    debt -= static_cast<l_mem>(work);
  } while (debt > -GCSTEPSIZE && g->gcstate != GCState::Pause);
  if (g->gcstate == GCState::Pause) {
    setpause(g);
  } else {
    const int stepmul = g->gcstepmul > 0 ? g->gcstepmul : 1;
    debt = (debt / stepmul) * STEPMULADJ;  // work units back to bytes
    luaE_setdebt(g, debt);
    runafewfinalizers(L);
  }
}

void luaC_stressstep(lua_State* L) {
  GlobalState* g = G(L);
  if (!g->gcrunning) return;
  singlestep(L);
  if (g->gcstate == GCState::Pause) setpause(g);
}

void luaC_fullgc(lua_State* L, int isemergency) {
  GlobalState* g = G(L);
  if (isemergency) g->gckind = KGC_EMERGENCY;
  // Black objects may exist: sweep them all back to white before restarting.
  if (keepinvariant(g)) entersweep(L);
  luaC_runtilstate(L, gcstatebit(GCState::Pause));    // finish a pending sweep
  luaC_runtilstate(L, ~gcstatebit(GCState::Pause));   // start a new cycle
  luaC_runtilstate(L, gcstatebit(GCState::CallFin));  // up to the finalizers
  luaC_runtilstate(L, gcstatebit(GCState::Pause));    // run them (not in emergency)
  g->gckind = KGC_NORMAL;
  setpause(g);
}

void luaC_freeallobjects(lua_State* L) {
  GlobalState* g = G(L);
  separatetobefnz(g, true);
  callallpendingfinalizers(L);
  // No marking from here on: closing a dying thread's upvalues must not touch
  // objects already freed.
  g->gcstate = GCState::Pause;
  g->currentwhite = WHITEBITS;  // both whites: every object looks dead
  g->gckind = KGC_NORMAL;
  sweepwholelist(L, &g->finobj);
  sweepwholelist(L, &g->allgc);
  sweepwholelist(L, &g->fixedgc);
  lua_assert(g->allgc == nullptr && g->finobj == nullptr && g->fixedgc == nullptr);
}
