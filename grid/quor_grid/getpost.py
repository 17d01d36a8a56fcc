"""The GET/POST long-poll tunnel endpoint.

Every request comes on a connection of its own and names its tunnel in the
path: "/webaccess/" + lower-case hex of "id=" + tunnel id. The first GET of
an id opens the tunnel and its backend; later GETs and POSTs of the same id
join it.

A GET is answered with its head at once: the Content-Length the scenario
fixes (the client needs the first answer before it opens its first POST,
so that answer cannot wait for backend data). The body is then exactly
the next Content-Length bytes of the downstream stream, written as the
backend produces them, and the connection is closed after it. With
"available" the head waits until downstream bytes are there and announces
what is there (up to a cap).

A POST's body bytes go to the backend as they arrive; the answer (200, no
body) comes only after the whole body, then the connection is closed.
"""

import asyncio

from .backend import Backend

WRITE_PIECE = 256 * 1024


class TunnelEnded(Exception):
    pass


class GetPostTunnel:
    def __init__(self, registry, tunnel_id, index, settings, link):
        self.id = tunnel_id
        self.index = index
        self.settings = settings
        self._registry = registry
        self.backend = Backend(settings["backend"], link.grid, link.conn, link.peername, {"tunnel": index})
        self.first_get = True
        self.down_bytes = 0
        self.up_bytes = 0
        self._get_drop = settings["gp_get_drop_after_bytes"]
        self._post_drop = settings["gp_post_drop_after_bytes"]
        self._open = 0
        self._idle = None
        self._current_get = None
        self.ended = False

    def record(self, event, **fields):
        self._registry.grid.recorder.record(event, tunnel=self.index, **fields)

    def enter(self):
        self._open += 1
        if self._idle is not None:
            self._idle.cancel()
            self._idle = None

    def leave(self):
        self._open -= 1
        if self._open == 0 and not self.ended:
            delay = self.settings["gp_idle_ms"] / 1000.0
            self._idle = asyncio.get_running_loop().call_later(delay, self._expire)

    def _expire(self):
        self._idle = None
        asyncio.ensure_future(self.end("idle"))

    async def end(self, reason):
        if self.ended:
            return
        self.ended = True
        if self._idle is not None:
            self._idle.cancel()
        self._registry.forget(self)
        await self.backend.stop()
        self.record("tunnel_closed", reason=reason, upstream_bytes=self.up_bytes, downstream_bytes=self.down_bytes)

    def take_get(self, link):
        """Makes link the tunnel's GET; an older GET still open is ended, as the client has only one."""
        older, self._current_get = self._current_get, link
        if older is not None:
            link.record("error", tunnel=self.index, text="GET while another GET of the tunnel is open")
            older.abort()

    def release_get(self, link):
        if self._current_get is link:
            self._current_get = None

    def downstream_allowance(self, size):
        """How much of size bytes the next GET body write may carry before the scripted drop."""
        if self._get_drop is None:
            return size
        return max(0, min(size, self._get_drop - self.down_bytes))

    def upstream_allowance(self, size):
        if self._post_drop is None:
            return size
        return max(0, min(size, self._post_drop - self.up_bytes))

    def spend_get_drop(self):
        self._get_drop = None

    def spend_post_drop(self):
        self._post_drop = None


