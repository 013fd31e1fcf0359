"""A program on a pseudo-terminal, shared by the tests that type into the
interactive loop or read the terminal: start it, wait for its text, wait for
the line editor's raw mode, and end it whatever state the test left it in."""
import os
import pty
import select
import signal
import termios
import time


class TerminalSession:
    """Mixin for a unittest.TestCase: the program's pid, the terminal's fd and
    what was read from it and not yet matched (self.buffer)."""
    pid = None
    fd = None
    expect_timeout = 10

    def spawn_terminal(self, argv, env, echo=True):
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)  # never run the rest of the test in the child
        self.pid, self.fd, self.buffer = pid, fd, b""
        if not echo:
            attrs = termios.tcgetattr(fd)
            attrs[3] &= ~termios.ECHO
            termios.tcsetattr(fd, termios.TCSANOW, attrs)

    def expect(self, text, timeout=None):
        """Reads until text appears; returns everything up to and including it."""
        want = text.encode()
        deadline = time.time() + (timeout if timeout is not None else self.expect_timeout)
        while want not in self.buffer:
            left = deadline - time.time()
            if left <= 0:
                self.fail(f"timed out waiting for {text!r}; got {self.buffer[-500:]!r}")
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    self.fail(f"terminal closed waiting for {text!r}; got {self.buffer[-500:]!r}")
                self.buffer += chunk
        idx = self.buffer.index(want) + len(want)
        seen, self.buffer = self.buffer[:idx], self.buffer[idx:]
        return seen.decode("utf-8", "replace")

    def wait_for_line_editor(self, timeout=5):
        """Waits until the line editor has the terminal in its raw mode: a
        control byte or a Tab sent while the terminal is still in cooked mode is
        taken by the terminal's own line discipline instead."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if not termios.tcgetattr(self.fd)[3] & termios.ICANON:
                return
            time.sleep(0.02)

    def close_terminal(self):
        """Closes the terminal (the program sees its end)."""
        if self.fd is not None:
            try:
                os.close(self.fd)
            except OSError:
                pass
            self.fd = None

    def end_terminal(self):
        """Kills the program if it still runs, and closes the terminal."""
        if self.pid:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except OSError:
                pass
            self.pid = None
        self.close_terminal()
