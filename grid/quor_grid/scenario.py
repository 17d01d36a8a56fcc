"""The scripted behaviour of the grid, read from a JSON file.

The top level holds the defaults; "connections" is a list of overrides that
apply to the first, second, ... connection, the last one to every later
connection. Unknown keys are refused so that a mistyped fault is not
silently ignored.
"""

import copy
import ipaddress
import json

from .webapi import check_settings as check_webapi_settings

CONNECTION_KEYS = {
    "status": int, "reason": str, "status_line": str, "protocol": (str, type(None)),
    "server": (str, type(None)), "grid_id": str, "grid_name": str, "cp_protocol": str,
    "offer": dict, "offer_in_strict": bool, "connection_data": bool, "connection_data_raw": str,
    "connection_data_hex": str, "connection_data_extra": dict, "headers": (list, dict),
    "tls_key": str, "connection_keys": dict, "keys_answer": str, "channels": dict,
    "after_response": list, "after_keys": list, "faults": dict,
    "rpc": dict, "msg": dict, "plugins": dict, "pair": dict, "pong_delay_ms": list, "redirect": (dict, type(None)),
    "webapi": dict,
    "service_addresses": dict,
    "programs": dict, "translations": dict, "plugins2": dict, "crashdumps": dict,
}
TOP_KEYS = {"listen": dict, "connections": list, "keys": dict, "direct": str, "tunnel": dict, "tunnels": list,
            "by_address": dict, "rq": dict}
LISTEN_KEYS = {"tls", "addresses"}
DIRECT_KINDS = {"mux", "echo"}
OFFER_KEYS = {"key_cs", "key_cs_latest", "signatures"}
SIGNATURE_KEYS = {"signer", "label", "corrupt", "length", "over"}
FAULT_KEYS = {"drop_after_sent_bytes", "drop_after_received_bytes", "drop_after_sent_frames",
              "drop_after_received_frames", "stall", "split_writes", "split_delay_ms"}
STALLS = {"before_response", "after_response", "keys", "tls"}
KEYS_ANSWERS = {"auto", "keys", "cached", "none"}
CHANNEL_KINDS = {"echo", "sink", "refuse", "rpc", "msg", "plugins", "pair", "webapi", "programs", "translations",
                 "plugins2", "crashdumps"}
ACTIONS = {"send_frame", "send_command", "raw_hex", "oversize_frame", "sleep_ms", "close"}

DEFAULTS = {
    "status": 200,
    "reason": "OK",
    "protocol": "MUXV2",
    "server": "QuorGrid/1.0 relay local-grid-01",
    "grid_id": "local-grid",
    "grid_name": "Local Grid",
    "cp_protocol": "2",
    "offer": {"key_cs": "v1", "key_cs_latest": "latest", "signatures": [{"signer": "v1"}]},
    "offer_in_strict": False,
    "connection_data": True,
    "connection_data_extra": {},
    "headers": [],
    "connection_keys": {"key_cc_cert": {"cert": "cc"}, "key_cc_key": {"key": "cc"}},
    "keys_answer": "auto",
    "channels": {"ECHO": "echo", "SINK": "sink", "QUORRPC": "rpc", "QUORMSG": "msg", "PLUGINS": "plugins",
                 "QUORL2": "echo", "WEBAPI2": "webapi", "PROGRAMS_LIST": "programs", "PROGRAMS": "sink",
                 "TRANSLATIONS": "translations", "PLUGINS_LIST": "plugins2", "PLUGINS2": "plugins2",
                 "CRASHDUMPS": "crashdumps"},
    "after_response": [],
    "after_keys": [],
    "faults": {},
    "rpc": {},
    "msg": {},
    "plugins": {},
    "pair": {},
    "webapi": {},
    "programs": {}, "translations": {}, "plugins2": {}, "crashdumps": {},
    "pong_delay_ms": [],
    "redirect": None,
    "service_addresses": {},
}

RPC_KEYS = {"answer": str, "keepalive_ms": int, "keepalive_on_open": bool, "ping_answer": bool,
            "calls": list, "send_raw_hex": list, "commands": list, "functions": dict, "new_session": dict,
            "resolve_address": str, "server_address": str, "accounts": dict, "servers": list,
            "plugins": list, "session_info": dict, "drop_after_function": dict}
