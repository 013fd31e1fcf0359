// Console input layer, terminal edition.
//
// The standard input is "the console" when it is attached to a terminal. The
// terminal already speaks UTF-8, so bytes pass unchanged; what this layer adds
// over stdio is a read that can be abandoned: in evaluation mode the terminal
// read waits in poll() on fd 0 together with a cancel eventfd, and the
// interrupt handler only has to write to that eventfd. Nothing is read ahead,
// so an interrupted wait consumes no input and the next line is still
// delivered after ql_input_clear.
//
// Every other stream goes straight to the C library.
#include "api/qlinput.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t QL_BLOCK = 16384;

// One process-wide state, tied to the terminal identity of fd 0.
struct ConsoleState {
  int fd;  // the terminal descriptor this state belongs to, -1 before first use
  dev_t dev;
  ino_t ino;
  dev_t rdev;
  unsigned char block[QL_BLOCK];  // the last block read from the terminal
  uint32_t next;                  // next byte to hand out
  uint32_t count;                 // valid bytes in the block
  int pushed;                     // the byte given back by ql_input_ungetc
  int has_pushed;
  int eof;
  int error;     // 0 or the errno value of the last failure (sticky)
  int after_cr;  // a carriage return was just turned into a line feed
};

ConsoleState ql_input_console = {-1, 0, 0, 0, {}, 0, 0, 0, 0, 0, 0, 0};

int ql_input_active = 0;                       // evaluation mode
std::atomic<int> ql_input_cancel_fd{-1};       // the cancel event, -1 when absent
static_assert(std::atomic<int>::is_always_lock_free, "the interrupt path must be lock-free");

void reset_state(int fd, const struct stat& st) {
  ConsoleState& s = ql_input_console;
  s.fd = fd;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.rdev = st.st_rdev;
  s.next = s.count = 0;
  s.pushed = 0;
  s.has_pushed = 0;
  s.eof = 0;
  s.error = 0;
  s.after_cr = 0;
}

// The terminal descriptor of stdin, or -1 when stdin is not a terminal.
int ql_input_handle(FILE* stream) {
  if (stream != stdin) return -1;
  int fd = fileno(stream);
  if (fd < 0 || !isatty(fd)) return -1;
  return fd;
}

// Keeps errno across a query that may set it.
struct ErrnoKeeper {
  int saved = errno;
  ~ErrnoKeeper() { errno = saved; }
};

// Decides the console path for one exported call: stream must be stdin on a
// terminal. When the terminal behind it changed, the state starts afresh.
// Returns false for the plain C library path. Only a question: errno stays
// what the caller's last read left, so that a failed read reports its own
// cause rather than the terminal query's.
bool console_check(FILE* stream) {
  ErrnoKeeper keep;
  int fd = ql_input_handle(stream);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  ConsoleState& s = ql_input_console;
  if (s.fd != fd || s.dev != st.st_dev || s.ino != st.st_ino || s.rdev != st.st_rdev)
    reset_state(fd, st);
  return true;
}

int fail(int e) {
  ql_input_console.error = e;
  errno = e;
  return -1;
}

bool cancel_signalled(int efd) {
  struct pollfd p = {efd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Stores the outcome of a terminal read into the block.
int after_read(ssize_t r) {
  ConsoleState& s = ql_input_console;
  if (r < 0) return fail(EIO);
  if (r == 0) {  // Ctrl-D at the start of a line, or the terminal hung up
    s.eof = 1;
    return -1;
  }
  s.count = static_cast<uint32_t>(r);
  s.next = 1;
  return s.block[0];
}

// Waits until fd is readable; used when a descriptor was left non-blocking.
void wait_readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// Next raw byte of the terminal, or -1.
int ql_input_unit() {
  ConsoleState& s = ql_input_console;
  if (s.error || s.eof) return -1;
  if (s.next < s.count) return s.block[s.next++];
  int fd = s.fd;
  for (;;) {
    int efd = ql_input_cancel_fd.load(std::memory_order_acquire);
    if (!ql_input_active || efd < 0) {
      // Plain blocking read; signals handled with SA_RESTART or not, an
      // interrupted read is simply retried, as stdio would.
      ssize_t r = read(fd, s.block, QL_BLOCK);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wait_readable(fd);
        continue;
      }
      return after_read(r);
    }
    // Evaluation mode: wait for the terminal or the cancel event, whichever
    // comes first. Only a read we start after poll() can be abandoned
    // without a race.
    if (cancel_signalled(efd)) return fail(EINTR);
    struct pollfd p[2] = {{fd, POLLIN, 0}, {efd, POLLIN, 0}};
    int pr = poll(p, 2, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;  // a signal: recheck the event, poll again
      return fail(EIO);
    }
    if (p[1].revents & POLLIN) return fail(EINTR);
    if (p[0].revents & POLLNVAL) return fail(EIO);
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = read(fd, s.block, QL_BLOCK);
      if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return after_read(r);
    }
  }
}

