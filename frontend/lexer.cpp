// Lexer: turns source bytes into tokens for the parser, one token of lookahead.
//
// Every token carries its byte span; a lexical or syntax error writes the span of
// the offending token into the input stream's diagnostic record when there is one.
// Names accept any byte >= 128 (UTF-8 identifiers need no check here), and a
// template literal `...` comes out as the name __gabarito followed by a string,
// which the parser reads as a call of the template function.
#include "frontend/lexer.h"

#include "core/debug.h"
#include "core/do.h"
#include "core/gc.h"
#include "core/strings.h"
#include "core/table.h"

const char* const luaX_tokens[NUM_TOKEN_TEXTS] = {
#define QL_TOKEN_TEXT(name, text) text,
    QL_TOKENS(QL_TOKEN_TEXT)
#undef QL_TOKEN_TEXT
};

namespace {

// Largest token buffer that may still double (MAX_SIZE / 2).
constexpr size_t MAXBUFFER = MAX_SIZE / 2;

inline bool isnewline(int c) { return c == '\n' || c == '\r'; }

// Names: ASCII letters, '_' and every byte >= 128 may start one; digits continue it.
inline bool isnamestart(int c) {
  return c >= 0x80 || c == '_' || (static_cast<unsigned>((c | 0x20) - 'a') < 26u);
}
inline bool isnamechar(int c) { return isnamestart(c) || static_cast<unsigned>(c - '0') < 10u; }
inline bool isdecdigit(int c) { return static_cast<unsigned>(c - '0') < 10u; }
inline bool ishexdigit(int c) {
  return isdecdigit(c) || static_cast<unsigned>((c | 0x20) - 'a') < 6u;
}
inline int hexvalue(int c) { return isdecdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Steps past the current byte (the offset counts every byte actually consumed).
inline void next(LexState* ls) {
  if (ls->current != EOZ) ls->offset++;
  ls->current = zgetc(ls->z);
}

[[noreturn]] void lexerror(LexState* ls, const char* msg, int token);

void save(LexState* ls, int c) {
  Mbuffer* b = ls->buff;
  if (l_unlikely(luaZ_bufflen(b) + 1 > luaZ_sizebuffer(b))) {
    if (luaZ_sizebuffer(b) >= MAXBUFFER) lexerror(ls, "elemento léxico muito longo", 0);
    size_t newsize = luaZ_sizebuffer(b) * 2;
    if (newsize < LUA_MINBUFFER) newsize = LUA_MINBUFFER;
    luaZ_resizebuffer(ls->L, b, newsize);
  }
  b->buffer[luaZ_bufflen(b)] = static_cast<char>(c);
  b->n++;
}

inline void save_and_next(LexState* ls) {
  save(ls, ls->current);
  next(ls);
}

// Consumes the current byte when it is c.
inline bool check_next1(LexState* ls, int c) {
  if (ls->current == c) {
    next(ls);
    return true;
  }
  return false;
}

// Saves and consumes the current byte when it is one of the two in `set`.
inline bool check_next2(LexState* ls, const char* set) {
  if (ls->current == set[0] || ls->current == set[1]) {
    save_and_next(ls);
    return true;
  }
  return false;
}

// Text of a token for a message; names, numerals and strings show the text
// scanned so far.
const char* txtToken(LexState* ls, int token) {
  switch (token) {
    case TK_NAME:
    case TK_STRING:
    case TK_FLT:
    case TK_INT:
      save(ls, '\0');
      return luaO_pushfstring(ls->L, "'%s'", luaZ_buffer(ls->buff));
    default:
      return luaX_token2str(ls, token);
  }
}

void lexerror(LexState* ls, const char* msg, int token) {
  if (DiagnosticRecord* d = ls->z->diag) {
    if (ls->scanning) {
      d->start = ls->tokstart;
      d->end = ls->offset;
    } else {
      d->start = ls->t.start;
      d->end = ls->t.end;
    }
    d->has_position = 1;
  }
  msg = luaG_addinfo(ls->L, msg, ls->source, ls->linenumber);
  if (token) luaO_pushfstring(ls->L, "%s próximo %s", msg, txtToken(ls, token));
  luaD_throw(ls->L, LUA_ERRSYNTAX);
}

// Skips a line break: CR, LF, CR LF or LF CR count as one.
void inclinenumber(LexState* ls) {
  int old = ls->current;
  next(ls);
  if (isnewline(ls->current) && ls->current != old) next(ls);
  if (ls->linenumber + 1 >= INT_MAX) lexerror(ls, "trecho tem muitas linhas", 0);
  ls->linenumber++;
}

// Measures a long bracket at '[' or ']': count + 2 for a proper bracket of level
// count, 1 for a lone bracket, 0 for a bracket with '=' but no second bracket.
size_t skip_sep(LexState* ls) {
  size_t count = 0;
  int s = ls->current;
  save_and_next(ls);
  while (ls->current == '=') {
    save_and_next(ls);
    count++;
  }
  if (ls->current == s) return count + 2;
  return count == 0 ? 1 : 0;
}

// Long string (seminfo given) or long comment (seminfo null); sep is the
// opening bracket's measure. The current byte is the second '['.
void read_long_string(LexState* ls, SemInfo* seminfo, size_t sep) {
  int line = ls->linenumber;
  save_and_next(ls);
  if (isnewline(ls->current)) inclinenumber(ls);  // the first line break is not content
  for (;;) {
    switch (ls->current) {
      case EOZ: {
        const char* what = seminfo ? "colar" : "comentário";
        const char* msg =
            luaO_pushfstring(ls->L, "%s longo não finalizado (iniciado na linha %d)", what, line);
        lexerror(ls, msg, TK_EOS);
      }
      case ']':
        if (skip_sep(ls) == sep) {
          save_and_next(ls);  // the final ']'
          goto closed;
        }
        break;
      case '\n':
      case '\r':
        save(ls, '\n');
        inclinenumber(ls);
        if (!seminfo) luaZ_resetbuffer(ls->buff);  // comments keep no text
        break;
      default:
        if (seminfo)
          save_and_next(ls);
        else
          next(ls);
    }
  }
closed:
  if (seminfo)
    seminfo->ts = luaX_newstring(ls, luaZ_buffer(ls->buff) + sep, luaZ_bufflen(ls->buff) - 2 * sep);
}

// Raises an escape error unless `ok`; the offending byte is kept in the text
// so that the message shows it.
void esccheck(LexState* ls, bool ok, const char* msg) {
  if (!ok) {
    if (ls->current != EOZ) save_and_next(ls);
    lexerror(ls, msg, TK_STRING);
  }
}

// Saves the byte before a hexadecimal digit and returns the digit's value.
int gethexa(LexState* ls) {
  save_and_next(ls);
  esccheck(ls, ishexdigit(ls->current), "digito hexadecimal esperado");
  return hexvalue(ls->current);
}

// \xXX: the buffer holds "\x" and the first digit; the current byte is the last digit.
int readhexaesc(LexState* ls) {
  int r = gethexa(ls);
  r = (r << 4) + gethexa(ls);
  luaZ_buffremove(ls->buff, 2);  // 'x' and the first digit; the caller drops the '\'
  return r;
}

// \u{XXX}: returns the code point with the escape's bytes removed from the buffer.
unsigned long readutf8esc(LexState* ls) {
  size_t saved = 4;  // '\', 'u', '{' and the first digit
  save_and_next(ls);  // 'u'
  esccheck(ls, ls->current == '{', "faltando '{'");
  unsigned long r = static_cast<unsigned long>(gethexa(ls));
  for (;;) {
    save_and_next(ls);
    if (!ishexdigit(ls->current)) break;
    saved++;
    // One more digit multiplies by 16: refuse as soon as that passes 0x10FFFF.
    esccheck(ls, r <= (0x10FFFFul >> 4), "valor UTF-8 muito largo");
    r = (r << 4) + static_cast<unsigned long>(hexvalue(ls->current));
  }
  esccheck(ls, ls->current == '}', "faltando '}'");
  next(ls);  // '}'
  luaZ_buffremove(ls->buff, saved);
  return r;
}

void utf8esc(LexState* ls) {
  char buff[UTF8BUFFSZ];
  int n = luaO_utf8esc(buff, readutf8esc(ls));
  for (; n > 0; n--) save(ls, buff[UTF8BUFFSZ - n]);
}

// Up to three decimal digits; the buffer holds the '\' before them.
int readdecesc(LexState* ls) {
  int r = 0;
  size_t i = 0;
  for (; i < 3 && isdecdigit(ls->current); i++) {
    r = 10 * r + ls->current - '0';
    save_and_next(ls);
  }
  esccheck(ls, r <= UCHAR_MAX, "escape decimal muito largo");
  luaZ_buffremove(ls->buff, i);
  return r;
}

// Quoted string with delimiter '"' or '\'', or a template literal (delimiter '`').
// Escapes are replaced in the buffer by the bytes they stand for.
void read_string(LexState* ls, int del, SemInfo* seminfo) {
  const bool tpl = del == '`';
  save_and_next(ls);  // the delimiter
  while (ls->current != del) {
    switch (ls->current) {
      case EOZ:
        lexerror(ls, "colar não finalizado", TK_EOS);
      case '\n':
      case '\r':
        if (!tpl) lexerror(ls, "colar não finalizado", TK_STRING);
        save(ls, '\n');  // template literals may span lines
        inclinenumber(ls);
        break;
      case '\\': {
        int c;
        save_and_next(ls);  // keep the '\' for messages until the escape is known
        switch (ls->current) {
          case 'a': c = '\a'; goto read_save;
          case 'b': c = '\b'; goto read_save;
          case 'f': c = '\f'; goto read_save;
          case 'n': c = '\n'; goto read_save;
          case 'r': c = '\r'; goto read_save;
          case 't': c = '\t'; goto read_save;
          case 'v': c = '\v'; goto read_save;
          case 'x': c = readhexaesc(ls); goto read_save;
          case 'u':
            utf8esc(ls);
            goto no_save;
          case '\n':
          case '\r':
            inclinenumber(ls);
            c = '\n';
            goto only_save;
          case '\\':
          case '"':
          case '\'':
            c = ls->current;
            goto read_save;
          case EOZ:
            goto no_save;  // the loop reports the unfinished string
          case 'z': {
            luaZ_buffremove(ls->buff, 1);  // the '\'
            next(ls);
            while (lisspace(ls->current)) {
              if (isnewline(ls->current))
                inclinenumber(ls);
              else
                next(ls);
            }
            goto no_save;
          }
          default:
            if (tpl && ls->current == 0xC2) {
              // Escaped marker ® (C2 AE) stays in the text for the template
              // function; a partial match is left as ordinary content.
              save_and_next(ls);
              if (ls->current == 0xAE) save_and_next(ls);
              goto no_save;
            }
            if (tpl && ls->current == 0xE2) {  // escaped marker Ⓡ (E2 93 87)
              save_and_next(ls);
              if (ls->current == 0x93) {
                save_and_next(ls);
                if (ls->current == 0x87) save_and_next(ls);
              }
              goto no_save;
            }
            esccheck(ls, isdecdigit(ls->current), "sequência de escape inválida");
            c = readdecesc(ls);
            goto only_save;
        }
      read_save:
        next(ls);
      only_save:
        luaZ_buffremove(ls->buff, 1);  // the '\'
        save(ls, c);
      no_save:
        break;
      }
      default:
        save_and_next(ls);
    }
  }
  save_and_next(ls);  // the closing delimiter
  seminfo->ts = luaX_newstring(ls, luaZ_buffer(ls->buff) + 1, luaZ_bufflen(ls->buff) - 2);
}

// Numeral: the first byte (or the '.' before it) is current or saved already.
// The whole run of digits, letters of the exponent, signs after them and dots
// is converted at once, so "3abc" or "1..2" is one malformed numeral.
int read_numeral(LexState* ls, SemInfo* seminfo) {
  Value obj;
  const char* expo = "Ee";
  int first = ls->current;
  save_and_next(ls);
  if (first == '0' && check_next2(ls, "xX")) expo = "Pp";
  for (;;) {
    if (check_next2(ls, expo))
      check_next2(ls, "-+");
    else if (ishexdigit(ls->current) || ls->current == '.')
      save_and_next(ls);
    else
      break;
  }
  save(ls, '\0');
  if (luaO_str2num(luaZ_buffer(ls->buff), &obj) == 0) lexerror(ls, "número malformado", TK_FLT);
  if (ttisinteger(&obj)) {
    seminfo->i = ivalue(&obj);
    return TK_INT;
  }
  seminfo->r = fltvalue(&obj);
  return TK_FLT;
}

int llex(LexState* ls, SemInfo* seminfo) {
  luaZ_resetbuffer(ls->buff);
  if (ls->tplpending) {  // second half of a template literal: its contents
    ls->tokstart = ls->tplstart;
    ls->tplpending = 0;
    seminfo->ts = ls->tplstring;
    return TK_STRING;
  }
  for (;;) {
    ls->tokstart = ls->offset;
    switch (ls->current) {
      case '\n':
      case '\r':
        inclinenumber(ls);
        break;
      case ' ':
      case '\t':
      case '\v':
      case '\f':
        next(ls);
        break;
      case EOZ:
        return TK_EOS;
      case '-': {
        next(ls);
        if (ls->current != '-') return '-';
        next(ls);
        if (ls->current == '[') {
          size_t sep = skip_sep(ls);
          luaZ_resetbuffer(ls->buff);
          if (sep >= 2) {
            read_long_string(ls, nullptr, sep);
            luaZ_resetbuffer(ls->buff);
            break;
          }
        }
        while (!isnewline(ls->current) && ls->current != EOZ) next(ls);  // short comment
        break;
      }
      case '[': {
        size_t sep = skip_sep(ls);
        if (sep >= 2) {
          read_long_string(ls, seminfo, sep);
          return TK_STRING;
        }
        if (sep == 0) lexerror(ls, "delimitador de colar longo inválido", TK_STRING);
        return '[';
      }
      case '=':
        next(ls);
        return check_next1(ls, '=') ? int{TK_EQ} : '=';
      case '<':
        next(ls);
        if (check_next1(ls, '=')) return TK_LE;
        return check_next1(ls, '<') ? int{TK_SHL} : '<';
      case '>':
        next(ls);
        if (check_next1(ls, '=')) return TK_GE;
        return check_next1(ls, '>') ? int{TK_SHR} : '>';
      case '/':
        next(ls);
        return check_next1(ls, '/') ? int{TK_IDIV} : '/';
      case '~':
        next(ls);
        return check_next1(ls, '=') ? int{TK_NE} : '~';
      case ':':
        next(ls);
        return check_next1(ls, ':') ? int{TK_DBCOLON} : ':';
      case '"':
      case '\'':
        read_string(ls, ls->current, seminfo);
        return TK_STRING;
      case '`': {
        ls->tplstart = ls->offset;
        read_string(ls, '`', seminfo);
        ls->tplstring = seminfo->ts;
        ls->tplpending = 1;
        seminfo->ts = luaX_newstring(ls, "__gabarito", sizeof("__gabarito") - 1);
        return TK_NAME;
      }
      case '.':
        save_and_next(ls);
        if (check_next2(ls, "..")) return check_next2(ls, "..") ? TK_DOTS : TK_CONCAT;
        if (!isdecdigit(ls->current)) return '.';
        return read_numeral(ls, seminfo);
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return read_numeral(ls, seminfo);
      default: {
        if (isnamestart(ls->current)) {
          do {
            save_and_next(ls);
          } while (isnamechar(ls->current));
          StringObject* ts = luaX_newstring(ls, luaZ_buffer(ls->buff), luaZ_bufflen(ls->buff));
          if (isreserved(ts)) return ts->extra - 1 + FIRST_RESERVED;
          seminfo->ts = ts;
          return TK_NAME;
        }
        int c = ls->current;  // any other byte is a token by itself
        next(ls);
        return c;
      }
    }
  }
}

}  // namespace

// A reserved word is marked by its number + 1 in the string's extra byte.
static_assert(NUM_RESERVED < 256);

void luaX_init(lua_State* L) {
  luaC_fix(L, obj2gco(luaS_newliteral(L, "_AMBIENTE")));
  for (int i = 0; i < NUM_RESERVED; i++) {
    StringObject* ts = luaS_new(L, luaX_tokens[i]);
    luaC_fix(L, obj2gco(ts));
    ts->extra = static_cast<lu_byte>(i + 1);
  }
}

const char* luaX_token2str(LexState* ls, int token) {
  if (token < FIRST_RESERVED) return luaO_pushfstring(ls->L, "'%c'", token);
  const char* s = luaX_tokens[token - FIRST_RESERVED];
  if (token < TK_EOS) return luaO_pushfstring(ls->L, "'%s'", s);
  return s;
}

void luaX_syntaxerror(LexState* ls, const char* msg) { lexerror(ls, msg, ls->t.token); }

StringObject* luaX_newstring(LexState* ls, const char* str, size_t l) {
  lua_State* L = ls->L;
  StringObject* ts = luaS_newlstr(L, str, l);
  // An equal key already anchored (always the same object for a short string,
  // possibly another one for a long string) is the one to use.
  const Value* slot = luaH_getstr(ls->h, ts);
  if (!ttisabsent(slot)) return tsvalue(gkey(reinterpret_cast<const TableNode*>(slot)));
  setsvalue2s(L, L->top, ts);  // keep it reachable while the table grows
  L->top++;
  Value* v = luaH_set(L, ls->h, L->top - 1);
  setbvalue(v, 1);
  invalidateTMcache(ls->h);
  luaC_checkGC(L);
  L->top--;
  return ts;
}

void luaX_setinput(lua_State* L, LexState* ls, ZIO* z, StringObject* source, int firstchar) {
  ls->current = firstchar;
  ls->linenumber = 1;
  ls->lastline = 1;
  ls->offset = 0;
  ls->tokstart = 0;
  ls->scanning = 0;
  ls->t.token = 0;
  ls->t.start = ls->t.end = 0;
  ls->lookahead.token = TK_EOS;  // no lookahead
  ls->lookahead.start = ls->lookahead.end = 0;
  ls->fs = nullptr;
  ls->L = L;
  ls->z = z;
  ls->source = source;
  ls->envn = luaS_newliteral(L, "_AMBIENTE");
  luaZ_resizebuffer(L, ls->buff, LUA_MINBUFFER);
  ls->tplpending = 0;
  ls->tplstring = nullptr;
  ls->tplstart = 0;
}

void luaX_next(LexState* ls) {
  ls->lastline = ls->linenumber;
  if (ls->lookahead.token != TK_EOS) {
    ls->t = ls->lookahead;
    ls->lookahead.token = TK_EOS;
    return;
  }
  ls->scanning = 1;
  ls->t.token = llex(ls, &ls->t.seminfo);
  ls->scanning = 0;
  ls->t.start = ls->tokstart;
  ls->t.end = ls->offset;
}

int luaX_lookahead(LexState* ls) {
  lua_assert(ls->lookahead.token == TK_EOS);
  ls->scanning = 1;
  ls->lookahead.token = llex(ls, &ls->lookahead.seminfo);
  ls->scanning = 0;
  ls->lookahead.start = ls->tokstart;
  ls->lookahead.end = ls->offset;
  return ls->lookahead.token;
}
