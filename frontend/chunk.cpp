// Precompiled chunks: the writer, the loader, and the structural check that
// keeps a crafted or damaged chunk from making the machine step outside the
// arrays and registers it owns.
#include "frontend/chunk.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/debug.h"
#include "core/do.h"
#include "core/func.h"
#include "core/gc.h"
#include "core/mem.h"
#include "core/opcodes.h"
#include "core/strings.h"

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

// Counts and sizes in a chunk are claims, not facts: arrays grow as their
// elements actually arrive, so a short chunk that announces millions of
// entries costs memory in proportion to the bytes it really holds and is
// refused as truncated at once.
constexpr int kFirstBatch = 64;  // elements read before an array first grows

// The size the array grows to for index `have`, at most the announced n.
int nextRoom(int have, int n) {
  int room = have < kFirstBatch ? kFirstBatch : (have > INT_MAX / 2 ? INT_MAX : have * 2);
  return room < n ? room : n;
}

// Reads n plain elements (instructions, line numbers) into v, whose size
// field tracks every growth so that a failure part way leaves a consistent
// prototype for the collector to free.
template <class T>
void loadPlainArray(LoadState* S, T*& v, int& size, int n) {
  int have = 0;
  while (have < n) {
    int room = nextRoom(have, n);
    v = luaM_reallocvector<T>(S->L, v, static_cast<size_t>(size), static_cast<size_t>(room));
    size = room;
    loadBlock(S, v + have, sizeof(T) * static_cast<size_t>(room - have));
    have = room;
  }
}

// Makes room for element i of an array announced with n elements; new slots
// are set by init before anything can look at them.
template <class T, class Init>
void growFor(LoadState* S, T*& v, int& size, int i, int n, Init init) {
  if (i < size) return;
  int room = nextRoom(i, n);
  v = luaM_reallocvector<T>(S->L, v, static_cast<size_t>(size), static_cast<size_t>(room));
  for (int j = size; j < room; j++) init(v[j]);
  size = room;
}

// A long string whose bytes are read in pieces: the block doubles as bytes
// arrive and only the last one has the announced length. Every block is a
// string anchored in the same stack slot while it is filled.
StringObject* loadLongString(LoadState* S, size_t len) {
  constexpr size_t kFirstBlock = size_t{1} << 16;
  lua_State* L = S->L;
  size_t room = len < kFirstBlock ? len : kFirstBlock;
  StringObject* ts = luaS_createlngstrobj(L, room);
  setsvalue2s(L, L->top, ts);
  luaD_inctop(L);
  size_t have = 0;
  for (;;) {
    loadBlock(S, getstr(ts) + have, room - have);
    have = room;
    if (have == len) break;
    room = len - have > have ? have * 2 : len;
    StringObject* next = luaS_createlngstrobj(L, room);
    std::memcpy(getstr(next), getstr(ts), have);
    ts = next;
    setsvalue2s(L, L->top - 1, ts);
  }
  L->top--;
  return ts;
}

StringObject* loadString(LoadState* S) {
  size_t size = loadByte(S);
  if (size == 0xFF) size = loadVar<size_t>(S);
  if (size == 0) return nullptr;
  size_t len = size - 1;
  // No string of this size can exist; its header arithmetic would wrap.
  if (len >= MAX_SIZE - sizeof(StringObject)) corrupted(S);
  if (len <= static_cast<size_t>(LUAI_MAXSHORTLEN)) {
    char buff[LUAI_MAXSHORTLEN];
    loadBlock(S, buff, len);
    return luaS_newlstr(S->L, buff, len);
  }
  return loadLongString(S, len);
}

void loadFunction(LoadState* S, Prototype* f, StringObject* psource);

