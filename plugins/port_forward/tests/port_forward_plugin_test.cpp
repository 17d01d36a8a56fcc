#include "port_forward/port_forward_plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "local_tcp.h"
#include "testing/flag_switch.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "plugin_outside.h"
#include "two_sides.h"
#include "../src/tunnel_core.h"

namespace {

using two_sides::eventually;

quorjson::element json(const std::string& text) {
  quorjson::element out;
  quorjson::element::parse_json(out, text.data(), static_cast<int32_t>(text.size()));
  return out;
}

std::string text_at(const plugin_abi::state_ref& node, const std::string& key) {
  std::string text;
  const quorjson::element value = node.get(key);
  quorjson::simplify(&value, text);
  return text;
}

// The session's own handlers a tunnel calls ("message.async",
// "message.remote", "stop"), noting each call as "name argument".
class handlers final : public plugin::state_callback_proxy {
public:
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      calls_.push_back(name + " " + argument.to_javascript());
    }
    return {};
  }
  std::vector<std::string> calls() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  // Waits (generously bounded) for a call of name; its argument or "".
  std::string wait_for(const std::string& name) {
    std::string found;
    eventually([&] {
      for (const std::string& call : calls()) {
        if (call.rfind(name + " ", 0) == 0) {
          found = call.substr(name.size() + 1);
          return true;
        }
      }
      return false;
    });
    return found;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A tunnel's listening port from its rule's "listen_ports" ("ipv4:P,...").
int ipv4_port(const std::string& ports) {
  const size_t at = ports.find("ipv4:");
  return at == std::string::npos ? 0 : std::stoi(ports.substr(at + 5));
}

// Both sides of a session with the plug-in, its settings' defaults, and
// recording handlers on each side's session node.
class TunnelSides : public ::testing::Test {
protected:
  void SetUp() override {
    two_sides::add_schema("port_forward", quor_port_forward::info_packet);
    sides_.add("port_forward", quor_port_forward::create_session);
    for (bool client : {false, true}) {
      const vexa::refc_obj<handlers>& made = client ? client_calls_ : desk_calls_;
      made->m_node = sides_.of(client).root();
      for (const char* name : {"message.async", "message.remote", "stop"}) ASSERT_TRUE(made->state_callback_add(name));
    }
  }
  void TearDown() override {
    sides_.desk.stop_all();
    sides_.client.stop_all();
    desk_calls_->state_callback_clear();
    client_calls_->state_callback_clear();
  }

  void set(bool client, const std::string& key, const std::string& value) {
    ASSERT_TRUE(sides_.of(client).set_setting(key, two_sides::text(value)));
  }
  plugin_abi::state_ref node(bool client) { return sides_.of(client).node("port_forward"); }
  quorjson::element call(bool client, const std::string& name, const quorjson::element& argument) {
    return node(client).call(name, argument).get();
  }
  // Starts a tunnel from a page of one side and waits for its rule.
  std::string start(bool client, const std::string& request) {
    const size_t before = rule_names(client).size();
    call(client, "start", json(request));
    std::string name;
    eventually([&] {
      const std::vector<std::string> names = rule_names(client);
      if (names.size() <= before) return false;
      name = names.back();
      return true;
    });
    return name;
  }
  std::vector<std::string> rule_names(bool client) {
    std::vector<std::string> names;
    const quorjson::element rules = node(client).get("rules");
    if (const auto* members = rules.c_object())
      for (const auto& [name, rule] : *members) names.push_back(name);
    return names;
  }
  // The names of the side's connections, "c_" and their ids.
  std::vector<std::string> connection_names(bool client) {
    std::vector<std::string> names;
    const quorjson::element connections = node(client).get("cn");
    if (const auto* members = connections.c_object())
      for (const auto& [name, connection] : *members) names.push_back(name);
    return names;
  }
  // Waits for the side's one connection.
  std::string only_connection(bool client) {
    std::string name;
    eventually([&] {
      const std::vector<std::string> names = connection_names(client);
      if (names.size() != 1) return false;
      name = names.front();
      return true;
    });
    return name;
  }
  int port_of(bool client, const std::string& rule) {
    return ipv4_port(text_at(node(client), "rules." + rule + ".listen_ports"));
  }

  vexa_testing::flag_switch expose_{"2018-09-28 QUORLUMVAR-5149 expose active tunnels in state", true};
  vexa_testing::flag_switch hash_v2_{"2018-10-04 QUORLUMVAR-5149 fix tunnel hash v2", true};
  vexa_testing::flag_switch filter_on_accept_{
      "2018-09-10 QUORLUMVAR-5133 check listen rule only when accepting new connection", true};
  two_sides::pair sides_;
  vexa::refc_obj<handlers> desk_calls_{new handlers};
  vexa::refc_obj<handlers> client_calls_{new handlers};
};

TEST_F(TunnelSides, ABytesRoundTripThroughATunnelOfTheClient) {
  local_tcp::server echo(&local_tcp::server::echo);
  ASSERT_TRUE(sides_.connect("port_forward"));
  const std::string rule =
      start(true, R"({"remote":{"addr":"localhost","port":)" + std::to_string(echo.port()) + R"(},"local":{"port":0}})");
  ASSERT_FALSE(rule.empty());
  const int port = port_of(true, rule);
  ASSERT_GT(port, 0);
  EXPECT_TRUE(eventually([&] {
    for (const std::string& line : sides_.client.chat())
      if (line.find("started listening on port <_arg _T=\"port\">" + std::to_string(port) + "<") != std::string::npos)
        return true;
    return false;
  }));

  local_tcp::stream user = local_tcp::stream::to(port);
  ASSERT_TRUE(user.valid());
  const std::string message(300000, 'm');
  ASSERT_TRUE(user.write_all(message));
  EXPECT_EQ(user.read(message.size()), message);

  // The client accepted, so the connection's id is odd; the desk connected
  // it and says so in its chat.
  const std::string id = only_connection(true);
  ASSERT_EQ(std::stoull(id.substr(2)) % 2, 1u) << id;
  EXPECT_TRUE(eventually([&] { return text_at(node(true), "cn." + id + ".status") == "connected"; }));
  EXPECT_TRUE(eventually([&] { return text_at(node(false), "cn." + id + ".status") == "connected"; }));
  EXPECT_EQ(text_at(node(true), "cn." + id + ".remote.address"), "127.0.0.1");
  EXPECT_EQ(text_at(node(true), "cn." + id + ".hash"), text_at(node(true), "rules." + rule + ".hash"));
  EXPECT_TRUE(eventually([&] {
    for (const std::string& line : sides_.desk.chat())
      if (line.find("connected to <_arg _T=\"addr\">127.0.0.1:" + std::to_string(echo.port()) + "<") != std::string::npos)
        return true;
    return false;
  }));

  // A page's stop of the connection ends it on both sides; the stop of the
  // rule ends the listener.
  call(true, "stop", two_sides::text(id));
  EXPECT_TRUE(user.ended());
  EXPECT_TRUE(eventually([&] { return text_at(node(false), "cn." + id + ".status") == "stopped"; }));
  call(true, "stop", two_sides::text(rule));
  EXPECT_TRUE(eventually([&] { return rule_names(true).empty(); }));
  EXPECT_TRUE(eventually([&] { return !local_tcp::stream::to(port).valid(); }));
}

// Either end of a tunnelled connection may shut its sending side and go on
// reading: the other end sees the end after all that was sent before it,
// and what it sends back still arrives, until both have ended.
TEST_F(TunnelSides, AHalfClosedConnectionStillCarriesTheOtherWay) {
  const std::string answer(2 << 20, 'a');
  // What the last target read to its end, noted on its server's thread.
  std::mutex heard_mutex;
  std::string heard;  // heard_mutex
  const auto note_heard = [&](const std::string& bytes) {
    const std::lock_guard<std::mutex> hold(heard_mutex);
    heard = bytes;
  };
  const auto read_to_end = [](local_tcp::stream& peer) {
    std::string bytes;
    for (std::string piece = peer.read(65536); !piece.empty(); piece = peer.read(65536)) bytes += piece;
    return bytes;
  };
  struct Case {
    const char* name;
    std::function<void(local_tcp::stream&)> serve;
    std::function<void(local_tcp::stream&)> use;
    // What the target should have read once the user's side ended.
    std::string target_heard;
  };
  const Case cases[] = {
      {"a client that shuts its side after its request gets the echo whole",
       &local_tcp::server::echo,
       [](local_tcp::stream& user) {
         const std::string request(300000, 'q');
         ASSERT_TRUE(user.write_all(request));
         user.shutdown_write();
         EXPECT_TRUE(user.read(request.size()) == request);
         EXPECT_TRUE(user.ended());
       },
       ""},
      {"a server that answers once the request has ended",
       [&](local_tcp::stream& peer) {
         note_heard(read_to_end(peer));
         peer.write_all(answer);
       },
       [&](local_tcp::stream& user) {
         ASSERT_TRUE(user.write_all("GET /"));
         user.shutdown_write();
         EXPECT_TRUE(user.read(answer.size()) == answer);
         EXPECT_TRUE(user.ended());
       },
       "GET /"},
      {"a server that ends its side first and reads on",
       [&](local_tcp::stream& peer) {
         peer.write_all("greeting");
         peer.shutdown_write();
         note_heard(read_to_end(peer));
       },
       [](local_tcp::stream& user) {
         EXPECT_EQ(user.read(8), "greeting");
         EXPECT_TRUE(user.ended());
         ASSERT_TRUE(user.write_all("bye"));
         user.shutdown_write();
       },
       "bye"},
  };
  ASSERT_TRUE(sides_.connect("port_forward"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    note_heard("-");
    local_tcp::server target(c.serve);
    const std::string rule =
        start(true, R"({"remote":{"port":)" + std::to_string(target.port()) + R"(},"local":{"port":0}})");
    local_tcp::stream user = local_tcp::stream::to(port_of(true, rule));
    ASSERT_TRUE(user.valid());
    c.use(user);
    if (!c.target_heard.empty()) {
      EXPECT_TRUE(eventually([&] {
        const std::lock_guard<std::mutex> hold(heard_mutex);
        return heard == c.target_heard;
      }));
    }
    // Both ends over, the connection is gone on both sides.
    EXPECT_TRUE(eventually([&] { return connection_names(true).empty() && connection_names(false).empty(); }));
    call(true, "stop", two_sides::text(rule));
    EXPECT_TRUE(eventually([&] { return rule_names(true).empty(); }));
  }
}

TEST_F(TunnelSides, PermissionsOfTheDeskAreMirroredOnTheClient) {
  struct Case {
    const char* name;
    const char* desk_connect;
    const char* desk_listen;
    const char* client_listen;  // the client's own setting
    bool client_tunnel_starts;
    bool desk_tunnel_starts;
  };
  const Case cases[] = {
      {"all allowed", "true", "true", "true", true, true},
      {"the desk performs no connects: the client cannot listen", "false", "true", "true", false, true},
      {"only the exact text counts", "True", "true", "true", false, true},
      {"the desk accepts nothing: it cannot listen itself", "true", "false", "true", true, false},
      {"the client's own setting narrows", "true", "true", "false", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    two_sides::pair sides;
    sides.add("port_forward", quor_port_forward::create_session);
    ASSERT_TRUE(sides.desk.set_setting("port_forward.connect", two_sides::text(c.desk_connect)));
    ASSERT_TRUE(sides.desk.set_setting("port_forward.listen", two_sides::text(c.desk_listen)));
    ASSERT_TRUE(sides.client.set_setting("port_forward.listen", two_sides::text(c.client_listen)));
    const vexa::refc_obj<handlers> boxes(new handlers);
    boxes->m_node = sides.client.root();
    ASSERT_TRUE(boxes->state_callback_add("message.async"));
    const vexa::refc_obj<handlers> desk_boxes(new handlers);
    desk_boxes->m_node = sides.desk.root();
    ASSERT_TRUE(desk_boxes->state_callback_add("message.async"));
    ASSERT_TRUE(sides.connect("port_forward"));

    const plugin_abi::state_ref client_node = sides.client.node("port_forward");
    const plugin_abi::state_ref desk_node = sides.desk.node("port_forward");
    client_node.call("start", json(R"({"remote":{"port":9}})")).get();
    desk_node.call("start", json(R"({"remote":{"port":9}})")).get();
    for (const auto& [node, started, recorded] :
         {std::tuple{client_node, c.client_tunnel_starts, boxes}, std::tuple{desk_node, c.desk_tunnel_starts, desk_boxes}}) {
      if (started) {
        EXPECT_TRUE(eventually([&] { return node.get("rules").c_object() != nullptr; }));
      } else {
        EXPECT_NE(recorded->wait_for("message.async").find("listen is disabled"), std::string::npos);
        EXPECT_TRUE(node.get("rules").is_null());
      }
    }
    sides.desk.stop_all();
    sides.client.stop_all();
    boxes->state_callback_clear();
    desk_boxes->state_callback_clear();
  }
}

TEST_F(TunnelSides, AFailedStartIsShownInATunnelMessage) {
  // The client takes the desk's permission ANDed with its own.
  set(true, "port_forward.allow_remote_address", "false");
  ASSERT_TRUE(sides_.connect("port_forward"));
  local_tcp::server taken([](local_tcp::stream&) {});
  struct Case {
    const char* name;
    std::string request;
    const char* error;  // the start's error text
  };
  const Case cases[] = {
      {"no remote", R"({"local":{"port":0}})", "missing remote parameter"},
      {"only a schema: it is removed first", R"({"schema":"rdp"})", "missing remote parameter"},
      {"remote port past 65535", R"({"remote":{"port":70000}})", "invalid remote port"},
      {"remote port no number", R"({"remote":{"port":"22"}})", "invalid remote port"},
      {"empty remote address", R"({"remote":{"addr":"","port":22}})", "invalid remote address"},
      {"local port past 65535", R"({"remote":{"port":22},"local":{"port":70000}})", "invalid local port"},
      {"times 0", R"({"remote":{"port":22},"times":0})", "invalid times parameter"},
      {"a program without the port", R"({"remote":{"port":22},"local":{"execute":["true"]}})",
       "missing {PORT} parameter"},
      {"a program and a local address", R"({"remote":{"port":22},"local":{"addr":"localhost","execute":["{PORT}"]}})",
       "cannot define local address with execute"},
      {"the RDP default: no such program", R"({"url":"rdp://localhost:3389"})", "cannot find specified executable"},
      {"remote and local that differ from the URL", R"({"url":"ssh://localhost:22","remote":{"port":23},"local":{}})",
       "url is different to remote and local arguments"},
      {"all interfaces while only localhost is allowed", R"({"remote":{"port":22},"local":{"addr":"any"}})",
       "only localhost address is allowed"},
      {"another host while only localhost is allowed", R"({"remote":{"addr":"10.1.2.3","port":22}})",
       "only localhost address is allowed"},
      {"a port in use", R"({"remote":{"port":22},"local":{"port":)" + std::to_string(taken.port()) + "}}",
       "Address already in use"},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call(true, "start", json(c.request));
    std::string shown;
    ASSERT_TRUE(eventually([&] {
      const std::vector<std::string> calls = client_calls_->calls();
      if (calls.size() <= seen) return false;
      shown = calls[seen];
      return true;
    }));
    ++seen;
    const quorjson::element box = json(shown.substr(shown.find(' ') + 1));
    EXPECT_EQ(shown.substr(0, shown.find(' ')), "message.async");
    // The test host hands the texts back untranslated, markup and all.
    EXPECT_EQ(box.c_get("title")->to_stdstring(), "[]Tunnel");
    const std::string text = box.c_get("text")->to_stdstring();
    EXPECT_EQ(text.rfind("[output=html]Failed to create tunnel.", 0), 0u) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
  EXPECT_TRUE(rule_names(true).empty());

  // A tunnel named after the program it reaches says so.
  call(true, "start", json(R"({"via":"Desk","remote":{"port":70000}})"));
  ASSERT_TRUE(eventually([&] { return client_calls_->calls().size() > seen; }));
  const std::string call = client_calls_->calls()[seen];
  const std::string text = json(call.substr(call.find(' ') + 1)).c_get("text")->to_stdstring();
  EXPECT_NE(text.find("Failed to connect via <_arg _T=\"via\">Desk</_arg>."), std::string::npos) << text;
}

TEST_F(TunnelSides, TimesLetsThatManyConnectionsInThenTheListenerStops) {
  local_tcp::server echo(&local_tcp::server::echo);
  ASSERT_TRUE(sides_.connect("port_forward"));
  const std::string rule = start(
      true, R"({"remote":{"port":)" + std::to_string(echo.port()) + R"(},"local":{"port":0},"times":2})");
  const int port = port_of(true, rule);
  ASSERT_GT(port, 0);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    local_tcp::stream user = local_tcp::stream::to(port);
    ASSERT_TRUE(user.write_all("ping"));
    EXPECT_EQ(user.read(4), "ping");
  }
  EXPECT_TRUE(eventually([&] { return rule_names(true).empty(); }));
  EXPECT_TRUE(eventually([&] { return !local_tcp::stream::to(port).valid(); }));
}

TEST_F(TunnelSides, ATargetThatNeverReadsHoldsTheSenderAtTheQueueBound) {
  local_tcp::silent_server silent;
  ASSERT_TRUE(sides_.connect("port_forward"));
  const std::string rule =
      start(true, R"({"remote":{"port":)" + std::to_string(silent.port()) + R"(},"local":{"port":0}})");
  local_tcp::stream user = local_tcp::stream::to(port_of(true, rule));
  ASSERT_TRUE(user.valid());
  // Far more than every buffer on the way holds: the writes stop once the
  // client's socket is no longer read.
  const size_t limit = size_t{256} << 20;
  size_t written = 0;
  long long queued = 0;
  ASSERT_TRUE(eventually([&] {
    written += user.write_until_full(limit - written);
    const std::vector<std::string> names = connection_names(true);
    if (names.empty()) return false;
    const quorjson::element bytes = node(true).get("cn." + names.front() + ".q_bytes");
    if (const long long* n = bytes.c_number()) queued = *n;
    return queued >= 4194304 || written >= limit;
  }));
  EXPECT_LT(written, limit);
  EXPECT_GE(queued, 4194304);
  // At most the bound plus the one block read past it, which the kernel's
  // receive buffer bounds.
  std::ifstream limits("/proc/sys/net/ipv4/tcp_rmem");
  long long smallest = 0, initial = 0, largest = 0;
  ASSERT_TRUE(limits >> smallest >> initial >> largest);
  EXPECT_LE(queued, 4194304 + largest);
}

TEST_F(TunnelSides, StopOnCloseEndsTheSessionWithItsConnection) {
  local_tcp::server echo(&local_tcp::server::echo);
  ASSERT_TRUE(sides_.connect("port_forward"));
  const std::string rule = start(true, R"({"remote":{"port":)" + std::to_string(echo.port()) +
                                           R"(},"local":{"port":0},"times":1,"stop_on_close":1})");
  {
    local_tcp::stream user = local_tcp::stream::to(port_of(true, rule));
    ASSERT_TRUE(user.write_all("x"));
    EXPECT_EQ(user.read(1), "x");
    // The one connection let in stops the listener at once.
    EXPECT_TRUE(eventually([&] { return rule_names(true).empty(); }));
    EXPECT_TRUE(client_calls_->calls().empty());
  }
  EXPECT_EQ(client_calls_->wait_for("stop"), "1");
}

TEST_F(TunnelSides, AWatchedProgramsExitStopsItsListener) {
  vexa_testing::temp_folder folder;
  const std::string launcher = folder.file("launcher");
  const std::string seen = folder.file("seen");
  const std::string gate = folder.file("gate");
  const std::string ended = folder.file("ended");
  // Notes its arguments, runs until the test opens the gate (or its folder
  // went), then notes its end.
  std::ofstream(launcher) << "#!/bin/sh\necho \"$@\" > '" << seen << "'\nwhile [ ! -e '" << gate << "' ] && [ -d '"
                          << folder.path() << "' ]; do sleep 0.05; done\ntouch '" << ended << "'\n";
  ::chmod(launcher.c_str(), 0700);
  ASSERT_TRUE(sides_.connect("port_forward"));
  for (const int watch : {1, 0}) {
    SCOPED_TRACE(watch);
    ::unlink(gate.c_str());
    ::unlink(seen.c_str());
    ::unlink(ended.c_str());
    const std::string rule = start(true, R"({"remote":{"port":22},"local":{"execute":[")" + launcher +
                                             R"(","-W","ssh://localhost:{PORT}"]},"watch_execute":)" +
                                             std::to_string(watch) + "}");
    ASSERT_FALSE(rule.empty());
    const int port = port_of(true, rule);
    ASSERT_TRUE(eventually([&] { return vexa_testing::read_file(seen) == "-W ssh://localhost:" + std::to_string(port) + "\n"; }));
    vexa_testing::write_file(gate, "");
    if (watch == 1) {
      EXPECT_TRUE(eventually([&] { return rule_names(true).empty(); }));
    } else {
      // Nothing watches it: the tunnel lives on, for one connection.
      ASSERT_TRUE(eventually([&] { return ::access(ended.c_str(), F_OK) == 0; }));
      EXPECT_EQ(rule_names(true).size(), 1u);
      call(true, "stop", two_sides::text(rule));
      EXPECT_TRUE(eventually([&] { return rule_names(true).empty(); }));
    }
  }
}

