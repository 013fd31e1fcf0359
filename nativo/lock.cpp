// The workspace lock: an open-file-description lock on the first byte of
// ".quelora/trava", taken without waiting. It belongs to the descriptor the
// capability keeps, so two capabilities conflict even inside one process, and
// closing the capability (or the process ending) releases it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "nativo/nativo.h"

// trave(): true, or nil, message, code when another holder has the lock.
int nativo_trave(lua_State* L) {
  Capability* cap = nativo_cap_check(L);
  luaL_argcheck(L, cap->lock_fd < 0, 1, "raiz ja travada");
  ScopedCapability tmp;
  std::string_view name;
  uint32_t r = nativo_resolve_parent(*cap, ".quelora/trava", Create::Yes, tmp, name);
  if (r != 0) return nativo_fail(L, "diretorio da trava", r);
  int dir = tmp.cap.fds[tmp.cap.count - 1];
  Opened o = wf_at(dir, name, Access::ReadWrite, Disposition::OpenOrCreate, Kind::File,
                   LinkRule::On, Crossing::Refused);
  if (o.fd < 0) return nativo_fail(L, "abrir trava", o.code);
  Fd file(o.fd);

  constexpr const char* kHeld = "trava insegura ou instalacao em andamento";
  // A lock file someone else owns could be held open by them for ever.
  struct stat st;
  if (fstat(file.fd, &st) != 0 || st.st_uid != geteuid())
    return nativo_fail(L, kHeld, code::kAccessDenied);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  int locked;
  do locked = fcntl(file.fd, F_OFD_SETLK, &lock);
  while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    uint32_t c = (errno == EAGAIN || errno == EACCES) ? code::kLockViolation : nativo_code(errno);
    return nativo_fail(L, kHeld, c);
  }
  int pinned = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (pinned < 0) return nativo_fail(L, "fixar diretorio da trava", nativo_code(errno));
  cap->lock_dir_fd = pinned;
  cap->lock_fd = file.release();
  lua_pushboolean(L, 1);
  return 1;
}
