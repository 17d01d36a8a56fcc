"""The named channel services: server RPC, named messages, plug-in downloads; pongs; redirect answers."""

import hashlib
import os
import tempfile
import unittest

from tests.grid_client import (GRID, REQUEST_INTERNAL, Fields, MuxClient, field_bool, field_bytes, field_int, packet,
                               run_scenario_check)
from tests import test_grid
from tests.test_grid import GridCase, key_id, wait_for_record

# The grids of these cases share one key folder, made once for the module.
setUpModule = test_grid.setUpModule
tearDownModule = test_grid.tearDownModule


def open_channel(client, name, channel, ssl=False):
    command = packet("open", field_bool(ssl), field_bytes(name), field_int(channel))
    if ssl:
        client.send_secure(0, command)
    else:
        client.send_frame(0, command)


def relay_packet(payload):
    return b"%d\n" % len(payload) + payload


class ChannelReader:
    """Collects one channel's bytes from the client's frames; other channels' frames are kept aside."""

    def __init__(self, client, channel):
        self.client = client
        self.channel = channel
        self.data = b""
        self.others = []

    def _more(self):
        taken = self.client.read_frame()
        if taken is None:
            return
        if taken[0] == self.channel:
            self.data += taken[1]
        else:
            self.others.append(taken)

    def relay_packet(self):
        """The next relay packet's payload; "OK" keep-alive lines come back as None."""
        while b"\n" not in self.data:
            self._more()
        line, rest = self.data.split(b"\n", 1)
        if line == b"OK":
            self.data = rest
            return None
        while len(rest) < int(line):
            self._more()
            line, rest = self.data.split(b"\n", 1)
        self.data = rest[int(line):]
        return rest[:int(line)]

    def control(self):
        """The next channel 0 command as a field reader, with its name taken."""
        while not self.others:
            self._more()
        channel, payload = self.others.pop(0)
        assert channel == 0, "frame of channel %d" % channel
        reader = Fields(payload)
        return reader.text(), reader


class Rpc(GridCase):
    scenario = {"rpc": {"keepalive_on_open": True, "calls": [{"text": "server asks"}]},
                "connections": [{}, {"rpc": {"answer": "empty"}}, {"rpc": {"answer": "none"}}, {}]}

    def rpc_channel(self, channel=2):
        client = self.connect()
        client.handshake()
        open_channel(client, "QUORRPC", channel)
        return client, ChannelReader(client, channel)

    def test_keepalive_calls_both_ways_and_ping(self):
        client, reader = self.rpc_channel()
        self.assertIsNone(reader.relay_packet())
        self.assertEqual(reader.relay_packet(), b"1\nserver asks")
        client.send_frame(2, relay_packet(b"result 1\nclient answers"))
        # An "OK" line, then a call whose packet is cut across three frames.
        call = b"OK\n" + relay_packet(b"17\n\x00payload")
        for piece in (call[:2], call[2:6], call[6:]):
            client.send_frame(2, piece)
        self.assertEqual(reader.relay_packet(), b"result 17\n\x00payload")
        client.send_frame(2, relay_packet(b"result 0\n"))
        self.assertEqual(reader.relay_packet(), b"result 0\n")
        result = wait_for_record(self.grid, "rpc_packet", kind="result")
        self.assertEqual((result["id"], bytes.fromhex(result["hex"])), (1, b"client answers"))
        wait_for_record(self.grid, "rpc_packet", kind="keepalive")
        self.assertEqual(wait_for_record(self.grid, "rpc_packet", kind="ping")["id"], 0)

    def test_answer_modes(self):
        self.rpc_channel()[0].close()
        for expected in (b"result 4\n", None):
            client, reader = self.rpc_channel()
            client.send_frame(2, relay_packet(b"4\nquestion"))
            if expected is not None:
                self.assertEqual(reader.relay_packet(), expected)
                continue
            client.send_frame(0, packet("ping", field_bytes(b"after")))
            name, fields = reader.control()
            self.assertEqual((name, fields.bytes()), ("pong", b"after"))
            self.assertEqual(reader.data, b"")


