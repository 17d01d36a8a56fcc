// The session multiplexer against local grids of the test's own: the
// connection through the transport selection, the server RPC on its
// channel, round trips, named channels that live and die together,
// downloads and redirects; and its event handling on its own.

#include "vexa-rpt/session-mux/rpt_srmux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "../support/grid_process.h"
#include "../support/net_test_support.h"
#include "base/core/exception.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "testing/config_roots.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "vexa-rpt/session-mux/message_channel.h"

namespace {

using vexa::object;
using vexa::string_map;

std::string services_scenario() {
  return vexa_testing::read_file(net_test::grid_source_dir() + "/scenarios/services.json");
}

// Waits, with a generous bound, until done holds; the state it looks at is
// guarded by the mutex that notify is called under.
class waiter {
public:
  void notify(const std::function<void()>& change) {
    const std::lock_guard<std::mutex> hold(mutex_);
    change();
    changed_.notify_all();
  }
  bool wait(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, net_test::generous, done);
  }
  template <class T>
  T read(const T& value) {
    const std::lock_guard<std::mutex> hold(mutex_);
    return value;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// The receiver of one named channel.
class channel_events : public rptTransportSink {
public:
  void received(const netbuf& message) override {
    if (throw_on_receive) throw vexa::exception("refused by the receiver");
    events.notify([&] { bytes += message.to_string(); });
  }
  void broken() override {
    events.notify([&] { ++broken_count; });
  }
  void queue_empty() override {
    events.notify([&] { ++queue_empty_count; });
  }

  bool wait_broken() {
    return events.wait([&] { return broken_count > 0; });
  }
  int broken_calls() { return events.read(broken_count); }

  waiter events;
  std::string bytes;
  int broken_count = 0;
  int queue_empty_count = 0;
  bool throw_on_receive = false;
};

class rpc_events : public vexa::rpcWrapperSink {
public:
  void func(const netbuf&, const object<reply>&) override {}
  void broken() override {
    events.notify([&] { ++broken_count; });
  }
  void ping() override {}

  waiter events;
  int broken_count = 0;
};

// What a downloader tells the session; checks every byte against the
// grid's made-up content (the byte at offset i is i % 251).
class download_events : public vexa::SRDownloaderSink {
public:
  void download_packet(const std::string&, const netbuf& data) override {
    const std::string piece = data.to_string();
    events.notify([&] {
      for (const char c : piece) {
        if (static_cast<unsigned char>(c) != position % 251) ++wrong_bytes;
        ++position;
      }
      bytes += piece;
    });
  }
  void download_error(const std::string& name, const std::string& message) override {
    events.notify([&] { outcomes.push_back("error " + name + " " + message); });
  }
  void download_cancelled(const std::string& name) override {
    events.notify([&] { outcomes.push_back("cancelled " + name); });
  }
  void download_complete(const std::string& name) override {
    events.notify([&] { outcomes.push_back("complete " + name); });
  }

  bool wait_outcomes(size_t count) {
    return events.wait([&] { return outcomes.size() >= count; });
  }

  waiter events;
  uint64_t position = 0;
  uint64_t wrong_bytes = 0;
  std::string bytes;
  std::vector<std::string> outcomes;
};

// The object under test, with the events of its multiplexer counted.
class watched_srmux : public vexa::rptSRMux {
public:
  using rptSRMux::rptSRMux;

  void pong(const netbuf& payload) override {
    rptSRMux::pong(payload);
    pongs.release();
  }
  void broken() override {
    ++broken_calls;
    rptSRMux::broken();
  }

  std::counting_semaphore<> pongs{0};
  std::atomic<int> broken_calls{0};
};

class recording_service_sink : public vexa::rptSRMuxSink {
public:
  void service_address(const std::string& address, const std::string& ports, int& service_here) override {
    calls.push_back(address + " " + ports + " " + std::to_string(service_here));
    if (answer_here) service_here = *answer_here;
    if (throws) throw vexa::exception("the session is gone");
  }
  std::vector<std::string> calls;
  std::optional<int> answer_here;
  bool throws = false;
};

// One connection to a grid, as a session makes it: the selection, the
// object and the RPC receiver; disconnected at the end.
class connection {
public:
  // relay_key: the certificate the connection embeds as the relay's key
  // (empty: none, the first answer is trusted).
  connection(const std::string& target, const std::string& relay_key, const string_map& extra = {},
             const vexa::refc_obj<vexa::rptSRMuxSink>& service_sink = {})
      : target_(target),
        mux_options_(vexa::rptMux_connect_options_text({{"key_cs", relay_key}}, "")),
        selector(options_for(target, extra), last_success, vexa::qexecutor{}, "T "),
        mux(new watched_srmux("T ", service_sink)) {}
  ~connection() { mux->disconnect(); }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  bool start(bool allow_georeconnect = false, int64_t reply_timeout_s = 5) {
    return mux->start_and_wait(reply_timeout_s, vexa::scheduler_pool(), selector, object<vexa::rpcWrapperSink>(rpc.get()),
                               allow_georeconnect, target_, target_, "", mux_options_);
  }

  object<rptTransport> open(const std::string& name, const object<channel_events>& sink, bool ssl = false) {
    return mux->get_transport(name, object<rptTransportSink>(sink.get()), ssl);
  }

private:
  static string_map options_for(const std::string& target, string_map extra) {
    extra["connect"] = target;
    extra["force"] = "direct";
    // Connect options saved on this machine stay out of the tests.
    extra["noreadopt"] = "1";
    return extra;
  }

  const std::string target_;
  const std::string mux_options_;

public:
  std::string last_success;
  vexa::AutoTransport selector;
  object<watched_srmux> mux;
  object<rpc_events> rpc{new rpc_events()};
};

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// The grid's record of the "PLUGINS" commands it received:
// "command name offset".
std::vector<std::string> plugins_commands(const net_test::grid_process& grid) {
  static const char script[] = R"(
import json, sys
for line in sys.stdin:
    e = json.loads(line)
    if e.get("event") == "plugins_command":
        print(e["command"], e["name"], e.get("offset"))
)";
  return vexa_testing::python_lines(script, grid.record_lines());
}

// Each test keeps the grid settings that connections store in a home of
// its own.
class rpt_srmux : public ::testing::Test {
protected:
  vexa_testing::temp_folder home;
  vexa_testing::config_roots roots{home.file("user"), home.file("machine")};
};

TEST_F(rpt_srmux, connects_through_the_selection_and_carries_the_server_rpc) {
  const net_test::grid_process grid(services_scenario());
  ASSERT_NE(grid.port(), 0) << grid.errors();
  connection c(loopback(grid.port()), grid.relay_key());
  ASSERT_TRUE(c.start());

  const object<vexa::rpcWrapper> rpc = c.mux->get_rpc();
  ASSERT_TRUE(rpc);
  const int timeout_s = 10;
  EXPECT_EQ(rpc->call(netbuf::from_string("first call"), &timeout_s).to_string(), "first call");
  EXPECT_EQ(rpc->call(netbuf::from_string("second call"), &timeout_s).to_string(), "second call");

  const string_map info = c.mux->get_info();
  EXPECT_EQ(info.at("type"), "direct");
  EXPECT_NE(info.at("description"), "");
  // The success options of the attempt stay beside the two added keys.
  EXPECT_EQ(info.at("force"), "direct");

  std::string remote;
  c.mux->ioctl("tcpip::tcp::get_remote_address::1", remote);
  EXPECT_NE(remote.find("127.0.0.1"), std::string::npos) << remote;

  EXPECT_FALSE(c.mux->get_server().empty());
  std::string key, certificate;
  c.mux->get_c2c_ssl_keys(&key, &certificate);
  EXPECT_NE(key.find("PRIVATE KEY"), std::string::npos) << key;
  EXPECT_NE(certificate.find("CERTIFICATE"), std::string::npos) << certificate;
  EXPECT_TRUE(rpc->transport());
  c.mux->disconnect();
  EXPECT_EQ(vexa_testing::thrown_text([&] { c.mux->get_server(); }), ":Error in 'get'");
  EXPECT_EQ(vexa_testing::thrown_text([&] { c.mux->last_received(); }), ":Error in 'get'");
}

TEST_F(rpt_srmux, the_round_trip_is_the_mean_of_the_pongs_since_the_last_reading) {
  const net_test::grid_process grid(R"({"pong_delay_ms": [40, 60]})");
  ASSERT_NE(grid.port(), 0) << grid.errors();
  connection c(loopback(grid.port()), grid.relay_key());
  ASSERT_TRUE(c.start());

  int64_t rtt = -1;
  EXPECT_FALSE(c.mux->get_rtt(rtt));
  EXPECT_EQ(rtt, -1);
  c.mux->post_rtt();
  c.mux->post_rtt();
  ASSERT_TRUE(c.mux->pongs.try_acquire_for(net_test::generous));
  ASSERT_TRUE(c.mux->pongs.try_acquire_for(net_test::generous));
  ASSERT_TRUE(c.mux->get_rtt(rtt));
  // The grid held the answers back 40 and 60 ms.
  EXPECT_GE(rtt, 50);
  int64_t again = -1;
  EXPECT_FALSE(c.mux->get_rtt(again));
  EXPECT_EQ(again, -1);
}

TEST_F(rpt_srmux, pongs_are_averaged_and_those_without_a_probe_are_ignored) {
  vexa_testing::manual_clock clock;
  const object<watched_srmux> mux(new watched_srmux("T "));
  const auto probe_sent_at = [](int64_t time) {
    netbuf probe;
    vexa_packet<long>::push(probe, time);
    return probe;
  };
  netbuf not_a_number = netbuf::from_string("pong");
  const int64_t start = clock.now();

  const netbuf first = probe_sent_at(clock.now());
  clock.advance(40);
  mux->pong(first);
  const netbuf second = probe_sent_at(clock.now());
  clock.advance(60);
  mux->pong(not_a_number);
  mux->pong(netbuf());
  // From the future, and from so long ago that the sum would overflow.
  mux->pong(probe_sent_at(clock.now() + 1000));
  mux->pong(probe_sent_at(INT64_MIN));
  mux->pong(second);
  int64_t rtt = 0;
  ASSERT_TRUE(mux->get_rtt(rtt));
  EXPECT_EQ(rtt, 50);
  EXPECT_FALSE(mux->get_rtt(rtt));

  // A fresh sum after the reading.
  mux->pong(probe_sent_at(start));
  ASSERT_TRUE(mux->get_rtt(rtt));
  EXPECT_EQ(rtt, 100);
}

TEST_F(rpt_srmux, the_service_address_reaches_the_session_once) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "a sink that throws" : "a quiet sink");
    vexa::refc_obj<recording_service_sink> sink(new recording_service_sink());
    sink->throws = throws;
    sink->answer_here = 42;
    const object<watched_srmux> mux(new watched_srmux("T ", sink));
    int here = 1;
    mux->service_address("127.0.0.2", "7615", here);
    EXPECT_EQ(here, 42);
    int later = 2;
    mux->service_address("127.0.0.3", "443", later);
    EXPECT_EQ(later, 2);
    EXPECT_EQ(sink->calls, std::vector<std::string>{"127.0.0.2 7615 1"});
  }
}

