"""Tests of the native module pacotes.nativo driven from outside: the script
tests (each in a fresh temporary directory), tool discovery under different
environments, the lock across processes, mount points, and races that swap
links and directories while operations run.

Run with the build's program folder as QUELORA_BIN (CTest sets it); the
module is found beside the interpreter as bibc/pacotes/nativo.so."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("QUELORA_BIN", os.path.join(HERE, "..", "..", "build", "src"))
QUELORA = os.path.join(BIN, "quelora")
SECRET = "segredo de fora\n"


def run(args, env=None, cwd=None, timeout=600):
    full_env = {k: v for k, v in os.environ.items()
                if not k.startswith(("LUA_", "QUELORA_CC"))}
    if env:
        full_env.update(env)
    p = subprocess.run(args, capture_output=True, env=full_env, cwd=cwd, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def leftovers(root):
    """Temporaries and markers the module must never leave behind."""
    found = []
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            if name.startswith((".escrita-", ".processo-")):
                found.append(os.path.join(folder, name))
    return found


class Workspace(unittest.TestCase):
    """A fresh temporary directory holding the workspace "w" and, beside it,
    an "outside" folder with a secret file that nothing may reach."""

    extra_env = {}

    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="quelora-nativo-"))
        self.ws = os.path.join(self.root, "w")
        self.outside = os.path.join(self.root, "fora")
        os.mkdir(self.ws)
        os.mkdir(self.outside)
        self.secret = os.path.join(self.outside, "f")
        with open(self.secret, "w") as f:
            f.write(SECRET)

    def tearDown(self):
        self.assertEqual(leftovers(self.root), [])
        shutil.rmtree(self.root, ignore_errors=True)

    def lua(self, code, env=None, cwd=None):
        """Runs code as a script file kept outside the workspace."""
        path = os.path.join(self.root, "trecho.ká")
        with open(path, "w") as f:
            f.write('local n = importe "pacotes.nativo"\n' + code)
        return run([QUELORA, path], env=dict(self.extra_env, **(env or {})), cwd=cwd or self.ws)

    def lua_ok(self, code, env=None):
        status, out, err = self.lua(code, env)
        self.assertEqual(status, 0, err + out)
        return out

    def assert_outside_intact(self):
        self.assertEqual(sorted(os.listdir(self.outside)), ["f"])
        with open(self.secret) as f:
            self.assertEqual(f.read(), SECRET)


class Scripts(Workspace):
    def test_scripts(self):
        for name in sorted(os.listdir(HERE)):
            if not name.endswith(".ká"):
                continue
            with self.subTest(script=name):
                ws = os.path.join(self.root, name[:-4])
                os.mkdir(ws)
                status, out, err = run([QUELORA, os.path.join(HERE, name)], cwd=ws,
                                       env=self.extra_env)
                self.assertEqual((status, out), (0, "ok\n"), err)
                self.assert_outside_intact()


class Tools(Workspace):
    def test_compiler_from_environment(self):
        code = "mostre(n.ferramenta('cc'))"
        cases = [
            (None, "nulo\tconfigure QUELORA_CC com compilador absoluto confiavel (Win32 50)\t50\n"),
            ({"QUELORA_CC": ""}, "nulo\tconfigure QUELORA_CC com compilador absoluto confiavel (Win32 50)\t50\n"),
            ({"QUELORA_CC": "a" * 8192}, "nulo\tconfigure QUELORA_CC com compilador absoluto confiavel (Win32 50)\t50\n"),
            ({"QUELORA_CC": "gcc"}, "nulo\tferramenta absoluta exigida (Win32 123)\t123\n"),
            ({"QUELORA_CC": "C:/mingw/gcc.exe"}, "nulo\tferramenta absoluta exigida (Win32 123)\t123\n"),
            ({"QUELORA_CC": "/usr/bin/gcc"}, "/usr/bin/gcc\n"),
            ({"QUELORA_CC": "/" + "a" * 8190}, "/" + "a" * 8190 + "\n"),
        ]
        for env, expected in cases:
            with self.subTest(env=env and {k: v[:20] for k, v in env.items()}):
                self.assertEqual(self.lua_ok(code, env), expected)

    def test_compiler_path_not_utf8(self):
        env = dict(os.environ)
        env = {k: v for k, v in env.items() if not k.startswith(("LUA_", "QUELORA_CC"))}
        env = {k.encode(): v.encode() for k, v in env.items()}
        env[b"QUELORA_CC"] = b"/usr/bin/\xffcc"
        path = os.path.join(self.root, "cc.ká")
        with open(path, "w") as f:
            f.write('mostre((importe "pacotes.nativo").ferramenta("cc"))')
        p = subprocess.run([QUELORA, path], capture_output=True, env=env, cwd=self.ws)
        self.assertEqual(p.stdout, b"nulo\tferramenta absoluta exigida (Win32 123)\t123\n")

    def test_working_directory_gone(self):
        gone = os.path.join(self.root, "sumiu")
        os.mkdir(gone)
        code = "mostre(n.diretorioAtual())"
        with open(os.path.join(self.root, "trecho.ká"), "w") as f:
            f.write('local n = importe "pacotes.nativo"\n' + code)
        p = subprocess.Popen(["/bin/sh", "-c", 'cd "$1" && rmdir "$1" && exec "$2" "$3"', "sh",
                              gone, QUELORA, os.path.join(self.root, "trecho.ká")],
                             stdout=subprocess.PIPE)
        out, _ = p.communicate(timeout=60)
        self.assertEqual(out, b"nulo\tdiretorio atual (Win32 2)\t2\n")

    def test_working_directory_not_utf8(self):
        odd = os.path.join(self.root.encode(), b"\xffdir")
        os.mkdir(odd)
        path = os.path.join(self.root, "trecho.ká")
        with open(path, "w") as f:
            f.write('local n = importe "pacotes.nativo"\n'
                    'mostre(n.diretorioAtual())\nmostre(n.raiz("."))\n')
        status, out, err = run([QUELORA, path], cwd=odd)
        self.assertEqual(out, "nulo\tdiretorio atual (Win32 1113)\t1113\n"
                              "nulo\traiz inacessivel ou insegura (Win32 123)\t123\n", err)

    def test_memory_error_releases_everything(self):
        # An out-of-memory error raised while an operation holds descriptors
        # and a temporary must unwind through the module's frames and release
        # them. The address space is capped a little above what the
        # interpreter uses, so the read buffer and the runner's output cannot
        # be had.
        _, probe, _ = self.lua(
            'local r = n.raiz(".")\n'
            'local _, s = r:execute({"/bin/sh", "-c", "grep VmPeak /proc/$PPID/status"})\n'
            'mostre(s)')
        peak_kb = int(probe.split()[1])
        if peak_kb > 64 * 1024 * 1024:
            self.skipTest("sanitizer builds reserve the whole address space")
        with open(os.path.join(self.ws, "grande"), "wb") as f:
            f.write(b"x" * (48 << 20))
        code = r'''
local n = importe "pacotes.nativo"
local r = n.raiz(".")
local função conta()
  local _, s = r:execute({"/bin/sh", "-c", "ls /proc/$PPID/fd | wc -l; ls -a | grep -c '^\\.' "})
  retorne s
fim
local função semMemoria(msg)
  retorne msg == "memória insuficiente" ou msg == "memória insuficiente para alocar précarga"
fim
local antes = conta()
para i = 1, 3 início
  local ok, msg = proteja(r.leia, r, "grande")
  garanta(não ok e semMemoria(msg), paraColar(msg))
  ok, msg = proteja(r.execute, r, {"/bin/sh", "-c", "head -c 50000000 grande"}, 120, 60000000)
  garanta(não ok e semMemoria(msg), paraColar(msg))
fim
coleteLixo()
garanta(conta() == antes)
mostre("ok")
'''
        path = os.path.join(self.root, "memoria.ká")
        with open(path, "w") as f:
            f.write(code)
        status, out, err = run(["/bin/sh", "-c", 'ulimit -v "$1"; exec "$2" "$3"', "sh",
                                str(peak_kb + 24 * 1024), QUELORA, path], cwd=self.ws)
        self.assertEqual((status, out), (0, "ok\n"), err)

    def test_module_only_through_its_descriptor(self):
        module = os.path.join(BIN, "bibc", "pacotes", "nativo.so")
        out = self.lua_ok(
            "local f = módulo.carregarBib(%r, 'luaopen_pacotes_nativo')\n"
            "mostre(tipo(f), tipo(f().raiz))\n"
            "mostre(módulo.carregarBib(%r, '*'))\n" % (module, module))
        self.assertEqual(out, "função\tfunção\nverdadeiro\n")


class Processes(Workspace):
    def test_lock_across_processes(self):
        holder = subprocess.Popen(
            [QUELORA, "-e",
             'local n = importe "pacotes.nativo"; local r = n.raiz(".")\n'
             'garanta(r:trave()); garanta(r:grave("pronto", "1"))\n'
             'local c = r:execute({"/bin/sh", "-c", "while [ ! -e fim ]; do sleep 0.05; done"}, 120)\n'
             'garanta(c == 0); mostre("liberada")'],
            cwd=self.ws, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            for _ in range(2000):
                if os.path.exists(os.path.join(self.ws, "pronto")):
                    break
                time.sleep(0.01)
            probe = "mostre(n.raiz('.'):trave())"
            self.assertEqual(self.lua_ok(probe),
                             "nulo\ttrava insegura ou instalacao em andamento (Win32 33)\t33\n")
            open(os.path.join(self.ws, "fim"), "w").close()
            out, err = holder.communicate(timeout=120)
            self.assertEqual(out, b"liberada\n", err)
            self.assertEqual(self.lua_ok(probe), "verdadeiro\n")
        finally:
            if holder.poll() is None:
                holder.kill()
                holder.wait()

    def wait_for_pid(self, pidfile):
        for _ in range(3000):
            if os.path.exists(pidfile) and os.path.getsize(pidfile) > 0:
                with open(pidfile) as f:
                    text = f.read()
                if text.endswith("\n"):
                    return int(text)
            time.sleep(0.01)
        self.fail("the child never started")

    def assert_gone(self, pid):
        for _ in range(500):
            try:
                with open("/proc/%d/stat" % pid) as f:
                    if ") Z" in f.read():
                        return
            except FileNotFoundError:
                return
            time.sleep(0.01)
        self.fail("process %d still runs" % pid)

    def test_interrupt_ends_the_run(self):
        # Ctrl-C in the interpreter sets a hook; the runner sees its wait
        # interrupted, ends the run at once and the interrupt is raised.
        p = subprocess.Popen(
            [QUELORA, "-e",
             'local n = importe "pacotes.nativo"; local r = n.raiz(".")\n'
             'r:execute({"/bin/sh", "-c", "echo $$ > filho.pid; exec sleep 1000"}, 180)\n'
             'mostre("continuou")'],
            cwd=self.ws, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        child = self.wait_for_pid(os.path.join(self.ws, "filho.pid"))
        p.send_signal(2)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(out, b"")
        self.assertIn("interrompido!".encode(), err)
        self.assert_gone(child)

    def test_runner_leaves_no_process(self):
        # The interpreter itself is killed while a child runs: the child dies
        # with it (parent-death signal), and so does nothing else unexpected.
        p = subprocess.Popen(
            [QUELORA, "-e",
             'local n = importe "pacotes.nativo"; local r = n.raiz(".")\n'
             'r:execute({"/bin/sh", "-c", "echo $$ > filho.pid; exec sleep 1000"}, 180)'],
            cwd=self.ws)
        child = self.wait_for_pid(os.path.join(self.ws, "filho.pid"))
        p.kill()
        p.wait()
        self.assert_gone(child)
        # The marker stays behind after a crash, as documented; remove it.
        for name in os.listdir(self.ws):
            if name.startswith(".processo-"):
                os.unlink(os.path.join(self.ws, name))


def can_unshare():
    if shutil.which("unshare") is None:
        return False
    return subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                          capture_output=True).returncode == 0


@unittest.skipUnless(can_unshare(), "no private mount namespace here")
class Mounts(Workspace):
    """Bind mounts and foreign file systems, inside a private mount namespace
    so that nothing outlives the test."""

    def in_namespace(self, setup, code):
        path = os.path.join(self.root, "trecho.ká")
        with open(path, "w") as f:
            f.write('local n = importe "pacotes.nativo"\n' + code)
        script = setup + '\nexec "$0" "$1"'
        return run(["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script,
                    QUELORA, path], cwd=self.ws, env=self.extra_env)

    def test_bind_mounts_are_refused_below_the_workspace(self):
        os.mkdir(os.path.join(self.ws, "ponto"))
        os.mkdir(os.path.join(self.ws, "sub"))
        with open(os.path.join(self.ws, "arq"), "w") as f:
            f.write("dentro\n")
        setup = ('set -e; mount --bind "%s" "%s/ponto"; mount --bind "%s" "%s/arq";'
                 'mount -t tmpfs none "%s/sub"'
                 % (self.outside, self.ws, self.secret, self.ws, self.ws))
        code = r'''
local r = n.raiz(".")
local função v(...) retorne paraColar((...)) .. " " .. paraColar(selecione(3, ...)) fim
mostre(v(r:leia("ponto/f")), v(r:leia("arq")), v(r:existe("ponto")), v(r:existe("arq")))
mostre(v(r:grave("ponto/g", "x")), v(r:grave("arq", "x", verdadeiro)), v(r:removaArquivo("arq")))
mostre(v(r:liste("ponto")), v(r:subraiz("ponto")), v(r:diretorio("ponto/novo")), v(r:diretorio("sub")))
local tipos = {}
para _, x em ipares(r:liste()) início tipos[x.nome] = x.tipo fim
mostre(tipos.ponto, tipos.arq, tipos.sub)
-- a root may sit on a mount point, and below a root the mount is its own
local m = n.raiz(n.diretorioAtual() .. "/sub")
mostre(tipo(m), m:grave("t", "1"), m:leia("t"))
local p = n.raiz(n.diretorioAtual() .. "/ponto")
mostre(p:leia("f"))
'''
        status, out, err = self.in_namespace(setup, code)
        if status != 0 and "mount" in err and "permission" in err.lower():
            self.skipTest("mounts not permitted: " + err)
        self.assertEqual(status, 0, err)
        self.assertEqual(out.splitlines(), [
            "nulo 5\tnulo 5\tnulo 5\tnulo 5",
            "nulo 5\tnulo 5\tnulo 5",
            "nulo 5\tnulo 5\tnulo 5\tnulo 5",
            "especial\tarquivo\tespecial",
            "dadoOpaco\tverdadeiro\t1",
            SECRET.rstrip("\n"),
            "",
        ])
        self.assert_outside_intact()
        with open(os.path.join(self.ws, "arq")) as f:
            self.assertEqual(f.read(), "dentro\n")

    def test_foreign_file_systems_are_refused(self):
        os.mkdir(os.path.join(self.ws, "ram"))
        os.mkdir(os.path.join(self.ws, "proc"))
        setup = 'set -e; mount -t ramfs none "%s/ram"; mount -t proc none "%s/proc"' % (self.ws, self.ws)
        code = '''
local aqui = n.diretorioAtual()
mostre(n.raiz(aqui .. "/ram"))
mostre(n.raiz(aqui .. "/proc"))
mostre(n.raiz(aqui .. "/proc/1"))
mostre(n.raiz("/proc/sys"))
'''
        status, out, err = self.in_namespace(setup, code)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "nulo\traiz inacessivel ou insegura (Win32 50)\t50\n" * 4)


class Races(Workspace):
    """A thread of this process swaps links, hard links and directories while
    the interpreter runs operations in a loop. Whatever interleaving occurs,
    nothing outside the workspace may be read, written, created or removed."""

    ROUNDS = int(os.environ.get("QL_RACE_ROUNDS", "400"))

    def race(self, swap, code):
        stop = threading.Event()
        errors = []

        def racer():
            try:
                while not stop.is_set():
                    swap()
            except Exception as e:  # reported by the test, not swallowed
                errors.append(e)

        t = threading.Thread(target=racer)
        t.start()
        try:
            out = self.lua_ok(code.replace("RODADAS", str(self.ROUNDS)))
        finally:
            stop.set()
            t.join()
        self.assertEqual(errors, [])
        self.assert_outside_intact()
        return out

    @staticmethod
    def replace_with(path, make):
        """Atomically puts at path whatever make(tmp) builds at tmp."""
        tmp = path + ".novo"
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        except IsADirectoryError:
            shutil.rmtree(tmp)
        make(tmp)
        os.rename(tmp, path)

    def test_directory_swapped_for_a_link(self):
        d = os.path.join(self.ws, "d")
        os.mkdir(d)
        with open(os.path.join(d, "f"), "w") as f:
            f.write("dentro\n")
        state = [0]

        def swap():
            # d is in turn the real folder, a link to the outside folder, and
            # (while the real one is away) a link to it under another name.
            # The module may create d itself while it is away (diretorio);
            # such a folder is thrown out before the real one comes back.
            state[0] = (state[0] + 1) % 2
            if state[0] == 1:
                if not os.path.islink(d) and not os.path.exists(d + ".real"):
                    os.rename(d, d + ".real")
                try:
                    os.symlink(self.outside, d)
                except FileExistsError:
                    pass
            else:
                if os.path.islink(d):
                    os.unlink(d)
                elif os.path.exists(d + ".real"):
                    shutil.rmtree(d, ignore_errors=True)
                if os.path.exists(d + ".real"):
                    try:
                        os.rename(d + ".real", d)
                    except OSError:
                        pass

        out = self.race(swap, r'''
local r = n.raiz(".")
local ruins = 0
para i = 1, RODADAS início
  local dados = r:leia("d/f")
  se dados ~= nulo e dados ~= "dentro\n" então ruins = ruins + 1 fim
  r:grave("d/g", "x", verdadeiro)
  r:diretorio("d/novo")
  local l = r:liste("d")
  se l ~= nulo então
    para _, x em ipares(l) início
      se x.nome ~= "f" e x.nome ~= "g" e x.nome ~= "novo" então ruins = ruins + 1 fim
    fim
  fim
  local s = r:subraiz("d")
  se s ~= nulo então
    se s:existe("f") == nulo então ruins = ruins + 1 fim
    s:feche()
  fim
  r:existe("d/f")
  se i % 7 == 0 então r:removaArquivo("d/g") fim
fim
mostre(ruins)
''')
        self.assertEqual(out, "0\n")
        # The swapper may stop with the real folder away: then d is a link or
        # a folder the module made meanwhile, and the real one is d.real.
        real = d + ".real" if os.path.exists(d + ".real") else d
        with open(os.path.join(real, "f")) as f:
            self.assertEqual(f.read(), "dentro\n")

    def test_file_swapped_for_links(self):
        target = os.path.join(self.ws, "f")
        with open(target, "w") as f:
            f.write("dentro\n")
        state = [0]

        def swap():
            state[0] = (state[0] + 1) % 3
            if state[0] == 0:
                def regular(t):
                    with open(t, "w") as f:
                        f.write("dentro\n")
                self.replace_with(target, regular)
            elif state[0] == 1:
                self.replace_with(target, lambda t: os.symlink(self.secret, t))
            else:
                self.replace_with(target, lambda t: os.link(self.secret, t))

        out = self.race(swap, r'''
local r = n.raiz(".")
local ruins = 0
para i = 1, RODADAS início
  local dados = r:leia("f")
  se dados ~= nulo e dados ~= "dentro\n" então ruins = ruins + 1 fim
  r:removaArquivo("f")
  r:grave("f", "dentro\n", verdadeiro)
fim
mostre(ruins)
''')
        self.assertEqual(out, "0\n")
        # The secret keeps its one link once the racer's hard links are gone.
        for name in os.listdir(self.ws):
            if name.startswith("f"):
                os.unlink(os.path.join(self.ws, name))
        self.assertEqual(os.stat(self.secret).st_nlink, 1)

    def test_file_changed_while_read(self):
        # The file is rewritten in place (same size) and, now and then, one
        # byte longer for a moment while the module reads it: every read gives
        # one whole version or fails with "arquivo alterado" (1237), never a
        # mixture.
        path = os.path.join(self.ws, "mudando")
        size = 1 << 18
        with open(path, "wb") as f:
            f.write(b"a" * size)
        fd = os.open(path, os.O_WRONLY)
        turn = [0]

        def swap():
            turn[0] += 1
            if turn[0] % 50 == 0:
                os.ftruncate(fd, size + 1)
                os.ftruncate(fd, size)
            os.pwrite(fd, (b"a" if turn[0] % 2 else b"b") * size, 0)

        try:
            out = self.race(swap, r'''
local r = n.raiz(".")
local a, b = "a", "b"
para i = 1, 18 início a, b = a .. a, b .. b fim
local ruins, alteradas = 0, 0
para i = 1, RODADAS início
  local dados, msg, codigo = r:leia("mudando")
  se dados == nulo então
    se codigo == 1237 e msg == "arquivo alterado (Win32 1237)" então alteradas = alteradas + 1
    senão ruins = ruins + 1 fim
  senãose octetos(dados) ~= octetos(a) e octetos(dados) ~= octetos(a) + 1 então
    ruins = ruins + 1
  fim
fim
mostre(ruins, alteradas > 0)
''')
        finally:
            os.close(fd)
        # Linux stamps the modification time when a write starts, so a read
        # that falls wholly inside one long write can see a mixture of old and
        # new bytes without any visible change: only sizes and the detection
        # itself are promised here.
        self.assertEqual(out, "0\tverdadeiro\n")

    def test_workspace_ancestors_swapped(self):
        # The capability holds its directories by descriptor: renaming them
        # and planting links at their old names changes nothing it reaches.
        a = os.path.join(self.ws, "a")
        os.makedirs(os.path.join(a, "b"))
        moved = [False]

        def swap():
            moved[0] = not moved[0]
            if moved[0]:
                os.rename(a, a + "2")
                os.symlink(self.outside, a)
            else:
                os.unlink(a)
                os.rename(a + "2", a)

        out = self.race(swap, r'''
local aqui = n.diretorioAtual()
local r
enquanto r == nulo início r = n.raiz(aqui .. "/a/b") fim
local ruins = 0
para i = 1, RODADAS início
  se não r:grave("x" .. i, "dentro", verdadeiro) então ruins = ruins + 1 fim
  se r:leia("x" .. i) ~= "dentro" então ruins = ruins + 1 fim
  se r:diretorio("c" .. (i % 5)) ~= verdadeiro então ruins = ruins + 1 fim
fim
mostre(ruins)
''')
        self.assertEqual(out, "0\n")
        real = a if os.path.isdir(a) and not os.path.islink(a) else a + "2"
        self.assertEqual(len([x for x in os.listdir(os.path.join(real, "b")) if x.startswith("x")]),
                         self.ROUNDS)

    def test_process_swaps_while_child_runs(self):
        # A racing process (not a thread) keeps planting a link to the secret
        # at the name the module writes and reads.
        racer = subprocess.Popen(
            [sys.executable, "-c",
             "import os,sys\n"
             "d,s=sys.argv[1],sys.argv[2]\n"
             "while not os.path.exists(os.path.join(d,'fim')):\n"
             "  t=os.path.join(d,'saida.novo')\n"
             "  try: os.unlink(t)\n"
             "  except FileNotFoundError: pass\n"
             "  os.symlink(s,t); os.rename(t,os.path.join(d,'saida'))\n",
             self.ws, self.secret])
        try:
            out = self.lua_ok(r'''
local r = n.raiz(".")
local ruins = 0
para i = 1, RODADAS início
  r:grave("saida", "dentro\n", verdadeiro)
  local dados = r:leia("saida")
  se dados ~= nulo e dados ~= "dentro\n" então ruins = ruins + 1 fim
  se i % 20 == 0 então r:execute({"/bin/true"}) fim
fim
r:grave("fim", "")
mostre(ruins)
'''.replace("RODADAS", str(self.ROUNDS)))
        finally:
            open(os.path.join(self.ws, "fim"), "a").close()
            racer.wait(timeout=60)
        self.assertEqual(out, "0\n")


RESERVED = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}


def ascii_upper(s):
    return "".join(chr(ord(c) - 32) if "a" <= c <= "z" else c for c in s)


def units(s):
    return sum(2 if ord(c) > 0xFFFF else 1 for c in s)


def component_ok(c):
    if not 1 <= units(c) <= 255 or c[-1] in ". ":
        return False
    if any(ord(ch) < 32 or ord(ch) == 127 or ch in '\\/:*?<>|"' for ch in c):
        return False
    stem = c.split(".", 1)[0]
    if ascii_upper(stem) in RESERVED:
        return False
    if units(stem) == 4 and len(stem) >= 4 and ascii_upper(stem[:3]) in ("COM", "LPT"):
        if stem[3] in "0123456789\u00b9\u00b2\u00b3":
            return False
    return True


def path_ok(raw):
    """The relative path rule, written again from its statement."""
    if not 1 <= len(raw) <= 2048 or b"\0" in raw:
        return False
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return units(text) <= 8191 and all(component_ok(c) for c in text.split("/"))


def base64_canonical(raw):
    import base64
    import binascii
    try:
        data = base64.b64decode(raw, validate=True)
    except (binascii.Error, ValueError):
        return None
    return data if base64.b64encode(data) == raw else None


class Fuzz(Workspace):
    """Random and mutated paths and Base64 texts: the module must agree with
    the rules written again here, and never crash (run it under the asan
    build). QL_FUZZ_ITERS sets the number of cases."""

    ITERS = int(os.environ.get("QL_FUZZ_ITERS", "600"))
    GOOD = ["a", "b.txt", ".h", "\u00e9", "e\u0301", "\U0001F600", "lpt10", "nul-x", "com",
            "Com\u00b9x", "conin", "A" * 255, "\u00e9" * 127, "\U00010000" * 127, "x" * 200]
    BAD = [".", "..", "", "con", "CON.x", "com1", "Com\u00b9", "x ", "x.", "a:b", "a\\b", "\t",
           "\x7f", "\u00e9" * 256, "\U00010000" * 128, "x" * 300, "*", "?", "|", '"', "conout$.t"]
    BAD_BYTES = [b"\xff", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe2\x82", b"\0"]

    def random_path(self, rnd):
        kind = rnd.randrange(4)
        if kind == 0:
            return bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 40)))
        parts = [rnd.choice(self.BAD if rnd.randrange(12) == 0 else self.GOOD)
                 for _ in range(rnd.randrange(1, 9))]
        raw = "/".join(parts).encode("utf-8")
        if kind == 2 and raw:
            i = rnd.randrange(len(raw))
            raw = raw[:i] + rnd.choice(self.BAD_BYTES + [b"/", b".", b" ", b"a"]) + raw[i + 1:]
        if kind == 3:
            raw = raw * rnd.randrange(1, 20)
        return raw[:2100]

    def random_base64(self, rnd):
        import base64
        data = bytes(rnd.randrange(256) for _ in range(rnd.randrange(0, 12)))
        text = bytearray(base64.b64encode(data))
        if text and rnd.randrange(3) > 0:
            i = rnd.randrange(len(text))
            text[i] = ord(rnd.choice("AQgw+/=Zz9\n -_\0\xff"[:16]))
        if rnd.randrange(6) == 0:
            text += b"=" * rnd.randrange(1, 3)
        return bytes(text)

    def test_rules_agree(self):
        import hashlib
        import random
        rnd = random.Random(int(os.environ.get("QL_FUZZ_SEED", "20")))
        inputs = os.path.join(self.root, "entradas")
        os.mkdir(inputs)
        paths, texts = [], []
        for k in range(self.ITERS):
            paths.append(self.random_path(rnd))
            texts.append(self.random_base64(rnd))
            with open(os.path.join(inputs, "p%d" % k), "wb") as f:
                f.write(paths[-1])
            with open(os.path.join(inputs, "b%d" % k), "wb") as f:
                f.write(texts[-1])
        out = self.lua_ok(r'''
local entradas = n.raiz("ENTRADAS")
local r = n.raiz(".")
para k = 0, ITERS - 1 início
  local p = entradas:leia("p" .. k)
  local ok = proteja(r.caminhoNativo, r, p)
  proteja(n.chaveCaminho, p)
  proteja(r.existe, r, p)
  proteja(r.grave, r, p, "x")
  proteja(r.diretorio, r, p)
  proteja(r.liste, r, p)
  proteja(r.removaArquivo, r, p)
  proteja(r.subraiz, r, p)
  local b = entradas:leia("b" .. k)
  local bom, dados = proteja(n.decodBase64, b)
  mostre(ok e "1" ou "0", bom e n.sha256(dados) ou "-")
fim
'''.replace("ITERS", str(self.ITERS)).replace("ENTRADAS", inputs))
        lines = out.splitlines()
        self.assertEqual(len(lines), self.ITERS)
        for k, line in enumerate(lines):
            accepted, digest = line.split("\t")
            self.assertEqual(accepted == "1", path_ok(paths[k]), repr(paths[k]))
            data = base64_canonical(texts[k])
            self.assertEqual(digest, "-" if data is None else hashlib.sha256(data).hexdigest(),
                             repr(texts[k]))
        shutil.rmtree(inputs)


class WithoutOpenat2:
    """Runs a group as on a kernel without openat2 (or under a seccomp filter
    refusing it): a preloaded shim makes that call fail with ENOSYS, so the
    module's fallback (openat and its own mount check) does all the work."""

    @classmethod
    def setUpClass(cls):
        cc = shutil.which("cc")
        if cc is None:
            raise unittest.SkipTest("no C compiler for the shim")
        cls.shim_dir = tempfile.mkdtemp(prefix="quelora-shim-")
        shim = os.path.join(cls.shim_dir, "sem_openat2.so")
        subprocess.run([cc, "-shared", "-fPIC", "-o", shim, os.path.join(HERE, "sem_openat2.c"),
                        "-ldl"], check=True)
        cls.extra_env = {"LD_PRELOAD": shim}
        status, _, err = run([QUELORA, "-e", ""], env=cls.extra_env)
        if status != 0:  # a sanitizer runtime must come first
            shutil.rmtree(cls.shim_dir, ignore_errors=True)
            raise unittest.SkipTest("preloading refused: " + err[:200])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shim_dir, ignore_errors=True)


class ScriptsWithoutOpenat2(WithoutOpenat2, Scripts):
    pass


class MountsWithoutOpenat2(WithoutOpenat2, Mounts):
    pass


class RacesWithoutOpenat2(WithoutOpenat2, Races):
    pass


GROUPS = {
    "Scripts": [Scripts], "Tools": [Tools], "Processes": [Processes], "Mounts": [Mounts],
    "Races": [Races], "Fuzz": [Fuzz],
    "Fallback": [ScriptsWithoutOpenat2, MountsWithoutOpenat2, RacesWithoutOpenat2],
}

if __name__ == "__main__":
    groups = [a for a in sys.argv[1:] if not a.startswith("-")]
    suite = unittest.TestSuite()
    loader = unittest.TestLoader()
    for name in groups or GROUPS:
        for case in GROUPS[name]:
            suite.addTests(loader.loadTestsFromTestCase(case))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
