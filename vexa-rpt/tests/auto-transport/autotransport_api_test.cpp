// The flat relay connection interface, used the way a C caller uses it:
// only the functions of its header, with buffers made and read through its
// buffer helpers, against local grids of the test's own.

#include "vexa-rpt/auto-transport/autotransport_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/grid_process.h"
#include "../support/net_test_support.h"
#include "testing/config_roots.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

std::string bytes_of(void* buffer) {
  std::string bytes(static_cast<size_t>(autotransport_netbuf_size(buffer)), '\0');
  const int32_t got = autotransport_netbuf_read(buffer, bytes.data(), static_cast<int32_t>(bytes.size()));
  bytes.resize(static_cast<size_t>(got));
  return bytes;
}

// A parameter text decoded: "%xx" and "+" as the interface writes them.
std::map<std::string, std::string> decoded_params(const std::string& text) {
  const auto decode = [](const std::string& piece) {
    std::string out;
    for (size_t i = 0; i < piece.size(); ++i) {
      if (piece[i] == '+') {
        out += ' ';
      } else if (piece[i] == '%' && i + 2 < piece.size()) {
        out += static_cast<char>(std::stoi(piece.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += piece[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> params;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(start, end - start);
    const size_t equals = pair.find('=');
    params[decode(pair.substr(0, equals))] = equals == std::string::npos ? "" : decode(pair.substr(equals + 1));
    start = end + 1;
  }
  return params;
}

// Everything the interface tells the caller, in the order it came.
class recorder {
public:
  void add(const std::string& event) {
    const std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  void add_report(const std::string& line) {
    const std::lock_guard<std::mutex> hold(mutex_);
    reports_.push_back(line);
  }
  std::vector<std::string> events() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }
  std::vector<std::string> reports() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    return reports_;
  }
  // Waits, with a generous bound, until event has arrived.
  bool wait_for(const std::string& event) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, net_test::generous, [&] {
      for (const std::string& e : events_)
        if (e == event) return true;
      return false;
    });
  }

  static void on_report(void* user, const char* text) { static_cast<recorder*>(user)->add_report(text); }
  static void on_received(void* user, int64_t channel, void* buffer) {
    static_cast<recorder*>(user)->add("received " + std::to_string(channel) + " " + bytes_of(buffer));
  }
  static void on_broken(void* user) { static_cast<recorder*>(user)->add("broken"); }
  static void on_queue_empty(void*) {}
  static void on_channel_closed(void* user, int64_t channel) {
    static_cast<recorder*>(user)->add("closed " + std::to_string(channel));
  }
  static void on_channel_error(void* user, int64_t channel, const char* text) {
    static_cast<recorder*>(user)->add("error " + std::to_string(channel) + " " + text);
  }
  static void on_pong(void* user, void* buffer) { static_cast<recorder*>(user)->add("pong " + bytes_of(buffer)); }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::string> reports_;
};

int32_t connect_recording(autotransport* handle, recorder& events, int32_t timeout_seconds = 10) {
  return autotransport_connect(handle, timeout_seconds, &events, &recorder::on_received, &recorder::on_broken,
                               &recorder::on_queue_empty, &recorder::on_channel_closed, &recorder::on_channel_error,
                               &recorder::on_pong);
}

using owned_handle = std::unique_ptr<autotransport, decltype(&autotransport_delete)>;
owned_handle owned(autotransport* handle) { return owned_handle(handle, &autotransport_delete); }

// Sends text on channel through a buffer of the caller's own.
int32_t send_text(autotransport* handle, int64_t channel, const std::string& text) {
  void* buffer = autotransport_netbuf_new(text.data(), static_cast<int32_t>(text.size()));
  const int32_t sent = autotransport_send(handle, channel, buffer);
  autotransport_netbuf_free(buffer);
  return sent;
}

std::string original_of(autotransport* handle) {
  const char* text = nullptr;
  int32_t length = -1;
  if (!autotransport_get_original(handle, &text, &length)) return "(none)";
  return std::string(text, static_cast<size_t>(length));
}

// The configuration store of a test or case of its own: the grid settings
// that its connections store, and with them the server keys of its grid.
struct own_home {
  vexa_testing::temp_folder folder;
  vexa_testing::config_roots roots{folder.file("user"), folder.file("machine")};
};

// Each test keeps the grid settings that connections store in a home of
// its own.
class autotransport_api : public ::testing::Test {
protected:
  // A handle aimed at target, direct connections only, reporting into
  // events. It embeds the key of the grid, when given, as the relay's; one
  // without it trusts the first relay that answers.
  autotransport* direct_handle(const std::string& target, const net_test::grid_process* grid) {
    autotransport* handle = autotransport_new();
    autotransport_tag(handle, "capi ");
    autotransport_set_target(handle, target.c_str());
    autotransport_set_force_transport(handle, "direct");
    autotransport_set_no_read_options(handle, 1);
    autotransport_set_report(handle, &recorder::on_report, &events);
    if (grid) {
      const std::string key = grid->relay_key_parameter();
      autotransport_set_raw_parameters(handle, key.data(), static_cast<int32_t>(key.size()));
    }
    return handle;
  }

  own_home home;
  recorder events;
};

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// What a grid has seen so far, one line per fact: "<conn> at <address>"
// for each connection, "<conn> <request line>" and "<conn> <Name>: <value>"
// for each request header, "<conn> tls <key name>" for the key of the
// inner TLS channel.
std::vector<std::string> grid_requests(const net_test::grid_process& grid) {
  static const char script[] = R"(
import json, sys
for line in sys.stdin:
    e = json.loads(line)
    if e.get("event") == "connect" and "local" in e:
        print("%s at %s" % (e["conn"], e["local"]))
    if e.get("event") == "request":
        print("%s %s" % (e["conn"], e["request_line"]))
        for name, value in e["headers"]:
            print("%s %s: %s" % (e["conn"], name, value))
    if e.get("event") == "tls_start":
        print("%s tls %s" % (e["conn"], e["key"]))
)";
  return vexa_testing::python_lines(script, grid.record_lines());
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

std::vector<std::string> starting_with(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) found.push_back(l);
  return found;
}

bool any_starts_with(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST_F(autotransport_api, connects_and_carries_channels_pings_and_the_facts_of_the_connection) {
  const net_test::grid_process grid(R"({"channels": {"ECHO": "echo"}})");
  ASSERT_NE(grid.port(), 0) << grid.errors();
  autotransport* handle = direct_handle(loopback(grid.port()), &grid);
  autotransport_set_capture_reproduce(handle, 1);
  autotransport_set_http_proxy_account(handle, "alice", "s3cret");
  ASSERT_EQ(connect_recording(handle, events), 1);
  EXPECT_EQ(events.reports().size(), 1u);

  const int64_t plain = autotransport_open_channel(handle, "ECHO");
  const int64_t secure = autotransport_open_channel_ssl(handle, "ECHO");
  ASSERT_GE(plain, 2);
  ASSERT_GE(secure, 2);
  EXPECT_NE(plain, secure);
  EXPECT_EQ(send_text(handle, plain, "plain bytes"), 1);
  EXPECT_EQ(send_text(handle, secure, "secret bytes"), 1);
  EXPECT_TRUE(events.wait_for("received " + std::to_string(plain) + " plain bytes"));
  EXPECT_TRUE(events.wait_for("received " + std::to_string(secure) + " secret bytes"));

  void* payload = autotransport_netbuf_new("are you there", 13);
  EXPECT_EQ(autotransport_ping(handle, payload), 1);
  autotransport_netbuf_free(payload);
  EXPECT_TRUE(events.wait_for("pong are you there"));
  EXPECT_EQ(autotransport_ping(handle, nullptr), 1);
  EXPECT_TRUE(events.wait_for("pong "));

  const int64_t refused = autotransport_open_channel(handle, "NOBODY");
  ASSERT_GE(refused, 2);
  EXPECT_TRUE(events.wait_for("error " + std::to_string(refused) + " no service for channel NOBODY"));
  EXPECT_TRUE(events.wait_for("closed " + std::to_string(refused)));

  EXPECT_EQ(original_of(handle), loopback(grid.port()));
  EXPECT_GT(autotransport_last_received(handle), 0);
  const char* text = nullptr;
  int32_t length = 0;
  ASSERT_EQ(autotransport_get_server(handle, &text, &length), 1);
  EXPECT_EQ(std::string(text, static_cast<size_t>(length)), "local-grid-01");
  uint32_t def_length = 0;
  ASSERT_EQ(autotransport_get_connection_def(handle, &text, &def_length), 1);
  const auto def = decoded_params(std::string(text, def_length));
  EXPECT_EQ(def.at("grid_id"), "local-grid");
  EXPECT_EQ(def.at("cp_protocol"), "2");
  ASSERT_EQ(autotransport_get_connect_options(handle, &text, &length), 1);
  const auto info = decoded_params(std::string(text, static_cast<size_t>(length)));
  EXPECT_EQ(info.at("info::transport"), "direct");
  EXPECT_EQ(info.at("info::description"), events.reports().at(0));
  EXPECT_EQ(decoded_params(info.at("info::reproduce")).at("force"), "direct");
  EXPECT_EQ(std::string(text, static_cast<size_t>(length)).find("s3cret"), std::string::npos);

  autotransport_disconnect(handle);
  autotransport_delete(handle);
  for (const std::string& e : events.events()) EXPECT_NE(e, "broken");
}

TEST_F(autotransport_api, a_servicereconnect_is_followed_once_per_call) {
  struct Case {
    const char* name;
    bool rewrite_by_redirect;  // the georeconnect fix that lets the redirect rewrite the options
    bool keep_additional;      // the fix that keeps "additional" across the options' own rewrite
    const char* original;      // option "original" given before the target, or null
    const char* ports;         // the redirect's "Service-Ports"
    bool connects;
    // The second connection's targets; "{port}" is the grid's port.
    const char* target;
    const char* original_after;
  };
  const Case cases[] = {
      {"the ports of the first target go to the new one", false, false, nullptr, "{port}", true, "127.0.0.2:{port}",
       "127.0.0.2"},
      {"an original without ports gives a target without ports", false, false, "relay.test", "{port}", false, "",
       ""},
      {"the redirect's own rewrite keeps the old ports when it names none", true, false, nullptr, "", true,
       "127.0.0.2:{port}", "127.0.0.2"},
      {"additional survives with its fix", false, true, nullptr, "{port}", true, "127.0.0.2:{port}", "127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const own_home home;
    const vexa_testing::flag_switch rewrite("2022-07-20 LIB-1261 georeconnect ca", c.rewrite_by_redirect);
    const vexa_testing::flag_switch additional("2019-11-06 LIB-1051 use additional in autotransport",
                                               c.keep_additional);
    // Both addresses redirect, so a second redirect would be followed too
    // if the call allowed it.
    const std::string scenario = std::string(R"({"listen": {"addresses": ["127.0.0.2", "127.0.0.3"]},
        "redirect": {"kind": "service", "address": "127.0.0.3", "ports": ")") + c.ports + R"("},
        "by_address": {"127.0.0.1": {"redirect": {"kind": "service", "address": "127.0.0.2", "ports": ")" +
                                 c.ports + R"("}}}})";
    const net_test::grid_process grid(scenario);
    ASSERT_NE(grid.port(), 0) << grid.errors();
    const std::string port = std::to_string(grid.port());
    const auto with_port = [&](std::string text) {
      const size_t at = text.find("{port}");
      return at == std::string::npos ? text : text.replace(at, 6, port);
    };

    recorder events;
    const owned_handle owner = owned(autotransport_new());
    autotransport* handle = owner.get();
    autotransport_tag(handle, "capi ");
    autotransport_set_force_transport(handle, "direct");
    autotransport_set_no_read_options(handle, 1);
    autotransport_set_report(handle, &recorder::on_report, &events);
    if (c.original) {
      const std::string raw = std::string("original=") + c.original;
      autotransport_set_raw_parameters(handle, raw.data(), static_cast<int32_t>(raw.size()));
    }
    autotransport_set_target(handle, loopback(grid.port()).c_str());
    const std::string key = grid.relay_key_parameter();
    autotransport_set_raw_parameters(handle, key.data(), static_cast<int32_t>(key.size()));
    autotransport_set_automatic_additional(handle, "svc.test");
    autotransport_set_servicereconnect(handle, "service.test");

    vexa_testing::log_catcher log;
    EXPECT_EQ(connect_recording(handle, events, 5), c.connects ? 1 : 0);
    EXPECT_EQ(starting_with(log.snapshot(), "AutoTransport: "),
              std::vector<std::string>{"AutoTransport: doing servicereconnect..."});
    const std::vector<std::string> seen = grid_requests(grid);
    EXPECT_TRUE(contains(seen, "0 Service-Address: service.test"));
    EXPECT_FALSE(any_starts_with(seen, "1 Service-Address: "));
    EXPECT_TRUE(contains(seen, "0 Service: svc.test"));
    if (c.connects) {
      EXPECT_EQ(contains(seen, "1 Service: svc.test"), c.keep_additional || c.rewrite_by_redirect);
    }
    if (c.connects) {
      EXPECT_TRUE(contains(seen, "1 at 127.0.0.2"));
      EXPECT_TRUE(contains(seen, "1 Connection-Target: " + with_port(c.target)));
      EXPECT_TRUE(contains(seen, "1 Connection-Target-Original: " + with_port(c.original_after)));
      EXPECT_EQ(original_of(handle), c.original_after);
      const char* address = nullptr;
      const char* ports = nullptr;
      int32_t address_length = 0;
      int32_t ports_length = 0;
      // The first answer's notices, both the plain one and the proposal.
      ASSERT_EQ(autotransport_get_service_reconnect(handle, &address, &address_length, &ports, &ports_length), 1);
      EXPECT_EQ(std::string(address, static_cast<size_t>(address_length)), "127.0.0.2");
      EXPECT_EQ(std::string(ports, static_cast<size_t>(ports_length)), with_port(c.ports));
      ASSERT_EQ(autotransport_get_service_address(handle, &address, &address_length, &ports, &ports_length), 1);
      EXPECT_EQ(std::string(address, static_cast<size_t>(address_length)), "127.0.0.2");
      EXPECT_EQ(std::string(ports, static_cast<size_t>(ports_length)), with_port(c.ports));
    } else {
      // A target without ports does not parse: no second attempt.
      EXPECT_EQ(events.reports().size(), 1u);
      EXPECT_FALSE(any_starts_with(seen, "1 "));
    }
  }
}

TEST_F(autotransport_api, a_georeconnect_is_followed_once_per_call) {
  // Every answer proposes a georeconnect, with a public address that is
  // new each time.
  const net_test::grid_process grid(R"({"redirect": {"kind": "geo"}})");
  ASSERT_NE(grid.port(), 0) << grid.errors();
  autotransport* handle = direct_handle("*.relay.test:" + std::to_string(grid.port()), &grid);
  const std::string hint = "hint=127.0.0.1";
  autotransport_set_raw_parameters(handle, hint.data(), static_cast<int32_t>(hint.size()));

  vexa_testing::log_catcher log;
  ASSERT_EQ(connect_recording(handle, events), 1);
  EXPECT_EQ(starting_with(log.snapshot(), "AutoTransport: "),
            std::vector<std::string>{"AutoTransport: doing georeconnect..."});
  const std::vector<std::string> seen = grid_requests(grid);
  EXPECT_TRUE(any_starts_with(seen, "0 Check-Last-Public-Ip: "));
  EXPECT_TRUE(contains(seen, "1 MUXV2 / HTTP/1.0"));
  EXPECT_FALSE(any_starts_with(seen, "1 Check-Last-Public-Ip: "));
  EXPECT_FALSE(any_starts_with(seen, "2 "));
  autotransport_delete(handle);
}

// Every entry point on a handle that is not connected, and on no handle at
// all: the failure result, outputs untouched, nothing logged.
void expect_every_use_fails(autotransport* handle) {
  void* payload = autotransport_netbuf_new("x", 1);
  EXPECT_EQ(autotransport_send(handle, 2, payload), 0);
  EXPECT_EQ(autotransport_ping(handle, payload), 0);
  EXPECT_EQ(autotransport_ping(handle, nullptr), 0);
  autotransport_netbuf_free(payload);
  EXPECT_EQ(autotransport_open_channel(handle, "ECHO"), -1);
  EXPECT_EQ(autotransport_open_channel_ssl(handle, "ECHO"), -1);
  EXPECT_EQ(autotransport_last_received(handle), 0);

  const char untouched[] = "untouched";
  const char* text = untouched;
  const char* second = untouched;
  int32_t length = -7;
  int32_t second_length = -7;
  uint32_t unsigned_length = 7;
  EXPECT_EQ(autotransport_get_original(handle, &text, &length), 0);
  EXPECT_EQ(autotransport_get_connect_options(handle, &text, &length), 0);
  EXPECT_EQ(autotransport_get_connection_def(handle, &text, &unsigned_length), 0);
  EXPECT_EQ(autotransport_get_server(handle, &text, &length), 0);
  EXPECT_EQ(autotransport_get_service_address(handle, &text, &length, &second, &second_length), 0);
  EXPECT_EQ(autotransport_get_service_reconnect(handle, &text, &length, &second, &second_length), 0);
  EXPECT_EQ(text, untouched);
  EXPECT_EQ(second, untouched);
  EXPECT_EQ(length, -7);
  EXPECT_EQ(second_length, -7);
  EXPECT_EQ(unsigned_length, 7u);
}

TEST_F(autotransport_api, a_handle_without_a_connection_fails_every_use_without_a_log_line) {
  vexa_testing::log_catcher log;
  const owned_handle fresh = owned(autotransport_new());
  expect_every_use_fails(fresh.get());
  expect_every_use_fails(nullptr);
  // Setters on no handle have no effect, and nothing breaks.
  autotransport_set_target(nullptr, "127.0.0.1:1");
  autotransport_set_http(nullptr, 1);
  autotransport_set_raw_parameters(nullptr, "a=b", 3);
  autotransport_disconnect(nullptr);
  autotransport_report_transports(nullptr);
  autotransport_delete(nullptr);
  EXPECT_EQ(connect_recording(nullptr, events), 0);
  // Null texts are refused like a missing handle.
  autotransport_set_target(fresh.get(), nullptr);
  autotransport_set_http_proxy_account(fresh.get(), "user", nullptr);
  EXPECT_TRUE(starting_with(log.snapshot(), "AutoTransport").empty());
  EXPECT_TRUE(events.events().empty());
}

TEST_F(autotransport_api, a_failed_candidate_gives_way_to_the_next_and_an_exhausted_selector_fails_at_once) {
  const net_test::grid_process grid("{}");
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const int refused = net_test::free_port();
  const owned_handle handle = owned(
      direct_handle("127.0.0.1:" + std::to_string(refused) + "," + std::to_string(grid.port()), &grid));
  ASSERT_EQ(connect_recording(handle.get(), events), 1);
  const std::vector<std::string> first = events.reports();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0].find(":" + std::to_string(refused)), std::string::npos) << first[0];
  EXPECT_NE(first[1].find(":" + std::to_string(grid.port())), std::string::npos) << first[1];

  // The selector goes on after the candidate used last: none is left.
  EXPECT_EQ(connect_recording(handle.get(), events), 0);
  EXPECT_EQ(events.reports(), first);
  expect_every_use_fails(handle.get());

  // A disconnect forgets the selector: the list starts again.
  autotransport_disconnect(handle.get());
  ASSERT_EQ(connect_recording(handle.get(), events), 1);
  EXPECT_EQ(events.reports().size(), 4u);
  EXPECT_TRUE(events.events().empty());
}

