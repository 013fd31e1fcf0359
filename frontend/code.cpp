// Code generator.
//
// Works on the FuncState of the function being compiled: emits instructions
// with their line numbers, keeps the constant list free of duplicates, hands
// out registers in stack order and resolves the jump lists built while
// compiling conditions. The emitted code is meant to be byte-for-byte
// predictable for a given source (listings and precompiled chunks rely on it),
// so every choice below (folding, register order, jump patching) is deliberate.
#include "frontend/code.h"

#include <climits>
#include <cstdlib>

#include "core/debug.h"
#include "core/do.h"
#include "core/gc.h"
#include "core/mem.h"
#include "core/strings.h"
#include "core/table.h"
#include "core/vm.h"

namespace {

// Registers are 8-bit operands; 255 itself is the "no register" mark.
constexpr int MAXREGS = MAXARG_A;

bool hasjumps(const expdesc* e) { return e->t != e->f; }

// Numeric value of a constant expression without pending jumps.
bool tonumeral(const expdesc* e, Value* v) {
  if (hasjumps(e)) return false;
  if (e->k == VKINT) {
    if (v) setivalue(v, e->u.ival);
    return true;
  }
  if (e->k == VKFLT) {
    if (v) setfltvalue(v, e->u.nval);
    return true;
  }
  return false;
}

// ---- jumps ------------------------------------------------------------------

// Destination of the jump at pc, or NO_JUMP at the end of a list.
int getjump(FuncState* fs, int pc) {
  int offset = GETARG_sBx(fs->f->code[pc]);
  return offset == NO_JUMP ? NO_JUMP : pc + 1 + offset;
}

void fixjump(FuncState* fs, int pc, int dest) {
  Instruction* jmp = &fs->f->code[pc];
  int offset = dest - (pc + 1);
  lua_assert(dest != NO_JUMP);
  if (std::abs(offset) > MAXARG_sBx) luaX_syntaxerror(fs->ls, "estrutura de controle longa demais");
  SETARG_sBx(*jmp, offset);
}

// The instruction that decides a jump: the test right before it, if any.
Instruction* getjumpcontrol(FuncState* fs, int pc) {
  Instruction* pi = &fs->f->code[pc];
  if (pc >= 1 && testTMode(GET_OPCODE(*(pi - 1)))) return pi - 1;
  return pi;
}

// Settles the TESTSET controlling the jump at `node`: with a useful
// destination register it keeps the copy, otherwise it becomes a plain TEST.
// Returns false when the jump is not controlled by a TESTSET.
bool patchtestreg(FuncState* fs, int node, int reg) {
  Instruction* i = getjumpcontrol(fs, node);
  if (GET_OPCODE(*i) != OP_TESTSET) return false;
  if (reg != NO_REG && reg != GETARG_B(*i))
    SETARG_A(*i, reg);
  else
    *i = CREATE_ABC(OP_TEST, GETARG_B(*i), 0, GETARG_C(*i));
  return true;
}

// Drops the value-producing part of every test in the list.
void removevalues(FuncState* fs, int list) {
  for (; list != NO_JUMP; list = getjump(fs, list)) patchtestreg(fs, list, NO_REG);
}

// Points every jump of the list: those whose test can produce the value go to
// vtarget (storing into reg), the others to dtarget.
void patchlistaux(FuncState* fs, int list, int vtarget, int reg, int dtarget) {
  while (list != NO_JUMP) {
    int next = getjump(fs, list);
    if (list == fs->tail) fs->tailhead = fs->tail = NO_JUMP;  // no longer the end of a list
    if (patchtestreg(fs, list, reg))
      fixjump(fs, list, vtarget);
    else
      fixjump(fs, list, dtarget);
    list = next;
  }
}

// Resolves the jumps waiting for the instruction about to be emitted.
void dischargejpc(FuncState* fs) {
  patchlistaux(fs, fs->jpc, fs->pc, NO_REG, fs->pc);
  fs->jpc = NO_JUMP;
}

int condjump(FuncState* fs, OpCode op, int a, int b, int c) {
  luaK_codeABC(fs, op, a, b, c);
  return luaK_jump(fs);
}

void codeextraarg(FuncState* fs, int a) {
  lua_assert(a <= MAXARG_Ax);
  luaK_code(fs, CREATE_Ax(OP_EXTRAARG, a));
}

// ---- registers ---------------------------------------------------------------

void freereg(FuncState* fs, int reg) {
  // Constants and locals are never released; temporaries go in stack order.
  if (!ISK(reg) && reg >= fs->nactvar) {
    fs->freereg--;
    lua_assert(reg == fs->freereg);
  }
}

void freeexp(FuncState* fs, expdesc* e) {
  if (e->k == VNONRELOC) freereg(fs, e->u.info);
}

// Frees the registers of two operands, the higher one first.
void freeexps(FuncState* fs, expdesc* e1, expdesc* e2) {
  int r1 = (e1->k == VNONRELOC) ? e1->u.info : -1;
  int r2 = (e2->k == VNONRELOC) ? e2->u.info : -1;
  int hi = r1 > r2 ? r1 : r2;
  int lo = r1 > r2 ? r2 : r1;
  if (hi >= 0) freereg(fs, hi);
  if (lo >= 0) freereg(fs, lo);
}

// ---- constants -----------------------------------------------------------------

// Index of constant v, looked up through `key` in the lexer's anchor table,
// which the whole compilation shares. A hit only counts when it refers to a
// constant of this function with the same variant and raw value.
int addk(FuncState* fs, Value* key, Value* v) {
  lua_State* L = fs->ls->L;
  Prototype* f = fs->f;
  Table* h = fs->ls->h;
  Value* idx = luaH_set(L, h, key);
  if (ttisinteger(idx)) {
    int k = static_cast<int>(ivalue(idx));
    if (k < fs->nk && rawtt(&f->k[k]) == rawtt(v) && luaV_rawequalobj(&f->k[k], v)) return k;
  }
  invalidateTMcache(h);
  int oldsize = f->sizek;
  int k = fs->nk;
  // The slot now maps the key to this function's constant; a newer function
  // taking over the slot only costs an older one a duplicate.
  setivalue(idx, k);
  luaM_growvector(L, f->k, k, f->sizek, MAXARG_Ax, "constantes");
  while (oldsize < f->sizek) setnilvalue(&f->k[oldsize++]);
  setobj(L, &f->k[k], v);
  fs->nk++;
  luaC_barrier(L, f, v);
  return k;
}

int numberK(FuncState* fs, lua_Number r) {
  Value o;
  setfltvalue(&o, r);
  return addk(fs, &o, &o);
}

int boolK(FuncState* fs, int b) {
  Value o;
  setbvalue(&o, b);
  return addk(fs, &o, &o);
}

// nil cannot be a table key: the anchor table itself stands for it.
int nilK(FuncState* fs) {
  Value k, v;
  setnilvalue(&v);
  sethvalue(fs->ls->L, &k, fs->ls->h);
  return addk(fs, &k, &v);
}

// ---- discharging -------------------------------------------------------------------

void discharge2reg(FuncState* fs, expdesc* e, int reg) {
  luaK_dischargevars(fs, e);
  switch (e->k) {
    case VNIL:
      luaK_nil(fs, reg, 1);
      break;
    case VFALSE:
    case VTRUE:
      luaK_codeABC(fs, OP_LOADBOOL, reg, e->k == VTRUE, 0);
      break;
    case VK:
      luaK_codek(fs, reg, e->u.info);
      break;
    case VKFLT:
      luaK_codek(fs, reg, numberK(fs, e->u.nval));
      break;
    case VKINT:
      luaK_codek(fs, reg, luaK_intK(fs, e->u.ival));
      break;
    case VRELOCABLE:
      SETARG_A(getinstruction(fs, e), reg);
      break;
    case VNONRELOC:
      if (reg != e->u.info) luaK_codeABC(fs, OP_MOVE, reg, e->u.info, 0);
      break;
    default:
      lua_assert(e->k == VJMP);
      return;  // a jump has nothing to put in a register yet
  }
  e->u.info = reg;
  e->k = VNONRELOC;
}

void discharge2anyreg(FuncState* fs, expdesc* e) {
  if (e->k != VNONRELOC) {
    luaK_reserveregs(fs, 1);
    discharge2reg(fs, e, fs->freereg - 1);
  }
}

int code_loadbool(FuncState* fs, int a, int b, int jump) {
  luaK_getlabel(fs);  // these instructions are jump targets
  return luaK_codeABC(fs, OP_LOADBOOL, a, b, jump);
}

// Whether some jump of the list is not decided by a TESTSET, so that the
// value has to be materialised with LOADBOOLs.
bool need_value(FuncState* fs, int list) {
  for (; list != NO_JUMP; list = getjump(fs, list)) {
    Instruction i = *getjumpcontrol(fs, list);
    if (GET_OPCODE(i) != OP_TESTSET) return true;
  }
  return false;
}

// Puts the final value of e (jumps included) into reg.
void exp2reg(FuncState* fs, expdesc* e, int reg) {
  discharge2reg(fs, e, reg);
  if (e->k == VJMP) luaK_concat(fs, &e->t, e->u.info);  // the test itself is a true exit
  if (hasjumps(e)) {
    int p_f = NO_JUMP;  // position of a "load false"
    int p_t = NO_JUMP;  // position of a "load true"
    if (need_value(fs, e->t) || need_value(fs, e->f)) {
      int fj = (e->k == VJMP) ? NO_JUMP : luaK_jump(fs);
      p_f = code_loadbool(fs, reg, 0, 1);
      p_t = code_loadbool(fs, reg, 1, 0);
      luaK_patchtohere(fs, fj);
    }
    int final = luaK_getlabel(fs);
    patchlistaux(fs, e->f, final, reg, p_f);
    patchlistaux(fs, e->t, final, reg, p_t);
  }
  e->f = e->t = NO_JUMP;
  e->u.info = reg;
  e->k = VNONRELOC;
}

// ---- conditions ---------------------------------------------------------------------

void negatecondition(FuncState* fs, expdesc* e) {
  Instruction* i = getjumpcontrol(fs, e->u.info);
  lua_assert(testTMode(GET_OPCODE(*i)) && GET_OPCODE(*i) != OP_TESTSET && GET_OPCODE(*i) != OP_TEST);
  SETARG_A(*i, !GETARG_A(*i));
}

// Emits a test of e followed by a jump taken when e's truth equals cond.
int jumponcond(FuncState* fs, expdesc* e, int cond) {
  if (e->k == VRELOCABLE) {
    Instruction ie = getinstruction(fs, e);
    if (GET_OPCODE(ie) == OP_NOT) {
      fs->pc--;  // drop the NOT and test its operand with the opposite sense
      fs->tailhead = fs->tail = NO_JUMP;  // the slot is reused
      return condjump(fs, OP_TEST, GETARG_B(ie), 0, !cond);
    }
  }
  discharge2anyreg(fs, e);
  freeexp(fs, e);
  return condjump(fs, OP_TESTSET, NO_REG, e->u.info, cond);
}

void codenot(FuncState* fs, expdesc* e) {
  luaK_dischargevars(fs, e);
  switch (e->k) {
    case VNIL:
    case VFALSE:
      e->k = VTRUE;
      break;
    case VK:
    case VKFLT:
    case VKINT:
    case VTRUE:
      e->k = VFALSE;
      break;
    case VJMP:
      negatecondition(fs, e);
      break;
    case VRELOCABLE:
    case VNONRELOC: {
      discharge2anyreg(fs, e);
      freeexp(fs, e);
      e->u.info = luaK_codeABC(fs, OP_NOT, 0, e->u.info, 0);
      e->k = VRELOCABLE;
      break;
    }
    default:
      lua_assert(0);
      break;
  }
  int tmp = e->f;  // the exits swap
  e->f = e->t;
  e->t = tmp;
  removevalues(fs, e->f);
  removevalues(fs, e->t);
}

// ---- operators ------------------------------------------------------------------------

// Whether folding op over these operands is safe: bitwise operators need
// exact integers, divisions a non-zero divisor.
bool validop(int op, Value* v1, Value* v2) {
  switch (op) {
    case LUA_OPBAND:
    case LUA_OPBOR:
    case LUA_OPBXOR:
    case LUA_OPSHL:
    case LUA_OPSHR:
    case LUA_OPBNOT: {
      lua_Integer i;
      return tointeger(v1, &i) && tointeger(v2, &i);
    }
    case LUA_OPDIV:
    case LUA_OPIDIV:
    case LUA_OPMOD:
      return nvalue(v2) != 0;
    default:
      return true;
  }
}

// Computes e1 op e2 at compile time when both are numerals; the result
// replaces e1. A float result of NaN or zero is left to run time, since
// neither survives as a constant (NaN is no table key, -0.0 and 0.0 would be
// merged).
bool constfolding(FuncState* fs, int op, expdesc* e1, const expdesc* e2) {
  Value v1, v2, res;
  if (!tonumeral(e1, &v1) || !tonumeral(e2, &v2) || !validop(op, &v1, &v2)) return false;
  luaO_arith(fs->ls->L, op, &v1, &v2, &res);
  if (ttisinteger(&res)) {
    e1->k = VKINT;
    e1->u.ival = ivalue(&res);
  } else {
    lua_Number n = fltvalue(&res);
    if (n != n || n == 0) return false;
    e1->k = VKFLT;
    e1->u.nval = n;
  }
  return true;
}

void codeunexpval(FuncState* fs, OpCode op, expdesc* e, int line) {
  int r = luaK_exp2anyreg(fs, e);
  freeexp(fs, e);
  e->u.info = luaK_codeABC(fs, op, 0, r, 0);
  e->k = VRELOCABLE;
  luaK_fixline(fs, line);
}

// The right operand is made RK first so that its temporary sits above the
// left one's and the two are released in stack order.
void codebinexpval(FuncState* fs, OpCode op, expdesc* e1, expdesc* e2, int line) {
  int rk2 = luaK_exp2RK(fs, e2);
  int rk1 = luaK_exp2RK(fs, e1);
  freeexps(fs, e1, e2);
  e1->u.info = luaK_codeABC(fs, op, 0, rk1, rk2);
  e1->k = VRELOCABLE;
  luaK_fixline(fs, line);
}

// Comparisons become EQ/LT/LE followed by a jump; "~=" tests for inequality
// through A = 0, ">" and ">=" swap their operands.
void codecomp(FuncState* fs, BinOpr opr, expdesc* e1, expdesc* e2) {
  int rk1;
  if (e1->k == VK) {
    rk1 = RKASK(e1->u.info);
  } else {
    lua_assert(e1->k == VNONRELOC);
    rk1 = e1->u.info;
  }
  int rk2 = luaK_exp2RK(fs, e2);
  freeexps(fs, e1, e2);
  switch (opr) {
    case BinOpr::Ne:
      e1->u.info = condjump(fs, OP_EQ, 0, rk1, rk2);
      break;
    case BinOpr::Gt:
      e1->u.info = condjump(fs, OP_LT, 1, rk2, rk1);
      break;
    case BinOpr::Ge:
      e1->u.info = condjump(fs, OP_LE, 1, rk2, rk1);
      break;
    case BinOpr::Eq:
      e1->u.info = condjump(fs, OP_EQ, 1, rk1, rk2);
      break;
    case BinOpr::Lt:
      e1->u.info = condjump(fs, OP_LT, 1, rk1, rk2);
      break;
    default:
      lua_assert(opr == BinOpr::Le);
      e1->u.info = condjump(fs, OP_LE, 1, rk1, rk2);
      break;
  }
  e1->k = VJMP;
}

}  // namespace

