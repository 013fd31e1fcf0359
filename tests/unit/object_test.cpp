// Numeric conversions, number printing, formatted messages, chunk names and the
// small encoding helpers of the object layer.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <string>

#include "core/do.h"
#include "core/object.h"
#include "core/state.h"
#include "core/strings.h"

#include "tests/unit/support.h"

namespace {

using qltest::plainalloc;
using qltest::protect;

// top() reads the string on top of the stack by pointer and length, so embedded zeros are kept; a
// string must be on top.
class ObjectState : public qltest::BareStateTest {
 protected:
  std::string top() const { return std::string(svalue(L->top - 1), vslen(L->top - 1)); }
};

struct IntCase { const char* text; lua_Integer value; };
struct FltCase { const char* text; double value; };

// On success luaO_str2num returns the length plus one, counting the terminating zero; it returns 0
// on refusal. Surrounding whitespace is accepted, and hexadecimal integers wrap modulo 2^64, so
// sixteen f digits give -1.
TEST(ObjectStr2Num, IntegerNumerals) {
  const IntCase cases[] = {
      {"0x10", 16},
      {"  12  ", 12},
      {"\t-7\n", -7},
      {"+5", 5},
      {"9223372036854775807", LUA_MAXINTEGER},
      {"-9223372036854775808", LUA_MININTEGER},
      {"0xffffffffffffffff", -1},          // hexadecimal integers wrap
      {"0x10000000000000001", 1},
      {"0X7fffffffffffffff", LUA_MAXINTEGER},
      {"-0x10", -16},
      {"007", 7},
  };
  for (const auto& c : cases) {
    Value v;
    EXPECT_EQ(luaO_str2num(c.text, &v), std::strlen(c.text) + 1) << c.text;
    ASSERT_TRUE(ttisinteger(&v)) << c.text;
    EXPECT_EQ(ivalue(&v), c.value) << c.text;
  }
}

// Decimal integers outside the integer range become floats, and long hexadecimal mantissas still
// give exact powers of two.
TEST(ObjectStr2Num, FloatNumerals) {
  const FltCase cases[] = {
      {"0x1p4", 16.0},
      {"1e2", 100.0},
      {"1.0", 1.0},
      {"1e+100", 1e100},
      {"9223372036854775808", 9223372036854775808.0},    // past maxint: a float
      {"-9223372036854775809", -9223372036854775808.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"0x.8", 0.5},
      {"0xA.8p1", 21.0},
      {"0x1P-2", 0.25},
      {" -0x1.8 ", -1.5},
      {"0x10000000000000000000000000000000.0", std::ldexp(1.0, 124)},  // > 30 digits
      {"0x0000000000000000000000000000000001p0", 1.0},                 // leading zeros
  };
  for (const auto& c : cases) {
    Value v;
    EXPECT_EQ(luaO_str2num(c.text, &v), std::strlen(c.text) + 1) << c.text;
    ASSERT_TRUE(ttisfloat(&v)) << c.text;
    EXPECT_EQ(fltvalue(&v), c.value) << c.text;
  }
  // The sign of negative zero must survive the conversion.
  Value v;
  ASSERT_NE(luaO_str2num("-0.0", &v), 0u);
  ASSERT_TRUE(ttisfloat(&v));
  EXPECT_TRUE(std::signbit(fltvalue(&v)));
}

// A refused text returns 0 and leaves v as it was, so it stays nil.
TEST(ObjectStr2Num, RefusedNumerals) {
  const char* refused[] = {"", " ", "12a", "inf", "nan", "-inf", "NaN", "0x", "0x.", "1e", "0x1p",
                           "0x1p+", "1..2", "1 2", "- 1", "0x1.2.3", "1e5x", "x10", "--1", "0xg"};
  for (const char* s : refused) {
    Value v;
    setnilvalue(&v);
    EXPECT_EQ(luaO_str2num(s, &v), 0u) << s;
    EXPECT_TRUE(ttisnil(&v)) << s;
  }
}

// Integral floats print with ".0", so a float never reads like an integer; HUGE_VAL prints as
// "inf" without it.
TEST(ObjectToString, NumberTexts) {
  struct Case { bool isint; lua_Integer i; double n; const char* text; };
  const Case cases[] = {
      {true, 3, 0, "3"},
      {true, LUA_MININTEGER, 0, "-9223372036854775808"},
      {false, 0, 3.0, "3.0"},
      {false, 0, -0.0, "-0.0"},
      {false, 0, 1e100, "1e+100"},
      {false, 0, 1e15, "1e+15"},
      {false, 0, 9223372036854775808.0, "9.2233720368548e+18"},
      {false, 0, 0.1, "0.1"},
      {false, 0, -2.5, "-2.5"},
      {false, 0, HUGE_VAL, "inf"},
  };
  for (const auto& c : cases) {
    Value v;
    if (c.isint) setivalue(&v, c.i); else setfltvalue(&v, c.n);
    char buff[MAXNUMBER2STR];
    int len = luaO_tostringbuff(&v, buff);
    EXPECT_EQ(std::string(buff, static_cast<size_t>(len)), c.text);
    EXPECT_EQ(std::strlen(buff), static_cast<size_t>(len));
  }
}

// The conversion is hand-written for speed: it must print exactly what
// "%lld" and "%.14g" (plus ".0" for integral floats) print, at every digit count.
TEST(ObjectHelpers, NumberTextMatchesPrintf) {
  // p runs over 1, 10, up to 10^17; values around each power, with both signs, cover every digit
  // count, and the limits cover 19 digits.
  std::vector<lua_Integer> ints = {0, LUA_MININTEGER, LUA_MAXINTEGER, LUA_MININTEGER + 1};
  for (lua_Integer p = 1; p <= LUA_MAXINTEGER / 10; p *= 10)
    for (lua_Integer d : {p - 1, p, p + 1, 2 * p + 7, 9 * p}) {
      ints.push_back(d);
      ints.push_back(-d);
    }
  for (lua_Integer i : ints) {
    Value v;
    setivalue(&v, i);
    char buff[MAXNUMBER2STR], want[MAXNUMBER2STR];
    int len = luaO_tostringbuff(&v, buff);
    std::snprintf(want, sizeof(want), "%lld", static_cast<long long>(i));
    EXPECT_STREQ(buff, want);
    EXPECT_EQ(static_cast<size_t>(len), std::strlen(want));
  }
  // Fourteen nines is the largest integral value that "%.14g" prints without an exponent, while
  // 1e14 switches to exponent form.
  std::vector<double> flts = {-0.0, 0.0, 99999999999999.0, -99999999999999.0, 1e14, -1e14, 123.0, 4.5e15};
  // Every integer is also tried as a float, so values longer than 14 digits are rounded by
  // "%.14g".
  for (lua_Integer i : ints) flts.push_back(static_cast<double>(i));
  for (double x : flts) {
    Value v;
    setfltvalue(&v, x);
    char buff[MAXNUMBER2STR], want[MAXNUMBER2STR];
    int len = luaO_tostringbuff(&v, buff);
    int n = std::snprintf(want, sizeof(want), "%.14g", x);
    // ".0" is appended only when the printf text holds nothing but sign and digits, so "1e+14"
    // stays as it is while "123" becomes "123.0".
    if (want[std::strspn(want, "-0123456789")] == '\0') std::strcpy(want + n, ".0");
    EXPECT_STREQ(buff, want) << x;
    EXPECT_EQ(static_cast<size_t>(len), std::strlen(want));
  }
}

// luaO_utf8esc writes its bytes at the end of the buffer and returns their count, so the text
// starts at buff + UTF8BUFFSZ - n. The cases sit on each length boundary.
TEST(ObjectHelpers, Utf8Escape) {
  struct Case { unsigned long cp; const char* bytes; };
  const Case cases[] = {
      {0x41, "A"}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0xE9, "\xC3\xA9"}, {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    char buff[UTF8BUFFSZ];
    int n = luaO_utf8esc(buff, c.cp);
    EXPECT_EQ(std::string(buff + UTF8BUFFSZ - n, static_cast<size_t>(n)), c.bytes) << c.cp;
  }
}

// Decoding must give the smallest value of at least x: 17 has no exact encoding, so it becomes 18,
// while values below 8 are kept as they are.
TEST(ObjectHelpers, FloatingByteRoundsUpMinimally) {
  EXPECT_EQ(luaO_int2fb(0), 0);
  EXPECT_EQ(luaO_int2fb(7), 7);
  EXPECT_EQ(luaO_fb2int(luaO_int2fb(8)), 8);
  EXPECT_EQ(luaO_fb2int(luaO_int2fb(17)), 18);
  // Every value below 1000 is checked, then steps of 37 up to 200000. Each code stays below 256,
  // decodes to at least x, and its predecessor decodes below x.
  for (unsigned int x = 0; x < 200000; x += (x < 1000 ? 1 : 37)) {
    int fb = luaO_int2fb(x);
    ASSERT_LT(fb, 256);
    ASSERT_GE(static_cast<unsigned int>(luaO_fb2int(fb)), x) << x;
    if (fb > 0) {
      ASSERT_LT(static_cast<unsigned int>(luaO_fb2int(fb - 1)), x) << x;
    }
  }
}

// The result is the smallest k with 2^k >= x; 5 gives 3 because 4 < 5 <= 8. Hex digit values are
// case-insensitive.
TEST(ObjectHelpers, CeilLog2AndHexDigits) {
  const unsigned int xs[] = {1, 2, 3, 4, 5, 255, 256, 257, 65536, 65537, 0x80000000u, 0xFFFFFFFFu};
  const int logs[] = {0, 1, 2, 2, 3, 8, 8, 9, 16, 17, 31, 32};
  for (size_t i = 0; i < sizeof(xs) / sizeof(xs[0]); i++) EXPECT_EQ(luaO_ceillog2(xs[i]), logs[i]) << xs[i];
  EXPECT_EQ(luaO_hexavalue('0'), 0);
  EXPECT_EQ(luaO_hexavalue('9'), 9);
  EXPECT_EQ(luaO_hexavalue('a'), 10);
  EXPECT_EQ(luaO_hexavalue('F'), 15);
}

// Entry 0 belongs to end of input, so byte c is at c + 1. The class bits are 1 for letter or
// underscore, 2 for digit, 4 for printable, 8 for space and 16 for hex digit. Bytes of 128 or more
// have no class.
TEST(ObjectHelpers, CharacterClassesAreThoseOfTheCLocale) {
  EXPECT_EQ(luai_ctype_[0], 0);  // end of input
  for (int c = 0; c < 256; c++) {
    int expected = 0;
    if (c < 128) {
      if (std::isalpha(c) || c == '_') expected |= 1;
      if (std::isdigit(c)) expected |= 2;
      if (std::isprint(c)) expected |= 4;
      if (std::isspace(c)) expected |= 8;
      if (std::isxdigit(c)) expected |= 16;
    }
    EXPECT_EQ(luai_ctype_[c + 1], expected) << c;
  }
}

// A source starting with '=' is copied as is and cut to size - 1 bytes. One starting with '@'
// keeps its tail after "...". Any other becomes [string "..."]; the cases show 44 bytes kept
// whole, while 45 or more bytes, or a newline, cut it to at most 45 bytes followed by "...".
TEST(ObjectChunkId, TruncationBoundaries) {
  const std::string a59(59, 'a'), a60(60, 'a');
  std::string name60 = std::string(4, 'x') + std::string(56, 'y');  // 60 bytes
  struct Case { std::string source; std::string expected; };
  const Case cases[] = {
      {"=stdin", "stdin"},
      {"=" + a59, a59},                       // l == 60: whole
      {"=" + a60, a59},                       // l == 61: size - 1 bytes
      {"@" + a59, a59},
      {"@" + name60, "..." + std::string(56, 'y')},  // last size - 3 bytes incl. the zero
      {"a\nb", "[string \"a...\"]"},
      {std::string(44, 'c'), "[string \"" + std::string(44, 'c') + "\"]"},
      {std::string(45, 'c'), "[string \"" + std::string(45, 'c') + "...\"]"},
      {std::string(50, 'c') + "\nd", "[string \"" + std::string(45, 'c') + "...\"]"},
      {"\nx", "[string \"...\"]"},
  };
  for (const auto& c : cases) {
    // The buffer is longer than LUA_IDSIZE and filled with '#', so any write past the limit shows
    // at out[LUA_IDSIZE].
    char out[LUA_IDSIZE + 8];
    std::memset(out, '#', sizeof(out));
    luaO_chunkid(out, c.source.c_str(), LUA_IDSIZE);
    EXPECT_EQ(std::string(out), c.expected) << c.source;
    EXPECT_LT(std::strlen(out), static_cast<size_t>(LUA_IDSIZE));
    EXPECT_EQ(out[LUA_IDSIZE], '#') << "wrote past the buffer for " << c.source;
  }
}

TEST_F(ObjectState, PushfstringDirectives) {
  int local = 0;
  char ptext[64];
  std::snprintf(ptext, sizeof(ptext), "%p", static_cast<void*>(&local));
  // Each call returns the text it pushed; grab checks the return value and the stack top, then
  // pops by decrementing top.
  auto grab = [&](const char* r, const std::string& want) {
    EXPECT_EQ(std::string(r), want);
    EXPECT_EQ(top(), want);
    L->top--;
  };
  grab(luaO_pushfstring(L, "%d%%", 5), "5%");
  // A non-printable %c character is written as its code in the "<\7>" form shown, rather than as
  // the raw byte.
  grab(luaO_pushfstring(L, "%c", 7), "<\\7>");
  grab(luaO_pushfstring(L, "[%c]", 'x'), "[x]");
  grab(luaO_pushfstring(L, "%s|%s", "abc", static_cast<const char*>(nullptr)), "abc|(null)");
  grab(luaO_pushfstring(L, "%I", static_cast<lua_Integer>(LUA_MININTEGER)), "-9223372036854775808");
  // %f prints integral values with ".0", and %p must match the C library's own %p output.
  grab(luaO_pushfstring(L, "%f %f", 3.0, 0.5), "3.0 0.5");
  grab(luaO_pushfstring(L, "%U%U", 0xE9L, 0x1F600L), "\xC3\xA9\xF0\x9F\x98\x80");
  grab(luaO_pushfstring(L, "<%p>", static_cast<void*>(&local)), std::string("<") + ptext + ">");
  grab(luaO_pushfstring(L, "sem diretivas"), "sem diretivas");
  grab(luaO_pushfstring(L, ""), "");
  grab(luaO_pushfstring(L, "%s:%d: %s", "x.ká", 12, "falhou"), "x.ká:12: falhou");
}

TEST_F(ObjectState, PushfstringManyPiecesGrowTheStack) {
  std::string fmt, want;
  for (int i = 0; i < 300; i++) {
    fmt += "x%%";
    want += "x%";
  }
  // An offset rather than a pointer is kept because growing the stack may move it.
  ptrdiff_t baseoff = savestack(L, L->top);
  // Every directive pushes two pieces: 601 of them, far beyond the initial stack.
  int status = protect(L, [&](lua_State* L1) { luaO_pushfstring(L1, fmt.c_str()); });
  ASSERT_EQ(status, LUA_OK);
  // All the pieces must be joined into exactly one string above the saved base.
  EXPECT_EQ(L->top, restorestack(L, baseoff) + 1);
  EXPECT_EQ(top(), want);
}

// An unknown directive raises a runtime error whose message names it.
TEST_F(ObjectState, PushfstringBadDirectiveRaises) {
  int status = protect(L, [](lua_State* L1) { luaO_pushfstring(L1, "valor %q", 1); });
  ASSERT_EQ(status, LUA_ERRRUN);
  ASSERT_TRUE(ttisstring(L->top - 1));
  EXPECT_EQ(top(), "opção '%q' inválida para 'lua_pushfstring'");
}

// luaO_tostring converts in place; the result must be the same short string object that
// luaS_newlstr returns for the same text, so the text is interned.
TEST_F(ObjectState, ToStringInternsTheText) {
  setfltvalue(L->top, 2.0);
  luaD_inctop(L);
  luaO_tostring(L, L->top - 1);
  ASSERT_TRUE(ttisshrstring(L->top - 1));
  EXPECT_EQ(tsvalue(L->top - 1), luaS_newlstr(L, "2.0", 3));
}

TEST_F(ObjectState, ArithmeticEdgeCases) {
  const lua_Integer minint = LUA_MININTEGER;
  auto run = [&](int op, const Value& a, const Value& b) {
    Value res;
    luaO_arith(L, op, &a, &b, &res);
    return res;
  };
  auto I = [](lua_Integer i) { Value v; setivalue(&v, i); return v; };
  auto F = [](lua_Number n) { Value v; setfltvalue(&v, n); return v; };
  struct ICase { int op; lua_Integer a, b, r; };
  // Floor division and modulo round toward minus infinity: -7 // 2 is -4, and -7 % 2 is 1. MININT
  // // -1 wraps instead of trapping, shifts of 64 or more give 0, and a negative shift goes the
  // other way. Addition and multiplication wrap.
  const ICase icases[] = {
      {LUA_OPIDIV, minint, -1, minint}, {LUA_OPIDIV, -7, 2, -4}, {LUA_OPMOD, -7, 2, 1},
      {LUA_OPMOD, 7, -2, -1},           {LUA_OPMOD, minint, -1, 0}, {LUA_OPSHL, 1, 64, 0},
      {LUA_OPSHL, 1, -1, 0},            {LUA_OPSHR, -1, 1, LUA_MAXINTEGER}, {LUA_OPSHR, 1, minint, 0},
      {LUA_OPADD, LUA_MAXINTEGER, 1, minint}, {LUA_OPMUL, minint, -1, minint}, {LUA_OPUNM, minint, minint, minint},
      {LUA_OPBNOT, 0, 0, -1},           {LUA_OPBXOR, 5, 3, 6},
  };
  for (const auto& c : icases) {
    Value r = run(c.op, I(c.a), I(c.b));
    ASSERT_TRUE(ttisinteger(&r)) << c.op;
    EXPECT_EQ(ivalue(&r), c.r) << c.op << " " << c.a << " " << c.b;
  }
  // The remainder takes the divisor's sign: 5.5 - floor(5.5 / -2) * -2 = 5.5 - 6 = -0.5.
  Value r = run(LUA_OPMOD, F(5.5), I(-2));
  ASSERT_TRUE(ttisfloat(&r));
  EXPECT_EQ(fltvalue(&r), -0.5);
  // Float floor division by zero gives infinity rather than an error.
  r = run(LUA_OPIDIV, F(7.0), I(0));
  ASSERT_TRUE(ttisfloat(&r));
  EXPECT_EQ(fltvalue(&r), HUGE_VAL);
  r = run(LUA_OPDIV, I(6), I(3));  // division always gives a float
  ASSERT_TRUE(ttisfloat(&r));
  EXPECT_EQ(fltvalue(&r), 2.0);
  r = run(LUA_OPBAND, F(6.0), I(3));  // integral floats are accepted by bitwise operators
  ASSERT_TRUE(ttisinteger(&r));
  EXPECT_EQ(ivalue(&r), 2);
  Value s;
  setsvalue(L, &s, luaS_newlstr(L, "10", 2));
  r = run(LUA_OPADD, s, I(1));  // a numeric string is converted to a float
  ASSERT_TRUE(ttisfloat(&r));
  EXPECT_EQ(fltvalue(&r), 11.0);
}

// Only integer division and modulo by zero raise errors. The top is saved as an offset and
// restored after each case, which drops the message left by the error.
TEST_F(ObjectState, IntegerDivisionByZeroRaises) {
  struct Case { int op; const char* msg; };
  const Case cases[] = {{LUA_OPIDIV, "não é possível dividir por zero"},
                        {LUA_OPMOD, "não é possível calcular 'n%0'"}};
  for (const auto& c : cases) {
    ptrdiff_t old = savestack(L, L->top);  // the stack may move
    int status = protect(L, [&](lua_State* L1) {
      Value a, b, res;
      setivalue(&a, 7);
      setivalue(&b, 0);
      luaO_arith(L1, c.op, &a, &b, &res);
    });
    ASSERT_EQ(status, LUA_ERRRUN);
    EXPECT_EQ(top(), c.msg);
    L->top = restorestack(L, old);
  }
}

}  // namespace