class RpcFaults(GridCase):
    """Each bad packet closes only its channel: channel-error, channel-closed, and the link goes on."""

    cases = [
        ("negative length", b"-1\nx"),
        ("no line feed early", b"1" * 20),
        ("length above the limit", b"16777217\n"),
        ("letters for a length", b"a\n"),
        ("bad header", relay_packet(b"call one\n")),
        ("call id 0", relay_packet(b"0\nx")),
        ("long header", relay_packet(b"1" * 300)),
    ]

    def test_bad_packets_close_the_channel(self):
        client = self.connect()
        client.handshake()
        for number, (name, data) in enumerate(self.cases, start=2):
            with self.subTest(name):
                open_channel(client, "QUORRPC", number)
                client.send_frame(number, data)
                reader = ChannelReader(client, number)
                error, fields = reader.control()
                self.assertEqual((error, fields.int()), ("channel-error", number))
                self.assertTrue(fields.text().startswith("QUORRPC: "))
                closed, fields = reader.control()
                self.assertEqual((closed, fields.int()), ("channel-closed", number))
                client.send_frame(number, relay_packet(b"1\nignored now"))
        client.send_frame(0, packet("ping", field_bytes(b"still here")))
        self.assertEqual(ChannelReader(client, 99).control()[1].bytes(), b"still here")
        self.assertEqual(self.grid.records("rpc_sent"), [])


def message(name, *fields, reserved=0):
    return b"".join(fields) + field_bytes(name) + field_int(reserved)


class Messages(GridCase):
    scenario = {"msg": {"on_open": [{"name": "hello", "fields": [{"int": -5}]}],
                        "replies": {"ask": [{"name": "answer", "fields": [{"str": "desk"}, {"bool": True}]},
                                            {"hex": "00"}],
                                    "quiet": []}}}

    def test_echo_scripted_replies_and_short_messages(self):
        client = self.connect()
        client.handshake()
        cert = self.grid.cert("latest")
        client.start_tls(cert, key_id(cert))
        client.wait_tls()
        open_channel(client, "QUORMSG", 2, ssl=True)
        self.assertEqual(client.read_secure(), (2, field_int(-5) + field_bytes("hello") + field_int(0)))
        software_type = message("software_type", field_bytes("client"))
        client.send_secure(2, software_type)
        self.assertEqual(client.read_secure(), (2, software_type))
        client.send_secure(2, message("ask", field_int(1), reserved=3))
        self.assertEqual(client.read_secure(), (2, field_bytes("desk") + b"T" + field_bytes("answer") + b"\x00"))
        self.assertEqual(client.read_secure(), (2, b"\x00"))
        client.send_secure(2, message("quiet"))
        client.send_secure(2, b"\x00")
        self.assertEqual(client.read_secure(), (2, b"\x00"))
        received = self.grid.records("msg_received")
        self.assertEqual([(r["name"], r["reserved"]) for r in received],
                         [("software_type", 0), ("ask", 3), ("quiet", 0), (None, None)])
        self.assertEqual(bytes.fromhex(received[0]["hex"]), field_bytes("client"))
        self.assertEqual(received[3]["error"], "error parsing packet")
        self.assertTrue(wait_for_record(self.grid, "channel_data", channel=2)["secure"])


