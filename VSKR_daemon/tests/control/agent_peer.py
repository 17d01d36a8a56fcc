#!/usr/bin/env python3
"""One session agent of the root service, written apart from our C++ code
so that a fault in our packet codec is not mirrored here.

  agent_peer.py SOCKET UID

Runs as UID (it must start as root for another uid; the service then reads
that uid from the socket's credentials), connects to SOCKET, prints
"connected" and then follows commands read one a line from standard input:

  hello [KEY|- [VERSION]]   "hello"; KEY "-" leaves the key out (default:
                            the uid), VERSION defaults to 305441708
  console T|F               "console"
  cb ID starting            a run's reports, inside "cb"
  cb ID session KEY
  cb ID started PID
  cb ID cout TEXT...
  cb ID error TEXT...
  cb ID stopped CODE
  cb ID NAME                a report name the service does not know
  cb ID broken              "started" whose pid field is cut
  exit                      "exit"
  frame HEX                 one frame with that body
  length N                  only a frame header announcing N bytes
  close                     closes the connection and ends

Each command is acknowledged with "sent <command>" once written. What the
service sends is printed as it arrives, one line a frame:

  recv run ID BINARY [ARG...] [{KEY=VALUE,...}]
  recv terminate ID
  recv stop_agent           (the empty id)
  recv ID COMMAND           anything else
  recv undecodable HEX

and "closed" once the service ends the connection. The program ends when
standard input ends.
"""
import os
import socket
import struct
import sys
import threading

VERSION = 305441708

print_lock = threading.Lock()


def say(line):
    with print_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


# The packet codec: fields are appended and read back from the end.

def enc_int(value):
    magnitude = abs(value)
    body = b""
    while magnitude:
        body += bytes([magnitude & 0xFF])
        magnitude >>= 8
    count = len(body) | (0x80 if value < 0 else 0)
    return body + bytes([count])


def enc_str(text):
    data = text.encode() if isinstance(text, str) else text
    return data + enc_int(len(data))


def enc_bool(value):
    return b"T" if value else b"F"


class Reader:
    def __init__(self, packet):
        self.data = packet

    def int(self):
        if not self.data:
            raise ValueError("short")
        count = self.data[-1]
        size = count & 0x7F
        if size > 8 or len(self.data) < size + 1:
            raise ValueError("short")
        magnitude = int.from_bytes(self.data[-1 - size:-1], "little")
        self.data = self.data[:-1 - size]
        return -magnitude if count & 0x80 else magnitude

    def str(self):
        size = self.int()
        if size < 0 or size > len(self.data):
            raise ValueError("short")
        text = self.data[len(self.data) - size:]
        self.data = self.data[:len(self.data) - size]
        return text.decode(errors="replace")

    def vector(self):
        return [self.str() for _ in range(self.int())]

    def map(self):
        entries = {}
        for _ in range(self.int()):
            value = self.str()
            key = self.str()
            entries[key] = value
        return entries


def describe(packet):
    reader = Reader(packet)
    try:
        run_id = reader.str()
        command = reader.str()
        if command == "run":
            binary = reader.str()
            args = reader.vector()
            options = reader.map()
            words = ["run", run_id, binary] + args
            if options:
                words.append("{" + ",".join(k + "=" + v for k, v in sorted(options.items())) + "}")
            return " ".join(words)
        if command == "terminate":
            return "terminate " + run_id
        if command == "stop_agent" and run_id == "":
            return "stop_agent"
        return run_id + " " + command
    except ValueError:
        return "undecodable " + packet.hex()


def read_exactly(conn, size):
    data = b""
    while len(data) < size:
        try:
            chunk = conn.recv(size - len(data))
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return data


def receive(conn):
    while True:
        header = read_exactly(conn, 4)
        if header is None:
            break
        (size,) = struct.unpack("<I", header)
        body = read_exactly(conn, size)
        if body is None:
            break
        say("recv " + describe(body))
    say("closed")


def frame(body):
    return struct.pack("<I", len(body)) + body


def report(words):
    run_id, name = words[0], words[1]
    rest = " ".join(words[2:])
    if name == "session":
        fields = enc_str(rest) + enc_str("session")
    elif name == "started":
        fields = enc_int(int(rest)) + enc_str("started")
    elif name in ("cout", "error"):
        fields = enc_str(rest) + enc_str(name)
    elif name == "stopped":
        fields = enc_int(int(rest)) + enc_str("stopped")
    elif name == "broken":
        # A count byte that promises more bytes than the field has.
        fields = b"\x05" + enc_str("started")
    else:
        fields = enc_str(name)
    return fields + enc_str(run_id) + enc_str("cb")


def packet_of(words, uid):
    command = words[0]
    if command == "hello":
        key = words[1] if len(words) > 1 else str(uid)
        version = int(words[2]) if len(words) > 2 else VERSION
        body = b"" if key == "-" else enc_str(key)
        return body + enc_int(version) + enc_str("hello")
    if command == "console":
        return enc_bool(words[1] == "T") + enc_str("console")
    if command == "cb":
        return report(words[1:])
    if command == "exit":
        return enc_str("exit")
    raise ValueError("unknown command " + command)


def main():
    path, uid = sys.argv[1], int(sys.argv[2])
    if os.getuid() != uid:
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.connect(path)
    say("connected")
    threading.Thread(target=receive, args=(conn,), daemon=True).start()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "close":
                conn.shutdown(socket.SHUT_RDWR)
                conn.close()
                say("sent close")
                return
            if words[0] == "frame":
                conn.sendall(frame(bytes.fromhex(words[1]) if len(words) > 1 else b""))
            elif words[0] == "length":
                conn.sendall(struct.pack("<I", int(words[1])))
            else:
                conn.sendall(frame(packet_of(words, uid)))
        except OSError as error:
            say("send failed " + type(error).__name__)
            continue
        say("sent " + " ".join(words))


main()
