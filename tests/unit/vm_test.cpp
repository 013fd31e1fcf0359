// Virtual machine: scripts run through the C API, checked by their results or
// by their error messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include "api/lauxlib.h"
#include "api/lua.h"
}

#include "tests/unit/support.h"

namespace {

// defmeta(t, mt): sets the metatable and returns t.
int defmeta(lua_State* L) {
  // Setting the top to exactly two slots puts the second argument on top for lua_setmetatable,
  // whether the script passed extra arguments or only one, in which case the padded slot is nil.
  lua_settop(L, 2);
  // lua_setmetatable pops the metatable, which leaves t alone on the stack, so return 1 hands it
  // back and scripts can write local t = defmeta({}, mt).
  lua_setmetatable(L, 1);
  return 1;
}

// cede(...): yields its arguments; the values given to the next resume
// become its results.
int cede(lua_State* L) { return lua_yield(L, lua_gettop(L)); }

// Text of the value at idx, enough to tell integers from floats and lists.
std::string describe(lua_State* L, int idx) {
  // Nil and booleans are rendered with the script language's own words, so expected results read
  // like the scripts' literals.
  switch (lua_type(L, idx)) {
    case LUA_TNIL: return "nulo";
    case LUA_TBOOLEAN: return lua_toboolean(L, idx) ? "verdadeiro" : "falso";
    case LUA_TNUMBER:
    case LUA_TSTRING: {
      lua_pushvalue(L, idx);  // converting a copy leaves the original intact
      // lua_tostring prints numbers as the language does, so the integer 3 gives "3" and the float
      // 3.0 gives "3.0"; this is how the tests tell the two number kinds apart.
      std::string s = lua_tostring(L, -1);
      // Popping the copy restores the stack height, so the indices that run walks stay valid.
      lua_pop(L, 1);
      return s;
    }
    case LUA_TTABLE:
      // A list is shown as "lista#" plus its raw length, so [1, nulo, 3] gives lista#3 and the
      // tests see the tracked length without reading any element.
      if (lua_islist(L, idx)) return "lista#" + std::to_string(lua_rawlen(L, idx));
      return "tabela";
    // Any other type, such as a function, is shown only by its type name.
    default: return lua_typename(L, lua_type(L, idx));
  }
}

// All cases in one check call run in the same state, so a global set by one script stays visible
// to the later ones.
class VmTest : public qltest::StateTest {
 protected:
  void SetUp() override {
    qltest::StateTest::SetUp();
    // The base SetUp runs first because these registrations use what it prepares; the functions
    // become globals that scripts call by name.
    lua_register(L, "defmeta", defmeta);
    lua_register(L, "cede", cede);
  }

  // Runs src; the results joined by "," or "ERRO:" followed by the message.
  std::string run(const std::string& src) {
    // Emptying the stack first makes the chunk the only value on it, so after the call the results
    // occupy indices 1 through the top.
    lua_settop(L, 0);
    // The "=" prefix makes the chunk name appear literally, so error positions read "t:<line>:",
    // which is the prefix that check expects.
    int st = luaL_loadbufferx(L, src.data(), src.size(), "=t", nullptr);
    // LUA_MULTRET keeps every returned value; load errors and run errors both end up in st, with
    // the message on top.
    if (st == LUA_OK) st = lua_pcall(L, 0, LUA_MULTRET, 0);
    // An error value that is not a string gives "ERRO:?" instead of building a std::string from a
    // null pointer.
    if (st != LUA_OK) return std::string("ERRO:") + (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
    std::string out;
    // Results are joined with commas, so retorne 1, nulo gives "1,nulo"; a script that returns
    // nothing gives an empty text.
    for (int i = 1; i <= lua_gettop(L); i++) {
      if (i > 1) out += ",";
      out += describe(L, i);
    }
    return out;
  }

  // An expectation that starts with "ERRO:" is matched as a suffix of the error; any other
  // expectation must match exactly.
  struct Case {
    const char* src;
    const char* expected;  // results, or the error message after the position prefix
  };

  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string got = run(c.src);
      std::string want = c.expected;
      // rfind with start position 0 only tests for a prefix.
      if (want.rfind("ERRO:", 0) == 0) {
        // "t:<line>: " precedes the message of a run-time error.
        std::string msg = want.substr(5);
        // The result must begin with "ERRO:t:" and end with the message. For example, "ERRO:t:1:
        // não é possível dividir por zero" passes for "ERRO:não é possível dividir por zero". The
        // size test keeps compare from receiving a wrapped-around position, which would throw.
        EXPECT_TRUE(got.rfind("ERRO:t:", 0) == 0 && got.size() >= msg.size() &&
                    got.compare(got.size() - msg.size(), msg.size(), msg) == 0)
            << "source: " << c.src << "\n got: " << got << "\nwant: " << want;
      } else {
        // The comparison is exact, so the empty text from a script that returns nothing must match
        // an empty expectation.
        EXPECT_EQ(got, want) << "source: " << c.src;
      }
    }
  }
};

