// Basic internal types, limits and small numeric helpers shared by the whole core.
#pragma once

#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <climits>

#include "api/lua.h"

using lu_byte = unsigned char;
using lu_mem = size_t;     // unsigned memory counter
using l_mem = ptrdiff_t;   // signed memory counter
using Instruction = uint32_t;
using lua_Unsigned_t = lua_Unsigned;

// Largest size representable in both size_t and lua_Integer.
constexpr size_t MAX_SIZE =
    sizeof(size_t) < sizeof(lua_Integer) ? SIZE_MAX : static_cast<size_t>(LUA_MAXINTEGER);
constexpr lu_mem MAX_LUMEM = static_cast<lu_mem>(~static_cast<lu_mem>(0));
constexpr l_mem MAX_LMEM = static_cast<l_mem>(MAX_LUMEM >> 1);

constexpr int MAXUPVAL = 255;          // upvalues of a closure
constexpr int LUAI_MAXCCALLS = 200;    // nested native calls
constexpr int LUAI_MAXSHORTLEN = 40;   // longest interned string
constexpr int MINSTRTABSIZE = 128;     // initial buckets of the interning table
constexpr int STRCACHE_N = 53;         // rows of the API string cache
constexpr int STRCACHE_M = 2;          // entries per row
constexpr int LUA_MINBUFFER = 32;      // initial size of the lexer's token buffer
constexpr int BASIC_STACK_SIZE = 2 * LUA_MINSTACK;  // 40 slots for a new thread
constexpr int EXTRA_STACK = 5;                      // spare slots beyond stack_last
constexpr int ERRORSTACKSIZE = LUAI_MAXSTACK + 200; // while raising a stack overflow
constexpr int LFIELDS_PER_FLUSH = 50;               // list items per SETLIST
constexpr int LUAI_MAXINDEXCHAIN = 2000;             // __índice/__novoÍndice chain limit

#define l_likely(x) __builtin_expect(((x) != 0), 1)
#define l_unlikely(x) __builtin_expect(((x) != 0), 0)

// Internal invariants. Checked only in builds configured with assertions
// (the asan, gcstress and gcstep presets); elsewhere they cost nothing. A
// failed check names the condition and where it was written, then aborts:
// past a broken invariant nothing the program does can be trusted.
[[noreturn]] void luai_assertfail(const char* what, const char* file, int line) noexcept;
#if defined(QUELORA_DEBUG_ASSERTS)
#define lua_assert(c) (l_likely(c) ? (void)0 : luai_assertfail(#c, __FILE__, __LINE__))
#else
#define lua_assert(c) ((void)0)
#endif

inline lua_Unsigned l_castS2U(lua_Integer i) { return static_cast<lua_Unsigned>(i); }
inline lua_Integer l_castU2S(lua_Unsigned u) { return static_cast<lua_Integer>(u); }

// Float operations on lua_Number, spelled once so every part agrees.
inline lua_Number luai_numidiv(lua_Number a, lua_Number b) { return std::floor(a / b); }
inline lua_Number luai_numpow(lua_Number a, lua_Number b) {
  return b == 2 ? a * a : std::pow(a, b);
}
// Float modulo with the sign of the divisor.
inline lua_Number luai_nummod(lua_Number a, lua_Number b) {
  lua_Number m = std::fmod(a, b);
  if (m * b < 0) m += b;
  return m;
}

// Float -> integer when the float lies in [minint, maxint+1): the caller has
// already rounded it.
inline bool lua_numbertointeger(lua_Number n, lua_Integer* p) {
  if (n >= static_cast<lua_Number>(LUA_MININTEGER) && n < -static_cast<lua_Number>(LUA_MININTEGER)) {
    *p = static_cast<lua_Integer>(n);
    return true;
  }
  return false;
}
