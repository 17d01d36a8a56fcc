"""The named channels a session serves beyond echo and sink.

"rpc": relay packets (decimal length, line feed, payload) carrying the
server RPC (a header line "N" for a call, "result N" for its answer,
"result 0" for a ping), with "OK" keep-alive lines. "msg": named messages
(payload fields, then the name, then a reserved int). "plugins": file
downloads by name, with offsets for resume.

A service sends through its session, which keeps the order of frames and of
the inner TLS records when several services write at once.
"""

import asyncio

from .packet import PacketError, Reader, push_bytes, push_int, push_uint
from .server_rpc import E_PROTOCOL, FunctionTable, decode_call, encode_fields, error_reply

# A length line, "OK" included, lies within the first 20 bytes of the input.
MAX_LENGTH_LINE = 20
MAX_RPC_PACKET = 16 * 1024 * 1024
MAX_RPC_HEADER = 256
DEFAULT_PIECE = 65536
# A made-up file holds byte i % 251 at offset i: a resume from a wrong offset shows.
PATTERN_MODULUS = 251


# The scripted ends of a download, each after so many bytes sent by it.
LIMIT_KEYS = ("error_after_bytes", "drop_after_bytes", "break_channel_after_bytes", "stall_after_bytes",
              "complete_after_bytes")


class ChannelFault(Exception):
    """The client broke the service's protocol: the grid closes the channel."""


_CYCLE = bytes(range(PATTERN_MODULUS))


def pattern(start, end):
    """The made-up file's bytes from start to end."""
    if end <= start:
        return b""
    first = start % PATTERN_MODULUS
    repeats = (end - start + first) // PATTERN_MODULUS + 1
    return (_CYCLE * repeats)[first:first + end - start]


def scripted_fields(out, fields):
    for field in fields:
        (kind, value), = field.items()
        if kind in ("str", "hex"):
            push_bytes(out, bytes.fromhex(value) if kind == "hex" else value)
        elif kind in ("int", "uint"):
            push_int(out, value)
        elif kind == "bool":
            out += b"T" if value else b"F"
        else:
            raise ValueError("field kind %r" % kind)


def payload_of(entry):
    """A payload given as {"text": ...}, {"hex": ...}, {"fields": [...]} or {"map": {...}}."""
    if "hex" in entry:
        return bytes.fromhex(entry["hex"])
    if "fields" in entry or "map" in entry:
        out = bytearray(entry.get("text", "").encode("utf-8"))
        encode_fields(out, entry.get("fields", [{"map": entry.get("map")}]))
        return bytes(out)
    return entry.get("text", "").encode("utf-8")


class Service:
    def __init__(self, session, channel, name, secure, settings):
        self.session = session
        self.channel = channel
        self.name = name
        self.secure = secure
        self.settings = settings
        self._tasks = set()

    def record(self, event, **fields):
        self.session.record(event, channel=self.channel, **fields)

    async def send(self, payload):
        await self.session.send_on(self.channel, payload, self.secure)

    def spawn(self, work):
        task = asyncio.ensure_future(self._guarded(work))
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return task

    async def _guarded(self, work):
        try:
            await work
        except asyncio.CancelledError:
            raise
        except Exception as e:  # a write to a client that left ends the work, nothing else
            self.record("error", text="%s: %s: %s" % (self.name, type(e).__name__, e))

    async def opened(self):
        pass

    async def received(self, payload):
        raise NotImplementedError

    async def stop(self):
        for task in list(self._tasks):
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)


