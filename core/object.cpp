// Object-level helpers: numeric conversions, number printing, raw arithmetic,
// formatted messages and chunk names.
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/object.h"
#include "core/debug.h"
#include "core/do.h"
#include "core/mem.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/tm.h"
#include "core/vm.h"

const Value luaO_nilobject_ = {{nullptr}, LUA_TNILABSENT};

// Character classes of the C locale. Entry 0 stands for the end of input (-1);
// bytes 128-255 carry no class: non-ASCII identifiers are recognised elsewhere.
// Bits: 1 letter or '_', 2 decimal digit, 4 printable, 8 space, 16 hex digit.
const lu_byte luai_ctype_[UCHAR_MAX + 2] = {
    0x00,  // end of input
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x08, 0x08, 0x08, 0x08, 0x00, 0x00,  // 00-0f
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 10-1f
    0x0c, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04,  // 20-2f
    0x16, 0x16, 0x16, 0x16, 0x16, 0x16, 0x16, 0x16, 0x16, 0x16, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04,  // 30-3f
    0x04, 0x15, 0x15, 0x15, 0x15, 0x15, 0x15, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05,  // 40-4f
    0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x04, 0x04, 0x04, 0x04, 0x05,  // 50-5f
    0x04, 0x15, 0x15, 0x15, 0x15, 0x15, 0x15, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05,  // 60-6f
    0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x04, 0x04, 0x04, 0x04, 0x00,  // 70-7f
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 80-8f
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 90-9f
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // a0-af
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // b0-bf
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // c0-cf
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // d0-df
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // e0-ef
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // f0-ff
};

// ---- small numeric helpers ------------------------------------------------------

// Size hints travel in one byte as eeeeexxx: xxx when eeeee is 0, else
// (1xxx) * 2^(eeeee-1). Encoding rounds up so that a hint never undersizes.
int luaO_int2fb(unsigned int x) {
  if (x < 8) return static_cast<int>(x);
  int e = 0;
  while (x >= (8u << 4)) {  // coarse steps first
    x = (x + 0xf) >> 4;
    e += 4;
  }
  while (x >= (8u << 1)) {
    x = (x + 1) >> 1;
    e++;
  }
  return ((e + 1) << 3) | (static_cast<int>(x) - 8);
}

int luaO_fb2int(int x) {
  if (x < 8) return x;
  return ((x & 7) + 8) << ((x >> 3) - 1);
}

namespace {

// Number of significant bits of every byte value.
struct BitLengths {
  lu_byte v[256];
  constexpr BitLengths() : v() {
    for (int i = 1; i < 256; i++) v[i] = static_cast<lu_byte>(v[i / 2] + 1);
  }
};
constexpr BitLengths kBitLen;

}  // namespace

int luaO_ceillog2(unsigned int x) {
  int l = 0;
  x--;
  while (x >= 256) {
    l += 8;
    x >>= 8;
  }
  return l + kBitLen.v[x];
}

