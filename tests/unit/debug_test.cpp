// Debug interface: stack levels, function information, local variables, the
// hook driver and the wording of run-time errors with variable descriptions.
//
// Compiled-function frames are built by hand: a prototype is assembled from
// instructions, called with luaD_precall (which sets up the frame without
// running it) and its program counter placed on the instruction of interest.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "api/lua.h"
#include "core/debug.h"
#include "core/do.h"
#include "core/func.h"
#include "core/mem.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/opcodes.h"

#include "tests/unit/support.h"

namespace {

// Describes the prototype that pushClosure builds. Each vector becomes the matching prototype
// array, with its size taken from the vector, so an empty vector gives a zero-size array. The
// defaults give source "=teste" (shown as "teste" in messages), two upvalues and five registers.
struct FakeProto {
  std::vector<Instruction> code;
  std::vector<int> lines;            // empty: stripped
  std::vector<const char*> kstr;     // string constants
  std::vector<std::tuple<const char*, int, int>> locals;  // name, startpc, endpc
  std::vector<const char*> upnames = {"_AMBIENTE", "u"};  // nullptr: stripped name
  // A nullptr leaves the prototype without a source, which error prefixes show as "?".
  const char* source = "=teste";
  int numparams = 0;
  int vararg = 0;
  int maxstack = 5;
  // pushClosure sets lastlinedefined to this value plus 10; a value of 0 makes lua_getinfo report
  // the function as "main".
  int linedefined = 5;
};

// Fills a fresh Prototype from fp, wraps it in a closure whose upvalues come from luaF_initupvals,
// and leaves that closure on the stack, one slot above the old top. The prototype is not anchored
// while it is filled, so callers rely on the collector being stopped.
void pushClosure(lua_State* L, const FakeProto& fp) {
  Prototype* p = luaF_newproto(L);
  p->sizecode = static_cast<int>(fp.code.size());
  p->code = luaM_newvector<Instruction>(L, fp.code.size());
  for (size_t i = 0; i < fp.code.size(); i++) p->code[i] = fp.code[i];
  // With no lines the prototype keeps no line info, and positions come out as line -1 (see
  // PositionPrefixWithoutLinesOrSource).
  if (!fp.lines.empty()) {
    p->sizelineinfo = static_cast<int>(fp.lines.size());
    p->lineinfo = luaM_newvector<int>(L, fp.lines.size());
    for (size_t i = 0; i < fp.lines.size(); i++) p->lineinfo[i] = fp.lines[i];
  }
  p->sizek = static_cast<int>(fp.kstr.size());
  p->k = luaM_newvector<Value>(L, fp.kstr.size());
  for (size_t i = 0; i < fp.kstr.size(); i++) setsvalue(L, &p->k[i], luaS_new(L, fp.kstr[i]));
  p->sizelocvars = static_cast<int>(fp.locals.size());
  p->locvars = luaM_newvector<LocalVarInfo>(L, fp.locals.size());
  for (size_t i = 0; i < fp.locals.size(); i++) {
    p->locvars[i].varname = luaS_new(L, std::get<0>(fp.locals[i]));
    p->locvars[i].startpc = std::get<1>(fp.locals[i]);
    p->locvars[i].endpc = std::get<2>(fp.locals[i]);
  }
  p->sizeupvalues = static_cast<int>(fp.upnames.size());
  p->upvalues = luaM_newvector<UpvalueDesc>(L, fp.upnames.size());
  // Every upvalue is marked as not in the enclosing stack, with its index equal to its position. A
  // null name stays null, and variable descriptions then print '?'.
  for (size_t i = 0; i < fp.upnames.size(); i++) {
    p->upvalues[i].name = fp.upnames[i] ? luaS_new(L, fp.upnames[i]) : nullptr;
    p->upvalues[i].instack = 0;
    p->upvalues[i].idx = static_cast<lu_byte>(i);
  }
  p->source = fp.source ? luaS_new(L, fp.source) : nullptr;
  p->numparams = static_cast<lu_byte>(fp.numparams);
  p->is_vararg = static_cast<lu_byte>(fp.vararg);
  p->maxstacksize = static_cast<lu_byte>(fp.maxstack);
  p->linedefined = fp.linedefined;
  p->lastlinedefined = fp.linedefined + 10;
  LClosure* cl = luaF_newLclosure(L, static_cast<int>(fp.upnames.size()));
  cl->p = p;
  luaF_initupvals(L, cl);
  // The closure is written at top, then luaD_inctop makes room if needed and moves top past it.
  setclLvalue(L, L->top, cl);
  luaD_inctop(L);
}

using FrameBody = std::function<void(lua_State*, CallInfo*)>;

// Runs body protected with a frame of fp active at instruction pc, called
// with the given integer arguments. Returns the error message, or "".
std::string runInFrame(lua_State* L, const FakeProto& fp, int pc, const std::vector<lua_Integer>& args,
                       const FrameBody& body) {
  // Bundles the arguments so the capture-free protected function can reach them through the single
  // void pointer that luaD_pcall passes.
  struct Ctx {
    const FakeProto* fp;
    int pc;
    const std::vector<lua_Integer>* args;
    const FrameBody* body;
  } ctx{&fp, pc, &args, &body};
  // Kept as an offset because the stack may be reallocated during the call; luaD_pcall also cuts
  // the stack back to this level when an error unwinds.
  ptrdiff_t top = savestack(L, L->top);
  int st = luaD_pcall(
      L,
      [](lua_State* L, void* ud) {
        Ctx* c = static_cast<Ctx*>(ud);
        pushClosure(L, *c->fp);
        // Offset of the closure slot, since pushing the arguments and luaD_precall can move the
        // stack.
        ptrdiff_t fr = savestack(L, L->top - 1);
        for (lua_Integer a : *c->args) lua_pushinteger(L, a);
        // A result of 0 means a script frame was pushed without running it; the pushed integers
        // become its parameters.
        EXPECT_EQ(luaD_precall(L, restorestack(L, fr), 0), 0);
        CallInfo* ci = L->ci;
        // Registers past the parameters still hold whatever was left on the stack. Setting them to
        // nil makes every register the code has not set read as a nil value, which the
        // error-wording cases expect.
        for (StkId r = ci->u.l.base + c->fp->numparams; r < ci->top; r++) setnilvalue(r);
        ci->u.l.savedpc = clLvalue(ci->func)->p->code + c->pc + 1;
        // The body is native code on top of the script frame: like a hook, it
        // gets the room of a native function for its pushes.
        luaD_checkstack(L, LUA_MINSTACK);
        // Raising the frame's top lets the body's API pushes pass the frame limit; luaD_checkstack
        // has already reserved those slots.
        ci->top = L->top + LUA_MINSTACK;
        (*c->body)(L, ci);
        // The script frame never returns on its own, so it is popped by hand, and top drops back
        // to the closure slot, which removes the closure and its arguments. When the body raises
        // an error this is skipped, and luaD_pcall's unwinding restores the frame and top instead.
        L->ci = ci->previous;
        L->top = restorestack(L, fr);
      },
      &ctx, top, 0);
  std::string msg;
  if (st != LUA_OK) {
    const char* s = lua_tostring(L, -1);
    // An error object that is not a string yields "status N" with the status code.
    msg = s ? s : "status " + std::to_string(st);
  }
  // Drops the error object, if any, so the stack is back where it was on entry.
  L->top = restorestack(L, top);
  return msg;
}

// Error raised as a type error on register reg of the frame.
std::string typeErrorAt(lua_State* L, const FakeProto& fp, int pc, int reg, const char* op) {
  // The body lambda captures nothing, so it reads the register and the operation from these
  // statics. They are set just before each run, which makes the helper non-reentrant.
  static int sreg;
  static const char* sop;
  sreg = reg;
  sop = op;
  return runInFrame(L, fp, pc, {}, [](lua_State* L, CallInfo* ci) { luaG_typeerror(L, ci->u.l.base + sreg, sop); });
}

class DebugTest : public qltest::BareStateTest {
 protected:
  void SetUp() override {
    qltest::BareStateTest::SetUp();
    lua_gc(L, LUA_GCSTOP, 0);  // the hand-built prototypes are not anchored while built
  }
};

// Marks constant index i as an RK operand, so K(0) in a B or C field names constant 0 rather than
// register 0.
constexpr int K(int i) { return RKASK(i); }

// ---- variable descriptions --------------------------------------------------------

TEST_F(DebugTest, TypeErrorsNameTheVariableFromTheBytecode) {
  // Each case stops the frame at pc and raises a type error on register reg. The expected message
  // carries the line of pc taken from lines {10, 11, 12, 13}, so pc 1 gives "teste:11".
  struct Case {
    const char* what;
    std::vector<Instruction> code;
    std::vector<std::tuple<const char*, int, int>> locals;
    int pc, reg;
    const char* op;
    const char* expected;
  };
  // Constant table shared by the cases: K(0) is "x", K(1) "y", K(2) "m" and K(3) "k".
  const std::vector<const char*> ks = {"x", "y", "m", "k"};
  // In "definição condicional" the jump at pc 0 has offset 1 (encoded as 1 + MAXARG_sBx) and lands
  // at pc 2, so the GETTABUP at pc 1 may be skipped and register 0 gets no name. In "chave
  // constante em registrador" the key register is traced back to the LOADK of constant 3, "k";
  // when that register comes from a GETTABUP instead, the key prints '?'. "cópia" follows the MOVE
  // back to register 0. Indexing a local named _AMBIENTE reads as a global, while a local with any
  // other name reads as a field.
  const Case cases[] = {
      {"global", {CREATE_ABC(OP_GETTABUP, 0, 0, K(0)), CREATE_ABC(OP_GETTABLE, 1, 0, K(1))}, {}, 1, 0, "indexar",
       "teste:11: não é possível indexar um valor nulo (global 'x')"},
      {"campo",
       {CREATE_ABC(OP_GETTABUP, 0, 0, K(0)), CREATE_ABC(OP_GETTABLE, 0, 0, K(1)), CREATE_ABC(OP_GETTABLE, 1, 0, K(0))},
       {}, 2, 0, "indexar", "teste:12: não é possível indexar um valor nulo (campo 'y')"},
      {"local", {CREATE_ABC(OP_LOADNIL, 0, 0, 0), CREATE_ABC(OP_GETTABLE, 1, 0, K(1))}, {{"z", 1, 5}}, 1, 0,
       "indexar", "teste:11: não é possível indexar um valor nulo (local 'z')"},
      {"método", {CREATE_ABC(OP_SELF, 0, 2, K(2)), CREATE_ABC(OP_CALL, 0, 2, 1)}, {}, 1, 0, "chamar",
       "teste:11: não é possível chamar um valor nulo (método 'm')"},
      {"temporário sem nome", {CREATE_ABC(OP_LOADNIL, 0, 0, 0), CREATE_ABC(OP_CALL, 0, 1, 1)}, {}, 1, 0, "chamar",
       "teste:11: não é possível chamar um valor nulo"},
      {"definição condicional",
       {CREATE_ABx(OP_JMP, 0, 1 + MAXARG_sBx), CREATE_ABC(OP_GETTABUP, 0, 0, K(0)),
        CREATE_ABC(OP_GETTABLE, 1, 0, K(1))},
       {}, 2, 0, "indexar", "teste:12: não é possível indexar um valor nulo"},
      {"chave constante em registrador",
       {CREATE_ABx(OP_LOADK, 1, 3), CREATE_ABC(OP_GETTABUP, 0, 0, 1), CREATE_ABC(OP_GETTABLE, 2, 0, K(1))}, {}, 2,
       0, "indexar", "teste:12: não é possível indexar um valor nulo (global 'k')"},
      {"chave não constante",
       {CREATE_ABC(OP_GETTABUP, 1, 0, K(0)), CREATE_ABC(OP_GETTABUP, 0, 0, 1), CREATE_ABC(OP_GETTABLE, 2, 0, K(1))},
       {}, 2, 0, "indexar", "teste:12: não é possível indexar um valor nulo (global '?')"},
      {"cópia",
       {CREATE_ABC(OP_GETTABUP, 0, 0, K(0)), CREATE_ABC(OP_MOVE, 1, 0, 0), CREATE_ABC(OP_CALL, 1, 1, 1)}, {}, 2, 1,
       "chamar", "teste:12: não é possível chamar um valor nulo (global 'x')"},
      {"valor externo", {CREATE_ABC(OP_GETUPVAL, 0, 1, 0), CREATE_ABC(OP_CALL, 0, 1, 1)}, {}, 1, 0, "chamar",
       "teste:11: não é possível chamar um valor nulo (valor externo 'u')"},
      {"ambiente local",
       {CREATE_ABC(OP_LOADNIL, 0, 0, 0), CREATE_ABC(OP_GETTABLE, 1, 0, K(0)), CREATE_ABC(OP_CALL, 1, 1, 1)},
       {{"_AMBIENTE", 1, 5}}, 2, 1, "chamar", "teste:12: não é possível chamar um valor nulo (global 'x')"},
      {"tabela local comum",
       {CREATE_ABC(OP_LOADNIL, 0, 0, 0), CREATE_ABC(OP_GETTABLE, 1, 0, K(0)), CREATE_ABC(OP_CALL, 1, 1, 1)},
       {{"t", 1, 5}}, 2, 1, "chamar", "teste:12: não é possível chamar um valor nulo (campo 'x')"},
  };
  // Each case gets a fresh FakeProto with its own code and locals, so nothing carries over between
  // cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProto fp;
    fp.code = c.code;
    fp.lines = {10, 11, 12, 13};
    fp.kstr = ks;
    fp.locals = c.locals;
    EXPECT_EQ(typeErrorAt(L, fp, c.pc, c.reg, c.op), c.expected);
  }
}