// ---- emission -------------------------------------------------------------------------

int luaK_code(FuncState* fs, Instruction i) {
  Prototype* f = fs->f;
  lua_State* L = fs->ls->L;
  dischargejpc(fs);  // pending jumps land here
  luaM_growvector(L, f->code, fs->pc, f->sizecode, INT_MAX, "opcodes");
  f->code[fs->pc] = i;
  luaM_growvector(L, f->lineinfo, fs->pc, f->sizelineinfo, INT_MAX, "opcodes");
  f->lineinfo[fs->pc] = fs->ls->lastline;
  return fs->pc++;
}

int luaK_codeABC(FuncState* fs, OpCode o, int a, int b, int c) {
  lua_assert(getOpMode(o) == iABC);
  lua_assert(a <= MAXARG_A && b <= MAXARG_B && c <= MAXARG_C);
  return luaK_code(fs, CREATE_ABC(o, a, b, c));
}

int luaK_codeABx(FuncState* fs, OpCode o, int a, unsigned int bc) {
  lua_assert(getOpMode(o) == iABx || getOpMode(o) == iAsBx);
  lua_assert(bc <= static_cast<unsigned int>(MAXARG_Bx));
  return luaK_code(fs, CREATE_ABx(o, a, static_cast<int>(bc)));
}