TEST_F(autotransport_api, the_time_out_of_each_attempt_is_the_callers_or_twenty_seconds) {
  struct Case {
    int32_t given;
    const char* used;
  };
  const Case cases[] = {{-1, "20"}, {-30, "20"}, {0, "0"}, {7, "7"}};
  const std::string refused = "127.0.0.1:" + std::to_string(net_test::free_port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const owned_handle handle = owned(direct_handle(refused, nullptr));
    vexa_testing::log_catcher log;
    EXPECT_EQ(connect_recording(handle.get(), events, c.given), 0);
    const std::string wanted = std::string("trying to get a transport (") + c.used + " secs timeout)";
    bool found = false;
    for (const std::string& line : log.snapshot()) found = found || line.find(wanted) != std::string::npos;
    EXPECT_TRUE(found) << wanted;
  }
}

TEST_F(autotransport_api, an_answer_without_a_connection_definition_fails_its_candidate) {
  // With its fix a failed handshake is logged and its multiplexer closed
  // at once; without it the multiplexer just goes with its attempt.
  for (const bool handle_fail : {false, true}) {
    SCOPED_TRACE(handle_fail);
    const vexa_testing::flag_switch fix("2019-05-09 LIB-1015 handle mux connect fail", handle_fail);
    const own_home home;
    recorder events;
    // The first connection answers without connection data; the WebSocket
    // tunnel that the next candidate opens is the grid's second
    // connection.
    const net_test::grid_process grid(R"({"connections": [{"connection_data": false}, {}]})");
    ASSERT_NE(grid.port(), 0) << grid.errors();
    const owned_handle handle = owned(autotransport_new());
    autotransport_set_target(handle.get(), loopback(grid.port()).c_str());
    autotransport_set_force_transport(handle.get(), "direct,wstun-direct");
    autotransport_set_ports(handle.get(), std::to_string(grid.port()).c_str());
    const std::string key = grid.relay_key_parameter();
    autotransport_set_raw_parameters(handle.get(), key.data(), static_cast<int32_t>(key.size()));
    autotransport_set_report(handle.get(), &recorder::on_report, &events);
    vexa_testing::log_catcher log;
    ASSERT_EQ(connect_recording(handle.get(), events), 1);
    EXPECT_EQ(events.reports().size(), 2u);
    const char* text = nullptr;
    int32_t length = 0;
    ASSERT_EQ(autotransport_get_connect_options(handle.get(), &text, &length), 1);
    const auto info = decoded_params(std::string(text, static_cast<size_t>(length)));
    EXPECT_EQ(info.at("info::transport"), "wstun-direct");
    // Without capture_reproduce the reproduce part is there, empty.
    EXPECT_EQ(info.at("info::reproduce"), "");
    const std::vector<std::string> failures = starting_with(log.snapshot(), "AutoTransport: mux connect failed");
    EXPECT_EQ(failures.size(), handle_fail ? 1u : 0u);
  }
}