// Integers wrap in two's complement, so the largest value plus 1 gives the smallest, and the
// smallest // -1 gives itself with remainder 0. Both // and % floor toward minus infinity: -7 // 2
// is -4 and -7 % 2 is 1, since -4*2+1 = -7. Float division by zero gives infinities, while integer
// // or % by zero is an error.
TEST_F(VmTest, IntegerArithmeticWrapsAndFloorsLikeTheLanguage) {
  check({
      {"local a = 9223372036854775807 retorne a + 1", "-9223372036854775808"},
      {"local a = -9223372036854775807 - 1 retorne a - 1, -a", "9223372036854775807,-9223372036854775808"},
      {"local a = 4611686018427387904 retorne a * 2", "-9223372036854775808"},
      {"local a, b = -7, 2 retorne a // b, a % b", "-4,1"},
      {"local a, b = 7, -2 retorne a // b, a % b", "-4,-1"},
      {"local a, b = 7, 2 retorne a // b, a % b, a / b", "3,1,3.5"},
      {"local a, b = -9223372036854775807 - 1, -1 retorne a // b, a % b", "-9223372036854775808,0"},
      {"local a, b = 5.5, -2 retorne a % b", "-0.5"},
      {"local a, b = -7.5, 2 retorne a // b", "-4.0"},
      {"local a, b = 7.0, 0 retorne a // b, -a // b", "inf,-inf"},
      {"local a, b = 3, 2 retorne a ^ b, a + 0.5, a * 1.0", "9.0,3.5,3.0"},
      {"local s = \"10\" retorne s + 1, s * \"2\"", "11.0,20.0"},
      {"local a = -0.0 retorne -a, a", "0.0,-0.0"},
      {"local a, b = 7, 0 retorne a // b", "ERRO:não é possível dividir por zero"},
      {"local a, b = 7, 0 retorne a % b", "ERRO:não é possível calcular 'n%0'"},
      {"local t = {} retorne t + 1", "ERRO:realizar uma operação aritmética em um valor tabela (local 't')"},
  });
}

// Shifts of 64 or more give 0, and negative counts shift the other way, so 1 >> -3 is 8. Right
// shifts fill with zeros, which makes -1 >> 1 the largest integer. An integral float or a numeric
// string is converted (3.0 | 0 is 3, "10" & 3 is 2), but 1.5 is refused.
TEST_F(VmTest, BitwiseAndShifts) {
  check({
      {"local a = 1 retorne a << 64, a << -1, a << 63, a >> -3", "0,0,-9223372036854775808,8"},
      {"local m = -1 retorne m >> 1, m >> 64, m << -64", "9223372036854775807,0,0"},
      {"local a, b = 3.0, \"10\" retorne a | 0, b & 3, ~a, 5 ~ a", "3,2,-4,6"},
      {"local x = 1.5 retorne x | 0", "ERRO:não tem representação inteiro"},
      {"local s = \"a\" retorne s & 1", "ERRO:realizar uma operação bit a bit em um valor colar (local 's')"},
  });
}

