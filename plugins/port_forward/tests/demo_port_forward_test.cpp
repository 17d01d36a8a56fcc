// Tunnels between two session demo programs that meet over a local grid
// whose server lists the plug-in. The client's page starts tunnels to
// services on the desk's 127.0.0.1 (an HTTP server, an echo) below its
// session's "port_forward" node, and programs on the client's side use
// them through the listening ports the rules show.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "demo_process.h"
#include "grid_process.h"
#include "local_tcp.h"
#include "net_test_support.h"
#include "testing/support.h"

namespace {

using demo_program::demo_process;

#ifdef __SANITIZE_THREAD__
// Relaying under the thread checker is many times slower; a smaller file
// crosses the same paths.
constexpr long long k_big_file = 32LL << 20;
#else
constexpr long long k_big_file = 200LL << 20;
#endif

template <typename Condition>
bool eventually(Condition condition) {
  return vexa_testing::eventually(condition, std::chrono::minutes(2), std::chrono::milliseconds(50));
}

// What the command line prints; the tool's own input goes to the whole
// line, not to its last command.
std::string shell(const std::string& command) { return vexa_testing::run_tool("(" + command + ")", ""); }

class DemoTunnels : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(grid_.port(), 0) << grid_.errors();
    for (const char* side : {"desk", "client"})
      for (const char* sub : {"/run", "/tmp"}) std::filesystem::create_directories(folder_.file(side) + sub);
    std::filesystem::create_directories(folder_.file("www"));
    vexa_testing::write_file(input(), "");
    shell("head -c " + std::to_string(k_big_file) + " /dev/urandom > '" + folder_.file("www") +
          "/big' && head -c 1048576 /dev/urandom > '" + folder_.file("www") + "/small'");
    http_port_ = net_test::free_port();
    http_ = std::make_unique<net_test::child_process>(
        std::vector<std::string>{"python3", "-m", "http.server", std::to_string(http_port_), "--bind", "127.0.0.1",
                                 "--directory", folder_.file("www")},
        folder_.file("http.out"));
    echo_port_ = net_test::free_port();
    echo_ = std::make_unique<net_test::child_process>(
        // Once a client's end arrives, cat's echo of the rest may still be
        // on its way through the tunnel: socat waits for it (by default
        // only half a second).
        std::vector<std::string>{"socat", "-t", "120",
                                 "TCP-LISTEN:" + std::to_string(echo_port_) + ",bind=127.0.0.1,reuseaddr,fork",
                                 "EXEC:cat"},
        folder_.file("echo.out"));
    ASSERT_TRUE(eventually([&] { return net_test::accepts_connections(http_port_); }));
    ASSERT_TRUE(eventually([&] { return net_test::accepts_connections(echo_port_); }));

