"""The services of a support session: the server functions on "QUORRPC" and the "QUORL2" pairing."""

import json
import os
import unittest

from tests import test_grid
from tests.grid_client import Fields, field_bool, field_bytes, field_int, run_scenario_check
from tests.test_grid import GridCase, wait_for_record
from tests.test_services import ChannelReader, open_channel, relay_packet

setUpModule = test_grid.setUpModule
tearDownModule = test_grid.tearDownModule

SESSION_CHANNELS = {"QUORRPC": "rpc", "QUORL2": "pair"}
RPC, L2 = 2, 3


def string_list(items):
    return b"".join(field_bytes(item) for item in reversed(items)) + field_int(len(items))


class Side:
    """One multiplexer connection of a desk or a client: its RPC channel and its reliable channels."""

    def __init__(self, case):
        self.client = case.connect()
        self.client.handshake()
        open_channel(self.client, "QUORRPC", RPC)
        self.rpc = ChannelReader(self.client, RPC)
        self.next_id = 0

    def call(self, code, *args):
        """The reply packet of a server call, as a reader with its status taken, and the status."""
        self.next_id += 1
        self.client.send_frame(RPC, relay_packet(b"%d\n" % self.next_id + b"".join(args) + field_int(code)))
        return self.reply(self.next_id)

    def reply(self, call_id):
        header, _, body = self.next_packet().partition(b"\n")
        assert header == b"result %d" % call_id, header
        reader = Fields(body)
        return reader.int(), reader

    def next_packet(self):
        packet = self.rpc.relay_packet()
        while packet is None:
            packet = self.rpc.relay_packet()
        return packet

    def request_code(self):
        status, reader = self.call(56)
        assert status == 3, status
        nested = Fields(reader.bytes())
        desk_key, grid, key, sid, code = (nested.text() for _ in range(5))
        channel_seq = nested.int()
        server = nested.int() if nested.data else None
        dbid = nested.text() if nested.data else None
        return {"code": code, "sid": sid, "key": key, "grid": grid, "desk_private_key": desk_key,
                "channel_seq": channel_seq, "server": server, "dbid": dbid}

    def resolve(self, code="", sid="", key=""):
        status, reader = self.call(51, field_bytes(code), field_bytes(sid), field_bytes(key))
        if status != 3:
            return status, reader.int(), reader.text() if reader.data else None
        nested = Fields(reader.bytes())
        address, key, sid = nested.text(), nested.text(), nested.text()
        return {"address": address, "key": key, "sid": sid, "channel_seq": nested.int(), "unused": nested.text()}

    def open_l2(self, channel=L2):
        open_channel(self.client, "QUORL2", channel)
        return ChannelReader(self.client, channel)


def read_exactly(reader, count):
    while len(reader.data) < count:
        reader._more()
    data, reader.data = reader.data[:count], reader.data[count:]
    return data


class SessionOwner(GridCase):
    scenario = {"channels": SESSION_CHANNELS, "rpc": {"answer": "session"}}

    def test_both_sides_learn_the_account_that_asked_for_the_code(self):
        desk = Side(self)
        self.assertEqual(desk.call(33, field_bytes("demo"), field_bytes("secret"))[0], 2)
        code = desk.request_code()["code"]
        client = Side(self)
        client.resolve(code=code)
        unsigned = Side(self)
        unsigned.request_code()
        for side, expected in ((desk, {b"username": b"demo"}), (client, {b"username": b"demo"}), (unsigned, {})):
            status, reader = side.call(49)
            self.assertEqual(status, 3)
            self.assertEqual(Fields(reader.bytes()).map(), expected)


