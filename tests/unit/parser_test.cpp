// Parser and code generator: every syntax message, the limits, and the exact
// instructions of representative chunks (listed through a small dumper).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/lua.h"
#include "core/object.h"
#include "core/state.h"
#include "core/opcodes.h"

#include "tests/unit/support.h"

namespace {

// Reader state: the source to hand out and whether it has been handed out already.
struct Source {
  const std::string* text;
  bool done;
};

// lua_Reader that returns the whole text in one piece, then null with size 0 to end the input.
const char* readall(lua_State*, void* ud, size_t* size) {
  auto* s = static_cast<Source*>(ud);
  if (s->done) {
    *size = 0;
    return nullptr;
  }
  s->done = true;
  *size = s->text->size();
  return s->text->data();
}

// Formats constant i of p by its type, prefixed with "k:". Floats use %.14g and get ".0" when the
// digits alone would read as an integer: 4.0 prints k:4.0 and -0.0 prints k:-0.0, while integer 3
// stays k:3. Strings are quoted without escaping.
std::string konst(const Prototype* p, int i) {
  const Value* k = &p->k[i];
  char buf[64];
  if (ttisinteger(k)) return "k:" + std::to_string(ivalue(k));
  if (ttisfloat(k)) {
    std::snprintf(buf, sizeof buf, "%.14g", fltvalue(k));
    std::string s = buf;
    if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
    return "k:" + s;
  }
  if (ttisstring(k)) return "k:\"" + std::string(svalue(k), vslen(k)) + "\"";
  if (ttisboolean(k)) return bvalue(k) ? "k:verdadeiro" : "k:falso";
  // Anything not matched above prints as k:nulo.
  return "k:nulo";
}

// Register-or-constant operand
std::string rk(const Prototype* p, int x) { return ISK(x) ? konst(p, INDEXK(x)) : std::to_string(x); }

// One line per instruction: name and operands, constants shown by value.
std::vector<std::string> dump(const Prototype* p) {
  std::vector<std::string> out;
  // One entry per instruction in pc order, so the vector index is the pc.
  for (int pc = 0; pc < p->sizecode; pc++) {
    Instruction i = p->code[pc];
    OpCode op = GET_OPCODE(i);
    // The mnemonic comes from the opcode name table, then the operands follow in the layout of the
    // instruction's format.
    std::string s = luaP_opnames[op];
    switch (getOpMode(op)) {
      case iABC:
        s += " " + std::to_string(GETARG_A(i));
        // B and C are decoded as register-or-constant only when the opcode's mode says OpArgK.
        // Otherwise the raw number prints, as in the counts of RETURN 0 1 0.
        s += " " + (getBMode(op) == OpArgK ? rk(p, GETARG_B(i)) : std::to_string(GETARG_B(i)));
        s += " " + (getCMode(op) == OpArgK ? rk(p, GETARG_C(i)) : std::to_string(GETARG_C(i)));
        break;
      case iABx:
        s += " " + std::to_string(GETARG_A(i));
        // Only LOADK's Bx is a constant index. Other iABx operands, such as CLOSURE's prototype
        // index or LOADKX's 0, print raw.
        s += " " + (op == OP_LOADK ? konst(p, GETARG_Bx(i)) : std::to_string(GETARG_Bx(i)));
        break;
      case iAsBx:
        // Signed offset counted from the next instruction: at pc 8, JMP 0 -9 goes to pc 0.
        s += " " + std::to_string(GETARG_A(i)) + " " + std::to_string(GETARG_sBx(i));
        break;
      case iAx:
        s += " " + std::to_string(GETARG_Ax(i));
        break;
    }
    out.push_back(s);
  }
  return out;
}

// Every line ends with a newline, the last one included, to match the expected listings.
std::string joined(const std::vector<std::string>& lines) {
  std::string r;
  for (const auto& l : lines) r += l + "\n";
  return r;
}

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; i++) r += s;
  return r;
}

