// The workspace capability: its record, closing, copying, and the functions
// that make one (raiz, subraiz) or read its textual path (caminhoNativo), plus
// diretorioAtual. The chain of descriptors from "/" down to the workspace is
// what every other operation resolves names against.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "nativo/nativo.h"

namespace {

// Local file systems a workspace may live on: ext2/3/4, xfs, btrfs, tmpfs,
// overlayfs, f2fs and zfs. Network, FUSE, FAT-like, proc and sysfs are not.
constexpr unsigned long kLocalFileSystems[] = {0xEF53,     0x58465342, 0x9123683E, 0x01021994,
                                               0x794C7630, 0xF2F52010, 0x2FC12FC1};

// Frees what getcwd allocated.
struct CwdText {
  char* p = nullptr;
  ~CwdText() { std::free(p); }
};

uint32_t cwd_code(int err) {
  switch (err) {
    case ENOENT: return code::kFileNotFound;  // the directory was removed
    case EACCES: return code::kAccessDenied;
    case ERANGE: return code::kFilenameExcedRange;
    default: return nativo_code(err);
  }
}

}  // namespace

uint32_t nativo_open_root(Capability& cap, std::string_view text) {
  CwdText cwd;
  if (text == ".") {
    cwd.p = getcwd(nullptr, 0);
    if (cwd.p == nullptr) return cwd_code(errno);
    text = cwd.p;
  }
  if (!nativo_text_ok(text) || text[0] != '/') return code::kInvalidName;
  int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return nativo_code(errno);
  cap.fds[cap.count++] = root;
  struct stat st;
  if (fstat(root, &st) != 0) return nativo_code(errno);
  if (!S_ISDIR(st.st_mode)) return code::kAccessDenied;
  cap.path[0] = '/';
  cap.path[1] = '\0';
  cap.path_len = 1;
  cap.path_units = 1;

  // The walk from "/" may cross mounts (/home and /tmp often are); below the
  // workspace no operation will.
  std::string_view rest = text.substr(1);
  if (!rest.empty() && rest[0] == '/') return code::kInvalidName;
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  uint32_t r = wf_walk(cap, rest, Create::No, Crossing::Allowed);
  if (r != 0) return r;

  struct statfs fs;
  if (fstatfs(cap.fds[cap.count - 1], &fs) != 0) return nativo_code(errno);
  for (unsigned long type : kLocalFileSystems)
    if (static_cast<unsigned long>(fs.f_type) == type) return 0;
  return code::kNotSupported;
}

void nativo_remove_if_ours(int parent, const char* name, dev_t dev, ino_t ino) {
  int saved = errno;
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev && st.st_ino == ino)
    unlinkat(parent, name, 0);
  errno = saved;
}

void nativo_cap_init(Capability& cap) {
  cap.count = 0;
  cap.lock_fd = -1;
  cap.lock_dir_fd = -1;
  cap.temp.parent = -1;
  cap.temp.dev = 0;
  cap.temp.ino = 0;
  cap.temp.name[0] = '\0';
  cap.path_len = 0;
  cap.path_units = 0;
  cap.path[0] = '\0';
}

void nativo_cap_close(Capability& cap) {
  int saved = errno;
  if (cap.lock_fd >= 0) close(cap.lock_fd);  // releases the lock with its description
  cap.lock_fd = -1;
  if (cap.lock_dir_fd >= 0) close(cap.lock_dir_fd);
  cap.lock_dir_fd = -1;
  if (cap.temp.parent >= 0) {
    nativo_remove_if_ours(cap.temp.parent, cap.temp.name, cap.temp.dev, cap.temp.ino);
    close(cap.temp.parent);
    cap.temp.parent = -1;
  }
  while (cap.count > 0) close(cap.fds[--cap.count]);
  errno = saved;
}

Capability* nativo_cap_new(lua_State* L) {
  auto* cap = static_cast<Capability*>(lua_newuserdata(L, sizeof(Capability)));
  nativo_cap_init(*cap);
  luaL_setmetatable(L, kCapabilityType);
  return cap;
}

