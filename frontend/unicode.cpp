// UTF-8 decoding, the identifier rule and grapheme cluster segmentation
// (extended grapheme clusters of UAX #29, Unicode 17.0).
#include "frontend/unicode.h"

template <size_t N>
static inline uint32_t lookup(const UnicodeRange (&table)[N], uint32_t cp) {
  return luaU_lookup(table, N, cp);
}

uint32_t luaU_lookup(const UnicodeRange* table, size_t n, uint32_t cp) {
  size_t lo = 0, hi = n;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (cp < table[mid].first)
      hi = mid;
    else if (cp > table[mid].last)
      lo = mid + 1;
    else
      return table[mid].value;
  }
  return 0;
}

int utf8decode(const unsigned char** cursor, const unsigned char* end, uint32_t* codepoint) {
  const unsigned char* p = *cursor;
  if (p >= end) return 0;
  uint32_t b = *p;
  if (b < 0x80) {
    *codepoint = b;
    *cursor = p + 1;
    return 1;
  }
  int extra;
  uint32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    extra = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    extra = 2;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    extra = 3;
    cp = b & 0x07;
  } else {
    return 0;  // continuation byte, C0/C1 (always overlong) or F5-FF
  }
  if (end - p <= extra) return 0;  // cut short by the end of the text
  for (int i = 1; i <= extra; i++) {
    uint32_t c = p[i];
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  *codepoint = cp;
  *cursor = p + extra + 1;
  return 1;
}

size_t luaU_identifier(const char* s, size_t len) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  const unsigned char* const begin = p;
  const unsigned char* const end = p + len;
  size_t n = 0;
  while (p < end) {
    uint32_t cp;
    if (!utf8decode(&p, end, &cp)) return n;
    uint32_t kind;  // 1 start, 2 continue only, 0 neither
    if (cp < 0x80) {
      if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_')
        kind = 1;
      else if (cp >= '0' && cp <= '9')
        kind = 2;
      else
        kind = 0;
    } else {
      kind = lookup(luaU_identifier_ranges, cp);
    }
    if (kind == 0) return n;
    if (kind == 2 && n == 0) return 0;  // an identifier cannot begin with a mark or number
    n = static_cast<size_t>(p - begin);
  }
  return n;
}

static inline uint32_t gcbof(uint32_t cp) {
  if (cp >= 0xAC00 && cp <= 0xD7A3)  // Hangul syllables: LV when no trailing consonant
    return (cp - 0xAC00) % 28 == 0 ? GCB_LV : GCB_LVT;
  return lookup(luaU_gcb_ranges, cp);
}

static inline bool iscontrolish(uint32_t g) { return g == GCB_CR || g == GCB_LF || g == GCB_CONTROL; }

int luaU_graphemes(const char* s, size_t len, uint64_t* count, uint64_t* errpos) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  const unsigned char* const begin = p;
  const unsigned char* const end = p + len;
  uint64_t clusters = 0;
  uint32_t prev = GCB_OTHER;
  bool first = true;
  bool riodd = false;     // an odd number of regional indicators ends here
  bool pictrun = false;   // Extended_Pictographic followed only by Extend so far
  bool pictjoin = false;  // ... and then a ZWJ: a pictograph joins (GB11)
  int conjunct = 0;       // 1 after a consonant, 2 after consonant + linker (GB9c)
  while (p < end) {
    const unsigned char* start = p;
    uint32_t cp;
    if (!utf8decode(&p, end, &cp)) {
      if (errpos) *errpos = static_cast<uint64_t>(start - begin) + 1;
      return 0;
    }
    uint32_t g = gcbof(cp);
    bool ep = cp >= luaU_ep_ranges[0].first && lookup(luaU_ep_ranges, cp) != 0;
    uint32_t incb = cp >= luaU_incb_ranges[0].first ? lookup(luaU_incb_ranges, cp) : INCB_NONE;
    bool boundary;
    if (first) {
      boundary = true;
      first = false;
    } else if (prev == GCB_CR && g == GCB_LF) {
      boundary = false;  // GB3
    } else if (iscontrolish(prev) || iscontrolish(g)) {
      boundary = true;  // GB4, GB5
    } else if ((prev == GCB_L && (g == GCB_L || g == GCB_V || g == GCB_LV || g == GCB_LVT)) ||
               ((prev == GCB_LV || prev == GCB_V) && (g == GCB_V || g == GCB_T)) ||
               ((prev == GCB_LVT || prev == GCB_T) && g == GCB_T)) {
      boundary = false;  // GB6-GB8
    } else if (g == GCB_EXTEND || g == GCB_ZWJ || g == GCB_SPACINGMARK || prev == GCB_PREPEND) {
      boundary = false;  // GB9, GB9a, GB9b
    } else if (incb == INCB_CONSONANT && conjunct == 2) {
      boundary = false;  // GB9c
    } else if (ep && pictjoin) {
      boundary = false;  // GB11
    } else if (prev == GCB_RI && g == GCB_RI && riodd) {
      boundary = false;  // GB12, GB13
    } else {
      boundary = true;  // GB999
    }
    if (boundary) clusters++;

    riodd = g == GCB_RI ? (prev == GCB_RI ? !riodd : true) : false;
    pictjoin = g == GCB_ZWJ && pictrun;
    pictrun = ep || (g == GCB_EXTEND && pictrun);
    if (incb == INCB_CONSONANT)
      conjunct = 1;
    else if (incb == INCB_LINKER)
      conjunct = conjunct != 0 ? 2 : 0;
    else if (incb != INCB_EXTEND)
      conjunct = 0;
    prev = g;
  }
  if (count) *count = clusters;
  return 1;
}
