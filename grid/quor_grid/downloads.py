"""The update server's download channels.

"programs" (on PROGRAMS_LIST): "start-boot" is answered "boot-none",
"translations" or the scenario's program streamed on the PROGRAMS channel
the request names ("start", "data", "done"; or "error", "cancelled"). The
program goes as a signed part list: parts whose MD5 the request's "my_md5"
holds are sent as MD5 only, and the grid digests the whole and signs the
digest with the scenario's key through the openssl command.

"translations" (on TRANSLATIONS): "download" is answered with the
scenario's package ("start", "data", "done") or "error".

"plugins2" (on PLUGINS_LIST and PLUGINS2): "list" is answered with the
scenario's entries, "download" (id, uniq, offset) with the "plugins"
service's file model and faults, keyed by the entry's "uniq" and answered
under the request's id.
"""

import hashlib
import subprocess

from .packet import PacketError, Reader, push_bool, push_bytes, push_int, push_uint
from .server_rpc import encode_fields
from .services import ChannelFault, PluginsService, Service, payload_of

MAX_MAP_ENTRIES = 65536
DEFAULT_PART_SIZE = 65536
DATA_PIECE = 65536


def command(name, *fields):
    """Fields in writing order as (kind, value) pairs of the scenario's field kinds, then the command name."""
    out = bytearray()
    encode_fields(out, [{kind: value} for kind, value in fields])
    push_bytes(out, name)
    return bytes(out)


def pop_command(reader):
    raw = reader.pop_bytes()
    return (raw[:-1] if raw.endswith(b"\0") else raw).decode("latin-1")


def pop_map(reader):
    count = reader.pop_uint()
    if count > MAX_MAP_ENTRIES or count * 2 > reader.remaining():
        raise PacketError("error parsing packet")
    entries = {}
    for _ in range(count):
        value = reader.pop_str()
        entries[reader.pop_str()] = value
    return entries


def md5_set(encoded):
    """The "my_md5" value: the count comes off first, then the digests in ascending order."""
    reader = Reader(encoded)
    count = reader.pop_uint()
    if count * 2 > reader.remaining():
        raise PacketError("error parsing packet")
    return [reader.pop_bytes() for _ in range(count)]


def file_of(entry):
    if "path" in entry:
        with open(entry["path"], "rb") as f:
            return f.read()
    return payload_of(entry)


def sign_digest(key_file, digest):
    """RSA PKCS#1 v1.5 over the bare digest, as the makers sign their files."""
    return subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key_file], input=digest,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout


def signed_package(program, held):
    """The signed part list of a program; parts whose MD5 is in held go as MD5 only."""
    content = file_of(program)
    size = program.get("part_size", DEFAULT_PART_SIZE)
    parts = [content[i:i + size] for i in range(0, len(content), size)] or [b""]
    digest = hashlib.sha512(content).digest()
    if program.get("wrong_digest"):
        digest = hashlib.sha512(content + b"x").digest()
    out = bytearray()
    sent_md5 = 0
    for part in reversed(parts):
        md5 = hashlib.md5(part).digest()
        push_bool(out, False)
        push_bytes(out, b"")
        if md5 in held:
            push_bytes(out, md5)
            push_bool(out, False)
            sent_md5 += 1
        else:
            push_bytes(out, part)
            push_bool(out, True)
    push_uint(out, len(parts))
    push_bytes(out, digest)
    extension = bytearray()
    if "signature_type" in program or "key" in program:
        push_int(extension, program.get("signature_type", 1))
        push_bytes(extension, sign_digest(program["key"], digest) if "key" in program else b"")
    push_bytes(out, bytes(extension))
    return bytes(out), len(parts), sent_md5


