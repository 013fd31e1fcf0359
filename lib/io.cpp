// IO library (`es`): file handles, the three standard streams, the current
// input and output.
//
// A handle is a luaL_Stream userdata with the metatable "FILE*"; its close
// function is null once the handle is closed. Reads go through the console
// input layer, so the standard input at a terminal can be interrupted; every
// other stream is read straight from stdio's buffer under the stream's lock.
// Failures of the C library come back as nil, message and errno; misuse
// (closed handles, bad modes and formats) raises.
#include <fcntl.h>
#include <langinfo.h>
#include <sys/single_threaded.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
#include "api/qlinput.h"
#include "core/object.h"
#include "core/state.h"

namespace {

constexpr const char* IO_INPUT = "_IO_entrada";
constexpr const char* IO_OUTPUT = "_IO_saída";
constexpr size_t IO_PREFIX_LEN = 4;  // "_IO_": the rest names the file in messages

// Formats a line iterator may carry: its closure keeps them as upvalues.
constexpr int MAX_LINE_FORMATS = 250;
// Longest numeral "n" collects; a longer one is rejected.
constexpr int MAX_NUMERAL = 200;

// ---- handles ------------------------------------------------------------------------------

// The methods of handles carry the handle metatable as their upvalue 1 (see
// createmeta), so a method called on a handle recognises it by comparing two
// pointers instead of looking the metatable up in the registry by name, a
// cost paid on every f:leia and f:escreva. Anything else takes the general
// check, with its message.
luaL_Stream* tostream(lua_State* L) {
  const CallInfo* ci = L->ci;
  const Value* self = ci->func + 1;
  if (self < L->top && ttisfulluserdata(self) && ttisCclosure(ci->func)) {
    const CClosure* fn = clCvalue(ci->func);
    const Table* mt = uvalue(self)->metatable;
    if (mt != nullptr && fn->nupvalues >= 1 && ttistable(&fn->upvalue[0]) && hvalue(&fn->upvalue[0]) == mt)
      return reinterpret_cast<luaL_Stream*>(getudatamem(uvalue(self)));
  }
  return static_cast<luaL_Stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
}

bool isclosed(const luaL_Stream* p) { return p->closef == nullptr; }

FILE* tofile(lua_State* L) {
  luaL_Stream* p = tostream(L);
  if (isclosed(p)) luaL_error(L, "atenção ao usar um arquivo fechado");
  return p->f;
}

// A handle with no stream yet, marked closed so that a failure before the
// stream is stored leaves nothing for the finaliser to close.
luaL_Stream* newprefile(lua_State* L) {
  auto* p = static_cast<luaL_Stream*>(lua_newuserdata(L, sizeof(luaL_Stream)));
  p->f = nullptr;
  p->closef = nullptr;
  luaL_setmetatable(L, LUA_FILEHANDLE);
  return p;
}

int io_fclose(lua_State* L) {
  luaL_Stream* p = tostream(L);
  int res = fclose(p->f);
  return luaL_fileresult(L, res == 0, nullptr);
}

int io_pclose(lua_State* L) {
  luaL_Stream* p = tostream(L);
  return luaL_execresult(L, pclose(p->f));
}

// The standard handles stay open: closing one only says so.
int io_noclose(lua_State* L) {
  luaL_Stream* p = tostream(L);
  p->closef = &io_noclose;
  lua_pushnil(L);
  lua_pushliteral(L, "impossível fechar arquivo padrão");
  return 2;
}

// The handle is marked closed before its close function runs, so a failing
// close cannot be retried on a stream that may already be gone.
int aux_close(lua_State* L) {
  luaL_Stream* p = tostream(L);
  lua_CFunction cf = p->closef;
  p->closef = nullptr;
  return (*cf)(L);
}

// A name holding a zero byte would silently name its prefix: refuse it as the
// system refuses a bad name.
bool hasnul(const char* s, size_t l) { return std::memchr(s, '\0', l) != nullptr; }

int nulresult(lua_State* L, const char* fname) {
  errno = EINVAL;
  return luaL_fileresult(L, 0, fname);
}

// Portuguese open modes and their C library forms.
struct ModeName {
  const char* name;
  const char* cmode;
};
constexpr ModeName OPEN_MODES[] = {
    {"leitura", "r"},      {"leitura+", "r+"},     {"leiturabin", "rb"},  {"leitura+bin", "r+b"},
    {"escrita", "w"},      {"escrita+", "w+"},     {"escritabin", "wb"},  {"escrita+bin", "w+b"},
    {"adição", "a"},       {"adição+", "a+"},      {"adiçãobin", "ab"},   {"adição+bin", "a+b"},
};

// A raw C mode: 'r', 'w' or 'a', an optional '+', then only 'b's.
bool valid_cmode(const char* m, size_t l) {
  if (l == 0 || (m[0] != 'r' && m[0] != 'w' && m[0] != 'a')) return false;
  size_t i = 1;
  if (i < l && m[i] == '+') i++;
  while (i < l && m[i] == 'b') i++;
  return i == l;
}

// The C mode for a mode argument, with glibc's 'e' (close-on-exec) appended
// so that no child process inherits the file. Null when the mode is invalid.
const char* cmode_of(const char* mode, size_t l, char* out, size_t outsize) {
  const char* c = nullptr;
  for (const ModeName& m : OPEN_MODES)
    if (std::strlen(m.name) == l && std::memcmp(m.name, mode, l) == 0) c = m.cmode;
  if (c == nullptr) {
    if (!valid_cmode(mode, l) || l + 2 > outsize) return nullptr;
    c = mode;
  }
  std::snprintf(out, outsize, "%se", c);
  return out;
}

void opencheckfile(lua_State* L, const char* fname, size_t len, const char* mode) {
  luaL_Stream* p = newprefile(L);
  if (hasnul(fname, len))
    errno = EINVAL;
  else
    p->f = std::fopen(fname, mode);
  if (p->f == nullptr)
    luaL_error(L, "impossível abrir arquivo '%s' (%s)", fname, std::strerror(errno));
  p->closef = &io_fclose;
}

int io_open(lua_State* L) {
  size_t nl, ml;
  const char* filename = luaL_checklstring(L, 1, &nl);
  const char* mode = luaL_optlstring(L, 2, "leitura", &ml);
  char cmode[16];
  const char* cm = cmode_of(mode, ml, cmode, sizeof cmode);
  luaL_argcheck(L, cm != nullptr, 2, "modo inválido");
  luaL_Stream* p = newprefile(L);
  if (hasnul(filename, nl)) return nulresult(L, filename);
  p->f = std::fopen(filename, cm);
  if (p->f == nullptr) return luaL_fileresult(L, 0, filename);
  p->closef = &io_fclose;
  return 1;
}

int io_popen(lua_State* L) {
  size_t cl, ml;
  const char* command = luaL_checklstring(L, 1, &cl);
  const char* mode = luaL_optlstring(L, 2, "leitura", &ml);
  const char* cm = nullptr;
  if (ml == 7 && std::memcmp(mode, "leitura", 7) == 0)
    cm = "re";
  else if (ml == 7 && std::memcmp(mode, "escrita", 7) == 0)
    cm = "we";
  luaL_argcheck(L, cm != nullptr, 2, "modo inválido");
  luaL_Stream* p = newprefile(L);
  if (hasnul(command, cl)) return nulresult(L, command);
  p->f = popen(command, cm);
  if (p->f == nullptr) return luaL_fileresult(L, 0, command);
  p->closef = &io_pclose;
  return 1;
}

int io_tmpfile(lua_State* L) {
  luaL_Stream* p = newprefile(L);
  p->f = std::tmpfile();
  if (p->f == nullptr) return luaL_fileresult(L, 0, nullptr);
  // tmpfile has no close-on-exec flag of its own.
  fcntl(fileno(p->f), F_SETFD, FD_CLOEXEC);
  p->closef = &io_fclose;
  return 1;
}

int io_type(lua_State* L) {
  luaL_checkany(L, 1);
  auto* p = static_cast<luaL_Stream*>(luaL_testudata(L, 1, LUA_FILEHANDLE));
  if (p == nullptr)
    lua_pushnil(L);
  else if (isclosed(p))
    lua_pushliteral(L, "arquivo fechado");
  else
    lua_pushliteral(L, "arquivo");
  return 1;
}

int f_tostring(lua_State* L) {
  luaL_Stream* p = tostream(L);
  if (isclosed(p))
    lua_pushliteral(L, "arquivo (fechado)");
  else
    lua_pushfstring(L, "arquivo (%p)", static_cast<void*>(p->f));
  return 1;
}

int f_close(lua_State* L) {
  tofile(L);
  return aux_close(L);
}

int io_close(lua_State* L) {
  if (lua_isnone(L, 1)) lua_getfield(L, LUA_REGISTRYINDEX, IO_OUTPUT);
  return f_close(L);
}

int f_gc(lua_State* L) {
  luaL_Stream* p = tostream(L);
  if (!isclosed(p) && p->f != nullptr) aux_close(L);
  return 0;
}

// ---- current files ------------------------------------------------------------------------

FILE* getiofile(lua_State* L, const char* findex) {
  lua_getfield(L, LUA_REGISTRYINDEX, findex);
  auto* p = static_cast<luaL_Stream*>(lua_touserdata(L, -1));
  if (isclosed(p)) luaL_error(L, "arquivo padrão %s está fechado", findex + IO_PREFIX_LEN);
  return p->f;
}

int g_iofile(lua_State* L, const char* findex, const char* mode) {
  if (!lua_isnoneornil(L, 1)) {
    size_t len;
    const char* filename = lua_tolstring(L, 1, &len);
    if (filename != nullptr) {
      opencheckfile(L, filename, len, mode);
    } else {
      tofile(L);  // an open handle
      lua_pushvalue(L, 1);
    }
    lua_setfield(L, LUA_REGISTRYINDEX, findex);
  }
  lua_getfield(L, LUA_REGISTRYINDEX, findex);
  return 1;
}

int io_input(lua_State* L) { return g_iofile(L, IO_INPUT, "re"); }

int io_output(lua_State* L) { return g_iofile(L, IO_OUTPUT, "we"); }

// ---- reading ------------------------------------------------------------------------------
//
// Each format is read into a C++ string and pushed only after the stream is
// left. So nothing allocates from the state while a stream is being read: no
// collection step, and no finaliser that could close or rebuffer the stream
// under the read. Between formats the handle is checked again, since pushing
// a result may run finalisers.

// Holds a stream's lock for one read or write; errors unwind through it.
// While the process has a single thread nobody else can touch the stream, and
// the lock, an atomic exchange per call, is skipped as glibc's own getc does.
struct FileLock {
  FILE* f;
  bool locked;
  explicit FileLock(FILE* stream) : f(stream), locked(!__libc_single_threaded) {
    if (locked) flockfile(f);
  }
  ~FileLock() {
    if (locked) funlockfile(f);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
};

// Whether a read of f takes the console input layer's terminal path. Asking
// the layer costs a system call (is fd 0 a terminal?), too much once per line
// of a piped input; so once the standard input is found not to be a terminal
// the answer is kept. A terminal is asked again at every read, so a standard
// input moved away from it later is still noticed.
std::atomic<int> stdin_is_plain{0};

bool reads_console(FILE* f) {
  if (f != stdin || stdin_is_plain.load(std::memory_order_relaxed)) return false;
  if (ql_input_is_console(f)) return true;
  stdin_is_plain.store(1, std::memory_order_relaxed);
  return false;
}

// One read's view of its stream: the console input layer for the standard
// input at a terminal, stdio's unlocked calls (under a FileLock) otherwise.
// The check is made once per read, not per byte.
struct Source {
  FILE* f;
  bool console;
  int get() { return console ? ql_input_getc(f) : getc_unlocked(f); }
  void unget(int c) {
    if (console)
      ql_input_ungetc(c, f);
    else
      ungetc(c, f);
  }
  size_t read(void* b, size_t n) {
    return console ? ql_input_read(b, n, f) : fread_unlocked(b, 1, n, f);
  }
  void clear() {
    if (console)
      ql_input_clear(f);
    else
      clearerr_unlocked(f);
  }
  // Non-zero after a failed read; errno then holds its number.
  int error() { return console ? ql_input_error(f) : ferror_unlocked(f); }
};

// Numeral scanner for "n": collects at most MAX_NUMERAL characters; one more
// invalidates the numeral.
struct NumeralScan {
  Source* in;
  int c;  // the current look-ahead character
  int n;  // characters collected
  char buff[MAX_NUMERAL + 1];

