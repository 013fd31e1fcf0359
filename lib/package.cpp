// Package library "módulo" and the global "importe": preload, script modules
// along "caminho", native modules (shared objects) along "caminhoC", each
// native module accepted only when its binary-interface descriptor matches.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"

namespace {

// When templates are filled, each '.' of a module name is replaced by this, so "a.b" is looked up
// as "a/b".
constexpr const char* kDirSep = "/";
// Separates the templates in caminho and caminhoC; pushnexttemplate skips runs of it, so empty
// entries are dropped.
constexpr const char* kPathSep = ";";
// Each occurrence in a template is replaced by the module name: "./?.so" with "a/b" gives
// "./a/b.so".
constexpr const char* kPathMark = "?";
// setprogdir replaces each occurrence with the directory of the running executable.
constexpr const char* kExecDir = "!";
// In loadfunc, the part of the name before the first '-' is tried first as the luaopen_ suffix;
// only if that symbol is missing is the part after it used, so "v2-foo" tries luaopen_v2, then
// luaopen_foo.
constexpr const char* kIgnoreMark = "-";

// Used for caminho when neither environment variable is set or LUA_NOENV is true; setpath also
// expands ';;' in an environment value to this.
constexpr const char* kDefaultPath =
    "!/bibk/?.ká;!/bibk/?.ka;!/bibk/?/ini.ká;!/bibk/?/ini.ka;"
    "!/bibc/?.ká;!/bibc/?.ka;!/bibc/?/ini.ká;!/bibc/?/ini.ka;"
    "!/../share/quelora/3.0/?.ká;!/../share/quelora/3.0/?.ka;"
    "!/../share/quelora/3.0/?/ini.ká;!/../share/quelora/3.0/?/ini.ka;"
    "./?.ká;./?.ka;./?/ini.ká;./?/ini.ka";
constexpr const char* kDefaultCPath =
    "!/bibc/?.so;!/bibc/../lib/quelora/3.0/?.so;!/bibc/loadall.so;./?.so;!/bibc/?53.so;./?53.so";

// The descriptor every native module must export as "quelora_module_abi".
constexpr uint32_t kExpectedAbi[10] = {0x514C4942u, 10, 3, 8, 8, 8, 3, 2, 8, 1000000};
// Pushed as the load error whenever abimatches rejects a library.
constexpr const char* kAbiMessage = "IBA incompativel: modulo exige recompilacao e descritor quelora-3";

// Key of the registry table of loaded native libraries: the address of this.
const int CLIBS = 0;

// ERRLIB means the library could not be opened or its descriptor did not match; ERRFUNC means it
// opened but the entry symbol is missing, and only then does loadfunc try another name.
constexpr int ERRLIB = 1;
constexpr int ERRFUNC = 2;

// Whether `sym` is defined by the object behind `handle` itself (dlsym also
// searches the object's dependencies, such as the core library).
bool ownsymbol(void* handle, void* sym, const ElfW(Sym)** info) {
  struct link_map* lm = nullptr;
  // Equal link maps for handle and for the object containing sym mean the symbol lives in handle's
  // own object.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0) return false;
  Dl_info di;
  struct link_map* slm = nullptr;
  if (!dladdr1(sym, &di, reinterpret_cast<void**>(&slm), RTLD_DL_LINKMAP)) return false;
  if (slm != lm) return false;
  // The ELF symbol entry is fetched only when the caller asks, so abimatches can check its type
  // and size.
  if (info != nullptr) {
    void* es = nullptr;
    if (!dladdr1(sym, &di, &es, RTLD_DL_SYMENT)) return false;
    *info = static_cast<const ElfW(Sym)*>(es);
  }
  return true;
}

void pusherror(lua_State* L) {
  // dlerror is read once, since reading it clears it; with no message, errno is reported instead.
  const char* e = dlerror();
  if (e != nullptr) lua_pushstring(L, e);
  else lua_pushfstring(L, "erro do sistema %d\n", errno);
}

bool abimatches(void* handle) {
  void* sym = dlsym(handle, "quelora_module_abi");
  if (sym == nullptr) return false;
  const ElfW(Sym)* es = nullptr;
  // The descriptor must be a data object defined by the library itself, exactly the size of
  // kExpectedAbi; a copy found only in a dependency is rejected.
  if (!ownsymbol(handle, sym, &es) || es == nullptr) return false;
  if (ELF64_ST_TYPE(es->st_info) != STT_OBJECT || es->st_size != sizeof(kExpectedAbi)) return false;
  const uint32_t* words = static_cast<const uint32_t*>(sym);
  if (words[0] != kExpectedAbi[0] || words[1] != kExpectedAbi[1]) return false;
  return memcmp(words, kExpectedAbi, sizeof(kExpectedAbi)) == 0;
}

void* checkclib(lua_State* L, const char* path) {
  // The table maps each path to its handle; for an unknown path lua_touserdata gets nil and
  // returns null.
  lua_rawgetp(L, LUA_REGISTRYINDEX, &CLIBS);
  lua_getfield(L, -1, path);
  void* plib = lua_touserdata(L, -1);
  lua_pop(L, 2);
  return plib;
}

void addtoclib(lua_State* L, const char* path, void* plib) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &CLIBS);
  lua_pushlightuserdata(L, plib);
  // The handle is stored twice: by path for checkclib, and at index len+1 so gctm can close
  // handles in reverse load order.
  lua_pushvalue(L, -1);
  lua_setfield(L, -3, path);
  lua_rawseti(L, -2, luaL_len(L, -2) + 1);
  lua_pop(L, 1);
}

