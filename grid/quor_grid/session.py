"""One client connection: the handshake answer, then frames, channel 0 and the inner TLS channel."""

import asyncio
import ssl

from . import handshake
from .frames import MAX_FRAME_LENGTH, FrameReader, frame
from .packet import PacketError, Reader, pack_map, push_bool, push_bytes, push_int, push_map, push_uint, vint
from .pki import key_id
from .recorder import payload_fields
from .pairing import PairService
from .crashdumps import KINDS as CRASHDUMP_KINDS
from .downloads import KINDS as DOWNLOAD_KINDS
from .services import KINDS, ChannelFault
from .webapi import WebApiService
from .tls_channel import TlsChannel

READ_SIZE = 65536
# Room for the two vints, so that a frame of TLS records stays within the frame limit.
TLS_CHUNK = MAX_FRAME_LENGTH - 16
OVERSIZE_BODY = b"\0" * 16
SERVICE_KINDS = dict(KINDS, pair=PairService, webapi=WebApiService, **DOWNLOAD_KINDS, **CRASHDUMP_KINDS)


class Closed(Exception):
    """The session ends here (a scripted drop or a fault of the client's)."""


def command(name, *fields):
    out = bytearray()
    for kind, value in fields:
        {"str": push_bytes, "bytes": push_bytes, "int": push_int, "uint": push_uint,
         "bool": push_bool, "map": push_map}[kind](out, value)
    push_bytes(out, name)
    return bytes(out)


def scripted_command(params):
    fields = []
    for field in params.get("fields", []):
        (kind, value), = field.items()
        if kind == "hex":
            fields.append(("bytes", bytes.fromhex(value)))
        else:
            fields.append((kind, value))
    return command(params["name"], *fields)


class Output:
    """Writes to the client, applying the scripted drops and split writes."""

    def __init__(self, writer, faults, record):
        self._writer = writer
        self._faults = faults
        self._record = record
        self._batch = None
        self.sent_bytes = 0
        self.sent_frames = 0
        self.closed = False

    def hold(self):
        self._batch = bytearray()

    def holding(self):
        return self._batch is not None

    async def release(self):
        batch, self._batch = self._batch, None
        if batch:
            await self._write(bytes(batch))

    async def send(self, data, frames=0):
        if self.closed:
            raise Closed()
        limit = self._faults.get("drop_after_sent_bytes")
        drop = limit is not None and self.sent_bytes + len(data) >= limit
        if drop:
            data = data[:max(0, limit - self.sent_bytes)]
        self.sent_bytes += len(data)
        self.sent_frames += frames
        if self._batch is not None:
            self._batch += data
        else:
            await self._write(data)
        frame_limit = self._faults.get("drop_after_sent_frames")
        if drop or (frame_limit is not None and frames and self.sent_frames >= frame_limit):
            await self.release()
            self._record("fault", fault="drop", sent_bytes=self.sent_bytes, sent_frames=self.sent_frames)
            await self.close()
            raise Closed()

    async def _write(self, data):
        step = self._faults.get("split_writes") or len(data) or 1
        delay = self._faults.get("split_delay_ms", 0) / 1000.0
        for start in range(0, len(data), step):
            self._writer.write(data[start:start + step])
            await self._writer.drain()
            if delay and start + step < len(data):
                await asyncio.sleep(delay)

    async def close(self):
        if self.closed:
            return
        self.closed = True
        try:
            self._writer.close()
            await self._writer.wait_closed()
        except (ConnectionError, ssl.SSLError):
            pass


