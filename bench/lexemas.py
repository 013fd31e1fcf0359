# Lexeme service: a 10 MB source (one realistic block repeated) becomes a list
# of lexeme records (kind, span, text, value, identifier bytes, template
# interpolations), which is then summarised.
import re
import sys

BLOCK = """-- Calcula a média ponderada das notas de cada aluno da turma atual, com pesos.
-- As notas e os pesos vêm na mesma ordem; uma nota sem peso não conta na média.
local função médiaPonderada(notasDoAluno, pesosDasAvaliações, nomeDoAluno)
  local somaPonderada, somaDosPesos = 0, 0
  para índice = 1, #notasDoAluno início
    somaPonderada = somaPonderada + notasDoAluno[índice] * pesosDasAvaliações[índice]
    somaDosPesos = somaDosPesos + pesosDasAvaliações[índice]
  fim
  se somaDosPesos == 0 então retorne nulo, "nenhuma avaliação com peso para este aluno" fim
  mostre(`Média de ®nomeDoAluno: ®{somaPonderada / somaDosPesos} (pesos: ®{somaDosPesos})`)
  retorne somaPonderada / somaDosPesos, "calculada com sucesso para o aluno indicado"
fim
""".encode()

RESERVED = {w.encode() for w in (
    "e", "pare", "início", "senão", "senãose", "fim", "falso", "para", "função", "vápara",
    "se", "em", "local", "nulo", "não", "ou", "repita", "retorne", "então", "verdadeiro",
    "até", "enquanto")}

TOKEN = re.compile(rb"""
    (?P<space>[ \t\r\n\v\f]+)
  | (?P<comment>--[^\r\n]*)
  | (?P<template>`[^`]*`)
  | (?P<string>"[^"\r\n]*"|'[^'\r\n]*')
  | (?P<number>[0-9]+(?:\.[0-9]+)?)
  | (?P<name>[A-Za-z_\x80-\xff][A-Za-z0-9_\x80-\xff]*)
  | (?P<symbol>//|\.\.\.|\.\.|==|>=|<=|~=|<<|>>|::|.)
""", re.VERBOSE | re.DOTALL)

_ident_cache = {}


def identifier(b):
    """Leading bytes of b that form a Unicode identifier (0 when none)."""
    r = _ident_cache.get(b)
    if r is None:
        text = b.decode("utf-8", "replace")
        n = 0
        for i, ch in enumerate(text):
            if not (ch.isidentifier() if i == 0 else ("a" + ch).isidentifier()) or ch == "\ufffd":
                break
            n += len(ch.encode())
        r = _ident_cache[b] = n
    return r


def interpolations(t, base):
    out = []
    n = len(t)
    close = n - 1
    i = 1
    while i + 1 < n:
        c = t[i]
        if c == 0x5C:
            i += 2
            continue
        if c == 0xC2 and t[i + 1] == 0xAE:
            p = i + 2
        elif c == 0xE2 and i + 2 < n and t[i + 1] == 0x93 and t[i + 2] == 0x87:
            p = i + 3
        else:
            i += 1
            continue
        if p < close and t[p] == 0x7B:
            q = p + 1
            if q >= close:
                return out, True
            depth = 1
            j = q
            while j < close:
                if t[j] == 0x7B:
                    depth += 1
                elif t[j] == 0x7D:
                    depth -= 1
                    if depth == 0:
                        break
                j += 1
            if j >= close:
                return out, True
            out.append({"início": base + q, "fim": base + j, "expressão": True})
            i = j + 1
        else:
            m = identifier(t[p:close]) if p < close else 0
            if m == 0:
                i = p
                continue
            out.append({"início": base + p, "fim": base + p + m, "expressão": False})
            i = p + m
    return out, False


def lexemas(src):
    records = []
    for m in TOKEN.finditer(src):
        kind = m.lastgroup
        if kind == "space" or kind == "comment":
            continue
        start, end = m.span()
        text = m.group()
        if kind == "name":
            if text in RESERVED:
                records.append({"tipo": "palavra", "início": start, "fim": end, "texto": text})
            else:
                records.append({"tipo": "nome", "início": start, "fim": end, "texto": text,
                                "valor": text, "octetosIdentificador": identifier(text)})
        elif kind == "number":
            records.append({"tipo": "número", "início": start, "fim": end, "texto": text})
        elif kind == "string":
            records.append({"tipo": "colar", "início": start, "fim": end, "texto": text,
                            "valor": text[1:-1]})
        elif kind == "template":
            interps, incomplete = interpolations(text, start)
            records.append({"tipo": "gabarito", "início": start, "fim": end, "texto": text,
                            "interpolações": interps, "gabaritoIncompleto": incomplete,
                            "valor": text[1:-1]})
        else:
            records.append({"tipo": "símbolo", "início": start, "fim": end, "texto": text})
    return records


def main():
    target = 10000000
    times = target // len(BLOCK) + 1
    src = BLOCK * times
    records = lexemas(src)
    by_kind = {}
    sum_end = sum_value = sum_ident = ninterp = 0
    for r in records:
        by_kind[r["tipo"]] = by_kind.get(r["tipo"], 0) + 1
        sum_end += r["fim"]
        v = r.get("valor")
        if v is not None:
            sum_value += len(v)
        o = r.get("octetosIdentificador")
        if o is not None:
            sum_ident += o
        i = r.get("interpolações")
        if i is not None:
            ninterp += len(i)
    out = sys.stdout
    out.write(f"{len(src)}\t{len(records)}\t{ninterp}\n")
    for kind in ("nome", "palavra", "número", "colar", "gabarito", "símbolo"):
        out.write(f"{kind}\t{by_kind.get(kind, 0)}\n")
    out.write(f"{sum_end}\t{sum_value}\t{sum_ident}\n")


main()
