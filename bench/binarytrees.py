# Binary trees: many short-lived nodes plus one long-lived tree, which
# exercises the memory manager.
def tree(d):
    if d == 0:
        return []
    d = d - 1
    return [tree(d), tree(d)]


def check(t):
    if t:
        return 1 + check(t[0]) + check(t[1])
    return 1


def main(n):
    min_depth = 4
    max_depth = n
    if max_depth < min_depth + 2:
        max_depth = min_depth + 2
    stretch = max_depth + 1
    print("stretch tree of depth " + str(stretch) + "\t check: " + str(check(tree(stretch))))
    long_lived = tree(max_depth)
    for d in range(min_depth, max_depth + 1, 2):
        times = 1 << (max_depth - d + min_depth)
        total = 0
        for i in range(times):
            total = total + check(tree(d))
        print(str(times) + "\t trees of depth " + str(d) + "\t check: " + str(total))
    print("long lived tree of depth " + str(max_depth) + "\t check: " + str(check(long_lived)))


main(15)
