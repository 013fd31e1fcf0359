// Locale-independent number conversion of the JSON codec: floats to text with
// the C "%.*g" rules and '.' as the decimal point, and the C strtod reading of
// a number's text with '.' as the decimal point, whatever the process locale
// (a script may change the locale, JSON text never does). Owns fpconv_.
#pragma once

#include <cstddef>

// Longest text fpconv_g_fmt writes: sign, 17 digits, point, "e-308", terminator.
constexpr int kFpconvBufferSize = 32;

// Nothing to prepare: both conversions use the C locale explicitly. Kept as
// the codec's start-up hook so every opener calls the same entry.
void fpconv_init();

// Writes d as "%.<precision>g" would in the C locale (precision 1..17) into
// buf (kFpconvBufferSize bytes), zero-terminated; returns the length.
int fpconv_g_fmt(char* buf, double d, int precision);

// Reads a number from the zero-terminated text s as C strtod does in the C
// locale; *end receives where the reading stopped (s when nothing was read).
double fpconv_strtod(const char* s, const char** end);
