"""An independent WebSocket client (Debian's python3-websockets) for the grid's WebSocket endpoint.

    ws_peer.py PORT SIZE...

Connects to ws://127.0.0.1:PORT/webaccess/wstun, sends one binary message
of every SIZE (pseudo-random bytes), reads as many messages back, sends a
ping and waits for its pong, and prints one JSON object: the sizes that
came back, whether each equals what was sent, whether the pong came, and
the library's version. It runs on the interpreter that has the library,
which need not be the one running the tests.
"""

import asyncio
import json
import random
import sys

import websockets


async def run(port, sizes):
    generator = random.Random(9)
    sent = [generator.randbytes(size) for size in sizes]
    async with websockets.connect("ws://127.0.0.1:%d/webaccess/wstun" % port, max_size=1 << 20,
                                  compression=None, open_timeout=30) as ws:
        for message in sent:
            await ws.send(message)
        back = [await asyncio.wait_for(ws.recv(), 30) for _ in sent]
        pong = await ws.ping(b"peer-ping")
        await asyncio.wait_for(pong, 30)
    return {"sizes": [len(m) for m in back], "equal": [a == b for a, b in zip(sent, back)],
            "pong": True, "version": websockets.__version__}


if __name__ == "__main__":
    print(json.dumps(asyncio.run(run(int(sys.argv[1]), [int(s) for s in sys.argv[2:]]))))
