# Files line by line: writes about 100 MB of numbered lines, reads them back
# by lines and number by number, and sums the numbers.
import os
import tempfile


def main(n):
    fd, name = tempfile.mkstemp(prefix="quelora_")
    os.close(fd)
    with open(name, "w") as f:
        for i in range(1, n + 1):
            f.write(str(i))
            f.write("\n")

    by_lines = 0
    with open(name) as f:
        for line in f:
            by_lines += int(line)

    by_numbers = 0
    with open(name) as g:
        while True:
            line = g.readline()
            if not line:
                break
            by_numbers += int(line)
    os.remove(name)
    return by_lines, by_numbers


print(*main(12000000), sep="\t")