TEST_F(TunnelSides, AClientWithoutReadyStartsNothing) {
  sides_.desk.transport("port_forward").hold();
  ASSERT_TRUE(sides_.connect("port_forward"));
  call(true, "start", json(R"({"remote":{"port":22}})"));
  // A tunnel of the desk, which knows its permissions, starts meanwhile.
  const std::string desk_rule = start(false, R"({"remote":{"port":22}})");
  EXPECT_FALSE(desk_rule.empty());
  EXPECT_TRUE(rule_names(true).empty());
  EXPECT_FALSE(node(true).get("start").is_null());
  // Its ready arrives: the command waiting runs.
  sides_.desk.transport("port_forward").release_held();
  EXPECT_TRUE(eventually([&] { return rule_names(true).size() == 1; }));
}

TEST_F(TunnelSides, TheSocketsStopEndsEveryTunnel) {
  local_tcp::server echo(&local_tcp::server::echo);
  ASSERT_TRUE(sides_.connect("port_forward"));
  const std::string rule =
      start(true, R"({"remote":{"port":)" + std::to_string(echo.port()) + R"(},"local":{"port":0}})");
  const int port = port_of(true, rule);
  local_tcp::stream user = local_tcp::stream::to(port);
  ASSERT_TRUE(user.write_all("a"));
  ASSERT_EQ(user.read(1), "a");
  sides_.client.stop("port_forward");
  EXPECT_TRUE(user.ended());
  EXPECT_TRUE(eventually([&] { return rule_names(true).empty(); }));
  EXPECT_TRUE(eventually([&] { return connection_names(true).empty(); }));
  EXPECT_TRUE(eventually([&] { return !local_tcp::stream::to(port).valid(); }));
}

