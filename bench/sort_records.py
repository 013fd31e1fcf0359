# Sort records by two fields: age ascending, then name.
from functools import cmp_to_key


def gen(n, x):
    a = []
    for i in range(1, n + 1):
        x = (x * 1103515245 + 12345) % 2147483648
        a.append({"idade": x % 90, "nome": "p" + str(x % 5000), "id": i})
    return a


def before(r, s):
    if r["idade"] != s["idade"]:
        return -1 if r["idade"] < s["idade"] else 1
    if r["nome"] != s["nome"]:
        return -1 if r["nome"] < s["nome"] else 1
    return -1 if r["id"] < s["id"] else (1 if r["id"] > s["id"] else 0)


a = gen(150000, 42)
a.sort(key=cmp_to_key(before))
s = 0
for i in range(0, len(a), 53):
    s = (s + a[i]["id"] * (i + 1) + a[i]["idade"]) % 1000000007
print(len(a), a[0]["nome"], a[0]["idade"], a[-1]["nome"], a[-1]["idade"], s, sep="\t")