// The four channels of a session, opened on one connection.
struct session_channels {
  explicit session_channels(connection& c)
      : session(c.mux->get_session_transport(object<rptTransportSink>(session_sink.get()))),
        msg(c.mux->get_msg_transport(object<rptTransportSink>(msg_sink.get()))),
        downloader(c.mux->create_downloader(object<vexa::SRDownloaderSink>(downloads.get()))) {}

  object<channel_events> session_sink{new channel_events()};
  object<channel_events> msg_sink{new channel_events()};
  object<download_events> downloads{new download_events()};
  object<rptTransport> session;
  object<rptTransport> msg;
  object<vexa::SRDownloader> downloader;
};

// A file whose download stalls after its first piece, so that it is still
// running when the connection ends.
const char k_stalling_scenario[] =
    R"({"plugins": {"piece": 10, "files": {"slow": {"size": 1000, "stall_after_bytes": 10}}}})";

TEST_F(rpt_srmux, a_closed_channel_breaks_every_channel_and_drops_the_rpc_client) {
  const net_test::grid_process grid(k_stalling_scenario);
  ASSERT_NE(grid.port(), 0) << grid.errors();
  connection c(loopback(grid.port()), grid.relay_key());
  ASSERT_TRUE(c.start());
  session_channels channels(c);
  channels.downloader->download("slow", 1000, 0);
  ASSERT_TRUE(channels.downloads->events.wait([&] { return channels.downloads->bytes.size() == 10; }));

  vexa_testing::log_catcher log({"T rptSRMux: "});
  const object<channel_events> refused(new channel_events());
  c.open("NOBODY", refused);
  // The channels hear of the end one after the other on the multiplexer's
  // thread, the RPC client on the executor.
  ASSERT_TRUE(refused->wait_broken());
  ASSERT_TRUE(channels.downloads->wait_outcomes(1));
  ASSERT_TRUE(c.rpc->events.wait([&] { return c.rpc->broken_count > 0; }));
  EXPECT_EQ(channels.msg_sink->broken_calls(), 1);
  EXPECT_EQ(channels.session_sink->broken_calls(), 1);
  EXPECT_EQ(refused->broken_calls(), 1);
  EXPECT_EQ(channels.downloads->events.read(channels.downloads->outcomes),
            std::vector<std::string>{"error slow Connection broken"});
  EXPECT_FALSE(c.mux->get_rpc());
  EXPECT_EQ(log.lines, std::vector<std::string>{"T rptSRMux: channel error: no service for channel NOBODY"});
}