int luaO_hexavalue(int c) {
  if (lisdigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;  // folds upper case onto lower case
}

int luaO_utf8esc(char* buff, unsigned long x) {
  int n = 1;  // bytes written so far (counting the one about to be written)
  if (x < 0x80) {
    buff[UTF8BUFFSZ - 1] = static_cast<char>(x);
    return 1;
  }
  unsigned int room = 0x3f;  // largest value the lead byte could still hold
  do {
    buff[UTF8BUFFSZ - (n++)] = static_cast<char>(0x80 | (x & 0x3f));
    x >>= 6;
    room >>= 1;  // each continuation byte costs the lead byte one bit
  } while (x > room);
  buff[UTF8BUFFSZ - n] = static_cast<char>((~room << 1) | x);
  return n;
}

// ---- raw arithmetic -----------------------------------------------------------------

namespace {

inline lua_Integer wrapadd(lua_Integer a, lua_Integer b) { return l_castU2S(l_castS2U(a) + l_castS2U(b)); }
inline lua_Integer wrapsub(lua_Integer a, lua_Integer b) { return l_castU2S(l_castS2U(a) - l_castS2U(b)); }
inline lua_Integer wrapmul(lua_Integer a, lua_Integer b) { return l_castU2S(l_castS2U(a) * l_castS2U(b)); }

lua_Integer intarith(lua_State* L, int op, lua_Integer a, lua_Integer b) {
  switch (op) {
    case LUA_OPADD: return wrapadd(a, b);
    case LUA_OPSUB: return wrapsub(a, b);
    case LUA_OPMUL: return wrapmul(a, b);
    case LUA_OPMOD: return luaV_mod(L, a, b);
    case LUA_OPIDIV: return luaV_div(L, a, b);
    case LUA_OPBAND: return l_castU2S(l_castS2U(a) & l_castS2U(b));
    case LUA_OPBOR: return l_castU2S(l_castS2U(a) | l_castS2U(b));
    case LUA_OPBXOR: return l_castU2S(l_castS2U(a) ^ l_castS2U(b));
    case LUA_OPSHL: return luaV_shiftl(a, b);
    case LUA_OPSHR: return luaV_shiftl(a, wrapsub(0, b));  // negating minint must wrap
    case LUA_OPUNM: return wrapsub(0, a);
    case LUA_OPBNOT: return l_castU2S(~l_castS2U(a));
    default: lua_assert(false); return 0;
  }
}

lua_Number numarith(int op, lua_Number a, lua_Number b) {
  switch (op) {
    case LUA_OPADD: return a + b;
    case LUA_OPSUB: return a - b;
    case LUA_OPMUL: return a * b;
    case LUA_OPDIV: return a / b;
    case LUA_OPPOW: return luai_numpow(a, b);
    case LUA_OPIDIV: return luai_numidiv(a, b);
    case LUA_OPUNM: return -a;
    case LUA_OPMOD: return luai_nummod(a, b);
    default: lua_assert(false); return 0;
  }
}

}  // namespace

void luaO_arith(lua_State* L, int op, const Value* p1, const Value* p2, Value* res) {
  switch (op) {
    case LUA_OPBAND: case LUA_OPBOR: case LUA_OPBXOR:
    case LUA_OPSHL: case LUA_OPSHR: case LUA_OPBNOT: {
      lua_Integer i1, i2;
      if (tointeger(p1, &i1) && tointeger(p2, &i2)) {
        setivalue(res, intarith(L, op, i1, i2));
        return;
      }
      break;
    }
    case LUA_OPDIV: case LUA_OPPOW: {
      lua_Number n1, n2;
      if (tonumber(L, p1, &n1) && tonumber(L, p2, &n2)) {
        setfltvalue(res, numarith(op, n1, n2));
        return;
      }
      break;
    }
    default: {
      lua_Number n1, n2;
      if (ttisinteger(p1) && ttisinteger(p2)) {
        setivalue(res, intarith(L, op, ivalue(p1), ivalue(p2)));
        return;
      }
      if (tonumber(L, p1, &n1) && tonumber(L, p2, &n2)) {
        setfltvalue(res, numarith(op, n1, n2));
        return;
      }
      break;
    }
  }
  // Some operand is not a number: the metamethod decides (or raises).
  luaT_trybinTM(L, p1, p2, res, static_cast<TMS>(op - LUA_OPADD + TM_ADD));
}

// ---- string -> number --------------------------------------------------------------

namespace {

constexpr size_t kMaxRetryLen = 200;  // longest numeral retried with the locale's point
constexpr int kMaxSigDigits = 30;     // significant digits kept by the hex-float reader

inline char localedecpoint() { return std::localeconv()->decimal_point[0]; }

inline bool skipsign(const char** s) {
  if (**s == '-') {
    (*s)++;
    return true;
  }
  if (**s == '+') (*s)++;
  return false;
}

inline const char* skipspaces(const char* s) {
  while (lisspace(static_cast<unsigned char>(*s))) s++;
  return s;
}

// Hexadecimal float "0x<digits>[.<digits>][p<exp>]". Returns the end of the
// numeral, or null when there is none.
const char* readhexfloat(const char* s, lua_Number* result) {
  lua_Number r = 0.0;
  int sigdig = 0, nosigdig = 0;
  int e = 0;  // binary exponent correction, in hex digits until scaled by 4
  bool hasdot = false;
  s = skipspaces(s);
  bool neg = skipsign(&s);
  if (!(s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))) return nullptr;
  for (s += 2;; s++) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '.') {
      if (hasdot) break;
      hasdot = true;
    } else if (lisxdigit(c)) {
      if (sigdig == 0 && c == '0') {
        nosigdig++;  // leading zeros carry no precision
      } else if (++sigdig <= kMaxSigDigits) {
        r = r * 16.0 + luaO_hexavalue(c);
      } else {
        e++;  // digit dropped: it still scales the value
      }
      if (hasdot) e--;
    } else {
      break;
    }
  }
  if (nosigdig + sigdig == 0) return nullptr;
  e *= 4;
  if (*s == 'p' || *s == 'P') {
    s++;
    bool negexp = skipsign(&s);
    if (!lisdigit(static_cast<unsigned char>(*s))) return nullptr;
    int exp1 = 0;
    while (lisdigit(static_cast<unsigned char>(*s))) {
      if (exp1 < 100000) exp1 = exp1 * 10 + (*s - '0');  // beyond that it saturates anyway
      s++;
    }
    e += negexp ? -exp1 : exp1;
  }
  if (neg) r = -r;
  *result = std::ldexp(r, e);
  return s;
}