class Acknowledgements(GridCase):
    scenario = {"msg": {"answer": "none", "acknowledge": ["rec", "audit"]}}

    def test_rec_and_audit_are_answered_with_the_number_they_carry(self):
        client = self.connect()
        client.handshake()
        cert = self.grid.cert("latest")
        client.start_tls(cert, key_id(cert))
        client.wait_tls()
        open_channel(client, "QUORMSG", 2, ssl=True)
        rec = b"D" + (300).to_bytes(4, "little") + bytes(12) + (2).to_bytes(4, "little") + b"hi" + field_int(300)
        audit = (field_bytes("file") + field_bytes("sent") + field_int(0) + field_bytes("files") + field_int(1)
                 + field_int(7))
        cases = [
            ("rec", message("rec", field_bytes(rec)), 300, rec),
            ("audit", message("audit", field_bytes(audit)), 7, audit),
            ("audit with a leading number", message("audit", field_int(7), field_bytes(audit)), 7, audit),
            ("rec of number 0", message("rec", field_bytes(b"QUORSR\0" + field_int(0))), 0, b"QUORSR\0\0"),
        ]
        for label, sent, number, _ in cases:
            with self.subTest(label):
                client.send_secure(2, sent)
                name = label.split()[0]
                self.assertEqual(client.read_secure(), (2, field_int(number) + field_bytes(name) + field_int(0)))
        client.send_secure(2, message("audit", b"\x05"))
        client.send_secure(2, message("message", field_bytes(audit)))
        client.send_secure(2, message("rec", field_bytes(rec)))
        self.assertEqual(client.read_secure(), (2, field_int(300) + field_bytes("rec") + field_int(0)))
        acknowledged = self.grid.records("msg_acknowledged")
        self.assertEqual([(a["name"], a["number"], bytes.fromhex(a["record"])) for a in acknowledged[:4]],
                         [(label.split()[0], number, record) for label, _, number, record in cases])
        self.assertEqual((acknowledged[4]["name"], acknowledged[4]["number"]), ("audit", None))
        self.assertEqual(acknowledged[4]["error"], "error parsing packet")
        self.assertEqual([a["name"] for a in acknowledged[5:]], ["rec"])


def plugins_command(name, *fields, nul=False):
    return b"".join(fields) + field_bytes(name.encode() + (b"\0" if nul else b""))


def download(name, offset, nul=True):
    return plugins_command("download", field_int(offset), field_bytes(name), nul=nul)


def expected_pattern(start, end):
    return bytes(i % 251 for i in range(start, end))


class Downloads(GridCase):
    files = {
        "plain": {"text": "0123456789"},
        "made": {"size": 5 * 1024 * 1024},
        "huge": {"size": 256 * 1024 * 1024},
        "longer": {"text": "abc", "extra_bytes": 4},
        "early": {"size": 1000, "complete_after_bytes": 300},
        "failing": {"size": 1000, "error_after_bytes": 500, "error_text": "disk on fire"},
        "twice": {"text": "x", "complete_twice": True},
        "stalling": {"size": 1000, "stall_after_bytes": 100},
        "dropping": {"size": 100000, "drop_after_bytes": 40000},
    }
    scenario = {"plugins": {"files": files, "piece": 100000, "unknown_error": "no plug-in of that name",
                            "on_open": [{"pkt": {"name": "stray", "hex": "0102"}}]}}

    def setUp(self):
        super().setUp()
        self.client = self.connect()
        self.client.handshake()
        open_channel(self.client, "PLUGINS", 2)
        self.reader = ChannelReader(self.client, 2)

    def answer(self):
        while True:
            taken = self.client.read_frame()
            if taken is not None and taken[0] == 2:
                fields = Fields(taken[1])
                command, name = fields.text(), fields.text()
                if command == "pkt":
                    return command, name, fields.bytes()
                if command == "error":
                    return command, name, fields.text()
                return command, name, None

    def fetch(self, name, offset=0, nul=True):
        """Data and the closing answer of one download."""
        self.client.send_frame(2, download(name, offset, nul))
        data = b""
        while True:
            command, answered, value = self.answer()
            self.assertEqual(answered, name)
            if command != "pkt":
                return data, command, value
            data += value

    def test_downloads_resume_and_the_scripted_errors(self):
        self.assertEqual(self.answer(), ("pkt", "stray", b"\x01\x02"))
        cases = [
            ("plain", 0, b"0123456789", "complete", None),
            ("plain", 4, b"456789", "complete", None),
            ("plain", 10, b"", "complete", None),
            ("plain", 11, b"", "error", "offset beyond the end of the file"),
            ("nothing", 0, b"", "error", "no plug-in of that name"),
            ("longer", 1, b"bc" + expected_pattern(3, 7), "complete", None),
            ("early", 0, expected_pattern(0, 300), "complete", None),
            ("failing", 100, expected_pattern(100, 600), "error", "disk on fire"),
        ]
        for number, (name, offset, data, outcome, text) in enumerate(cases):
            with self.subTest(name=name, offset=offset):
                self.assertEqual(self.fetch(name, offset, nul=number % 2 == 0), (data, outcome, text))
        self.assertEqual(self.fetch("twice"), (b"x", "complete", None))
        self.assertEqual(self.answer(), ("complete", "twice", None))
        data, outcome, _ = self.fetch("made", 1234567)
        self.assertEqual(outcome, "complete")
        self.assertEqual(hashlib.sha256(data).digest(),
                         hashlib.sha256(expected_pattern(1234567, 5 * 1024 * 1024)).digest())
        commands = self.grid.records("plugins_command")
        self.assertEqual([(c["name"], c["offset"], c["nul"]) for c in commands[:2]],
                         [("plain", 0, True), ("plain", 4, False)])

    def test_cancel_and_a_newer_download_end_the_running_one(self):
        self.answer()
        self.client.send_frame(2, download("huge", 0))
        self.assertEqual(self.answer()[:2], ("pkt", "huge"))
        self.client.send_frame(2, plugins_command("cancel", field_bytes("huge")))
        ended = wait_for_record(self.grid, "download_end", name="huge")
        self.assertEqual(ended["outcome"], "cancelled")
        self.client.send_frame(2, plugins_command("cancel", field_bytes("nothing running")))
        wait_for_record(self.grid, "plugins_command", command="cancel", name="nothing running")
        self.assertEqual([e["name"] for e in self.grid.records("download_end")], ["huge"])

    def test_a_stalled_download_sends_nothing_more(self):
        self.answer()
        self.client.send_frame(2, download("stalling", 0))
        self.assertEqual(wait_for_record(self.grid, "download_end", name="stalling")["outcome"], "stalled")
        self.client.send_frame(0, packet("ping", field_bytes(b"after")))
        self.assertEqual(self.reader.control()[1].bytes(), b"after")
        self.assertEqual(self.reader.data,
                         field_bytes(expected_pattern(0, 100)) + field_bytes("stalling") + field_bytes("pkt"))

    def test_drop_after_bytes_closes_the_link(self):
        self.answer()
        self.client.send_frame(2, download("dropping", 0))
        received = b""
        with self.assertRaises(EOFError):
            while True:
                received += self.answer()[2]
        self.assertEqual(received, expected_pattern(0, 40000))
        self.assertEqual(wait_for_record(self.grid, "download_end", name="dropping")["outcome"], "dropped")

    def test_broken_command_closes_the_channel(self):
        self.answer()
        self.client.send_frame(2, field_int(300))
        name, fields = self.reader.control()
        self.assertEqual((name, fields.int()), ("channel-error", 2))
        self.assertIn("error parsing packet", fields.text())


