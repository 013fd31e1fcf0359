// IO and OS libraries from the C side: an interrupted terminal read comes back
// as the error triple, and random contents, read formats, date formats and
// date tables never crash the libraries and keep their invariants.
//
// Files live in a fresh temporary folder made for the test run.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <poll.h>
#include <pty.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
#include "api/qlinput.h"

namespace {

int iterations(int normal) {
  // QUELORA_FUZZ_ITERATIONS makes a longer run for a sanitizer session.
  const char* env = std::getenv("QUELORA_FUZZ_ITERATIONS");
  return env ? std::atoi(env) : normal;
}

// A folder of our own under the system's temporary folder, removed at the end.
struct TempDir {
  std::string path;
  TempDir() {
    char buf[] = "/tmp/quelora-io-test-XXXXXX";
    if (mkdtemp(buf) != nullptr) path = buf;
  }
  ~TempDir() {
    if (!path.empty()) {
      std::string cmd = "rm -rf '" + path + "'";
      int r = std::system(cmd.c_str());
      (void)r;
    }
  }
};

struct State {
  lua_State* L = luaL_newstate();
  State() { luaL_openlibs(L); }
  ~State() { lua_close(L); }
};

// Runs code with the given arguments (pushed by the caller after the chunk);
// returns the number of results, or -1 after a raised error (message on top).
int runCode(lua_State* L, const char* code, int nargs) {
  if (luaL_loadstring(L, code) != LUA_OK) return -1;
  lua_insert(L, -(nargs + 1));
  int base = lua_gettop(L) - nargs - 1;
  if (lua_pcall(L, nargs, LUA_MULTRET, 0) != LUA_OK) return -1;
  return lua_gettop(L) - base;
}

// ---- terminal interrupt -----------------------------------------------------------------------

int readyPipe[2];

void tellParent() {
  char r = 'R';
  ssize_t w = write(readyPipe[1], &r, 1);
  (void)w;
}

// The child: es.leia() blocks at the terminal until an interrupt arrives.
int interruptedReadBody() {
  State s;
  lua_State* L = s.L;
  if (ql_input_evaluation(1) != 1) return 10;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = [](int) { ql_input_interrupt(); };
  sa.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &sa, nullptr);
  struct itimerval it = {{0, 0}, {0, 150000}};
  setitimer(ITIMER_REAL, &it, nullptr);
  if (runCode(L, "retorne es.leia()", 0) != 3) return 11;
  if (!lua_isnil(L, -3)) return 12;
  if (std::strcmp(lua_tostring(L, -2), std::strerror(EINTR)) != 0) return 13;
  if (lua_tointeger(L, -1) != EINTR) return 14;
  lua_settop(L, 0);
  // A new evaluation starts clean; the line typed now is read whole.
  if (ql_input_evaluation(0) != 1 || ql_input_evaluation(1) != 1) return 15;
  tellParent();
  if (runCode(L, "retorne es.leia('l', 'n')", 0) != 2) return 16;
  if (std::strcmp(lua_tostring(L, -2), "ol\xC3\xA1") != 0) return 17;
  if (lua_tointeger(L, -1) != 7) return 18;
  ql_input_shutdown();
  return 0;
}

TEST(IoLibrary, InterruptedTerminalReadReturnsTheErrorTriple) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios t;
  tcgetattr(slave, &t);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  t.c_lflag |= ICANON;
  tcsetattr(slave, TCSANOW, &t);
  ASSERT_EQ(pipe(readyPipe), 0);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(readyPipe[0]);
    close(master);
    dup2(slave, 0);
    _exit(interruptedReadBody());
  }
  close(readyPipe[1]);
  struct pollfd p = {readyPipe[0], POLLIN, 0};
  if (poll(&p, 1, 5000) > 0) {
    char c;
    if (read(readyPipe[0], &c, 1) == 1) {
      const char* line = "ol\xC3\xA1\n7\n";
      ssize_t w = write(master, line, std::strlen(line));
      (void)w;
    }
  }
  int status = 0;
  int waited = 0;
  while (waitpid(pid, &status, WNOHANG) == 0 && waited < 10000) {
    usleep(10000);
    waited += 10;
  }
  if (waited >= 10000) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(readyPipe[0]);
  close(master);
  close(slave);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- random contents and formats -----------------------------------------------------------

std::string randomContent(std::mt19937& rng) {
  static const char alphabet[] = "0123456789 \n\t+-.eEpPxXabc,\r\0\xff";
  std::string s;
  size_t n = rng() % 3 == 0 ? rng() % 20000 : rng() % 64;
  for (size_t i = 0; i < n; i++) s += alphabet[rng() % (sizeof alphabet - 1)];
  if (rng() % 4 == 0) s += std::string(190 + rng() % 30, '7');  // numerals around the length limit
  return s;
}

