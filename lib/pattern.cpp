// Pattern matching for the string library: procure, separe, capture, troque.
//
// A backtracking matcher over byte strings. Two things set it apart from a
// plain byte matcher:
//  - the class letters are M a c d e h l m p v z, and `%n` before one of them
//    is its complement;
//  - the letter classes look at UTF-8: a byte of value 0x80 or more belongs to
//    the character that holds it, so `%l+` takes a whole word such as "ação"
//    while `.` still takes a single byte.
// Recursion is bounded by a depth counter, so no pattern can exhaust the C
// stack, and captures are bounded by a fixed array.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "lib/strlib.h"

namespace {

constexpr int kMaxCaptures = 32;
// Nested matcher steps allowed per attempt: each costs one small C frame, so
// this bounds the stack a hostile pattern can take.
constexpr int kMaxMatchDepth = 200;
constexpr char kEsc = '%';
// Plain search is used when the pattern holds none of these.
constexpr char kSpecials[] = "^$*+?.([%-";

constexpr ptrdiff_t kCapUnfinished = -1;
constexpr ptrdiff_t kCapPosition = -2;

enum class LetterCase { none, upper, lower, caseless };

struct Capture {
  const char* init;
  ptrdiff_t len;  // kCapUnfinished while open, kCapPosition for ()
};

struct MatchState {
  const char* src_init;  // start of the subject
  const char* src_end;   // end of the subject (the byte there reads as 0)
  const char* p_end;     // end of the pattern
  lua_State* L;
  int matchdepth;  // nested steps still allowed
  int level;       // captures so far
  // Last continuation run resolved for a UTF-8 class test: every byte in
  // (run_lead, run_last] is a continuation byte whose character starts at
  // run_lead. Keeps long runs of continuation bytes from costing a walk back
  // per byte.
  const char* run_lead;
  const char* run_last;
  LetterCase run_case;
  Capture capture[kMaxCaptures];
};

// ---- character classes ---------------------------------------------------------------

inline bool is_class_letter(int c) {
  switch (c) {
    case 'M': case 'a': case 'c': case 'd': case 'e': case 'h':
    case 'l': case 'm': case 'p': case 'v': case 'z':
      return true;
    default:
      return false;
  }
}

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Letter case of a code point, with the few Latin and Greek/Cyrillic blocks
// the letter classes know about.
LetterCase utf8_letter_case(uint32_t cp) {
  if (cp < 128) {
    int c = static_cast<int>(cp);
    if (islower(c)) return LetterCase::lower;
    if (isupper(c)) return LetterCase::upper;
    if (isalpha(c)) return LetterCase::caseless;
    return LetterCase::none;
  }
  if (cp < 192) return LetterCase::none;
  if (cp < 256) {
    if (cp == 215 || cp == 247) return LetterCase::none;  // × and ÷
    return cp <= 222 ? LetterCase::upper : LetterCase::lower;
  }
  if (cp < 384) {  // Latin Extended-A: mostly alternating pairs
    if (cp == 312 || cp == 329 || cp == 383) return LetterCase::lower;
    if (cp == 376) return LetterCase::upper;
    bool odd = (cp & 1) != 0;
    if ((cp >= 313 && cp <= 328) || (cp >= 377 && cp <= 382))
      return odd ? LetterCase::upper : LetterCase::lower;
    return odd ? LetterCase::lower : LetterCase::upper;  // 256..311, 330..375
  }
  if ((cp >= 384 && cp <= 591) || (cp >= 880 && cp <= 1279)) return LetterCase::caseless;
  return LetterCase::none;
}

// Decodes one sequence at q, leniently (overlong forms and surrogates pass);
// anything that is not a lead byte with its continuation bytes is no letter.
LetterCase case_at_lead(const char* q, const char* end) {
  unsigned char b = static_cast<unsigned char>(*q);
  int extra;
  uint32_t cp;
  if (b >= 0xC0 && b <= 0xDF) {
    extra = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    extra = 2;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF7) {
    extra = 3;
    cp = b & 0x07;
  } else {
    return LetterCase::none;
  }
  if (end - q <= extra) return LetterCase::none;
  for (int i = 1; i <= extra; i++) {
    unsigned char c = static_cast<unsigned char>(q[i]);
    if (!is_continuation(c)) return LetterCase::none;
    cp = (cp << 6) | (c & 0x3F);
  }
  return utf8_letter_case(cp);
}

// Letter case of the character holding the byte at s (a byte >= 0x80): step
// back over continuation bytes to the lead, then decode from there.
LetterCase case_of_byte_at(MatchState* ms, const char* s) {
  if (!is_continuation(static_cast<unsigned char>(*s))) return case_at_lead(s, ms->src_end);
  if (ms->run_last != nullptr && s > ms->run_lead && s <= ms->run_last) return ms->run_case;
  const char* q = s;
  bool joined = false;
  while (q > ms->src_init && is_continuation(static_cast<unsigned char>(*q))) {
    q--;
    if (q == ms->run_last) {  // the rest of the way back is known
      q = ms->run_lead;
      joined = true;
      break;
    }
  }
  if (!joined) {
    ms->run_lead = q;
    ms->run_case = case_at_lead(q, ms->src_end);
  }
  ms->run_last = s;
  return ms->run_case;
}

#if defined(__GLIBC__)
inline const unsigned short* ctype_table() { return *__ctype_b_loc(); }
#else
// C libraries that keep their class table private (the WebAssembly build's):
// the same bits, computed from <cctype> for the current locale.
enum : unsigned short {
  _ISupper = 1 << 0, _ISlower = 1 << 1, _ISalpha = 1 << 2, _ISalnum = 1 << 3, _ISxdigit = 1 << 4,
  _ISspace = 1 << 5, _ISpunct = 1 << 6, _IScntrl = 1 << 7, _ISgraph = 1 << 8
};
const unsigned short* ctype_table() {
  static unsigned short table[256];
  for (int c = 0; c < 256; c++) {
    table[c] = static_cast<unsigned short>(
        (isupper(c) ? _ISupper : 0) | (islower(c) ? _ISlower : 0) | (isalpha(c) ? _ISalpha : 0) |
        (isalnum(c) ? _ISalnum : 0) | (isxdigit(c) ? _ISxdigit : 0) | (isspace(c) ? _ISspace : 0) |
        (ispunct(c) ? _ISpunct : 0) | (iscntrl(c) ? _IScntrl : 0) | (isgraph(c) ? _ISgraph : 0));
  }
  return table;
}
#endif

// Class test on the byte c alone (the classification of the C library; the
// digit class is fixed to 0-9). The C library's class table of the current
// locale is read directly, as its own ctype macros do, instead of calling
// one function per byte.
bool class_of_byte(int c, int letter) {
  const unsigned short* table = ctype_table();
  switch (letter) {
    case 'M': return (table[c] & _ISupper) != 0;
    case 'a': return (table[c] & _ISalnum) != 0;
    case 'c': return (table[c] & _IScntrl) != 0;
    case 'd': return c >= '0' && c <= '9';
    case 'e': return (table[c] & _ISspace) != 0;
    case 'h': return (table[c] & _ISxdigit) != 0;
    case 'l': return (table[c] & _ISalpha) != 0;
    case 'm': return (table[c] & _ISlower) != 0;
    case 'p': return (table[c] & _ISpunct) != 0;
    case 'v': return (table[c] & _ISgraph) != 0;
    case 'z': return c == 0;
    default: return letter == c;  // not a class: the letter itself
  }
}

// Class test at a subject position: ASCII bytes by the C library, bytes of
// 0x80 and above by the character that holds them.
bool class_at(MatchState* ms, const char* s, int letter) {
  int c = static_cast<unsigned char>(*s);
  if (c < 0x80) return class_of_byte(c, letter);
  switch (letter) {
    case 'M': return case_of_byte_at(ms, s) == LetterCase::upper;
    case 'm': return case_of_byte_at(ms, s) == LetterCase::lower;
    case 'a':
    case 'l': return case_of_byte_at(ms, s) != LetterCase::none;
    case 'p': return (ctype_table()[c] & _ISpunct) != 0;
    case 'v': return true;
    case 'c': case 'd': case 'e': case 'h': case 'z': return false;
    default: return letter == c;
  }
}

// The class table bit of a class letter, 0 for the letters decided otherwise
// ('d', 'z') and for anything that is not a class letter.
inline unsigned short class_mask(int letter) {
  switch (letter) {
    case 'M': return _ISupper;
    case 'a': return _ISalnum;
    case 'c': return _IScntrl;
    case 'e': return _ISspace;
    case 'h': return _ISxdigit;
    case 'l': return _ISalpha;
    case 'm': return _ISlower;
    case 'p': return _ISpunct;
    case 'v': return _ISgraph;
    default: return 0;
  }
}

// First position from s (up to the end) where the class test of `letter`
// (whose mask is not 0) is not `want`: the loop of a run of one class, with
// ASCII bytes tested on the table and the others by their character.
const char* class_run(MatchState* ms, const char* s, int letter, unsigned short mask, bool want) {
  const unsigned short* table = ctype_table();
  for (; s < ms->src_end; s++) {
    int c = static_cast<unsigned char>(*s);
    bool in = c < 0x80 ? (table[c] & mask) != 0 : class_at(ms, s, letter);
    if (in != want) break;
  }
  return s;
}

// Length of the escape body after a '%' at p: 2 for a complement `%n` followed
// by a class letter, otherwise 1.
inline int escape_length(const char* p, const char* limit) {
  return (p[0] == 'n' && p + 1 < limit && is_class_letter(static_cast<unsigned char>(p[1]))) ? 2 : 1;
}

// One escape at p (just after '%'), tested at s, or on the lone byte c when s
// is null.
inline bool escape_matches(MatchState* ms, const char* s, int c, const char* p, int len) {
  if (len == 2) {
    int letter = static_cast<unsigned char>(p[1]);
    return !(s ? class_at(ms, s, letter) : class_of_byte(c, letter));
  }
  int letter = static_cast<unsigned char>(p[0]);
  return s ? class_at(ms, s, letter) : class_of_byte(c, letter);
}

// Set [..] from p ('[') to ec (its ']'), tested at s, or on the lone byte c
// when s is null (the byte before a frontier).
bool match_set(MatchState* ms, const char* s, int c, const char* p, const char* ec) {
  bool found = true;
  p++;
  if (*p == '^') {
    found = false;
    p++;
  }
  for (; p < ec; p++) {
    if (*p == kEsc) {
      p++;
      int len = escape_length(p, ec);
      if (escape_matches(ms, s, c, p, len)) return found;
      p += len - 1;
    } else if (p[1] == '-' && p + 2 < ec) {
      if (static_cast<unsigned char>(p[0]) <= c && c <= static_cast<unsigned char>(p[2])) return found;
      p += 2;
    } else if (static_cast<unsigned char>(*p) == c) {
      return found;
    }
  }
  return !found;
}

// End of the single-character item that starts at p.
const char* class_end(MatchState* ms, const char* p) {
  switch (*p++) {
    case kEsc:
      if (p >= ms->p_end) luaL_error(ms->L, "padrão mal formado (finaliza com '%%')");
      return p + escape_length(p, ms->p_end);
    case '[':
      if (*p == '^') p++;
      do {  // the first byte may be ']' and is then a member
        if (p >= ms->p_end) luaL_error(ms->L, "padrão mal formado (faltando ']')");
        if (*(p++) == kEsc && p < ms->p_end) p++;  // skip what is escaped ('%]', the 'n' of '%n')
      } while (*p != ']');
      return p + 1;
    default:
      return p;
  }
}

inline bool single_match(MatchState* ms, const char* s, const char* p, const char* ep) {
  if (s >= ms->src_end) return false;
  int c = static_cast<unsigned char>(*s);
  switch (*p) {
    case '.': return true;
    case kEsc: return escape_matches(ms, s, c, p + 1, static_cast<int>(ep - p - 1));
    case '[': return match_set(ms, s, c, p, ep - 1);
    default: return static_cast<unsigned char>(*p) == c;
  }
}

const char* do_match(MatchState* ms, const char* s, const char* p);

const char* match_balance(MatchState* ms, const char* s, const char* p) {
  if (p >= ms->p_end - 1) luaL_error(ms->L, "padrão mal formado (faltando argumentos para '%%b')");
  if (s >= ms->src_end || *s != *p) return nullptr;
  char open = p[0], close = p[1];
  int depth = 1;
  while (++s < ms->src_end) {
    if (*s == close) {
      if (--depth == 0) return s + 1;
    } else if (*s == open) {
      depth++;
    }
  }
  return nullptr;
}

const char* max_expand(MatchState* ms, const char* s, const char* p, const char* ep) {
  ptrdiff_t i = 0;
  unsigned short mask = (*p == kEsc && ep - p == 2) ? class_mask(static_cast<unsigned char>(p[1])) : 0;
  if (mask != 0)
    i = class_run(ms, s, static_cast<unsigned char>(p[1]), mask, true) - s;
  else
    while (single_match(ms, s + i, p, ep)) i++;
  // Try the longest run first, then give back one byte at a time.
  for (; i >= 0; i--) {
    const char* res = do_match(ms, s + i, ep + 1);
    if (res) return res;
  }
  return nullptr;
}

const char* min_expand(MatchState* ms, const char* s, const char* p, const char* ep) {
  for (;;) {
    const char* res = do_match(ms, s, ep + 1);
    if (res) return res;
    if (!single_match(ms, s, p, ep)) return nullptr;
    s++;
  }
}

const char* start_capture(MatchState* ms, const char* s, const char* p, ptrdiff_t what) {
  if (ms->level >= kMaxCaptures) luaL_error(ms->L, "muitas capturas");
  ms->capture[ms->level].init = s;
  ms->capture[ms->level].len = what;
  ms->level++;
  const char* res = do_match(ms, s, p);
  if (res == nullptr) ms->level--;  // undo the capture
  return res;
}

int capture_to_close(MatchState* ms) {
  for (int level = ms->level - 1; level >= 0; level--)
    if (ms->capture[level].len == kCapUnfinished) return level;
  return luaL_error(ms->L, "captura de padrão inválido");
}

const char* end_capture(MatchState* ms, const char* s, const char* p) {
  int l = capture_to_close(ms);
  ms->capture[l].len = s - ms->capture[l].init;
  const char* res = do_match(ms, s, p);
  if (res == nullptr) ms->capture[l].len = kCapUnfinished;
  return res;
}

// Index of the capture a back-reference digit names; it must exist and be closed.
int check_capture(MatchState* ms, int digit) {
  int l = digit - '1';
  if (l < 0 || l >= ms->level || ms->capture[l].len == kCapUnfinished)
    return luaL_error(ms->L, "índice de captura inválido %%%d", l + 1);
  return l;
}

const char* match_capture(MatchState* ms, const char* s, int digit) {
  int l = check_capture(ms, digit);
  size_t len = static_cast<size_t>(ms->capture[l].len);
  if (static_cast<size_t>(ms->src_end - s) >= len && std::memcmp(ms->capture[l].init, s, len) == 0)
    return s + len;
  return nullptr;
}

// Matches the pattern from p against the subject from s; returns the end of
// the match or null. Steps that need no backtracking loop instead of recursing.
const char* do_match(MatchState* ms, const char* s, const char* p) {
  if (ms->matchdepth-- == 0) luaL_error(ms->L, "padrão muito complexo");
  while (p != ms->p_end) {
    switch (*p) {
      case '(':
        if (p + 1 < ms->p_end && p[1] == ')')
          s = start_capture(ms, s, p + 2, kCapPosition);
        else
          s = start_capture(ms, s, p + 1, kCapUnfinished);
        goto done;
      case ')':
        s = end_capture(ms, s, p + 1);
        goto done;
      case '$':
        if (p + 1 == ms->p_end) {  // anchor only at the end of the pattern
          s = (s == ms->src_end) ? s : nullptr;
          goto done;
        }
        break;
      case kEsc:
        if (p + 1 < ms->p_end) {
          switch (p[1]) {
            case 'b':
              s = match_balance(ms, s, p + 2);
              if (s != nullptr) {
                p += 4;
                continue;
              }
              goto done;
            case 'f': {
              p += 2;
              if (p >= ms->p_end || *p != '[') luaL_error(ms->L, "faltando '[' depois de '%%f' no padrão");
              const char* ep = class_end(ms, p);
              int previous = (s == ms->src_init) ? 0 : static_cast<unsigned char>(s[-1]);
              // The byte before is tested alone; the current one (the final 0
              // at the subject end) at its position.
              if (!match_set(ms, nullptr, previous, p, ep - 1) &&
                  match_set(ms, s, static_cast<unsigned char>(*s), p, ep - 1)) {
                p = ep;
                continue;
              }
              s = nullptr;
              goto done;
            }
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
              s = match_capture(ms, s, static_cast<unsigned char>(p[1]));
              if (s != nullptr) {
                p += 2;
                continue;
              }
              goto done;
            default:
              break;
          }
        }
        break;
      default:
        break;
    }
    // A single-character item, possibly with a quantifier.
    const char* ep = class_end(ms, p);
    if (!single_match(ms, s, p, ep)) {
      if (*ep == '*' || *ep == '?' || *ep == '-') {  // may match zero times
        p = ep + 1;
        continue;
      }
      s = nullptr;
      goto done;
    }
    switch (*ep) {
      case '?': {
        const char* res = do_match(ms, s + 1, ep + 1);
        if (res != nullptr) {
          s = res;
          goto done;
        }
        p = ep + 1;
        continue;
      }
      case '+':
        s = max_expand(ms, s + 1, p, ep);
        goto done;
      case '*':
        s = max_expand(ms, s, p, ep);
        goto done;
      case '-':
        s = min_expand(ms, s, p, ep);
        goto done;
      default:
        s++;
        p = ep;
        continue;
    }
  }
done:
  ms->matchdepth++;
  return s;
}

// ---- captures to values -------------------------------------------------------------

// Pushes capture i; with no captures at all, capture 0 is the whole match s..e.
void push_onecapture(MatchState* ms, int i, const char* s, const char* e) {
  if (i >= ms->level) {
    if (i != 0) luaL_error(ms->L, "índice de captura inválido %%%d", i + 1);
    lua_pushlstring(ms->L, s, static_cast<size_t>(e - s));
    return;
  }
  ptrdiff_t l = ms->capture[i].len;
  if (l == kCapUnfinished) luaL_error(ms->L, "captura não finalizada");
  if (l == kCapPosition)
    lua_pushinteger(ms->L, (ms->capture[i].init - ms->src_init) + 1);
  else
    lua_pushlstring(ms->L, ms->capture[i].init, static_cast<size_t>(l));
}

// Pushes every capture (or the whole match when s is given and there are
// none); returns how many.
int push_captures(MatchState* ms, const char* s, const char* e) {
  int nlevels = (ms->level == 0 && s) ? 1 : ms->level;
  luaL_checkstack(ms->L, nlevels, "capturas demais");
  for (int i = 0; i < nlevels; i++) push_onecapture(ms, i, s, e);
  return nlevels;
}

void prepstate(MatchState* ms, lua_State* L, const char* s, size_t ls, const char* p, size_t lp) {
  ms->L = L;
  ms->matchdepth = kMaxMatchDepth;
  ms->src_init = s;
  ms->src_end = s + ls;
  ms->p_end = p + lp;
  ms->level = 0;
  ms->run_lead = nullptr;
  ms->run_last = nullptr;
  ms->run_case = LetterCase::none;
}

inline void reprepstate(MatchState* ms) {
  ms->level = 0;
  ms->matchdepth = kMaxMatchDepth;
}

// True when the pattern has no magic characters (zeros inside it included).
bool nospecials(const char* p, size_t l) {
  for (size_t i = 0; i < l; i++)
    if (std::memchr(kSpecials, p[i], sizeof(kSpecials) - 1) != nullptr) return false;
  return true;
}

const char* find_plain(const char* s, size_t ls, const char* p, size_t lp) {
  if (lp == 0) return s;
  if (lp > ls) return nullptr;
  return static_cast<const char*>(memmem(s, ls, p, lp));
}

// The byte every match must start with, when the pattern opens with a plain
// literal that cannot be skipped (no '*', '?' or '-' after it); -1 otherwise.
// Searches then jump between occurrences of that byte instead of trying the
// matcher at every position.
int first_literal(const char* p, const char* p_end) {
  if (p == p_end || std::strchr("^$*+?.([%-)", *p) != nullptr || *p == '\0') return -1;
  if (p + 1 < p_end && (p[1] == '*' || p[1] == '?' || p[1] == '-')) return -1;
  return static_cast<unsigned char>(*p);
}

// The first item every match must consume at its start, for searches: the
// pattern's first single-character item after any opening captures, when no
// quantifier lets it match nothing. Positions where it does not match are
// skipped without entering the matcher, which would fail there at once. Only
// taken after a first attempt of the matcher has gone through that item, so
// a malformed item has raised its error where it always did.
struct FirstItem {
  const char* p = nullptr;  // null: no such item
  const char* ep = nullptr;
  unsigned short mask = 0;  // class_mask when the item is a plain class escape
};

FirstItem first_item(MatchState* ms, const char* p) {
  FirstItem item;
  while (p < ms->p_end && *p == '(') p += (p + 1 < ms->p_end && p[1] == ')') ? 2 : 1;
  if (p >= ms->p_end || *p == ')' || *p == '(') return item;
  if (*p == '$' && p + 1 == ms->p_end) return item;
  if (*p == kEsc) {
    if (p + 1 >= ms->p_end) return item;
    unsigned char c = static_cast<unsigned char>(p[1]);
    if (c == 'b' || c == 'f' || (c >= '0' && c <= '9')) return item;
  }
  const char* ep = class_end(ms, p);
  if (ep < ms->p_end && (*ep == '*' || *ep == '?' || *ep == '-')) return item;
  item.p = p;
  item.ep = ep;
  if (*p == kEsc && ep - p == 2) item.mask = class_mask(static_cast<unsigned char>(p[1]));
  return item;
}

// First position from s (inclusive) where the item matches, or the end.
inline const char* next_item(MatchState* ms, const char* s, const FirstItem& item) {
  if (item.mask != 0) return class_run(ms, s, static_cast<unsigned char>(item.p[1]), item.mask, false);
  while (s < ms->src_end && !single_match(ms, s, item.p, item.ep)) s++;
  return s;
}

// Next position from s (inclusive) where the literal occurs, or the end.
inline const char* next_candidate(const char* s, const char* end, int lit) {
  if (s >= end) return end;
  const void* at = std::memchr(s, lit, static_cast<size_t>(end - s));
  return at ? static_cast<const char*>(at) : end;
}

int find_aux(lua_State* L, bool find) {
  size_t ls, lp;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  lua_Integer init = str_posrelat(luaL_optinteger(L, 3, 1), ls);
  if (init < 1) init = 1;
  if (init > static_cast<lua_Integer>(ls) + 1) {  // starts after the end: no match
    lua_pushnil(L);
    return 1;
  }
  if (find && (lua_toboolean(L, 4) || nospecials(p, lp))) {
    const char* s2 = find_plain(s + init - 1, ls - static_cast<size_t>(init) + 1, p, lp);
    if (s2) {
      lua_pushinteger(L, (s2 - s) + 1);
      lua_pushinteger(L, static_cast<lua_Integer>((s2 - s) + lp));
      return 2;
    }
  } else {
    MatchState ms;
    const char* s1 = s + init - 1;
    bool anchor = (*p == '^');
    if (anchor) {
      p++;
      lp--;
    }
    prepstate(&ms, L, s, ls, p, lp);
    int lit = anchor ? -1 : first_literal(p, p + lp);
    bool first = true;
    FirstItem item;
    do {
      if (lit >= 0) {
        s1 = next_candidate(s1, ms.src_end, lit);
        if (s1 == ms.src_end) break;  // a match needs at least that byte
      } else if (item.p != nullptr) {
        s1 = next_item(&ms, s1, item);
      }
      reprepstate(&ms);
      const char* e = do_match(&ms, s1, p);
      if (first && !anchor && lit < 0) item = first_item(&ms, p);
      first = false;
      if (e != nullptr) {
        if (find) {
          lua_pushinteger(L, (s1 - s) + 1);
          lua_pushinteger(L, e - s);
          return push_captures(&ms, nullptr, nullptr) + 2;
        }
        return push_captures(&ms, s1, e);
      }
    } while (s1++ < ms.src_end && !anchor);
  }
  lua_pushnil(L);
  return 1;
}

// ---- capture (the iterator) ----------------------------------------------------------

struct GMatchState {
  const char* src;        // where the next search starts
  const char* p;          // the pattern
  int lit;                // first_literal of the pattern
  bool itemknown;         // item has been worked out (after a first attempt)
  FirstItem item;         // first_item of the pattern, when lit is -1
  const char* lastmatch;  // end of the last match, so an empty match there is skipped
  MatchState ms;
};

int gmatch_aux(lua_State* L) {
  auto* gm = static_cast<GMatchState*>(lua_touserdata(L, lua_upvalueindex(3)));
  gm->ms.L = L;  // the iterator may be called from another coroutine than its maker
  for (const char* src = gm->src; src <= gm->ms.src_end; src++) {
    if (gm->lit >= 0) {
      src = next_candidate(src, gm->ms.src_end, gm->lit);
      if (src == gm->ms.src_end) break;
    } else if (gm->item.p != nullptr) {
      src = next_item(&gm->ms, src, gm->item);
    }
    reprepstate(&gm->ms);
    const char* e = do_match(&gm->ms, src, gm->p);
    if (!gm->itemknown) {
      gm->itemknown = true;
      if (gm->lit < 0) gm->item = first_item(&gm->ms, gm->p);
    }
    if (e != nullptr && e != gm->lastmatch) {
      gm->src = gm->lastmatch = e;
      return push_captures(&gm->ms, src, e);
    }
  }
  gm->src = gm->ms.src_end + 1;  // exhausted: later calls end at once
  return 0;
}

// ---- troque --------------------------------------------------------------------------

// Appends capture i (as push_onecapture would push it) straight from the
// subject; a position capture is written as its decimal digits.
void add_onecapture(MatchState* ms, luaL_Buffer* b, int i, const char* s, const char* e) {
  if (i >= ms->level) {
    if (i != 0) luaL_error(ms->L, "índice de captura inválido %%%d", i + 1);
    luaL_addlstring(b, s, static_cast<size_t>(e - s));
    return;
  }
  ptrdiff_t l = ms->capture[i].len;
  if (l == kCapUnfinished) luaL_error(ms->L, "captura não finalizada");
  if (l == kCapPosition) {
    char digits[24];
    int n = std::snprintf(digits, sizeof(digits), "%lld",
                          static_cast<long long>((ms->capture[i].init - ms->src_init) + 1));
    luaL_addlstring(b, digits, static_cast<size_t>(n));
  } else {
    luaL_addlstring(b, ms->capture[i].init, static_cast<size_t>(l));
  }
}

// Appends the replacement string, expanding %0-%9 and %%.
void add_s(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
  lua_State* L = ms->L;
  size_t l;
  const char* news = lua_tolstring(L, 3, &l);
  const char* end = news + l;
  while (news < end) {
    const char* esc = static_cast<const char*>(std::memchr(news, kEsc, static_cast<size_t>(end - news)));
    if (esc == nullptr) {
      luaL_addlstring(b, news, static_cast<size_t>(end - news));
      break;
    }
    luaL_addlstring(b, news, static_cast<size_t>(esc - news));
    news = esc + 1;  // the byte after '%' (the final zero when '%' ends the text)
    unsigned char c = static_cast<unsigned char>(*news);
    if (c == kEsc) {
      luaL_addchar(b, kEsc);
    } else if (c < '0' || c > '9') {
      luaL_error(L, "uso inválido de '%c' no colar de substituição", kEsc);
    } else if (c == '0') {
      luaL_addlstring(b, s, static_cast<size_t>(e - s));
    } else {
      add_onecapture(ms, b, c - '1', s, e);
    }
    news++;
  }
}

void add_value(MatchState* ms, luaL_Buffer* b, const char* s, const char* e, int tr) {
  lua_State* L = ms->L;
  switch (tr) {
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      int n = push_captures(ms, s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE:
      push_onecapture(ms, 0, s, e);
      lua_gettable(L, 3);
      break;
    default:
      add_s(ms, b, s, e);
      return;
  }
  if (!lua_toboolean(L, -1)) {  // nil or false: keep the matched text
    lua_pop(L, 1);
    lua_pushlstring(L, s, static_cast<size_t>(e - s));
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "valor de substituição inválido (%s)", luaL_typename(L, -1));
  }
  luaL_addvalue(b);
}

}  // namespace

