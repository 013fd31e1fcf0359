// Console input layer: plain streams behave as the C library; the standard
// input on a terminal (a pseudo-terminal here) follows the console rules and
// a blocked read in evaluation mode is ended by ql_input_interrupt.
//
// Terminal cases run in a child process whose standard input is the pty's
// slave side; the child reports a failed step through its exit status.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "api/qlinput.h"

namespace {

TEST(ConsoleInput, OtherStreamsBehaveAsTheCLibrary) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("ab\r\ncd", f);
  std::rewind(f);
  EXPECT_EQ(ql_input_is_console(f), 0);
  EXPECT_EQ(ql_input_getc(f), 'a');
  EXPECT_EQ(ql_input_ungetc('z', f), 'z');
  EXPECT_EQ(ql_input_getc(f), 'z');
  char buf[16] = {};
  EXPECT_EQ(ql_input_read(buf, sizeof buf, f), 5u);
  EXPECT_STREQ(buf, "b\r\ncd");  // no text-mode translation on this platform
  EXPECT_NE(ql_input_eof(f), 0);
  EXPECT_EQ(ql_input_error(f), 0);
  EXPECT_EQ(ql_input_getc(f), EOF);
  ql_input_clear(f);
  EXPECT_EQ(ql_input_eof(f), 0);
  EXPECT_EQ(ql_input_ungetc(EOF, f), EOF);
  std::fclose(f);
  EXPECT_EQ(ql_input_is_console(nullptr), 0);
}

// ---- child-process harness ----------------------------------------------------------

int readyPipe[2] = {-1, -1};  // child -> parent: "waiting for input"

void tellParent() {
  char r = 'R';
  ssize_t w = write(readyPipe[1], &r, 1);
  (void)w;
}

// Runs body in a child whose stdin is `in`; `feed` runs in the parent while the
// child runs. Returns the child's exit status, or -1 on a timeout.
int runChild(int in, int (*body)(), void (*feed)(int ready)) {
  if (pipe(readyPipe) != 0) return -2;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(readyPipe[0]);
    dup2(in, 0);
    _exit(body());
  }
  close(readyPipe[1]);
  if (feed) feed(readyPipe[0]);
  int status = 0;
  for (int waited = 0; waited < 10000; waited += 10) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      close(readyPipe[0]);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  close(readyPipe[0]);
  return -1;
}

bool waitReady(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 5000) <= 0) return false;
  char c;
  return read(fd, &c, 1) == 1;
}

struct Pty {
  int master = -1;
  int slave = -1;
  // Canonical mode without echo; `crnl` keeps the terminal's CR-to-LF mapping.
  bool open(bool crnl) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    struct termios t;
    tcgetattr(slave, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    t.c_lflag |= ICANON;
    if (!crnl) t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    tcsetattr(slave, TCSANOW, &t);
    return true;
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
};

int ptyMaster = -1;

void send(const char* s) {
  ssize_t w = write(ptyMaster, s, std::strlen(s));
  (void)w;
}

// Expects exactly the bytes of s from successive ql_input_getc calls.
bool expectBytes(const char* s) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++)
    if (ql_input_getc(stdin) != *p) return false;
  return true;
}

// ---- terminal cases -----------------------------------------------------------------

int interruptBody() {
  if (ql_input_is_console(stdin) != 1) return 10;
  if (ql_input_evaluation(1) != 1) return 11;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = [](int) { ql_input_interrupt(); };  // what the interpreter's handler does
  sa.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &sa, nullptr);
  struct itimerval it = {{0, 0}, {0, 150000}};
  setitimer(ITIMER_REAL, &it, nullptr);
  errno = 0;
  if (ql_input_getc(stdin) != -1) return 12;  // blocked, then interrupted
  if (errno != EINTR) return 13;
  if (ql_input_error(stdin) != EINTR) return 14;
  if (ql_input_eof(stdin) != 0) return 15;
  if (ql_input_getc(stdin) != -1) return 16;  // the error is sticky
  ql_input_clear(stdin);
  if (ql_input_error(stdin) != 0) return 17;
  // The next evaluation starts with the cancel event reset.
  if (ql_input_evaluation(0) != 1 || ql_input_evaluation(1) != 1) return 18;
  tellParent();
  if (!expectBytes("ol\xC3\xA1\n")) return 19;  // typed after the interrupt, still delivered
  ql_input_shutdown();
  return 0;
}