// One float attempt on s; mode is 'x' for hexadecimal numerals.
const char* str2floatloc(const char* s, lua_Number* result, int mode) {
  const char* end;
  if (mode == 'x') {
    end = readhexfloat(s, result);
    if (end == nullptr) return nullptr;
  } else {
    char* e;
    *result = std::strtod(s, &e);
    if (e == s) return nullptr;
    end = e;
  }
  end = skipspaces(end);
  return *end == '\0' ? end : nullptr;
}

const char* str2float(const char* s, lua_Number* result) {
  const char* pmode = std::strpbrk(s, ".xXnN");
  int mode = pmode ? (static_cast<unsigned char>(*pmode) | 0x20) : 0;
  if (mode == 'n') return nullptr;  // refuses "inf" and "nan" spellings
  const char* end = str2floatloc(s, result, mode);
  if (end != nullptr) return end;
  // The C library may expect another decimal point: retry once with it.
  const char* pdot = std::strchr(s, '.');
  size_t len = std::strlen(s);
  if (pdot == nullptr || len > kMaxRetryLen) return nullptr;
  char buff[kMaxRetryLen + 1];
  std::memcpy(buff, s, len + 1);
  buff[pdot - s] = localedecpoint();
  end = str2floatloc(buff, result, mode);
  return end ? s + (end - buff) : nullptr;
}

const char* str2int(const char* s, lua_Integer* result) {
  constexpr lua_Unsigned kMaxBy10 = static_cast<lua_Unsigned>(LUA_MAXINTEGER) / 10;
  constexpr int kMaxLastDigit = static_cast<int>(static_cast<lua_Unsigned>(LUA_MAXINTEGER) % 10);
  lua_Unsigned a = 0;
  bool empty = true;
  s = skipspaces(s);
  bool neg = skipsign(&s);
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    for (s += 2; lisxdigit(static_cast<unsigned char>(*s)); s++) {
      a = a * 16 + static_cast<lua_Unsigned>(luaO_hexavalue(static_cast<unsigned char>(*s)));  // wraps
      empty = false;
    }
  } else {
    for (; lisdigit(static_cast<unsigned char>(*s)); s++) {
      int d = *s - '0';
      // Past 2^63-1 (2^63 with a minus sign) the numeral is read as a float.
      if (a >= kMaxBy10 && (a > kMaxBy10 || d > kMaxLastDigit + (neg ? 1 : 0))) return nullptr;
      a = a * 10 + static_cast<lua_Unsigned>(d);
      empty = false;
    }
  }
  s = skipspaces(s);
  if (empty || *s != '\0') return nullptr;
  *result = l_castU2S(neg ? 0u - a : a);
  return s;
}

}  // namespace

size_t luaO_str2num(const char* s, Value* o) {
  lua_Integer i;
  lua_Number n;
  const char* e;
  if ((e = str2int(s, &i)) != nullptr) {
    setivalue(o, i);
  } else if ((e = str2float(s, &n)) != nullptr) {
    setfltvalue(o, n);
  } else {
    return 0;
  }
  return static_cast<size_t>(e - s) + 1;
}