// Integer and float comparisons are exact: 2^53+1 is greater than the float 2^53, although adding
// 0.0 rounds it to equal. NaN compares false with everything. Strings compare byte by byte,
// embedded zeros included, and a prefix sorts first.
TEST_F(VmTest, NumberComparisonsAreExactAtTheEdges) {
  check({
      {"local i, f = 1, 1.0 retorne i == f, i < f, i <= f", "verdadeiro,falso,verdadeiro"},
      {"local i = 9007199254740993 retorne i == 2^53, i < 2^53, i > 2^53, i + 0.0 == 2^53",
       "falso,falso,verdadeiro,verdadeiro"},
      {"local m = 9223372036854775807 retorne m < 2^63, m <= 2^63, m == 2^63, 2^63 <= m, 2^63 > m",
       "verdadeiro,verdadeiro,falso,falso,verdadeiro"},
      {"local n = -9223372036854775807 - 1 retorne n == -2^63, n <= -2^63, n < -2^63, -2^63 < n, -1e300 < n",
       "verdadeiro,verdadeiro,falso,falso,verdadeiro"},
      {"local n = 0/0 retorne n == n, n < 1, 1 < n, n <= n, 9223372036854775807 < n", "falso,falso,falso,falso,falso"},
      {"local a, b = 2, 1.5 retorne a < b, b < a, -a > -b, 1e100 > 9223372036854775807",
       "falso,verdadeiro,falso,verdadeiro"},
      {"local a, b = \"10\", \"9\" retorne a < b, \"a\\0b\" < \"a\\0c\", \"a\" < \"a\\0\", \"a\\0\" <= \"a\"",
       "verdadeiro,verdadeiro,verdadeiro,falso"},
      {"local a = 1 retorne a < \"2\"", "ERRO:não é possível comparar número com colar"},
      {"local a, b = {}, {} retorne a <= b", "ERRO:não é possível comparar dois valores tabela"},
  });
}

// A key stored with nulo and an absent key read back alike, and values of different types, such as
// "1" and 1, are never equal.
TEST_F(VmTest, EqualityTreatsBothNilsAlikeAndKeepsTypesApart) {
  check({
      {"local t = {x = nulo} local v = t.x retorne v == nulo, não v, t.x ~= nulo", "verdadeiro,verdadeiro,falso"},
      {"local a, b = \"1\", 1 retorne a == b, {} == {}, falso == nulo", "falso,falso,falso"},
      {"local s = \"0123456789\" local l = s .. s .. s .. s .. s "
       "retorne l == \"01234567890123456789012345678901234567890123456789\", #l",
       "verdadeiro,50"},
  });
}

// The loop's number kind follows its values: a float start or step gives float values. A float
// limit is clipped, so 1, 3.5 runs 1 to 3, and 3, 1.5, -1 runs 3 and 2. A zero step or an empty
// range runs no iterations and raises no error.
TEST_F(VmTest, NumericForLoops) {
  check({
      {"local s = \"\" para i = 1, 3 início s = s .. i .. \",\" fim retorne s", "1,2,3,"},
      {"local s = \"\" para i = 1.0, 3 início s = s .. i .. \",\" fim retorne s", "1.0,2.0,3.0,"},
      {"local s = \"\" para i = 1, \"3\" início s = s .. i .. \",\" fim retorne s", "1,2,3,"},
      {"local s = \"\" para i = 1, 3.5 início s = s .. i .. \",\" fim retorne s", "1,2,3,"},
      {"local s = \"\" para i = 3, 1.5, -1 início s = s .. i .. \",\" fim retorne s", "3,2,"},
      {"local s = \"\" para i = 1, 2, 0.5 início s = s .. i .. \",\" fim retorne s", "1.0,1.5,2.0,"},
      {"local n = 0 para i = 1, 3, 0 início n = n + 1 fim para i = 1, 0 início n = n + 1 fim retorne n", "0"},
      {"local n = 0 para i = 1, -1e100 início n = n + 1 fim para i = 1, 1e100, -1 início n = n + 1 fim retorne n", "0"},
      {"local n, u = 0 para i = 9223372036854775805, 1e100 início n = n + 1 u = i "
       "se i == 9223372036854775807 então pare fim fim retorne n, u",
       "3,9223372036854775807"},
      {"para i = 1, \"x\" início fim", "ERRO:o limite de 'para' deve ser um número"},
      {"para i = 1, 2, {} início fim", "ERRO:o passo de 'para' deve ser um número"},
      {"para i = \"x\", 2 início fim", "ERRO:o valor inicial de 'para' deve ser um número"},
  });
}

