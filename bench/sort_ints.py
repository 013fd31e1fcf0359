# Sort integers in natural order: a million pseudo-random values.
def gen(n, x):
    a = []
    for i in range(n):
        x = (x * 1103515245 + 12345) % 2147483648
        a.append(x)
    return a


def summary(a):
    s = 0
    for i in range(0, len(a), 97):
        s = (s + a[i] * (i + 1)) % 1000000007
    return s


a = gen(1000000, 42)
a.sort()
print(len(a), a[0], a[499999], a[-1], summary(a), sep="\t")
b = gen(300000, 7)
for i in range(len(b)):
    b[i] = b[i] % 1000  # many repeats
b.sort()
b.sort()  # already sorted
print(len(b), b[0], b[149999], b[-1], summary(b), sep="\t")