// "prefix1, prefix2, ..., prefixN"
std::string names(const std::string& prefix, int n) {
  // names("a", 3) gives "a1, a2, a3". names("", 3) gives "1, 2, 3", which the tests use as lists
  // of integer literals.
  std::string r;
  for (int i = 1; i <= n; i++) r += (i > 1 ? ", " : "") + prefix + std::to_string(i);
  return r;
}

// Fixture that compiles sources on the inherited state L and keeps the last status and error
// message for the assertions.
class ParserTest : public qltest::BareStateTest {
 protected:
  // Compiles src as chunk "t"; on success returns the main prototype (the
  // closure stays on the stack), otherwise null with the message in `error`.
  const Prototype* compile(const std::string& src) {
    // Clears the stack so the new closure or message is the only value on it, dropping the
    // previous compile's closure.
    lua_settop(L, 0);
    Source s{&src, false};
    // Chunk name "=t" makes every message start with "t:". Mode "t" accepts text chunks only.
    status = lua_load(L, readall, &s, "=t", "t");
    if (status != LUA_OK) {
      size_t len = 0;
      const char* m = lua_tolstring(L, -1, &len);
      // Falls back to a placeholder when the error value is not a string.
      error = m ? std::string(m, len) : "<sem mensagem>";
      return nullptr;
    }
    // The prototype belongs to the closure on top of the stack. Read it before the next compile,
    // which clears that stack.
    return clLvalue(L->top - 1)->p;
  }

  // Dumps the main function only. A nested function shows up just as its CLOSURE instruction. A
  // failure yields "erro: " plus the message, so a mismatch shows why.
  std::string listing(const std::string& src) {
    const Prototype* p = compile(src);
    if (p == nullptr) return "erro: " + error;
    return joined(dump(p));
  }

  // Result of the last compile. error is written only on failure, so it is stale after a success.
  int status = LUA_OK;
  std::string error;
};

// ---- syntax messages ---------------------------------------------------------------

TEST_F(ParserTest, SyntaxMessages) {
  struct Case {
    std::string src;
    std::string msg;
  };
  // 201 names, one over the limit of 200 locals. The error is reported near '=', the token after
  // the last name.
  std::string locals201 = "local " + names("a", 201) + " = 1";
  // Each message gives the chunk name, the line of the current token, the text and the token where
  // parsing stopped. When the opening construct is on an earlier line, the message also names that
  // line.
  const std::vector<Case> cases = {
      {"x = (1", "t:1: ')' esperado próximo <fim do arquivo>"},
      {"para i = 1 2", "t:1: ',' esperado próximo '2'"},
      {"x = 1 fim", "t:1: <fim do arquivo> esperado próximo 'fim'"},
      {"local 1", "t:1: <nome> esperado próximo '1'"},
      {"se x então\n", "t:2: 'fim' esperado (para fechar 'se' da linha 1) próximo <fim do arquivo>"},
      {"f(\n1", "t:2: ')' esperado (para fechar '(' da linha 1) próximo <fim do arquivo>"},
      {"repita\nx = 1", "t:2: 'até' esperado (para fechar 'repita' da linha 1) próximo <fim do arquivo>"},
      {"x = [1, a = 2]", "t:1: ']' esperado próximo '='"},
      {"x = [1,\n a = 2]", "t:2: ']' esperado (para fechar '[' da linha 1) próximo '='"},
      {"x = {1, 2", "t:1: '}' esperado próximo <fim do arquivo>"},
      {locals201, "t:1: variáveis locais demais (o limite é 200) em função principal próximo '='"},
      {"função f()\n" + locals201 + "\nfim",
       "t:2: variáveis locais demais (o limite é 200) em função na linha 1 próximo '='"},
      {"para i início fim", "t:1: '=' ou 'em' esperado próximo 'início'"},
      {"função f(a, 1) fim", "t:1: <nome> ou '...' esperado próximo '1'"},
      {"função f() retorne ... fim", "t:1: não é possível usar '...' fora de uma função variádica próximo '...'"},
      {"o:m + 1", "t:1: argumentos da função esperados próximo '+'"},
      {"x = )", "t:1: símbolo inesperado próximo ')'"},
      {"x = 1 + + 2", "t:1: símbolo inesperado próximo '+'"},
      {"x", "t:1: erro de sintaxe próximo <fim do arquivo>"},
      {"t.a", "t:1: erro de sintaxe próximo <fim do arquivo>"},
      {"f() = 1", "t:1: erro de sintaxe próximo '='"},
      {"x, f() = 1, 2", "t:1: erro de sintaxe próximo '='"},
      {"vápara l\nlocal x = 1\n::l:: x = 2", "t:3: <vápara l> na linha 1 entra no escopo da variável local 'x'"},
      {"pare", "t:1: <pare> na linha 1 não está dentro de um laço"},
      {"x = 1\nse x então pare fim", "t:2: <pare> na linha 2 não está dentro de um laço"},
      {"início vápara fora fim", "t:1: nenhum rótulo visível 'fora' para <vápara> na linha 1"},
      {"::a:: x = 1 ::a::", "t:1: rótulo 'a' já definido na linha 1"},
      {"retorne 1 x = 2", "t:1: <fim do arquivo> esperado próximo 'x'"},
      {"x = 1 @", "t:1: símbolo inesperado próximo '@'"},
  };
  // The trace keeps 60 characters so the long local lists stay readable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src.substr(0, 60));
    EXPECT_EQ(compile(c.src), nullptr);
    EXPECT_EQ(status, LUA_ERRSYNTAX);
    EXPECT_EQ(error, c.msg);
  }
}