TEST(ConsoleInput, InterruptEndsABlockedTerminalReadInEvaluationMode) {
  Pty pty;
  ASSERT_TRUE(pty.open(true));
  ptyMaster = pty.master;
  int status = runChild(pty.slave, interruptBody, [](int ready) {
    if (waitReady(ready)) send("ol\xC3\xA1\n");
  });
  EXPECT_EQ(status, 0);
}

int endOfInputBody() {
  if (!expectBytes("a")) return 10;
  if (ql_input_ungetc('x', stdin) != 'x') return 11;
  if (ql_input_ungetc('y', stdin) != -1) return 12;  // only one byte can be given back
  if (!expectBytes("xb\n")) return 13;
  // Ctrl-D at the start of a line
  if (ql_input_getc(stdin) != -1) return 14;
  if (ql_input_eof(stdin) != 1 || ql_input_error(stdin) != 0) return 15;
  if (ql_input_getc(stdin) != -1) return 16;  // end of input stays
  ql_input_clear(stdin);
  if (ql_input_eof(stdin) != 0) return 17;
  char buf[8] = {};
  if (ql_input_read(buf, 4, stdin) != 4 || std::strcmp(buf, "cdef") != 0) return 18;
  if (!expectBytes("\n")) return 19;
  // A given-back byte clears the end-of-file flag and comes first.
  if (ql_input_getc(stdin) != -1 || ql_input_eof(stdin) != 1) return 20;
  if (ql_input_ungetc('z', stdin) != 'z' || ql_input_eof(stdin) != 0) return 21;
  if (ql_input_read(buf, 1, stdin) != 1 || buf[0] != 'z') return 22;
  return 0;
}

TEST(ConsoleInput, EndOfInputGiveBackAndBlockReads) {
  Pty pty;
  ASSERT_TRUE(pty.open(true));
  ptyMaster = pty.master;
  // Each canonical line (and the lone Ctrl-D) arrives as one read.
  send("ab\n\x04" "cdef\n\x04");
  EXPECT_EQ(runChild(pty.slave, endOfInputBody, nullptr), 0);
}

int carriageReturnBody() {
  if (ql_input_is_console(stdin) != 1) return 10;
  // "a\r\n" "b\rc\n": CR LF and a lone CR each give one line feed
  if (!expectBytes("a\nb\nc\n")) return 11;
  return 0;
}

TEST(ConsoleInput, CarriageReturnsBecomeOneLineFeed) {
  Pty pty;
  ASSERT_TRUE(pty.open(false));
  ptyMaster = pty.master;
  send("a\r\n");
  send("b\rc\n");
  EXPECT_EQ(runChild(pty.slave, carriageReturnBody, nullptr), 0);
}

int redirectedBody() {
  if (ql_input_is_console(stdin) != 0) return 10;
  if (ql_input_evaluation(1) != 1) return 11;  // no terminal: nothing to prepare
  ql_input_interrupt();                        // harmless without a cancel event
  if (!expectBytes("x\r\n")) return 12;        // bytes as the C library gives them
  if (ql_input_getc(stdin) != -1 || !ql_input_eof(stdin)) return 13;
  ql_input_shutdown();
  return 0;
}

TEST(ConsoleInput, RedirectedStandardInputIsTheCLibrarys) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "x\r\n", 3), 3);
  close(p[1]);
  EXPECT_EQ(runChild(p[0], redirectedBody, nullptr), 0);
  close(p[0]);
}

}  // namespace