TEST_F(autotransport_api, a_redirect_cannot_bring_in_server_keys_under_a_new_grid_name) {
  // 127.0.0.1 sends the client to 127.0.0.2, which offers keys of its own
  // under another grid name and no signature by the first keys. (The grid
  // makes only the keys that its connection overrides name, hence the
  // second connection's "tls_key".)
  const net_test::grid_process grid(R"({"listen": {"addresses": ["127.0.0.2"]},
      "connections": [{}, {"tls_key": "other"}],
      "by_address": {
        "127.0.0.1": {"redirect": {"kind": "service", "address": "127.0.0.2"}},
        "127.0.0.2": {"grid_name": "Other Grid", "offer": {"key_cs": "other", "key_cs_latest": "other"}}}})");
  ASSERT_NE(grid.port(), 0) << grid.errors();
  // No key embedded: the first answer is trusted and pins its keys.
  const owned_handle handle = owned(direct_handle(loopback(grid.port()), nullptr));
  autotransport_set_servicereconnect(handle.get(), "service.test");
  vexa_testing::log_catcher log;
  // The grid still holds the first keys, so the connection works with them.
  EXPECT_EQ(connect_recording(handle.get(), events, 5), 1);
  const std::vector<std::string> seen = grid_requests(grid);
  EXPECT_TRUE(contains(seen, "1 at 127.0.0.2"));
  EXPECT_TRUE(contains(seen, "1 tls latest"));
  EXPECT_FALSE(contains(seen, "1 tls other"));
  bool kept = false;
  for (const std::string& line : log.snapshot())
    kept = kept || line.find("invalid server provided certs, using saved") != std::string::npos;
  EXPECT_TRUE(kept);
}

