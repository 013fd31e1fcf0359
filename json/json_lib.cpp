// The JSON codec library `json`: encoding values to JSON text and decoding
// JSON text to values, with a configuration per library instance. Lists are
// arrays and every other table is an object; a nil stored in a table keeps its
// key, which is how `null` members and elements survive both ways. Both the
// encoder and the decoder walk nested containers with an explicit stack kept
// on the state's stack, so the nesting depth never costs native stack.
// Owns luaopen_json and luaopen_json_safe; the buffer and the number
// conversion live in json/strbuf and json/fpconv.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
#include "core/gc.h"
#include "core/mem.h"
#include "core/object.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/table.h"
#include "json/fpconv.h"
#include "json/strbuf.h"

namespace {

// Registry name of the configuration's metatable; also what proves that an
// upvalue really is a configuration (the debug library can replace upvalues).
constexpr const char* kConfigName = "json.configuração";

// Address whose light userdata encodes as an empty array.
const char json_empty_array_marker = 0;

constexpr int kDefaultDepth = 1000;
constexpr int kDefaultPrecision = 17;

// Encoding of NaN and the infinities.
enum InvalidNumbers : int { kInvalidRefuse = 0, kInvalidWrite = 1, kInvalidNull = 2 };

struct JsonConfig {
  StrBuf encode_buf;            // kept output buffer; buf is null while none is kept
  int sparse_convert;           // sparse-array settings: stored and reported only,
  int sparse_ratio;             // the encoder decides between array and object
  int sparse_safe;              // by the list flag alone
  int encode_max_depth;
  int encode_invalid_numbers;   // InvalidNumbers
  int encode_number_precision;  // 1..17 significant digits
  int encode_keep_buffer;
  int decode_invalid_numbers;   // accept 007, +1, 0x10, inf, nan
  int decode_max_depth;
};

JsonConfig* get_config(lua_State* L) {
  auto* cfg = static_cast<JsonConfig*>(luaL_testudata(L, lua_upvalueindex(1), kConfigName));
  if (cfg == nullptr) luaL_error(L, "FALHA INTERNA: não foi possível obter a configuração CJSON");
  return cfg;
}

int config_finalize(lua_State* L) {
  auto* cfg = static_cast<JsonConfig*>(luaL_checkudata(L, 1, kConfigName));
  strbuf_free(L, &cfg->encode_buf);
  return 0;
}

// ---- configuration functions ------------------------------------------------

// Every configuration function takes at most `max` arguments.
JsonConfig* config_args(lua_State* L, int max) {
  JsonConfig* cfg = get_config(L);
  luaL_argcheck(L, lua_gettop(L) <= max, max + 1, "argumentos demais");
  return cfg;
}

// An integer setting in [min, max]; nil or absent leaves it unchanged.
void config_integer(lua_State* L, int arg, int* setting, int min, int max) {
  if (lua_isnoneornil(L, arg)) return;
  lua_Integer v = luaL_checkinteger(L, arg);
  if (v < min || v > max)
    luaL_argerror(L, arg, lua_pushfstring(L, "inteiro entre %d e %d esperado", min, max));
  *setting = static_cast<int>(v);
}

// A setting given as a boolean (false 0, true 1) or as one of `options`
// (its index); nil or absent leaves it unchanged.
void config_option(lua_State* L, int arg, int* setting, const char* const options[]) {
  if (lua_isnoneornil(L, arg)) return;
  if (lua_type(L, arg) == LUA_TBOOLEAN)
    *setting = lua_toboolean(L, arg);
  else
    *setting = luaL_checkoption(L, arg, nullptr, options);
}

const char* const kOnOff[] = {"desligado", "ligado", nullptr};
const char* const kOnOffNull[] = {"desligado", "ligado", "nulo", nullptr};

int json_cod_matriz_esparsa(lua_State* L) {
  JsonConfig* cfg = config_args(L, 3);
  config_option(L, 1, &cfg->sparse_convert, kOnOff);
  config_integer(L, 2, &cfg->sparse_ratio, 0, INT32_MAX);
  config_integer(L, 3, &cfg->sparse_safe, 0, INT32_MAX);
  lua_pushboolean(L, cfg->sparse_convert);
  lua_pushinteger(L, cfg->sparse_ratio);
  lua_pushinteger(L, cfg->sparse_safe);
  return 3;
}

int json_cod_profundo(lua_State* L) {
  JsonConfig* cfg = config_args(L, 1);
  config_integer(L, 1, &cfg->encode_max_depth, 1, INT32_MAX);
  lua_pushinteger(L, cfg->encode_max_depth);
  return 1;
}

int json_decod_profundo(lua_State* L) {
  JsonConfig* cfg = config_args(L, 1);
  config_integer(L, 1, &cfg->decode_max_depth, 1, INT32_MAX);
  lua_pushinteger(L, cfg->decode_max_depth);
  return 1;
}

int json_cod_numero_precisao(lua_State* L) {
  JsonConfig* cfg = config_args(L, 1);
  config_integer(L, 1, &cfg->encode_number_precision, 1, 17);
  lua_pushinteger(L, cfg->encode_number_precision);
  return 1;
}

int json_cod_manter_memint(lua_State* L) {
  JsonConfig* cfg = config_args(L, 1);
  config_option(L, 1, &cfg->encode_keep_buffer, kOnOff);
  if (cfg->encode_keep_buffer && cfg->encode_buf.buf == nullptr)
    strbuf_init(L, &cfg->encode_buf, 0);
  else if (!cfg->encode_keep_buffer)
    strbuf_free(L, &cfg->encode_buf);
  lua_pushboolean(L, cfg->encode_keep_buffer);
  return 1;
}

int json_cod_numeros_invalidos(lua_State* L) {
  JsonConfig* cfg = config_args(L, 1);
  config_option(L, 1, &cfg->encode_invalid_numbers, kOnOffNull);
  if (cfg->encode_invalid_numbers == kInvalidNull)
    lua_pushliteral(L, "nulo");
  else
    lua_pushboolean(L, cfg->encode_invalid_numbers);
  return 1;
}

int json_decod_numeros_invalidos(lua_State* L) {
  JsonConfig* cfg = config_args(L, 1);
  config_option(L, 1, &cfg->decode_invalid_numbers, kOnOff);
  lua_pushboolean(L, cfg->decode_invalid_numbers);
  return 1;
}

// ---- encoder ----------------------------------------------------------------

// How each byte is written inside a JSON string: len 0 copies it unchanged.
struct Escape {
  unsigned char len;
  char text[7];
};

constexpr std::array<Escape, 256> kEscapes = [] {
  std::array<Escape, 256> t{};
  constexpr char hex[] = "0123456789abcdef";
  auto set_u = [&](int c) {
    t[c] = Escape{6, {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15], 0}};
  };
  for (int c = 0; c < 32; c++) set_u(c);
  set_u(127);
  t['\b'] = Escape{2, {'\\', 'b'}};
  t['\t'] = Escape{2, {'\\', 't'}};
  t['\n'] = Escape{2, {'\\', 'n'}};
  t['\f'] = Escape{2, {'\\', 'f'}};
  t['\r'] = Escape{2, {'\\', 'r'}};
  t['"'] = Escape{2, {'\\', '"'}};
  t['\\'] = Escape{2, {'\\', '\\'}};
  t['/'] = Escape{2, {'\\', '/'}};
  return t;
}();