// Messages a peer may send that name nothing of ours are dropped.
TEST_F(TunnelSides, UnknownAndMalformedPacketsAreDropped) {
  local_tcp::server echo(&local_tcp::server::echo);
  ASSERT_TRUE(sides_.connect("port_forward"));
  const auto packet = [](std::initializer_list<std::string> texts, unsigned long long id, const char* command) {
    netbuf out;
    for (const std::string& text : texts) out.append(text);
    vexa_packet<unsigned long long>::push(out, id);
    vexa_packet<std::string>::push(out, command);
    return out;
  };
  std::vector<netbuf> packets = {packet({"data"}, 99, "r"), packet({}, 99, "a"), packet({}, 99, "close"),
                                 packet({}, 99, "bogus"), netbuf::from_string("\xff\xff\xff"), netbuf()};
  for (netbuf& p : packets) sides_.desk.socket("port_forward").received(p.get_ptr());
  // The socket still works.
  const std::string rule =
      start(true, R"({"remote":{"port":)" + std::to_string(echo.port()) + R"(},"local":{"port":0}})");
  local_tcp::stream user = local_tcp::stream::to(port_of(true, rule));
  ASSERT_TRUE(user.write_all("ok"));
  EXPECT_EQ(user.read(2), "ok");
}

TEST_F(TunnelSides, ARefusedConnectIsAnsweredWithClose) {
  ASSERT_TRUE(sides_.connect("port_forward"));
  // Let the start-up packets pass before watching.
  ASSERT_TRUE(eventually([&] { return sides_.desk.transport("port_forward").count() >= 2; }));
  struct Case {
    const char* name;
    const char* address;
    const char* setting;
    const char* value;
    const char* reason;
  };
  const Case cases[] = {
      {"another host", "10.1.2.3", "port_forward.allow_remote_address", "false", "only localhost address is allowed"},
      {"a filter that does not match", "127.0.0.1", "port_forward.connect_filter", "port=1", "connect filter error"},
  };
  unsigned long long id = 1001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    two_sides::pair sides;
    sides.add("port_forward", quor_port_forward::create_session);
    ASSERT_TRUE(sides.desk.set_setting(c.setting, two_sides::text(c.value)));
    ASSERT_TRUE(sides.connect("port_forward"));
    netbuf connect;
    vexa_packet<int>::push(connect, 22);
    vexa_packet<std::string>::push(connect, c.address);
    vexa_packet<unsigned long long>::push(connect, ++id);
    vexa_packet<std::string>::push(connect, "connect");
    sides.desk.socket("port_forward").received(connect.get_ptr());
    netbuf expected;
    vexa_packet<std::string>::push(expected, c.reason);
    vexa_packet<unsigned long long>::push(expected, id);
    vexa_packet<std::string>::push(expected, "close");
    EXPECT_TRUE(sides.desk.transport("port_forward").wait_for(
        [&](const std::string& bytes) { return bytes == expected.to_string(); }));
    sides.desk.stop_all();
    sides.client.stop_all();
  }
}

