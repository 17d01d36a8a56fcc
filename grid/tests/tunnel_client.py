"""Small clients of the grid's tunnel endpoints for its own tests, written apart from the grid's code."""

import base64
import hashlib
import os
import socket
import ssl
import struct

from tests.grid_client import WAIT_SECONDS

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def connect(port, tls_ca=None):
    sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS)
    if tls_ca:
        context = ssl.create_default_context(cafile=tls_ca)
        sock = context.wrap_socket(sock, server_hostname="127.0.0.1")
    return sock


class HttpReply:
    def __init__(self, status, headers, rest):
        self.status = status
        self.headers = headers
        self.rest = rest

    def header(self, name):
        values = [value for key, value in self.headers if key.lower() == name.lower()]
        return values[0] if values else None


def read_head(sock, buffer=b""):
    while b"\r\n\r\n" not in buffer:
        data = sock.recv(65536)
        if not data:
            raise EOFError("closed before the end of the head: %r" % buffer)
        buffer += data
    head, rest = buffer.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name, value[1:] if value.startswith(" ") else value))
    return HttpReply(lines[0], headers, rest)


def read_to_end(sock, buffer=b""):
    while True:
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            return buffer
        if not data:
            return buffer
        buffer += data


def tunnel_path(tunnel_id):
    return "/webaccess/" + ("id=" + tunnel_id).encode().hex()


def get_request(tunnel_id, host="127.0.0.1"):
    return ("GET %s HTTP/1.1\r\nConnection: keep-alive\r\nHost: %s\r\nUser-Agent: Quor\r\n\r\n"
            % (tunnel_path(tunnel_id), host)).encode()


def post_head(tunnel_id, length):
    return ("POST %s HTTP/1.1\r\nCache-Control: private,max-age=0\r\nConnection: keep-alive\r\n"
            "Content-Length: %d\r\nContent-Type: application/octet-stream\r\nHost: 127.0.0.1\r\n"
            "User-Agent: Quor\r\n\r\n" % (tunnel_path(tunnel_id), length)).encode()


class WsClient:
    """A WebSocket client that sends its frames unmasked unless told otherwise, as the tunnel client does."""

    def __init__(self, port, tls_ca=None, key=None, extra_headers=""):
        self.sock = connect(port, tls_ca)
        self.key = key or base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /webaccess/wstun HTTP/1.1\r\nConnection: Upgrade\r\nHost: 127.0.0.1\r\n"
                           "Origin: http://127.0.0.1\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                           "Upgrade: websocket\r\nUser-Agent: Quor\r\n%s\r\n" % (self.key, extra_headers)).encode())
        self.reply = read_head(self.sock)
        self.buffer = self.reply.rest

    def expected_accept(self):
        return base64.b64encode(hashlib.sha1(self.key.encode() + WS_GUID).digest()).decode()

    def close(self):
        self.sock.close()

    @staticmethod
    def frame(opcode, payload, fin=True, mask=None, rsv=0):
        first = (0x80 if fin else 0) | rsv | opcode
        mask_bit = 0x80 if mask else 0
        if len(payload) < 126:
            head = struct.pack("!BB", first, mask_bit | len(payload))
        elif len(payload) < 65536:
            head = struct.pack("!BBH", first, mask_bit | 126, len(payload))
        else:
            head = struct.pack("!BBQ", first, mask_bit | 127, len(payload))
        if mask:
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            head += mask
        return head + payload

    def send(self, opcode, payload, fin=True, mask=None):
        self.sock.sendall(self.frame(opcode, payload, fin, mask))

    def _need(self, count):
        while len(self.buffer) < count:
            data = self.sock.recv(1 << 20)
            if not data:
                raise EOFError("closed inside a frame")
            self.buffer += data

    def read_frame(self):
        """(fin, opcode, masked, payload) of the next frame from the grid."""
        self._need(2)
        first, second = self.buffer[0], self.buffer[1]
        size, at = second & 0x7F, 2
        if size == 126:
            self._need(4)
            size, at = struct.unpack("!H", self.buffer[2:4])[0], 4
        elif size == 127:
            self._need(10)
            size, at = struct.unpack("!Q", self.buffer[2:10])[0], 10
        mask = None
        if second & 0x80:
            self._need(at + 4)
            mask, at = self.buffer[at:at + 4], at + 4
        self._need(at + size)
        payload = self.buffer[at:at + size]
        self.buffer = self.buffer[at + size:]
        if mask:
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return bool(first & 0x80), first & 0x0F, mask is not None, payload

    def read_message(self):
        """The next data message joined from its frames, answering nothing on the way."""
        fin, opcode, _, data = self.read_frame()
        assert opcode == 2, "opcode %d where a binary message starts" % opcode
        while not fin:
            fin, opcode, _, more = self.read_frame()
            assert opcode == 0, "opcode %d inside a fragmented message" % opcode
            data += more
        return data

    def at_end(self):
        """True when the grid closed the connection (after what is already buffered)."""
        self.sock.settimeout(WAIT_SECONDS)
        return read_to_end(self.sock) == b""