// Goto and break forms that must compile, the counterparts of the rejected ones above.
TEST_F(ParserTest, GotoRulesThatCompile) {
  const char* ok[] = {
      "::a:: início ::a:: fim",                         // same name in a nested block
      "início vápara f; local x = 1; ::f:: fim",        // label at the end of the block
      "enquanto x início se y então pare fim fim",      // pare inside a loop
      "para i = 1, 2 início vápara continue; ::continue:: fim",
      "repita local z = 1 até z",                       // condition sees the body's locals
      "::topo:: x = 1 vápara topo",                     // backward jump
  };
  for (const char* src : ok) {
    SCOPED_TRACE(src);
    EXPECT_NE(compile(src), nullptr) << error;
  }
}

TEST_F(ParserTest, UpvalueLimit) {
  // 200 locals in main plus 56 in g give h 256 distinct upvalues.
  std::string src = "local " + names("a", 200) + "\nfunção g()\nlocal " + names("b", 56) + "\nfunção h()\n";
  for (int i = 1; i <= 200; i++) src += "a" + std::to_string(i) + " = 1\n";
  for (int i = 1; i <= 56; i++) src += "b" + std::to_string(i) + " = 1\n";
  src += "fim\nfim";
  EXPECT_EQ(compile(src), nullptr);
  EXPECT_EQ(error, "t:260: valores externos demais (o limite é 255) em função na linha 4 próximo '='");

  // 255 upvalues are fine.
  std::string fits = "local " + names("a", 200) + "\nfunção g()\nlocal " + names("b", 55) + "\nfunção h()\n";
  for (int i = 1; i <= 200; i++) fits += "a" + std::to_string(i) + " = 1\n";
  for (int i = 1; i <= 55; i++) fits += "b" + std::to_string(i) + " = 1\n";
  fits += "fim\nfim";
  const Prototype* p = compile(fits);
  ASSERT_NE(p, nullptr) << error;
  // p[0] of main is g, and g's p[0] is h.
  EXPECT_EQ(p->p[0]->p[0]->sizeupvalues, 255);
}

TEST_F(ParserTest, RegisterLimit) {
  // f(1, ..., n) needs n + 1 registers: 254 compile, 255 do not.
  const Prototype* p = compile("f(" + names("", 253) + ")");
  ASSERT_NE(p, nullptr) << error;
  EXPECT_EQ(p->maxstacksize, 254);
  EXPECT_EQ(compile("f(" + names("", 254) + ")"), nullptr);
  EXPECT_EQ(error, "t:1: função ou expressão precisa de registradores demais próximo <fim do arquivo>");
}