    desk_ = start("desk", {});
    const std::string code_line = desk_->wait_for_line("code ");
    ASSERT_FALSE(code_line.empty()) << both();
    // The GUI's "stop" of the session only says that it was asked.
    vexa_testing::write_file(folder_.file("answers"), "stop 1\n");
    client_ = start("client", {"--code", code_line.substr(5), "--input", input(), "--print-state",
                               "port_forward.rules", "--print-state", "port_forward.cn", "--answers",
                               folder_.file("answers")});
  }
  void TearDown() override {
    if (desk_) ::kill(desk_->pid(), SIGTERM);
    if (desk_) desk_->wait_for_exit();
    if (client_) client_->wait_for_exit();
  }

  std::unique_ptr<demo_process> start(const std::string& side, std::vector<std::string> args) {
    args.insert(args.begin(), side);
    args.push_back("--quiet");
    const demo_program::scoped_environment in({{"HOME", folder_.file(side)},
                                               {"TMPDIR", folder_.file(side) + "/tmp"},
                                               {"XDG_RUNTIME_DIR", folder_.file(side) + "/run"}});
    return std::make_unique<demo_process>(grid_, args, folder_.file(side + ".out"));
  }
  std::string input() const { return folder_.file("client.in"); }
  std::string both() const {
    return demo_program::both_sides(desk_, client_);
  }
  // A page call of the client's session, once its socket is connected.
  void call(const std::string& handler, const std::string& argument) {
    std::ofstream(input(), std::ios::app) << "call port_forward port_forward." << handler << " " << argument << "\n";
  }
  // The client's running rules as it printed them last.
  quorjson::element rules() const { return printed("port_forward.rules"); }
  // The client's connections as it printed them last.
  quorjson::element connections() const { return printed("port_forward.cn"); }
  quorjson::element printed(const std::string& key) const {
    quorjson::element out;
    const std::string prefix = "state " + key + " ";
    for (const std::string& line : client_->lines()) {
      if (line.rfind(prefix, 0) != 0) continue;
      const std::string text = line.substr(prefix.size());
      out = quorjson::element();
      if (text != "-") quorjson::element::parse_json(out, text.data(), static_cast<int32_t>(text.size()));
    }
    return out;
  }
  // Starts a tunnel to a port of the desk and answers its rule's name and
  // listening port on the client.
  std::pair<std::string, int> tunnel_to(int remote_port, const std::string& extra = "") {
    const size_t before = rules().c_object() ? rules().c_object()->size() : 0;
    call("start", R"({"remote":{"addr":"localhost","port":)" + std::to_string(remote_port) +
                      R"(},"local":{"port":0})" + extra + "}");
    std::pair<std::string, int> found;
    eventually([&] {
      const quorjson::element all = rules();
      const auto* members = all.c_object();
      if (!members || members->size() <= before) return false;
      for (const auto& [name, rule] : *members) {
        const quorjson::element* port = rule.c_get("remote.port");
        const std::string ports = rule.c_get("listen_ports") ? rule.c_get("listen_ports")->to_stdstring() : "";
        const size_t at = ports.find("ipv4:");
        if (port && port->c_number() && *port->c_number() == remote_port && at != std::string::npos && name > found.first)
          found = {name, std::stoi(ports.substr(at + 5))};
      }
      return !found.first.empty();
    });
    return found;
  }
  std::string fetch(int port, const char* file) {
    return shell("curl -sS --max-time 600 http://127.0.0.1:" + std::to_string(port) + "/" + file +
                 " | sha256sum | cut -c1-64");
  }
  std::string checksum(const char* file) {
    const std::string sum = shell("sha256sum '" + folder_.file("www") + "/" + file + "' | cut -c1-64");
    EXPECT_EQ(sum.size(), 65u) << sum;
    return sum;
  }

  const vexa_testing::temp_folder folder_;
  net_test::grid_process grid_{demo_program::grid_scenario("port_forward_session.json")};
  int http_port_ = 0;
  int echo_port_ = 0;
  std::unique_ptr<net_test::child_process> http_;
  std::unique_ptr<net_test::child_process> echo_;
  std::unique_ptr<demo_process> desk_;
  std::unique_ptr<demo_process> client_;
};

TEST_F(DemoTunnels, FilesComeThroughWholeAndATunnelGoesWithItsStop) {
  const auto [rule, port] = tunnel_to(http_port_);
  ASSERT_GT(port, 0) << both();
  EXPECT_EQ(fetch(port, "big"), checksum("big"));

  // 32 at once all complete.
  std::string many;
  for (int i = 0; i < 32; ++i) many += "(curl -sS --max-time 600 http://127.0.0.1:" + std::to_string(port) + "/small | sha256sum | cut -c1-64) & ";
  many += "wait";
  const std::string sums = shell(many);
  size_t matching = 0;
  const std::string small = checksum("small");
  for (size_t at = sums.find(small); at != std::string::npos; at = sums.find(small, at + 1)) ++matching;
  EXPECT_EQ(matching, 32u) << sums;

  call("stop", "\"" + rule + "\"");
  EXPECT_TRUE(eventually([&] { return rules().c_get(rule) == nullptr; })) << both();
  EXPECT_TRUE(eventually([&] { return !net_test::accepts_connections(port); }));
}

TEST_F(DemoTunnels, AnEchoAnswersAndTimesTwoLetsTwoIn) {
  const auto [rule, port] = tunnel_to(echo_port_, R"(,"times":2)");
  ASSERT_GT(port, 0) << both();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    local_tcp::stream user = local_tcp::stream::to(port);
    const std::string ping = "ping" + std::to_string(i);
    ASSERT_TRUE(user.write_all(ping));
    EXPECT_EQ(user.read(ping.size()), ping);
  }
  EXPECT_TRUE(eventually([&] { return rules().c_get(rule) == nullptr; })) << both();
  EXPECT_TRUE(eventually([&] { return !net_test::accepts_connections(port); }));
}