class SessionFunctions(GridCase):
    scenario = {"channels": SESSION_CHANNELS,
                "rpc": {"answer": "session", "servers": ["127.0.0.1:7615", "127.0.0.2:443"],
                        "session_info": {"username": "operator"},
                        "plugins": [{"name": "desktop"}, {"name": "files", "version": "2"}]}}

    def test_desk_code_resolves_on_the_client_to_the_same_session(self):
        desk = Side(self)
        self.assertEqual(desk.call(60)[0], 2)
        self.assertEqual(desk.call(33, field_bytes("user"), field_bytes("secret"))[0], 2)
        first = desk.request_code()
        self.assertEqual((first["code"], first["sid"], first["grid"], first["server"], first["dbid"]),
                         ("123456789", "sid-0", "local-grid", 1, ""))
        client = Side(self)
        resolved = client.resolve(code=first["code"])
        self.assertEqual((resolved["sid"], resolved["key"], resolved["channel_seq"], resolved["address"]),
                         (first["sid"], first["key"], first["channel_seq"], ""))
        self.assertEqual(client.resolve(sid=first["sid"], key=first["key"])["sid"], first["sid"])
        # Every code request is a session of its own.
        self.assertEqual(Side(self).request_code()["code"], "123456790")
        calls = [r for r in self.grid.records("rpc_call")]
        self.assertEqual([(r["conn"], r["function"]) for r in calls[:5]], [(0, 60), (0, 33), (0, 56), (1, 51), (1, 51)])
        self.assertEqual(calls[1]["args"], ["user", "secret"])
        self.assertEqual(calls[3]["args"], ["123456789", "", ""])
        self.assertEqual(calls[3]["session"]["sid"], "sid-0")
        identified = self.grid.records("identified")
        self.assertEqual([(r["conn"], r["side"], r["code"]) for r in identified[:3]],
                         [(0, "desk", "123456789"), (1, "client", "123456789"), (1, "client", "123456789")])

    def test_every_function_answers_in_its_layout(self):
        side = Side(self)

        def strings(reader, count):
            return [reader.text() for _ in range(count)]

        def nested(reader):
            return Fields(reader.bytes())

        class Case:
            def __init__(self, code, args, status, read=None, value=None):
                self.code, self.args, self.status, self.read, self.value = code, args, status, read, value

        cases = [
            Case(10, b"", 3, lambda r: r.bool(), True),
            Case(16, field_bytes("version 1.0"), 2),
            Case(18, field_bytes("en"), 2),
            Case(22, b"", 2),
            Case(23, b"", 2),
            Case(24, field_bytes("CODE=1&x"), 2),
            Case(25, field_int(0) + field_int(443) + field_bool(True) + field_bool(False), 2),
            Case(27, b"", 3, lambda r: strings(r, r.int()), ["127.0.0.1:7615", "127.0.0.2:443"]),
            Case(29, b"", 3, lambda r: [r.map() for _ in range(r.int())],
                 [{b"name": b"desktop"}, {b"name": b"files", b"version": b"2"}]),
            Case(38, field_bytes(""), 2),
            Case(39, field_bytes("token"), 2),
            Case(41, b"", 2),
            Case(42, string_list(["10.0.0.2", "192.168.1.4"]), 2),
            Case(43, string_list(["00:11:22:33:44:55"]), 2),
            Case(44, field_bytes("invite"), 3, lambda r: strings(nested(r), 3), ["", "", ""]),
            Case(44, b"", 3, lambda r: strings(nested(r), 3), ["", "", ""]),
            Case(49, b"", 3, lambda r: nested(r).map(), {b"username": b"operator"}),
            Case(54, field_int(3) + field_bool(False), 3, lambda r: (lambda n: (n.text(), n.bool()))(nested(r)),
                 ("", False)),
            Case(58, field_bytes("feature=1"), 2),
            Case(59, string_list(["chat", "files"]), 2),
            Case(61, b"", 3, lambda r: (lambda n: (n.text(), n.bool()))(nested(r)), ("", False)),
            Case(62, field_bytes("invitation"), 2),
            Case(63, field_bool(True) + field_bytes("operator-7"), 2),
        ]
        for case in cases:
            with self.subTest(code=case.code, args=case.args.hex()):
                status, reader = side.call(case.code, case.args)
                self.assertEqual(status, case.status)
                if case.read is not None:
                    self.assertEqual(case.read(reader), case.value)
        recorded = {(r["function"], len(r["args"])): r for r in self.grid.records("rpc_call")}
        self.assertEqual(recorded[(25, 4)]["args"], [0, 443, True, False])
        self.assertEqual(recorded[(42, 1)]["args"], [["10.0.0.2", "192.168.1.4"]])
        self.assertEqual(recorded[(54, 2)]["args"], [3, False])
        self.assertEqual(recorded[(44, 0)]["args"], [])
        self.assertEqual(recorded[(63, 2)]["args"], [True, "operator-7"])

    def test_bad_requests_get_an_error_reply_and_the_channel_goes_on(self):
        side = Side(self)
        cases = [
            ("unknown function", field_int(99), 2, "unknown function 99"),
            ("no function code", b"", 1, "error parsing packet"),
            ("argument cut short", field_bytes("user")[:-1] + field_int(33), 1, "error parsing packet"),
            ("list count beyond the packet", field_int(1000) + field_int(42), 1, "error parsing packet"),
        ]
        for name, body, code, text in cases:
            with self.subTest(name):
                side.next_id += 1
                side.client.send_frame(RPC, relay_packet(b"%d\n" % side.next_id + body))
                status, reader = side.reply(side.next_id)
                self.assertEqual((status, reader.int(), reader.text()), (1, code, text))
        self.assertEqual(side.call(10)[0], 3)

    def test_unknown_sessions_and_wrong_credentials_are_refused(self):
        desk = Side(self)
        session = desk.request_code()
        cases = [
            ("resolve an unknown code", lambda: desk.resolve(code="555")),
            ("resolve with a wrong key", lambda: desk.resolve(sid=session["sid"], key="other")),
            ("resume with a wrong desk key", lambda: (
                lambda status, reader: (status, reader.int(), reader.text()))(
                    *desk.call(55, field_int(1), field_bytes("wrong"), field_bytes(session["sid"])))),
        ]
        for name, attempt in cases:
            with self.subTest(name):
                self.assertEqual(attempt(), (1, 4, "no such session"))
        resumed = desk.call(55, field_int(1), field_bytes(session["desk_private_key"]), field_bytes(session["sid"]))
        self.assertEqual(resumed[0], 2)


    def test_resume_string_of_a_known_session_restarts_it(self):
        desk = Side(self)
        session = desk.request_code()
        status, reader = desk.call(50, field_bytes(session["sid"]))
        self.assertEqual(status, 3)
        nested = Fields(reader.bytes())
        desk_key, _, key, sid, code = (nested.text() for _ in range(5))
        self.assertEqual((code, sid, key, desk_key), (session["code"], session["sid"], session["key"],
                                                      session["desk_private_key"]))
        self.assertEqual(nested.int(), session["channel_seq"] + 1)
        self.assertEqual(Side(self).resolve(code=code)["channel_seq"], session["channel_seq"] + 1)
        status, reader = desk.call(50, field_bytes("unknown resume string"))
        nested = Fields(reader.bytes())
        self.assertEqual([nested.text() for _ in range(5)][4], "123456790")