TEST_F(rpt_srmux, disconnecting_one_named_transport_ends_them_all_once) {
  const net_test::grid_process grid(services_scenario());
  ASSERT_NE(grid.port(), 0) << grid.errors();
  // A session that wants service reconnects; this grid announces no address.
  connection c(loopback(grid.port()), grid.relay_key(), {},
               vexa::refc_obj<vexa::rptSRMuxSink>(new recording_service_sink()));
  ASSERT_TRUE(c.start());
  session_channels channels(c);

  channels.session->send(netbuf::from_string("echoed on the session channel"));
  ASSERT_TRUE(channels.session_sink->events.wait(
      [&] { return channels.session_sink->bytes == "echoed on the session channel"; }));
  // The multiplexer tells of empty queues itself too.
  const int session_empty = channels.session_sink->events.read(channels.session_sink->queue_empty_count);
  const int msg_empty = channels.msg_sink->events.read(channels.msg_sink->queue_empty_count);
  c.mux->queue_empty();
  EXPECT_GT(channels.session_sink->events.read(channels.session_sink->queue_empty_count), session_empty);
  EXPECT_GT(channels.msg_sink->events.read(channels.msg_sink->queue_empty_count), msg_empty);
  EXPECT_GT(channels.session->last_received(), 0);

  vexa_testing::log_catcher log({"T rptSRMux: "});
  channels.session->disconnect();
  EXPECT_EQ(channels.session_sink->broken_calls(), 1);
  EXPECT_EQ(channels.msg_sink->broken_calls(), 1);
  ASSERT_TRUE(c.rpc->events.wait([&] { return c.rpc->broken_count > 0; }));
  EXPECT_FALSE(c.mux->get_rpc());

  // Nothing is left to end a second time.
  channels.msg->disconnect();
  c.mux->disconnect();
  EXPECT_EQ(channels.session_sink->broken_calls(), 1);
  EXPECT_EQ(channels.msg_sink->broken_calls(), 1);
  EXPECT_EQ(c.rpc->events.read(c.rpc->broken_count), 1);
  EXPECT_EQ(log.lines, std::vector<std::string>{"T rptSRMux: disconnect"});

  // Without the multiplexer only the calls that need none still work.
  const struct {
    const char* what;
    std::function<void()> call;
  } needs_mux[] = {
      {"send", [&] { channels.msg->send(netbuf::from_string("late")); }},
      {"no_delay", [&] { channels.msg->no_delay(); }},
      {"last_received", [&] { channels.msg->last_received(); }},
      {"ioctl of a channel",
       [&] {
         std::string value;
         channels.msg->ioctl("tcpip::tcp::get_remote_address::1", value);
       }},
      {"ioctl", [&] {
         std::string value;
         c.mux->ioctl("tcpip::tcp::get_remote_address::1", value);
       }},
      {"post_rtt", [&] { c.mux->post_rtt(); }},
      {"a new channel", [&] { c.open("ECHO", object<channel_events>(new channel_events())); }},
  };
  for (const auto& call : needs_mux) {
    SCOPED_TRACE(call.what);
    EXPECT_EQ(vexa_testing::thrown_text(call.call), ":Error in 'get'");
  }
  EXPECT_NO_THROW(channels.msg->set_sink(object<rptTransportSink>(channels.msg_sink.get())));
}

