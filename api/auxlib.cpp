// The auxiliary library: convenience layer over the C API used by every
// standard library, the programs and native modules. It touches the core only
// through the public API, as any C module would.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/wait.h>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/qlinput.h"
#include "api/pool.h"

namespace {

inline bool l_unlikely_aux(bool b) { return __builtin_expect(b, 0); }

// ---- traceback and function names ----------------------------------------------

constexpr int LEVELS1 = 10;  // levels shown before the "..." of a long traceback
constexpr int LEVELS2 = 11;  // levels shown after it

// Searches the table on top (down to `level` nested tables, string keys only)
// for a value raw-equal to the one at objidx. On success leaves the dotted key
// path on the stack above the table.
int findfield(lua_State* L, int objidx, int level) {
  if (level == 0 || !lua_istable(L, -1)) return 0;
  lua_pushnil(L);
  while (lua_next(L, -2)) {
    if (lua_type(L, -2) == LUA_TSTRING) {
      if (lua_rawequal(L, objidx, -1)) {
        lua_pop(L, 1);  // the value; the key is the name
        return 1;
      }
      if (findfield(L, objidx, level - 1)) {
        // stack: key, value, subname -> "key.subname"
        lua_remove(L, -2);
        lua_pushliteral(L, ".");
        lua_insert(L, -2);
        lua_concat(L, 3);
        return 1;
      }
    }
    lua_pop(L, 1);
  }
  return 0;
}

// Pushes the name under which the function of `ar` is reachable from the
// loaded modules ("modulo.funcao", without a leading "_G."). Returns 0 and
// leaves the stack as it was when there is none.
int pushglobalfuncname(lua_State* L, lua_State* L1, lua_Debug* ar) {
  int top = lua_gettop(L);
  lua_getinfo(L1, "f", ar);  // the function, on the inspected thread
  lua_xmove(L1, L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  if (findfield(L, top + 1, 2)) {
    const char* name = lua_tostring(L, -1);
    if (std::strncmp(name, "_G.", 3) == 0) {
      lua_pushstring(L, name + 3);
      lua_remove(L, -2);
    }
    lua_copy(L, -1, top + 1);
    lua_settop(L, top + 1);
    return 1;
  }
  lua_settop(L, top);
  return 0;
}

void pushfuncname(lua_State* L, lua_State* L1, lua_Debug* ar) {
  if (pushglobalfuncname(L, L1, ar)) {
    lua_pushfstring(L, "função '%s'", lua_tostring(L, -1));
    lua_remove(L, -2);
  } else if (*ar->namewhat != '\0') {
    lua_pushfstring(L, "%s '%s'", ar->namewhat, ar->name);
  } else if (*ar->what == 'm') {
    lua_pushliteral(L, "escopo principal");
  } else if (*ar->what != 'C') {
    lua_pushfstring(L, "função <%s:%d>", ar->short_src, ar->linedefined);
  } else {
    lua_pushliteral(L, "?");
  }
}

// Index of the deepest existing level: doubling, then binary search.
int lastlevel(lua_State* L) {
  lua_Debug ar;
  int li = 1, le = 1;
  while (lua_getstack(L, le, &ar)) {
    li = le;
    le *= 2;
  }
  while (li < le) {
    int m = (li + le) / 2;
    if (lua_getstack(L, m, &ar))
      li = m + 1;
    else
      le = m;
  }
  return le - 1;
}

// ---- type errors ----------------------------------------------------------------

int typeerror(lua_State* L, int arg, const char* tname) {
  int idx = lua_absindex(L, arg);  // the metafield lookup pushes
  const char* typearg;
  if (luaL_getmetafield(L, idx, "__nome") == LUA_TSTRING)
    typearg = lua_tostring(L, -1);
  else if (lua_type(L, idx) == LUA_TLIGHTUSERDATA)
    typearg = "dadoOpaco leve";
  else
    typearg = luaL_typename(L, idx);
  const char* msg = lua_pushfstring(L, "%s esperado, foi %s", tname, typearg);
  return luaL_argerror(L, arg, msg);
}

void tag_error(lua_State* L, int arg, int tag) { typeerror(L, arg, lua_typename(L, tag)); }

void interror(lua_State* L, int arg) {
  if (lua_isnumber(L, arg))
    luaL_argerror(L, arg, "número não tem representação inteiro");
  else
    tag_error(L, arg, LUA_TNUMBER);
}

// ---- buffer boxes ---------------------------------------------------------------

// A buffer that outgrew its inline area lives in a heap block owned by a full
// userdata on the stack; the userdata's finalizer frees the block, so an error
// that unwinds past the buffer leaks nothing.
struct UBox {
  void* box;
  size_t bsize;
};

constexpr const char* BOXNAME = "LUABOX";

void* resizebox(lua_State* L, int idx, size_t newsize) {
  void* ud;
  lua_Alloc allocf = lua_getallocf(L, &ud);
  UBox* box = static_cast<UBox*>(lua_touserdata(L, idx));
  void* temp = allocf(ud, box->box, box->bsize, newsize);
  if (temp == nullptr && newsize > 0) {
    // Free what there is before raising, so nothing stays allocated.
    allocf(ud, box->box, box->bsize, 0);
    box->box = nullptr;
    box->bsize = 0;
    luaL_error(L, "memória insuficiente para alocar précarga");
  }
  box->box = temp;
  box->bsize = newsize;
  return temp;
}

int boxgc(lua_State* L) {
  resizebox(L, 1, 0);
  return 0;
}

// Pushes a new box holding a block of newsize bytes. The metatable (and thus
// the finalizer) is in place before the block is allocated.
void* newbox(lua_State* L, size_t newsize) {
  UBox* box = static_cast<UBox*>(lua_newuserdata(L, sizeof(UBox)));
  box->box = nullptr;
  box->bsize = 0;
  if (luaL_newmetatable(L, BOXNAME)) {
    lua_pushcfunction(L, boxgc);
    lua_setfield(L, -2, "__finalize");
  }
  lua_setmetatable(L, -2);
  return resizebox(L, -1, newsize);
}

inline bool buffonstack(const luaL_Buffer* B) { return B->b != B->initb; }

// ---- loading --------------------------------------------------------------------

constexpr size_t LOADF_BLOCK = 512;

struct LoadF {
  int n;  // pre-read bytes waiting in buff
  FILE* f;
  char buff[LOADF_BLOCK];
};

const char* getF(lua_State*, void* ud, size_t* size) {
  LoadF* lf = static_cast<LoadF*>(ud);
  if (lf->n > 0) {  // the bytes read while looking for a mark or '#'
    *size = static_cast<size_t>(lf->n);
    lf->n = 0;
  } else {
    if (ql_input_eof(lf->f)) return nullptr;
    *size = ql_input_read(lf->buff, sizeof(lf->buff), lf->f);
  }
  return lf->buff;
}

int errfile(lua_State* L, const char* what, int fnameindex, int en) {
  const char* serr = std::strerror(en);
  const char* filename = lua_tostring(L, fnameindex) + 1;
  lua_pushfstring(L, "impossível %s %s: %s", what, filename, serr);
  lua_remove(L, fnameindex);
  return LUA_ERRFILE;
}

// Skips a UTF-8 byte-order mark; the bytes of a partial match stay pre-read.
// Returns the first byte after it.
int skipBOM(LoadF* lf) {
  static const unsigned char bom[] = {0xEF, 0xBB, 0xBF};
  lf->n = 0;
  for (unsigned char b : bom) {
    int c = ql_input_getc(lf->f);
    if (c == EOF || c != b) return c;
    lf->buff[lf->n++] = static_cast<char>(c);
  }
  lf->n = 0;  // a whole mark: discard it
  return ql_input_getc(lf->f);
}

// Skips a first line starting with '#'. *cp receives the first byte of the
// chunk proper; returns 1 when a line was skipped.
int skipcomment(LoadF* lf, int* cp) {
  int c = *cp = skipBOM(lf);
  if (c != '#') return 0;
  do {
    c = ql_input_getc(lf->f);
  } while (c != EOF && c != '\n');
  *cp = ql_input_getc(lf->f);
  return 1;
}

struct LoadS {
  const char* s;
  size_t size;
};

const char* getS(lua_State*, void* ud, size_t* size) {
  LoadS* ls = static_cast<LoadS*>(ud);
  if (ls->size == 0) return nullptr;
  *size = ls->size;
  ls->size = 0;
  return ls->s;
}

int panic(lua_State* L) {
  const char* msg = lua_tostring(L, -1);
  std::fprintf(stderr, "PÂNICO: erro desprotegido na chamada para API Lua (%s)\n",
               msg != nullptr ? msg : "(null)");
  std::fflush(stderr);
  return 0;  // the core aborts
}

}  // namespace

// ---- errors and argument checks ------------------------------------------------------

LUALIB_API void luaL_traceback(lua_State* L, lua_State* L1, const char* msg, int level) {
  lua_Debug ar;
  int top = lua_gettop(L);
  int last = lastlevel(L1);
  int n1 = (last - level > LEVELS1 + LEVELS2) ? LEVELS1 : -1;
  if (msg) lua_pushfstring(L, "%s\n", msg);
  luaL_checkstack(L, 10, nullptr);
  lua_pushliteral(L, "rastro de pilha:");
  while (lua_getstack(L1, level++, &ar)) {
    if (n1-- == 0) {  // too many levels: skip to the last ones
      lua_pushliteral(L, "\n\t...");
      level = last - LEVELS2 + 1;
    } else {
      lua_getinfo(L1, "Slnt", &ar);
      lua_pushfstring(L, "\n\t%s:", ar.short_src);
      if (ar.currentline > 0) lua_pushfstring(L, "%d:", ar.currentline);
      lua_pushliteral(L, " em ");
      pushfuncname(L, L1, &ar);
      if (ar.istailcall) lua_pushliteral(L, "\n\t(...chamadas finais...)");
    }
    // Fold as we go so that a deep stack never needs many free slots.
    lua_concat(L, lua_gettop(L) - top);
  }
  lua_concat(L, lua_gettop(L) - top);
}

LUALIB_API int luaL_argerror(lua_State* L, int arg, const char* extramsg) {
  lua_Debug ar;
  if (!lua_getstack(L, 0, &ar))  // no stack frame?
    return luaL_error(L, "argumento inválido #%d (%s)", arg, extramsg);
  lua_getinfo(L, "n", &ar);
  if (ar.namewhat != nullptr && std::strcmp(ar.namewhat, "método") == 0) {
    arg--;  // the receiver does not count
    if (arg == 0)
      return luaL_error(L, "uso inválido de '%s' (argumento 'este': %s)", ar.name, extramsg);
  }
  if (ar.name == nullptr) ar.name = pushglobalfuncname(L, L, &ar) ? lua_tostring(L, -1) : "?";
  return luaL_error(L, "argumento inválido #%d para '%s' (%s)", arg, ar.name, extramsg);
}

LUALIB_API void luaL_where(lua_State* L, int level) {
  lua_Debug ar;
  if (lua_getstack(L, level, &ar)) {
    lua_getinfo(L, "Sl", &ar);
    if (ar.currentline > 0) {
      lua_pushfstring(L, "%s:%d: ", ar.short_src, ar.currentline);
      return;
    }
  }
  lua_pushliteral(L, "");
}

LUALIB_API int luaL_error(lua_State* L, const char* fmt, ...) {
  va_list argp;
  va_start(argp, fmt);
  luaL_where(L, 1);
  lua_pushvfstring(L, fmt, argp);
  va_end(argp);
  lua_concat(L, 2);
  return lua_error(L);
}

LUALIB_API int luaL_fileresult(lua_State* L, int stat, const char* fname) {
  int en = errno;  // before any call that could change it
  if (stat) {
    lua_pushboolean(L, 1);
    return 1;
  }
  lua_pushnil(L);
  if (fname)
    lua_pushfstring(L, "%s: %s", fname, std::strerror(en));
  else
    lua_pushstring(L, std::strerror(en));
  lua_pushinteger(L, en);
  return 3;
}

// stat is a wait status (system, pclose): a normal exit reports "saída" and
// its code, a death by signal "sinal" and the signal number.
LUALIB_API int luaL_execresult(lua_State* L, int stat) {
  if (stat == -1) return luaL_fileresult(L, 0, nullptr);
  const char* what = "saída";
  int code = stat;
  if (WIFEXITED(stat)) {
    code = WEXITSTATUS(stat);
  } else if (WIFSIGNALED(stat)) {
    code = WTERMSIG(stat);
    what = "sinal";
  }
  bool ok = (what[1] == 'a' && code == 0);  // "saída" with code 0
  if (ok)
    lua_pushboolean(L, 1);
  else
    lua_pushnil(L);
  lua_pushstring(L, what);
  lua_pushinteger(L, code);
  return 3;
}

// ---- metatables --------------------------------------------------------------------------

LUALIB_API int luaL_newmetatable(lua_State* L, const char* tname) {
  if (luaL_getmetatable(L, tname) != LUA_TNIL) return 0;  // already there
  lua_pop(L, 1);
  lua_createtable(L, 0, 2);
  lua_pushstring(L, tname);
  lua_setfield(L, -2, "__nome");
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, tname);
  return 1;
}

