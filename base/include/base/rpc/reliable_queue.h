#pragma once

#include <cstdint>
#include <map>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/netmt_packet_handled.h"

// A state report goes out in front of the next data packet once more
// payload bytes than this have arrived since the last one.
extern int64_t vexa_rqueue_report_state_size_limit;
// ... or once this many ms have passed since the last one, if anything has
// arrived meanwhile.
extern int64_t vexa_rqueue_report_state_time_limit;

namespace vexa {

// What a reliable queue needs from its surroundings.
class rqueue_api {
public:
  // The relative time in ms.
  virtual int64_t relative_time() = 0;
  // Ends the process; does not return.
  [[noreturn]] virtual void drop_dead() = 0;

protected:
  rqueue_api() = default;
  ~rqueue_api() = default;
  rqueue_api(const rqueue_api&) = delete;
  rqueue_api& operator=(const rqueue_api&) = delete;
};

// The library's own environment: the relative clock and the process's
// fatal stop.
extern rqueue_api* default_rqueue_api;

// The reliable queue: numbers the packets that its user sends and keeps
// each one until the peer confirms it, so that they can be sent again over
// a new transport after a reconnect; cuts the incoming byte stream into
// packets, counts them, and reports the count to the peer from time to
// time.
//
// Wire frames:
//   data     vint(payload length + 1), payload
//   control  vint 0, vint(body length), body
// where a body is the received count (unsigned long long) followed by the
// flags (int) as packet fields: flags 0 is a state report, flags 1 asks
// the peer for one. The queue sends only state reports.
//
// The queue does no input or output: its owner moves packets between the
// queue, the transport and the user, and drives reconnects. It has no lock;
// the owner serialises all calls.
class rqueue {
public:
  // Neither incoming payloads nor incoming control bodies may announce more
  // than this many bytes, and the user may not queue larger payloads.
  static constexpr int k_max_frame_length = 16 * 1024 * 1024;

  // Whether reconnects are logged; on by default.
  static bool g_log;

  // An empty queue. The first argument is part of the owners' calling
  // convention (they pass false) and changes nothing.
  rqueue(bool unused, rqueue_api* api);
  ~rqueue();
  rqueue(const rqueue&) = delete;
  rqueue& operator=(const rqueue&) = delete;

  // Frames packet as a data packet under the next sequence number and keeps
  // it, with token, until the peer confirms it. packet and token are left
  // empty. Throws vexa::exception::function("push_by_user") for a payload
  // above k_max_frame_length, leaving both untouched.
  void push_by_user(netbuf& packet, netmt_packet_handled& token);

  // The next bytes to write to the transport, with the token of the data
  // packet they carry (empty for a resend or a bare report). A state report
  // is put in front when one is due. False when there is nothing to send.
  bool pop_for_network(netbuf& out, netmt_packet_handled& token);

  // A state report with the current received count, replacing out or
  // appended to it.
  void flush_packet(netbuf& out, bool append);

  // Takes bytes read from the transport (data is left empty) and processes
  // every complete frame; the rest waits for more bytes. Every data packet
  // cut in this call gets its own reference to token, which is then
  // cleared. Frames before a bad one are processed; then it throws:
  // - vexa::exception::function("push_by_network") with " frame too long"
  //   when a frame announces more than k_max_frame_length bytes (the frame
  //   stays unread, so every later call throws the same);
  // - the packet codec's exception for a malformed vint or control body
  //   (a body is consumed before it is read);
  // - "received_ok" (below) for a state report that does not fit.
  void push_by_network(netbuf& data, netmt_packet_handled& token);

  // The oldest received payload and its token; false when none is waiting.
  bool pop_for_user(netbuf& out, netmt_packet_handled& token);

  // The peer has received the first state packets: they are released. With
  // rewind, everything after state is sent again. Throws
  // vexa::exception::function("received_ok"), changing nothing, when state
  // is above what was sent or behind packets that were released already.
  void received_ok(uint64_t state, bool rewind);

  // A new transport replaces the old one and the peer has received
  // peer_state packets: unread bytes of the old transport are dropped and
  // everything after peer_state will be sent again. Throws as received_ok.
  void reconnected(uint64_t peer_state);

  // The number of data packets received, across reconnects.
  uint64_t received_state() const { return received_state_; }

private:
  struct entry {
    netbuf packet;
    netmt_packet_handled token;
  };

  bool report_due() const;
  // Cuts the next complete frame off the input; false when it is not all
  // there yet.
  bool cut_frame(netbuf& frame);
  void process_control(netbuf& body);

  rqueue_api* api_;
  // By sequence number; each packet carries its frame header.
  std::map<uint64_t, entry> sent_;
  // By receive number; payloads only.
  std::map<uint64_t, entry> received_;
  uint64_t last_queued_ = 0;
  uint64_t last_sent_ = 0;
  uint64_t received_state_ = 0;
  netbuf input_;
  bool control_pending_ = false;
  bool report_requested_ = false;
  int64_t bytes_since_report_ = 0;
  int64_t last_report_time_;
};

}  // namespace vexa
