"""The WebSocket tunnel endpoint: the upgrade answer, then binary messages both ways.

The client of this tunnel sends its frames unmasked (a departure from the
WebSocket standard that is part of the tunnel's wire format), so frames are
accepted masked and unmasked alike. A frame payload, and a message joined
from fragments, may be at most MAX_PAYLOAD bytes; a header announcing more
ends the link before its payload is waited for.
"""

import asyncio
import base64
import hashlib
import os

from .backend import Backend
from .recorder import payload_fields

MAX_PAYLOAD = 1024 * 1024
ACCEPT_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
CONTROL_MAX = 125
# continuation, text, binary, close, ping, pong
OPCODES = {0, 1, 2, 8, 9, 10}
CLOSE_NORMAL = 1000
CLOSE_PROTOCOL_ERROR = 1002
CLOSE_TOO_BIG = 1009


class WsError(Exception):
    """A frame the endpoint does not take; the link is closed with a close frame."""

    def __init__(self, text, code=CLOSE_PROTOCOL_ERROR):
        super().__init__(text)
        self.code = code


class Dropped(Exception):
    """A scripted drop ended the link."""


def accept_value(key):
    return base64.b64encode(hashlib.sha1(key.encode("latin-1") + ACCEPT_GUID).digest()).decode("ascii")


