"""The server functions a support session calls on "QUORRPC", and the sessions they create.

A request packet holds the function's arguments in writing order and, last,
the function code as a signed integer; the reply packet's last field is its
status: 3 a value (the fields before it), 2 success without one, 1 an error
(code, then a text when bytes remain). The grid answers every call from the
function table below unless the scenario gives that function's replies.

A desk gets a session from a code request (56, or 50 with a resume string)
or resumes one (55); a client resolves a code, or a session id and key (51).
The session a connection identified is what pairs its "QUORL2" channel with
the other side's.
"""

import itertools
import secrets
import time

from .packet import PacketError, Reader, push_bool, push_bytes, push_int, push_map, push_uint

STATUS_VALUE = 3
STATUS_VOID = 2
STATUS_ERROR = 1
E_PROTOCOL = 1
E_ERROR = 2
E_NOT_EXISTING = 4
E_PASSWORD = 8
FIRST_CODE = 123456789

# Argument types in writing order; "opt_" marks an argument the client sends only at times
# (always the first one written, so it is what is left after the others were read).
SIGNATURES = {
    10: ("flush_session_data", []),
    16: ("peer_version", ["str"]),
    18: ("language", ["str"]),
    22: ("desk_stop", []),
    23: ("open_session_channel", []),
    24: ("proxy_notification", ["str"]),
    25: ("instant_app_ports", ["uint", "uint", "bool", "bool"]),
    27: ("server_get", []),
    29: ("query_plugins", []),
    33: ("login", ["str", "str"]),
    38: ("customization", ["str"]),
    39: ("web_login", ["str"]),
    41: ("close_session", []),
    42: ("network_interfaces", ["list"]),
    43: ("hardware_addresses", ["list"]),
    44: ("email_template", ["opt_str"]),
    49: ("session_info", []),
    50: ("request_code_resume", ["str"]),
    51: ("resolve_session", ["str", "str", "str"]),
    54: ("transfer_status", ["opt_int", "bool"]),
    55: ("resume_session", ["uint", "str", "str"]),
    56: ("request_code", []),
    57: ("server_address", ["str", "str", "str"]),
    58: ("features_text", ["str"]),
    59: ("report_features", ["list"]),
    60: ("desk_hello", []),
    61: ("transfer_action", ["opt_int"]),
    62: ("invite_login", ["str"]),
    63: ("invitation_answer", ["bool", "str"]),
}


def _pop(reader, kind):
    if kind == "str":
        return reader.pop_str()
    if kind == "uint":
        return reader.pop_uint()
    if kind == "int":
        return reader.pop_int()
    if kind == "bool":
        return reader.pop_bool()
    count = reader.pop_uint()
    if count > reader.remaining():
        raise PacketError("error parsing packet")
    return [reader.pop_str() for _ in range(count)]


def decode_call(payload):
    """(code, name, arguments in writing order, bytes left over); raises PacketError."""
    reader = Reader(payload)
    code = reader.pop_int()
    name, kinds = SIGNATURES.get(code, (None, []))
    values = []
    for kind in reversed(kinds):
        if kind.startswith("opt_"):
            if reader.remaining() == 0:
                continue
            kind = kind[4:]
        values.append(_pop(reader, kind))
    values.reverse()
    return code, name, values, reader.remaining()


def push_string_list(out, items):
    """Strings from last to first, then the count: a reader gets them in their order."""
    for item in reversed(items):
        push_bytes(out, item)
    push_uint(out, len(items))


def encode_fields(out, fields):
    """Scenario fields in writing order: str, hex, int, uint, bool, map, list, maps, map_of_maps, nested."""
    for field in fields:
        (kind, value), = field.items()
        if kind == "str":
            push_bytes(out, value)
        elif kind == "hex":
            push_bytes(out, bytes.fromhex(value))
        elif kind in ("int", "uint"):
            (push_int if kind == "int" else push_uint)(out, value)
        elif kind == "bool":
            push_bool(out, value)
        elif kind == "map":
            push_map(out, value)
        elif kind == "list":
            push_string_list(out, value)
        elif kind == "maps":
            for mapping in reversed(value):
                push_map(out, mapping)
            push_uint(out, len(value))
        elif kind == "map_of_maps":
            for key in sorted(value):
                push_bytes(out, key)
                push_map(out, value[key])
            push_uint(out, len(value))
        elif kind == "nested":
            inner = bytearray()
            encode_fields(inner, value)
            push_bytes(out, bytes(inner))
        else:
            raise ValueError("field kind %r" % kind)


