#!/usr/bin/env python3
"""Whether an X window dump shows a colour: exits 0 when at least COUNT of
its pixels are within TOLERANCE (default 12) of RRGGBB in each channel,
which a stream of 16-bit colour and a scaled picture keep, else 1. Prints
how many there are."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xwd_to_png import read_rgb  # noqa: E402


def main():
    if len(sys.argv) not in (4, 5):
        raise SystemExit("usage: xwd_colour.py DUMP.xwd RRGGBB COUNT [TOLERANCE]")
    colour = bytes.fromhex(sys.argv[2])
    if len(colour) != 3:
        raise SystemExit("the colour is six hexadecimal digits")
    wanted = int(sys.argv[3])
    tolerance = int(sys.argv[4]) if len(sys.argv) == 5 else 12
    _width, _height, rgb = read_rgb(sys.argv[1])
    red, green, blue = colour
    found = sum(1 for i in range(0, len(rgb), 3)
                if abs(rgb[i] - red) <= tolerance and abs(rgb[i + 1] - green) <= tolerance
                and abs(rgb[i + 2] - blue) <= tolerance)
    print("%d pixels of #%s" % (found, sys.argv[2]))
    sys.exit(0 if found >= wanted else 1)


if __name__ == "__main__":
    main()