Capability* nativo_cap_check(lua_State* L) {
  auto* cap = static_cast<Capability*>(luaL_checkudata(L, 1, kCapabilityType));
  if (cap->count == 0) luaL_argerror(L, 1, "raiz fechada");
  return cap;
}

uint32_t nativo_cap_copy(Capability& dst, const Capability& src) {
  for (uint32_t i = 0; i < src.count; ++i) {
    int fd = fcntl(src.fds[i], F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nativo_code(errno);
    dst.fds[dst.count++] = fd;
  }
  std::memcpy(dst.path, src.path, src.path_len + 1);
  dst.path_len = src.path_len;
  dst.path_units = src.path_units;
  return 0;
}

uint32_t nativo_cap_descend(Capability& dst, const Capability& src, std::string_view path,
                            Create create) {
  uint32_t r = nativo_cap_copy(dst, src);
  return r != 0 ? r : wf_walk(dst, path, create, Crossing::Refused);
}

uint32_t nativo_cap_append(Capability& cap, std::string_view name) {
  bool separator = cap.path_len == 0 || cap.path[cap.path_len - 1] != '/';
  size_t units = cap.path_units + (separator ? 1 : 0) + nativo_units(name);
  if (units + 2 > kMaxUnits) return code::kFilenameExcedRange;
  if (separator) cap.path[cap.path_len++] = '/';
  std::memcpy(cap.path + cap.path_len, name.data(), name.size());
  cap.path_len += name.size();
  cap.path[cap.path_len] = '\0';
  cap.path_units = units;
  return 0;
}

// raiz(caminho): a capability on an absolute physical path ("." for the
// current directory), or nil, message, code.
int nativo_raiz(lua_State* L) {
  size_t len;
  const char* text = luaL_checklstring(L, 1, &len);
  Capability* cap = nativo_cap_new(L);
  uint32_t r = nativo_open_root(*cap, {text, len});
  if (r != 0) {
    nativo_cap_close(*cap);
    return nativo_fail(L, "raiz inacessivel ou insegura", r);
  }
  return 1;
}

// subraiz(caminho): an independent capability on a directory below this one.
int nativo_subraiz(lua_State* L) {
  Capability* cap = nativo_cap_check(L);
  std::string_view path = nativo_check_path(L, 2);
  Capability* sub = nativo_cap_new(L);
  uint32_t r = nativo_cap_descend(*sub, *cap, path, Create::No);
  if (r != 0) {
    nativo_cap_close(*sub);
    return nativo_fail(L, "subraiz insegura", r);
  }
  return 1;
}

// caminhoNativo(caminho): the absolute text of a path below the workspace, for
// handing to external programs; nothing is opened.
int nativo_caminho_nativo(lua_State* L) {
  Capability* cap = nativo_cap_check(L);
  std::string_view path = nativo_check_path(L, 2);
  if (cap->path_units + nativo_units(path) + 2 > kMaxUnits)
    return luaL_error(L, "caminho nativo excessivo");
  lua_pushlstring(L, cap->path, cap->path_len);
  lua_pushstring(L, cap->path[cap->path_len - 1] == '/' ? "" : "/");
  lua_pushvalue(L, 2);
  lua_concat(L, 3);
  return 1;
}

// diretorioAtual(): the process's current directory as the system gives it.
int nativo_diretorio_atual(lua_State* L) {
  CwdText cwd;
  cwd.p = getcwd(nullptr, 0);
  if (cwd.p == nullptr) return nativo_fail(L, "diretorio atual", cwd_code(errno));
  if (!nativo_utf8(cwd.p)) return nativo_fail(L, "diretorio atual", code::kNoUnicodeTranslation);
  lua_pushstring(L, cwd.p);
  return 1;
}

// feche(): releases the capability; a closed one is left as it is.
int nativo_feche(lua_State* L) {
  auto* cap = static_cast<Capability*>(luaL_checkudata(L, 1, kCapabilityType));
  nativo_cap_close(*cap);
  return 0;
}
