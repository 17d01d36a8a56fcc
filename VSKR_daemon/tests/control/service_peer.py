#!/usr/bin/env python3
"""Plays the root service for one agent, knowing nothing of our code.

  service_peer.py SOCKET SCRIPT [--uid UID]

Listens on SOCKET (a stale file is removed first; the folder is made),
prints "listening" once an agent can connect, serves the first connection
by SCRIPT and prints what the agent sent, one line per message:

  hello key=501 version=305441708     (key=- when the agent left it out)
  console true
  cb ID starting | cb ID started pid=N | cb ID cout "text"
  cb ID error "text" | cb ID stopped N | cb ID session "key"
  exit
  other NAME                          (a command this peer does not know)
  closed                              (the agent closed the connection)

With --uid the socket is bound as the caller and listened on as UID, so
that the agent finds a service that is not root.

SCRIPT is a JSON list of steps, done in order:
  ["expect", REGEX, COUNT]   wait until COUNT lines received match REGEX
  ["run", ID, BINARY, ARGS, OPTIONS, SIZE]
                             SIZE (optional): an option "pad" makes the
                             packet exactly SIZE bytes long
  ["request", ID, COMMAND]   a request of a run id and a command alone
                             ("terminate", or "stop_agent" with id "")
  ["raw", HEX]               a frame of the bytes HEX
  ["length", N]              a frame header announcing N bytes, no body
  ["closed"]                 wait until the agent closes
After the last step the peer closes and prints the lines. A step that
waits longer than 60 s prints "timeout: STEP" and ends with status 3.
"""
import json
import os
import re
import socket
import sys
import threading

# The codec sits beside this script; the source tree gets no bytecode.
sys.dont_write_bytecode = True
from peer_codec import Reader, frame, length_only, put_map, put_text, put_vector, read_frame  # noqa: E402

WAIT_SECONDS = 60


def describe(packet):
    reader = Reader(packet)
    command = reader.text()
    if command == "hello":
        version = reader.int()
        key = reader.text() if reader.data else "-"
        return "hello key=%s version=%d" % (key, version)
    if command == "console":
        return "console " + ("true" if reader.bool() else "false")
    if command == "exit":
        return "exit"
    if command == "cb":
        run_id = reader.text()
        report = reader.text()
        if report == "started":
            return "cb %s started pid=%d" % (run_id, reader.int())
        if report == "stopped":
            return "cb %s stopped %d" % (run_id, reader.int())
        if report in ("cout", "error", "session"):
            return "cb %s %s %s" % (run_id, report, json.dumps(reader.text()))
        return "cb %s %s" % (run_id, report)
    return "other " + command


class Connection:
    def __init__(self, conn):
        self.conn = conn
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self.read_all, daemon=True).start()

    def read_all(self):
        while True:
            body = read_frame(self.conn)
            with self.changed:
                if body is None:
                    self.lines.append("closed")
                else:
                    try:
                        self.lines.append(describe(body))
                    except (IndexError, ValueError):
                        self.lines.append("broken " + body.hex())
                self.changed.notify_all()
            if body is None:
                return

    def wait(self, condition):
        with self.changed:
            return self.changed.wait_for(condition, WAIT_SECONDS)

    def send(self, data):
        try:
            self.conn.sendall(data)
        except OSError:
            pass


def main():
    path, script = sys.argv[1], json.loads(sys.argv[2])
    uid = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--uid" else None
    # The folders let an agent of another user through to the socket.
    os.umask(0o022)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chmod(path, 0o666)
    if uid is not None:
        # The agent reads the credentials the listening socket took at listen.
        os.setgid(uid)
        os.setuid(uid)
    server.listen(1)
    server.settimeout(WAIT_SECONDS)
    print("listening", flush=True)
    conn, _ = server.accept()
    conn.settimeout(None)
    peer = Connection(conn)
    status = 0
    for step in script:
        kind = step[0]
        if kind == "expect":
            pattern, count = re.compile(step[1]), step[2]
            ok = peer.wait(lambda: sum(1 for line in peer.lines if pattern.search(line)) >= count)
        elif kind == "closed":
            ok = peer.wait(lambda: "closed" in peer.lines)
        elif kind == "run":
            run_id, binary, args, options = step[1:5]
            rest = put_vector(args) + put_text(binary) + put_text("run") + put_text(run_id)
            body = put_map(options) + rest
            if len(step) > 5:
                size = step[5]
                pad = size - len(rest)
                while len(put_map(dict(options, pad="x" * pad))) + len(rest) > size:
                    pad -= 1
                body = put_map(dict(options, pad="x" * pad)) + rest
                if len(body) != size:
                    raise SystemExit("cannot pad the run request to %d bytes" % size)
            peer.send(frame(body))
            ok = True
        elif kind == "raw":
            peer.send(frame(bytes.fromhex(step[1])))
            ok = True
        elif kind == "request":
            peer.send(frame(put_text(step[2]) + put_text(step[1])))
            ok = True
        elif kind == "length":
            peer.send(length_only(step[1]))
            ok = True
        else:
            raise SystemExit("unknown step: %r" % (step,))
        if not ok:
            with peer.changed:
                peer.lines.append("timeout: " + json.dumps(step))
            status = 3
            break
    # What came until the script's end: closing may still add "closed".
    with peer.changed:
        lines = list(peer.lines)
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    conn.close()
    server.close()
    for line in lines:
        print(line)
    sys.exit(status)


if __name__ == "__main__":
    main()
