"""The reconnect queue: one logical stream per key that outlives the TCP connections under it.

A client opens (and later re-opens) its stream with

    RQ / HTTP/1.0 / Key: <key> / State: <packets it received> / [Lb: n]

and gets "200 OK" with "State" (the packets the grid received of it) and
"Server" (where to reconnect to). Then both sides send frames:
    data     vint(payload length + 1), payload
    control  vint 0, vint(body length), body: received count (uint) and flags (int)
flags 0 reports a count, flags 1 asks for a report. The grid keeps what it
sent until the client reports it, and after a reconnect sends again what
the client's "State" did not cover. The data stream of a queue is its
backend's: the grid's multiplexer session (the stream is then what a
client would send on a direct connection) or an echo.
"""

import asyncio

from .backend import Backend
from .packet import PacketError, Reader, push_int, push_uint, read_vint, vint

MAX_FRAME = 16 * 1024 * 1024
# Ask the client for a report once this much is unconfirmed, stop taking
# the backend's output beyond the second mark.
REPORT_REQUEST_BYTES = 1024 * 1024
HOLD_BYTES = 8 * 1024 * 1024
FLAGS_REPORT = 0
FLAGS_REQUEST = 1


class RqError(Exception):
    """The client broke the queue's protocol: its connection is closed."""


def data_frame(payload):
    return vint(len(payload) + 1) + payload


def control_frame(count, flags):
    body = bytearray()
    push_uint(body, count)
    push_int(body, flags)
    return vint(0) + vint(len(body)) + bytes(body)


class FrameParser:
    """Cuts data payloads and control bodies off the front of one connection's bytes."""

    def __init__(self):
        self._buffer = bytearray()
        self._control = False

    def feed(self, data):
        self._buffer += data

    def next(self):
        """("data", payload), ("control", body) or None while a frame is incomplete."""
        while True:
            header = read_vint(self._buffer)
            if header is None:
                return None
            announced, used = header
            if not self._control and announced == 0:
                del self._buffer[:used]
                self._control = True
                continue
            length = announced if self._control else announced - 1
            if length > MAX_FRAME:
                raise RqError("frame of %d bytes above the limit of %d" % (length, MAX_FRAME))
            if len(self._buffer) < used + length:
                return None
            body = bytes(self._buffer[used:used + length])
            del self._buffer[:used + length]
            kind = "control" if self._control else "data"
            self._control = False
            return kind, body


class Queue:
    def __init__(self, queues, key, number, conn):
        self.queues = queues
        self.key = key
        self.number = number
        self.received = 0
        self.sent = {}
        self.last_queued = 0
        self.confirmed = 0
        self.link = None
        self.lock = asyncio.Lock()
        self.closed = False
        self._report_asked = False
        self._space = asyncio.Event()
        self._idle = None
        settings = queues.grid.scenario.rq
        self.backend = Backend(settings["backend"], queues.grid, conn, None, {"rq": number})
        self._pump = asyncio.ensure_future(self._take_backend_output())

    def record(self, event, **fields):
        self.queues.grid.recorder.record(event, queue=self.number, **fields)

    def unconfirmed_bytes(self):
        return sum(len(p) for p in self.sent.values())

    async def _take_backend_output(self):
        while True:
            while self.unconfirmed_bytes() > HOLD_BYTES and not self.closed:
                self._space.clear()
                await self._space.wait()
            chunk = await self.backend.down.get()
            if chunk is None:
                await self.queues.close_queue(self, "backend ended")
                return
            async with self.lock:
                self.last_queued += 1
                self.sent[self.last_queued] = chunk
                link = self.link
                if link is None:
                    continue
                try:
                    await link.send_data(self.last_queued, chunk, resend=False)
                    if self.link is link and not self._report_asked and \
                            self.unconfirmed_bytes() > REPORT_REQUEST_BYTES:
                        self._report_asked = True
                        await link.send_control(self.received, FLAGS_REQUEST)
                except Exception as e:  # the connection went away; the packet waits for the next one
                    self.detached(link, "write failed: %s" % type(e).__name__)
                    link.session.abort("write failed")

    def confirm(self, count):
        """The client holds the first count packets of the grid; they are let go."""
        if count > self.last_queued or count < self.confirmed:
            raise RqError("state %d outside %d..%d" % (count, self.confirmed, self.last_queued))
        for seq in range(self.confirmed + 1, count + 1):
            self.sent.pop(seq, None)
        self.confirmed = count
        self._report_asked = False
        self._space.set()

    def attached(self, link):
        if self._idle is not None:
            self._idle.cancel()
            self._idle = None
        self.link = link

    def detached(self, link, reason):
        if self.link is not link:
            return
        self.link = None
        self.record("rq_detached", conn=link.conn, reason=reason)
        if not self.closed:
            self._idle = asyncio.ensure_future(self._expire(self.queues.grid.scenario.rq["idle_ms"] / 1000.0))

    async def _expire(self, seconds):
        await asyncio.sleep(seconds)
        self._idle = None
        await self.queues.close_queue(self, "idle")

    async def stop(self):
        self.closed = True
        self._space.set()
        for task in (self._pump, self._idle):
            if task is not None and task is not asyncio.current_task():
                task.cancel()
        await self.backend.stop()


