import base64
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import unittest

from tests.grid_client import REQUEST_INTERNAL, GridProcess, field_bool, field_bytes, field_int, packet
from tests.test_grid import wait_for_record
from tests.tunnel_client import (WsClient, connect, get_request, post_head, read_head, read_to_end, tunnel_path)

PKI = None
HERE = os.path.dirname(os.path.abspath(__file__))
# Debian's python3-* packages serve the system interpreter, which need not be the one running the tests.
SYSTEM_PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
MIB = 1 << 20


def setUpModule():
    global PKI
    PKI = tempfile.TemporaryDirectory(prefix="grid-tunnel-pki-")


def tearDownModule():
    PKI.cleanup()


def random_bytes(size, seed=1):
    return random.Random(seed).randbytes(size)


class TunnelCase(unittest.TestCase):
    scenario = {"tunnel": {"backend": "echo"}}

    def setUp(self):
        self.grid = GridProcess(self.scenario, pki_dir=PKI.name)
        self.addCleanup(self.grid.close)

    def ws(self, **kwargs):
        client = WsClient(self.grid.port, **kwargs)
        self.addCleanup(client.close)
        return client

    def sock(self, **kwargs):
        client = connect(self.grid.port, **kwargs)
        self.addCleanup(client.close)
        return client

    def get(self, tunnel_id, host="127.0.0.1"):
        """An open GET connection and its answer's head."""
        client = self.sock()
        client.sendall(get_request(tunnel_id, host))
        return client, read_head(client)


def read_exactly(sock, size, buffer=b""):
    """size bytes, or fewer when the connection ends first."""
    while len(buffer) < size:
        data = sock.recv(65536)
        if not data:
            break
        buffer += data
    return buffer


def read_body(sock, reply, size):
    return read_exactly(sock, size, reply.rest)


class Collector(threading.Thread):
    """Reads size bytes in the background, while the test sends."""

    def __init__(self, read):
        super().__init__(daemon=True)
        self._read = read
        self.data = b""
        self.error = None

    def run(self):
        try:
            self.data = self._read()
        except Exception as e:  # reported by the test that waits for it
            self.error = e

    def result(self):
        self.join(120)
        if self.error is not None:
            raise self.error
        return self.data