RPC_ANSWERS = {"echo", "empty", "none", "session"}
NEW_SESSION_KEYS = {"code": str, "first_code": int, "sid": str, "key": str, "grid": str, "desk_private_key": str,
                    "dbid": str, "server": (int, type(None)), "channel_seq": int}
REPLY_KEYS = {"hex", "error", "text", "status", "value"}
REPLY_WORDS = {"void", "none", "default"}
REPLY_FIELD_KINDS = {"str": str, "hex": str, "int": int, "uint": int, "bool": bool, "map": dict, "list": list,
                     "maps": list, "map_of_maps": dict, "nested": list}
PAIR_KEYS = {"partner_on_close": str}
PARTNER_ON_CLOSE = {"close", "keep"}
MSG_KEYS = {"answer": str, "replies": dict, "on_open": list, "acknowledge": list}
MSG_ANSWERS = {"echo", "none"}
PLUGINS_KEYS = {"files": dict, "piece": int, "unknown_error": str, "on_open": list}
FILE_KEYS = {"size": int, "text": str, "hex": str, "path": str, "extra_bytes": int, "error_after_bytes": int,
             "error_text": str, "drop_after_bytes": int, "break_channel_after_bytes": int, "stall_after_bytes": int,
             "complete_after_bytes": int, "complete_twice": bool}
# The update server's download channels (see downloads.py).
PROGRAMS_KEYS = {"answer": str, "translations": dict, "program": dict, "error_text": str}
PROGRAMS_ANSWERS = {"boot-none", "translations", "program", "error", "cancelled", "none"}
PROGRAM_KEYS = {"name": str, "path": str, "text": str, "hex": str, "part_size": int, "key": str,
                "signature_type": int, "wrong_digest": bool}
TRANSLATIONS_KEYS = {"package": dict, "error_text": str, "size_delta": int, "data_id_delta": int}
PLUGINS2_KEYS = {"files": dict, "piece": int, "unknown_error": str, "list": list, "id_delta": int}
# The error report server's crash-dump channel (see crashdumps.py).
CRASHDUMPS_KEYS = {"accept": list, "age": int, "opts": dict, "files": dict, "silence": bool}
REDIRECT_KINDS = {"service", "geo", "address"}
REDIRECT_KEYS = {"kind": str, "address": str, "ports": str, "here": int, "reason": str, "public_ip": str}
SERVICE_ADDRESS_KEYS = {"address": str, "ports": str, "here": int, "listen": bool}

# The reconnect queue: its settings, and the overrides of its first, second, ... request.
RQ_KEYS = {"backend": str, "server": (str, type(None)), "lb": (int, type(None)), "report_every": int,
           "idle_ms": int, "requests": list}
RQ_REQUEST_KEYS = {"status": int, "reason": str, "state": (int, str, type(None)), "server": (str, type(None)),
                   "headers": list, "line_end": str, "stall": bool, "forget": bool,
                   "drop_after_received_packets": int, "drop_after_sent_packets": int}
RQ_DEFAULTS = {"backend": "mux", "server": None, "lb": None, "report_every": 8, "idle_ms": 30000, "requests": []}


# Settings of the tunnel endpoints: "tunnel" holds them for every tunnel,
# "tunnels" overrides them for the first, second, ... tunnel (WebSocket and
# GET/POST counted together), the last override applying to every later one.
COUNT_OR_NONE = (int, type(None))
TUNNEL_KEYS = {
    "backend": str, "ws_accept": str, "ws_upgrade": (str, type(None)), "ws_connection": (str, type(None)),
    "ws_pings": int, "ws_ping_hex": str, "ws_ping_after_messages": int, "ws_fragments": int,
    "ws_close_after_bytes": COUNT_OR_NONE, "ws_close_after_messages": COUNT_OR_NONE,
    "ws_drop_after_bytes": COUNT_OR_NONE, "ws_mask": bool,
    "gp_first_get_length": (int, str), "gp_get_length": (int, str), "gp_get_cap": int, "gp_get_extra_hex": str,
    "gp_server": (str, type(None)), "gp_content_type": (str, type(None)),
    "gp_get_drop_after_bytes": COUNT_OR_NONE, "gp_post_drop_after_bytes": COUNT_OR_NONE,
    "gp_post_answer_after_bytes": COUNT_OR_NONE, "gp_idle_ms": int,
}
TUNNEL_DEFAULTS = {
    "backend": "mux",
    "ws_accept": "exact",
    "ws_upgrade": "websocket",
    "ws_connection": "Upgrade",
    "ws_pings": 0,
    "ws_ping_hex": "70696e67",
    "ws_ping_after_messages": 0,
    "ws_fragments": 1,
    "ws_close_after_bytes": None,
    "ws_close_after_messages": None,
    "ws_drop_after_bytes": None,
    "ws_mask": False,
    "gp_first_get_length": 1048576,
    "gp_get_length": 1048576,
    "gp_get_cap": 1048576,
    "gp_get_extra_hex": "",
    "gp_server": "QuorGrid/1.0 tunnel {host}",
    "gp_content_type": "application/octet-stream",
    "gp_get_drop_after_bytes": None,
    "gp_post_drop_after_bytes": None,
    "gp_post_answer_after_bytes": None,
    "gp_idle_ms": 30000,
}
WS_ACCEPTS = {"exact", "padded", "wrong", "missing"}
BACKENDS = {"mux", "echo"}
MAX_CONTROL_PAYLOAD = 125