// ---- number -> string ---------------------------------------------------------------

namespace {

// Two decimal digits per division: the pairs "00".."99" side by side.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Number of decimal digits of u.
inline int ndigits(unsigned long long u) {
  int n = 1;
  for (;;) {
    if (u < 10) return n;
    if (u < 100) return n + 1;
    if (u < 1000) return n + 2;
    if (u < 10000) return n + 3;
    u /= 10000;
    n += 4;
  }
}

// Decimal text of u (no sign) ending just before `end`.
inline void udigits(unsigned long long u, char* end) {
  while (u >= 100) {
    unsigned int r = static_cast<unsigned int>(u % 100);
    u /= 100;
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * r, 2);
  }
  if (u >= 10)
    std::memcpy(end - 2, kDigitPairs + 2 * u, 2);
  else
    end[-1] = static_cast<char>('0' + u);
}

// Same text as "%lld": the magnitude is taken unsigned so that the minimum
// integer needs no special case.
inline int int2str(lua_Integer x, char* buff) {
  unsigned long long u = static_cast<unsigned long long>(x);
  int len = 0;
  if (x < 0) {
    u = 0ull - u;
    buff[len++] = '-';
  }
  len += ndigits(u);
  udigits(u, buff + len);
  buff[len] = '\0';
  return len;
}

}  // namespace

char* luaO_integertext(lua_Integer x, char* end) {
  unsigned long long u = static_cast<unsigned long long>(x);
  if (x < 0) u = 0ull - u;
  char* start = end - ndigits(u);
  udigits(u, end);
  if (x < 0) *--start = '-';
  return start;
}

int luaO_tostringbuff(const Value* obj, char* buff) {
  int len;
  if (ttisinteger(obj)) return int2str(ivalue(obj), buff);
  lua_Number x = fltvalue(obj);
  // Integral floats below 1e14 have at most 14 digits, which "%.14g" prints
  // exactly and without exponent: the digits plus the decimal point and 0.
  if (x > -1e14 && x < 1e14 && x == static_cast<lua_Number>(static_cast<long long>(x))) {
    long long v = static_cast<long long>(x);
    if (v == 0 && std::signbit(x)) {
      buff[0] = '-';
      buff[1] = '0';
      len = 2;
    } else {
      len = int2str(v, buff);
    }
    buff[len++] = localedecpoint();
    buff[len++] = '0';
    buff[len] = '\0';
    return len;
  }
  len = std::snprintf(buff, MAXNUMBER2STR, LUA_NUMBER_FMT, x);
  // A float must not read back as an integer: "1e+20" stays, but an
  // integral text such as "100000000000000" becomes "100000000000000.0".
  if (buff[std::strspn(buff, "-0123456789")] == '\0') {
    buff[len++] = localedecpoint();
    buff[len++] = '0';
    buff[len] = '\0';
  }
  return len;
}

void luaO_tostring(lua_State* L, StkId obj) {
  char buff[MAXNUMBER2STR];
  int len = luaO_tostringbuff(obj, buff);
  setsvalue2s(L, obj, luaS_newlstr(L, buff, static_cast<size_t>(len)));
}

// ---- formatted messages ---------------------------------------------------------------

namespace {

inline void pushpiece(lua_State* L, const char* str, size_t l) {
  setsvalue2s(L, L->top, luaS_newlstr(L, str, l));
  luaD_inctop(L);
}

}  // namespace

