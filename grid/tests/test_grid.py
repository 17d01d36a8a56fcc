import base64
import hashlib
import os
import ssl
import subprocess
import tempfile
import time
import unittest

from tests.grid_client import (REQUEST_INTERNAL, REQUEST_STRICT, Fields, GridProcess, MuxClient, decode_map,
                               encode_vint, field_bool, field_bytes, field_int, packet, run_scenario_check)

PKI = None


def setUpModule():
    global PKI
    PKI = tempfile.TemporaryDirectory(prefix="grid-test-pki-")


def tearDownModule():
    PKI.cleanup()


def key_id(cert_text):
    return hashlib.sha512(cert_text.encode()).hexdigest()[:8]


def signature_verifies(cert_text, signed_text, signature):
    """Checks a bare-digest PKCS#1 v1.5 signature with the openssl command."""
    with tempfile.TemporaryDirectory() as folder:
        paths = {name: os.path.join(folder, name) for name in ("cert", "digest", "sig")}
        with open(paths["cert"], "w") as f:
            f.write(cert_text)
        with open(paths["digest"], "wb") as f:
            f.write(hashlib.sha512(signed_text.encode()).digest())
        with open(paths["sig"], "wb") as f:
            f.write(signature)
        result = subprocess.run(["openssl", "pkeyutl", "-verify", "-certin", "-inkey", paths["cert"],
                                 "-in", paths["digest"], "-sigfile", paths["sig"]], capture_output=True)
        return result.returncode == 0


def wait_for_record(grid, event, **fields):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for line in grid.records(event):
            if all(line.get(k) == v for k, v in fields.items()):
                return line
        time.sleep(0.02)
    raise AssertionError("no %s record with %r in %r" % (event, fields, grid.records()))


class GridCase(unittest.TestCase):
    scenario = {}

    def setUp(self):
        self.grid = GridProcess(self.scenario, pki_dir=PKI.name)
        self.addCleanup(self.grid.close)

    def connect(self, **kwargs):
        client = MuxClient(self.grid.port, **kwargs)
        self.addCleanup(client.close)
        return client


class HandshakeAnswer(GridCase):
    def test_default_answer_offers_both_certificates_and_a_signed_latest(self):
        status, headers = self.connect().handshake()
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(headers["Protocol"], "MUXV2")
        self.assertGreaterEqual(len(headers["Server"].split(" ")), 3)
        data = MuxClient.connection_data(headers)
        v1, latest = self.grid.cert("v1"), self.grid.cert("latest")
        self.assertEqual(data[b"grid_id"], b"local-grid")
        self.assertEqual(data[b"grid_name"], b"Local Grid")
        self.assertEqual(data[b"cp_protocol"], b"2")
        self.assertEqual(data[b"key_cs"].decode(), v1)
        self.assertEqual(data[b"key_cs_latest"].decode(), latest)
        signature = data[("key_cs_latestsig_" + key_id(v1)).encode()]
        self.assertEqual(len(signature), 256)
        self.assertTrue(signature_verifies(v1, latest, signature))
        self.assertFalse(signature_verifies(v1, v1, signature))

    def test_strict_request_gets_no_certificates_and_is_recorded(self):
        _, headers = self.connect().handshake(REQUEST_STRICT)
        data = MuxClient.connection_data(headers)
        self.assertEqual(sorted(data), [b"cp_protocol", b"grid_id", b"grid_name"])
        request = wait_for_record(self.grid, "request")
        self.assertEqual(request["request_line"], "MUXV2 / HTTP/1.0")
        self.assertIn(["Connection-Data", "SSL"], request["headers"])
        self.assertEqual(wait_for_record(self.grid, "response")["mode"], "strict")

    def test_request_split_into_single_bytes_is_answered(self):
        client = self.connect()
        for byte in REQUEST_INTERNAL.encode():
            client.sock.sendall(bytes([byte]))
        while b"\r\n\r\n" not in client.buffer:
            client._fill()
        self.assertTrue(client.buffer.startswith(b"HTTP/1.0 200 OK\r\n"))

    def test_other_request_gets_bad_request_and_close(self):
        client = self.connect()
        status, _ = client.handshake("GET / HTTP/1.0\r\n\r\n")
        self.assertEqual(status, "HTTP/1.0 400 Bad Request")
        self.assertTrue(client.expect_closed())

    def test_endless_request_header_is_cut_off(self):
        client = self.connect()
        try:
            client.sock.sendall(b"MUXV2 / HTTP/1.0\r\nX: " + b"a" * (70 * 1024))
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertTrue(client.expect_closed())
        self.assertIn("longer than", wait_for_record(self.grid, "error")["text"])


