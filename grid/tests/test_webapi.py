"""The web API on "WEBAPI2": methods, the session token, headers, scripted faults and bad requests."""

import json
import unittest

from quor_grid.json_binary import decode as decode_json
from quor_grid.packet import Reader, push_bytes, push_int, push_uint
from quor_grid.webapi import push_json
from tests import test_grid
from tests.grid_client import field_bytes, run_scenario_check
from tests.test_grid import GridCase, key_id, wait_for_record
from tests.test_services import open_channel
from tests.test_session_services import SESSION_CHANNELS, Side

setUpModule = test_grid.setUpModule
tearDownModule = test_grid.tearDownModule

CHANNEL = 2


def request(call_id, method, argument, headers=None, agent=None):
    out = bytearray()
    if headers is not None:
        if agent is not None:
            push_bytes(out, agent)
        for key in sorted(headers):
            push_bytes(out, key)
            push_bytes(out, headers[key])
        push_uint(out, len(headers))
    start = len(out)
    push_json(out, argument)
    push_int(out, len(out) - start)
    push_bytes(out, method)
    push_uint(out, call_id)
    return len(out).to_bytes(4, "big") + bytes(out)


class WebApiClient:
    """One secure WEBAPI2 channel; replies come back as (call id, result or "nothing")."""

    def __init__(self, case):
        self.client = case.connect()
        self.client.handshake()
        cert = case.grid.cert("latest")
        self.client.start_tls(cert, key_id(cert))
        self.client.wait_tls()
        open_channel(self.client, "WEBAPI2", CHANNEL, ssl=True)
        self.data = b""

    def send(self, *frames):
        for data in frames:
            self.client.send_secure(CHANNEL, data)

    def reply(self):
        while len(self.data) < 4 or len(self.data) < 4 + int.from_bytes(self.data[:4], "big"):
            channel, payload = self.client.read_secure()
            if channel == CHANNEL:
                self.data += payload
        length = int.from_bytes(self.data[:4], "big")
        packet, self.data = self.data[4:4 + length], self.data[4 + length:]
        reader = Reader(packet)
        call_id = reader.pop_uint()
        if not reader.remaining():
            return call_id, "nothing"
        return call_id, decode_json(packet[:reader.remaining()])

    def call(self, call_id, method, argument, **kwargs):
        self.send(request(call_id, method, argument, **kwargs))
        return self.reply()


class Codec(unittest.TestCase):
    def test_binary_json_matches_the_clients_layout(self):
        out = bytearray()
        push_json(out, {"a": [1, "x"]})
        self.assertEqual(bytes(out), b"x\x01\x01\x01\x01" + b"\x01\x01\x04\x01" + b"\x02\x01\x02\x01" +
                         b"a\x01\x01" + b"\x01\x01\x03\x01")
        value = {"b": None, "a": {"n": -7, "l": [], "t": "\u00e9"}, "z": True}
        out = bytearray()
        push_json(out, value)
        self.assertEqual(decode_json(bytes(out)), dict(value, z=1))