TEST_F(TunnelSides, PageCommandsAreNumberedAcrossSessions) {
  sides_.client.transport("port_forward").hold();
  sides_.desk.transport("port_forward").hold();
  ASSERT_TRUE(sides_.connect("port_forward"));
  // Nothing runs the commands while the client waits for ready.
  EXPECT_EQ(call(true, "start", json(R"({"remote":{"port":1}})")).to_javascript(), "1");
  EXPECT_EQ(call(true, "list", json(R"({"ssh":0,"rdp":0})")).to_javascript(), "{}");
  EXPECT_EQ(call(true, "start", json(R"({"bogus":1})")).to_javascript(), "1");
  EXPECT_EQ(call(true, "stop", two_sides::text("r_1")).to_javascript(), "1");
  const quorjson::element starts = node(true).get("start");
  const quorjson::element stops = node(true).get("stop");
  ASSERT_NE(starts.c_object(), nullptr);
  std::vector<long long> numbers;
  for (const auto& [key, value] : *starts.c_object()) {
    EXPECT_EQ(value.c_get("show_error")->to_stdstring(), "message.async");
    numbers.push_back(std::stoll(key.substr(4)));
  }
  ASSERT_NE(stops.c_object(), nullptr);
  ASSERT_EQ(stops.c_object()->size(), 1u);
  numbers.push_back(std::stoll(stops.c_object()->begin()->first.substr(4)));
  ASSERT_EQ(numbers.size(), 3u);
  // "list" took the number between the two starts.
  EXPECT_EQ(numbers[1], numbers[0] + 2);
  EXPECT_EQ(numbers[2], numbers[1] + 1);
  EXPECT_EQ(stops.c_object()->begin()->second.to_stdstring(), "r_1");
}

