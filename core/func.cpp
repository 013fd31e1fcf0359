// Prototypes, closures and upvalue cells.
//
// Upvalue cells are shared by the closures that capture the same variable and
// are reference counted rather than collected. While the variable's stack slot
// is alive the cell is open: it points into the stack and sits in the thread's
// open list, sorted by decreasing stack level so that closing a block only
// looks at the head of the list.

#include "core/func.h"

#include "core/gc.h"
#include "core/mem.h"
#include "core/state.h"

CClosure* luaF_newCclosure(lua_State* L, int n) {
  CClosure* c = gco2ccl(luaC_newobj(L, LUA_TCCL, sizeCclosure(n)));
  c->nupvalues = static_cast<lu_byte>(n);
  c->gclist = nullptr;
  c->f = nullptr;
  return c;
}

LClosure* luaF_newLclosure(lua_State* L, int n) {
  LClosure* c = gco2lcl(luaC_newobj(L, LUA_TLCL, sizeLclosure(n)));
  c->nupvalues = static_cast<lu_byte>(n);
  c->gclist = nullptr;
  c->p = nullptr;
  for (int i = 0; i < n; i++) c->upvals[i] = nullptr;
  return c;
}

void luaF_initupvals(lua_State* L, LClosure* cl) {
  for (int i = 0; i < cl->nupvalues; i++) {
    UpValue* uv = luaM_new<UpValue>(L);
    uv->refcount = 1;
    uv->v = &uv->u.value;  // closed from the start
    setnilvalue(uv->v);
    cl->upvals[i] = uv;
  }
}

UpValue* luaF_findupval(lua_State* L, StkId level) {
  UpValue** pp = &L->openupval;
  UpValue* p;
  while ((p = *pp) != nullptr && p->v >= level) {
    if (p->v == level) return p;
    pp = &p->u.open.next;
  }
  // Not found: create it at this point of the list, keeping the order.
  UpValue* uv = luaM_new<UpValue>(L);
  uv->refcount = 0;
  uv->u.open.next = *pp;
  uv->u.open.touched = 1;
  uv->v = level;
  *pp = uv;
  // A thread that had no open upvalues is not yet in the global list.
  if (L->twups == L) {
    L->twups = G(L)->twups;
    G(L)->twups = L;
  }
  return uv;
}

void luaF_close(lua_State* L, StkId level) {
  UpValue* uv;
  while ((uv = L->openupval) != nullptr && uv->v >= level) {
    L->openupval = uv->u.open.next;
    if (uv->refcount == 0) {
      luaM_free(L, uv);  // no closure uses it any more
    } else {
      setobj(L, &uv->u.value, uv->v);
      uv->v = &uv->u.value;
      luaC_upvalbarrier(L, uv);
    }
  }
}

Prototype* luaF_newproto(lua_State* L) {
  Prototype* f = gco2p(luaC_newobj(L, LUA_TPROTO, sizeof(Prototype)));
  f->numparams = 0;
  f->is_vararg = 0;
  f->maxstacksize = 0;
  f->sizeupvalues = 0;
  f->sizek = 0;
  f->sizecode = 0;
  f->sizelineinfo = 0;
  f->sizep = 0;
  f->sizelocvars = 0;
  f->linedefined = 0;
  f->lastlinedefined = 0;
  f->k = nullptr;
  f->code = nullptr;
  f->p = nullptr;
  f->lineinfo = nullptr;
  f->locvars = nullptr;
  f->upvalues = nullptr;
  f->cache = nullptr;
  f->source = nullptr;
  f->gclist = nullptr;
  return f;
}

void luaF_freeproto(lua_State* L, Prototype* f) {
  luaM_freearray(L, f->code, static_cast<size_t>(f->sizecode));
  luaM_freearray(L, f->p, static_cast<size_t>(f->sizep));
  luaM_freearray(L, f->k, static_cast<size_t>(f->sizek));
  luaM_freearray(L, f->lineinfo, static_cast<size_t>(f->sizelineinfo));
  luaM_freearray(L, f->locvars, static_cast<size_t>(f->sizelocvars));
  luaM_freearray(L, f->upvalues, static_cast<size_t>(f->sizeupvalues));
  luaM_free(L, f);
}

// The records are ordered by start, so the scan can stop at the first one
// that starts after pc.
const char* luaF_getlocalname(const Prototype* f, int local_number, int pc) {
  for (int i = 0; i < f->sizelocvars && f->locvars[i].startpc <= pc; i++) {
    if (pc < f->locvars[i].endpc) {
      local_number--;
      if (local_number == 0) return getstr(f->locvars[i].varname);
    }
  }
  return nullptr;
}
