// quelora: the stand-alone interpreter. Runs scripts, strings from the command
// line, the standard input or an interactive loop, and hands the project
// subcommands to the tool scripts shipped beside the programs.
#include <dlfcn.h>
#include <editline/readline.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
#include "api/qlinput.h"

namespace {

const char* const kDefaultProgname = "quelorá";
const char* const kPrompt = "QueLorá> ";
const char* const kPrompt2 = "  >> ";
constexpr int kMaxInput = 512;
constexpr int kToolStatus = 7;
const char* const kMissingTools = "ferramentas de bibliotecas ausentes; instale a distribuicao completa ou use -P";

lua_State* globalL = nullptr;
const char* progname = kDefaultProgname;
std::atomic<int> ql_console_evaluating{0};
bool use_libedit = false;
std::string history_file;

// The line editor (with the terminal libraries it pulls in) is loaded only when
// the interactive loop runs on a terminal, so that scripts and -e never pay for
// loading and relocating it. The header gives the exact types.
struct LineEditor {
  decltype(&::readline) readline = nullptr;
  decltype(&::add_history) add_history = nullptr;
  decltype(&::read_history) read_history = nullptr;
  decltype(&::write_history) write_history = nullptr;
  // Optional: completion and the history look-up. A library without them
  // still edits lines; it only cannot complete or skip repeated lines.
  decltype(&::history_get) history_get = nullptr;
  decltype(&::history_length) history_length = nullptr;
  decltype(&::history_base) history_base = nullptr;
  decltype(&::rl_attempted_completion_function) attempted_completion = nullptr;
  decltype(&::rl_attempted_completion_over) completion_over = nullptr;
  decltype(&::rl_completion_append_character) append_character = nullptr;
  decltype(&::rl_basic_word_break_characters) word_breaks = nullptr;
  decltype(&::rl_completer_word_break_characters) completer_word_breaks = nullptr;
};
LineEditor editor;

template <class F>
bool editor_symbol(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(lib, name));
  return f != nullptr;
}

// ---------------------------------------------------------------------------
// Tab completion. The word under the cursor is a chain such as "colar.ma" or
// "s:ma"; the tables of the running state are walked with raw access only
// (no metamethod runs, so completing never runs script code), following
// "__índice" tables of metatables and, for strings, the string metatable.

lua_State* completion_state = nullptr;

const char* const kReservedWords[] = {
  "e", "pare", "início", "senão", "senãose", "fim", "falso", "para", "função", "vápara", "se",
  "em", "local", "nulo", "não", "ou", "repita", "retorne", "então", "verdadeiro", "até", "enquanto"};

// Names as the lexer takes them: ASCII letters, digits, '_' and any byte of
// value 128 or more, not starting with a digit.
bool is_name(const char* s, size_t len) {
  if (len == 0 || (s[0] >= '0' && s[0] <= '9')) return false;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!(c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
          (c >= 'A' && c <= 'Z')))
      return false;
  }
  return true;
}

// Matches are kept in a plain malloc'd array: the completer hands them to
// the line editor, which frees them with free().
struct CompletionJob {
  const char* base = nullptr;  // "colar" in "colar.ma"; null for a bare word
  size_t base_len = 0;
  char separator = 0;          // '.', ':' or 0
  const char* prefix = "";     // "ma"
  size_t prefix_len = 0;
  char** found = nullptr;
  size_t count = 0, capacity = 0;
  bool failed = false;
};

void add_match(CompletionJob& job, const char* name, size_t len) {
  if (job.failed) return;
  if (job.count == job.capacity) {
    size_t cap = job.capacity ? job.capacity * 2 : 32;
    void* grown = realloc(job.found, cap * sizeof(char*));
    if (grown == nullptr) {
      job.failed = true;
      return;
    }
    job.found = static_cast<char**>(grown);
    job.capacity = cap;
  }
  size_t lead = job.separator ? job.base_len + 1 : 0;
  char* m = static_cast<char*>(malloc(lead + len + 1));
  if (m == nullptr) {
    job.failed = true;
    return;
  }
  if (lead) {
    memcpy(m, job.base, job.base_len);
    m[job.base_len] = job.separator;
  }
  memcpy(m + lead, name, len);
  m[lead + len] = '\0';
  job.found[job.count++] = m;
}

