// Path rules of the workspace: the text rule, the name component rule (which
// keeps every name portable to Windows, device names and trailing dots
// included), the relative path rule and the comparison key of chaveCaminho.
// Limits stated in UTF-16 units are counted that way from the UTF-8 text, so
// the same name passes or fails on every platform.
#include <glib.h>

#include <cstring>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "nativo/nativo.h"

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Names the Windows file system takes for devices, whatever follows the dot.
constexpr std::string_view kReservedNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};

}  // namespace

bool nativo_utf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) != 0;
}

size_t nativo_units(std::string_view text) {
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++units;  // a lead byte starts a code point
    if (c >= 0xF0) ++units;           // four-byte sequences take two units
  }
  return units;
}

bool nativo_text_ok(std::string_view text) {
  if (text.empty() || text.size() > kMaxTextBytes) return false;
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
  if (!nativo_utf8(text)) return false;
  return nativo_units(text) <= kMaxUnits;
}

bool nativo_component_ok(std::string_view name) {
  size_t units = nativo_units(name);
  if (units < 1 || units > kMaxComponentUnits) return false;
  char last = name.back();
  if (last == '.' || last == ' ') return false;
  for (unsigned char c : name) {
    if (c < 32 || c == 127) return false;
    if (std::strchr("\\/:*?<>|\"", c) != nullptr) return false;
  }
  std::string_view stem = name.substr(0, name.find('.'));
  for (std::string_view reserved : kReservedNames)
    if (ascii_iequal(stem, reserved)) return false;
  // COM1..COM9 and LPT1..LPT9, with the superscript digits Windows also
  // accepts there: four units, the last a digit.
  if (nativo_units(stem) == 4 &&
      (ascii_iequal(stem.substr(0, 3), "COM") || ascii_iequal(stem.substr(0, 3), "LPT"))) {
    std::string_view tail = stem.substr(3);
    if (tail.size() == 1 && tail[0] >= '0' && tail[0] <= '9') return false;
    if (tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3") return false;
  }
  return true;
}

bool valid_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxRelativeBytes) return false;
  if (!nativo_text_ok(path)) return false;
  return nativo_each_component(path, [](std::string_view c) -> uint32_t {
           return nativo_component_ok(c) ? 0 : 1;
         }) == 0;
}

std::string_view nativo_check_path(lua_State* L, int arg) {
  size_t len;
  const char* path = luaL_checklstring(L, arg, &len);
  luaL_argcheck(L, valid_path({path, len}), arg, "caminho relativo inseguro");
  return {path, len};
}

// chaveCaminho(caminho): the case fold of the NFC form, so that two paths that
// would name one entry on a case-insensitive, composition-blind file system
// get one key.
int nativo_chave_caminho(lua_State* L) {
  size_t len;
  const char* s = luaL_checklstring(L, 1, &len);
  luaL_argcheck(L, valid_path({s, len}), 1, "caminho inseguro");
  MemoryBox* nfc = nativo_box_new(L);
  nfc->p = g_utf8_normalize(s, static_cast<gssize>(len), G_NORMALIZE_DEFAULT_COMPOSE);
  if (nfc->p == nullptr) return luaL_argerror(L, 1, "caminho inseguro");
  MemoryBox* folded = nativo_box_new(L);
  folded->p = g_utf8_casefold(static_cast<const char*>(nfc->p), -1);
  nativo_box_free(nfc);
  lua_pushstring(L, static_cast<const char*>(folded->p));
  nativo_box_free(folded);
  return 1;
}
