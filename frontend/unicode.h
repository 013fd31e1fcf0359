// Unicode text primitives: strict UTF-8 decoding, the identifier rule and the
// extended grapheme cluster counter (the language's notion of string length).
// Pure functions over constant tables: no allocation, no interpreter state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/luaconf.h"

// One range of a property table: code points first..last have `value`.
// Tables are sorted, ranges never overlap; a code point in no range has value 0.
struct UnicodeRange {
  uint32_t first;
  uint32_t last;
  uint32_t value;
};

// Generated from the Unicode Character Database 17.0 (frontend/unicode_tables.cpp,
// by scripts/gen_unicode.mjs).
extern const UnicodeRange luaU_identifier_ranges[1137];  // 1 start/continue, 2 continue only
extern const UnicodeRange luaU_gcb_ranges[588];          // Grapheme_Cluster_Break codes below
extern const UnicodeRange luaU_ep_ranges[156];           // 1: Extended_Pictographic
extern const UnicodeRange luaU_incb_ranges[473];         // Indic_Conjunct_Break codes below

// Grapheme_Cluster_Break codes.
enum : uint32_t {
  GCB_OTHER = 0, GCB_CR, GCB_LF, GCB_CONTROL, GCB_EXTEND, GCB_ZWJ, GCB_RI, GCB_PREPEND,
  GCB_SPACINGMARK, GCB_L, GCB_V, GCB_T, GCB_LV, GCB_LVT
};
// Indic_Conjunct_Break codes.
enum : uint32_t { INCB_NONE = 0, INCB_CONSONANT, INCB_EXTEND, INCB_LINKER };

// Value of `cp` in a range table (binary search); 0 when in no range.
uint32_t luaU_lookup(const UnicodeRange* table, size_t n, uint32_t cp);

// Decodes one code point of strict UTF-8 (RFC 3629) at *cursor. On success
// stores it, advances *cursor past it and returns 1; returns 0 and changes
// nothing at the end or on an invalid, overlong, surrogate or truncated sequence.
int utf8decode(const unsigned char** cursor, const unsigned char* end, uint32_t* codepoint);

// Number of leading bytes of s[0..len) that form a Unicode identifier (a letter
// or '_' followed by letters, marks, numbers or '_'); 0 when s does not begin
// with an identifier-start character.
size_t luaU_identifier(const char* s, size_t len);

// Counts the extended grapheme clusters of s[0..len). Returns 1 and stores the
// count through `count` (when not null) when the text is valid UTF-8; otherwise
// returns 0 and stores the 1-based position of the first undecodable sequence
// through `errpos` (when not null).
int luaU_graphemes(const char* s, size_t len, uint64_t* count, uint64_t* errpos);