TEST_F(rpt_srmux, a_channel_receiver_that_throws_ends_the_connection) {
  const net_test::grid_process grid("{}");
  ASSERT_NE(grid.port(), 0) << grid.errors();
  connection c(loopback(grid.port()), grid.relay_key());
  ASSERT_TRUE(c.start());
  const object<channel_events> quiet(new channel_events());
  const object<channel_events> throwing(new channel_events());
  throwing->throw_on_receive = true;
  c.open("SINK", quiet);
  const object<rptTransport> echo = c.open("ECHO", throwing, true);
  echo->send(netbuf::from_string("comes back to a receiver that refuses it"));
  ASSERT_TRUE(quiet->wait_broken());
  ASSERT_TRUE(throwing->wait_broken());
  EXPECT_EQ(quiet->broken_calls(), 1);
  EXPECT_EQ(throwing->broken_calls(), 1);
  EXPECT_FALSE(c.mux->get_rpc());
}

TEST_F(rpt_srmux, a_large_download_resumes_from_its_offset_on_a_new_connection) {
  const net_test::grid_process grid(services_scenario());
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const uint64_t size = 5 * 1024 * 1024;
  const object<download_events> downloads(new download_events());
  const object<vexa::SRDownloaderSink> sink(downloads.get());

  uint64_t received = 0;
  {
    // The grid breaks off the first connection after 2 MiB.
    connection first(loopback(grid.port()), grid.relay_key());
    ASSERT_TRUE(first.start());
    first.mux->create_downloader(sink)->download("plugin-5m", size, 0);
    ASSERT_TRUE(downloads->wait_outcomes(1));
    EXPECT_EQ(downloads->events.read(downloads->outcomes),
              std::vector<std::string>{"error plugin-5m Connection broken"});
    received = downloads->events.read(downloads->position);
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, size);
  }
  connection second(loopback(grid.port()), grid.relay_key());
  ASSERT_TRUE(second.start());
  second.mux->create_downloader(sink)->download("plugin-5m", size, received);
  ASSERT_TRUE(downloads->wait_outcomes(2));
  EXPECT_EQ(downloads->events.read(downloads->outcomes).back(), "complete plugin-5m");
  EXPECT_EQ(downloads->events.read(downloads->position), size);
  EXPECT_EQ(downloads->events.read(downloads->wrong_bytes), 0u);

  const std::vector<std::string> commands = plugins_commands(grid);
  EXPECT_EQ(commands, (std::vector<std::string>{"cancel plugin-5m None", "download plugin-5m 0",
                                                "cancel plugin-5m None",
                                                "download plugin-5m " + std::to_string(received)}));
}