class ScenarioError(Exception):
    pass


def _check_type(where, key, value, kind):
    if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
        raise ScenarioError("%s: %r has the wrong type" % (where, key))


def _check_connection(where, settings):
    for key, value in settings.items():
        if key not in CONNECTION_KEYS:
            raise ScenarioError("%s: unknown key %r" % (where, key))
        _check_type(where, key, value, CONNECTION_KEYS[key])
    offer = settings.get("offer", {})
    for key in offer:
        if key not in OFFER_KEYS:
            raise ScenarioError("%s: unknown offer key %r" % (where, key))
    for signature in offer.get("signatures", []):
        if not isinstance(signature, dict) or "signer" not in signature:
            raise ScenarioError("%s: every signature names its signer" % where)
        for key in signature:
            if key not in SIGNATURE_KEYS:
                raise ScenarioError("%s: unknown signature key %r" % (where, key))
    faults = settings.get("faults", {})
    for key, value in faults.items():
        if key not in FAULT_KEYS:
            raise ScenarioError("%s: unknown fault %r" % (where, key))
        if key == "stall":
            if value not in STALLS:
                raise ScenarioError("%s: stall must be one of %s" % (where, sorted(STALLS)))
        else:
            _check_type(where, key, value, int)
    if settings.get("keys_answer", "auto") not in KEYS_ANSWERS:
        raise ScenarioError("%s: keys_answer must be one of %s" % (where, sorted(KEYS_ANSWERS)))
    for name, kind in settings.get("channels", {}).items():
        if kind not in CHANNEL_KINDS:
            raise ScenarioError("%s: channel %r: kind must be one of %s" % (where, name, sorted(CHANNEL_KINDS)))
    for list_name in ("after_response", "after_keys"):
        for action in settings.get(list_name, []):
            if not isinstance(action, dict) or len(action) != 1 or next(iter(action)) not in ACTIONS:
                raise ScenarioError("%s: %s: each action is one of %s" % (where, list_name, sorted(ACTIONS)))
            (kind, params), = action.items()
            _check_action("%s: %s: %s" % (where, list_name, kind), kind, params)
    headers = settings.get("headers", [])
    pairs = list(headers.items()) if isinstance(headers, dict) else headers
    for pair in pairs:
        if not (isinstance(pair, (list, tuple)) and len(pair) == 2 and all(isinstance(x, str) for x in pair)):
            raise ScenarioError("%s: headers: each header is a name and a value" % where)
    for slot in ("key_cs", "key_cs_latest"):
        if slot in offer:
            _check_ref("%s: offer: %s" % (where, slot), offer[slot], allow_none=True)
    for signature in offer.get("signatures", []):
        _check_type(where, "signer", signature["signer"], str)
        if "over" in signature:
            _check_ref("%s: signature over" % where, signature["over"], allow_none=False)
        if "length" in signature:
            _check_type(where, "length", signature["length"], int)
        label = signature.get("label")
        if label is not None and not isinstance(label, str) and not (
                isinstance(label, dict) and isinstance(label.get("id"), str)):
            raise ScenarioError("%s: a signature label is a key name or {\"id\": ...}" % where)
    for name, ref in settings.get("connection_keys", {}).items():
        if not isinstance(ref, str) and not (isinstance(ref, dict) and len(ref) == 1 and
                                             next(iter(ref)) in ("cert", "key", "text") and
                                             isinstance(next(iter(ref.values())), str)):
            raise ScenarioError("%s: connection key %r is a text, {\"cert\"|\"key\"|\"text\": ...}" % (where, name))
    if "connection_data_hex" in settings:
        _check_hex(where + ": connection_data_hex", settings["connection_data_hex"])
    _check_services(where, settings)
    if settings.get("redirect") is not None:
        _check_redirect(where + ": redirect", settings["redirect"])
    for service, entry in settings.get("service_addresses", {}).items():
        _check_service_address("%s: service_addresses: %s" % (where, service), entry)
    for delay in settings.get("pong_delay_ms", []):
        if not isinstance(delay, int) or isinstance(delay, bool) or delay < 0:
            raise ScenarioError("%s: pong_delay_ms holds numbers of milliseconds" % where)


