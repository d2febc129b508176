#!/usr/bin/env python3
"""Makes a compressed vnode-disk image with zlib: a big-endian header (chunk count, size),
an index of (offset from the header, stored size) per 64 KiB chunk, then the chunks, each
raw DEFLATE or, when that would not be smaller, stored as 65536 bytes.

usage: mkvnz.py INPUT OUTPUT [--level N] [--header-offset H]
"""
import argparse
import struct
import zlib

CHUNK = 65536


def deflate(data, level):
    z = zlib.compressobj(level, zlib.DEFLATED, -15)
    return z.compress(data) + z.flush()


def image(data, level=9, header_offset=0):
    chunks = [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)]
    stored = []
    for c in chunks:
        z = deflate(c, level)
        # A stored size of exactly 64 KiB means "not compressed": never emit a stream that long.
        stored.append(z if len(z) < CHUNK else c.ljust(CHUNK, b"\0"))
    out = bytearray(b"\0" * header_offset)
    out += struct.pack(">Ii", len(chunks), len(data))
    at = 8 + 8 * len(chunks)
    for s in stored:
        out += struct.pack(">ii", at, len(s))
        at += len(s)
    for s in stored:
        out += s
    return bytes(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--level", type=int, default=9)
    ap.add_argument("--header-offset", type=int, default=0)
    a = ap.parse_args()
    with open(a.input, "rb") as f:
        data = f.read()
    with open(a.output, "wb") as f:
        f.write(image(data, a.level, a.header_offset))


if __name__ == "__main__":
    main()