TEST_F(rpt_srmux, the_servers_answers_follow_the_downloaders_rules) {
  const net_test::grid_process grid(services_scenario());
  ASSERT_NE(grid.port(), 0) << grid.errors();
  // The first connection of the scenario breaks the large file off; these
  // files are the same on both.
  connection c(loopback(grid.port()), grid.relay_key());
  ASSERT_TRUE(c.start());
  struct Case {
    const char* name;
    uint64_t size;
    const char* outcome;
    size_t delivered;
  };
  const Case cases[] = {
      {"plugin-small", 23, "complete plugin-small", 23},
      {"plugin-too-long", 100, "error plugin-too-long Incorrect file size", 0},
      {"plugin-too-short", 100, "error plugin-too-short Incorrect file size", 30},
      {"plugin-failing", 100, "error plugin-failing read error", 60},
      {"plugin-late-complete", 100, "complete plugin-late-complete", 100},
      {"plugin-missing", 100, "error plugin-missing no such file", 0},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    const object<download_events> downloads(new download_events());
    const object<vexa::SRDownloader> downloader =
        c.mux->create_downloader(object<vexa::SRDownloaderSink>(downloads.get()));
    downloader->download(one.name, one.size, 0);
    ASSERT_TRUE(downloads->wait_outcomes(1));
    // A later answer, such as a second "complete", would land behind this
    // echo of the session channel.
    const object<channel_events> echo(new channel_events());
    c.open("ECHO", echo)->send(netbuf::from_string("after"));
    ASSERT_TRUE(echo->events.wait([&] { return echo->bytes == "after"; }));
    EXPECT_EQ(downloads->events.read(downloads->outcomes), std::vector<std::string>{one.outcome});
    EXPECT_EQ(downloads->events.read(downloads->bytes).size(), one.delivered);
  }
  // The piece that did not fit was refused with a cancel of its own.
  const std::vector<std::string> commands = plugins_commands(grid);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "cancel plugin-too-long None"), 2);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "cancel plugin-small None"), 1);
}

