// The reliable channel in the stack the session builds: the channel, its
// framing, the TLS between the peers, and a connection below that is busy
// until the peer has taken what was sent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../../vexa-ssl/tests/support/relay_tls_material.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/threads/locks.h"
#include "support/carrier_harness.h"
#include "testing/log_catcher.h"
#include "vexa-conn-quorlumvar/rpt_channel.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"
#include "vexa-ssl/rpt_mbedtls.h"

namespace {

using carrier_harness::generous;
using carrier_harness::memory_pair;
using carrier_harness::switchboard;

constexpr int32_t k_control = -2;
constexpr int32_t k_initial = -1;
constexpr int32_t k_burst_channel = 5;
constexpr int32_t k_ping_channel = 7;
constexpr int k_packet_size = 64 * 1024;

// Holds what arrives from the connection while closed, as a peer that does
// not read; waits outside the library lock, as a socket does.
class gate : public rptTransportSink {
public:
  explicit gate(const vexa::object<rptTransportSink>& inner) : inner_(inner) {}

  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  void received(const netbuf& bytes) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return open_; });
    }
    inner_->received(bytes);
  }
  void broken() override { inner_->broken(); }
  void queue_empty() override { inner_->queue_empty(); }

private:
  const vexa::object<rptTransportSink> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
};

// A carrier as the session makes it: framing on TLS on the connection. The
// desk's side may read through a gate.
struct tls_carrier {
  vexa::object<vexa::rptChannel> channel;
  vexa::object<gate> reader;
};

tls_carrier make_tls_carrier(switchboard::state& board, int side, const vexa::object<vexa::rptChannelSink>& sink) {
  const bool desk = side == carrier_harness::desk;
  const relay_tls_test::material& material = relay_tls_test::tls_material();
  tls_carrier made;
  made.channel = vexa::object<vexa::rptChannel>(new vexa::rptChannel(sink));
  const vexa::object<vexa::rptMBEDTLS> tls(new vexa::rptMBEDTLS(
      vexa::object<rptTransportSink>(made.channel.get()),
      desk ? relay_tls_test::server_context() : relay_tls_test::client_context(material.ca_cert, "localhost"), desk));
  const vexa::object<rptTransport> end = board.take_end(side);
  made.reader = vexa::object<gate>(new gate(vexa::object<rptTransportSink>(tls.get())));
  end->set_sink(vexa::object<rptTransportSink>(made.reader.get()));
  tls->start(end);
  made.channel->start(vexa::object<rptTransport>(tls.get()));
  return made;
}

class tls_factory : public vexa::rptChannelFactory {
public:
  tls_factory(switchboard& board, int side) : board_(board.shared()), side_(side) {}

  vexa::object<vexa::rptChannel> get_channel(const vexa::object<vexa::rptChannelSink>& sink) override {
    const tls_carrier made = make_tls_carrier(*board_, side_, sink);
    std::lock_guard<std::mutex> lock(mutex_);
    reader_ = made.reader;
    changed_.notify_all();
    return made.channel;
  }

  // The gate of the newest carrier, once there is one.
  vexa::object<gate> reader() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, generous, [&] { return static_cast<bool>(reader_); });
    return reader_;
  }

private:
  const std::shared_ptr<switchboard::state> board_;
  const int side_;
  std::mutex mutex_;
  std::condition_variable changed_;
  vexa::object<gate> reader_;
};

// The session's side: records the order in which packets arrive, with
// their sizes and first bytes, and the statuses.
class arrivals : public vexa::rptSafeChannelSink {
public:
  struct arrival {
    int32_t channel;
    int size;
    std::string head;
  };

  explicit arrivals(std::string name) : name_(std::move(name)) {}

  std::string name() override { return name_; }
  void received(const netbuf&) override {}
  void received_channel(int32_t channel, const netbuf& payload) override {
    std::string head;
    netbuf(payload, 0, 8).append_from_back(head, 8);
    std::lock_guard<std::mutex> lock(mutex_);
    arrivals_.push_back({channel, payload.size(), head});
    changed_.notify_all();
  }
  void channel_status(const std::string& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.push_back(status);
    changed_.notify_all();
  }
  void queue_empty() override {}
  void channel_reinit() override {}