  bool next() {
    if (n >= MAX_NUMERAL) {
      buff[0] = '\0';
      return false;
    }
    buff[n++] = static_cast<char>(c);
    c = in->get();
    return true;
  }
  // Takes the current character when it is one of the two in `set`.
  bool test2(const char* set) {
    if (c == set[0] || c == set[1]) return next();
    return false;
  }
  int digits(bool hex) {
    int count = 0;
    while ((hex ? std::isxdigit(c) : std::isdigit(c)) && next()) count++;
    return count;
  }
};

bool read_number(lua_State* L, Source& in) {
  NumeralScan rn;
  rn.in = &in;
  rn.n = 0;
  {
    FileLock lock(in.f);
    int count = 0;
    bool hex = false;
    // nl_langinfo reads the same field of the current locale as localeconv,
    // without localeconv's copying of the whole numeric section.
    char decp[2] = {nl_langinfo(RADIXCHAR)[0], '.'};
    do {
      rn.c = in.get();
    } while (std::isspace(rn.c));
    rn.test2("-+");
    if (rn.test2("00")) {
      if (rn.test2("xX"))
        hex = true;
      else
        count = 1;  // the leading 0 is a digit
    }
    count += rn.digits(hex);
    if (rn.test2(decp)) count += rn.digits(hex);
    if (count > 0 && rn.test2(hex ? "pP" : "eE")) {
      rn.test2("-+");
      rn.digits(false);
    }
    in.unget(rn.c);
  }
  rn.buff[rn.n] = '\0';
  if (lua_stringtonumber(L, rn.buff) != 0) return true;
  lua_pushnil(L);
  return false;
}

bool test_eof(lua_State* L, Source& in) {
  int c;
  {
    FileLock lock(in.f);
    c = in.get();
    in.unget(c);
  }
  lua_pushliteral(L, "");
  return c != EOF;
}

// The rest of a line from stdio's buffer, a buffer-load at a time: glibc's
// FILE exposes the window [_IO_read_ptr, _IO_read_end) that its own getc
// walks, and moving _IO_read_ptr within it is exactly what getc does. An
// empty window is refilled by getc itself. Returns '\n' or EOF.
int buffered_line(FILE* f, std::string& out) {
#if !defined(__GLIBC__)
  // Other C libraries (the WebAssembly build's) keep FILE opaque: byte by byte.
  int ch;
  while ((ch = getc_unlocked(f)) != EOF && ch != '\n') out.push_back(static_cast<char>(ch));
  return ch;
#else
  for (;;) {
    char* p = f->_IO_read_ptr;
    char* e = f->_IO_read_end;
    if (p < e) {
      auto* nl = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(e - p)));
      if (nl != nullptr) {
        out.append(p, static_cast<size_t>(nl - p));
        f->_IO_read_ptr = nl + 1;
        return '\n';
      }
      out.append(p, static_cast<size_t>(e - p));
      f->_IO_read_ptr = e;
    }
    int c = getc_unlocked(f);
    if (c == EOF || c == '\n') return c;
    out.push_back(static_cast<char>(c));
  }
#endif
}

