"""The server end of the inner TLS channel, run over memory buffers.

The records travel as the payload of channel 1 frames; this object turns
them into plaintext and back without a socket of its own.
"""

import ssl


class TlsChannel:
    def __init__(self, cert_path, key_path):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_path, key_path)
        self._incoming = ssl.MemoryBIO()
        self._outgoing = ssl.MemoryBIO()
        self._tls = context.wrap_bio(self._incoming, self._outgoing, server_side=True)
        self._ready = False
        self._held = bytearray()

    @property
    def ready(self):
        return self._ready

    def version(self):
        return self._tls.version(), (self._tls.cipher() or ("",))[0]

    def feed(self, records):
        """Takes TLS records from the client; returns the plaintext they carried.

        Raises ssl.SSLError on a broken handshake or record.
        """
        self._incoming.write(records)
        if not self._ready:
            try:
                self._tls.do_handshake()
            except ssl.SSLWantReadError:
                return b""
            self._ready = True
            if self._held:
                self._tls.write(bytes(self._held))
                self._held.clear()
        plain = bytearray()
        while True:
            try:
                chunk = self._tls.read(65536)
            except (ssl.SSLWantReadError, ssl.SSLZeroReturnError):
                break
            if not chunk:
                break
            plain += chunk
        return bytes(plain)

    def write(self, plain):
        """Plaintext to the client; held until the handshake is done."""
        if self._ready:
            self._tls.write(plain)
        else:
            self._held += plain

    def take_records(self):
        return self._outgoing.read()