TEST_F(ParserTest, NestingLimit) {
  // 150 nested parentheses compile and 200 do not. Both messages are matched with find, so only
  // the quoted part has to appear.
  EXPECT_NE(compile("x = " + repeat("(", 150) + "1" + repeat(")", 150)), nullptr) << error;
  EXPECT_EQ(compile("x = " + repeat("(", 200) + "1" + repeat(")", 200)), nullptr);
  EXPECT_NE(error.find("t:1: C levels demais (o limite é 200) em função principal próximo '('"), std::string::npos)
      << error;
  // Long chains of assignment targets count against the same limit.
  EXPECT_EQ(compile(names("a", 250) + " = 1"), nullptr);
  EXPECT_NE(error.find("C levels demais (o limite é 200) em função principal"), std::string::npos) << error;
}

TEST_F(ParserTest, LongJump) {
  // Each "y = 1" is one SETTABUP, so the conditional jump must skip 131072 instructions, more than
  // its signed offset holds. With 131000 the jump fits.
  std::string src = "se x então " + repeat("y = 1 ", 131072) + "fim";
  EXPECT_EQ(compile(src), nullptr);
  EXPECT_EQ(error, "t:1: estrutura de controle longa demais próximo <fim do arquivo>");
  std::string fits = "se x então " + repeat("y = 1 ", 131000) + "fim";
  EXPECT_NE(compile(fits), nullptr) << error;
}

// Spans are half-open byte ranges. In the second case "início" takes 7 bytes, so "vápara" starts
// at 8. "fim_do_laço" runs from 16 to 27, so the end is 28.
TEST_F(ParserTest, DiagnosticSpans) {
  struct Case {
    std::string src;
    uint64_t start, end;
  };
  const std::vector<Case> cases = {
      {"x = 1\npare", 6, 10},                    // the 'pare' keyword
      {"início vápara fim_do_laço fim", 8, 28},  // from 'vápara' to the end of the name
      {"x = )", 4, 5},                           // the offending token
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    Source s{&c.src, false};
    // Zero-initialised, so has_position is 1 only if the loader set it.
    DiagnosticRecord d{};
    ASSERT_EQ(lua_loaddiagnostic(L, readall, &s, "=t", "t", &d), LUA_ERRSYNTAX);
    EXPECT_EQ(d.has_position, 1);
    EXPECT_EQ(d.start, c.start);
    EXPECT_EQ(d.end, c.end);
    // Drops the error message before the next case.
    lua_settop(L, 0);
  }
}

// ---- generated code ----------------------------------------------------------------

TEST_F(ParserTest, MainFunctionShape) {
  // The main chunk is vararg with no parameters and linedefined 0. Its single upvalue, _AMBIENTE,
  // is marked instack with index 0. maxstacksize is 2 even though "x = 1" is one SETTABUP with
  // constant operands.
  const Prototype* p = compile("x = 1");
  ASSERT_NE(p, nullptr) << error;
  EXPECT_EQ(p->is_vararg, 1);
  EXPECT_EQ(p->numparams, 0);
  EXPECT_EQ(p->linedefined, 0);
  EXPECT_EQ(p->maxstacksize, 2);
  ASSERT_EQ(p->sizeupvalues, 1);
  EXPECT_STREQ(getstr(p->upvalues[0].name), "_AMBIENTE");
  EXPECT_EQ(p->upvalues[0].instack, 1);
  EXPECT_EQ(p->upvalues[0].idx, 0);
  EXPECT_STREQ(getstr(p->source), "=t");
  EXPECT_EQ(clLvalue(L->top - 1)->nupvalues, 1);
  // One line entry per instruction.
  ASSERT_EQ(p->sizelineinfo, p->sizecode);
}