TEST_F(VmTest, ConcatenationAndLength) {
  check({
      {"local a, b = 1, 2 retorne a .. b, 1.0 .. \"\", \"a\" .. a, -0.0 .. \"\"", "12,1.0,a1,-0.0"},
      {"local a = \"ab\" local b = a .. \"c\" retorne b == \"abc\", a .. \"\" == a", "verdadeiro,verdadeiro"},
      {"local s = \"ção\" retorne #s, #\"\"", "5,0"},
      {"local t = {1, nulo, 3} retorne #t", "3"},
      {"local t = {} retorne \"a\" .. t", "ERRO:não é possível concatenar um valor tabela (local 't')"},
      // numbers are formatted straight into the result, more than fit the scratch texts too
      {"local a, b, x = -7, 2^53, 0.5 retorne a .. \"|\" .. b .. \"|\" .. x .. a .. 1 .. 2 .. 3 .. 4 .. 5 .. 6 .. 7 .. 8 .. 9 .. 10",
       "-7|9.007199254741e+15|0.5-712345678910"},
      {"local s = \"\" para i = 1, 30 início s = s .. i fim retorne #s, 1 .. \"\", \"\" .. 2.0, 3 .. \"\" == \"3\"",
       "51,1,2.0,verdadeiro"},
      // results of 40 bytes are interned, 41 are long: numbers on either side of the line
      {"local a = \"12345678901234567890123456789012345678\" local x, y = a .. 12, a .. 123 "
       "retorne #x, #y, x == a .. \"12\", y == a .. 1 .. 2 .. 3, 1e300 .. a, -9223372036854775807 - 1 .. a .. 0.5",
       "40,41,verdadeiro,verdadeiro,1e+30012345678901234567890123456789012345678,"
       "-9223372036854775808123456789012345678901234567890123456780.5"},
      // the metamethod sees numbers as numbers (N), not as their texts (S)
      {"local t = {} local função w(x) se x == t então retorne \"T\" senãose x == 2 ou x == 3 então "
       "retorne \"N\" senão retorne \"S\" fim fim defmeta(t, {__concatene = função(a, b) retorne w(a) .. w(b) fim}) "
       "retorne 1 .. 2 .. t, t .. 3, 4 .. t .. 3",
       "1NT,TN,4TN"},
      {"local n retorne #n", "ERRO:não é possível obter o tamanho de um valor nulo (local 'n')"},
  });
}