struct Encoder {
  lua_State* L;
  const JsonConfig* cfg;
  StrBuf* out;
  int depth;
  int base;  // stack top below the frames
};

// The frames may fill the state's stack up to its limit: they are dropped
// before an error is raised, so that the message has room.
void encode_unwind(Encoder& e) { lua_settop(e.L, e.base); }

[[noreturn]] void encode_refuse(Encoder& e, const char* type, const char* why) {
  encode_unwind(e);
  luaL_error(e.L, "não é possível serializar %s: %s", type, why);
  __builtin_unreachable();
}

void encode_string(Encoder& e, const char* s, size_t len) {
  // Each byte takes at most six output bytes; room is reserved per slice so
  // that the inner loop writes without checks (escape texts are copied as
  // whole eight-byte words, hence the slack).
  constexpr size_t kSlice = 4096;
  strbuf_append_char(e.L, e.out, '"');
  while (len > 0) {
    size_t n = len < kSlice ? len : kSlice;
    char* o = strbuf_reserve(e.L, e.out, n * 6 + 8);
    char* const o0 = o;
    for (size_t i = 0; i < n; i++) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      const Escape& x = kEscapes[c];
      if (x.len == 0) {
        *o++ = static_cast<char>(c);
      } else {
        std::memcpy(o, x.text, 6);
        o += x.len;
      }
    }
    e.out->length += static_cast<size_t>(o - o0);
    s += n;
    len -= n;
  }
  strbuf_append_char(e.L, e.out, '"');
}