TEST_F(ParserTest, Listings) {
  // Each expected text is the exact dump of the main function, ending with the RETURN 0 1 0 that
  // closes every chunk here.
  struct Case {
    const char* src;
    const char* code;
  };
  // Folding: 7 // 2 * 3 - -1 gives 3 * 3 + 1 = 10, 2 ^ 2 gives float 4.0, and 3.0 | 0 gives
  // integer 3. Division and modulo by zero, 1 - 1.0, 1.5 | 0, -0.0 and # on a string are left to
  // run time. In "a.x, a = 1, 2", a is copied to register 1 before it is overwritten, so the store
  // goes to the old table. In the while loop, JMP 0 -7 at pc 6 returns to the test at pc 0.
  const Case cases[] = {
      // constant folding
      {"x = 1 + 2", "SETTABUP 0 k:\"x\" k:3\nRETURN 0 1 0\n"},
      {"x = 2 ^ 2", "SETTABUP 0 k:\"x\" k:4.0\nRETURN 0 1 0\n"},
      {"x = 7 // 2 * 3 - -1", "SETTABUP 0 k:\"x\" k:10\nRETURN 0 1 0\n"},
      {"x = 3.0 | 0", "SETTABUP 0 k:\"x\" k:3\nRETURN 0 1 0\n"},
      {"x = ~5", "SETTABUP 0 k:\"x\" k:-6\nRETURN 0 1 0\n"},
      {"x = 1 / 0", "DIV 0 k:1 k:0\nSETTABUP 0 k:\"x\" 0\nRETURN 0 1 0\n"},
      {"x = 1 // 0", "IDIV 0 k:1 k:0\nSETTABUP 0 k:\"x\" 0\nRETURN 0 1 0\n"},
      {"x = 1 % 0", "MOD 0 k:1 k:0\nSETTABUP 0 k:\"x\" 0\nRETURN 0 1 0\n"},
      {"x = 1 - 1.0", "SUB 0 k:1 k:1.0\nSETTABUP 0 k:\"x\" 0\nRETURN 0 1 0\n"},
      {"x = 1.5 | 0", "BOR 0 k:1.5 k:0\nSETTABUP 0 k:\"x\" 0\nRETURN 0 1 0\n"},
      {"x = -0.0", "LOADK 0 k:0.0\nUNM 0 0 0\nSETTABUP 0 k:\"x\" 0\nRETURN 0 1 0\n"},
      {"x = #\"abc\"", "LOADK 0 k:\"abc\"\nLEN 0 0 0\nSETTABUP 0 k:\"x\" 0\nRETURN 0 1 0\n"},
      {"x = não nulo", "SETTABUP 0 k:\"x\" k:verdadeiro\nRETURN 0 1 0\n"},
      // locals, nil runs, multiple assignment
      {"local a; local b", "LOADNIL 0 1 0\nRETURN 0 1 0\n"},
      {"local a, b = 1", "LOADK 0 k:1\nLOADNIL 1 0 0\nRETURN 0 1 0\n"},
      {"local a = {}; a.x, a = 1, 2",
       "NEWTABLE 0 0 0\nMOVE 1 0 0\nLOADK 2 k:1\nLOADK 0 k:2\nSETTABLE 1 k:\"x\" 2\nRETURN 0 1 0\n"},
      // concatenation chain
      {"x = a .. b .. c",
       "GETTABUP 0 0 k:\"a\"\nGETTABUP 1 0 k:\"b\"\nGETTABUP 2 0 k:\"c\"\nCONCAT 0 0 2\nSETTABUP 0 k:\"x\" 0\n"
       "RETURN 0 1 0\n"},
      // conditions: TESTSET kept when its copy is needed, TEST otherwise
      {"local a, b, c; c = a e b", "LOADNIL 0 2 0\nTESTSET 2 0 0\nJMP 0 1\nMOVE 2 1 0\nRETURN 0 1 0\n"},
      {"se a então x = 1 fim", "GETTABUP 0 0 k:\"a\"\nTEST 0 0 0\nJMP 0 1\nSETTABUP 0 k:\"x\" k:1\nRETURN 0 1 0\n"},
      {"se a ~= 1 então x = 1 fim",
       "GETTABUP 0 0 k:\"a\"\nEQ 1 0 k:1\nJMP 0 1\nSETTABUP 0 k:\"x\" k:1\nRETURN 0 1 0\n"},
      {"se a > 1 então x = 1 fim",
       "GETTABUP 0 0 k:\"a\"\nLT 0 k:1 0\nJMP 0 1\nSETTABUP 0 k:\"x\" k:1\nRETURN 0 1 0\n"},
      {"enquanto a início se b então pare fim fim",
       "GETTABUP 0 0 k:\"a\"\nTEST 0 0 0\nJMP 0 4\nGETTABUP 0 0 k:\"b\"\nTEST 0 0 1\nJMP 0 1\nJMP 0 -7\nRETURN 0 1 0\n"},
      // calls and returns
      {"retorne f(x)", "GETTABUP 0 0 k:\"f\"\nGETTABUP 1 0 k:\"x\"\nTAILCALL 0 2 0\nRETURN 0 0 0\nRETURN 0 1 0\n"},
      {"retorne (f(x))", "GETTABUP 0 0 k:\"f\"\nGETTABUP 1 0 k:\"x\"\nCALL 0 2 2\nRETURN 0 2 0\nRETURN 0 1 0\n"},
      {"f(1, ...)", "GETTABUP 0 0 k:\"f\"\nLOADK 1 k:1\nVARARG 2 0 0\nCALL 0 0 1\nRETURN 0 1 0\n"},
      {"o:m(1)", "GETTABUP 0 0 k:\"o\"\nSELF 0 0 k:\"m\"\nLOADK 2 k:1\nCALL 0 3 1\nRETURN 0 1 0\n"},
      {"x = f [1]", "GETTABUP 0 0 k:\"f\"\nGETTABLE 0 0 k:1\nSETTABUP 0 k:\"x\" 0\nRETURN 0 1 0\n"},
      {"`oi`", "GETTABUP 0 0 k:\"__gabarito\"\nLOADK 1 k:\"oi\"\nCALL 0 2 1\nRETURN 0 1 0\n"},
      // constructors
      {"x = [1, 2, 3]",
       "NEWTABLE 0 3 511\nLOADK 1 k:1\nLOADK 2 k:2\nLOADK 3 k:3\nSETLIST 0 3 1\nSETTABUP 0 k:\"x\" 0\nRETURN 0 1 0\n"},
      {"x = []", "NEWTABLE 0 0 511\nSETTABUP 0 k:\"x\" 0\nRETURN 0 1 0\n"},
      {"x = [1; 2,]", "NEWTABLE 0 2 511\nLOADK 1 k:1\nLOADK 2 k:2\nSETLIST 0 2 1\nSETTABUP 0 k:\"x\" 0\nRETURN 0 1 0\n"},
      {"x = [...]", "NEWTABLE 0 0 511\nVARARG 1 0 0\nSETLIST 0 0 1\nSETTABUP 0 k:\"x\" 0\nRETURN 0 1 0\n"},
      {"x = {1, a = 2, [3] = 4}",
       "NEWTABLE 0 1 2\nLOADK 1 k:1\nSETTABLE 0 k:\"a\" k:2\nSETTABLE 0 k:3 k:4\nSETLIST 0 1 1\n"
       "SETTABUP 0 k:\"x\" 0\nRETURN 0 1 0\n"},
      // loops
      {"para i = 1, 3 início fim", "LOADK 0 k:1\nLOADK 1 k:3\nLOADK 2 k:1\nFORPREP 0 0\nFORLOOP 0 -1\nRETURN 0 1 0\n"},
      {"para k, v em p início fim",
       "GETTABUP 0 0 k:\"p\"\nLOADNIL 1 1 0\nJMP 0 0\nTFORCALL 0 0 2\nTFORLOOP 2 -2\nRETURN 0 1 0\n"},
      // functions
      {"local função f() retorne f fim", "CLOSURE 0 0\nRETURN 0 1 0\n"},
  };
  // A {} constructor with one list item and two keyed fields gets NEWTABLE B = 1 and C = 2. An
  // empty numeric for is just FORPREP 0 0 and FORLOOP 0 -1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(listing(c.src), c.code);
  }
}

