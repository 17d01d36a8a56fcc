"""The web API on the channel "WEBAPI2": framed binary requests and replies.

Every request and reply is a 4-byte big-endian length and a packet read
from its end. A request: the call id (unsigned), the method (string), the
argument's byte length (signed) and the argument (a json value in binary
form) just before it; what is left before the argument is the optional
header part: the header count (unsigned), that many key/value pairs (the
value nearer the end) and, before them, the client's agent text sent once.
Headers stay in force on the channel until the client sends new ones; the
header "hs" is the session token that "utils/login/1" hands out.

A reply: the result (a json value) and then the call id.

Scenario settings ("webapi"): "accounts" {user: password}, "methods" (what
"utils/server/query/1" reports as present, default every method served
here), "sessions" {database id: info object} (the list groups the ids by
their "status" text; a valid token adds the sessions its account asked
codes for on the grid), "session_info" {database id: the whole result of an
info query for that id}, "require_login" (session methods answer an
invalid session without a valid token), "weblogin" (the web login page of
weblogin.py is offered), and "replies"
{method: [step, ...]}: the grid's answers to that method in order, grid
wide, the last step repeating. A step is one of {"normal": true},
{"result": <json>}, {"empty": true} (a reply with nothing after the id),
{"unknown_id": <json>} (first a reply for an id nobody asked, then the
normal answer), {"bogus_length": N} (a frame that announces N bytes and
ends the connection), {"none": true} (no answer) or {"drop": true} (the
connection ends instead); any step may add "delay_ms".
"""

import asyncio
import itertools
import secrets

from .json_binary import ARRAY, NULL, NUMBER, OBJECT, STRING, pop as pop_json
from .packet import PacketError, Reader, push_bytes, push_int, push_uint
from .services import ChannelFault, Service
from . import weblogin

MAX_REQUEST = 16 * 1024 * 1024
MAX_HEADERS = 1024
STATUS_TEXTS = ["waiting for client", "active", "paused", "finished", "cancelled"]
INVALID_SESSION = {"result": {"code": "ERROR", "description": "invalid session",
                              "errors": {"_": "/webapi/invalid-session"}}}
SERVED = ("utils/echo/1", "utils/login/1", "utils/logout/1", "utils/server/query/1", "utils/users/query/1",
          "quorlumvar/session/list/1", "quorlumvar/session/info/1", "quorlumvar/session/info/4")
SESSION_METHODS = {"quorlumvar/session/list/1", "quorlumvar/session/info/1", "quorlumvar/session/info/4"}
SETTINGS_KEYS = {"accounts": dict, "methods": list, "sessions": dict, "session_info": dict, "require_login": bool,
                 "replies": dict, "weblogin": bool}
STEP_KINDS = {"normal": bool, "result": object, "empty": bool, "unknown_id": object, "bogus_length": int,
              "none": bool, "drop": bool}
DEFAULT_ACCOUNTS = weblogin.DEFAULT_ACCOUNTS


def check_settings(where, settings):
    """Raises ValueError naming what is wrong with a "webapi" entry."""
    for key, value in settings.items():
        if key not in SETTINGS_KEYS:
            raise ValueError("%s: unknown key %r" % (where, key))
        if not isinstance(value, SETTINGS_KEYS[key]):
            raise ValueError("%s: %s must be a %s" % (where, key, SETTINGS_KEYS[key].__name__))
    for user, password in settings.get("accounts", {}).items():
        if not isinstance(password, str):
            raise ValueError("%s: accounts: the password of %r is a text" % (where, user))
    if not all(isinstance(m, str) for m in settings.get("methods", [])):
        raise ValueError("%s: methods is a list of texts" % where)
    for dbid, info in settings.get("sessions", {}).items():
        if not isinstance(info, dict):
            raise ValueError("%s: sessions: %r is an object" % (where, dbid))
    for method, steps in settings.get("replies", {}).items():
        if not isinstance(steps, list) or not steps:
            raise ValueError("%s: replies: %r is a list of steps" % (where, method))
        for step in steps:
            kinds = [k for k in step if k != "delay_ms"] if isinstance(step, dict) else []
            if len(kinds) != 1 or kinds[0] not in STEP_KINDS:
                raise ValueError("%s: replies: %r: each step is one of %s" % (where, method, sorted(STEP_KINDS)))
            if not isinstance(step[kinds[0]], STEP_KINDS[kinds[0]]):
                raise ValueError("%s: replies: %r: %s has the wrong type" % (where, method, kinds[0]))
            length = step.get("bogus_length", 0)
            if isinstance(length, bool) or not 0 <= length < 1 << 32:
                raise ValueError("%s: replies: %r: bogus_length is a 4-byte length" % (where, method))
            delay = step.get("delay_ms", 0)
            if not isinstance(delay, int) or delay < 0:
                raise ValueError("%s: replies: %r: delay_ms is a number of milliseconds" % (where, method))