class GetPostEndpoints:
    def __init__(self, grid):
        self.grid = grid
        self._tunnels = {}
        self._ended = set()

    def forget(self, tunnel):
        self._tunnels.pop(tunnel.id, None)
        self._ended.add(tunnel.id)

    async def stop(self):
        for tunnel in list(self._tunnels.values()):
            await tunnel.end("grid stopped")

    async def serve(self, link, method, tunnel_id, rest):
        tunnel = self._tunnels.get(tunnel_id)
        if tunnel is None and (method == "POST" or tunnel_id in self._ended):
            text = "tunnel ended" if tunnel_id in self._ended else "POST for a tunnel that no GET opened"
            link.record("error", text=text, tunnel_id=tunnel_id)
            await link.send_response("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return "unknown tunnel"
        if tunnel is None:
            index, settings = self.grid.next_tunnel()
            tunnel = GetPostTunnel(self, tunnel_id, index, settings, link)
            self._tunnels[tunnel_id] = tunnel
            tunnel.record("tunnel_open", conn=link.conn, kind="getpost", tunnel_id=tunnel_id,
                          backend=settings["backend"])
        link.tunnel = tunnel.index
        tunnel.enter()
        try:
            if method == "GET":
                return await self._get(link, tunnel, rest)
            return await self._post(link, tunnel, rest)
        finally:
            tunnel.leave()

    def _server_field(self, tunnel, link):
        server = tunnel.settings["gp_server"]
        if server is None:
            return []
        return ["Server: " + server.replace("{host}", link.host_name())]

    async def _get(self, link, tunnel, rest):
        if rest:
            link.record("error", text="bytes after a GET head", size=len(rest))
        first, tunnel.first_get = tunnel.first_get, False
        length = tunnel.settings["gp_first_get_length" if first else "gp_get_length"]
        tunnel.take_get(link)
        try:
            return await link.until_peer_leaves(self._answer_get(link, tunnel, length))
        finally:
            tunnel.release_get(link)

    async def _answer_get(self, link, tunnel, length):
        down = tunnel.backend.down
        if length == "available":
            await down.wait_bytes()
            length = min(len(down), tunnel.settings["gp_get_cap"])
            if length == 0:
                await tunnel.end("backend ended")
                return "backend ended"
        lines = ["HTTP/1.1 200 OK"]
        if tunnel.settings["gp_content_type"] is not None:
            lines.append("Content-Type: " + tunnel.settings["gp_content_type"])
        lines.append("Content-Length: %d" % length)
        lines += self._server_field(tunnel, link)
        lines += ["Cache-Control: no-cache, no-store", "Connection: close"]
        await link.send_response("\r\n".join(lines) + "\r\n\r\n")
        sent = 0
        reason = "body sent"
        while sent < length:
            data = await down.get(min(length - sent, WRITE_PIECE))
            if data is None:
                reason = "backend ended"
                break
            allowed = tunnel.downstream_allowance(len(data))
            if allowed < len(data):
                tunnel.spend_get_drop()
                await link.send(data[:allowed])
                sent += allowed
                tunnel.down_bytes += allowed
                tunnel.record("fault", conn=link.conn, fault="drop", downstream_bytes=tunnel.down_bytes)
                reason = "dropped by grid"
                break
            await link.send(data)
            sent += len(data)
            tunnel.down_bytes += len(data)
        extra = b""
        if sent == length and tunnel.settings["gp_get_extra_hex"]:
            extra = bytes.fromhex(tunnel.settings["gp_get_extra_hex"])
            await link.send(extra)
        link.record("get_body", content_length=length, sent=sent, extra=len(extra), complete=sent == length)
        if reason == "backend ended":
            await tunnel.end(reason)
        return reason

    async def _post(self, link, tunnel, rest):
        value = link.header("Content-Length")
        if value is None or not value.isdigit() or len(value) > 18:
            status = "411 Length Required" if value is None else "400 Bad Request"
            link.record("error", text="POST without a valid Content-Length: %r" % value)
            await link.send_response("HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" % status)
            return "bad post"
        length = int(value)
        answer_after = tunnel.settings["gp_post_answer_after_bytes"]
        answer_at = length if answer_after is None else min(answer_after, length)
        received = 0
        answered = False
        reason = "body received"
        pending = rest
        while True:
            if not answered and received >= answer_at:
                lines = ["HTTP/1.1 200 OK", "Content-Length: 0"] + self._server_field(tunnel, link)
                await link.send_response("\r\n".join(lines + ["Connection: close"]) + "\r\n\r\n")
                answered = True
                if received < length:
                    reason = "answered early"
                    break
            if received >= length:
                break
            data = pending if pending else await link.read()
            pending = b""
            if not data:
                reason = "eof"
                break
            take = data[:length - received]
            if len(take) < len(data):
                link.record("error", text="bytes after the POST body", size=len(data) - len(take))
            allowed = tunnel.upstream_allowance(len(take))
            if allowed < len(take):
                tunnel.spend_post_drop()
                await tunnel.backend.up.put(take[:allowed])
                received += allowed
                tunnel.up_bytes += allowed
                tunnel.record("fault", conn=link.conn, fault="drop", upstream_bytes=tunnel.up_bytes)
                reason = "dropped by grid"
                break
            await tunnel.backend.up.put(take)
            received += len(take)
            tunnel.up_bytes += len(take)
        link.record("post_body", content_length=length, received=received, answered=answered,
                    complete=received == length)
        return reason