def _check_keys(where, settings, allowed):
    for key, value in settings.items():
        if key not in allowed:
            raise ScenarioError("%s: unknown key %r" % (where, key))
        _check_type(where, key, value, allowed[key])
        if isinstance(value, int) and not isinstance(value, bool) and value < 0:
            raise ScenarioError("%s: %r is negative" % (where, key))


def _check_payload(where, entry):
    if not isinstance(entry, dict) or not set(entry) <= {"text", "hex", "name"}:
        raise ScenarioError("%s: a payload is {\"text\": ...} or {\"hex\": ...}" % where)
    if "hex" in entry:
        _check_hex(where, entry["hex"])


def _check_rpc_payload(where, entry, extra):
    if not isinstance(entry, dict) or not set(entry) <= {"text", "hex", "fields", "map"} | extra:
        raise ScenarioError("%s: a payload is {\"text\"|\"hex\"|\"fields\"|\"map\": ...}" % where)
    if "hex" in entry:
        _check_hex(where, entry["hex"])
    if "fields" in entry:
        _check_reply_fields(where, entry["fields"])
    if "map" in entry:
        _check_reply_fields(where, [{"map": entry["map"]}])


def _check_reply_fields(where, fields):
    if not isinstance(fields, list):
        raise ScenarioError("%s: fields is a list" % where)
    for field in fields:
        if not (isinstance(field, dict) and len(field) == 1 and next(iter(field)) in REPLY_FIELD_KINDS):
            raise ScenarioError("%s: each field is one of %s" % (where, sorted(REPLY_FIELD_KINDS)))
        (kind, value), = field.items()
        _check_type(where, kind, value, REPLY_FIELD_KINDS[kind])
        if kind == "hex":
            _check_hex(where, value)
        elif kind == "nested":
            _check_reply_fields(where, value)
        elif kind in ("map", "list", "maps", "map_of_maps") and not _texts_only(kind, value):
            raise ScenarioError("%s: %s holds texts only" % (where, kind))


def _is_text_map(value):
    return isinstance(value, dict) and all(isinstance(k, str) and isinstance(v, str) for k, v in value.items())


def _texts_only(kind, value):
    if kind == "list":
        return all(isinstance(item, str) for item in value)
    if kind == "map":
        return _is_text_map(value)
    maps = value if kind == "maps" else list(value.values())
    return all(_is_text_map(mapping) for mapping in maps)


def _check_session_rpc(where, rpc):
    _check_keys(where + ": new_session", rpc.get("new_session", {}), NEW_SESSION_KEYS)
    for code, replies in rpc.get("functions", {}).items():
        if not code.isdigit():
            raise ScenarioError("%s: functions: %r is not a function code" % (where, code))
        for reply in replies if isinstance(replies, list) else [replies]:
            if isinstance(reply, str) and reply in REPLY_WORDS:
                continue
            if not isinstance(reply, dict) or not set(reply) <= REPLY_KEYS:
                raise ScenarioError("%s: functions: %s: a reply is %s or an object of %s"
                                    % (where, code, sorted(REPLY_WORDS), sorted(REPLY_KEYS)))
            for key in ("error", "status"):
                _check_type(where, key, reply.get(key, 0), int)
            if "hex" in reply:
                _check_hex(where, reply["hex"])
            _check_reply_fields("%s: functions: %s" % (where, code), reply.get("value", []))
    for name in ("accounts", "session_info"):
        _check_reply_fields(where + ": " + name, [{"map": rpc.get(name, {})}])
    _check_reply_fields(where + ": servers", [{"list": rpc.get("servers", [])}])
    _check_reply_fields(where + ": plugins", [{"maps": rpc.get("plugins", [])}])


