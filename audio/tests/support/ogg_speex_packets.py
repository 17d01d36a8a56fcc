#!/usr/bin/env python3
"""Prints the speex frames of an Ogg Speex file as our decoder takes them.

Reads the Ogg pages of the file named by the first argument, joins their
segments into packets, leaves out the speex header, the comment packet and
the extra headers the header announces, and writes every audio packet to
standard output as a 4-byte little-endian length and its bytes. Standard
library only, so that the check does not share code with what it checks.
"""

import struct
import sys


def packets(data):
    at = 0
    partial = b""
    while at < len(data):
        if data[at:at + 4] != b"OggS":
            raise SystemExit("not an Ogg page at %d" % at)
        segments = data[at + 26]
        table = data[at + 27:at + 27 + segments]
        at += 27 + segments
        for lacing in table:
            partial += data[at:at + lacing]
            at += lacing
            # A lacing value under 255 ends the packet.
            if lacing < 255:
                yield partial
                partial = b""


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    found = list(packets(data))
    header = found[0]
    if not header.startswith(b"Speex   "):
        raise SystemExit("no speex header")
    frames_per_packet, extra_headers = struct.unpack_from("<ii", header, 64)
    if frames_per_packet != 1:
        raise SystemExit("expected one frame per packet, found %d" % frames_per_packet)
    out = sys.stdout.buffer
    for packet in found[2 + extra_headers:]:
        out.write(struct.pack("<I", len(packet)))
        out.write(packet)


if __name__ == "__main__":
    main()
