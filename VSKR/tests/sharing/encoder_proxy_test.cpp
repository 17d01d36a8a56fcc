#include "vskr/sharing/encoder_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/packet.h"
#include "base/rpc/rpc_call.h"
#include "memory_link.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vskr/sharing/proxy_functions.h"

namespace {

using vexa_testing::thrown_text;

// What one side was called with, in order, from the link's thread.
class call_record {
public:
  void add(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class recording_encoder final : public vskr::encoder_ifc {
public:
  void stop() override { calls.add("stop"); }
  void received(const netbuf& packet) override { calls.add("received " + packet.to_string()); }
  void set_settings(const vskr::encoder_settings& s) override {
    settings = s;
    calls.add("settings");
  }
  void start() override { calls.add("start"); }
  void freeze() override { calls.add("freeze"); }
  void set_local_whiteboard(uint8_t mode) override { calls.add("whiteboard " + std::to_string(mode)); }
  // As the encoder does: the registry decides.
  void call_proxy_function(const netbuf& packet) override {
    calls.add("call");
    vskr::run_proxy_function(packet);
  }

  call_record calls;
  vskr::encoder_settings settings;
};

class recording_runner final : public vskr::encoder_ifc::transport {
public:
  void send(const netbuf& packet) override { calls.add("send " + packet.to_string()); }
  void disconnect() override { calls.add("disconnect"); }
  void message(const std::string& text) override { calls.add("message " + text); }
  void user_active(bool active) override { calls.add(std::string("user_active ") + (active ? "1" : "0")); }
  void notice() override { calls.add("notice"); }
  void black_screen_end(int64_t& value) override { calls.add("black_screen_end " + std::to_string(value)); }
  void desktop_driver_up(uint32_t kind) override { calls.add("driver_up " + std::to_string(kind)); }
  void elevated() override { calls.add("elevated"); }
  void region(vexa_abi::Rect& r) override {
    calls.add("region " + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
              std::to_string(r.height));
  }
  void pause(int32_t& type) override { calls.add("pause " + std::to_string(type)); }

  call_record calls;
};

void echo(const netbuf&) {}
void fails(const netbuf&) { throw vexa::exception("the function failed"); }
const vskr::proxy_function k_test_functions[] = {{"echo", &echo}, {"fails", &fails}, {nullptr, nullptr}};

// The two proxies of one stream over links in memory: the plug-in side's
// client drives the stream side's server, which drives the encoder; the
// encoder's transport is the server, whose messages reach the runner.
class proxy_pair {
public:
  proxy_pair() {
    encoder = vexa::refc_obj<recording_encoder>(new recording_encoder);
    runner = vexa::refc_obj<recording_runner>(new recording_runner);
    to_stream = vexa::refc_obj<vskr_testing::memory_link>(new vskr_testing::memory_link);
    to_plugin = vexa::refc_obj<vskr_testing::memory_link>(new vskr_testing::memory_link);
    client = vexa::refc_obj<vskr::encoder_proxy_client>(
        new vskr::encoder_proxy_client(to_stream, vexa::refc_obj<vskr::encoder_ifc::transport>(runner)));
    server = vexa::refc_obj<vskr::encoder_proxy_server>(
        new vskr::encoder_proxy_server(to_plugin, vexa::refc_obj<vskr::encoder_ifc>(encoder)));
    to_stream->connect(server.get());
    to_plugin->connect(client.get());
    vskr::proxy_function_registry = k_test_functions;
  }
  ~proxy_pair() {
    to_stream->close();
    to_plugin->close();
    vskr::proxy_function_registry = previous_functions_;
  }

  void drain() {
    ASSERT_TRUE(to_stream->drained());
    ASSERT_TRUE(to_plugin->drained());
  }

  static netbuf packet_of(const std::string& bytes) {
    netbuf p;
    p.append(bytes);
    return p;
  }

  vexa::refc_obj<recording_encoder> encoder;
  vexa::refc_obj<recording_runner> runner;
  vexa::refc_obj<vskr_testing::memory_link> to_stream;
  vexa::refc_obj<vskr_testing::memory_link> to_plugin;
  vexa::refc_obj<vskr::encoder_proxy_client> client;
  vexa::refc_obj<vskr::encoder_proxy_server> server;

private:
  const vskr::proxy_function* previous_functions_ = vskr::proxy_function_registry;
};

class EncoderProxy : public testing::Test, public proxy_pair {};

TEST_F(EncoderProxy, EveryOperationReachesTheOtherSide) {
  vskr::proxy::ifc& plugin = *client;
  vskr::proxy::transport& stream = *server;
  struct Case {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> encoder_calls;
    std::vector<std::string> runner_calls;
  };
  const Case cases[] = {
      {"start", [&] { plugin.start(); }, {"start"}, {}},
      {"viewer bytes", [&] { plugin.received(packet_of("\x01\x02viewer")); }, {"received \x01\x02viewer"}, {}},
      {"freeze", [&] { plugin.freeze(); }, {"freeze"}, {}},
      {"local whiteboard", [&] { plugin.set_local_whiteboard(0x81); }, {"whiteboard 129"}, {}},
      {"local whiteboard 0", [&] { plugin.set_local_whiteboard(0); }, {"whiteboard 0"}, {}},
      {"bytes for the viewer", [&] { stream.send(packet_of("RFB 003.009\n")); }, {}, {"send RFB 003.009\n"}},
      {"user active", [&] { stream.user_active(true); }, {}, {"user_active 1"}},
      {"user inactive", [&] { stream.user_active(false); }, {}, {"user_active 0"}},
      {"bare notice", [&] { stream.notice(); }, {}, {"notice"}},
      {"black screen end", [&] { int64_t v = -5000000000; stream.black_screen_end(v); }, {},
       {"black_screen_end -5000000000"}},
      {"driver kind", [&] { stream.desktop_driver_up(0xFFFFFFF6u); }, {}, {"driver_up 4294967286"}},
      {"message", [&] { stream.message("Text is too large"); }, {}, {"message Text is too large"}},
      {"elevated", [&] { stream.elevated(); }, {}, {"elevated"}},
      {"region", [&] { vexa_abi::Rect r{-3, 0, 0, 1}; stream.region(r); }, {}, {"region -3,0,0,1"}},
      {"region of a whole screen", [&] { vexa_abi::Rect r{0, 0, 1920, 1080}; stream.region(r); }, {},
       {"region 0,0,1920,1080"}},
      {"pause ends", [&] { int32_t t = -1; stream.pause(t); }, {}, {"pause -1"}},
      {"pause 2", [&] { int32_t t = 2; stream.pause(t); }, {}, {"pause 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    drain();
    EXPECT_EQ(encoder->calls.take(), c.encoder_calls);
    EXPECT_EQ(runner->calls.take(), c.runner_calls);
  }
  EXPECT_TRUE(client->alive());
  EXPECT_TRUE(server->alive());
}

TEST_F(EncoderProxy, HeartbeatsRegisterTheStreamProcessAndFeedItsWatchdog) {
  vexa_testing::log_catcher log({client->log_name()});
  EXPECT_FALSE(client->registered());
  server->send_heartbeat();
  server->send_heartbeat();
  client->send_heartbeat();
  drain();
  EXPECT_TRUE(client->registered());
  EXPECT_EQ(server->heartbeats(), 1u);
  const std::vector<std::string> lines = log.snapshot();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("registering"), std::string::npos);
  EXPECT_NE(lines[1].find("remote pid: " + std::to_string(getpid())), std::string::npos);
}

TEST_F(EncoderProxy, TheSettingsTravelWholeAndAFreshRecordTakesEachMessage) {
  vskr::encoder_settings first;
  first.control_mouse = true;
  first.select_monitor = 1;
  first.whiteboard_file = "pointer.png";
  first.black_timeout = 3;
  first.key_filters.push_back(vskr::key_filter{0xFFE3, {0x61, 0x62}, true});
  client->set_settings(first);
  drain();
  EXPECT_EQ(encoder->calls.take(), std::vector<std::string>{"settings"});
  EXPECT_EQ(encoder->settings, first);

  // A writer that stops before the filters: the bytes of the record from
  // the desktop driver kind on, which end the packet form.
  netbuf full;
  vskr::encoder_settings_push(full, first);
  netbuf older;
  for (int cut = 0; cut < full.size(); ++cut) {
    netbuf tail(full, cut, full.size() - cut);
    netbuf reading = tail;
    vskr::encoder_settings probe;
    try {
      vskr::encoder_settings_pop(reading, probe);
    } catch (const vexa::exception&) {
      continue;
    }
    if (reading.empty() && probe.key_filters.empty() && probe.select_monitor == 1) {
      older = tail;
      break;
    }
  }
  ASSERT_GT(older.size(), 0);
  client->send_tagged(vskr::proxy::tag::settings, older);
  drain();
  EXPECT_EQ(encoder->calls.take(), std::vector<std::string>{"settings"});
  EXPECT_TRUE(encoder->settings.key_filters.empty());
  EXPECT_EQ(encoder->settings.black_timeout, 10);
  EXPECT_EQ(encoder->settings.whiteboard_file, "pointer.png");

  // One byte more than the record: refused, the encoder keeps its settings
  // and the link is done.
  vexa_testing::log_catcher log({server->log_name()});
  netbuf longer;
  longer.append('x');
  longer.append(full);
  client->send_tagged(vskr::proxy::tag::settings, longer);
  drain();
  EXPECT_TRUE(encoder->calls.take().empty());
  EXPECT_FALSE(server->alive());
  const std::vector<std::string> lines = log.snapshot();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("encoder settings not empty"), std::string::npos);
  EXPECT_NE(lines[1].find("error: " + vexa::exception::function("received_ipc").description()), std::string::npos)
      << lines[1];
}

// Malformed messages and unknown tags end the link of the side that gets
// them; nothing is sent from there afterwards.
TEST_F(EncoderProxy, ABadMessageKillsTheLink) {
  const auto tagged = [](uint32_t tag, const std::function<void(netbuf&)>& fill) {
    netbuf p;
    fill(p);
    vexa_packet<unsigned int>::push(p, tag);
    return p;
  };
  const auto nothing = [](netbuf&) {};
  struct Case {
    const char* name;
    bool to_client;
    netbuf packet;
    std::string logged;
  };
  const Case cases[] = {
      {"no tag", false, netbuf(), "error: error parsing packet"},
      {"unknown tag to the stream", false, tagged(99, nothing), "unknown tag 99"},
      {"whiteboard mode past 8 bits", false, tagged(40, [](netbuf& p) { vexa_packet<unsigned int>::push(p, 300); }),
       "error: number too big to be stored in native variable"},
      {"settings cut short", false, tagged(30, [](netbuf& p) { vexa_packet<unsigned int>::push(p, 2); }),
       "error: error parsing packet"},
      {"unknown tag to the plug-in", true, tagged(77, nothing), "unknown tag 77"},
      {"pause 3", true, tagged(90, [](netbuf& p) { vexa_packet<int>::push(p, 3); }), "unknown pause type 3"},
      {"pause -2", true, tagged(90, [](netbuf& p) { vexa_packet<int>::push(p, -2); }), "unknown pause type -2"},
      {"region of three values", true,
       tagged(80, [](netbuf& p) { for (int v : {1, 2, 3}) vexa_packet<int>::push(p, v); }),
       "error: error parsing packet"},
      {"user active not a flag letter", true, tagged(30, [](netbuf& p) { p.append('X'); }),
       "error: error parsing packet"},
      {"call number of nine bytes", true, tagged(110, [](netbuf& p) { p.append(std::string(9, '\x01') + "\x09"); }),
       "error: number too big to be stored in native variable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_pair pair;
    vskr::encoder_proxy_base& target =
        c.to_client ? static_cast<vskr::encoder_proxy_base&>(*pair.client) : *pair.server;
    vexa_testing::log_catcher log({target.log_name()});
    target.received_packet(c.packet);
    EXPECT_FALSE(target.alive());
    bool found = false;
    for (const std::string& line : log.snapshot()) found = found || line.find(c.logged) != std::string::npos;
    EXPECT_TRUE(found) << c.logged;

    // A dead side sends nothing more; the other side still does.
    pair.client->start();
    pair.server->notice();
    pair.drain();
    EXPECT_EQ(pair.encoder->calls.take(), c.to_client ? std::vector<std::string>{} : std::vector<std::string>{"start"});
    EXPECT_EQ(pair.runner->calls.take(), c.to_client ? std::vector<std::string>{"notice"} : std::vector<std::string>{});
  }
}

TEST_F(EncoderProxy, StopInEitherDirectionEndsTheLink) {
  // The stream side's disconnect: the runner disconnects, then the plug-in
  // side drops the link.
  server->disconnect();
  drain();
  EXPECT_EQ(runner->calls.take(), std::vector<std::string>{"disconnect"});
  EXPECT_FALSE(client->alive());
  EXPECT_TRUE(server->alive());

  // The message form of stop: the encoder stops, then the stream side drops
  // the link.
  proxy_pair other;
  other.client->vskr::proxy::ifc::stop();
  other.drain();
  EXPECT_EQ(other.encoder->calls.take(), std::vector<std::string>{"stop"});
  EXPECT_FALSE(other.server->alive());

  // The plug-in side's own stop tells the stream process nothing: the link
  // counts as broken.
  proxy_pair third;
  vexa_testing::log_catcher log({third.client->log_name()});
  third.client->stop();
  third.client->start();
  third.drain();
  EXPECT_FALSE(third.client->alive());
  EXPECT_TRUE(third.encoder->calls.take().empty());
  const std::vector<std::string> lines = log.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("broken pipe"), std::string::npos);
}

TEST_F(EncoderProxy, ARemoteCallReturnsOrFailsWithTheRemoteText) {
  struct Case {
    const char* name;
    std::string function;
    std::string outcome;
  };
  const Case cases[] = {
      {"an entry that runs", "echo", "no exception"},
      {"an entry that throws", "fails", "the function failed"},
      {"a name without an entry", "reboot_init", "call_proxy_function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { vskr::call_proxy_function(*client, c.function); }),
              c.outcome);
    EXPECT_EQ(encoder->calls.take(), std::vector<std::string>{"call"});
  }
  drain();
  EXPECT_TRUE(client->alive());
  EXPECT_TRUE(server->alive());
}

// A stream side that keeps the call numbers it is asked and answers only
// when told, with a reply text or with no readable text at all.
class holding_stream final : public vskr::encoder_proxy_base {
public:
  explicit holding_stream(vexa::refc_obj<vskr::proxy_connection> connection)
      : encoder_proxy_base(std::move(connection)) {}

  void answer(bool readable) {
    std::vector<uint64_t> ids;
    {
      std::lock_guard lock(mutex_);
      ids.swap(ids_);
    }
    for (const uint64_t id : ids) {
      netbuf reply;
      if (readable) {
        vexa_packet<std::string>::push(reply, "");
      } else {
        reply.append('\x09');
      }
      vexa_packet<unsigned long long>::push(reply, id);
      send_with_tag(vskr::proxy::tag::call, reply);
    }
  }
  // Waits until a call has come; false when none came within the bound.
  bool asked() {
    std::unique_lock lock(mutex_);
    return came_.wait_for(lock, std::chrono::seconds(30), [this] { return !ids_.empty(); });
  }

protected:
  void received_tagged(uint32_t, netbuf& packet) override {
    uint64_t id = 0;
    vexa::rpc_call::pop(packet, id);
    {
      std::lock_guard lock(mutex_);
      ids_.push_back(id);
    }
    came_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable came_;
  std::vector<uint64_t> ids_;
};

TEST_F(EncoderProxy, AReplyWithoutReadableTextFailsWithConvert) {
  holding_stream stream(to_plugin);
  to_stream->connect(&stream);
  std::thread caller([&] {
    EXPECT_EQ(thrown_text([&] { vskr::call_proxy_function(*client, "echo"); }),
              vexa::exception::function("convert").description());
  });
  EXPECT_TRUE(stream.asked());
  stream.answer(false);
  caller.join();
  drain();
  EXPECT_TRUE(client->alive());
  to_stream->connect(server.get());
}

// The one test that waits for real: 10 s on the relative clock, with no
// test clock alive.
TEST_F(EncoderProxy, ACallWithoutAReplyTimesOutAndALateReplyDisturbsNothing) {
  holding_stream stream(to_plugin);
  to_stream->connect(&stream);
  EXPECT_EQ(thrown_text([&] { vskr::call_proxy_function(*client, "echo"); }), "/timeout");
  EXPECT_TRUE(stream.asked());
  stream.answer(true);
  drain();
  EXPECT_TRUE(client->alive());

  // The link serves the next call as before.
  to_stream->connect(server.get());
  vskr::call_proxy_function(*client, "echo");
  EXPECT_EQ(encoder->calls.take(), std::vector<std::string>{"call"});
}

}  // namespace
