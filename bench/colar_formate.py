# string formatting of integers and floats.


def main(n):
    total = 0
    for i in range(1, n + 1):
        a = "%d" % i
        b = "%5d|%-8x|%o" % (i, i * 7, i)
        c = "%.3f" % (i / 7)
        d = "%10.2e %g" % (i * 1.5, i / 3)
        e = "id=%d nome=%s total=%.2f" % (i, "x", i * 0.25)
        total = total + len(a) + len(b) + len(c) + len(d) + len(e)
    print(total, "%.3f|%5d|%g|%x" % (n / 7, n, n / 3, n), sep="\t")


main(300000)