class PartnerCommands(GridCase):
    scenario = {"channels": SESSION_CHANNELS,
                "rpc": {"answer": "session",
                        "commands": [{"after_function": 22, "to": "partner", "text": "close_connection"},
                                     {"after_function": 60, "to": "partner", "text": "nobody to tell"}]}}

    def test_a_desk_call_sends_a_command_to_the_client_of_its_session(self):
        desk = Side(self)
        self.assertEqual(desk.call(60)[0], 2)
        wait_for_record(self.grid, "rpc_command_undelivered", after_function=60)
        session = desk.request_code()
        client = Side(self)
        client.resolve(code=session["code"])
        self.assertEqual(desk.call(22)[0], 2)
        self.assertEqual(client.next_packet(), b"1\nclose_connection")
        self.assertEqual(desk.rpc.data, b"")


class SessionScenario(GridCase):
    """scenarios/session.json, as the demo and the session's end-to-end test run it."""

    with open(os.path.join(os.path.dirname(__file__), "..", "scenarios", "session.json")) as f:
        scenario = json.load(f)

    def test_a_fresh_session_starts_at_sequence_zero_on_both_sides(self):
        session = Side(self).request_code()
        self.assertEqual(session["channel_seq"], 0)
        self.assertEqual(Side(self).resolve(code=session["code"])["channel_seq"], 0)

    def test_the_plug_in_list_offers_chat_and_talk(self):
        status, reader = Side(self).call(29)
        self.assertEqual(status, 3)
        self.assertEqual([reader.map() for _ in range(reader.int())],
                         [{b"name": b"chat", b"version": b"1", b"channels": b"chat"},
                          {b"name": b"talk", b"version": b"1"}])

    def test_closing_the_session_tells_both_sides_to_close(self):
        desk = Side(self)
        session = desk.request_code()
        client = Side(self)
        client.resolve(code=session["code"])
        self.assertEqual(desk.call(41)[0], 2)
        self.assertEqual(desk.next_packet(), b"1\nclose_connection")
        self.assertEqual(client.next_packet(), b"1\nclose_connection")
        # The desk's next close is answered without telling it again: the
        # reply of the call after it is the next thing the desk gets.
        self.assertEqual(desk.call(41)[0], 2)
        self.assertEqual(desk.call(10)[0], 3)
        self.assertEqual(len([r for r in self.grid.records("rpc_sent") if r["kind"] == "call"]), 2)