LUALIB_API void luaL_setmetatable(lua_State* L, const char* tname) {
  luaL_getmetatable(L, tname);
  lua_setmetatable(L, -2);
}

LUALIB_API void* luaL_testudata(lua_State* L, int ud, const char* tname) {
  void* p = lua_touserdata(L, ud);
  if (p != nullptr && lua_getmetatable(L, ud)) {
    luaL_getmetatable(L, tname);
    if (!lua_rawequal(L, -1, -2)) p = nullptr;
    lua_pop(L, 2);
    return p;
  }
  return nullptr;
}

LUALIB_API void* luaL_checkudata(lua_State* L, int ud, const char* tname) {
  void* p = luaL_testudata(L, ud, tname);
  if (p == nullptr) typeerror(L, ud, tname);
  return p;
}

LUALIB_API int luaL_getmetafield(lua_State* L, int obj, const char* event) {
  if (!lua_getmetatable(L, obj)) return LUA_TNIL;
  lua_pushstring(L, event);
  int tt = lua_rawget(L, -2);
  if (tt == LUA_TNIL)
    lua_pop(L, 2);  // the nil and the metatable
  else
    lua_remove(L, -2);  // the metatable
  return tt;
}

LUALIB_API int luaL_callmeta(lua_State* L, int obj, const char* event) {
  obj = lua_absindex(L, obj);
  if (luaL_getmetafield(L, obj, event) == LUA_TNIL) return 0;
  lua_pushvalue(L, obj);
  lua_call(L, 1, 1);
  return 1;
}