def apply_mask(data, key):
    size = len(data)
    if not size:
        return b""
    stream = (key * (size // 4 + 1))[:size]
    return (int.from_bytes(data, "big") ^ int.from_bytes(stream, "big")).to_bytes(size, "big")


def encode_frame(opcode, payload, fin=True, mask_key=None):
    first = (0x80 if fin else 0) | opcode
    mask_bit = 0x80 if mask_key is not None else 0
    size = len(payload)
    if size < 126:
        head = bytes([first, mask_bit | size])
    elif size < 65536:
        head = bytes([first, mask_bit | 126]) + size.to_bytes(2, "big")
    else:
        head = bytes([first, mask_bit | 127]) + size.to_bytes(8, "big")
    if mask_key is None:
        return head + bytes(payload)
    return head + mask_key + apply_mask(bytes(payload), mask_key)


class Frame:
    def __init__(self, fin, opcode, masked, payload):
        self.fin = fin
        self.opcode = opcode
        self.masked = masked
        self.payload = payload


class FrameParser:
    """Takes frames off the front of the received bytes."""

    def __init__(self, max_payload=MAX_PAYLOAD):
        self._buffer = bytearray()
        self._max_payload = max_payload

    def feed(self, data):
        self._buffer += data

    def next_frame(self):
        """The next whole frame, None while it is incomplete; WsError for one the endpoint refuses."""
        buffer = self._buffer
        if len(buffer) < 2:
            return None
        fin = bool(buffer[0] & 0x80)
        reserved_bits = buffer[0] & 0x70
        opcode = buffer[0] & 0x0F
        masked = bool(buffer[1] & 0x80)
        code = buffer[1] & 0x7F
        if opcode not in OPCODES:
            raise WsError("frame with the reserved opcode %d" % opcode)
        if opcode >= 8 and (not fin or code > CONTROL_MAX):
            raise WsError("control frame (opcode %d) fragmented or longer than %d bytes" % (opcode, CONTROL_MAX))
        length_size = {126: 2, 127: 8}.get(code, 0)
        header_size = 2 + length_size + (4 if masked else 0)
        if len(buffer) < header_size:
            return None
        length = int.from_bytes(buffer[2:2 + length_size], "big") if length_size else code
        if length > self._max_payload:
            raise WsError("frame payload of %d bytes above the limit of %d" % (length, self._max_payload),
                          CLOSE_TOO_BIG)
        if len(buffer) < header_size + length:
            return None
        payload = bytes(buffer[header_size:header_size + length])
        if masked:
            payload = apply_mask(payload, bytes(buffer[header_size - 4:header_size]))
        del buffer[:header_size + length]
        if reserved_bits:
            raise WsError("frame with reserved bits set")
        return Frame(fin, opcode, masked, payload)


def close_payload(code, reason=b""):
    return code.to_bytes(2, "big") + reason


def split_message(data, pieces):
    """Cuts data into `pieces` parts of nearly equal size (empty ones when data is shorter)."""
    size, extra = divmod(len(data), pieces)
    parts, at = [], 0
    for index in range(pieces):
        step = size + (1 if index < extra else 0)
        parts.append(data[at:at + step])
        at += step
    return parts


class WsTunnel:
    """One WebSocket tunnel on one connection, from the upgrade request to the end of the link."""

    def __init__(self, link, request, rest, settings, tunnel):
        self._link = link
        self._request = request
        self._rest = rest
        self._settings = settings
        self._tunnel = tunnel
        self._parser = FrameParser()
        self._backend = None
        self._pending = None
        self._messages_in = 0
        self._messages_out = 0
        self._payload_out = 0
        self._wire_out = 0
        self._closing = False

    def _record(self, event, **fields):
        self._link.record(event, tunnel=self._tunnel, **fields)

    async def run(self):
        answer, accepted = self._upgrade_answer()
        if not accepted:
            await self._link.send(answer)
            return "bad upgrade"
        grid = self._link.grid
        self._backend = Backend(self._settings["backend"], grid, self._link.conn, self._link.peername,
                                {"tunnel": self._tunnel})
        self._record("tunnel_open", kind="websocket", backend=self._settings["backend"])
        reason = "eof"
        try:
            await self._link.send(answer + self._injected_pings(0))
            reason = await self._race()
        except Dropped:
            reason = "dropped by grid"
        except WsError as e:
            reason = "protocol error"
            self._record("error", text=str(e))
            await self._send_close(e.code)
        finally:
            await self._backend.stop()
            self._record("tunnel_closed", reason=reason, messages_in=self._messages_in,
                         messages_out=self._messages_out, payload_out=self._payload_out)
        return reason

    async def _race(self):
        tasks = [asyncio.ensure_future(self._receive()), asyncio.ensure_future(self._forward())]
        try:
            done, _ = await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for task in tasks:
                task.cancel()
            results = await asyncio.gather(*tasks, return_exceptions=True)
        for result in results:
            if isinstance(result, (Dropped, WsError)):
                raise result
        first = done.pop()
        if first.exception() is not None:
            raise first.exception()
        return first.result()

    def _upgrade_answer(self):
        key = self._link.header("Sec-WebSocket-Key")
        version = self._link.header("Sec-WebSocket-Version")
        connection = self._link.header("Connection") or ""
        problem = None
        try:
            decoded = base64.b64decode(key or "", validate=True)
        except ValueError:
            decoded = b""
        if len(decoded) != 16:
            problem = ("400 Bad Request", "Sec-WebSocket-Key is not 16 bytes in base64")
        elif "upgrade" not in [word.strip().lower() for word in connection.split(",")]:
            problem = ("400 Bad Request", "Connection does not ask for an upgrade")
        elif version != "13":
            problem = ("426 Upgrade Required", "Sec-WebSocket-Version is not 13")
        if problem is not None:
            self._record("error", text=problem[1])
            head = ("HTTP/1.1 %s\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                    % problem[0])
            self._record("http_response", raw=head)
            return head.encode("latin-1"), False
        variant = self._settings["ws_accept"]
        value = accept_value(key)
        if variant == "wrong":
            value = accept_value(key + "x")
        elif variant == "padded":
            value = "  " + value + "  "
        lines = ["HTTP/1.1 101 Switching Protocols"]
        for name, setting in (("Upgrade", "ws_upgrade"), ("Connection", "ws_connection")):
            if self._settings[setting] is not None:
                lines.append("%s: %s" % (name, self._settings[setting]))
        if variant != "missing":
            lines.append("Sec-WebSocket-Accept: " + value)
        head = "\r\n".join(lines) + "\r\n\r\n"
        self._record("http_response", raw=head)
        return head.encode("latin-1"), True

    def _injected_pings(self, messages_in):
        if self._settings["ws_pings"] == 0 or self._settings["ws_ping_after_messages"] != messages_in:
            return b""
        payload = bytes.fromhex(self._settings["ws_ping_hex"])
        self._record("ws_ping_sent", count=self._settings["ws_pings"], hex=payload.hex())
        return b"".join(self._frame(9, payload) for _ in range(self._settings["ws_pings"]))

    def _frame(self, opcode, payload, fin=True):
        key = os.urandom(4) if self._settings["ws_mask"] else None
        return encode_frame(opcode, payload, fin, key)

    async def _send(self, data):
        """Frames to the client; the scripted drop counts every byte after the upgrade answer."""
        limit = self._settings["ws_drop_after_bytes"]
        if limit is not None and self._wire_out + len(data) >= limit:
            await self._link.send(data[:limit - self._wire_out])
            self._wire_out = limit
            self._record("fault", fault="drop", sent_bytes=limit)
            raise Dropped()
        self._wire_out += len(data)
        await self._link.send(data)

    async def _send_close(self, code):
        if self._closing:
            return
        self._closing = True
        self._record("ws_close_sent", code=code)
        try:
            await self._send(self._frame(8, close_payload(code)))
        except (Dropped, ConnectionError):
            pass

    async def _receive(self):
        self._parser.feed(self._rest)
        while True:
            while True:
                frame = self._parser.next_frame()
                if frame is None:
                    break
                if await self._on_frame(frame):
                    return "closed by client"
            data = await self._link.read()
            if not data:
                return "eof"
            self._parser.feed(data)

    async def _on_frame(self, frame):
        """Acts on one frame; True when the client closed the link."""
        fields = {"fin": frame.fin, "opcode": frame.opcode, "masked": frame.masked}
        if frame.opcode == 8:
            code = int.from_bytes(frame.payload[:2], "big") if len(frame.payload) >= 2 else None
            fields.update(close_code=code, close_reason=frame.payload[2:].decode("utf-8", "replace"))
        self._record("ws_frame", **fields, **payload_fields(frame.payload))
        if frame.opcode == 8:
            await self._send_close(code if code is not None else CLOSE_NORMAL)
            return True
        if frame.opcode == 9:
            await self._send(self._frame(10, frame.payload))
        elif frame.opcode == 0:
            if self._pending is None:
                raise WsError("continuation frame without a message")
            self._pending += frame.payload
            if len(self._pending) > MAX_PAYLOAD:
                raise WsError("message of more than %d bytes" % MAX_PAYLOAD, CLOSE_TOO_BIG)
            if frame.fin:
                message, self._pending = bytes(self._pending), None
                await self._deliver(message)
        elif frame.opcode in (1, 2):
            if self._pending is not None:
                raise WsError("new message while a fragmented one is pending")
            if frame.fin:
                await self._deliver(frame.payload)
            else:
                self._pending = bytearray(frame.payload)
        return False

    async def _deliver(self, message):
        self._messages_in += 1
        await self._backend.up.put(message)
        pings = self._injected_pings(self._messages_in)
        if pings:
            await self._send(pings)

    async def _forward(self):
        close_bytes = self._settings["ws_close_after_bytes"]
        close_messages = self._settings["ws_close_after_messages"]
        while True:
            if (close_bytes is not None and self._payload_out >= close_bytes) or (
                    close_messages is not None and self._messages_out >= close_messages):
                self._record("fault", fault="close", payload_out=self._payload_out,
                             messages_out=self._messages_out)
                await self._send_close(CLOSE_NORMAL)
                return "close frame sent"
            limit = MAX_PAYLOAD if close_bytes is None else min(MAX_PAYLOAD, close_bytes - self._payload_out)
            data = await self._backend.down.get(limit)
            if data is None:
                await self._send_close(CLOSE_NORMAL)
                return "backend ended"
            pieces = split_message(data, self._settings["ws_fragments"])
            frames = [self._frame(2 if index == 0 else 0, piece, index == len(pieces) - 1)
                      for index, piece in enumerate(pieces)]
            await self._send(b"".join(frames))
            self._payload_out += len(data)
            self._messages_out += 1
