#!/usr/bin/env python3
"""The TextMate grammar in editores/ checked with a real TextMate engine.

vscode-textmate and vscode-oniguruma (versions pinned in package-lock.json
beside this file) are installed with `npm ci` into QL_EDITOR_NODE_DIR (the
build tree under ctest). Without node, npm or the network the test exits with
status 77, which ctest reports as skipped. To install by hand:
    cp tests/editor/package*.json DIR && (cd DIR && npm ci --ignore-scripts)
    QL_EDITOR_NODE_DIR=DIR python3 tests/editor/test_grammar.py
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
GRAMMAR = os.path.join(ROOT, "editores", "quelora.tmLanguage.json")
NODE_DIR = os.environ.get("QL_EDITOR_NODE_DIR", os.path.join(ROOT, "build", "tests", "editor-node"))
SAMPLE = os.path.join(HERE, "amostra.ká")
SKIP = 77


def prepare():
    """Returns None when the engine is ready, else the reason to skip."""
    node, npm = shutil.which("node"), shutil.which("npm")
    if node is None:
        return "node ausente"
    modules = os.path.join(NODE_DIR, "node_modules")
    if not os.path.isdir(os.path.join(modules, "vscode-textmate")):
        if npm is None:
            return "npm ausente e node_modules não instalado"
        os.makedirs(NODE_DIR, exist_ok=True)
        for name in ("package.json", "package-lock.json"):
            shutil.copy(os.path.join(HERE, name), NODE_DIR)
        try:
            r = subprocess.run([npm, "ci", "--ignore-scripts", "--no-audit", "--no-fund"], cwd=NODE_DIR,
                               capture_output=True, text=True, timeout=300)
        except subprocess.TimeoutExpired:
            return "npm ci não terminou (sem rede?)"
        if r.returncode != 0:
            return "npm ci falhou (sem rede?): " + r.stderr[-500:]
    return None


def tokenize(files):
    script = os.path.join(HERE, "tokenize.js")
    env = dict(os.environ, NODE_PATH=os.path.join(NODE_DIR, "node_modules"))
    r = subprocess.run(["node", script, GRAMMAR] + files, capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise AssertionError("tokenize.js failed: " + r.stderr)
    return json.loads(r.stdout)


class Grammar(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = sorted([os.path.join(ROOT, "exemplos", "vitrine.ká"), SAMPLE,
                            os.path.join(ROOT, "ferramentas", "ls", "servidor.ká")]
                           + [f for d in ("language", "lib", "regression", "scripts")
                              for f in glob.glob(os.path.join(ROOT, "tests", d, "**", "*.ká"), recursive=True)
                              if os.sep + "mods" + os.sep not in f])
        cls.result = tokenize(cls.files)

    def scopes(self, file, line_no, fragment, occurrence=1):
        """Scopes of the token holding the first character of the n-th
        occurrence of fragment on line line_no (1-based)."""
        f = self.result["files"][file]
        line = f["lines"][line_no - 1]
        at = -1
        for _ in range(occurrence):
            at = line.index(fragment, at + 1)
        for start, end, scopes in f["tokens"][line_no - 1]:
            if start <= at < end:
                return scopes[1:]
        self.fail(f"no token at {fragment!r}")

    def test_every_script_closes_its_rules_and_has_nothing_invalid(self):
        for file in self.files:
            with self.subTest(file=os.path.relpath(file, ROOT)):
                f = self.result["files"][file]
                self.assertEqual(f["depth"], self.result["initialDepth"], "a rule is still open at the end")
                bad = [(i + 1, f["lines"][i][a:b]) for i, toks in enumerate(f["tokens"])
                       for a, b, sc in toks if any("invalid" in s for s in sc)]
                self.assertEqual(bad, [])
                # Tokens cover each line without gaps.
                for i, toks in enumerate(f["tokens"]):
                    if toks:
                        self.assertEqual(toks[0][0], 0)
                        self.assertTrue(all(toks[k][1] == toks[k + 1][0] for k in range(len(toks) - 1)))

    def test_sample_scopes(self):
        S = SAMPLE
        expected = [
            (1, "#!/usr", "comment.line.number-sign.shebang.quelora"),
            (2, "--[==[", "comment.block.quelora"),
            (3, "]]", "comment.block.quelora"),                  # a shorter bracket does not close it
            (3, "]==]", "punctuation.definition.comment.end.quelora"),
            (3, "com", "comment.block.quelora"),
            (4, "local", "storage.modifier.local.quelora"),
            (4, "função", "storage.type.function.quelora"),
            (4, "área", "entity.name.function.quelora"),
            (4, "altura", "variable.other.quelora"),
            (4, "-- comentário", "comment.line.double-dash.quelora"),
            (5, "retorne", "keyword.control.quelora"),
            (6, "fim", "keyword.control.quelora"),
            (7, "0x1F", "constant.numeric.hex.quelora"),
            (7, "1.5e3", "constant.numeric.decimal.quelora"),
            (7, ".5", "constant.numeric.decimal.quelora"),
            (7, "0x.8p1", "constant.numeric.hex.quelora"),
            (8, "m:nome", "entity.name.function.quelora"),
            (8, "este", "variable.language.self.quelora"),
            (10, '"aspas"', "string.quoted.other.multiline.quelora"),
            (12, "`", "punctuation.definition.string.template.begin.quelora"),
            (12, "Olá", "string.template.quelora"),
            (12, "nome", "variable.other.interpolation.quelora"),
            (12, "®{", "punctuation.section.interpolation.begin.quelora"),
            (12, "{1", "punctuation.section.braces.begin.quelora"),
            (12, "2}", "constant.numeric.decimal.quelora"),
            (12, "\\®", "constant.character.escape.quelora"),
            (12, "valor", "variable.other.interpolation.quelora"),
            (13, "não", "keyword.operator.logical.quelora"),
            (13, "senãose", "keyword.control.quelora"),
            (13, ">=", "keyword.operator.quelora"),
            (13, "nulo", "constant.language.quelora"),
            (13, "falso", "constant.language.quelora"),
            (14, "::rótulo::", "entity.name.label.quelora"),
            (16, "colar", "support.class.library.quelora"),
            (16, "maiúscula", "support.function.library.quelora"),
            (16, "\\n", "constant.character.escape.quelora"),
            (16, "\\u{301}", "constant.character.escape.quelora"),
            (17, "fim", "string.quoted.double.quelora"),          # after \z the string goes on
            (17, "..", "keyword.operator.quelora"),
            (17, "corte", "entity.name.function.call.quelora"),
            (17, "//", "keyword.operator.quelora"),
        ]
        for line, fragment, scope in expected:
            with self.subTest(line=line, fragment=fragment):
                self.assertIn(scope, self.scopes(S, line, fragment))
        # The body of the template's interpolation is code, inside the string.
        inner = self.scopes(S, 12, "+")
        self.assertEqual(inner[:3], ["string.template.quelora", "meta.interpolation.quelora",
                                     "meta.embedded.expression.quelora"])
        # A word that merely starts like a reserved word is a name.
        self.assertEqual(self.scopes(S, 4, "largura")[-1], "variable.other.quelora")

    def test_project_scripts(self):
        base = os.path.join(ROOT, "tests", "lib", "base", "base.ká")
        lines = self.result["files"][base]["lines"]
        n = lines.index("local função falha(f, ...)") + 1
        self.assertEqual(self.scopes(base, n, "falha")[-1], "entity.name.function.quelora")
        self.assertEqual(self.scopes(base, n, "...")[-1], "keyword.operator.quelora")
        n = next(i for i, l in enumerate(lines) if l.startswith('garanta(tamanho("ação")')) + 1
        self.assertEqual(self.scopes(base, n, "garanta")[-1], "support.function.builtin.quelora")
        self.assertEqual(self.scopes(base, n, '"ação"')[-1], "punctuation.definition.string.begin.quelora")
        self.assertEqual(self.scopes(base, n, "ação")[-1], "string.quoted.double.quelora")
        self.assertEqual(self.scopes(base, n, "e octetos")[-1], "keyword.operator.logical.quelora")
        server = os.path.join(ROOT, "ferramentas", "ls", "servidor.ká")
        lines = self.result["files"][server]["lines"]
        n = next(i for i, l in enumerate(lines) if l.startswith("local função envie(msg)")) + 1
        self.assertEqual(self.scopes(server, n, "envie")[-1], "entity.name.function.quelora")
        n = next(i for i, l in enumerate(lines) if "json.cod(msg)" in l) + 1
        self.assertEqual(self.scopes(server, n, "json")[-1], "support.class.library.quelora")
        self.assertEqual(self.scopes(server, n, "cod")[-1], "support.function.library.quelora")


if __name__ == "__main__":
    reason = prepare()
    if reason is not None:
        print("SKIP:", reason)
        sys.exit(SKIP)
    unittest.main(verbosity=2)