TEST_F(DebugTest, UpvalueOperandIsDescribedAndStrippedNamesBecomeQuestionMarks) {
  FakeProto fp;
  fp.code = {CREATE_ABC(OP_MOVE, 0, 0, 0)};
  fp.lines = {10};
  std::string msg = runInFrame(L, fp, 0, {}, [](lua_State* L, CallInfo* ci) {
    // upvals[1]->v points into the closure's second upvalue rather than into a register, so the
    // operand is described by that upvalue's name, "u".
    luaG_typeerror(L, clLvalue(ci->func)->upvals[1]->v, "realizar uma operação aritmética em");
  });
  EXPECT_EQ(msg, "teste:10: não é possível realizar uma operação aritmética em um valor nulo (valor externo 'u')");
  // Only the names change; the same upvalue pointer is passed, and the stripped name is printed as
  // '?'.
  fp.upnames = {nullptr, nullptr};
  msg = runInFrame(L, fp, 0, {}, [](lua_State* L, CallInfo* ci) {
    luaG_typeerror(L, clLvalue(ci->func)->upvals[1]->v, "obter o tamanho de");
  });
  EXPECT_EQ(msg, "teste:10: não é possível obter o tamanho de um valor nulo (valor externo '?')");
}

TEST_F(DebugTest, PositionPrefixWithoutLinesOrSource) {
  FakeProto fp;
  fp.code = {CREATE_ABC(OP_LOADNIL, 0, 0, 0), CREATE_ABC(OP_CALL, 0, 1, 1)};
  // The prototype has no line info, so the line is -1, while the "=teste" source is still
  // shortened to "teste".
  EXPECT_EQ(typeErrorAt(L, fp, 1, 0, "chamar"), "teste:-1: não é possível chamar um valor nulo");
  fp.lines = {3, 4};
  fp.source = nullptr;
  EXPECT_EQ(typeErrorAt(L, fp, 1, 0, "chamar"), "?:4: não é possível chamar um valor nulo");
  // A leading '@' marks a file name, which is printed without the '@'.
  fp.source = "@dir/roteiro.ká";
  EXPECT_EQ(typeErrorAt(L, fp, 1, 0, "chamar"), "dir/roteiro.ká:4: não é possível chamar um valor nulo");
}

