// Precompiled chunks: the writer, the loader, and the structural check that
// keeps a crafted or damaged chunk from making the machine step outside the
// arrays and registers it owns.
#include "frontend/chunk.h"

#include <cstring>

#include "core/debug.h"
#include "core/do.h"
#include "core/func.h"
#include "core/gc.h"
#include "core/mem.h"
#include "core/strings.h"
#include "frontend/opcodes.h"

namespace {

constexpr char kSignatureTail[] = "QL3";  // after the ESC byte
constexpr lu_byte kVersion = 0x30;
constexpr lu_byte kFormat = 0;
constexpr char kCheckData[] = "\x19\x93\r\n\x1a\n";
constexpr lua_Integer kCheckInt = 0x5678;
constexpr lua_Number kCheckNum = 370.5;
constexpr int kMaxNesting = LUAI_MAXCCALLS;  // nested functions a chunk may hold

// ---- writing ----------------------------------------------------------------

struct DumpState {
  lua_State* L;
  lua_Writer writer;
  void* data;
  int strip;
  int status;
};

void dumpBlock(DumpState* D, const void* b, size_t size) {
  if (D->status == 0 && size > 0) D->status = (*D->writer)(D->L, b, size, D->data);
}

template <class T>
void dumpVar(DumpState* D, const T& x) { dumpBlock(D, &x, sizeof(T)); }
void dumpByte(DumpState* D, int y) { dumpVar(D, static_cast<lu_byte>(y)); }
void dumpInt(DumpState* D, int x) { dumpVar(D, x); }

void dumpString(DumpState* D, const StringObject* s) {
  if (s == nullptr) {
    dumpByte(D, 0);
    return;
  }
  size_t size = tsslen(s) + 1;  // the length plus one
  if (size < 0xFF) {
    dumpByte(D, static_cast<int>(size));
  } else {
    dumpByte(D, 0xFF);
    dumpVar(D, size);
  }
  dumpBlock(D, getstr(s), size - 1);
}

void dumpFunction(DumpState* D, const Prototype* f, const StringObject* psource);

void dumpConstants(DumpState* D, const Prototype* f) {
  dumpInt(D, f->sizek);
  for (int i = 0; i < f->sizek; i++) {
    const Value* o = &f->k[i];
    int tt = ttype(o);
    if (ttisnil(o)) tt = LUA_TNIL;
    dumpByte(D, tt);
    switch (tt) {
      case LUA_TNIL: break;
      case LUA_TBOOLEAN: dumpByte(D, bvalue(o)); break;
      case LUA_TNUMFLT: dumpVar(D, fltvalue(o)); break;
      case LUA_TNUMINT: dumpVar(D, ivalue(o)); break;
      case LUA_TSHRSTR:
      case LUA_TLNGSTR: dumpString(D, tsvalue(o)); break;
      default: break;
    }
  }
}

void dumpFunction(DumpState* D, const Prototype* f, const StringObject* psource) {
  if (D->strip || f->source == psource) dumpString(D, nullptr);
  else dumpString(D, f->source);
  dumpInt(D, f->linedefined);
  dumpInt(D, f->lastlinedefined);
  dumpByte(D, f->numparams);
  dumpByte(D, f->is_vararg);
  dumpByte(D, f->maxstacksize);
  dumpInt(D, f->sizecode);
  dumpBlock(D, f->code, sizeof(Instruction) * static_cast<size_t>(f->sizecode));
  dumpConstants(D, f);
  dumpInt(D, f->sizeupvalues);
  for (int i = 0; i < f->sizeupvalues; i++) {
    dumpByte(D, f->upvalues[i].instack);
    dumpByte(D, f->upvalues[i].idx);
  }
  dumpInt(D, f->sizep);
  for (int i = 0; i < f->sizep; i++) dumpFunction(D, f->p[i], f->source);
  int n = D->strip ? 0 : f->sizelineinfo;
  dumpInt(D, n);
  dumpBlock(D, f->lineinfo, sizeof(int) * static_cast<size_t>(n));
  n = D->strip ? 0 : f->sizelocvars;
  dumpInt(D, n);
  for (int i = 0; i < n; i++) {
    dumpString(D, f->locvars[i].varname);
    dumpInt(D, f->locvars[i].startpc);
    dumpInt(D, f->locvars[i].endpc);
  }
  n = D->strip ? 0 : f->sizeupvalues;
  dumpInt(D, n);
  for (int i = 0; i < n; i++) dumpString(D, f->upvalues[i].name);
}

void dumpHeader(DumpState* D) {
  dumpBlock(D, "\x1b" "QL3", 4);
  dumpByte(D, kVersion);
  dumpByte(D, kFormat);
  dumpBlock(D, kCheckData, sizeof(kCheckData) - 1);
  dumpByte(D, sizeof(int));
  dumpByte(D, sizeof(size_t));
  dumpByte(D, sizeof(Instruction));
  dumpByte(D, sizeof(lua_Integer));
  dumpByte(D, sizeof(lua_Number));
  dumpVar(D, kCheckInt);
  dumpVar(D, kCheckNum);
}

// ---- loading ----------------------------------------------------------------

struct LoadState {
  lua_State* L;
  ZIO* Z;
  const char* name;
  int depth;
};

[[noreturn]] void loadError(LoadState* S, const char* why) {
  luaO_pushfstring(S->L, "%s: %s", S->name, why);
  luaD_throw(S->L, LUA_ERRSYNTAX);
}

[[noreturn]] void corrupted(LoadState* S) { loadError(S, "trecho pré-compilado corrompido"); }

void loadBlock(LoadState* S, void* b, size_t size) {
  if (luaZ_read(S->Z, b, size) != 0) loadError(S, "trecho pré-compilado truncado");
}

template <class T>
T loadVar(LoadState* S) {
  T x;
  loadBlock(S, &x, sizeof(T));
  return x;
}
lu_byte loadByte(LoadState* S) { return loadVar<lu_byte>(S); }
int loadInt(LoadState* S) { return loadVar<int>(S); }

// A count of array entries; negative counts only come from damaged chunks.
int loadCount(LoadState* S) {
  int n = loadInt(S);
  if (n < 0) corrupted(S);
  return n;
}

StringObject* loadString(LoadState* S) {
  size_t size = loadByte(S);
  if (size == 0xFF) size = loadVar<size_t>(S);
  if (size == 0) return nullptr;
  size_t len = size - 1;
  lua_State* L = S->L;
  if (len <= static_cast<size_t>(LUAI_MAXSHORTLEN)) {
    char buff[LUAI_MAXSHORTLEN];
    loadBlock(S, buff, len);
    return luaS_newlstr(L, buff, len);
  }
  StringObject* ts = luaS_createlngstrobj(L, len);
  // Anchor the string while its bytes arrive: reading may run the collector.
  setsvalue2s(L, L->top, ts);
  luaD_inctop(L);
  loadBlock(S, getstr(ts), len);
  L->top--;
  return ts;
}

void loadFunction(LoadState* S, Prototype* f, StringObject* psource);

void loadConstants(LoadState* S, Prototype* f) {
  int n = loadCount(S);
  f->k = luaM_newvector<Value>(S->L, static_cast<size_t>(n));
  f->sizek = n;
  for (int i = 0; i < n; i++) setnilvalue(&f->k[i]);
  for (int i = 0; i < n; i++) {
    Value* o = &f->k[i];
    switch (loadByte(S)) {
      case LUA_TNIL: setnilvalue(o); break;
      case LUA_TBOOLEAN: setbvalue(o, loadByte(S) != 0); break;
      case LUA_TNUMFLT: setfltvalue(o, loadVar<lua_Number>(S)); break;
      case LUA_TNUMINT: setivalue(o, loadVar<lua_Integer>(S)); break;
      case LUA_TSHRSTR:
      case LUA_TLNGSTR: {
        StringObject* s = loadString(S);
        if (s == nullptr) corrupted(S);
        setsvalue2s(S->L, o, s);
        luaC_objbarrier(S->L, obj2gco(f), obj2gco(s));
        break;
      }
      default: corrupted(S);  // a constant of no known kind
    }
  }
}

void loadProtos(LoadState* S, Prototype* f) {
  int n = loadCount(S);
  if (n > 0 && S->depth >= kMaxNesting) corrupted(S);
  f->p = luaM_newvector<Prototype*>(S->L, static_cast<size_t>(n));
  f->sizep = n;
  for (int i = 0; i < n; i++) f->p[i] = nullptr;
  S->depth++;
  for (int i = 0; i < n; i++) {
    f->p[i] = luaF_newproto(S->L);
    luaC_objbarrier(S->L, obj2gco(f), obj2gco(f->p[i]));
    loadFunction(S, f->p[i], f->source);
  }
  S->depth--;
}

void loadUpvalues(LoadState* S, Prototype* f) {
  int n = loadCount(S);
  if (n > MAXUPVAL) corrupted(S);
  f->upvalues = luaM_newvector<UpvalueDesc>(S->L, static_cast<size_t>(n));
  f->sizeupvalues = n;
  for (int i = 0; i < n; i++) f->upvalues[i].name = nullptr;
  for (int i = 0; i < n; i++) {
    f->upvalues[i].instack = loadByte(S);
    f->upvalues[i].idx = loadByte(S);
  }
}

void loadDebug(LoadState* S, Prototype* f) {
  lua_State* L = S->L;
  int n = loadCount(S);
  if (n != 0 && n != f->sizecode) corrupted(S);  // one line per instruction, or none
  f->lineinfo = luaM_newvector<int>(L, static_cast<size_t>(n));
  f->sizelineinfo = n;
  loadBlock(S, f->lineinfo, sizeof(int) * static_cast<size_t>(n));
  n = loadCount(S);
  f->locvars = luaM_newvector<LocalVarInfo>(L, static_cast<size_t>(n));
  f->sizelocvars = n;
  for (int i = 0; i < n; i++) f->locvars[i].varname = nullptr;
  for (int i = 0; i < n; i++) {
    StringObject* name = loadString(S);
    if (name == nullptr) corrupted(S);
    f->locvars[i].varname = name;
    luaC_objbarrier(L, obj2gco(f), obj2gco(name));
    f->locvars[i].startpc = loadInt(S);
    f->locvars[i].endpc = loadInt(S);
  }
  n = loadCount(S);
  if (n > f->sizeupvalues) corrupted(S);  // more names than upvalues
  for (int i = 0; i < n; i++) {
    StringObject* name = loadString(S);
    f->upvalues[i].name = name;
    if (name != nullptr) luaC_objbarrier(L, obj2gco(f), obj2gco(name));
  }
}

void loadFunction(LoadState* S, Prototype* f, StringObject* psource) {
  f->source = loadString(S);
  if (f->source == nullptr) f->source = psource;
  else luaC_objbarrier(S->L, obj2gco(f), obj2gco(f->source));
  f->linedefined = loadInt(S);
  f->lastlinedefined = loadInt(S);
  f->numparams = loadByte(S);
  f->is_vararg = loadByte(S);
  f->maxstacksize = loadByte(S);
  int n = loadCount(S);
  f->code = luaM_newvector<Instruction>(S->L, static_cast<size_t>(n));
  f->sizecode = n;
  loadBlock(S, f->code, sizeof(Instruction) * static_cast<size_t>(n));
  loadConstants(S, f);
  loadUpvalues(S, f);
  loadProtos(S, f);
  loadDebug(S, f);
}

void checkLiteral(LoadState* S, const char* s, const char* msg) {
  char buff[sizeof(kCheckData)];
  size_t len = strlen(s);
  loadBlock(S, buff, len);
  if (memcmp(s, buff, len) != 0) loadError(S, msg);
}

void checkSize(LoadState* S, size_t size, const char* tname) {
  if (loadByte(S) != size) {
    luaO_pushfstring(S->L, "trecho pré-compilado com tamanho de %s incompatível", tname);
    loadError(S, lua_tostring(S->L, -1));
  }
}

void checkHeader(LoadState* S) {
  checkLiteral(S, kSignatureTail, "não é um trecho pré-compilado");
  if (loadByte(S) != kVersion) loadError(S, "versão incompatível no trecho pré-compilado");
  if (loadByte(S) != kFormat) loadError(S, "formato incompatível no trecho pré-compilado");
  checkLiteral(S, kCheckData, "trecho pré-compilado corrompido");
  checkSize(S, sizeof(int), "int");
  checkSize(S, sizeof(size_t), "size_t");
  checkSize(S, sizeof(Instruction), "Instruction");
  checkSize(S, sizeof(lua_Integer), "lua_Integer");
  checkSize(S, sizeof(lua_Number), "lua_Number");
  if (loadVar<lua_Integer>(S) != kCheckInt)
    loadError(S, "ordem dos bytes incompatível no trecho pré-compilado");
  if (loadVar<lua_Number>(S) != kCheckNum)
    loadError(S, "formato flutuante incompatível no trecho pré-compilado");
}

// ---- structural check ------------------------------------------------------------
//
// The machine trusts compiled code: operands index registers, constants,
// upvalues and nested functions without bounds checks, and some instructions
// read the one after them. Code from the compiler always satisfies these
// rules; a loaded chunk is checked against them before it can run.

struct Verifier {
  const Prototype* f;
  int nups;  // upvalues of the closures made from f
  bool ok = true;

