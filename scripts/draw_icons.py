#!/usr/bin/env python3
"""Draws the application icon at the sizes the program carries, as PNG
files in the folder given: a white ring with a tail on a blue rounded
square. Standard library only; each pixel is the mean of 8x8 samples so
that the small sizes stay smooth.
Usage: draw_icons.py FOLDER"""
import math
import struct
import sys
import zlib

SIZES = (96, 64, 48, 32, 24, 16)
SAMPLES = 8
BLUE = (0x1f, 0x5f, 0xbf)
WHITE = (0xff, 0xff, 0xff)


def shade(x, y):
    """Colour and cover of a point of the unit square."""
    # The rounded square: corners of radius 0.18.
    r = 0.18
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return None
    d = math.hypot(x - 0.5, y - 0.47)
    if 0.21 <= d <= 0.33:
        return WHITE
    # The tail: a bar from the ring's lower right towards the corner.
    u, v = x - 0.62, y - 0.62
    along = (u + v) / math.sqrt(2)
    across = (u - v) / math.sqrt(2)
    if 0 <= along <= 0.22 and abs(across) <= 0.055:
        return WHITE
    return BLUE


def pixels(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter type: none
        for px in range(size):
            sums = [0, 0, 0]
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    colour = shade((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    if colour is None:
                        continue
                    covered += 1
                    for i in range(3):
                        sums[i] += colour[i]
            if covered:
                row += bytes(round(s / covered) for s in sums)
            else:
                row += bytes(3)
            row.append(round(255 * covered / (SAMPLES * SAMPLES)))
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(size):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels(size), 9)) +
            chunk(b"IEND", b""))


def main():
    folder = sys.argv[1]
    for size in SIZES:
        with open(f"{folder}/Quor_Lumvar_{size}x{size}.png", "wb") as out:
            out.write(png(size))


if __name__ == "__main__":
    main()
