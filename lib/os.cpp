// OS library (`so`): time and dates, environment, files, commands, locale and
// process exit.
//
// Times are 64-bit integers of seconds. File and command failures come back
// as nil, message and errno; bad arguments and unrepresentable times raise.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"

namespace {

constexpr const char* TIME_UNREPRESENTABLE =
    "o resultado de tempo não pode ser representado nesta instalação";

// Date-table fields beyond this magnitude are refused before they reach the
// C library, whose broken-down time holds plain ints.
constexpr lua_Integer MAX_DATE_FIELD = 1073741823;  // 2^30 - 1

// Bytes one conversion specifier may produce.
constexpr size_t SIZE_TIME_FIELD = 250;

bool hasnul(const char* s, size_t l) { return std::memchr(s, '\0', l) != nullptr; }

int nulresult(lua_State* L, const char* fname) {
  errno = EINVAL;
  return luaL_fileresult(L, 0, fname);
}

time_t checktime(lua_State* L, int arg) {
  return static_cast<time_t>(luaL_checkinteger(L, arg));
}

// ---- dates --------------------------------------------------------------------------------

void setfield(lua_State* L, const char* key, lua_Integer value) {
  lua_pushinteger(L, value);
  lua_setfield(L, -2, key);
}

void setallfields(lua_State* L, const struct tm* stm) {
  setfield(L, "sec", stm->tm_sec);
  setfield(L, "min", stm->tm_min);
  setfield(L, "hour", stm->tm_hour);
  setfield(L, "day", stm->tm_mday);
  setfield(L, "month", static_cast<lua_Integer>(stm->tm_mon) + 1);
  setfield(L, "year", static_cast<lua_Integer>(stm->tm_year) + 1900);
  setfield(L, "wday", static_cast<lua_Integer>(stm->tm_wday) + 1);
  setfield(L, "yday", static_cast<lua_Integer>(stm->tm_yday) + 1);
  if (stm->tm_isdst >= 0) {
    lua_pushboolean(L, stm->tm_isdst);
    lua_setfield(L, -2, "isdst");
  }
}

// Reads an integer field of the date table on top; `d` < 0 means required.
// Only numbers with an integer value count: a string is not an integer here,
// whatever its text.
int getfield(lua_State* L, const char* key, int d, int delta) {
  int t = lua_getfield(L, -1, key);
  int isnum = 0;
  lua_Integer res = t == LUA_TNUMBER ? lua_tointegerx(L, -1, &isnum) : 0;
  if (!isnum) {
    if (t != LUA_TNIL) return luaL_error(L, "o campo '%s' não é inteiro", key);
    if (d < 0) return luaL_error(L, "falta o campo '%s' na tabela de data", key);
    res = d;
  } else {
    if (res < -MAX_DATE_FIELD || res > MAX_DATE_FIELD)
      return luaL_error(L, "o campo '%s' está fora dos limites", key);
    res -= delta;
  }
  lua_pop(L, 1);
  return static_cast<int>(res);
}

// -1 when absent: the C library decides whether daylight saving applies.
int getboolfield(lua_State* L, const char* key) {
  int res = lua_getfield(L, -1, key) == LUA_TNIL ? -1 : lua_toboolean(L, -1);
  lua_pop(L, 1);
  return res;
}

// The specifiers `data` accepts: one-letter ones, then "||" and the
// two-character '#' forms.
constexpr const char* STRFTIME_OPTIONS =
    "aAbBcdHIjmMpSUwWxXyYzZ%||#c#x#d#H#I#j#m#M#S#U#w#W#y#Y";

// glibc ignores the '#' flag of the '#' forms: each becomes the glibc form
// with the same meaning (no leading zeros; long date forms).
const char* translate_hash(const char* conversion) {
  if (conversion[0] != '#') return conversion;
  switch (conversion[1]) {
    case 'c':
      return "%A, %B %-d, %Y %H:%M:%S";
    case 'x':
      return "%A, %B %-d, %Y";
    default:
      return nullptr;  // the letter with glibc's '-' flag
  }
}

// Matches the specifier at conv (convlen bytes left) against the list,
// shorter entries first; copies it with its '%' into buff and returns the
// text after it. An unknown specifier is an argument error.
const char* checkoption(lua_State* L, const char* conv, size_t convlen, char* buff) {
  size_t oplen = 1;
  for (const char* option = STRFTIME_OPTIONS; *option != '\0' && oplen <= convlen;) {
    if (*option == '|') {
      oplen++;
      option += oplen;  // past the separator pair
      continue;
    }
    if (std::memcmp(conv, option, oplen) == 0) {
      buff[0] = '%';
      std::memcpy(buff + 1, conv, oplen);
      buff[oplen + 1] = '\0';
      return conv + oplen;
    }
    option += oplen;
  }
  luaL_argerror(L, 1, lua_pushfstring(L, "especificador de conversão inválido '%%%s'", conv));
  return conv;
}

int os_date(lua_State* L) {
  size_t slen;
  const char* s = luaL_optlstring(L, 1, "%c", &slen);
  time_t t = lua_isnoneornil(L, 2) ? std::time(nullptr) : checktime(L, 2);
  const char* se = s + slen;
  struct tm tmr;
  struct tm* stm;
  if (*s == '!') {
    stm = gmtime_r(&t, &tmr);
    s++;
  } else {
    stm = localtime_r(&t, &tmr);
  }
  if (stm == nullptr) return luaL_error(L, "%s", TIME_UNREPRESENTABLE);
  if (se - s == 2 && s[0] == '*' && s[1] == 't') {
    lua_createtable(L, 0, 9);
    setallfields(L, stm);
    return 1;
  }
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  char cc[4];
  while (s < se) {
    if (*s != '%') {
      luaL_addchar(&b, *s++);
      continue;
    }
    s = checkoption(L, s + 1, static_cast<size_t>(se - s - 1), cc);
    const char* fmt = cc;
    char dash[5];
    if (cc[1] == '#') {
      fmt = translate_hash(cc + 1);
      if (fmt == nullptr) {
        std::snprintf(dash, sizeof dash, "%%-%c", cc[2]);
        fmt = dash;
      }
    }
    char* buff = luaL_prepbuffsize(&b, SIZE_TIME_FIELD);
    luaL_addsize(&b, std::strftime(buff, SIZE_TIME_FIELD, fmt, stm));
  }
  luaL_pushresult(&b);
  return 1;
}

int os_time(lua_State* L) {
  time_t t;
  if (lua_isnoneornil(L, 1)) {
    t = std::time(nullptr);
  } else {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 1);
    struct tm ts;
    std::memset(&ts, 0, sizeof ts);
    ts.tm_sec = getfield(L, "sec", 0, 0);
    ts.tm_min = getfield(L, "min", 0, 0);
    ts.tm_hour = getfield(L, "hour", 12, 0);
    ts.tm_mday = getfield(L, "day", -1, 0);
    ts.tm_mon = getfield(L, "month", -1, 1);
    ts.tm_year = getfield(L, "year", -1, 1900);
    ts.tm_isdst = getboolfield(L, "isdst");
    t = std::mktime(&ts);
    setallfields(L, &ts);  // the normalised fields
  }
  if (t == static_cast<time_t>(-1)) return luaL_error(L, "%s", TIME_UNREPRESENTABLE);
  lua_pushinteger(L, static_cast<lua_Integer>(t));
  return 1;
}

