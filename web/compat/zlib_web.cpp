// A small stand-in for zlib in the WebAssembly build. `colar.compacte` writes
// a valid zlib stream made of stored (uncompressed) deflate blocks, which any
// zlib reads back; `colar.descompacte` reads such streams, and refuses a
// stream with compressed blocks as invalid data. CRC-32 is complete.
#include "zlib.h"

#include <cstdint>

namespace {

constexpr uLong kStoredMax = 65535;  // largest stored block

uint32_t adler32_of(const Bytef* p, uLong n) {
  uint32_t a = 1, b = 0;
  for (uLong i = 0; i < n; i++) {
    a = (a + p[i]) % 65521u;
    b = (b + a) % 65521u;
  }
  return (b << 16) | a;
}

}  // namespace

uLong compressBound(uLong n) { return n + 5 * (n / kStoredMax + 1) + 6; }

int compress(Bytef* dest, uLongf* destLen, const Bytef* src, uLong n) {
  if (*destLen < compressBound(n)) return Z_BUF_ERROR;
  Bytef* o = dest;
  *o++ = 0x78;  // deflate, 32 KiB window
  *o++ = 0x01;  // no dictionary, fastest level; (0x78 * 256 + 0x01) % 31 == 0
  uLong left = n;
  do {
    uLong piece = left > kStoredMax ? kStoredMax : left;
    *o++ = piece == left ? 1 : 0;  // BFINAL on the last block, BTYPE 00
    *o++ = static_cast<Bytef>(piece & 0xFF);
    *o++ = static_cast<Bytef>(piece >> 8);
    *o++ = static_cast<Bytef>(~piece & 0xFF);
    *o++ = static_cast<Bytef>((~piece >> 8) & 0xFF);
    for (uLong i = 0; i < piece; i++) *o++ = src[n - left + i];
    left -= piece;
  } while (left > 0);
  uint32_t ad = adler32_of(src, n);
  for (int shift = 24; shift >= 0; shift -= 8) *o++ = static_cast<Bytef>(ad >> shift);
  *destLen = static_cast<uLongf>(o - dest);
  return Z_OK;
}

int uncompress(Bytef* dest, uLongf* destLen, const Bytef* src, uLong n) {
  if (n < 2 || (src[0] & 0x0F) != 8 || ((src[0] << 8) | src[1]) % 31 != 0 || (src[1] & 0x20))
    return Z_DATA_ERROR;
  uLong at = 2, out = 0;
  for (;;) {
    if (at + 5 > n) return Z_DATA_ERROR;
    Bytef head = src[at];
    if ((head >> 1) != 0) return Z_DATA_ERROR;  // only stored blocks (see above)
    uLong len = src[at + 1] | (static_cast<uLong>(src[at + 2]) << 8);
    uLong nlen = src[at + 3] | (static_cast<uLong>(src[at + 4]) << 8);
    if ((len ^ 0xFFFF) != nlen) return Z_DATA_ERROR;
    at += 5;
    if (len > n - at) return Z_DATA_ERROR;
    if (len > *destLen - out) return Z_BUF_ERROR;
    for (uLong i = 0; i < len; i++) dest[out + i] = src[at + i];
    out += len;
    at += len;
    if (head & 1) break;
  }
  if (n - at < 4) return Z_DATA_ERROR;
  uint32_t want = (static_cast<uint32_t>(src[at]) << 24) | (static_cast<uint32_t>(src[at + 1]) << 16) |
                  (static_cast<uint32_t>(src[at + 2]) << 8) | src[at + 3];
  if (want != adler32_of(dest, out)) return Z_DATA_ERROR;
  *destLen = out;
  return Z_OK;
}

uLong crc32(uLong crc, const Bytef* buf, uInt len) {
  if (buf == nullptr) return 0;
  uint32_t c = static_cast<uint32_t>(crc) ^ 0xFFFFFFFFu;
  for (uInt i = 0; i < len; i++) {
    c ^= buf[i];
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}
