# String building: short lines concatenated with numbers, reports that grow by
# accumulation with +, and tree-shaped joins of fields.


def join(t, i, j):
    if i == j:
        return t[i]
    mid = (i + j) // 2
    return join(t, i, mid) + "," + join(t, mid + 1, j)


def main(n):
    total = 0
    for i in range(1, n + 1):
        line = "item " + str(i) + ": " + str(i * 3) + " de " + str(n) + " (" + str(i % 7) + ")"
        total = total + len(line)

    # reports of 250 lines, each built by accumulation
    acc = 0
    last = ""
    for r in range(1, n // 1000 + 1):
        report = "relatório " + str(r) + "\n"
        for i in range(1, 251):
            report = report + "linha " + str(i) + " valor " + str(i * r % 997) + "\n"
        acc = acc + len(report.encode())
        last = report

    # joins of 1000 fields
    fields = [None] * 1001
    joined_total = 0
    joined = ""
    for r in range(1, n // 1000 + 1):
        for i in range(1, 1001):
            fields[i] = "c" + str(i + r)
        joined = join(fields, 1, 1000)
        joined_total = joined_total + len(joined)

    print(total, acc, len(last.encode()), last.encode()[-12:].decode(), joined_total, joined[:20], sep="\t")


main(400000)
