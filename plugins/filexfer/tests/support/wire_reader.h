#pragma once

#include <string>

#include "testing/support.h"

// A reader of the transfer packets written in Python with only its zlib,
// apart from our codec, so that a fault in our writer is not mirrored by
// our reader. It takes a file of (4-byte little-endian length, bytes)
// packets, whether compression and sync headers are on, and name=path
// pairs of the files sent (path@offset when the data starts at offset),
// and prints one line per header, acknowledgement and MD5 answer and one
// per file that data followed: its chunk count, byte count and whether the bytes, the
// CRCs (zlib.crc32), the sequence and the raw counts all held.

namespace wire_reader {

inline constexpr char k_script[] = R"py(
import sys, zlib
packets_file, compressed, sync = sys.argv[1], sys.argv[2] == "1", sys.argv[3] == "1"
originals = {}
for pair in sys.argv[4:]:
    name, path = pair.split("=", 1)
    offset = 0
    if "@" in path:
        path, offset = path.rsplit("@", 1)
    originals[name] = open(path, "rb").read()[int(offset):]

def pop_int(b):
    n = b[-1]
    negative, n = n & 0x80, n & 0x7f
    v = int.from_bytes(b[len(b) - 1 - n:-1], "little")
    return (-v if negative else v), b[:len(b) - 1 - n]

def pop_bytes(b):
    n, b = pop_int(b)
    return b[len(b) - n:], b[:len(b) - n]

def pop_bool(b):
    return b[-1:] == b"T", b[:-1]

raw = open(packets_file, "rb").read()
packets = []
while raw:
    n = int.from_bytes(raw[:4], "little")
    packets.append(raw[4:4 + n])
    raw = raw[4 + n:]

inflate = zlib.decompressobj()
expected_sequence = 0
current = None
out = []

def close_file():
    global current
    if current is None:
        return
    name, data, chunks, good = current
    current = None
    if chunks == 0:
        return
    if originals.get(name) != data:
        good = False
    out.append("data %s chunks=%d bytes=%d %s" % (name, chunks, len(data), "ok" if good else "BAD"))

for p in packets:
    kind, p = pop_int(p)
    tid, p = pop_bytes(p)
    if kind == 1:
        close_file()
        name, p = pop_bytes(p)
        is_file, p = pop_bool(p)
        size, p = pop_int(p)
        line = "header %s file=%d size=%d" % (name.decode(), is_file, size)
        if sync:
            modified, p = pop_int(p)
            changed, p = pop_int(p)
            mark, p = pop_int(p)
            line += " dir=%d" % mark
        if p:
            line += " extra=%d" % len(p)
        out.append(line)
        if is_file:
            current = [name.decode(), b"", 0, True]
    elif kind == 2:
        ask, p = pop_bool(p)
        if compressed:
            marker, p = pop_bytes(p)
            raw_count, p = pop_int(p)
        data, p = pop_bytes(p)
        sequence, p = pop_int(p)
        crc, p = pop_int(p)
        if compressed:
            data = inflate.decompress(data) if marker == b"z" else data
            if len(data) != raw_count or marker != b"z":
                current[3] = False
        if sequence != expected_sequence or p:
            current[3] = False
        expected_sequence = sequence + 1
        current[1] += data
        current[2] += 1
        if zlib.crc32(current[1]) != crc:
            current[3] = False
    elif kind == 3:
        close_file()
        reason, p = pop_int(p)
        out.append("ack %d%s" % (reason, " +%d" % len(p) if p else ""))
    elif kind == 5:
        digest, p = pop_bytes(p)
        length, p = pop_int(p)
        out.append("md5 %s" % digest.hex())
    else:
        close_file()
        out.append("type %d" % kind)
close_file()
print("\n".join(out))
)py";

// The reader's lines for the packets in packets_file.
inline std::string read(const vexa_testing::temp_folder& folder, const std::string& packets_file, bool compressed,
                        bool sync, const std::string& files) {
  const std::string script = folder.file("wire_reader.py");
  vexa_testing::write_file(script, k_script);
  return vexa_testing::run_tool(vexa_testing::python_command() + " '" + script + "' '" + packets_file + "' " +
                                    (compressed ? "1" : "0") + " " + (sync ? "1" : "0") + " " + files,
                                "");
}

}  // namespace wire_reader