int console_line(FILE* f, std::string& out) {
  int c;
  while ((c = ql_input_getc(f)) != EOF && c != '\n') out.push_back(static_cast<char>(c));
  return c;
}

bool read_line(lua_State* L, Source& in, bool chop) {
  std::string line;
  int c;
  {
    FileLock lock(in.f);
    c = in.console ? console_line(in.f, line) : buffered_line(in.f, line);
  }
  if (!chop && c == '\n') line.push_back('\n');
  lua_pushlstring(L, line.data(), line.size());
  return c == '\n' || !line.empty();
}

// Up to n bytes (all that is left when n is SIZE_MAX). The string grows with
// the data actually read, so a huge count on a short file costs only what the
// file holds.
bool read_chars(lua_State* L, Source& in, size_t n) {
  std::string data;
  {
    FileLock lock(in.f);
    size_t step = LUAL_BUFFERSIZE;
    while (data.size() < n) {
      size_t want = n - data.size() < step ? n - data.size() : step;
      size_t old = data.size();
      data.resize(old + want);
      size_t nr = in.read(data.data() + old, want);
      data.resize(old + nr);
      if (nr < want) break;
      if (step < (size_t{1} << 24)) step *= 2;  // fewer calls on big reads
    }
  }
  lua_pushlstring(L, data.data(), data.size());
  return !data.empty();
}

