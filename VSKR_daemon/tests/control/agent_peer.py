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
import sys
import threading

# The codec sits beside this script; the source tree gets no bytecode.
sys.dont_write_bytecode = True
from peer_codec import Reader, frame, length_only, put_bool, put_int, put_text, read_frame  # noqa: E402

VERSION = 305441708

print_lock = threading.Lock()


def say(line):
    with print_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def describe(packet):
    reader = Reader(packet)
    try:
        run_id = reader.text()
        command = reader.text()
        if command == "run":
            binary = reader.text()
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


def receive(conn):
    while True:
        body = read_frame(conn)
        if body is None:
            break
        say("recv " + describe(body))
    say("closed")


def report(words):
    run_id, name = words[0], words[1]
    rest = " ".join(words[2:])
    if name == "session":
        fields = put_text(rest) + put_text("session")
    elif name == "started":
        fields = put_int(int(rest)) + put_text("started")
    elif name in ("cout", "error"):
        fields = put_text(rest) + put_text(name)
    elif name == "stopped":
        fields = put_int(int(rest)) + put_text("stopped")
    elif name == "broken":
        # A count byte that promises more bytes than the field has.
        fields = b"\x05" + put_text("started")
    else:
        fields = put_text(name)
    return fields + put_text(run_id) + put_text("cb")


def packet_of(words, uid):
    command = words[0]
    if command == "hello":
        key = words[1] if len(words) > 1 else str(uid)
        version = int(words[2]) if len(words) > 2 else VERSION
        body = b"" if key == "-" else put_text(key)
        return body + put_int(version) + put_text("hello")
    if command == "console":
        return put_bool(words[1] == "T") + put_text("console")
    if command == "cb":
        return report(words[1:])
    if command == "exit":
        return put_text("exit")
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
                conn.sendall(length_only(int(words[1])))
            else:
                conn.sendall(frame(packet_of(words, uid)))
        except OSError as error:
            say("send failed " + type(error).__name__)
            continue
        say("sent " + " ".join(words))


main()
