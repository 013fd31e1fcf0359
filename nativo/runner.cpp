// Tool discovery and the confined runner. A child gets an absolute program,
// its arguments exactly as given, a fixed five-variable environment, the
// workspace as working directory (by descriptor), standard input at end of
// file and one capped pipe for both output streams; it runs in a session of
// its own, whose whole process group is killed when the run ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "nativo/nativo.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace {

constexpr const char* kRun = "executar processo confinado";
constexpr size_t kMaxArguments = 256;
constexpr lua_Integer kMaxDeadline = 180;
constexpr lua_Integer kDefaultDeadline = 120;
constexpr lua_Integer kDefaultOutput = 1048576;
constexpr size_t kMaxCommandUnits = 32760;  // the Windows command line, terminator included
constexpr size_t kMaxEnvironmentUnits = 32766;
constexpr size_t kChunk = 4096;
constexpr int kPollMs = 5;
constexpr int kReapMs = 5000;

// UTF-16 units the element takes on a Windows command line once quoted: the
// limit is kept so that a package runs on both platforms or on neither.
size_t quoted_units(std::string_view arg) {
  size_t units = 2;  // the enclosing quotes
  size_t run = 0;    // backslashes waiting for what follows them
  for (size_t i = 0; i < arg.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(arg[i]);
    if (c == '\\') {
      ++run;
      continue;
    }
    if (c == '"') {
      units += 2 * run + 2;
    } else {
      units += run;
      if ((c & 0xC0) != 0x80) ++units;
      if (c >= 0xF0) ++units;
    }
    run = 0;
  }
  return units + 2 * run;
}

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pause_ms(int ms) {
  timespec ts{0, static_cast<long>(ms) * 1000000L};
  nanosleep(&ts, nullptr);
}

// What the child needs, all prepared before fork: after it, only
// async-signal-safe calls are allowed.
struct ChildSetup {
  char** argv;
  char** envp;
  int workspace;  // the capability's top directory
  int input;      // /dev/null
  int output;     // write end of the output pipe
  int report;     // write end of the error pipe (close-on-exec)
  pid_t parent;
};

[[noreturn]] void child_fail(const ChildSetup& s) {
  int err = errno;
  ssize_t ignored = write(s.report, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

[[noreturn]] void child_main(const ChildSetup& s) {
  if (setsid() < 0) child_fail(s);  // new session and group: the unit killed at the end
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(s);
  if (getppid() != s.parent) _exit(127);  // the parent is already gone
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Move the sources above 2 first, so that dup2 never meets itself (which
  // would leave close-on-exec set).
  int in = fcntl(s.input, F_DUPFD_CLOEXEC, 3);
  int out = fcntl(s.output, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0) child_fail(s);
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) child_fail(s);
  if (fchdir(s.workspace) != 0) child_fail(s);
  umask(077);
  struct rlimit nocore = {0, 0};
  setrlimit(RLIMIT_CORE, &nocore);
  // Nothing but 0, 1 and 2 survives the exec.
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_fail(s);
  execve(s.argv[0], s.argv, s.envp);
  child_fail(s);
}

// The started child: killed with its group and reaped on every way out,
// errors raised while it runs included.
struct Child {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  void finish() {
    if (pid <= 0 || reaped) return;
    // Signals go while the child is unreaped, so its pid (and group id) still
    // belong to it.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    for (long long start = now_ms();;) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) break;
      if (now_ms() - start >= kReapMs) return;
      pause_ms(kPollMs);
    }
    reaped = true;
  }
  ~Child() {
    int saved = errno;
    finish();
    errno = saved;
  }
};

// Proves that the textual path names the capability's own directories: walk
// it again from "/" and compare every level's identity. The marker file made
// in the workspace is the chain's temporary, removed when the chain closes.
uint32_t check_chain(const Capability& cap, ScopedCapability& chain) {
  uint32_t r = nativo_open_root(chain.cap, {cap.path, cap.path_len});
  if (r != 0) return r;
  if (chain.cap.count != cap.count) return code::kAccessDenied;
  for (uint32_t i = 0; i < cap.count; ++i) {
    struct stat a, b;
    if (fstat(cap.fds[i], &a) != 0 || fstat(chain.cap.fds[i], &b) != 0) return nativo_code(errno);
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return code::kAccessDenied;
  }
  return 0;
}

uint32_t make_marker(const Capability& cap, ScopedCapability& chain) {
  TempRecord& t = chain.cap.temp;
  uint32_t r = nativo_random_name(".processo-", t.name, sizeof t.name);
  if (r != 0) return r;
  int top = cap.fds[cap.count - 1];
  Opened o = wf_at(top, t.name, Access::Write, Disposition::CreateNew, Kind::File, LinkRule::On,
                   Crossing::Refused);
  if (o.fd < 0) return o.code;
  Fd marker(o.fd);
  struct stat st;
  if (fstat(marker.fd, &st) != 0) return nativo_code(errno);
  t.parent = fcntl(top, F_DUPFD_CLOEXEC, 0);
  if (t.parent < 0) {
    int err = errno;
    unlinkat(top, t.name, 0);
    return nativo_code(err);
  }
  t.dev = st.st_dev;
  t.ino = st.st_ino;
  return 0;
}

// Copies text and a terminator to *cursor and returns where it went.
char* place(char** cursor, std::string_view text) {
  char* at = *cursor;
  std::memcpy(at, text.data(), text.size());
  at[text.size()] = '\0';
  *cursor += text.size() + 1;
  return at;
}

}  // namespace