int luaK_codek(FuncState* fs, int reg, int k) {
  if (k <= MAXARG_Bx) return luaK_codeABx(fs, OP_LOADK, reg, static_cast<unsigned int>(k));
  int p = luaK_codeABx(fs, OP_LOADKX, reg, 0);
  codeextraarg(fs, k);
  return p;
}

void luaK_fixline(FuncState* fs, int line) { fs->f->lineinfo[fs->pc - 1] = line; }

void luaK_nil(FuncState* fs, int from, int n) {
  int last = from + n - 1;
  // Extend an adjacent or overlapping LOADNIL, unless something jumps here
  // (then the previous instruction does not always run before this one).
  if (fs->pc > fs->lasttarget) {
    Instruction* previous = &fs->f->code[fs->pc - 1];
    if (GET_OPCODE(*previous) == OP_LOADNIL) {
      int pfrom = GETARG_A(*previous);
      int plast = pfrom + GETARG_B(*previous);
      if ((pfrom <= from && from <= plast + 1) || (from <= pfrom && pfrom <= last + 1)) {
        if (pfrom < from) from = pfrom;
        if (plast > last) last = plast;
        SETARG_A(*previous, from);
        SETARG_B(*previous, last - from);
        return;
      }
    }
  }
  luaK_codeABC(fs, OP_LOADNIL, from, n - 1, 0);
}

