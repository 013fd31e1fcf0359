// formate: C-style formatting of numbers and strings into one string.
//
// Each directive is checked here (flags, two-digit width and precision, the
// conversion letter) before anything is written, and every item goes into a
// bounded area. Integers and floats are laid out here with the C library's
// rules (flags, width, precision): the digits of a float come from
// std::to_chars, which gives exactly the C library's digits several times
// faster; only %c, %s with modifiers and floats with the '#' flag go through
// snprintf. The hexadecimal float conversions (%a, %A) and the literal
// conversion (%q) are written by hand.
#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "core/object.h"
#include "lib/strlib.h"

namespace {

constexpr char kEsc = '%';
constexpr char kFlags[] = "-+ #0";
constexpr size_t kMaxFlags = sizeof(kFlags) - 1;
// Room for one formatted item: the longest is a %99.99f of the largest
// double (309 integer digits, the point and 99 decimals) with a sign.
constexpr size_t kMaxItem = 428;
// '%', five flags, width, '.', precision, conversion, '\0' (13 at most).
constexpr size_t kMaxFormat = 32;

inline bool isflag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }

inline char decimal_point() { return std::localeconv()->decimal_point[0]; }

// Clamps an snprintf result to what was actually written.
inline size_t written(int nb, size_t room) {
  if (nb < 0) return 0;
  return static_cast<size_t>(nb) < room ? static_cast<size_t>(nb) : room - 1;
}

// Hexadecimal form of a double: "0x1.8p+1" for 3.0; NaN and the infinities as
// "%.14g" writes them. Written here rather than by the C library so that every
// platform gives the same digits.
size_t hexfloat(char* buff, size_t sz, double x) {
  if (std::isnan(x) || std::isinf(x)) return written(std::snprintf(buff, sz, "%.14g", x), sz);
  if (x == 0) return written(std::snprintf(buff, sz, "%.14gx0p+0", x), sz);  // keeps the sign of -0
  static const char digits[] = "0123456789abcdef";
  int e;
  double m = std::frexp(x, &e);  // x = m * 2^e, 0.5 <= |m| < 1
  size_t n = 0;
  if (m < 0) {
    buff[n++] = '-';
    m = -m;
  }
  buff[n++] = '0';
  buff[n++] = 'x';
  // The leading digit takes one bit, so it is always 1.
  m *= 2;
  int d = static_cast<int>(m);
  buff[n++] = digits[d];
  m -= d;
  e -= 1;
  if (m > 0) {
    buff[n++] = decimal_point();
    do {  // each step is exact: a double has at most 13 hex digits after the first
      m *= 16;
      d = static_cast<int>(m);
      buff[n++] = digits[d];
      m -= d;
    } while (m > 0);
  }
  n += written(std::snprintf(buff + n, sz - n, "p%+d", e), sz - n);
  return n;
}

// Decimal digits of an integer, for the plain "%d" that needs no C library.
size_t write_integer(char* buff, lua_Integer v) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* text = luaO_integertext(v, end);
  size_t len = static_cast<size_t>(end - text);
  std::memcpy(buff, text, len);
  return len;
}

// A quoted string that reads back as the same bytes.
void addquoted(luaL_Buffer* b, const char* s, size_t len) {
  luaL_addchar(b, '"');
  const char* end = s + len;
  for (; s < end; s++) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\' || c == '\n') {
      luaL_addchar(b, '\\');
      luaL_addchar(b, static_cast<char>(c));
    } else if (iscntrl(c)) {
      char buff[10];
      // Three digits when a digit follows, so the escape cannot swallow it.
      bool digit_next = (s + 1 < end) && isdigit(static_cast<unsigned char>(s[1]));
      int nb = std::snprintf(buff, sizeof(buff), digit_next ? "\\%03d" : "\\%d", static_cast<int>(c));
      luaL_addlstring(b, buff, written(nb, sizeof(buff)));
    } else {
      luaL_addchar(b, static_cast<char>(c));
    }
  }
  luaL_addchar(b, '"');
}