TEST_F(TunnelSides, TheListIncludesABuiltInEntryOnlyForExactlyOne) {
  struct Case {
    const char* request;
    bool ssh;
    bool rdp;
  };
  const Case cases[] = {{"{}", true, true},
                        {R"({"ssh":0})", false, true},
                        {R"({"ssh":1,"rdp":0})", true, false},
                        {R"({"ssh":2,"rdp":2})", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const quorjson::element list = call(true, "list", json(c.request));
    EXPECT_EQ(list.c_get("_ssh_schema") != nullptr, c.ssh) << list.to_javascript();
    EXPECT_EQ(list.c_get("_rdp_schema") != nullptr, c.rdp) << list.to_javascript();
  }
  EXPECT_EQ(call(true, "schema", json(R"({"schema":"rdp"})")).c_get("url")->to_stdstring(), "rdp://localhost:3389");
  EXPECT_FALSE(sides_.client.plugin("port_forward").remote_version(3));
  EXPECT_TRUE(sides_.client.plugin("port_forward").remote_version(2));
}

// A started tunnel is saved for the computer the session knows by the
// peer's summary, and offered again by "list".
TEST_F(TunnelSides, AStartedTunnelIsSavedForThePeersComputer) {
  const std::string host = "desk-host-" + std::to_string(::getpid());
  ASSERT_TRUE(plugin::state_set(sides_.client.root(), "sysinfo.simple.host", two_sides::text(host)));
  ASSERT_TRUE(sides_.connect("port_forward"));
  EXPECT_FALSE(start(true, R"({"remote":{"port":5901},"local":{"port":0}})").empty());
  const quorjson::element list = call(true, "list", json(R"({"ssh":0,"rdp":0})"));
  ASSERT_NE(list.c_object(), nullptr);
  ASSERT_EQ(list.c_object()->size(), 1u) << list.to_javascript();
  const quorjson::element& saved = list.c_object()->begin()->second;
  EXPECT_EQ(saved.c_get("remote.port")->to_javascript(), "5901") << list.to_javascript();
}

TEST(PortForwardRegistration, TheRootAnswersListAndSchemaOnly) {
  vexa_testing::flag_switch default_schema("2018-10-17 QUORLUMVAR-5171 set default ssh schema", true);
  two_sides::start_host();
  two_sides::add_schema("port_forward", quor_port_forward::info_packet);
  quor_port_forward::register_port_forward_plugin();
  const plugin_abi::state_ref root = two_sides::host_root();
  const plugin_abi::state_ref node(root.child("port_forward"));
  const quorjson::element list = node.call("list", json(R"({"co_id":"","rdp":0})")).get();
  ASSERT_NE(list.c_get("_ssh_schema"), nullptr) << list.to_javascript();
  // The default ssh schema runs the launcher, waiting for its program.
  const quorjson::element* execute = list.c_get("_ssh_schema.local.execute");
  ASSERT_NE(execute, nullptr);
  ASSERT_EQ(execute->c_array()->size(), 4u) << list.to_javascript();
  EXPECT_NE(execute->c_array()->at(0).to_stdstring().find("quor_url_launcher"), std::string::npos);
  EXPECT_EQ(execute->c_array()->at(1).to_stdstring(), "-W");
  EXPECT_EQ(execute->c_array()->at(2).to_stdstring(), "-n");
  EXPECT_EQ(execute->c_array()->at(3).to_stdstring(), "ssh://localhost:{PORT}");
  EXPECT_THROW(node.call("start", json("{}")).get(), vexa::exception);

  plugin_outside::descriptor decoded = plugin_outside::decode_descriptor(&quor_port_forward::info_packet);
  quorjson::element& descriptor = decoded.tree;
  EXPECT_EQ(descriptor["info.name"].to_stdstring(), "port_forward");
  EXPECT_EQ(descriptor["features.connect.default"].to_stdstring(), "true");
  EXPECT_EQ(descriptor["settings.ssh_schema.default"].to_stdstring(), "ssh://localhost:{PORT}");
}

}  // namespace

