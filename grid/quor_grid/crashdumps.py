"""The error report server's crash-dump channel.

"crashdumps" (on CRASHDUMPS, opened inside the TLS channel): the offer
"accept_crashdumps" (the offer count, the file offers, the gzip summary) is
answered with the scenario's `accept` ids (one per offered file, numbered
from 1, when not given; a list of another length or of 0s as written),
after the scenario's `opts` when given, or not at all with `silence`.
"send_crashdump" (id, content) stores the content beside the record and is
answered "crashdump_received" or "crashdump_error", or not at all, as
`files` gives it per id.
"""

import gzip
import os
import zlib

from .downloads import pop_command, pop_map
from .packet import PacketError, Reader, push_bytes, push_map, push_uint
from .services import ChannelFault, Service

FILE_ANSWERS = {"received", "error", "silent"}


def _unpacked(summary):
    try:
        return gzip.decompress(summary).decode("utf-8", "replace")
    except (OSError, EOFError, zlib.error):
        return None


class CrashdumpsService(Service):
    """CRASHDUMPS: offers answered from the scenario, files stored and acknowledged."""

    async def received(self, payload):
        reader = Reader(payload)
        try:
            name = pop_command(reader)
            if name == "accept_crashdumps":
                count = reader.pop_uint()
                if count > reader.remaining():
                    raise PacketError("error parsing packet")
                offers = [pop_map(reader) for _ in range(count)]
                summary = reader.pop_bytes() if reader.remaining() else b""
            elif name == "send_crashdump":
                file_id = reader.pop_uint()
                content = reader.pop_bytes()
        except PacketError as e:
            raise ChannelFault("CRASHDUMPS: %s" % e) from None
        if name == "accept_crashdumps":
            await self._offer(offers, summary)
        elif name == "send_crashdump":
            await self._file(file_id, content)

    async def _offer(self, offers, summary):
        self.record("crashdump_offer", count=len(offers), offers=offers, summary_size=len(summary),
                    summary=_unpacked(summary) if summary else "")
        if self.settings.get("silence"):
            return
        if "opts" in self.settings:
            out = bytearray()
            push_map(out, self.settings["opts"])
            push_bytes(out, "opts")
            await self.send(bytes(out))
        ids = self.settings.get("accept", list(range(1, len(offers) + 1)))
        out = bytearray()
        for file_id in reversed(ids):
            push_uint(out, file_id)
        push_uint(out, len(ids))
        push_uint(out, self.settings.get("age", 0))
        push_bytes(out, "accept_crashdumps")
        await self.send(bytes(out))

    async def _file(self, file_id, content):
        folder = self.session.store_folder()
        path = None
        if folder is not None:
            path = os.path.join(folder, "crashdump_%d_%d.bin" % (self.session.index, file_id))
            with open(path, "wb") as stored:
                stored.write(content)
        self.record("crashdump_file", id=file_id, size=len(content), path=path)
        answer = self.settings.get("files", {}).get(str(file_id), "received")
        if answer == "silent":
            return
        out = bytearray()
        push_uint(out, file_id)
        push_bytes(out, "crashdump_received" if answer == "received" else "crashdump_error")
        await self.send(bytes(out))


KINDS = {"crashdumps": CrashdumpsService}