void luaK_checkstack(FuncState* fs, int n) {
  int newstack = fs->freereg + n;
  if (newstack > fs->f->maxstacksize) {
    if (newstack >= MAXREGS) luaX_syntaxerror(fs->ls, "função ou expressão precisa de registradores demais");
    fs->f->maxstacksize = static_cast<lu_byte>(newstack);
  }
}

void luaK_reserveregs(FuncState* fs, int n) {
  luaK_checkstack(fs, n);
  fs->freereg = static_cast<lu_byte>(fs->freereg + n);
}

int luaK_stringK(FuncState* fs, StringObject* s) {
  Value o;
  setsvalue(fs->ls->L, &o, s);
  return addk(fs, &o, &o);
}

// Integers are keyed by a light userdata carrying their bits, so that the
// integer 1 and the float 1.0 (which the table would normalise to the same
// key) stay two constants.
int luaK_intK(FuncState* fs, lua_Integer n) {
  Value k, o;
  setpvalue(&k, reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<lua_Unsigned>(n))));
  setivalue(&o, n);
  return addk(fs, &k, &o);
}

// ---- jump lists -------------------------------------------------------------------------

// A jump list is linked through the jumps' sBx fields from its first jump to
// its last, and joining two lists links the last jump of the first to the
// second. A chain of "e" or "ou" joins a new jump to the same growing list
// once per operand, so walking to its end each time would make the chain
// quadratic: the last jump of the list joined most recently is remembered
// instead. The memory is trusted only while that jump still ends a list
// (a jump joined after it would show in its sBx) and has not been patched or
// dropped (both forget it). The lists and the code come out as before.
int lastjump(FuncState* fs, int list) {
  if (list == fs->tailhead && getjump(fs, fs->tail) == NO_JUMP) return fs->tail;
  int next;
  while ((next = getjump(fs, list)) != NO_JUMP) list = next;
  return list;
}