// ferramenta(nome): the absolute path of "curl" or of the compiler in QUELORA_CC.
int nativo_ferramenta(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const char* path;
  if (std::strcmp(name, "curl") == 0) {
    path = "/usr/bin/curl";
  } else if (std::strcmp(name, "cc") == 0) {
    path = std::getenv("QUELORA_CC");
    if (path == nullptr || path[0] == '\0' || nativo_units(path) >= kMaxUnits + 1)
      return nativo_fail(L, "configure QUELORA_CC com compilador absoluto confiavel",
                         code::kNotSupported);
  } else {
    return luaL_error(L, "ferramenta desconhecida");
  }
  if (path[0] != '/' || !nativo_utf8(path))
    return nativo_fail(L, "ferramenta absoluta exigida", code::kInvalidName);
  lua_pushstring(L, path);
  return 1;
}

// execute(argumentos [, prazo [, limite]]): exit code and merged output.
int nativo_execute(lua_State* L) {
  Capability* cap = nativo_cap_check(L);
  lua_Integer deadline = luaL_optinteger(L, 3, kDefaultDeadline);
  lua_Integer limit = luaL_optinteger(L, 4, kDefaultOutput);
  luaL_argcheck(L, lua_type(L, 2) == LUA_TTABLE, 2, "argumentos invalidos");
  size_t count = lua_rawlen(L, 2);
  luaL_argcheck(L, count >= 1 && count <= kMaxArguments, 2, "limite de argumentos");
  luaL_argcheck(L, deadline >= 1 && deadline <= kMaxDeadline, 3, "prazo invalido");
  luaL_argcheck(L, limit >= 1 && limit <= static_cast<lua_Integer>(kMaxContent), 4,
                "limite de saida invalido");
  lua_settop(L, 4);

  // The arguments stay on the stack (anchored) until the child has them.
  luaL_checkstack(L, static_cast<int>(count) + 8, "argumentos");
  const int first = lua_gettop(L) + 1;
  size_t line = 0, bytes = 0;
  for (size_t i = 1; i <= count; ++i) {
    lua_rawgeti(L, 2, static_cast<lua_Integer>(i));
    size_t len;
    const char* arg = luaL_checklstring(L, lua_gettop(L), &len);
    luaL_argcheck(L, len == 0 || nativo_text_ok({arg, len}), 2,
                  "argumento UTF8 invalido ou excessivo");
    line += (i > 1 ? 1 : 0) + quoted_units({arg, len});
    luaL_argcheck(L, line + 1 <= kMaxCommandUnits, 2, "comando excessivo");
    bytes += len + 1;
  }
  size_t plen;
  const char* program = lua_tolstring(L, first, &plen);
  luaL_argcheck(L, plen > 0 && program[0] == '/', 2, "executavel absoluto .exe exigido");

  // PATH: the program's own directory, then the system's.
  std::string_view dir(program, std::string_view(program, plen).rfind('/'));
  if (dir.empty()) dir = "/";
  std::string_view workspace(cap->path, cap->path_len);
  constexpr std::string_view kPathTail = ":/usr/bin:/bin";
  constexpr std::string_view kHome = "HOME=/nonexistent";
  size_t env_units = 5 + nativo_units(dir) + kPathTail.size() + 1 + kHome.size() + 1 +
                     3 * nativo_units(workspace) + 7 + 1 + 5 + 1 + 4 + 1 + 1;
  if (env_units > kMaxEnvironmentUnits) return luaL_error(L, "ambiente excessivo");
  size_t env_bytes = 5 + dir.size() + kPathTail.size() + 1 + kHome.size() + 1 +
                     3 * workspace.size() + 7 + 1 + 5 + 1 + 4 + 1;
  size_t pointers = (count + 1 + 6) * sizeof(char*);
  auto* block = static_cast<char*>(lua_newuserdata(L, pointers + bytes + env_bytes));
  char** argv = reinterpret_cast<char**>(block);
  char** envp = argv + count + 1;
  char* cursor = block + pointers;
  for (size_t i = 0; i < count; ++i) {
    size_t len;
    const char* arg = lua_tolstring(L, first + static_cast<int>(i), &len);
    argv[i] = place(&cursor, {arg, len});
  }
  argv[count] = nullptr;
  char* path_var = cursor;
  std::memcpy(cursor, "PATH=", 5);
  std::memcpy(cursor + 5, dir.data(), dir.size());
  cursor += 5 + dir.size();
  place(&cursor, kPathTail);
  envp[0] = path_var;
  envp[1] = place(&cursor, kHome);
  const char* names[] = {"TMPDIR=", "TEMP=", "TMP="};
  for (int i = 0; i < 3; ++i) {
    envp[2 + i] = cursor;
    size_t n = std::strlen(names[i]);
    std::memcpy(cursor, names[i], n);
    cursor += n;
    place(&cursor, workspace);
  }
  envp[5] = nullptr;

  // 1-3: the marker in the workspace and the proof of the textual path.
  if (workspace.empty() || workspace[0] != '/') return nativo_fail(L, kRun, code::kInvalidName);
  ScopedCapability chain;
  uint32_t r = make_marker(*cap, chain);
  if (r == 0) r = check_chain(*cap, chain);
  if (r != 0) return nativo_fail(L, kRun, r);

  // 4: the pipes and the null input.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nativo_fail(L, kRun, nativo_code(errno));
  Fd out_read(fds[0]), out_write(fds[1]);
  if (pipe2(fds, O_CLOEXEC) != 0) return nativo_fail(L, kRun, nativo_code(errno));
  Fd report_read(fds[0]), report_write(fds[1]);
  Fd null_input(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_input.fd < 0) return nativo_fail(L, kRun, nativo_code(errno));
  if (fcntl(out_read.fd, F_SETFL, O_NONBLOCK) != 0) return nativo_fail(L, kRun, nativo_code(errno));

  // 5: start the child.
  ChildSetup setup{argv, envp, cap->fds[cap->count - 1], null_input.fd, out_write.fd,
                   report_write.fd, getpid()};
  int hooks = lua_gethookmask(L);
  Child child;
  child.pid = fork();
  if (child.pid < 0) return nativo_fail(L, kRun, nativo_code(errno));
  if (child.pid == 0) child_main(setup);
  close(out_write.release());
  close(report_write.release());
  close(null_input.release());
  int err = 0;
  ssize_t got;
  do got = read(report_read.fd, &err, sizeof err);
  while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof err)) {
    child.finish();
    return nativo_fail(L, kRun, nativo_code(err));
  }

  // 6: collect output until the child ends, the output overflows or time is up.
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  size_t total = 0;
  bool open_pipe = true;
  lua_Integer exit_code = 0;
  long long start = now_ms();
  const long long budget = deadline * 1000;
  // Keeps n bytes just read into the buffer's free space, unless they would
  // pass the limit: then the chunk is dropped and the run ends with 125.
  auto take = [&](size_t n) -> bool {
    if (total + n > static_cast<size_t>(limit)) return false;
    luaL_addsize(&b, n);
    total += n;
    return true;
  };
  for (;;) {
    if (open_pipe) {
      char* chunk = luaL_prepbuffsize(&b, kChunk);
      ssize_t n = read(out_read.fd, chunk, kChunk);
      if (n > 0) {
        if (!take(static_cast<size_t>(n))) {
          exit_code = 125;
          break;
        }
        continue;
      }
      if (n == 0) open_pipe = false;  // every writer is gone
      else if (errno == EINTR) continue;
      else if (errno != EAGAIN) return nativo_fail(L, kRun, nativo_code(errno));
    }
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return nativo_fail(L, kRun, nativo_code(errno));
    }
    if (info.si_pid == child.pid) {
      // It stays a zombie (WNOWAIT) until the group has been killed.
      exit_code = info.si_code == CLD_EXITED ? info.si_status : -static_cast<lua_Integer>(info.si_status);
      break;
    }
    long long left = budget - (now_ms() - start);
    if (left <= 0) {
      exit_code = 124;
      break;
    }
    // The interpreter was interrupted (its handler sets a hook): stop now, as
    // at the deadline; the interrupt is raised once we return. The mask is
    // looked at before every wait, not only when a wait was cut short, since
    // the signal may have come while the loop was reading or reaping.
    if (lua_gethookmask(L) != hooks) {
      exit_code = 124;
      break;
    }
    int wait = static_cast<int>(left < kPollMs ? left : kPollMs);
    pollfd p{out_read.fd, POLLIN, 0};
    poll(&p, open_pipe ? 1 : 0, wait);  // an interrupt only cuts the wait short
  }

  // 7: kill the group, reap, and take what is left in the pipe without ever
  // waiting for its end (a stray descendant may still hold it).
  child.finish();
  while (open_pipe && exit_code != 125) {
    char* chunk = luaL_prepbuffsize(&b, kChunk);
    ssize_t n = read(out_read.fd, chunk, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!take(static_cast<size_t>(n))) exit_code = 125;
  }
  luaL_pushresult(&b);
  lua_pushinteger(L, exit_code);
  lua_insert(L, -2);
  return 2;
}