class Methods(GridCase):
    scenario = {"webapi": {
        "accounts": {"alice": "secret"},
        "methods": ["quorlumvar/session/info/4"],
        "sessions": {"11": {"status": "active", "name": "a"}, "12": {"status": "waiting for client"},
                     "13": {"status": "paused"}, "14": {"status": "active"}},
        "session_info": {"13": {"result": {"code": "OK"}}}}}

    def test_login_echo_logout_and_the_token_that_goes_with_the_headers(self):
        api = WebApiClient(self)
        wrong = api.call(1, "utils/login/1", {"username": "alice", "password": "nope"})
        self.assertEqual(wrong[1]["result"]["code"], "ERROR")
        call_id, result = api.call(2, "utils/login/1", {"username": "alice", "password": "secret"})
        self.assertEqual((call_id, result["result"]["code"]), (2, "OK"))
        token = result["data"]["sid"]
        self.assertTrue(token)
        self.assertEqual(api.call(3, "utils/echo/1", {"x": 1}, headers={"hs": token}, agent="tester/1"),
                         (3, {"result": {"code": "OK"}, "data": {"x": 1}}))
        # Headers stay in force until the client sends new ones.
        self.assertEqual(api.call(4, "utils/echo/1", None)[1]["result"]["code"], "OK")
        self.assertEqual(api.call(5, "utils/logout/1", {})[1], {"result": {"code": "OK"}})
        self.assertEqual(api.call(6, "utils/echo/1", {})[1]["result"]["errors"]["_"], "/webapi/invalid-session")
        self.assertEqual(api.call(7, "utils/echo/1", {}, headers={})[1]["result"]["code"], "OK")
        requests = self.grid.records("webapi_request")
        self.assertEqual([(r["id"], r["hs"]) for r in requests],
                         [(1, None), (2, None), (3, token), (4, token), (5, token), (6, token), (7, None)])
        self.assertEqual([r["agent"] for r in requests], [None, None, "tester/1", None, None, None, None])
        self.assertEqual(requests[2]["headers"], {"hs": token})
        self.assertIsNone(requests[3]["headers"])

    def test_a_token_is_good_on_another_connection_of_the_grid(self):
        token = WebApiClient(self).call(1, "utils/login/1", {"username": "alice", "password": "secret"})[1]
        token = token["data"]["sid"]
        other = WebApiClient(self)
        self.assertEqual(other.call(1, "utils/echo/1", {}, headers={"hs": token})[1]["result"]["code"], "OK")
        self.assertEqual(other.call(2, "utils/echo/1", {}, headers={"hs": "made-up"})[1],
                         {"result": {"code": "ERROR", "description": "invalid session",
                                     "errors": {"_": "/webapi/invalid-session"}}})

    def test_query_list_info_and_unknown_methods(self):
        api = WebApiClient(self)
        cases = [
            ("utils/server/query/1", {"method": "quorlumvar/session/info/4"}, {"result": {"code": "OK"}}),
            ("utils/server/query/1", {"method": "quorlumvar/session/info/9"},
             {"result": {"code": "ERROR", "description": "no such method"}}),
            ("utils/server/query/1", "not an object", {"result": {"code": "ERROR", "description": "no such method"}}),
            ("utils/server/query/1", {"method": ["utils/echo/1"]},
             {"result": {"code": "ERROR", "description": "no such method"}}),
            ("quorlumvar/session/list/1", {"status": "any"},
             {"result": {"code": "OK"}, "data": {"databaseIds": ["12", "11", "14", "13"],
                                                 "statusSizes": [1, 2, 1, 0, 0]}}),
            ("quorlumvar/session/info/1", {"rights": "show", "databaseId": "11"},
             {"result": {"code": "OK"}, "data": {"info": {"status": "active", "name": "a"}}}),
            ("quorlumvar/session/info/4", {"rights": "show", "databaseId": "12"},
             {"result": {"code": "OK"}, "data": {"info": {"status": "waiting for client"}}}),
            ("quorlumvar/session/info/1", {"rights": "show", "databaseId": "13"}, {"result": {"code": "OK"}}),
            ("quorlumvar/session/info/1", {"rights": "show", "databaseId": ["11"]},
             {"result": {"code": "ERROR", "description": "no such session"}}),
            ("quorlumvar/session/info/1", {"rights": "show", "databaseId": "99"},
             {"result": {"code": "ERROR", "description": "no such session"}}),
            ("no/such/1", {}, {"result": {"code": "ERROR", "description": "unknown method",
                                          "errors": {"_": "/webapi/unknown-method"}}}),
        ]
        for number, (method, argument, expected) in enumerate(cases, start=1):
            with self.subTest(method=method, argument=argument):
                self.assertEqual(api.call(number, method, argument), (number, expected))