void luaK_concat(FuncState* fs, int* l1, int l2) {
  if (l2 == NO_JUMP) return;
  if (*l1 == NO_JUMP) {
    *l1 = l2;
    return;
  }
  // The joined list ends where l2 ends: known when l2 is a single jump or the
  // remembered list.
  int end = NO_JUMP;
  if (getjump(fs, l2) == NO_JUMP) end = l2;
  else if (l2 == fs->tailhead && getjump(fs, fs->tail) == NO_JUMP) end = fs->tail;
  fixjump(fs, lastjump(fs, *l1), l2);
  fs->tailhead = end == NO_JUMP ? NO_JUMP : *l1;
  fs->tail = end;
}

int luaK_jump(FuncState* fs) {
  // Jumps already waiting for this spot now wait for wherever this jump goes.
  int jpc = fs->jpc;
  fs->jpc = NO_JUMP;
  int j = luaK_codeAsBx(fs, OP_JMP, 0, NO_JUMP);
  luaK_concat(fs, &j, jpc);
  return j;
}

void luaK_ret(FuncState* fs, int first, int nret) { luaK_codeABC(fs, OP_RETURN, first, nret + 1, 0); }

int luaK_getlabel(FuncState* fs) {
  fs->lasttarget = fs->pc;
  return fs->pc;
}

