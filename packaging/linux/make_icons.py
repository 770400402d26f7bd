#!/usr/bin/env python3
"""Writes the terminal's desktop icons for the Linux package from the
picture of the program icon (src/main/res/make_pictures.py draws it for
mainicon.ico): PNG files at the hicolor theme's usual sizes, and an SVG
that draws the 32-pixel picture as squares, for any size. The files are
committed; run this again after changing the icon:
    python3 packaging/linux/make_icons.py
"""
import os
import struct
import sys
import zlib

sys.dont_write_bytecode = True  # nothing left beside make_pictures.py

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "src", "main", "res"))
from make_pictures import PALETTE, icon_picture  # noqa: E402

SIZES = (16, 24, 32, 48, 64, 128, 256)


def png(size):
    """The picture at size x size as an RGBA PNG, transparent around it."""
    indices, mask = icon_picture(size)
    raw = bytearray()
    for y in range(size):
        raw.append(0)  # no filter
        for x in range(size):
            r, g, b = PALETTE[indices[y][x]]
            raw += bytes((r, g, b, 0 if mask[y][x] else 255))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def svg():
    """The 32-pixel picture, one rectangle per run of a colour in a row."""
    indices, mask = icon_picture(32)
    rects = []
    for y in range(32):
        x = 0
        while x < 32:
            if mask[y][x]:
                x += 1
                continue
            c = indices[y][x]
            end = x
            while end < 32 and not mask[y][end] and indices[y][end] == c:
                end += 1
            r, g, b = PALETTE[c]
            rects.append('  <rect x="%d" y="%d" width="%d" height="1" fill="#%02x%02x%02x"/>'
                         % (x, y, end - x, r, g, b))
            x = end
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" '
            'viewBox="0 0 32 32" shape-rendering="crispEdges">\n'
            + "\n".join(rects) + "\n</svg>\n")


def main():
    out = os.path.join(HERE, "icons")
    os.makedirs(out, exist_ok=True)
    for size in SIZES:
        with open(os.path.join(out, "%d.png" % size), "wb") as f:
            f.write(png(size))
    with open(os.path.join(out, "scalable.svg"), "w") as f:
        f.write(svg())


if __name__ == "__main__":
    main()