class ScriptedFunctions(GridCase):
    scenario = {"channels": SESSION_CHANNELS,
                "rpc": {"answer": "session", "resolve_address": "127.0.0.2:7615",
                        "accounts": {"user": "right"},
                        "new_session": {"code": "42", "server": None, "channel_seq": 9},
                        "functions": {"51": ["default", {"value": [{"nested": [
                                          {"str": ""}, {"uint": 3}, {"str": "sid-x"}, {"str": "key-x"},
                                          {"str": ""}]}]}],
                                      "18": {"status": 7}, "38": "none",
                                      "22": {"hex": "0301"}},
                        "commands": [{"after_function": 56, "text": "send_network_interfaces"},
                                     {"after_function": 56, "map": {"disconnect": "30", "chat": "1"}},
                                     {"after_function": 23, "text": "features\u0000",
                                      "fields": [{"map_of_maps": {"desktop": {"clipboard": "1"}}}]}]}}

    def test_scripted_replies_in_order_and_then_the_defaults(self):
        desk = Side(self)
        self.assertEqual(desk.call(33, field_bytes("user"), field_bytes("wrong"))[1].int(), 8)
        self.assertEqual(desk.call(33, field_bytes("user"), field_bytes("right"))[0], 2)
        session = desk.request_code()
        # The session's own settings; no server number, so no dbid either.
        self.assertEqual((session["code"], session["channel_seq"], session["server"], session["dbid"]),
                         ("42", 9, None, None))
        self.assertEqual(desk.next_packet(), b"1\nsend_network_interfaces")
        command = Fields(desk.next_packet().partition(b"\n")[2]).map()
        self.assertEqual(command, {b"chat": b"1", b"disconnect": b"30"})
        client = Side(self)
        first = client.resolve(code="42")
        self.assertEqual((first["address"], first["sid"]), ("127.0.0.2:7615", session["sid"]))
        self.assertEqual(client.resolve(code="42")["sid"], "sid-x")
        self.assertEqual(client.call(18, field_bytes("en"))[0], 7)
        # A reply given as bytes goes out as it is: here a value status without its value.
        client.next_id += 1
        client.client.send_frame(RPC, relay_packet(b"%d\n" % client.next_id + field_int(22)))
        self.assertEqual(client.next_packet(), b"result %d\n\x03\x01" % client.next_id)
        client.next_id += 1
        client.client.send_frame(RPC, relay_packet(b"%d\n" % client.next_id + field_bytes("") + field_int(38)))
        client.client.send_frame(RPC, relay_packet(b"result 0\n"))
        self.assertEqual(client.next_packet(), b"result 0\n")
        self.assertEqual(client.call(23)[0], 2)
        header, _, body = client.next_packet().partition(b"\n")
        self.assertEqual(header, b"1")
        self.assertTrue(body.startswith(b"features\0"))
        features = Fields(body[9:])
        count = features.int()
        self.assertEqual((count, features.map(), features.text()), (1, {b"clipboard": b"1"}, "desktop"))
        client.client.send_frame(RPC, relay_packet(b"result 1\n"))
        answer = wait_for_record(self.grid, "rpc_packet", kind="result")
        self.assertEqual((answer["conn"], answer["id"]), (1, 1))


