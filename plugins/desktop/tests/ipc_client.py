#!/usr/bin/env python3
"""An independent client of the local message channel: builds its frames
by hand (an 8-byte length in the machine's order, then the payload).

usage: ipc_client.py <socket path> <case>

Every case first reads the frame that the server sends on connecting and
checks that it is b"hello" + the case name. It then writes the case's bytes
and, for the cases that must end the connection, waits for the server to
close it. Exit code 0 when all went as expected, 1 otherwise.
"""
import socket
import struct
import sys
import time


def frame(payload):
    return struct.pack("=q", len(payload)) + payload


def pattern(size, seed):
    return bytes((seed + i * 7) % 251 for i in range(size))


def read_exact(sock, count):
    data = b""
    while len(data) < count:
        piece = sock.recv(count - len(data))
        if not piece:
            raise EOFError("closed after %d of %d bytes" % (len(data), count))
        data += piece
    return data


def trickle(sock, data, cuts):
    # Pauses between the pieces, so that the server's reads see them apart.
    start = 0
    for cut in list(cuts) + [len(data)]:
        sock.sendall(data[start:cut])
        start = cut
        time.sleep(0.05)


def batch_sizes():
    # Dense small frames, whose length fields fall anywhere in a read, then
    # one over a read piece and a few small ones behind it.
    return [1 + (i * 13) % 50 for i in range(1000)] + [20000, 1, 2, 3]


def batch(sock):
    sock.sendall(b"".join(frame(pattern(size, i % 251)) for i, size in enumerate(batch_sizes())))


CASES = {
    "split": (lambda s: trickle(s, frame(b"split payload"), [1, 3, 8, 10]), False),
    "sizes": (lambda s: trickle(s, frame(pattern(8192, 1)) + frame(pattern(8193, 2)), [4, 8200, 8204]), False),
    "batch": (batch, False),
    "zero": (lambda s: s.sendall(frame(b"") + frame(b"after")), True),
    "negative": (lambda s: s.sendall(struct.pack("=q", -5) + b"x" * 16), True),
    "oversized": (lambda s: s.sendall(struct.pack("=q", (64 << 20) + 1) + b"x" * 16), True),
    "top_bit": (lambda s: s.sendall(struct.pack("=Q", 1 << 63)), True),
}


def main():
    path, case = sys.argv[1], sys.argv[2]
    write, must_close = CASES[case]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    (length,) = struct.unpack("=q", read_exact(sock, 8))
    greeting = read_exact(sock, length)
    if greeting != b"hello " + case.encode():
        print("unexpected greeting %r" % greeting, file=sys.stderr)
        return 1
    write(sock)
    if must_close:
        sock.settimeout(60)
        if sock.recv(1) != b"":
            print("server sent more instead of closing", file=sys.stderr)
            return 1
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
