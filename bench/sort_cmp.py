# Sort integers with a comparison function (descending order).
from functools import cmp_to_key


def gen(n, x):
    a = []
    for i in range(n):
        x = (x * 1103515245 + 12345) % 2147483648
        a.append(x % 1000000)
    return a


def greater_first(x, y):
    return -1 if x > y else (1 if x < y else 0)


a = gen(300000, 42)
a.sort(key=cmp_to_key(greater_first))
s = 0
for i in range(0, len(a), 101):
    s = (s + a[i] * (i + 1)) % 1000000007
print(len(a), a[0], a[149999], a[-1], s, sep="\t")
