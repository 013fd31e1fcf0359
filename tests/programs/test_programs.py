"""Shell-level tests of the built programs: quelora and quelorac.

Run with the build's program folder as QUELORA_BIN (CTest sets it)."""
import errno
import os
import random
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pty_session import TerminalSession  # noqa: E402

BIN = os.environ.get("QUELORA_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "src"))
QUELORA = os.path.join(BIN, "quelora")
QUELORAC = os.path.join(BIN, "quelorac")


def run(args, stdin=b"", env=None, cwd=None, timeout=30):
    full_env = dict(os.environ)
    for k in ("LUA_INIT", "LUA_INIT_1_0", "LUA_PATH", "LUA_PATH_1_0", "LUA_CPATH", "LUA_CPATH_1_0"):
        full_env.pop(k, None)
    if env:
        full_env.update(env)
    p = subprocess.run(args, input=stdin, capture_output=True, env=full_env, cwd=cwd, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def run_to(args, stdout, stdin=None):
    """Runs a program with its standard output sent to `stdout`: a file name
    such as /dev/full, or None for a closed descriptor."""
    if stdout is None:
        args = ["sh", "-c", 'exec "$0" "$@" >&-'] + args
        target = subprocess.DEVNULL  # replaced by the shell's closing
    else:
        target = open(stdout, "wb")
    try:
        p = subprocess.run(args, stdout=target, stderr=subprocess.PIPE, stdin=stdin, timeout=30)
    finally:
        if stdout is not None:
            target.close()
    return p.returncode, p.stderr.decode("utf-8", "replace")


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quelora-test-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        mode = "wb" if isinstance(text, bytes) else "w"
        with open(path, mode) as f:
            f.write(text)
        return path


class InterpreterOptions(TempDirTest):
    def test_banner_comes_before_option_code(self):
        code, out, _ = run([QUELORA, "-e", "mostre(1)", "-v"])
        self.assertEqual(code, 0)
        self.assertIn("Baseado em Lua 5.3.6", out.splitlines()[0])
        self.assertIn("Bem vindo ao QueLorá!", out)
        self.assertTrue(out.endswith("\n1\n"))

    def test_option_errors(self):
        cases = [
            (["-x"], "opção desconhecida '-x'"),
            (["-e"], "'-e' precisa de argumento"),
            (["-l"], "'-l' precisa de argumento"),
            (["-vx"], "opção desconhecida '-vx'"),
            (["--x"], "opção desconhecida '--x'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, out, err = run([QUELORA] + args)
                self.assertEqual(code, 1)
                lines = err.splitlines()
                self.assertEqual(lines[0], f"{QUELORA}: {message}")
                self.assertEqual(lines[1], f"uso: {QUELORA} [opções] [roteiro [argumentos]]")
                self.assertEqual(lines[-1], "  -        parar de processar opções e executar a entrada padrão")

    def test_inline_option_argument(self):
        self.assertEqual(run([QUELORA, "-emostre(2)"])[1], "2\n")

    def test_stdin_script(self):
        code, out, err = run([QUELORA, "-"], stdin=b"mostre('de stdin') erro('ops')")
        self.assertEqual(code, 1)
        self.assertEqual(out, "de stdin\n")
        self.assertTrue(err.startswith(f"{QUELORA}: entrada padrão:1: ops"))

    def test_piped_stdin_without_options_runs_it(self):
        code, out, _ = run([QUELORA], stdin=b"mostre(40 + 2)")
        self.assertEqual((code, out), (0, "42\n"))

    def test_arg_table_and_results(self):
        script = self.write("args.ká", "mostre(arg[0], arg[1], arg[2], #arg, ...)\n")
        code, out, _ = run([QUELORA, script, "a", "b"])
        self.assertEqual(code, 0)
        self.assertEqual(out, f"{script}\ta\tb\t2\ta\tb\n")
        code, out, _ = run([QUELORA, "-e", "mostre(arg[-2], arg[-1], arg[0])", script])
        self.assertEqual(out.splitlines()[0], f"-e\tmostre(arg[-2], arg[-1], arg[0])\t{script}")

    def test_runtime_error_report(self):
        script = self.write("falha.ká", "local função f() erro('fundo') fim\nf()\n")
        code, out, err = run([QUELORA, script])
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith(f"{QUELORA}: {script}:1: fundo\nrastro de pilha:"))

    def test_error_object_without_text(self):
        code, _, err = run([QUELORA, "-e", "erro({})"])
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith(f"{QUELORA}: (o objeto de erro é um valor tabela)"))

    def test_init_variables_and_E(self):
        init = self.write("init.ká", "inicializado = 'sim'\n")
        env = {"LUA_INIT": "@" + init}
        self.assertEqual(run([QUELORA, "-e", "mostre(inicializado)"], env=env)[1], "sim\n")
        env = {"LUA_INIT_1_0": "inicializado = 'versão'", "LUA_INIT": "inicializado = 'plano'"}
        self.assertEqual(run([QUELORA, "-e", "mostre(inicializado)"], env=env)[1], "versão\n")
        code, out, _ = run([QUELORA, "-E", "-e", "mostre(inicializado)"], env={"LUA_INIT": "@" + init})
        self.assertEqual(out, "nulo\n")
        env = {"LUA_INIT": "erro('no início')"}
        code, out, err = run([QUELORA, "-e", "mostre(1)"], env=env)
        self.assertEqual((code, out), (1, ""))
        self.assertIn("LUA_INIT:1: no início", err)

    def test_library_option(self):
        self.write("minhabib.ká", "retorne {valor = 7}\n")
        code, out, _ = run([QUELORA, "-l", "minhabib", "-e", "mostre(minhabib.valor)"], cwd=self.dir)
        self.assertEqual((code, out), (0, "7\n"))


    def test_output_errors_are_reported(self):
        script = self.write("s.ká", "mostre('olá')\n")
        silent = self.write("q.ká", "local x = 1\n")
        targets = [None] + (["/dev/full"] if os.path.exists("/dev/full") else [])
        for target in targets:
            for args in ([QUELORA, script], [QUELORA, "-e", "mostre(1)"], [QUELORA, "-v"]):
                with self.subTest(target=target, args=args[1:]):
                    code, err = run_to(args, target)
                    self.assertEqual(code, 1)
                    self.assertIn(f"{QUELORA}: não foi possível escrever em stdout", err)
            with self.subTest(target=target, args="nothing written"):
                self.assertEqual(run_to([QUELORA, silent], target), (0, ""))

    def test_stdin_read_error_names_its_cause(self):
        # A directory as the standard input: the read fails with its own cause,
        # not with what the terminal check left in errno.
        fd = os.open(self.dir, os.O_RDONLY)
        try:
            p = subprocess.run([QUELORA, "-"], stdin=fd, capture_output=True, timeout=30)
        finally:
            os.close(fd)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr.decode(), f"{QUELORA}: impossível ler entrada padrão: {os.strerror(errno.EISDIR)}\n")


class ProjectDispatch(TempDirTest):
    def install_copy(self, layout):
        root = os.path.join(self.dir, "raiz")
        progdir = os.path.join(root, layout)
        os.makedirs(progdir)
        for name in ("quelora", "libquelora-3.so"):
            shutil.copy2(os.path.join(BIN, name), progdir)
        return root, os.path.join(progdir, "quelora")

    def test_missing_tools(self):
        _, prog = self.install_copy("src")
        code, _, err = run([prog, "instale", "x"])
        self.assertEqual(code, 1)
        self.assertIn("ferramentas de bibliotecas ausentes; instale a distribuicao completa ou use -P", err)

    def test_build_tree_and_installed_layouts(self):
        for layout, tools in (("src", "ferramentas/pacotes"), ("bin", "share/quelorá/3.0/ferramentas/pacotes")):
            with self.subTest(layout=layout):
                root, prog = self.install_copy(layout)
                os.makedirs(os.path.join(root, tools))
                with open(os.path.join(root, tools, "cli.ká"), "w") as f:
                    f.write("local pasta, raiz = ...\nmostre(arg[0], arg[1], pasta, raiz)\n")
                code, out, _ = run([prog, "empacote", "um"])
                self.assertEqual(code, 0)
                self.assertEqual(out, f"empacote\tum\t{os.path.join(root, tools)}\t{root}\n")
                shutil.rmtree(root)

    def test_project_environment_hook(self):
        root, prog = self.install_copy("src")
        tools = os.path.join(root, "ferramentas", "pacotes")
        os.makedirs(tools)
        with open(os.path.join(tools, "ambiente.ká"), "w") as f:
            f.write("ambientePronto = verdadeiro\n")
        project = os.path.join(self.dir, "projeto")
        os.makedirs(os.path.join(project, ".quelora"))
        open(os.path.join(project, ".quelora", "estado.json"), "w").close()
        self.assertEqual(run([prog, "-e", "mostre(ambientePronto)"], cwd=project)[1], "verdadeiro\n")
        self.assertEqual(run([prog, "-P", "-e", "mostre(ambientePronto)"], cwd=project)[1], "nulo\n")
        with open(os.path.join(tools, "ambiente.ká"), "w") as f:
            f.write("erro('ambiente quebrado')\n")
        code, out, err = run([prog, "-e", "mostre('não chega')"], cwd=project)
        self.assertEqual((code, out), (1, ""))
        self.assertIn("ambiente quebrado", err)

    def test_subcommand_only_as_first_argument(self):
        code, _, err = run([QUELORA, "-E", "instale"])
        self.assertEqual(code, 1)
        self.assertIn("instale", err)  # taken as a script name that cannot be opened


class Compiler(TempDirTest):
    def test_output_errors_are_reported(self):
        src = self.write("p.ká", "mostre('olá')\n")
        targets = [None] + (["/dev/full"] if os.path.exists("/dev/full") else [])
        for target in targets:
            for args in (["-l", "-p", src], ["-l", "-l", "-p", src], ["-v"], ["-v", "-p", src]):
                with self.subTest(target=target, args=args):
                    code, err = run_to([QUELORAC] + args, target)
                    self.assertEqual(code, 1)
                    self.assertIn(f"{QUELORAC}: não foi possível escrever em stdout", err)
            with self.subTest(target=target, args="chunk to the standard output"):
                code, err = run_to([QUELORAC, "-o", "-", src], target)
                self.assertEqual(code, 1)
                self.assertRegex(err, f"^{QUELORAC}: não foi possível (escrever em|fechar) stdout: ")
            with self.subTest(target=target, args="nothing written"):
                self.assertEqual(run_to([QUELORAC, "-p", src], target), (0, ""))

    def test_compile_list_and_run(self):
        src = self.write("prog.ka", "local x = 3.0\nmostre(x, 1e100, 'ç')\n")
        code, _, _ = run([QUELORAC, src], cwd=self.dir)
        self.assertEqual(code, 0)
        chunk = os.path.join(self.dir, "quelorac.out")
        with open(chunk, "rb") as f:
            head = f.read(17)
        self.assertEqual(head, bytes.fromhex("1B514C33300019930D0A1A0A0408040808"))
        self.assertEqual(run([QUELORA, chunk])[1], "3.0\t1e+100\tç\n")
        code, out, _ = run([QUELORAC, "-l"], cwd=self.dir)  # lists quelorac.out without rewriting it
        self.assertEqual(code, 0)
        self.assertIn("principal <", out)
        self.assertIn('"\\195\\167"', out)
        self.assertIn("\t; 3.0", out)
        self.assertIn("1e+100", out)

    def test_stdout_parse_only_and_version(self):
        src = self.write("p.ká", "mostre('olá')\n")
        p = subprocess.run([QUELORAC, "-o", "-", src], capture_output=True)
        self.assertEqual(p.returncode, 0)
        self.assertTrue(p.stdout.startswith(b"\x1bQL3"))
        self.assertEqual(run([QUELORAC, "-p", src], cwd=self.dir)[0], 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "quelorac.out")))
        code, out, _ = run([QUELORAC, "-v"])
        self.assertEqual(code, 0)
        self.assertIn("Baseado em Lua 5.3.6", out)

    def test_usage_errors(self):
        cases = [(["-o"], "'-o' precisa de um argumento"), (["-o", "-x"], "'-o' precisa de um argumento"),
                 (["-x"], "opção desconhecida '-x'"), ([], "nenhum arquivo de entrada fornecido")]
        for args, message in cases:
            with self.subTest(args=args):
                code, _, err = run([QUELORAC] + args)
                self.assertEqual(code, 1)
                self.assertEqual(err.splitlines()[0], f"{QUELORAC}: {message}")
                self.assertEqual(err.splitlines()[1], f"uso: {QUELORAC} [opções] [arquivos]")

    def test_syntax_error_and_unwritable_output(self):
        bad = self.write("ruim.ká", "x = = 1\n")
        code, _, err = run([QUELORAC, bad])
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith(f"{QUELORAC}: {bad}:1:"))
        good = self.write("bom.ká", "x = 1\n")
        code, _, err = run([QUELORAC, "-o", os.path.join(self.dir, "nao", "existe"), good])
        self.assertEqual(code, 1)
        self.assertIn("não foi possível abrir", err)

    def test_two_inputs_make_a_wrapper(self):
        a = self.write("a.ká", "mostre('a')\n")
        b = self.write("b.ká", "mostre('b')\n")
        code, out, _ = run([QUELORAC, "-l", "-o", os.path.join(self.dir, "ab.out"), a, b])
        self.assertEqual(code, 0)
        first = out.split("\nfunção")[0] if "\nfunção" in out else out
        ops = [line.split("\t")[3].strip() for line in out.split("principal <")[1].splitlines()[2:]
               if line.startswith("\t")]
        ops = ops[:ops.index("RETURN") + 1]
        self.assertEqual(ops, ["CLOSURE", "CALL", "CLOSURE", "CALL", "RETURN"])
        self.assertIn("(quelorac)", first)
        self.assertEqual(run([QUELORA, os.path.join(self.dir, "ab.out")])[1], "a\nb\n")