class LoginRequired(GridCase):
    scenario = {"webapi": {"require_login": True, "sessions": {"1": {"status": "active"}}}}

    def test_session_methods_want_a_valid_token(self):
        api = WebApiClient(self)
        refused = api.call(1, "quorlumvar/session/list/1", {"status": "any"})[1]
        self.assertEqual(refused["result"]["errors"]["_"], "/webapi/invalid-session")
        token = api.call(2, "utils/login/1", {"username": "u", "password": "p"})[1]["data"]["sid"]
        listed = api.call(3, "quorlumvar/session/list/1", {"status": "any"}, headers={"hs": token})[1]
        self.assertEqual(listed["data"]["databaseIds"], ["1"])


class HeldSessions(GridCase):
    """An account's sessions are those it asked codes for on the grid, beside the scenario's."""
    scenario = {"channels": dict(SESSION_CHANNELS, WEBAPI2="webapi"), "rpc": {"answer": "session"},
                "webapi": {"accounts": {"alice": "a", "bob": "b"}, "sessions": {"7": {"status": "paused"}}}}

    def test_the_list_holds_the_accounts_own_codes_and_follows_the_join_and_the_close(self):
        desk = Side(self)
        self.assertEqual(desk.call(33, field_bytes("alice"), field_bytes("a"))[0], 2)
        code = desk.request_code()["code"]
        Side(self).request_code()  # nobody's
        api = WebApiClient(self)
        tokens = {user: api.call(n, "utils/login/1", {"username": user, "password": user[0]})[1]["data"]["sid"]
                  for n, user in enumerate(("alice", "bob"), start=1)}

        def listed(user, call_id):
            headers = {"hs": tokens[user]} if user else {}
            return api.call(call_id, "quorlumvar/session/list/1", {"status": "any"}, headers=headers)[1]["data"]

        def info(call_id):
            return api.call(call_id, "quorlumvar/session/info/4", {"databaseId": code},
                            headers={"hs": tokens["alice"]})[1]["data"]["info"]

        cases = [("alice", {"databaseIds": [code, "7"], "statusSizes": [1, 0, 1, 0, 0]}),
                 ("bob", {"databaseIds": ["7"], "statusSizes": [0, 0, 1, 0, 0]}),
                 (None, {"databaseIds": ["7"], "statusSizes": [0, 0, 1, 0, 0]})]
        for number, (user, expected) in enumerate(cases, start=10):
            with self.subTest(user=user):
                self.assertEqual(listed(user, number), expected)
        waiting = info(20)
        self.assertEqual((waiting["status"], waiting["code"]), ("waiting for client", code))
        self.assertIsInstance(waiting["createdOn"], int)
        Side(self).resolve(code=code)
        self.assertEqual(listed("alice", 21)["statusSizes"], [0, 1, 1, 0, 0])
        self.assertEqual(info(22), dict(waiting, status="active"))
        self.assertEqual(desk.call(41)[0], 2)
        self.assertEqual(listed("alice", 23)["statusSizes"], [0, 0, 1, 1, 0])
        self.assertEqual(info(24), dict(waiting, status="finished"))


class ScriptedSteps(GridCase):
    scenario = {"webapi": {"replies": {
        "utils/echo/1": [{"empty": True}, {"unknown_id": {"stray": 1}}, {"result": "not an object"},
                         {"none": True, "delay_ms": 10}, {"normal": True}],
        "utils/logout/1": [{"bogus_length": 16777217}]}}}

    def test_steps_are_taken_in_order_and_the_last_one_repeats(self):
        api = WebApiClient(self)
        self.assertEqual(api.call(1, "utils/echo/1", {}), (1, "nothing"))
        self.assertEqual(api.call(2, "utils/echo/1", {}), (1000002, {"stray": 1}))
        self.assertEqual(api.reply(), (2, {"result": {"code": "OK"}, "data": {}}))
        self.assertEqual(api.call(3, "utils/echo/1", {}), (3, "not an object"))
        api.send(request(4, "utils/echo/1", {}))
        self.assertEqual(api.call(5, "utils/echo/1", {}), (5, {"result": {"code": "OK"}, "data": {}}))
        self.assertEqual(api.call(6, "utils/echo/1", {"again": 1})[1]["data"], {"again": 1})
        wait_for_record(self.grid, "webapi_reply", id=6)  # a reply is recorded once it is sent
        kinds = [(r["id"], r["kind"]) for r in self.grid.records("webapi_reply")]
        self.assertEqual(kinds, [(1, "empty"), (1000002, "unknown_id"), (2, "normal"), (3, "result"), (4, "none"),
                                 (5, "normal"), (6, "normal")])

    def test_a_bogus_length_ends_the_connection(self):
        api = WebApiClient(self)
        api.send(request(1, "utils/logout/1", {}))
        channel, payload = api.client.read_secure()
        self.assertEqual((channel, payload[:4]), (CHANNEL, (16777217).to_bytes(4, "big")))
        api.client.expect_closed()
        self.assertEqual(wait_for_record(self.grid, "webapi_reply", kind="bogus_length")["length"], 16777217)


