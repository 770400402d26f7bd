#!/usr/bin/env python3
"""Writes the terminal's pictures: the lamp bitmaps on.bmp and off.bmp and
the program icon mainicon.ico, all in 4 bits per pixel with the standard
16-colour palette. The files are committed; run this again after changing
a shape or a colour:  python3 src/main/res/make_pictures.py
"""
import os
import struct

# The standard 16-colour palette, in palette order (R, G, B).
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]

# The lamp, top row first: C corner, O outline, W highlight, F fill.
LAMP = [
    "C" + "O" * 14 + "C",
    "OO" + "W" * 4 + "F" * 8 + "OO",
    "OWW" + "F" * 12 + "O",
    "OWW" + "F" * 12 + "O",
    "OW" + "F" * 13 + "O",
    "OW" + "F" * 13 + "O",
    "O" + "F" * 14 + "O",
    "O" + "F" * 14 + "O",
    "OO" + "F" * 12 + "OO",
    "C" + "O" * 14 + "C",
]
LAMP_COLOURS = {
    "on.bmp": {"C": 3, "O": 2, "F": 10, "W": 15},
    "off.bmp": {"C": 3, "O": 8, "F": 7, "W": 15},
}


def palette_bytes():
    return b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in PALETTE)


def pack4(row):
    """One row of palette indices as 4-bit pixels, padded to 4 bytes."""
    out = bytearray()
    for i in range(0, len(row), 2):
        hi = row[i]
        lo = row[i + 1] if i + 1 < len(row) else 0
        out.append(hi << 4 | lo)
    while len(out) % 4:
        out.append(0)
    return bytes(out)


def pack1(row):
    """One row of 1-bit mask values, padded to 4 bytes."""
    out = bytearray()
    for i in range(0, len(row), 8):
        byte = 0
        for j, v in enumerate(row[i:i + 8]):
            byte |= (v & 1) << (7 - j)
        out.append(byte)
    while len(out) % 4:
        out.append(0)
    return bytes(out)


def info_header(width, height, image_size):
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, 4, 0, image_size, 0, 0, 16, 0)


def bmp(rows):
    h, w = len(rows), len(rows[0])
    bits = b"".join(pack4(r) for r in reversed(rows))  # bottom-up
    header = info_header(w, h, len(bits)) + palette_bytes()
    offset = 14 + len(header)
    file_header = struct.pack("<2sIHHI", b"BM", offset + len(bits), 0, 0, offset)
    return file_header + header + bits


def icon_picture(size):
    """The icon: a monitor with a green prompt, on a transparent ground.
    Returns (indices, mask) rows, mask 1 = transparent."""
    s = size / 32.0
    px = [[None] * size for _ in range(size)]

    def rect(x0, y0, x1, y1, c):
        for y in range(int(y0 * s), max(int(round(y1 * s)), int(y0 * s) + 1)):
            for x in range(int(x0 * s), max(int(round(x1 * s)), int(x0 * s) + 1)):
                if 0 <= x < size and 0 <= y < size:
                    px[y][x] = c

    rect(1, 3, 31, 25, 8)    # case, grey
    rect(2, 4, 30, 24, 7)    # bezel, silver
    rect(4, 6, 28, 22, 0)    # screen, black
    # prompt ">" and cursor "_" in bright green
    for i in range(4):
        rect(7 + i, 9 + i, 9 + i, 10 + i, 10)
        rect(7 + i, 16 - i, 9 + i, 17 - i, 10)
    rect(14, 17, 21, 19, 10)
    rect(12, 25, 20, 28, 8)  # neck
    rect(8, 28, 24, 30, 7)   # foot
    rect(8, 29, 24, 30, 8)
    rect(25, 20, 27, 21, 10)  # power lamp
    indices = [[(c if c is not None else 0) for c in row] for row in px]
    mask = [[(1 if c is None else 0) for c in row] for row in px]
    return indices, mask


def ico():
    images = []
    for size in (16, 32):
        indices, mask = icon_picture(size)
        xor = b"".join(pack4(r) for r in reversed(indices))
        andm = b"".join(pack1(r) for r in reversed(mask))
        data = info_header(size, size * 2, len(xor) + len(andm)) + palette_bytes() + xor + andm
        images.append((size, data))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        entries += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(data), offset)
        offset += len(data)
        blobs += data
    return out + entries + blobs


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, colours in LAMP_COLOURS.items():
        rows = [[colours[ch] for ch in row] for row in LAMP]
        assert all(len(r) == 16 for r in rows) and len(rows) == 10
        with open(os.path.join(here, name), "wb") as f:
            f.write(bmp(rows))
    with open(os.path.join(here, "mainicon.ico"), "wb") as f:
        f.write(ico())


if __name__ == "__main__":
    main()
