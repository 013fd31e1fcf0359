// Coroutine library: the table `corrotina`.
#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
#include "core/do.h"
#include "core/state.h"

namespace {

lua_State* getco(lua_State* L) {
  lua_State* co = lua_tothread(L, 1);
  luaL_argcheck(L, co != nullptr, 1, "corrotina esperada");
  return co;
}

// Resumes co with the top narg values of L. On success or yield moves the
// results to L and returns their count; on failure leaves the error value on
// L's top and returns -1.
// The stack tests go straight to the thread records: this runs once per
// value a pipeline of coroutines passes on.
inline int stacksize(lua_State* L) { return static_cast<int>(L->top - (L->ci->func + 1)); }
inline bool hasroom(lua_State* L, int n) {
  return (L->stack_last - L->top > n && L->ci->top - L->top >= n) || lua_checkstack(L, n);
}

int auxresume(lua_State* L, lua_State* co, int narg) {
  if (!hasroom(co, narg)) {
    lua_pushliteral(L, "argumentos demais para retomar");
    return -1;
  }
  if (co->status == LUA_OK && stacksize(co) == 0) {  // finished, or never had a body
    lua_pushliteral(L, "não é possível retomar uma corrotina parada");
    return -1;
  }
  lua_xmove(L, co, narg);
  int status = lua_resume(co, L, narg);
  if (status != LUA_OK && status != LUA_YIELD) {
    lua_xmove(co, L, 1);  // the error value
    return -1;
  }
  int nres = stacksize(co);
  if (!hasroom(L, nres + 1)) {
    lua_pop(co, nres);  // the results cannot be delivered: drop them
    lua_pushliteral(L, "resultados demais ao retomar");
    return -1;
  }
  lua_xmove(co, L, nres);
  return nres;
}

int co_crie(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_State* co = lua_newthread(L);
  lua_pushvalue(L, 1);
  lua_xmove(L, co, 1);  // the body
  return 1;
}

int co_retome(lua_State* L) {
  lua_State* co = getco(L);
  int r = auxresume(L, co, lua_gettop(L) - 1);
  if (r < 0) {
    lua_pushboolean(L, 0);
    lua_insert(L, -2);
    return 2;  // false, error value
  }
  lua_pushboolean(L, 1);
  lua_insert(L, -(r + 1));
  return r + 1;  // true, results
}

int co_executando(lua_State* L) {
  int ismain = lua_pushthread(L);
  lua_pushboolean(L, ismain);
  return 2;
}

int co_estado(lua_State* L) {
  lua_State* co = getco(L);
  const char* name;
  if (co == L) {
    name = "rodando";
  } else {
    switch (lua_status(co)) {
      case LUA_YIELD:
        name = "suspenso";
        break;
      case LUA_OK: {
        lua_Debug ar;
        if (lua_getstack(co, 0, &ar) > 0)
          name = "normal";  // it resumed the coroutine that is asking
        else if (lua_gettop(co) == 0)
          name = "parado";
        else
          name = "suspenso";  // not started: only its body is on its stack
        break;
      }
      default:  // finished with an error
        name = "parado";
        break;
    }
  }
  lua_pushstring(L, name);
  return 1;
}

// The function made by `envolva`: resumes its coroutine and raises its
// errors, a message with the position of the caller.
int auxwrap(lua_State* L) {
  lua_State* co = thvalue(&clCvalue(L->ci->func)->upvalue[0]);
  int r = auxresume(L, co, stacksize(L));
  if (r < 0) {
    if (lua_type(L, -1) == LUA_TSTRING) {
      luaL_where(L, 1);
      lua_insert(L, -2);
      lua_concat(L, 2);
    }
    return lua_error(L);
  }
  return r;
}

int co_envolva(lua_State* L) {
  co_crie(L);
  lua_pushcclosure(L, auxwrap, 1);
  return 1;
}

int co_ceda(lua_State* L) { return luaD_yieldreturn(L, stacksize(L)); }

int co_podeCeder(lua_State* L) {
  lua_pushboolean(L, lua_isyieldable(L));
  return 1;
}

const luaL_Reg co_funcs[] = {
    {"crie", co_crie},
    {"retome", co_retome},
    {"executando", co_executando},
    {"estado", co_estado},
    {"envolva", co_envolva},
    {"ceda", co_ceda},
    {"podeCeder", co_podeCeder},
    {nullptr, nullptr}};

}  // namespace

int luaopen_coroutine(lua_State* L) {
  luaL_newlib(L, co_funcs);
  return 1;
}