// A client that shuts its sending side after its request and reads on
// gets the whole echo through the tunnel, then the end, and exits.
TEST_F(DemoTunnels, AHalfClosedRequestGetsTheWholeEchoThenTheEnd) {
  const auto [rule, port] = tunnel_to(echo_port_);
  ASSERT_GT(port, 0) << both();
  const std::string sent = folder_.file("request");
  const std::string got = folder_.file("answer");
  shell("head -c 3000000 /dev/urandom > '" + sent + "'");
  const std::string status = shell("timeout 300 nc -N 127.0.0.1 " + std::to_string(port) + " < '" + sent + "' > '" +
                                   got + "'; echo $?");
  EXPECT_EQ(status, "0\n") << both();
  EXPECT_EQ(shell("cmp '" + sent + "' '" + got + "' && echo same"), "same\n");
}

// The end of a connection reaches the other side's target only after all
// that was sent before it: the target reads everything, then its end.
TEST_F(DemoTunnels, AClosedConnectionsLastBytesReachTheTargetBeforeItsEnd) {
  const int port = net_test::free_port();
  const std::string received = folder_.file("received");
  net_test::child_process target(
      {"socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "CREATE:" + received},
      folder_.file("target.out"));
  // socat takes one connection: it is seen listening without connecting.
  const std::string listening_probe = "ss -ltnH 'sport = :" + std::to_string(port) + "'";
  ASSERT_TRUE(eventually([&] { return !shell(listening_probe).empty(); }));
  const auto [rule, listening] = tunnel_to(port);
  ASSERT_GT(listening, 0) << both();
  const std::string sent(4 << 20, 'h');
  vexa_testing::write_file(folder_.file("sent"), sent);
  shell("nc -N 127.0.0.1 " + std::to_string(listening) + " < '" + folder_.file("sent") + "'");
  // socat ends once the connection ended, and not before: then the file
  // is whole.
  EXPECT_TRUE(eventually([&] { return shell(listening_probe).empty() && vexa_testing::read_file(received) == sent; }));
}

// A page's stop of one connection by its "c_" name ends it on both sides:
// the user's program reads the end; the tunnel stays and lets the next in.
TEST_F(DemoTunnels, AConnectionStoppedByItsNameEndsAndTheTunnelStays) {
  const auto [rule, port] = tunnel_to(echo_port_);
  ASSERT_GT(port, 0) << both();
  local_tcp::stream user = local_tcp::stream::to(port);
  ASSERT_TRUE(user.write_all("ping"));
  ASSERT_EQ(user.read(4), "ping") << both();
  std::string name;
  ASSERT_TRUE(eventually([&] {
    const quorjson::element all = connections();
    const auto* members = all.c_object();
    if (!members || members->size() != 1) return false;
    name = members->begin()->first;
    return true;
  })) << both();
  ASSERT_EQ(name.rfind("c_", 0), 0u) << name;
  call("stop", "\"" + name + "\"");
  EXPECT_TRUE(user.ended()) << both();
  EXPECT_TRUE(eventually([&] {
    const quorjson::element all = connections();
    return !all.c_object() || all.c_object()->empty();
  })) << both();
  EXPECT_NE(rules().c_get(rule), nullptr) << "the tunnel stays";
  local_tcp::stream next = local_tcp::stream::to(port);
  ASSERT_TRUE(next.write_all("pong"));
  EXPECT_EQ(next.read(4), "pong") << both();
}

// A tunnel with "stop_on_close" and one connection asks the session's GUI
// to stop the session once that connection ended.
TEST_F(DemoTunnels, StopOnCloseAsksForTheSessionsStopWhenItsConnectionEnds) {
  const auto asked_to_stop = [&] { return client_->printed("answer stop 1"); };
  const auto [rule, port] = tunnel_to(echo_port_, R"(,"times":1,"stop_on_close":1)");
  ASSERT_GT(port, 0) << both();
  {
    local_tcp::stream user = local_tcp::stream::to(port);
    ASSERT_TRUE(user.write_all("x"));
    ASSERT_EQ(user.read(1), "x") << both();
    EXPECT_FALSE(asked_to_stop()) << "not while the connection lasts";
  }
  EXPECT_TRUE(eventually(asked_to_stop)) << both();
}

// A target that never reads holds the client's sender: its writes stop
// long before all it has would have crossed, and the tunnel's queue stays
// near its bound instead of taking everything in.
TEST_F(DemoTunnels, ATargetThatNeverReadsHoldsTheSender) {
  local_tcp::silent_server silent;
  const auto [rule, port] = tunnel_to(silent.port());
  ASSERT_GT(port, 0) << both();
  local_tcp::stream user = local_tcp::stream::to(port);
  ASSERT_TRUE(user.valid());
  const size_t limit = size_t{512} << 20;
  size_t written = 0;
  // The writes stall: nothing goes for a while once every buffer on the
  // way is full.
  size_t last = 0;
  int still = 0;
  ASSERT_TRUE(eventually([&] {
    written += user.write_until_full(limit - written);
    still = written == last ? still + 1 : 0;
    last = written;
    return still >= 40 || written >= limit;
  }));
  EXPECT_LT(written, size_t{64} << 20) << both();
  const quorjson::element all = connections();
  EXPECT_EQ(all.c_object() ? all.c_object()->size() : 0u, 1u) << "the connection stays";
}

}  // namespace

