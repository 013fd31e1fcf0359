// Math library: the table `mat`.
#include <atomic>
#include <cmath>
#include <cstdint>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"

namespace {

// Stored in the library table as the field "pi" by luaopen_math.
constexpr lua_Number PI = 3.141592653589793;

// Pushes d as an integer when it lies in [-2^63, 2^63), else as a float
// (infinities and NaN included).
void pushnumint(lua_State* L, lua_Number d) {
  // Both bounds are exact doubles, so the cast below only sees values that fit; NaN fails both
  // comparisons and is pushed as a float.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0)
    lua_pushinteger(L, static_cast<lua_Integer>(d));
  else
    lua_pushnumber(L, d);
}

// ---- random numbers ---------------------------------------------------------------
//
// A generator of values 0..32767 with one fixed sequence per seed, the same
// on every machine: a linear congruence modulo 2^32 whose bits 16..30 are the
// value, starting from state 1. Like the C library's rand, the state belongs
// to the process.
std::atomic<uint32_t> randstate{1};

// Each call advances the shared state once and returns 15 bits of the new state, so results lie in
// 0..32767; math_aleatorio divides by 32768 to land in [0, 1).
int nextrandom() {
  // Unsigned 32-bit arithmetic wraps, which supplies the modulo 2^32 of the congruence without an
  // explicit operation.
  uint32_t s = randstate.load(std::memory_order_relaxed) * 214013u + 2531011u;
  randstate.store(s, std::memory_order_relaxed);
  // For example, a state of 0x12345678 shifted right 16 bits is 0x1234, and the mask keeps it as
  // 4660.
  return static_cast<int>((s >> 16) & 0x7FFF);
}

// The seed replaces the state outright; math_semente then draws and discards one value.
void seedrandom(uint32_t seed) { randstate.store(seed, std::memory_order_relaxed); }

// ---- functions ------------------------------------------------------------------------

int math_absoluto(lua_State* L) {
  // Integers keep their subtype and floats go to fabs, so absoluto(-5) gives the integer 5 and
  // absoluto(-5.0) gives 5.0.
  if (lua_isinteger(L, 1)) {
    lua_Integer n = lua_tointeger(L, 1);
    // 0 - n in unsigned arithmetic: the smallest integer stays itself.
    if (n < 0) n = static_cast<lua_Integer>(0u - static_cast<lua_Unsigned>(n));
    lua_pushinteger(L, n);
  } else {
    lua_pushnumber(L, std::fabs(luaL_checknumber(L, 1)));
  }
  return 1;
}

int math_arcoCosseno(lua_State* L) {
  lua_pushnumber(L, std::acos(luaL_checknumber(L, 1)));
  return 1;
}

int math_arcoSeno(lua_State* L) {
  lua_pushnumber(L, std::asin(luaL_checknumber(L, 1)));
  return 1;
}

int math_arcoTangente(lua_State* L) {
  lua_Number y = luaL_checknumber(L, 1);
  // With no second argument x is 1, so arcoTangente(y) is the plain arc tangent; with both, the
  // signs pick the quadrant, e.g. arcoTangente(1, -1) is about 2.356.
  lua_Number x = luaL_optnumber(L, 2, 1);
  lua_pushnumber(L, std::atan2(y, x));
  return 1;
}

int math_teto(lua_State* L) {
  // An integer is returned as it is by dropping any extra arguments; a float is ceiled and becomes
  // an integer when it fits, e.g. teto(2.1) gives 3 but teto(1e300) stays a float.
  if (lua_isinteger(L, 1))
    lua_settop(L, 1);
  else
    pushnumint(L, std::ceil(luaL_checknumber(L, 1)));
  return 1;
}

int math_cosseno(lua_State* L) {
  lua_pushnumber(L, std::cos(luaL_checknumber(L, 1)));
  return 1;
}

int math_graus(lua_State* L) {
  lua_pushnumber(L, luaL_checknumber(L, 1) * 57.29577951308232);
  return 1;
}

int math_expoente(lua_State* L) {
  lua_pushnumber(L, std::exp(luaL_checknumber(L, 1)));
  return 1;
}

int math_paraInteiro(lua_State* L) {
  int valid;
  // Floats with an exact integer value convert, so paraInteiro(3.0) gives 3 while paraInteiro(3.5)
  // gives nil.
  lua_Integer n = lua_tointegerx(L, 1, &valid);
  if (valid) {
    lua_pushinteger(L, n);
  } else {
    // Raises only when no argument was passed; an explicit nil or any other value that does not
    // convert gives nil.
    luaL_checkany(L, 1);
    lua_pushnil(L);
  }
  return 1;
}

int math_piso(lua_State* L) {
  // Same shape as math_teto, rounding down: piso(-2.5) gives -3.
  if (lua_isinteger(L, 1))
    lua_settop(L, 1);
  else
    pushnumint(L, std::floor(luaL_checknumber(L, 1)));
  return 1;
}

// Rounding half away from zero in double arithmetic. A value of magnitude
// 2^52 or more has no fraction, and adding 0.5 to it could round it to the
// next even integer, so it is returned as it is.
lua_Number roundhalf(lua_Number v) {
  // 0x1p52 is 2^52. Below it, halves move away from zero: 2.5 gives 3 and -2.5 gives -3.
  if (std::fabs(v) >= 0x1p52) return v;
  return v >= 0 ? std::floor(v + 0.5) : std::ceil(v - 0.5);
}

// pow overflows to infinity or underflows to zero once casas passes about 308 in magnitude, and
// scaling by either would yield infinity or NaN, so callers then return the input unchanged.
inline bool usablescale(lua_Number c) { return c != 0 && std::isfinite(c); }

int math_arredonde(lua_State* L) {
  // casas counts decimal places; a negative count rounds to tens, hundreds and so on.
  lua_Integer casas = luaL_optinteger(L, 2, 0);
  if (lua_isinteger(L, 1)) {
    lua_Integer x = lua_tointeger(L, 1);
    // An integer has no decimals, so only a negative casas changes it, and that result is a float.
    if (casas >= 0) {
      lua_pushinteger(L, x);
      return 1;
    }
    // For example, x = 1234 with casas = -2 gives c = 100; 12.34 rounds to 12, and the result is
    // 1200.0.
    lua_Number c = std::pow(10.0, -static_cast<lua_Number>(casas));
    lua_Number fx = static_cast<lua_Number>(x);
    lua_pushnumber(L, usablescale(c) ? roundhalf(fx / c) * c : fx);
    return 1;
  }
  lua_Number x = luaL_checknumber(L, 1);
  // With no places the result becomes an integer when it fits, e.g. arredonde(2.5) gives 3; every
  // other float path pushes a float.
  if (casas == 0) {
    pushnumint(L, roundhalf(x));
    return 1;
  }
  // For example, x = 3.14159 with casas = 2 gives c = 100; 314.159 rounds to 314, and 314 / 100
  // gives 3.14.
  lua_Number c = std::pow(10.0, std::fabs(static_cast<lua_Number>(casas)));
  if (!usablescale(c))
    lua_pushnumber(L, x);
  else if (casas > 0)
    lua_pushnumber(L, roundhalf(x * c) / c);
  else
    lua_pushnumber(L, roundhalf(x / c) * c);
  return 1;
}

int math_resto(lua_State* L) {
  if (lua_isinteger(L, 1) && lua_isinteger(L, 2)) {
    lua_Integer d = lua_tointeger(L, 2);
    // Adding 1 in unsigned arithmetic maps 0 to 1 and -1 to 0, so one comparison catches both;
    // every other divisor gives at least 2.
    if (static_cast<lua_Unsigned>(d) + 1u <= 1u) {  // 0 or -1
      luaL_argcheck(L, d != 0, 2, "zero");
      lua_pushinteger(L, 0);  // m % -1 is 0, and the C operator could overflow
    } else {
      // The C++ operator truncates toward zero, so the result takes the dividend's sign: resto(-7,
      // 3) gives -1.
      lua_pushinteger(L, lua_tointeger(L, 1) % d);
    }
  } else {
    // fmod also keeps the dividend's sign, and a zero divisor gives NaN rather than an error.
    lua_pushnumber(L, std::fmod(luaL_checknumber(L, 1), luaL_checknumber(L, 2)));
  }
  return 1;
}

int math_menorSemSinal(lua_State* L) {
  lua_Integer a = luaL_checkinteger(L, 1);
  lua_Integer b = luaL_checkinteger(L, 2);
  // Viewed as unsigned, negatives rank above all non-negatives, so menorSemSinal(1, -1) is true.
  lua_pushboolean(L, static_cast<lua_Unsigned>(a) < static_cast<lua_Unsigned>(b));
  return 1;
}

int math_logaritmo(lua_State* L) {
  lua_Number x = luaL_checknumber(L, 1);
  lua_Number res;
  if (lua_isnoneornil(L, 2)) {
    res = std::log(x);
  } else {
    lua_Number base = luaL_checknumber(L, 2);
    // Base 10 uses log10 directly, so logaritmo(1000, 10) gives exactly 3; any other base divides
    // natural logarithms.
    res = base == 10.0 ? std::log10(x) : std::log(x) / std::log(base);
  }
  lua_pushnumber(L, res);
  return 1;
}

// máximo and mínimo: at least one argument, and the first of the extreme
// ones is returned itself (an equal later value does not replace it).
int pushextreme(lua_State* L, bool greatest) {
  int n = lua_gettop(L);
  luaL_argcheck(L, n >= 1, 1, "valor esperado");
  int best = 1;
  // The index changes only on a strict less-than, so ties keep the earlier argument; lua_compare
  // may call __lt metamethods or raise for values that cannot be compared.
  for (int i = 2; i <= n; i++)
    if (greatest ? lua_compare(L, best, i, LUA_OPLT) : lua_compare(L, i, best, LUA_OPLT)) best = i;
  // The chosen argument is pushed as it is, so máximo(1, 2.0) gives the float 2.0.
  lua_pushvalue(L, best);
  return 1;
}

int math_maximo(lua_State* L) { return pushextreme(L, true); }

int math_minimo(lua_State* L) { return pushextreme(L, false); }

int math_separa(lua_State* L) {
  // An integer is its own integral part, and its fraction is the float 0.0.
  if (lua_isinteger(L, 1)) {
    lua_settop(L, 1);
    lua_pushnumber(L, 0);
    return 2;
  }
  lua_Number n = luaL_checknumber(L, 1);
  // Truncation toward zero: separa(-3.7) gives -3 and about -0.7.
  lua_Number ip = n < 0 ? std::ceil(n) : std::floor(n);
  pushnumint(L, ip);
  lua_pushnumber(L, n == ip ? 0.0 : n - ip);  // the infinities have no fraction
  return 2;
}

int math_radianos(lua_State* L) {
  lua_pushnumber(L, luaL_checknumber(L, 1) * 0.017453292519943295);
  return 1;
}

int math_aleatorio(lua_State* L) {
  // Drawn before the arguments are checked, so a call that then raises still advances the
  // generator.
  lua_Number f = static_cast<lua_Number>(nextrandom()) / 32768.0;  // in [0, 1)
  lua_Integer low, up;
  switch (lua_gettop(L)) {
    case 0:
      lua_pushnumber(L, f);
      return 1;
    case 1:
      low = 1;
      up = luaL_checkinteger(L, 1);
      break;
    case 2:
      low = luaL_checkinteger(L, 1);
      up = luaL_checkinteger(L, 2);
      break;
    default:
      return luaL_error(L, "número errado de argumentos");
  }
  luaL_argcheck(L, low <= up, 1, "intervalo está vazio");
  // Refuses ranges whose width up - low would overflow; a non-negative low cannot overflow, but
  // low = -1 with up = LUA_MAXINTEGER is refused.
  luaL_argcheck(L, low >= 0 || up <= LUA_MAXINTEGER + low, 1, "intervalo muito grande");
  // For example, aleatório(1, 6) with f = 0.5 scales f to 3.0 and returns 3 + 1 = 4; because f is
  // below 1 the result never passes up.
  f *= static_cast<lua_Number>(up - low) + 1.0;
  lua_pushinteger(L, static_cast<lua_Integer>(f) + low);
  return 1;
}

int math_semente(lua_State* L) {
  lua_Number x = std::trunc(luaL_checknumber(L, 1));
  // A value outside the integers (or NaN) converts as the processor's own
  // conversion does, to the smallest integer, whose low 32 bits are zero.
  lua_Integer n = (x >= -9223372036854775808.0 && x < 9223372036854775808.0)
                      ? static_cast<lua_Integer>(x)
                      : LUA_MININTEGER;
  // Only the low 32 bits seed the state, so 1 and 4294967297 give the same sequence.
  seedrandom(static_cast<uint32_t>(static_cast<lua_Unsigned>(n)));
  (void)nextrandom();
  return 0;
}

int math_seno(lua_State* L) {
  lua_pushnumber(L, std::sin(luaL_checknumber(L, 1)));
  return 1;
}

int math_raiz(lua_State* L) {
  lua_pushnumber(L, std::sqrt(luaL_checknumber(L, 1)));
  return 1;
}

int math_tangente(lua_State* L) {
  lua_pushnumber(L, std::tan(luaL_checknumber(L, 1)));
  return 1;
}

int math_tipo(lua_State* L) {
  // lua_type is used, so a numeric string such as "10" gives nil instead of a subtype.
  if (lua_type(L, 1) == LUA_TNUMBER) {
    lua_pushstring(L, lua_isinteger(L, 1) ? "inteiro" : "flutuante");
  } else {
    luaL_checkany(L, 1);
    lua_pushnil(L);
  }
  return 1;
}

int math_cossenoHiperbolico(lua_State* L) {
  lua_pushnumber(L, std::cosh(luaL_checknumber(L, 1)));
  return 1;
}

int math_senoHiperbolico(lua_State* L) {
  lua_pushnumber(L, std::sinh(luaL_checknumber(L, 1)));
  return 1;
}

int math_tangenteHiperbolica(lua_State* L) {
  lua_pushnumber(L, std::tanh(luaL_checknumber(L, 1)));
  return 1;
}

int math_potencia(lua_State* L) {
  lua_Number x = luaL_checknumber(L, 1);
  lua_Number y = luaL_checknumber(L, 2);
  lua_pushnumber(L, std::pow(x, y));
  return 1;
}

int math_decompoe2(lua_State* L) {
  int e;
  // The mantissa satisfies 0.5 <= |m| < 1 with x = m * 2^e, e.g. 8 gives 0.5 and 4; zero gives 0
  // and 0.
  lua_pushnumber(L, std::frexp(luaL_checknumber(L, 1), &e));
  lua_pushinteger(L, e);
  return 2;
}

int math_recompoe2(lua_State* L) {
  lua_Number x = luaL_checknumber(L, 1);
  // The exponent's low 32 bits, as a signed 32-bit value.
  int ep = static_cast<int>(static_cast<uint32_t>(static_cast<lua_Unsigned>(luaL_checkinteger(L, 2))));
  // Reverses decompõe2: recompõe2(0.5, 4) gives 8.0.
  lua_pushnumber(L, std::ldexp(x, ep));
  return 1;
}

int math_log10(lua_State* L) {
  lua_pushnumber(L, std::log10(luaL_checknumber(L, 1)));
  return 1;
}

// Each name becomes a key of the table built by luaopen_math; the final nullptr pair ends the list
// for luaL_setfuncs.
const luaL_Reg math_funcs[] = {
    {"absoluto", math_absoluto},
    {"arcoCosseno", math_arcoCosseno},
    {"arcoSeno", math_arcoSeno},
    {"arcoTangente", math_arcoTangente},
    {"teto", math_teto},
    {"cosseno", math_cosseno},
    {"graus", math_graus},
    {"expoente", math_expoente},
    {"paraInteiro", math_paraInteiro},
    {"piso", math_piso},
    {"arredonde", math_arredonde},
    {"resto", math_resto},
    {"menorSemSinal", math_menorSemSinal},
    {"logaritmo", math_logaritmo},
    {"máximo", math_maximo},
    {"mínimo", math_minimo},
    {"separa", math_separa},
    {"radianos", math_radianos},
    {"aleatório", math_aleatorio},
    {"semente", math_semente},
    {"seno", math_seno},
    {"raiz", math_raiz},
    {"tangente", math_tangente},
    {"tipo", math_tipo},
    {"cossenoHiperbólico", math_cossenoHiperbolico},
    {"senoHiperbólico", math_senoHiperbolico},
    {"tangenteHiperbólica", math_tangenteHiperbolica},
    {"potência", math_potencia},
    {"decompõe2", math_decompoe2},
    {"recompõe2", math_recompoe2},
    {"log10", math_log10},
    {nullptr, nullptr}};

}  // namespace

int luaopen_math(lua_State* L) {
  luaL_checkversion(L);
  // The 35 slots cover the 31 functions plus pi, infinito, máximoInteiro and mínimoInteiro.
  lua_createtable(L, 0, 35);
  luaL_setfuncs(L, math_funcs, 0);
  lua_pushnumber(L, PI);
  lua_setfield(L, -2, "pi");
  lua_pushnumber(L, HUGE_VAL);
  lua_setfield(L, -2, "infinito");
  lua_pushinteger(L, LUA_MAXINTEGER);
  lua_setfield(L, -2, "máximoInteiro");
  lua_pushinteger(L, LUA_MININTEGER);
  lua_setfield(L, -2, "mínimoInteiro");
  // The library table left on top of the stack is the single result.
  return 1;
}
