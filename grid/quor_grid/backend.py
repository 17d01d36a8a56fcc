"""What sits behind a tunnel: the grid's own multiplexer session or a plain echo.

A backend reads the tunnel's upstream bytes from `up` and writes its answer
into `down`; it closes `down` when it ends and ends when `up` is closed.
"""

import asyncio

from .pipe import Pipe, PipeReader, PipeWriter
from .session import Session

KINDS = ("mux", "echo")


class Backend:
    def __init__(self, kind, grid, conn, peername, tag):
        self.kind = kind
        self.up = Pipe()
        self.down = Pipe()
        if kind == "echo":
            work = self._echo()
        else:
            work = Session(grid, conn, PipeReader(self.up), PipeWriter(self.down, peername), tag=tag).run()
        self._task = asyncio.ensure_future(self._run(work))

    async def _run(self, work):
        try:
            await work
        finally:
            self.up.close()
            self.down.close()

    async def _echo(self):
        while True:
            data = await self.up.get()
            if data is None:
                return
            await self.down.put(data)

    def close(self):
        """Ends the upstream; the backend ends after what it already has."""
        self.up.close()

    async def stop(self):
        self.up.close()
        self.down.close()
        self._task.cancel()
        await asyncio.gather(self._task, return_exceptions=True)