void free_matches(CompletionJob& job) {
  for (size_t i = 0; i < job.count; i++) free(job.found[i]);
  free(job.found);
  job.found = nullptr;
  job.count = job.capacity = 0;
}

bool has_prefix(const CompletionJob& job, const char* s, size_t len) {
  return len >= job.prefix_len && memcmp(s, job.prefix, job.prefix_len) == 0;
}

bool is_reserved(const char* s, size_t len) {
  for (const char* r : kReservedWords)
    if (strlen(r) == len && memcmp(r, s, len) == 0) return true;
  return false;
}

// Adds the string keys of the table at the top (and of the tables reached
// through "__índice" of its metatables) that start with the prefix.
void collect_keys(lua_State* L, CompletionJob& job) {
  for (int depth = 0; depth < 8 && lua_type(L, -1) == LUA_TTABLE; depth++) {
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
      if (lua_type(L, -2) == LUA_TSTRING) {
        size_t len;
        const char* k = lua_tolstring(L, -2, &len);
        if (is_name(k, len) && !is_reserved(k, len) && has_prefix(job, k, len)) add_match(job, k, len);
      }
      lua_pop(L, 1);
    }
    if (!lua_getmetatable(L, -1)) break;
    lua_pushstring(L, "__índice");
    lua_rawget(L, -2);
    lua_remove(L, -2);  // the metatable
    lua_remove(L, -2);  // the table just walked
  }
  lua_pop(L, 1);
}

int completion_worker(lua_State* L) {
  auto* job = static_cast<CompletionJob*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_pushglobaltable(L);
  if (job->separator == 0) {
    for (const char* r : kReservedWords)
      if (has_prefix(*job, r, strlen(r))) add_match(*job, r, strlen(r));
    collect_keys(L, *job);
    return 0;
  }
  // Walk the chain "a.b.c" from the globals.
  const char* part = job->base;
  const char* end = job->base + job->base_len;
  for (;;) {
    const char* dot = static_cast<const char*>(memchr(part, '.', static_cast<size_t>(end - part)));
    size_t len = static_cast<size_t>((dot ? dot : end) - part);
    if (!is_name(part, len) || lua_type(L, -1) != LUA_TTABLE) return 0;
    lua_pushlstring(L, part, len);
    lua_rawget(L, -2);
    lua_remove(L, -2);
    if (dot == nullptr) break;
    part = dot + 1;
  }
  if (lua_type(L, -1) == LUA_TSTRING) {
    // Methods of a string come from the string metatable's "__índice".
    if (!lua_getmetatable(L, -1)) return 0;
    lua_pushstring(L, "__índice");
    lua_rawget(L, -2);
  }
  collect_keys(L, *job);
  return 0;
}