void loadConstants(LoadState* S, Prototype* f) {
  int n = loadCount(S);
  for (int i = 0; i < n; i++) {
    growFor(S, f->k, f->sizek, i, n, [](Value& v) { setnilvalue(&v); });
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
        o = &f->k[i];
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
  S->depth++;
  for (int i = 0; i < n; i++) {
    growFor(S, f->p, f->sizep, i, n, [](Prototype*& p) { p = nullptr; });
    Prototype* np = luaF_newproto(S->L);
    f->p[i] = np;
    luaC_objbarrier(S->L, obj2gco(f), obj2gco(np));
    loadFunction(S, np, f->source);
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
  loadPlainArray(S, f->lineinfo, f->sizelineinfo, n);
  n = loadCount(S);
  for (int i = 0; i < n; i++) {
    growFor(S, f->locvars, f->sizelocvars, i, n, [](LocalVarInfo& lv) {
      lv.varname = nullptr;
      lv.startpc = lv.endpc = 0;
    });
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
  loadPlainArray(S, f->code, f->sizecode, loadCount(S));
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
// The machine trusts compiled code: it reads operands without bounds checks
// and relies on the shapes the code generator always produces. A loaded chunk
// must show those shapes before it can run. Each rule below names the
// instructions whose execution relies on it.
//
//  1. Register operands are below the register count, constant indices below
//     the constant count, upvalue indices below the upvalue count of the
//     closures made from the function, nested-function indices below the
//     nested-function count (every instruction naming them; CLOSURE also for
//     the descriptors of the function it makes, whose upvalue count is the
//     one that function is checked with).
//  2. The fixed-parameter count is at most the register count (CALL's inline
//     frame and the vararg adjustment of a call fill that many registers); the
//     vararg flag is 0 or 1.
//  3. The last instruction is RETURN, so nothing falls off the end. Every
//     place control can go next - fall-through, the skip of LOADBOOL with C
//     and of a test, the skip over an EXTRAARG, every jump (JMP, FORPREP,
//     FORLOOP, TFORLOOP) - lies inside the code and is not an EXTRAARG.
//  4. EXTRAARG appears only right after LOADKX and after SETLIST with C = 0,
//     which read it without looking (LOADKX: a constant index; SETLIST: a
//     batch number of at least 1).
//  5. EQ, LT, LE, TEST and TESTSET are followed by a JMP, which they execute
//     without decoding its opcode. CONCAT has B < C and is never last (it
//     peeks at the next instruction).
//  6. Open results. CALL with C = 0, VARARG with B = 0 and TAILCALL leave the
//     top after their results, at or above their own A. Each is followed
//     directly by an instruction that takes values up to the top, and each
//     such instruction directly follows one of them: CALL and TAILCALL with
//     B = 0 and SETLIST with B = 0 need the producer's A above their own (the
//     count top - A - 1 would go negative), RETURN with B = 0 needs it at or
//     above its own. Everywhere else the top is the frame's top, so even a
//     consumer entered by a jump counts values inside the frame.
//  7. Numeric loops. FORPREP jumps forward to a FORLOOP with the same A that
//     jumps back to the instruction after that FORPREP; the loop is the range
//     from there to the FORLOOP, its body the range without the FORLOOP.
//     FORLOOP trusts the types FORPREP gave R(A)..R(A+2) (its float branch
//     changes only the payload of R(A)), so:
//       a. no jump, skip or fall-through from outside the loop lands in it,
//          except FORPREP's own jump to its FORLOOP;
//       b. no instruction of the body writes R(A)..R(A+2); CALL, TAILCALL,
//          VARARG with B = 0 and TFORCALL count as writing every register from
//          their first result up (the callee's frame lies there), CONCAT every
//          register from B up (values being joined, metamethod frames);
//       c. no upvalue over R(A)..R(A+2) may be open from the FORPREP to the
//          FORLOOP (through it a closure's SETUPVAL would write the register):
//          a forward analysis tracks which registers CLOSURE may have captured
//          and which JMP with A closed since.
//  8. Generic loops. TFORCALL is followed by a TFORLOOP whose A is
//     TFORCALL's A + 2 (TFORCALL runs it without fetching), and that is the
//     only way to reach a TFORLOOP. The TFORLOOP jumps back to the instruction
//     after a JMP to the TFORCALL; the loop is the range from there to the
//     TFORLOOP, its body the range before the TFORCALL. Rules 7a-7c hold for
//     R(A)..R(A+2) of TFORCALL, jumps to the TFORCALL being allowed entries.
//  9. Loops nest: the ranges of two loops are disjoint or one lies within the
//     other's body.
// 10. NEWTABLE's size operands decode (floating byte) to sizes a constructor
//     of this function could ask for: the array hint at most 64 entries per
//     instruction of the function, the hash hint at most 2 (a constructor
//     needs an instruction per keyed item and fills at most 50 array slots per
//     SETLIST); the decoding's shift stays in range.
// 11. Debug information: the line count is 0 or the instruction count; local
//     variables have 0 <= startpc <= endpc <= instruction count.
//
// SETLIST checks the rest itself, being a cold instruction: its target must be
// a table, a list is only ever extended at its length + 1, and a batch beyond
// the array part of a plain table goes through the ordinary integer store, so
// no batch number can size an allocation.

// A scratch array from the state's allocator, freed however the check ends.
template <class T>
struct Scratch {
  lua_State* L;
  size_t n;
  T* p;
  Scratch(lua_State* L_, size_t n_) : L(L_), n(n_), p(luaM_newvector<T>(L_, n_)) {
    for (size_t j = 0; j < n; j++) p[j] = T{};
  }
  ~Scratch() { luaM_freearray(L, p, n); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T& operator[](size_t j) { return p[j]; }
};

// A set of registers.
struct RegSet {
  uint64_t w[4];
  void add(int r) { w[r >> 6] |= uint64_t{1} << (r & 63); }
  void removeFrom(int r) {
    for (int j = r < 0 ? 0 : r; j < 256; j++) w[j >> 6] &= ~(uint64_t{1} << (j & 63));
  }
  bool meets(const RegSet& o) const {
    return ((w[0] & o.w[0]) | (w[1] & o.w[1]) | (w[2] & o.w[2]) | (w[3] & o.w[3])) != 0;
  }
  bool join(const RegSet& o) {  // union; true when it grew
    bool grew = false;
    for (int j = 0; j < 4; j++) {
      uint64_t n = w[j] | o.w[j];
      grew |= n != w[j];
      w[j] = n;
    }
    return grew;
  }
};

// Registers written by an instruction (rule 7b): one register and a range.
struct Writes {
  int one = -1;
  int lo = 1, hi = 0;  // empty unless lo <= hi
};

Writes writesOf(Instruction i) {
  int a = GETARG_A(i), b = GETARG_B(i);
  Writes w;
  switch (GET_OPCODE(i)) {
    case OP_MOVE: case OP_LOADK: case OP_LOADKX: case OP_LOADBOOL: case OP_GETUPVAL:
    case OP_GETTABUP: case OP_GETTABLE: case OP_NEWTABLE: case OP_ADD: case OP_SUB:
    case OP_MUL: case OP_MOD: case OP_POW: case OP_DIV: case OP_IDIV: case OP_BAND:
    case OP_BOR: case OP_BXOR: case OP_SHL: case OP_SHR: case OP_UNM: case OP_BNOT:
    case OP_NOT: case OP_LEN: case OP_TESTSET: case OP_CLOSURE: case OP_TFORLOOP:
      w.one = a;
      break;
    case OP_LOADNIL: w.lo = a; w.hi = a + b; break;
    case OP_SELF: w.lo = a; w.hi = a + 1; break;
    case OP_CONCAT: w.one = a; w.lo = b; w.hi = 255; break;
    case OP_CALL: case OP_TAILCALL: w.lo = a; w.hi = 255; break;
    case OP_TFORCALL: w.lo = a + 3; w.hi = 255; break;
    case OP_VARARG: w.lo = a; w.hi = b == 0 ? 255 : a + b - 2; break;
    case OP_FORLOOP: w.lo = a; w.hi = a + 3; break;
    case OP_FORPREP: w.lo = a; w.hi = a + 2; break;
    default: break;  // stores, jumps, tests, RETURN, SETLIST, EXTRAARG
  }
  return w;
}

bool writesAny(const Writes& w, const RegSet& s) {
  auto has = [&](int r) { return r >= 0 && r < 256 && ((s.w[r >> 6] >> (r & 63)) & 1) != 0; };
  if (has(w.one)) return true;
  for (int r = w.lo; r <= w.hi && r < 256; r++)
    if (has(r)) return true;
  return false;
}

// Where control may go after the instruction at pc (rule 3).
int successors(const Prototype* f, int pc, int out[2]) {
  Instruction i = f->code[pc];
  switch (GET_OPCODE(i)) {
    case OP_JMP: case OP_FORPREP: out[0] = pc + 1 + GETARG_sBx(i); return 1;
    case OP_FORLOOP: case OP_TFORLOOP: out[0] = pc + 1 + GETARG_sBx(i); out[1] = pc + 1; return 2;
    case OP_EQ: case OP_LT: case OP_LE: case OP_TEST: case OP_TESTSET:
      out[0] = pc + 1; out[1] = pc + 2; return 2;
    case OP_LOADBOOL: out[0] = pc + (GETARG_C(i) ? 2 : 1); return 1;
    case OP_LOADKX: out[0] = pc + 2; return 1;
    case OP_SETLIST: out[0] = pc + (GETARG_C(i) == 0 ? 2 : 1); return 1;
    case OP_RETURN: case OP_EXTRAARG: return 0;
    default: out[0] = pc + 1; return 1;
  }
}

bool opensTop(Instruction i) {  // rule 6 producers
  switch (GET_OPCODE(i)) {
    case OP_CALL: return GETARG_C(i) == 0;
    case OP_VARARG: return GETARG_B(i) == 0;
    case OP_TAILCALL: return true;
    default: return false;
  }
}

// For a consumer of the open top (rule 6), how far above its A the
// producer's A must be; -1 when the instruction is no such consumer.
int takesTop(Instruction i) {
  switch (GET_OPCODE(i)) {
    case OP_CALL: case OP_TAILCALL: case OP_SETLIST: return GETARG_B(i) == 0 ? 1 : -1;
    case OP_RETURN: return GETARG_B(i) == 0 ? 0 : -1;
    default: return -1;
  }
}

// Floating-byte size operand, decoded without overflow (huge values saturate).
uint64_t fbSize(int x) {
  if (x < 8) return static_cast<uint64_t>(x);
  int e = (x >> 3) - 1;
  if (e > 40) return UINT64_MAX;
  return static_cast<uint64_t>((x & 7) + 8) << e;
}

struct Loop {
  int first, last;  // the loop's range (rule 7, 8)
  int bodyEnd;      // last instruction of the body
  int prep;         // FORPREP, or the JMP to the TFORCALL
  int entry;        // the one instruction inside that may be entered from outside
  int entryFrom;    // the one instruction allowed to enter there; -1 for any
  int a;            // first control register
};

struct Verifier {
  const Prototype* f;
  int nups;  // upvalues of the closures made from f
  bool ok = true;

  void need(bool c) { if (!c) ok = false; }
  bool has(int pc) const { return pc >= 0 && pc < f->sizecode; }
  OpCode opAt(int pc) const { return GET_OPCODE(f->code[pc]); }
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
    need(has(dest) && opAt(dest) != OP_EXTRAARG);
  }
  void followedBy(int pc, OpCode op) { need(has(pc + 1) && opAt(pc + 1) == op); }

  void operands(int pc);
  bool openResults(int pc);
};

// Rules 1, 2, 4, 5, 10 for one instruction.
void Verifier::operands(int pc) {
  Instruction i = f->code[pc];
  int a = GETARG_A(i), b = GETARG_B(i), c = GETARG_C(i);
  switch (GET_OPCODE(i)) {
    case OP_MOVE: reg(a); reg(b); break;
    case OP_LOADK: reg(a); konst(GETARG_Bx(i)); break;
    case OP_LOADKX:
      reg(a);
      followedBy(pc, OP_EXTRAARG);
      if (ok) konst(GETARG_Ax(f->code[pc + 1]));
      break;
    case OP_LOADBOOL: reg(a); break;
    case OP_LOADNIL: regs(a, b + 1); break;
    case OP_GETUPVAL: reg(a); upval(b); break;
    case OP_GETTABUP: reg(a); upval(b); rk(c); break;
    case OP_GETTABLE: reg(a); reg(b); rk(c); break;
    case OP_SETTABUP: upval(a); rk(b); rk(c); break;
    case OP_SETUPVAL: reg(a); upval(b); break;
    case OP_SETTABLE: reg(a); rk(b); rk(c); break;
    case OP_NEWTABLE: {
      reg(a);
      uint64_t code = static_cast<uint64_t>(f->sizecode);
      need(fbSize(b) <= 64 * code);
      if (c != NEWTABLE_LIST_MARK) need(fbSize(c) <= 2 * code);  // C == list mark: a list
      break;
    }
    case OP_SELF: regs(a, 2); reg(b); rk(c); break;
    case OP_ADD: case OP_SUB: case OP_MUL: case OP_MOD: case OP_POW: case OP_DIV:
    case OP_IDIV: case OP_BAND: case OP_BOR: case OP_BXOR: case OP_SHL: case OP_SHR:
      reg(a); rk(b); rk(c); break;
    case OP_UNM: case OP_BNOT: case OP_NOT: case OP_LEN: reg(a); reg(b); break;
    case OP_CONCAT: reg(a); need(b < c); reg(b); reg(c); break;
    case OP_JMP:
      if (a > 0) reg(a - 1);
      target(pc, GETARG_sBx(i));
      break;
    case OP_EQ: case OP_LT: case OP_LE: rk(b); rk(c); followedBy(pc, OP_JMP); break;
    case OP_TEST: reg(a); followedBy(pc, OP_JMP); break;
    case OP_TESTSET: reg(a); reg(b); followedBy(pc, OP_JMP); break;
    case OP_CALL:
      reg(a);
      if (b > 0) regs(a, b);
      if (c > 1) regs(a, c - 1);
      break;
    case OP_TAILCALL: reg(a); if (b > 0) regs(a, b); break;
    case OP_RETURN: if (b > 1) regs(a, b - 1); else if (b == 0) reg(a); break;
    case OP_FORLOOP: regs(a, 4); target(pc, GETARG_sBx(i)); break;
    case OP_FORPREP: regs(a, 4); target(pc, GETARG_sBx(i)); break;
    case OP_TFORCALL:
      regs(a, 3 + c);
      followedBy(pc, OP_TFORLOOP);
      if (ok) need(GETARG_A(f->code[pc + 1]) == a + 2);
      break;
    case OP_TFORLOOP:
      regs(a, 2);
      target(pc, GETARG_sBx(i));
      need(pc > 0 && opAt(pc - 1) == OP_TFORCALL);
      break;
    case OP_SETLIST:
      reg(a);
      if (b > 0) regs(a, b + 1);
      if (c == 0) {
        followedBy(pc, OP_EXTRAARG);
        if (ok) need(GETARG_Ax(f->code[pc + 1]) >= 1);  // batch 0 would store below the array
      }
      break;
    case OP_CLOSURE: {
      int bx = GETARG_Bx(i);
      reg(a);
      need(bx < f->sizep);
      if (!ok) break;
      const Prototype* np = f->p[bx];
      for (int u = 0; u < np->sizeupvalues && ok; u++) {
        if (np->upvalues[u].instack) reg(np->upvalues[u].idx);
        else upval(np->upvalues[u].idx);
      }
      break;
    }
    case OP_VARARG: reg(a); if (b > 1) regs(a, b - 1); break;
    case OP_EXTRAARG:  // only as the operand of LOADKX or SETLIST before it
      need(pc > 0 && (opAt(pc - 1) == OP_LOADKX || (opAt(pc - 1) == OP_SETLIST && GETARG_C(f->code[pc - 1]) == 0)));
      break;
    default: need(false); break;
  }
}

// Rule 6 for the instruction at pc.
bool Verifier::openResults(int pc) {
  Instruction i = f->code[pc];
  if (opensTop(i)) {
    if (!has(pc + 1)) return false;
    int above = takesTop(f->code[pc + 1]);
    if (above < 0 || GETARG_A(i) < GETARG_A(f->code[pc + 1]) + above) return false;
  }
  if (takesTop(i) >= 0 && (pc == 0 || !opensTop(f->code[pc - 1]))) return false;
  return true;
}

// Visits every instruction with the set of control registers of the loops
// whose interval (from start(loop) to end(loop)) holds it. The intervals of
// nested loops nest, so a stack of the open ones suffices; `loops` is sorted
// by first instruction, outer loops first.
template <class Start, class End, class Visit>
bool walkLoops(lua_State* L, const Loop* loops, int nloops, int n, Start start, End end, Visit visit) {
  int count[256] = {};
  RegSet ctl{};
  Scratch<int> open(L, static_cast<size_t>(nloops));
  int sp = 0, next = 0;
  auto change = [&](const Loop& lp, int by) {
    for (int r = lp.a; r < lp.a + 3 && r < 256; r++) {
      count[r] += by;
      if (count[r] > 0) ctl.add(r);
      else ctl.w[r >> 6] &= ~(uint64_t{1} << (r & 63));
    }
  };
  for (int pc = 0; pc < n; pc++) {
    while (sp > 0 && end(loops[open[sp - 1]]) < pc) change(loops[open[--sp]], -1);
    while (next < nloops && start(loops[next]) <= pc) {
      const Loop& lp = loops[next];
      if (start(lp) == pc && end(lp) >= pc) {
        open[sp++] = next;
        change(lp, +1);
      }
      next++;
    }
    if (!visit(pc, ctl)) return false;
  }
  return true;
}

bool verifyProto(lua_State* L, const Prototype* f, int nups) {
  Verifier v{f, nups};
  const int n = f->sizecode;
  v.need(n > 0 && f->numparams <= f->maxstacksize && f->is_vararg <= 1);
  v.need(f->sizeupvalues == nups);
  if (!v.ok || v.opAt(n - 1) != OP_RETURN) return false;
  int nloops = 0;
  for (int pc = 0; pc < n && v.ok; pc++) {
    if (GET_OPCODE(f->code[pc]) >= NUM_OPCODES) return false;
    v.operands(pc);
    if (v.ok) v.need(v.openResults(pc));
    OpCode op = v.opAt(pc);
    if (op == OP_FORLOOP || op == OP_TFORLOOP) nloops++;
  }
  if (!v.ok) return false;
  // Rule 3, and TFORLOOP reached only from its TFORCALL (rule 8).
  for (int pc = 0; pc < n; pc++) {
    int next[2];
    int k = successors(f, pc, next);
    for (int j = 0; j < k; j++) {
      int to = next[j];
      if (!v.has(to) || v.opAt(to) == OP_EXTRAARG) return false;
      if (v.opAt(to) == OP_TFORLOOP && !(to == pc + 1 && v.opAt(pc) == OP_TFORCALL)) return false;
    }
  }
  // The loops (rules 7, 8), each found from its loop instruction.
  Scratch<Loop> loops(L, static_cast<size_t>(nloops));
  int k = 0;
  for (int pc = 0; pc < n; pc++) {
    Instruction i = f->code[pc];
    int back = pc + 1 + GETARG_sBx(i);
    switch (GET_OPCODE(i)) {
      case OP_FORPREP: {  // forward to a FORLOOP of the same A that comes back here
        int l = back;
        if (l <= pc || v.opAt(l) != OP_FORLOOP || GETARG_A(f->code[l]) != GETARG_A(i) ||
            l + 1 + GETARG_sBx(f->code[l]) != pc + 1)
          return false;
        break;
      }
      case OP_FORLOOP: {
        int p = back - 1;
        if (p < 0 || p >= pc || v.opAt(p) != OP_FORPREP || GETARG_A(f->code[p]) != GETARG_A(i) ||
            p + 1 + GETARG_sBx(f->code[p]) != pc)
          return false;
        loops[k++] = Loop{p + 1, pc, pc - 1, p, pc, p, GETARG_A(i)};
        break;
      }
      case OP_TFORLOOP: {
        int c = pc - 1, s = back - 1;
        if (s < 0 || s >= c || v.opAt(s) != OP_JMP || s + 1 + GETARG_sBx(f->code[s]) != c) return false;
        loops[k++] = Loop{s + 1, pc, c - 1, s, c, -1, GETARG_A(f->code[c])};
        break;
      }
      default: break;
    }
  }
  std::sort(loops.p, loops.p + nloops, [](const Loop& x, const Loop& y) {
    return x.first != y.first ? x.first < y.first : x.last > y.last;
  });
  // Rule 9 and the innermost loop of each instruction.
  Scratch<int> parent(L, static_cast<size_t>(nloops));
  Scratch<int> inner(L, static_cast<size_t>(n));
  {
    Scratch<int> open(L, static_cast<size_t>(nloops));
    int sp = 0, next = 0;
    for (int pc = 0; pc < n; pc++) {
      while (sp > 0 && loops[open[sp - 1]].last < pc) sp--;
      while (next < nloops && loops[next].first == pc) {
        if (sp > 0) {
          const Loop& out = loops[open[sp - 1]];
          if (loops[next].first <= out.first || loops[next].last > out.bodyEnd) return false;
        }
        parent[next] = sp > 0 ? open[sp - 1] : -1;
        open[sp++] = next++;
      }
      inner[pc] = sp > 0 ? open[sp - 1] : -1;
    }
  }
  // Rule 7a: no way into a loop from outside but its own entry.
  for (int pc = 0; pc < n; pc++) {
    int next[2];
    int nk = successors(f, pc, next);
    for (int j = 0; j < nk; j++) {
      int r = inner[next[j]];
      if (r < 0) continue;
      const Loop& lp = loops[r];
      if (pc >= lp.first && pc <= lp.last) continue;
      if (next[j] != lp.entry || (lp.entryFrom >= 0 && lp.entryFrom != pc)) return false;
      int q = parent[r];
      if (q >= 0 && (pc < loops[q].first || pc > loops[q].last)) return false;
    }
  }
  // Rule 7b: the body leaves the control registers alone.
  if (nloops > 0 &&
      !walkLoops(L, loops.p, nloops, n, [](const Loop& lp) { return lp.first; },
                 [](const Loop& lp) { return lp.bodyEnd; },
                 [&](int pc, const RegSet& ctl) { return !writesAny(writesOf(f->code[pc]), ctl); }))
    return false;
  // Rule 7c: which registers may have an open upvalue before each instruction.
  if (nloops > 0 && f->sizep > 0) {
    Scratch<RegSet> before(L, static_cast<size_t>(n));
    Scratch<lu_byte> seen(L, static_cast<size_t>(n));  // 1 reached, 2 also queued
    Scratch<int> work(L, static_cast<size_t>(n));
    int sp = 0;
    seen[0] = 3;
    work[sp++] = 0;
    while (sp > 0) {
      int pc = work[--sp];
      seen[pc] &= 1;
      RegSet after = before[pc];
      Instruction i = f->code[pc];
      if (GET_OPCODE(i) == OP_CLOSURE) {
        const Prototype* np = f->p[GETARG_Bx(i)];
        for (int u = 0; u < np->sizeupvalues; u++)
          if (np->upvalues[u].instack) after.add(np->upvalues[u].idx);
      } else if (GET_OPCODE(i) == OP_JMP && GETARG_A(i) != 0) {
        after.removeFrom(GETARG_A(i) - 1);
      }
      int next[2];
      int nk = successors(f, pc, next);
      for (int j = 0; j < nk; j++) {
        int to = next[j];
        if (before[to].join(after) || seen[to] == 0) {
          if (seen[to] != 3) work[sp++] = to;
          seen[to] = 3;
        }
      }
    }
    if (!walkLoops(L, loops.p, nloops, n, [](const Loop& lp) { return lp.prep; },
                   [](const Loop& lp) { return lp.last; },
                   [&](int pc, const RegSet& ctl) { return !before[pc].meets(ctl); }))
      return false;
  }
  // Rule 11.
  for (int j = 0; j < f->sizelocvars; j++) {
    const LocalVarInfo& lv = f->locvars[j];
    if (!(lv.startpc >= 0 && lv.startpc <= lv.endpc && lv.endpc <= n)) return false;
  }
  for (int j = 0; j < f->sizep; j++)
    if (!verifyProto(L, f->p[j], f->p[j]->sizeupvalues)) return false;
  return true;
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
  if (!verifyProto(L, cl->p, nups)) corrupted(&S);
  return cl;
}

int luaU_dump(lua_State* L, const Prototype* f, lua_Writer w, void* data, int strip) {
  DumpState D{L, w, data, strip, 0};
  dumpHeader(&D);
  dumpByte(&D, f->sizeupvalues);
  dumpFunction(&D, f, nullptr);
  return D.status;
}
