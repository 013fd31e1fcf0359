// Digests, encodings and randomness for the package tools: SHA-256 and Base64
// from GLib (with a decoder that accepts only canonical text), nonces and the
// random names of temporaries from the kernel's generator, and the platform
// description packages are compared against.
#include <glib.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "nativo/nativo.h"

namespace {

bool base64_letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

#if defined(__x86_64__)
constexpr const char* kMachine = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kMachine = "aarch64";
#else
#error "unknown machine for plataforma()"
#endif

}  // namespace

bool nativo_random(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

void nativo_hex(const unsigned char* bytes, size_t n, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
}

uint32_t nativo_random_name(const char* prefix, char* out, size_t size) {
  unsigned char bytes[16];
  size_t plen = std::strlen(prefix);
  if (plen + 33 > size) return code::kBufferOverflow;
  if (!nativo_random(bytes, sizeof bytes)) return code::kGenFailure;
  std::memcpy(out, prefix, plen);
  nativo_hex(bytes, sizeof bytes, out + plen);
  out[plen + 32] = '\0';
  return 0;
}

// sha256(dados): 64 lower-case hexadecimal digits.
int nativo_sha256(lua_State* L) {
  size_t len;
  const char* data = luaL_checklstring(L, 1, &len);
  MemoryBox* box = nativo_box_new(L);
  box->p = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data), len);
  lua_pushstring(L, static_cast<const char*>(box->p));
  nativo_box_free(box);
  return 1;
}

// base64(dados): standard alphabet, padded, one line.
int nativo_base64(lua_State* L) {
  size_t len;
  const char* data = luaL_checklstring(L, 1, &len);
  luaL_argcheck(L, len <= kMaxContent, 1, "conteudo excessivo");
  MemoryBox* box = nativo_box_new(L);
  box->p = g_base64_encode(reinterpret_cast<const guchar*>(data), len);
  lua_pushstring(L, static_cast<const char*>(box->p));
  nativo_box_free(box);
  return 1;
}

// decodBase64(texto): only the exact text base64 would give for some bytes, so
// that one content has one spelling (no spare bits, no stray characters).
int nativo_decod_base64(lua_State* L) {
  size_t len;
  const char* text = luaL_checklstring(L, 1, &len);
  luaL_argcheck(L, len <= kMaxContent && len % 4 == 0, 1, "base64 invalido");
  if (len == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  size_t pads = 0;
  if (text[len - 1] == '=') {
    pads = 1;
    if (text[len - 2] == '=') pads = 2;
  }
  for (size_t i = 0; i < len - pads; ++i)
    luaL_argcheck(L, base64_letter(static_cast<unsigned char>(text[i])), 1, "base64 invalido");
  gsize size = 0;
  MemoryBox* bytes = nativo_box_new(L);
  bytes->p = g_base64_decode(text, &size);
  MemoryBox* again = nativo_box_new(L);
  again->p = g_base64_encode(static_cast<const guchar*>(bytes->p), size);
  const char* canonical = static_cast<const char*>(again->p);
  bool same = std::strlen(canonical) == len && std::memcmp(canonical, text, len) == 0;
  nativo_box_free(again);
  if (!same) {
    nativo_box_free(bytes);
    return luaL_argerror(L, 1, "base64 nao canonico");
  }
  lua_pushlstring(L, static_cast<const char*>(bytes->p), size);
  nativo_box_free(bytes);
  return 1;
}

// nonce(): 16 random bytes as 32 hexadecimal digits.
int nativo_nonce(lua_State* L) {
  unsigned char bytes[16];
  if (!nativo_random(bytes, sizeof bytes)) return nativo_fail(L, "aleatoriedade", code::kGenFailure);
  char hex[32];
  nativo_hex(bytes, sizeof bytes, hex);
  lua_pushlstring(L, hex, sizeof hex);
  return 1;
}

// plataforma(): what this build runs on and the core interface it was made for.
int nativo_plataforma(lua_State* L) {
  lua_createtable(L, 0, 5);
  lua_pushliteral(L, "Linux");
  lua_setfield(L, -2, "sistema");
  lua_pushstring(L, kMachine);
  lua_setfield(L, -2, "maquina");
  lua_pushinteger(L, LUA_VERSION_NUM);
  lua_setfield(L, -2, "abi");
  lua_pushinteger(L, QUELORA_VERSION_WORD);
  lua_setfield(L, -2, "abiDados");
  lua_pushinteger(L, static_cast<lua_Integer>(sizeof(void*) * 8));
  lua_setfield(L, -2, "ponteiros");
  return 1;
}