// A handle that embeds a relay's key trusts that relay alone, even on its
// first connection: a grid with other keys fails the handshake, so the
// single candidate is used up.
TEST_F(autotransport_api, an_embedded_key_refuses_a_relay_with_another_key) {
  const net_test::grid_process grid("{}");
  const net_test::grid_process other("{}");
  ASSERT_NE(grid.port(), 0) << grid.errors();
  ASSERT_NE(other.port(), 0) << other.errors();
  struct Case {
    const char* name;
    const net_test::grid_process* key_of;
    int32_t connected;
  };
  const Case cases[] = {{"the grid's own key", &grid, 1}, {"another grid's key", &other, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const own_home home;
    const owned_handle handle = owned(direct_handle(loopback(grid.port()), c.key_of));
    vexa_testing::log_catcher log;
    EXPECT_EQ(connect_recording(handle.get(), events), c.connected);
    bool kept = false;
    for (const std::string& line : log.snapshot())
      kept = kept || line.find("invalid server provided certs, using saved") != std::string::npos;
    EXPECT_EQ(kept, c.connected == 0);
  }
}

TEST_F(autotransport_api, nothing_is_called_back_after_broken_and_the_handle_can_still_be_disconnected) {
  auto grid = std::make_unique<net_test::grid_process>(R"({"channels": {"ECHO": "echo"}})");
  ASSERT_NE(grid->port(), 0) << grid->errors();
  const std::string target = loopback(grid->port());
  const owned_handle handle = owned(direct_handle(target, grid.get()));
  ASSERT_EQ(connect_recording(handle.get(), events), 1);
  const int64_t channel = autotransport_open_channel(handle.get(), "ECHO");
  ASSERT_EQ(send_text(handle.get(), channel, "before"), 1);
  ASSERT_TRUE(events.wait_for("received " + std::to_string(channel) + " before"));

  grid.reset();
  ASSERT_TRUE(events.wait_for("broken"));
  EXPECT_EQ(send_text(handle.get(), channel, "after"), 0);
  EXPECT_EQ(autotransport_ping(handle.get(), nullptr), 0);
  // The facts of the broken connection stay readable until it is dropped.
  EXPECT_EQ(original_of(handle.get()), target);
  autotransport_disconnect(handle.get());
  expect_every_use_fails(handle.get());
  const std::vector<std::string> seen = events.events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "broken");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "broken"), 1);
}