// ---- operand errors outside compiled code (no prefix, no description) -------------

std::string errorOf(lua_State* L, lua_CFunction f) {
  // Calls f protected with no arguments and returns the error text, or "" if f returns normally.
  lua_pushcfunction(L, f);
  std::string msg;
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) msg = lua_tostring(L, -1);
  // Empties the stack so each case starts from a clean stack.
  lua_settop(L, 0);
  return msg;
}

TEST_F(DebugTest, OperandErrorsReportTheRightOperandAndWording) {
  struct Case {
    const char* what;
    lua_CFunction f;
    const char* expected;
  };
  // Static so the capture-free lambdas can reach them. The table and both strings are also stored
  // in globals, which keeps them referenced by the state while the cases run.
  static Value num, tab, str, numstr, flt;
  setivalue(&num, 1);
  setfltvalue(&flt, 1.5);
  lua_newtable(L);
  lua_setglobal(L, "ancora");
  lua_getglobal(L, "ancora");
  // Copies the table value out of its stack slot before lua_settop clears the stack.
  tab = *(L->top - 1);
  lua_pushstring(L, "abc");
  str = *(L->top - 1);
  lua_setglobal(L, "ancora2");
  lua_pushstring(L, "10");
  numstr = *(L->top - 1);
  lua_setglobal(L, "ancora3");
  lua_settop(L, 0);
  // For the arithmetic wording, a first operand that converts to a number, such as "10", passes
  // the blame to the second operand (the table). "abc" does not convert, so it is the one named.
  // Ordering errors name both types when they differ and say "dois valores" when the types match.
  const Case cases[] = {
      {"concat tabela à direita", [](lua_State* L) -> int { luaG_concaterror(L, &str, &tab); },
       "não é possível concatenar um valor tabela"},
      {"concat tabela à esquerda", [](lua_State* L) -> int { luaG_concaterror(L, &tab, &num); },
       "não é possível concatenar um valor tabela"},
      {"aritmética primeiro convertível",
       [](lua_State* L) -> int { luaG_opinterror(L, &numstr, &tab, "realizar uma operação aritmética em"); },
       "não é possível realizar uma operação aritmética em um valor tabela"},
      {"aritmética primeiro ruim",
       [](lua_State* L) -> int { luaG_opinterror(L, &str, &num, "realizar uma operação bit a bit em"); },
       "não é possível realizar uma operação bit a bit em um valor colar"},
      {"inteiro", [](lua_State* L) -> int { luaG_tointerror(L, &num, &flt); }, "número não tem representação inteiro"},
      {"comparar tipos diferentes", [](lua_State* L) -> int { luaG_ordererror(L, &tab, &num); },
       "não é possível comparar tabela com número"},
      {"comparar mesmo tipo", [](lua_State* L) -> int { luaG_ordererror(L, &tab, &tab); },
       "não é possível comparar dois valores tabela"},
      {"indexar", [](lua_State* L) -> int { luaG_typeerror(L, &num, "indexar"); }, "não é possível indexar um valor número"},
      {"runerror", [](lua_State* L) -> int { luaG_runerror(L, "erro %d de %s", 3, "teste"); }, "erro 3 de teste"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorOf(L, c.f), c.expected);
  }
}

