// Binary packing: empacote, desempacote and porte.
//
// A format is a sequence of options, each with an optional size; the
// integer, float and string options write and read fixed layouts in either
// byte order, with padding for alignment. Every size read from a format is
// bounded (integers to 16 bytes, counts to 2,147,483,647), and unpacking
// checks each field against the data before reading it.
#include <bit>
#include <climits>
#include <cstring>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "lib/strlib.h"

namespace {

constexpr int kNB = CHAR_BIT;               // bits in a byte
constexpr int kMC = (1 << kNB) - 1;         // mask of one byte
constexpr int kSzInt = sizeof(lua_Integer);  // bytes of the integer type
constexpr int kMaxIntSize = 16;             // widest integer option
constexpr int kMaxAlign = 8;                // default of '!' without a size
constexpr char kPackPad = 0x00;             // padding and alignment bytes

enum class KOption {
  integer,   // signed integer
  unsigned_, // unsigned integer
  floating,  // float or double
  chars,     // fixed-size string
  string,    // string with a length prefix
  zstring,   // zero-terminated string
  padding,   // one padding byte
  paddalign, // padding up to the alignment of the next option
  nop        // no data (space, byte order, maximum alignment)
};

struct Header {
  lua_State* L;
  bool islittle;
  int maxalign;
};

inline bool digit(int c) { return '0' <= c && c <= '9'; }

// Reads an optional count; stops before the value could pass kStrMaxSize.
int getnum(const char** fmt, int df) {
  if (!digit(**fmt)) return df;
  int a = 0;
  do {
    a = a * 10 + (*((*fmt)++) - '0');
  } while (digit(**fmt) && a <= (static_cast<int>(kStrMaxSize) - 9) / 10);
  return a;
}

// A count that must be an integer size, 1..16.
int getnumlimit(Header* h, const char** fmt, int df) {
  int sz = getnum(fmt, df);
  if (sz > kMaxIntSize || sz <= 0)
    return luaL_error(h->L, "tamanho inteiro (%d) fora dos limites [1,%d]", sz, kMaxIntSize);
  return sz;
}

KOption getoption(Header* h, const char** fmt, int* size) {
  int opt = *((*fmt)++);
  *size = 0;
  switch (opt) {
    case 'b': *size = 1; return KOption::integer;
    case 'B': *size = 1; return KOption::unsigned_;
    case 'h': *size = 2; return KOption::integer;
    case 'H': *size = 2; return KOption::unsigned_;
    case 'l': *size = 4; return KOption::integer;
    case 'L': *size = 4; return KOption::unsigned_;
    case 'j': *size = kSzInt; return KOption::integer;
    case 'J': *size = kSzInt; return KOption::unsigned_;
    case 'T': *size = 8; return KOption::unsigned_;
    case 'f': *size = sizeof(float); return KOption::floating;
    case 'd': *size = sizeof(double); return KOption::floating;
    case 'n': *size = sizeof(lua_Number); return KOption::floating;
    case 'i': *size = getnumlimit(h, fmt, 4); return KOption::integer;
    case 'I': *size = getnumlimit(h, fmt, 4); return KOption::unsigned_;
    case 's': *size = getnumlimit(h, fmt, 8); return KOption::string;
    case 'c':
      *size = getnum(fmt, -1);
      if (*size == -1) luaL_error(h->L, "falta o tamanho para a opção de formato 'c'");
      return KOption::chars;
    case 'z': return KOption::zstring;
    case 'x': *size = 1; return KOption::padding;
    case 'X': return KOption::paddalign;
    case ' ': break;
    case '<': h->islittle = true; break;
    case '>': h->islittle = false; break;
    case '=': h->islittle = (std::endian::native == std::endian::little); break;
    case '!': h->maxalign = getnumlimit(h, fmt, kMaxAlign); break;
    default: luaL_error(h->L, "opção de formato inválida '%c'", opt);
  }
  return KOption::nop;
}

// Reads the next option with its size and the padding needed before it to
// align it, given the bytes so far.
KOption getdetails(Header* h, size_t totalsize, const char** fmt, int* psize, int* ntoalign) {
  KOption opt = getoption(h, fmt, psize);
  int align = *psize;  // usually an option aligns to its own size
  if (opt == KOption::paddalign) {  // 'X' takes the alignment of the option after it
    if (**fmt == '\0' || getoption(h, fmt, &align) == KOption::chars || align == 0)
      luaL_argerror(h->L, 1, "opção seguinte inválida para a opção 'X'");
  }
  if (align <= 1 || opt == KOption::chars) {
    *ntoalign = 0;
  } else {
    if (align > h->maxalign) align = h->maxalign;
    if ((align & (align - 1)) != 0) luaL_argerror(h->L, 1, "o formato solicita alinhamento que não é potência de 2");
    *ntoalign = (align - static_cast<int>(totalsize & static_cast<size_t>(align - 1))) & (align - 1);
  }
  return opt;
}

// Writes n in `size` bytes; bytes past the integer's own width repeat its sign.
void packint(luaL_Buffer* b, lua_Unsigned n, bool islittle, int size, bool neg) {
  char* buff = luaL_prepbuffsize(b, static_cast<size_t>(size));
  buff[islittle ? 0 : size - 1] = static_cast<char>(n & kMC);
  for (int i = 1; i < size; i++) {
    n >>= kNB;
    buff[islittle ? i : size - 1 - i] = static_cast<char>(n & kMC);
  }
  if (neg && size > kSzInt)
    for (int i = kSzInt; i < size; i++) buff[islittle ? i : size - 1 - i] = static_cast<char>(kMC);
  luaL_addsize(b, static_cast<size_t>(size));
}

// Copies size bytes between native order and the requested one.
void copywithendian(char* dest, const char* src, int size, bool islittle) {
  if (islittle == (std::endian::native == std::endian::little)) {
    std::memcpy(dest, src, static_cast<size_t>(size));
  } else {
    dest += size - 1;
    while (size-- != 0) *(dest--) = *(src++);
  }
}

lua_Integer unpackint(lua_State* L, const char* str, bool islittle, int size, bool issigned) {
  lua_Unsigned res = 0;
  int limit = (size <= kSzInt) ? size : kSzInt;
  for (int i = limit - 1; i >= 0; i--) {
    res <<= kNB;
    res |= static_cast<unsigned char>(str[islittle ? i : size - 1 - i]);
  }
  if (size < kSzInt) {
    if (issigned) {  // extend the sign bit
      lua_Unsigned mask = static_cast<lua_Unsigned>(1) << (size * kNB - 1);
      res = ((res ^ mask) - mask);
    }
  } else if (size > kSzInt) {
    // The extra bytes must be what the integer's sign makes them.
    int mask = (!issigned || static_cast<lua_Integer>(res) >= 0) ? 0 : kMC;
    for (int i = limit; i < size; i++) {
      if (static_cast<unsigned char>(str[islittle ? i : size - 1 - i]) != mask)
        luaL_error(L, "inteiro de %d bytes não cabe em um inteiro Quelorá", size);
    }
  }
  return static_cast<lua_Integer>(res);
}

}  // namespace

