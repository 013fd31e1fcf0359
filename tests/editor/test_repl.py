#!/usr/bin/env python3
"""Tab completion and history of the interactive loop, through a pseudo-terminal.

QUELORA_BIN names the folder holding quelora.
"""
import os
import pty
import select
import shutil
import signal
import tempfile
import termios
import time
import unittest

BIN = os.environ.get("QUELORA_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "src"))
QUELORA = os.path.join(BIN, "quelora")


class Completion(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ql-repl-")
        self.spawn()

    def spawn(self):
        env = dict(os.environ, HOME=self.dir, TERM="dumb")
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(QUELORA, [QUELORA, "-i"], env)
        self.pid, self.fd, self.buffer = pid, fd, b""

    def end_session(self):
        self.type_line("\x04")
        for _ in range(200):
            pid, _ = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                break
            time.sleep(0.05)
        os.close(self.fd)

    def history(self):
        with open(os.path.join(self.dir, ".quelora_historico"), encoding="utf-8", errors="replace") as f:
            return [l.rstrip("\n") for l in f if l.startswith("mostre")]

    def tearDown(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except OSError:
            pass
        try:
            os.close(self.fd)
        except OSError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def expect(self, text, timeout=20):
        want = text.encode()
        deadline = time.time() + timeout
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

    def type_line(self, text):
        """Sends a line once the line editor reads the terminal raw (a Tab sent
        in cooked mode would be a plain character)."""
        deadline = time.time() + 10
        while time.time() < deadline and termios.tcgetattr(self.fd)[3] & termios.ICANON:
            time.sleep(0.02)
        os.write(self.fd, text.encode())

    def prompt(self):
        self.expect("QueLorá> ")

    def test_tab_completes_globals_members_and_methods(self):
        self.prompt()
        cases = [
            # (typed, printed): each typed line has a Tab where the rest of a
            # name must be filled in from the running state.
            ("mostr\t('ok')\n", "ok\r\n"),                              # base function
            ("variávelÚnicaDoTeste = 42\n", None),
            ("variávelÚn\t\n", "42\r\n"),                               # a new global
            ("colar.maiú\t('abc')\n", "ABC\r\n"),                       # library member
            ("tabela.temCh\t({a = 1}, 'a')\n", "verdadeiro\r\n"),
            ("s = 'xyz'\n", None),
            ("s:maiú\t()\n", "XYZ\r\n"),                                # string method
            ("t = definaMetatabela({}, {__índice = {herdadoDaBase = 7}})\n", None),
            ("t.herdado\t\n", "7\r\n"),                                 # through __índice
            ("retor\t 5\n", "5\r\n"),                                   # reserved word
            ("mat.arc\tSeno(0)\n", "0.0\r\n"),                         # common part of several
        ]
        for typed, printed in cases:
            with self.subTest(typed=typed):
                self.type_line(typed)
                if printed:
                    self.expect(printed)
                self.prompt()

    def test_repeated_lines_kept_once_in_history(self):
        self.prompt()
        for line in ["mostre(11)", "mostre(11)", "mostre(22)", "mostre(11)", "mostre(11)"]:
            self.type_line(line + "\n")
            self.prompt()
        self.end_session()
        self.assertEqual(self.history(), ["mostre(11)", "mostre(22)", "mostre(11)"])
        # The next session reads the file: repeating its last line adds nothing.
        self.spawn()
        self.prompt()
        self.type_line("mostre(11)\n")
        self.prompt()
        self.type_line("mostre(33)\n")
        self.prompt()
        self.end_session()
        self.assertEqual(self.history(), ["mostre(11)", "mostre(22)", "mostre(11)", "mostre(33)"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