// Next byte handed out: a carriage return becomes a line feed, and a line feed
// right after it is dropped, so CR LF, a lone CR and a lone LF each give one
// line feed.
int ql_input_byte() {
  ConsoleState& s = ql_input_console;
  int c = ql_input_unit();
  if (c < 0) return -1;
  if (s.after_cr) {
    s.after_cr = 0;
    if (c == '\n') {
      c = ql_input_unit();
      if (c < 0) return -1;
    }
  }
  if (c == '\r') {
    s.after_cr = 1;
    return '\n';
  }
  return c;
}

// RAII hold of the stream's lock for a whole operation.
struct StreamLock {
  FILE* f;
  explicit StreamLock(FILE* stream) : f(stream) { flockfile(f); }
  ~StreamLock() { funlockfile(f); }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;
};

}  // namespace

LUA_API int ql_input_getc(FILE* stream) {
  if (stream != stdin) return getc(stream);
  StreamLock lock(stream);
  if (!console_check(stream)) return getc_unlocked(stream);
  ConsoleState& s = ql_input_console;
  if (s.has_pushed) {
    s.has_pushed = 0;
    return s.pushed;
  }
  if (s.error) {
    errno = s.error;
    return -1;
  }
  return ql_input_byte();
}

LUA_API int ql_input_ungetc(int c, FILE* stream) {
  if (stream != stdin) return ungetc(c, stream);
  StreamLock lock(stream);
  if (!console_check(stream)) return ungetc(c, stream);  // the lock is recursive
  ConsoleState& s = ql_input_console;
  if (c == EOF || s.has_pushed) return -1;
  s.pushed = c & 255;
  s.has_pushed = 1;
  s.eof = 0;
  return s.pushed;
}

LUA_API size_t ql_input_read(void* buffer, size_t n, FILE* stream) {
  if (stream != stdin) return fread(buffer, 1, n, stream);
  StreamLock lock(stream);
  if (!console_check(stream)) return fread_unlocked(buffer, 1, n, stream);
  ConsoleState& s = ql_input_console;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  size_t i = 0;
  while (i < n) {
    if (s.has_pushed) {
      s.has_pushed = 0;
      out[i++] = static_cast<unsigned char>(s.pushed);
      continue;
    }
    if (s.error) {
      errno = s.error;
      break;
    }
    int c = ql_input_byte();
    if (c < 0) break;
    out[i++] = static_cast<unsigned char>(c);
  }
  return i;
}

LUA_API int ql_input_eof(FILE* stream) {
  if (stream != stdin) return feof(stream);
  StreamLock lock(stream);
  if (!console_check(stream)) return feof_unlocked(stream);
  return ql_input_console.eof;
}

LUA_API int ql_input_error(FILE* stream) {
  if (stream != stdin) return ferror(stream);
  StreamLock lock(stream);
  if (!console_check(stream)) return ferror_unlocked(stream);
  int e = ql_input_console.error;
  if (e != 0) errno = e;
  return e;
}

// Buffered bytes and a given-back byte survive: only the flags are cleared.
LUA_API void ql_input_clear(FILE* stream) {
  if (stream != stdin) {
    clearerr(stream);
    return;
  }
  StreamLock lock(stream);
  clearerr_unlocked(stream);
  if (!console_check(stream)) return;
  ql_input_console.eof = 0;
  ql_input_console.error = 0;
}

LUA_API int ql_input_is_console(FILE* stream) {
  if (stream != stdin) return 0;
  StreamLock lock(stream);
  return console_check(stream) ? 1 : 0;
}

// The cancel event is reset both when evaluation starts and when it ends, so
// an interrupt that arrives between evaluations never ends the next read.
LUA_API int ql_input_evaluation(int on) {
  if (on && ql_input_handle(stdin) >= 0 && ql_input_cancel_fd.load() < 0) {
    int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) return 0;
    int expected = -1;
    if (!ql_input_cancel_fd.compare_exchange_strong(expected, efd)) close(efd);
  }
  int efd = ql_input_cancel_fd.load();
  if (efd >= 0) {
    for (;;) {  // drain the counter until the descriptor says it is empty
      uint64_t v;
      ssize_t r = read(efd, &v, sizeof v);
      if (r == static_cast<ssize_t>(sizeof v) || (r < 0 && errno == EINTR)) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return 0;
    }
  }
  ql_input_active = on ? 1 : 0;
  return 1;
}

// Async-signal-safe: an atomic load and one write(2); errno is preserved.
LUA_API void ql_input_interrupt(void) {
  int saved = errno;
  int efd = ql_input_cancel_fd.load(std::memory_order_acquire);
  if (efd >= 0) {
    uint64_t one = 1;
    ssize_t w = write(efd, &one, sizeof one);
    (void)w;  // EAGAIN means already signalled often enough
  }
  errno = saved;
}

LUA_API void ql_input_shutdown(void) {
  int efd = ql_input_cancel_fd.exchange(-1);
  if (efd >= 0) close(efd);
  ql_input_active = 0;
}
