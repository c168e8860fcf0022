#!/usr/bin/env python3
"""Writes a web build of about 32 MB for the asset benchmark: pages, scripts and style sheets that compress as
text does, and fonts and images that barely compress, in the proportions of a real web UI build."""
import os
import random
import sys

out = sys.argv[1]
rng = random.Random(44)
words = ("const let function return import export default async await if else for while new class this "
         "props state render useEffect useState Promise then catch window document element value").split()


def text_file(size):
    parts = []
    total = 0
    while total < size:
        line = " ".join(rng.choice(words) for _ in range(12)) + ";\n"
        parts.append(line)
        total += len(line)
    return "".join(parts)[:size].encode()


def write(path, data):
    full = os.path.join(out, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)


write("index.html", b"<!doctype html><html><head><style>body{margin:0}</style><script>window.k=1</script></head>"
      b"<body><script type=\"module\" src=\"/assets/index-00000000.js\"></script></body></html>")
for i in range(80):
    write(f"assets/chunk{i:02d}-{i:08x}.js", text_file(100_000))
for i in range(5):
    write(f"assets/style{i}-{i:08x}.css", text_file(40_000))
for i in range(10):
    write(f"viewer/static/woff2/font{i}.woff2", rng.randbytes(2_300_000))
for i in range(6):
    write(f"viewer/resources/images/icon-{i}.png", rng.randbytes(4_000))
