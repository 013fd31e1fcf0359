// String library members beyond the classic string functions: trimming,
// joining, hexadecimal and Base64 codecs, zlib compression and CRC-32. The
// template function lives in lib/template.cpp.
#include "lib/strext.h"

#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "api/lauxlib.h"

namespace {

// White space as the C library's isspace reports it in the default locale.
// Bytes above 127 are never white space, so a non-breaking space survives.
inline bool ext_isspace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// ---- trimming and joining ---------------------------------------------------------

int ext_apare(lua_State* L) {
  size_t l;
  const char* s = luaL_checklstring(L, 1, &l);
  size_t first = 0;
  while (first < l && ext_isspace(static_cast<unsigned char>(s[first]))) first++;
  size_t last = l;
  while (last > first && ext_isspace(static_cast<unsigned char>(s[last - 1]))) last--;
  lua_pushlstring(L, s + first, last - first);
  return 1;
}

int ext_junte(lua_State* L) {
  int n = lua_gettop(L);
  if (n < 2) return luaL_error(L, "esperados um separador e pelo menos um colar");
  size_t lsep;
  const char* sep = luaL_checklstring(L, 1, &lsep);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (int i = 2; i <= n; i++) {
    int t = lua_type(L, i);
    if (t == LUA_TSTRING || t == LUA_TNUMBER) {
      // Converted on a copy: the argument itself keeps its type.
      lua_pushvalue(L, i);
      luaL_addvalue(&b);
    }
    if (i < n) luaL_addlstring(&b, sep, lsep);
  }
  luaL_pushresult(&b);
  return 1;
}

// ---- hexadecimal ----------------------------------------------------------------------

int ext_hex(lua_State* L) {
  static const char digits[] = "0123456789ABCDEF";
  size_t l;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(luaL_checklstring(L, 1, &l));
  if (l > (SIZE_MAX - 1) / 2) return luaL_error(L, "colar resultante grande demais");
  luaL_Buffer b;
  char* out = luaL_buffinitsize(L, &b, 2 * l);
  for (size_t i = 0; i < l; i++) {
    out[2 * i] = digits[s[i] >> 4];
    out[2 * i + 1] = digits[s[i] & 15];
  }
  luaL_pushresultsize(&b, 2 * l);
  return 1;
}

inline int hexvalue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each pair is read as the C conversion "%2x" reads it at the pair's first
// byte: leading white space is skipped (and does not count against the width),
// a sign or a "0x" prefix may be taken, and one digit is enough. Two hex
// digits, the usual case, are decoded directly; every other pair goes to the C
// library on a copy of the (at most two) bytes the conversion can look at, so
// the text is never read past its end. The position of the next non-space
// byte is remembered, so a long run of spaces is crossed once, not per pair.
int ext_decHex(lua_State* L) {
  size_t l;
  const char* s = luaL_checklstring(L, 1, &l);
  if (l % 2 != 0) return luaL_error(L, "colar hexadecimal inválido (tamanho ímpar)");
  luaL_Buffer b;
  char* out = luaL_buffinitsize(L, &b, l / 2);
  size_t nonspace = 0;  // first non-space byte at or after `nonspace` as last computed
  for (size_t i = 0; i < l; i += 2) {
    int hi = hexvalue(static_cast<unsigned char>(s[i]));
    int lo = hexvalue(static_cast<unsigned char>(s[i + 1]));
    if (hi >= 0 && lo >= 0) {
      out[i / 2] = static_cast<char>((hi << 4) | lo);
      continue;
    }
    if (nonspace < i) nonspace = i;
    while (nonspace < l && ext_isspace(static_cast<unsigned char>(s[nonspace]))) nonspace++;
    char pair[3] = {0, 0, 0};
    if (nonspace < l) pair[0] = s[nonspace];
    if (nonspace + 1 < l) pair[1] = s[nonspace + 1];
    unsigned int value;
    if (std::sscanf(pair, "%2x", &value) != 1) return luaL_error(L, "caractere hexadecimal inválido");
    out[i / 2] = static_cast<char>(value & 0xFF);
  }
  luaL_pushresultsize(&b, l / 2);
  return 1;
}

// ---- Base64 ---------------------------------------------------------------------------------

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six-bit value of each byte, -1 outside the alphabet.
struct Base64Table {
  signed char value[256];
  constexpr Base64Table() : value() {
    for (int i = 0; i < 256; i++) value[i] = -1;
    for (int i = 0; i < 64; i++) value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
  }
};
constexpr Base64Table kBase64Decode;

int ext_base64(lua_State* L) {
  size_t l;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(luaL_checklstring(L, 1, &l));
  if (l / 3 >= SIZE_MAX / 4 - 1) return luaL_error(L, "colar resultante grande demais");
  size_t outlen = (l + 2) / 3 * 4;
  luaL_Buffer b;
  char* out = luaL_buffinitsize(L, &b, outlen);
  size_t o = 0, i = 0;
  for (; i + 3 <= l; i += 3) {
    uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    out[o++] = kBase64Alphabet[(v >> 18) & 63];
    out[o++] = kBase64Alphabet[(v >> 12) & 63];
    out[o++] = kBase64Alphabet[(v >> 6) & 63];
    out[o++] = kBase64Alphabet[v & 63];
  }
  if (l - i == 2) {
    uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8);
    out[o++] = kBase64Alphabet[(v >> 18) & 63];
    out[o++] = kBase64Alphabet[(v >> 12) & 63];
    out[o++] = kBase64Alphabet[(v >> 6) & 63];
    out[o++] = '=';
  } else if (l - i == 1) {
    uint32_t v = uint32_t{s[i]} << 16;
    out[o++] = kBase64Alphabet[(v >> 18) & 63];
    out[o++] = kBase64Alphabet[(v >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  }
  luaL_pushresultsize(&b, o);
  return 1;
}

// Lenient on the end (the first '=' ends the text, left-over bits are
// dropped, padding is optional), strict on the body (any byte that is neither
// in the alphabet nor white space is an error).
int ext_decBase64(lua_State* L) {
  size_t l;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(luaL_checklstring(L, 1, &l));
  luaL_Buffer b;
  char* out = luaL_buffinitsize(L, &b, l / 4 * 3 + 3);
  size_t o = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < l; i++) {
    unsigned char c = s[i];
    if (c == '=') break;
    int v = kBase64Decode.value[c];
    if (v < 0) {
      if (ext_isspace(c)) continue;
      return luaL_error(L, "caractere base64 inválido");
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  luaL_pushresultsize(&b, o);
  return 1;
}

// ---- zlib ---------------------------------------------------------------------------------

// An output area for zlib, taken from the state's allocator and given back
// when the holder goes out of scope, which includes an error unwinding
// through it.
class ZArea {
 public:
  explicit ZArea(lua_State* L) { allocf_ = lua_getallocf(L, &ud_); }
  ZArea(const ZArea&) = delete;
  ZArea& operator=(const ZArea&) = delete;
  ~ZArea() { release(); }

  // Replaces the area by a new one of `size` bytes (the old one is freed
  // first, its contents are not needed); false when the allocation fails.
  [[nodiscard]] bool allocate(size_t size) {
    release();
    data_ = static_cast<Bytef*>(allocf_(ud_, nullptr, 0, size));
    if (data_ != nullptr) size_ = size;
    return data_ != nullptr;
  }
  void release() {
    if (data_ != nullptr) allocf_(ud_, data_, size_, 0);
    data_ = nullptr;
    size_ = 0;
  }
  Bytef* data() const { return data_; }

 private:
  lua_Alloc allocf_;
  void* ud_ = nullptr;
  Bytef* data_ = nullptr;
  size_t size_ = 0;
};

constexpr lua_Integer kDefaultLimit = 67108864;  // 64 MiB
constexpr uint64_t kZlibMaxCount = 4294967295u;    // lengths handed to zlib are 32-bit counts
constexpr size_t kMinCapacity = 1024;

int ext_compacte(lua_State* L) {
  size_t l;
  const char* s = luaL_checklstring(L, 1, &l);
  // zlib's counts are as wide as its uLong; a text it cannot count whole is
  // refused rather than compressed in part.
  if (l > std::numeric_limits<uLong>::max()) return luaL_error(L, "erro interno na compactação");
  uLong bound = compressBound(static_cast<uLong>(l));
  ZArea area(L);
  if (!area.allocate(bound)) return luaL_error(L, "memória insuficiente");
  uLongf outlen = bound;
  if (compress(area.data(), &outlen, reinterpret_cast<const Bytef*>(s), static_cast<uLong>(l)) != Z_OK) {
    area.release();
    return luaL_error(L, "erro interno na compactação");
  }
  lua_pushlstring(L, reinterpret_cast<const char*>(area.data()), outlen);
  return 1;
}

// The output area starts at four times the input (bounded by the limit, at
// least 1 KiB) and doubles up to the limit while zlib reports it full, so a
// small stream that expands enormously costs at most `limite` bytes before it
// is refused.
int ext_descompacte(lua_State* L) {
  size_t l;
  const char* data = luaL_checklstring(L, 1, &l);
  lua_Integer limit = luaL_optinteger(L, 2, kDefaultLimit);
  luaL_argcheck(L, limit >= 1, 2, "limite positivo esperado");
  if (static_cast<uint64_t>(l) > kZlibMaxCount) return luaL_error(L, "dados compactados grandes demais");
  luaL_argcheck(L, static_cast<uint64_t>(limit) <= kZlibMaxCount, 2, "limite grande demais para zlib");
  size_t lim = static_cast<size_t>(limit);
  size_t capacity = (lim / 4 >= l) ? 4 * l : lim;
  if (capacity < kMinCapacity) capacity = (lim < kMinCapacity) ? lim : kMinCapacity;
  ZArea area(L);
  if (!area.allocate(capacity)) return luaL_error(L, "memória insuficiente");
  for (;;) {
    uLongf outlen = capacity;
    int rc = uncompress(area.data(), &outlen, reinterpret_cast<const Bytef*>(data), static_cast<uLong>(l));
    if (rc == Z_OK) {
      lua_pushlstring(L, reinterpret_cast<const char*>(area.data()), outlen);
      return 1;
    }
    if (rc != Z_BUF_ERROR) {
      area.release();
      return luaL_error(L, "dados corrompidos ou inválidos (erro zlib)");
    }
    if (capacity == lim) {
      area.release();
      return luaL_error(L, "dados descompactados excedem o limite informado");
    }
    capacity = (lim / 2 < capacity) ? lim : 2 * capacity;
    if (!area.allocate(capacity)) return luaL_error(L, "memória insuficiente (arquivo muito grande)");
  }
}

// zlib takes 32-bit counts on some platforms; a longer string is fed in
// pieces so that every byte is counted.
int ext_crc32(lua_State* L) {
  size_t l;
  const Bytef* s = reinterpret_cast<const Bytef*>(luaL_checklstring(L, 1, &l));
  uLong crc = crc32(0L, Z_NULL, 0);
  while (l > 0) {
    uInt piece = l > UINT_MAX ? UINT_MAX : static_cast<uInt>(l);
    crc = crc32(crc, s, piece);
    s += piece;
    l -= piece;
  }
  lua_pushinteger(L, static_cast<lua_Integer>(crc & 0xFFFFFFFFu));
  return 1;
}

}  // namespace

int str_apare(lua_State* L) { return ext_apare(L); }
int str_junte(lua_State* L) { return ext_junte(L); }
int str_hex(lua_State* L) { return ext_hex(L); }
int str_decHex(lua_State* L) { return ext_decHex(L); }
int str_base64(lua_State* L) { return ext_base64(L); }
int str_decBase64(lua_State* L) { return ext_decBase64(L); }
int str_compacte(lua_State* L) { return ext_compacte(L); }
int str_descompacte(lua_State* L) { return ext_descompacte(L); }
int str_crc32(lua_State* L) { return ext_crc32(L); }