// %q: a literal of the argument that reads back as the same value.
void addliteral(lua_State* L, luaL_Buffer* b, int arg) {
  switch (lua_type(L, arg)) {
    case LUA_TSTRING: {
      size_t len;
      const char* s = lua_tolstring(L, arg, &len);
      addquoted(b, s, len);
      break;
    }
    case LUA_TNUMBER: {
      char* buff = luaL_prepbuffsize(b, kMaxItem);
      size_t nb;
      if (!lua_isinteger(L, arg)) {
        nb = hexfloat(buff, kMaxItem, lua_tonumber(L, arg));
        // A locale with another decimal mark must not leak into the literal.
        if (std::memchr(buff, '.', nb) == nullptr) {
          char* point = static_cast<char*>(std::memchr(buff, decimal_point(), nb));
          if (point) *point = '.';
        }
      } else {
        lua_Integer n = lua_tointeger(L, arg);
        // The smallest integer has no positive counterpart to negate: hex.
        const char* format = (n == LUA_MININTEGER) ? "0x%llx" : "%lld";
        nb = written(std::snprintf(buff, kMaxItem, format, n), kMaxItem);
      }
      luaL_addsize(b, nb);
      break;
    }
    case LUA_TNIL:
      luaL_addstring(b, "nulo");
      break;
    case LUA_TBOOLEAN:
      luaL_addstring(b, lua_toboolean(L, arg) ? "verdadeiro" : "falso");
      break;
    default:
      luaL_argerror(L, arg, "valor não tem a forma literal");
  }
}

// Reads one directive's flags, width and precision from strfrmt (just after
// the '%') into form as a C format ("%" + modifiers + conversion); returns a
// pointer to the conversion letter.
const char* scanformat(lua_State* L, const char* strfrmt, char* form) {
  const char* p = strfrmt;
  while (isflag(*p)) p++;
  if (static_cast<size_t>(p - strfrmt) > kMaxFlags) luaL_error(L, "formato inválido (marcadores repetidos)");
  if (isdigit(static_cast<unsigned char>(*p))) p++;  // width: two digits at most
  if (isdigit(static_cast<unsigned char>(*p))) p++;
  if (*p == '.') {
    p++;
    if (isdigit(static_cast<unsigned char>(*p))) p++;  // precision: two digits at most
    if (isdigit(static_cast<unsigned char>(*p))) p++;
  }
  if (isdigit(static_cast<unsigned char>(*p))) luaL_error(L, "formato inválido (largura ou precisão longa demais)");
  *form++ = '%';
  size_t n = static_cast<size_t>(p - strfrmt) + 1;  // modifiers and conversion
  std::memcpy(form, strfrmt, n);
  form[n] = '\0';
  return p;
}

// Flags, width and precision of one directive.
struct Modifiers {
  bool minus = false;  // left-justify
  bool plus = false;   // sign on non-negative numbers
  bool space = false;  // blank on non-negative numbers
  bool zero = false;   // pad with zeros after the sign
  bool alt = false;    // '#': alternative form
  int width = 0;
  int precision = -1;  // -1: none given
};

// Reads the modifiers between '%' and the conversion (already validated).
Modifiers parsemodifiers(const char* p, const char* conv) {
  Modifiers md;
  for (; p < conv && isflag(*p); p++) {
    switch (*p) {
      case '-': md.minus = true; break;
      case '+': md.plus = true; break;
      case ' ': md.space = true; break;
      case '0': md.zero = true; break;
      default: md.alt = true; break;
    }
  }
  for (; p < conv && isdigit(static_cast<unsigned char>(*p)); p++) md.width = md.width * 10 + (*p - '0');
  if (p < conv && *p == '.') {
    md.precision = 0;
    for (p++; p < conv; p++) md.precision = md.precision * 10 + (*p - '0');
  }
  return md;
}

// Copies n bytes; the pieces of a formatted item are mostly a few bytes,
// cheaper to move here than through a call of memcpy.
inline void copybytes(char* d, const char* s, size_t n) {
  if (n <= 16) {
    for (size_t i = 0; i < n; i++) d[i] = s[i];
  } else {
    std::memcpy(d, s, n);
  }
}

inline void fillbytes(char* d, char c, size_t n) {
  if (n <= 16) {
    for (size_t i = 0; i < n; i++) d[i] = c;
  } else {
    std::memset(d, c, n);
  }
}

// Lays out sign, prefix, leading zeros and body within the width, as printf
// does: '-' pads on the right, '0' (when allowed) with zeros after the sign
// and prefix, otherwise blanks on the left.
size_t layout(char* out, const Modifiers& md, char sign, const char* prefix, size_t zeros, const char* body,
              size_t nbody, bool zero_pad) {
  size_t nprefix = std::strlen(prefix);
  size_t total = (sign ? 1 : 0) + nprefix + zeros + nbody;
  size_t width = static_cast<size_t>(md.width);
  size_t fill = width > total ? width - total : 0;
  size_t n = 0;
  if (fill > 0 && !md.minus && !zero_pad) {
    fillbytes(out, ' ', fill);
    n += fill;
  }
  if (sign) out[n++] = sign;
  copybytes(out + n, prefix, nprefix);
  n += nprefix;
  if (fill > 0 && !md.minus && zero_pad) zeros += fill;
  fillbytes(out + n, '0', zeros);
  n += zeros;
  copybytes(out + n, body, nbody);
  n += nbody;
  if (fill > 0 && md.minus) {
    fillbytes(out + n, ' ', fill);
    n += fill;
  }
  return n;
}