// Handlers receive their operands in source order, so each result shows which side the table was
// on. Unary handlers get the operand twice, which is why -t gives verdadeiro. Both a > b and a <=
// b are answered through __menorQue. __igual is used only between two tables, so a == 1 is falso.
// Keys stored with nulo count as present, so t.x = 5 bypasses __novoÍndice.
TEST_F(VmTest, MetamethodsReceiveTheirOperands) {
  check({
      // binary operators: the table's position shows in the result
      {"local t = {} defmeta(t, {__some = função(a, b) se a == t então retorne \"t+\" .. b fim "
       "retorne a .. \"+t\" fim}) retorne t + 1, 2 + t",
       "t+1,2+t"},
      {"local t = defmeta({}, {__negativo = função(a, b) retorne a == b fim, "
       "__nãoTico = função(a, b) retorne \"nt\" fim, __tamanho = função(a, b) retorne 42 fim}) "
       "retorne -t, ~t, #t",
       "verdadeiro,nt,42"},
      {"local t = {} defmeta(t, {__concatene = função(a, b) se a == t então retorne \"t|\" .. b fim "
       "retorne a .. \"|t\" fim}) retorne t .. 1 .. 2, \"x\" .. t, 1 .. t",
       "t|12,x|t,1|t"},
      // comparisons
      {"local mt = {__menorQue = função(x, y) retorne x.v < y.v fim} "
       "local a, b = defmeta({v = 1}, mt), defmeta({v = 2}, mt) retorne a < b, b < a, a <= b, b <= a, a > b",
       "verdadeiro,falso,verdadeiro,falso,falso"},
      {"local a = defmeta({}, {__igual = função() retorne verdadeiro fim}) "
       "local b = defmeta({}, {__igual = função() retorne falso fim}) retorne a == b, b == a, a ~= b, a == 1",
       "verdadeiro,falso,falso,falso"},
      // indexing
      {"local t = defmeta({}, {__índice = função(t2, k) retorne k .. \"!\" fim}) t.x = nulo "
       "retorne t.x, t.y, t[1]",
       "nulo,y!,1!"},
      {"local log = \"\" local t = defmeta({x = nulo}, {__novoÍndice = função(t2, k, v) log = log .. k .. \"=\" .. v fim}) "
       "t.x = 5 t.y = 6 retorne log, t.x, t.y",
       "y=6,5,nulo"},
      {"local p = {a = 1} local t = defmeta({}, {__índice = p, __novoÍndice = p}) t.a = 2 t.b = 3 "
       "retorne p.a, p.b, t.a, t.b",
       "2,3,2,3"},
  });
}

// cadeia builds n tables, each with a metatable whose given field points to the previous table,
// ending at b. A chain of 2000 links still reaches b, while 2001 links raise the loop error, for
// reads and writes alike.
TEST_F(VmTest, IndexChainsStopAfter2000Steps) {
  const char* build =
      "local função cadeia(n, campo) local b = {k = \"achou\"} local t = b "
      "para i = 1, n início local mt = {} mt[campo] = t t = defmeta({}, mt) fim retorne t, b fim ";
  // The std::string temporaries live until check returns, so the c_str pointers stay valid while
  // the cases run.
  check({
      {(std::string(build) + "retorne cadeia(2000, \"__índice\").k").c_str(), "achou"},
      {(std::string(build) + "retorne cadeia(2001, \"__índice\").k").c_str(),
       "ERRO:cadeia de '__índice' longa demais; possível laço"},
      {(std::string(build) + "local t, b = cadeia(2000, \"__novoÍndice\") t.k = 1 retorne b.k, t.k").c_str(), "1,nulo"},
      {(std::string(build) + "local t = cadeia(2001, \"__novoÍndice\") t.k = 1").c_str(),
       "ERRO:cadeia de '__novoÍndice' longa demais; possível laço"},
  });
}