TEST_F(ParserTest, IntegerAndFloatConstantsStayDistinct) {
  // 1 and 1.0 are separate entries, and each repeat reuses its entry. "z = 1" and "w = 1.0" add
  // only their names, which gives six constants.
  const Prototype* p = compile("x = 1; y = 1.0; z = 1; w = 1.0");
  ASSERT_NE(p, nullptr) << error;
  ASSERT_EQ(p->sizek, 6);  // "x", 1, "y", 1.0, "z", "w"
  EXPECT_TRUE(ttisinteger(&p->k[1]));
  EXPECT_TRUE(ttisfloat(&p->k[3]));
  // Constants are per function, even when an inner one uses the same values.
  p = compile("x = 1; função f() retorne 1, \"x\" fim");
  ASSERT_NE(p, nullptr) << error;
  const Prototype* f = p->p[0];
  ASSERT_EQ(f->sizek, 2);
  EXPECT_EQ(ivalue(&f->k[0]), 1);
  EXPECT_EQ(std::string(svalue(&f->k[1])), "x");
}

TEST_F(ParserTest, ConstantsBeyondOperandRange) {
  // Constants past 255 cannot be RK operands: they go through registers.
  const Prototype* p = compile("local t = {" + names("", 299) + ", 0}\ny = t[299]");
  ASSERT_NE(p, nullptr) << error;
  auto code = dump(p);
  // Last five instructions: the indexing, the store and the final RETURN.
  std::vector<std::string> tail(code.end() - 5, code.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"LOADK 1 k:\"y\"", "LOADK 2 k:299", "GETTABLE 2 0 2", "SETTABUP 0 1 2",
                                            "RETURN 0 1 0"}));

  // Past 262143 LOADK cannot address them: LOADKX plus EXTRAARG.
  p = compile("x = {" + names("", 262145) + "}");
  ASSERT_NE(p, nullptr) << error;
  ASSERT_EQ(p->sizek, 262146);  // "x" and 1..262145
  code = dump(p);
  std::vector<std::string> wide;
  for (size_t i = 0; i + 1 < code.size(); i++)
    if (code[i].rfind("LOADKX", 0) == 0) wide.push_back(code[i] + " / " + code[i + 1]);
  EXPECT_EQ(wide, (std::vector<std::string>{"LOADKX 44 0 / EXTRAARG 262144", "LOADKX 45 0 / EXTRAARG 262145"}));
}