// %d %i %o %u %x %X of a 64-bit integer (unsigned for all but d and i).
size_t format_integer(char* out, const Modifiers& md, char conv, lua_Integer v) {
  bool is_signed = (conv == 'd' || conv == 'i');
  bool neg = is_signed && v < 0;
  lua_Unsigned mag = neg ? 0u - static_cast<lua_Unsigned>(v) : static_cast<lua_Unsigned>(v);
  unsigned base = (conv == 'o') ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
  const char* digits = (conv == 'X') ? "0123456789ABCDEF" : "0123456789abcdef";
  char tmp[24];
  size_t nd = 0;
  if (!(mag == 0 && md.precision == 0)) {  // precision 0 writes no digit for 0
    lua_Unsigned m = mag;
    do {
      tmp[sizeof(tmp) - 1 - nd++] = digits[m % base];
      m /= base;
    } while (m != 0);
  }
  const char* body = tmp + sizeof(tmp) - nd;
  size_t zeros = (md.precision > 0 && static_cast<size_t>(md.precision) > nd) ? static_cast<size_t>(md.precision) - nd : 0;
  const char* prefix = "";
  if (md.alt) {
    if (conv == 'o') {
      if (zeros == 0 && (nd == 0 || body[0] != '0')) zeros = 1;  // the octal form starts with 0
    } else if (base == 16 && mag != 0) {
      prefix = (conv == 'X') ? "0X" : "0x";
    }
  }
  char sign = 0;
  if (neg) sign = '-';
  else if (is_signed && md.plus) sign = '+';
  else if (is_signed && md.space) sign = ' ';
  return layout(out, md, sign, prefix, zeros, body, nd, md.zero && md.precision < 0);
}

// ---- short floats -------------------------------------------------------------------------
//
// Most numbers formatted in practice need few digits: %.2f of a price, %g of
// a ratio. Those are written here from one integer, the value scaled by a
// power of ten and rounded to nearest with ties to even exactly as the C
// library rounds the binary value: the product (or quotient) is formed with
// its exact error term by a fused multiply-add, so the rounding decision is
// taken on the exact value. Anything outside the exact range (large or tiny
// magnitudes, long precisions, zero) goes to std::to_chars as before.

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMaxPow10 = 22;
constexpr double kTwo52 = 4503599627370496.0;  // below this a double still has a fraction bit

// Rounds the exact a * 10^k (a > 0 finite, k of either sign) to the nearest
// integer, ties to even. False when the result could be inexact.
bool scaled_round(double a, int k, uint64_t* out) {
  if (k > kMaxPow10 || k < -kMaxPow10) return false;
  double s = kPow10[k < 0 ? -k : k];
  double q, t;
  if (k >= 0) {
    q = a * s;
    if (!(q < kTwo52)) return false;
    double err = std::fma(a, s, -q);  // a * s == q + err exactly
    double f = std::floor(q);
    t = ((q - f) - 0.5) + err;  // both steps exact but the last, which keeps the sign
    q = f;
  } else {
    q = a / s;
    if (!(q < kTwo52)) return false;
    double rem = std::fma(-q, s, a);  // a - q * s, exact for a rounded quotient
    double f = std::floor(q);
    t = std::fma((q - f) - 0.5, s, rem);  // sign of (a / s - f - 0.5) * s
    q = f;
  }
  uint64_t n = static_cast<uint64_t>(q);
  if (t > 0 || (t == 0 && (n & 1) != 0)) n++;
  *out = n;
  return true;
}

// Decimal digits of n, at least `width` of them (zeros in front), ending at end.
inline char* put_digits(char* end, uint64_t n, int width) {
  char* p = end;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
    width--;
  } while (n != 0);
  while (width-- > 0) *--p = '0';
  return p;
}

// Writes n with `decimals` digits after the point ("0.05" for 5 and 2).
size_t put_fixed(char* out, uint64_t n, int decimals) {
  char tmp[48];
  char* end = tmp + sizeof(tmp);
  char* p = put_digits(end, n, decimals + 1);
  size_t nd = static_cast<size_t>(end - p);
  size_t whole = nd - static_cast<size_t>(decimals);
  copybytes(out, p, whole);
  if (decimals == 0) return whole;
  out[whole] = '.';
  copybytes(out + whole + 1, p + whole, static_cast<size_t>(decimals));
  return nd + 1;
}

