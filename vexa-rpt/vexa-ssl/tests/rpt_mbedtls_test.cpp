#include "vexa-ssl/rpt_mbedtls.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "support/relay_tls_material.h"
#include "vexa-conn-quorlumvar/rpt_channel.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using relay_tls_test::client_context;
using relay_tls_test::server_context;
using vexa::object;
using vexa_testing::thrown_text;

const relay_tls_test::material& material() { return relay_tls_test::tls_material(); }

// What a layer above the TLS layer hears, in order.
class recording_sink : public rptTransportSink {
public:
  explicit recording_sink(std::string name = "UP ") : name_(std::move(name)) {}
  std::string name() override { return name_; }
  void received(const netbuf& message) override {
    events.push_back("received");
    bytes += message.to_string();
    if (on_received) on_received();
  }
  void broken() override { events.push_back("broken"); }
  void queue_empty() override { events.push_back("queue_empty"); }

  int count(const std::string& event) const { return static_cast<int>(std::count(events.begin(), events.end(), event)); }

  std::vector<std::string> events;
  std::string bytes;
  // Runs after each received.
  std::function<void()> on_received;

private:
  std::string name_;
};

// The layer below: keeps what is sent until the test moves it on.
class recording_transport : public rptTransport {
public:
  void send(const netbuf& message) override {
    if (refuse_sends)
      throw vexa::exception("connection lost");
    sent += message.to_string();
    ++sends;
    if (!drains_into)
      return;
    ++depth_;
    deepest = std::max(deepest, depth_);
    drains_into->queue_empty();
    --depth_;
  }
  void disconnect() override { ++disconnects; }
  void set_sink(const object<rptTransportSink>&) override {}
  void no_delay() override { ++no_delays; }
  int64_t last_received() override { return 4711; }
  void ioctl(const std::string& name, std::string& value) override { value = "below " + name + " " + value; }

  std::string take() { return std::exchange(sent, std::string()); }

  std::string sent;
  int sends = 0;
  bool refuse_sends = false;
  int disconnects = 0;
  int no_delays = 0;
  // When set, each send reports the queue empty from inside, as a layer
  // below does that writes at once; deepest is how far those reports nest.
  vexa::rptMBEDTLS* drains_into = nullptr;
  int deepest = 0;

private:
  int depth_ = 0;
};

// A server TLS layer over a recording transport, with a recording sink
// above it.
struct server_layer {
  explicit server_layer(object<vexa::mbedtls_ctx> context = server_context())
      : upper(new recording_sink("SRV ")),
        lower(new recording_transport),
        tls(new vexa::rptMBEDTLS(object<rptTransportSink>(upper.get()), context, true)) {
    tls->start(object<rptTransport>(lower.get()));
  }

  void receive(const std::string& bytes) { tls->received(netbuf::from_string(bytes)); }

  object<recording_sink> upper;
  object<recording_transport> lower;
  object<vexa::rptMBEDTLS> tls;
};

object<vexa::SSLFilter> client_filter(const std::string& ciphers = "") {
  return vexa::mbedtls_create_filter(client_context(material().ca_cert, "localhost", ciphers), false, "MUX ");
}

std::string text_of(const netbuf& buffer) { return buffer.to_string(); }

// Moves records both ways until both sides have finished; the server's
// sink must hear nothing before its handshake is done. Returns the
// plaintext the filter yielded on the way.
std::string handshake(vexa::SSLFilter& client, server_layer& server) {
  std::string plaintext;
  for (int round = 0; round < 20 && !(client.handshake_done() && server.tls->handshake_done()); ++round) {
    server.receive(text_of(client.take_output()));
    if (!server.tls->handshake_done()) {
      EXPECT_TRUE(server.upper->events.empty());
    }
    plaintext += text_of(client.decrypt(netbuf::from_string(server.lower->take())));
  }
  EXPECT_TRUE(client.handshake_done() && server.tls->handshake_done());
  return plaintext;
}

std::string pattern(size_t size, int seed) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) + i / 4093) & 0xff);
  return text;
}