void encode_number(Encoder& e, const Value* v) {
  char buff[kFpconvBufferSize];
  if (ttisinteger(v)) {
    char* end = buff + sizeof(buff);
    char* start = luaO_integertext(ivalue(v), end);
    strbuf_append_mem(e.L, e.out, start, static_cast<size_t>(end - start));
    return;
  }
  lua_Number d = fltvalue(v);
  if (!std::isfinite(d)) {
    switch (e.cfg->encode_invalid_numbers) {
      case kInvalidNull:
        strbuf_append_mem(e.L, e.out, "null", 4);
        return;
      case kInvalidWrite:
        if (std::isnan(d)) {
          strbuf_append_mem(e.L, e.out, "nan", 3);
          return;
        }
        break;  // the infinities take the same form as finite values
      default:
        encode_refuse(e, ttypename(LUA_TNUMBER), "não pode ser NaN nem infinito");
    }
  }
  int len = fpconv_g_fmt(buff, d, e.cfg->encode_number_precision);
  strbuf_append_mem(e.L, e.out, buff, static_cast<size_t>(len));
}

// Writes v; a table is only opened: its bracket is written and it is pushed,
// with its traversal position, as a new frame for encode() to continue.
void encode_value(Encoder& e, const Value* v) {
  switch (ttype(v)) {
    case LUA_TNILABSENT:
    case LUA_TNILPRESENT:
      strbuf_append_mem(e.L, e.out, "null", 4);
      return;
    case LUA_TBOOLEAN:
      if (bvalue(v))
        strbuf_append_mem(e.L, e.out, "true", 4);
      else
        strbuf_append_mem(e.L, e.out, "false", 5);
      return;
    case LUA_TLIGHTUSERDATA:
      if (pvalue(v) == &json_empty_array_marker) {
        strbuf_append_mem(e.L, e.out, "[]", 2);
        return;
      }
      if (pvalue(v) == nullptr) {
        strbuf_append_mem(e.L, e.out, "null", 4);
        return;
      }
      break;
    case LUA_TNUMFLT:
    case LUA_TNUMINT:
      encode_number(e, v);
      return;
    case LUA_TSHRSTR:
    case LUA_TLNGSTR:
      encode_string(e, svalue(v), vslen(v));
      return;
    case LUA_TTABLE: {
      lua_State* L = e.L;
      Table* t = hvalue(v);  // v may be a stack slot, which lua_checkstack can move
      e.depth++;
      if (e.depth > e.cfg->encode_max_depth || !lua_checkstack(L, 3)) {
        encode_unwind(e);
        luaL_error(L, "não é possível serializar: aninhamento excessivo (%d)", e.depth);
      }
      sethvalue2s(L, L->top, t);
      setivalue(L->top + 1, 0);
      L->top += 2;
      strbuf_append_char(L, e.out, t->islist ? '[' : '{');
      return;
    }
    default:
      break;
  }
  encode_refuse(e, ttypename(ttnov(v)), "tipo não aceito");
}

// Frames on the state's stack: the table, then the integer position of the
// next slot to visit (list index, or array slot then node index). Nothing can
// run between the steps, so the tables cannot change under the walk.
void encode(Encoder& e, const Value* root) {
  lua_State* L = e.L;
  encode_value(e, root);
  while (e.depth > 0) {
    StkId frame = L->top - 2;
    Table* t = hvalue(frame);
    lua_Unsigned pos = l_castS2U(ivalue(frame + 1));
    if (t->islist) {
      if (pos < t->listlen) {
        if (pos > 0) strbuf_append_char(L, e.out, ',');
        const Value* v = pos < t->sizearray ? &t->array[pos] : luaH_getint(t, l_castU2S(pos) + 1);
        setivalue(frame + 1, l_castU2S(pos + 1));
        encode_value(e, v);
      } else {
        strbuf_append_char(L, e.out, ']');
        L->top -= 2;
        e.depth--;
      }
      continue;
    }
    lua_Unsigned asize = t->sizearray;
    lua_Unsigned total = asize + (isdummy(t) ? 0 : static_cast<lua_Unsigned>(sizenode(t)));
    const Value* v = nullptr;
    for (; pos < total; pos++) {
      v = pos < asize ? &t->array[pos] : gval(gnode(t, pos - asize));
      if (!ttisabsent(v)) break;
    }
    if (pos >= total) {
      strbuf_append_char(L, e.out, '}');
      L->top -= 2;
      e.depth--;
      continue;
    }
    const char* keytype = ttypename(LUA_TNUMBER);  // an array slot's key is an integer
    if (pos >= asize) {
      const Value* key = gkey(gnode(t, pos - asize));
      if (ttisstring(key)) {
        keytype = nullptr;
        if (e.out->buf[e.out->length - 1] != '{') strbuf_append_char(L, e.out, ',');
        encode_string(e, svalue(key), vslen(key));
        strbuf_append_char(L, e.out, ':');
      } else {
        keytype = ttypename(ttnov(key));
      }
    }
    if (keytype != nullptr)
      encode_refuse(e, keytype, "JSON comum exige chaves textuais; use ONKÁ para chaves nativas");
    setivalue(frame + 1, l_castU2S(pos + 1));
    encode_value(e, v);
  }
}