  bool wait_until(const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, generous, condition);
  }
  bool wait_for_status(const std::string& status) {
    return wait_until([&] { return std::find(statuses_.begin(), statuses_.end(), status) != statuses_.end(); });
  }
  // A long burst may take longer than one bound on a slow build: false only
  // when none arrived for a whole bound.
  bool wait_for_packets(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const size_t before = arrivals_.size();
      if (changed_.wait_for(lock, generous, [&] { return arrivals_.size() >= count; })) return true;
      if (arrivals_.size() == before) return false;
    }
  }
  std::vector<arrival> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }
  std::vector<std::string> statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }

private:
  const std::string name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<arrival> arrivals_;
  std::vector<std::string> statuses_;
};

struct peer {
  peer(switchboard& board, bool client, const std::string& name)
      : stub(new arrivals(name)),
        factory(new tls_factory(board, client ? carrier_harness::client : carrier_harness::desk)),
        channel(new vexa::rptSafeChannel(client, k_control, vexa::object<vexa::rptSafeChannelSink>(stub.get()))) {
    channel->secret_set({});
  }
  void start() { channel->start(vexa::object<vexa::rptChannelFactory>(factory.get()), k_initial, netbuf()); }
  void stop() {
    channel->stop(0, true);
    EXPECT_TRUE(stub->wait_for_status("stopped"));
  }

  vexa::object<arrivals> stub;
  vexa::object<tls_factory> factory;
  vexa::object<vexa::rptSafeChannel> channel;
};

// A client and a desk connected over the stack.
struct session {
  explicit session(bool queue_empty_at_once = false) : board(queue_empty_at_once) {
    desk.start();
    client.start();
    EXPECT_TRUE(client.stub->wait_for_status("session_connect"));
    EXPECT_TRUE(desk.stub->wait_for_status("session_connect"));
  }
  ~session() {
    desk.factory->reader()->open();
    client.stop();
    desk.stop();
  }
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  switchboard board;
  peer client{board, true, "C.0 "};
  peer desk{board, false, "D.0 "};
};

// A packet of the burst: its number in the first eight bytes, then bytes
// that every packet shares.
netbuf burst_packet(uint64_t number, const netbuf& body) {
  netbuf packet = netbuf::from_string(std::string(reinterpret_cast<const char*>(&number), 8));
  packet.append(body);
  return packet;
}

TEST(safe_channel_stack, a_small_packet_is_not_stuck_behind_the_backlog_of_another_channel) {
  session s;
  const vexa::object<gate> reader = s.desk.factory->reader();
  reader->close();
  constexpr int k_burst = 32;
  const netbuf body = netbuf::from_string(std::string(k_packet_size - 8, 'b'));
  for (int i = 0; i < k_burst; ++i) s.client.channel->send(k_burst_channel, burst_packet(i, body));
  s.client.channel->send(k_ping_channel, netbuf::from_string("ping"));
  reader->open();
  ASSERT_TRUE(s.desk.stub->wait_for_packets(k_burst + 1));

  const std::vector<arrivals::arrival> got = s.desk.stub->all();
  size_t ahead = 0;
  while (ahead < got.size() && got[ahead].channel != k_ping_channel) ++ahead;
  ASSERT_LT(ahead, got.size());
  EXPECT_EQ(got[ahead].head, "ping");
  // Ahead of it only what the layers below hold: the plaintext the TLS
  // layer may keep and one batch on its way, not the whole burst.
  EXPECT_LE(ahead * k_packet_size,
            static_cast<size_t>(vexa::rptMBEDTLS::k_output_low_water + vexa::rptMBEDTLS::k_batch_size));
  for (size_t i = 0, number = 0; i < got.size(); ++i) {
    if (i == ahead) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].channel, k_burst_channel);
    EXPECT_EQ(got[i].size, k_packet_size);
    EXPECT_EQ(got[i].head, std::string(reinterpret_cast<const char*>(&number), 8));
    ++number;
  }
}