void luaK_patchlist(FuncState* fs, int list, int target) {
  if (target == fs->pc) {
    luaK_patchtohere(fs, list);
  } else {
    lua_assert(target < fs->pc);
    patchlistaux(fs, list, target, NO_REG, target);
  }
}

void luaK_patchtohere(FuncState* fs, int list) {
  luaK_getlabel(fs);
  luaK_concat(fs, &fs->jpc, list);
}

// Makes every jump of the list close the upvalues from register `level` up
// (A holds level + 1 so that 0 can mean "close nothing").
void luaK_patchclose(FuncState* fs, int list, int level) {
  level++;
  for (; list != NO_JUMP; list = getjump(fs, list)) {
    lua_assert(GET_OPCODE(fs->f->code[list]) == OP_JMP &&
               (GETARG_A(fs->f->code[list]) == 0 || GETARG_A(fs->f->code[list]) >= level));
    SETARG_A(fs->f->code[list], level);
  }
}

// ---- expressions --------------------------------------------------------------------------

void luaK_setreturns(FuncState* fs, expdesc* e, int nresults) {
  if (e->k == VCALL) {
    SETARG_C(getinstruction(fs, e), nresults + 1);
  } else if (e->k == VVARARG) {
    Instruction& pc = getinstruction(fs, e);
    SETARG_B(pc, nresults + 1);
    SETARG_A(pc, fs->freereg);
    luaK_reserveregs(fs, 1);
  } else {
    lua_assert(nresults == LUA_MULTRET);
  }
}

void luaK_setoneret(FuncState* fs, expdesc* e) {
  if (e->k == VCALL) {
    // a call with one result leaves it in its base register
    lua_assert(GETARG_C(getinstruction(fs, e)) == 2);
    e->k = VNONRELOC;
    e->u.info = GETARG_A(getinstruction(fs, e));
  } else if (e->k == VVARARG) {
    SETARG_B(getinstruction(fs, e), 2);
    e->k = VRELOCABLE;
  }
}

void luaK_dischargevars(FuncState* fs, expdesc* e) {
  switch (e->k) {
    case VLOCAL:
      e->k = VNONRELOC;
      break;
    case VUPVAL:
      e->u.info = luaK_codeABC(fs, OP_GETUPVAL, 0, e->u.info, 0);
      e->k = VRELOCABLE;
      break;
    case VINDEXED: {
      OpCode op;
      freereg(fs, e->u.ind.idx);
      if (e->u.ind.vt == VLOCAL) {
        freereg(fs, e->u.ind.t);
        op = OP_GETTABLE;
      } else {
        op = OP_GETTABUP;
      }
      e->u.info = luaK_codeABC(fs, op, 0, e->u.ind.t, e->u.ind.idx);
      e->k = VRELOCABLE;
      break;
    }
    case VVARARG:
    case VCALL:
      luaK_setoneret(fs, e);
      break;
    default:
      break;  // already a value
  }
}

void luaK_exp2nextreg(FuncState* fs, expdesc* e) {
  luaK_dischargevars(fs, e);
  freeexp(fs, e);
  luaK_reserveregs(fs, 1);
  exp2reg(fs, e, fs->freereg - 1);
}

int luaK_exp2anyreg(FuncState* fs, expdesc* e) {
  luaK_dischargevars(fs, e);
  if (e->k == VNONRELOC) {
    if (!hasjumps(e)) return e->u.info;
    if (e->u.info >= fs->nactvar) {  // a temporary can take the final value itself
      exp2reg(fs, e, e->u.info);
      return e->u.info;
    }
  }
  luaK_exp2nextreg(fs, e);
  return e->u.info;
}

