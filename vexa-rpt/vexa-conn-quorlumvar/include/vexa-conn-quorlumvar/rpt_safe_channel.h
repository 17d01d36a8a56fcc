#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/threads/semaphore.h"
#include "vexa-conn-quorlumvar/rpt_channel.h"

namespace vexa {

// Thrown by a channel factory that has no carrier to give now because the
// connection below it is gone; the session connects again and then asks the
// channel to reconnect.
class repeat_connect : public exception {
public:
  using exception::exception;
};

// A failed connect with a title and a text for the user; the connection
// driver shows only the text.
class error_connect : public exception {
public:
  error_connect(std::string title, std::string text)
      : exception(text), title_(std::move(title)), text_(std::move(text)) {}
  const std::string& title() const { return title_; }
  const std::string& text() const { return text_; }

private:
  std::string title_;
  std::string text_;
};

// The receiver of a reliable channel (the session). Every call comes with
// the library lock held; the receiver may call back into the channel. The
// order of the virtual operations is part of the interface.
class rptSafeChannelSink {
public:
  rptSafeChannelSink() = default;
  rptSafeChannelSink(const rptSafeChannelSink&) = delete;
  rptSafeChannelSink& operator=(const rptSafeChannelSink&) = delete;
  virtual ~rptSafeChannelSink();

  // Put before every log line of the channel.
  virtual std::string name() = 0;
  // Bytes of a peer that turned the carrier into a raw stream.
  virtual void received(const netbuf& bytes) = 0;
  // One data packet, exactly once and in order per channel.
  virtual void received_channel(int32_t channel, const netbuf& payload) = 0;
  // "connected", "session_connect", "broken", "connect_failed",
  // "invalid_reconnect" or "stopped".
  virtual void channel_status(const std::string& status) = 0;
  // The carrier has taken everything handed to it so far.
  virtual void queue_empty() = 0;
  // The peer restarted: both sides begin their counts again.
  virtual void channel_reinit() = 0;
};

// Makes the carrier of one connection attempt: an rptChannel with the given
// sink, started over a fresh connection. Called by the reliable channel's
// worker without the library lock. Throws repeat_connect when the session
// must connect again first, anything else when no carrier can be made.
class rptChannelFactory {
public:
  rptChannelFactory() = default;
  rptChannelFactory(const rptChannelFactory&) = delete;
  rptChannelFactory& operator=(const rptChannelFactory&) = delete;
  virtual ~rptChannelFactory();

  virtual vexa::object<rptChannel> get_channel(const vexa::object<rptChannelSink>& sink) = 0;
};

class sc_thread;
class rsc_stop;

// An ordered, loss-free stream of numbered sub-channels that outlives the
// carriers beneath it. Data packets are numbered as they are handed to a
// carrier and kept until the peer acknowledges them; after every new
// carrier the two sides run a short handshake on the control channel,
// authenticate each other with the session secret and resend what the
// other has not received. A worker thread owns the carriers' life.
//
// Every operation takes the library lock. Make it with vexa::object<>:
// the worker and the carriers hold counted references to it.
class rptSafeChannel : public rptChannelSink {
public:
  // Payloads longer than this are cut into pieces of this size when the
  // peer accepts fragments.
  static constexpr int k_fragment_size = 1024;
  // The carrier takes queued packets in groups of up to this many bytes,
  // one record's worth of the TLS below: a burst of pieces makes few
  // records, and a packet of another channel waits behind one group only.
  static constexpr int k_send_group = 16384;
  // The pieces held for runs not yet ended, over all channels together. A
  // peer that makes them grow past this is at fault: what is held is
  // dropped and the carrier is stopped.
  static constexpr size_t k_max_reassembly_bytes = 16 * 1024 * 1024;
  // A peer that lets this many data packets go unacknowledged is not
  // keeping up its side: the carrier is stopped.
  static constexpr size_t k_max_unacknowledged = 100000;

  // client: this side opens every handshake. control_channel carries the
  // handshake and acknowledgements. The sink's name is taken now.
  rptSafeChannel(bool client, int32_t control_channel, const vexa::object<rptSafeChannelSink>& sink);
  ~rptSafeChannel() override;
  rptSafeChannel(const rptSafeChannel&) = delete;
  rptSafeChannel& operator=(const rptSafeChannel&) = delete;