// Closes the loaded libraries in reverse load order when the state closes.
int gctm(lua_State* L) {
  // Index 1 is the clibs table; only its integer keys are walked, last to first.
  lua_Integer n = luaL_len(L, 1);
  for (; n >= 1; n--) {
    lua_rawgeti(L, 1, n);
    dlclose(lua_touserdata(L, -1));
    lua_pop(L, 1);
  }
  return 0;
}

int lookforfunc(lua_State* L, const char* path, const char* sym) {
  void* reg = checkclib(L, path);
  if (reg == nullptr) {
    // Clearing dlerror first makes pusherror report this dlopen's error and not an earlier one.
    dlerror();
    // A symbol starting with '*' loads the library with global symbols and yields true instead of
    // a function.
    reg = dlopen(path, RTLD_NOW | (*sym == '*' ? RTLD_GLOBAL : RTLD_LOCAL));
    if (reg == nullptr) {
      pusherror(L);
      return ERRLIB;
    }
    // A rejected library is closed and never registered, so a later request opens it again.
    if (!abimatches(reg)) {
      lua_pushstring(L, kAbiMessage);
      dlclose(reg);
      return ERRLIB;
    }
    addtoclib(L, path, reg);
  }
  if (*sym == '*') {
    lua_pushboolean(L, 1);
    return 0;
  }
  dlerror();
  void* f = dlsym(reg, sym);
  // A symbol resolved only from a dependency is reported as undefined, just like a missing one.
  if (f == nullptr || !ownsymbol(reg, f, nullptr)) {
    const char* e = (f == nullptr) ? dlerror() : nullptr;
    if (e != nullptr) lua_pushstring(L, e);
    else lua_pushfstring(L, "%s: undefined symbol: %s", path, sym);
    return ERRFUNC;
  }
  lua_CFunction cf;
  // The object pointer is copied bitwise into the function pointer, which requires both to have
  // the same size.
  static_assert(sizeof(cf) == sizeof(f));
  memcpy(&cf, &f, sizeof(cf));
  lua_pushcfunction(L, cf);
  return 0;
}

