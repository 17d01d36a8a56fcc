"""The listening grid: one session per client connection, until told to stop."""

import argparse
import asyncio
import os
import shutil
import signal
import ssl
import sys
import tempfile

from .pki import Pki, PkiError
from .recorder import Recorder
from .scenario import Scenario, ScenarioError
from .server_rpc import SessionDirectory
from .getpost import GetPostEndpoints
from .pairing import Pairs
from .router import serve_connection
from .rq import ReconnectQueues
from .webapi import WebApiState

HOST = "127.0.0.1"
# Another program may hold the chosen port on one of the further addresses.
LISTEN_ATTEMPTS = 20


def referenced_keys(settings):
    """The key names a connection's settings use, so they are made before anyone connects."""
    names = set()
    offer = settings["offer"]
    for slot in ("key_cs", "key_cs_latest"):
        if isinstance(offer.get(slot), str):
            names.add(offer[slot])
    for signature in offer.get("signatures", []):
        names.add(signature["signer"])
        for ref in (signature.get("label"), signature.get("over")):
            if isinstance(ref, str):
                names.add(ref)
    for ref in settings["connection_keys"].values():
        if isinstance(ref, dict):
            names.update(ref[k] for k in ("cert", "key") if k in ref)
    if "tls_key" in settings:
        names.add(settings["tls_key"])
    return names


class Grid:
    def __init__(self, scenario, recorder, pki):
        self.scenario = scenario
        self.recorder = recorder
        self.pki = pki
        self._names = set()
        self._connections = 0
        self._tunnels = 0
        self.getpost = GetPostEndpoints(self)
        self.rq = ReconnectQueues(self)
        self.sessions = SessionDirectory()
        self.pairs = Pairs(recorder.record)
        self.webapi = WebApiState()
        self._sessions = set()
        self._servers = []
        self.host = HOST
        self.port = 0

    def next_tunnel(self):
        """The index and settings of a tunnel that opens now."""
        index = self._tunnels
        self._tunnels += 1
        return index, self.scenario.for_tunnel(index)

    def key_names(self):
        return sorted(self._names)

    def prepare_keys(self, connection_count):
        for index in range(connection_count):
            self._names |= referenced_keys(self.scenario.for_connection(index))
        self._names.add("latest")
        for name in sorted(self._names):
            self.pki.ensure(name, self.scenario.key_kinds.get(name, "rsa"))

    async def start(self):
        context = None
        if self.scenario.listen_tls:
            key_path, cert_path, ca_path = self.pki.ensure_outer_server()
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert_path, key_path)
            self.recorder.record("outer_tls", ca=ca_path)
        addresses = self.scenario.listen_addresses(HOST)
        for _ in range(LISTEN_ATTEMPTS):
            first = await asyncio.start_server(self._accept, HOST, 0, ssl=context)
            self.port = first.sockets[0].getsockname()[1]
            self._servers = [first]
            try:
                for address in addresses[1:]:
                    self._servers.append(await asyncio.start_server(self._accept, address, self.port, ssl=context))
                return self.port
            except OSError:
                for server in self._servers:
                    server.close()
                    await server.wait_closed()
        raise OSError("cannot listen on one port of %s" % ", ".join(addresses))

    def addresses(self):
        return [server.sockets[0].getsockname()[0] for server in self._servers]

    async def _accept(self, reader, writer):
        index = self._connections
        self._connections += 1
        task = asyncio.current_task()
        self._sessions.add(task)
        try:
            await serve_connection(self, index, reader, writer)
        finally:
            self._sessions.discard(task)

    async def stop(self):
        for server in self._servers:
            server.close()
        for task in list(self._sessions):
            task.cancel()
        await asyncio.gather(*self._sessions, return_exceptions=True)
        await self.getpost.stop()
        await self.rq.stop()


def relay_key_name(scenario):
    """The key a client embeds as the relay's ("key_cs"): the one that vouches for the others.

    That is the v1 certificate the first connection offers; without one its
    latest, else "latest", which the inner TLS channel serves by default.
    """
    offer = scenario.for_connection(0)["offer"]
    for slot in ("key_cs", "key_cs_latest"):
        if isinstance(offer.get(slot), str):
            return offer[slot]
    return "latest"


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="run_grid.py", description="Local relay grid for tests and the demo.")
    parser.add_argument("--scenario", help="JSON scenario of scripted answers and faults")
    parser.add_argument("--record", help="file that receives what the grid sees, one JSON object a line")
    parser.add_argument("--pki-dir", help="folder for the test keys (kept and reused); a temporary one by default")
    return parser.parse_args(argv)


async def serve(grid, announce):
    port = await grid.start()
    grid.recorder.record("listening", host=HOST, port=port, addresses=grid.addresses())
    announce(port)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for number in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(number, stop.set)
    await stop.wait()
    await grid.stop()
    grid.recorder.record("stopped")


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    temporary = None
    recorder = None
    try:
        scenario = Scenario.load(args.scenario)
        folder = os.path.abspath(args.pki_dir) if args.pki_dir else tempfile.mkdtemp(prefix="quor-grid-")
        temporary = None if args.pki_dir else folder
        recorder = Recorder(args.record)
        grid = Grid(scenario, recorder, Pki(folder))
        grid.prepare_keys(max(1, scenario.connection_overrides()) + 1)
        recorder.record("pki", folder=folder, keys={name: grid.pki.cert_text(name) for name in grid.key_names()})

        relay_key = grid.pki.cert_path(relay_key_name(scenario))

        def announce(port):
            # One write, so that a reader who sees the port sees the rest.
            print("port %d\npki %s\nrelay_key %s" % (port, folder, relay_key), flush=True)

        asyncio.run(serve(grid, announce))
        return 0
    except (ScenarioError, PkiError, OSError) as e:
        print("run_grid: %s" % e, file=sys.stderr)
        return 2
    finally:
        if recorder is not None:
            recorder.close()
        if temporary is not None:
            shutil.rmtree(temporary, ignore_errors=True)