TEST_F(autotransport_api, deleting_a_connected_handle_closes_the_connection_without_a_callback) {
  const net_test::grid_process grid(R"({"channels": {"ECHO": "echo"}})");
  ASSERT_NE(grid.port(), 0) << grid.errors();
  autotransport* handle = direct_handle(loopback(grid.port()), &grid);
  ASSERT_EQ(connect_recording(handle, events), 1);
  const std::vector<std::string> reports = events.reports();
  const int64_t channel = autotransport_open_channel(handle, "ECHO");
  ASSERT_EQ(send_text(handle, channel, "last words"), 1);
  ASSERT_TRUE(events.wait_for("received " + std::to_string(channel) + " last words"));
  autotransport_delete(handle);

  // The grid sees the connection end.
  bool closed = false;
  for (int i = 0; i < 400 && !closed; ++i) {
    closed = vexa_testing::read_file(grid.record_file()).find("\"event\": \"closed\"") != std::string::npos;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(events.events(), std::vector<std::string>{"received " + std::to_string(channel) + " last words"});
  EXPECT_EQ(events.reports(), reports);
}

TEST_F(autotransport_api, listing_the_transports_drops_the_connection_and_reports_without_connecting) {
  const net_test::grid_process grid("{}");
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const int refused = net_test::free_port();
  const owned_handle handle = owned(
      direct_handle("127.0.0.1:" + std::to_string(grid.port()) + "," + std::to_string(refused), &grid));
  ASSERT_EQ(connect_recording(handle.get(), events), 1);
  ASSERT_EQ(events.reports().size(), 1u);

  autotransport_report_transports(handle.get());
  expect_every_use_fails(handle.get());
  const std::vector<std::string> reports = events.reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1], reports[0]);
  EXPECT_NE(reports[2].find(":" + std::to_string(refused)), std::string::npos) << reports[2];
  // One connection only: the listing connected nothing.
  EXPECT_FALSE(any_starts_with(grid_requests(grid), "1 "));
  // The selector was kept: the next connect goes on after the candidate
  // used last.
  EXPECT_EQ(connect_recording(handle.get(), events), 0);
  EXPECT_TRUE(events.events().empty());
}