class RpcService(Service):
    """Relay packets under the server RPC; calls are answered, pings returned."""

    def __init__(self, *args):
        super().__init__(*args)
        self._input = bytearray()
        self._functions = FunctionTable(self.session.grid_sessions, self.settings)
        self._call_ids = 0
        self._commands_sent = set()
        self._identity = None

    @staticmethod
    def frame(payload):
        return str(len(payload)).encode("ascii") + b"\n" + payload

    async def send_packet(self, payload, kind, call_id=None):
        await self.send(self.frame(payload))
        self.record("rpc_sent", kind=kind, id=call_id, size=len(payload))

    async def opened(self):
        if self.settings.get("keepalive_on_open"):
            await self.send(b"OK\n")
            self.record("rpc_sent", kind="keepalive", id=None, size=0)
        if self.settings.get("keepalive_ms"):
            self.spawn(self._keepalives(self.settings["keepalive_ms"] / 1000.0))
        for raw in self.settings.get("send_raw_hex", []):
            await self.send(bytes.fromhex(raw))
            self.record("rpc_sent", kind="raw", id=None, size=len(raw) // 2)
        for call in self.settings.get("calls", []):
            await self._call(call)

    async def _call(self, call):
        self._call_ids += 1
        await self.send_packet(b"%d\n" % self._call_ids + payload_of(call), "call", self._call_ids)

    async def _commands_after(self, code):
        for number, command in enumerate(self.settings.get("commands", [])):
            if command["after_function"] == code and number not in self._commands_sent:
                self._commands_sent.add(number)
                if command.get("delay_ms"):
                    await asyncio.sleep(command["delay_ms"] / 1000.0)
                if command.get("to", "self") == "self":
                    await self._call(command)
                    continue
                partner = self._partner()
                if partner is None or not await partner.call_from_elsewhere(command):
                    self.record("rpc_command_undelivered", after_function=code, to=command["to"])

    async def call_from_elsewhere(self, call):
        """A call of the grid made by another connection's task; False when this link is gone."""
        self._call_ids += 1
        payload = b"%d\n" % self._call_ids + payload_of(call)
        if not await self.session.send_from_elsewhere(self.channel, self.frame(payload), self.secure):
            return False
        self.record("rpc_sent", kind="call", id=self._call_ids, size=len(payload))
        return True

    async def stop(self):
        if self._identity is not None:
            self.session.forget_rpc(*self._identity, self)
        await super().stop()

    def _partner(self):
        if self._identity is None:
            return None
        grid_session, side = self._identity
        return self.session.rpc_of(grid_session, "client" if side == "desk" else "desk")

    async def _keepalives(self, interval):
        while True:
            await asyncio.sleep(interval)
            await self.send(b"OK\n")
            self.record("rpc_sent", kind="keepalive", id=None, size=0)

    async def received(self, payload):
        self._input += payload
        while True:
            head = bytes(self._input[:MAX_LENGTH_LINE])
            end = head.find(b"\n")
            if end < 0:
                if len(self._input) >= MAX_LENGTH_LINE:
                    raise ChannelFault("no line feed within the first %d bytes" % MAX_LENGTH_LINE)
                return
            line = head[:end]
            if line == b"OK":
                del self._input[:end + 1]
                self.record("rpc_packet", kind="keepalive", id=None, size=0)
                continue
            if not line.isdigit():
                raise ChannelFault("bad length line %r" % line.decode("latin-1"))
            length = int(line)
            if length > MAX_RPC_PACKET:
                raise ChannelFault("packet of %d bytes above the limit of %d" % (length, MAX_RPC_PACKET))
            if len(self._input) < end + 1 + length:
                return
            packet = bytes(self._input[end + 1:end + 1 + length])
            del self._input[:end + 1 + length]
            await self._on_packet(packet)

    async def _on_packet(self, packet):
        newline = packet.find(b"\n", 0, MAX_RPC_HEADER + 1)
        if newline < 0 and len(packet) > MAX_RPC_HEADER:
            raise ChannelFault("RPC header longer than %d bytes" % MAX_RPC_HEADER)
        header = packet[:newline] if newline >= 0 else packet
        body = packet[newline + 1:] if newline >= 0 else b""
        words = header.decode("latin-1").split()
        fields = {"size": len(body), "hex": body[:4096].hex()}
        if len(words) == 2 and words[0] == "result" and words[1].isdigit():
            call_id = int(words[1])
            kind = "ping" if call_id == 0 else "result"
            self.record("rpc_packet", kind=kind, id=call_id, **fields)
            if kind == "ping" and self.settings.get("ping_answer", True):
                await self.send_packet(b"result 0\n", "pong", 0)
            return
        if len(words) != 1 or not words[0].isdigit() or int(words[0]) == 0:
            raise ChannelFault("bad RPC header %r" % header.decode("latin-1"))
        call_id = int(words[0])
        self.record("rpc_packet", kind="call", id=call_id, **fields)
        answer = self.settings.get("answer", "echo")
        if answer == "session":
            await self._function(call_id, body)
            return
        if answer == "none":
            return
        reply = body if answer == "echo" else b""
        await self.send_packet(b"result %d\n" % call_id + reply, "result", call_id)


    async def _function(self, call_id, body):
        try:
            code, name, values, left_over = decode_call(body)
        except PacketError as e:
            self.record("rpc_call", id=call_id, function=None, error=str(e), size=len(body), hex=body[:4096].hex())
            await self.send_packet(b"result %d\n" % call_id + error_reply(E_PROTOCOL, str(e)), "result", call_id)
            return
        reply, facts = self._functions.answer(code, values)
        self.record("rpc_call", id=call_id, function=code, name=name, args=values, left_over=left_over, **facts)
        if reply is not None:
            await self.send_packet(b"result %d\n" % call_id + reply, "result", call_id)
        identity = self._functions.take_identity()
        if identity is not None:
            self._identity = identity
            await self.session.identify(*identity, self)
        await self._commands_after(code)
        drop = self.settings.get("drop_after_function")
        if drop is not None and drop["code"] == code:
            self.spawn(self._drop_later(code, drop.get("delay_ms", 0) / 1000.0))

    async def _drop_later(self, code, delay):
        await asyncio.sleep(delay)
        self.session.abort("dropped after function %d" % code)


class MsgService(Service):
    """Named messages: each one is read back from its end and answered by the script or echoed."""

    @staticmethod
    def build(message):
        if "hex" in message:
            return bytes.fromhex(message["hex"])
        out = bytearray()
        scripted_fields(out, message.get("fields", []))
        push_bytes(out, message["name"])
        push_int(out, message.get("reserved", 0))
        return bytes(out)

    async def _send_message(self, message):
        data = self.build(message)
        await self.send(data)
        self.record("msg_sent", name=message.get("name"), size=len(data))

    async def opened(self):
        for message in self.settings.get("on_open", []):
            await self._send_message(message)

    async def received(self, payload):
        reader = Reader(payload)
        try:
            reserved = reader.pop_int()
            name = reader.pop_str()
        except PacketError as e:
            self.record("msg_received", name=None, reserved=None, error=str(e), size=len(payload),
                        hex=payload[:4096].hex())
            name = None
        else:
            rest = payload[:reader.remaining()]
            self.record("msg_received", name=name, reserved=reserved, size=len(rest), hex=rest[:4096].hex())
        replies = self.settings.get("replies", {})
        if name in self.settings.get("acknowledge", []):
            await self._acknowledge(name, payload[:reader.remaining()])
        elif name in replies:
            for message in replies[name]:
                await self._send_message(message)
        elif self.settings.get("answer", "echo") == "echo":
            await self.send(payload)
            self.record("msg_sent", name=name, size=len(payload))


    async def _acknowledge(self, name, rest):
        """Confirms a numbered record: its argument is one buffer whose last field is the record's number."""
        try:
            record = Reader(rest).pop_bytes()
            number = Reader(record).pop_uint()
        except PacketError as e:
            self.record("msg_acknowledged", name=name, number=None, error=str(e), record=rest[:4096].hex())
            return
        self.record("msg_acknowledged", name=name, number=number, record=record.hex())
        answer = bytearray()
        push_uint(answer, number)
        push_bytes(answer, name)
        push_int(answer, 0)
        await self.send(bytes(answer))
        self.record("msg_sent", name=name, size=len(answer))


class PluginsService(Service):
    """File downloads: "download" (offset, name), "cancel" (name); answers "pkt", "error", "complete"."""

    def __init__(self, *args):
        super().__init__(*args)
        self._running = {}

    @staticmethod
    def command(name, *fields):
        out = bytearray()
        for value in fields:
            push_bytes(out, value)
        push_bytes(out, name)
        return bytes(out)

    async def opened(self):
        for step in self.settings.get("on_open", []):
            (kind, params), = step.items()
            if kind == "pkt":
                await self._send_command("pkt", payload_of(params), params["name"])
            elif kind == "error":
                await self._send_command("error", params.get("text", ""), params["name"])
            else:
                await self._send_command("complete", params["name"])

    async def _send_command(self, command, *fields):
        await self.send(self.command(command, *fields))
        name = fields[-1]
        self.record("plugins_sent", command=command, name=name,
                    size=len(fields[0]) if command == "pkt" else None)

    async def received(self, payload):
        reader = Reader(payload)
        try:
            raw_command = reader.pop_bytes()
            command = raw_command[:-1] if raw_command.endswith(b"\0") else raw_command
            command = command.decode("latin-1")
            if command == "download":
                name = reader.pop_str()
                offset = reader.pop_uint()
            elif command == "cancel":
                name, offset = reader.pop_str(), None
            else:
                name = offset = None
        except PacketError as e:
            raise ChannelFault("PLUGINS: %s" % e) from None
        self.record("plugins_command", command=command, nul=raw_command.endswith(b"\0"), name=name,
                    offset=offset, left_over=reader.remaining())
        if command == "download":
            await self._cancel(name, "replaced")
            self._running[name] = self.spawn(self._download(name, offset))
        elif command == "cancel":
            await self._cancel(name, "cancelled")

    async def _cancel(self, name, outcome):
        task = self._running.pop(name, None)
        if task is not None and not task.done():
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)
            self.record("download_end", name=name, outcome=outcome)

    async def _download(self, name, offset):
        files = self.settings.get("files", {})
        entry = files.get(name)
        if entry is None:
            await self._finish(name, "error", self.settings.get("unknown_error", "no such file"))
            return
        if "path" in entry:
            try:
                with open(entry["path"], "rb") as package:
                    content = package.read()
            except OSError as e:
                await self._finish(name, "error", "cannot read the file: %s" % e.strerror)
                return
            size = len(content)
        else:
            content = None if "size" in entry else payload_of(entry)
            size = entry["size"] if "size" in entry else len(content)
        if offset > size:
            await self._finish(name, "error", "offset beyond the end of the file")
            return
        end = size + entry.get("extra_bytes", 0)
        if content is not None:
            content += pattern(size, end)
        piece = self.settings.get("piece", DEFAULT_PIECE)
        limits = {key: entry[key] for key in LIMIT_KEYS if key in entry}
        sent = 0
        position = offset
        while position < end:
            reached = [key for key, limit in limits.items() if sent >= limit]
            if reached:
                await self._limit_reached(name, reached[0], entry, sent)
                return
            step = min(piece, end - position, *[limit - sent for limit in limits.values()])
            data = pattern(position, position + step) if content is None else content[position:position + step]
            await self._send_command("pkt", data, name)
            position += step
            sent += step
        reached = [key for key, limit in limits.items() if sent >= limit]
        if reached and reached[0] != "complete_after_bytes":
            await self._limit_reached(name, reached[0], entry, sent)
            return
        await self._finish(name, "complete", sent=sent)
        if entry.get("complete_twice"):
            await self._send_command("complete", name)

    async def _limit_reached(self, name, limit, entry, sent):
        if limit == "error_after_bytes":
            await self._finish(name, "error", entry.get("error_text", "read error"), sent=sent)
        elif limit == "complete_after_bytes":
            await self._finish(name, "complete", sent=sent)
        elif limit == "break_channel_after_bytes":
            await self._break_channel(name, sent)
        elif limit == "stall_after_bytes":
            self.record("download_end", name=name, outcome="stalled", sent=sent)
            self._running.pop(name, None)
        else:
            self.record("download_end", name=name, outcome="dropped", sent=sent)
            self._running.pop(name, None)
            self.session.abort("download %s dropped after %d bytes" % (name, sent))

    async def _break_channel(self, name, sent):
        """Closes the download channel alone: the connection and its other channels go on."""
        self.record("download_end", name=name, outcome="channel_broken", sent=sent)
        self._running.pop(name, None)
        for other, task in list(self._running.items()):
            task.cancel()
            self.record("download_end", name=other, outcome="channel_broken")
        self._running.clear()
        await self.session.close_channel(self.channel)

    async def _finish(self, name, outcome, text=None, sent=0):
        if outcome == "error":
            await self._send_command("error", text, name)
        else:
            await self._send_command("complete", name)
        self._running.pop(name, None)
        self.record("download_end", name=name, outcome=outcome, sent=sent, text=text)


KINDS = {"rpc": RpcService, "msg": MsgService, "plugins": PluginsService}
