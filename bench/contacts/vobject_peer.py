# The peer side of bench_contacts: python3-vobject reading and writing the same cards, python3-pil shrinking the
# same photo. Prints one number: the seconds the work took (the process start is not counted).
import io, sys, time

mode, path = sys.argv[1], sys.argv[2]
if mode == "parse":
    import vobject
    text = open(path, encoding="utf-8").read()
    start = time.perf_counter()
    count = sum(1 for _ in vobject.readComponents(text))
    print(time.perf_counter() - start, count)
elif mode == "write":
    import vobject
    cards = list(vobject.readComponents(open(path, encoding="utf-8").read()))
    start = time.perf_counter()
    total = sum(len(c.serialize()) for c in cards)
    print(time.perf_counter() - start, len(cards))
elif mode == "shrink":
    from PIL import Image
    data = open(path, "rb").read()
    rounds = int(sys.argv[3])
    start = time.perf_counter()
    for _ in range(rounds):
        img = Image.open(io.BytesIO(data))
        img = img.resize((500, 375), Image.BILINEAR)
        out = io.BytesIO()
        img.save(out, "JPEG", quality=85)
    print(time.perf_counter() - start, rounds)