class Chunks(TempDirTest):
    SOURCE = """
local t = {1, 2.5, "três", [10] = verdadeiro}
local l = [1, 2, 3]
local função f(a, ...) retorne a + selecione("#", ...) fim
para i = 1, 3 início t[i] = f(i, i, i) fim
mostre(t[1], t[2], t[3], #l, t[10])
"""

    def compile(self, strip=False):
        src = self.write("c.ká", self.SOURCE)
        out = os.path.join(self.dir, "c.out")
        args = [QUELORAC, "-o", out] + (["-s"] if strip else []) + [src]
        self.assertEqual(run(args)[0], 0)
        with open(out, "rb") as f:
            return f.read()

    def run_chunk(self, data):
        path = self.write("x.out", data)
        return run([QUELORA, path])

    def test_round_trip(self):
        for strip in (False, True):
            with self.subTest(strip=strip):
                self.assertEqual(self.run_chunk(self.compile(strip))[1], "3\t4\t5\t3\tverdadeiro\n")

    def test_dumped_functions_list_and_run(self):
        # colar.binário writes the compiler's format: the lister reads it and
        # the loader runs it, with and without debug information.
        for strip in ("falso", "verdadeiro"):
            with self.subTest(strip=strip):
                code = ("local função soma(a, b) local t = [a, b] retorne t[1] + t[2] fim "
                        f"es.escreva(colar.binário(soma, {strip}))")
                p = subprocess.run([QUELORA, "-e", code], capture_output=True, timeout=30)
                self.assertEqual(p.returncode, 0, p.stderr)
                path = self.write("soma.out", p.stdout)
                status, listing, _ = run([QUELORAC, "-l", "-p", path])
                self.assertEqual(status, 0)
                self.assertIn("NEWTABLE", listing)
                status, out, err = run([QUELORA, "-e", f'mostre(carregueArquivo("{path}")(2, 3))'])
                self.assertEqual((status, out), (0, "5\n"), err)

    def test_header_defects(self):
        data = self.compile()
        cases = [
            (b"\x1bLua\x53" + data[5:], "não é um trecho pré-compilado"),
            (data[:4] + b"\x31" + data[5:], "versão incompatível no trecho pré-compilado"),
            (data[:5] + b"\x01" + data[6:], "formato incompatível no trecho pré-compilado"),
            (data[:6] + b"\x00" + data[7:], "trecho pré-compilado corrompido"),
            (data[:12] + b"\x08" + data[13:], "trecho pré-compilado com tamanho de int incompatível"),
            (data[:17] + b"\x79" + data[18:], "ordem dos bytes incompatível no trecho pré-compilado"),
            (data[:25] + b"\x01" + data[26:], "formato flutuante incompatível no trecho pré-compilado"),
        ]
        for chunk, message in cases:
            with self.subTest(message=message):
                code, _, err = self.run_chunk(chunk)
                self.assertEqual(code, 1)
                self.assertIn(f"x.out: {message}", err)

    def test_hostile_code_is_refused(self):
        # Compiled loops, then the same chunk with the loop preparation turned
        # into a plain jump (the FORLOOP would run on whatever the registers
        # hold): refused before anything runs.
        src = self.write("l.ká", "local t = {}\npara i = 1, 2 início t[i] = {} fim\nmostre(#t)\n")
        out = os.path.join(self.dir, "l.out")
        self.assertEqual(run([QUELORAC, "-s", "-o", out, src])[0], 0)
        with open(out, "rb") as f:
            data = bytearray(f.read())
        self.assertEqual(self.run_chunk(bytes(data))[1], "2\n")
        pos = 34 + 1 + 4 + 4 + 3  # stripped: no source; lines; parameters, vararg, registers
        count = int.from_bytes(data[pos:pos + 4], "little")
        code = [pos + 4 + 4 * i for i in range(count)]
        preps = [at for at in code if data[at] & 0x3F == 40]  # FORPREP
        self.assertEqual(len(preps), 1)
        data[preps[0]] = (data[preps[0]] & 0xC0) | 30  # JMP
        code, out_text, err = self.run_chunk(bytes(data))
        self.assertEqual((code, out_text), (1, ""))
        self.assertIn("x.out: trecho pré-compilado corrompido", err)

    def test_truncated_everywhere(self):
        data = self.compile()
        for cut in range(5, len(data), max(1, len(data) // 40)):
            with self.subTest(cut=cut):
                code, _, err = self.run_chunk(data[:cut])
                self.assertEqual(code, 1)
                self.assertIn("trecho pré-compilado truncado", err)

    def test_mutations_never_crash(self):
        data = self.compile()
        rng = random.Random(1234)
        iterations = int(os.environ.get("QUELORA_MUTATIONS", "200"))
        for n in range(iterations):
            mutated = bytearray(data)
            for _ in range(rng.randint(1, 4)):
                pos = rng.randrange(34, len(mutated))
                mutated[pos] = rng.randrange(256)
            path = self.write("m.out", bytes(mutated))
            try:
                code, _, err = run([QUELORA, path], timeout=5)
            except subprocess.TimeoutExpired:
                continue  # a mutated jump may well loop forever; that is not a crash
            # any outcome is fine but a crash: a signal gives a negative code
            self.assertGreaterEqual(code, 0, f"mutation {n} crashed: {err[-300:]}")


class InteractiveLoop(TerminalSession, TempDirTest):
    """Drives the interactive loop through a pseudo-terminal."""

    def spawn(self, env_extra=None):
        env = dict(os.environ)
        env["HOME"] = self.dir
        env["TERM"] = "dumb"
        if env_extra:
            env.update(env_extra)
        self.spawn_terminal([QUELORA, "-i"], env)

    def tearDown(self):
        self.end_terminal()
        super().tearDown()

    def send(self, text):
        os.write(self.fd, text.encode())

    def test_session(self):
        self.spawn()
        self.expect("QueLorá> ")
        self.send("1 + 1\n")
        self.expect("2\r\n")
        self.send("=10\n")
        self.expect("10\r\n")
        self.send("se verdadeiro então\n")
        self.expect("  >> ")
        self.send("mostre('dentro') fim\n")
        self.expect("dentro\r\n")
        self.send("erro('ai')\n")
        self.expect("ai")
        self.send("_PROMPT = 5\n")
        self.expect("5")
        self.send("_PROMPT = nulo\n")
        self.expect("QueLorá> ")
        # history: the up arrow recalls the previous line
        self.send("mostre('lembrado')\n")
        self.expect("lembrado\r\n")
        self.expect("QueLorá> ")
        self.wait_for_line_editor()
        self.send("\x1b[A\n")
        self.expect("lembrado\r\n")
        self.expect("QueLorá> ")
        self.send("enquanto verdadeiro início fim\n")
        time.sleep(0.5)
        os.kill(self.pid, signal.SIGINT)
        self.expect("interrompido!")
        self.expect("QueLorá> ")
        self.send("mostre('de volta')\n")
        self.expect("de volta\r\n")
        # Ctrl-D must reach the line editor, not the terminal's cooked mode
        # between two lines (where it would be taken as an empty read and lost).
        self.expect("QueLorá> ")
        # End of input ends the loop with status 0. Ctrl-D is sent once the line
        # editor reads the terminal raw; it is sent again (a few times at most)
        # rather than waited on forever.
        status = None
        for _ in range(5):
            self.wait_for_line_editor()
            self.send("\x04")
            deadline = time.time() + 3
            while time.time() < deadline:
                pid, st = os.waitpid(self.pid, os.WNOHANG)
                if pid != 0:
                    status = st
                    break
                time.sleep(0.05)
            if status is not None:
                break
        self.assertIsNotNone(status, "the loop did not end at end of input")
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)

LIBRARY_SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "biblioteca")