namespace {

netbuf command(const char* name, std::initializer_list<unsigned long long> numbers, const std::string& data = "") {
  netbuf out;
  out.append(data);
  for (unsigned long long n : numbers) vexa_packet<unsigned long long>::push(out, n);
  vexa_packet<std::string>::push(out, name);
  return out;
}

netbuf connect_command(unsigned long long id, int port) {
  netbuf out;
  vexa_packet<int>::push(out, port);
  vexa_packet<std::string>::push(out, "127.0.0.1");
  vexa_packet<unsigned long long>::push(out, id);
  vexa_packet<std::string>::push(out, "connect");
  return out;
}

// A packet the socket sent, read back: its command and, for "r", "a" and
// "close", its id and the rest.
struct sent_packet {
  std::string name;
  unsigned long long id = 0;
  unsigned long long count = 0;  // "a"
  std::string rest;              // "r": the bytes; "close": the reason
};

sent_packet read_back(const std::string& bytes) {
  netbuf packet = netbuf::from_string(bytes);
  sent_packet out;
  vexa_packet<std::string>::pop(packet, out.name);
  if (out.name == "r" || out.name == "a" || out.name == "close") vexa_packet<unsigned long long>::pop(packet, out.id);
  if (out.name == "a") vexa_packet<unsigned long long>::pop(packet, out.count);
  if (out.name == "close" && !packet.empty()) vexa_packet<std::string>::pop(packet, out.rest);
  if (out.name == "r") out.rest = packet.to_string();
  return out;
}

// The desk's socket alone: the test plays its peer, handing it packets and
// reading what it sends.
class DeskSocket : public ::testing::Test {
protected:
  void SetUp() override {
    two_sides::add_schema("port_forward", quor_port_forward::info_packet);
    desk_.add("port_forward", quor_port_forward::create_session);
    ASSERT_NE(desk_.open_socket("port_forward", 2), nullptr);
    desk_.start("port_forward");
  }
  void TearDown() override { desk_.stop_all(); }