// The digits of a (> 0) rounded to precision + 1 significant ones, as the
// integer *n, and the decimal exponent of the first; false when out of range.
bool significant(double a, int precision, uint64_t* n, int* exp10) {
  if (precision > 15) return false;
  uint64_t low = static_cast<uint64_t>(kPow10[precision]);
  uint64_t high = low * 10;
  int e = static_cast<int>(std::floor(std::log10(a)));
  for (int tries = 0; tries < 3; tries++) {
    if (!scaled_round(a, precision - e, n)) return false;
    if (*n >= high) {
      e++;
    } else if (*n < low) {
      e--;
    } else {
      *exp10 = e;
      return true;
    }
  }
  return false;
}

// Mantissa digits n as %e writes them: the first one, the point, the rest.
size_t put_mantissa(char* out, uint64_t n, int precision) {
  char tmp[24];
  char* end = tmp + sizeof(tmp);
  char* p = put_digits(end, n, precision + 1);
  size_t k = 0;
  out[k++] = *p++;
  if (precision > 0) {
    out[k++] = '.';
    size_t rest = static_cast<size_t>(end - p);
    copybytes(out + k, p, rest);
    k += rest;
  }
  return k;
}

size_t put_exponent_mark(char* out, int exp10, bool upper) {
  size_t k = 0;
  out[k++] = upper ? 'E' : 'e';
  out[k++] = exp10 < 0 ? '-' : '+';
  unsigned e = static_cast<unsigned>(exp10 < 0 ? -exp10 : exp10);
  if (e >= 100) out[k++] = static_cast<char>('0' + e / 100);
  out[k++] = static_cast<char>('0' + e / 10 % 10);
  out[k++] = static_cast<char>('0' + e % 10);
  return k;
}

// Drops trailing zeros of the fraction in body[0..n) and the point when no
// fraction is left, as %g does without '#'.
size_t trim_fraction(const char* body, size_t n) {
  if (std::memchr(body, '.', n) == nullptr) return n;
  while (n > 0 && body[n - 1] == '0') n--;
  if (n > 0 && body[n - 1] == '.') n--;
  return n;
}

// Body (no sign) of %f, %e or %g of a (a > 0 finite, or zero for %f) at the
// given precision; 0 when the value is not in the short range.
size_t short_float(char* body, char conv, int precision, double a) {
  uint64_t n;
  switch (conv) {
    case 'f':
      if (!scaled_round(a, precision, &n)) return 0;
      return put_fixed(body, n, precision);
    case 'e':
    case 'E': {
      int e;
      if (a == 0 || !significant(a, precision, &n, &e)) return 0;
      size_t k = put_mantissa(body, n, precision);
      return k + put_exponent_mark(body + k, e, conv == 'E');
    }
    default: {  // g, G
      int p = precision == 0 ? 1 : precision;
      int e;
      if (a == 0 || !significant(a, p - 1, &n, &e)) return 0;
      if (e < p && e >= -4) {  // the fixed form, with p significant digits
        size_t k = put_fixed(body, n, p - 1 - e);
        return trim_fraction(body, k);
      }
      size_t k = trim_fraction(body, put_mantissa(body, n, p - 1));
      return k + put_exponent_mark(body + k, e, conv == 'G');
    }
  }
}

// %e %E %f %g %G without the '#' flag.
size_t format_float(char* out, const Modifiers& md, char conv, double v) {
  char body[kMaxItem];
  int precision = md.precision < 0 ? 6 : md.precision;
  size_t nb = 0;
  if (std::isfinite(v)) nb = short_float(body, conv, precision, std::fabs(v));
  if (nb > 0) {
    char sign = 0;
    if (std::signbit(v))
      sign = '-';
    else if (md.plus)
      sign = '+';
    else if (md.space)
      sign = ' ';
    return layout(out, md, sign, "", 0, body, nb, md.zero);
  }
  std::chars_format f = (conv == 'f') ? std::chars_format::fixed
                        : (conv == 'e' || conv == 'E') ? std::chars_format::scientific
                                                       : std::chars_format::general;
  auto res = std::to_chars(body, body + sizeof(body), v, f, precision);
  if (res.ec != std::errc()) return 0;  // cannot happen: two-digit precisions fit
  nb = static_cast<size_t>(res.ptr - body);
  if (conv == 'E' || conv == 'G')
    for (size_t i = 0; i < nb; i++) body[i] = static_cast<char>(toupper(static_cast<unsigned char>(body[i])));
  const char* digits = body;
  char sign = 0;
  if (nb > 0 && body[0] == '-') {
    sign = '-';
    digits++;
    nb--;
  } else if (md.plus) {
    sign = '+';
  } else if (md.space) {
    sign = ' ';
  }
  // Infinities and NaN are padded with blanks even under '0'.
  return layout(out, md, sign, "", 0, digits, nb, md.zero && std::isfinite(v));
}

}  // namespace

