# Closures: creating functions with captured variables and calling them.
def adder(k):
    return lambda x: x + k


def counter():
    c = 0

    def step():
        nonlocal c
        c = c + 1
        return c
    return step


def main(n):
    s = 0
    for i in range(1, n + 1):
        f = adder(i % 100)
        s = s + f(i)
    count = counter()
    for i in range(1, n + 1):
        count()
    compose = lambda f, g: (lambda x: f(g(x)))
    h = compose(adder(1), adder(2))
    for i in range(1, n + 1):
        s = s + h(i) % 3
    return s, count()


print(*main(2000000), sep="\t")