// Reads the formats from `first` on; returns the number of results. A failed
// read gives nil, message and errno instead; a format that fails ends the
// reading with nil as its result.
int g_read(lua_State* L, luaL_Stream* p, int first) {
  int nargs = lua_gettop(L) - 1;
  Source in{p->f, reads_console(p->f)};
  {
    FileLock lock(in.f);
    in.clear();
  }
  bool success = true;
  bool outofmemory = false;
  int n = first;
  try {
    if (nargs == 0) {
      success = read_line(L, in, true);
      n = first + 1;
    } else {
      luaL_checkstack(L, nargs + LUA_MINSTACK, "muitos argumentos");
      for (n = first; nargs-- && success; n++) {
        // a finaliser run by the previous result may have closed the handle
        if (isclosed(p)) return luaL_error(L, "atenção ao usar um arquivo fechado");
        if (lua_type(L, n) == LUA_TNUMBER) {
          lua_Integer count = luaL_checkinteger(L, n);
          luaL_argcheck(L, count >= 0, n, "formato de leitura inválido");
          success = count == 0 ? test_eof(L, in) : read_chars(L, in, static_cast<size_t>(count));
        } else {
          const char* fmt = luaL_checkstring(L, n);
          if (*fmt == '*') fmt++;
          switch (*fmt) {
            case 'n':
              success = read_number(L, in);
              break;
            case 'l':
              success = read_line(L, in, true);
              break;
            case 'L':
              success = read_line(L, in, false);
              break;
            case 't':
              read_chars(L, in, SIZE_MAX);
              success = true;
              break;
            default:
              return luaL_argerror(L, n, "formato de leitura inválido");
          }
        }
      }
    }
  } catch (const std::bad_alloc&) {
    outofmemory = true;  // raised below, outside the handler
  }
  if (outofmemory) return luaL_error(L, "memória insuficiente");
  int failed = 0;
  if (!isclosed(p)) {  // else a finaliser closed it after the last read
    FileLock lock(in.f);
    failed = in.error();
  }
  if (failed) return luaL_fileresult(L, 0, nullptr);
  if (!success) {
    lua_pop(L, 1);
    lua_pushnil(L);
  }
  return n - first;
}