  void deliver(netbuf packet) { desk_.socket("port_forward").received(packet.get_ptr()); }
  std::vector<sent_packet> sent() {
    std::vector<sent_packet> out;
    for (const std::string& bytes : desk_.transport("port_forward").sent()) out.push_back(read_back(bytes));
    return out;
  }
  // The bytes the desk relayed for id, in order.
  std::string relayed(unsigned long long id) {
    std::string out;
    for (const sent_packet& packet : sent())
      if (packet.name == "r" && packet.id == id) out += packet.rest;
    return out;
  }
  std::vector<sent_packet> named(const std::string& name) {
    std::vector<sent_packet> out;
    for (const sent_packet& packet : sent())
      if (packet.name == name) out.push_back(packet);
    return out;
  }

  two_sides::side desk_{false};
};

TEST_F(DeskSocket, TheDeskStartsWithItsPermissions) {
  const std::vector<sent_packet> first = sent();
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0].name, "use_acks");
  EXPECT_EQ(first[1].name, "ready");
  netbuf ready = netbuf::from_string(desk_.transport("port_forward").sent()[1]);
  std::string name;
  bool listen = false, connect = false, remote = false;
  vexa_packet<std::string>::pop(ready, name);
  vexa_packet<bool>::pop(ready, remote);
  vexa_packet<bool>::pop(ready, connect);
  vexa_packet<bool>::pop(ready, listen);
  EXPECT_TRUE(listen && connect && remote);
}

// The desk as a side that announces no acknowledgements (the benchmarks'
// seam): it starts with "ready" alone, and a peer that asks for them still
// gets them, since the seam changes only what this side announces.
class DeskSocketWithoutAcks : public DeskSocket {
protected:
  void SetUp() override {
    quor_port_forward::set_announce_acks_for_testing(false);
    DeskSocket::SetUp();
  }
  void TearDown() override {
    DeskSocket::TearDown();
    quor_port_forward::set_announce_acks_for_testing(true);
  }
};

TEST_F(DeskSocketWithoutAcks, TheDeskStartsWithReadyAloneAndStillAcknowledgesAPeerThatAsks) {
  ASSERT_FALSE(sent().empty());
  EXPECT_EQ(sent().front().name, "ready");
  EXPECT_TRUE(named("use_acks").empty());
  local_tcp::server echo(&local_tcp::server::echo);
  const unsigned long long id = 1005;
  deliver(command("use_acks", {}));
  deliver(connect_command(id, echo.port()));
  ASSERT_TRUE(eventually([&] {
    return text_at(desk_.node("port_forward"), "cn.c_" + std::to_string(id) + ".status") == "connected";
  }));
  deliver(command("r", {id}, "hello"));
  EXPECT_TRUE(eventually([&] { return relayed(id) == "hello"; }));
  EXPECT_TRUE(eventually([&] {
    for (const sent_packet& a : named("a"))
      if (a.id == id && a.count == 1) return true;
    return false;
  }));
  deliver(command("close", {id}));
}

// The acknowledgement of what the target answers goes behind the answer.
// The write's completion may reach the desk after the target's answer was
// read; that acknowledgement then waits for the hold, which the standing
// clock lets pass only when the test moves it.
TEST_F(DeskSocket, AcknowledgementsGoOnlyToAPeerThatAskedForThemBehindTheAnswer) {
  local_tcp::server echo(&local_tcp::server::echo);
  for (const bool acks : {false, true}) {
    SCOPED_TRACE(acks);
    const unsigned long long id = acks ? 1003 : 1001;
    if (acks) deliver(command("use_acks", {}));
    deliver(connect_command(id, echo.port()));
    ASSERT_TRUE(eventually([&] {
      return text_at(desk_.node("port_forward"), "cn.c_" + std::to_string(id) + ".status") == "connected";
    })) << desk_.transport("port_forward").sent().back();
    vexa_testing::manual_clock clock;
    deliver(command("r", {id}, "hello"));
    EXPECT_TRUE(eventually([&] { return relayed(id) == "hello"; }));
    // Positions in what the desk sent: the answer, then its acknowledgement.
    const auto position = [&](const char* name) {
      const std::vector<sent_packet> all = sent();
      for (size_t at = 0; at < all.size(); ++at)
        if (all[at].name == name && all[at].id == id) return static_cast<int>(at);
      return -1;
    };
    if (acks) {
      ASSERT_TRUE(eventually([&] {
        if (position("a") >= 0) return true;
        clock.advance(quor_port_forward::k_ack_hold_ms);
        return false;
      }));
      EXPECT_GT(position("a"), position("r"));
      const std::vector<sent_packet> all = named("a");
      ASSERT_FALSE(all.empty());
      EXPECT_EQ(all.back().count, 1u);
    } else {
      EXPECT_EQ(position("a"), -1);
    }
    // The peer's close lets the echo see the end of what it was sent; its
    // own end then closes the desk's connection, which tells the peer.
    deliver(command("close", {id}));
    EXPECT_TRUE(eventually([&] {
      for (const sent_packet& close : named("close"))
        if (close.id == id) return true;
      return false;
    }));
  }
}