// ---- argument checks -------------------------------------------------------------------------

LUALIB_API int luaL_checkoption(lua_State* L, int arg, const char* def, const char* const lst[]) {
  const char* name = def ? luaL_optstring(L, arg, def) : luaL_checkstring(L, arg);
  for (int i = 0; lst[i]; i++)
    if (std::strcmp(lst[i], name) == 0) return i;
  return luaL_argerror(L, arg, lua_pushfstring(L, "opção inválida '%s'", name));
}

LUALIB_API void luaL_checkstack(lua_State* L, int space, const char* msg) {
  if (!lua_checkstack(L, space)) {
    if (msg)
      luaL_error(L, "estouro de pilha (%s)", msg);
    else
      luaL_error(L, "estouro de pilha");
  }
}

LUALIB_API void luaL_checktype(lua_State* L, int arg, int t) {
  if (lua_type(L, arg) != t) tag_error(L, arg, t);
}

LUALIB_API void luaL_checkany(lua_State* L, int arg) {
  if (lua_type(L, arg) == LUA_TNONE) luaL_argerror(L, arg, "valor esperado");
}

LUALIB_API const char* luaL_checklstring(lua_State* L, int arg, size_t* len) {
  const char* s = lua_tolstring(L, arg, len);
  if (!s) tag_error(L, arg, LUA_TSTRING);
  return s;
}

