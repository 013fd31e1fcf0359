# Mandelbrot: allocation-free floating-point loop; only the checksum (points
# inside the set and total iterations), no bitmap.
def main(n, limit):
    inside, total = 0, 0
    for y in range(n):
        ci = 2.0 * y / n - 1.0
        for x in range(n):
            cr = 2.0 * x / n - 1.5
            zr, zi = 0.0, 0.0
            k = 0
            while k < limit:
                zr2, zi2 = zr * zr, zi * zi
                if zr2 + zi2 > 4.0:
                    break
                zi = 2.0 * zr * zi + ci
                zr = zr2 - zi2 + cr
                k = k + 1
            if k == limit:
                inside = inside + 1
            total = total + k
    return inside, total


print(*main(800, 50), sep="\t")
