"""A small client of the grid for its own tests, written apart from the grid's code.

It starts run_grid.py as a separate process and speaks the multiplexed
relay protocol over a socket: the MUXV2 request, frames, control packets
and a TLS client over channel 1.
"""

import base64
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile

GRID = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "run_grid.py")


def run_scenario_check(text):
    """Starts a grid with the scenario text and returns it finished: one that
    refuses the scenario exits at once (status 2, the reason on stderr)."""
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        f.write(text)
        f.flush()
        return subprocess.run([sys.executable, GRID, "--scenario", f.name], capture_output=True, text=True,
                              timeout=60, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
WAIT_SECONDS = 30


def encode_vint(value):
    out = bytearray()
    while value > 0x7F:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


def encode_frame(channel, payload):
    body = encode_vint(channel) + payload
    return encode_vint(len(body)) + body


def field_int(value):
    magnitude = abs(value)
    body = magnitude.to_bytes((magnitude.bit_length() + 7) // 8, "little")
    return body + bytes([len(body) | (0x80 if value < 0 else 0)])


def field_bytes(value):
    value = value.encode() if isinstance(value, str) else value
    return value + field_int(len(value))


def field_bool(value):
    return b"T" if value else b"F"


def packet(name, *fields):
    return b"".join(fields) + field_bytes(name)


class Fields:
    """Reads a packet from its end."""

    def __init__(self, data):
        self.data = bytes(data)

    def _last(self, count):
        assert count <= len(self.data), "field runs past the packet"
        value = self.data[len(self.data) - count:]
        self.data = self.data[:len(self.data) - count]
        return value

    def int(self):
        count = self._last(1)[0]
        value = int.from_bytes(self._last(count & 0x7F), "little")
        return -value if count & 0x80 else value

    def bytes(self):
        return self._last(self.int())

    def text(self):
        return self.bytes().decode()

    def bool(self):
        return {b"T": True, b"F": False}[self._last(1)]

    def map(self):
        entries = {}
        for _ in range(self.int()):
            value = self.bytes()
            entries[self.bytes()] = value
        return entries


def decode_map(data):
    reader = Fields(data)
    result = reader.map()
    assert not reader.data, "bytes left before the map"
    return result


class GridProcess:
    def __init__(self, scenario, pki_dir=None, cwd=None):
        self.folder = tempfile.TemporaryDirectory(prefix="grid-test-")
        self.scenario_path = os.path.join(self.folder.name, "scenario.json")
        self.record_path = os.path.join(self.folder.name, "record.jsonl")
        with open(self.scenario_path, "w") as f:
            json.dump(scenario, f)
        command = [sys.executable, GRID, "--scenario", self.scenario_path, "--record", self.record_path]
        if pki_dir:
            command += ["--pki-dir", pki_dir]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd)
        first = self.process.stdout.readline().split()
        if len(first) != 2 or first[0] != "port":
            self.stop()
            raise AssertionError("grid did not announce its port: %r %s" % (first, self.stderr))
        self.port = int(first[1])
        self.pki = self.process.stdout.readline().split()[1]
        self.relay_key = self.process.stdout.readline().split()[1]

    def cert(self, name):
        with open(os.path.join(self.pki, name + ".pem")) as f:
            return f.read()

    def stop(self):
        if self.process.stdout.closed:
            return self.process.returncode
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.stderr = self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode

    def records(self, event=None):
        with open(self.record_path) as f:
            lines = [json.loads(line) for line in f]
        return [line for line in lines if event is None or line["event"] == event]

    def close(self):
        self.stop()
        self.folder.cleanup()


REQUEST_INTERNAL = ("MUXV2 / HTTP/1.0\r\nConnection-Data: 1\r\nUdp-Service-Access: 1\r\n"
                    "Connection-Target-Original: *.grid.test\r\nConnection-Target: 127.0.0.1\r\n"
                    "Lb-Support: 1\r\n\r\n")
REQUEST_STRICT = REQUEST_INTERNAL.replace("Connection-Data: 1", "Connection-Data: SSL")


class MuxClient:
    def __init__(self, port, tls_ca=None, host="127.0.0.1"):
        raw = socket.create_connection((host, port), timeout=WAIT_SECONDS)
        if tls_ca:
            context = ssl.create_default_context(cafile=tls_ca)
            raw = context.wrap_socket(raw, server_hostname="127.0.0.1")
        self.sock = raw
        self.buffer = b""
        self.inner = b""
        self.tls = None
        self.secure_frames = []

    def close(self):
        self.sock.close()

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("grid closed the connection")
        self.buffer += data

    def handshake(self, request=REQUEST_INTERNAL):
        self.sock.sendall(request.encode())
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        header, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = header.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(": ")
            headers[name] = value
        return lines[0], headers

    @staticmethod
    def connection_data(headers):
        return decode_map(base64.b64decode(headers["Connection-Data"], validate=True))

    def send_frame(self, channel, payload):
        self.sock.sendall(encode_frame(channel, payload))

    def _take(self, buffer):
        value, shift, used = 0, 0, 0
        for byte in buffer:
            used += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        else:
            return None
        if len(buffer) < used + value:
            return None
        body, rest = buffer[used:used + value], buffer[used + value:]
        channel, shift, cused = 0, 0, 0
        for byte in body:
            cused += 1
            channel |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        return (channel, body[cused:]), rest

    def read_frame(self):
        """The next plain frame; channel 1 frames feed the TLS client and are not returned."""
        while True:
            taken = self._take(self.buffer)
            while taken is None:
                self._fill()
                taken = self._take(self.buffer)
            (channel, payload), self.buffer = taken
            if channel != 1 or self.tls is None:
                return channel, payload
            self._tls_in.write(payload)
            self._pump()
            return None

    def expect_closed(self):
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
        except ConnectionResetError:
            return True

    # Inner TLS channel, client side, trusting exactly one certificate.
    def start_tls(self, trusted_cert, key_id, highest=None):
        self.send_frame(0, packet("key-cs-id", field_bytes(key_id)))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        if highest is not None:
            context.maximum_version = highest
        context.load_verify_locations(cadata=trusted_cert)
        self._tls_in, self._tls_out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self._tls_in, self._tls_out, server_side=False)
        self.tls_ready = False
        self._pump()

    def _pump(self):
        if not self.tls_ready:
            try:
                self.tls.do_handshake()
                self.tls_ready = True
            except ssl.SSLWantReadError:
                pass
        if self.tls_ready:
            while True:
                try:
                    chunk = self.tls.read(65536)
                except ssl.SSLWantReadError:
                    break
                self.inner += chunk
            while True:
                taken = self._take(self.inner)
                if taken is None:
                    break
                frame, self.inner = taken
                self.secure_frames.append(frame)
        out = self._tls_out.read()
        if out:
            self.send_frame(1, out)

    def send_secure(self, channel, payload):
        self.tls.write(encode_frame(channel, payload))
        self._pump()

    def read_secure(self):
        while not self.secure_frames:
            plain = self.read_frame()
            assert plain is None, "plain frame %r while waiting for a secure one" % (plain,)
        return self.secure_frames.pop(0)

    def wait_tls(self):
        while not self.tls_ready:
            plain = self.read_frame()
            assert plain is None, "plain frame %r during the TLS handshake" % (plain,)