LUALIB_API const char* luaL_optlstring(lua_State* L, int arg, const char* def, size_t* len) {
  if (lua_isnoneornil(L, arg)) {
    if (len) *len = (def ? std::strlen(def) : 0);
    return def;
  }
  return luaL_checklstring(L, arg, len);
}

LUALIB_API lua_Number luaL_checknumber(lua_State* L, int arg) {
  int isnum;
  lua_Number d = lua_tonumberx(L, arg, &isnum);
  if (!isnum) tag_error(L, arg, LUA_TNUMBER);
  return d;
}

LUALIB_API lua_Number luaL_optnumber(lua_State* L, int arg, lua_Number def) {
  return luaL_opt(L, luaL_checknumber, arg, def);
}

LUALIB_API lua_Integer luaL_checkinteger(lua_State* L, int arg) {
  int isnum;
  lua_Integer d = lua_tointegerx(L, arg, &isnum);
  if (!isnum) interror(L, arg);
  return d;
}

LUALIB_API lua_Integer luaL_optinteger(lua_State* L, int arg, lua_Integer def) {
  return luaL_opt(L, luaL_checkinteger, arg, def);
}

// ---- buffers ------------------------------------------------------------------------------------

LUALIB_API char* luaL_prepbuffsize(luaL_Buffer* B, size_t sz) {
  lua_State* L = B->L;
  if (B->size - B->n < sz) {  // not enough room
    if (SIZE_MAX - sz < B->n) luaL_error(L, "précarga muito grande");
    size_t newsize = (B->size <= SIZE_MAX / 2) ? B->size * 2 : SIZE_MAX;
    if (newsize < B->n + sz) newsize = B->n + sz;
    char* newbuff;
    if (buffonstack(B)) {
      newbuff = static_cast<char*>(resizebox(L, -1, newsize));
    } else {  // first growth: move the inline contents into a box
      newbuff = static_cast<char*>(newbox(L, newsize));
      std::memcpy(newbuff, B->b, B->n);
    }
    B->b = newbuff;
    B->size = newsize;
  }
  return &B->b[B->n];
}