TEST_F(DebugTest, AddInfoShortensTheSource) {
  // A source that starts with '=' is printed without it.
  luaG_addinfo(L, "mensagem", luaS_new(L, "=teste"), 7);
  EXPECT_STREQ(lua_tostring(L, -1), "teste:7: mensagem");
  // A null source prints as "?".
  luaG_addinfo(L, "mensagem", nullptr, 2);
  EXPECT_STREQ(lua_tostring(L, -1), "?:2: mensagem");
  // Any other source text is printed as [string "..."]. Each call pushes one message, and
  // lua_tostring(L, -1) reads the newest one; the earlier messages stay below it.
  luaG_addinfo(L, "m", luaS_new(L, "x = 1"), 1);
  EXPECT_STREQ(lua_tostring(L, -1), "[string \"x = 1\"]:1: m");
}

// ---- function names ('n') -------------------------------------------------------------

struct NameSeen {
  // name holds "<null>" when lua_getinfo gives no name; namewhat is then empty.
  std::string name, namewhat;
};
// Written by recordName during the call and read by the tests after it returns.
NameSeen seen;

// Level 0 is recordName's own frame; option 'n' names it from the instruction that called it.
int recordName(lua_State* L) {
  lua_Debug ar;
  EXPECT_EQ(lua_getstack(L, 0, &ar), 1);
  EXPECT_EQ(lua_getinfo(L, "n", &ar), 1);
  seen.name = ar.name ? ar.name : "<null>";
  seen.namewhat = ar.namewhat;
  return 0;
}