class ScriptedAnswers(GridCase):
    """One grid, one connection per case, in the order of the cases."""

    cases = [
        ("wrong status", {"status": 503, "reason": "Service Unavailable"}),
        ("short status line", {"status_line": "HTTP/1.0"}),
        ("no protocol", {"protocol": None}),
        ("bad connection data", {"connection_data_raw": "%%not base64%%"}),
        ("undecodable connection data", {"connection_data_hex": "ff01"}),
        ("no connection data", {"connection_data": False}),
        ("optional headers", {"headers": [["Public-Ip", "{peer_ip}"], ["Georeconnect", "1"],
                                          ["Address-Reconnect", "a.grid.test"],
                                          ["Service-Address", "svc.grid.test"], ["Service-Ports", "443,80"],
                                          ["Service-Here", "0"], ["Additional", "0:Quor Lumvar/"]]}),
        ("corrupt signature", {"offer": {"key_cs": "v1", "key_cs_latest": "next",
                                         "signatures": [{"signer": "latest", "corrupt": True}]}}),
        ("short signature", {"offer": {"key_cs": "v1", "key_cs_latest": "next",
                                       "signatures": [{"signer": "latest", "length": 255}]}}),
        ("ec signer", {"offer": {"key_cs": "v1", "key_cs_latest": "next",
                                 "signatures": [{"signer": "ecsigner"}]}}),
        ("no certificates", {"offer": {}}),
        ("literal certificate", {"offer": {"key_cs": {"text": "not a certificate"}}}),
    ]
    scenario = {"keys": {"ecsigner": "ec"}, "connections": [settings for _, settings in cases]}

    def answers(self):
        results = {}
        for name, _ in self.cases:
            results[name] = self.connect().handshake()
        return results

    def test_each_connection_gets_its_scripted_answer(self):
        results = self.answers()
        self.assertEqual(results["wrong status"][0], "HTTP/1.0 503 Service Unavailable")
        self.assertEqual(results["short status line"][0], "HTTP/1.0")
        self.assertNotIn("Protocol", results["no protocol"][1])
        self.assertEqual(results["bad connection data"][1]["Connection-Data"], "%%not base64%%")
        self.assertEqual(base64.b64decode(results["undecodable connection data"][1]["Connection-Data"]),
                         b"\xff\x01")
        self.assertNotIn("Connection-Data", results["no connection data"][1])
        headers = results["optional headers"][1]
        self.assertEqual(headers["Public-Ip"], "127.0.0.1")
        self.assertEqual((headers["Service-Address"], headers["Service-Ports"], headers["Service-Here"]),
                         ("svc.grid.test", "443,80", "0"))
        self.assertEqual(headers["Georeconnect"], "1")
        self.assertEqual(headers["Address-Reconnect"], "a.grid.test")
        self.assertEqual(headers["Additional"], "0:Quor Lumvar/")
        latest, following = self.grid.cert("latest"), self.grid.cert("next")
        corrupt = MuxClient.connection_data(results["corrupt signature"][1])
        signature = corrupt[("key_cs_latestsig_" + key_id(latest)).encode()]
        self.assertEqual(len(signature), 256)
        self.assertFalse(signature_verifies(latest, following, signature))
        short = MuxClient.connection_data(results["short signature"][1])
        self.assertEqual(len(short[("key_cs_latestsig_" + key_id(latest)).encode()]), 255)
        ec = MuxClient.connection_data(results["ec signer"][1])
        ec_cert = self.grid.cert("ecsigner")
        self.assertIn(("key_cs_latestsig_" + key_id(ec_cert)).encode(), ec)
        self.assertIn("BEGIN CERTIFICATE", ec_cert)
        none = MuxClient.connection_data(results["no certificates"][1])
        self.assertFalse([key for key in none if key.startswith(b"key_")])
        literal = MuxClient.connection_data(results["literal certificate"][1])
        self.assertEqual(literal[b"key_cs"], b"not a certificate")


