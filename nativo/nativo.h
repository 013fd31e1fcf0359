// Internal interface of the native package module: the workspace capability,
// the module's error vocabulary, the path rules and the confined open
// primitive that every operation is built on. Nothing here is exported; the
// module's only public names are its opener and its descriptor (module.cpp).
#ifndef QUELORA_NATIVO_H
#define QUELORA_NATIVO_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/lua.h"

// ---- error vocabulary --------------------------------------------------------------

// The codes scripts see are the Windows error numbers of the original module;
// errno is mapped onto them by nativo_code (errors.cpp).
namespace code {
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kTooManyOpenFiles = 4;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kGenFailure = 31;
constexpr uint32_t kLockViolation = 33;
constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kBufferOverflow = 111;
constexpr uint32_t kInvalidName = 123;
constexpr uint32_t kAlreadyExists = 183;
constexpr uint32_t kFilenameExcedRange = 206;
constexpr uint32_t kFileTooLarge = 223;
constexpr uint32_t kNoUnicodeTranslation = 1113;
constexpr uint32_t kRetry = 1237;
}  // namespace code

// The Windows code for an errno value (EINTR is never passed: callers retry).
[[nodiscard]] uint32_t nativo_code(int err);

// Pushes nil, "<step> (Win32 <code>)" and the code; returns 3.
int nativo_fail(lua_State* L, const char* step, uint32_t code);

// ---- limits ------------------------------------------------------------------------

constexpr int kMaxHandles = 96;                     // directory chain of one capability
constexpr size_t kMaxUnits = 8191;                  // textual path, in UTF-16 units
constexpr size_t kMaxTextBytes = 32760;             // any path or argument text
constexpr size_t kMaxRelativeBytes = 2048;          // a relative path
constexpr size_t kMaxComponentUnits = 255;          // one name
constexpr size_t kMaxContent = 67108864;            // files read or written, Base64 input
// Every unit of the textual path is at most three UTF-8 bytes (a four-byte
// sequence counts two units), so this many bytes always hold 8,191 units.
constexpr size_t kPathBytes = 3 * kMaxUnits + 1;

// ---- path rules (paths.cpp) -------------------------------------------------------------

// UTF-16 units of valid UTF-8 text: code points, plus one for each above U+FFFF.
[[nodiscard]] size_t nativo_units(std::string_view text);
// Strict UTF-8 (no overlong forms, surrogates, values above U+10FFFF, NUL bytes).
[[nodiscard]] bool nativo_utf8(std::string_view text);
// The text rule: 1..32,760 bytes, no NUL, strict UTF-8, at most 8,191 units.
[[nodiscard]] bool nativo_text_ok(std::string_view text);
// One name between separators: length, trailing dot or space, forbidden
// characters and the reserved device names.
[[nodiscard]] bool nativo_component_ok(std::string_view name);
// A relative path: 1..2,048 bytes, the text rule, every '/'-separated
// component meeting the component rule.
[[nodiscard]] bool valid_path(std::string_view path);
// Argument arg as a relative path meeting valid_path; raises "caminho
// relativo inseguro" otherwise.
[[nodiscard]] std::string_view nativo_check_path(lua_State* L, int arg);
// Calls fn(component) for each '/'-separated piece of path, stopping at the
// first nonzero result, which it returns.
template <typename F>
uint32_t nativo_each_component(std::string_view path, F fn) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    uint32_t r = fn(path.substr(start, end - start));
    if (r != 0) return r;
    start = end + 1;
  }
  return 0;
}

// ---- the capability (capability.cpp) -----------------------------------------------------

constexpr const char* kCapabilityType = "Quelora.Win32.capacidade";
constexpr const char* kMemoryType = "Pacotes.Win32.memoria";

// A file the capability made and must remove when it closes, unless it has
// been replaced meanwhile (identity checked before the unlink).
struct TempRecord {
  int parent;  // own descriptor of the directory holding it, -1 when none
  dev_t dev;
  ino_t ino;
  char name[48];
};

struct Capability {
  int fds[kMaxHandles];  // [0] "/", then each directory down to the workspace
  uint32_t count;        // valid entries; 0 means closed
  int lock_fd;           // the locked ".quelora/trava", or -1
  int lock_dir_fd;       // the pinned ".quelora", or -1
  TempRecord temp;
  size_t path_len;       // bytes of path
  size_t path_units;     // UTF-16 units of path
  char path[kPathBytes]; // absolute physical path, zero-terminated
};

// Unlinks parent/name if the name still holds the object (dev, ino): an
// unlink goes by name, and the name may have been replaced meanwhile. Keeps
// errno.
void nativo_remove_if_ours(int parent, const char* name, dev_t dev, ino_t ino);
// An empty, closed record.
void nativo_cap_init(Capability& cap);
// Releases everything the record holds (lock, temporary, chain, top down);
// keeps errno. Closing a closed record does nothing.
void nativo_cap_close(Capability& cap);
// Pushes a new full userdata holding an empty capability with its metatable.
[[nodiscard]] Capability* nativo_cap_new(lua_State* L);
// Argument 1 as an open capability; raises "raiz fechada" when it is closed.
[[nodiscard]] Capability* nativo_cap_check(lua_State* L);
// dst (empty) becomes a copy of src's chain and textual path, descriptors
// duplicated; the lock and the temporary stay with src.
[[nodiscard]] uint32_t nativo_cap_copy(Capability& dst, const Capability& src);
// Fills an empty record with the chain of an absolute physical path ("." for
// the current directory): "/" first, then each directory, mounts allowed on
// the way; the workspace must be on a local file system (50 otherwise).
[[nodiscard]] uint32_t nativo_open_root(Capability& cap, std::string_view text);
// Appends one component to the textual path (206 when it would grow too long).
[[nodiscard]] uint32_t nativo_cap_append(Capability& cap, std::string_view name);

