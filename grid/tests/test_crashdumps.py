"""The error report server's crash-dump channel inside the TLS channel."""

import gzip
import unittest

from tests.grid_client import Fields, GridProcess, MuxClient, field_bool, field_bytes, field_int, packet
from tests import test_grid
from tests.test_grid import key_id, wait_for_record
from tests.test_downloads import field_map

setUpModule = test_grid.setUpModule
tearDownModule = test_grid.tearDownModule

OFFERS = [{"file": "a.gzt", "size": "3", "age": "1"}, {"file": "b.gzt", "size": "4", "age": "2"}]


def offer(offers, summary=b""):
    """The client's offer: the summary, the offers from the last to the first, their count, the name."""
    fields = [field_bytes(summary)] if summary else []
    fields += [field_map(o) for o in reversed(offers)]
    return packet("accept_crashdumps", *fields, field_int(len(offers)))


class Crashdumps(unittest.TestCase):
    def secure_client(self, settings):
        grid = GridProcess({"channels": {"CRASHDUMPS": "crashdumps"}, "crashdumps": settings},
                           pki_dir=test_grid.PKI.name)
        self.addCleanup(grid.close)
        client = MuxClient(grid.port)
        self.addCleanup(client.close)
        client.handshake()
        cert = grid.cert("latest")
        client.start_tls(cert, key_id(cert))
        client.wait_tls()
        client.send_secure(0, packet("open", field_bool(True), field_bytes("CRASHDUMPS"), field_int(2)))
        return grid, client

    def next_answers(self, client):
        """The channel's messages up to the pong of a ping sent now: what came before it and nothing else."""
        client.send_secure(0, packet("ping", field_bytes(b"p")))
        answers = []
        while True:
            channel, payload = client.read_secure()
            if channel == 0:
                return answers
            answers.append(Fields(payload))

    def test_offers_are_answered_as_scripted(self):
        cases = [
            ("one id per offer by default", {}, [("accept_crashdumps", 0, [1, 2])]),
            ("ids as written, with 0s and another count, after the options", {"accept": [0, 7, 0], "age": 5,
                                                                              "opts": {"k": "v"}},
             [("opts", {b"k": b"v"}), ("accept_crashdumps", 5, [0, 7, 0])]),
            ("silence answers nothing", {"silence": True}, []),
        ]
        for name, settings, expected in cases:
            with self.subTest(name):
                grid, client = self.secure_client(settings)
                client.send_secure(2, offer(OFFERS, gzip.compress(b"agent:x\n")))
                got = []
                for answer in self.next_answers(client):
                    kind = answer.text()
                    if kind == "opts":
                        got.append((kind, answer.map()))
                    else:
                        value, count = answer.int(), answer.int()
                        got.append((kind, value, [answer.int() for _ in range(count)]))
                self.assertEqual(got, expected)
                record = wait_for_record(grid, "crashdump_offer")
                self.assertEqual((record["count"], record["offers"], record["summary"]), (2, OFFERS, "agent:x\n"))

    def test_files_are_stored_beside_the_record_and_answered_per_id(self):
        grid, client = self.secure_client({"files": {"2": "error", "3": "silent"}})
        for file_id, expected in ((1, [("crashdump_received", 1)]), (2, [("crashdump_error", 2)]), (3, [])):
            with self.subTest(file_id=file_id):
                content = b"ZIP" + bytes([file_id]) * 100
                client.send_secure(2, packet("send_crashdump", field_bytes(content), field_int(file_id)))
                self.assertEqual([(a.text(), a.int()) for a in self.next_answers(client)], expected)
                record = wait_for_record(grid, "crashdump_file", id=file_id)
                self.assertEqual(record["size"], len(content))
                with open(record["path"], "rb") as stored:
                    self.assertEqual(stored.read(), content)

    def test_a_broken_offer_is_recorded_as_an_error(self):
        grid, client = self.secure_client({})
        client.send_secure(2, packet("accept_crashdumps", field_int(1000)))
        self.assertIn("CRASHDUMPS", wait_for_record(grid, "error")["text"])


if __name__ == "__main__":
    unittest.main()
