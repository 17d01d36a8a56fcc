#include "vexa-conn-quorlumvar/rpt_packet.h"

#include <sstream>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/tasks/runnable.h"
#include "base/threads/locks.h"

namespace vexa {

namespace {

const errlog log("rptPacket");

// A notification for the layer above, run on the executor.
struct packet_event {
  enum kind_t : int32_t {
    packet = 0,  // payload holds one packet
    broken = 1,  // the connection has ended
  };

  object<rptTransportSink> sink;
  int32_t kind;
  netbuf payload;

  void run() {
    try {
      switch (kind) {
        case packet:
          sink->received(payload);
          break;
        case broken:
          sink->broken();
          break;
      }
    } catch (...) {
    }
  }
};

void post(const executor& to, const object<rptTransportSink>& sink, int32_t kind, netbuf payload) {
  to.execute(runnable_f<packet_event>(new packet_event{sink, kind, std::move(payload)}));
}

// Stream extraction: blanks skipped, reading stops at the first non-digit,
// 0 when there is no number, the nearest limit when it is out of range.
int32_t read_length(const std::string& line) {
  std::istringstream stream(line);
  int32_t length = 0;
  stream >> length;
  return length;
}

}  // namespace

rptPacket::rptPacket(const executor& executor) : executor_(executor) {}

rptPacket::~rptPacket() = default;

void rptPacket::start(const object<rptTransport>& transport) {
  library_lock lock;
  transport_ = transport;
  if (pending_output_.empty()) return;
  netbuf waiting;
  waiting.swap(pending_output_);
  transport_->send(waiting);
}

void rptPacket::send(const netbuf& payload) {
  netbuf framed;
  framed.append(std::to_string(payload.size()));
  framed.append('\n');
  framed.append(payload);
  library_lock lock;
  if (transport_)
    transport_->send(framed);
  else
    pending_output_.append_move(framed);
}

void rptPacket::disconnect() {
  object<rptTransport> transport;
  object<rptTransportSink> sink;
  object<rptPacket> self;
  {
    library_lock lock;
    if (!transport_ && !sink_) return;
    self = object<rptPacket>(this);
    std::swap(transport, transport_);
    std::swap(sink, sink_);
  }
  if (sink) log.log_fmt("disconnect");
  if (transport) {
    try {
      transport->disconnect();
    } catch (...) {
    }
  }
  if (sink) post(executor_, sink, packet_event::broken, netbuf());
}

void rptPacket::set_sink(const object<rptTransportSink>& sink) {
  library_lock lock;
  sink_ = sink;
}

void rptPacket::no_delay() {
  try {
    object<rptTransport> transport;
    {
      library_lock lock;
      transport = transport_;
    }
    transport->no_delay();
  } catch (...) {
  }
}

int64_t rptPacket::last_received() {
  object<rptTransport> transport;
  {
    library_lock lock;
    transport = transport_;
  }
  return transport->last_received();
}

void rptPacket::ioctl(const std::string& name, std::string& value) {
  object<rptTransport> transport;
  {
    library_lock lock;
    transport = transport_;
  }
  transport->ioctl(name, value);
}

void rptPacket::broken() { disconnect(); }

void rptPacket::queue_empty() {}

void rptPacket::received(const netbuf& bytes) {
  bool protocol_error = false;
  {
    library_lock lock;
    receive_buffer_.append(bytes);
    try {
      frame_packets_();
    } catch (const exception&) {
      protocol_error = true;
    }
  }
  if (protocol_error) disconnect();
}

void rptPacket::frame_packets_() {
  while (sink_) {
    char head[k_max_line];
    const int seen = receive_buffer_.copy_front(head, k_max_line);
    const std::string text(head, static_cast<size_t>(seen));
    const size_t line_end = text.find('\n');
    if (line_end == std::string::npos) {
      // A length line never grows this long: the stream is out of step.
      if (seen == k_max_line) throw exception::function("received");
      return;
    }
    const int header = static_cast<int>(line_end) + 1;
    const std::string line = text.substr(0, line_end);
    if (line == "OK") {
      receive_buffer_.erase_front(header);
      continue;
    }
    const int32_t length = read_length(line);
    if (length < 0 || length > k_max_packet) throw exception::function("received");
    if (receive_buffer_.size() - header < length) return;
    post(executor_, sink_, packet_event::packet, netbuf(receive_buffer_, header, length));
    receive_buffer_.erase_front(header + length);
  }
}

}  // namespace vexa
