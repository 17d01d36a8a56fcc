"""A one-way byte stream between a tunnel and its backend, inside the grid.

Chunks keep the boundaries they were put with (as far as a reader asks
for whole chunks), so an echo backend sends every piece back the way it
came. The writer waits while more than HIGH_WATER bytes are queued, so a
peer that sends without reading cannot make the grid hold its whole
stream.
"""

import asyncio
import collections

HIGH_WATER = 8 * 1024 * 1024


class Pipe:
    def __init__(self, high_water=HIGH_WATER):
        self._chunks = collections.deque()
        self._size = 0
        self._high_water = high_water
        self._closed = False
        self._changed = asyncio.Event()

    @property
    def closed(self):
        return self._closed

    def __len__(self):
        return self._size

    def put_nowait(self, data):
        """Queues data (an empty chunk too: a message without bytes); bytes put after the end are dropped."""
        if self._closed:
            return
        self._chunks.append(bytes(data))
        self._size += len(data)
        self._changed.set()

    async def put(self, data):
        self.put_nowait(data)
        await self.drain()

    async def drain(self):
        while self._size > self._high_water and not self._closed:
            await self._wait()

    async def get(self, limit=None):
        """The next chunk (at most limit bytes), or None once the stream ended and is empty."""
        while not self._chunks:
            if self._closed:
                return None
            await self._wait()
        chunk = self._chunks.popleft()
        if limit is not None and len(chunk) > limit:
            self._chunks.appendleft(chunk[limit:])
            chunk = chunk[:limit]
        self._size -= len(chunk)
        self._changed.set()
        return chunk

    async def wait_bytes(self):
        """Returns once bytes are queued or the stream ended."""
        while not self._size and not self._closed:
            await self._wait()

    def close(self):
        self._closed = True
        self._changed.set()

    async def _wait(self):
        self._changed.clear()
        await self._changed.wait()


class PipeReader:
    """The reading side of a stream in the shape of asyncio.StreamReader.read."""

    def __init__(self, pipe):
        self._pipe = pipe

    async def read(self, limit):
        while True:
            data = await self._pipe.get(limit)
            if data is None:
                return b""
            if data:
                return data


class PipeWriter:
    """The writing side of a stream in the shape of asyncio.StreamWriter."""

    def __init__(self, pipe, peername):
        self._pipe = pipe
        self._peername = peername

    def get_extra_info(self, name, default=None):
        return self._peername if name == "peername" else default

    def write(self, data):
        self._pipe.put_nowait(data)

    async def drain(self):
        await self._pipe.drain()

    def close(self):
        self._pipe.close()

    async def wait_closed(self):
        return None