luaL_Stream* getiostream(lua_State* L, const char* findex) {
  getiofile(L, findex);  // checks it is open; leaves the handle on top
  return static_cast<luaL_Stream*>(lua_touserdata(L, -1));
}

int io_read(lua_State* L) {
  luaL_Stream* p = getiostream(L, IO_INPUT);
  lua_insert(L, 1);  // the handle stays anchored below the formats
  return g_read(L, p, 2);
}

int f_read(lua_State* L) {
  luaL_Stream* p = tostream(L);
  if (isclosed(p)) return luaL_error(L, "atenção ao usar um arquivo fechado");
  return g_read(L, p, 2);
}

// Iterator of `linhas`: upvalue 1 the file, 2 the number of formats, 3
// whether to close the file at its end, then the formats.
int io_readline(lua_State* L) {
  auto* p = static_cast<luaL_Stream*>(lua_touserdata(L, lua_upvalueindex(1)));
  int n = static_cast<int>(lua_tointeger(L, lua_upvalueindex(2)));
  if (isclosed(p)) return luaL_error(L, "arquivo já foi fechado");
  lua_settop(L, 1);
  luaL_checkstack(L, n, "muitos argumentos");
  for (int i = 1; i <= n; i++) lua_pushvalue(L, lua_upvalueindex(3 + i));
  n = g_read(L, p, 2);
  if (lua_toboolean(L, -n)) return n;  // read at least one value
  if (n > 1) return luaL_error(L, "%s", lua_tostring(L, -n + 1));  // the error message
  if (lua_toboolean(L, lua_upvalueindex(3))) {
    lua_settop(L, 0);
    lua_pushvalue(L, lua_upvalueindex(1));
    aux_close(L);
  }
  return 0;
}