class PackageFiles(GridCase):
    """A file the test wrote, served from its path, and a break of the download channel alone."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.content = os.urandom(10000)
        path = os.path.join(folder.name, "probe.plugin")
        with open(path, "wb") as out:
            out.write(self.content)
        self.scenario = {"plugins": {"piece": 1000, "files": {
            "whole": {"path": path},
            "missing": {"path": os.path.join(folder.name, "absent.plugin")},
            "breaking": {"path": path, "break_channel_after_bytes": 7000},
        }}}
        super().setUp()
        self.client = self.connect()
        self.client.handshake()

    def fetch(self, channel, name, offset):
        """Data and the closing answer of one download, or "closed" when the grid closed the channel."""
        self.client.send_frame(channel, download(name, offset))
        data = b""
        while True:
            taken = self.client.read_frame()
            if taken is None:
                continue
            if taken[0] == 0:
                reader = Fields(taken[1])
                command = reader.text()
                if command == "channel-closed" and reader.int() == channel:
                    return data, "closed", None
                continue
            fields = Fields(taken[1])
            command, answered = fields.text(), fields.text()
            self.assertEqual(answered, name)
            if command == "pkt":
                data += fields.bytes()
            else:
                return data, command, fields.text() if command == "error" else None

    def test_a_package_file_resumes_where_the_broken_channel_left_it(self):
        open_channel(self.client, "PLUGINS", 2)
        self.assertEqual(self.fetch(2, "whole", 0), (self.content, "complete", None))
        self.assertEqual(self.fetch(2, "whole", 9999), (self.content[9999:], "complete", None))
        data, outcome, text = self.fetch(2, "missing", 0)
        self.assertEqual((data, outcome), (b"", "error"))
        self.assertTrue(text.startswith("cannot read the file: "), text)
        self.assertEqual(self.fetch(2, "breaking", 0), (self.content[:7000], "closed", None))
        self.assertEqual(wait_for_record(self.grid, "download_end", name="breaking")["outcome"], "channel_broken")
        self.client.send_frame(0, packet("ping", field_bytes(b"still here")))
        reader = ChannelReader(self.client, 2)
        self.assertEqual(reader.control()[1].bytes(), b"still here")
        open_channel(self.client, "PLUGINS", 3)
        self.assertEqual(self.fetch(3, "breaking", 7000), (self.content[7000:], "complete", None))
        commands = [(c["channel"], c["name"], c["offset"]) for c in self.grid.records("plugins_command")]
        self.assertEqual(commands[-2:], [(2, "breaking", 0), (3, "breaking", 7000)])
        self.assertEqual(self.grid.records("fault"), [])


class Pongs(GridCase):
    scenario = {"pong_delay_ms": [2000, 0]}

    def test_a_delayed_pong_comes_after_a_later_prompt_one(self):
        client = self.connect()
        client.handshake()
        client.send_frame(0, packet("ping", field_bytes(b"slow")))
        client.send_frame(0, packet("ping", field_bytes(b"fast")))
        reader = ChannelReader(client, 99)
        self.assertEqual([reader.control()[1].bytes() for _ in range(2)], [b"fast", b"slow"])


class Redirects(GridCase):
    scenario = {"connections": [{"redirect": {"kind": "service", "address": "127.0.0.2"}},
                                {"redirect": {"kind": "geo"}},
                                {"redirect": {"kind": "geo", "address": "127.0.0.3", "reason": "nearer"}},
                                {"redirect": {"kind": "service", "address": "127.0.0.2", "ports": "443,{port}",
                                              "here": 1}},
                                {"redirect": {"kind": "address", "address": "127.0.0.4"}},
                                {"redirect": None}],
                "by_address": {"127.0.0.2": {"grid_id": "second-grid", "redirect": None}}}

    def test_redirect_answers_and_the_grid_on_each_named_address(self):
        port = str(self.grid.port)
        answers = [self.connect().handshake()[1] for _ in range(5)]
        self.assertEqual([answers[0].get(h) for h in ("Service-Address", "Service-Ports", "Service-Here")],
                         ["127.0.0.2", port, "0"])
        self.assertEqual((answers[1]["Georeconnect"], answers[2]["Georeconnect"]), ("1", "1"))
        self.assertNotEqual(answers[1]["Public-Ip"], answers[2]["Public-Ip"])
        self.assertNotIn("Address-Reconnect", answers[1])
        self.assertEqual((answers[2]["Address-Reconnect"], answers[2]["Address-Reconnect-Reason"]),
                         ("127.0.0.3", "nearer"))
        self.assertEqual((answers[3]["Service-Ports"], answers[3]["Service-Here"]), ("443," + port, "1"))
        self.assertEqual((answers[4]["Address-Reconnect"], answers[4]["Address-Reconnect-Reason"]),
                         ("127.0.0.4", "closer server"))
        self.assertFalse({"Public-Ip", "Georeconnect", "Service-Address"} & set(answers[4]))
        for host, grid_id in (("127.0.0.2", b"second-grid"), ("127.0.0.3", b"local-grid"),
                              ("127.0.0.4", b"local-grid")):
            headers = self.connect(host=host).handshake()[1]
            self.assertEqual(MuxClient.connection_data(headers)[b"grid_id"], grid_id)
            self.assertNotIn("Service-Address", headers)
        listening = wait_for_record(self.grid, "listening")
        self.assertEqual(sorted(listening["addresses"]), ["127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"])
        self.assertEqual(wait_for_record(self.grid, "connect", conn=5)["local"], "127.0.0.2")


class ServiceAddresses(GridCase):
    """The address announced is the one of the service the request names in Connection-Service."""
    scenario = {"service_addresses": {
        "Quor Lumvar": {"address": "127.0.0.2", "here": 1},
        "Quor Evrion": {"address": "127.0.0.3", "ports": "443,{port}"},
        "API": {"address": "127.0.0.4", "listen": False}}}

    def test_each_service_gets_its_own_address_and_others_none(self):
        port = str(self.grid.port)
        cases = [("Quor Lumvar", ["127.0.0.2", port, "1"]),
                 ("Quor Evrion", ["127.0.0.3", "443," + port, "0"]),
                 ("API", ["127.0.0.4", port, "0"]),
                 ("Unknown", [None, None, None]),
                 (None, [None, None, None])]
        for service, announced in cases:
            with self.subTest(service=service):
                request = REQUEST_INTERNAL
                if service is not None:
                    request = request.replace("Lb-Support", "Connection-Service: %s\r\nLb-Support" % service)
                headers = self.connect().handshake(request)[1]
                self.assertEqual([headers.get(h) for h in ("Service-Address", "Service-Ports", "Service-Here")],
                                 announced)
        # The addresses of the services are served, but for one left unserved.
        listening = wait_for_record(self.grid, "listening")
        self.assertEqual(sorted(listening["addresses"]), ["127.0.0.1", "127.0.0.2", "127.0.0.3"])


class ServiceScenarios(unittest.TestCase):
    cases = [
        ("redirect off loopback", '{"redirect": {"kind": "service", "address": "10.0.0.7"}}',
         "is not a 127.x address"),
        ("redirect to a name", '{"redirect": {"kind": "service", "address": "relay.example"}}',
         "is not an IPv4 address"),
        ("service redirect without address", '{"redirect": {"kind": "service"}}', "names its address"),
        ("address redirect without address", '{"redirect": {"kind": "address"}}', "names its address"),
        ("bad redirect kind", '{"redirect": {"kind": "dns"}}', "kind must be one of"),
        ("service address off loopback", '{"service_addresses": {"S": {"address": "10.0.0.7"}}}',
         "is not a 127.x address"),
        ("service address without address", '{"service_addresses": {"S": {"here": 1}}}', "names its address"),
        ("unknown service address key", '{"service_addresses": {"S": {"address": "127.0.0.2", "kind": "x"}}}',
         "unknown key 'kind'"),
        ("service address not an object", '{"service_addresses": {"S": "127.0.0.2"}}', "is a JSON object"),
        ("by address off loopback", '{"by_address": {"192.0.2.1": {}}}', "is not a 127.x address"),
        ("listen off loopback", '{"listen": {"addresses": ["0.0.0.0"]}}', "is not a 127.x address"),
        ("unknown rpc key", '{"rpc": {"keepalive": 1}}', "rpc: unknown key 'keepalive'"),
        ("bad rpc answer", '{"rpc": {"answer": "maybe"}}', "answer must be one of"),
        ("bad message", '{"msg": {"on_open": [{"fields": []}]}}', "a message has a name"),
        ("file of two kinds", '{"plugins": {"files": {"f": {"size": 3, "text": "abc"}}}}', "one of size, text"),
        ("negative extra", '{"plugins": {"files": {"f": {"size": 3, "extra_bytes": -1}}}}', "is negative"),
        ("zero piece", '{"plugins": {"piece": 0}}', "piece is at least 1"),
        ("bad unsolicited step", '{"plugins": {"on_open": [{"pkt": {}}]}}', "pkt, error or complete"),
        ("bad pong delay", '{"pong_delay_ms": [-1]}', "pong_delay_ms holds numbers"),
        ("rq server off loopback", '{"rq": {"server": "198.51.100.1"}}', "rq: server"),
        ("bad rq line end", '{"rq": {"requests": [{"line_end": "\\r"}]}}', "line_end is"),
        ("unknown rq request key", '{"rq": {"requests": [{"stat": 1}]}}', "rq: requests[0]: unknown key"),
    ]

    def test_bad_service_settings_are_refused(self):
        for name, text, message_text in self.cases:
            with self.subTest(name):
                result = run_scenario_check(text)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message_text, result.stderr)


class ReadyMadeScenarios(unittest.TestCase):
    def test_every_scenario_file_is_accepted(self):
        from quor_grid.scenario import Scenario
        folder = os.path.join(os.path.dirname(GRID), "scenarios")
        names = sorted(n for n in os.listdir(folder) if n.endswith(".json"))
        self.assertIn("services.json", names)
        for name in names:
            with self.subTest(name):
                Scenario.load(os.path.join(folder, name))