void luaK_exp2anyregup(FuncState* fs, expdesc* e) {
  if (e->k != VUPVAL || hasjumps(e)) luaK_exp2anyreg(fs, e);
}

void luaK_exp2val(FuncState* fs, expdesc* e) {
  if (hasjumps(e))
    luaK_exp2anyreg(fs, e);
  else
    luaK_dischargevars(fs, e);
}

int luaK_exp2RK(FuncState* fs, expdesc* e) {
  luaK_exp2val(fs, e);
  switch (e->k) {
    case VTRUE:
      e->u.info = boolK(fs, 1);
      break;
    case VFALSE:
      e->u.info = boolK(fs, 0);
      break;
    case VNIL:
      e->u.info = nilK(fs);
      break;
    case VKINT:
      e->u.info = luaK_intK(fs, e->u.ival);
      break;
    case VKFLT:
      e->u.info = numberK(fs, e->u.nval);
      break;
    case VK:
      break;
    default:
      return luaK_exp2anyreg(fs, e);
  }
  e->k = VK;
  if (e->u.info <= MAXINDEXRK) return RKASK(e->u.info);
  // too far for an operand: goes through a register
  return luaK_exp2anyreg(fs, e);
}

void luaK_storevar(FuncState* fs, expdesc* var, expdesc* ex) {
  switch (var->k) {
    case VLOCAL:
      freeexp(fs, ex);
      exp2reg(fs, ex, var->u.info);  // computed straight into the local
      return;
    case VUPVAL: {
      int e = luaK_exp2anyreg(fs, ex);
      luaK_codeABC(fs, OP_SETUPVAL, e, var->u.info, 0);
      break;
    }
    case VINDEXED: {
      OpCode op = (var->u.ind.vt == VLOCAL) ? OP_SETTABLE : OP_SETTABUP;
      int e = luaK_exp2RK(fs, ex);
      luaK_codeABC(fs, op, var->u.ind.t, var->u.ind.idx, e);
      break;
    }
    default:
      lua_assert(0);
      break;
  }
  freeexp(fs, ex);
}

// obj:name -> SELF: the method in a new register, obj right above it.
void luaK_self(FuncState* fs, expdesc* e, expdesc* key) {
  luaK_exp2anyreg(fs, e);
  int ereg = e->u.info;
  freeexp(fs, e);
  e->u.info = fs->freereg;
  e->k = VNONRELOC;
  luaK_reserveregs(fs, 2);
  luaK_codeABC(fs, OP_SELF, e->u.info, ereg, luaK_exp2RK(fs, key));
  freeexp(fs, key);
}

void luaK_goiftrue(FuncState* fs, expdesc* e) {
  int pc;  // jump taken when e is false
  luaK_dischargevars(fs, e);
  switch (e->k) {
    case VJMP:
      negatecondition(fs, e);
      pc = e->u.info;
      break;
    case VK:
    case VKFLT:
    case VKINT:
    case VTRUE:
      pc = NO_JUMP;  // always true: nothing to test
      break;
    default:
      pc = jumponcond(fs, e, 0);
      break;
  }
  luaK_concat(fs, &e->f, pc);
  luaK_patchtohere(fs, e->t);
  e->t = NO_JUMP;
}

void luaK_goiffalse(FuncState* fs, expdesc* e) {
  int pc;  // jump taken when e is true
  luaK_dischargevars(fs, e);
  switch (e->k) {
    case VJMP:
      pc = e->u.info;
      break;
    case VNIL:
    case VFALSE:
      pc = NO_JUMP;  // always false
      break;
    default:
      pc = jumponcond(fs, e, 1);
      break;
  }
  luaK_concat(fs, &e->t, pc);
  luaK_patchtohere(fs, e->f);
  e->f = NO_JUMP;
}

void luaK_indexed(FuncState* fs, expdesc* t, expdesc* k) {
  lua_assert(!hasjumps(t) && (vkisinreg(t->k) || t->k == VUPVAL));
  t->u.ind.t = static_cast<lu_byte>(t->u.info);
  t->u.ind.idx = static_cast<short>(luaK_exp2RK(fs, k));
  t->u.ind.vt = (t->k == VUPVAL) ? VUPVAL : VLOCAL;
  t->k = VINDEXED;
}