LUALIB_API void luaL_addlstring(luaL_Buffer* B, const char* s, size_t l) {
  if (l > 0) {
    char* b = luaL_prepbuffsize(B, l);
    std::memcpy(b, s, l);
    luaL_addsize(B, l);
  }
}

LUALIB_API void luaL_addstring(luaL_Buffer* B, const char* s) { luaL_addlstring(B, s, std::strlen(s)); }

LUALIB_API void luaL_pushresult(luaL_Buffer* B) {
  lua_State* L = B->L;
  lua_pushlstring(L, B->b, B->n);
  if (buffonstack(B)) {
    resizebox(L, -2, 0);  // free the block now rather than at collection
    lua_remove(L, -2);
  }
}

LUALIB_API void luaL_pushresultsize(luaL_Buffer* B, size_t sz) {
  luaL_addsize(B, sz);
  luaL_pushresult(B);
}

// The value to add is on top, above the box if there is one.
LUALIB_API void luaL_addvalue(luaL_Buffer* B) {
  lua_State* L = B->L;
  size_t l;
  const char* s = lua_tolstring(L, -1, &l);
  if (buffonstack(B)) lua_insert(L, -2);  // put the value below the box
  luaL_addlstring(B, s, l);
  lua_remove(L, buffonstack(B) ? -2 : -1);
}

LUALIB_API void luaL_buffinit(lua_State* L, luaL_Buffer* B) {
  B->L = L;
  B->b = B->initb;
  B->n = 0;
  B->size = LUAL_BUFFERSIZE;
}

LUALIB_API char* luaL_buffinitsize(lua_State* L, luaL_Buffer* B, size_t sz) {
  luaL_buffinit(L, B);
  return luaL_prepbuffsize(B, sz);
}

// ---- references ----------------------------------------------------------------------------------

// Key 0 of the reference table heads the list of freed references.
static constexpr int freelist = 0;