// Every literal run and every conversion becomes one string on the stack; the
// pieces are joined once at the end, so the work stays linear in the output.
const char* luaO_pushvfstring(lua_State* L, const char* fmt, va_list argp) {
  int n = 0;  // pieces pushed so far
  for (;;) {
    const char* e = std::strchr(fmt, '%');
    if (e == nullptr) break;
    pushpiece(L, fmt, static_cast<size_t>(e - fmt));
    switch (e[1]) {
      case 's': {
        const char* s = va_arg(argp, const char*);
        if (s == nullptr) s = "(null)";
        pushpiece(L, s, std::strlen(s));
        break;
      }
      case 'c': {
        unsigned char c = static_cast<unsigned char>(va_arg(argp, int));
        if (lisprint(c)) {
          char ch = static_cast<char>(c);
          pushpiece(L, &ch, 1);
        } else {
          luaO_pushfstring(L, "<\\%d>", static_cast<int>(c));
        }
        break;
      }
      case 'd':
        setivalue(L->top, va_arg(argp, int));
        luaD_inctop(L);
        luaO_tostring(L, L->top - 1);
        break;
      case 'I':
        setivalue(L->top, static_cast<lua_Integer>(va_arg(argp, long long)));
        luaD_inctop(L);
        luaO_tostring(L, L->top - 1);
        break;
      case 'f':
        setfltvalue(L->top, static_cast<lua_Number>(va_arg(argp, double)));
        luaD_inctop(L);
        luaO_tostring(L, L->top - 1);
        break;
      case 'p': {
        char buff[4 * sizeof(void*) + 8];
        void* p = va_arg(argp, void*);
        int l = std::snprintf(buff, sizeof(buff), "%p", p);
        pushpiece(L, buff, static_cast<size_t>(l));
        break;
      }
      case 'U': {
        char buff[UTF8BUFFSZ];
        int l = luaO_utf8esc(buff, static_cast<unsigned long>(va_arg(argp, long)));
        pushpiece(L, buff + UTF8BUFFSZ - l, static_cast<size_t>(l));
        break;
      }
      case '%':
        pushpiece(L, "%", 1);
        break;
      default:
        luaG_runerror(L, "opção '%%%c' inválida para 'lua_pushfstring'", static_cast<unsigned char>(e[1]));
    }
    n += 2;
    fmt = e + 2;
  }
  luaD_checkstack(L, 1);
  pushpiece(L, fmt, std::strlen(fmt));
  if (n > 0) luaV_concat(L, n + 1);
  return svalue(L->top - 1);
}

const char* luaO_pushfstring(lua_State* L, const char* fmt, ...) {
  va_list argp;
  va_start(argp, fmt);
  const char* msg = luaO_pushvfstring(L, fmt, argp);
  va_end(argp);
  return msg;
}

// ---- chunk names ----------------------------------------------------------------------

namespace {

inline char* putbytes(char* out, const char* src, size_t l) {
  std::memcpy(out, src, l);
  return out + l;
}

constexpr char kEllipsis[] = "...";
constexpr char kPrefix[] = "[string \"";
constexpr char kSuffix[] = "\"]";
constexpr size_t lenof(const char* s) { return std::char_traits<char>::length(s); }

}  // namespace

void luaO_chunkid(char* out, const char* source, size_t bufflen) {
  size_t l = std::strlen(source);  // counts the leading '=' or '@'
  if (*source == '=') {  // literal name
    if (l <= bufflen) {
      std::memcpy(out, source + 1, l);  // the rest plus its terminator
    } else {
      out = putbytes(out, source + 1, bufflen - 1);
      *out = '\0';
    }
  } else if (*source == '@') {  // file name: keep its tail, the informative part
    if (l <= bufflen) {
      std::memcpy(out, source + 1, l);
    } else {
      out = putbytes(out, kEllipsis, lenof(kEllipsis));
      size_t keep = bufflen - lenof(kEllipsis);  // includes the terminator
      std::memcpy(out, source + 1 + l - keep, keep);
    }
  } else {  // source text: [string "first line..."]
    const char* nl = std::strchr(source, '\n');
    size_t room = bufflen - (lenof(kPrefix) + lenof(kEllipsis) + lenof(kSuffix) + 1);
    out = putbytes(out, kPrefix, lenof(kPrefix));
    if (l < room && nl == nullptr) {
      out = putbytes(out, source, l);
    } else {
      if (nl != nullptr) l = static_cast<size_t>(nl - source);
      if (l > room) l = room;
      out = putbytes(out, source, l);
      out = putbytes(out, kEllipsis, lenof(kEllipsis));
    }
    std::memcpy(out, kSuffix, lenof(kSuffix) + 1);
  }
}

void luai_assertfail(const char* what, const char* file, int line) noexcept {
  std::fprintf(stderr, "quelora: internal check failed: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}
