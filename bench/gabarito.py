# Template strings in a loop: names and expressions interpolated on every turn.
def main(n):
    nome = "item"
    total = 0
    ultimo = ""
    for i in range(1, n + 1):
        s = f"{nome} {i}: {i * 2} de {i % 7}"
        total = total + len(s)
        ultimo = s
    return total, ultimo


print(*main(1000000), sep="\t")
