"""The update server's download channels: programs as signed part lists, translations, plug-ins by id."""

import hashlib
import os
import subprocess
import tempfile
import unittest

from tests.grid_client import Fields, field_bool, field_bytes, field_int, packet
from tests import test_grid
from tests.test_grid import GridCase, wait_for_record
from tests.test_services import open_channel

setUpModule = test_grid.setUpModule
tearDownModule = test_grid.tearDownModule

# 10240 bytes without repeats: parts of 4096, 4096 and 2048.
CONTENT = b"".join(hashlib.sha256(i.to_bytes(2, "little")).digest() for i in range(320))


def field_map(mapping):
    out = b""
    for key in sorted(mapping):
        out += field_bytes(key) + field_bytes(mapping[key])
    return out + field_int(len(mapping))


def md5_set(digests):
    return b"".join(field_bytes(d) for d in sorted(digests, reverse=True)) + field_int(len(digests))


def start_boot(query, reply_channel):
    return packet("start-boot", field_bytes(b"127.0.0.1:1"), field_int(0), field_bytes(b""), field_int(reply_channel),
                  field_map(query))


class Downloads(GridCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.key = os.path.join(cls.folder.name, "release.key")
        subprocess.run(["openssl", "genrsa", "-out", cls.key, "2048"], check=True, capture_output=True)
        with open(os.path.join(cls.folder.name, "program.bin"), "wb") as f:
            f.write(CONTENT)
        cls.scenario = {
            "channels": {"PROGRAMS_LIST": "programs", "PROGRAMS": "sink", "TRANSLATIONS": "translations",
                         "PLUGINS_LIST": "plugins2", "PLUGINS2": "plugins2"},
            "programs": {"answer": "program", "program": {"path": os.path.join(cls.folder.name, "program.bin"),
                                                          "part_size": 4096, "key": cls.key}},
            "translations": {"package": {"text": "tr-package"}},
            "plugins2": {"list": [{"file_name": "a.plugin", "uniq": "ua", "size": "3"}],
                         "files": {"ua": {"text": "AAA"}}},
        }

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def setUp(self):
        super().setUp()
        self.client = self.connect()
        self.client.handshake()
        for channel, name in enumerate(["PROGRAMS_LIST", "PROGRAMS", "TRANSLATIONS", "PLUGINS_LIST", "PLUGINS2"], 2):
            open_channel(self.client, name, channel)

    def frames_of(self, channel, last_command):
        """The packets of one channel up to and with the first named last_command."""
        packets = []
        while True:
            taken = self.client.read_frame()
            if taken is None or taken[0] != channel:
                continue
            packets.append(taken[1])
            if Fields(taken[1]).text() == last_command:
                return packets

    def test_a_program_goes_as_a_signed_part_list_with_held_parts_as_md5(self):
        held = hashlib.md5(CONTENT[4096:8192]).digest()
        self.client.send_frame(2, start_boot({"my_md5": md5_set([held]), "platform": "linux"}, 3))
        packets = self.frames_of(3, "done")
        start = Fields(packets[0])
        self.assertEqual((start.text(), start.text(), start.text()), ("start", "Quor Lumvar", ""))
        package = b""
        for data in packets[1:-1]:
            fields = Fields(data)
            self.assertEqual((fields.text(), fields.text()), ("data", "Quor Lumvar"))
            package += fields.bytes()
        self.assertEqual(start.int(), len(package))
        fields = Fields(package)
        extension, digest, count = fields.bytes(), fields.bytes(), fields.int()
        parts = []
        for _ in range(count):
            has_data = fields.bool()
            parts.append((has_data, fields.bytes()))
            self.assertEqual(fields.bytes(), b"")
            self.assertFalse(fields.bool())
        self.assertEqual(parts, [(True, CONTENT[:4096]), (False, held), (True, CONTENT[8192:])])
        self.assertEqual(digest, hashlib.sha512(CONTENT).digest())
        extension_fields = Fields(extension)
        signature = extension_fields.bytes()
        self.assertEqual(extension_fields.int(), 1)
        with tempfile.NamedTemporaryFile() as signature_file:
            signature_file.write(signature)
            signature_file.flush()
            verified = subprocess.run(["openssl", "pkeyutl", "-verify", "-inkey", self.key, "-sigfile",
                                       signature_file.name], input=digest, capture_output=True)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        request = wait_for_record(self.grid, "program_request")
        self.assertEqual(request["query"]["my_md5"], [held.hex()])
        self.assertEqual(request["reply_channel"], 3)
        self.assertEqual(wait_for_record(self.grid, "program_sent")["md5_only"], 1)

    def test_translations_and_plugins_answer_under_the_request_ids(self):
        self.client.send_frame(4, packet("download", field_bytes("3"), field_bytes(""), field_bytes(""),
                                         field_bytes("Quor Lumvar"), field_bytes("QUOR LUMVAR"), field_int(1)))
        answers = [Fields(p) for p in self.frames_of(4, "done")]
        self.assertEqual([(a.text(), a.int()) for a in answers], [("start", 1), ("data", 1), ("done", 1)])
        request = wait_for_record(self.grid, "translations_request")
        self.assertEqual((request["id"], request["module"], request["seq"]), (1, "QUOR LUMVAR", "3"))

        self.client.send_frame(5, packet("list", field_bytes(""), field_bytes("de"), field_bytes(""), field_bytes("4"),
                                         field_bytes("linux"), field_bytes("QUOR LUMVAR")))
        listed = Fields(self.frames_of(5, "list")[0])
        self.assertEqual(listed.text(), "list")
        self.assertEqual(listed.int(), 1)
        self.assertEqual(listed.map(), {b"file_name": b"a.plugin", b"size": b"3", b"uniq": b"ua"})

        self.client.send_frame(6, packet("download", field_int(0), field_bytes("ua"), field_int(2)))
        answers = [Fields(p) for p in self.frames_of(6, "complete")]
        pkt = answers[0]
        self.assertEqual((pkt.text(), pkt.int(), pkt.bytes()), ("pkt", 2, b"AAA"))
        self.assertEqual((answers[-1].text(), answers[-1].int()), ("complete", 2))
        request = [r for r in self.grid.records("plugin_request") if r["command"] == "download"][0]
        self.assertEqual((request["id"], request["uniq"], request["offset"]), (2, "ua", 0))


if __name__ == "__main__":
    unittest.main()
