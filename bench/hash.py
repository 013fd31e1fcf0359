# String-keyed hash tables with keys built by concatenation: insert, lookup, traversal.
def main(n, rounds):
    t = {}
    for i in range(1, n + 1):
        t["k" + str(i)] = i
    s = 0
    misses = 0
    for r in range(1, rounds + 1):
        for i in range(1, n + 1):
            s = s + t["k" + str((i * 7 + r) % n + 1)]
            if t.get("x" + str(i)) is None:
                misses = misses + 1
    c = 0
    total = 0
    for k, v in t.items():
        c = c + 1
        total = total + v
    return c, total, s, misses


print(*main(200000, 4), sep="\t")
