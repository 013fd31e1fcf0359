# Fill and read an array: growth at the end, indexed reads and updates.
def main(n, rounds):
    a = []
    for i in range(1, n + 1):
        a.append((i * 7) % 1000)
    s = 0
    for r in range(rounds):
        for i in range(n):
            s = s + a[i]
    for i in range(1, n):
        a[i] = (a[i] + a[i - 1]) % 1000
    return s, a[n - 1], len(a)


print(*main(1000000, 20), sep="\t")