def _check_fields(where, fields):
    if not isinstance(fields, list):
        raise ScenarioError("%s: fields is a list" % where)
    for field in fields:
        if not (isinstance(field, dict) and len(field) == 1 and next(iter(field)) in FIELD_KINDS
                and next(iter(field)) != "map"):
            raise ScenarioError("%s: each field is one of str, hex, int, uint, bool" % where)
        (kind, value), = field.items()
        _check_type(where, kind, value, FIELD_KINDS[kind])
        if kind == "hex":
            _check_hex(where, value)


def _check_message(where, message):
    if not isinstance(message, dict):
        raise ScenarioError("%s: a message is an object" % where)
    if "hex" in message:
        _check_hex(where, message["hex"])
        return
    if not isinstance(message.get("name"), str) or not set(message) <= {"name", "fields", "reserved"}:
        raise ScenarioError("%s: a message has a name and optional fields and reserved" % where)
    _check_fields(where, message.get("fields", []))
    _check_type(where, "reserved", message.get("reserved", 0), int)


def _check_services(where, settings):
    rpc = settings.get("rpc", {})
    _check_keys(where + ": rpc", rpc, RPC_KEYS)
    if rpc.get("answer", "echo") not in RPC_ANSWERS:
        raise ScenarioError("%s: rpc: answer must be one of %s" % (where, sorted(RPC_ANSWERS)))
    for call in rpc.get("calls", []):
        _check_rpc_payload(where + ": rpc: calls", call, set())
    for command in rpc.get("commands", []):
        _check_rpc_payload(where + ": rpc: commands", command, {"after_function", "delay_ms", "to"})
        if not isinstance(command.get("after_function"), int):
            raise ScenarioError("%s: rpc: commands: each command names its after_function" % where)
        if command.get("to", "self") not in ("self", "partner"):
            raise ScenarioError("%s: rpc: commands: to is \"self\" or \"partner\"" % where)
    _check_session_rpc(where + ": rpc", rpc)
    drop = rpc.get("drop_after_function")
    if drop is not None and (not set(drop) <= {"code", "delay_ms"} or not isinstance(drop.get("code"), int)
                             or not isinstance(drop.get("delay_ms", 0), int) or drop.get("delay_ms", 0) < 0):
        raise ScenarioError("%s: rpc: drop_after_function is {\"code\": N, \"delay_ms\": M}" % where)
    try:
        check_webapi_settings(where + ": webapi", settings.get("webapi", {}))
    except ValueError as e:
        raise ScenarioError(str(e)) from None
    pair = settings.get("pair", {})
    _check_keys(where + ": pair", pair, PAIR_KEYS)
    if pair.get("partner_on_close", "close") not in PARTNER_ON_CLOSE:
        raise ScenarioError("%s: pair: partner_on_close must be one of %s" % (where, sorted(PARTNER_ON_CLOSE)))
    for raw in rpc.get("send_raw_hex", []):
        _check_hex(where + ": rpc: send_raw_hex", raw)
    msg = settings.get("msg", {})
    _check_keys(where + ": msg", msg, MSG_KEYS)
    if msg.get("answer", "echo") not in MSG_ANSWERS:
        raise ScenarioError("%s: msg: answer must be one of %s" % (where, sorted(MSG_ANSWERS)))
    for message in msg.get("on_open", []):
        _check_message(where + ": msg: on_open", message)
    if not all(isinstance(name, str) for name in msg.get("acknowledge", [])):
        raise ScenarioError("%s: msg: acknowledge is a list of message names" % where)
    for name, messages in msg.get("replies", {}).items():
        if not isinstance(messages, list):
            raise ScenarioError("%s: msg: replies: %r is a list of messages" % (where, name))
        for message in messages:
            _check_message("%s: msg: replies: %s" % (where, name), message)
    _check_downloads(where, settings)
    _check_crashdumps(where, settings)
    plugins = settings.get("plugins", {})
    _check_keys(where + ": plugins", plugins, PLUGINS_KEYS)
    if plugins.get("piece", 1) < 1:
        raise ScenarioError("%s: plugins: piece is at least 1" % where)
    for name, entry in plugins.get("files", {}).items():
        file_where = "%s: plugins: %s" % (where, name)
        if not isinstance(entry, dict):
            raise ScenarioError("%s: a file is an object" % file_where)
        _check_keys(file_where, entry, FILE_KEYS)
        if len({"size", "text", "hex", "path"} & set(entry)) != 1:
            raise ScenarioError("%s: a file has one of size, text, hex or path" % file_where)
        if "hex" in entry:
            _check_hex(file_where, entry["hex"])
    for step in plugins.get("on_open", []):
        if not (isinstance(step, dict) and len(step) == 1 and next(iter(step)) in ("pkt", "error", "complete")
                and isinstance(next(iter(step.values())), dict)
                and isinstance(next(iter(step.values())).get("name"), str)):
            raise ScenarioError("%s: plugins: on_open: each step is pkt, error or complete with a name" % where)