class Link:
    """One TCP connection (or tunnel stream) of a queue, served inside the session that read its request."""

    def __init__(self, queues, session, conn, overrides):
        self.queues = queues
        self.session = session
        self.conn = conn
        self.overrides = overrides
        self.queue = None
        self.received_packets = 0
        self.sent_packets = 0

    def record(self, event, **fields):
        if self.queue is not None:
            fields.setdefault("queue", self.queue.number)
        self.session.record(event, **fields)

    async def send_data(self, seq, payload, resend):
        await self.session.write(data_frame(payload))
        self.sent_packets += 1
        self.record("rq_sent", seq=seq, size=len(payload), resend=resend)
        limit = self.overrides.get("drop_after_sent_packets")
        if limit is not None and self.sent_packets >= limit:
            self.queue.detached(self, "dropped")
            self.session.abort("dropped after %d packets sent" % self.sent_packets)

    async def send_control(self, count, flags):
        await self.session.write(control_frame(count, flags))
        self.record("rq_report_sent", state=count, flags=flags)

    async def serve(self, rest):
        parser = FrameParser()
        parser.feed(rest)
        every = self.queues.grid.scenario.rq["report_every"]
        last_report = self.queue.received
        data = b""
        while True:
            parser.feed(data)
            while True:
                try:
                    taken = parser.next()
                except PacketError as e:
                    raise RqError(str(e)) from None
                if taken is None:
                    break
                await self._on_frame(*taken)
            if every and self.queue.received - last_report >= every:
                async with self.queue.lock:
                    await self.send_control(self.queue.received, FLAGS_REPORT)
                last_report = self.queue.received
            data = await self.session.read()
            if data is None:
                return "eof"

    async def _on_frame(self, kind, body):
        queue = self.queue
        if kind == "control":
            reader = Reader(body)
            try:
                flags = reader.pop_int()
                count = reader.pop_uint()
            except PacketError as e:
                raise RqError("control body: %s" % e) from None
            self.record("rq_report", state=count, flags=flags)
            if flags == FLAGS_REPORT:
                queue.confirm(count)
            elif flags == FLAGS_REQUEST:
                async with queue.lock:
                    await self.send_control(queue.received, FLAGS_REPORT)
            return
        queue.received += 1
        self.received_packets += 1
        self.record("rq_data", seq=queue.received, size=len(body), hex=body[:4096].hex())
        await queue.backend.up.put(body)
        limit = self.overrides.get("drop_after_received_packets")
        if limit is not None and self.received_packets >= limit:
            self.record("fault", fault="drop", received_packets=self.received_packets)
            queue.detached(self, "dropped")
            self.session.abort("dropped after %d packets received" % self.received_packets)
            await asyncio.sleep(0)


