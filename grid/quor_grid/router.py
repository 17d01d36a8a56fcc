"""Sorts a new connection by its first bytes: a tunnel request, or the direct stream.

A request line starting "GET /webaccess/" or "POST /webaccess/" (or the
same with an absolute "http://" URL) is a tunnel request: "/webaccess/wstun"
with an Upgrade is the WebSocket tunnel, "/webaccess/<hex>" the GET/POST
tunnel. Everything else is the direct stream (the multiplexer request, or
the raw echo when the scenario says so). "/weblogin/<ticket>" is the web
login page a user's browser shows (weblogin.py). The grid reads only as far as
needed to tell, and hands what it read on.
"""

import asyncio
import ssl

from . import handshake
from .backend import Backend
from .session import Session
from .websocket import WsTunnel
from . import weblogin

READ_SIZE = 65536
TUNNEL_PREFIXES = (b"GET /webaccess/", b"POST /webaccess/", b"GET http://", b"POST http://",
                   b"GET /weblogin/", b"POST /weblogin/")
WS_PATH = "/webaccess/wstun"
GETPOST_PATH = "/webaccess/"


async def sniff(reader):
    """(True, bytes read) for a tunnel request, (False, bytes read) for the direct stream."""
    buffer = b""
    while True:
        if any(buffer.startswith(prefix) for prefix in TUNNEL_PREFIXES):
            return True, buffer
        if not any(prefix.startswith(buffer) for prefix in TUNNEL_PREFIXES):
            return False, buffer
        data = await reader.read(READ_SIZE)
        if not data:
            return False, buffer
        buffer += data


def split_target(target):
    """(path, query) of an origin-form or absolute request target."""
    if target.startswith("http://"):
        slash = target.find("/", len("http://"))
        target = target[slash:] if slash >= 0 else "/"
    path, _, query = target.partition("?")
    return path, query


def tunnel_id_of(path):
    """The tunnel id that a GET/POST path carries, or None when it is not one."""
    code = path[len(GETPOST_PATH):]
    if not code or len(code) % 2 or any(c not in "0123456789abcdefABCDEF" for c in code):
        return None
    text = bytes.fromhex(code)
    if not text.startswith(b"id=") or len(text) == 3:
        return None
    return text[3:].decode("latin-1")


class Link:
    """One client connection that carries an HTTP request: reads, writes and records for the tunnels."""

    def __init__(self, grid, conn, reader, writer):
        self.grid = grid
        self.conn = conn
        self.reader = reader
        self.writer = writer
        self.peername = writer.get_extra_info("peername") or ("", 0)
        self.request = None
        self.tunnel = None
        self.received_bytes = 0
        self.sent_bytes = 0
        self._serving = None

    def record(self, event, **fields):
        if self.tunnel is not None and "tunnel" not in fields:
            fields["tunnel"] = self.tunnel
        self.grid.recorder.record(event, conn=self.conn, **fields)

    def header(self, name):
        return handshake.header_value(self.request, name)

    def host_name(self):
        """The host of the request's Host field, without its port."""
        host = self.header("Host") or ""
        if host.startswith("["):
            return host[1:host.find("]")] if "]" in host else host[1:]
        name, colon, port = host.rpartition(":")
        return name if colon and port.isdigit() else host

    async def read(self):
        data = await self.reader.read(READ_SIZE)
        self.received_bytes += len(data)
        return data

    async def send(self, data):
        if data:
            self.writer.write(data)
            self.sent_bytes += len(data)
            await self.writer.drain()

    async def send_response(self, head):
        self.record("http_response", raw=head)
        await self.send(head.encode("latin-1"))

    async def until_peer_leaves(self, work):
        """Runs work while watching the client: its leaving (or abort) ends the work."""
        task = asyncio.ensure_future(work)
        watch = asyncio.ensure_future(self._watch_eof())
        self._serving = task
        try:
            await asyncio.wait([task, watch], return_when=asyncio.FIRST_COMPLETED)
        finally:
            watch.cancel()
            await asyncio.gather(watch, return_exceptions=True)
            self._serving = None
        if not task.done():
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)
            return "eof"
        if task.cancelled():
            return "replaced"
        return task.result()

    async def _watch_eof(self):
        while True:
            data = await self.read()
            if not data:
                return
            self.record("error", text="bytes after a GET head", size=len(data))

    def abort(self):
        if self._serving is not None:
            self._serving.cancel()

    async def close(self):
        try:
            self.writer.close()
            await self.writer.wait_closed()
        except (ConnectionError, ssl.SSLError):
            pass