TEST_F(ParserTest, SetlistBatches) {
  // 51 items: one full batch and a second with one item.
  const Prototype* p = compile("x = {" + names("", 51) + "}");
  ASSERT_NE(p, nullptr) << error;
  std::vector<std::string> setlists;
  auto code = dump(p);
  for (const auto& l : code)
    if (l.rfind("SETLIST", 0) == 0) setlists.push_back(l);
  EXPECT_EQ(setlists, (std::vector<std::string>{"SETLIST 0 50 1", "SETLIST 0 1 2"}));
  EXPECT_EQ(code[0], "NEWTABLE 0 " + std::to_string(luaO_int2fb(51)) + " 0");

  // Block numbers above 511 move to an EXTRAARG.
  p = compile("x = [" + repeat("0,", 512 * 50) + "]");
  ASSERT_NE(p, nullptr) << error;
  code = dump(p);
  setlists.clear();
  for (size_t i = 0; i < code.size(); i++)
    if (code[i].rfind("SETLIST", 0) == 0) setlists.push_back(code[i] + (i + 1 < code.size() ? " / " + code[i + 1] : ""));
  ASSERT_EQ(setlists.size(), 512u);
  // Entry 510 is batch 511. The next instruction is the first item of the last batch, loaded into
  // register 1.
  EXPECT_EQ(setlists[510], "SETLIST 0 50 511 / LOADK 1 k:0");
  EXPECT_EQ(setlists[511], "SETLIST 0 50 0 / EXTRAARG 512");
  // The [] constructor gives C = 511 here too, as in the listings.
  EXPECT_EQ(code[0], "NEWTABLE 0 " + std::to_string(luaO_int2fb(512 * 50)) + " 511");
}