def reply_packet(reply):
    """The reply bytes of a scenario reply, or None for "none" (no answer)."""
    if reply == "none":
        return None
    if reply == "void":
        return _status(bytearray(), STATUS_VOID)
    if "hex" in reply:
        return bytes.fromhex(reply["hex"])
    out = bytearray()
    if "error" in reply:
        # Read from the end: the code first, then the text when bytes remain.
        if "text" in reply:
            push_bytes(out, reply["text"])
        push_int(out, reply["error"])
        return _status(out, STATUS_ERROR)
    encode_fields(out, reply.get("value", []))
    return _status(out, reply.get("status", STATUS_VALUE))


def _status(out, status):
    push_int(out, status)
    return bytes(out)


def error_reply(code, text):
    return reply_packet({"error": code, "text": text})


def _fixed_value(fields):
    return lambda table, values: (reply_packet({"value": fields}), {})


class GridSession:
    """One support session the grid handed out: what the code reply told the desk."""

    def __init__(self, number, code, settings):
        self.number = number
        self.code = code
        self.sid = settings.get("sid", "sid-%d" % number)
        self.key = settings.get("key", "key-%d" % number)
        self.grid = settings.get("grid", "local-grid")
        self.desk_private_key = settings.get("desk_private_key", "desk-key-%d" % number)
        self.dbid = settings.get("dbid", "")
        self.server = settings.get("server", 1)
        # A session starts at 0: a client that resolves it for the first time (no sequence of its own yet,
        # which reads as 0) must not take it for a session the desk restarted.
        self.channel_seq = settings.get("channel_seq", 0)
        # The account the desk signed in with when it asked for the code.
        self.owner = None
        # When the code was handed out (milliseconds since 1970) and whether a client has joined since:
        # what the web API lists of the sessions an account held.
        self.created_on = int(time.time() * 1000)
        self.joined = False
        self.closed = False

    def code_reply(self):
        fields = []
        if self.server is not None:
            fields = [{"str": self.dbid}, {"int": self.server}]
        fields += [{"uint": self.channel_seq}, {"str": self.code}, {"str": self.sid}, {"str": self.key},
                   {"str": self.grid}, {"str": self.desk_private_key}]
        return {"value": [{"nested": fields}]}

    def describe(self):
        return {"number": self.number, "code": self.code, "sid": self.sid, "channel_seq": self.channel_seq}


class SessionDirectory:
    """Every session of the grid, across its connections, by code and by session id."""

    def __init__(self):
        self._sessions = []
        self._numbers = itertools.count()
        self._web_logins = {}

    def create(self, settings):
        number = next(self._numbers)
        if number == 0 and "code" in settings:
            code = settings["code"]
        else:
            code = str(settings.get("first_code", FIRST_CODE) + number)
        session = GridSession(number, code, settings)
        self._sessions.append(session)
        return session

    def by_code(self, code):
        return next((s for s in self._sessions if s.code == code), None)

    def by_sid(self, sid):
        return next((s for s in self._sessions if s.sid == sid), None)

    def new_web_login(self, user):
        """A token that signs the account in on a desk's login (the web login's answer)."""
        token = "weblogin-" + secrets.token_hex(12)
        self._web_logins[token] = user
        return token

    def web_login_user(self, token):
        return self._web_logins.get(token)

    def held_by(self, user):
        """The sessions whose code the account asked for, oldest first."""
        return [s for s in self._sessions if user is not None and s.owner == user]


