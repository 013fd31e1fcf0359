# JSON round trip: build a document of nested records and lists (about 20 MB
# of text), encode it, decode it and walk the result.
import os
import sys

# This file's own name would shadow the standard module: drop its folder
# from the search path before importing.
sys.path = [p for p in sys.path if os.path.abspath(p or ".") != os.path.dirname(os.path.abspath(__file__))]
import json  # noqa: E402


def build(n):
    regs = []
    for i in range(1, n + 1):
        regs.append({
            "id": i,
            "nome": "usuario" + str(i),
            "ativo": i % 3 == 0,
            "saldo": i + 0.25,
            "tags": ["t" + str(i % 7), "t" + str(i % 11), "geral"],
            "endereco": {"rua": "Rua das Flores " + str(i % 500), "numero": i % 1000, "cep": None},
            "notas": [i * 0.5 + 0.125, i * 0.25 + 0.375, 1.75, -i],
            "descricao": "linha \"" + str(i) + "\"\tcom\nescapes e texto comum para encher",
        })
    return {"versao": 1, "registros": regs}


def walk(doc):
    n = ids = ativos = tags = textos = numeros = nulos = 0
    soma = 0.0
    for r in doc["registros"]:
        n = n + 1
        ids = ids + r["id"]
        if r["ativo"]:
            ativos = ativos + 1
        for t in r["tags"]:
            tags = tags + len(t)
        textos = textos + len(r["nome"]) + len(r["descricao"])
        e = r["endereco"]
        numeros = numeros + e["numero"]
        if e["cep"] is None:
            nulos = nulos + 1
        soma = soma + r["saldo"]
        for x in r["notas"]:
            soma = soma + x
    return n, ids, ativos, tags, textos, numeros, nulos, soma


doc = build(75000)
text = json.dumps(doc, separators=(",", ":"), ensure_ascii=False)
print(len(text))
back = json.loads(text)
print(*walk(back), sep="\t")