namespace {

// A rule whose program is watched: the launcher is started with the
// tunnel's port and, as it exits, the listener stops.
TEST_F(DemoTunnels, AWatchedLaunchersExitStopsItsTunnel) {
  const std::string launcher = folder_.file("launcher");
  const std::string seen = folder_.file("seen");
  vexa_testing::write_file(launcher, "#!/bin/sh\necho \"$@\" > '" + seen + "'\n");
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  call("start", R"({"remote":{"port":)" + std::to_string(echo_port_) + R"(},"local":{"execute":[")" + launcher +
                    R"(","-W","ssh://localhost:{PORT}"]},"watch_execute":1})");
  ASSERT_TRUE(eventually([&] { return vexa_testing::read_file(seen).rfind("-W ssh://localhost:", 0) == 0; })) << both();
  const int port = std::stoi(vexa_testing::read_file(seen).substr(19));
  EXPECT_GT(port, 0);
  // The rule was shown while the program ran, and went with its end.
  EXPECT_TRUE(eventually([&] {
    const quorjson::element all = rules();
    return all.c_object() && all.c_object()->empty();
  })) << both();
  EXPECT_TRUE(eventually([&] { return !net_test::accepts_connections(port); }));
}

}  // namespace

namespace {

// A private secure shell server on the desk's 127.0.0.1, with its own host
// key, configuration and the one client key it accepts, all in the test's
// folder: a shell command through a tunnel to it runs and its output comes
// back. The server runs as root only, and only where it is installed.
TEST_F(DemoTunnels, ASecureShellThroughATunnelRunsACommand) {
  const std::string sshd = "/usr/sbin/sshd";
  if (!std::filesystem::exists(sshd)) GTEST_SKIP() << "no " << sshd;
  if (::geteuid() != 0) GTEST_SKIP() << "the server runs as root";
  const std::string keys = folder_.file("ssh");
  std::filesystem::create_directories(keys);
  shell("ssh-keygen -q -t ed25519 -N '' -f '" + keys + "/host_key' && ssh-keygen -q -t ed25519 -N '' -f '" + keys +
        "/user_key' && cp '" + keys + "/user_key.pub' '" + keys + "/authorized_keys'");
  ASSERT_TRUE(std::filesystem::exists(keys + "/authorized_keys"));
  // The server's privilege separation needs its folder.
  std::filesystem::create_directories("/run/sshd");
  const int ssh_port = net_test::free_port();
  const std::string config = keys + "/sshd_config";
  vexa_testing::write_file(config, "Port " + std::to_string(ssh_port) + "\nListenAddress 127.0.0.1\nHostKey " + keys +
                                       "/host_key\nAuthorizedKeysFile " + keys + "/authorized_keys\nPidFile " + keys +
                                       "/sshd.pid\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                       "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n");
  net_test::child_process server({sshd, "-D", "-e", "-f", config}, folder_.file("sshd.out"));
  ASSERT_TRUE(eventually([&] { return net_test::accepts_connections(ssh_port); }))
      << vexa_testing::read_file(folder_.file("sshd.out"));

  const auto [rule, port] = tunnel_to(ssh_port);
  ASSERT_GT(port, 0) << both();
  const std::string word = "tunnelled-" + std::to_string(::getpid());
  const std::string said =
      shell("ssh -F /dev/null -p " + std::to_string(port) + " -i '" + keys +
            "/user_key' -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
            "-o ConnectTimeout=120 -o LogLevel=ERROR root@127.0.0.1 echo " + word + " 2>&1");
  EXPECT_EQ(said, word + "\n") << vexa_testing::read_file(folder_.file("sshd.out")) << both();
}

}  // namespace