def push_json(out, value):
    """Appends value in the client's binary json form (booleans travel as 1 and 0)."""
    if value is None:
        push_int(out, NULL)
    elif isinstance(value, str):
        push_bytes(out, value)
        push_int(out, STRING)
    elif isinstance(value, bool) or isinstance(value, int):
        push_int(out, int(value))
        push_int(out, NUMBER)
    elif isinstance(value, list):
        for item in reversed(value):
            push_json(out, item)
        push_uint(out, len(value))
        push_int(out, ARRAY)
    elif isinstance(value, dict):
        for key in sorted(value, key=lambda k: k.encode("utf-8")):
            push_json(out, value[key])
            push_bytes(out, key)
        push_uint(out, len(value))
        push_int(out, OBJECT)
    else:
        raise ValueError("no binary json form for %r" % type(value))


def frame(payload):
    return len(payload).to_bytes(4, "big") + payload


def decode_request(packet):
    """(call id, method, argument, headers or None, agent or None); raises PacketError."""
    reader = Reader(packet)
    call_id = reader.pop_uint()
    method = reader.pop_str()
    length = reader.pop_int()
    if length < 0 or length > reader.remaining():
        raise PacketError("argument length %d with %d bytes left" % (length, reader.remaining()))
    before = reader.remaining() - length
    argument = pop_json(reader)
    if reader.remaining() != before:
        raise PacketError("argument not %d bytes long" % length)
    headers = agent = None
    if reader.remaining():
        count = reader.pop_uint()
        if count > MAX_HEADERS or count * 2 > reader.remaining():
            raise PacketError("header count %d" % count)
        headers = {}
        for _ in range(count):
            value = reader.pop_str()
            headers[reader.pop_str()] = value
        if reader.remaining():
            agent = reader.pop_str()
        if reader.remaining():
            raise PacketError("%d bytes before the headers" % reader.remaining())
    return call_id, method, argument, headers, agent


class WebApiState:
    """What the web API keeps across connections: the tokens it handed out and the scripted steps taken."""

    def __init__(self):
        self.tokens = {}
        self.tickets = weblogin.Tickets()
        self._numbers = itertools.count(1)
        self._steps = {}

    def new_token(self, user):
        token = "%d%s" % (next(self._numbers), secrets.token_hex(12))
        self.tokens[token] = user
        return token

    def step(self, method, steps):
        index = self._steps.get(method, 0)
        self._steps[method] = index + 1
        return steps[min(index, len(steps) - 1)]


