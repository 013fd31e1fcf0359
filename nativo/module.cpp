// Opener and binary-interface descriptor of the native module "pacotes.nativo",
// the two names it exports; the registration tables and the memory box that
// holds GLib results until they are copied into strings.
#include <glib.h>

#include <cstdint>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "nativo/nativo.h"

// Default visibility keeps this descriptor exported by name next to the opener, as ten 32-bit
// words, which the static_assert below enforces.
extern "C" __attribute__((visibility("default")))
const uint32_t quelora_module_abi[10] = {0x514C4942u, 10, 3, 8, 8, 8, 3, 2, 8, 1000000};
static_assert(sizeof(quelora_module_abi) == 40, "the descriptor is ten 32-bit words");

namespace {

// Capability methods; the opener puts them in the table stored under "__índice" of the capability
// metatable, which is presized for these 11 entries.
constexpr luaL_Reg kMethods[] = {
    {"leia", nativo_leia},
    {"grave", nativo_grave},
    {"diretorio", nativo_diretorio},
    {"subraiz", nativo_subraiz},
    {"caminhoNativo", nativo_caminho_nativo},
    {"existe", nativo_existe},
    {"liste", nativo_liste},
    {"trave", nativo_trave},
    {"execute", nativo_execute},
    {"removaArquivo", nativo_remova_arquivo},
    {"feche", nativo_feche},
    {nullptr, nullptr},
};

// The nine entries of the module table that the opener returns.
constexpr luaL_Reg kFunctions[] = {
    {"raiz", nativo_raiz},
    {"sha256", nativo_sha256},
    {"base64", nativo_base64},
    {"decodBase64", nativo_decod_base64},
    {"chaveCaminho", nativo_chave_caminho},
    {"diretorioAtual", nativo_diretorio_atual},
    {"plataforma", nativo_plataforma},
    {"nonce", nativo_nonce},
    {"ferramenta", nativo_ferramenta},
    {nullptr, nullptr},
};

}  // namespace

MemoryBox* nativo_box_new(lua_State* L) {
  // p is emptied before the metatable is set, so a finalizer running on a box that never got
  // memory calls g_free(nullptr), which does nothing.
  auto* box = static_cast<MemoryBox*>(lua_newuserdata(L, sizeof(MemoryBox)));
  box->p = nullptr;
  luaL_setmetatable(L, kMemoryType);
  return box;
}

void nativo_box_free(MemoryBox* box) {
  g_free(box->p);
  // Emptying after freeing lets the explicit free and the later finalizer both run without freeing
  // twice.
  box->p = nullptr;
}

int nativo_memory_free(lua_State* L) {
  nativo_box_free(static_cast<MemoryBox*>(luaL_checkudata(L, 1, kMemoryType)));
  return 0;
}

extern "C" __attribute__((visibility("default"))) int luaopen_pacotes_nativo(lua_State* L) {
  luaL_checkversion(L);
  // luaL_newmetatable returns 0 when the type is already registered, so a second load keeps the
  // existing metatable; the pop below drops it either way.
  if (luaL_newmetatable(L, kCapabilityType)) {
    lua_pushcfunction(L, nativo_feche);
    lua_setfield(L, -2, "__finalize");
    lua_createtable(L, 0, 11);
    luaL_setfuncs(L, kMethods, 0);
    lua_setfield(L, -2, "__índice");
  }
  lua_pop(L, 1);
  if (luaL_newmetatable(L, kMemoryType)) {
    lua_pushcfunction(L, nativo_memory_free);
    lua_setfield(L, -2, "__finalize");
  }
  lua_pop(L, 1);
  luaL_checkversion(L);
  lua_createtable(L, 0, 9);
  luaL_setfuncs(L, kFunctions, 0);
  return 1;
}