bool has_line(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

TEST(rpt_mbedtls, a_client_filter_and_a_server_layer_carry_a_megabyte_each_way) {
  struct Case {
    const char* server_ciphers;
    const char* negotiated;
  };
  const Case cases[] = {
      {"", "ciphersuite=TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384 dhm_ctx="},
      {"DHE-RSA-AES256-GCM-SHA384", "ciphersuite=TLS-DHE-RSA-WITH-AES-256-GCM-SHA384 dhm_ctx={len=2048bits}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.negotiated);
    vexa_testing::log_catcher log({"MUX.MBEDTLS."});
    auto client = client_filter();
    server_layer server(server_context(c.server_ciphers));
    EXPECT_EQ(handshake(*client, server), "");
    EXPECT_THAT(server.upper->events, testing::ElementsAre("queue_empty"));
    EXPECT_TRUE(has_line(log.lines, c.negotiated)) << testing::PrintToString(log.lines);

    const std::string up = pattern(1 << 20, 1);
    server.receive(text_of(client->encrypt(netbuf::from_string(up))));
    EXPECT_EQ(server.upper->bytes, up);

    // One batch goes down at once, each further one after the layer below
    // has reported its queue empty.
    const std::string down = pattern(1 << 20, 2);
    server.tls->send(netbuf::from_string(down));
    std::string stream;
    for (std::string batch = server.lower->take(); !batch.empty(); batch = server.lower->take()) {
      stream += batch;
      server.tls->queue_empty();
    }
    EXPECT_EQ(text_of(client->decrypt(netbuf::from_string(stream))), down);
    EXPECT_EQ(text_of(client->take_output()), "");
    EXPECT_EQ(server.upper->events.back(), "queue_empty");
    EXPECT_EQ(server.upper->count("broken"), 0);
  }
}

// The lengths of the application-data records in a stream of whole
// records.
std::vector<int> data_records(const std::string& stream) {
  std::vector<int> lengths;
  for (size_t at = 0; at + 5 <= stream.size();) {
    const int length = (static_cast<unsigned char>(stream[at + 3]) << 8) | static_cast<unsigned char>(stream[at + 4]);
    if (stream[at] == 0x17) lengths.push_back(length);
    at += 5 + static_cast<size_t>(length);
  }
  return lengths;
}

// A burst of small sends while the layer below has not reported its queue
// empty waits and then goes down as full records, in one send.
TEST(rpt_mbedtls, small_sends_while_the_layer_below_is_busy_go_down_as_full_records) {
  auto client = client_filter();
  server_layer server;
  handshake(*client, server);
  server.lower->sends = 0;

  server.tls->send(netbuf::from_string("first"));
  const std::string first = server.lower->take();
  EXPECT_EQ(data_records(first).size(), 1u);
  EXPECT_EQ(server.lower->sends, 1);

  std::string burst;
  for (int i = 0; i < 16; ++i) {
    const std::string piece = pattern(1024, i);
    burst += piece;
    server.tls->send(netbuf::from_string(piece));
  }
  EXPECT_EQ(server.lower->sent, "");
  server.tls->queue_empty();
  const std::string coalesced = server.lower->take();
  const std::vector<int> records = data_records(coalesced);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_GE(records[0], 16384);
  EXPECT_EQ(server.lower->sends, 2);
  EXPECT_EQ(text_of(client->decrypt(netbuf::from_string(first + coalesced))), "first" + burst);
}

// A backlog goes down one batch per queue-empty of the layer below, each in
// one send of at most k_batch_size bytes of plaintext: the layer below
// reports once per send, and more sends per report would make reports
// pile up, each setting off another batch, ahead of what is received.
TEST(rpt_mbedtls, a_backlog_goes_down_one_batch_per_queue_empty) {
  constexpr int k_batches = 8;
  auto client = client_filter();
  server_layer server;
  handshake(*client, server);
  server.tls->send(netbuf::from_string("makes the layer below busy"));
  std::string plaintext = text_of(client->decrypt(netbuf::from_string(server.lower->take())));

  const std::string backlog = pattern(k_batches * vexa::rptMBEDTLS::k_batch_size, 3);
  server.tls->send(netbuf::from_string(backlog));
  EXPECT_EQ(server.lower->sent, "");
  for (int round = 0; round < k_batches; ++round) {
    SCOPED_TRACE(round);
    server.lower->sends = 0;
    server.tls->queue_empty();
    EXPECT_EQ(server.lower->sends, 1);
    const std::string batch = text_of(client->decrypt(netbuf::from_string(server.lower->take())));
    EXPECT_EQ(batch.size(), static_cast<size_t>(vexa::rptMBEDTLS::k_batch_size));
    plaintext += batch;
  }
  server.tls->queue_empty();
  EXPECT_EQ(server.lower->sent, "");
  EXPECT_EQ(plaintext, "makes the layer below busy" + backlog);
}

// A layer below that writes at once and says so from inside its send gets
// the backlog batch after batch in that one send, with no report nested in
// another, and the layer above hears once that little waits.
TEST(rpt_mbedtls, a_layer_below_that_drains_inside_its_send_takes_a_backlog_in_one_go) {
  constexpr int k_batches = 8;
  auto client = client_filter();
  server_layer server;
  handshake(*client, server);
  server.lower->drains_into = server.tls.get();
  server.lower->sends = 0;
  server.upper->events.clear();

  const std::string backlog = pattern(k_batches * vexa::rptMBEDTLS::k_batch_size, 5);
  server.tls->send(netbuf::from_string(backlog));
  EXPECT_EQ(server.lower->sends, k_batches);
  EXPECT_EQ(server.lower->deepest, 1);
  EXPECT_THAT(server.upper->events, testing::ElementsAre("queue_empty"));
  EXPECT_EQ(text_of(client->decrypt(netbuf::from_string(server.lower->take()))), backlog);
  server.lower->drains_into = nullptr;
}

// The layer above may go on sending while less than the low-water mark
// waits here; beyond it, it hears queue_empty once the layer below has
// taken the batch.
TEST(rpt_mbedtls, the_layer_above_hears_queue_empty_while_little_waits) {
  auto client = client_filter();
  server_layer server;
  handshake(*client, server);
  server.tls->send(netbuf::from_string("makes the layer below busy"));
  const std::string first = server.lower->take();
  server.upper->events.clear();

  const std::string half(vexa::rptMBEDTLS::k_output_low_water / 2, 'h');
  server.tls->send(netbuf::from_string(half));
  EXPECT_THAT(server.upper->events, testing::ElementsAre("queue_empty"));
  server.tls->send(netbuf::from_string(half));
  EXPECT_THAT(server.upper->events, testing::ElementsAre("queue_empty"));
  EXPECT_EQ(server.lower->sent, "");

  server.tls->queue_empty();
  EXPECT_THAT(server.upper->events, testing::ElementsAre("queue_empty", "queue_empty"));
  const std::string batch = server.lower->take();
  EXPECT_EQ(data_records(batch).size(), static_cast<size_t>(vexa::rptMBEDTLS::k_output_low_water / 16384));
  EXPECT_EQ(text_of(client->decrypt(netbuf::from_string(first + batch))), "makes the layer below busy" + half + half);
}

// The owner of a function-packet channel over a TLS layer; hears nothing
// the tests look at.
class quiet_channel_sink : public vexa::rptChannelSink {
public:
  std::string name() override { return "CH "; }
  void received(const netbuf&) override {}
  void broken() override {}
  void queue_empty() override {}
  void received_channel(int32_t, const netbuf&) override {}
};

// Groups of pieces that the function-packet channel writes into one buffer
// go down, while the layer below is busy, as full records that run on
// across packets and groups, with the plaintext of the same packets sent
// one by one.
TEST(rpt_mbedtls, groups_of_framed_pieces_go_down_in_full_records) {
  // The pieces of a plug-in socket's packet and a whole short one of
  // another socket, as the reliable channel hands them over.
  const netbuf payload = netbuf::from_string(pattern(15 * 1024 + 500, 9));
  const netbuf whole = netbuf::from_string(pattern(700, 10));
  const char piece_trailer[] = {1, 1, 2, 1};
  const char last_trailer[] = {2, 1, 2, 1};
  const char whole_trailer[] = {0, 1, 1};
  std::vector<vexa::rptChannel::part> group;
  for (int i = 0; i < 15; ++i) group.push_back({1, &payload, 1024 * i, 1024, piece_trailer, 4});
  group.push_back({2, &whole, 0, 700, whole_trailer, 3});
  group.push_back({1, &payload, 15 * 1024, 500, last_trailer, 4});

  struct outcome {
    std::vector<int> records;
    std::string plaintext;
  };
  const auto run = [&](bool as_group) {
    auto client = client_filter();
    server_layer server;
    handshake(*client, server);
    const object<vexa::rptChannel> channel(
        new vexa::rptChannel(object<vexa::rptChannelSink>(new quiet_channel_sink)));
    channel->start(object<rptTransport>(server.tls.get()));
    channel->use_vint_framing();
    server.tls->send(netbuf::from_string("makes the layer below busy"));
    outcome out;
    out.plaintext = text_of(client->decrypt(netbuf::from_string(server.lower->take())));
    // A packet and two groups: the records run on from one to the next.
    channel->send(2, netbuf::from_string("ahead of the groups"));
    for (int round = 0; round < 2; ++round) {
      if (as_group) {
        channel->send(group);
        continue;
      }
      for (const vexa::rptChannel::part& p : group) {
        netbuf packet(*p.payload, p.start, p.length);
        packet.append(p.tail, p.tail ? p.tail_length : 0);
        channel->send(p.function, packet);
      }
    }
    EXPECT_EQ(server.lower->sent, "");
    server.tls->queue_empty();
    const std::string batch = server.lower->take();
    out.records = data_records(batch);
    out.plaintext += text_of(client->decrypt(netbuf::from_string(batch)));
    channel->stop();
    return out;
  };
  const outcome one_by_one = run(false);
  const outcome grouped = run(true);
  EXPECT_EQ(grouped.plaintext, one_by_one.plaintext);
  // 16384 bytes of plaintext each, but the last.
  const int full = grouped.records.front();
  ASSERT_EQ(grouped.records.size(), 3u);
  EXPECT_EQ(grouped.records[1], full);
  EXPECT_LT(grouped.records[2], full);
  EXPECT_GE(full, 16384);
}

TEST(rpt_mbedtls, only_a_client_speaks_first) {
  auto client = client_filter();
  const std::string hello = text_of(client->take_output());
  ASSERT_GE(hello.size(), 6u);
  EXPECT_EQ(hello[0], 0x16);  // a handshake record
  EXPECT_EQ(hello[5], 0x01);  // holding the client hello
  EXPECT_EQ(text_of(client->take_output()), "");
  EXPECT_FALSE(client->handshake_done());

  auto server = vexa::mbedtls_create_filter(server_context(), true, "SRV ");
  EXPECT_EQ(text_of(server->take_output()), "");
  EXPECT_EQ(text_of(server->decrypt(netbuf::from_string(hello))), "");
  const std::string answer = text_of(server->take_output());
  ASSERT_GE(answer.size(), 6u);
  EXPECT_EQ(answer[5], 0x02);  // the server hello
}

// The server's last handshake records and its first data reach the client
// in one buffer: the handshake ends and the data comes out of that call.
TEST(rpt_mbedtls, the_end_of_the_handshake_and_data_in_one_buffer) {
  auto client = client_filter();
  auto server = vexa::mbedtls_create_filter(server_context(), true, "SRV ");
  std::string last_flight;
  for (int round = 0; round < 20 && !server->handshake_done(); ++round) {
    server->decrypt(client->take_output());
    last_flight = text_of(server->take_output());
    if (!server->handshake_done())
      client->decrypt(netbuf::from_string(last_flight));
  }
  ASSERT_TRUE(server->handshake_done());
  ASSERT_FALSE(client->handshake_done());

  const std::string data = text_of(server->encrypt(netbuf::from_string("first words")));
  EXPECT_EQ(text_of(client->decrypt(netbuf::from_string(last_flight + data))), "first words");
  EXPECT_TRUE(client->handshake_done());
}

// encrypt hands out every record that waits, so during the handshake it
// yields handshake records and keeps the plaintext back.
TEST(rpt_mbedtls, plaintext_sent_during_the_handshake_waits_for_it) {
  auto client = client_filter();
  const std::string hello = text_of(client->encrypt(netbuf::from_string("early")));
  ASSERT_GE(hello.size(), 6u);
  EXPECT_EQ(hello[5], 0x01);
  server_layer server;
  server.receive(hello);
  client->decrypt(netbuf::from_string(server.lower->take()));
  handshake(*client, server);
  server.receive(text_of(client->encrypt(netbuf::from_string(" and late"))));
  EXPECT_EQ(server.upper->bytes, "early and late");
}

TEST(rpt_mbedtls, a_corrupted_record_breaks_the_filter_for_good) {
  vexa_testing::log_catcher log({"SRV.MBEDTLS."});
  auto client = client_filter();
  auto server = vexa::mbedtls_create_filter(server_context(), true, "SRV ");
  for (int round = 0; round < 20 && !(client->handshake_done() && server->handshake_done()); ++round) {
    server->decrypt(client->take_output());
    client->decrypt(server->take_output());
  }
  std::string record = text_of(client->encrypt(netbuf::from_string("to be damaged")));
  record[record.size() - 3] ^= 0x01;

  EXPECT_EQ(thrown_text([&] { server->decrypt(netbuf::from_string(record)); }), ":Error in 'check_error'");
  EXPECT_TRUE(has_line(log.lines,
                       " mbedTLS: error SSL exception -0x7180, caused by 'ssl_read': SSL - Verification of the "
                       "message MAC failed"))
      << testing::PrintToString(log.lines);
  const std::function<void()> later_calls[] = {
      [&] { server->decrypt(client->encrypt(netbuf::from_string("sound"))); },
      [&] { server->encrypt(netbuf::from_string("answer")); },
      [&] { server->take_output(); },
  };
  for (const auto& call : later_calls) EXPECT_EQ(thrown_text(call), ":Error in 'check_error'");
  EXPECT_TRUE(server->handshake_done());
}

// Whatever ends the stream, the layer above hears broken once and the
// layer below is disconnected once.
TEST(rpt_mbedtls, a_failing_stream_breaks_the_layer_once) {
  struct Case {
    const char* name;
    bool after_handshake;
    std::function<void(vexa::SSLFilter& client, server_layer& server)> end;
    const char* logged;
  };
  const Case cases[] = {
      {"not TLS at all", false,
       [](vexa::SSLFilter&, server_layer& server) { server.receive("GET / HTTP/1.1\r\n\r\n"); },
       "error SSL exception -0x7900, caused by 'ssl_handshake'"},
      {"a corrupted record", true,
       [](vexa::SSLFilter& client, server_layer& server) {
         std::string record = text_of(client.encrypt(netbuf::from_string("payload")));
         record[8] ^= 0x40;
         server.receive(record);
       },
       "error SSL exception -0x7180, caused by 'ssl_read'"},
      {"a record cut short, then the connection below breaks", true,
       [](vexa::SSLFilter& client, server_layer& server) {
         const std::string record = text_of(client.encrypt(netbuf::from_string("payload")));
         server.receive(record.substr(0, record.size() / 2));
         EXPECT_EQ(server.upper->count("broken"), 0);
         server.tls->broken();
       },
       "disconnect"},
      {"the layer below refuses a send", true,
       [](vexa::SSLFilter&, server_layer& server) {
         server.lower->refuse_sends = true;
         EXPECT_EQ(thrown_text([&] { server.tls->send(netbuf::from_string("answer")); }), ":Error in 'flush'");
       },
       // The records go down after the engine has written them, so the
       // refusal is the layer's own error, not the engine's.
       "error connection lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::log_catcher log({"SRV.MBEDTLS."});
    auto client = client_filter();
    server_layer server;
    if (c.after_handshake)
      handshake(*client, server);
    c.end(*client, server);
    EXPECT_TRUE(has_line(log.lines, c.logged)) << testing::PrintToString(log.lines);
    EXPECT_EQ(server.upper->count("broken"), 1);
    EXPECT_EQ(server.upper->events.back(), "broken");
    EXPECT_EQ(server.upper->count("received"), 0);
    EXPECT_EQ(server.lower->disconnects, 1);
    EXPECT_EQ(thrown_text([&] { server.tls->send(netbuf::from_string("more")); }), ":Error in 'flush'");
    EXPECT_TRUE(server.tls->handshake_done());
    EXPECT_EQ(server.upper->count("broken"), 1);
    EXPECT_EQ(server.lower->disconnects, 1);
  }
}

TEST(rpt_mbedtls, a_close_notify_from_the_peer_breaks_the_layer) {
  auto client_upper = object<recording_sink>(new recording_sink("CLI "));
  auto client_lower = object<recording_transport>(new recording_transport);
  object<vexa::rptMBEDTLS> client(new vexa::rptMBEDTLS(object<rptTransportSink>(client_upper.get()),
                                                       client_context(material().ca_cert, "localhost"), false));
  client->start(object<rptTransport>(client_lower.get()));
  server_layer server;
  for (int round = 0; round < 20 && !(client->handshake_done() && server.tls->handshake_done()); ++round) {
    server.receive(client_lower->take());
    client->received(netbuf::from_string(server.lower->take()));
  }
  ASSERT_TRUE(client->handshake_done() && server.tls->handshake_done());

  client->send(netbuf::from_string("goodbye"));
  client->disconnect();
  EXPECT_EQ(client_upper->count("broken"), 1);
  EXPECT_EQ(client_lower->disconnects, 1);
  // The data and the close-notify arrive together: the data still goes up.
  server.receive(client_lower->take());
  EXPECT_EQ(server.upper->bytes, "goodbye");
  EXPECT_EQ(server.upper->count("broken"), 1);
  EXPECT_EQ(server.lower->disconnects, 1);
}

TEST(rpt_mbedtls, disconnecting_twice_calls_the_neighbours_once) {
  vexa_testing::log_catcher log({"SRV.MBEDTLS."});
  auto client = client_filter();
  server_layer server;
  handshake(*client, server);

  server.tls->disconnect();
  const std::string alert = server.lower->take();
  ASSERT_FALSE(alert.empty());
  EXPECT_EQ(alert[0], 0x15);  // the close-notify went down before the transport was let go
  const auto disconnect_lines = [&] {
    return std::count_if(log.lines.begin(), log.lines.end(), [](const std::string& line) { return line.ends_with(" mbedTLS: disconnect"); });
  };
  EXPECT_EQ(disconnect_lines(), 1);

  server.tls->disconnect();
  EXPECT_EQ(disconnect_lines(), 1);
  EXPECT_TRUE(log.lines.back().ends_with(" mbedTLS: SSL object in closed state"));
  EXPECT_EQ(server.lower->take(), "");
  EXPECT_EQ(server.upper->count("broken"), 1);
  EXPECT_EQ(server.lower->disconnects, 1);

  EXPECT_EQ(thrown_text([&] { server.tls->send(netbuf::from_string("late")); }), ":Error in 'flush'");
  EXPECT_EQ(thrown_text([&] { server.tls->set_sink(object<rptTransportSink>(new recording_sink)); }),
            ":Error in 'set_sink'");
}

// Over a layer below that drains inside its send, a disconnect, made from
// outside or by the layer above while it is handed data, sends the
// close-notify alone: the drain it reports does not start a flush of what
// is held, and nothing nests in the send of the alert.
TEST(rpt_mbedtls, a_disconnect_over_a_layer_below_that_drains_at_once_sends_only_the_alert) {
  struct Case {
    const char* what;
    bool from_received;
  };
  const Case cases[] = {{"from outside", false}, {"from the layer above, inside received", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vexa_testing::log_catcher log({"SRV.MBEDTLS."});
    auto client = client_filter();
    server_layer server;
    handshake(*client, server);
    server.tls->send(netbuf::from_string("makes the layer below busy"));
    server.tls->send(netbuf::from_string("held while it is busy"));
    EXPECT_EQ(text_of(client->decrypt(netbuf::from_string(server.lower->take()))), "makes the layer below busy");
    server.lower->drains_into = server.tls.get();
    server.lower->deepest = 0;
    if (c.from_received) {
      server.upper->on_received = [&] { server.tls->disconnect(); };
      server.receive(text_of(client->encrypt(netbuf::from_string("bye"))));
    } else {
      server.tls->disconnect();
    }
    server.lower->drains_into = nullptr;

    EXPECT_EQ(server.lower->deepest, 1);
    const std::string alert = server.lower->take();
    ASSERT_GE(alert.size(), 5u);
    EXPECT_EQ(alert[0], 0x15);
    const size_t record = 5 + (static_cast<unsigned char>(alert[3]) << 8 | static_cast<unsigned char>(alert[4]));
    EXPECT_EQ(alert.size(), record) << "nothing after the alert";
    EXPECT_EQ(server.upper->count("broken"), 1);
    EXPECT_EQ(server.lower->disconnects, 1);
    EXPECT_FALSE(has_line(log.lines, " error"));
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                            [](const std::string& line) { return line.ends_with(" mbedTLS: disconnect"); }),
              1);
  }
}

// A layer above that only the TLS layer holds, and that disconnects it
// while it is handed data or told the queue is empty: the disconnect lets
// go of it, yet its call goes on safely to its end.
TEST(rpt_mbedtls, a_layer_above_may_disconnect_from_inside_its_calls_while_only_the_layer_holds_it) {
  struct record {
    std::vector<std::string> events;
  };
  class disconnecting_sink : public rptTransportSink {
  public:
    disconnecting_sink(std::shared_ptr<record> seen, bool on_queue_empty)
        : seen_(std::move(seen)), on_queue_empty_(on_queue_empty) {}
    ~disconnecting_sink() override { seen_->events.push_back("gone"); }
    std::string name() override { return "SRV "; }
    void received(const netbuf&) override { end("received"); }
    void broken() override { seen_->events.push_back("broken"); }
    void queue_empty() override {
      if (on_queue_empty_) end("queue_empty");
    }
    vexa::rptMBEDTLS* tls = nullptr;

  private:
    void end(const std::string& call) {
      if (!tls) return;
      vexa::rptMBEDTLS* layer = std::exchange(tls, nullptr);
      layer->disconnect();
      seen_->events.push_back(call + " returns");
    }
    const std::shared_ptr<record> seen_;
    const bool on_queue_empty_;
  };
  struct Case {
    const char* what;
    bool on_queue_empty;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"from received", false, {"broken", "received returns", "gone"}},
      {"from queue_empty", true, {"broken", "queue_empty returns", "gone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = client_filter();
    const object<recording_transport> lower(new recording_transport);
    const auto seen = std::make_shared<record>();
    auto* upper = new disconnecting_sink(seen, c.on_queue_empty);
    const object<vexa::rptMBEDTLS> tls(new vexa::rptMBEDTLS(object<rptTransportSink>(upper), server_context(), true));
    tls->start(object<rptTransport>(lower.get()));
    for (int round = 0; round < 20 && !(client->handshake_done() && tls->handshake_done()); ++round) {
      tls->received(client->take_output());
      client->decrypt(netbuf::from_string(lower->take()));
    }
    ASSERT_TRUE(tls->handshake_done());
    upper->tls = tls.get();
    if (c.on_queue_empty)
      tls->queue_empty();
    else
      tls->received(client->encrypt(netbuf::from_string("bye")));
    EXPECT_EQ(seen->events, c.events);
    EXPECT_EQ(lower->disconnects, 1);
  }
}

TEST(rpt_mbedtls, a_new_sink_takes_over_the_stream) {
  auto client = client_filter();
  server_layer server;
  handshake(*client, server);
  EXPECT_EQ(thrown_text([&] { server.tls->set_sink(object<rptTransportSink>()); }), ":Error in 'set_sink'");

  object<recording_sink> next(new recording_sink);
  server.tls->set_sink(object<rptTransportSink>(next.get()));
  server.receive(text_of(client->encrypt(netbuf::from_string("for the new one"))));
  EXPECT_EQ(next->bytes, "for the new one");
  EXPECT_EQ(server.upper->bytes, "");
}

TEST(rpt_mbedtls, requests_pass_to_the_layer_below) {
  object<recording_sink> upper(new recording_sink);
  object<vexa::rptMBEDTLS> tls(
      new vexa::rptMBEDTLS(object<rptTransportSink>(upper.get()), client_context(material().ca_cert, ""), false));
  std::string value = "in";
  EXPECT_EQ(thrown_text([&] { tls->last_received(); }), ":Error in 'get'");
  EXPECT_EQ(thrown_text([&] { tls->ioctl("tcpip::tcp::settings", value); }), ":Error in 'get'");
  tls->no_delay();

  object<recording_transport> lower(new recording_transport);
  EXPECT_FALSE(tls->handshake_done());
  tls->start(object<rptTransport>(lower.get()));
  EXPECT_FALSE(lower->sent.empty());  // the client hello, at once
  EXPECT_EQ(tls->last_received(), 4711);
  tls->ioctl("tcpip::tcp::settings", value);
  EXPECT_EQ(value, "below tcpip::tcp::settings in");
  tls->no_delay();
  EXPECT_EQ(lower->no_delays, 1);
  tls->disconnect();
}

// A plain blocking socket between the filter and an openssl s_server that
// answers every line reversed.
class s_server_peer {
public:
  s_server_peer() {
    const std::string command = "exec timeout 60 openssl s_server -accept 127.0.0.1:0 -naccept 1 -rev -cert '" +
                                material().path("server.pem") + "' -key '" + material().path("server.key") + "' 2>&1";
    pipe_ = ::popen(command.c_str(), "r");
    char line[512];
    while (pipe_ && std::fgets(line, sizeof line, pipe_)) {
      const std::string text = line;
      if (text.rfind("ACCEPT 127.0.0.1:", 0) == 0) {
        port_ = std::stoi(text.substr(17));
        break;
      }
    }
  }
  ~s_server_peer() {
    if (socket_ >= 0)
      ::close(socket_);
    if (pipe_)
      ::pclose(pipe_);
  }
  s_server_peer(const s_server_peer&) = delete;
  s_server_peer& operator=(const s_server_peer&) = delete;

  bool connect() {
    if (port_ <= 0)
      return false;
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval patience{20, 0};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  void send(const netbuf& bytes) {
    const std::string text = bytes.to_string();
    for (size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::send(socket_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      sent += static_cast<size_t>(n);
    }
  }
  // What arrived, or nothing after the receive time-out.
  netbuf receive() {
    char chunk[16384];
    const ssize_t n = ::recv(socket_, chunk, sizeof chunk, 0);
    return n > 0 ? netbuf::from_buffer(chunk, static_cast<int>(n)) : netbuf();
  }

private:
  FILE* pipe_ = nullptr;
  int port_ = 0;
  int socket_ = -1;
};

TEST(rpt_mbedtls, the_client_filter_talks_to_openssl) {
  vexa_testing::log_catcher log({"MUX.MBEDTLS."});
  s_server_peer peer;
  ASSERT_TRUE(peer.connect());
  auto client = client_filter();
  for (int round = 0; round < 20 && !client->handshake_done(); ++round) {
    peer.send(client->take_output());
    client->decrypt(peer.receive());
  }
  peer.send(client->take_output());
  ASSERT_TRUE(client->handshake_done());
  EXPECT_TRUE(has_line(log.lines, " mbedTLS: endpoint=client version=TLSv1.2 ciphersuite=TLS-"));

  peer.send(client->encrypt(netbuf::from_string("relay over openssl\n")));
  std::string answer;
  for (int round = 0; round < 20 && answer.find('\n') == std::string::npos; ++round)
    answer += text_of(client->decrypt(peer.receive()));
  EXPECT_EQ(answer, "lssnepo revo yaler\n");
}

}  // namespace