class WebApiService(Service):
    def __init__(self, *args):
        super().__init__(*args)
        self._input = bytearray()
        self._headers = {}
        self._state = self.session.webapi_state

    async def received(self, payload):
        self._input += payload
        while len(self._input) >= 4:
            length = int.from_bytes(self._input[:4], "big")
            if length > MAX_REQUEST:
                raise ChannelFault("request of %d bytes above the limit of %d" % (length, MAX_REQUEST))
            if len(self._input) < 4 + length:
                return
            packet = bytes(self._input[4:4 + length])
            del self._input[:4 + length]
            await self._request(packet)

    async def _request(self, packet):
        try:
            call_id, method, argument, headers, agent = decode_request(packet)
        except PacketError as e:
            self.record("webapi_request", error=str(e), size=len(packet), hex=packet[:4096].hex())
            raise ChannelFault("WEBAPI2: %s" % e) from None
        if headers is not None:
            self._headers = headers
        self.record("webapi_request", id=call_id, method=method, args=argument, headers=headers, agent=agent,
                    hs=self._headers.get("hs"))
        steps = self.settings.get("replies", {}).get(method)
        step = self._state.step(method, steps) if steps else {"normal": True}
        if step.get("delay_ms"):
            await asyncio.sleep(step["delay_ms"] / 1000.0)
        (kind, value), = ((k, v) for k, v in step.items() if k != "delay_ms")
        if kind == "none":
            self.record("webapi_reply", id=call_id, method=method, kind=kind)
            return
        if kind == "drop":
            self.record("webapi_reply", id=call_id, method=method, kind=kind)
            self.session.abort("web API drop at %s" % method)
            return
        if kind == "bogus_length":
            out = bytearray()
            push_json(out, {"result": {"code": "OK"}})
            push_uint(out, call_id)
            await self.send(value.to_bytes(4, "big") + bytes(out))
            self.record("webapi_reply", id=call_id, method=method, kind=kind, length=value)
            self.session.abort("web API frame of a bogus length at %s" % method)
            return
        if kind == "empty":
            await self._reply(call_id, method, kind, None, empty=True)
            return
        if kind == "unknown_id":
            await self._reply(call_id + 1000000, method, kind, value)
            kind = "normal"
        result = value if kind == "result" else self._answer(method, argument)
        await self._reply(call_id, method, kind, result)

    async def _reply(self, call_id, method, kind, result, empty=False):
        out = bytearray()
        if not empty:
            push_json(out, result)
        push_uint(out, call_id)
        await self.send(frame(bytes(out)))
        self.record("webapi_reply", id=call_id, method=method, kind=kind, result=result)

    def _answer(self, method, argument):
        token = self._headers.get("hs")
        valid = token is not None and token in self._state.tokens
        if token is not None and not valid and method != "utils/login/1":
            return INVALID_SESSION
        args = argument if isinstance(argument, dict) else {}
        if method == "utils/echo/1":
            return {"result": {"code": "OK"}, "data": argument}
        if method == "utils/login/1":
            accounts = self.settings.get("accounts", DEFAULT_ACCOUNTS)
            user = args.get("username")
            if not isinstance(user, str) or accounts.get(user) != args.get("password"):
                return {"result": {"code": "ERROR", "description": "wrong username or password"}}
            return {"result": {"code": "OK"}, "data": {"sid": self._state.new_token(user)}}
        if method == "utils/logout/1":
            if valid:
                del self._state.tokens[token]
            return {"result": {"code": "OK"}}
        if method == "utils/users/query/1":
            if not valid:
                return INVALID_SESSION
            return {"result": {"code": "OK"}, "data": {"username": self._state.tokens[token]}}
        if method == "utils/weblogin/1":
            return weblogin.url_answer(self.settings, args, self._state.tickets, self.session.substitutions())
        if method == "utils/server/query/1":
            served = list(SERVED) + (["utils/weblogin/1"] if self.settings.get("weblogin") else [])
            present = self.settings.get("methods", served)
            if isinstance(args.get("method"), str) and args["method"] in present:
                return {"result": {"code": "OK"}}
            return {"result": {"code": "ERROR", "description": "no such method"}}
        if method in SESSION_METHODS:
            if self.settings.get("require_login") and not valid:
                return INVALID_SESSION
            return self._session_answer(method, args, self._state.tokens.get(token) if valid else None)
        return {"result": {"code": "ERROR", "description": "unknown method",
                           "errors": {"_": "/webapi/unknown-method"}}}

    def _held_sessions(self, user):
        """{id: info} of the sessions whose code the signed-in account asked for on the grid, under the id the
        program lists its own sessions by (the database id, else the code)."""
        held = {}
        for session in self.session.grid_sessions.held_by(user):
            held[session.dbid or session.code] = {
                "status": "finished" if session.closed else "active" if session.joined else "waiting for client",
                "code": session.code, "createdOn": session.created_on}
        return held

    def _session_answer(self, method, args, user):
        sessions = dict(self._held_sessions(user), **self.settings.get("sessions", {}))
        if method == "quorlumvar/session/list/1":
            groups = [[] for _ in STATUS_TEXTS]
            for dbid, info in sessions.items():
                status = info.get("status")
                groups[STATUS_TEXTS.index(status) if status in STATUS_TEXTS else 1].append(dbid)
            return {"result": {"code": "OK"},
                    "data": {"databaseIds": [dbid for group in groups for dbid in group],
                             "statusSizes": [len(group) for group in groups]}}
        dbid = args.get("databaseId")
        answers = self.settings.get("session_info", {})
        if isinstance(dbid, str) and dbid in answers:
            return answers[dbid]
        info = sessions.get(dbid) if isinstance(dbid, str) else None
        if info is None:
            return {"result": {"code": "ERROR", "description": "no such session"}}
        return {"result": {"code": "OK"}, "data": {"info": info}}
