"""The agent link's packets and frames as the Python peers of the tests
write and read them, written apart from our C++ code so that a fault in our
codec is not mirrored here.

A packet is a row of fields appended one after another; a reader takes them
back from the end. An integer is its magnitude's bytes, least significant
first, followed by one count byte whose top bit marks a negative value; a
text is its bytes followed by its length as an integer; a flag is "T" or
"F". A frame is the body's length as a 32-bit number in the machine's own
byte order, then the body.
"""
import struct

FRAME_HEADER = 4


def put_int(value):
    magnitude = abs(value)
    body = b""
    while magnitude:
        body += bytes([magnitude & 0xFF])
        magnitude >>= 8
    count = len(body) | (0x80 if value < 0 else 0)
    return body + bytes([count])


def put_text(text):
    data = text.encode() if isinstance(text, str) else text
    return data + put_int(len(data))


def put_bool(value):
    return b"T" if value else b"F"


def put_vector(items):
    # Read back from the end, the count comes first and the items in order.
    return b"".join(put_text(item) for item in reversed(items)) + put_int(len(items))


def put_map(entries):
    body = b""
    for key in sorted(entries):
        body += put_text(key) + put_text(entries[key])
    return body + put_int(len(entries))


class Reader:
    """Takes fields off the end of a packet; raises ValueError on a field
    that the packet does not hold whole."""

    def __init__(self, data):
        self.data = data

    def int(self):
        if not self.data:
            raise ValueError("short")
        count = self.data[-1]
        size = count & 0x7F
        if size > 8 or len(self.data) < size + 1:
            raise ValueError("short")
        magnitude = int.from_bytes(self.data[-1 - size:-1], "little")
        self.data = self.data[:-1 - size]
        return -magnitude if count & 0x80 else magnitude

    def text(self):
        size = self.int()
        if size < 0 or size > len(self.data):
            raise ValueError("short")
        value = self.data[len(self.data) - size:]
        self.data = self.data[:len(self.data) - size]
        return value.decode(errors="replace")

    def bool(self):
        if not self.data:
            raise ValueError("short")
        value = self.data[-1:] == b"T"
        self.data = self.data[:-1]
        return value

    def vector(self):
        return [self.text() for _ in range(self.int())]

    def map(self):
        entries = {}
        for _ in range(self.int()):
            value = self.text()
            key = self.text()
            entries[key] = value
        return entries


def frame(body):
    return struct.pack("=I", len(body)) + body


def length_only(size):
    """A frame header announcing size bytes, without a body."""
    return struct.pack("=I", size)


def read_exactly(conn, size):
    """size bytes from the socket, or None once it ends or fails first."""
    data = b""
    while len(data) < size:
        try:
            chunk = conn.recv(size - len(data))
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(conn):
    """One frame's body, or None once the socket ends or fails first."""
    header = read_exactly(conn, FRAME_HEADER)
    if header is None:
        return None
    return read_exactly(conn, struct.unpack("=I", header)[0])