void aux_lines(lua_State* L, bool toclose) {
  int n = lua_gettop(L) - 1;
  luaL_argcheck(L, n <= MAX_LINE_FORMATS, MAX_LINE_FORMATS + 2, "muitos argumentos");
  lua_pushinteger(L, n);
  lua_pushboolean(L, toclose);
  lua_rotate(L, 2, 2);  // number and flag right after the file
  lua_pushcclosure(L, io_readline, 3 + n);
}

int f_lines(lua_State* L) {
  tofile(L);
  aux_lines(L, false);
  return 1;
}

int io_lines(lua_State* L) {
  bool toclose;
  if (lua_isnone(L, 1)) lua_pushnil(L);
  if (lua_isnil(L, 1)) {
    lua_getfield(L, LUA_REGISTRYINDEX, IO_INPUT);
    lua_replace(L, 1);
    tofile(L);
    toclose = false;
  } else {
    size_t len;
    const char* filename = luaL_checklstring(L, 1, &len);
    opencheckfile(L, filename, len, "re");
    lua_replace(L, 1);
    toclose = true;
  }
  aux_lines(L, toclose);
  return 1;
}

// ---- writing ------------------------------------------------------------------------------

// Appends s[0..len) to f. While the bytes fit in the stream's put window
// [_IO_write_ptr, _IO_write_end) they are copied there, which is what
// putc_unlocked does byte by byte. A line-buffered or unbuffered stream keeps
// that window empty (its _IO_write_end stays at or below _IO_write_ptr, so
// the pointers are compared before their distance is taken) and its bytes
// always go through fwrite.
inline bool putbytes(FILE* f, const char* s, size_t len) {
#if defined(__GLIBC__)  // other C libraries keep FILE opaque
  char* p = f->_IO_write_ptr;
  char* e = f->_IO_write_end;
  if (p < e && static_cast<size_t>(e - p) >= len) {
    std::memcpy(p, s, len);
    f->_IO_write_ptr = p + len;
    return true;
  }
#endif
  return fwrite_unlocked(s, 1, len, f) == len;
}

// Writes the arguments from `arg` up to the one below the top, where the
// caller put the file to return; after the first failure the rest are skipped
// (but still type-checked).
int g_write(lua_State* L, FILE* f, int arg) {
  int nargs = lua_gettop(L) - arg;  // the file on top is not written
  bool status = true;
  {
    FileLock lock(f);
    for (; nargs--; arg++) {
      if (lua_type(L, arg) == LUA_TNUMBER) {
        char buff[64];
        size_t len;
        if (lua_isinteger(L, arg)) {
          char* end = buff + sizeof buff;
          char* text = luaO_integertext(lua_tointeger(L, arg), end);
          status = status && putbytes(f, text, static_cast<size_t>(end - text));
          continue;
        }
        len = static_cast<size_t>(
            std::snprintf(buff, sizeof buff, "%.14g", static_cast<double>(lua_tonumber(L, arg))));
        status = status && putbytes(f, buff, len);
      } else {
        size_t l;
        const char* s = luaL_checklstring(L, arg, &l);
        status = status && putbytes(f, s, l);
      }
    }
  }
  if (status) return 1;
  return luaL_fileresult(L, 0, nullptr);
}

