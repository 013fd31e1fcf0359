# Insert and remove at both ends of a list: queue, stack and deque.
def main(rounds, size):
    l = []
    for i in range(1, size + 1):
        l.append(i)
    s = 0
    for r in range(1, rounds + 1):
        l.append(r)              # end
        l.insert(0, r * 3)       # start
        s = s + l.pop(0)         # start
        s = s + l.pop()          # end
        l.append(r % 7)
        s = s + l.pop(0) % 13    # the queue moves
    return s, len(l), l[0], l[-1]


print(*main(1000000, 200), sep="\t")
p = []
for i in range(1, 2000001):
    p.append(i)
s = 0
while len(p) > 0:
    s = s + p.pop()
print(s, len(p), sep="\t")