  void need(bool c) { if (!c) ok = false; }
  void reg(int r) { need(r >= 0 && r < f->maxstacksize); }
  void regs(int first, int count) { if (count > 0) need(first >= 0 && first + count <= f->maxstacksize); }
  void rk(int x) {
    if (ISK(x)) need(INDEXK(x) < f->sizek);
    else reg(x);
  }
  void konst(int k) { need(k >= 0 && k < f->sizek); }
  void upval(int u) { need(u >= 0 && u < nups); }
  void target(int pc, int sbx) {
    int dest = pc + 1 + sbx;
    need(dest >= 0 && dest < f->sizecode);
    if (dest >= 0 && dest < f->sizecode) need(GET_OPCODE(f->code[dest]) != OP_EXTRAARG);
  }
  OpCode opAt(int pc) const { return GET_OPCODE(f->code[pc]); }
  bool has(int pc) const { return pc >= 0 && pc < f->sizecode; }
};

bool verifyProto(const Prototype* f, int nups) {
  Verifier v{f, nups};
  v.need(f->sizecode > 0 && f->numparams <= f->maxstacksize && f->is_vararg <= 1);
  v.need(f->sizeupvalues == nups);
  if (!v.ok) return false;
  v.need(GET_OPCODE(f->code[f->sizecode - 1]) == OP_RETURN);
  for (int pc = 0; pc < f->sizecode && v.ok; pc++) {
    Instruction i = f->code[pc];
    int op = GET_OPCODE(i);
    if (op >= NUM_OPCODES) return false;
    int a = GETARG_A(i), b = GETARG_B(i), c = GETARG_C(i);
    switch (op) {
      case OP_MOVE: v.reg(a); v.reg(b); break;
      case OP_LOADK: v.reg(a); v.konst(GETARG_Bx(i)); break;
      case OP_LOADKX:
        v.reg(a);
        v.need(v.has(pc + 1) && v.opAt(pc + 1) == OP_EXTRAARG);
        if (v.ok) v.konst(GETARG_Ax(f->code[pc + 1]));
        pc++;
        break;
      case OP_LOADBOOL: v.reg(a); if (c) v.need(v.has(pc + 2)); break;
      case OP_LOADNIL: v.regs(a, b + 1); break;
      case OP_GETUPVAL: v.reg(a); v.upval(b); break;
      case OP_GETTABUP: v.reg(a); v.upval(b); v.rk(c); break;
      case OP_GETTABLE: v.reg(a); v.reg(b); v.rk(c); break;
      case OP_SETTABUP: v.upval(a); v.rk(b); v.rk(c); break;
      case OP_SETUPVAL: v.reg(a); v.upval(b); break;
      case OP_SETTABLE: v.reg(a); v.rk(b); v.rk(c); break;
      case OP_NEWTABLE: v.reg(a); break;  // C == list mark is legal only here
      case OP_SELF: v.regs(a, 2); v.reg(b); v.rk(c); break;
      case OP_ADD: case OP_SUB: case OP_MUL: case OP_MOD: case OP_POW: case OP_DIV:
      case OP_IDIV: case OP_BAND: case OP_BOR: case OP_BXOR: case OP_SHL: case OP_SHR:
        v.reg(a); v.rk(b); v.rk(c); break;
      case OP_UNM: case OP_BNOT: case OP_NOT: case OP_LEN: v.reg(a); v.reg(b); break;
      case OP_CONCAT: v.reg(a); v.need(b < c); v.reg(b); v.reg(c); break;
      case OP_JMP:
        if (a > 0) v.reg(a - 1);
        v.target(pc, GETARG_sBx(i));
        break;
      case OP_EQ: case OP_LT: case OP_LE:
        v.rk(b); v.rk(c);
        v.need(v.has(pc + 1) && v.opAt(pc + 1) == OP_JMP);
        break;
      case OP_TEST:
        v.reg(a);
        v.need(v.has(pc + 1) && v.opAt(pc + 1) == OP_JMP);
        break;
      case OP_TESTSET:
        v.reg(a); v.reg(b);
        v.need(v.has(pc + 1) && v.opAt(pc + 1) == OP_JMP);
        break;
      case OP_CALL:
        v.reg(a);
        if (b > 0) v.regs(a, b);
        if (c > 1) v.regs(a, c - 1);
        break;
      case OP_TAILCALL:
        v.reg(a);
        if (b > 0) v.regs(a, b);
        break;
      case OP_RETURN: if (b > 1) v.regs(a, b - 1); else if (b == 0) v.reg(a); break;
      case OP_FORLOOP: v.regs(a, 4); v.target(pc, GETARG_sBx(i)); break;
      case OP_FORPREP:
        v.regs(a, 4);
        v.target(pc, GETARG_sBx(i));
        if (v.ok) v.need(v.opAt(pc + 1 + GETARG_sBx(i)) == OP_FORLOOP);
        break;
      case OP_TFORCALL:
        v.regs(a, 3 + c);
        v.need(v.has(pc + 1) && v.opAt(pc + 1) == OP_TFORLOOP);
        break;
      case OP_TFORLOOP: v.regs(a, 2); v.target(pc, GETARG_sBx(i)); break;
      case OP_SETLIST:
        v.reg(a);
        if (b > 0) v.regs(a, b + 1);
        if (c == 0) {
          v.need(v.has(pc + 1) && v.opAt(pc + 1) == OP_EXTRAARG);
          pc++;
        }
        break;
      case OP_CLOSURE: {
        int bx = GETARG_Bx(i);
        v.reg(a);
        v.need(bx < f->sizep);
        if (!v.ok) break;
        const Prototype* np = f->p[bx];
        for (int u = 0; u < np->sizeupvalues && v.ok; u++) {
          if (np->upvalues[u].instack) v.reg(np->upvalues[u].idx);
          else v.upval(np->upvalues[u].idx);
        }
        break;
      }
      case OP_VARARG: v.reg(a); if (b > 1) v.regs(a, b - 1); break;
      case OP_EXTRAARG: v.need(false); break;  // only as the operand of the instruction before
      default: v.need(false); break;
    }
  }
  for (int i = 0; i < f->sizelocvars && v.ok; i++) {
    const LocalVarInfo& lv = f->locvars[i];
    v.need(lv.startpc >= 0 && lv.startpc <= lv.endpc && lv.endpc <= f->sizecode);
  }
  for (int i = 0; i < f->sizep && v.ok; i++) v.ok = verifyProto(f->p[i], f->p[i]->sizeupvalues);
  return v.ok;
}

}  // namespace

LClosure* luaU_undump(lua_State* L, ZIO* Z, const char* name) {
  LoadState S;
  if (*name == '@' || *name == '=') S.name = name + 1;
  else if (*name == LUA_SIGNATURE[0]) S.name = "colar binário";
  else S.name = name;
  S.L = L;
  S.Z = Z;
  S.depth = 0;
  checkHeader(&S);
  int nups = loadByte(&S);
  LClosure* cl = luaF_newLclosure(L, nups);
  setclLvalue(L, L->top, cl);
  luaD_inctop(L);
  cl->p = luaF_newproto(L);
  luaC_objbarrier(L, obj2gco(cl), obj2gco(cl->p));
  loadFunction(&S, cl->p, nullptr);
  if (!verifyProto(cl->p, nups)) corrupted(&S);
  return cl;
}

int luaU_dump(lua_State* L, const Prototype* f, lua_Writer w, void* data, int strip) {
  DumpState D{L, w, data, strip, 0};
  dumpHeader(&D);
  dumpByte(&D, f->sizeupvalues);
  dumpFunction(&D, f, nullptr);
  return D.status;
}