void writeFile(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

TEST(IoLibrary, RandomContentsAndFormats) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  State s;
  lua_State* L = s.L;
  std::mt19937 rng(20261214);
  std::string path = dir.path + "/dados";
  const char* formats[] = {"l", "L", "n", "t", "*l", "*n", "*L", "*t"};
  int n = iterations(400);
  for (int iter = 0; iter < n; iter++) {
    std::string content = randomContent(rng);
    writeFile(path, content);

    // Counts, the rest and lines with their ends each give back the file exactly.
    lua_pushstring(L, path.c_str());
    lua_pushinteger(L, 1 + static_cast<lua_Integer>(rng() % 9000));
    int r = runCode(L,
                    "local nome, passo = ... local f = es.abra(nome, 'leiturabin') local partes = ''"
                    "enquanto verdadeiro início local p = f:leia(passo) se p == nulo então pare fim "
                    "partes = partes .. p fim f:busque('def') local t = f:leia('t') f:feche()"
                    "local ls = '' para l em es.linhas(nome, 'L') início ls = ls .. l fim "
                    "retorne partes, t, ls",
                    2);
    ASSERT_EQ(r, 3) << (lua_isstring(L, -1) ? lua_tostring(L, -1) : "");
    for (int i = -3; i <= -1; i++) {
      size_t len;
      const char* got = lua_tolstring(L, i, &len);
      ASSERT_EQ(std::string(got, len), content) << "iteration " << iter << " result " << i;
    }
    lua_settop(L, 0);

    // Any mix of formats: each result is a string, a number or nil, and the
    // read never raises.
    lua_pushstring(L, path.c_str());
    int nf = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < nf; i++) {
      if (rng() % 3 == 0)
        lua_pushinteger(L, static_cast<lua_Integer>(rng() % 300));
      else
        lua_pushstring(L, formats[rng() % (sizeof formats / sizeof formats[0])]);
    }
    r = runCode(L,
                "local nome = ... local f = es.abra(nome, 'leiturabin') "
                "local r = {f:leia(selecione(2, ...))} f:feche() retorne #r",
                nf + 1);
    ASSERT_EQ(r, 1) << (lua_isstring(L, -1) ? lua_tostring(L, -1) : "");
    ASSERT_GE(lua_tointeger(L, -1), 0);
    ASSERT_LE(lua_tointeger(L, -1), nf);
    lua_settop(L, 0);
  }
}

// ---- dates ---------------------------------------------------------------------------------

bool contains(const char* s, const char* part) { return std::strstr(s, part) != nullptr; }

TEST(OsLibrary, RandomDateFormatsAndTables) {
  // A fixed zone for the run, and the caller's back afterwards.
  const char* oldtz = std::getenv("TZ");
  std::string savedtz = oldtz ? oldtz : "";
  setenv("TZ", "<-03>3", 1);
  tzset();
  State s;
  lua_State* L = s.L;
  std::mt19937 rng(20261215);
  static const char alphabet[] = "%%%#!*tYmdHMSaAbBcxXzZpjUwWyIQeEO %-0\0\xc3\xa7";
  const lua_Integer times[] = {0, -1, 1614928089, INT64_C(1) << 40, -(INT64_C(1) << 40),
                               INT64_C(67767976233316800), INT64_MAX, INT64_MIN};
  int n = iterations(3000);
  int made = 0;
  for (int iter = 0; iter < n; iter++) {
    std::string fmt;
    size_t len = rng() % 24;
    for (size_t i = 0; i < len; i++) fmt += alphabet[rng() % (sizeof alphabet - 1)];
    lua_pushlstring(L, fmt.data(), fmt.size());
    lua_pushinteger(L, times[rng() % (sizeof times / sizeof times[0])]);
    int r = runCode(L, "retorne so.data(...)", 2);
    if (r < 0) {
      const char* msg = lua_tostring(L, -1);
      ASSERT_NE(msg, nullptr);
      EXPECT_TRUE(std::strstr(msg, "especificador de conversão inválido") != nullptr ||
                  std::strstr(msg, "não pode ser representado") != nullptr)
          << msg;
    } else {
      ASSERT_EQ(r, 1);
      EXPECT_TRUE(lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TTABLE) << fmt;
    }
    lua_settop(L, 0);

    // A date table with random fields: a time, or one of the field messages.
    const char* keys[] = {"year", "month", "day", "hour", "min", "sec", "isdst"};
    lua_createtable(L, 0, 7);
    for (const char* k : keys) {
      switch (rng() % 12) {
        case 0:
          break;  // absent
        case 1:
          lua_pushinteger(L, static_cast<lua_Integer>(static_cast<int64_t>(rng()) << (rng() % 32)) *
                                 (rng() % 2 ? 1 : -1));
          lua_setfield(L, -2, k);
          break;
        case 2:
          lua_pushnumber(L, (rng() % 100) / 8.0);
          lua_setfield(L, -2, k);
          break;
        case 3:
          lua_pushstring(L, "12");
          lua_setfield(L, -2, k);
          break;
        default:  // mostly plausible values, out of range now and then
          lua_pushinteger(L, static_cast<lua_Integer>(rng() % 4000) - 1000);
          lua_setfield(L, -2, k);
          break;
      }
    }
    r = runCode(L, "local t = ... local v = so.tempo(t) retorne v, t.year, t.month, t.day", 1);
    if (r < 0) {
      const char* msg = lua_tostring(L, -1);
      ASSERT_NE(msg, nullptr);
      // the chunk's position comes first
      EXPECT_TRUE(contains(msg, ": falta o campo '") || contains(msg, ": o campo '") ||
                  contains(msg, ": o resultado de tempo"))
          << msg;
    } else {
      ASSERT_EQ(r, 4);
      made++;
      EXPECT_TRUE(lua_isinteger(L, -4));
      // the normalised table is a real date
      EXPECT_GE(lua_tointeger(L, -2), 1);
      EXPECT_LE(lua_tointeger(L, -2), 12);
      EXPECT_GE(lua_tointeger(L, -1), 1);
      EXPECT_LE(lua_tointeger(L, -1), 31);
    }
    lua_settop(L, 0);
  }
  EXPECT_GT(made, n / 20);  // the valid tables were exercised too
  if (oldtz)
    setenv("TZ", savedtz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