// List keys must be positive integers, and integral floats such as 2.0 count. A list may grow only
// one past its length, and setting nulo there still extends it, so 4 becomes 5. Setting an
// existing element to nulo keeps the length. A call at the end of a literal expands, so [0, f()]
// holds 4 values.
TEST_F(VmTest, ListsCheckKeysAndTrackTheirLength) {
  // A literal of 120 elements checks that a long constructor keeps every value at its own index.
  std::string big = "local l = [";
  for (int i = 1; i <= 120; i++) big += std::to_string(i) + ",";
  big += "] retorne l, l[120], l[51]";
  check({
      {"local l = [1, 2, 3] l[4] = \"x\" retorne l, l[4], l[2.0], l[10]", "lista#4,x,2,nulo"},
      {"local l = [1, 2, 3] l[4.0] = \"x\" l[5] = nulo retorne l, l[4]", "lista#5,x"},
      {"local l = [1, 2, 3] l[2] = nulo retorne l, l[2]", "lista#3,nulo"},
      {"local l = [1, nulo, 3] retorne l, #l", "lista#3,3"},
      {"local l = [] retorne l, #l", "lista#0,0"},
      {"local função f() retorne 1, 2, 3 fim local l = [0, f()] retorne l, l[4]", "lista#4,3"},
      {"local função f() fim local l = [f()] retorne l", "lista#0"},
      {big.c_str(), "lista#120,120,51"},
      {"local l = [1, 2, 3] l[6] = 1", "ERRO:atribuição criaria buraco na lista"},
      {"local l = [] l[2] = 1", "ERRO:atribuição criaria buraco na lista"},
      {"local l = [1, 2] retorne l.x", "ERRO:índice de lista deve ser inteiro positivo"},
      {"local l = [1, 2] retorne l[0]", "ERRO:índice de lista deve ser inteiro positivo"},
      {"local l = [1, 2] retorne l[1.5]", "ERRO:índice de lista deve ser inteiro positivo"},
      {"local l = [1, 2] l[-1] = 1", "ERRO:índice de lista deve ser inteiro positivo"},
      {"local l = [1, 2] l.x = 1", "ERRO:índice de lista deve ser inteiro positivo"},
      {"local l = [1, 2] l:m()", "ERRO:índice de lista deve ser inteiro positivo"},
      // a list met along a "__novoÍndice" chain is checked too
      {"local t = defmeta({}, {__novoÍndice = [1]}) t[2] = 5 retorne t[2]", "nulo"},
      {"local t = defmeta({}, {__novoÍndice = [1]}) t[3] = 5", "ERRO:atribuição criaria buraco na lista"},
  });
}

// A key stored with nulo stops the search, also through a __índice table. A metatable field
// holding nulo is read again on each access, so a handler assigned later takes effect.
TEST_F(VmTest, PresentNilStopsTheMetamethodSearch) {
  check({
      {"local t = defmeta({x = nulo}, {__índice = função() retorne \"mm\" fim}) retorne t.x, t.y", "nulo,mm"},
      {"local p = {x = nulo} local t = defmeta({}, {__índice = p}) retorne t.x, p.x", "nulo,nulo"},
      {"local mt = {__índice = nulo} local t = defmeta({}, mt) local a = t.x mt.__índice = função() retorne 7 fim "
       "retorne a, t.x",
       "nulo,7"},
  });
}

// f recurses 200000 times through retorne f(n - 1) and must finish. In the generic for, the second
// iterator sums 1*1+2*2+3*3 = 14. and and ou return one of their operands.
TEST_F(VmTest, CallsClosuresVarargsAndGenericFor) {
  check({
      {"local função f(n) se n == 0 então retorne \"ok\" fim retorne f(n - 1) fim retorne f(200000)", "ok"},
      {"local função f(...) retorne ... fim retorne f(1, nulo, 3)", "1,nulo,3"},
      {"local função f(a, ...) local t = {...} local x, y, z = ... retorne #t, x, z fim retorne f(1, 2, 3)",
       "2,2,nulo"},
      {"local função mk() retorne função() retorne 1 fim fim retorne mk() == mk()", "verdadeiro"},
      {"local fs = {} para i = 1, 3 início fs[i] = função() retorne i fim fim "
       "retorne fs[1] == fs[2], fs[1](), fs[3]()",
       "falso,1,3"},
      {"local função it(s, c) se c < 3 então retorne c + 1 fim fim "
       "local r = \"\" para v em it, nulo, 0 início r = r .. v fim retorne r",
       "123"},
      {"local t = {1, 2, 3} local função it(s, c) c = c + 1 se c <= 3 então retorne c, s[c] fim fim "
       "local r = 0 para i, v em it, t, 0 início r = r + i * v fim retorne r",
       "14"},
      {"retorne nulo ou 5, falso e 1, 0 e 2, nulo e nulo", "5,falso,2,nulo"},
  });
}