def _check_downloads(where, settings):
    programs = settings.get("programs", {})
    _check_keys(where + ": programs", programs, PROGRAMS_KEYS)
    if programs.get("answer", "boot-none") not in PROGRAMS_ANSWERS:
        raise ScenarioError("%s: programs: answer must be one of %s" % (where, sorted(PROGRAMS_ANSWERS)))
    program = programs.get("program", {})
    _check_keys(where + ": programs: program", program, PROGRAM_KEYS)
    if program.get("part_size", 1) < 1:
        raise ScenarioError("%s: programs: program: part_size is at least 1" % where)
    _check_keys(where + ": translations", settings.get("translations", {}), TRANSLATIONS_KEYS)
    plugins2 = settings.get("plugins2", {})
    _check_keys(where + ": plugins2", plugins2, PLUGINS2_KEYS)
    if not all(isinstance(entry, dict) and all(isinstance(v, str) for v in entry.values())
               for entry in plugins2.get("list", [])):
        raise ScenarioError("%s: plugins2: list holds maps of strings" % where)


def _check_crashdumps(where, settings):
    crashdumps = settings.get("crashdumps", {})
    _check_keys(where + ": crashdumps", crashdumps, CRASHDUMPS_KEYS)
    if not all(isinstance(i, int) and i >= 0 for i in crashdumps.get("accept", [])):
        raise ScenarioError("%s: crashdumps: accept holds ids of 0 or more" % where)
    if not all(isinstance(v, str) for v in crashdumps.get("opts", {}).values()):
        raise ScenarioError("%s: crashdumps: opts maps to strings" % where)
    if not all(v in ("received", "error", "silent") for v in crashdumps.get("files", {}).values()):
        raise ScenarioError("%s: crashdumps: files answer received, error or silent" % where)


def loopback_address(where, text):
    """A redirect may only name a 127.x address: tests never send the client elsewhere."""
    try:
        address = ipaddress.IPv4Address(text)
    except ValueError:
        raise ScenarioError("%s: %r is not an IPv4 address" % (where, text)) from None
    if not address.is_loopback:
        raise ScenarioError("%s: %r is not a 127.x address" % (where, text))
    return text


def _check_redirect(where, redirect):
    _check_keys(where, redirect, REDIRECT_KEYS)
    if redirect.get("kind") not in REDIRECT_KINDS:
        raise ScenarioError("%s: kind must be one of %s" % (where, sorted(REDIRECT_KINDS)))
    if redirect["kind"] in ("service", "address") and "address" not in redirect:
        raise ScenarioError("%s: a %s redirect names its address" % (where, redirect["kind"]))
    if "address" in redirect:
        loopback_address(where, redirect["address"])
    if "public_ip" in redirect:
        try:
            ipaddress.ip_address(redirect["public_ip"])
        except ValueError:
            raise ScenarioError("%s: public_ip is not an IP address" % where) from None


def _check_service_address(where, entry):
    if not isinstance(entry, dict):
        raise ScenarioError("%s is a JSON object" % where)
    _check_keys(where, entry, SERVICE_ADDRESS_KEYS)
    if "address" not in entry:
        raise ScenarioError("%s: names its address" % where)
    loopback_address(where, entry["address"])