LUALIB_API int luaL_ref(lua_State* L, int t) {
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return LUA_REFNIL;
  }
  t = lua_absindex(L, t);
  lua_rawgeti(L, t, freelist);
  int ref = static_cast<int>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  if (ref != 0) {  // reuse a freed reference
    lua_rawgeti(L, t, ref);
    lua_rawseti(L, t, freelist);
  } else {
    ref = static_cast<int>(lua_rawlen(L, t)) + 1;
  }
  lua_rawseti(L, t, ref);
  return ref;
}

LUALIB_API void luaL_unref(lua_State* L, int t, int ref) {
  if (ref >= 0) {
    t = lua_absindex(L, t);
    lua_rawgeti(L, t, freelist);
    lua_rawseti(L, t, ref);  // t[ref] = t[freelist]
    lua_pushinteger(L, ref);
    lua_rawseti(L, t, freelist);  // t[freelist] = ref
  }
}

// ---- loading ----------------------------------------------------------------------------------------

LUALIB_API int luaL_loadfilex(lua_State* L, const char* filename, const char* mode) {
  LoadF lf;
  int fnameindex = lua_gettop(L) + 1;  // the chunk name's slot
  if (filename == nullptr) {
    lua_pushliteral(L, "=entrada padrão");
    lf.f = stdin;
  } else {
    lua_pushfstring(L, "@%s", filename);
    lf.f = std::fopen(filename, "re");
    if (lf.f == nullptr) return errfile(L, "abrir", fnameindex, errno);
  }
  int c;
  if (skipcomment(&lf, &c))  // keep line numbers right
    lf.buff[lf.n++] = '\n';
  if (c == LUA_SIGNATURE[0] && filename) {  // a precompiled chunk: read it as binary
    lf.f = std::freopen(filename, "rbe", lf.f);
    if (lf.f == nullptr) return errfile(L, "reabrir", fnameindex, errno);
    skipcomment(&lf, &c);  // skipBOM discards what was pre-read
  }
  if (c != EOF) lf.buff[lf.n++] = static_cast<char>(c);
  int status = lua_load(L, getF, &lf, lua_tostring(L, -1), mode);
  int readstatus = ql_input_error(lf.f);
  int en = errno;
  if (filename) std::fclose(lf.f);  // even after a load error
  if (readstatus) {
    lua_settop(L, fnameindex);  // drop what lua_load pushed
    return errfile(L, "ler", fnameindex, en);
  }
  lua_remove(L, fnameindex);
  return status;
}

LUALIB_API int luaL_loadbufferx(lua_State* L, const char* buff, size_t size, const char* name,
                                const char* mode) {
  LoadS ls;
  ls.s = buff;
  ls.size = size;
  return lua_load(L, getS, &ls, name, mode);
}

LUALIB_API int luaL_loadstring(lua_State* L, const char* s) {
  return luaL_loadbuffer(L, s, std::strlen(s), s);
}

// ---- conversion and text -----------------------------------------------------------------------------

LUALIB_API lua_Integer luaL_len(lua_State* L, int idx) {
  int isnum;
  lua_len(L, idx);
  lua_Integer l = lua_tointegerx(L, -1, &isnum);
  if (!isnum) luaL_error(L, "tamanho do objeto não é inteiro");
  lua_pop(L, 1);
  return l;
}

LUALIB_API const char* luaL_tolstring(lua_State* L, int idx, size_t* len) {
  idx = lua_absindex(L, idx);
  if (luaL_callmeta(L, idx, "__paraColar")) {
    if (!lua_isstring(L, -1)) luaL_error(L, "'__paraColar' deve retornar um colar");
  } else {
    switch (lua_type(L, idx)) {
      case LUA_TNUMBER:
        if (lua_isinteger(L, idx))
          lua_pushfstring(L, "%I", lua_tointeger(L, idx));
        else
          lua_pushfstring(L, "%f", lua_tonumber(L, idx));
        break;
      case LUA_TSTRING:
        lua_pushvalue(L, idx);
        break;
      case LUA_TBOOLEAN:
        lua_pushstring(L, lua_toboolean(L, idx) ? "verdadeiro" : "falso");
        break;
      case LUA_TNIL:
        lua_pushliteral(L, "nulo");
        break;
      default: {
        int tt = luaL_getmetafield(L, idx, "__nome");
        const char* kind = (tt == LUA_TSTRING) ? lua_tostring(L, -1) : luaL_typename(L, idx);
        lua_pushfstring(L, "%s: %p", kind, lua_topointer(L, idx));
        if (tt != LUA_TNIL) lua_remove(L, -2);
        break;
      }
    }
  }
  return lua_tolstring(L, -1, len);
}

