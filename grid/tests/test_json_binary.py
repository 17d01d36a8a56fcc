"""The binary json reader against values laid out by hand, and its refusals."""

import unittest

from quor_grid import json_binary
from quor_grid.packet import PacketError, push_bytes, push_int, push_uint


def typed(kind, body=b""):
    out = bytearray(body)
    push_int(out, kind)
    return bytes(out)


def string(text):
    out = bytearray()
    push_bytes(out, text)
    return typed(json_binary.STRING, out)


def number(value):
    out = bytearray()
    push_int(out, value)
    return typed(json_binary.NUMBER, out)


def counted(kind, body, count):
    out = bytearray(body)
    push_uint(out, count)
    return typed(kind, out)


def key(text):
    out = bytearray()
    push_bytes(out, text)
    return bytes(out)


class Decode(unittest.TestCase):
    def test_values(self):
        cases = [
            ("null", b"\x00", None),
            ("string", b"ab\x02\x01\x01\x01", "ab"),
            ("empty string", b"\x00\x01\x01", ""),
            ("zero", b"\x00\x04\x01", 0),
            ("negative number", b"\x2c\x01\x82\x04\x01", -300),
            ("array, first element nearest the count", counted(json_binary.ARRAY, number(5) + string("x"), 2),
             ["x", 5]),
            ("object, last key nearest the count",
             counted(json_binary.OBJECT, number(1) + key("a") + typed(json_binary.NULL) + key("b"), 2),
             {"a": 1, "b": None}),
            ("nested", counted(json_binary.OBJECT, counted(json_binary.ARRAY, b"", 0) + key("list"), 1),
             {"list": []}),
        ]
        for name, data, expected in cases:
            with self.subTest(name):
                self.assertEqual(json_binary.decode(data), expected)

    def test_refusals(self):
        deep = typed(json_binary.NULL)
        for _ in range(json_binary.MAX_DEPTH + 1):
            deep = counted(json_binary.ARRAY, deep, 1)
        cases = [
            ("empty", b""),
            ("unknown type", typed(9)),
            ("count beyond the data", counted(json_binary.ARRAY, b"", 1000)),
            ("string cut short", b"a\x05\x01\x01\x01"),
            ("member without its value", counted(json_binary.OBJECT, key("a"), 1)),
            ("nesting too deep", deep),
            ("bytes before the value", b"x" + number(1)),
        ]
        for name, data in cases:
            with self.subTest(name):
                with self.assertRaises(PacketError):
                    json_binary.decode(data)

    def test_nesting_at_the_limit_is_read(self):
        value = typed(json_binary.NULL)
        for _ in range(json_binary.MAX_DEPTH):
            value = counted(json_binary.ARRAY, value, 1)
        decoded = json_binary.decode(value)
        for _ in range(json_binary.MAX_DEPTH):
            decoded = decoded[0]
        self.assertIsNone(decoded)


if __name__ == "__main__":
    unittest.main()