def _check_rq(rq):
    _check_keys("rq", rq, RQ_KEYS)
    if rq.get("backend", "mux") not in BACKENDS:
        raise ScenarioError("rq: backend must be one of %s" % sorted(BACKENDS))
    if rq.get("server") is not None:
        loopback_address("rq: server", rq["server"])
    for index, override in enumerate(rq.get("requests", [])):
        where = "rq: requests[%d]" % index
        if not isinstance(override, dict):
            raise ScenarioError("%s is a JSON object" % where)
        _check_keys(where, override, RQ_REQUEST_KEYS)
        if override.get("line_end", "\r\n") not in ("\r\n", "\n"):
            raise ScenarioError("%s: line_end is \"\\r\\n\" or \"\\n\"" % where)
        for pair in override.get("headers", []):
            if not (isinstance(pair, list) and len(pair) == 2 and all(isinstance(x, str) for x in pair)):
                raise ScenarioError("%s: headers: each header is a name and a value" % where)


def _check_ref(where, ref, allow_none):
    if ref is None and allow_none:
        return
    if isinstance(ref, str) or (isinstance(ref, dict) and list(ref) == ["text"] and isinstance(ref["text"], str)):
        return
    raise ScenarioError("%s: a certificate is a key name or {\"text\": ...}" % where)


def _check_hex(where, text):
    try:
        bytes.fromhex(text)
    except (TypeError, ValueError):
        raise ScenarioError("%s: not hex" % where) from None


def _check_tunnel(where, settings):
    for key, value in settings.items():
        if key not in TUNNEL_KEYS:
            raise ScenarioError("%s: unknown key %r" % (where, key))
        _check_type(where, key, value, TUNNEL_KEYS[key])
        if isinstance(value, int) and not isinstance(value, bool) and value < 0:
            raise ScenarioError("%s: %r is negative" % (where, key))
    if settings.get("backend", "mux") not in BACKENDS:
        raise ScenarioError("%s: backend must be one of %s" % (where, sorted(BACKENDS)))
    if settings.get("ws_accept", "exact") not in WS_ACCEPTS:
        raise ScenarioError("%s: ws_accept must be one of %s" % (where, sorted(WS_ACCEPTS)))
    if settings.get("ws_fragments", 1) < 1:
        raise ScenarioError("%s: ws_fragments is at least 1" % where)
    if settings.get("gp_get_cap", 1) < 1:
        raise ScenarioError("%s: gp_get_cap is at least 1" % where)
    for key in ("gp_first_get_length", "gp_get_length"):
        if isinstance(settings.get(key), str) and settings[key] != "available":
            raise ScenarioError("%s: %s is a byte count or \"available\"" % (where, key))
    for key in ("ws_ping_hex", "gp_get_extra_hex"):
        if key in settings:
            _check_hex("%s: %s" % (where, key), settings[key])
    if len(bytes.fromhex(settings.get("ws_ping_hex", ""))) > MAX_CONTROL_PAYLOAD:
        raise ScenarioError("%s: ws_ping_hex is longer than %d bytes" % (where, MAX_CONTROL_PAYLOAD))


FIELD_KINDS = {"str": str, "hex": str, "int": int, "uint": int, "bool": bool, "map": dict}


def _check_action(where, kind, params):
    if kind == "send_frame":
        if not isinstance(params, dict) or not isinstance(params.get("channel"), int) or params["channel"] < 0:
            raise ScenarioError("%s: needs a channel number" % where)
        if "hex" in params:
            _check_hex(where, params["hex"])
    elif kind == "send_command":
        if not isinstance(params, dict) or not isinstance(params.get("name"), str):
            raise ScenarioError("%s: needs a name" % where)
        for field in params.get("fields", []):
            if not (isinstance(field, dict) and len(field) == 1 and next(iter(field)) in FIELD_KINDS):
                raise ScenarioError("%s: each field is one of %s" % (where, sorted(FIELD_KINDS)))
            (field_kind, value), = field.items()
            _check_type(where, field_kind, value, FIELD_KINDS[field_kind])
            if field_kind == "hex":
                _check_hex(where, value)
            if field_kind == "uint" and value < 0:
                raise ScenarioError("%s: uint field of a negative value" % where)
            if field_kind in ("int", "uint") and abs(value) >= 1 << 64:
                raise ScenarioError("%s: integer field wider than 64 bits" % where)
    elif kind == "raw_hex":
        _check_hex(where, params)
    elif kind == "oversize_frame":
        if not isinstance(params, dict):
            raise ScenarioError("%s: is an object" % where)
    elif kind == "sleep_ms":
        if not isinstance(params, int) or params < 0:
            raise ScenarioError("%s: is a number of milliseconds" % where)