class BadRequests(GridCase):
    """A broken request closes the channel with channel-error and channel-closed; the link goes on."""

    def test_bad_requests_close_the_channel(self):
        good = request(1, "utils/echo/1", {})
        body = good[4:]
        cases = [
            ("frame above the limit", (16 * 1024 * 1024 + 1).to_bytes(4, "big")),
            ("argument longer than the packet", self._with_length(99)),
            ("negative argument length", self._with_length(-1)),
            ("bytes before the headers", self._framed(b"xyz" + self._header_part() + body)),
            ("no call id", (0).to_bytes(4, "big")),
        ]
        api = WebApiClient(self)
        for number, (name, data) in enumerate(cases):
            with self.subTest(name):
                channel = CHANNEL + 1 + number
                open_channel(api.client, "WEBAPI2", channel, ssl=True)
                api.client.send_secure(channel, data)
                seen = []
                while "channel-closed" not in seen:
                    got_channel, payload = api.client.read_secure()
                    self.assertEqual(got_channel, 0)
                    seen.append(Reader(payload).pop_str())
                self.assertEqual(seen, ["channel-error", "channel-closed"])
        # The first channel still answers.
        self.assertEqual(api.call(9, "utils/echo/1", {})[0], 9)
        self.assertEqual(len([r for r in self.grid.records("webapi_request") if "error" in r]), len(cases) - 1)

    @staticmethod
    def _framed(data):
        return len(data).to_bytes(4, "big") + data

    @staticmethod
    def _header_part():
        out = bytearray()
        push_bytes(out, "k")
        push_bytes(out, "v")
        push_uint(out, 1)
        return bytes(out)

    @staticmethod
    def _with_length(length):
        out = bytearray()
        push_json(out, {})
        push_int(out, length)
        push_bytes(out, "utils/echo/1")
        push_uint(out, 1)
        return len(out).to_bytes(4, "big") + bytes(out)


class Settings(unittest.TestCase):
    cases = [
        ("unknown key", {"webapi": {"sesions": {}}}, "webapi: unknown key 'sesions'"),
        ("accounts of the wrong type", {"webapi": {"accounts": []}}, "accounts must be a dict"),
        ("a step of no known kind", {"webapi": {"replies": {"utils/echo/1": [{"later": 1}]}}}, "each step is one of"),
        ("an empty step list", {"webapi": {"replies": {"utils/echo/1": []}}}, "is a list of steps"),
        ("a negative delay", {"webapi": {"replies": {"utils/echo/1": [{"normal": True, "delay_ms": -1}]}}},
         "delay_ms"),
        ("a session that is not an object", {"webapi": {"sessions": {"1": "active"}}}, "is an object"),
        ("a length that no frame header holds", {"webapi": {"replies": {"utils/logout/1": [{"bogus_length": -1}]}}},
         "bogus_length is a 4-byte length"),
        ("a length of 2**32", {"webapi": {"replies": {"utils/logout/1": [{"bogus_length": 1 << 32}]}}},
         "bogus_length is a 4-byte length"),
    ]

    def test_bad_settings_are_refused(self):
        for name, scenario, text in self.cases:
            with self.subTest(name):
                result = run_scenario_check(json.dumps(scenario))
                self.assertEqual(result.returncode, 2)
                self.assertIn(text, result.stderr)


if __name__ == "__main__":
    unittest.main()
