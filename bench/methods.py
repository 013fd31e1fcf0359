# Method calls through classes, with a two-level inheritance.
class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def move(self, dx, dy):
        self.x = self.x + dx
        self.y = self.y + dy

    def norm1(self):
        x, y = self.x, self.y
        if x < 0:
            x = -x
        if y < 0:
            y = -y
        return x + y


class Point3(Point):
    def __init__(self, x, y, z):
        self.x = x
        self.y = y
        self.z = z

    def norm1(self):
        z = self.z
        if z < 0:
            z = -z
        return Point.norm1(self) + z


def main(n):
    p = Point(0, 0)
    q = Point3(1, 2, 3)
    s = 0
    for i in range(1, n + 1):
        p.move(i % 5 - 2, i % 3 - 1)
        q.move(1 - i % 4, 2 - i % 5)
        s = s + p.norm1() + q.norm1()
    return s, p.x, p.y, q.x, q.y


print(*main(1500000), sep="\t")