// Calls recordName from the frame of fp stopped at pc, with extra callstatus bits.
NameSeen nameFromCall(lua_State* L, const FakeProto& fp, int pc, unsigned short bits = 0) {
  // Static so the capture-free body lambda can read the bits.
  static unsigned short sbits;
  sbits = bits;
  // The "<não chamado>" marker stays if recordName never ran.
  seen = {"<não chamado>", ""};
  std::string err = runInFrame(L, fp, pc, {}, [](lua_State* L, CallInfo* ci) {
    // The bits are set on the compiled caller only around the call, so its status carries
    // CIST_HOOKED or CIST_FIN while recordName looks at it. They are cleared afterwards so the
    // frame's status is back to what precall set.
    ci->callstatus |= sbits;
    lua_pushcfunction(L, recordName);
    // recordName runs with the compiled frame, stopped at pc, as its caller.
    luaD_call(L, L->top - 1, 0);
    ci->callstatus &= static_cast<unsigned short>(~sbits);
  });
  EXPECT_EQ(err, "");
  return seen;
}

TEST_F(DebugTest, CalledFunctionIsNamedByTheCallingInstruction) {
  // The name comes from the instruction at pc. For OP_CALL it is the register's loader, for
  // operators and indexing it is the metamethod's event, and for OP_TFORCALL it is the for
  // iterator. In the last two cases the callstatus bits override the instruction: the same OP_ADD
  // gives "__some" without bits, "?"/"gancho" with CIST_HOOKED and "__finalize" with CIST_FIN.
  struct Case {
    const char* what;
    std::vector<Instruction> code;
    int pc;
    unsigned short bits;
    const char* name;
    const char* namewhat;
  };
  const Case cases[] = {
      {"global", {CREATE_ABC(OP_GETTABUP, 0, 0, K(0)), CREATE_ABC(OP_CALL, 0, 1, 1)}, 1, 0, "x", "global"},
      {"método", {CREATE_ABC(OP_SELF, 0, 1, K(0)), CREATE_ABC(OP_CALL, 0, 2, 1)}, 1, 0, "x", "método"},
      {"iterador", {CREATE_ABC(OP_TFORCALL, 0, 0, 1)}, 0, 0, "iterador de para", "iterador de para"},
      {"índice", {CREATE_ABC(OP_GETTABLE, 0, 1, K(0))}, 0, 0, "__índice", "metamétodo"},
      {"novo índice", {CREATE_ABC(OP_SETTABUP, 0, K(0), 1)}, 0, 0, "__novoÍndice", "metamétodo"},
      {"soma", {CREATE_ABC(OP_ADD, 0, 1, 2)}, 0, 0, "__some", "metamétodo"},
      {"concatenação", {CREATE_ABC(OP_CONCAT, 0, 1, 2)}, 0, 0, "__concatene", "metamétodo"},
      {"igualdade", {CREATE_ABC(OP_EQ, 1, 1, 2)}, 0, 0, "__igual", "metamétodo"},
      {"tamanho", {CREATE_ABC(OP_LEN, 0, 1, 0)}, 0, 0, "__tamanho", "metamétodo"},
      {"sem nome", {CREATE_ABC(OP_MOVE, 0, 1, 0)}, 0, 0, "<null>", ""},
      {"gancho", {CREATE_ABC(OP_ADD, 0, 1, 2)}, 0, CIST_HOOKED, "?", "gancho"},
      {"finalizador", {CREATE_ABC(OP_ADD, 0, 1, 2)}, 0, CIST_FIN, "__finalize", "metamétodo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProto fp;
    fp.code = c.code;
    fp.kstr = {"x"};
    NameSeen n = nameFromCall(L, fp, c.pc, c.bits);
    EXPECT_EQ(n.name, c.name);
    EXPECT_EQ(n.namewhat, c.namewhat);
  }
  // A function called from native code has no name.
  lua_pushcfunction(L, recordName);
  lua_call(L, 0, 0);
  EXPECT_EQ(seen.name, "<null>");
  EXPECT_EQ(seen.namewhat, "");
}

// ---- stack levels, function information, locals ------------------------------------------

TEST_F(DebugTest, StackLevelsStopAtTheOutermostCall) {
  lua_Debug ar;
  EXPECT_EQ(lua_getstack(L, 0, &ar), 0);  // nothing running
  // This inner function is level 0 and the outer native function is level 1. Level 2 fails because
  // the outer function is the outermost call, and negative levels are refused.
  lua_pushcfunction(L, [](lua_State* L) {
    lua_Debug ar;
    EXPECT_EQ(lua_getstack(L, -1, &ar), 0);
    EXPECT_EQ(lua_getstack(L, 0, &ar), 1);
    EXPECT_EQ(lua_getstack(L, 1, &ar), 1);  // the outer native function
    EXPECT_EQ(lua_getstack(L, 2, &ar), 0);
    return 0;
  });
  lua_pushcfunction(L, [](lua_State* L) {
    lua_call(L, 0, 0);
    return 0;
  });
  // Moves the outer function below the inner one, so the outer function is called with the inner
  // one as its single argument and then calls it.
  lua_insert(L, 1);
  lua_call(L, 1, 0);
}

TEST_F(DebugTest, InfoAboutANativeFunction) {
  lua_pushinteger(L, 1);
  lua_pushinteger(L, 2);
  // The two pushed integers become the closure's upvalues, hence nups 2.
  lua_pushcclosure(L, [](lua_State*) { return 0; }, 2);
  // '>' takes the function from the top and pops it, so a copy is pushed to keep the original at
  // index 1.
  lua_pushvalue(L, -1);
  lua_Debug ar;
  EXPECT_EQ(lua_getinfo(L, ">Sultf", &ar), 1);
  EXPECT_STREQ(ar.what, "C");
  EXPECT_STREQ(ar.source, "=[C]");
  EXPECT_STREQ(ar.short_src, "[C]");
  EXPECT_EQ(ar.linedefined, -1);
  EXPECT_EQ(ar.lastlinedefined, -1);
  EXPECT_EQ(ar.currentline, -1);
  EXPECT_EQ(ar.nups, 2);
  EXPECT_EQ(ar.nparams, 0);
  EXPECT_EQ(ar.isvararg, 1);
  EXPECT_EQ(ar.istailcall, 0);
  ASSERT_EQ(lua_gettop(L), 2);  // popped the function, pushed it back for 'f'
  EXPECT_TRUE(lua_rawequal(L, 1, 2));
  lua_settop(L, 1);
  lua_pushvalue(L, 1);
  // For a native function, 'L' pushes nil instead of a table of lines.
  EXPECT_EQ(lua_getinfo(L, ">L", &ar), 1);
  EXPECT_TRUE(lua_isnil(L, -1));
  EXPECT_EQ(lua_gettop(L), 2);
  lua_pushvalue(L, 1);
  EXPECT_EQ(lua_getinfo(L, ">S?", &ar), 0);  // unknown option, the rest still done
  EXPECT_STREQ(ar.what, "C");
}

// Inspects the compiled frame below it (level 1) and itself (level 0).
int inspectCompiledFrame(lua_State* L) {
  // runInFrame's body calls this with one argument; level 1 is the compiled frame, stopped on the
  // CALL at pc 1.
  lua_Debug ar;
  EXPECT_EQ(lua_getstack(L, 1, &ar), 1);
  EXPECT_EQ(lua_getinfo(L, "Slutf", &ar), 1);
  EXPECT_STREQ(ar.what, "Lua");
  EXPECT_STREQ(ar.source, "=teste");
  EXPECT_STREQ(ar.short_src, "teste");
  EXPECT_EQ(ar.linedefined, 5);
  // linedefined 5 plus the 10 that pushClosure adds.
  EXPECT_EQ(ar.lastlinedefined, 15);
  EXPECT_EQ(ar.currentline, 11);
  EXPECT_EQ(ar.nups, 2);
  EXPECT_EQ(ar.nparams, 2);
  EXPECT_EQ(ar.isvararg, 0);
  EXPECT_EQ(ar.istailcall, 0);
  // 'f' pushed the function itself, which is popped next.
  EXPECT_TRUE(lua_isfunction(L, -1));
  lua_pop(L, 1);

  // 'L' pushes a table keyed by the lines in lineinfo: 10 and 11 are present, 12 is not.
  EXPECT_EQ(lua_getinfo(L, "L", &ar), 1);
  EXPECT_TRUE(lua_istable(L, -1));
  EXPECT_EQ(lua_rawgeti(L, -1, 10), LUA_TBOOLEAN);
  EXPECT_EQ(lua_rawgeti(L, -2, 11), LUA_TBOOLEAN);
  EXPECT_EQ(lua_rawgeti(L, -3, 12), LUA_TNIL);
  // Pops the table and the three values read from it.
  lua_pop(L, 4);

  struct Local {
    int n;
    const char* name;
  };
  // At pc 1, "a" and "b" (from pc 0) and "c" (from pc 1, exclusive end 3) are active. Registers 3
  // and 4 have no active local and read as temporaries.
  const Local locals[] = {{1, "a"}, {2, "b"}, {3, "c"}, {4, "(*temporary)"}, {5, "(*temporary)"}};
  for (const Local& l : locals) {
    SCOPED_TRACE(l.n);
    const char* name = lua_getlocal(L, &ar, l.n);
    EXPECT_STREQ(name, l.name);
    if (name != nullptr) lua_pop(L, 1);
  }
  EXPECT_EQ(lua_getlocal(L, &ar, 6), nullptr);  // beyond the frame
  EXPECT_EQ(lua_getlocal(L, &ar, 0), nullptr);
  EXPECT_EQ(lua_getlocal(L, &ar, -1), nullptr);  // not a vararg function
  // "b" is the second parameter, given 8 by the arguments {7, 8}.
  EXPECT_STREQ(lua_getlocal(L, &ar, 2), "b");
  EXPECT_EQ(lua_tointeger(L, -1), 8);
  lua_pop(L, 1);
  lua_pushinteger(L, 99);
  // lua_setlocal pops the 99 and stores it in the register of local 1.
  EXPECT_STREQ(lua_setlocal(L, &ar, 1), "a");
  lua_getlocal(L, &ar, 1);
  EXPECT_EQ(lua_tointeger(L, -1), 99);
  lua_pop(L, 1);

  // the running native function: its arguments are temporaries
  EXPECT_EQ(lua_getstack(L, 0, &ar), 1);
  lua_getinfo(L, "l", &ar);
  EXPECT_EQ(ar.currentline, -1);
  // The 1 pushed by runInFrame's body is this function's only argument and has no name.
  EXPECT_STREQ(lua_getlocal(L, &ar, 1), "(*temporary)");
  lua_pop(L, 1);
  return 0;
}

TEST_F(DebugTest, InfoAndLocalsOfACompiledFrame) {
  FakeProto fp;
  // The MOVE at pc 0 writes register 2, where "c" begins at pc 1; the frame is stopped on the CALL
  // at pc 1.
  fp.code = {CREATE_ABC(OP_MOVE, 2, 0, 0), CREATE_ABC(OP_CALL, 3, 1, 1), CREATE_ABC(OP_RETURN, 0, 1, 0)};
  fp.lines = {10, 11, 11};
  fp.numparams = 2;
  fp.locals = {{"a", 0, 3}, {"b", 0, 3}, {"c", 1, 3}};
  fp.maxstack = 5;
  fp.linedefined = 5;
  // The arguments 7 and 8 fill the two parameters, "a" and "b".
  std::string err = runInFrame(L, fp, 1, {7, 8}, [](lua_State* L, CallInfo*) {
    lua_pushcfunction(L, inspectCompiledFrame);
    lua_pushinteger(L, 1);
    luaD_call(L, L->top - 2, 0);
  });
  EXPECT_EQ(err, "");

  // Parameter names of a function on the top, without a frame.
  pushClosure(L, fp);
  // Without a frame, only locals active at the start of a compiled function on the top are named,
  // and the function stays on the stack.
  EXPECT_STREQ(lua_getlocal(L, nullptr, 1), "a");
  EXPECT_STREQ(lua_getlocal(L, nullptr, 2), "b");
  EXPECT_EQ(lua_getlocal(L, nullptr, 3), nullptr);  // "c" starts later
  lua_pushcfunction(L, [](lua_State*) { return 0; });
  // A native function on the top has no parameter names to report.
  EXPECT_EQ(lua_getlocal(L, nullptr, 1), nullptr);
  lua_settop(L, 0);

  // A main chunk is reported as such.
  fp.linedefined = 0;
  pushClosure(L, fp);
  lua_Debug ar;
  lua_getinfo(L, ">S", &ar);
  EXPECT_STREQ(ar.what, "main");
}

TEST_F(DebugTest, VarargsAreReachedWithNegativeIndices) {
  FakeProto fp;
  fp.code = {CREATE_ABC(OP_CALL, 1, 1, 1)};
  fp.lines = {10};
  fp.numparams = 1;
  fp.vararg = 1;
  fp.locals = {{"a", 0, 1}};
  // With one fixed parameter, 10 goes to "a", and the extra 20 and 30 are the varargs, reached as
  // locals -1 and -2.
  std::string err = runInFrame(L, fp, 0, {10, 20, 30}, [](lua_State* L, CallInfo*) {
    lua_pushcfunction(L, [](lua_State* L) {
      lua_Debug ar;
      EXPECT_EQ(lua_getstack(L, 1, &ar), 1);
      lua_getinfo(L, "u", &ar);
      EXPECT_EQ(ar.isvararg, 1);
      EXPECT_EQ(ar.nparams, 1);
      EXPECT_STREQ(lua_getlocal(L, &ar, 1), "a");
      EXPECT_EQ(lua_tointeger(L, -1), 10);
      // Negative index -n reaches the n-th extra argument; -3 is past the two extras.
      EXPECT_STREQ(lua_getlocal(L, &ar, -1), "(*variádico)");
      EXPECT_EQ(lua_tointeger(L, -1), 20);
      EXPECT_STREQ(lua_getlocal(L, &ar, -2), "(*variádico)");
      EXPECT_EQ(lua_tointeger(L, -1), 30);
      EXPECT_EQ(lua_getlocal(L, &ar, -3), nullptr);
      // Pops the three values pushed by the successful reads.
      lua_pop(L, 3);
      lua_pushinteger(L, 21);
      // Overwrites the first extra argument, which the next read then returns as 21.
      EXPECT_STREQ(lua_setlocal(L, &ar, -1), "(*variádico)");
      lua_getlocal(L, &ar, -1);
      EXPECT_EQ(lua_tointeger(L, -1), 21);
      lua_pop(L, 1);
      return 0;
    });
    luaD_call(L, L->top - 1, 0);
  });
  EXPECT_EQ(err, "");
}

// ---- hook driver ------------------------------------------------------------------

std::vector<std::string>* traced;

// Appends "linha N" for line events and "evento N" for any other event to the vector that traced
// points to. Each hook test points traced at its own log before setting the hook.
void traceHook(lua_State*, lua_Debug* ar) {
  traced->push_back(ar->event == LUA_HOOKLINE ? "linha " + std::to_string(ar->currentline)
                                              : "evento " + std::to_string(ar->event));
}

TEST_F(DebugTest, LineHookFiresOnNewLinesAndBackwardJumps) {
  std::vector<std::string> log;
  traced = &log;
  FakeProto fp;
  fp.code = {CREATE_ABC(OP_MOVE, 0, 1, 0), CREATE_ABC(OP_MOVE, 0, 1, 0), CREATE_ABC(OP_MOVE, 0, 1, 0),
             CREATE_ABC(OP_RETURN, 0, 1, 0)};
  fp.lines = {10, 10, 11, 12};
  std::string err = runInFrame(L, fp, 0, {}, [](lua_State* L, CallInfo* ci) {
    // Base of the frame's code, used to move savedpc to each simulated position.
    const Instruction* code = clLvalue(ci->func)->p->code;
    lua_sethook(L, traceHook, LUA_MASKLINE, 0);
    // The machine advances the program counter, then traces.
    for (int pc : {0, 1, 2, 1, 1, 2}) {
      ci->u.l.savedpc = code + pc + 1;
      luaG_traceexec(L);
    }
    lua_sethook(L, nullptr, 0, 0);
  });
  EXPECT_EQ(err, "");
  // 0: first instruction; 1: same line; 2: new line; 1: backward; 1: did not
  // advance (a loop on itself); 2: new line.
  EXPECT_EQ(log, (std::vector<std::string>{"linha 10", "linha 11", "linha 10", "linha 10", "linha 11"}));
}

TEST_F(DebugTest, CountHookFiresEveryCountInstructions) {
  std::vector<std::string> log;
  traced = &log;
  FakeProto fp;
  fp.code = {CREATE_ABC(OP_MOVE, 0, 1, 0), CREATE_ABC(OP_RETURN, 0, 1, 0)};
  fp.lines = {10, 10};
  std::string err = runInFrame(L, fp, 0, {}, [](lua_State* L, CallInfo* ci) {
    // With count 3, the seven traces fire on the third and the sixth, and the seventh stays
    // pending. Setting count 1 restarts counting, so each of the next two traces fires: four count
    // events in all.
    lua_sethook(L, traceHook, LUA_MASKCOUNT, 3);
    EXPECT_EQ(lua_gethookcount(L), 3);
    for (int i = 0; i < 7; i++) luaG_traceexec(L);
    lua_sethook(L, traceHook, LUA_MASKCOUNT, 1);
    for (int i = 0; i < 2; i++) luaG_traceexec(L);
    lua_sethook(L, nullptr, 0, 0);
    (void)ci;
  });
  EXPECT_EQ(err, "");
  // Every entry is a count event, LUA_HOOKCOUNT, whose value is 3.
  EXPECT_EQ(log, (std::vector<std::string>{"evento 3", "evento 3", "evento 3", "evento 3"}));
}

}  // namespace
