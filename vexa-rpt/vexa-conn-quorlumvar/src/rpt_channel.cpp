/*
 * Frames numbered packets onto a byte stream and cuts them out of it again. Outgoing packets get
 * their length and function number under the library lock and pass through send_framed_, which
 * keeps them until start supplies a transport. Incoming bytes collect in receive_buffer_, where
 * deliver_packets_ settles the stream's mode once and then hands up one body after another. An
 * exception on the receiving path ends in stop(), which detaches both neighbours before calling
 * them.
 */
#include "vexa-conn-quorlumvar/rpt_channel.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "base/threads/locks.h"
#include "flags/item.h"

namespace vexa {

namespace {

const char k_component[] = "rptChannel";

flag::item flag_2022_09_16_LIB_1280_start_rptChannel_paused("2022-09-16 LIB-1280 start rptChannel paused", false);

// The four bytes that turn a stream into an unframed one.
const char k_raw_stream_mark[] = "RFB ";
constexpr int k_raw_stream_mark_size = 4;

// Payloads of at most this many bytes are copied into a group's own
// buffer; larger ones stay shared. The buffer goes down in windows of at
// most this size as well. The TLS layer below merges small parts into full
// records and takes a large one as it stands, so what was small stays
// small and the records it makes are those it made of the separate parts.
constexpr int k_copied_part = 4096;

// A frame's length in either framing: 4 bytes big-endian, or a vint.
int write_length(char* out, uint64_t length, bool vint) {
  // Returns the bytes used, so out needs room for k_max_vint_size in this form.
  if (vint) return vint_write(length, out);
  packet_length_write(static_cast<uint32_t>(length), out);
  return 4;
}

// Copies the bytes [start, start + length) of buffer to out.
void copy_range(const netbuf& buffer, int start, int length, char* out) {
  if (length <= 0) return;
  if (start == 0) {
    buffer.copy_front(out, length);
    return;
  }
  // Chunks wholly before start are skipped. With start 5000 and two chunks of 4096 bytes, the
  // first leaves start at 904 and copying begins there in the second; start is then 0 for later
  // chunks.
  for (netbuf::iterator it(buffer); it.valid() && length > 0; it.next()) {
    const char* data = nullptr;
    int size = 0;
    it.get(data, size);
    if (start >= size) {
      start -= size;
      continue;
    }
    const int taken = std::min(size - start, length);
    std::memcpy(out, data + start, static_cast<size_t>(taken));
    out += taken;
    length -= taken;
    start = 0;
  }
}

}  // namespace

rptChannel::rptChannel(const object<rptChannelSink>& sink)
    : sink_(sink), paused_(flag_2022_09_16_LIB_1280_start_rptChannel_paused.enabled()) {}

rptChannel::~rptChannel() = default;

void rptChannel::start(const object<rptTransport>& transport) {
  library_lock lock;
  transport_ = transport;
  if (pending_output_.empty()) return;
  // Sent under the same lock hold that sets transport_, so a packet from another thread cannot
  // overtake the waiting ones.
  transport_->send(pending_output_);
  pending_output_.clear();
}

void rptChannel::send(int32_t function, const netbuf& payload) {
  netbuf body(payload);
  vexa_packet<int>::push(body, function);
  // Framing and sending share one lock hold, so a switch to vint framing cannot fall between them.
  library_lock lock;
  send_framed_(frame_(body));
}

void rptChannel::send(const std::vector<part>& parts) {
  library_lock lock;
  struct framing {
    char length[k_max_vint_size];
    int length_size;
    std::string function;
    bool copied;
  };
  // The first pass works out each length and the exact buffer size, which the unchecked copies of
  // the second pass rely on. With 4-byte framing, an 8-byte tail and a function number of n bytes,
  // a 100-byte payload takes 112 + n bytes of buffer, but a 5000-byte one only 12 + n, as its
  // payload is shared.
  std::vector<framing> framings(parts.size());
  int buffer_size = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const part& p = parts[i];
    // Bytes outside the payload would go out as whatever the buffer held.
    if (p.start < 0 || p.length < 0 || p.tail_length < 0 || p.length > p.payload->size() - p.start)
      throw exception::function("send");
    framing& f = framings[i];
    vexa_packet<int>::push(f.function, p.function);
    const int function_size = static_cast<int>(f.function.size());
    f.length_size = write_length(f.length, static_cast<uint64_t>(p.length) + p.tail_length + function_size,
                                 vint_framing_);
    f.copied = p.length <= k_copied_part;
    buffer_size += f.length_size + (f.copied ? p.length : 0) + p.tail_length + function_size;
  }
  netbuf buffer;
  char* const base = buffer.allocate_back(buffer_size);
  netbuf frames;
  int written = 0;
  int window_start = 0;
  const auto add_windows = [&] {
    // For 10000 written bytes the windows hold 4096, 4096 and 1808 bytes.
    for (; window_start < written; window_start += k_copied_part) {
      netbuf window(buffer, window_start, std::min(k_copied_part, written - window_start));
      frames.append_move(window);
    }
    // The loop steps past the end (to 12288 in that case), so the start is set back to written;
    // otherwise the next bytes would be left out of the frames.
    window_start = written;
  };
  const auto write = [&](const char* bytes, int size) {
    if (size <= 0) return;
    std::memcpy(base + written, bytes, static_cast<size_t>(size));
    written += size;
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    const part& p = parts[i];
    const framing& f = framings[i];
    write(f.length, f.length_size);
    if (f.copied) {
      copy_range(*p.payload, p.start, p.length, base + written);
      written += p.length;
    } else {
      // What was written so far, this packet's length included, must enter the frames before the
      // shared payload. Its tail and function number fall into a later window.
      add_windows();
      netbuf shared(*p.payload, p.start, p.length);
      frames.append_move(shared);
    }
    write(p.tail, p.tail_length);
    write(f.function.data(), static_cast<int>(f.function.size()));
  }
  add_windows();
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
  // The empty buffer runs the ordinary receiving path, with its error handling, over what was
  // kept. Bytes arriving between the two lock holds are appended behind the kept ones, so the
  // order stands.
  received(netbuf());
}