  // Starts the worker, which asks the factory for the first carrier. The
  // initial packet goes out first, once, on the initial channel. Call once.
  void start(const vexa::object<rptChannelFactory>& factory, int32_t initial_channel, const netbuf& initial_packet);
  // Queues a data packet; never blocks and never fails for lack of a
  // carrier. While another thread holds the library lock (the carrier's
  // thread holds it for long stretches while it sends a backlog) the
  // packet is posted for that thread, which takes it up at its next
  // queue-empty, or for the worker; the caller does not wait for its turn.
  void send(int32_t channel, const netbuf& payload);
  // Reports a status to the sink, or only logs it when the sink is gone.
  // Library lock held by the caller.
  void status(const std::string& text);
  // Ends the channel on a stop thread: after grace seconds, or as soon as
  // the queues are empty. clean drops the queues at once.
  void stop(int64_t grace_seconds, bool clean);
  // Asks the worker to replace the carrier (or to get one when idle).
  void reconnect();

  // The session's secret mode, chosen once after construction. reveal:
  // this side makes the secret and tells it in its next handshake;
  // otherwise it takes the one the peer tells.
  void secret_reveal(bool reveal);
  // Restores "secret_local" and "secret_remote" of a previous run; without
  // both, the desk reveals and the client adopts.
  void secret_set(const std::map<std::string, std::string>& secrets);
  // Saves the secrets for a later restart.
  void secret_get(std::map<std::string, std::string>& secrets);

  // The handshake found the peer's received count: drops what it has and
  // resends the rest.
  void session_connected(uint64_t peer_received);
  // The peer failed to prove itself or contradicted itself: the sent
  // packets are dropped, "invalid_reconnect" is reported and the carrier is
  // stopped; the worker then gets a fresh one.
  void invalid_reconnect();
  void switch_state_(int32_t state);
  // Numbers a data packet handed to the carrier and keeps it for resending.
  // Throws when the peer leaves too many unacknowledged.
  void packet_sent_(int32_t channel, const netbuf& packet);
  // Logs that the peer leaves too many unacknowledged and throws.
  [[noreturn]] void refuse_unacknowledged_();

  // From the current carrier.
  std::string name() override;
  void received(const netbuf& bytes) override;
  void broken() override;
  void queue_empty() override;
  void received_channel(int32_t channel, const netbuf& packet) override;

  // True from a completed handshake until the carrier breaks. Read under
  // the library lock.
  bool connected = false;
  // When the last packet came from the peer (relative milliseconds; the
  // creation time before the first). Read under the library lock.
  int64_t last_received() const { return last_received_; }
  // The current carrier's peer speaks the current handshake. Read under
  // the library lock.
  bool protocol2() const { return protocol2_; }

private:
  friend class sc_thread;
  friend class rsc_stop;
  class carrier_link;

  // A data packet as the carrier sends it: the bytes [start, start +
  // length) of a payload, which all pieces cut from it share, then the
  // fragment trailer of flag (none for k_no_trailer). A piece thus needs
  // no buffer of its own, neither queued nor kept for resending.
  struct packet_slice {
    std::shared_ptr<const netbuf> payload;
    int32_t start;
    int32_t length;
    int32_t flag;

    // All of payload, without a trailer.
    static packet_slice whole(std::shared_ptr<const netbuf> payload);
    // With the trailer.
    int size() const;
    // The packet's bytes, payload shared.
    netbuf bytes() const;
  };
  struct sent_packet {
    uint64_t number;
    int32_t channel;
    packet_slice packet;
  };
  // A queued packet; whole marks a payload queued before the peer's
  // fragment setting was known, cut when it is taken for sending.
  struct queued_packet {
    packet_slice packet;
    bool whole;
  };
  using send_group = std::vector<std::pair<int32_t, packet_slice>>;

  // Worker states.
  static constexpr int32_t k_stopped = -1;
  static constexpr int32_t k_idle = 0;
  static constexpr int32_t k_open = 1;
  static constexpr int32_t k_wanted = 2;