int str_procure(lua_State* L) { return find_aux(L, true); }

int str_separe(lua_State* L) { return find_aux(L, false); }

int str_capture(lua_State* L) {
  size_t ls, lp;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  lua_settop(L, 2);  // subject and pattern stay alive as the first two upvalues
  auto* gm = static_cast<GMatchState*>(lua_newuserdata(L, sizeof(GMatchState)));
  prepstate(&gm->ms, L, s, ls, p, lp);
  gm->src = s;
  gm->p = p;
  gm->lit = first_literal(p, p + lp);
  gm->itemknown = false;
  gm->item = FirstItem();
  gm->lastmatch = nullptr;
  lua_pushcclosure(L, gmatch_aux, 3);
  return 1;
}

int str_troque(lua_State* L) {
  size_t srcl, lp;
  const char* src = luaL_checklstring(L, 1, &srcl);
  const char* p = luaL_checklstring(L, 2, &lp);
  const char* lastmatch = nullptr;
  int tr = lua_type(L, 3);
  lua_Integer max_s = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
  luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                "esperado colar/função/tabela");
  bool anchor = (*p == '^');
  if (anchor) {
    p++;
    lp--;
  }
  lua_Integer n = 0;
  MatchState ms;
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  prepstate(&ms, L, src, srcl, p, lp);
  int lit = first_literal(p, p + lp);
  bool first = true;
  FirstItem item;
  while (n < max_s) {
    reprepstate(&ms);
    const char* e = do_match(&ms, src, p);
    if (first && !anchor && lit < 0) item = first_item(&ms, p);
    first = false;
    if (e != nullptr && e != lastmatch) {
      n++;
      add_value(&ms, &b, src, e, tr);
      src = lastmatch = e;
    } else if (src < ms.src_end) {
      // No match here; with a literal first byte, none before its next occurrence.
      const char* next = lit >= 0          ? next_candidate(src + 1, ms.src_end, lit)
                         : item.p != nullptr ? next_item(&ms, src + 1, item)
                                             : src + 1;
      luaL_addlstring(&b, src, static_cast<size_t>(next - src));
      src = next;
    } else {
      break;
    }
    if (anchor) break;
  }
  luaL_addlstring(&b, src, static_cast<size_t>(ms.src_end - src));
  luaL_pushresult(&b);
  lua_pushinteger(L, n);
  return 2;
}
