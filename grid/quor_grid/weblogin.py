"""The web login page: what the user's browser shows when the program signs in through it.

With "weblogin" in the web API's settings, "utils/weblogin/1" ({"port": the loopback port the program's listener
waits on}) answers "data.url", this page on the grid's own address: "/weblogin/<ticket>". A GET shows the sign-in
form; a POST of "username" and "password" (form-encoded) that match the web API's accounts uses the ticket up and
sends the browser on, with a 303, to "http://127.0.0.1:<port>/__appweblogin__?response=<answer>". The answer is a
JSON text: "username", "sid" (a web API session token, as "utils/login/1" hands out) and "weblogin" (the token a
desk's login sends in place of a password). Wrong credentials show the form again with why; an unknown or used
ticket, another method or another path is a 404.
"""

import html
import json
import secrets
import urllib.parse

# The web API's default accounts (webapi.py imports this module).
DEFAULT_ACCOUNTS = {"u": "p"}
PATH = "/weblogin/"
MAX_BODY = 64 * 1024


class Tickets:
    """The logins a program asked for and the browser has not finished, grid wide: ticket to loopback port."""

    def __init__(self):
        self._ports = {}

    def new(self, port):
        ticket = secrets.token_hex(12)
        self._ports[ticket] = port
        return ticket

    def port(self, ticket):
        return self._ports.get(ticket)

    def use(self, ticket):
        return self._ports.pop(ticket, None)


def url_answer(settings, args, tickets, substitutions):
    """The web API's answer to "utils/weblogin/1"."""
    if not settings.get("weblogin"):
        return {"result": {"code": "ERROR", "description": "unknown method", "errors": {"_": "/webapi/unknown-method"}}}
    port = args.get("port")
    if isinstance(port, str) and port.isdigit():
        port = int(port)
    if isinstance(port, bool) or not isinstance(port, int) or not 0 < port < 65536:
        return {"result": {"code": "ERROR", "description": "no port"}}
    url = "http://%s:%s%s%s" % (substitutions["local_ip"], substitutions["port"], PATH, tickets.new(port))
    return {"result": {"code": "OK"}, "data": {"url": url}}


def form_page(ticket, why=""):
    notice = "<p>%s</p>" % html.escape(why) if why else ""
    return ("<!DOCTYPE html><html><head><title>Sign in</title></head><body><h1>Sign in</h1>%s"
            "<form method=\"post\" action=\"%s%s\">"
            "<input name=\"username\"><input name=\"password\" type=\"password\">"
            "<button type=\"submit\">Sign in</button></form></body></html>") % (notice, PATH, ticket)


def response(status, body="", headers=()):
    data = body.encode("utf-8")
    head = ["HTTP/1.1 %s" % status, "Content-Length: %d" % len(data), "Connection: close"]
    if body:
        head.append("Content-Type: text/html; charset=utf-8")
    head.extend(headers)
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + data


async def read_body(link, rest):
    length = link.header("Content-Length") or "0"
    if not length.isdigit() or int(length) > MAX_BODY:
        return None
    body = bytearray(rest)
    while len(body) < int(length):
        data = await link.read()
        if not data:
            return None
        body += data
    return bytes(body[:int(length)])


async def serve(link, method, path, rest):
    """Answers one request for the page; the reason the connection ends."""
    grid = link.grid
    ticket = path[len(PATH):]
    if method not in ("GET", "POST") or grid.webapi.tickets.port(ticket) is None:
        await link.send(response("404 Not Found"))
        link.record("weblogin", method=method, outcome="unknown ticket")
        return "weblogin"
    if method == "GET":
        await link.send(response("200 OK", form_page(ticket)))
        link.record("weblogin", method=method, outcome="form")
        return "weblogin"
    body = await read_body(link, rest)
    if body is None:
        await link.send(response("400 Bad Request"))
        link.record("weblogin", method=method, outcome="bad body")
        return "weblogin"
    fields = urllib.parse.parse_qs(body.decode("utf-8", "replace"))
    user = fields.get("username", [""])[0]
    password = fields.get("password", [""])[0]
    accounts = grid.scenario.for_connection(link.conn).get("webapi", {}).get("accounts", DEFAULT_ACCOUNTS)
    if not user or accounts.get(user) != password:
        await link.send(response("200 OK", form_page(ticket, "wrong user name or password")))
        link.record("weblogin", method=method, outcome="refused", username=user)
        return "weblogin"
    port = grid.webapi.tickets.use(ticket)
    answer = json.dumps({"username": user, "sid": grid.webapi.new_token(user),
                         "weblogin": grid.sessions.new_web_login(user)})
    target = "http://127.0.0.1:%d/__appweblogin__?response=%s" % (port, urllib.parse.quote(answer, safe=""))
    await link.send(response("303 See Other", headers=["Location: " + target]))
    link.record("weblogin", method=method, outcome="signed in", username=user, port=port)
    return "weblogin"
