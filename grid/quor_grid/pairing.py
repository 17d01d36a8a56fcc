"""The reliable session channel: a desk's and a client's "QUORL2" channels of one session, joined.

A channel joins its session's pair once its connection has identified the
session on "QUORRPC" (a code request or resume on the desk side, a
resolution on the client side); bytes that come before that wait for it.
Bytes for a side that has no channel at the moment wait for its next one.
A side that opens a new channel replaces its old one. When a side's channel
ends, its partner's channel is closed too unless the scenario keeps it: the
two ends run their own TLS over the relay, and a fresh channel of one side
starts a fresh handshake that only a fresh channel of the other can answer.
"""

from .services import Service

SIDES = ("desk", "client")
# Bytes held for a side that is away; beyond this they are dropped (and recorded).
MAX_WAITING = 8 * 1024 * 1024


def other(side):
    return SIDES[1 - SIDES.index(side)]


class Pair:
    def __init__(self, number, record):
        self.number = number
        self._record = record
        self._ends = {side: None for side in SIDES}
        self._waiting = {side: bytearray() for side in SIDES}
        # The RPC channel each side identified on last, for commands the scenario sends to a side's partner.
        self.rpc = {}

    def record(self, event, **fields):
        self._record(event, pair=self.number, **fields)

    async def attach(self, end):
        old = self._ends[end.side]
        if old is not None:
            await self.detach(old, "replaced")
            await old.close()
        self._ends[end.side] = end
        partner = self._ends[other(end.side)]
        self.record("l2_attached", side=end.side, conn=end.session.index, channel=end.channel,
                    partner_conn=partner.session.index if partner else None)
        waiting = bytes(self._waiting[end.side])
        self._waiting[end.side].clear()
        if waiting:
            await end.send(waiting)
            self.record("l2_relayed", side=other(end.side), size=len(waiting), waited=True)

    async def forward(self, end, data):
        if self._ends[end.side] is not end:
            self.record("l2_dropped", side=end.side, size=len(data), reason="channel replaced")
            return
        partner = self._ends[other(end.side)]
        if partner is not None:
            if await partner.deliver(data):
                self.record("l2_relayed", side=end.side, size=len(data), waited=False)
            else:
                self.record("l2_dropped", side=end.side, size=len(data), reason="partner link lost")
            return
        waiting = self._waiting[other(end.side)]
        if len(waiting) + len(data) > MAX_WAITING:
            self.record("l2_dropped", side=end.side, size=len(data), reason="too much waiting")
            return
        waiting += data

    async def detach(self, end, reason):
        if self._ends[end.side] is not end:
            return
        self._ends[end.side] = None
        self._waiting[end.side].clear()
        self.record("l2_detached", side=end.side, conn=end.session.index, channel=end.channel, reason=reason)
        partner = self._ends[other(end.side)]
        if partner is None or end.settings.get("partner_on_close", "close") == "keep":
            return
        self._ends[partner.side] = None
        self._waiting[partner.side].clear()
        self.record("l2_detached", side=partner.side, conn=partner.session.index, channel=partner.channel,
                    reason="partner left")
        await partner.close()


class Pairs:
    def __init__(self, record):
        self._record = record
        self._pairs = {}

    def of(self, grid_session):
        pair = self._pairs.get(grid_session.number)
        if pair is None:
            pair = self._pairs[grid_session.number] = Pair(grid_session.number, self._record)
        return pair


class PairService(Service):
    """One "QUORL2" channel of a connection, the end of a pair once the connection is identified."""

    def __init__(self, *args):
        super().__init__(*args)
        self.side = None
        self._pair = None
        self._early = bytearray()
        self._closed = False

    async def opened(self):
        await self.session.pair_waiting(self)

    async def identified(self, pair, side):
        """The connection named its session: join that session's pair."""
        if self._closed or self._pair is not None:
            return
        self.side = side
        self._pair = pair
        await pair.attach(self)
        early = bytes(self._early)
        self._early.clear()
        if early:
            await pair.forward(self, early)

    async def received(self, payload):
        if self._pair is not None:
            await self._pair.forward(self, payload)
        elif len(self._early) + len(payload) <= MAX_WAITING:
            self._early += payload
        else:
            self.record("l2_dropped", side=None, size=len(payload), reason="too much waiting")

    async def deliver(self, data):
        """Bytes from the partner, sent from the partner's task; False when this link is gone."""
        return await self.session.send_from_elsewhere(self.channel, data, self.secure)

    async def close(self):
        """Closes this channel from the grid's side."""
        if not self._closed:
            self._closed = True
            await self.session.close_channel(self.channel)

    async def stop(self):
        self._closed = True
        if self._pair is not None:
            await self._pair.detach(self, "channel ended")
        await super().stop()
