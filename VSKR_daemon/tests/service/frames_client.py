#!/usr/bin/env python3
"""A client of the daemon's command socket that knows nothing of our code.

  frames_client.py send SOCKET HEX          one frame out, one back
  frames_client.py length SOCKET N HEX      a frame whose length field says N
  frames_client.py check SOCKET N          a check of an id that makes the
                                            body N bytes long
  frames_client.py silent SOCKET            connects, sends nothing

Prints the reply body in hexadecimal ("" for an empty one), or "closed"
when the server closed the connection without a whole reply; "silent"
prints "dropped" once the server has closed the connection.
"""
import socket
import struct
import sys


def read_exactly(conn, size):
    data = b""
    while len(data) < size:
        try:
            chunk = conn.recv(size - len(data))
        except ConnectionResetError:
            # The server closed with our bytes unread.
            return None
        if not chunk:
            return None
        data += chunk
    return data


def exchange(path, length, body):
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.settimeout(60)
    conn.connect(path)
    frame = struct.pack("<I", length) + body
    try:
        if len(frame) < 4096:
            # Byte by byte: the server must gather a frame from any split.
            for byte in frame:
                conn.sendall(bytes([byte]))
        else:
            conn.sendall(frame)
    except (BrokenPipeError, ConnectionResetError):
        pass
    header = read_exactly(conn, 4)
    if header is None:
        return "closed"
    (size,) = struct.unpack("<I", header)
    reply = read_exactly(conn, size)
    return "closed" if reply is None else reply.hex().upper()


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "send":
        body = bytes.fromhex(sys.argv[3])
        print(exchange(path, len(body), body))
    elif mode == "length":
        print(exchange(path, int(sys.argv[3]), bytes.fromhex(sys.argv[4])))
    elif mode == "check":
        # The id's length field takes 3 bytes and a count byte, the command
        # "check" 7 bytes with its own.
        size = int(sys.argv[3])
        identifier = b"i" * (size - 11)
        body = identifier + len(identifier).to_bytes(3, "little") + b"\x03check\x05\x01"
        print(exchange(path, len(body), body))
    elif mode == "silent":
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.settimeout(60)
        conn.connect(path)
        print("connected", flush=True)
        print("dropped" if conn.recv(1) == b"" else "answered")


main()