class ProgramsService(Service):
    """PROGRAMS_LIST: "start-boot" answered on the PROGRAMS channel it names."""

    async def received(self, payload):
        reader = Reader(payload)
        try:
            name = pop_command(reader)
            if name != "start-boot":
                self.record("program_request", command=name)
                return
            query = pop_map(reader)
            reply_channel = reader.pop_int()
            reader.pop_str()
            reader.pop_int()
            target = reader.pop_str()
            my_md5 = md5_set(query["my_md5"].encode("utf-8", "surrogateescape")) if "my_md5" in query else None
        except PacketError as e:
            raise ChannelFault("PROGRAMS_LIST: %s" % e) from None
        shown = dict(query)
        if my_md5 is not None:
            shown["my_md5"] = [md5.hex() for md5 in my_md5]
        self.record("program_request", command=name, target=target, reply_channel=reply_channel, query=shown)
        await self._answer(reply_channel, set(my_md5 or []))

    async def _answer(self, reply_channel, held):
        answer = self.settings.get("answer", "boot-none")
        if answer == "none":
            return
        if answer == "boot-none":
            await self.send(command("boot-none"))
        elif answer == "translations":
            await self.send(command("translations", ("str", payload_of(self.settings.get("translations", {})))))
        else:
            await self._stream(reply_channel, answer, held)
        self.record("program_answer", answer=answer)

    async def _stream(self, channel, answer, held):
        program = self.settings.get("program", {})
        name = program.get("name", "Quor Lumvar")
        if answer == "error":
            await self.session.send_on(channel, command("error", ("str", self.settings.get("error_text", "failed")),
                                                        ("str", name)), False)
            return
        if answer == "cancelled":
            await self.session.send_on(channel, command("cancelled", ("str", name)), False)
            return
        package, parts, sent_md5 = signed_package(program, held)
        await self.session.send_on(channel, command("start", ("uint", len(package)), ("str", ""),
                                                    ("str", name)), False)
        for i in range(0, len(package), DATA_PIECE):
            await self.session.send_on(channel, command("data", ("str", package[i:i + DATA_PIECE]),
                                                        ("str", name)), False)
        await self.session.send_on(channel, command("done", ("str", name)), False)
        self.record("program_sent", name=name, size=len(package), parts=parts, md5_only=sent_md5)


class TranslationsService(Service):
    """TRANSLATIONS: "download" answered with the scenario's package, or "error"."""

    async def received(self, payload):
        reader = Reader(payload)
        try:
            name = pop_command(reader)
            fields = {}
            if name == "download":
                fields["id"] = reader.pop_uint()
                for key in ("module", "program", "plugin", "tver", "seq"):
                    fields[key] = reader.pop_str()
        except PacketError as e:
            raise ChannelFault("TRANSLATIONS: %s" % e) from None
        self.record("translations_request", command=name, **fields)
        if name != "download":
            return
        download = fields["id"]
        if "error_text" in self.settings:
            await self.send(command("error", ("str", self.settings["error_text"]), ("uint", download)))
            return
        package = payload_of(self.settings.get("package", {}))
        data_id = download + self.settings.get("data_id_delta", 0)
        await self.send(command("start", ("uint", len(package) + self.settings.get("size_delta", 0)),
                                ("uint", download)))
        for i in range(0, len(package), DATA_PIECE):
            await self.send(command("data", ("str", package[i:i + DATA_PIECE]), ("uint", data_id)))
        await self.send(command("done", ("uint", download)))


class Plugins2Service(PluginsService):
    """PLUGINS_LIST "list" and PLUGINS2 "download"; files are found by the entry's "uniq"."""

    def __init__(self, *args):
        super().__init__(*args)
        self._ids = {}

    async def opened(self):
        pass

    async def received(self, payload):
        reader = Reader(payload)
        try:
            name = pop_command(reader)
            if name == "list":
                fields = dict(zip(("module", "platform", "plugin_interface", "os_flavor", "language", "country"),
                                  (reader.pop_str() for _ in range(6))))
            elif name == "download":
                fields = {"id": reader.pop_uint(), "uniq": reader.pop_str(), "offset": reader.pop_uint()}
            else:
                fields = {}
        except PacketError as e:
            raise ChannelFault("%s: %s" % (self.name, e)) from None
        self.record("plugin_request", command=name, **fields)
        if name == "list":
            out = bytearray()
            encode_fields(out, [{"maps": self.settings.get("list", [])}])
            push_bytes(out, "list")
            await self.send(bytes(out))
        elif name == "download":
            uniq = fields["uniq"]
            self._ids[uniq] = fields["id"] + self.settings.get("id_delta", 0)
            await self._cancel(uniq, "replaced")
            self._running[uniq] = self.spawn(self._download(uniq, fields["offset"]))

    async def _send_command(self, name, *fields):
        uniq = fields[-1]
        download = self._ids[uniq]
        if name == "pkt":
            packet = command("pkt", ("str", fields[0]), ("uint", download))
        elif name == "error":
            packet = command("error", ("str", fields[0]), ("uint", download))
        else:
            packet = command("complete", ("uint", download))
        await self.send(packet)
        self.record("plugins_sent", command=name, name=uniq, id=download,
                    size=len(fields[0]) if name == "pkt" else None)


KINDS = {"programs": ProgramsService, "translations": TranslationsService, "plugins2": Plugins2Service}
