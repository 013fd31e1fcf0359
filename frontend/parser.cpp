// Parser: one pass over the token stream, driving the code generator.
//
// Recursive descent for statements, precedence climbing for expressions. Each
// function body gets a FuncState, each block a BlockCnt; both live on the
// native stack. Names resolve to locals, upvalues (created on the way out
// through enclosing functions) or fields of the environment upvalue
// "_AMBIENTE".
#include "frontend/parser.h"

#include <climits>

#include "core/debug.h"
#include "core/do.h"
#include "core/func.h"
#include "core/gc.h"
#include "core/mem.h"
#include "core/strings.h"
#include "core/table.h"
#include "frontend/code.h"

// One per block being compiled.
struct BlockCnt {
  BlockCnt* previous;
  int firstlabel;   // index of the block's first label
  int firstgoto;    // index of the block's first pending goto
  lu_byte nactvar;  // active locals outside the block
  lu_byte upval;    // some local of the block is captured by a closure
  lu_byte isloop;   // the block is a loop body (defines the "pare" label)
};

namespace {

constexpr int MAXVARS = 200;  // active locals per function
constexpr int UNARY_PRIORITY = 12;

// Texts the parser creates itself.
constexpr char BREAK_LABEL[] = "pare";

// A reserved word, so it is one fixed string object and no user label can
// take its name.
StringObject* breakname(lua_State* L) { return luaS_newlstr(L, BREAK_LABEL, sizeof(BREAK_LABEL) - 1); }

void statement(LexState* ls);
void expr(LexState* ls, expdesc* v);

// ---- errors ----------------------------------------------------------------------

[[noreturn]] void error_expected(LexState* ls, int token) {
  luaX_syntaxerror(ls, luaO_pushfstring(ls->L, "%s esperado", luaX_token2str(ls, token)));
}

[[noreturn]] void errorlimit(FuncState* fs, int limit, const char* what) {
  lua_State* L = fs->ls->L;
  int line = fs->f->linedefined;
  const char* where = (line == 0) ? "função principal" : luaO_pushfstring(L, "função na linha %d", line);
  luaX_syntaxerror(fs->ls, luaO_pushfstring(L, "%s demais (o limite é %d) em %s", what, limit, where));
}

void checklimit(FuncState* fs, int v, int l, const char* what) {
  if (v > l) errorlimit(fs, l, what);
}

// Errors about gotos and labels carry no "próximo" part: the token code is
// cleared. The diagnostic span becomes the given one.
[[noreturn]] void semerror(LexState* ls, const char* msg, uint64_t start, uint64_t end) {
  ls->t.start = start;
  ls->t.end = end;
  ls->t.token = 0;
  luaX_syntaxerror(ls, msg);
}

// ---- token helpers -----------------------------------------------------------------

bool testnext(LexState* ls, int c) {
  if (ls->t.token == c) {
    luaX_next(ls);
    return true;
  }
  return false;
}

void check(LexState* ls, int c) {
  if (ls->t.token != c) error_expected(ls, c);
}

void checknext(LexState* ls, int c) {
  check(ls, c);
  luaX_next(ls);
}

void check_condition(LexState* ls, bool c, const char* msg) {
  if (!c) luaX_syntaxerror(ls, msg);
}

// Closing token `what` of a construct opened by `who` at line `where`.
void check_match(LexState* ls, int what, int who, int where) {
  if (testnext(ls, what)) return;
  if (where == ls->linenumber) error_expected(ls, what);
  luaX_syntaxerror(ls, luaO_pushfstring(ls->L, "%s esperado (para fechar %s da linha %d)", luaX_token2str(ls, what),
                                        luaX_token2str(ls, who), where));
}

StringObject* str_checkname(LexState* ls) {
  check(ls, TK_NAME);
  StringObject* ts = ls->t.seminfo.ts;
  luaX_next(ls);
  return ts;
}

void init_exp(expdesc* e, expkind k, int i) {
  e->f = e->t = NO_JUMP;
  e->k = k;
  e->u.info = i;
}

void codestring(LexState* ls, expdesc* e, StringObject* s) { init_exp(e, VK, luaK_stringK(ls->fs, s)); }

void checkname(LexState* ls, expdesc* e) { codestring(ls, e, str_checkname(ls)); }

// Nesting of statements and expressions is bounded by the native-call limit,
// so that deeply nested source cannot exhaust the native stack.
void enterlevel(LexState* ls) {
  lua_State* L = ls->L;
  ++L->nCcalls;
  checklimit(ls->fs, L->nCcalls, LUAI_MAXCCALLS, "C levels");
}

void leavelevel(LexState* ls) { ls->L->nCcalls--; }

// ---- local variables ---------------------------------------------------------------

int registerlocalvar(LexState* ls, StringObject* varname) {
  FuncState* fs = ls->fs;
  Prototype* f = fs->f;
  int oldsize = f->sizelocvars;
  luaM_growvector(ls->L, f->locvars, fs->nlocvars, f->sizelocvars, SHRT_MAX, "variáveis locais");
  while (oldsize < f->sizelocvars) f->locvars[oldsize++].varname = nullptr;
  f->locvars[fs->nlocvars].varname = varname;
  luaC_objbarrier(ls->L, f, varname);
  return fs->nlocvars++;
}

// Declares a local; it becomes visible with adjustlocalvars.
void new_localvar(LexState* ls, StringObject* name) {
  FuncState* fs = ls->fs;
  Dyndata* dyd = ls->dyd;
  int reg = registerlocalvar(ls, name);
  checklimit(fs, dyd->actvar.n + 1 - fs->firstlocal, MAXVARS, "variáveis locais");
  luaM_growvector(ls->L, dyd->actvar.arr, dyd->actvar.n + 1, dyd->actvar.size, INT_MAX, "variáveis locais");
  dyd->actvar.arr[dyd->actvar.n++].idx = static_cast<short>(reg);
}

template <size_t N>
void new_localvarliteral(LexState* ls, const char (&name)[N]) {
  new_localvar(ls, luaX_newstring(ls, name, N - 1));
}

LocalVarInfo* getlocvar(FuncState* fs, int i) {
  int idx = fs->ls->dyd->actvar.arr[fs->firstlocal + i].idx;
  lua_assert(idx < fs->nlocvars);
  return &fs->f->locvars[idx];
}

void adjustlocalvars(LexState* ls, int nvars) {
  FuncState* fs = ls->fs;
  fs->nactvar = static_cast<lu_byte>(fs->nactvar + nvars);
  for (; nvars; nvars--) getlocvar(fs, fs->nactvar - nvars)->startpc = fs->pc;
}

void removevars(FuncState* fs, int tolevel) {
  fs->ls->dyd->actvar.n -= (fs->nactvar - tolevel);
  while (fs->nactvar > tolevel) getlocvar(fs, --fs->nactvar)->endpc = fs->pc;
}

// ---- name resolution ---------------------------------------------------------------

int searchupvalue(FuncState* fs, StringObject* name) {
  UpvalueDesc* up = fs->f->upvalues;
  for (int i = 0; i < fs->nups; i++)
    if (up[i].name == name) return i;
  return -1;
}

int newupvalue(FuncState* fs, StringObject* name, expdesc* v) {
  Prototype* f = fs->f;
  int oldsize = f->sizeupvalues;
  checklimit(fs, fs->nups + 1, MAXUPVAL, "valores externos");
  luaM_growvector(fs->ls->L, f->upvalues, fs->nups, f->sizeupvalues, MAXUPVAL, "valores externos");
  while (oldsize < f->sizeupvalues) f->upvalues[oldsize++].name = nullptr;
  f->upvalues[fs->nups].instack = (v->k == VLOCAL);
  f->upvalues[fs->nups].idx = static_cast<lu_byte>(v->u.info);
  f->upvalues[fs->nups].name = name;
  luaC_objbarrier(fs->ls->L, f, name);
  return fs->nups++;
}

int searchvar(FuncState* fs, StringObject* n) {
  for (int i = static_cast<int>(fs->nactvar) - 1; i >= 0; i--)
    if (n == getlocvar(fs, i)->varname) return i;
  return -1;
}

// The block that declares local `level` must close it when left.
void markupval(FuncState* fs, int level) {
  BlockCnt* bl = fs->bl;
  while (bl->nactvar > level) bl = bl->previous;
  bl->upval = 1;
}

// Resolves n in fs and, failing that, in the enclosing functions; `base` is
// true for the function where the name is used (a local found there is not
// captured).
void singlevaraux(FuncState* fs, StringObject* n, expdesc* var, bool base) {
  if (fs == nullptr) {  // not found anywhere: a global
    init_exp(var, VVOID, 0);
    return;
  }
  int v = searchvar(fs, n);
  if (v >= 0) {
    init_exp(var, VLOCAL, v);
    if (!base) markupval(fs, v);
    return;
  }
  int idx = searchupvalue(fs, n);
  if (idx < 0) {
    singlevaraux(fs->prev, n, var, false);
    if (var->k == VVOID) return;
    idx = newupvalue(fs, n, var);
  }
  init_exp(var, VUPVAL, idx);
}

void singlevar(LexState* ls, expdesc* var) {
  StringObject* varname = str_checkname(ls);
  FuncState* fs = ls->fs;
  singlevaraux(fs, varname, var, true);
  if (var->k == VVOID) {  // global: _AMBIENTE[varname]
    expdesc key;
    singlevaraux(fs, ls->envn, var, true);
    lua_assert(var->k != VVOID);
    codestring(ls, &key, varname);
    luaK_indexed(fs, var, &key);
  }
}

// Makes nexps values (the last one e) fill nvars variables.
void adjust_assign(LexState* ls, int nvars, int nexps, expdesc* e) {
  FuncState* fs = ls->fs;
  int extra = nvars - nexps;
  if (hasmultret(e->k)) {
    extra++;  // the call or vararg itself supplies the missing values
    if (extra < 0) extra = 0;
    luaK_setreturns(fs, e, extra);
    if (extra > 1) luaK_reserveregs(fs, extra - 1);
  } else {
    if (e->k != VVOID) luaK_exp2nextreg(fs, e);
    if (extra > 0) {
      int reg = fs->freereg;
      luaK_reserveregs(fs, extra);
      luaK_nil(fs, reg, extra);
    }
  }
  if (nexps > nvars) fs->freereg = static_cast<lu_byte>(fs->freereg - (nexps - nvars));  // drop the surplus
}

// ---- gotos and labels ----------------------------------------------------------------

// Resolves pending goto g against `label` and removes it from the list.
void closegoto(LexState* ls, int g, Labeldesc* label) {
  FuncState* fs = ls->fs;
  Labellist* gl = &ls->dyd->gt;
  Labeldesc* gt = &gl->arr[g];
  lua_assert(gt->name == label->name);
  if (gt->nactvar < label->nactvar) {
    StringObject* vname = getlocvar(fs, gt->nactvar)->varname;
    const char* msg = luaO_pushfstring(ls->L, "<vápara %s> na linha %d entra no escopo da variável local '%s'",
                                       getstr(gt->name), gt->line, getstr(vname));
    semerror(ls, msg, gt->start, gt->end);
  }
  luaK_patchlist(fs, gt->pc, label->pc);
  for (int i = g; i < gl->n - 1; i++) gl->arr[i] = gl->arr[i + 1];
  gl->n--;
}

// Tries to resolve pending goto g with a label of the current block.
bool findlabel(LexState* ls, int g) {
  FuncState* fs = ls->fs;
  BlockCnt* bl = fs->bl;
  Dyndata* dyd = ls->dyd;
  Labeldesc* gt = &dyd->gt.arr[g];
  for (int i = bl->firstlabel; i < dyd->label.n; i++) {
    Labeldesc* lb = &dyd->label.arr[i];
    if (lb->name == gt->name) {
      // Leaving the scope of some locals: close their upvalues if needed.
      if (gt->nactvar > lb->nactvar && (bl->upval || dyd->label.n > bl->firstlabel))
        luaK_patchclose(fs, gt->pc, lb->nactvar);
      closegoto(ls, g, lb);
      return true;
    }
  }
  return false;
}

int newlabelentry(LexState* ls, Labellist* l, StringObject* name, int line, int pc, uint64_t start, uint64_t end) {
  int n = l->n;
  luaM_growvector(ls->L, l->arr, n, l->size, SHRT_MAX, "rótulos e desvios");
  l->arr[n].name = name;
  l->arr[n].line = line;
  l->arr[n].nactvar = ls->fs->nactvar;
  l->arr[n].pc = pc;
  l->arr[n].start = start;
  l->arr[n].end = end;
  l->n = n + 1;
  return n;
}

// Resolves the pending gotos of the current block that name the new label.
void findgotos(LexState* ls, Labeldesc* lb) {
  Labellist* gl = &ls->dyd->gt;
  int i = ls->fs->bl->firstgoto;
  while (i < gl->n) {
    if (gl->arr[i].name == lb->name)
      closegoto(ls, i, lb);
    else
      i++;
  }
}

// On leaving a block its pending gotos move to the enclosing block; those that
// leave the scope of captured locals must close them on the way.
void movegotosout(FuncState* fs, BlockCnt* bl) {
  int i = bl->firstgoto;
  Labellist* gl = &fs->ls->dyd->gt;
  while (i < gl->n) {
    Labeldesc* gt = &gl->arr[i];
    if (gt->nactvar > bl->nactvar) {
      if (bl->upval) luaK_patchclose(fs, gt->pc, bl->nactvar);
      gt->nactvar = bl->nactvar;
    }
    if (!findlabel(fs->ls, i)) i++;
  }
}

void enterblock(FuncState* fs, BlockCnt* bl, lu_byte isloop) {
  bl->isloop = isloop;
  bl->nactvar = fs->nactvar;
  bl->firstlabel = fs->ls->dyd->label.n;
  bl->firstgoto = fs->ls->dyd->gt.n;
  bl->upval = 0;
  bl->previous = fs->bl;
  fs->bl = bl;
  lua_assert(fs->freereg == fs->nactvar);
}

// The end of every loop is the target of its "pare" statements.
void breaklabel(LexState* ls) {
  StringObject* n = breakname(ls->L);
  int l = newlabelentry(ls, &ls->dyd->label, n, 0, ls->fs->pc, ls->t.start, ls->t.end);
  findgotos(ls, &ls->dyd->label.arr[l]);
}

[[noreturn]] void undefgoto(LexState* ls, Labeldesc* gt) {
  const char* msg;
  if (gt->name == breakname(ls->L))
    msg = luaO_pushfstring(ls->L, "<%s> na linha %d não está dentro de um laço", getstr(gt->name), gt->line);
  else
    msg = luaO_pushfstring(ls->L, "nenhum rótulo visível '%s' para <vápara> na linha %d", getstr(gt->name), gt->line);
  semerror(ls, msg, gt->start, gt->end);
}

void leaveblock(FuncState* fs) {
  BlockCnt* bl = fs->bl;
  LexState* ls = fs->ls;
  if (bl->previous && bl->upval) {
    // an inner block with captured locals closes them when it ends normally
    int j = luaK_jump(fs);
    luaK_patchclose(fs, j, bl->nactvar);
    luaK_patchtohere(fs, j);
  }
  if (bl->isloop) breaklabel(ls);
  fs->bl = bl->previous;
  removevars(fs, bl->nactvar);
  lua_assert(bl->nactvar == fs->nactvar);
  fs->freereg = fs->nactvar;
  ls->dyd->label.n = bl->firstlabel;  // the block's labels go out of scope
  if (bl->previous)
    movegotosout(fs, bl);
  else if (bl->firstgoto < ls->dyd->gt.n)  // function body with a goto left
    undefgoto(ls, &ls->dyd->gt.arr[bl->firstgoto]);
}

// ---- functions ----------------------------------------------------------------------

Prototype* addprototype(LexState* ls) {
  lua_State* L = ls->L;
  FuncState* fs = ls->fs;
  Prototype* f = fs->f;
  if (fs->np >= f->sizep) {
    int oldsize = f->sizep;
    luaM_growvector(L, f->p, fs->np, f->sizep, MAXARG_Bx, "funções");
    while (oldsize < f->sizep) f->p[oldsize++] = nullptr;
  }
  Prototype* clp = luaF_newproto(L);
  f->p[fs->np++] = clp;
  luaC_objbarrier(L, f, clp);
  return clp;
}

// The closure of the function just parsed, in the next free register of the
// enclosing function.
void codeclosure(LexState* ls, expdesc* v) {
  FuncState* fs = ls->fs->prev;
  init_exp(v, VRELOCABLE, luaK_codeABx(fs, OP_CLOSURE, 0, static_cast<unsigned int>(fs->np - 1)));
  luaK_exp2nextreg(fs, v);
}

void open_func(LexState* ls, FuncState* fs, BlockCnt* bl) {
  Prototype* f = fs->f;
  fs->prev = ls->fs;
  fs->ls = ls;
  ls->fs = fs;
  fs->pc = 0;
  fs->lasttarget = 0;
  fs->jpc = NO_JUMP;
  fs->freereg = 0;
  fs->nk = 0;
  fs->np = 0;
  fs->nups = 0;
  fs->nlocvars = 0;
  fs->nactvar = 0;
  fs->firstlocal = ls->dyd->actvar.n;
  fs->bl = nullptr;
  f->source = ls->source;
  luaC_objbarrier(ls->L, f, f->source);
  f->maxstacksize = 2;  // registers 0/1 are always valid
  enterblock(fs, bl, 0);
}

template <class T>
void shrinkvector(lua_State* L, T*& v, int& size, int n) {
  v = luaM_reallocvector<T>(L, v, static_cast<size_t>(size), static_cast<size_t>(n));
  size = n;
}

void close_func(LexState* ls) {
  lua_State* L = ls->L;
  FuncState* fs = ls->fs;
  Prototype* f = fs->f;
  luaK_ret(fs, 0, 0);  // final return
  leaveblock(fs);
  shrinkvector(L, f->code, f->sizecode, fs->pc);
  shrinkvector(L, f->lineinfo, f->sizelineinfo, fs->pc);
  shrinkvector(L, f->k, f->sizek, fs->nk);
  shrinkvector(L, f->p, f->sizep, fs->np);
  shrinkvector(L, f->locvars, f->sizelocvars, fs->nlocvars);
  shrinkvector(L, f->upvalues, f->sizeupvalues, fs->nups);
  lua_assert(fs->bl == nullptr);
  ls->fs = fs->prev;
  luaC_checkGC(L);
}

// ---- grammar: blocks ------------------------------------------------------------------

bool block_follow(LexState* ls, bool withuntil) {
  switch (ls->t.token) {
    case TK_ELSE:
    case TK_ELSEIF:
    case TK_END:
    case TK_EOS:
      return true;
    case TK_UNTIL:
      return withuntil;
    default:
      return false;
  }
}

void statlist(LexState* ls) {
  while (!block_follow(ls, true)) {
    if (ls->t.token == TK_RETURN) {
      statement(ls);
      return;  // "retorne" ends the block
    }
    statement(ls);
  }
}

// ---- grammar: expressions -------------------------------------------------------------

// '.' NAME or ':' NAME
void fieldsel(LexState* ls, expdesc* v) {
  FuncState* fs = ls->fs;
  expdesc key;
  luaK_exp2anyregup(fs, v);
  luaX_next(ls);
  checkname(ls, &key);
  luaK_indexed(fs, v, &key);
}

// '[' expr ']'
void yindex(LexState* ls, expdesc* v) {
  luaX_next(ls);
  expr(ls, v);
  luaK_exp2val(ls->fs, v);
  checknext(ls, ']');
}

struct ConsControl {
  expdesc v;     // last positional item read, not yet stored
  expdesc* t;    // the table
  int nh;        // keyed items
  int na;        // positional items
  int tostore;   // positional items waiting for a SETLIST
};

void recfield(LexState* ls, ConsControl* cc) {
  FuncState* fs = ls->fs;
  int reg = fs->freereg;
  expdesc key, val;
  if (ls->t.token == TK_NAME) {
    checklimit(fs, cc->nh, INT_MAX, "itens em um construtor");
    checkname(ls, &key);
  } else {
    yindex(ls, &key);
  }
  cc->nh++;
  checknext(ls, '=');
  int rkkey = luaK_exp2RK(fs, &key);
  expr(ls, &val);
  luaK_codeABC(fs, OP_SETTABLE, cc->t->u.info, rkkey, luaK_exp2RK(fs, &val));
  fs->freereg = static_cast<lu_byte>(reg);
}

// Puts the pending positional item in its register, flushing a full batch.
void closelistfield(FuncState* fs, ConsControl* cc) {
  if (cc->v.k == VVOID) return;
  luaK_exp2nextreg(fs, &cc->v);
  cc->v.k = VVOID;
  if (cc->tostore == LFIELDS_PER_FLUSH) {
    luaK_setlist(fs, cc->t->u.info, cc->na, cc->tostore);
    cc->tostore = 0;
  }
}

void lastlistfield(FuncState* fs, ConsControl* cc) {
  if (cc->tostore == 0) return;
  if (hasmultret(cc->v.k)) {  // a final call or '...' contributes all its values
    luaK_setmultret(fs, &cc->v);
    luaK_setlist(fs, cc->t->u.info, cc->na, LUA_MULTRET);
    cc->na--;  // not counted in the size hint
  } else {
    if (cc->v.k != VVOID) luaK_exp2nextreg(fs, &cc->v);
    luaK_setlist(fs, cc->t->u.info, cc->na, cc->tostore);
  }
}

void listfield(LexState* ls, ConsControl* cc) {
  expr(ls, &cc->v);
  checklimit(ls->fs, cc->na, INT_MAX, "itens em um construtor");
  cc->na++;
  cc->tostore++;
}

void field(LexState* ls, ConsControl* cc) {
  switch (ls->t.token) {
    case TK_NAME:
      if (luaX_lookahead(ls) != '=')
        listfield(ls, cc);
      else
        recfield(ls, cc);
      break;
    case '[':
      recfield(ls, cc);
      break;
    default:
      listfield(ls, cc);
      break;
  }
}

// Table constructor '{' ... '}' and list constructor '[' ... ']'. They share
// everything but the accepted items and the NEWTABLE marker.
void constructor(LexState* ls, expdesc* t, bool islist) {
  FuncState* fs = ls->fs;
  int line = ls->linenumber;
  int open = islist ? '[' : '{';
  int close = islist ? ']' : '}';
  int pc = luaK_codeABC(fs, OP_NEWTABLE, 0, 0, 0);
  ConsControl cc;
  cc.na = cc.nh = cc.tostore = 0;
  cc.t = t;
  init_exp(t, VRELOCABLE, pc);
  init_exp(&cc.v, VVOID, 0);
  luaK_exp2nextreg(fs, t);  // the table goes to the next free register
  checknext(ls, open);
  do {
    lua_assert(cc.v.k == VVOID || cc.tostore > 0);
    if (ls->t.token == close) break;
    closelistfield(fs, &cc);
    if (islist)
      listfield(ls, &cc);
    else
      field(ls, &cc);
  } while (testnext(ls, ',') || testnext(ls, ';'));
  check_match(ls, close, open, line);
  lastlistfield(fs, &cc);
  SETARG_B(fs->f->code[pc], luaO_int2fb(static_cast<unsigned int>(cc.na)));
  SETARG_C(fs->f->code[pc], islist ? NEWTABLE_LIST_MARK : luaO_int2fb(static_cast<unsigned int>(cc.nh)));
}

void parlist(LexState* ls) {
  FuncState* fs = ls->fs;
  Prototype* f = fs->f;
  int nparams = 0;
  f->is_vararg = 0;
  if (ls->t.token != ')') {
    do {
      switch (ls->t.token) {
        case TK_NAME:
          new_localvar(ls, str_checkname(ls));
          nparams++;
          break;
        case TK_DOTS:
          luaX_next(ls);
          f->is_vararg = 1;
          break;
        default:
          luaX_syntaxerror(ls, "<nome> ou '...' esperado");
      }
    } while (!f->is_vararg && testnext(ls, ','));
  }
  adjustlocalvars(ls, nparams);
  f->numparams = fs->nactvar;
  luaK_reserveregs(fs, fs->nactvar);
}

// body -> '(' parlist ')' block 'fim'
void body(LexState* ls, expdesc* e, bool ismethod, int line) {
  FuncState new_fs;
  BlockCnt bl;
  new_fs.f = addprototype(ls);
  new_fs.f->linedefined = line;
  open_func(ls, &new_fs, &bl);
  checknext(ls, '(');
  if (ismethod) {
    new_localvarliteral(ls, "este");  // the receiver
    adjustlocalvars(ls, 1);
  }
  parlist(ls);
  checknext(ls, ')');
  statlist(ls);
  new_fs.f->lastlinedefined = ls->linenumber;
  check_match(ls, TK_END, TK_FUNCTION, line);
  codeclosure(ls, e);
  close_func(ls);
}

int explist(LexState* ls, expdesc* v) {
  int n = 1;
  expr(ls, v);
  while (testnext(ls, ',')) {
    luaK_exp2nextreg(ls->fs, v);
    expr(ls, v);
    n++;
  }
  return n;
}

void funcargs(LexState* ls, expdesc* f, int line) {
  FuncState* fs = ls->fs;
  expdesc args;
  switch (ls->t.token) {
    case '(':
      luaX_next(ls);
      if (ls->t.token == ')') {
        args.k = VVOID;
      } else {
        explist(ls, &args);
        luaK_setmultret(fs, &args);
      }
      check_match(ls, ')', '(', line);
      break;
    case '{':
      constructor(ls, &args, false);
      break;
    case TK_STRING:  // also the second half of a template literal
      codestring(ls, &args, ls->t.seminfo.ts);
      luaX_next(ls);
      break;
    default:
      luaX_syntaxerror(ls, "argumentos da função esperados");
  }
  lua_assert(f->k == VNONRELOC);
  int base = f->u.info;
  int nparams;
  if (hasmultret(args.k)) {
    nparams = LUA_MULTRET;
  } else {
    if (args.k != VVOID) luaK_exp2nextreg(fs, &args);
    nparams = fs->freereg - (base + 1);
  }
  init_exp(f, VCALL, luaK_codeABC(fs, OP_CALL, base, nparams + 1, 2));
  luaK_fixline(fs, line);
  fs->freereg = static_cast<lu_byte>(base + 1);  // the call leaves one value by default
}

void primaryexp(LexState* ls, expdesc* v) {
  switch (ls->t.token) {
    case '(': {
      int line = ls->linenumber;
      luaX_next(ls);
      expr(ls, v);
      check_match(ls, ')', '(', line);
      luaK_dischargevars(ls->fs, v);  // parentheses cut multiple results
      return;
    }
    case TK_NAME:
      singlevar(ls, v);
      return;
    default:
      luaX_syntaxerror(ls, "símbolo inesperado");
  }
}

// primaryexp { '.' NAME | '[' exp ']' | ':' NAME funcargs | funcargs }
void suffixedexp(LexState* ls, expdesc* v) {
  FuncState* fs = ls->fs;
  int line = ls->linenumber;
  primaryexp(ls, v);
  for (;;) {
    switch (ls->t.token) {
      case '.':
        fieldsel(ls, v);
        break;
      case '[': {  // after a prefix, '[' always indexes
        expdesc key;
        luaK_exp2anyregup(fs, v);
        yindex(ls, &key);
        luaK_indexed(fs, v, &key);
        break;
      }
      case ':': {
        expdesc key;
        luaX_next(ls);
        checkname(ls, &key);
        luaK_self(fs, v, &key);
        funcargs(ls, v, line);
        break;
      }
      case '(':
      case TK_STRING:
      case '{':
        luaK_exp2nextreg(fs, v);
        funcargs(ls, v, line);
        break;
      default:
        return;
    }
  }
}

void simpleexp(LexState* ls, expdesc* v) {
  switch (ls->t.token) {
    case TK_FLT:
      init_exp(v, VKFLT, 0);
      v->u.nval = ls->t.seminfo.r;
      break;
    case TK_INT:
      init_exp(v, VKINT, 0);
      v->u.ival = ls->t.seminfo.i;
      break;
    case TK_STRING:
      codestring(ls, v, ls->t.seminfo.ts);
      break;
    case TK_NIL:
      init_exp(v, VNIL, 0);
      break;
    case TK_TRUE:
      init_exp(v, VTRUE, 0);
      break;
    case TK_FALSE:
      init_exp(v, VFALSE, 0);
      break;
    case TK_DOTS: {
      FuncState* fs = ls->fs;
      check_condition(ls, fs->f->is_vararg, "não é possível usar '...' fora de uma função variádica");
      init_exp(v, VVARARG, luaK_codeABC(fs, OP_VARARG, 0, 1, 0));
      break;
    }
    case '{':
      constructor(ls, v, false);
      return;
    case '[':  // at the start of an expression '[' opens a list
      constructor(ls, v, true);
      return;
    case TK_FUNCTION:
      luaX_next(ls);
      body(ls, v, false, ls->linenumber);
      return;
    default:
      suffixedexp(ls, v);
      return;
  }
  luaX_next(ls);
}

UnOpr getunopr(int op) {
  switch (op) {
    case TK_NOT: return UnOpr::Not;
    case '-': return UnOpr::Minus;
    case '~': return UnOpr::BNot;
    case '#': return UnOpr::Len;
    default: return UnOpr::None;
  }
}

BinOpr getbinopr(int op) {
  switch (op) {
    case '+': return BinOpr::Add;
    case '-': return BinOpr::Sub;
    case '*': return BinOpr::Mul;
    case '%': return BinOpr::Mod;
    case '^': return BinOpr::Pow;
    case '/': return BinOpr::Div;
    case TK_IDIV: return BinOpr::IDiv;
    case '&': return BinOpr::BAnd;
    case '|': return BinOpr::BOr;
    case '~': return BinOpr::BXor;
    case TK_SHL: return BinOpr::Shl;
    case TK_SHR: return BinOpr::Shr;
    case TK_CONCAT: return BinOpr::Concat;
    case TK_NE: return BinOpr::Ne;
    case TK_EQ: return BinOpr::Eq;
    case '<': return BinOpr::Lt;
    case TK_LE: return BinOpr::Le;
    case '>': return BinOpr::Gt;
    case TK_GE: return BinOpr::Ge;
    case TK_AND: return BinOpr::And;
    case TK_OR: return BinOpr::Or;
    default: return BinOpr::None;
  }
}

// Left and right priority of each binary operator, in BinOpr order.
struct Priority {
  lu_byte left;
  lu_byte right;
};
constexpr Priority priority[] = {
    {10, 10}, {10, 10},                      // + -
    {11, 11}, {11, 11},                      // * %
    {14, 13},                                // ^ (right associative)
    {11, 11}, {11, 11},                      // / //
    {6, 6},   {4, 4},   {5, 5},              // & | ~
    {7, 7},   {7, 7},                        // << >>
    {9, 8},                                  // .. (right associative)
    {3, 3},   {3, 3},   {3, 3},              // == < <=
    {3, 3},   {3, 3},   {3, 3},              // ~= > >=
    {2, 2},   {1, 1}                         // e ou
};
static_assert(sizeof(priority) / sizeof(priority[0]) == static_cast<size_t>(BinOpr::None));

// subexpr -> (simpleexp | unop subexpr) { binop subexpr }, reading binary
// operators while they bind tighter than `limit`. Returns the first operator
// it did not take.
BinOpr subexpr(LexState* ls, expdesc* v, int limit) {
  enterlevel(ls);
  UnOpr uop = getunopr(ls->t.token);
  if (uop != UnOpr::None) {
    int line = ls->linenumber;
    luaX_next(ls);
    subexpr(ls, v, UNARY_PRIORITY);
    luaK_prefix(ls->fs, uop, v, line);
  } else {
    simpleexp(ls, v);
  }
  BinOpr op = getbinopr(ls->t.token);
  while (op != BinOpr::None && priority[static_cast<int>(op)].left > limit) {
    expdesc v2;
    int line = ls->linenumber;
    luaX_next(ls);
    luaK_infix(ls->fs, op, v);
    BinOpr nextop = subexpr(ls, &v2, priority[static_cast<int>(op)].right);
    luaK_posfix(ls->fs, op, v, &v2, line);
    op = nextop;
  }
  leavelevel(ls);
  return op;
}

void expr(LexState* ls, expdesc* v) { subexpr(ls, v, 0); }

// ---- grammar: statements ---------------------------------------------------------------

void block(LexState* ls) {
  FuncState* fs = ls->fs;
  BlockCnt bl;
  enterblock(fs, &bl, 0);
  statlist(ls);
  leaveblock(fs);
}

// Chain of assignment targets, linked from the last one read.
struct LHS_assign {
  LHS_assign* prev;
  expdesc v;
};

// A new target v that is a local or upvalue used as table or key by an
// earlier indexed target: that earlier target must see v's old value, so it
// is copied to a fresh register first.
void check_conflict(LexState* ls, LHS_assign* lh, expdesc* v) {
  FuncState* fs = ls->fs;
  int extra = fs->freereg;
  bool conflict = false;
  for (; lh; lh = lh->prev) {
    if (lh->v.k != VINDEXED) continue;
    if (lh->v.u.ind.vt == v->k && lh->v.u.ind.t == v->u.info) {
      conflict = true;
      lh->v.u.ind.vt = VLOCAL;
      lh->v.u.ind.t = static_cast<lu_byte>(extra);
    }
    if (v->k == VLOCAL && lh->v.u.ind.idx == v->u.info) {
      conflict = true;
      lh->v.u.ind.idx = static_cast<short>(extra);
    }
  }
  if (conflict) {
    OpCode op = (v->k == VLOCAL) ? OP_MOVE : OP_GETUPVAL;
    luaK_codeABC(fs, op, extra, v->u.info, 0);
    luaK_reserveregs(fs, 1);
  }
}

void restassign(LexState* ls, LHS_assign* lh, int nvars) {
  expdesc e;
  check_condition(ls, vkisvar(lh->v.k), "erro de sintaxe");
  if (testnext(ls, ',')) {
    LHS_assign nv;
    nv.prev = lh;
    suffixedexp(ls, &nv.v);
    if (nv.v.k != VINDEXED) check_conflict(ls, lh, &nv.v);
    checklimit(ls->fs, nvars + ls->L->nCcalls, LUAI_MAXCCALLS, "C levels");
    restassign(ls, &nv, nvars + 1);
  } else {
    checknext(ls, '=');
    int nexps = explist(ls, &e);
    if (nexps != nvars) {
      adjust_assign(ls, nvars, nexps, &e);
    } else {
      luaK_setoneret(ls->fs, &e);
      luaK_storevar(ls->fs, &lh->v, &e);
      return;  // the last value went straight to the last target
    }
  }
  init_exp(&e, VNONRELOC, ls->fs->freereg - 1);  // values sit on the stack, last on top
  luaK_storevar(ls->fs, &lh->v, &e);
}

// Condition of a loop: returns its false-exit list.
int cond(LexState* ls) {
  expdesc v;
  expr(ls, &v);
  if (v.k == VNIL) v.k = VFALSE;  // nil and false test alike
  luaK_goiftrue(ls->fs, &v);
  return v.f;
}

// 'vápara' NAME or 'pare', with the jump list pc that goes to the label.
void gotostat(LexState* ls, int pc) {
  int line = ls->linenumber;
  uint64_t start = ls->t.start;
  uint64_t end = ls->t.end;
  StringObject* label;
  if (testnext(ls, TK_GOTO)) {
    end = ls->t.end;  // the span ends with the label name
    label = str_checkname(ls);
  } else {
    luaX_next(ls);  // skip 'pare'
    label = breakname(ls->L);
  }
  int g = newlabelentry(ls, &ls->dyd->gt, label, line, pc, start, end);
  findlabel(ls, g);  // a backward jump resolves now
}

void checkrepeated(FuncState* fs, Labellist* ll, StringObject* label) {
  for (int i = fs->bl->firstlabel; i < ll->n; i++) {
    if (label == ll->arr[i].name) {
      LexState* ls = fs->ls;
      const char* msg = luaO_pushfstring(ls->L, "rótulo '%s' já definido na linha %d", getstr(label), ll->arr[i].line);
      semerror(ls, msg, ls->t.start, ls->t.end);
    }
  }
}

void skipnoopstat(LexState* ls) {
  while (ls->t.token == ';' || ls->t.token == TK_DBCOLON) statement(ls);
}

void labelstat(LexState* ls, StringObject* label, int line) {
  FuncState* fs = ls->fs;
  Labellist* ll = &ls->dyd->label;
  checkrepeated(fs, ll, label);
  checknext(ls, TK_DBCOLON);
  int l = newlabelentry(ls, ll, label, line, luaK_getlabel(fs), ls->t.start, ls->t.end);
  skipnoopstat(ls);
  // A label at the end of its block is outside the scope of the block's locals.
  if (block_follow(ls, false)) ll->arr[l].nactvar = fs->bl->nactvar;
  findgotos(ls, &ll->arr[l]);
}

// 'enquanto' cond 'início' block 'fim'
void whilestat(LexState* ls, int line) {
  FuncState* fs = ls->fs;
  BlockCnt bl;
  luaX_next(ls);
  int whileinit = luaK_getlabel(fs);
  int condexit = cond(ls);
  enterblock(fs, &bl, 1);
  checknext(ls, TK_DO);
  block(ls);
  luaK_jumpto(fs, whileinit);
  check_match(ls, TK_END, TK_WHILE, line);
  leaveblock(fs);
  luaK_patchtohere(fs, condexit);
}

// 'repita' block 'até' cond, the condition seeing the body's locals
void repeatstat(LexState* ls, int line) {
  FuncState* fs = ls->fs;
  int repeat_init = luaK_getlabel(fs);
  BlockCnt bl1, bl2;
  enterblock(fs, &bl1, 1);  // loop block
  enterblock(fs, &bl2, 0);  // scope block
  luaX_next(ls);
  statlist(ls);
  check_match(ls, TK_UNTIL, TK_REPEAT, line);
  int condexit = cond(ls);
  if (bl2.upval) luaK_patchclose(fs, condexit, bl2.nactvar);  // repeating must close captured locals
  leaveblock(fs);
  luaK_patchlist(fs, condexit, repeat_init);
  leaveblock(fs);
}

int exp1(LexState* ls) {
  expdesc e;
  expr(ls, &e);
  luaK_exp2nextreg(ls->fs, &e);
  lua_assert(e.k == VNONRELOC);
  return e.u.info;
}

void forbody(LexState* ls, int base, int line, int nvars, bool isnum) {
  BlockCnt bl;
  FuncState* fs = ls->fs;
  adjustlocalvars(ls, 3);  // the hidden control variables
  checknext(ls, TK_DO);
  int prep = isnum ? luaK_codeAsBx(fs, OP_FORPREP, base, NO_JUMP) : luaK_jump(fs);
  enterblock(fs, &bl, 0);  // scope of the declared variables
  adjustlocalvars(ls, nvars);
  luaK_reserveregs(fs, nvars);
  block(ls);
  leaveblock(fs);
  luaK_patchtohere(fs, prep);
  int endfor;
  if (isnum) {
    endfor = luaK_codeAsBx(fs, OP_FORLOOP, base, NO_JUMP);
  } else {
    luaK_codeABC(fs, OP_TFORCALL, base, 0, nvars);
    luaK_fixline(fs, line);
    endfor = luaK_codeAsBx(fs, OP_TFORLOOP, base + 2, NO_JUMP);
  }
  luaK_patchlist(fs, endfor, prep + 1);
  luaK_fixline(fs, line);
}

void fornum(LexState* ls, StringObject* varname, int line) {
  FuncState* fs = ls->fs;
  int base = fs->freereg;
  new_localvarliteral(ls, "(índice de para)");
  new_localvarliteral(ls, "(limite de para)");
  new_localvarliteral(ls, "(passo de para)");
  new_localvar(ls, varname);
  checknext(ls, '=');
  exp1(ls);  // initial value
  checknext(ls, ',');
  exp1(ls);  // limit
  if (testnext(ls, ',')) {
    exp1(ls);  // step
  } else {
    luaK_codek(fs, fs->freereg, luaK_intK(fs, 1));  // default step: integer 1
    luaK_reserveregs(fs, 1);
  }
  forbody(ls, base, line, 1, true);
}

void forlist(LexState* ls, StringObject* indexname) {
  FuncState* fs = ls->fs;
  expdesc e;
  int nvars = 4;  // the three hidden ones and the first declared
  int base = fs->freereg;
  new_localvarliteral(ls, "(gerador de para)");
  new_localvarliteral(ls, "(estado de para)");
  new_localvarliteral(ls, "(controle de para)");
  new_localvar(ls, indexname);
  while (testnext(ls, ',')) {
    new_localvar(ls, str_checkname(ls));
    nvars++;
  }
  checknext(ls, TK_IN);
  int line = ls->linenumber;
  adjust_assign(ls, 3, explist(ls, &e), &e);
  luaK_checkstack(fs, 3);  // room for the iterator call
  forbody(ls, base, line, nvars - 3, false);
}

void forstat(LexState* ls, int line) {
  FuncState* fs = ls->fs;
  BlockCnt bl;
  enterblock(fs, &bl, 1);  // the loop block, target of 'pare'
  luaX_next(ls);
  StringObject* varname = str_checkname(ls);
  switch (ls->t.token) {
    case '=':
      fornum(ls, varname, line);
      break;
    case ',':
    case TK_IN:
      forlist(ls, varname);
      break;
    default:
      luaX_syntaxerror(ls, "'=' ou 'em' esperado");
  }
  check_match(ls, TK_END, TK_FOR, line);
  leaveblock(fs);
}

// ('se' | 'senãose') cond 'então' block
void test_then_block(LexState* ls, int* escapelist) {
  BlockCnt bl;
  FuncState* fs = ls->fs;
  expdesc v;
  int jf;  // jump over the block when the condition fails
  luaX_next(ls);
  expr(ls, &v);
  checknext(ls, TK_THEN);
  if (ls->t.token == TK_GOTO || ls->t.token == TK_BREAK) {
    // 'se c então pare' jumps straight on the condition
    luaK_goiffalse(ls->fs, &v);
    enterblock(fs, &bl, 0);
    gotostat(ls, v.t);
    while (testnext(ls, ';')) {
    }
    if (block_follow(ls, false)) {  // nothing else in the block
      leaveblock(fs);
      return;
    }
    jf = luaK_jump(fs);
  } else {
    luaK_goiftrue(ls->fs, &v);
    enterblock(fs, &bl, 0);
    jf = v.f;
  }
  statlist(ls);
  leaveblock(fs);
  if (ls->t.token == TK_ELSE || ls->t.token == TK_ELSEIF) luaK_concat(fs, escapelist, luaK_jump(fs));
  luaK_patchtohere(fs, jf);
}

void ifstat(LexState* ls, int line) {
  FuncState* fs = ls->fs;
  int escapelist = NO_JUMP;  // exits of the branches that ran
  test_then_block(ls, &escapelist);
  while (ls->t.token == TK_ELSEIF) test_then_block(ls, &escapelist);
  if (testnext(ls, TK_ELSE)) block(ls);
  check_match(ls, TK_END, TK_IF, line);
  luaK_patchtohere(fs, escapelist);
}

void localfunc(LexState* ls) {
  expdesc b;
  FuncState* fs = ls->fs;
  new_localvar(ls, str_checkname(ls));
  adjustlocalvars(ls, 1);  // visible inside its own body
  body(ls, &b, false, ls->linenumber);
  // debug information only counts the variable from its initialisation on
  getlocvar(fs, b.u.info)->startpc = fs->pc;
}

void localstat(LexState* ls) {
  int nvars = 0;
  int nexps;
  expdesc e;
  do {
    new_localvar(ls, str_checkname(ls));
    nvars++;
  } while (testnext(ls, ','));
  if (testnext(ls, '=')) {
    nexps = explist(ls, &e);
  } else {
    e.k = VVOID;
    nexps = 0;
  }
  adjust_assign(ls, nvars, nexps, &e);
  adjustlocalvars(ls, nvars);
}

// funcname -> NAME {'.' NAME} [':' NAME]
bool funcname(LexState* ls, expdesc* v) {
  bool ismethod = false;
  singlevar(ls, v);
  while (ls->t.token == '.') fieldsel(ls, v);
  if (ls->t.token == ':') {
    ismethod = true;
    fieldsel(ls, v);
  }
  return ismethod;
}

void funcstat(LexState* ls, int line) {
  expdesc v, b;
  luaX_next(ls);
  bool ismethod = funcname(ls, &v);
  body(ls, &b, ismethod, line);
  luaK_storevar(ls->fs, &v, &b);
  luaK_fixline(ls->fs, line);  // the definition "happens" on its first line
}

void exprstat(LexState* ls) {
  FuncState* fs = ls->fs;
  LHS_assign v;
  suffixedexp(ls, &v.v);
  if (ls->t.token == '=' || ls->t.token == ',') {
    v.prev = nullptr;
    restassign(ls, &v, 1);
  } else {
    check_condition(ls, v.v.k == VCALL, "erro de sintaxe");
    SETARG_C(getinstruction(fs, &v.v), 1);  // a call statement keeps no results
  }
}

void retstat(LexState* ls) {
  FuncState* fs = ls->fs;
  expdesc e;
  int first, nret;
  if (block_follow(ls, true) || ls->t.token == ';') {
    first = nret = 0;
  } else {
    nret = explist(ls, &e);
    if (hasmultret(e.k)) {
      luaK_setmultret(fs, &e);
      if (e.k == VCALL && nret == 1) {  // 'retorne f(x)' is a tail call
        SET_OPCODE(getinstruction(fs, &e), OP_TAILCALL);
        lua_assert(GETARG_A(getinstruction(fs, &e)) == fs->nactvar);
      }
      first = fs->nactvar;
      nret = LUA_MULTRET;
    } else if (nret == 1) {
      first = luaK_exp2anyreg(fs, &e);
    } else {
      luaK_exp2nextreg(fs, &e);  // values must be consecutive
      first = fs->nactvar;
      lua_assert(nret == fs->freereg - first);
    }
  }
  luaK_ret(fs, first, nret);
  testnext(ls, ';');
}

void statement(LexState* ls) {
  int line = ls->linenumber;
  enterlevel(ls);
  switch (ls->t.token) {
    case ';':
      luaX_next(ls);
      break;
    case TK_IF:
      ifstat(ls, line);
      break;
    case TK_WHILE:
      whilestat(ls, line);
      break;
    case TK_DO:
      luaX_next(ls);
      block(ls);
      check_match(ls, TK_END, TK_DO, line);
      break;
    case TK_FOR:
      forstat(ls, line);
      break;
    case TK_REPEAT:
      repeatstat(ls, line);
      break;
    case TK_FUNCTION:
      funcstat(ls, line);
      break;
    case TK_LOCAL:
      luaX_next(ls);
      if (testnext(ls, TK_FUNCTION))
        localfunc(ls);
      else
        localstat(ls);
      break;
    case TK_DBCOLON:
      luaX_next(ls);
      labelstat(ls, str_checkname(ls), line);
      break;
    case TK_RETURN:
      luaX_next(ls);
      retstat(ls);
      break;
    case TK_BREAK:
    case TK_GOTO:
      gotostat(ls, luaK_jump(ls->fs));
      break;
    default:
      exprstat(ls);
      break;
  }
  lua_assert(ls->fs->f->maxstacksize >= ls->fs->freereg && ls->fs->freereg >= ls->fs->nactvar);
  ls->fs->freereg = ls->fs->nactvar;  // statements leave no temporaries
  leavelevel(ls);
}

// The main function: vararg, with "_AMBIENTE" as upvalue 0 captured from
// stack slot 0 of an imaginary enclosing function.
void mainfunc(LexState* ls, FuncState* fs) {
  BlockCnt bl;
  expdesc v;
  open_func(ls, fs, &bl);
  fs->f->is_vararg = 1;
  init_exp(&v, VLOCAL, 0);
  newupvalue(fs, ls->envn, &v);
  luaX_next(ls);
  statlist(ls);
  check(ls, TK_EOS);
  close_func(ls);
}

}  // namespace