void luaK_prefix(FuncState* fs, UnOpr op, expdesc* e, int line) {
  static const expdesc zero = {VKINT, {0}, NO_JUMP, NO_JUMP};
  switch (op) {
    case UnOpr::Minus:
    case UnOpr::BNot:
      if (constfolding(fs, unapiop(op), e, &zero)) break;
      codeunexpval(fs, unopcode(op), e, line);
      break;
    case UnOpr::Len:
      codeunexpval(fs, OP_LEN, e, line);
      break;
    case UnOpr::Not:
      codenot(fs, e);
      break;
    default:
      lua_assert(0);
      break;
  }
}

// Prepares the left operand before the right one is parsed.
void luaK_infix(FuncState* fs, BinOpr op, expdesc* v) {
  switch (op) {
    case BinOpr::And:
      luaK_goiftrue(fs, v);
      break;
    case BinOpr::Or:
      luaK_goiffalse(fs, v);
      break;
    case BinOpr::Concat:
      luaK_exp2nextreg(fs, v);  // operands of CONCAT must be consecutive
      break;
    default:
      if (isarith(op)) {
        if (!tonumeral(v, nullptr)) luaK_exp2RK(fs, v);  // numerals wait: they may fold
      } else {
        luaK_exp2RK(fs, v);
      }
      break;
  }
}

void luaK_posfix(FuncState* fs, BinOpr op, expdesc* e1, expdesc* e2, int line) {
  switch (op) {
    case BinOpr::And:
      lua_assert(e1->t == NO_JUMP);  // closed by luaK_infix
      luaK_dischargevars(fs, e2);
      luaK_concat(fs, &e2->f, e1->f);
      *e1 = *e2;
      break;
    case BinOpr::Or:
      lua_assert(e1->f == NO_JUMP);
      luaK_dischargevars(fs, e2);
      luaK_concat(fs, &e2->t, e1->t);
      *e1 = *e2;
      break;
    case BinOpr::Concat: {
      luaK_exp2val(fs, e2);
      if (e2->k == VRELOCABLE && GET_OPCODE(getinstruction(fs, e2)) == OP_CONCAT) {
        // e1 .. (CONCAT R[x] .. R[y]) widens that CONCAT down to e1's register
        lua_assert(e1->u.info == GETARG_B(getinstruction(fs, e2)) - 1);
        freeexp(fs, e1);
        SETARG_B(getinstruction(fs, e2), e1->u.info);
        e1->k = VRELOCABLE;
        e1->u.info = e2->u.info;
      } else {
        luaK_exp2nextreg(fs, e2);
        codebinexpval(fs, OP_CONCAT, e1, e2, line);
      }
      break;
    }
    case BinOpr::Eq:
    case BinOpr::Lt:
    case BinOpr::Le:
    case BinOpr::Ne:
    case BinOpr::Gt:
    case BinOpr::Ge:
      codecomp(fs, op, e1, e2);
      break;
    default:
      lua_assert(isarith(op));
      if (!constfolding(fs, arithapiop(op), e1, e2)) codebinexpval(fs, arithopcode(op), e1, e2, line);
      break;
  }
}

// Stores `tostore` list items (LUA_MULTRET: up to the top) sitting above the
// table in register base; nelems is the item count so far and gives the block
// number, carried by an EXTRAARG when it does not fit in C.
void luaK_setlist(FuncState* fs, int base, int nelems, int tostore) {
  int c = (nelems - 1) / LFIELDS_PER_FLUSH + 1;
  int b = (tostore == LUA_MULTRET) ? 0 : tostore;
  lua_assert(tostore != 0 && tostore <= LFIELDS_PER_FLUSH);
  if (c <= MAXARG_C) {
    luaK_codeABC(fs, OP_SETLIST, base, b, c);
  } else if (c <= MAXARG_Ax) {
    luaK_codeABC(fs, OP_SETLIST, base, b, 0);
    codeextraarg(fs, c);
  } else {
    luaX_syntaxerror(fs->ls, "construtor longo demais");
  }
  fs->freereg = static_cast<lu_byte>(base + 1);  // the items are stored: free their registers
}