TEST_F(VmTest, ErrorsCarryTheLineOfTheFailingInstruction) {
  EXPECT_EQ(run("local função f() retorne 1 fim\nlocal a = f()\nlocal b = a // 0\n"),
            "ERRO:t:3: não é possível dividir por zero");
  EXPECT_EQ(run("local t = {}\n\nlocal x = t.a.b\n"),
            "ERRO:t:3: não é possível indexar um valor nulo (campo 'a')");
}

// A metamethod that yields suspends the instruction that called it; the
// resumed value completes it.
TEST_F(VmTest, YieldInsideMetamethodsCompletesTheInstruction) {
  // Each case holds a script whose metamethod yields through cede, the text it yields, the value
  // the host resumes with, and the described final result.
  struct YieldCase {
    const char* src;
    const char* yielded;
    int resumed;  // value given to the resume; negative: false
    const char* result;
  };
  // Worked results: the resumed value 21 doubled gives 42, and 4 plus 1 gives 5. For <=, which is
  // answered as the negation of b < a, a resumed 1 gives não and a resumed false gives sim. t ..
  // "b" is evaluated first and resumed with 7, then "a" .. 7 gives "a7".
  const YieldCase cases[] = {
      {"local t = defmeta({}, {__some = função(a, b) retorne cede(\"add\") fim}) local x = t + 1 retorne x * 2",
       "add", 21, "42"},
      {"local t = defmeta({}, {__índice = função(a, k) retorne cede(k) fim}) retorne t.campo + 1", "campo", 4, "5"},
      {"local mt = {__menorQue = função(a, b) retorne cede(\"lt\") fim} local a, b = defmeta({}, mt), defmeta({}, mt) "
       "se a <= b então retorne \"sim\" senão retorne \"não\" fim",
       "lt", 1, "não"},
      {"local mt = {__menorQue = função(a, b) retorne cede(\"lt\") fim} local a, b = defmeta({}, mt), defmeta({}, mt) "
       "se a <= b então retorne \"sim\" senão retorne \"não\" fim",
       "lt", -1, "sim"},
      {"local t = defmeta({}, {__concatene = função(a, b) retorne cede(\"cc\") fim}) local x = \"a\" .. t .. \"b\" "
       "retorne x",
       "cc", 7, "a7"},
  };
  for (const YieldCase& c : cases) {
    // The main stack is emptied so that the new thread, pushed by lua_newthread, is the only value
    // on it and stays referenced while it runs.
    lua_settop(L, 0);
    lua_State* co = lua_newthread(L);
    ASSERT_EQ(luaL_loadstring(co, c.src), LUA_OK) << c.src;
    // The first resume must stop at cede, with the yielded text on top of the thread's stack.
    ASSERT_EQ(lua_resume(co, L, 0), LUA_YIELD) << c.src << ": " << lua_tostring(co, -1);
    EXPECT_STREQ(lua_tostring(co, -1), c.yielded) << c.src;
    // Dropping the yielded values leaves only the resume argument, which becomes cede's result and
    // therefore the metamethod's.
    lua_settop(co, 0);
    if (c.resumed < 0) lua_pushboolean(co, 0);
    else lua_pushinteger(co, c.resumed);
    // Resuming with one argument completes the suspended instruction and runs the chunk to its
    // end, leaving its return value on top.
    ASSERT_EQ(lua_resume(co, L, 1), LUA_OK) << c.src << ": " << lua_tostring(co, -1);
    EXPECT_EQ(describe(co, -1), c.result) << c.src;
  }
}

}  // namespace
