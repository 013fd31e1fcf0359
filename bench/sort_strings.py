# Sort strings in natural (byte) order.
def gen(n, x):
    a = []
    for i in range(n):
        x = (x * 1103515245 + 12345) % 2147483648
        a.append("chave-" + str(x % 1000003) + "-" + str(x % 97))
    return a


a = gen(300000, 42)
a.sort()
equal = 0
for i in range(1, len(a)):
    if a[i] == a[i - 1]:
        equal += 1
print(len(a), a[0], a[149999], a[-1], equal, sep="\t")
