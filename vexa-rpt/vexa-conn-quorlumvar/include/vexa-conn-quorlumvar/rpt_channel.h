#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpt_transport.h"

namespace vexa {

// The receiver of a function-packet channel. The order of the virtual
// operations is part of the interface: received_channel follows those of
// rptTransportSink.
class rptChannelSink : public rptTransportSink {
public:
  // One function packet: its function number and its payload. Called by
  // rptChannel::received with the library lock held (the sink may call
  // back into the channel). What it throws stops the channel.
  virtual void received_channel(int32_t function, const netbuf& payload) = 0;
};

// Numbered sub-channels ("functions") over one byte-stream rptTransport.
//
// Each packet is a body (the payload followed by the function number as a
// vexa_packet int field) behind its length: 4 bytes big-endian at first,
// the vint form once use_vint_framing() has been called. A stream whose
// first four received bytes are "RFB " is not framed at all: from then on
// every received byte goes to the sink's received.
//
// A body of k_max_body bytes or more, in either framing, or a body without
// a readable function number is a protocol error: the channel stops.
//
// Attach the channel to its transport as the transport's sink and call
// start; both may happen in either order. Packets sent before start wait
// and go out as one block. The object must live in a vexa::object: it keeps
// itself alive while its sink or its transport may let go of it.
class rptChannel : public rptTransportSink {
public:
  // Bodies of this size or more are refused (16 MiB).
  static constexpr uint32_t k_max_body = 0x1000000;

  // Starts undecided, with 4-byte framing, paused while the fix flag
  // "2022-09-16 LIB-1280 start rptChannel paused" is on.
  explicit rptChannel(const vexa::object<rptChannelSink>& sink);
  ~rptChannel() override;
  rptChannel(const rptChannel&) = delete;
  rptChannel& operator=(const rptChannel&) = delete;

  // Takes the transport below and sends what waited for it. Any thread.
  void start(const vexa::object<rptTransport>& transport);
  // Frames one packet of the function; never fails for lack of a
  // transport. Failures of the transport's send throw to the caller.
  void send(int32_t function, const netbuf& payload);
  // One packet of a group: the bytes [start, start + length) of payload,
  // followed by tail_length bytes of tail. Both are read during the send
  // only.
  struct part {
    int32_t function;
    const netbuf* payload;
    int start;
    int length;
    const char* tail;
    int tail_length;
  };
  // Frames each packet of its function, in order, and hands them to the
  // transport in one send, so that the layers below make few records and
  // frames of many small packets. Small payloads are copied, together with
  // the frames' lengths, tails and function numbers, into one buffer for
  // the group; larger ones are shared.
  void send(const std::vector<part>& parts);
  // Sends bytes without framing.
  void send(const netbuf& bytes);
  // Switches both directions to vint framing for the life of the channel;
  // a packet already in the receive buffer behind the current one is read
  // in the new framing. Called by the owner, usually from its
  // received_channel.
  void use_vint_framing();
  // Ends a pause: everything received meanwhile is handed up now, in order.
  // Does nothing when not paused.
  void resume();
  // Disconnects the transport and tells the sink broken, once; later calls
  // do nothing. Both are called after the library lock is released, unless
  // the caller holds it.
  void stop();

  // From the transport below.
  void received(const netbuf& bytes) override;
  void broken() override;
  void queue_empty() override;

private:
  // What the start of the stream has shown.
  enum class stream_mode : int32_t {
    undecided = 0,  // fewer than four bytes seen yet
    raw = 1,        // began with "RFB ": bytes go up unframed
    packets = 2,    // function packets
  };

  // Decides the mode once four bytes are there, then hands up the raw
  // stream or cuts every complete packet off the receive buffer and hands
  // it up. Throws on a protocol error or what the sink throws. Library lock
  // held.
  void deliver_packets_();
  // The next complete body, removed from the receive buffer; false while
  // it is incomplete. Throws on a body of k_max_body or more.
  bool take_body_(netbuf& body);
  // The payload behind its length in the current framing.
  netbuf frame_(const netbuf& body) const;
  // Sends through the transport, or keeps for start. Library lock held.
  void send_framed_(const netbuf& bytes);

  vexa::object<rptTransport> transport_;
  vexa::object<rptChannelSink> sink_;
  netbuf receive_buffer_;
  netbuf pending_output_;
  stream_mode mode_ = stream_mode::undecided;
  bool vint_framing_ = false;
  bool paused_;
};

}  // namespace vexa
