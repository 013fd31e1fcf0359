# Producer, filter and consumer in chained coroutines (generators).
def producer(n):
    for i in range(1, n + 1):
        yield i


def filter_(source):
    for v in source:
        if v % 3 != 0:
            yield v * 2


def consumer(source):
    total, count = 0, 0
    for v in source:
        total = (total + v) % 1000000007
        count = count + 1
    return total, count


print(*consumer(filter_(producer(1500000))), sep="\t")


def echo():
    a = yield
    while True:
        a = yield a + 1


co = echo()
next(co)
x = 0
for i in range(500000):
    v = co.send(x)
    x = v % 1000
print(x)
