"""Frames of the multiplexed stream: length vint, channel vint, payload."""

from .packet import PacketError, read_vint, vint

MAX_FRAME_LENGTH = 0xFFFFFF


def frame(channel, payload):
    body = vint(channel) + bytes(payload)
    return vint(len(body)) + body


class FrameReader:
    """Cuts complete frames off the front of a byte stream.

    The length is checked before its bytes are waited for, so a peer cannot
    make the reader hold more than one frame of at most MAX_FRAME_LENGTH.
    """

    def __init__(self, max_length=MAX_FRAME_LENGTH):
        self._buffer = bytearray()
        self._max_length = max_length

    def feed(self, data):
        self._buffer += data

    def next_frame(self):
        """Returns (channel, payload, frame length) or None when more bytes are needed."""
        header = read_vint(self._buffer)
        if header is None:
            return None
        length, length_size = header
        if length > self._max_length:
            raise PacketError("frame length %d above the limit of %d" % (length, self._max_length))
        if len(self._buffer) < length_size + length:
            return None
        body = bytes(self._buffer[length_size:length_size + length])
        del self._buffer[:length_size + length]
        channel_header = read_vint(body)
        if channel_header is None:
            raise PacketError("channel id cut short inside a frame")
        channel, channel_size = channel_header
        return channel, body[channel_size:], length