class Scenario:
    def __init__(self, data):
        if not isinstance(data, dict):
            raise ScenarioError("the scenario is a JSON object")
        base = {}
        for key, value in data.items():
            if key in TOP_KEYS:
                _check_type("scenario", key, value, TOP_KEYS[key])
            else:
                base[key] = value
        _check_connection("scenario", base)
        listen = data.get("listen", {})
        for key in listen:
            if key not in LISTEN_KEYS:
                raise ScenarioError("listen: unknown key %r" % key)
        self.listen_tls = bool(listen.get("tls", False))
        self._addresses = [loopback_address("listen: addresses", a) for a in listen.get("addresses", [])]
        # Key kinds by name; keys not named here are RSA.
        self.key_kinds = dict(data.get("keys", {}))
        for name, kind in self.key_kinds.items():
            if kind not in ("rsa", "ec"):
                raise ScenarioError("keys: %r: kind must be rsa or ec" % name)
        self._base = copy.deepcopy(DEFAULTS)
        self._base.update(base)
        self.direct = data.get("direct", "mux")
        if self.direct not in DIRECT_KINDS:
            raise ScenarioError("direct must be one of %s" % sorted(DIRECT_KINDS))
        self._tunnel = dict(TUNNEL_DEFAULTS)
        _check_tunnel("tunnel", data.get("tunnel", {}))
        self._tunnel.update(data.get("tunnel", {}))
        self._tunnel_overrides = data.get("tunnels", [])
        for index, override in enumerate(self._tunnel_overrides):
            if not isinstance(override, dict):
                raise ScenarioError("tunnels[%d] is a JSON object" % index)
            _check_tunnel("tunnels[%d]" % index, override)
        self._overrides = data.get("connections", [])
        for index, override in enumerate(self._overrides):
            if not isinstance(override, dict):
                raise ScenarioError("connections[%d] is a JSON object" % index)
            _check_connection("connections[%d]" % index, override)
        self._by_address = data.get("by_address", {})
        for address, override in self._by_address.items():
            loopback_address("by_address", address)
            if not isinstance(override, dict):
                raise ScenarioError("by_address: %s is a JSON object" % address)
            _check_connection("by_address: %s" % address, override)
        _check_rq(data.get("rq", {}))
        self.rq = dict(RQ_DEFAULTS)
        self.rq.update(data.get("rq", {}))

    def listen_addresses(self, host):
        """Every address the grid listens on: host, the listed ones and those that redirects name."""
        named = list(self._addresses) + list(self._by_address)
        for settings in [self._base] + list(self._overrides) + list(self._by_address.values()):
            redirect = settings.get("redirect")
            if redirect and "address" in redirect:
                named.append(redirect["address"])
            for entry in settings.get("service_addresses", {}).values():
                if entry.get("listen", True):
                    named.append(entry["address"])
        if self.rq.get("server"):
            named.append(self.rq["server"])
        result = [host]
        for address in named:
            if address not in result:
                result.append(address)
        return result

    def rq_request(self, index):
        overrides = self.rq["requests"]
        return dict(overrides[min(index, len(overrides) - 1)]) if overrides else {}

    @classmethod
    def load(cls, path):
        if path is None:
            return cls({})
        try:
            with open(path, encoding="utf-8") as f:
                return cls(json.load(f))
        except (OSError, ValueError) as e:
            raise ScenarioError("cannot read scenario %s: %s" % (path, e)) from e

    def connection_overrides(self):
        return len(self._overrides)

    def for_tunnel(self, index):
        settings = dict(self._tunnel)
        if self._tunnel_overrides:
            settings.update(self._tunnel_overrides[min(index, len(self._tunnel_overrides) - 1)])
        return settings

    def for_connection(self, index, local_address=None):
        """The settings of the connection numbered index that came in on local_address."""
        settings = copy.deepcopy(self._base)
        if self._overrides:
            settings.update(copy.deepcopy(self._overrides[min(index, len(self._overrides) - 1)]))
        if local_address in self._by_address:
            settings.update(copy.deepcopy(self._by_address[local_address]))
        return settings