class Pairing(GridCase):
    scenario = {"channels": SESSION_CHANNELS, "rpc": {"answer": "session"},
                "connections": [{}, {}, {}, {}, {"pair": {"partner_on_close": "keep"}}]}

    def test_bytes_cross_between_the_sides_and_across_reopens(self):
        desk = Side(self)
        session = desk.request_code()
        desk_l2 = desk.open_l2()
        desk_l2.client.send_frame(L2, b"hello before the client")
        client = Side(self)
        # A channel opened before its connection named the session waits for it.
        client_l2 = client.open_l2()
        client.client.send_frame(L2, b"early from the client")
        client.resolve(code=session["code"])
        self.assertEqual(read_exactly(client_l2, 23), b"hello before the client")
        self.assertEqual(read_exactly(desk_l2, 21), b"early from the client")
        desk.client.send_frame(L2, b"d" * 70000)
        self.assertEqual(read_exactly(client_l2, 70000), b"d" * 70000)
        # The desk's link breaks: the client's channel is closed, and both sides' next channels pair.
        desk.client.close()
        name, fields = client_l2.control()
        self.assertEqual((name, fields.int()), ("channel-closed", L2))
        new_desk = Side(self)
        status, _ = new_desk.call(55, field_int(session["channel_seq"]), field_bytes(session["desk_private_key"]),
                                  field_bytes(session["sid"]))
        self.assertEqual(status, 2)
        new_client_l2 = client.open_l2(L2 + 1)
        client.client.send_frame(L2 + 1, b"client again")
        new_desk_l2 = new_desk.open_l2()
        self.assertEqual(read_exactly(new_desk_l2, 12), b"client again")
        new_desk.client.send_frame(L2, b"desk again")
        self.assertEqual(read_exactly(new_client_l2, 10), b"desk again")
        detached = [(r["side"], r["reason"]) for r in self.grid.records("l2_detached")]
        self.assertEqual(detached, [("desk", "channel ended"), ("client", "partner left")])

    def test_a_new_channel_of_a_side_replaces_its_old_one(self):
        desk = Side(self)
        session = desk.request_code()
        client = Side(self)
        client.resolve(code=session["code"])
        client_l2 = client.open_l2()
        desk.open_l2()
        newer = desk.open_l2(L2 + 1)
        name, fields = ChannelReader(desk.client, L2).control()
        self.assertEqual((name, fields.int()), ("channel-closed", L2))
        name, fields = client_l2.control()
        self.assertEqual((name, fields.int()), ("channel-closed", L2))
        new_client_l2 = client.open_l2(L2 + 1)
        desk.client.send_frame(L2 + 1, b"after the replacement")
        self.assertEqual(read_exactly(new_client_l2, 21), b"after the replacement")
        client.client.send_frame(L2 + 1, b"back")
        self.assertEqual(read_exactly(newer, 4), b"back")

    def test_kept_partner_channel_hands_its_bytes_to_the_next_channel(self):
        for _ in range(4):
            Side(self).client.close()
        desk = Side(self)
        session = desk.request_code()
        desk_l2 = desk.open_l2()
        client = Side(self)
        client.resolve(code=session["code"])
        client.open_l2()
        client.client.close()
        wait_for_record(self.grid, "l2_detached", side="client")
        desk.client.send_frame(L2, b"while the client is away")
        client = Side(self)
        client.resolve(sid=session["sid"], key=session["key"])
        client_l2 = client.open_l2()
        self.assertEqual(read_exactly(client_l2, 24), b"while the client is away")
        client.client.send_frame(L2, b"ok")
        self.assertEqual(read_exactly(desk_l2, 2), b"ok")