def header(request, name):
    for key, value in request["headers"]:
        if key.lower() == name.lower():
            return value
    return None


class ReconnectQueues:
    def __init__(self, grid):
        self.grid = grid
        self._queues = {}
        self._requests = 0
        self._created = 0

    async def serve(self, session, request, rest):
        index = self._requests
        self._requests += 1
        overrides = self.grid.scenario.rq_request(index)
        conn = session.index
        key, state_text, lb = header(request, "Key"), header(request, "State"), header(request, "Lb")
        known = key in self._queues
        session.record("rq_request", request=index, key=key, state=state_text, lb=lb, known=known)
        if overrides.get("stall"):
            session.record("fault", fault="stall", stage="rq_reply")
            while await session.read() is not None:
                pass
            return
        if overrides.get("forget") and known:
            await self.close_queue(self._queues[key], "forgotten")
            known = False
        state = int(state_text) if state_text is not None and state_text.isdigit() else None
        queue = self._queues.get(key)
        status, reason = 200, "OK"
        if not key or state is None:
            status, reason = 400, "Bad Request"
        elif queue is None and state != 0:
            status, reason = 404, "Not Found"
        elif queue is not None and not queue.confirmed <= state <= queue.last_queued:
            status, reason = 409, "Conflict"
        status = overrides.get("status", status)
        reason = overrides.get("reason", reason if "status" not in overrides else "Scripted")
        if status != 200 or (queue is None and state != 0):
            await self._reply(session, status, reason, overrides, None, None)
            return
        if queue is None:
            queue = Queue(self, key, self._created, conn)
            self._created += 1
            self._queues[key] = queue
        link = Link(self, session, conn, overrides)
        link.queue = queue
        reason_closed = "eof"
        try:
            async with queue.lock:
                previous = queue.link
                if previous is not None:
                    queue.detached(previous, "replaced")
                    previous.session.abort("replaced by connection %d" % conn)
                queue.confirm(state)
                await self._reply(session, status, reason, overrides, queue, lb)
                queue.attached(link)
                resent = [seq for seq in sorted(queue.sent) if seq > state]
                for seq in resent:
                    await link.send_data(seq, queue.sent[seq], resend=True)
            reason_closed = await link.serve(rest)
        except RqError as e:
            reason_closed = "protocol error"
            link.record("error", text=str(e))
        finally:
            queue.detached(link, reason_closed)

    async def _reply(self, session, status, reason, overrides, queue, lb):
        end = overrides.get("line_end", "\r\n")
        lines = ["HTTP/1.0 %d %s" % (status, reason)]
        state = overrides.get("state", queue.received if queue is not None else 0)
        if state is not None:
            lines.append("State: %s" % state)
        server = overrides.get("server", self._server_name(session))
        if server is not None:
            lines.append("Server: " + server)
        lines.extend("%s: %s" % (name, value) for name, value in overrides.get("headers", []))
        raw = end.join(lines) + end + end
        session.record("rq_reply", queue=queue.number if queue is not None else None, status=status, raw=raw,
                       key=queue.key if queue is not None else None)
        await session.write(raw.encode("latin-1"))

    def _server_name(self, session):
        settings = self.grid.scenario.rq
        address = settings.get("server") or session.local_ip
        return ("-%d-." % settings["lb"] if settings.get("lb") is not None else "") + address

    async def close_queue(self, queue, reason):
        if self._queues.get(queue.key) is not queue:
            return
        del self._queues[queue.key]
        queue.record("rq_queue_closed", key=queue.key, reason=reason)
        link = queue.link
        if link is not None:
            queue.detached(link, reason)
            link.session.abort("queue closed: " + reason)
        await queue.stop()

    async def stop(self):
        for queue in list(self._queues.values()):
            await queue.stop()
        self._queues.clear()