LUALIB_API const char* luaL_gsub(lua_State* L, const char* s, const char* p, const char* r) {
  luaL_Buffer b;
  size_t l = std::strlen(p);
  luaL_buffinit(L, &b);
  const char* wild;
  while ((wild = std::strstr(s, p)) != nullptr) {
    luaL_addlstring(&b, s, static_cast<size_t>(wild - s));
    luaL_addstring(&b, r);
    s = wild + l;
  }
  luaL_addstring(&b, s);
  luaL_pushresult(&b);
  return lua_tostring(L, -1);
}

// ---- registration ------------------------------------------------------------------------------------

LUALIB_API void luaL_setfuncs(lua_State* L, const luaL_Reg* l, int nup) {
  luaL_checkstack(L, nup, "valores externos demais");
  for (; l->name != nullptr; l++) {
    if (l->func == nullptr) {  // a placeholder
      lua_pushboolean(L, 0);
    } else {
      for (int i = 0; i < nup; i++) lua_pushvalue(L, -nup);  // the shared upvalues
      lua_pushcclosure(L, l->func, nup);
    }
    lua_setfield(L, -(nup + 2), l->name);
  }
  lua_pop(L, nup);
}

LUALIB_API int luaL_getsubtable(lua_State* L, int idx, const char* fname) {
  if (lua_getfield(L, idx, fname) == LUA_TTABLE) return 1;
  lua_pop(L, 1);
  idx = lua_absindex(L, idx);
  lua_newtable(L);
  lua_pushvalue(L, -1);
  lua_setfield(L, idx, fname);
  return 0;
}

LUALIB_API void luaL_requiref(lua_State* L, const char* modname, lua_CFunction openf, int glb) {
  luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  lua_getfield(L, -1, modname);
  if (!lua_toboolean(L, -1)) {  // not loaded yet
    lua_pop(L, 1);
    lua_pushcfunction(L, openf);
    lua_pushstring(L, modname);
    lua_call(L, 1, 1);
    lua_pushvalue(L, -1);
    lua_setfield(L, -3, modname);  // _LOADED[modname] = module
  }
  lua_remove(L, -2);  // _LOADED
  if (glb) {
    lua_pushvalue(L, -1);
    lua_setglobal(L, modname);
  }
}

// ---- state ----------------------------------------------------------------------------------------------

LUALIB_API lua_State* luaL_newstate(void) {
  void* pool = qlpool_create();
  if (pool == nullptr) return nullptr;
  // From here on the pool is released by the allocator itself: when the main
  // block cannot be allocated, or when the state (complete or not) is closed.
  lua_State* L = lua_newstate(qlpool_alloc, pool);
  if (L) lua_atpanic(L, panic);
  return L;
}

// Native modules and library openers call this to make sure they were built
// for this core, with the same number types, and that only one copy of the
// core lives in the process.
LUALIB_API void luaL_checkversion_(lua_State* L, lua_Number ver, size_t sz) {
  const lua_Number* v = lua_version(L);
  if (sz != QUELORA_VERSION_WORD)
    luaL_error(L, "IBA ou tipos numericos incompativeis entre nucleo e biblioteca");
  if (v != lua_version(nullptr))
    luaL_error(L, "detectadas múltiplas VMs Lua");
  else if (*v != ver)
    luaL_error(L, "versão incompatível: aplicativo precisa %f, núcleo Quelorá fornece %f", ver, *v);
}