def library_env(**extra):
    """An environment that owes nothing to the machine: C locale, a fixed
    zone unless the test gives one."""
    env = {"LC_ALL": "C", "LANG": "C", "TZ": "UTC0"}
    env.update(extra)
    return env


class IoLibrary(TerminalSession, TempDirTest):
    """The es library: scripts run in a fresh temporary folder."""

    def run_code(self, code, **kw):
        path = self.write("roteiro.ká", code)
        return run([QUELORA, path], cwd=self.dir, env=library_env(), **kw)

    def test_script(self):
        code, out, err = run([QUELORA, os.path.join(LIBRARY_SCRIPTS, "es.ká")], cwd=self.dir,
                             env=library_env())
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, "ok\n")

    def test_handle_text_shows_the_stream_address(self):
        code, out, _ = self.run_code("mostre(paraColar(es.saídaPadrão), paraColar(es.arquivoTemp()))")
        self.assertEqual(code, 0)
        for part in out.rstrip("\n").split("\t"):
            self.assertRegex(part, r"^arquivo \(0x[0-9a-f]+\)$")

    def test_redirected_standard_input(self):
        script = ("local a, b, c = es.leia('n', 'l', 'L') "
                  "es.escreva(a, '|', b, '|', c) "
                  "para l em es.linhas() início es.escreva('[', l, ']') fim "
                  "es.escreva(paraColar(es.leia()), paraColar(es.leia('t')), '|', paraColar(es.leia(0)))")
        expected = "12| abc|\x00dois\n[três][sem fim]nulo|nulo"
        data = b"12 abc\n\x00dois\ntr\xc3\xaas\nsem fim"
        code, out, err = self.run_code(script, stdin=data)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, expected)
        # the same from a file, not a pipe
        path = self.write("entrada.txt", data)
        with open(path, "rb") as f:
            p = subprocess.run([QUELORA, self.write("r.ká", script)], stdin=f, capture_output=True,
                               env=library_env(), cwd=self.dir, timeout=30)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout.decode(), expected)

    def failed_flush_report(self):
        return ("es.escreva('perdido?') "
                "local a, b, c = es.esvazie() "
                "es.saídaDeErroPadrão:escreva(paraColar(a), '|', b, '|', c)")

    def assert_reported_then_lost(self, p, triple):
        # The script sees the failure as a triple; the interpreter, finding
        # standard output in error when it exits, still reports the lost
        # output and exits with 1.
        err = p.stderr.decode()
        self.assertTrue(err.startswith(triple), err)
        self.assertIn("não foi possível escrever em stdout", err[len(triple):])
        self.assertEqual(p.returncode, 1)

    def test_write_to_a_full_device_is_reported(self):
        path = self.write("r.ká", self.failed_flush_report())
        with open("/dev/full", "wb") as full:
            p = subprocess.run([QUELORA, path], stdout=full, stderr=subprocess.PIPE, env=library_env(),
                               cwd=self.dir, timeout=30)
        self.assert_reported_then_lost(p, "nulo|No space left on device|28")

    def test_write_to_a_closed_standard_output_is_reported(self):
        path = self.write("r.ká", self.failed_flush_report())
        p = subprocess.run(["/bin/sh", "-c", f'exec "{QUELORA}" "{path}" >&-'], stderr=subprocess.PIPE,
                           env=dict(os.environ, **library_env()), cwd=self.dir, timeout=30)
        self.assert_reported_then_lost(p, "nulo|Bad file descriptor|9")

    def test_write_to_a_closed_pipe(self):
        path = self.write("r.ká", "local t = 'x' para i = 1, 17 início t = t .. t fim "
                                  "local a, b, c = es.escreva(t) "
                                  "es.saídaDeErroPadrão:escreva(paraColar(a), '|', b, '|', c)")
        for ignored in (True, False):
            with self.subTest(sigpipe_ignored=ignored):
                r, w = os.pipe()
                os.close(r)

                def prepare():
                    signal.signal(signal.SIGPIPE, signal.SIG_IGN if ignored else signal.SIG_DFL)

                p = subprocess.run([QUELORA, path], stdout=w, stderr=subprocess.PIPE, env=library_env(),
                                   cwd=self.dir, timeout=30, preexec_fn=prepare, restore_signals=False)
                os.close(w)
                if ignored:
                    # the failure comes back as the triple
                    self.assert_reported_then_lost(p, "nulo|Broken pipe|32")
                else:
                    # the default disposition ends the program, as with other tools
                    self.assertEqual(p.returncode, -signal.SIGPIPE)

    def spawn_on_terminal(self, code):
        path = self.write("terminal.ká", code)
        self.spawn_terminal([QUELORA, path], dict(os.environ, **library_env()), echo=False)

    def wait_exit(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            # keep draining the terminal so the program never blocks on output
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if r:
                try:
                    self.buffer += os.read(self.fd, 4096)
                except OSError:
                    pass
            pid, st = os.waitpid(self.pid, os.WNOHANG)
            if pid != 0:
                self.pid = None
                return os.waitstatus_to_exitcode(st)
        self.fail(f"program did not end; got {self.buffer[-500:]!r}")

    def tearDown(self):
        self.end_terminal()
        super().tearDown()

    def test_ctrl_c_interrupts_a_read_blocked_at_the_terminal(self):
        self.spawn_on_terminal("mostre('esperando') local l = es.leia() mostre('lido', l)")
        self.expect("esperando")
        time.sleep(0.3)
        os.write(self.fd, b"\x03")  # the terminal sends SIGINT to the program
        self.expect("interrompido!")
        self.assertEqual(self.wait_exit(), 1)
        self.assertNotIn(b"lido", self.buffer)

    def test_interrupted_read_returns_the_error_triple(self):
        # The interrupt stays signalled for the rest of the evaluation: a read
        # made after catching it fails at once with the same triple.
        code = ("mostre('pronto') "
                "local ok, msg = proteja(es.leia) "
                "mostre('primeira', ok, msg) "
                "mostre('segunda', es.leia())")
        self.spawn_on_terminal(code)
        self.expect("pronto")
        time.sleep(0.3)
        os.kill(self.pid, signal.SIGINT)
        seen = self.expect("segunda\tnulo\tInterrupted system call\t4\r\n")
        self.assertIn("primeira\tfalso", seen)
        self.assertIn("interrompido!", seen)
        self.assertEqual(self.wait_exit(), 0)

    def test_terminal_reads_formats_and_end_of_input(self):
        code = ("mostre('pronto') "
                "mostre('primeira', es.leia('n', 'l')) "
                "mostre('fim', es.leia()) "
                "mostre('segunda', es.leia('L', 3, 'l'))")
        self.spawn_on_terminal(code)
        self.expect("pronto")
        os.write(self.fd, "42 ação\n".encode())
        self.expect("primeira\t42\t ação\r\n")
        os.write(self.fd, b"\x04")  # Ctrl-D at the start of a line: end of input
        self.expect("fim\tnulo\r\n")
        os.write(self.fd, b"depois\nabcdef\n")  # the next read goes on
        self.expect("segunda\tdepois\r\n\tabc\tdef\r\n")  # the terminal shows LF as CR LF
        self.assertEqual(self.wait_exit(), 0)


class OsLibrary(TempDirTest):
    """The so library: fixed zones set here, never the machine's."""

    def run_code(self, code, env=None, **kw):
        path = self.write("roteiro.ká", code)
        return run([QUELORA, path], cwd=self.dir, env=env or library_env(), **kw)

    def test_script_in_a_fixed_zone(self):
        code, out, err = run([QUELORA, os.path.join(LIBRARY_SCRIPTS, "so.ká")], cwd=self.dir,
                             env=library_env(TZ="<-03>3", QL_TESTE_VAR="valor com ção"))
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, "ok\n")

    def test_daylight_saving_zone(self):
        # New York's rules written out, so no zone database is needed.
        env = library_env(TZ="EST5EDT,M3.2.0,M11.1.0")
        code = ("local inverno = so.tempo({year = 2021, month = 1, day = 15}) "
                "local verão = {year = 2021, month = 7, day = 15} "
                "local t = so.tempo(verão) "
                "mostre(inverno, t, verão.isdst, so.data('*t', t).isdst, so.data('*t', inverno).isdst) "
                "mostre(so.data('%H %Z', t), so.data('%H %Z', inverno), so.data('!%H', t)) "
                "local forçado = so.tempo({year = 2021, month = 7, day = 15, isdst = falso}) "
                "mostre(forçado - t)")
        status, out, err = self.run_code(code, env=env)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "1610730000\t1626364800\tverdadeiro\tverdadeiro\tfalso\n"
                              "12 EDT\t12 EST\t16\n3600\n")

    def test_exit_statuses(self):
        cases = [("so.saia()", 0), ("so.saia(verdadeiro)", 0), ("so.saia(falso)", 1), ("so.saia(3)", 3),
                 ("so.saia(256)", 0), ("so.saia(-1)", 255), ("so.saia(nulo, verdadeiro)", 0),
                 ("so.saia(falso, verdadeiro)", 1), ("so.saia(42, verdadeiro)", 42)]
        for code, status in cases:
            with self.subTest(code=code):
                self.assertEqual(self.run_code(code + " mostre('depois')"), (status, "", ""))

    def test_exit_closing_runs_finalisers_and_keeps_output(self):
        prelude = ("guarda = definaMetatabela({}, {__finalize = função() es.escreva('finalizado') fim}) "
                   "local f = es.abra('dados.txt', 'escrita') f:escreva('no buffer') "
                   "es.escreva('sem quebra de linha ') ")
        for close, expected in (("verdadeiro", "sem quebra de linha finalizado"), ("falso", "sem quebra de linha ")):
            with self.subTest(close=close):
                status, out, err = self.run_code(prelude + f"so.saia(5, {close})")
                self.assertEqual((status, out, err), (5, expected, ""))
                with open(os.path.join(self.dir, "dados.txt")) as f:
                    self.assertEqual(f.read(), "no buffer")

    def test_exit_from_a_finaliser_while_the_state_closes(self):
        code = ("guarda = definaMetatabela({}, {__finalize = função() es.escreva('no fim') so.saia(7, verdadeiro) fim})")
        self.assertEqual(self.run_code(code), (7, "no fim", ""))

    def test_exit_with_lost_output_is_not_a_success(self):
        path = self.write("r.ká", "es.escreva('perdido') so.saia(0)")
        with open("/dev/full", "wb") as full:
            p = subprocess.run([QUELORA, path], stdout=full, stderr=subprocess.PIPE, env=library_env(),
                               cwd=self.dir, timeout=30)
        self.assertEqual(p.returncode, 1)

    def test_temporary_names_never_collide(self):
        """Several processes draw names at once: every name is new, and each
        file already exists, empty and private, when its name is returned."""
        code = "para i = 1, 300 início es.escreva(so.nomeTemp(), '\\n') fim"
        path = self.write("nomes.ká", code)
        procs = [subprocess.Popen([QUELORA, path], stdout=subprocess.PIPE, env=library_env(), cwd=self.dir)
                 for _ in range(4)]
        names = []
        for p in procs:
            out, _ = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0)
            names += out.decode().split()
        try:
            self.assertEqual(len(names), 1200)
            self.assertEqual(len(set(names)), 1200)
            for n in names:
                self.assertTrue(n.startswith("/tmp/quelora_"), n)
                st = os.lstat(n)
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
                self.assertEqual(st.st_size, 0)
        finally:
            for n in names:
                try:
                    os.remove(n)
                except OSError:
                    pass


if __name__ == "__main__":
    unittest.main(verbosity=2)