class Session:
    """Serves one multiplexed stream: a client's TCP connection, or the byte stream of a tunnel.

    initial: bytes already read from the stream (by the grid's look at the
    first request line); tag: fields added to every record of the session.
    """

    def __init__(self, grid, index, reader, writer, initial=b"", tag=None, settings=None):
        self._grid = grid
        self._index = index
        self._initial = bytes(initial)
        self._tag = dict(tag or {})
        self._reader = reader
        self._writer = writer
        local = writer.get_extra_info("sockname") or (grid.host, 0)
        self._local_ip = local[0]
        self._settings = settings if settings is not None else grid.scenario.for_connection(index, self._local_ip)
        self._faults = self._settings["faults"]
        self._stall = self._faults.get("stall")
        self._offer = handshake.Offer(grid.pki)
        self._out = Output(writer, self._faults, self._record)
        self._frames = FrameReader()
        self._inner = FrameReader()
        self._tls = None
        self._key_cs_id = None
        self._strict = False
        self._channels = {}
        # Whether each channel's "open" came inside the TLS channel: the grid's own close goes the same way.
        self._open_secure = {}
        self._received_bytes = 0
        self._received_frames = 0
        self._services = {}
        self._identity = None
        self._pongs = 0
        self._background = set()
        # Frames of several writers (services, pongs, the command loop) and the
        # inner TLS records they turn into must leave in one order.
        self._send_lock = asyncio.Lock()
        self._work = None
        self._abort_reason = None
        peer = writer.get_extra_info("peername") or ("", 0)
        self._peer_ip = peer[0]

    @property
    def index(self):
        return self._index

    @property
    def grid_sessions(self):
        return self._grid.sessions

    @property
    def webapi_state(self):
        return self._grid.webapi

    @property
    def local_ip(self):
        return self._local_ip

    def record(self, event, **fields):
        self._record(event, **fields)

    def store_folder(self):
        """The folder beside the record, None when the grid keeps no record."""
        return self._grid.recorder.folder

    async def send_on(self, channel, payload, secure):
        await self._send(channel, payload, secure)

    async def identify(self, grid_session, side, rpc):
        """A server call named the support session of this connection: its "QUORL2" channels join it."""
        self._identity = (grid_session, side)
        self._record("identified", side=side, **grid_session.describe())
        pair = self._grid.pairs.of(grid_session)
        pair.rpc[side] = rpc
        for service in list(self._services.values()):
            if isinstance(service, PairService):
                await service.identified(pair, side)

    async def send_from_elsewhere(self, channel, payload, secure):
        """Sends for another connection's task: a link of this one that broke is this one's end, not
        the caller's, so the failure is only reported back (its own reading ends the session)."""
        try:
            await self._send(channel, payload, secure)
            return True
        except (Closed, ConnectionError, ssl.SSLError):
            return False

    def rpc_of(self, grid_session, side):
        """The RPC channel of the connection that last identified as that side of that session."""
        return self._grid.pairs.of(grid_session).rpc.get(side)

    def forget_rpc(self, grid_session, side, rpc):
        """An RPC channel ended: commands for its side wait for the side's next one."""
        rpcs = self._grid.pairs.of(grid_session).rpc
        if rpcs.get(side) is rpc:
            del rpcs[side]

    async def pair_waiting(self, service):
        """A "QUORL2" channel opened: it joins at once when the connection is already identified."""
        if self._identity is None:
            self.record("l2_waiting", channel=service.channel)
            return
        grid_session, side = self._identity
        await service.identified(self._grid.pairs.of(grid_session), side)

    async def close_channel(self, channel):
        """Ends a channel from the grid's side; a link already gone has nothing left to tell."""
        self._channels.pop(channel, None)
        self._services.pop(channel, None)
        secure = self._open_secure.pop(channel, False)
        self._record("channel_closed_by_grid", channel=channel)
        try:
            await self._send(0, command("channel-closed", ("int", channel)), secure)
        except (Closed, ConnectionError, ssl.SSLError):
            pass

    def abort(self, reason):
        """Ends the session from a service's own task: the link is closed as a scripted drop."""
        self._abort_reason = reason
        self._record("fault", fault="drop", text=reason)
        if self._work is not None:
            self._work.cancel()

    def _record(self, event, **fields):
        self._grid.recorder.record(event, conn=self._index, **self._tag, **fields)

    async def run(self):
        self._record("connect", peer=self._peer_ip, local=self._local_ip)
        reason = "eof"
        self._work = asyncio.ensure_future(self._serve())
        try:
            try:
                await self._work
            except asyncio.CancelledError:
                if self._abort_reason is None:
                    raise
                raise Closed() from None
        except Closed:
            reason = "closed by grid"
        except (PacketError, handshake.RequestError) as e:
            reason = "protocol error"
            self._record("error", text=str(e))
        except ssl.SSLError as e:
            reason = "tls error"
            self._record("error", text="inner TLS: " + str(e))
        except (ConnectionError, asyncio.IncompleteReadError):
            reason = "connection lost"
        except asyncio.CancelledError:
            reason = "grid stopped"
            raise
        except Exception as e:  # a fault of the grid itself must still end the session cleanly
            reason = "grid fault"
            self._record("error", text="grid fault: %s: %s" % (type(e).__name__, e))
        finally:
            for service in self._services.values():
                await service.stop()
            for task in list(self._background):
                task.cancel()
            await asyncio.gather(*self._background, return_exceptions=True)
            await self._out.close()
            self._record("closed", reason=reason, received_bytes=self._received_bytes,
                         sent_bytes=self._out.sent_bytes)

    async def _read(self):
        data = await self._reader.read(READ_SIZE)
        if not data:
            return None
        self._received_bytes += len(data)
        limit = self._faults.get("drop_after_received_bytes")
        if limit is not None and self._received_bytes >= limit:
            self._record("fault", fault="drop", received_bytes=self._received_bytes)
            raise Closed()
        return data

    async def _serve(self):
        buffer = bytearray(self._initial)
        self._received_bytes += len(buffer)
        while True:
            split = handshake.split_request(buffer)
            if split is not None:
                break
            data = await self._read()
            if data is None:
                return
            buffer += data
        text, rest = split
        request = handshake.parse_request(text)
        self._record("request", raw=text, **request)
        if request["words"][0] == "RQ":
            await self._grid.rq.serve(self, request, rest)
            return
        if request["words"][0] != "MUXV2":
            await self._out.send(b"HTTP/1.0 400 Bad Request\r\n\r\n")
            raise Closed()
        self._strict = handshake.header_value(request, "Connection-Data") == "SSL"
        if self._stall == "before_response":
            self._record("fault", fault="stall", stage="before_response")
            await self._swallow()
            return
        self._out.hold()
        await self._answer(handshake.header_value(request, "Connection-Service"))
        await self._run_actions(self._settings["after_response"])
        await self._out.release()
        self._frames.feed(rest)
        await self._take_frames()
        while True:
            data = await self._read()
            if data is None:
                return
            self._frames.feed(data)
            await self._take_frames()

    async def _swallow(self):
        while await self._read() is not None:
            pass

    async def _answer(self, requested_service):
        data = self._offer.connection_data(self._settings, self._strict)
        value = handshake.connection_data_header(self._settings, data)
        response = handshake.build_response(self._settings, value, self.substitutions(), requested_service)
        self._record("response", mode="strict" if self._strict else "internal",
                     raw=response.decode("latin-1"),
                     connection_data={k: _recordable(v) for k, v in data.items()})
        await self._out.send(response)

    def substitutions(self):
        return {"peer_ip": self._peer_ip, "local_ip": self._local_ip, "port": str(self._grid.port),
                "conn": str(self._index)}

    # What the RQ service needs of the link it was handed.
    async def read(self):
        return await self._read()

    async def write(self, data):
        await self._out.send(data)

    async def _take_frames(self):
        while True:
            taken = self._frames.next_frame()
            if taken is None:
                return
            channel, payload, _ = taken
            self._received_frames += 1
            self._record("frame", channel=channel, **payload_fields(payload))
            limit = self._faults.get("drop_after_received_frames")
            if limit is not None and self._received_frames >= limit:
                self._record("fault", fault="drop", received_frames=self._received_frames)
                raise Closed()
            if self._stall == "after_response":
                continue
            if channel == 1:
                await self._on_tls(payload)
            else:
                await self._dispatch(channel, payload, secure=False)

    async def _dispatch(self, channel, payload, secure):
        if channel == 0:
            await self._on_command(payload, secure)
        elif channel == 1:
            self._record("error", text="channel 1 inside the TLS channel")
        else:
            await self._on_channel_data(channel, payload, secure)

    async def _on_tls(self, records):
        if self._strict:
            self._record("error", text="channel 1 in strict mode")
            return
        if self._stall == "tls":
            return
        if self._tls is None:
            name = self._tls_key_name()
            key_path, cert_path = self._grid.pki.ensure(name, self._grid.scenario.key_kinds.get(name, "rsa"))
            self._tls = TlsChannel(cert_path, key_path)
            self._record("tls_start", key=name, key_id=key_id(self._grid.pki.cert_text(name)))
        was_ready = self._tls.ready
        async with self._send_lock:
            plain = self._tls.feed(records)
            await self._flush_tls()
        if self._tls.ready and not was_ready:
            version, cipher = self._tls.version()
            self._record("tls_ready", version=version, cipher=cipher)
        self._inner.feed(plain)
        while True:
            taken = self._inner.next_frame()
            if taken is None:
                return
            channel, payload, _ = taken
            self._record("inner_frame", channel=channel, **payload_fields(payload))
            await self._dispatch(channel, payload, secure=True)

    def _tls_key_name(self):
        names = self._grid.key_names()
        for name in names:
            if key_id(self._grid.pki.cert_text(name)) == self._key_cs_id:
                return name
        if "tls_key" in self._settings:
            return self._settings["tls_key"]
        offer = self._settings["offer"]
        for slot in ("key_cs_latest", "key_cs"):
            if isinstance(offer.get(slot), str):
                return offer[slot]
        return "latest"

    async def _flush_tls(self):
        records = self._tls.take_records()
        for start in range(0, len(records), TLS_CHUNK):
            await self._out.send(frame(1, records[start:start + TLS_CHUNK]), frames=1)

    async def _send(self, channel, payload, secure):
        async with self._send_lock:
            if not secure:
                await self._out.send(frame(channel, payload), frames=1)
                return
            if self._tls is None:
                self._record("error", text="secure send on channel %d before the TLS channel exists" % channel)
                return
            self._tls.write(frame(channel, payload))
            await self._flush_tls()

    async def _on_command(self, payload, secure):
        reader = Reader(payload)
        name = reader.pop_str()
        fields = {}
        if name == "open":
            fields["channel"] = reader.pop_int()
            fields["channel_name"] = reader.pop_str()
            fields["ssl"] = reader.pop_bool()
        elif name == "ping":
            fields["payload"] = reader.pop_bytes()
        elif name == "key-cs-id":
            fields["key_id"] = reader.pop_str()
        elif name == "connection-keys":
            fields["key_hash"] = reader.pop_str()
        known = name in ("open", "ping", "ping-stealth", "key-cs-id", "connection-keys")
        self._record("command", name=name, secure=secure, known=known, left_over=reader.remaining(),
                     **{k: (v.hex() if isinstance(v, bytes) else v) for k, v in fields.items()})
        if name == "open":
            await self._on_open(fields["channel"], fields["channel_name"], fields["ssl"], secure)
        elif name == "ping":
            await self._pong(fields["payload"], secure)
        elif name == "ping-stealth":
            await self._send(0, command("pong-stealth"), False)
        elif name == "key-cs-id":
            self._key_cs_id = fields["key_id"]
        elif name == "connection-keys":
            await self._on_connection_keys(fields["key_hash"], secure)

    async def _pong(self, payload, secure):
        delays = self._settings["pong_delay_ms"]
        delay = delays[min(self._pongs, len(delays) - 1)] if delays else 0
        self._pongs += 1
        if not delay:
            await self._send(0, command("pong", ("bytes", payload)), secure)
            return

        async def later():
            await asyncio.sleep(delay / 1000.0)
            await self._send(0, command("pong", ("bytes", payload)), secure)
        task = asyncio.ensure_future(later())
        self._background.add(task)
        task.add_done_callback(self._background.discard)

    async def _on_open(self, channel, name, ssl_flag, secure):
        kind = self._settings["channels"].get(name, "refuse")
        if channel < 2 or channel in self._channels:
            kind = "refuse"
        if kind == "refuse":
            await self._refuse(channel, "no service for channel " + name, secure)
            return
        self._channels[channel] = (name, ssl_flag, kind)
        self._open_secure[channel] = secure
        if kind in SERVICE_KINDS:
            service = SERVICE_KINDS[kind](self, channel, name, ssl_flag and not self._strict, self._settings[kind])
            self._services[channel] = service
            await service.opened()

    async def _refuse(self, channel, text, secure):
        await self._send(0, command("channel-error", ("str", text), ("int", channel)), secure)
        await self._send(0, command("channel-closed", ("int", channel)), secure)

    async def _on_channel_data(self, channel, payload, secure):
        opened = self._channels.get(channel)
        self._record("channel_data", channel=channel, secure=secure,
                     name=opened[0] if opened else None, **payload_fields(payload))
        if opened and opened[2] == "echo":
            await self._send(channel, payload, secure)
        service = self._services.get(channel)
        if service is None:
            return
        try:
            await service.received(payload)
        except ChannelFault as e:
            self._record("error", text=str(e), channel=channel)
            del self._services[channel]
            del self._channels[channel]
            await service.stop()
            await self._refuse(channel, "%s: %s" % (opened[0], e), secure)

    async def _on_connection_keys(self, key_hash, secure):
        answer = self._settings["keys_answer"]
        if self._stall == "keys" or answer == "none":
            return
        keys = self._offer.connection_keys(self._settings["connection_keys"])
        cached = answer == "cached" or (answer == "auto" and key_hash == keys["key_hash"])
        if cached:
            await self._send(0, command("connection-keys-cached"), secure)
        else:
            await self._send(0, command("connection-keys", ("bytes", pack_map(keys))), secure)
        self._record("keys_sent", cached=cached, key_hash=keys["key_hash"], secure=secure)
        await self._run_actions(self._settings["after_keys"])

    async def _run_actions(self, actions):
        for action in actions:
            (kind, params), = action.items()
            self._record("action", kind=kind)
            if kind == "send_frame":
                payload = bytes.fromhex(params["hex"]) if "hex" in params else params.get("text", "").encode("utf-8")
                await self._send(params["channel"], payload, params.get("secure", False))
            elif kind == "send_command":
                await self._send(0, scripted_command(params), params.get("secure", False))
            elif kind == "raw_hex":
                await self._out.send(bytes.fromhex(params))
            elif kind == "oversize_frame":
                length = params.get("length", MAX_FRAME_LENGTH + 1)
                await self._out.send(vint(length) + vint(params.get("channel", 2)) + OVERSIZE_BODY)
            elif kind == "sleep_ms":
                holding = self._out.holding()
                await self._out.release()
                await asyncio.sleep(params / 1000.0)
                if holding:
                    self._out.hold()
            elif kind == "close":
                await self._out.release()
                raise Closed()


def _recordable(value):
    """Texts as they are; binary values (signatures) as hex."""
    if isinstance(value, str):
        return value
    return {"hex": bytes(value).hex()}
