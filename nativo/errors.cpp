// The module's error vocabulary: system failures reach scripts as the Windows
// error numbers the tool scripts already know, so errno is mapped onto them
// here, in one table. Codes the rules produce themselves are set by callers.
#include <cerrno>

#include "api/lua.h"
#include "nativo/nativo.h"

namespace {

struct ErrnoCode {
  int err;
  uint32_t code;
};

// Each open names one component, so a missing directory on the way is also
// "file not found" (2), never "path not found" (3). A component that is not a
// directory, a link and a mount point are all refused as access denied, the
// answer Windows gives for a reparse point.
constexpr ErrnoCode kTable[] = {
    {ENOENT, code::kFileNotFound},
    {ENOTDIR, code::kAccessDenied},
    {EISDIR, code::kAccessDenied},
    {ELOOP, code::kAccessDenied},
    {EXDEV, code::kAccessDenied},
    {EACCES, code::kAccessDenied},
    {EPERM, code::kAccessDenied},
    {ENXIO, code::kAccessDenied},
    {ENODEV, code::kAccessDenied},
    {EEXIST, code::kAlreadyExists},
    {EAGAIN, 1450},  // out of system resources (fork); the lock maps its own
    {ENAMETOOLONG, code::kFilenameExcedRange},
    {E2BIG, code::kFilenameExcedRange},
    {EMFILE, code::kTooManyOpenFiles},
    {ENFILE, code::kTooManyOpenFiles},
    {ENOMEM, code::kNotEnoughMemory},
    {EBADF, code::kInvalidHandle},
    {EINVAL, 87},
    {ENOSPC, 112},
    {EDQUOT, 112},
    {EROFS, 19},
    {EFBIG, code::kFileTooLarge},
    {EIO, 1117},
    {ETXTBSY, 32},
    {EBUSY, 32},
    {ENOTEMPTY, 145},
    {ENOEXEC, 193},
    {EOPNOTSUPP, code::kNotSupported},
    {ENOSYS, code::kNotSupported},
    {EILSEQ, code::kInvalidName},
};

}  // namespace

uint32_t nativo_code(int err) {
  for (const ErrnoCode& e : kTable)
    if (e.err == err) return e.code;
  return code::kGenFailure;  // also "the system reports none" (err 0)
}

int nativo_fail(lua_State* L, const char* step, uint32_t code) {
  lua_pushnil(L);
  lua_pushfstring(L, "%s (Win32 %d)", step, static_cast<int>(code));
  lua_pushinteger(L, static_cast<lua_Integer>(code));
  return 3;
}