// A capability that lives for one call on the C stack. An error raised while
// it is alive unwinds through its destructor, which closes it.
struct ScopedCapability {
  Capability cap;
  ScopedCapability() { nativo_cap_init(cap); }
  ~ScopedCapability() { nativo_cap_close(cap); }
  ScopedCapability(const ScopedCapability&) = delete;
  ScopedCapability& operator=(const ScopedCapability&) = delete;
};

// ---- open primitive and walk (open.cpp) -------------------------------------------

enum class Access {
  Probe,      // O_PATH: identity and kind only
  Read,       // O_RDONLY, never blocking on a FIFO
  Write,      // O_WRONLY: temporaries and markers
  ReadWrite,  // O_RDWR: the lock file
  WalkDir,    // O_PATH|O_DIRECTORY: a directory of the chain
};
enum class Disposition { Open, CreateNew, OpenOrCreate };
enum class Kind { File, Directory, Any };
enum class LinkRule { Off, On };
// Mount points may be crossed only on the way down to a workspace.
enum class Crossing { Allowed, Refused };

struct Opened {
  int fd;         // -1 on failure
  uint32_t code;  // 0 on success
  bool created;   // the object did not exist before this call
};

// Opens one name relative to dirfd, never following a link, never onto a
// special file, a kind other than asked, or (link rule on) a multiply-linked
// file. Created objects get owner-only permissions.
[[nodiscard]] Opened wf_at(int dirfd, std::string_view name, Access access,
                           Disposition disposition, Kind kind, LinkRule links, Crossing crossing);
// Opens each component of path (already checked by valid_path, or a root's
// tail) as a directory below the top of cap, pushing it; with create, missing
// directories are made. On failure the descriptors pushed so far stay in cap.
enum class Create { No, Yes };
[[nodiscard]] uint32_t wf_walk(Capability& cap, std::string_view path, Create create,
                               Crossing crossing);
// dst (empty) becomes src's chain continued down path (checked by valid_path),
// crossing no mount; on failure dst holds what was opened so far.
[[nodiscard]] uint32_t nativo_cap_descend(Capability& dst, const Capability& src,
                                          std::string_view path, Create create);
// Copies cap into tmp and walks the part of path before its last '/',
// leaving the last component in name. 6 when cap is closed.
[[nodiscard]] uint32_t nativo_resolve_parent(const Capability& cap, std::string_view path,
                                             Create create, ScopedCapability& tmp,
                                             std::string_view& name);

// Whether the object behind fd is the root of a mount (or on another device
// than parent_dev).
[[nodiscard]] bool nativo_is_mount_root(int fd, const char* name, dev_t parent_dev);

// ---- descriptors -------------------------------------------------------------------

// Owns one descriptor; closes it on scope exit, errno kept.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// ---- randomness and text helpers (digests.cpp) ----------------------------------------

// Fills buf from the kernel's generator; false when it fails.
[[nodiscard]] bool nativo_random(unsigned char* buf, size_t n);
// Writes 2n lower-case hexadecimal digits of bytes to out (no terminator).
void nativo_hex(const unsigned char* bytes, size_t n, char* out);
// A fresh name "<prefix>" + 32 hexadecimal digits into out; 31 on failure.
[[nodiscard]] uint32_t nativo_random_name(const char* prefix, char* out, size_t size);

// ---- Lua functions -------------------------------------------------------------------

// module functions
int nativo_raiz(lua_State* L);
int nativo_chave_caminho(lua_State* L);
int nativo_diretorio_atual(lua_State* L);
int nativo_sha256(lua_State* L);
int nativo_base64(lua_State* L);
int nativo_decod_base64(lua_State* L);
int nativo_nonce(lua_State* L);
int nativo_plataforma(lua_State* L);
int nativo_ferramenta(lua_State* L);
// capability methods
int nativo_leia(lua_State* L);
int nativo_grave(lua_State* L);
int nativo_diretorio(lua_State* L);
int nativo_subraiz(lua_State* L);
int nativo_caminho_nativo(lua_State* L);
int nativo_existe(lua_State* L);
int nativo_liste(lua_State* L);
int nativo_trave(lua_State* L);
int nativo_execute(lua_State* L);
int nativo_remova_arquivo(lua_State* L);
int nativo_feche(lua_State* L);
// metamethod of the memory box
int nativo_memory_free(lua_State* L);

// ---- memory box (module.cpp) ------------------------------------------------------------

// Memory from GLib, owned by a userdata until it has been copied into a
// string: an error raised before the explicit free cannot leak it.
struct MemoryBox {
  void* p;
};
// Pushes an empty box.
[[nodiscard]] MemoryBox* nativo_box_new(lua_State* L);
// Frees the box's memory now (g_free) and empties it.
void nativo_box_free(MemoryBox* box);

#endif