// A connection that takes every write at once is never busy, so nothing
// below the reliable channel merges the pieces of a long packet: the
// channel hands them down in groups of a record's size.
TEST(safe_channel_stack, the_pieces_of_a_long_packet_go_down_in_groups_of_a_record) {
  session s(true);
  memory_pair& connection = s.board.pair(0);
  const int before = connection.sends(carrier_harness::client);
  const std::string payload(k_packet_size, 'p');
  s.client.channel->send(k_burst_channel, netbuf::from_string(payload));
  ASSERT_TRUE(s.desk.stub->wait_for_packets(1));
  const int pieces = k_packet_size / vexa::rptSafeChannel::k_fragment_size;
  const int per_group = vexa::rptSafeChannel::k_send_group / vexa::rptSafeChannel::k_fragment_size - 1;
  EXPECT_LE(connection.sends(carrier_harness::client) - before, (pieces + per_group - 1) / per_group);
  const std::vector<arrivals::arrival> got = s.desk.stub->all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].channel, k_burst_channel);
  EXPECT_EQ(got[0].size, k_packet_size);
}

// More pieces than the acknowledgement cap, sent while the peer does not
// read: only what the layers below took counts as sent, so the carrier
// stays.
TEST(safe_channel_stack, a_burst_of_more_pieces_than_the_acknowledgement_cap_keeps_the_carrier) {
  session s;
  const vexa::object<gate> reader = s.desk.factory->reader();
  reader->close();
  constexpr int k_burst = 2000;
  static_assert(size_t{k_burst} * (k_packet_size / vexa::rptSafeChannel::k_fragment_size) >
                vexa::rptSafeChannel::k_max_unacknowledged);
  const netbuf body = netbuf::from_string(std::string(k_packet_size - 8, 'b'));
  for (int i = 0; i < k_burst; ++i) s.client.channel->send(k_burst_channel, burst_packet(i, body));
  reader->open();
  ASSERT_TRUE(s.desk.stub->wait_for_packets(k_burst)) << s.desk.stub->all().size();
  const std::vector<arrivals::arrival> got = s.desk.stub->all();
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].head == std::string(reinterpret_cast<const char*>(&i), 8)) continue;
    ADD_FAILURE() << "packet " << i << " out of order";
    break;
  }
  EXPECT_THAT(s.client.stub->statuses(), testing::ElementsAre("connected", "session_connect"));
}

// A desk that reads everything and answers the handshake in its short
// form, but never acknowledges.
class silent_desk : public vexa::rptChannelSink {
public:
  static vexa::object<silent_desk> attach(switchboard& board) {
    vexa::object<silent_desk> desk(new silent_desk);
    desk->carrier_ = make_tls_carrier(*board.shared(), carrier_harness::desk,
                                      vexa::object<vexa::rptChannelSink>(desk.get()))
                         .channel;
    return desk;
  }
  void close() {
    const vexa::object<vexa::rptChannel> carrier = carrier_;
    carrier->stop();
  }

  void received(const netbuf&) override {}
  void broken() override {}
  void queue_empty() override {}
  void received_channel(int32_t function, const netbuf& payload) override {
    if (function != k_control) return;
    netbuf fields(payload);
    std::string name;
    vexa_packet<std::string>::pop(fields, name);
    if (name != "init") return;
    netbuf answer;
    vexa_packet<uint64_t>::push(answer, 0);
    vexa_packet<const char*>::push(answer, "init");
    carrier_->send(k_control, answer);
  }

private:
  vexa::object<vexa::rptChannel> carrier_;
};

TEST(safe_channel_stack, a_peer_that_reads_but_never_acknowledges_still_loses_the_carrier) {
  vexa_testing::log_catcher log({"C.0 "});
  switchboard board;
  const vexa::object<silent_desk> desk = silent_desk::attach(board);
  peer client(board, true, "C.0 ");
  client.start();
  ASSERT_TRUE(client.stub->wait_for_status("session_connect"));
  for (size_t i = 0; i <= vexa::rptSafeChannel::k_max_unacknowledged; ++i)
    client.channel->send(0, netbuf::from_string("u"));
  EXPECT_TRUE(client.stub->wait_for_status("broken"));
  client.stop();
  const std::vector<std::string> lines = log.snapshot();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("peer leaves 100000 packets unacknowledged, dropping the carrier") != std::string::npos;
  })) << testing::PrintToString(lines);
  desk->close();
}

}  // namespace