class message_events : public vexa::rptMsgSink {
public:
  void broken() override {}
  void message(const object<vexa::rptMsg>&, const std::string& name, netbuf& payload) override {
    std::string text;
    vexa_packet<std::string>::pop(payload, text);
    events.notify([&] { messages.push_back(name + " " + text); });
  }
  waiter events;
  std::vector<std::string> messages;
};

TEST_F(rpt_srmux, a_named_message_goes_round_trip_on_its_channel) {
  const net_test::grid_process grid(services_scenario());
  ASSERT_NE(grid.port(), 0) << grid.errors();
  connection c(loopback(grid.port()), grid.relay_key());
  ASSERT_TRUE(c.start());
  const object<message_events> sink(new message_events());
  const object<vexa::rptMsg> channel(new vexa::rptMsg(object<vexa::rptMsgSink>(sink.get())));
  channel->start(c.mux->get_msg_transport(object<rptTransportSink>(channel.get())));
  netbuf payload;
  channel->send("software_type", payload);
  ASSERT_TRUE(sink->events.wait([&] { return !sink->messages.empty(); }));
  EXPECT_EQ(sink->events.read(sink->messages), std::vector<std::string>{"software_type desk"});
  channel->stop();
}

// Message channels opened from several threads at once, each greeted by
// the grid as soon as it is open, often before the opening call has
// returned: the openers' commands and the channels' data share one inner
// TLS stream, and every channel gets its greeting.
TEST_F(rpt_srmux, channels_opened_from_several_threads_at_once_each_get_what_the_server_sends_at_the_open) {
  const net_test::grid_process grid(R"({"msg": {"on_open": [{"name": "greeting", "fields": [{"str": "hi"}]}]}})");
  ASSERT_NE(grid.port(), 0) << grid.errors();
  connection c(loopback(grid.port()), grid.relay_key());
  ASSERT_TRUE(c.start());
  constexpr int k_threads = 6;
  constexpr int k_channels_each = 40;
  std::vector<object<channel_events>> sinks;
  for (int i = 0; i < k_threads * k_channels_each; ++i) sinks.emplace_back(new channel_events());
  {
    std::vector<std::jthread> openers;
    for (int t = 0; t < k_threads; ++t) {
      openers.emplace_back([&, t] {
        for (int i = 0; i < k_channels_each; ++i) {
          try {
            c.mux->get_msg_transport(object<rptTransportSink>(sinks[t * k_channels_each + i].get()));
          } catch (const vexa::exception& e) {
            ADD_FAILURE() << "opener " << t << " at its channel " << i << ": " << e.what();
            return;
          }
        }
      });
    }
  }
  for (size_t i = 0; i < sinks.size(); ++i) {
    const object<channel_events>& sink = sinks[i];
    ASSERT_TRUE(sink->events.wait([&] { return sink->bytes.find("greeting") != std::string::npos; }))
        << "channel " << i;
  }
}

