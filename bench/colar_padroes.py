# Patterns: iterate over the words of a generated text, substitute with a
# string, a table and a function, and searches.
import re
import sys

sys.setrecursionlimit(10000)

SYLLABLES = ["ma", "to", "ca", "se", "li", "ra", "po", "de", "nu", "vi", "que", "bra", "o", "a", "es"]


def join(t, i, j):
    if i == j:
        return t[i]
    mid = (i + j) // 2
    return join(t, i, mid) + join(t, mid + 1, j)


# A text of n words, with numbers and punctuation, generated deterministically.
def generate(n):
    seed = 12345
    parts = [None] * (n + 1)
    for i in range(1, n + 1):
        word = ""
        seed = (seed * 1103515245 + 12345) % 2147483648
        for k in range(1, 1 + seed % 4 + 1):
            word = word + SYLLABLES[(seed >> (k * 4)) % len(SYLLABLES)]
        if seed % 11 == 0:
            word = word + " " + str(seed % 1000)
        if seed % 7 == 0:
            word = word + ","
        parts[i] = word + (".\n" if i % 12 == 0 else " ")
    return join(parts, 1, n)


def main(n):
    text = generate(n)
    words, letters = 0, 0
    count = {}
    for m in re.finditer(r"[A-Za-z]+", text):
        p = m.group(0)
        words = words + 1
        letters = letters + len(p)
        count[p] = count.get(p, 0) + 1
    numbers = 0
    for m in re.finditer(r"[0-9]+", text):
        numbers = numbers + int(m.group(0))
    pairs = 0
    for m in re.finditer(r"([A-Za-z]+) ([A-Za-z]+)", text):
        pairs = pairs + len(m.group(1)) - len(m.group(2))

    t1, n1 = re.subn(r"a", "4", text)
    t2, n2 = re.subn(r"([A-Za-z]+)([0-9]*)", r"\2\1", text)
    swap = {"ma": "MA", "to": "TO", "que": "QUE", "bra": "BRA"}
    t3, n3 = re.subn(r"[A-Za-z]+", lambda m: swap.get(m.group(0), m.group(0)), text)
    t4, n4 = re.subn(r"[A-Za-z]+", lambda m: m.group(0).upper() if len(m.group(0)) > 7 else m.group(0), text)

    lines = 0
    pos = 0
    while True:
        i = text.find("\n", pos)
        if i < 0:
            break
        lines = lines + 1
        pos = i + 1
    starts = 0
    for m in re.finditer(r"[^\n]+", text):
        if re.match(r"[A-Za-z]+ [A-Za-z]", m.group(0)):
            starts = starts + 1

    print(len(text), words, letters, count["ma"], numbers, pairs, sep="\t")
    print(n1, len(t1), n2, len(t2), n3, len(t3), n4, len(t4), t4[:40], sep="\t")
    print(lines, starts, sep="\t")


main(200000)