int compare_matches(const void* a, const void* b) {
  return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

char** complete_word(const char* text, int, int) {
  if (editor.completion_over) *editor.completion_over = 1;  // no file-name fallback
  if (editor.append_character) *editor.append_character = 0;
  lua_State* L = completion_state;
  if (L == nullptr || text == nullptr) return nullptr;
  CompletionJob job;
  const char* sep = nullptr;
  for (const char* p = text; *p; p++)
    if (*p == '.' || *p == ':') sep = p;
  if (sep == nullptr) {
    job.prefix = text;
  } else {
    job.base = text;
    job.base_len = static_cast<size_t>(sep - text);
    job.separator = *sep;
    job.prefix = sep + 1;
    if (memchr(text, ':', job.base_len) != nullptr) return nullptr;
  }
  job.prefix_len = strlen(job.prefix);
  int top = lua_gettop(L);
  // Protected: a memory error while walking must not unwind through the
  // line editor's frames.
  if (!lua_checkstack(L, 8)) return nullptr;
  lua_pushcfunction(L, completion_worker);
  lua_pushlightuserdata(L, &job);
  int status = lua_pcall(L, 1, 0, 0);
  lua_settop(L, top);
  if (status != LUA_OK || job.failed || job.count == 0) {
    free_matches(job);
    return nullptr;
  }
  qsort(job.found, job.count, sizeof(char*), compare_matches);
  size_t n = 1;
  for (size_t i = 1; i < job.count; i++) {
    if (strcmp(job.found[i], job.found[n - 1]) == 0) free(job.found[i]);
    else job.found[n++] = job.found[i];
  }
  job.count = n;
  // The editor wants the common part first (alone when there is one match),
  // then every match, then null.
  char** out = static_cast<char**>(malloc((n + 2) * sizeof(char*)));
  if (out == nullptr) {
    free_matches(job);
    return nullptr;
  }
  if (n == 1) {
    out[0] = job.found[0];
    out[1] = nullptr;
    free(job.found);
    return out;
  }
  size_t common = strlen(job.found[0]);
  for (size_t i = 1; i < n; i++) {
    size_t k = 0;
    while (k < common && job.found[i][k] == job.found[0][k]) k++;
    common = k;
  }
  // A common part that ends inside a multi-byte character is cut back to it.
  size_t k = common;
  while (k > 0 && (static_cast<unsigned char>(job.found[0][k - 1]) & 0xC0) == 0x80) k--;
  if (k > 0) {
    unsigned char c = static_cast<unsigned char>(job.found[0][k - 1]);
    size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (common - (k - 1) < want) common = k - 1;
  }
  out[0] = strndup(job.found[0], common);
  if (out[0] == nullptr) {
    free(out);
    free_matches(job);
    return nullptr;
  }
  memcpy(out + 1, job.found, n * sizeof(char*));
  out[n + 1] = nullptr;
  free(job.found);
  return out;
}

// Word breaks: blanks, operators and brackets, but not '.' and ':', so the
// word handed to the completer is the whole chain "colar.ma".
char kWordBreaks[] = " \t\n\"'`@$><=;|&{([,)]}+-*/%^~#";

void setup_completion(lua_State* L) {
  completion_state = L;
  if (editor.attempted_completion) *editor.attempted_completion = complete_word;
  if (editor.word_breaks) *editor.word_breaks = kWordBreaks;
  if (editor.completer_word_breaks) *editor.completer_word_breaks = kWordBreaks;
}

// Consecutive identical lines are kept once: the newest history entry
// (which may come from the history file) is compared with the new line.
void remember_line(const char* line) {
  if (*line == '\0') return;
  if (editor.history_get && editor.history_length && editor.history_base &&
      *editor.history_length > 0) {
    HIST_ENTRY* h = editor.history_get(*editor.history_base + *editor.history_length - 1);
    if (h != nullptr && h->line != nullptr && strcmp(h->line, line) == 0) return;
  }
  editor.add_history(line);
}

// Without the library the loop reads plain lines, as on a pipe.
bool load_line_editor() {
  static int loaded = -1;
  if (loaded >= 0) return loaded != 0;
  loaded = 0;
  void* lib = dlopen(QUELORA_LIBEDIT, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return false;
  if (!editor_symbol(lib, "readline", editor.readline) ||
      !editor_symbol(lib, "add_history", editor.add_history) ||
      !editor_symbol(lib, "read_history", editor.read_history) ||
      !editor_symbol(lib, "write_history", editor.write_history)) {
    dlclose(lib);
    return false;
  }
  editor_symbol(lib, "history_get", editor.history_get);
  editor_symbol(lib, "history_length", editor.history_length);
  editor_symbol(lib, "history_base", editor.history_base);
  editor_symbol(lib, "rl_attempted_completion_function", editor.attempted_completion);
  editor_symbol(lib, "rl_attempted_completion_over", editor.completion_over);
  editor_symbol(lib, "rl_completion_append_character", editor.append_character);
  editor_symbol(lib, "rl_basic_word_break_characters", editor.word_breaks);
  editor_symbol(lib, "rl_completer_word_break_characters", editor.completer_word_breaks);
  loaded = 1;
  return true;
}

void l_message(const char* pname, const char* msg) {
  if (pname) fprintf(stderr, "%s: ", pname);
  fprintf(stderr, "%s\n", msg);
  fflush(stderr);
}

// Output goes through the standard output's buffer, so a failed write (a
// full device, a closed descriptor) may only show when it is flushed: the
// program must not end successfully without knowing.
// The cause is told when this flush is what failed; an earlier failure (a
// flush by the script itself) left only the stream's error mark.
bool flush_stdout() {
  std::string msg = "não foi possível escrever em stdout";
  if (fflush(stdout) != 0) msg += std::string(": ") + strerror(errno);
  else if (!ferror(stdout)) return true;
  l_message(progname, msg.c_str());
  return false;
}

int report(lua_State* L, int status) {
  if (status != LUA_OK) {
    const char* msg = lua_tostring(L, -1);
    l_message(progname, msg ? msg : "(o objeto de erro não é um colar)");
    lua_pop(L, 1);
  }
  return status;
}

// The hook set by the interrupt handler: stops the running code.
void lstop(lua_State* L, lua_Debug*) {
  lua_sethook(L, nullptr, 0, 0);
  luaL_error(L, "interrompido!");
}

void laction(int) {
  int saved = errno;
  ql_console_evaluating.exchange(0);
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);  // a second Ctrl-C ends the process
  lua_sethook(globalL, lstop, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
  ql_input_interrupt();
  errno = saved;
}

int msghandler(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  if (msg == nullptr) {
    if (luaL_callmeta(L, 1, "__paraColar") && lua_type(L, -1) == LUA_TSTRING) return 1;
    msg = lua_pushfstring(L, "(o objeto de erro é um valor %s)", luaL_typename(L, 1));
  }
  luaL_traceback(L, L, msg, 1);
  return 1;
}

int docall(lua_State* L, int narg, int nres) {
  int base = lua_gettop(L) - narg;
  lua_pushcfunction(L, msghandler);
  lua_insert(L, base);
  globalL = L;
  if (!ql_input_evaluation(1)) luaL_error(L, "falha ao preparar leitura interrompivel do console");
  struct sigaction sa{};
  sa.sa_handler = laction;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  ql_console_evaluating.store(1);
  int status = lua_pcall(L, narg, nres, base);
  ql_console_evaluating.store(0);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, nullptr);
  ql_input_evaluation(0);
  lua_remove(L, base);
  return status;
}

void print_version() {
  fputs("Quelorá 3.0.0 -- Copyright (C) a equipe Quelorá -- Baseado em Lua 5.3.6\n", stdout);
  fflush(stdout);
  fputs("\n  _-(_)-\n", stdout);
  fputs("`(___)   Bem vindo ao QueLorá!\n", stdout);
  fputs(" // \\\\\n\n", stdout);
  fflush(stdout);
}

void print_usage(const char* badoption) {
  fprintf(stderr, "%s: ", progname);
  if (badoption[1] == 'e' || badoption[1] == 'l')
    fprintf(stderr, "'%s' precisa de argumento\n", badoption);
  else
    fprintf(stderr, "opção desconhecida '%s'\n", badoption);
  fprintf(stderr,
          "uso: %s [opções] [roteiro [argumentos]]\n"
          "Opções disponíveis são:\n"
          "  -e código  execute o colar 'código'\n"
          "  -i       entre no modo interativo depois de executar 'roteiro'\n"
          "  -l nome  inclua biblioteca 'nome' na global 'nome'\n"
          "  -v       mostrar informação da versão\n"
          "  -E       ignorar variáveis de ambiente\n"
          "  -P       ignorar bibliotecas instaladas no projeto atual\n"
          "  --       parar de processar opções\n"
          "  -        parar de processar opções e executar a entrada padrão\n",
          progname);
  fflush(stderr);
}

// arg: the script at index 0, its arguments at 1..n, the interpreter and its
// options at negative indices.
void createargtable(lua_State* L, char** argv, int argc, int script) {
  if (script == argc) script = 0;
  int narg = argc - (script + 1);
  lua_createtable(L, narg, script + 1);
  for (int i = 0; i < argc; i++) {
    lua_pushstring(L, argv[i]);
    lua_rawseti(L, -2, i - script);
  }
  lua_setglobal(L, "arg");
}

int dochunk(lua_State* L, int status) {
  if (status == LUA_OK) status = docall(L, 0, 0);
  return report(L, status);
}

int dofile(lua_State* L, const char* name) { return dochunk(L, luaL_loadfile(L, name)); }

int dostring(lua_State* L, const char* s, const char* name) {
  return dochunk(L, luaL_loadbuffer(L, s, strlen(s), name));
}

int dolibrary(lua_State* L, const char* name) {
  lua_getglobal(L, "importe");
  lua_pushstring(L, name);
  int status = docall(L, 1, 1);
  if (status == LUA_OK) lua_setglobal(L, name);
  return report(L, status);
}

// ---- project tools --------------------------------------------------------------

int tools_fail(lua_State*) {
  l_message(progname, kMissingTools);
  return kToolStatus;
}

int run_project_tool(lua_State* L, const char* name) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(self)) return tools_fail(L);
  self[n] = '\0';
  char* slash = strrchr(self, '/');
  if (slash == nullptr) return tools_fail(L);
  *slash = '\0';  // program directory
  char* slash2 = strrchr(self, '/');
  if (slash2 == nullptr) return tools_fail(L);
  const char* lastdir = slash2 + 1;
  std::string root(self, static_cast<size_t>(slash2 - self));
  std::string tools = strcmp(lastdir, "src") == 0 ? root + "/ferramentas/pacotes"
                                                   : root + "/share/quelorá/3.0/ferramentas/pacotes";
  struct stat st;
  if (tools.empty() || tools.size() > 259 || stat(tools.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return tools_fail(L);
  std::string script = tools + "/" + name + ".ká";
  if (script.size() >= 260) return kToolStatus;
  int status = luaL_loadfilex(L, script.c_str(), "t");
  if (status == LUA_OK) {
    lua_pushstring(L, tools.c_str());
    lua_pushstring(L, root.c_str());
    status = docall(L, 2, 0);
  }
  return report(L, status);
}

// ---- options ---------------------------------------------------------------------

constexpr int has_error = 1, has_i = 2, has_v = 4, has_e = 8, has_E = 16, has_P = 32;

int collectargs(char** argv, int* first) {
  int args = 0;
  int i;
  for (i = 1; argv[i] != nullptr; i++) {
    *first = i;
    if (argv[i][0] != '-') return args;
    switch (argv[i][1]) {
      case '-':
        if (argv[i][2] != '\0') return has_error;
        *first = i + 1;
        return args;
      case '\0':
        return args;
      case 'E':
        if (argv[i][2] != '\0') return has_error;
        args |= has_E;
        break;
      case 'P':
        if (argv[i][2] != '\0') return has_error;
        args |= has_P;
        break;
      case 'i':
        args |= has_i;
        [[fallthrough]];
      case 'v':
        if (argv[i][2] != '\0') return has_error;
        args |= has_v;
        break;
      case 'e':
        args |= has_e;
        [[fallthrough]];
      case 'l':
        if (argv[i][2] == '\0') {
          i++;
          if (argv[i] == nullptr || argv[i][0] == '-') return has_error;
        }
        break;
      default:
        return has_error;
    }
  }
  *first = i;
  return args;
}

int runargs(lua_State* L, char** argv, int n) {
  for (int i = 1; i < n; i++) {
    int option = argv[i][1];
    if (option == 'e' || option == 'l') {
      const char* extra = argv[i] + 2;
      if (*extra == '\0') extra = argv[++i];
      int status = (option == 'e') ? dostring(L, extra, "=(linha de comando)") : dolibrary(L, extra);
      if (status != LUA_OK) return 0;
    }
  }
  return 1;
}

int handle_luainit(lua_State* L) {
  const char* name = "=LUA_INIT_1_0";
  const char* init = getenv(name + 1);
  if (init == nullptr) {
    name = "=LUA_INIT";
    init = getenv(name + 1);
  }
  if (init == nullptr) return LUA_OK;
  if (init[0] == '@') return dofile(L, init + 1);
  return dostring(L, init, name);
}

// ---- interactive loop -----------------------------------------------------------------

const char* get_prompt(lua_State* L, int firstline) {
  lua_getglobal(L, firstline ? "_PROMPT" : "_PROMPT2");
  const char* p = lua_tostring(L, -1);
  if (p == nullptr) p = firstline ? kPrompt : kPrompt2;
  return p;  // stays on the stack
}

// Reads one line without its line feed; false at end of input.
bool readline_into(lua_State* L, const char* prompt, std::string& out) {
  if (use_libedit) {
    char* line = editor.readline(prompt);
    if (line == nullptr) return false;
    out = line;
    remember_line(line);
    free(line);
    return true;
  }
  if (!ql_input_is_console(stdin)) {
    fputs(prompt, stdout);
    fflush(stdout);
    char buffer[kMaxInput];
    if (fgets(buffer, kMaxInput, stdin) == nullptr) return false;
    size_t l = strlen(buffer);
    if (l > 0 && buffer[l - 1] == '\n') buffer[--l] = '\0';
    out.assign(buffer, l);
    return true;
  }
  fputs(prompt, stdout);
  fflush(stdout);
  ql_input_clear(stdin);
  out.clear();
  bool got = false;
  for (;;) {
    int c = ql_input_getc(stdin);
    if (c == -1) break;
    got = true;
    if (c == '\n') break;
    out.push_back(static_cast<char>(c));
  }
  if (ql_input_error(stdin)) luaL_error(L, "falha na leitura do console: %s", strerror(errno));
  if (!got) return false;
  if (out.find('\0') != std::string::npos) luaL_error(L, "entrada do console contem caractere NUL");
  return true;
}

bool pushline(lua_State* L, int firstline) {
  const char* prompt = get_prompt(L, firstline);
  std::string line;
  bool ok = readline_into(L, prompt, line);
  lua_pop(L, 1);  // the prompt
  if (!ok) return false;
  if (firstline && !line.empty() && line[0] == '=') lua_pushfstring(L, "retorne %s", line.c_str() + 1);
  else lua_pushlstring(L, line.data(), line.size());
  return true;
}

int addreturn(lua_State* L) {
  const char* line = lua_tostring(L, -1);
  const char* retline = lua_pushfstring(L, "retorne %s;", line);
  int status = luaL_loadbuffer(L, retline, strlen(retline), "=entrada padrão");
  if (status == LUA_OK) lua_remove(L, -2);
  else lua_pop(L, 2);
  return status;
}

bool incomplete(lua_State* L, int status) {
  if (status == LUA_ERRSYNTAX) {
    size_t lmsg;
    const char* msg = lua_tolstring(L, -1, &lmsg);
    const char* eof = "<fim do arquivo>";
    size_t leof = strlen(eof);
    if (lmsg >= leof && strcmp(msg + lmsg - leof, eof) == 0) {
      lua_pop(L, 1);
      return true;
    }
  }
  return false;
}

// Returns the load status, or -1 when input ended while a continuation was awaited.
int multiline(lua_State* L) {
  for (;;) {
    size_t len;
    const char* line = lua_tolstring(L, 1, &len);
    int status = luaL_loadbuffer(L, line, len, "=entrada padrão");
    if (!incomplete(L, status)) return status;
    if (!pushline(L, 0)) return -1;
    lua_pushliteral(L, "\n");
    lua_insert(L, -2);
    lua_concat(L, 3);
  }
}

int loadline(lua_State* L) {
  lua_settop(L, 0);
  if (!pushline(L, 1)) return -2;  // no input
  int status = addreturn(L);
  if (status != LUA_OK) {
    status = multiline(L);
    if (status == -1) {
      lua_settop(L, 0);
      return -1;
    }
  }
  lua_remove(L, 1);
  return status;
}

void print_results(lua_State* L) {
  int n = lua_gettop(L);
  if (n > 0) {
    if (!lua_checkstack(L, LUA_MINSTACK)) luaL_error(L, "muitos resultados para mostre");
    lua_getglobal(L, "mostre");
    lua_insert(L, 1);
    if (lua_pcall(L, n, 0, 0) != LUA_OK)
      l_message(progname, lua_pushfstring(L, "erro chamando 'mostre' (%s)", lua_tostring(L, -1)));
  }
}

void doREPL(lua_State* L) {
  const char* oldprogname = progname;
  progname = nullptr;
  use_libedit = isatty(0) != 0 && load_line_editor();
  if (use_libedit) {
    // The line editor works in wide characters and needs a UTF-8 character
    // type to take the prompt and the typed text; only LC_CTYPE changes, so
    // number formatting keeps the "C" rules.
    if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr) setlocale(LC_CTYPE, "C.utf8");
    const char* home = getenv("HOME");
    if (home != nullptr) {
      history_file = std::string(home) + "/.quelora_historico";
      editor.read_history(history_file.c_str());
    }
    setup_completion(L);
  }
  int status;
  while ((status = loadline(L)) != -2) {
    if (status == -1) continue;
    if (status == LUA_OK) status = docall(L, 0, LUA_MULTRET);
    if (status == LUA_OK) print_results(L);
    else report(L, status);
  }
  if (use_libedit && !history_file.empty()) editor.write_history(history_file.c_str());
  lua_settop(L, 0);
  fputs("\n", stdout);
  fflush(stdout);
  progname = oldprogname;
}