int json_cod(lua_State* L) {
  JsonConfig* cfg = get_config(L);
  luaL_argcheck(L, lua_gettop(L) == 1, 1, "esperado exatamente 1 argumento");
  // A buffer of this call is freed on every exit; the kept one stays.
  StrBuf local = strbuf_empty();
  StrBufGuard guard(L, &local);
  StrBuf* out;
  if (cfg->encode_keep_buffer && cfg->encode_buf.buf != nullptr) {
    out = &cfg->encode_buf;
    out->length = 0;
  } else {
    strbuf_init(L, &local, 0);
    out = &local;
  }
  Encoder e{L, cfg, out, 0, lua_gettop(L)};
  encode(e, L->top - 1);
  lua_pushlstring(L, out->buf, out->length);
  return 1;
}

// ---- decoder ----------------------------------------------------------------

enum class Tok : unsigned char {
  ObjBegin,   // "início de objeto"
  ObjEnd,     // "fim de objeto"
  ArrBegin,   // "início de matriz"
  ArrEnd,     // "fim de matriz"
  String,     // "colar"
  Number,     // "número"
  Boolean,    // "lógico"
  Null,       // "nulo"
  Colon,      // "dois-pontos"
  Comma,      // "vírgula"
  End,        // "fim"
  Whitespace, // "espaço em branco"
  Error,      // "erro"
  Unknown,    // "elemento desconhecido": read further to know
};

constexpr const char* kTokenNames[] = {
    "início de objeto", "fim de objeto", "início de matriz", "fim de matriz", "colar",
    "número",           "lógico",        "nulo",             "dois-pontos",   "vírgula",
    "fim",              "espaço em branco", "erro",          "elemento desconhecido"};
static_assert(std::size(kTokenNames) == static_cast<size_t>(Tok::Unknown) + 1);

constexpr std::array<Tok, 256> kTokenClass = [] {
  std::array<Tok, 256> t{};
  t.fill(Tok::Error);
  t['{'] = Tok::ObjBegin;
  t['}'] = Tok::ObjEnd;
  t['['] = Tok::ArrBegin;
  t[']'] = Tok::ArrEnd;
  t[':'] = Tok::Colon;
  t[','] = Tok::Comma;
  t[0] = Tok::End;  // the terminator after the text: the text holds no other zero byte
  for (unsigned char c : {' ', '\t', '\n', '\r'}) t[c] = Tok::Whitespace;
  for (unsigned char c : {'"', '-', '+', 't', 'f', 'n', 'N', 'i', 'I'}) t[c] = Tok::Unknown;
  for (int c = '0'; c <= '9'; c++) t[c] = Tok::Unknown;
  return t;
}();

// Byte after a backslash in a string: what it stands for, 'u' for a Unicode
// escape, 0 for an invalid escape.
constexpr std::array<unsigned char, 256> kUnescape = [] {
  std::array<unsigned char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  t['u'] = 'u';
  return t;
}();

// Bytes that end a plain run inside a string: the closing quote, a backslash
// and every control byte (the terminating zero among them).
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 32; c++) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Bytes a number's text may be made of before the reading decides where it
// ends: signs, point, digits and the letters a to y in either case (which
// covers hexadecimal digits, exponents, "inf", "infinity" and "nan").
constexpr std::array<bool, 256> kNumberRun = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'+', '-', '.'}) t[c] = true;
  for (int c = '0'; c <= '9'; c++) t[c] = true;
  for (int c = 'a'; c <= 'y'; c++) t[c] = t[c - 'a' + 'A'] = true;
  return t;
}();

inline bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }

// How a number token's text can be converted.
enum class NumberForm : unsigned char {
  Integer,  // optional minus and at most 18 digits: always an integer
  Decimal,  // plain decimal with a point or an exponent: a float
  Other,    // anything else: the core's conversion decides
};

struct Token {
  Tok type;
  NumberForm form;  // Number
  bool boolean;     // Boolean
  size_t offset;    // 0-based position of the first byte
  const char* text; // String: the bytes; Number: the source text; Error: the message
  size_t len;
};

struct Decoder {
  lua_State* L;
  const JsonConfig* cfg;
  const char* start;
  const char* p;  // read position
  int depth;
  int base;        // stack top below the containers under construction
  StrBuf scratch;  // unescaped strings and long number texts
};

// The containers under construction may fill the state's stack up to its
// limit: they are dropped before an error is raised, so that the message has room.
void decode_unwind(Decoder& d) { lua_settop(d.L, d.base); }

inline void token_error(Token& t, const char* msg) {
  t.type = Tok::Error;
  t.text = msg;
}