class FunctionTable:
    """Answers one connection's server calls; remembers the session the connection identified."""

    def __init__(self, directory, settings):
        self._directory = directory
        self._settings = settings
        self._replies = {int(code): (replies if isinstance(replies, list) else [replies])
                         for code, replies in settings.get("functions", {}).items()}
        self._counts = {}
        self._identified = None
        # Who signed in on this connection, and the session it identified last.
        self._user = None
        self._session = None

    def answer(self, code, values):
        """(reply bytes or None, the fields worth recording about it)."""
        count = self._counts.get(code, 0)
        self._counts[code] = count + 1
        scripted = self._replies.get(code)
        if scripted:
            reply = scripted[min(count, len(scripted) - 1)]
            if reply != "default":
                return reply_packet(reply), {"scripted": True}
        handler = self._DEFAULTS.get(code)
        if handler is None:
            if code in SIGNATURES:
                return reply_packet("void"), {}
            return error_reply(E_ERROR, "unknown function %d" % code), {"error": "unknown function"}
        return handler(self, values)

    def take_identity(self):
        """The (session, side) the last call identified, once."""
        identity, self._identified = self._identified, None
        return identity

    def _identify(self, session, side):
        self._identified = (session, side)
        self._session = session
        return {"session": session.describe(), "side": side}

    def _request_code(self, values):
        resume = values[0] if values else ""
        session = self._directory.by_sid(resume) if resume else None
        if session is None:
            session = self._directory.create(self._settings.get("new_session", {}))
            session.owner = self._user
        else:
            # The desk restarted the session: the client learns it from the new sequence.
            session.channel_seq += 1
        return reply_packet(session.code_reply()), self._identify(session, "desk")

    def _resume(self, values):
        _, desk_private_key, sid = values
        session = self._directory.by_sid(sid)
        if session is None or session.desk_private_key != desk_private_key:
            return error_reply(E_NOT_EXISTING, "no such session"), {"error": "no such session"}
        return reply_packet("void"), self._identify(session, "desk")

    def _find(self, code, sid, key):
        if sid and key:
            session = self._directory.by_sid(sid)
            return session if session is not None and session.key == key else None
        return self._directory.by_code(code)

    def _resolve(self, values):
        session = self._find(*values)
        if session is None:
            return error_reply(E_NOT_EXISTING, "no such session"), {"error": "no such session"}
        session.joined = True
        fields = [{"str": ""}, {"uint": session.channel_seq}, {"str": session.sid}, {"str": session.key},
                  {"str": self._settings.get("resolve_address", "")}]
        return reply_packet({"value": [{"nested": fields}]}), self._identify(session, "client")

    def _server_address(self, values):
        session = self._find(*values)
        if session is None:
            return error_reply(E_NOT_EXISTING, "no such session"), {"error": "no such session"}
        fields = [{"str": self._settings.get("server_address", "")}]
        return reply_packet({"value": [{"nested": fields}]}), {}

    def _login(self, values):
        accounts = self._settings.get("accounts")
        if accounts is not None and accounts.get(values[0]) != values[1]:
            return error_reply(E_PASSWORD, "wrong user name or password"), {"error": "refused"}
        self._user = values[0]
        return reply_packet("void"), {}

    def _web_login(self, values):
        """A token of the web login signs its account in; another one is refused where the grid checks
        accounts, as a wrong password is, and else taken as a login nobody owns."""
        user = self._directory.web_login_user(values[0])
        if user is None and self._settings.get("accounts") is not None:
            return error_reply(E_PASSWORD, "unknown web login"), {"error": "refused"}
        self._user = user
        return reply_packet("void"), {"username": user}

    def _close_session(self, values):
        if self._session is not None:
            self._session.closed = True
        return reply_packet("void"), {}

    def _session_info(self, values):
        """The scenario's session information; else the user name of the account that asked for the
        session's code, as a server names the session's owner to both sides."""
        info = dict(self._settings.get("session_info", {}))
        if "username" not in info and self._session is not None and self._session.owner:
            info["username"] = self._session.owner
        return reply_packet({"value": [{"nested": [{"map": info}]}]}), {}

    _DEFAULTS = {
        10: _fixed_value([{"bool": True}]),
        27: lambda self, values: (reply_packet({"value": [{"list": self._settings.get("servers", [])}]}), {}),
        29: lambda self, values: (reply_packet({"value": [{"maps": self._settings.get("plugins", [])}]}), {}),
        33: _login,
        39: _web_login,
        41: _close_session,
        44: _fixed_value([{"nested": [{"str": ""}, {"str": ""}, {"str": ""}]}]),
        49: _session_info,
        50: _request_code,
        51: _resolve,
        54: _fixed_value([{"nested": [{"bool": False}, {"str": ""}]}]),
        55: _resume,
        56: _request_code,
        57: _server_address,
        61: _fixed_value([{"nested": [{"bool": False}, {"str": ""}]}]),
    }
