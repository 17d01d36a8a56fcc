#!/usr/bin/env python3
"""Which tone of a call a recording of a speaker carries.

tone_check.py PHASE SIDE RECORDING EXPECTED

RECORDING is signed 16-bit little-endian mono at 16000 Hz (parecord --raw);
EXPECTED is a frequency in Hz, several joined by "+" (a tone of two, of
which either may lead), or "silence". Prints the phase, the side and the
dominant frequency among the tones a call plays: each side's own voice,
the call tone and the two of the ring tone. Exit 0 when it is the
expected one, 1 when not, 2 when the recording cannot be read.
"""

import math
import struct
import sys

RATE = 16000
# The desk's and the client's voices, the call tone, the ring tone's two.
TONES = (1500, 2500, 425, 650, 850)
# Below this RMS a speaker counts as silent: the tones play at a quarter
# of full scale and more, a concealed or faded frame at a few dozen.
SILENT_RMS = 300


def samples_of(path):
    with open(path, "rb") as f:
        data = f.read()
    count = len(data) // 2
    return struct.unpack("<%dh" % count, data[: count * 2])


def power_at(samples, hz):
    """The Goertzel filter's power at hz over all samples."""
    coefficient = 2 * math.cos(2 * math.pi * hz / RATE)
    previous = before = 0.0
    for s in samples:
        previous, before = s + coefficient * previous - before, previous
    return previous * previous + before * before - coefficient * previous * before


def dominant(samples):
    """The loudest of TONES, or None for a silent recording."""
    if not samples:
        return None
    rms = math.sqrt(sum(s * s for s in samples) / len(samples))
    if rms < SILENT_RMS:
        return None
    return max(TONES, key=lambda hz: power_at(samples, hz))


def main(argv):
    if len(argv) != 5:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    phase, side, path, expected = argv[1:]
    try:
        samples = samples_of(path)
    except OSError as e:
        print("%s, %s: the recording cannot be read: %s" % (phase, side, e), file=sys.stderr)
        return 2
    found = dominant(samples)
    heard = "silent" if found is None else "%d Hz dominant" % found
    print("%s, %s: %s over %.1f s" % (phase, side, heard, len(samples) / RATE))
    if expected == "silence":
        return 0 if found is None else 1
    wanted = {int(hz) for hz in expected.split("+")}
    return 0 if found in wanted else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
