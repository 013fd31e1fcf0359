# Tight numeric loop: integer and floating-point arithmetic on locals.
def main(n):
    s = 0
    x = 0.0
    for i in range(1, n + 1):
        s = (s + i * (i % 7) + i // 3) % 1000003
        x = x * 0.5 + i
    return s, int(x // 1)


print(*main(10000000), sep="\t")