class PartnerLinkLost(GridCase):
    # The client's link breaks on the first relayed frame, after the answer to its resolution.
    scenario = {"channels": SESSION_CHANNELS, "rpc": {"answer": "session"},
                "connections": [{}, {"faults": {"drop_after_sent_frames": 2}}, {}]}

    def test_a_partner_whose_link_broke_does_not_end_the_sender(self):
        desk = Side(self)
        session = desk.request_code()
        desk_l2 = desk.open_l2()
        client = Side(self)
        client.open_l2()
        client.resolve(code=session["code"])
        desk.client.send_frame(L2, b"to a client that is going")
        self.assertTrue(client.client.expect_closed())
        name, fields = desk_l2.control()
        self.assertEqual((name, fields.int()), ("channel-closed", L2))
        self.assertEqual(desk.call(10)[0], 3)
        self.assertEqual([r["conn"] for r in self.grid.records("closed")], [1])


class DropAfterFunction(GridCase):
    scenario = {"channels": SESSION_CHANNELS,
                "rpc": {"answer": "session", "drop_after_function": {"code": 23, "delay_ms": 50}},
                "connections": [{}, {"rpc": {"answer": "session"}}]}

    def test_the_link_breaks_after_the_named_function_and_the_session_resumes(self):
        desk = Side(self)
        session = desk.request_code()
        self.assertEqual(desk.call(23)[0], 2)
        self.assertTrue(desk.client.expect_closed())
        self.assertEqual(wait_for_record(self.grid, "fault", conn=0)["text"], "dropped after function 23")
        again = Side(self)
        resumed = again.call(55, field_int(1), field_bytes(session["desk_private_key"]), field_bytes(session["sid"]))
        self.assertEqual(resumed[0], 2)
        self.assertEqual(again.call(23)[0], 2)
        self.assertEqual(again.call(10)[0], 3)


class BadSessionSettings(unittest.TestCase):
    cases = [
        ("bad drop", '{"rpc": {"drop_after_function": {"code": "23"}}}', "drop_after_function is"),
        ("function code not a number", '{"rpc": {"functions": {"x": "void"}}}', "is not a function code"),
        ("unknown reply word", '{"rpc": {"functions": {"5": "maybe"}}}', "a reply is"),
        ("unknown reply key", '{"rpc": {"functions": {"5": [{"answer": 1}]}}}', "a reply is"),
        ("bad reply field", '{"rpc": {"functions": {"5": {"value": [{"float": 1}]}}}}', "each field is one of"),
        ("nested bad field", '{"rpc": {"functions": {"5": {"value": [{"nested": [{"str": 1}]}]}}}}',
         "has the wrong type"),
        ("list of numbers", '{"rpc": {"servers": [1]}}', "list holds texts only"),
        ("map of numbers", '{"rpc": {"session_info": {"a": 1}}}', "map holds texts only"),
        ("unknown new session key", '{"rpc": {"new_session": {"pin": "1"}}}', "unknown key 'pin'"),
        ("command without its call", '{"rpc": {"commands": [{"text": "x"}]}}', "names its after_function"),
        ("command to nobody", '{"rpc": {"commands": [{"text": "x", "after_function": 1, "to": "all"}]}}',
         "to is"),
        ("bad partner rule", '{"pair": {"partner_on_close": "drop"}}', "partner_on_close must be one of"),
        ("bad channel kind", '{"channels": {"QUORL2": "pairs"}}', "kind must be one of"),
    ]

    def test_bad_session_settings_are_refused(self):
        for name, text, message_text in self.cases:
            with self.subTest(name):
                result = run_scenario_check(text)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message_text, result.stderr)


if __name__ == "__main__":
    unittest.main()