int os_difftime(lua_State* L) {
  time_t t1 = checktime(L, 1);
  time_t t2 = checktime(L, 2);
  lua_pushnumber(L, static_cast<lua_Number>(std::difftime(t1, t2)));
  return 1;
}

int os_clock(lua_State* L) {
  lua_pushnumber(L, static_cast<lua_Number>(std::clock()) / static_cast<lua_Number>(CLOCKS_PER_SEC));
  return 1;
}

// ---- environment, files, commands -----------------------------------------------------------

int os_getenv(lua_State* L) {
  size_t l;
  const char* name = luaL_checklstring(L, 1, &l);
  if (hasnul(name, l))
    lua_pushnil(L);  // no variable has such a name
  else
    lua_pushstring(L, std::getenv(name));
  return 1;
}

int os_remove(lua_State* L) {
  size_t l;
  const char* filename = luaL_checklstring(L, 1, &l);
  if (hasnul(filename, l)) return nulresult(L, filename);
  return luaL_fileresult(L, std::remove(filename) == 0, filename);
}

int os_rename(lua_State* L) {
  size_t l1, l2;
  const char* fromname = luaL_checklstring(L, 1, &l1);
  const char* toname = luaL_checklstring(L, 2, &l2);
  if (hasnul(fromname, l1) || hasnul(toname, l2)) return nulresult(L, nullptr);
  return luaL_fileresult(L, std::rename(fromname, toname) == 0, nullptr);
}