int str_empacote(lua_State* L) {
  luaL_Buffer b;
  Header h{L, std::endian::native == std::endian::little, 1};
  const char* fmt = luaL_checkstring(L, 1);
  int arg = 1;
  size_t totalsize = 0;
  lua_pushnil(L);  // keeps the arguments apart from the buffer's box
  luaL_buffinit(L, &b);
  while (*fmt != '\0') {
    int size, ntoalign;
    KOption opt = getdetails(&h, totalsize, &fmt, &size, &ntoalign);
    totalsize += static_cast<size_t>(ntoalign) + static_cast<size_t>(size);
    while (ntoalign-- > 0) luaL_addchar(&b, kPackPad);
    arg++;
    switch (opt) {
      case KOption::integer: {
        lua_Integer n = luaL_checkinteger(L, arg);
        if (size < kSzInt) {
          lua_Integer lim = static_cast<lua_Integer>(1) << ((size * kNB) - 1);
          luaL_argcheck(L, -lim <= n && n < lim, arg, "estouro de inteiro");
        }
        packint(&b, static_cast<lua_Unsigned>(n), h.islittle, size, n < 0);
        break;
      }
      case KOption::unsigned_: {
        lua_Integer n = luaL_checkinteger(L, arg);
        if (size < kSzInt)
          luaL_argcheck(L, static_cast<lua_Unsigned>(n) < (static_cast<lua_Unsigned>(1) << (size * kNB)), arg,
                        "estouro de inteiro sem sinal");
        packint(&b, static_cast<lua_Unsigned>(n), h.islittle, size, false);
        break;
      }
      case KOption::floating: {
        char* buff = luaL_prepbuffsize(&b, static_cast<size_t>(size));
        lua_Number n = luaL_checknumber(L, arg);
        char bytes[sizeof(double)];
        if (size == static_cast<int>(sizeof(float))) {
          float f = static_cast<float>(n);
          std::memcpy(bytes, &f, sizeof(f));
        } else {
          double d = static_cast<double>(n);
          std::memcpy(bytes, &d, sizeof(d));
        }
        copywithendian(buff, bytes, size, h.islittle);
        luaL_addsize(&b, static_cast<size_t>(size));
        break;
      }
      case KOption::chars: {
        size_t len;
        const char* s = luaL_checklstring(L, arg, &len);
        luaL_argcheck(L, len <= static_cast<size_t>(size), arg, "colar maior que o tamanho fornecido");
        luaL_addlstring(&b, s, len);
        size_t pad = static_cast<size_t>(size) - len;
        if (pad > 0) {
          char* p = luaL_prepbuffsize(&b, pad);
          std::memset(p, kPackPad, pad);
          luaL_addsize(&b, pad);
        }
        break;
      }
      case KOption::string: {
        size_t len;
        const char* s = luaL_checklstring(L, arg, &len);
        luaL_argcheck(L, size >= static_cast<int>(sizeof(size_t)) || len < (static_cast<size_t>(1) << (size * kNB)),
                      arg, "o tamanho do colar não cabe no tamanho fornecido");
        packint(&b, static_cast<lua_Unsigned>(len), h.islittle, size, false);
        luaL_addlstring(&b, s, len);
        totalsize += len;
        break;
      }
      case KOption::zstring: {
        size_t len;
        const char* s = luaL_checklstring(L, arg, &len);
        luaL_argcheck(L, std::strlen(s) == len, arg, "o colar contém zeros");
        luaL_addlstring(&b, s, len);
        luaL_addchar(&b, '\0');
        totalsize += len + 1;
        break;
      }
      case KOption::padding:
        luaL_addchar(&b, kPackPad);
        arg--;
        break;
      case KOption::paddalign:
      case KOption::nop:
        arg--;  // these take no argument
        break;
    }
  }
  luaL_pushresult(&b);
  return 1;
}

