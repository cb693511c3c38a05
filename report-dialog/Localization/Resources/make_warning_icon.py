#!/usr/bin/env python3
"""Draws the report applications' warning icon (an amber triangle with an exclamation mark) and
writes it as Warning.icns: one 256 x 256 PNG image under the type "ic08".

    python3 make_warning_icon.py Warning.icns
"""
import struct
import sys
import zlib

SIZE = 256
SAMPLES = 4  # per axis, for smooth edges

BORDER = (60, 45, 20)
FILL = (250, 190, 40)
MARK = (40, 30, 15)


def colour_at(x, y):
    """The colour at a point of the 0..1 square (y down), or None outside the triangle."""
    top, bottom = 0.06, 0.92
    if y < top or y > bottom:
        return None
    half = (y - top) / (bottom - top) * 0.46
    if abs(x - 0.5) > half:
        return None
    inner = half - 0.045
    if y > bottom - 0.04 or abs(x - 0.5) > inner:
        return BORDER
    if abs(x - 0.5) < 0.045 and 0.33 < y < 0.68:
        return MARK
    if (x - 0.5) ** 2 + (y - 0.78) ** 2 < 0.05 ** 2:
        return MARK
    return FILL


def pixel(px, py):
    red = green = blue = alpha = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            colour = colour_at((px + (sx + 0.5) / SAMPLES) / SIZE, (py + (sy + 0.5) / SAMPLES) / SIZE)
            if colour is not None:
                red += colour[0]
                green += colour[1]
                blue += colour[2]
                alpha += 1
    if alpha == 0:
        return b"\0\0\0\0"
    return bytes((red // alpha, green // alpha, blue // alpha, alpha * 255 // (SAMPLES * SAMPLES)))


def png(rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    raw = b"".join(b"\0" + row for row in rows)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    rows = [b"".join(pixel(x, y) for x in range(SIZE)) for y in range(SIZE)]
    image = png(rows)
    entry = b"ic08" + struct.pack(">I", 8 + len(image)) + image
    with open(sys.argv[1], "wb") as out:
        out.write(b"icns" + struct.pack(">I", 8 + len(entry)) + entry)


if __name__ == "__main__":
    main()
