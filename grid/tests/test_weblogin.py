"""The web login: the URL the web API hands out, the page a browser shows, and what its answer signs in to."""

import http.client
import json
import urllib.parse

from tests import test_grid
from tests.grid_client import Fields, field_bytes
from tests.test_grid import GridCase
from tests.test_session_services import SESSION_CHANNELS, Side
from tests.test_webapi import WebApiClient

setUpModule = test_grid.setUpModule
tearDownModule = test_grid.tearDownModule

CHANNELS = dict(SESSION_CHANNELS, WEBAPI2="webapi")


def browse(url, method="GET", fields=None):
    """(status, headers, body) of one request, redirects not followed."""
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
    try:
        body = urllib.parse.urlencode(fields) if fields is not None else None
        headers = {"Content-Type": "application/x-www-form-urlencoded"} if body is not None else {}
        connection.request(method, parts.path, body=body, headers=headers)
        answer = connection.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read().decode("utf-8")
    finally:
        connection.close()


class Offered(GridCase):
    scenario = {"channels": CHANNELS, "rpc": {"answer": "session", "accounts": {"alice": "a"}},
                "webapi": {"weblogin": True, "accounts": {"alice": "a"}}}

    def test_the_browser_signs_in_and_its_answer_signs_in_the_web_api_and_the_desk(self):
        api = WebApiClient(self)
        self.assertEqual(api.call(1, "utils/server/query/1", {"method": "utils/weblogin/1"})[1],
                         {"result": {"code": "OK"}})
        for number, argument in enumerate(({}, {"port": 0}, {"port": 70000}, {"port": "x"}), start=2):
            with self.subTest(argument=argument):
                self.assertEqual(api.call(number, "utils/weblogin/1", argument)[1],
                                 {"result": {"code": "ERROR", "description": "no port"}})
        url = api.call(9, "utils/weblogin/1", {"port": 4321})[1]["data"]["url"]
        self.assertTrue(url.startswith("http://127.0.0.1:%d/weblogin/" % self.grid.port), url)

        status, _, form = browse(url)
        self.assertEqual(status, 200)
        self.assertIn('name="password"', form)
        status, _, again = browse(url, "POST", {"username": "alice", "password": "wrong"})
        self.assertEqual(status, 200)
        self.assertIn("wrong user name or password", again)
        status, headers, _ = browse(url, "POST", {"username": "alice", "password": "a"})
        self.assertEqual(status, 303)
        target = urllib.parse.urlsplit(headers["Location"])
        self.assertEqual((target.hostname, target.port, target.path), ("127.0.0.1", 4321, "/__appweblogin__"))
        answer = json.loads(urllib.parse.parse_qs(target.query)["response"][0])
        self.assertEqual(answer["username"], "alice")
        # The ticket is used up.
        self.assertEqual(browse(url)[0], 404)
        self.assertEqual(browse(url.rsplit("/", 1)[0] + "/made-up")[0], 404)

        # The answer's session is good on the web API, its token on a desk's login.
        self.assertEqual(api.call(10, "utils/users/query/1", {}, headers={"hs": answer["sid"]})[1],
                         {"result": {"code": "OK"}, "data": {"username": "alice"}})
        self.assertEqual(api.call(11, "utils/users/query/1", {}, headers={"hs": "made-up"})[1]["result"]["errors"],
                         {"_": "/webapi/invalid-session"})
        desk = Side(self)
        status, refused = desk.call(39, field_bytes("weblogin-made-up"))
        self.assertEqual((status, refused.int()), (1, 8))
        self.assertEqual(desk.call(39, field_bytes(answer["weblogin"]))[0], 2)
        desk.request_code()
        status, reader = desk.call(49)
        self.assertEqual((status, Fields(reader.bytes()).map()), (3, {b"username": b"alice"}))
        self.assertEqual([r["outcome"] for r in self.grid.records("weblogin")],
                         ["form", "refused", "signed in", "unknown ticket", "unknown ticket"])


class NotOffered(GridCase):
    scenario = {"webapi": {}}

    def test_without_the_option_there_is_no_web_login(self):
        api = WebApiClient(self)
        self.assertEqual(api.call(1, "utils/server/query/1", {"method": "utils/weblogin/1"})[1]["result"]["code"],
                         "ERROR")
        self.assertEqual(api.call(2, "utils/weblogin/1", {"port": 4321})[1]["result"]["description"],
                         "unknown method")
