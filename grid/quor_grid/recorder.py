"""What the grid receives and sends, one JSON object a line, flushed at once."""

import json
import os
import threading
import time

HEX_LIMIT = 4096


def payload_fields(data):
    data = bytes(data)
    fields = {"size": len(data), "hex": data[:HEX_LIMIT].hex()}
    if len(data) > HEX_LIMIT:
        fields["truncated"] = True
    return fields


class Recorder:
    def __init__(self, path=None):
        self._file = open(path, "a", encoding="utf-8") if path else None
        # Where services keep the files they receive: beside the record.
        self.folder = os.path.dirname(os.path.abspath(path)) if path else None
        self._start = time.monotonic()
        self._lock = threading.Lock()

    def record(self, event, **fields):
        if self._file is None:
            return
        line = {"t_ms": int((time.monotonic() - self._start) * 1000), "event": event}
        line.update(fields)
        text = json.dumps(line, sort_keys=False, default=_printable)
        with self._lock:
            self._file.write(text + "\n")
            self._file.flush()

    def close(self):
        if self._file is not None:
            self._file.close()
            self._file = None


def _printable(value):
    if isinstance(value, (bytes, bytearray)):
        return {"hex": bytes(value).hex()}
    raise TypeError("cannot record %r" % type(value))