TEST_F(rpt_srmux, a_redirect_reaches_the_caller_as_its_exception_after_the_multiplexer_ended) {
  struct Case {
    const char* scenario;
    bool georeconnect;
  };
  const Case cases[] = {
      {"redirect_geo.json", true},
      {"redirect_service.json", false},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.scenario);
    const net_test::grid_process grid(
        vexa_testing::read_file(net_test::grid_source_dir() + "/scenarios/" + one.scenario));
    ASSERT_NE(grid.port(), 0) << grid.errors();
    // A wildcard target that only the hint makes reachable, so no name is
    // looked up.
    const std::string target = "*.relay.test:" + std::to_string(grid.port());
    vexa::refc_obj<recording_service_sink> service_sink(new recording_service_sink());
    connection c(target, grid.relay_key(), {{"hint", "127.0.0.1"}},
                 one.georeconnect ? vexa::refc_obj<vexa::rptSRMuxSink>() : service_sink);
    std::string redirected_to = "(none)";
    try {
      c.start(one.georeconnect);
      ADD_FAILURE() << "no redirect";
    } catch (const vexa::rptMux::georeconnect& geo) {
      EXPECT_TRUE(one.georeconnect);
      redirected_to = geo.target;
    } catch (const vexa::rptMux::servicereconnect& service) {
      EXPECT_FALSE(one.georeconnect);
      redirected_to = service.target;
    }
    EXPECT_EQ(redirected_to, one.georeconnect ? "" : "127.0.0.2");
    EXPECT_EQ(c.mux->broken_calls.load(), 1);
    EXPECT_EQ(vexa_testing::thrown_text([&] { c.mux->post_rtt(); }), ":Error in 'get'");
    const std::vector<std::string> told = one.georeconnect ? std::vector<std::string>{}
                                                           : std::vector<std::string>{
                                                                 "127.0.0.2 " + std::to_string(grid.port()) + " 0"};
    EXPECT_EQ(service_sink->calls, told);
  }
}

TEST_F(rpt_srmux, a_failed_handshake_answers_false_with_nothing_left_open) {
  const net_test::grid_process grid(R"({"faults": {"stall": "before_response"}})");
  ASSERT_NE(grid.port(), 0) << grid.errors();
  connection c(loopback(grid.port()), grid.relay_key());
  EXPECT_FALSE(c.start(false, 1));
  EXPECT_EQ(c.mux->broken_calls.load(), 1);
  EXPECT_FALSE(c.mux->get_rpc());
  EXPECT_EQ(vexa_testing::thrown_text([&] { c.open("ECHO", object<channel_events>(new channel_events())); }),
            ":Error in 'get'");
}

TEST_F(rpt_srmux, without_a_working_transport_the_selections_error_reaches_the_caller) {
  const net_test::unique_fd refusing{net_test::bound_socket(AF_INET, 0, false)};
  connection c(loopback(net_test::port_of(refusing.get())), "");
  EXPECT_EQ(vexa_testing::thrown_text([&] { c.start(); }), "Could not find any working transport");
  EXPECT_EQ(c.mux->broken_calls.load(), 0);
}

}  // namespace
