// Workspace file operations: bounded reads that notice a file changing under
// them, atomic writes (temporary, sync, rename, identity check, directory
// sync), probing, listing, directory creation and removal. Each works on a
// copy of the capability's chain and resolves its target relative to the
// descriptor of the target's parent, so the capability itself never changes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "nativo/nativo.h"

namespace {

constexpr size_t kMaxEntries = 8192;
constexpr size_t kMaxEntryName = 1024;

// The temporary of a write: removed on scope exit unless it was renamed, and
// only while its name still holds the file we made.
struct Temporary {
  int parent = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  char name[48] = {};
  bool committed = false;
  ~Temporary() {
    if (parent >= 0 && !committed) nativo_remove_if_ours(parent, name, dev, ino);
  }
};

// Replaces or (substituir false) installs name by the temporary, relative to
// the parent's descriptor.
uint32_t install(int parent, const char* tmp, const char* name, bool replace) {
  if (replace) return renameat(parent, tmp, parent, name) == 0 ? 0 : nativo_code(errno);
  if (renameat2(parent, tmp, parent, name, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return nativo_code(errno);
  // A file system without the no-replace flag: a new link fails if the name
  // is taken, which is the same promise.
  if (linkat(parent, tmp, parent, name, 0) != 0) return nativo_code(errno);
  unlinkat(parent, tmp, 0);
  return 0;
}

struct DirStream {
  DIR* dir = nullptr;
  ~DirStream() {
    if (dir != nullptr) closedir(dir);
  }
};

const char* entry_kind(int dirfd, const dirent* e, dev_t dev) {
  unsigned char type = e->d_type;
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return "especial";
    type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
  }
  if (type == DT_REG) return "arquivo";
  if (type == DT_DIR) return nativo_is_mount_root(dirfd, e->d_name, dev) ? "especial" : "diretorio";
  return "especial";
}

}  // namespace

// leia(caminho [, limite]): the file's bytes.
int nativo_leia(lua_State* L) {
  Capability* cap = nativo_cap_check(L);
  std::string_view path = nativo_check_path(L, 2);
  lua_Integer limit = luaL_optinteger(L, 3, static_cast<lua_Integer>(kMaxContent));
  luaL_argcheck(L, limit >= 1 && limit <= static_cast<lua_Integer>(kMaxContent), 3,
                "limite invalido");
  constexpr const char* kOpen = "arquivo inacessivel ou inseguro";
  ScopedCapability tmp;
  std::string_view name;
  uint32_t r = nativo_resolve_parent(*cap, path, Create::No, tmp, name);
  if (r != 0) return nativo_fail(L, kOpen, r);
  Opened o = wf_at(tmp.cap.fds[tmp.cap.count - 1], name, Access::Read, Disposition::Open,
                   Kind::File, LinkRule::On, Crossing::Refused);
  if (o.fd < 0) return nativo_fail(L, kOpen, o.code);
  Fd file(o.fd);
  struct stat before;
  if (fstat(file.fd, &before) != 0 || before.st_size < 0 || before.st_size > limit)
    return nativo_fail(L, "arquivo excessivo", code::kFileTooLarge);
  size_t size = static_cast<size_t>(before.st_size);
  // One byte more than the size, so that a file that grew is seen to.
  luaL_Buffer b;
  char* data = luaL_buffinitsize(L, &b, size + 1);
  size_t count = 0;
  while (count < size + 1) {
    ssize_t n = read(file.fd, data + count, size + 1 - count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return nativo_fail(L, "leitura falhou", nativo_code(errno));
    }
    if (n == 0) break;
    count += static_cast<size_t>(n);
  }
  // Without share modes a writer cannot be kept out; a change of size or of
  // modification time while reading is reported instead.
  struct stat after;
  if (count != size || fstat(file.fd, &after) != 0 || after.st_size != before.st_size ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
    return nativo_fail(L, "arquivo alterado", code::kRetry);
  luaL_pushresultsize(&b, count);
  return 1;
}

// grave(caminho, dados [, substituir]): true once the new content is in place.
int nativo_grave(lua_State* L) {
  Capability* cap = nativo_cap_check(L);
  std::string_view path = nativo_check_path(L, 2);
  size_t len;
  const char* data = luaL_checklstring(L, 3, &len);
  luaL_argcheck(L, len <= kMaxContent, 3, "arquivo excessivo");
  bool replace = lua_toboolean(L, 4) != 0;

  constexpr const char* kPrepare = "preparar escrita";
  ScopedCapability tmp;
  std::string_view name;
  uint32_t r = nativo_resolve_parent(*cap, path, Create::No, tmp, name);
  if (r != 0) return nativo_fail(L, kPrepare, r);
  if (tmp.cap.path_units + nativo_units(name) + 2 > kMaxUnits)
    return nativo_fail(L, kPrepare, code::kBufferOverflow);
  int parent = tmp.cap.fds[tmp.cap.count - 1];
  Opened probe = wf_at(parent, name, Access::Probe, Disposition::Open, Kind::File, LinkRule::On,
                       Crossing::Refused);
  if (probe.fd >= 0)
    close(probe.fd);
  else if (probe.code != code::kFileNotFound)
    return nativo_fail(L, kPrepare, probe.code);
  char cname[4 * kMaxComponentUnits + 1];
  std::memcpy(cname, name.data(), name.size());
  cname[name.size()] = '\0';

  Temporary temp;
  r = nativo_random_name(".escrita-", temp.name, sizeof temp.name);
  if (r != 0) return nativo_fail(L, kPrepare, r);
  Opened created = wf_at(parent, temp.name, Access::Write, Disposition::CreateNew, Kind::File,
                         LinkRule::On, Crossing::Refused);
  if (created.fd < 0) return nativo_fail(L, "criar temporario", created.code);
  Fd file(created.fd);
  struct stat mine;
  if (fstat(file.fd, &mine) != 0) return nativo_fail(L, "criar temporario", nativo_code(errno));
  temp.parent = parent;
  temp.dev = mine.st_dev;
  temp.ino = mine.st_ino;

  size_t written = 0;
  while (written < len) {
    ssize_t n = write(file.fd, data + written, len - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nativo_fail(L, "escrever temporario", n == 0 ? code::kGenFailure : nativo_code(errno));
    written += static_cast<size_t>(n);
  }
  int synced;
  do synced = fsync(file.fd);
  while (synced != 0 && errno == EINTR);
  if (synced != 0) return nativo_fail(L, "sincronizar temporario", nativo_code(errno));

  constexpr const char* kReplace = "substituir por handle";
  r = install(parent, temp.name, cname, replace);
  if (r != 0) return nativo_fail(L, kReplace, r);
  // The rename went by name: prove the name now holds the file we wrote.
  struct stat placed;
  if (fstatat(parent, cname, &placed, AT_SYMLINK_NOFOLLOW) != 0 || placed.st_dev != mine.st_dev ||
      placed.st_ino != mine.st_ino)
    return nativo_fail(L, kReplace, code::kAccessDenied);
  temp.committed = true;
  Fd dir(openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) (void)fsync(dir.fd);  // best effort: the content itself is safe
  lua_pushboolean(L, 1);
  return 1;
}

// existe(caminho): "arquivo", "diretorio" or false.
int nativo_existe(lua_State* L) {
  Capability* cap = nativo_cap_check(L);
  std::string_view path = nativo_check_path(L, 2);
  constexpr const char* kQuery = "consultar caminho";
  ScopedCapability tmp;
  std::string_view name;
  uint32_t r = nativo_resolve_parent(*cap, path, Create::No, tmp, name);
  if (r == 0) {
    int parent = tmp.cap.fds[tmp.cap.count - 1];
    Opened o = wf_at(parent, name, Access::Probe, Disposition::Open, Kind::Any, LinkRule::On,
                     Crossing::Refused);
    if (o.fd >= 0) {
      Fd object(o.fd);
      struct stat st, dir;
      if (fstat(object.fd, &st) != 0 || fstat(parent, &dir) != 0 ||
          (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) ||
          (!S_ISDIR(st.st_mode) && st.st_nlink != 1) ||
          nativo_is_mount_root(object.fd, "", dir.st_dev))
        return nativo_fail(L, "caminho especial", code::kAccessDenied);
      lua_pushstring(L, S_ISDIR(st.st_mode) ? "diretorio" : "arquivo");
      return 1;
    }
    r = o.code;
  }
  if (r == code::kFileNotFound) {
    lua_pushboolean(L, 0);
    return 1;
  }
  return nativo_fail(L, kQuery, r);
}

// liste([caminho]): a list of {nome, tipo} in the file system's order.
int nativo_liste(lua_State* L) {
  Capability* cap = nativo_cap_check(L);
  size_t len = 0;
  const char* path = luaL_optlstring(L, 2, "", &len);
  constexpr const char* kList = "listar diretorio";
  ScopedCapability tmp;
  uint32_t r = nativo_cap_copy(tmp.cap, *cap);
  if (r == 0 && len > 0)
    r = valid_path({path, len}) ? wf_walk(tmp.cap, {path, len}, Create::No, Crossing::Refused)
                                : code::kInvalidName;
  if (r != 0) return nativo_fail(L, kList, r);

  int top = tmp.cap.fds[tmp.cap.count - 1];
  struct stat self;
  if (fstat(top, &self) != 0) return nativo_fail(L, kList, nativo_code(errno));
  DirStream stream;
  int fd = openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nativo_fail(L, kList, nativo_code(errno));
  stream.dir = fdopendir(fd);
  if (stream.dir == nullptr) {
    int err = errno;
    close(fd);
    return nativo_fail(L, kList, nativo_code(err));
  }
  lua_createlist(L, 0);
  lua_Integer count = 0;
  for (;;) {
    errno = 0;
    dirent* e = readdir(stream.dir);
    if (e == nullptr) {
      if (errno != 0) return nativo_fail(L, kList, nativo_code(errno));
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    size_t nlen = std::strlen(e->d_name);
    if (static_cast<size_t>(count) == kMaxEntries || nlen > kMaxEntryName ||
        !nativo_utf8({e->d_name, nlen}))
      return nativo_fail(L, kList, code::kBufferOverflow);
    lua_createtable(L, 0, 2);
    lua_pushlstring(L, e->d_name, nlen);
    lua_setfield(L, -2, "nome");
    lua_pushstring(L, entry_kind(dirfd(stream.dir), e, self.st_dev));
    lua_setfield(L, -2, "tipo");
    lua_rawseti(L, -2, ++count);
  }
  return 1;
}

// diretorio(caminho): creates every missing directory of caminho.
int nativo_diretorio(lua_State* L) {
  Capability* cap = nativo_cap_check(L);
  std::string_view path = nativo_check_path(L, 2);
  ScopedCapability tmp;
  uint32_t r = nativo_cap_descend(tmp.cap, *cap, path, Create::Yes);
  if (r != 0) return nativo_fail(L, "criar diretorios", r);
  lua_pushboolean(L, 1);
  return 1;
}

// removaArquivo(caminho): true when the file is gone (or was never there).
int nativo_remova_arquivo(lua_State* L) {
  Capability* cap = nativo_cap_check(L);
  std::string_view path = nativo_check_path(L, 2);
  constexpr const char* kRemove = "remover arquivo";
  ScopedCapability tmp;
  std::string_view name;
  uint32_t r = nativo_resolve_parent(*cap, path, Create::No, tmp, name);
  Opened o{-1, r, false};
  int parent = -1;
  if (r == 0) {
    parent = tmp.cap.fds[tmp.cap.count - 1];
    o = wf_at(parent, name, Access::Probe, Disposition::Open, Kind::File, LinkRule::On,
              Crossing::Refused);
  }
  if (o.fd < 0) {
    if (o.code == code::kFileNotFound) {
      lua_pushboolean(L, 1);
      return 1;
    }
    return nativo_fail(L, kRemove, o.code);
  }
  Fd file(o.fd);
  char cname[4 * kMaxComponentUnits + 1];
  std::memcpy(cname, name.data(), name.size());
  cname[name.size()] = '\0';
  // Unlinking goes by name; make the window small and refuse a name that no
  // longer holds the file that passed the checks.
  struct stat opened, now;
  if (fstat(file.fd, &opened) != 0) return nativo_fail(L, kRemove, nativo_code(errno));
  if (fstatat(parent, cname, &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return nativo_fail(L, kRemove, nativo_code(errno));
    lua_pushboolean(L, 1);
    return 1;
  }
  if (now.st_dev != opened.st_dev || now.st_ino != opened.st_ino)
    return nativo_fail(L, kRemove, code::kAccessDenied);
  if (unlinkat(parent, cname, 0) != 0 && errno != ENOENT)
    return nativo_fail(L, kRemove, nativo_code(errno));
  lua_pushboolean(L, 1);
  return 1;
}
