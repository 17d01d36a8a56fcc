"""Test keys and certificates, made with the openssl command when first asked for.

Material is kept in a folder of its own (mode 0700); keys already in it are
reused, so a fixture can keep the same grid keys across runs.
"""

import hashlib
import os
import subprocess
import tempfile


class PkiError(Exception):
    pass


def key_id(cert_text):
    """Lowercase hex of the first four bytes of the SHA-512 digest of the certificate text."""
    return hashlib.sha512(_as_bytes(cert_text)).hexdigest()[:8]


def _as_bytes(text):
    return text.encode("utf-8") if isinstance(text, str) else bytes(text)


KEY_KINDS = {
    "rsa": ["-newkey", "rsa:2048"],
    "ec": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"],
}


class Pki:
    def __init__(self, folder):
        # openssl runs inside the folder, so paths into it must not be
        # relative to the caller's working folder.
        self.folder = os.path.abspath(folder)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        os.chmod(folder, 0o700)

    def _path(self, name, suffix):
        if not name or not all(c.isalnum() or c in "_-" for c in name):
            raise PkiError("key name %r may hold only letters, digits, '_' and '-'" % name)
        return os.path.join(self.folder, name + suffix)

    def _run(self, args, data=None):
        result = subprocess.run(["openssl"] + args, input=data, capture_output=True, cwd=self.folder)
        if result.returncode != 0:
            raise PkiError("openssl %s failed: %s" % (args[0], result.stderr.decode(errors="replace").strip()))
        return result.stdout

    def ensure(self, name, kind="rsa"):
        """A self-signed certificate (usable as its own trust anchor) and its key."""
        if kind not in KEY_KINDS:
            raise PkiError("unknown key kind %r (rsa or ec)" % kind)
        key_path, cert_path = self._path(name, ".key"), self._path(name, ".pem")
        if not (os.path.exists(key_path) and os.path.exists(cert_path)):
            self._run(["req", "-x509", "-nodes", "-sha256", "-days", "3650"] + KEY_KINDS[kind] +
                      ["-keyout", key_path, "-out", cert_path, "-subj", "/CN=Quor Grid " + name,
                       "-addext", "basicConstraints=critical,CA:TRUE"])
            os.chmod(key_path, 0o600)
        return key_path, cert_path

    def cert_path(self, name):
        return self._path(name, ".pem")

    def cert_text(self, name):
        with open(self._path(name, ".pem"), encoding="ascii") as f:
            return f.read()

    def key_text(self, name):
        with open(self._path(name, ".key"), encoding="ascii") as f:
            return f.read()

    def sign_digest(self, name, text):
        """PKCS#1 v1.5 signature over the bare SHA-512 digest of the text (no DigestInfo)."""
        digest = hashlib.sha512(_as_bytes(text)).digest()
        with tempfile.NamedTemporaryFile(dir=self.folder) as digest_file:
            digest_file.write(digest)
            digest_file.flush()
            return self._run(["pkeyutl", "-sign", "-inkey", self._path(name, ".key"), "-in", digest_file.name])

    def ensure_outer_server(self):
        """A CA and a server certificate for 127.0.0.1 and localhost, for TLS on the listening socket."""
        ca_key, ca_cert = self.ensure("outer_ca")
        key_path, cert_path = self._path("outer_server", ".key"), self._path("outer_server", ".pem")
        if not (os.path.exists(key_path) and os.path.exists(cert_path)):
            csr_path = self._path("outer_server", ".csr")
            ext_path = self._path("outer_server", ".ext")
            with open(ext_path, "w", encoding="ascii") as f:
                f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
            self._run(["req", "-new", "-nodes", "-sha256", "-newkey", "rsa:2048", "-keyout", key_path,
                       "-out", csr_path, "-subj", "/CN=localhost"])
            os.chmod(key_path, 0o600)
            self._run(["x509", "-req", "-sha256", "-days", "3650", "-in", csr_path, "-CA", ca_cert,
                       "-CAkey", ca_key, "-set_serial", "1", "-extfile", ext_path, "-out", cert_path])
        return key_path, cert_path, ca_cert