// Four hexadecimal digits at s; reads no further than the first non-digit,
// so the terminating zero stops it.
bool read_hex4(const char* s, unsigned int* out) {
  unsigned int v = 0;
  for (int i = 0; i < 4; i++) {
    int h = lisxdigit(static_cast<unsigned char>(s[i])) ? luaO_hexavalue(static_cast<unsigned char>(s[i])) : -1;
    if (h < 0) return false;
    v = v * 16 + static_cast<unsigned int>(h);
  }
  *out = v;
  return true;
}

void append_utf8(lua_State* L, StrBuf* b, unsigned int cp) {
  char* o = strbuf_reserve(L, b, 4);
  size_t n;
  if (cp < 0x80) {
    o[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    o[0] = static_cast<char>(0xC0 | (cp >> 6));
    o[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    o[0] = static_cast<char>(0xE0 | (cp >> 12));
    o[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    o[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    o[0] = static_cast<char>(0xF0 | (cp >> 18));
    o[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    o[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    o[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  b->length += n;
}

// A string token; q stands on the opening quote. A string without escapes is
// left in place in the text; one with escapes is unescaped into the scratch buffer.
void read_string(Decoder& d, Token& t, const char* q) {
  const char* s = q + 1;
  const char* r = s;
  while (!kStringStop[static_cast<unsigned char>(*r)]) r++;
  if (*r == '"') {
    t.type = Tok::String;
    t.text = s;
    t.len = static_cast<size_t>(r - s);
    d.p = r + 1;
    return;
  }
  lua_State* L = d.L;
  StrBuf* b = &d.scratch;
  b->length = 0;
  strbuf_append_mem(L, b, s, static_cast<size_t>(r - s));
  for (;;) {
    unsigned char c = static_cast<unsigned char>(*r);
    if (c == '"') break;
    if (c == 0) return token_error(t, "fim inesperado do colar");
    if (c < 32) return token_error(t, "controle sem escape no colar");
    if (c == '\\') {
      unsigned char x = kUnescape[static_cast<unsigned char>(r[1])];
      if (x == 0) return token_error(t, "código de escape inválido");
      if (x != 'u') {
        strbuf_append_char(L, b, static_cast<char>(x));
        r += 2;
        continue;
      }
      unsigned int cp;
      if (!read_hex4(r + 2, &cp)) return token_error(t, "código de escape Unicode inválido");
      r += 6;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return token_error(t, "código de escape Unicode inválido");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        unsigned int low;
        if (!(r[0] == '\\' && r[1] == 'u' && read_hex4(r + 2, &low) && low >= 0xDC00 && low <= 0xDFFF))
          return token_error(t, "código de escape Unicode inválido");
        cp = 0x10000 + (((cp & 0x3FF) << 10) | (low & 0x3FF));
        r += 6;
      }
      append_utf8(L, b, cp);
      continue;
    }
    const char* run = r;
    while (!kStringStop[static_cast<unsigned char>(*r)]) r++;
    strbuf_append_mem(L, b, run, static_cast<size_t>(r - run));
  }
  t.type = Tok::String;
  t.text = b->buf;
  t.len = b->length;
  d.p = r + 1;
}

// A number token starting at s: its text is what C strtod reads from the
// longest run of number bytes. Plain decimal numerals are measured directly
// (strtod would stop at the same byte); the rest goes through strtod.
void read_number(Decoder& d, Token& t, const char* s) {
  const char* q = s;
  if (*q == '-') q++;
  if (is_digit(static_cast<unsigned char>(*q)) && !(q[0] == '0' && (q[1] | 0x20) == 'x')) {
    const char* digits = q;
    while (is_digit(static_cast<unsigned char>(*q))) q++;
    NumberForm form = q - digits <= 18 ? NumberForm::Integer : NumberForm::Other;
    if (*q == '.') {
      q++;
      while (is_digit(static_cast<unsigned char>(*q))) q++;
      form = NumberForm::Decimal;
    }
    if ((*q | 0x20) == 'e') {
      const char* x = q + 1;
      if (*x == '+' || *x == '-') x++;
      if (is_digit(static_cast<unsigned char>(*x))) {
        while (is_digit(static_cast<unsigned char>(*x))) x++;
        q = x;
        form = NumberForm::Decimal;
      }
    }
    t.type = Tok::Number;
    t.form = form;
    t.text = s;
    t.len = static_cast<size_t>(q - s);
    d.p = q;
    return;
  }
  const char* r = s;
  while (kNumberRun[static_cast<unsigned char>(*r)]) r++;
  size_t run = static_cast<size_t>(r - s);
  char small[32];
  char* copy = small;
  if (run >= sizeof(small)) {
    d.scratch.length = 0;
    copy = strbuf_reserve(d.L, &d.scratch, run + 1);
  }
  std::memcpy(copy, s, run);
  copy[run] = '\0';
  const char* end;
  (void)fpconv_strtod(copy, &end);
  if (end == copy) return token_error(t, "número inválido");
  t.type = Tok::Number;
  t.form = NumberForm::Other;
  t.text = s;
  t.len = static_cast<size_t>(end - copy);
  d.p = s + t.len;
}

inline bool starts_with_word(const char* s, const char* word) {
  // Stops at the first difference, so the terminator is never passed.
  for (; *word; s++, word++)
    if (*s != *word) return false;
  return true;
}

inline bool starts_with_nocase(const char* s, const char* word) {
  for (; *word; s++, word++)
    if ((*s | 0x20) != *word) return false;
  return true;
}

void next_token(Decoder& d, Token& t) {
  const char* p = d.p;
  Tok c;
  while ((c = kTokenClass[static_cast<unsigned char>(*p)]) == Tok::Whitespace) p++;
  t.offset = static_cast<size_t>(p - d.start);
  switch (c) {
    case Tok::ObjBegin:
    case Tok::ObjEnd:
    case Tok::ArrBegin:
    case Tok::ArrEnd:
    case Tok::Colon:
    case Tok::Comma:
      t.type = c;
      d.p = p + 1;
      return;
    case Tok::End:
      t.type = Tok::End;
      d.p = p;
      return;
    case Tok::Unknown:
      break;
    default:
      return token_error(t, "elemento inválido");
  }
  unsigned char first = static_cast<unsigned char>(*p);
  if (first == '"') return read_string(d, t, p);
  if (first == '-' || is_digit(first)) {
    if (!d.cfg->decode_invalid_numbers) {
      const char* q = p + (first == '-');
      if (q[0] == '0' && (is_digit(static_cast<unsigned char>(q[1])) || (q[1] | 0x20) == 'x'))
        return token_error(t, "número inválido");
      if (first == '-' && (starts_with_nocase(q, "inf") || starts_with_nocase(q, "nan")))
        return token_error(t, "número inválido");
    }
    return read_number(d, t, p);
  }
  if (starts_with_word(p, "true") || starts_with_word(p, "false")) {
    t.type = Tok::Boolean;
    t.boolean = first == 't';
    d.p = p + (t.boolean ? 4 : 5);
    return;
  }
  if (starts_with_word(p, "null")) {
    t.type = Tok::Null;
    d.p = p + 4;
    return;
  }
  if (d.cfg->decode_invalid_numbers &&
      (first == '+' || starts_with_nocase(p, "inf") || starts_with_nocase(p, "nan")))
    return read_number(d, t, p);
  token_error(t, "elemento inválido");
}

[[noreturn]] void decode_expected(Decoder& d, const Token& t, const char* expected) {
  const char* found = t.type == Tok::Error ? t.text : kTokenNames[static_cast<int>(t.type)];
  decode_unwind(d);
  luaL_error(d.L, "esperado %s, mas foi encontrado %s no byte %I", expected, found,
             static_cast<lua_Integer>(t.offset + 1));
  __builtin_unreachable();
}

// Converts a number token into the value at v, as the core converts text.
void number_value(Decoder& d, const Token& t, Value* v) {
  const char* s = t.text;
  if (t.form == NumberForm::Integer) {
    bool neg = *s == '-';
    lua_Unsigned n = 0;
    for (const char* q = s + neg; q < s + t.len; q++) n = n * 10 + static_cast<lua_Unsigned>(*q - '0');
    setivalue(v, l_castU2S(neg ? 0u - n : n));
    return;
  }
  if (t.form == NumberForm::Decimal) {
    // Correctly rounded like the C library's strtod, which the core uses.
    double x;
    auto res = std::from_chars(s, s + t.len, x);
    if (res.ec == std::errc() && res.ptr == s + t.len) {
      setfltvalue(v, x);
      return;
    }
  }
  char small[64];
  char* copy = small;
  if (t.len >= sizeof(small)) {
    d.scratch.length = 0;
    copy = strbuf_reserve(d.L, &d.scratch, t.len + 1);
  }
  std::memcpy(copy, s, t.len);
  copy[t.len] = '\0';
  if (luaO_str2num(copy, v) != t.len + 1) decode_expected(d, t, "número representável");
}

// Enters a container at the bracket just read: the depth limit, and room on
// the state's stack for the container and, for an object, a key and a value.
void decode_enter(Decoder& d, int slots) {
  d.depth++;
  if (d.depth > d.cfg->decode_max_depth || !lua_checkstack(d.L, slots)) {
    decode_unwind(d);
    luaL_error(d.L, "estruturas de dados aninhadas demais (%d) no byte %I", d.depth,
               static_cast<lua_Integer>(d.p - d.start));
  }
}

// Appends the value on top to the list below it and pops it.
void list_append(lua_State* L) {
  Table* t = hvalue(L->top - 2);
  unsigned int n = t->listlen;
  if (n == UINT32_MAX) luaL_error(L, "atribuição criaria buraco na lista");
  if (n >= t->sizearray) {
    unsigned int grow = t->sizearray < 4 ? 4 : t->sizearray;
    unsigned int size = t->sizearray > UINT32_MAX - grow ? UINT32_MAX : t->sizearray + grow;
    luaH_resize(L, t, size, 0);
  }
  setobj2t(L, &t->array[n], L->top - 1);
  t->listlen = n + 1;
  luaC_barrierback(L, t, L->top - 1);
  L->top--;
}

// Stores the value on top under the key below it in the object below that,
// and pops both. The key is known to be absent.
void object_store(lua_State* L) {
  Table* t = hvalue(L->top - 3);
  Value* slot = luaH_newkey(L, t, L->top - 2);
  setobj2t(L, slot, L->top - 1);
  invalidateTMcache(t);
  luaC_barrierback(L, t, L->top - 1);
  L->top -= 2;
}

// A list's array part grows by doubling while it is read; the slack goes
// when the list is complete.
void list_close(lua_State* L) {
  Table* t = hvalue(L->top - 1);
  if (t->sizearray - t->listlen > 4 + t->listlen / 8) luaH_resize(L, t, t->listlen, 0);
}

inline StringObject* new_string(lua_State* L, const char* s, size_t len, const Table* key_of) {
  if (len <= static_cast<size_t>(LUAI_MAXSHORTLEN)) return luaS_newkey(L, s, len, key_of);
  return luaS_newlstr(L, s, len);
}

// Parses one value from the text and leaves it on the stack. Containers under
// construction sit on the stack below it: an object with its pending key (a
// string) above it, a list alone; so the slot below a finished value tells
// where it goes.
void decode_value(Decoder& d) {
  lua_State* L = d.L;
  Token t;
  next_token(d, t);
  for (;;) {
    // t is the first token of a value.
    switch (t.type) {
      case Tok::String:
        setsvalue2s(L, L->top, new_string(L, t.text, t.len, nullptr));
        L->top++;
        break;
      case Tok::Number:
        number_value(d, t, L->top);
        L->top++;
        break;
      case Tok::Boolean:
        setbvalue(L->top, t.boolean);
        L->top++;
        break;
      case Tok::Null:
        setnilvalue(L->top);
        L->top++;
        break;
      case Tok::ObjBegin: {
        decode_enter(d, 3);
        sethvalue2s(L, L->top, luaH_new(L));
        L->top++;
        luaC_checkGC(L);
        next_token(d, t);
        if (t.type == Tok::ObjEnd) {
          d.depth--;
          break;
        }
        goto object_key;
      }
      case Tok::ArrBegin: {
        decode_enter(d, 2);
        Table* list = luaH_new(L);
        list->islist = 1;
        sethvalue2s(L, L->top, list);
        L->top++;
        luaC_checkGC(L);
        next_token(d, t);
        if (t.type == Tok::ArrEnd) {
          d.depth--;
          break;
        }
        continue;  // the first element
      }
      default:
        decode_expected(d, t, "valor");
    }
  value_done:
    // A complete value is on top.
    if (d.depth == 0) return;
    if (ttisstring(L->top - 2)) {
      object_store(L);
      luaC_checkGC(L);
      next_token(d, t);
      if (t.type == Tok::Comma) {
        next_token(d, t);
        goto object_key;
      }
      if (t.type != Tok::ObjEnd) decode_expected(d, t, "vírgula ou fim do objeto");
      d.depth--;
      goto value_done;
    }
    list_append(L);
    luaC_checkGC(L);
    next_token(d, t);
    if (t.type == Tok::Comma) {
      next_token(d, t);
      continue;
    }
    if (t.type != Tok::ArrEnd) decode_expected(d, t, "vírgula ou fim da matriz");
    list_close(L);
    d.depth--;
    goto value_done;
  object_key: {
    // t should be a member's key; the object is on top.
    if (t.type != Tok::String) decode_expected(d, t, "colar como chave do objeto");
    Table* obj = hvalue(L->top - 1);
    StringObject* key = new_string(L, t.text, t.len, obj);
    setsvalue2s(L, L->top, key);
    L->top++;
    if (!ttisabsent(luaH_getstr(obj, key))) decode_expected(d, t, "chave única");
    next_token(d, t);
    if (t.type != Tok::Colon) decode_expected(d, t, "dois-pontos");
    next_token(d, t);
    continue;
  }
  }
}

int json_decod(lua_State* L) {
  JsonConfig* cfg = get_config(L);
  luaL_argcheck(L, lua_gettop(L) == 1, 1, "esperado exatamente 1 argumento");
  size_t len;
  const char* s = luaL_checklstring(L, 1, &len);
  // UTF-16 and UTF-32 texts of JSON's usual characters have a zero byte in
  // their first two bytes.
  if (len >= 2 && (s[0] == 0 || s[1] == 0)) luaL_error(L, "o analisador JSON não aceita UTF-16 nem UTF-32");
  if (std::memchr(s, 0, len) != nullptr) luaL_error(L, "JSON possui octeto nulo sem escape");
  luaL_checkstack(L, 3, nullptr);
  // The text (argument 1) stays on the stack, so the views into it stay valid.
  Decoder d{L, cfg, s, s, 0, lua_gettop(L), strbuf_empty()};
  StrBufGuard guard(L, &d.scratch);
  decode_value(d);
  Token t;
  next_token(d, t);
  if (t.type != Tok::End) decode_expected(d, t, "o fim");
  return 1;
}

// ---- library tables ---------------------------------------------------------

int json_novo(lua_State* L);
int json_novo_safe(lua_State* L);

const luaL_Reg kJsonFunctions[] = {
    {"cod", json_cod},
    {"decod", json_decod},
    {"codMatrizEsparsa", json_cod_matriz_esparsa},
    {"codProfundo", json_cod_profundo},
    {"decodProfundo", json_decod_profundo},
    {"codNúmeroPrecisão", json_cod_numero_precisao},
    {"codManterMemint", json_cod_manter_memint},
    {"codNúmerosInválidos", json_cod_numeros_invalidos},
    {"decodNúmerosInválidos", json_decod_numeros_invalidos},
    {"novo", json_novo},
    {nullptr, nullptr}};

// Pushes a new library table with a configuration of its own.
void json_create(lua_State* L) {
  lua_createtable(L, 0, static_cast<int>(std::size(kJsonFunctions)) + 3);
  auto* cfg = static_cast<JsonConfig*>(lua_newuserdata(L, sizeof(JsonConfig)));
  *cfg = JsonConfig{strbuf_empty(),   0, 2, 10, kDefaultDepth, kInvalidRefuse, kDefaultPrecision,
                    1,          1, kDefaultDepth};
  if (luaL_newmetatable(L, kConfigName)) {
    lua_pushcfunction(L, config_finalize);
    lua_setfield(L, -2, "__finalize");
  }
  lua_setmetatable(L, -2);
  // The metatable is set first so that the buffer is freed even when the
  // state is closed right after this.
  strbuf_init(L, &cfg->encode_buf, 0);
  luaL_setfuncs(L, kJsonFunctions, 1);
  lua_pushlightuserdata(L, nullptr);
  lua_setfield(L, -2, "valorNulo");
  lua_pushlightuserdata(L, const_cast<char*>(&json_empty_array_marker));
  lua_setfield(L, -2, "matrizVazia");
  lua_pushliteral(L, "json");
  lua_setfield(L, -2, "_NOME");
  lua_pushliteral(L, "2.1devel");
  lua_setfield(L, -2, "_VERSÃO");
}

int json_novo(lua_State* L) {
  (void)get_config(L);
  json_create(L);
  return 1;
}

// Safe variant: cod and decod return nil and the message instead of raising.
int json_protected_call(lua_State* L) {
  luaL_argcheck(L, lua_gettop(L) == 1, 1, "esperado exatamente 1 argumento");
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  int status = lua_pcall(L, 1, 1, 0);
  if (status == LUA_OK) return 1;
  if (status == LUA_ERRRUN) {
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
  }
  return luaL_error(L, "erro de alocação de memória em chamada protegida do CJSON");
}

void json_create_safe(lua_State* L) {
  json_create(L);
  lua_getfield(L, -1, "novo");  // its upvalue is this table's configuration
  lua_getupvalue(L, -1, 1);
  lua_pushcclosure(L, json_novo_safe, 1);
  lua_setfield(L, -3, "novo");
  lua_pop(L, 1);
  for (const char* name : {"decod", "cod"}) {
    lua_getfield(L, -1, name);
    lua_pushcclosure(L, json_protected_call, 1);
    lua_setfield(L, -2, name);
  }
}

int json_novo_safe(lua_State* L) {
  (void)get_config(L);
  json_create_safe(L);
  return 1;
}

}  // namespace

int luaopen_json(lua_State* L) {
  luaL_checkversion(L);
  fpconv_init();
  json_create(L);
  return 1;
}

int luaopen_json_safe(lua_State* L) {
  luaL_checkversion(L);
  fpconv_init();
  json_create_safe(L);
  return 1;
}
