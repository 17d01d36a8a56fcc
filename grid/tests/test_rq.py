"""The reconnect queue service: keyed streams that survive their connections."""

import socket
import unittest

from tests import test_grid
from tests.grid_client import REQUEST_INTERNAL, WAIT_SECONDS, Fields, encode_frame, encode_vint, field_bytes, \
    field_int, packet
from tests.test_grid import GridCase, wait_for_record

setUpModule = test_grid.setUpModule
tearDownModule = test_grid.tearDownModule

KEY = "0123456789abcdef0123456789abcdef"


def request_text(key=KEY, state="0", lb=None):
    lines = ["RQ / HTTP/1.0"]
    if key is not None:
        lines.append("Key: " + key)
    lines.append("State: " + state)
    if lb is not None:
        lines.append("Lb: %d" % lb)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def data_frame(payload):
    return encode_vint(len(payload) + 1) + payload


def report_frame(count, flags=0):
    body = field_int(count) + field_int(flags)
    return encode_vint(0) + encode_vint(len(body)) + body


class RqClient:
    """The client end of one connection of a queue, written apart from the grid's code."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("grid closed the connection")
        self.buffer += data

    def open(self, **kwargs):
        """Sends the request; returns the status line, the headers and the raw reply."""
        self.sock.sendall(request_text(**kwargs))
        while True:
            for end in (b"\r\n\r\n", b"\n\n"):
                if end in self.buffer:
                    raw, self.buffer = self.buffer.split(end, 1)
                    lines = raw.decode("latin-1").replace("\r\n", "\n").split("\n")
                    headers = dict(line.split(": ", 1) for line in lines[1:])
                    return lines[0], headers, raw + end
            self._fill()

    def send(self, *frames):
        self.sock.sendall(b"".join(frames))

    def _vint(self, start):
        value, shift = 0, 0
        for used, byte in enumerate(self.buffer[start:], start=1):
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value, used
        return None

    def frame(self):
        """("data", payload) or ("report", (count, flags))."""
        while True:
            first = self._vint(0)
            if first is not None:
                value, used = first
                if value:
                    if len(self.buffer) >= used + value - 1:
                        payload = self.buffer[used:used + value - 1]
                        self.buffer = self.buffer[used + value - 1:]
                        return "data", payload
                else:
                    second = self._vint(used)
                    if second is not None and len(self.buffer) >= used + second[1] + second[0]:
                        start = used + second[1]
                        body = Fields(self.buffer[start:start + second[0]])
                        self.buffer = self.buffer[start + second[0]:]
                        flags = body.int()
                        return "report", (body.int(), flags)
            self._fill()

    def data(self, count):
        """The next count data payloads; reports in between are collected in self.reports."""
        payloads = []
        self.reports = getattr(self, "reports", [])
        while len(payloads) < count:
            kind, value = self.frame()
            (payloads if kind == "data" else self.reports).append(value)
        return payloads

    def closed(self):
        try:
            while True:
                self._fill()
        except (EOFError, ConnectionResetError):
            return True


class RqCase(GridCase):
    def rq(self):
        client = RqClient(self.grid.port)
        self.addCleanup(client.close)
        return client


class EchoQueue(RqCase):
    scenario = {"rq": {"backend": "echo", "report_every": 2,
                       "requests": [{"drop_after_received_packets": 3}, {}, {}]}}

    def test_a_break_loses_nothing_and_resends_only_what_state_left_out(self):
        first = self.rq()
        status, headers, _ = first.open()
        self.assertEqual((status, headers["State"], headers["Server"]), ("HTTP/1.0 200 OK", "0", "127.0.0.1"))
        first.send(data_frame(b"p1"), data_frame(b"p2"))
        self.assertEqual(first.data(2), [b"p1", b"p2"])
        first.send(report_frame(1), data_frame(b"p3"), data_frame(b"p4"), data_frame(b"p5"))
        self.assertTrue(first.closed())
        wait_for_record(self.grid, "rq_detached", conn=0, reason="dropped")

        second = self.rq()
        status, headers, _ = second.open(state="2")
        self.assertEqual((status, headers["State"]), ("HTTP/1.0 200 OK", "3"))
        second.send(data_frame(b"p4"), data_frame(b"p5"))
        self.assertEqual(second.data(3), [b"p3", b"p4", b"p5"])
        # One report comes by itself after two more packets, one because the client asks.
        second.send(report_frame(0, flags=1))
        while second.reports.count((5, 0)) < 2:
            second.reports.append(second.frame()[1])
        data = [(r["seq"], bytes.fromhex(r["hex"])) for r in self.grid.records("rq_data")]
        self.assertEqual(data, [(1, b"p1"), (2, b"p2"), (3, b"p3"), (4, b"p4"), (5, b"p5")])
        resent = [(r["conn"], r["seq"]) for r in self.grid.records("rq_sent") if r["resend"]]
        self.assertEqual(resent, [(1, 3)])

    def test_a_newer_connection_replaces_the_older(self):
        self.rq().open()
        older = self.rq()
        older.open()
        newer = self.rq()
        self.assertEqual(newer.open()[1]["State"], "0")
        self.assertTrue(older.closed())
        self.assertEqual(wait_for_record(self.grid, "rq_detached", conn=1)["reason"], "replaced")
        newer.send(data_frame(b"still echoed"))
        self.assertEqual(newer.data(1), [b"still echoed"])


class Requests(RqCase):
    """One request per case, in the order of the cases; the overrides follow that order."""

    cases = [
        ("no key", {"key": None}, {}, "HTTP/1.0 400 Bad Request"),
        ("state not a number", {"state": "x"}, {}, "HTTP/1.0 400 Bad Request"),
        ("unknown key with a state", {"key": "f" * 32, "state": "5"}, {}, "HTTP/1.0 404 Not Found"),
        ("scripted status", {}, {"status": 503, "reason": "Busy"}, "HTTP/1.0 503 Busy"),
        ("no state field", {"lb": 7}, {"state": None}, "HTTP/1.0 200 OK"),
        ("state beyond what was sent", {"state": "9"}, {}, "HTTP/1.0 409 Conflict"),
        ("text state, line feeds, no server", {}, {"state": "12abc", "line_end": "\n", "server": None,
                                                   "headers": [["X-Extra", "1"]]}, "HTTP/1.0 200 OK"),
        ("forgotten key", {"state": "0"}, {"forget": True}, "HTTP/1.0 200 OK"),
    ]
    scenario = {"rq": {"backend": "echo", "lb": 4, "requests": [case[2] for case in cases]}}

    def test_reply_table(self):
        replies = {}
        for name, request, _, status in self.cases:
            with self.subTest(name):
                replies[name] = self.rq().open(**request)
                self.assertEqual(replies[name][0], status)
        self.assertNotIn("State", replies["no state field"][1])
        self.assertEqual(replies["no state field"][1]["Server"], "-4-.127.0.0.1")
        raw = replies["text state, line feeds, no server"][2]
        self.assertEqual(raw, b"HTTP/1.0 200 OK\nState: 12abc\nX-Extra: 1\n\n")
        self.assertEqual(wait_for_record(self.grid, "rq_request", request=4)["lb"], "7")
        self.assertEqual(wait_for_record(self.grid, "rq_queue_closed")["reason"], "forgotten")
        self.assertEqual([r["queue"] for r in self.grid.records("rq_reply") if r["status"] == 200], [0, 0, 1])


class Faults(RqCase):
    scenario = {"rq": {"backend": "echo", "idle_ms": 50, "requests": [{}, {}, {}, {}, {"stall": True}]}}

    def test_bad_frames_close_the_link_and_an_idle_queue_is_forgotten(self):
        cases = [
            ("frame above the limit", encode_vint(16 * 1024 * 1024 + 2), "above the limit"),
            ("report beyond what was sent", report_frame(1), "outside 0..0"),
            ("vint past its tenth byte", b"\xff" * 10, "tenth byte"),
        ]
        for number, (name, data, text) in enumerate(cases):
            with self.subTest(name):
                client = self.rq()
                client.open(key="%032x" % number)
                client.send(data)
                self.assertTrue(client.closed())
                self.assertIn(text, wait_for_record(self.grid, "error", conn=number)["text"])
        wait_for_record(self.grid, "rq_queue_closed", key="%032x" % 0, reason="idle")
        self.assertEqual(self.rq().open(key="%032x" % 0, state="1")[0], "HTTP/1.0 404 Not Found")
        stalled = self.rq()
        stalled.sock.sendall(request_text())
        wait_for_record(self.grid, "fault", fault="stall", stage="rq_reply")
        stalled.sock.setblocking(False)
        with self.assertRaises(BlockingIOError):
            stalled.sock.recv(1)


class MuxInside(RqCase):
    def test_the_queue_carries_a_multiplexer_session(self):
        client = self.rq()
        client.open()
        request = REQUEST_INTERNAL.encode()
        client.send(data_frame(request[:10]), data_frame(request[10:]))
        stream = b""
        while b"\r\n\r\n" not in stream:
            stream += client.data(1)[0]
        head, rest = stream.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\nProtocol: MUXV2"))
        client.send(data_frame(encode_frame(0, packet("ping", field_bytes(b"inside")))))
        expected = encode_frame(0, field_bytes(b"inside") + field_bytes("pong"))
        while len(rest) < len(expected):
            rest += client.data(1)[0]
        self.assertEqual(rest, expected)
        self.assertEqual(wait_for_record(self.grid, "command", name="ping")["rq"], 0)


if __name__ == "__main__":
    unittest.main()