int str_formate(lua_State* L) {
  int top = lua_gettop(L);
  int arg = 1;
  size_t sfl;
  const char* strfrmt = luaL_checklstring(L, arg, &sfl);
  const char* strfrmt_end = strfrmt + sfl;
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  while (strfrmt < strfrmt_end) {
    // Copy the literal run up to the next directive in one piece.
    const char* esc = static_cast<const char*>(std::memchr(strfrmt, kEsc, static_cast<size_t>(strfrmt_end - strfrmt)));
    if (esc == nullptr) {
      luaL_addlstring(&b, strfrmt, static_cast<size_t>(strfrmt_end - strfrmt));
      break;
    }
    size_t run = static_cast<size_t>(esc - strfrmt);
    if (b.size - b.n >= run) {
      copybytes(b.b + b.n, strfrmt, run);
      b.n += run;
    } else {
      luaL_addlstring(&b, strfrmt, run);
    }
    strfrmt = esc + 1;  // may reach the final zero: that is an invalid conversion
    if (*strfrmt == kEsc) {
      luaL_addchar(&b, kEsc);
      strfrmt++;
      continue;
    }
    char form[kMaxFormat];
    char* buff = b.size - b.n >= kMaxItem ? b.b + b.n : luaL_prepbuffsize(&b, kMaxItem);
    size_t nb = 0;
    if (++arg > top) return luaL_argerror(L, arg, "sem valor");
    const char* directive = strfrmt;  // the modifiers start here
    const char* conv = scanformat(L, strfrmt, form);
    bool plain = (conv == directive);  // no flags, width or precision
    strfrmt = conv + 1;
    switch (*conv) {
      case 'c':
        nb = written(std::snprintf(buff, kMaxItem, form, static_cast<int>(luaL_checkinteger(L, arg))), kMaxItem);
        break;
      case 'd':
      case 'i': {
        lua_Integer n = luaL_checkinteger(L, arg);
        nb = plain ? write_integer(buff, n) : format_integer(buff, parsemodifiers(directive, conv), *conv, n);
        break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        lua_Integer n = luaL_checkinteger(L, arg);
        nb = format_integer(buff, parsemodifiers(directive, conv), *conv, n);
        break;
      }
      case 'a':
      case 'A': {
        lua_Number n = luaL_checknumber(L, arg);
        if (!plain) return luaL_error(L, "modificadores para o formato '%%a'/'%%A' não implementados");
        nb = hexfloat(buff, kMaxItem, n);
        if (*conv == 'A')
          for (size_t i = 0; i < nb; i++) buff[i] = static_cast<char>(toupper(static_cast<unsigned char>(buff[i])));
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G': {
        lua_Number n = luaL_checknumber(L, arg);
        Modifiers md = parsemodifiers(directive, conv);
        if (md.alt)  // rare: the C library keeps its trailing zeros and point
          nb = written(std::snprintf(buff, kMaxItem, form, static_cast<double>(n)), kMaxItem);
        else
          nb = format_float(buff, md, *conv, static_cast<double>(n));
        break;
      }
      case 'q':
        addliteral(L, &b, arg);
        break;
      case 's': {
        size_t l;
        const char* s = luaL_tolstring(L, arg, &l);
        if (plain) {
          luaL_addvalue(&b);  // the whole string, zeros included
        } else {
          luaL_argcheck(L, l == std::strlen(s), arg, "o colar contém zeros");
          if (std::strchr(form, '.') == nullptr && l >= 100) {
            luaL_addvalue(&b);  // no precision and long: padding cannot matter
          } else {
            nb = written(std::snprintf(buff, kMaxItem, form, s), kMaxItem);
            lua_pop(L, 1);
          }
        }
        break;
      }
      default:
        return luaL_error(L, "opção '%%%c' inválida para 'formate'", *conv);
    }
    luaL_addsize(&b, nb);
  }
  luaL_pushresult(&b);
  return 1;
}