int ll_carregarBib(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  const char* init = luaL_checkstring(L, 2);
  int stat = lookforfunc(L, path, init);
  // On failure, returns nil, the message, and "abrir" for ERRLIB or "iniciar" for ERRFUNC.
  if (stat == 0) return 1;
  lua_pushnil(L);
  lua_insert(L, -2);
  lua_pushstring(L, (stat == ERRLIB) ? "abrir" : "iniciar");
  return 3;
}

bool readable(const char* filename) {
  FILE* f = fopen(filename, "r");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

const char* pushnexttemplate(lua_State* L, const char* path) {
  while (*path == *kPathSep) path++;
  if (*path == '\0') return nullptr;
  const char* l = strchr(path, *kPathSep);
  if (l == nullptr) l = path + strlen(path);
  lua_pushlstring(L, path, static_cast<size_t>(l - path));
  return l;
}

const char* searchpath(lua_State* L, const char* name, const char* path, const char* sep,
                       const char* dirsep) {
  luaL_Buffer msg;
  luaL_buffinit(L, &msg);
  if (*sep != '\0') name = luaL_gsub(L, name, sep, dirsep);
  while ((path = pushnexttemplate(L, path)) != nullptr) {
    // Removing the template leaves the filename on top, so a returned filename stays on the stack
    // and its pointer remains valid.
    const char* filename = luaL_gsub(L, lua_tostring(L, -1), kPathMark, name);
    lua_remove(L, -2);
    if (readable(filename)) return filename;
    // Each failed filename adds one line to msg, and the failed filename is removed before the
    // line is added to the buffer.
    lua_pushfstring(L, "\n\tpara arquivo '%s'", filename);
    lua_remove(L, -2);
    luaL_addvalue(&msg);
  }
  // When nothing is readable, the list of tried files is left on the stack as the message.
  luaL_pushresult(&msg);
  return nullptr;
}

int ll_pesquisarCaminho(lua_State* L) {
  const char* f = searchpath(L, luaL_checkstring(L, 1), luaL_checkstring(L, 2),
                             luaL_optstring(L, 3, "."), luaL_optstring(L, 4, kDirSep));
  if (f != nullptr) return 1;
  lua_pushnil(L);
  lua_insert(L, -2);
  return 2;
}

const char* findfile(lua_State* L, const char* name, const char* pname, const char* dirsep) {
  // Upvalue 1 is the package table, which every searcher closes over.
  lua_getfield(L, lua_upvalueindex(1), pname);
  const char* path = lua_tostring(L, -1);
  // lua_tostring would also accept a number, so the type is checked as well.
  if (path == nullptr || lua_type(L, -1) != LUA_TSTRING)
    luaL_error(L, "'módulo.%s' precisa ser uma linha", pname);
  return searchpath(L, name, path, ".", dirsep);
}

int checkload(lua_State* L, int stat, const char* filename) {
  // The filename becomes the loader's second argument in ll_importe.
  if (stat) {
    lua_pushstring(L, filename);
    return 2;
  }
  return luaL_error(L, "erro carregando módulo '%s' do arquivo '%s':\n\t%s", lua_tostring(L, 1),
                    filename, lua_tostring(L, -1));
}

int searcher_script(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const char* filename = findfile(L, name, "caminho", kDirSep);
  // When no file is found, the searchpath message is the only result.
  if (filename == nullptr) return 1;
  return checkload(L, (luaL_loadfilex(L, filename, nullptr) == LUA_OK), filename);
}

int loadfunc(lua_State* L, const char* filename, const char* modname) {
  // Dots become underscores, so "a.b" looks up luaopen_a_b.
  modname = luaL_gsub(L, modname, ".", "_");
  const char* mark = strchr(modname, *kIgnoreMark);
  if (mark != nullptr) {
    const char* openfunc = lua_pushlstring(L, modname, static_cast<size_t>(mark - modname));
    openfunc = lua_pushfstring(L, "luaopen_%s", openfunc);
    int stat = lookforfunc(L, filename, openfunc);
    if (stat != ERRFUNC) return stat;
    modname = mark + 1;
  }
  const char* openfunc = lua_pushfstring(L, "luaopen_%s", modname);
  return lookforfunc(L, filename, openfunc);
}

int searcher_C(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const char* filename = findfile(L, name, "caminhoC", kDirSep);
  if (filename == nullptr) return 1;
  return checkload(L, (loadfunc(L, filename, name) == 0), filename);
}

int searcher_Croot(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const char* p = strchr(name, '.');
  // Only dotted names are handled: for "a.b.c" the file for "a" is searched and luaopen_a_b_c is
  // looked up in it.
  if (p == nullptr) return 0;
  lua_pushlstring(L, name, static_cast<size_t>(p - name));
  const char* filename = findfile(L, lua_tostring(L, -1), "caminhoC", kDirSep);
  if (filename == nullptr) return 1;
  int stat = loadfunc(L, filename, name);
  if (stat != 0) {
    // A library that fails to open or match raises an error; a missing entry only adds a line to
    // the not-found message.
    if (stat != ERRFUNC) return checkload(L, 0, filename);
    lua_pushfstring(L, "\n\tsem módulo '%s' no arquivo '%s'", name, filename);
    return 1;
  }
  lua_pushstring(L, filename);
  return 2;
}

int searcher_preload(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
  // The field's value is left on the stack; when it is nil, the pushed message becomes the top
  // value returned.
  if (lua_getfield(L, -1, name) == LUA_TNIL) lua_pushfstring(L, "\n\tsem campo módulo.pré['%s']", name);
  return 1;
}

void findloader(lua_State* L, const char* name) {
  luaL_Buffer msg;
  luaL_buffinit(L, &msg);
  if (lua_getfield(L, lua_upvalueindex(1), "pesquisadores") != LUA_TTABLE)
    luaL_error(L, "'módulo.pesquisadores' precisa ser uma tabela");
  for (int i = 1;; i++) {
    // A nil entry ends the list, and the error includes every message the searchers returned.
    if (lua_rawgeti(L, 3, i) == LUA_TNIL) {
      lua_pop(L, 1);
      luaL_pushresult(&msg);
      luaL_error(L, "módulo '%s' não encontrado:%s", name, lua_tostring(L, -1));
    }
    lua_pushstring(L, name);
    lua_call(L, 1, 2);
    // The first searcher to return a function wins, leaving the loader and its extra value on the
    // stack.
    if (lua_isfunction(L, -2)) return;
    // String results are kept for the not-found message; other results are discarded.
    if (lua_isstring(L, -2)) {
      lua_pop(L, 1);
      luaL_addvalue(&msg);
    } else {
      lua_pop(L, 2);
    }
  }
}

int ll_importe(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_settop(L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  lua_getfield(L, 2, name);
  // Any value other than nil or false in the loaded table is returned without searching.
  if (lua_toboolean(L, -1)) return 1;
  lua_pop(L, 1);
  findloader(L, name);
  lua_pushstring(L, name);
  lua_insert(L, -2);
  // The loader is called with the module name and the searcher's extra value.
  lua_call(L, 2, 1);
  // A non-nil result becomes the module; otherwise a value the loader stored itself is kept, and
  // if there is none, true is stored and returned.
  if (!lua_isnil(L, -1)) lua_setfield(L, 2, name);
  if (lua_getfield(L, 2, name) == LUA_TNIL) {
    lua_pushboolean(L, 1);
    lua_pushvalue(L, -1);
    lua_setfield(L, 2, name);
  }
  return 1;
}

bool noenv(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, "LUA_NOENV");
  bool b = lua_toboolean(L, -1);
  lua_pop(L, 1);
  return b;
}

// Replaces every '!' of the path on the stack top by the program's directory.
void setprogdir(lua_State* L) {
  char buff[4096];
  // readlink does not add a terminator, so a result that fills the buffer is rejected as possibly
  // truncated.
  ssize_t n = readlink("/proc/self/exe", buff, sizeof(buff));
  char* lb = nullptr;
  if (n > 0 && static_cast<size_t>(n) < sizeof(buff)) {
    buff[n] = '\0';
    lb = strrchr(buff, '/');
  }
  if (lb == nullptr) {
    luaL_error(L, "não foi possível obter ModuleFileName");
    return;
  }
  *lb = '\0';
  // The path is cut at its last '/', so "/usr/bin/q" puts "/usr/bin" in place of each '!'.
  luaL_gsub(L, lua_tostring(L, -1), kExecDir, buff);
  lua_remove(L, -2);
}

void setpath(lua_State* L, const char* fieldname, const char* envname, const char* dft) {
  // The variable with "_1_0" appended takes priority over the plain name.
  const char* nver = lua_pushfstring(L, "%s%s", envname, "_1_0");
  const char* path = getenv(nver);
  if (path == nullptr) path = getenv(envname);
  if (path == nullptr || noenv(L)) {
    lua_pushstring(L, dft);
  } else {
    // Each ';;' becomes ';\1;', and each '\1' then becomes the default, so "a;;b" yields
    // "a;<default>;b".
    path = luaL_gsub(L, path, ";;", ";\1;");
    luaL_gsub(L, path, "\1", dft);
    lua_remove(L, -2);
  }
  setprogdir(L);
  // Index -3 is the package table; the pop then drops the variable name pushed first.
  lua_setfield(L, -3, fieldname);
  lua_pop(L, 1);
}

const luaL_Reg pk_funcs[] = {{"carregarBib", ll_carregarBib},
                             {"pesquisarCaminho", ll_pesquisarCaminho},
                             {nullptr, nullptr}};

void createsearcherstable(lua_State* L) {
  static const lua_CFunction searchers[] = {searcher_preload, searcher_script, searcher_C,
                                            searcher_Croot, nullptr};
  // Each searcher closes over the package table at index -2, which findfile reads as upvalue 1.
  lua_createtable(L, 4, 0);
  for (int i = 0; searchers[i] != nullptr; i++) {
    lua_pushvalue(L, -2);
    lua_pushcclosure(L, searchers[i], 1);
    lua_rawseti(L, -2, i + 1);
  }
  lua_setfield(L, -2, "pesquisadores");
}

void createclibstable(lua_State* L) {
  lua_newtable(L);
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, gctm);
  lua_setfield(L, -2, "__finalize");
  lua_setmetatable(L, -2);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &CLIBS);
}

}  // namespace

int luaopen_package(lua_State* L) {
  // Runs first so that the registry table lookforfunc reads exists before any searcher can run.
  createclibstable(L);
  luaL_checkversion(L);
  luaL_newlibtable(L, pk_funcs);
  luaL_setfuncs(L, pk_funcs, 0);
  createsearcherstable(L);
  setpath(L, "caminho", "LUA_PATH", kDefaultPath);
  setpath(L, "caminhoC", "LUA_CPATH", kDefaultCPath);
  // configuração holds the five markers, one per line, in this order.
  lua_pushfstring(L, "%s\n%s\n%s\n%s\n%s\n", kDirSep, kPathSep, kPathMark, kExecDir, kIgnoreMark);
  lua_setfield(L, -2, "configuração");
  luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  lua_setfield(L, -2, "carregados");
  luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
  lua_setfield(L, -2, "pré");
  lua_pushglobaltable(L);
  lua_pushvalue(L, -2);
  // importe closes over the package table, so findloader finds pesquisadores through upvalue 1.
  lua_pushcclosure(L, ll_importe, 1);
  lua_setfield(L, -2, "importe");
  lua_pop(L, 1);
  return 1;
}
