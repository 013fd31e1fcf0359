// Entry point of the browser playground: runs one program text in a fresh
// state. Output of `mostre` and `es.escreva` goes to the standard output and
// error messages to the standard error; the page's worker receives both
// through the file-system device callbacks it installs.
#include <emscripten/emscripten.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"

namespace {

// The name under which the page's program is loaded: error positions read
// "programa:LINHA:" and the page finds the line from it.
constexpr const char* kChunkName = "=programa";

int web_msghandler(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  if (msg == nullptr) {
    if (luaL_callmeta(L, 1, "__paraColar") && lua_type(L, -1) == LUA_TSTRING) return 1;
    msg = lua_pushfstring(L, "(o objeto de erro é um valor %s)", luaL_typename(L, 1));
  }
  luaL_traceback(L, L, msg, 1);
  return 1;
}

// The state is closed on every path, also when opening the libraries fails.
struct StateOwner {
  lua_State* L = luaL_newstate();
  ~StateOwner() {
    if (L != nullptr) lua_close(L);
  }
};

int web_openlibs(lua_State* L) {
  luaL_openlibs(L);
  return 0;
}

void web_report(const char* msg) {
  fflush(stdout);
  fprintf(stderr, "%s\n", msg);
  fflush(stderr);
}

// The package library finds its search-path root from the program's own
// file, as on Linux: the in-memory file system gets a program path once.
void web_prepare_files() {
  static bool done = false;
  if (done) return;
  done = true;
  mkdir("/quelora", 0755);
  mkdir("/proc/self", 0755);
  (void)symlink("/quelora/quelora", "/proc/self/exe");
}

std::string g_analysis;  // the last result of qlw_analise, kept until the next call

}  // namespace

extern "C" {

// Runs `fonte` to its end. Returns 0 on success, 1 when the program raised an
// error (its message and traceback are on the standard error), 2 when there
// was no memory for the text (null) or the state.
EMSCRIPTEN_KEEPALIVE int qlw_execute(const char* fonte) {
  web_prepare_files();
  if (fonte == nullptr) {
    web_report("sem memória para o texto do programa");
    return 2;
  }
  StateOwner owner;
  lua_State* L = owner.L;
  if (L == nullptr) {
    web_report("sem memória para criar o estado");
    return 2;
  }
  lua_pushcfunction(L, web_openlibs);
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
    web_report(lua_tostring(L, -1));
    return 2;
  }
  lua_pushcfunction(L, web_msghandler);
  int status = luaL_loadbufferx(L, fonte, std::char_traits<char>::length(fonte), kChunkName, "t");
  if (status == LUA_OK) status = lua_pcall(L, 0, 0, 1);
  fflush(stdout);
  if (status != LUA_OK) {
    const char* msg = lua_tostring(L, -1);
    web_report(msg != nullptr ? msg : "(o objeto de erro não é um colar)");
    return 1;
  }
  return 0;
}

// Checks that `fonte` compiles, through `depure.analise`. Returns an empty
// text when it does; otherwise "início\tfim\tmensagem" with byte offsets, or
// "-1\t-1\tmensagem" when the error has no position.
EMSCRIPTEN_KEEPALIVE const char* qlw_analise(const char* fonte) {
  web_prepare_files();
  static const char kProbe[] =
      "local fonte, nome = ...\n"
      "local ok, erro = depure.analise(fonte, nome)\n"
      "se ok então retorne '' fim\n"
      "retorne (erro['início'] ou -1) .. '\\t' .. (erro['fim'] ou -1) .. '\\t' .. erro.mensagem\n";
  if (fonte == nullptr) return "-1\t-1\tsem memória para o texto do programa";
  StateOwner owner;
  lua_State* L = owner.L;
  if (L == nullptr) return "-1\t-1\tsem memória para criar o estado";
  lua_pushcfunction(L, web_openlibs);
  int status = lua_pcall(L, 0, 0, 0);
  if (status == LUA_OK) status = luaL_loadbufferx(L, kProbe, sizeof(kProbe) - 1, "=análise", "t");
  if (status == LUA_OK) {
    lua_pushstring(L, fonte);
    lua_pushstring(L, kChunkName);
    status = lua_pcall(L, 2, 1, 0);
  }
  const char* out = lua_tostring(L, -1);
  g_analysis = status == LUA_OK ? std::string(out != nullptr ? out : "")
                                : std::string("-1\t-1\t") + (out != nullptr ? out : "erro na análise");
  return g_analysis.c_str();
}

}  // extern "C"
