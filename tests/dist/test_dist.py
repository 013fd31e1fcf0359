#!/usr/bin/env python3
"""The installed system as a user meets it: an installation into a temporary
prefix used through pkg-config and through the CMake package (also after the
whole prefix has been moved), and the Debian package unpacked into a
temporary root, its programs and manual pages run from there, and checked by
lintian.

Run by CTest with QUELORA_BUILD set to the build tree."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("QUELORA_BUILD", os.path.join(ROOT, "build"))
EXAMPLE = os.path.join(ROOT, "exemplos", "embutir")

EXPECTED_OUTPUT = "Olá, mundo!\nOlá, Quelorá! Olá, Quelorá!\nargumento 1: um\nargumento 2: dois\n"


def run(cmd, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(cmd, text=True, **kw)


def check(cmd, **kw):
    r = run(cmd, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{cmd} saiu com {r.returncode}\n{r.stdout}\n{r.stderr}")
    return r


class Installed(unittest.TestCase):
    """cmake --install into a temporary prefix, then a C host built against it."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quelora-dist-")
        cls.prefix = os.path.join(cls.tmp, "prefixo")
        check(["cmake", "--install", BUILD, "--prefix", cls.prefix])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def host_copy(self, name):
        d = os.path.join(self.tmp, name)
        shutil.copytree(EXAMPLE, d)
        return d

    def run_host(self, exe, cwd, libdir):
        env = dict(os.environ, LD_LIBRARY_PATH=libdir)
        ok = run([exe, "roteiro.ká", "um", "dois"], cwd=cwd, env=env)
        self.assertEqual(ok.returncode, 0, ok.stderr)
        self.assertEqual(ok.stdout, EXPECTED_OUTPUT)
        bad = run([exe, "roteiro.ká", "falhe"], cwd=cwd, env=env)
        self.assertEqual(bad.returncode, 1)
        self.assertIn("roteiro.ká:8: argumento inválido #2 para 'saudacao' (fora do intervalo 1..100)",
                      bad.stderr)
        self.assertIn("rastro de pilha:", bad.stderr)

    def test_no_build_machine_paths(self):
        for sub in ("lib/pkgconfig", "lib/cmake/Quelora"):
            d = os.path.join(self.prefix, sub)
            for f in os.listdir(d):
                with open(os.path.join(d, f), encoding="utf-8") as fh:
                    text = fh.read()
                for path in (self.prefix, ROOT, BUILD):
                    self.assertNotIn(path, text, f"{sub}/{f} cita {path}")

    def test_pkg_config_host(self):
        d = self.host_copy("pkgconfig")
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.prefix, "lib", "pkgconfig"))
        version = check(["pkg-config", "--modversion", "quelora-3"], env=env).stdout.strip()
        self.assertEqual(version, "3.0.0")
        check(["make", "-s"], cwd=d, env=env)
        self.run_host(os.path.join(d, "hospede"), d, os.path.join(self.prefix, "lib"))

    def test_cmake_package_host_after_moving_the_prefix(self):
        moved = os.path.join(self.tmp, "movido")
        shutil.copytree(self.prefix, moved, symlinks=True)
        d = self.host_copy("cmake")
        b = os.path.join(d, "b")
        check(["cmake", "-S", d, "-B", b, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + moved])
        check(["cmake", "--build", b])
        self.run_host(os.path.join(b, "hospede"), d, os.path.join(moved, "lib"))
        # A version the package cannot satisfy is refused by find_package.
        other = os.path.join(self.tmp, "versao")
        os.makedirs(other)
        with open(os.path.join(other, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.16)\nproject(v LANGUAGES C)\n"
                    "find_package(Quelora 4.0 REQUIRED)\n")
        r = run(["cmake", "-S", other, "-B", os.path.join(other, "b"), "-DCMAKE_PREFIX_PATH=" + moved])
        self.assertNotEqual(r.returncode, 0)


class DebianPackage(unittest.TestCase):
    """cpack -G DEB, the package unpacked with dpkg -x, and lintian."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quelora-deb-")
        out = os.path.join(cls.tmp, "pacote")
        check(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake")])
        cls.deb = os.path.join(out, "quelora_3.0.0_amd64.deb")
        assert os.path.exists(cls.deb), os.listdir(out)
        cls.root = os.path.join(cls.tmp, "raiz")
        check(["dpkg", "-x", cls.deb, cls.root])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_contents(self):
        listing = check(["dpkg-deb", "-c", self.deb]).stdout
        for path in ("./usr/bin/quelora", "./usr/bin/quelorac", "./usr/lib/libquelora-3.so",
                     "./usr/include/quelora-3/lua.h", "./usr/lib/pkgconfig/quelora-3.pc",
                     "./usr/lib/cmake/Quelora/QueloraConfig.cmake",
                     "./usr/share/man/man1/quelora.1.gz", "./usr/share/man/man1/quelorac.1.gz",
                     "./usr/share/doc/quelora/copyright"):
            self.assertIn(path, listing)
        for optional in ("nativo", "ferramentas"):
            src = {"nativo": os.path.join(ROOT, "nativo"),
                   "ferramentas": os.path.join(ROOT, "ferramentas", "pacotes")}[optional]
            if os.path.isdir(src):
                expected = ("./usr/bin/bibc/pacotes/nativo.so" if optional == "nativo"
                            else "./usr/share/quelorá/3.0/ferramentas/pacotes/")
                self.assertIn(expected, listing)

    def test_dependencies(self):
        depends = check(["dpkg-deb", "-f", self.deb, "Depends"]).stdout
        for lib in ("libc6", "zlib1g", "libedit2"):
            self.assertIn(lib, depends)
        if os.path.isdir(os.path.join(ROOT, "nativo")):
            self.assertIn("libglib2.0-0", depends)

    def test_programs_run_from_the_unpacked_tree(self):
        usr = os.path.join(self.root, "usr")
        r = check([os.path.join(usr, "bin", "quelora"), "-e", "mostre(2 ^ 10, 'ação')"])
        self.assertEqual(r.stdout, "1024.0\tação\n")
        src = os.path.join(self.tmp, "p.ká")
        with open(src, "w") as f:
            f.write("retorne 1 + 2\n")
        listing = check([os.path.join(usr, "bin", "quelorac"), "-l", "-p", src]).stdout
        self.assertIn("RETURN", listing)

    def test_manual_pages(self):
        for page, name in (("quelora.1.gz", "quelora - interpretador da linguagem Quelorá"),
                           ("quelorac.1.gz", "quelorac - compilador e listador")):
            path = os.path.join(self.root, "usr", "share", "man", "man1", page)
            r = check(["man", "-l", path], env=dict(os.environ, MANPAGER="cat", MANWIDTH="100",
                                                      LANG="C.UTF-8"))
            text = r.stdout.replace("\u2010", "-")
            self.assertIn(name, text)
            self.assertIn("ESTADO DE SAÍDA", text)

    def test_lintian_reports_no_errors(self):
        r = run(["lintian", "--no-tag-display-limit", self.deb])
        errors = [l for l in r.stdout.splitlines() if l.startswith("E:")]
        self.assertEqual(errors, [], r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
