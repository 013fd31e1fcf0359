# Spectral norm: power method on a truncated infinite matrix; short calls and
# floating-point arithmetic over vectors.
def A(i, j):
    ij = i + j
    return 1.0 / (ij * (ij + 1) // 2 + i + 1)


def Av(x, y, n):
    for i in range(n):
        a = 0.0
        for j in range(n):
            a = a + x[j] * A(i, j)
        y[i] = a


def Atv(x, y, n):
    for i in range(n):
        a = 0.0
        for j in range(n):
            a = a + x[j] * A(j, i)
        y[i] = a


def AtAv(x, y, t, n):
    Av(x, t, n)
    Atv(t, y, n)


def main(n):
    u, v, t = [], [], []
    for i in range(n):
        u.append(1.0)
        v.append(0.0)
        t.append(0.0)
    for i in range(10):
        AtAv(u, v, t, n)
        AtAv(v, u, t, n)
    vBv, vv = 0.0, 0.0
    for i in range(n):
        vBv = vBv + u[i] * v[i]
        vv = vv + v[i] * v[i]
    r = (vBv / vv) ** 0.5
    print(int((r * 1e9 + 0.5) // 1))


main(400)
