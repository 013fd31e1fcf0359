#!/usr/bin/env python3
"""quelora-ls driven through whole sessions over pipes.

QUELORA_BIN names the folder holding quelora and quelora-ls. Positions in the
replies are LSP positions (line, UTF-16 code unit), so the documents carry
accented names and an emoji before the interesting columns.
"""
import json
import os
import random
import subprocess
import sys
import threading
import unittest

BIN = os.environ.get("QUELORA_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "src"))
LS = os.path.join(BIN, "quelora-ls")
URI = "file:///tmp/exemplo.k%C3%A1"

# Second line: the error is the second "=", after a two-unit emoji and accents.
WITH_ERROR = 'mostre("ok")\nlocal ação = "😀é" local x = = 2\n'
FIXED = (
    'local ação = "😀é" -- comentário\n'          # 0
    'local função soma(a, b)\n'                    # 1
    '  local total = a + b\n'                      # 2
    '  retorne total\n'                            # 3
    'fim\n'                                        # 4
    'função calcule(x)\n'                          # 5
    '  mostre(`Olá ®ação e ®{soma(x, 1)}`)\n'      # 6
    '  retorne colar.maiúscula(x)\n'               # 7
    'fim\n'                                        # 8
    'local s = "a":\n'                             # 9 (completion after ':')
)


def frame(body):
    if not isinstance(body, bytes):
        body = json.dumps(body, ensure_ascii=False).encode()
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


class Session:
    def __init__(self):
        self.proc = subprocess.Popen([LS], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.next_id = 1
        self.notifications = []

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, obj):
        self.send_raw(frame(obj))

    def read(self):
        length = None
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise EOFError("server closed its output; stderr: %r" % self.proc.stderr.read())
            line = line.rstrip(b"\r\n")
            if not line:
                break
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        assert length is not None, "reply without Content-Length"
        return json.loads(self.proc.stdout.read(length))

    def read_until(self, pred):
        while True:
            msg = self.read()
            if pred(msg):
                return msg
            self.notifications.append(msg)

    def request(self, method, params=None):
        rid = self.next_id
        self.next_id += 1
        msg = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            msg["params"] = params
        self.send(msg)
        reply = self.read_until(lambda m: m.get("id") == rid)
        assert reply["jsonrpc"] == "2.0"
        return reply

    def notify(self, method, params):
        self.send({"jsonrpc": "2.0", "method": method, "params": params})

    def diagnostics(self):
        return self.read_until(lambda m: m.get("method") == "textDocument/publishDiagnostics")["params"]

    def error_reply(self):
        return self.read_until(lambda m: "error" in m)

    def finish(self):
        self.proc.stdin.close()
        rc = self.proc.wait()
        err = self.proc.stderr.read().decode("utf-8", "replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rc, err


def pos(line, character):
    return {"line": line, "character": character}


def decode_tokens(data, legend):
    toks, line, col = [], 0, 0
    for i in range(0, len(data), 5):
        dl, dc, length, typ, mods = data[i:i + 5]
        line += dl
        col = col + dc if dl == 0 else dc
        toks.append((line, col, length, legend[typ], mods))
    return toks


class FullSession(unittest.TestCase):
    def test_session(self):
        s = Session()
        init = s.request("initialize", {"processId": None, "capabilities": {}, "rootUri": None})
        caps = init["result"]["capabilities"]
        legend = caps["semanticTokensProvider"]["legend"]["tokenTypes"]
        self.assertEqual(caps["textDocumentSync"]["change"], 1)
        self.assertTrue(caps["hoverProvider"] and caps["documentSymbolProvider"])
        s.notify("initialized", {})

        # Open with an error: the span of the second '=' in UTF-16 columns
        # ("local ação = " is 13 units, the string "😀é" 5, " local x " 9).
        s.notify("textDocument/didOpen", {"textDocument": {
            "uri": URI, "languageId": "quelora", "version": 1, "text": WITH_ERROR}})
        d = s.diagnostics()
        self.assertEqual(d["uri"], URI)
        self.assertEqual(len(d["diagnostics"]), 1)
        diag = d["diagnostics"][0]
        self.assertEqual(diag["range"], {"start": pos(1, 29), "end": pos(1, 30)})
        self.assertEqual(diag["message"], "símbolo inesperado próximo '='")
        self.assertEqual(diag["severity"], 1)

        # Change it: the old error is gone, the new one (the unfinished method
        # call on the last line) is reported instead.
        s.notify("textDocument/didChange", {"textDocument": {"uri": URI, "version": 2},
                                            "contentChanges": [{"text": FIXED}]})
        diag = s.diagnostics()["diagnostics"]
        self.assertEqual([x["range"] for x in diag], [{"start": pos(9, 13), "end": pos(9, 14)}])
        self.assertEqual(diag[0]["message"], "símbolo inesperado próximo ':'")

        # Semantic tokens, decoded back into absolute (line, column, length, type).
        toks = decode_tokens(s.request("textDocument/semanticTokens/full",
                                       {"textDocument": {"uri": URI}})["result"]["data"], legend)
        by_start = {(t[0], t[1]): t for t in toks}
        for (line, col, length, typ) in [
                (0, 0, 5, "keyword"),       # local
                (0, 6, 4, "variable"),      # ação
                (0, 13, 5, "string"),       # "😀é": quotes, two units for the emoji, one for é
                (1, 6, 6, "keyword"),       # função
                (1, 13, 4, "function"),     # soma(
                (2, 16, 1, "variable"),     # a
                (2, 18, 1, "operator"),     # +
                (6, 2, 6, "function"),      # mostre
                (6, 9, 6, "string"),        # `Olá ® up to the interpolated name
                (6, 15, 4, "variable"),     # ação inside the template
                (6, 24, 4, "function"),     # soma inside ®{...}
                (6, 32, 1, "number"),       # 1
                (7, 10, 5, "namespace"),    # colar
                (7, 16, 9, "method"),       # maiúscula
        ]:
            self.assertIn((line, col), by_start, (line, col, typ))
            self.assertEqual(by_start[(line, col)][2:4], (length, typ), (line, col))
        # The comment is not a lexeme, and no token crosses a line.
        self.assertNotIn((0, 19), by_start)
        self.assertTrue(all(t[2] > 0 for t in toks))

        # Symbols: the two functions with their whole extent, the top-level local.
        syms = s.request("textDocument/documentSymbol", {"textDocument": {"uri": URI}})["result"]
        by_name = {x["name"]: x for x in syms}
        self.assertEqual(by_name["soma"]["kind"], 12)
        self.assertEqual(by_name["soma"]["range"], {"start": pos(1, 0), "end": pos(4, 3)})
        self.assertEqual(by_name["soma"]["selectionRange"], {"start": pos(1, 13), "end": pos(1, 17)})
        self.assertEqual(by_name["calcule"]["range"]["end"], pos(8, 3))
        self.assertEqual(by_name["ação"]["kind"], 13)
        self.assertEqual(by_name["ação"]["selectionRange"], {"start": pos(0, 6), "end": pos(0, 10)})
        self.assertNotIn("total", by_name)  # not top level

        def labels(line, col):
            r = s.request("textDocument/completion",
                          {"textDocument": {"uri": URI}, "position": pos(line, col)})["result"]
            items = r["items"] if isinstance(r, dict) else r
            return {i["label"]: i for i in items}

        # Inside soma: its parameters and local, the outer local, reserved words, globals.
        inside = labels(3, 10)
        for name in ("total", "a", "b", "soma", "ação", "retorne", "enquanto", "mostre", "colar"):
            self.assertIn(name, inside)
        self.assertNotIn("x", inside)       # parameter of a later function
        # After "colar." the members of the string library, walking the real table.
        members = labels(7, 16)
        self.assertIn("maiúscula", members)
        self.assertIn("corte", members)
        self.assertNotIn("retorne", members)
        self.assertEqual(members["corte"]["kind"], 3)
        # After a method colon on a value: string methods are offered.
        self.assertIn("maiúscula", labels(9, 14))
        # Locals of a finished function are gone after its "fim".
        after = labels(5, 0)
        self.assertNotIn("total", after)
        self.assertIn("soma", after)

        # Hover on a library member and on a base function; nothing on a local.
        h = s.request("textDocument/hover", {"textDocument": {"uri": URI}, "position": pos(7, 18)})["result"]
        self.assertIn("colar.maiúscula(s)", h["contents"]["value"])
        self.assertIn("maiúsculas", h["contents"]["value"])
        self.assertEqual(h["range"], {"start": pos(7, 16), "end": pos(7, 25)})
        # A method call on a plain value: the string library's method.
        s.notify("textDocument/didOpen", {"textDocument": {
            "uri": URI + "2", "languageId": "quelora", "version": 1, "text": 'local s = "x"\ns:corte(1)\n'}})
        s.diagnostics()
        h = s.request("textDocument/hover", {"textDocument": {"uri": URI + "2"}, "position": pos(1, 3)})["result"]
        self.assertIn("colar.corte(s, i [, j])", h["contents"]["value"])
        h = s.request("textDocument/hover", {"textDocument": {"uri": URI}, "position": pos(6, 4)})["result"]
        self.assertIn("mostre(...)", h["contents"]["value"])
        self.assertIsNone(s.request("textDocument/hover",
                                    {"textDocument": {"uri": URI}, "position": pos(2, 10)})["result"])

        s.notify("textDocument/didClose", {"textDocument": {"uri": URI}})
        self.assertEqual(s.diagnostics()["diagnostics"], [])
        self.assertIsNone(s.request("shutdown")["result"])
        s.notify("exit", None)
        rc, err = s.finish()
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "")


class LineEnds(unittest.TestCase):
    def test_tokens_split_at_line_ends_of_every_kind(self):
        # CR LF, a lone CR and LF; a long string and a template across lines.
        text = 'local a = [[x\r\nyé]] .. 1\rlocal b = `😀\n®a`\n'
        s = Session()
        legend = s.request("initialize", {})["result"]["capabilities"][
            "semanticTokensProvider"]["legend"]["tokenTypes"]
        s.notify("textDocument/didOpen", {"textDocument": {"uri": URI, "text": text}})
        d = s.diagnostics()["diagnostics"]
        self.assertEqual(d, [])
        toks = decode_tokens(s.request("textDocument/semanticTokens/full",
                                       {"textDocument": {"uri": URI}})["result"]["data"], legend)
        self.assertEqual([t[:4] for t in toks], [
            (0, 0, 5, "keyword"), (0, 6, 1, "variable"), (0, 8, 1, "operator"),
            (0, 10, 3, "string"), (1, 0, 4, "string"), (1, 5, 2, "operator"), (1, 8, 1, "number"),
            (2, 0, 5, "keyword"), (2, 6, 1, "variable"), (2, 8, 1, "operator"),
            (2, 10, 3, "string"), (3, 0, 1, "string"), (3, 1, 1, "variable"), (3, 2, 1, "string")])
        # Positions past the end of a line or of the text are clamped.
        h = s.request("textDocument/hover", {"textDocument": {"uri": URI}, "position": pos(99, 99)})
        self.assertIsNone(h["result"])
        s.request("shutdown")
        s.notify("exit", None)
        self.assertEqual(s.finish()[0], 0)


class BadInput(unittest.TestCase):
    def test_malformed_frames_and_json_get_errors(self):
        s = Session()
        # Before initialize, requests are refused and notifications dropped.
        s.notify("textDocument/didOpen", {"textDocument": {"uri": URI, "text": "x = = 1"}})
        self.assertEqual(s.request("textDocument/documentSymbol",
                                   {"textDocument": {"uri": URI}})["error"]["code"], -32002)
        s.request("initialize", {})
        self.assertIsNone(s.request("textDocument/documentSymbol", {"textDocument": {"uri": URI}})["result"])
        cases = [
            (frame(b"{nao e json"), -32700),
            (b"Content-Length: abc\r\n\r\n", -32700),
            (b"X-Outro: 1\r\n\r\n", -32700),
            (frame(b"[1, 2]"), -32600),
            (frame(b'"texto"'), -32600),
            (frame(b'{"jsonrpc": "2.0", "id": {"a": 1}, "method": "x"}'), -32600),
            (frame(b'{"jsonrpc": "2.0", "id": 7, "method": "nao/existe"}'), -32601),
            (frame(b'{"jsonrpc": "2.0", "id": 8, "method": "textDocument/hover", "params": 5}'), None),
            (frame(b'{"jsonrpc":"2.0","id":9,"method":"textDocument/completion",'
                   b'"params":{"textDocument":{"uri":7},"position":"x"}}'), None),
            (frame(b"\xff\xfe{}"), -32700),
        ]
        for data, code in cases:
            with self.subTest(data=data):
                s.send_raw(data)
                reply = s.read()
                if code is None:
                    self.assertIn("result", reply)
                else:
                    self.assertEqual(reply["error"]["code"], code, reply)
                    self.assertIn("message", reply["error"])
        # Notifications with nonsense parameters are ignored, the server lives on.
        s.notify("textDocument/didOpen", {"textDocument": 3})
        s.notify("textDocument/didChange", {"textDocument": {"uri": URI}, "contentChanges": "x"})
        self.assertIn("capabilities", s.request("initialize", {})["result"])
        s.request("shutdown")
        s.notify("exit", None)
        self.assertEqual(s.finish()[0], 0)

    def test_oversized_body_is_skipped_and_requests_after_shutdown_refused(self):
        s = Session()
        n = 32 * 1024 * 1024 + 1
        writer = threading.Thread(target=lambda: (
            s.send({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {}}),
            s.send_raw(b"Content-Length: %d\r\n\r\n" % n + b" " * n),
            s.send({"jsonrpc": "2.0", "id": 1, "method": "shutdown"}),
            s.send({"jsonrpc": "2.0", "id": 2, "method": "textDocument/hover", "params": {}}),
            s.send({"jsonrpc": "2.0", "method": "exit"})))
        writer.start()
        self.assertIn("capabilities", s.read()["result"])
        self.assertEqual(s.read()["error"]["code"], -32700)
        self.assertEqual(s.read(), {"jsonrpc": "2.0", "id": 1, "result": None})
        self.assertEqual(s.read()["error"]["code"], -32600)
        writer.join()
        self.assertEqual(s.finish()[0], 0)

    def test_exit_without_shutdown_and_truncated_input(self):
        s = Session()
        s.notify("exit", None)
        self.assertEqual(s.finish()[0], 1)
        s = Session()
        s.send_raw(b"Content-Length: 100\r\n\r\n{\"jsonrpc\"")
        rc, err = s.finish()
        self.assertEqual(rc, 1)
        self.assertNotIn("rastro de pilha", err)

    def test_random_garbage_never_kills_the_server(self):
        rng = random.Random(int(os.environ.get("QL_FUZZ_SEED", "24")))
        valid = frame({"jsonrpc": "2.0", "id": 1, "method": "textDocument/didOpen"})
        for _ in range(int(os.environ.get("QL_FUZZ_ITERS", "30"))):
            body = bytearray(json.dumps({"jsonrpc": "2.0", "method": "textDocument/didOpen", "params": {
                "textDocument": {"uri": URI, "text": "".join(rng.choice("aé😀 =()`®{}\"\n.:ifm")
                                                             for _ in range(rng.randrange(40)))}}},
                ensure_ascii=False).encode())
            for _ in range(rng.randrange(4)):
                body[rng.randrange(len(body))] = rng.randrange(256)
            s = Session()
            s.send_raw(frame({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {}})
                       + frame(bytes(body)) + valid + frame({"jsonrpc": "2.0", "id": 2, "method": "shutdown"}))
            reply = s.read_until(lambda m: m.get("id") == 2)
            self.assertIn("result", reply)
            s.notify("exit", None)
            rc, err = s.finish()
            self.assertEqual(rc, 0, err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