// A target that reads what it is sent and never answers.
class reading_target {
public:
  int port() const { return server_.port(); }
  size_t received() const { return received_; }

private:
  std::atomic<size_t> received_{0};
  local_tcp::server server_{[this](local_tcp::stream& peer) {
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::recv(peer.fd(), buffer, sizeof buffer, 0)) > 0) received_ += static_cast<size_t>(got);
  }};
};

// Without an answer to go behind, the acknowledgements of written packets
// wait no longer than the hold and then go as one; enough held bytes to
// slow the peer's sending go at once.
TEST_F(DeskSocket, AcknowledgementsWithoutAnAnswerGoTogetherAfterTheHoldOrOnceTheyCountEnough) {
  reading_target target;
  deliver(command("use_acks", {}));
  const unsigned long long id = 4001;
  deliver(connect_command(id, target.port()));
  ASSERT_TRUE(eventually([&] {
    return text_at(desk_.node("port_forward"), "cn.c_" + std::to_string(id) + ".status") == "connected";
  }));
  const auto counts = [&] {
    std::vector<unsigned long long> out;
    for (const sent_packet& a : named("a"))
      if (a.id == id) out.push_back(a.count);
    return out;
  };
  vexa_testing::manual_clock clock;

  for (const char* piece : {"one", "two", "six"}) deliver(command("r", {id}, piece));
  ASSERT_TRUE(eventually([&] { return target.received() == 9; }));
  clock.advance(quor_port_forward::k_ack_hold_ms - 1);
  EXPECT_TRUE(counts().empty());
  // The last packet's write may end after the clock moved: then its hold
  // ends later.
  EXPECT_TRUE(eventually([&] {
    if (!counts().empty()) return true;
    clock.advance(1);
    return false;
  }));
  EXPECT_EQ(counts(), std::vector<unsigned long long>{3});

  const std::string quarter(quor_port_forward::k_ack_hold_bytes / 4, 'q');
  for (int i = 0; i < 4; ++i) deliver(command("r", {id}, quarter));
  EXPECT_TRUE(eventually([&] { return counts().size() == 2; }));
  EXPECT_EQ(counts().back(), 4u);
  deliver(command("close", {id}));
}

// A listener whose one place in its queue is taken: a connect to it waits
// until the test accepts.
class full_listener {
public:
  full_listener() : fd_(local_tcp::listening_socket(0, port_)) { filler_ = local_tcp::stream::to(port_); }
  ~full_listener() { ::close(fd_); }
  int port() const { return port_; }
  bool full() const { return filler_.valid(); }
  // The next waiting connection, after the one that filled the queue.
  local_tcp::stream next() {
    local_tcp::stream(::accept(fd_, nullptr, nullptr));
    return local_tcp::stream(::accept(fd_, nullptr, nullptr));
  }

private:
  int port_ = 0;
  const int fd_;
  local_tcp::stream filler_;
};

TEST_F(DeskSocket, DataBeforeTheConnectionIsWrittenInOnePieceOnceItIsUp) {
  full_listener waiting;
  full_listener never;
  ASSERT_TRUE(waiting.full() && never.full());
  deliver(command("use_acks", {}));
  deliver(connect_command(2001, waiting.port()));
  for (const char* piece : {"one ", "two ", "three"}) deliver(command("r", {2001}, piece));
  // Past the bound a waiting id is closed.
  deliver(connect_command(2003, never.port()));
  const std::string block(1 << 20, 'b');
  for (int i = 0; i < 6; ++i) deliver(command("r", {2003}, block));
  ASSERT_TRUE(eventually([&] {
    for (const sent_packet& close : named("close"))
      if (close.id == 2003) return close.rest == "too much data before the connection was made";
    return false;
  }));

  local_tcp::stream target = waiting.next();
  ASSERT_TRUE(target.valid());
  EXPECT_EQ(target.read(13), "one two three");
  // One acknowledgement for the three pieces, once written.
  EXPECT_TRUE(eventually([&] {
    for (const sent_packet& a : named("a"))
      if (a.id == 2001) return a.count == 3;
    return false;
  }));
}

// The peer's close ends only what it sends: a connection still being made
// then gets what came before, and its answer goes back. A page's stop
// ends the connection: it goes no further.
TEST_F(DeskSocket, AConnectionThatCompletesAfterItsCloseGetsWhatTheCloseLeaves) {
  struct Case {
    const char* name;
    unsigned long long id;
    bool peer_closes;  // else a page of the desk stops the connection
  };
  const Case cases[] = {{"the peer's close", 3001, true}, {"a page's stop", 3003, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    full_listener waiting;
    ASSERT_TRUE(waiting.full());
    const std::string name = "c_" + std::to_string(c.id);
    deliver(connect_command(c.id, waiting.port()));
    deliver(command("r", {c.id}, "early"));
    if (c.peer_closes) {
      deliver(command("close", {c.id}));
    } else {
      desk_.node("port_forward").call("stop", two_sides::text(name)).get();
    }
    ASSERT_TRUE(eventually([&] { return text_at(desk_.node("port_forward"), "cn." + name + ".status") == "stopped"; }));
    local_tcp::stream target = waiting.next();
    ASSERT_TRUE(target.valid());
    if (!c.peer_closes) {
      EXPECT_TRUE(target.ended());
      continue;
    }
    EXPECT_EQ(target.read(5), "early");
    EXPECT_TRUE(target.ended());
    ASSERT_TRUE(target.write_all("answer"));
    EXPECT_TRUE(eventually([&] { return relayed(c.id) == "answer"; }));
    // The target's own end closes the id towards the peer.
    target = local_tcp::stream();
    EXPECT_TRUE(eventually([&] {
      for (const sent_packet& close : named("close"))
        if (close.id == c.id) return true;
      return false;
    }));
  }
}

}  // namespace