  // Hands queued packets to the carrier, one per queue_empty. Library lock
  // held.
  void handle_send_();
  // Moves the packets senders have posted into the queues, in the order
  // they were posted. Library lock held.
  void take_posted_();
  void queue_(int32_t channel, netbuf payload);
  // Drops what is queued and what senders posted.
  void clear_queues_();
  // Takes the next packet off the cyclic scheduler into channel and packet;
  // false when every queue is empty, or when the packet is larger than
  // room, which leaves it and the scheduler as they were.
  bool next_queued_(int32_t& channel, packet_slice& packet, int room);
  // Whether any queue holds a packet.
  bool has_queued_() const;
  // Appends the payload to queue as pieces with their trailers (one whole
  // one when it is short).
  void queue_pieces_(std::deque<queued_packet>& queue, const std::shared_ptr<const netbuf>& payload);
  // Numbers the packets of a group, in order, and keeps them for resending,
  // in one step. The group fits within the acknowledgement cap.
  void group_sent_(const send_group& group);
  // Hands a group to the carrier in one send.
  static void send_group_(rptChannel& carrier, const send_group& group);
  void data_packet_(int32_t channel, netbuf packet);
  // A data packet, or a piece of one, from a peer that has not proven
  // itself on the current carrier: the reconnect fails.
  void refuse_unproven_();
  void acknowledge_();
  void drop_acknowledged_(uint64_t count);
  // Forgets everything counted and queued: the peer restarted.
  void reset_counts_();

  // The handshake on the control channel.
  void control_packet_(netbuf packet);
  void open_carrier_();
  void init_current_(const std::string& peer_challenge, bool vint);
  void init_short_(uint64_t peer_received, const std::string& token, bool vint);
  void auth2_(netbuf& packet);
  void auth_(netbuf& packet);
  void send_init_(bool with_challenge, const std::string& token);
  void send_control_(const netbuf& packet);

  // One pass of the worker after a wake-up; false once the channel has
  // stopped.
  bool worker_pass_(const errlog& thread_log);
  // Asks the factory for a carrier and opens it. Called without the
  // library lock.
  void fetch_carrier_(const errlog& thread_log);
  // The stop thread's test: true once the channel has ended.
  bool check_stop_(int64_t deadline);

  // Takes the carrier out; what a replaced carrier still reports is
  // ignored from now on.
  vexa::object<rptChannel> take_carrier_();
  std::string carrier_text_() const;

  static void log_args_(const errlog& log, const char* text, std::initializer_list<std::string> args);

  std::string name_;
  errlog log_;
  vexa::object<rptSafeChannelSink> sink_;
  int32_t state_ = k_wanted;
  int64_t last_ack_time_;
  int64_t last_received_;
  uint64_t next_ack_mark_ = 10;
  uint64_t received_count_ = 0;
  const int32_t control_channel_;
  uint64_t sent_count_ = 0;
  vexa::object<rptChannelFactory> factory_;
  vexa::object<rptChannel> carrier_;
  // Counts carrier changes; a carrier's link forwards only while it is
  // current.
  uint64_t carrier_serial_ = 0;
  bool first_packet_logged_ = false;
  int32_t broken_count_ = 0;
  bool reconnect_restart_ = false;
  bool awaiting_auth_ = false;
  bool awaiting_first_packet_ = false;
  const bool client_;
  bool no_resend_ = false;
  bool stopping_ = false;
  bool protocol2_ = false;
  bool reveal_ = false;
  bool adopt_ = false;
  std::string challenge_;
  std::string secret_;
  std::string challenge_sent_;
  std::string secret_local_;
  std::string secret_remote_;
  std::map<int32_t, netbuf> reassembly_;
  // The bytes held in reassembly_.
  size_t reassembly_bytes_ = 0;
  semaphore wake_up_{0x7fffffff, 1};
  std::map<int32_t, std::deque<queued_packet>> queues_;
  // Packets that senders posted and that no holder of the library lock has
  // queued yet; guarded by posted_mutex_, under which the library lock is
  // never taken.
  std::mutex posted_mutex_;
  std::deque<std::pair<int32_t, netbuf>> posted_;
  std::atomic<bool> has_posted_{false};
  std::deque<sent_packet> sent_packets_;
  int32_t initial_channel_ = 0;
  netbuf initial_packet_;
  // 64 bits so that moving past the highest channel number cannot overflow.
  int64_t cursor_ = 0;
  // Written under the library lock; read also by senders without it.
  std::atomic<bool> ready_to_send_{false};
  // handle_send_, or a handshake step, is running on this thread's stack.
  bool sending_ = false;
  bool handshaking_ = false;
  bool fragmentation_ = false;
};

}  // namespace vexa