class ControlChannel(GridCase):
    def test_ping_and_stealth_ping_are_answered_unknown_commands_ignored(self):
        client = self.connect()
        client.handshake()
        client.send_frame(0, packet("no-such-command", field_int(7)))
        client.send_frame(0, packet("ping", field_bytes(b"\x00abc")))
        client.send_frame(0, packet("ping-stealth"))
        channel, payload = client.read_frame()
        reply = Fields(payload)
        self.assertEqual((channel, reply.text(), reply.bytes()), (0, "pong", b"\x00abc"))
        channel, payload = client.read_frame()
        self.assertEqual((channel, payload), (0, field_bytes("pong-stealth")))
        unknown = wait_for_record(self.grid, "command", name="no-such-command")
        self.assertFalse(unknown["known"])

    def test_open_echo_and_refused_channels(self):
        client = self.connect()
        client.handshake()
        client.send_frame(0, packet("open", field_bool(False), field_bytes("ECHO"), field_int(2)))
        client.send_frame(2, b"hello")
        self.assertEqual(client.read_frame(), (2, b"hello"))
        client.send_frame(0, packet("open", field_bool(False), field_bytes("NOPE"), field_int(3)))
        channel, payload = client.read_frame()
        error = Fields(payload)
        self.assertEqual((channel, error.text(), error.int(), error.text()),
                         (0, "channel-error", 3, "no service for channel NOPE"))
        closed = Fields(client.read_frame()[1])
        self.assertEqual((closed.text(), closed.int()), ("channel-closed", 3))
        opened = wait_for_record(self.grid, "command", name="open", channel=2)
        self.assertEqual((opened["channel_name"], opened["ssl"]), ("ECHO", False))

    def test_empty_and_largest_frames_pass(self):
        client = self.connect()
        client.handshake()
        client.send_frame(0, packet("open", field_bool(False), field_bytes("ECHO"), field_int(2)))
        client.send_frame(2, b"")
        self.assertEqual(client.read_frame(), (2, b""))
        largest = bytes(range(256)) * (0xFFFFFF // 256) + b"x" * (0xFFFFFF % 256 - 1)
        client.send_frame(2, largest)
        self.assertEqual(client.read_frame(), (2, largest))

    def test_bad_control_packet_closes_the_link(self):
        client = self.connect()
        client.handshake()
        client.send_frame(0, b"abc" + field_int(200))
        self.assertTrue(client.expect_closed())
        self.assertEqual(wait_for_record(self.grid, "error")["text"], "error parsing packet")


class InnerTls(GridCase):
    scenario = {"channels": {"ECHO": "echo"},
                "after_keys": [{"send_command": {"name": "channel-closed", "fields": [{"int": 9}],
                                                 "secure": True}}]}

    def secure_client(self, trusted="latest", highest=None):
        client = self.connect()
        client.handshake()
        cert = self.grid.cert(trusted)
        client.start_tls(cert, key_id(cert), highest)
        client.wait_tls()
        return client

    def ask_keys(self, client, key_hash=""):
        client.send_secure(0, packet("connection-keys", field_bytes(key_hash)))
        return client.read_secure()

    def test_keys_over_tls_then_cached_with_their_hash(self):
        client = self.secure_client()
        channel, payload = self.ask_keys(client)
        reply = Fields(payload)
        self.assertEqual((channel, reply.text()), (0, "connection-keys"))
        keys = decode_map(reply.bytes())
        self.assertEqual(keys[b"key_cc_cert"].decode(), self.grid.cert("cc"))
        self.assertIn(b"PRIVATE KEY", keys[b"key_cc_key"])
        self.assertNotIn(b"key_cs", keys)
        self.assertEqual(client.read_secure(), (0, field_int(9) + field_bytes("channel-closed")))
        second = self.secure_client()
        self.assertEqual(self.ask_keys(second, keys[b"key_hash"].decode()),
                         (0, field_bytes("connection-keys-cached")))
        self.assertEqual(wait_for_record(self.grid, "keys_sent", cached=True)["key_hash"],
                         keys[b"key_hash"].decode())

    def test_tls_1_2_client_is_served(self):
        client = self.secure_client(highest=ssl.TLSVersion.TLSv1_2)
        self.assertEqual(wait_for_record(self.grid, "tls_ready")["version"], "TLSv1.2")
        self.assertEqual(self.ask_keys(client)[0], 0)

    def test_tls_uses_the_certificate_the_client_names(self):
        client = self.secure_client(trusted="v1")
        self.assertEqual(wait_for_record(self.grid, "tls_start")["key"], "v1")
        self.assertEqual(self.ask_keys(client)[0], 0)

    def test_secure_channel_echo_and_ping_inside_tls(self):
        client = self.secure_client()
        client.send_secure(0, packet("open", field_bool(True), field_bytes("ECHO"), field_int(2)))
        client.send_secure(2, b"secret payload")
        self.assertEqual(client.read_secure(), (2, b"secret payload"))
        client.send_secure(0, packet("ping", field_bytes(b"p")))
        self.assertEqual(client.read_secure(), (0, field_bytes(b"p") + field_bytes("pong")))
        data = wait_for_record(self.grid, "channel_data", channel=2)
        self.assertTrue(data["secure"])

    def test_broken_tls_records_close_the_link(self):
        client = self.connect()
        client.handshake()
        client.send_frame(1, b"\x16\x03\x01\x00\x05hello-not-tls")
        self.assertTrue(client.expect_closed())
        self.assertIn("inner TLS", wait_for_record(self.grid, "error")["text"])


class Faults(GridCase):
    cases = [
        ("drop after bytes", {"faults": {"drop_after_sent_bytes": 10}}),
        ("drop after received frames", {"faults": {"drop_after_received_frames": 2}}),
        ("drop after sent frames", {"faults": {"drop_after_sent_frames": 1},
                                    "after_response": [{"send_command": {"name": "pong-stealth"}}]}),
        ("stall before response", {"faults": {"stall": "before_response"}}),
        ("stall keys", {"faults": {"stall": "keys"}}),
        ("oversize frame", {"after_response": [{"oversize_frame": {"channel": 2}}]}),
        ("plain keys and unknown command", {
            "after_response": [
                {"send_command": {"name": "connection-keys", "fields": [{"map": {"key_x": "1"}}]}},
                {"send_command": {"name": "who-knows", "fields": [{"int": -1}, {"bool": True}]}},
                {"send_frame": {"channel": 5, "text": "stray"}},
                {"raw_hex": "ffffffffffffffffffff01"}]}),
        ("client oversize", {}),
        ("client long vint", {}),
        ("split writes", {"faults": {"split_writes": 7, "split_delay_ms": 1},
                          "after_response": [{"send_frame": {"channel": 4, "text": "after the header"}}]}),
        ("drop after received bytes", {"faults": {"drop_after_received_bytes": len(REQUEST_INTERNAL) + 3}}),
    ]
    scenario = {"connections": [settings for _, settings in cases]}

    def test_scripted_faults(self):
        clients = {name: self.connect() for name, _ in self.cases}

        client = clients["drop after bytes"]
        client.sock.sendall(REQUEST_INTERNAL.encode())
        received = b""
        while True:
            data = client.sock.recv(65536)
            if not data:
                break
            received += data
        self.assertEqual(received, b"HTTP/1.0 2")
        self.assertEqual(wait_for_record(self.grid, "fault", conn=0)["sent_bytes"], 10)

        client = clients["drop after received frames"]
        client.handshake()
        client.send_frame(0, packet("ping", field_bytes(b"1")))
        self.assertEqual(client.read_frame()[0], 0)
        client.send_frame(0, packet("ping", field_bytes(b"2")))
        self.assertTrue(client.expect_closed())
        self.assertEqual(wait_for_record(self.grid, "fault", conn=1)["received_frames"], 2)

        client = clients["drop after sent frames"]
        client.handshake()
        self.assertEqual(client.read_frame(), (0, field_bytes("pong-stealth")))
        self.assertTrue(client.expect_closed())

        client = clients["stall before response"]
        client.sock.sendall(REQUEST_INTERNAL.encode())
        wait_for_record(self.grid, "fault", conn=3, fault="stall")
        client.sock.setblocking(False)
        with self.assertRaises(BlockingIOError):
            client.sock.recv(1)

        client = clients["stall keys"]
        client.handshake()
        cert = self.grid.cert("latest")
        client.start_tls(cert, key_id(cert))
        client.wait_tls()
        client.send_secure(0, packet("connection-keys", field_bytes("")))
        client.send_secure(0, packet("ping", field_bytes(b"alive")))
        self.assertEqual(client.read_secure(), (0, field_bytes(b"alive") + field_bytes("pong")))
        self.assertEqual(self.grid.records("keys_sent"), [])

        client = clients["oversize frame"]
        client.handshake()
        while len(client.buffer) < 5:
            client._fill()
        self.assertEqual(client.buffer[:5], encode_vint(0x1000000) + encode_vint(2))

        client = clients["plain keys and unknown command"]
        client.handshake()
        channel, payload = client.read_frame()
        keys = Fields(payload)
        self.assertEqual((channel, keys.text()), (0, "connection-keys"))
        self.assertEqual(keys.map(), {b"key_x": b"1"})
        unknown = Fields(client.read_frame()[1])
        self.assertEqual((unknown.text(), unknown.bool(), unknown.int()), ("who-knows", True, -1))
        self.assertEqual(client.read_frame(), (5, b"stray"))
        while len(client.buffer) < 11:
            client._fill()
        self.assertEqual(client.buffer, bytes.fromhex("ffffffffffffffffffff01"))

        client = clients["client oversize"]
        client.handshake()
        client.sock.sendall(encode_vint(0x1000000) + b"\x02")
        self.assertTrue(client.expect_closed())
        self.assertIn("above the limit", wait_for_record(self.grid, "error", conn=7)["text"])

        client = clients["client long vint"]
        client.handshake()
        client.sock.sendall(b"\xff" * 10)
        self.assertTrue(client.expect_closed())
        self.assertIn("tenth byte", wait_for_record(self.grid, "error", conn=8)["text"])

        client = clients["split writes"]
        status, headers = client.handshake()
        self.assertEqual((status, headers["Protocol"]), ("HTTP/1.0 200 OK", "MUXV2"))
        self.assertEqual(client.read_frame(), (4, b"after the header"))

        client = clients["drop after received bytes"]
        client.handshake()
        client.sock.sendall(b"\x02\x05a")
        self.assertTrue(client.expect_closed())
        self.assertEqual(wait_for_record(self.grid, "fault", conn=10)["received_bytes"], len(REQUEST_INTERNAL) + 3)


class OuterTls(GridCase):
    scenario = {"listen": {"tls": True}}

    def test_strict_mode_over_verified_tls(self):
        ca = os.path.join(self.grid.pki, "outer_ca.pem")
        client = self.connect(tls_ca=ca)
        status, headers = client.handshake(REQUEST_STRICT)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertNotIn(b"key_cs", MuxClient.connection_data(headers))


class RelayKey(unittest.TestCase):
    """The key the grid prints for clients to embed, and how the offer chooses it."""

    cases = [
        ("default offer", {}, "v1"),
        ("offer naming its own v1", {"offer": {"key_cs": "root", "key_cs_latest": "next"}}, "root"),
        ("offer with a latest only", {"offer": {"key_cs_latest": "next"}}, "next"),
        ("offer of a literal v1", {"offer": {"key_cs": {"text": "not a certificate"}, "key_cs_latest": "next"}},
         "next"),
        ("no offer at all", {"offer": {}}, "latest"),
        ("the first connection decides", {"connections": [{"offer": {"key_cs": "first"}}, {}]}, "first"),
    ]

    def test_the_printed_relay_key_is_the_certificate_that_vouches_for_the_others(self):
        for name, scenario, key in self.cases:
            with self.subTest(name):
                grid = GridProcess(scenario, pki_dir=PKI.name)
                self.addCleanup(grid.close)
                self.assertEqual(grid.relay_key, os.path.join(grid.pki, key + ".pem"))
                with open(grid.relay_key) as f:
                    self.assertEqual(f.read(), grid.cert(key))

    def test_the_default_relay_key_is_the_v1_the_answer_offers(self):
        grid = GridProcess({}, pki_dir=PKI.name)
        self.addCleanup(grid.close)
        client = MuxClient(grid.port)
        self.addCleanup(client.close)
        _, headers = client.handshake()
        with open(grid.relay_key) as f:
            self.assertEqual(MuxClient.connection_data(headers)[b"key_cs"].decode(), f.read())


class RelativeKeyFolder(unittest.TestCase):
    def test_a_relative_key_folder_not_made_yet_is_made_and_used(self):
        with tempfile.TemporaryDirectory(prefix="grid-test-cwd-") as cwd:
            grid = GridProcess({}, pki_dir=os.path.join("keys", "fresh"), cwd=cwd)
            self.addCleanup(grid.close)
            self.assertEqual(grid.pki, os.path.join(os.path.realpath(cwd), "keys", "fresh"))
            # The handshake answer signs the latest certificate with a key of that folder.
            client = MuxClient(grid.port)
            self.addCleanup(client.close)
            status, headers = client.handshake()
            self.assertEqual(status, "HTTP/1.0 200 OK")
            data = MuxClient.connection_data(headers)
            v1 = grid.cert("v1")
            self.assertEqual(data[b"key_cs"].decode(), v1)
            signature = data[("key_cs_latestsig_" + key_id(v1)).encode()]
            self.assertTrue(signature_verifies(v1, grid.cert("latest"), signature))


class CommandLine(unittest.TestCase):
    cases = [
        ("unknown key", '{"stauts": 200}', "unknown key 'stauts'"),
        ("not json", "{", "cannot read scenario"),
        ("bad stall", '{"faults": {"stall": "forever"}}', "stall must be one of"),
        ("bad action", '{"after_response": [{"explode": 1}]}', "each action is one of"),
        ("bad hex", '{"after_keys": [{"raw_hex": "0g"}]}', "not hex"),
        ("bad header", '{"headers": [["Public-Ip"]]}', "each header is a name and a value"),
        ("bad key name", '{"tls_key": "../x"}', "may hold only letters"),
        ("bad override", '{"connections": [{"channels": {"A": "mirror"}}]}', "connections[0]: channel 'A'"),
        ("unknown tunnel key", '{"tunnel": {"ws_pingz": 1}}', "tunnel: unknown key 'ws_pingz'"),
        ("bad backend", '{"tunnels": [{}, {"backend": "mirror"}]}', "tunnels[1]: backend must be one of"),
        ("bad accept variant", '{"tunnel": {"ws_accept": "maybe"}}', "ws_accept must be one of"),
        ("bad get length", '{"tunnel": {"gp_get_length": "lots"}}', "a byte count or"),
        ("negative count", '{"tunnel": {"ws_drop_after_bytes": -1}}', "'ws_drop_after_bytes' is negative"),
        ("no fragments", '{"tunnel": {"ws_fragments": 0}}', "ws_fragments is at least 1"),
        ("long ping", '{"tunnel": {"ws_ping_hex": "%s"}}' % ("00" * 126), "longer than 125 bytes"),
        ("bad direct", '{"direct": "mirror"}', "direct must be one of"),
    ]

    def test_bad_scenarios_are_refused_with_a_clear_error(self):
        for name, text, message in self.cases:
            with self.subTest(name):
                result = run_scenario_check(text)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertIn(message, result.stderr)