class WebSocketEndpoint(TunnelCase):
    def test_upgrade_answer_and_unmasked_frames_echoed_unmasked(self):
        client = self.ws()
        self.assertEqual(client.reply.status, "HTTP/1.1 101 Switching Protocols")
        self.assertEqual(client.reply.header("Sec-WebSocket-Accept"), client.expected_accept())
        self.assertEqual((client.reply.header("Upgrade"), client.reply.header("Connection")),
                         ("websocket", "Upgrade"))
        client.send(2, b"first")
        client.send(2, b"")
        self.assertEqual(client.read_frame(), (True, 2, False, b"first"))
        self.assertEqual(client.read_frame(), (True, 2, False, b""))
        request = wait_for_record(self.grid, "http_request", kind="websocket")
        self.assertEqual(request["request_line"], "GET /webaccess/wstun HTTP/1.1")
        self.assertIn(["Sec-WebSocket-Version", "13"], request["headers"])
        frame = wait_for_record(self.grid, "ws_frame", hex=b"first".hex())
        self.assertEqual((frame["fin"], frame["opcode"], frame["masked"], frame["size"]), (True, 2, False, 5))

    def test_megabytes_both_ways_in_largest_frames_and_masked_ones(self):
        client = self.ws()
        data = random_bytes(4 * MIB + 12345)
        pieces = [data[at:at + MIB] for at in range(0, len(data), MIB)]
        collector = Collector(lambda: b"".join(client.read_message() for _ in pieces + [b"m"]))
        collector.start()
        for piece in pieces:
            client.send(2, piece)
        client.send(2, b"masked payload", mask=b"\x01\x02\x03\x04")
        self.assertEqual(collector.result(), data + b"masked payload")
        self.assertEqual(wait_for_record(self.grid, "ws_frame", size=MIB)["masked"], False)
        self.assertTrue(wait_for_record(self.grid, "ws_frame", size=14)["masked"])

    def test_fragmented_message_is_joined_and_pings_answered_unmasked(self):
        client = self.ws()
        client.send(2, b"one-", fin=False)
        client.send(9, b"12345")
        client.send(0, b"two-", fin=False, mask=b"\xaa\xbb\xcc\xdd")
        client.send(0, b"three", fin=True)
        self.assertEqual(client.read_frame(), (True, 10, False, b"12345"))
        self.assertEqual(client.read_frame(), (True, 2, False, b"one-two-three"))

    def test_client_close_is_answered_with_its_code_and_ends_the_link(self):
        client = self.ws()
        client.send(8, (1001).to_bytes(2, "big") + b"bye")
        self.assertEqual(client.read_frame(), (True, 8, False, (1001).to_bytes(2, "big")))
        self.assertTrue(client.at_end())
        frame = wait_for_record(self.grid, "ws_frame", opcode=8)
        self.assertEqual((frame["close_code"], frame["close_reason"]), (1001, "bye"))
        self.assertEqual(wait_for_record(self.grid, "tunnel_closed")["reason"], "closed by client")

    def test_frame_above_one_mebibyte_ends_the_link_before_its_payload(self):
        client = self.ws()
        client.sock.sendall(bytes([0x82, 127]) + (MIB + 1).to_bytes(8, "big"))
        self.assertEqual(client.read_frame(), (True, 8, False, (1009).to_bytes(2, "big")))
        self.assertTrue(client.at_end())
        self.assertIn("1048577 bytes above the limit of 1048576", wait_for_record(self.grid, "error")["text"])

    def test_protocol_violations_close_the_link(self):
        cases = [
            ("reserved opcode", WsClient.frame(3, b"x"), "reserved opcode 3", 1002),
            ("reserved bit", WsClient.frame(2, b"x", rsv=0x40), "reserved bits", 1002),
            ("fragmented ping", WsClient.frame(9, b"x", fin=False), "control frame", 1002),
            ("long ping", bytes([0x89, 126, 0, 126]) + b"p" * 126, "control frame", 1002),
            ("continuation first", WsClient.frame(0, b"x"), "continuation frame without a message", 1002),
            ("message inside a message", WsClient.frame(2, b"a", fin=False) + WsClient.frame(2, b"b"),
             "new message while", 1002),
            ("joined message too long", WsClient.frame(2, b"a" * MIB, fin=False) + WsClient.frame(0, b"b"),
             "message of more than 1048576 bytes", 1009),
        ]
        for conn, (name, wire, text, code) in enumerate(cases):
            with self.subTest(name):
                client = self.ws()
                client.sock.sendall(wire)
                self.assertEqual(client.read_frame(), (True, 8, False, code.to_bytes(2, "big")))
                self.assertTrue(client.at_end())
                self.assertIn(text, wait_for_record(self.grid, "error", conn=conn)["text"])

    def test_bad_upgrade_requests_are_refused(self):
        key = base64.b64encode(b"k" * 16).decode()
        cases = [
            ("version 8", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: %s\r\n"
                          "Sec-WebSocket-Version: 8\r\n" % key, "HTTP/1.1 426 Upgrade Required"),
            ("short key", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: c2hvcnQ=\r\n"
                          "Sec-WebSocket-Version: 13\r\n", "HTTP/1.1 400 Bad Request"),
            ("no upgrade in connection", "Connection: keep-alive\r\nUpgrade: websocket\r\n"
                                         "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n" % key,
             "HTTP/1.1 400 Bad Request"),
            ("no upgrade field", "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                                 "Sec-WebSocket-Version: 13\r\n" % key, "HTTP/1.1 400 Bad Request"),
        ]
        for name, fields, status in cases:
            with self.subTest(name):
                client = self.sock()
                client.sendall(("GET /webaccess/wstun HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % fields).encode())
                self.assertEqual(read_head(client).status, status)
                self.assertEqual(read_to_end(client), b"")
        self.assertEqual(self.grid.records("tunnel_open"), [])

    def test_independent_client_library(self):
        result = subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "ws_peer.py"), str(self.grid.port),
                                 "0", "1", "125", "126", "65536", str(MIB)],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        answer = json.loads(result.stdout)
        self.assertEqual(answer["sizes"], [0, 1, 125, 126, 65536, MIB])
        self.assertEqual(answer["equal"], [True] * 6)
        self.assertTrue(wait_for_record(self.grid, "ws_frame", opcode=9)["masked"])


class WebSocketKnobs(TunnelCase):
    """One tunnel per case, in the order of the cases."""

    cases = [
        ("padded accept", {"ws_accept": "padded"}),
        ("wrong accept", {"ws_accept": "wrong"}),
        ("missing accept and upgrade fields", {"ws_accept": "missing", "ws_upgrade": None, "ws_connection": None}),
        ("pings at once", {"ws_pings": 2, "ws_ping_hex": "0102"}),
        ("ping after a message", {"ws_pings": 1, "ws_ping_after_messages": 1}),
        ("fragments", {"ws_fragments": 3}),
        ("close after bytes", {"ws_close_after_bytes": 5}),
        ("close after messages", {"ws_close_after_messages": 1}),
        ("drop after bytes", {"ws_drop_after_bytes": 3}),
        ("masked frames", {"ws_mask": True}),
    ]
    scenario = {"tunnel": {"backend": "echo"},
                "tunnels": [dict(settings, backend="echo") for _, settings in cases]}

    def test_each_tunnel_gets_its_knob(self):
        clients = {name: self.ws() for name, _ in self.cases}

        client = clients["padded accept"]
        raw = wait_for_record(self.grid, "http_response", tunnel=0)["raw"]
        self.assertIn("Sec-WebSocket-Accept:   %s  \r\n" % client.expected_accept(), raw)
        self.assertEqual(client.reply.header("Sec-WebSocket-Accept").strip(), client.expected_accept())

        client = clients["wrong accept"]
        self.assertNotEqual(client.reply.header("Sec-WebSocket-Accept"), client.expected_accept())
        self.assertEqual(len(base64.b64decode(client.reply.header("Sec-WebSocket-Accept"))), 20)

        reply = clients["missing accept and upgrade fields"].reply
        self.assertEqual((reply.status, reply.headers), ("HTTP/1.1 101 Switching Protocols", []))

        client = clients["pings at once"]
        self.assertEqual(client.read_frame(), (True, 9, False, b"\x01\x02"))
        self.assertEqual(client.read_frame(), (True, 9, False, b"\x01\x02"))
        client.send(10, b"\x01\x02")
        pong = wait_for_record(self.grid, "ws_frame", tunnel=3, opcode=10)
        self.assertEqual(pong["hex"], "0102")
        self.assertEqual(wait_for_record(self.grid, "ws_ping_sent", tunnel=3)["count"], 2)

        client = clients["ping after a message"]
        client.send(2, b"go")
        frames = [client.read_frame(), client.read_frame()]
        self.assertIn((True, 9, False, b"ping"), frames)
        self.assertIn((True, 2, False, b"go"), frames)

        client = clients["fragments"]
        client.send(2, b"0123456789")
        self.assertEqual([client.read_frame() for _ in range(3)],
                         [(False, 2, False, b"0123"), (False, 0, False, b"456"), (True, 0, False, b"789")])

        client = clients["close after bytes"]
        client.send(2, b"abcdefgh")
        self.assertEqual(client.read_frame(), (True, 2, False, b"abcde"))
        self.assertEqual(client.read_frame(), (True, 8, False, (1000).to_bytes(2, "big")))
        self.assertTrue(client.at_end())

        client = clients["close after messages"]
        client.send(2, b"one")
        self.assertEqual(client.read_frame(), (True, 2, False, b"one"))
        self.assertEqual(client.read_frame()[1], 8)

        client = clients["drop after bytes"]
        client.send(2, b"abcdef")
        self.assertEqual(read_to_end(client.sock, client.buffer), bytes([0x82, 6, ord("a")]))
        self.assertEqual(wait_for_record(self.grid, "fault", tunnel=8)["sent_bytes"], 3)

        client = clients["masked frames"]
        client.send(2, b"hidden")
        self.assertEqual(client.read_frame(), (True, 2, True, b"hidden"))


class GetPostEndpoint(TunnelCase):
    def test_get_and_post_of_one_id_join_and_the_post_is_answered_after_its_body(self):
        get, reply = self.get("123")
        self.assertEqual(reply.status, "HTTP/1.1 200 OK")
        self.assertEqual(reply.header("Content-Type"), "application/octet-stream")
        self.assertEqual(reply.header("Content-Length"), str(MIB))
        self.assertEqual(reply.header("Server"), "QuorGrid/1.0 tunnel 127.0.0.1")
        post = self.sock()
        post.sendall(post_head("123", 10) + b"hello")
        self.assertEqual(read_body(get, reply, 5), b"hello")
        post.setblocking(False)
        with self.assertRaises(BlockingIOError):
            post.recv(1)
        post.setblocking(True)
        post.sendall(b"world")
        answer = read_head(post)
        self.assertEqual((answer.status, answer.header("Content-Length")), ("HTTP/1.1 200 OK", "0"))
        self.assertEqual(read_to_end(post, answer.rest), b"")
        self.assertEqual(get.recv(5), b"world")
        request = wait_for_record(self.grid, "http_request", method="POST")
        self.assertEqual((request["path"], request["tunnel_id"]), (tunnel_path("123"), "123"))
        self.assertIn(["Content-Length", "10"], request["headers"])
        self.assertEqual(wait_for_record(self.grid, "post_body")["received"], 10)
        self.assertEqual(len(self.grid.records("tunnel_open")), 1)

    def test_separate_ids_are_separate_tunnels(self):
        first, first_reply = self.get("1")
        second, second_reply = self.get("2")
        for tunnel_id, text in (("2", b"to two"), ("1", b"to one")):
            post = self.sock()
            post.sendall(post_head(tunnel_id, len(text)) + text)
            self.assertEqual(read_head(post).status, "HTTP/1.1 200 OK")
        self.assertEqual(read_body(first, first_reply, 6), b"to one")
        self.assertEqual(read_body(second, second_reply, 6), b"to two")

    def test_megabytes_both_ways(self):
        data = random_bytes(3 * MIB + 777, seed=2)
        get, reply = self.get("big")
        collector = Collector(lambda: self._read_stream(get, reply, len(data), "big"))
        collector.start()
        for at in range(0, len(data), 700000):
            piece = data[at:at + 700000]
            post = self.sock()
            post.sendall(post_head("big", len(piece)) + piece)
            self.assertEqual(read_head(post).status, "HTTP/1.1 200 OK")
        self.assertEqual(collector.result(), data)

    def _read_stream(self, get, reply, size, tunnel_id):
        """Reads GET after GET, each to its Content-Length, until size bytes came."""
        stream = b""
        while True:
            length = int(reply.header("Content-Length"))
            body = read_body(get, reply, min(length, size - len(stream)))
            stream += body
            if len(stream) >= size:
                return stream
            self.assertEqual(read_to_end(get), b"")
            get = connect(self.grid.port)
            self.addCleanup(get.close)
            get.sendall(get_request(tunnel_id))
            reply = read_head(get)

    def test_mux_backend_behind_the_tunnel(self):
        grid = GridProcess({}, pki_dir=PKI.name)
        self.addCleanup(grid.close)
        get = connect(grid.port)
        self.addCleanup(get.close)
        get.sendall(get_request("77"))
        reply = read_head(get)
        post = connect(grid.port)
        self.addCleanup(post.close)
        post.sendall(post_head("77", len(REQUEST_INTERNAL)) + REQUEST_INTERNAL.encode())
        self.assertEqual(read_head(post).status, "HTTP/1.1 200 OK")
        answer = read_head(get, reply.rest)
        self.assertEqual((answer.status, answer.header("Protocol")), ("HTTP/1.0 200 OK", "MUXV2"))
        response = wait_for_record(grid, "response")
        self.assertEqual((response["conn"], response["tunnel"]), (0, 0))

    def test_bad_requests_are_refused(self):
        cases = [
            ("POST of an unknown id", post_head("nobody", 3) + b"abc", "HTTP/1.1 404 Not Found"),
            ("path not hex", b"GET /webaccess/zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"),
            ("hex without id", b"GET /webaccess/6162 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"),
            ("empty id", b"GET /webaccess/69643d HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"),
            ("HTTP/1.0", b"GET %s HTTP/1.0\r\n\r\n" % tunnel_path("5").encode(), "HTTP/1.1 400 Bad Request"),
            ("POST without length", b"POST %s HTTP/1.1\r\n\r\n" % tunnel_path("open").encode(),
             "HTTP/1.1 411 Length Required"),
            ("POST with a bad length", b"POST %s HTTP/1.1\r\nContent-Length: -4\r\n\r\n" %
             tunnel_path("open").encode(), "HTTP/1.1 400 Bad Request"),
        ]
        self.get("open")
        for name, request, status in cases:
            with self.subTest(name):
                client = self.sock()
                client.sendall(request)
                self.assertEqual(read_head(client).status, status)
                self.assertEqual(read_to_end(client), b"")
        self.assertEqual(len(self.grid.records("tunnel_open")), 1)

    def test_absolute_target_and_query_as_a_proxy_sends_them(self):
        client = self.sock()
        client.sendall(("GET http://127.0.0.1:%d%s?WZNQ=5 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                        % (self.grid.port, tunnel_path("42"), self.grid.port)).encode())
        reply = read_head(client)
        self.assertEqual(reply.header("Server"), "QuorGrid/1.0 tunnel 127.0.0.1")
        request = wait_for_record(self.grid, "http_request")
        self.assertEqual((request["kind"], request["tunnel_id"], request["query"]), ("getpost", "42", "WZNQ=5"))


class GetPostLengths(TunnelCase):
    scenario = {"tunnel": {"backend": "echo", "gp_first_get_length": 10, "gp_get_length": 7}}

    def test_every_get_body_is_exactly_its_content_length(self):
        get, reply = self.get("9")
        self.assertEqual(reply.header("Content-Length"), "10")
        post = self.sock()
        data = bytes(range(25))
        post.sendall(post_head("9", len(data)) + data)
        self.assertEqual(read_head(post).status, "HTTP/1.1 200 OK")
        self.assertEqual(read_to_end(get, reply.rest), data[:10])
        for expected in (data[10:17], data[17:24]):
            get, reply = self.get("9")
            self.assertEqual(reply.header("Content-Length"), "7")
            self.assertEqual(read_to_end(get, reply.rest), expected)
        get, reply = self.get("9")
        self.assertEqual(read_body(get, reply, 1), data[24:])
        more = self.sock()
        more.sendall(post_head("9", 6) + b"abcdef")
        self.assertEqual(read_to_end(get), b"abcdef")
        bodies = self.grid.records("get_body")
        self.assertEqual([(b["content_length"], b["sent"]) for b in bodies[:3]], [(10, 10), (7, 7), (7, 7)])


class GetPostKnobs(TunnelCase):
    """One tunnel per case, in the order of the cases."""

    cases = [
        ("available", {"gp_first_get_length": 3, "gp_get_length": "available", "gp_get_cap": 4}),
        ("extra bytes", {"gp_first_get_length": 2, "gp_get_extra_hex": "eeff"}),
        ("zero length", {"gp_first_get_length": 0}),
        ("fields", {"gp_server": "Grid/2 tunnel {host} post-{host}", "gp_content_type": "text/plain"}),
        ("no server", {"gp_server": None}),
        ("get drop", {"gp_first_get_length": 10, "gp_get_drop_after_bytes": 4}),
        ("post drop", {"gp_post_drop_after_bytes": 4}),
        ("early answer", {"gp_post_answer_after_bytes": 0}),
    ]
    scenario = {"tunnels": [dict(settings, backend="echo") for _, settings in cases]}

    def post(self, tunnel_id, data, length=None):
        client = self.sock()
        client.sendall(post_head(tunnel_id, len(data) if length is None else length) + data)
        return client

    def test_each_tunnel_gets_its_knob(self):
        get, reply = self.get("available")
        self.assertEqual(read_to_end(self.post("available", b"abcdef"), b"")[:15], b"HTTP/1.1 200 OK")
        self.assertEqual(read_to_end(get, reply.rest), b"abc")
        get, reply = self.get("available")
        self.assertEqual((reply.header("Content-Length"), read_to_end(get, reply.rest)), ("3", b"def"))
        self.post("available", b"0123456789")
        wait_for_record(self.grid, "post_body", tunnel=0, content_length=10)
        get, reply = self.get("available")
        self.assertEqual((reply.header("Content-Length"), read_to_end(get, reply.rest)), ("4", b"0123"))

        get, reply = self.get("extra bytes")
        self.post("extra bytes", b"xy")
        self.assertEqual(read_to_end(get, reply.rest), b"xy\xee\xff")

        get, reply = self.get("zero length")
        self.assertEqual((reply.header("Content-Length"), read_to_end(get, reply.rest)), ("0", b""))

        get, reply = self.get("fields", host="relay.grid.test:8080")
        self.assertEqual(reply.header("Server"), "Grid/2 tunnel relay.grid.test post-relay.grid.test")
        self.assertEqual(reply.header("Content-Type"), "text/plain")

        _, reply = self.get("no server")
        self.assertIsNone(reply.header("Server"))

        get, reply = self.get("get drop")
        self.post("get drop", b"0123456789")
        self.assertEqual(read_to_end(get, reply.rest), b"0123")
        self.assertEqual(wait_for_record(self.grid, "get_body", tunnel=5)["sent"], 4)
        self.assertEqual(wait_for_record(self.grid, "fault", tunnel=5)["downstream_bytes"], 4)

        get, reply = self.get("post drop")
        self.assertEqual(read_to_end(self.post("post drop", b"0123456789")), b"")
        self.assertEqual(read_body(get, reply, 4), b"0123")
        self.assertEqual(wait_for_record(self.grid, "post_body", tunnel=6)["answered"], False)

        self.get("early answer")
        post = self.post("early answer", b"", length=100)
        answer = read_head(post)
        self.assertEqual(answer.status, "HTTP/1.1 200 OK")
        self.assertEqual(read_to_end(post, answer.rest), b"")
        early = wait_for_record(self.grid, "post_body", tunnel=7)
        self.assertEqual((early["answered"], early["received"], early["complete"]), (True, 0, False))


class GetPostIdle(TunnelCase):
    scenario = {"tunnel": {"backend": "echo", "gp_first_get_length": 1, "gp_idle_ms": 50}}

    def test_tunnel_without_requests_ends_and_its_id_is_refused(self):
        get, reply = self.get("idle")
        get.close()
        self.assertEqual(wait_for_record(self.grid, "tunnel_closed")["reason"], "idle")
        _, reply = self.get("idle")
        self.assertEqual(reply.status, "HTTP/1.1 404 Not Found")
        self.assertEqual(wait_for_record(self.grid, "error")["text"], "tunnel ended")


class DirectEcho(TunnelCase):
    scenario = {"direct": "echo", "tunnel": {"backend": "echo"}}

    def test_raw_bytes_come_back_and_tunnel_requests_still_tunnel(self):
        client = self.sock()
        data = b"GE" + random_bytes(300000, seed=3)
        collector = Collector(lambda: read_exactly(client, len(data)))
        collector.start()
        client.sendall(data)
        self.assertEqual(collector.result(), data)
        self.assertEqual(wait_for_record(self.grid, "connect")["backend"], "echo")
        ws = self.ws()
        ws.send(2, b"still a tunnel")
        self.assertEqual(ws.read_message(), b"still a tunnel")


class OverTls(TunnelCase):
    scenario = {"listen": {"tls": True}, "tunnel": {"backend": "echo", "gp_first_get_length": 4}}

    def test_both_tunnels_on_the_tls_listener(self):
        ca = os.path.join(self.grid.pki, "outer_ca.pem")
        ws = self.ws(tls_ca=ca)
        ws.send(2, b"secure")
        self.assertEqual(ws.read_message(), b"secure")
        get = self.sock(tls_ca=ca)
        get.sendall(get_request("t"))
        reply = read_head(get)
        post = self.sock(tls_ca=ca)
        post.sendall(post_head("t", 4) + b"abcd")
        self.assertEqual(read_head(post).status, "HTTP/1.1 200 OK")
        self.assertEqual(read_to_end(get, reply.rest), b"abcd")


class WebSocketMux(TunnelCase):
    scenario = {}

    def test_multiplexer_session_behind_the_websocket_tunnel(self):
        client = self.ws()
        client.send(2, REQUEST_INTERNAL.encode())
        answer = client.read_message()
        self.assertTrue(answer.startswith(b"HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\n"), answer[:40])
        opened = packet("open", field_bool(False), field_bytes("ECHO"), field_int(2))
        client.send(2, bytes([len(opened) + 1, 0]) + opened + bytes([3, 2]) + b"hi")
        self.assertEqual(client.read_message(), bytes([3, 2]) + b"hi")
        self.assertEqual(wait_for_record(self.grid, "command", name="open")["tunnel"], 0)


if __name__ == "__main__":
    unittest.main()