LClosure* luaY_parser(lua_State* L, ZIO* z, Mbuffer* buff, Dyndata* dyd, const char* name, int firstchar) {
  LexState lexstate;
  FuncState funcstate;
  LClosure* cl = luaF_newLclosure(L, 1);
  setclLvalue(L, L->top, cl);  // anchor the closure
  luaD_inctop(L);
  lexstate.h = luaH_new(L);  // anchor table of the lexer's strings and the constants
  sethvalue(L, L->top, lexstate.h);
  luaD_inctop(L);
  funcstate.f = cl->p = luaF_newproto(L);
  luaC_objbarrier(L, cl, cl->p);
  funcstate.f->source = luaS_new(L, name);
  luaC_objbarrier(L, funcstate.f, funcstate.f->source);
  lexstate.buff = buff;
  lexstate.dyd = dyd;
  dyd->actvar.n = dyd->gt.n = dyd->label.n = 0;
  luaX_setinput(L, &lexstate, z, funcstate.f->source, firstchar);
  mainfunc(&lexstate, &funcstate);
  lua_assert(!funcstate.prev && funcstate.nups == 1 && !lexstate.fs);
  lua_assert(dyd->actvar.n == 0 && dyd->gt.n == 0 && dyd->label.n == 0);
  L->top--;  // drop the anchor table
  return cl;
}

void luaY_freedyndata(lua_State* L, Dyndata* dyd) {
  luaM_freearray(L, dyd->actvar.arr, static_cast<size_t>(dyd->actvar.size));
  luaM_freearray(L, dyd->gt.arr, static_cast<size_t>(dyd->gt.size));
  luaM_freearray(L, dyd->label.arr, static_cast<size_t>(dyd->label.size));
  dyd->actvar.arr = nullptr;
  dyd->actvar.size = dyd->actvar.n = 0;
  dyd->gt.arr = nullptr;
  dyd->gt.size = dyd->gt.n = 0;
  dyd->label.arr = nullptr;
  dyd->label.size = dyd->label.n = 0;
}
