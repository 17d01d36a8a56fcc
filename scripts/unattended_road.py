#!/usr/bin/env python3
"""The unattended road's small tools, each a subcommand:

key PEM BLOB       writes the public half of the RSA key in PEM as the
                   compact blob the package check reads: 16-bit big-endian
                   length, modulus, 16-bit length, exponent.
sign PEM DOC       signs the daemon package description DOC in place, as
                   the makers sign one: PKCS#1 v1.5 (openssl pkeyutl) over
                   the bare SHA-512 digest of its compact text without
                   "signature", in Base64 as its "signature" member.
jobs SOCKET        asks the job supervisor on its control socket for its
                   running jobs and prints "DOMAIN LABEL PID" lines.
procs PROGRAM      prints "PID UID PPID DISPLAY" for every process whose
                   executable is PROGRAM.
"""
import base64
import hashlib
import json
import os
import socket
import subprocess
import sys


def openssl(*arguments, data=None):
    return subprocess.run(["openssl", *arguments], input=data, capture_output=True, check=True).stdout


def key_blob(pem, blob):
    text = openssl("rsa", "-in", pem, "-noout", "-modulus").decode().strip()
    modulus = bytes.fromhex(text.split("=", 1)[1])
    modulus = modulus.lstrip(b"\0")
    exponent = b"\x01\x00\x01"
    with open(blob, "wb") as out:
        out.write(len(modulus).to_bytes(2, "big") + modulus + len(exponent).to_bytes(2, "big") + exponent)


def literal(text):
    """A string as the daemon's compact writer writes it: printable ASCII as
    it is, except the characters a script literal must not hold plainly."""
    out = '"'
    for character in text:
        code = ord(character)
        if code > 0x7F:
            raise SystemExit("the road's packages hold ASCII text only: %r" % text)
        if 0x20 <= code < 0x7F and character not in "\"&'<>\\":
            out += character
        else:
            out += "\\u%04x" % code
    return out + '"'


def compact(value):
    if isinstance(value, dict):
        return "{" + ",".join(literal(k) + ":" + compact(value[k]) for k in sorted(value)) + "}"
    if isinstance(value, list):
        return "[" + ",".join(compact(item) for item in value) + "]"
    if isinstance(value, str):
        return literal(value)
    raise SystemExit("the road's packages hold objects, arrays and strings only: %r" % (value,))


def sign(pem, path):
    with open(path) as source:
        document = json.load(source)
    document.pop("signature", None)
    digest = hashlib.sha512(compact(document).encode()).digest()
    signature = openssl("pkeyutl", "-sign", "-inkey", pem, data=digest)
    document["signature"] = base64.b64encode(signature).decode()
    with open(path, "w") as out:
        json.dump(document, out)


def jobs(path):
    # A request is its words, each ended by NUL, then the end of writing; the
    # reply is the exit code, a line end and the text.
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as link:
        link.settimeout(30)
        link.connect(path)
        link.sendall(b"job-pids\0")
        link.shutdown(socket.SHUT_WR)
        reply = b""
        while True:
            piece = link.recv(65536)
            if not piece:
                break
            reply += piece
    code, _, text = reply.decode().partition("\n")
    if code != "0":
        raise SystemExit("the supervisor answered %s: %s" % (code, text))
    for line in text.splitlines():
        domain, label, pid = line.split("\t")
        print(domain, label, pid)


def procs(program):
    program = os.path.realpath(program)
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % name) != program:
                continue
            status = dict(line.split(":", 1) for line in open("/proc/%s/status" % name).read().splitlines()
                          if ":" in line)
            environment = open("/proc/%s/environ" % name, "rb").read().split(b"\0")
        except OSError:
            continue  # gone meanwhile
        if status.get("State", "").strip().startswith("Z"):
            continue
        display = "-"
        for entry in environment:
            if entry.startswith(b"DISPLAY="):
                display = entry[len(b"DISPLAY="):].decode() or "-"
        print(name, status["Uid"].split()[0], status["PPid"].strip(), display)


def main():
    command, arguments = sys.argv[1], sys.argv[2:]
    {"key": key_blob, "sign": sign, "jobs": jobs, "procs": procs}[command](*arguments)


if __name__ == "__main__":
    main()