int str_porte(lua_State* L) {
  Header h{L, std::endian::native == std::endian::little, 1};
  const char* fmt = luaL_checkstring(L, 1);
  size_t totalsize = 0;
  while (*fmt != '\0') {
    int size, ntoalign;
    KOption opt = getdetails(&h, totalsize, &fmt, &size, &ntoalign);
    size_t item = static_cast<size_t>(size) + static_cast<size_t>(ntoalign);
    luaL_argcheck(L, totalsize <= kStrMaxSize - item && item <= kStrMaxSize, 1, "resultado do formato grande demais");
    totalsize += item;
    if (opt == KOption::string || opt == KOption::zstring) luaL_argerror(L, 1, "formato de tamanho variável");
  }
  lua_pushinteger(L, static_cast<lua_Integer>(totalsize));
  return 1;
}

int str_desempacote(lua_State* L) {
  Header h{L, std::endian::native == std::endian::little, 1};
  const char* fmt = luaL_checkstring(L, 1);
  size_t ld;
  const char* data = luaL_checklstring(L, 2, &ld);
  size_t pos = static_cast<size_t>(str_posrelat(luaL_optinteger(L, 3, 1), ld)) - 1;
  int n = 0;  // results so far
  luaL_argcheck(L, pos <= ld, 3, "posição inicial fora do colar");
  while (*fmt != '\0') {
    int size, ntoalign;
    KOption opt = getdetails(&h, pos, &fmt, &size, &ntoalign);
    size_t need = static_cast<size_t>(ntoalign) + static_cast<size_t>(size);
    if (need > ld - pos) luaL_argerror(L, 2, "dados do colar insuficientes");
    pos += static_cast<size_t>(ntoalign);
    luaL_checkstack(L, 2, "muitos resultados");
    n++;
    switch (opt) {
      case KOption::integer:
      case KOption::unsigned_:
        lua_pushinteger(L, unpackint(L, data + pos, h.islittle, size, opt == KOption::integer));
        break;
      case KOption::floating: {
        char bytes[sizeof(double)];
        copywithendian(bytes, data + pos, size, h.islittle);
        if (size == static_cast<int>(sizeof(float))) {
          float f;
          std::memcpy(&f, bytes, sizeof(f));
          lua_pushnumber(L, static_cast<lua_Number>(f));
        } else {
          double d;
          std::memcpy(&d, bytes, sizeof(d));
          lua_pushnumber(L, static_cast<lua_Number>(d));
        }
        break;
      }
      case KOption::chars:
        lua_pushlstring(L, data + pos, static_cast<size_t>(size));
        break;
      case KOption::string: {
        size_t len = static_cast<size_t>(unpackint(L, data + pos, h.islittle, size, false));
        luaL_argcheck(L, len <= ld - pos - static_cast<size_t>(size), 2, "dados do colar insuficientes");
        lua_pushlstring(L, data + pos + size, len);
        pos += len;
        break;
      }
      case KOption::zstring: {
        // The terminating zero must lie inside the data, not be the one every
        // string carries after its end.
        const void* zero = std::memchr(data + pos, '\0', ld - pos);
        luaL_argcheck(L, zero != nullptr, 2, "dados do colar insuficientes");
        size_t len = static_cast<size_t>(static_cast<const char*>(zero) - (data + pos));
        lua_pushlstring(L, data + pos, len);
        pos += len + 1;
        break;
      }
      case KOption::padding:
      case KOption::paddalign:
      case KOption::nop:
        n--;  // no value
        break;
    }
    pos += static_cast<size_t>(size);
  }
  lua_pushinteger(L, static_cast<lua_Integer>(pos) + 1);
  return n + 1;
}
