#include "vexa-conn-quorlumvar/rpt_channel.h"

#include <string>
#include <utility>

#include "base/errlog.h"
#include "base/exception.h"
#include "base/locks.h"
#include "base/packet.h"
#include "flags/item.h"

namespace vexa {

namespace {

const char k_component[] = "rptChannel";

flag::item flag_2022_09_16_LIB_1280_start_rptChannel_paused("2022-09-16 LIB-1280 start rptChannel paused", false);

// The four bytes that turn a stream into an unframed one.
const char k_raw_stream_mark[] = "RFB ";
constexpr int k_raw_stream_mark_size = 4;

}  // namespace

rptChannel::rptChannel(const object<rptChannelSink>& sink)
    : sink_(sink), paused_(flag_2022_09_16_LIB_1280_start_rptChannel_paused.enabled()) {}

rptChannel::~rptChannel() = default;

void rptChannel::start(const object<rptTransport>& transport) {
  library_lock lock;
  transport_ = transport;
  if (pending_output_.empty()) return;
  transport_->send(pending_output_);
  pending_output_.clear();
}

void rptChannel::send(int32_t function, const netbuf& payload) {
  netbuf body(payload);
  vexa_packet<int>::push(body, function);
  library_lock lock;
  send_framed_(frame_(body));
}

void rptChannel::send(const std::vector<std::pair<int32_t, netbuf>>& packets) {
  library_lock lock;
  netbuf frames;
  for (const auto& [function, payload] : packets) {
    netbuf body(payload);
    vexa_packet<int>::push(body, function);
    netbuf framed = frame_(body);
    frames.append_move(framed);
  }
  send_framed_(frames);
}

void rptChannel::send(const netbuf& bytes) {
  library_lock lock;
  send_framed_(bytes);
}

void rptChannel::use_vint_framing() {
  library_lock lock;
  vint_framing_ = true;
}

void rptChannel::resume() {
  {
    library_lock lock;
    if (!paused_) return;
    paused_ = false;
  }
  received(netbuf());
}

void rptChannel::stop() {
  object<rptTransport> transport;
  object<rptChannelSink> sink;
  object<rptChannel> self;
  {
    library_lock lock;
    if (!transport_ && !sink_) return;
    self = object<rptChannel>(this);
    std::swap(transport, transport_);
    std::swap(sink, sink_);
  }
  if (transport) {
    try {
      transport->disconnect();
    } catch (...) {
    }
  }
  if (!sink) return;
  try {
    const std::string name = sink->name();
    const errlog log(k_component, true, &name);
    log.log_fmt("calling broken");
  } catch (...) {
  }
  try {
    sink->broken();
  } catch (...) {
  }
}

void rptChannel::received(const netbuf& bytes) {
  bool failed = false;
  {
    library_lock lock;
    // The sink may stop this channel, and the transport then lets go of it.
    const object<rptChannel> self(this);
    try {
      if (mode_ == stream_mode::raw) {
        const object<rptChannelSink> sink = sink_;
        if (sink) sink->received(bytes);
      } else {
        receive_buffer_.append(bytes);
        if (!paused_) deliver_packets_();
      }
    } catch (...) {
      failed = true;
    }
  }
  if (failed) stop();
}

void rptChannel::broken() { stop(); }

void rptChannel::queue_empty() {
  object<rptChannelSink> sink;
  {
    library_lock lock;
    sink = sink_;
  }
  if (sink) sink->queue_empty();
}

void rptChannel::deliver_packets_() {
  if (mode_ == stream_mode::undecided) {
    if (receive_buffer_.size() < k_raw_stream_mark_size) return;
    if (netbuf(receive_buffer_, 0, k_raw_stream_mark_size).compare(k_raw_stream_mark, k_raw_stream_mark_size) == 0) {
      mode_ = stream_mode::raw;
      netbuf stream;
      stream.swap(receive_buffer_);
      const object<rptChannelSink> sink = sink_;
      if (sink) sink->received(stream);
      return;
    }
    mode_ = stream_mode::packets;
  }
  netbuf body;
  while (take_body_(body)) {
    int32_t function = 0;
    vexa_packet<int>::pop(body, function);
    if (!sink_) return;
    const object<rptChannelSink> sink = sink_;
    sink->received_channel(function, body);
  }
}

bool rptChannel::take_body_(netbuf& body) {
  int64_t length = 0;
  int header = 0;
  if (vint_framing_) {
    uint64_t value = 0;
    if (!vint_read_front(receive_buffer_, value, header)) return false;
    if (value >= k_max_body) throw exception::function("received");
    length = static_cast<int64_t>(value);
  } else {
    unsigned char bytes[4];
    header = receive_buffer_.copy_front(reinterpret_cast<char*>(bytes), 4);
    if (header < 4) return false;
    const uint32_t value =
        (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    if (value >= k_max_body) throw exception::function("received");
    length = value;
  }
  if (receive_buffer_.size() - header < length) return false;
  body = netbuf(receive_buffer_, header, static_cast<int>(length));
  receive_buffer_.erase_front(header + static_cast<int>(length));
  return true;
}

netbuf rptChannel::frame_(const netbuf& body) const {
  if (!vint_framing_) return packetize(body);
  netbuf framed(body);
  vint_push(framed, static_cast<uint64_t>(body.size()), false);
  return framed;
}

void rptChannel::send_framed_(const netbuf& bytes) {
  if (transport_)
    transport_->send(bytes);
  else
    pending_output_.append(bytes);
}

}  // namespace vexa
