#!/usr/bin/env python3
"""Tab completion and history of the interactive loop, through a pseudo-terminal.

QUELORA_BIN names the folder holding quelora.
"""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pty_session import TerminalSession  # noqa: E402

BIN = os.environ.get("QUELORA_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "src"))
QUELORA = os.path.join(BIN, "quelora")


class Completion(TerminalSession, unittest.TestCase):
    expect_timeout = 20

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ql-repl-")
        self.spawn()

    def spawn(self):
        self.spawn_terminal([QUELORA, "-i"], dict(os.environ, HOME=self.dir, TERM="dumb"))

    def end_session(self):
        self.type_line("\x04")
        for _ in range(200):
            pid, _ = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                break
            time.sleep(0.05)
        self.close_terminal()

    def history(self):
        with open(os.path.join(self.dir, ".quelora_historico"), encoding="utf-8", errors="replace") as f:
            return [l.rstrip("\n") for l in f if l.startswith("mostre")]

    def tearDown(self):
        self.end_terminal()
        shutil.rmtree(self.dir, ignore_errors=True)

    def type_line(self, text):
        """Sends a line once the line editor reads the terminal raw (a Tab sent
        in cooked mode would be a plain character)."""
        self.wait_for_line_editor(10)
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
