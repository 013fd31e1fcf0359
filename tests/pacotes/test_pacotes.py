"""End-to-end tests of the package tools (`quelora instale`, `empacote`,
`catalogo`) and the project environment, driven from the shell with
temporary projects and a temporary local registry.

Run with the build's program folder as QUELORA_BIN (CTest sets it); the tool
scripts are found in the build tree beside it. A group name may be given as
the first argument (registro, instale, hostil, http)."""
import functools
import hashlib
import http.server
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("QUELORA_BIN", os.path.join(HERE, "..", "..", "build", "src"))
QUELORA = os.path.abspath(os.path.join(BIN, "quelora"))


def run(args, cwd, stdin=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("LUA_")}
    p = subprocess.run([QUELORA] + args, cwd=cwd, capture_output=True, env=env, input=stdin,
                       timeout=300)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def snapshot(root):
    """Every path under root with its content and modification time. The
    lock file (and the folder made for it) is the one thing a refused
    command may leave behind, so it is not part of the picture."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.relpath(path, root) in (".quelora", ".quelora/trava"):
                continue
            st = os.lstat(path)
            data = None
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    data = f.read()
            found[os.path.relpath(path, root)] = (data, st.st_mtime_ns)
    return found


def temporaries(root):
    return [os.path.join(f, n) for f, d, fs in os.walk(root) for n in d + fs
            if n.startswith((".escrita-", ".processo-"))]


def archive(files, name="mau", version="1.0.0", header_files=None, extra=b"", data=None):
    """A .qpk built here, so that hostile variants can be made."""
    entries = [{"caminho": p, "tamanho": len(c), "sha256": hashlib.sha256(c).hexdigest()}
               for p, c in files]
    if header_files is not None:
        entries = header_files
    if data is None:
        data = zlib.compress(b"".join(c for _, c in files))
    header = json.dumps({"formato": 1, "pacote": {"nome": name, "versao": version},
                         "arquivos": entries,
                         "dados": {"tamanho": len(data), "sha256": hashlib.sha256(data).hexdigest()}},
                        separators=(",", ":"), sort_keys=True).encode()
    return b"QPK1" + struct.pack(">I", len(header)) + header + data + extra


class Base(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="quelora-pacotes-"))
        self.reg = os.path.join(self.root, "reg")
        rc, out, err = run(["catalogo", "crie", self.reg], self.root)
        self.assertEqual(rc, 0, err)
        self.assertIn("registro criado", out)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())
        return full

    def ok(self, args, cwd):
        rc, out, err = run(args, os.path.join(self.root, cwd))
        self.assertEqual(rc, 0, "%s\n%s\n%s" % (args, out, err))
        return out

    def fails(self, args, cwd, *texts):
        rc, out, err = run(args, os.path.join(self.root, cwd))
        self.assertEqual(rc, 1, "%s\n%s\n%s" % (args, out, err))
        for t in texts:
            self.assertIn(t, err)
        self.assertNotIn("rastro de pilha", err)
        return err

    def package(self, name, version, deps=None, modules=None):
        """Writes a package source folder, packs it and publishes it."""
        folder = "src-%s-%s" % (name, version)
        manifest = {"nome": name, "versao": version, "descricao": "pacote %s" % name,
                    "palavrasChave": ["teste", name], "dependencias": deps or {}}
        self.write(folder + "/pacote.json", json.dumps(manifest))
        for mod, body in (modules or {name: 'retorne "%s %s"' % (name, version)}).items():
            self.write(folder + "/bib/%s.ká" % mod, body)
        out = self.ok(["empacote"], folder)
        self.assertIn("empacotado %s-%s.qpk" % (name, version), out)
        self.ok(["catalogo", "publique", "%s-%s.qpk" % (name, version), "--registro", self.reg], folder)
        return os.path.join(self.root, folder, "%s-%s.qpk" % (name, version))

    def project(self, deps, name="app"):
        self.write(name + "/pacote.json", json.dumps(
            {"nome": name, "versao": "1.0.0", "registro": self.reg, "dependencias": deps}))
        return name

    def lock(self, app):
        with open(os.path.join(self.root, app, "pacote.fixo.json")) as f:
            return {k: v["versao"] for k, v in json.load(f)["pacotes"].items()}

    def script(self, app, code, *flags):
        self.write(app + "/principal.ká", code)
        return run(list(flags) + ["principal.ká"], os.path.join(self.root, app))


class Registro(Base):
    def test_empacote_reproducible_and_dry_run(self):
        self.write("p/pacote.json", '{"nome": "cores", "versao": "0.3.1"}')
        self.write("p/bib/cores.ká", 'retorne {vermelho = "31"}')
        self.write("p/bib/cores/extra.ká", 'retorne 1')
        self.write("p/README.md", "leia-me")
        self.write("p/.segredo", "nunca")
        self.write("p/outro.txt", "fora da lista")
        before = snapshot(os.path.join(self.root, "p"))
        out = self.ok(["empacote", "--liste"], "p")
        self.assertEqual(snapshot(os.path.join(self.root, "p")), before)
        self.assertIn("bib/cores.ká", out)
        self.assertIn("README.md", out)
        self.assertNotIn(".segredo", out)
        self.assertNotIn("outro.txt", out)
        self.ok(["empacote"], "p")
        path = os.path.join(self.root, "p", "cores-0.3.1.qpk")
        first = open(path, "rb").read()
        os.remove(path)
        os.utime(os.path.join(self.root, "p", "bib", "cores.ká"), (1, 1))
        self.ok(["empacote", "--saida", "../saida"], "p")
        second = open(os.path.join(self.root, "saida", "cores-0.3.1.qpk"), "rb").read()
        self.assertEqual(hashlib.sha256(first).hexdigest(), hashlib.sha256(second).hexdigest())

    def test_empacote_refuses_links_and_bad_manifests(self):
        self.write("p/pacote.json", '{"nome": "cores", "versao": "0.3.1"}')
        self.write("p/bib/cores.ká", 'retorne 1')
        os.symlink("/etc/passwd", os.path.join(self.root, "p", "bib", "senhas.ká"))
        self.fails(["empacote"], "p", "link")
        self.assertFalse(os.path.exists(os.path.join(self.root, "p", "cores-0.3.1.qpk")))
        for manifest, text in [('{"nome": "Cores", "versao": "1.0.0"}', "'nome' invalido"),
                               ('{"nome": "cores", "versao": "1.0"}', "'versao' invalida"),
                               ('{"nome": "cores", "versao": "1.0.0", "dependencias": {"x": "^^1"}}',
                                "faixa invalida para x"),
                               ('{"nome": ', "JSON invalido")]:
            self.write("q/pacote.json", manifest)
            self.fails(["empacote"], "q", text)
        self.fails(["empacote"], "reg", "pacote.json ausente")

    def test_publique_is_idempotent_and_immutable(self):
        arq = self.package("util", "1.0.0")
        index = open(os.path.join(self.reg, "indice.json"), "rb").read()
        entry = json.loads(index)["pacotes"]["util"]["versoes"]["1.0.0"]
        self.assertEqual(entry["sha256"], hashlib.sha256(open(arq, "rb").read()).hexdigest())
        self.assertEqual(entry["tamanho"], os.path.getsize(arq))
        self.assertTrue(index.endswith(b"}\n"))
        out = self.ok(["catalogo", "publique", arq, "--registro", self.reg], "")
        self.assertIn("ja publicado", out)
        self.assertEqual(open(os.path.join(self.reg, "indice.json"), "rb").read(), index)
        # the same version with other content is refused
        self.write("src-util-1.0.0/bib/util.ká", 'retorne "mudou"')
        self.ok(["empacote"], "src-util-1.0.0")
        self.fails(["catalogo", "publique", arq, "--registro", self.reg], "", "imutaveis", entry["sha256"])
        self.assertEqual(open(os.path.join(self.reg, "indice.json"), "rb").read(), index)
        self.fails(["catalogo", "crie", self.reg], "", "registro ja existe")

    def test_liste_procure_mostre(self):
        self.package("util", "1.0.0")
        self.package("util", "1.2.0")
        self.package("cores", "0.3.1", {"util": "^1.0"})
        out = self.ok(["catalogo", "liste", "--registro", self.reg], "")
        self.assertEqual(out.splitlines(), ["cores 0.3.1 - pacote cores", "util 1.2.0 - pacote util"])
        out = self.ok(["catalogo", "procure", "COR", "--registro", self.reg], "")
        self.assertEqual(out.splitlines(), ["cores 0.3.1 - pacote cores"])
        self.assertIn("nenhum pacote", self.ok(["catalogo", "procure", "zzz", "--registro", self.reg], ""))
        out = self.ok(["catalogo", "mostre", "util", "--registro", "file://" + self.reg], "")
        self.assertIn("versoes: 1.2.0, 1.0.0", out)
        out = self.ok(["catalogo", "mostre", "cores", "--registro", self.reg], "")
        self.assertIn("dependencias: util ^1.0", out)
        self.fails(["catalogo", "mostre", "nada", "--registro", self.reg], "", "nada nao encontrado")
        self.fails(["catalogo", "liste"], "", "nenhum registro")
        self.fails(["catalogo", "voe", "--registro", self.reg], "", "uso:")


class Instale(Base):
    def test_fresh_install_transitive_and_environment(self):
        self.package("util", "1.0.0")
        self.package("util", "1.1.0")
        self.package("util", "2.0.0")
        self.package("cores", "0.3.1", {"util": "^1.0"},
                     {"cores": 'local u = importe "util" retorne "cores com " .. u'})
        app = self.project({"cores": "^0.3"})
        out = self.ok(["instale"], app)
        self.assertIn("+ cores 0.3.1", out)
        self.assertIn("+ util 1.1.0", out)
        self.assertEqual(self.lock(app), {"cores": "0.3.1", "util": "1.1.0"})
        rc, out, err = self.script(app, 'mostre(importe "cores")')
        self.assertEqual((rc, out), (0, "cores com util 1.1.0\n"), err)
        rc, out, err = self.script(app, 'mostre(importe "cores")', "-P")
        self.assertEqual(rc, 1)
        self.assertIn("módulo 'cores' não encontrado", err)
        # a second run changes no byte
        before = snapshot(os.path.join(self.root, app))
        out = self.ok(["instale"], app)
        self.assertIn("nada a fazer", out)
        self.assertEqual(snapshot(os.path.join(self.root, app)), before)
        self.assertEqual(temporaries(self.root), [])

    def test_add_remove_conflict_and_update(self):
        self.package("util", "1.0.0")
        self.package("cores", "0.3.1", {"util": "^1.0"})
        self.package("tinta", "1.0.0", {"util": "^2.0"})
        app = self.project({})
        self.ok(["instale", "cores"], app)
        manifest = json.load(open(os.path.join(self.root, app, "pacote.json")))
        self.assertEqual(manifest["dependencias"], {"cores": "^0.3.1"})
        self.write(app + "/pacote.json", json.dumps(dict(manifest, dependencias={"cores": "~0.3"})))
        self.ok(["instale", "cores"], app)
        manifest = json.load(open(os.path.join(self.root, app, "pacote.json")))
        self.assertEqual(manifest["dependencias"], {"cores": "~0.3"})
        # conflict: tinta needs util 2, cores util 1; nothing changes
        before = snapshot(os.path.join(self.root, app))
        err = self.fails(["instale", "tinta"], app, "util", "tinta 1.0.0", "cores 0.3.1")
        self.assertIn("^2.0", err)
        self.assertEqual(snapshot(os.path.join(self.root, app)), before)
        # not found and no version
        self.fails(["instale", "nada"], app, "pacote nada nao encontrado")
        self.fails(["instale", "util@^5"], app, "nenhuma versao de util satisfaz ^5", "1.0.0")
        self.assertEqual(snapshot(os.path.join(self.root, app)), before)
        # locked versions are kept until --atualize
        self.package("util", "1.5.0")
        self.ok(["instale"], app)
        self.assertEqual(self.lock(app)["util"], "1.0.0")
        self.ok(["instale", "--atualize", "cores"], app)
        self.assertEqual(self.lock(app)["util"], "1.0.0")
        out = self.ok(["instale", "--atualize"], app)
        self.assertIn("~ util 1.0.0 → 1.5.0", out)
        self.assertEqual(self.lock(app)["util"], "1.5.0")
        self.assertFalse(os.path.exists(os.path.join(self.root, app, ".quelora/pacotes/util@1.0.0")))
        # --remova drops the dependency and what only it needed
        out = self.ok(["instale", "--remova", "cores"], app)
        self.assertIn("- cores 0.3.1", out)
        self.assertIn("- util 1.5.0", out)
        self.assertEqual(self.lock(app), {})
        self.assertEqual(os.listdir(os.path.join(self.root, app, ".quelora/pacotes")), [])
        rc, out, err = self.script(app, 'mostre(importe "cores")')
        self.assertEqual(rc, 1)
        self.fails(["instale", "--remova", "cores"], app, "cores nao e uma dependencia")

    def test_frozen(self):
        self.package("util", "1.0.0")
        app = self.project({"util": "^1.0"})
        self.fails(["instale", "--congelado"], app, "pacote.fixo.json ausente")
        self.ok(["instale"], app)
        # with the index gone the lockfile alone installs
        shutil.rmtree(os.path.join(self.root, app, ".quelora"))
        os.remove(os.path.join(self.reg, "indice.json"))
        lock = open(os.path.join(self.root, app, "pacote.fixo.json"), "rb").read()
        self.ok(["instale", "--congelado"], app)
        self.assertEqual(open(os.path.join(self.root, app, "pacote.fixo.json"), "rb").read(), lock)
        rc, out, err = self.script(app, 'mostre(importe "util")')
        self.assertEqual(out, "util 1.0.0\n", err)
        # a stale lockfile is refused and not rewritten
        self.project({"util": "^1.0", "cores": "*"})
        before = snapshot(os.path.join(self.root, app))
        self.fails(["instale", "--congelado"], app, "desatualizado")
        self.assertEqual(snapshot(os.path.join(self.root, app)), before)

    def test_relative_registry_keeps_the_lockfile_portable(self):
        self.package("util", "1.0.0")
        self.write("app/pacote.json", json.dumps(
            {"nome": "app", "versao": "1.0.0", "registro": "../reg", "dependencias": {"util": "*"}}))
        self.ok(["instale"], "app")
        with open(os.path.join(self.root, "app", "pacote.fixo.json")) as f:
            self.assertEqual(json.load(f)["pacotes"]["util"]["origem"], "../reg/pacotes/util/util-1.0.0.qpk")
        # another checkout of the same tree, without the installed state
        moved = os.path.join(self.root, "outro")
        os.mkdir(moved)
        shutil.copytree(self.reg, os.path.join(moved, "reg"))
        shutil.copytree(os.path.join(self.root, "app"), os.path.join(moved, "app"),
                        ignore=shutil.ignore_patterns(".quelora"))
        self.ok(["instale", "--congelado"], "outro/app")
        rc, out, err = run(["-e", 'mostre(importe "util")'], os.path.join(moved, "app"))
        self.assertEqual(out, "util 1.0.0\n", err)

    def test_integrity_and_offline_cache(self):
        arq = self.package("util", "1.0.0")
        app = self.project({"util": "^1.0"})
        stored = os.path.join(self.reg, "pacotes/util/util-1.0.0.qpk")
        good = open(stored, "rb").read()
        bad = bytearray(good)
        bad[len(bad) // 2] ^= 1
        open(stored, "wb").write(bytes(bad))
        err = self.fails(["instale"], app, "integridade", "util 1.0.0",
                         hashlib.sha256(good).hexdigest(), hashlib.sha256(bytes(bad)).hexdigest())
        self.assertFalse(os.path.exists(os.path.join(self.root, app, ".quelora/pacotes/util@1.0.0")))
        self.assertFalse(os.path.exists(os.path.join(self.root, app, ".quelora/estado.json")))
        self.assertFalse(os.path.exists(os.path.join(self.root, app, "pacote.fixo.json")))
        self.assertEqual(temporaries(self.root), [])
        open(stored, "wb").write(good)
        self.ok(["instale"], app)
        # offline: from the cache only, the registry gone
        shutil.rmtree(self.reg)
        shutil.rmtree(os.path.join(self.root, app, ".quelora/pacotes"))
        os.remove(os.path.join(self.root, app, ".quelora/estado.json"))
        out = self.ok(["instale", "--sem-rede"], app)
        self.assertIn("+ util 1.0.0", out)
        rc, out, err = self.script(app, 'mostre(importe "util")')
        self.assertEqual(out, "util 1.0.0\n", err)
        # a damaged cache entry is not trusted
        cache = os.path.join(self.root, app, ".quelora/cache", hashlib.sha256(good).hexdigest() + ".qpk")
        open(cache, "wb").write(bytes(bad))
        shutil.rmtree(os.path.join(self.root, app, ".quelora/pacotes"))
        os.remove(os.path.join(self.root, app, ".quelora/estado.json"))
        self.fails(["instale", "--sem-rede"], app, "util 1.0.0", "inacessivel")
        del arq

    def test_broken_state_and_lock(self):
        self.package("util", "1.0.0")
        app = self.project({"util": "^1.0"})
        self.ok(["instale"], app)
        estado = os.path.join(self.root, app, ".quelora/estado.json")
        open(estado, "w").write("{quebrado")
        rc, out, err = self.script(app, 'mostre("rodou")')
        self.assertEqual((rc, out), (1, ""))
        self.assertIn("quelora instale", err)
        self.assertIn("-P", err)
        rc, out, err = self.script(app, 'mostre("rodou")', "-P")
        self.assertEqual((rc, out), (0, "rodou\n"), err)
        self.ok(["instale"], app)
        rc, out, err = self.script(app, 'mostre(importe "util")')
        self.assertEqual(out, "util 1.0.0\n", err)
        # the lock held by another process
        holder = subprocess.Popen(
            [QUELORA, "-e", 'local n = importe "pacotes.nativo" local r = n.raiz(".") '
             'garanta(r:trave()) mostre("travado") es.saídaPadrão:esvazie() es.leia("l")'],
            cwd=os.path.join(self.root, app), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline(), b"travado\n")
            before = snapshot(os.path.join(self.root, app))
            self.fails(["instale", "--atualize"], app, "em andamento", ".quelora/trava")
            self.assertEqual(snapshot(os.path.join(self.root, app)), before)
        finally:
            holder.communicate(b"\n", timeout=60)
        self.ok(["instale", "--atualize"], app)

    def test_ranges_choose_the_newest_fitting_version(self):
        for v in ["0.1.0", "0.1.5", "0.2.0", "1.0.0", "1.2.3", "1.2.9", "1.3.0", "2.0.0-beta.1",
                  "2.0.0", "2.1.0"]:
            self.package("util", v)
        cases = [("^1.2", "1.3.0"), ("1.2", "1.3.0"), ("^0.1", "0.1.5"), ("^0.1.0", "0.1.5"),
                 ("~1.2.3", "1.2.9"), ("~1", "1.3.0"), ("=1.2.3", "1.2.3"),
                 (">=1.0, <1.3", "1.2.9"), ("*", "2.1.0"), (">2.0.0", "2.1.0"), ("<0.2", "0.1.5"),
                 ("=2.0.0-beta.1", "2.0.0-beta.1"), (">=2.0.0-beta.1, <2.0.0", "2.0.0-beta.1"),
                 ("^2", "2.1.0")]
        for faixa, expected in cases:
            with self.subTest(faixa=faixa):
                app = self.project({"util": faixa})
                lock = os.path.join(self.root, app, "pacote.fixo.json")
                if os.path.exists(lock):
                    os.remove(lock)
                self.ok(["instale"], app)
                self.assertEqual(self.lock(app), {"util": expected})
        self.project({"util": "^3"})
        self.fails(["instale"], "app", "nenhuma versao de util satisfaz ^3", "2.1.0, 2.0.0, 2.0.0-beta.1")

    def test_backtracks_to_an_older_version(self):
        self.package("util", "1.0.0")
        self.package("util", "2.0.0")
        self.package("cores", "0.3.1", {"util": "^1.0"})
        self.package("cores", "0.4.0", {"util": "^2.0"})
        app = self.project({"cores": "*", "util": "^1.0"})
        self.ok(["instale"], app)
        self.assertEqual(self.lock(app), {"cores": "0.3.1", "util": "1.0.0"})

    def test_rerun_completes_an_interrupted_install(self):
        self.package("util", "1.0.0", modules={"util": 'retorne "u"', "util/ini": "retorne 0"})
        app = self.project({"util": "^1.0"})
        self.ok(["instale"], app)
        # as if stopped before the state was committed, with half a folder
        os.remove(os.path.join(self.root, app, ".quelora/estado.json"))
        os.remove(os.path.join(self.root, app, ".quelora/pacotes/util@1.0.0/bib/util.ká"))
        self.write(app + "/.quelora/pacotes/util@1.0.0/bib/sobra.ká", "retorne 'sobra'")
        rc, out, err = self.script(app, 'mostre("sem ambiente")')
        self.assertEqual(out, "sem ambiente\n", err)
        self.assertIn("+ util 1.0.0", self.ok(["instale"], app))
        rc, out, err = self.script(app, 'mostre(importe "util")')
        self.assertEqual(out, "u\n", err)
        self.assertFalse(os.path.exists(os.path.join(self.root, app, ".quelora/pacotes/util@1.0.0/bib/sobra.ká")))

    def test_index_cannot_point_elsewhere(self):
        self.package("util", "1.0.0")
        path = os.path.join(self.reg, "indice.json")
        index = json.load(open(path))
        index["pacotes"]["util"]["versoes"]["1.0.0"]["arquivo"] = "../../segredo.qpk"
        json.dump(index, open(path, "w"))
        app = self.project({"util": "*"})
        self.fails(["instale"], app, "caminho de arquivo inesperado", "util 1.0.0")

    def test_module_provided_twice(self):
        self.package("um", "1.0.0", modules={"comum": "retorne 1"})
        self.package("dois", "1.0.0", modules={"comum": "retorne 2"})
        app = self.project({"um": "*", "dois": "*"})
        before = snapshot(os.path.join(self.root, app))
        self.fails(["instale"], app, "modulo comum fornecido por dois pacotes")
        self.assertEqual(snapshot(os.path.join(self.root, app)), before)


class Hostil(Base):
    """Archives made by hand, each listed in the index with its true hash, so
    that only the archive checks can stop them."""

    def plant(self, name, data):
        rel = "pacotes/%s/%s-1.0.0.qpk" % (name, name)
        self.write(os.path.relpath(os.path.join(self.reg, rel), self.root), data)
        path = os.path.join(self.reg, "indice.json")
        index = json.load(open(path))
        index["pacotes"][name] = {"versoes": {"1.0.0": {
            "sha256": hashlib.sha256(data).hexdigest(), "tamanho": len(data), "arquivo": rel,
            "dependencias": {}}}}
        json.dump(index, open(path, "w"))
        return os.path.join(self.reg, rel)

    def test_hostile_archives_refused(self):
        ok = [("bib/mau.ká", b"retorne 1")]
        bomb = b"\0" * (80 * 1024 * 1024)
        cases = {
            "traversal": archive([("bib/../../fora.ká", b"x")]),
            "absolute": archive([("/tmp/fora.ká", b"x")]),
            "outside": archive([("lib/x.ká", b"x")]),
            "hidden": archive([("bib/.oculto.ká", b"x")]),
            "case": archive([("bib/A.ká", b"1"), ("bib/a.ká", b"2")]),
            "prefix": archive([("bib/a", b"1"), ("bib/a/b.ká", b"2")]),
            "trailing": archive(ok, extra=b"lixo"),
            "badhash": archive(ok, header_files=[{"caminho": "bib/mau.ká", "tamanho": 9,
                                                  "sha256": "0" * 64}]),
            "short": archive(ok, header_files=[{"caminho": "bib/mau.ká", "tamanho": 5,
                                                "sha256": hashlib.sha256(b"retor").hexdigest()}]),
            "bomb": archive([("bib/mau.ká", b"x")], data=zlib.compress(bomb)),
            "notqpk": b"PK\3\4 nada disso",
            "header": b"QPK1" + struct.pack(">I", 1 << 30) + b"{}",
        }
        for case, data in cases.items():
            with self.subTest(case=case):
                name = "mau" + case
                stored = self.plant(name, data)
                app = self.project({name: "*"}, "app-" + case)
                before = snapshot(os.path.join(self.root, app))
                self.fails(["instale"], app, "arquivo inseguro ou corrompido", name)
                self.assertEqual(snapshot(os.path.join(self.root, app)), before)
                self.fails(["catalogo", "publique", stored, "--registro", self.reg], "",
                           "arquivo inseguro ou corrompido")
        self.assertFalse(os.path.exists(os.path.join(self.root, "fora.ká")))
        self.assertFalse(os.path.exists("/tmp/fora.ká"))
        self.assertEqual(temporaries(self.root), [])


    def test_mutated_archives_never_crash(self):
        """Random byte flips, cuts and insertions in a valid archive: each is
        either refused with a clear message or, when harmless, accepted."""
        import random
        rnd = random.Random(int(os.environ.get("QL_FUZZ_SEED", "7")))
        good = archive([("bib/mau.ká", b"retorne 1\n" * 20), ("README", b"leia")])
        path = os.path.join(self.root, "m.qpk")
        for i in range(int(os.environ.get("QL_FUZZ_ITERS", "40"))):
            data = bytearray(good)
            for _ in range(rnd.randint(1, 4)):
                op, at = rnd.randint(0, 2), rnd.randrange(len(data))
                if op == 0:
                    data[at] = rnd.randrange(256)
                elif op == 1:
                    del data[at:at + rnd.randint(1, 16)]
                else:
                    data[at:at] = bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 8)))
            with open(path, "wb") as f:
                f.write(data)
            rc, out, err = run(["catalogo", "publique", path, "--registro", self.reg], self.root)
            self.assertIn(rc, (0, 1), err)
            self.assertNotIn("rastro de pilha", err, bytes(data))
            if rc == 1:
                self.assertTrue("arquivo inseguro ou corrompido" in err or "imutaveis" in err, err)


class Http(Base):
    def test_install_over_http(self):
        self.package("util", "1.0.0")
        self.package("cores", "0.3.1", {"util": "^1.0"})
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass
        handler = functools.partial(Quiet, directory=self.reg)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            url = "http://127.0.0.1:%d" % server.server_address[1]
            app = self.project({"cores": "^0.3"})
            out = self.ok(["instale", "--registro", url], app)
            self.assertIn("+ util 1.0.0", out)
            with open(os.path.join(self.root, app, "pacote.fixo.json")) as f:
                self.assertTrue(json.load(f)["pacotes"]["cores"]["origem"].startswith(url))
            rc, out, err = self.script(app, 'mostre(importe "util")')
            self.assertEqual(out, "util 1.0.0\n", err)
            out = self.ok(["catalogo", "liste", "--registro", url], app)
            self.assertIn("cores 0.3.1", out)
            self.fails(["catalogo", "mostre", "x", "--registro", url + "/nada"], app, "download falhou")
            self.fails(["instale", "--registro", url, "--sem-rede", "--atualize"], app, "sem rede")
        finally:
            server.shutdown()
            server.server_close()
        # the server gone: the cache alone reinstalls, offline
        shutil.rmtree(os.path.join(self.root, app, ".quelora/pacotes"))
        os.remove(os.path.join(self.root, app, ".quelora/estado.json"))
        out = self.ok(["instale", "--sem-rede"], app)
        self.assertNotIn("baixando", out)
        rc, out, err = self.script(app, 'mostre(importe "util")')
        self.assertEqual(out, "util 1.0.0\n", err)
        shutil.rmtree(os.path.join(self.root, app, ".quelora/cache"))
        shutil.rmtree(os.path.join(self.root, app, ".quelora/pacotes"))
        os.remove(os.path.join(self.root, app, ".quelora/estado.json"))
        self.fails(["instale", "--sem-rede"], app, "sem rede: cores 0.3.1 nao esta no cache")


if __name__ == "__main__":
    groups = {"registro": Registro, "instale": Instale, "hostil": Hostil, "http": Http}
    if len(sys.argv) > 1 and sys.argv[1] in groups:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(groups[sys.argv[1]])
        result = unittest.TextTestRunner(verbosity=2).run(suite)
        sys.exit(0 if result.wasSuccessful() else 1)
    unittest.main(verbosity=2)
