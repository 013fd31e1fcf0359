# Fannkuch-redux: generates every permutation of 1..n (rotation counters) and
# counts the prefix reversals; small integer arrays.
def main(n):
    perm, cur, count = [], [], []
    for i in range(n):
        perm.append(i)
        cur.append(0)
        count.append(0)
    maximum, total, sign = 0, 0, 1
    r = n
    while True:
        while r != 1:
            count[r - 1] = r
            r = r - 1
        for i in range(n):
            cur[i] = perm[i]
        flips = 0
        k = cur[0]
        while k != 0:
            i, j = 0, k
            while i < j:
                t = cur[i]
                cur[i] = cur[j]
                cur[j] = t
                i = i + 1
                j = j - 1
            flips = flips + 1
            k = cur[0]
        if flips > maximum:
            maximum = flips
        total = total + sign * flips
        sign = -sign
        # Next permutation: rotate the prefix of length r + 1 until a counter is left.
        while True:
            if r == n:
                return total, maximum
            first = perm[0]
            for i in range(r):
                perm[i] = perm[i + 1]
            perm[r] = first
            count[r] = count[r] - 1
            if count[r] > 0:
                break
            r = r + 1


total, maximum = main(9)
print(total)
print("Pfannkuchen(9) = " + str(maximum))