TEST_F(ParserTest, DebugInformation) {
  // Each loop declares its three hidden control locals before the visible ones, and the locals are
  // recorded in declaration order.
  const Prototype* p = compile("para i = 1, 2 início fim\npara k, v em p início fim");
  ASSERT_NE(p, nullptr) << error;
  std::vector<std::string> locals;
  for (int i = 0; i < p->sizelocvars; i++) locals.push_back(getstr(p->locvars[i].varname));
  EXPECT_EQ(locals, (std::vector<std::string>{"(índice de para)", "(limite de para)", "(passo de para)", "i",
                                              "(gerador de para)", "(estado de para)", "(controle de para)", "k",
                                              "v"}));

  // A method gets the implicit first parameter "este", so numparams is 2 and it is not vararg. Its
  // lines run from "função" (1) to "fim" (3).
  p = compile("função o:m (a)\n  retorne este\nfim");
  ASSERT_NE(p, nullptr) << error;
  const Prototype* m = p->p[0];
  EXPECT_EQ(m->numparams, 2);
  EXPECT_EQ(m->is_vararg, 0);
  EXPECT_STREQ(getstr(m->locvars[0].varname), "este");
  EXPECT_STREQ(getstr(m->locvars[1].varname), "a");
  EXPECT_EQ(m->linedefined, 1);
  EXPECT_EQ(m->lastlinedefined, 3);
  // the CLOSURE and the store that defines the method carry the first line
  EXPECT_EQ(p->lineinfo[p->sizecode - 2], 1);

  // Upvalues: captured from the enclosing registers or passed down.
  p = compile("local a\nfunção f() retorne função() retorne a, x fim fim");
  ASSERT_NE(p, nullptr) << error;
  const Prototype* f = p->p[0];
  const Prototype* g = f->p[0];
  ASSERT_EQ(f->sizeupvalues, 2);
  EXPECT_STREQ(getstr(f->upvalues[0].name), "a");
  EXPECT_EQ(f->upvalues[0].instack, 1);
  EXPECT_STREQ(getstr(f->upvalues[1].name), "_AMBIENTE");
  EXPECT_EQ(f->upvalues[1].instack, 0);
  EXPECT_EQ(f->upvalues[1].idx, 0);
  ASSERT_EQ(g->sizeupvalues, 2);
  EXPECT_EQ(g->upvalues[0].instack, 0);
  EXPECT_EQ(g->upvalues[0].idx, 0);
  EXPECT_EQ(g->upvalues[1].idx, 1);
}

TEST_F(ParserTest, CapturedLocalsAreClosed) {
  // A block whose local is captured ends with a JMP that closes it; so does a
  // 'pare' leaving such a block. The loop's back jump is emitted after the
  // closing jump, which was waiting for it, so both go back to the test.
  EXPECT_EQ(listing("início local a; f = função() retorne a fim fim"),
            "LOADNIL 0 0 0\nCLOSURE 1 0\nSETTABUP 0 k:\"f\" 1\nJMP 1 0\nRETURN 0 1 0\n");
  // JMP 0 6 at pc 2 exits the loop to RETURN at pc 9. The pare's JMP 1 2 at pc 6 also reaches pc
  // 9, closing a. JMP 1 -8 at pc 7 closes a at the end of the body and goes back to pc 0, and JMP
  // 0 -9 at pc 8 goes back to pc 0 as well.
  EXPECT_EQ(listing("enquanto x início local a; f = função() retorne a fim; pare fim"),
            "GETTABUP 0 0 k:\"x\"\nTEST 0 0 0\nJMP 0 6\nLOADNIL 0 0 0\nCLOSURE 1 0\nSETTABUP 0 k:\"f\" 1\n"
            "JMP 1 2\nJMP 1 -8\nJMP 0 -9\nRETURN 0 1 0\n");
}

}  // namespace