// Disconnects its handle from inside the broken callback, as a caller that
// gives up on a broken connection does.
struct disconnecting_caller {
  autotransport* handle = nullptr;
  recorder events;

  static void on_broken(void* user) {
    auto* self = static_cast<disconnecting_caller*>(user);
    autotransport_disconnect(self->handle);
    const char* text = nullptr;
    int32_t length = 0;
    self->events.add(autotransport_get_server(self->handle, &text, &length) ? "still connected" : "disconnected");
  }
};

TEST_F(autotransport_api, a_callback_may_call_back_into_the_interface) {
  auto grid = std::make_unique<net_test::grid_process>("{}");
  ASSERT_NE(grid->port(), 0) << grid->errors();
  const owned_handle handle = owned(direct_handle(loopback(grid->port()), grid.get()));
  disconnecting_caller caller;
  caller.handle = handle.get();
  ASSERT_EQ(autotransport_connect(handle.get(), 10, &caller, nullptr, &disconnecting_caller::on_broken, nullptr,
                                  nullptr, nullptr, nullptr),
            1);
  grid.reset();
  ASSERT_TRUE(caller.events.wait_for("disconnected"));
  expect_every_use_fails(handle.get());
  EXPECT_EQ(caller.events.events(), std::vector<std::string>{"disconnected"});
}

}  // namespace