void rptChannel::stop() {
  object<rptTransport> transport;
  object<rptChannelSink> sink;
  object<rptChannel> self;
  {
    library_lock lock;
    if (!transport_ && !sink_) return;
    // Dropping the neighbours may release the last outside references to this object, so it holds
    // one to itself until the end.
    self = object<rptChannel>(this);
    // Swapping both out under the lock leaves nothing for a second or nested call, so broken is
    // reported once.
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
    // Logging has its own try block, so a failure in name() cannot keep broken from the sink.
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
      // Only noted here, so that stop() makes its callbacks after this lock hold has ended.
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
    // In 4-byte framing the mark would read as length 0x52464220, far above k_max_body, so no
    // valid packet stream starts with it.
    if (netbuf(receive_buffer_, 0, k_raw_stream_mark_size).compare(k_raw_stream_mark, k_raw_stream_mark_size) == 0) {
      mode_ = stream_mode::raw;
      netbuf stream;
      // The sink gets the buffered bytes with the mark still in front.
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
    // Handling the previous packet may have stopped the channel; the remaining packets are then
    // not delivered.
    if (!sink_) return;
    const object<rptChannelSink> sink = sink_;
    sink->received_channel(function, body);
  }
}

bool rptChannel::take_body_(netbuf& body) {
  int64_t length = 0;
  int header = 0;
  // Read afresh for each body, since the sink may switch the framing between two packets.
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
    // Refused before the body is waited for, so an oversized length is never buffered towards; the
    // limit also keeps the casts to int below in range.
    if (value >= k_max_body) throw exception::function("received");
    length = value;
  }
  // Nothing has been removed yet, so the next call reads the same header again. A 10-byte body
  // behind a 4-byte header waits until 14 bytes are there.
  if (receive_buffer_.size() - header < length) return false;
  body = netbuf(receive_buffer_, header, static_cast<int>(length));
  receive_buffer_.erase_front(header + static_cast<int>(length));
  return true;
}

netbuf rptChannel::frame_(const netbuf& body) const {
  if (!vint_framing_) return packetize(body);
  netbuf framed(body);
  // The body already ends with its function number, so the length counts that too.
  vint_push(framed, static_cast<uint64_t>(body.size()), false);
  return framed;
}

// Waiting bytes are already framed, so they keep the framing in force when they were sent.
void rptChannel::send_framed_(const netbuf& bytes) {
  if (transport_)
    transport_->send(bytes);
  else
    pending_output_.append(bytes);
}

}  // namespace vexa