// The name is chosen and the file created in one exclusive step, so no other
// process can slip a file or link in between; the empty file (mode 0600)
// stays as the caller's.
int os_tmpname(lua_State* L) {
  char buff[] = "/tmp/quelora_XXXXXX";
  int fd = mkostemp(buff, O_CLOEXEC);
  if (fd < 0) return luaL_error(L, "não foi possível gerar um nome de arquivo único");
  close(fd);
  lua_pushstring(L, buff);
  return 1;
}

int os_execute(lua_State* L) {
  size_t l = 0;
  const char* cmd = luaL_optlstring(L, 1, nullptr, &l);
  if (cmd != nullptr && hasnul(cmd, l)) return nulresult(L, nullptr);
  int stat = std::system(cmd);
  if (cmd != nullptr) return luaL_execresult(L, stat);
  lua_pushboolean(L, stat);
  return 1;
}

// Buffered output is never dropped: exit() flushes every stream, and with
// `fechar` the state's finalisers close the script's files first. A standard
// output that cannot take its last bytes turns a success status into a
// failure rather than reporting success for lost output.
int os_exit(lua_State* L) {
  int status;
  if (lua_isboolean(L, 1))
    status = lua_toboolean(L, 1) ? EXIT_SUCCESS : EXIT_FAILURE;
  else
    status = static_cast<int>(luaL_optinteger(L, 1, EXIT_SUCCESS));
  if (lua_toboolean(L, 2)) lua_close(L);  // L is gone from here on
  if (std::fflush(stdout) != 0 && status == EXIT_SUCCESS) status = EXIT_FAILURE;
  std::exit(status);
}

int os_setlocale(lua_State* L) {
  static const int cat[] = {LC_ALL, LC_COLLATE, LC_CTYPE, LC_MONETARY, LC_NUMERIC, LC_TIME};
  static const char* const catnames[] = {"tudo",      "ordenação", "caracteres", "monetário",
                                         "numérico",  "tempo",     nullptr};
  size_t len = 0;
  const char* l = luaL_optlstring(L, 1, nullptr, &len);
  int op = luaL_checkoption(L, 2, "tudo", catnames);
  if (l != nullptr && hasnul(l, len))
    lua_pushnil(L);  // no locale has such a name
  else
    lua_pushstring(L, std::setlocale(cat[op], l));
  return 1;
}

int os_random(lua_State* L) {
  return luaL_error(L, "aleatoriedade segura do sistema ainda indisponível nesta compilação Windows");
}

const luaL_Reg syslib[] = {
    {"relógio", os_clock},         {"data", os_date},          {"difTempo", os_difftime},
    {"execute", os_execute},       {"saia", os_exit},          {"obterVariável", os_getenv},
    {"remova", os_remove},         {"renomeie", os_rename},    {"definaLocal", os_setlocale},
    {"tempo", os_time},            {"nomeTemp", os_tmpname},   {"aleatório", os_random},
    {nullptr, nullptr}};

}  // namespace

int luaopen_os(lua_State* L) {
  luaL_newlib(L, syslib);
  return 1;
}
