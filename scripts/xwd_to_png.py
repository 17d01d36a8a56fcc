#!/usr/bin/env python3
"""Turns an X window dump of a true-colour screen (xwd, Z pixmap of 24 or
32 bits per pixel) into a PNG, with nothing beyond the standard library."""
import struct
import sys
import zlib


def mask_shift(mask):
    shift = 0
    while mask and not mask & 1:
        mask >>= 1
        shift += 1
    return shift, mask


def read_rgb(source):
    """The dump's width, height and pixels as red, green, blue bytes, rows
    top to bottom."""
    data = open(source, "rb").read()
    if len(data) < 100:
        raise SystemExit("%s: not an X window dump" % source)
    fields = struct.unpack(">25I", data[:100])
    header_size, _version, pixmap_format, _depth, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14:17]
    ncolors = fields[19]
    if pixmap_format != 2 or bits_per_pixel not in (24, 32):
        raise SystemExit("only true-colour Z pixmaps of 24 or 32 bits per pixel are read")
    step = bits_per_pixel // 8
    order = "little" if byte_order == 0 else "big"
    channels = [mask_shift(m) for m in (red_mask, green_mask, blue_mask)]
    pixels = data[header_size + ncolors * 12:]
    if len(pixels) < height * bytes_per_line:
        raise SystemExit("%s: the dump ends before its pixels do" % source)
    rgb = bytearray()
    for y in range(height):
        line = pixels[y * bytes_per_line:(y + 1) * bytes_per_line]
        for x in range(width):
            value = int.from_bytes(line[x * step:(x + 1) * step], order)
            for shift, mask in channels:
                rgb.append(((value >> shift) & mask) * 255 // mask if mask else 0)
    return width, height, bytes(rgb)


def convert(source, target):
    width, height, rgb = read_rgb(source)
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        rows += rgb[y * width * 3:(y + 1) * width * 3]

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    open(target, "wb").write(png)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit("usage: xwd_to_png.py DUMP.xwd PICTURE.png")
    convert(sys.argv[1], sys.argv[2])
