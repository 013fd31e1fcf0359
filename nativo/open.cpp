// The confined open primitive and the walk down a chain of directory
// descriptors. Every name is resolved alone, relative to the descriptor of its
// parent, with openat2 refusing any symbolic link, magic link, escape and (at
// and below a workspace) mount crossing; the opened object is then checked on
// its descriptor, so what was checked is what is used.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nativo/nativo.h"

Fd::~Fd() {
  if (fd >= 0) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
}

namespace {

int access_flags(Access access) {
  switch (access) {
    case Access::Probe: return O_PATH;
    case Access::Read: return O_RDONLY | O_NONBLOCK;  // a FIFO cannot block the open
    case Access::Write: return O_WRONLY;
    case Access::ReadWrite: return O_RDWR;
    case Access::WalkDir: return O_PATH | O_DIRECTORY;  // search permission suffices
  }
  return O_PATH;
}

// One attempt: openat2 where the kernel has it, else openat with a mount check
// of its own (a seccomp filter may also refuse openat2 with EPERM).
int open_once(int dirfd, const char* name, int flags, Crossing crossing) {
  open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? 0600 : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  if (crossing == Crossing::Refused) how.resolve |= RESOLVE_NO_XDEV;
  // EAGAIN: a rename or mount raced with the resolution; try again, a bounded
  // number of times so that a hostile loop cannot hold us here.
  int fd;
  int tries = 0;
  do {
    fd = static_cast<int>(syscall(SYS_openat2, dirfd, name, &how, sizeof how));
  } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 64)));
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;

  do {
    fd = openat(dirfd, name, flags, (flags & O_CREAT) != 0 ? 0600 : 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 || crossing == Crossing::Allowed) return fd;
  struct stat parent;
  if (fstat(dirfd, &parent) != 0 || nativo_is_mount_root(fd, "", parent.st_dev)) {
    close(fd);
    errno = EXDEV;
    return -1;
  }
  return fd;
}

Opened failed(uint32_t code) { return Opened{-1, code, false}; }

}  // namespace

bool nativo_is_mount_root(int fd, const char* name, dev_t parent_dev) {
  struct statx sx;
  int flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (statx(fd, name, flags, STATX_BASIC_STATS, &sx) != 0) return true;  // unknown: refuse
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
      (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
    return true;
  return makedev(sx.stx_dev_major, sx.stx_dev_minor) != parent_dev;
}

Opened wf_at(int dirfd, std::string_view name, Access access, Disposition disposition, Kind kind,
             LinkRule links, Crossing crossing) {
  if (!nativo_component_ok(name)) return failed(code::kInvalidName);
  char cname[4 * kMaxComponentUnits + 1];
  std::memcpy(cname, name.data(), name.size());
  cname[name.size()] = '\0';

  // openat2 refuses any flag beyond these three with O_PATH.
  int flags = O_CLOEXEC | O_NOFOLLOW | access_flags(access);
  if ((flags & O_PATH) == 0) flags |= O_NOCTTY;
  bool created = false;
  Fd fd;
  if (kind == Kind::Directory && disposition != Disposition::Open) {
    // Directories are made by mkdirat, then opened like any other; a racing
    // creator is fine, a racing link is refused by the open.
    fd.fd = open_once(dirfd, cname, flags, crossing);
    if (fd.fd < 0 && errno == ENOENT) {
      if (mkdirat(dirfd, cname, 0700) == 0)
        created = true;
      else if (errno != EEXIST)
        return failed(nativo_code(errno));
      fd.fd = open_once(dirfd, cname, flags, crossing);
    }
  } else if (disposition == Disposition::CreateNew) {
    fd.fd = open_once(dirfd, cname, flags | O_CREAT | O_EXCL, crossing);
    created = fd.fd >= 0;
  } else if (disposition == Disposition::OpenOrCreate) {
    // Exclusive creation first, so that we know whether the file is ours to
    // set up; a file removed between the two attempts sends us round again.
    for (int attempt = 0; attempt < 8 && fd.fd < 0; ++attempt) {
      fd.fd = open_once(dirfd, cname, flags | O_CREAT | O_EXCL, crossing);
      if (fd.fd >= 0) {
        created = true;
        break;
      }
      if (errno != EEXIST) break;
      fd.fd = open_once(dirfd, cname, flags, crossing);
      if (fd.fd >= 0 || errno != ENOENT) break;
    }
  } else {
    fd.fd = open_once(dirfd, cname, flags, crossing);
  }
  if (fd.fd < 0) return failed(nativo_code(errno));

  struct stat st;
  if (fstat(fd.fd, &st) != 0) return failed(nativo_code(errno));
  bool is_dir = S_ISDIR(st.st_mode);
  if (!is_dir && !S_ISREG(st.st_mode)) return failed(code::kAccessDenied);  // link, FIFO, device
  if ((kind == Kind::File && is_dir) || (kind == Kind::Directory && !is_dir))
    return failed(code::kAccessDenied);
  if (links == LinkRule::On && !is_dir) {
    // A second name can be removed while we hold the file, so one link seen
    // now may have been two at the open: the workspace name must still be
    // ours, and the count must still be one after that.
    struct stat named, again;
    if (st.st_nlink != 1 || fstatat(dirfd, cname, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != st.st_dev || named.st_ino != st.st_ino || fstat(fd.fd, &again) != 0 ||
        again.st_nlink != 1)
      return failed(code::kAccessDenied);
  }
  if (created) {
    // Owner-only, whatever the umask or a default ACL of the parent would
    // give: fchmod to an exact mode also empties the ACL mask.
    if (is_dir) {
      Fd real(openat(fd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (real.fd < 0 || fchmod(real.fd, 0700) != 0) return failed(nativo_code(errno));
    } else if (access == Access::Probe || access == Access::WalkDir) {
      return failed(code::kAccessDenied);  // never asked for: nothing to set it on
    } else if (fchmod(fd.fd, 0600) != 0) {
      return failed(nativo_code(errno));
    }
    if (st.st_uid != geteuid()) return failed(code::kAccessDenied);
  }
  return Opened{fd.release(), 0, created};
}

uint32_t wf_walk(Capability& cap, std::string_view path, Create create, Crossing crossing) {
  if (path.empty()) return 0;
  return nativo_each_component(path, [&](std::string_view component) -> uint32_t {
    if (!nativo_component_ok(component)) return code::kInvalidName;
    uint32_t r = nativo_cap_append(cap, component);
    if (r != 0) return r;
    Opened o = wf_at(cap.fds[cap.count - 1], component, Access::WalkDir,
                     create == Create::Yes ? Disposition::OpenOrCreate : Disposition::Open,
                     Kind::Directory, LinkRule::Off, crossing);
    if (o.fd < 0) return o.code;
    if (cap.count == kMaxHandles) {
      close(o.fd);
      return code::kBufferOverflow;
    }
    cap.fds[cap.count++] = o.fd;
    return 0;
  });
}

uint32_t nativo_resolve_parent(const Capability& cap, std::string_view path, Create create,
                               ScopedCapability& tmp, std::string_view& name) {
  if (cap.count == 0) return code::kInvalidHandle;
  uint32_t r = nativo_cap_copy(tmp.cap, cap);
  if (r != 0) return r;
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    name = path;
    return 0;
  }
  name = path.substr(slash + 1);
  return wf_walk(tmp.cap, path.substr(0, slash), create, Crossing::Refused);
}
