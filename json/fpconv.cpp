// Locale-independent number conversion (see json/fpconv.h).
#include "json/fpconv.h"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace {

// The C locale as an object of its own, made once: strtod_l reads with it
// whatever setlocale has done to the process.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

void fpconv_init() { (void)c_locale(); }

int fpconv_g_fmt(char* buf, double d, int precision) {
  // to_chars with a precision is specified as printf's conversion in the C
  // locale, and it is exact: the same digits as "%.17g", without the locale.
  auto res = std::to_chars(buf, buf + kFpconvBufferSize - 1, d, std::chars_format::general, precision);
  *res.ptr = '\0';
  return static_cast<int>(res.ptr - buf);
}

double fpconv_strtod(const char* s, const char** end) {
  char* e;
  locale_t loc = c_locale();
  double d = loc != static_cast<locale_t>(nullptr) ? strtod_l(s, &e, loc) : std::strtod(s, &e);
  *end = e;
  return d;
}
