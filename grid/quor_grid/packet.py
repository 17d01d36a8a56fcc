"""Field codec of control packets and the vint of frame headers.

A packet is read from its end: every field ends with what tells its size,
so the reader takes the command name first and the other fields in reverse
order of writing.
"""

MAX_INT_BYTES = 8
VINT_MAX_BYTES = 10


class PacketError(Exception):
    pass


def vint(value):
    if value < 0:
        raise ValueError("vint of a negative value")
    out = bytearray()
    while True:
        group = value & 0x7F
        value >>= 7
        if value:
            out.append(group | 0x80)
        else:
            out.append(group)
            return bytes(out)


def read_vint(data, start=0):
    """Returns (value, byte count), or None when the data ends inside the vint."""
    value = 0
    count = 0
    for byte in memoryview(data)[start:]:
        value |= (byte & 0x7F) << (7 * count)
        count += 1
        if not byte & 0x80:
            return value & 0xFFFFFFFFFFFFFFFF, count
        if count == VINT_MAX_BYTES:
            raise PacketError("vint continued past its tenth byte")
    return None


def _magnitude(value):
    out = bytearray()
    while value:
        out.append(value & 0xFF)
        value >>= 8
    return out


def push_uint(out, value):
    if value < 0:
        raise ValueError("unsigned field of a negative value")
    body = _magnitude(value)
    if len(body) > MAX_INT_BYTES:
        raise ValueError("integer field wider than 64 bits")
    out += body
    out.append(len(body))


def push_int(out, value):
    body = _magnitude(abs(value))
    if len(body) > MAX_INT_BYTES:
        raise ValueError("integer field wider than 64 bits")
    out += body
    out.append(len(body) | (0x80 if value < 0 else 0))


def push_bool(out, value):
    out += b"T" if value else b"F"


def push_bytes(out, value):
    if isinstance(value, str):
        value = value.encode("utf-8")
    out += value
    push_uint(out, len(value))


def push_map(out, mapping):
    """A string map: entries in byte order of their keys, then the count."""
    entries = sorted((_as_bytes(k), _as_bytes(v)) for k, v in mapping.items())
    for key, value in entries:
        push_bytes(out, key)
        push_bytes(out, value)
    push_uint(out, len(entries))


def pack_map(mapping):
    out = bytearray()
    push_map(out, mapping)
    return bytes(out)


def _as_bytes(value):
    return value.encode("utf-8") if isinstance(value, str) else bytes(value)


class Reader:
    """Takes fields off the end of a packet; every size is checked against what is left."""

    def __init__(self, data):
        self._data = memoryview(bytes(data))
        self._end = len(self._data)

    def remaining(self):
        return self._end

    def _take_last(self, count):
        if count > self._end:
            raise PacketError("error parsing packet")
        self._end -= count
        return bytes(self._data[self._end:self._end + count])

    def pop_uint(self):
        count_byte = self._take_last(1)[0]
        if count_byte > MAX_INT_BYTES:
            raise PacketError("number too big to be stored in native variable")
        return int.from_bytes(self._take_last(count_byte), "little")

    def pop_int(self):
        count_byte = self._take_last(1)[0]
        negative = bool(count_byte & 0x80)
        count = count_byte & 0x7F
        if count > MAX_INT_BYTES:
            raise PacketError("number too big to be stored in native variable")
        magnitude = int.from_bytes(self._take_last(count), "little")
        if negative:
            if magnitude == 0 or magnitude > 1 << 63:
                raise PacketError("number too big to be stored in native variable")
            return -magnitude
        if magnitude >= 1 << 63:
            raise PacketError("number too big to be stored in native variable")
        return magnitude

    def pop_bool(self):
        byte = self._take_last(1)
        if byte not in (b"T", b"F"):
            raise PacketError("error parsing packet")
        return byte == b"T"

    def pop_bytes(self):
        length = self.pop_int()
        if length < 0 or length > self._end:
            raise PacketError("error parsing packet")
        return self._take_last(length)

    def pop_str(self):
        return self.pop_bytes().decode("utf-8", errors="surrogateescape")