int io_write(lua_State* L) { return g_write(L, getiofile(L, IO_OUTPUT), 1); }

int f_write(lua_State* L) {
  FILE* f = tofile(L);
  lua_pushvalue(L, 1);  // on top, the result of a successful write
  return g_write(L, f, 2);
}

int f_seek(lua_State* L) {
  static const int mode[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  static const char* const modenames[] = {"def", "atual", "final", nullptr};
  FILE* f = tofile(L);
  int op = luaL_checkoption(L, 2, "atual", modenames);
  lua_Integer offset = luaL_optinteger(L, 3, 0);
  luaL_argcheck(L, offset == static_cast<lua_Integer>(static_cast<int32_t>(offset)), 3,
                "não é um número inteiro no intervalo apropriado");
  if (fseeko(f, static_cast<off_t>(offset), mode[op]) != 0) return luaL_fileresult(L, 0, nullptr);
  off_t pos = ftello(f);
  if (pos < 0) return luaL_fileresult(L, 0, nullptr);
  lua_pushinteger(L, static_cast<lua_Integer>(pos));
  return 1;
}

int f_setvbuf(lua_State* L) {
  static const int mode[] = {_IONBF, _IOFBF, _IOLBF};
  static const char* const modenames[] = {"nenhum", "completo", "linha", nullptr};
  FILE* f = tofile(L);
  int op = luaL_checkoption(L, 2, nullptr, modenames);
  lua_Integer sz = luaL_optinteger(L, 3, LUAL_BUFFERSIZE);
  // glibc allocates the buffer itself when none is given; the size is a hint.
  int res = setvbuf(f, nullptr, mode[op], sz > 0 ? static_cast<size_t>(sz) : LUAL_BUFFERSIZE);
  return luaL_fileresult(L, res == 0, nullptr);
}

int io_flush(lua_State* L) {
  return luaL_fileresult(L, fflush(getiofile(L, IO_OUTPUT)) == 0, nullptr);
}

int f_flush(lua_State* L) { return luaL_fileresult(L, fflush(tofile(L)) == 0, nullptr); }

// ---- opening ------------------------------------------------------------------------------

const luaL_Reg iolib[] = {
    {"feche", io_close},   {"esvazie", io_flush},        {"entrada", io_input},
    {"linhas", io_lines},  {"abra", io_open},            {"saída", io_output},
    {"pAbra", io_popen},   {"leia", io_read},            {"arquivoTemp", io_tmpfile},
    {"tipo", io_type},     {"escreva", io_write},        {nullptr, nullptr}};

const luaL_Reg flib[] = {
    {"feche", f_close},          {"esvazie", f_flush},        {"linhas", f_lines},
    {"leia", f_read},            {"busque", f_seek},          {"definaMemint", f_setvbuf},
    {"escreva", f_write},        {"__finalize", f_gc},        {"__paraColar", f_tostring},
    {nullptr, nullptr}};

void createmeta(lua_State* L) {
  luaL_newmetatable(L, LUA_FILEHANDLE);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__índice");
  lua_pushvalue(L, -1);  // upvalue of the methods: see tostream
  luaL_setfuncs(L, flib, 1);
  lua_pop(L, 1);
}

void createstdfile(lua_State* L, FILE* f, const char* k, const char* fname) {
  luaL_Stream* p = newprefile(L);
  p->f = f;
  p->closef = &io_noclose;
  if (k != nullptr) {
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, k);
  }
  lua_setfield(L, -2, fname);
}

}  // namespace

int luaopen_io(lua_State* L) {
  luaL_newlib(L, iolib);
  createmeta(L);
  createstdfile(L, stdin, IO_INPUT, "entradaPadrão");
  createstdfile(L, stdout, IO_OUTPUT, "saídaPadrão");
  createstdfile(L, stderr, nullptr, "saídaDeErroPadrão");
  return 1;
}