// ---- main program ---------------------------------------------------------------

int pushargs(lua_State* L) {
  if (lua_getglobal(L, "arg") != LUA_TTABLE) luaL_error(L, "'arg' não é uma tabela");
  int n = static_cast<int>(luaL_len(L, -1));
  luaL_checkstack(L, n + 3, "muitos argumentos para o roteiro");
  int i;
  for (i = 1; i <= n; i++) lua_rawgeti(L, -i, i);
  lua_remove(L, -i);
  return n;
}

int handle_script(lua_State* L, char** argv) {
  const char* fname = argv[0];
  if (strcmp(fname, "-") == 0 && strcmp(argv[-1], "--") != 0) fname = nullptr;
  int status = luaL_loadfile(L, fname);
  if (status == LUA_OK) {
    int n = pushargs(L);
    status = docall(L, n, LUA_MULTRET);
  }
  return report(L, status);
}

bool is_project() {
  struct stat st;
  return stat(".quelora/estado.json", &st) == 0;
}

int pmain(lua_State* L) {
  int argc = static_cast<int>(lua_tointeger(L, 1));
  char** argv = static_cast<char**>(lua_touserdata(L, 2));
  if (argc >= 2 && (strcmp(argv[1], "instale") == 0 || strcmp(argv[1], "empacote") == 0 ||
                    strcmp(argv[1], "catalogo") == 0)) {
    luaL_checkversion(L);
    if (argv[0] && argv[0][0]) progname = argv[0];
    luaL_openlibs(L);
    createargtable(L, argv, argc, 1);
    if (run_project_tool(L, "cli") != LUA_OK) return 0;
    lua_pushboolean(L, 1);
    return 1;
  }
  int script;
  int args = collectargs(argv, &script);
  luaL_checkversion(L);
  if (argv[0] && argv[0][0]) progname = argv[0];
  if (args == has_error) {
    print_usage(argv[script]);
    return 0;
  }
  if (args & has_v) print_version();
  if (args & has_E) {
    lua_pushboolean(L, 1);
    lua_setfield(L, LUA_REGISTRYINDEX, "LUA_NOENV");
  }
  luaL_openlibs(L);
  createargtable(L, argv, argc, script);
  if (!(args & has_P) && is_project()) {
    if (run_project_tool(L, "ambiente") != LUA_OK) return 0;
  }
  if (!(args & has_E)) {
    if (handle_luainit(L) != LUA_OK) return 0;
  }
  if (!runargs(L, argv, script)) return 0;
  if (script < argc && handle_script(L, argv + script) != LUA_OK) return 0;
  if (args & has_i) {
    doREPL(L);
  } else if (script == argc && !(args & (has_e | has_v))) {
    if (isatty(0)) {
      print_version();
      doREPL(L);
    } else {
      dofile(L, nullptr);
    }
  }
  lua_pushboolean(L, 1);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (atexit(ql_input_shutdown) != 0) {
    fputs("Quelora: nao foi possivel preparar o console UTF-8\n", stderr);
    return EXIT_FAILURE;
  }
  lua_State* L = luaL_newstate();
  if (L == nullptr) {
    l_message(argv[0], "impossível criar estado: memória insuficiente");
    return EXIT_FAILURE;
  }
  lua_pushcfunction(L, pmain);
  lua_pushinteger(L, argc);
  lua_pushlightuserdata(L, argv);
  int status = lua_pcall(L, 2, 1, 0);
  int result = lua_toboolean(L, -1);
  report(L, status);
  lua_close(L);  // finalizers may still write
  if (!flush_stdout()) return EXIT_FAILURE;
  return (result && status == LUA_OK) ? EXIT_SUCCESS : EXIT_FAILURE;
}