async def serve_connection(grid, conn, reader, writer):
    is_tunnel, initial = await sniff(reader)
    if not is_tunnel:
        if grid.scenario.direct == "echo":
            await _direct_echo(grid, conn, reader, writer, initial)
        else:
            await Session(grid, conn, reader, writer, initial=initial).run()
        return
    link = Link(grid, conn, reader, writer)
    link.received_bytes = len(initial)
    reason = "eof"
    try:
        reason = await _serve_tunnel_request(grid, link, initial)
    except handshake.RequestError as e:
        reason = "protocol error"
        link.record("error", text=str(e))
    except (ConnectionError, asyncio.IncompleteReadError):
        reason = "connection lost"
    except ssl.SSLError as e:
        reason = "tls error"
        link.record("error", text="TLS: " + str(e))
    except asyncio.CancelledError:
        reason = "grid stopped"
        raise
    except Exception as e:  # a fault of the grid itself must still end the connection cleanly
        reason = "grid fault"
        link.record("error", text="grid fault: %s: %s" % (type(e).__name__, e))
    finally:
        await link.close()
        link.record("http_closed", reason=reason, received_bytes=link.received_bytes, sent_bytes=link.sent_bytes)


async def _serve_tunnel_request(grid, link, initial):
    buffer = bytearray(initial)
    while True:
        split = handshake.split_request(buffer)
        if split is not None:
            break
        data = await link.read()
        if not data:
            return "eof"
        buffer += data
    text, rest = split
    link.request = handshake.parse_request(text)
    words = link.request["words"]
    method, target = words[0], words[1] if len(words) > 1 else ""
    path, query = split_target(target)
    upgrade = (link.header("Upgrade") or "").lower()
    kind, tunnel_id = "bad", None
    if len(words) == 3 and words[2] == "HTTP/1.1":
        if path == WS_PATH and method == "GET" and upgrade == "websocket":
            kind = "websocket"
        elif path.startswith(weblogin.PATH):
            kind = "weblogin"
        elif path != WS_PATH:
            tunnel_id = tunnel_id_of(path)
            kind = "getpost" if tunnel_id is not None else "bad"
    link.record("http_request", kind=kind, method=method, target=target, path=path, query=query,
                tunnel_id=tunnel_id, request_line=link.request["request_line"], headers=link.request["headers"],
                bad_lines=link.request["bad_lines"], raw=text)
    if kind == "websocket":
        index, settings = grid.next_tunnel()
        link.tunnel = index
        return await WsTunnel(link, link.request, rest, settings, index).run()
    if kind == "getpost":
        return await grid.getpost.serve(link, method, tunnel_id, rest)
    if kind == "weblogin":
        return await weblogin.serve(link, method, path, rest)
    await link.send_response("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    return "bad request"


async def _direct_echo(grid, conn, reader, writer, initial):
    """The raw echo for connections that are no tunnel request (for tunnels that end in TLS or CONNECT)."""
    def record(event, **fields):
        grid.recorder.record(event, conn=conn, **fields)

    record("connect", peer=(writer.get_extra_info("peername") or ("",))[0], backend="echo")
    backend = Backend("echo", grid, conn, None, {})
    counts = {"received": len(initial), "sent": 0}
    backend.up.put_nowait(initial)

    async def upstream():
        try:
            while True:
                data = await reader.read(READ_SIZE)
                if not data:
                    return
                counts["received"] += len(data)
                await backend.up.put(data)
        finally:
            backend.close()

    async def downstream():
        while True:
            data = await backend.down.get()
            if data is None:
                return
            writer.write(data)
            counts["sent"] += len(data)
            await writer.drain()

    reason = "eof"
    tasks = [asyncio.ensure_future(upstream()), asyncio.ensure_future(downstream())]
    try:
        await tasks[1]
    except (ConnectionError, ssl.SSLError):
        reason = "connection lost"
    finally:
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        await backend.stop()
        try:
            writer.close()
            await writer.wait_closed()
        except (ConnectionError, ssl.SSLError):
            pass
        record("closed", reason=reason, received_bytes=counts["received"], sent_bytes=counts["sent"])
