#include "../support/squid_proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ios>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/net_test_support.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/netmt_packet_handled.h"
#include "base/net/ip_address.h"
#include "testing/support.h"
#include "vexa-rpt/http-tunnels/http_head.h"
#include "vexa-rpt/http-tunnels/httpt_auth_engine.h"

// Our proxy authentication against a real web proxy: the engine runs its
// exchange over blocking loopback sockets to squid, CONNECTs to an echo
// listener of the test's own, and the tunnel then has to carry bytes both
// ways. squid's access log tells what the proxy made of each request.

namespace {

using engine = vexa::httpt_auth_engine;
using mode = net_test::squid_proxy::auth_mode;
using account = std::pair<std::string, std::string>;

const char* const k_user = "alice";
const char* const k_password = "pa:ss word";

// Echoes every connection it accepts, one after the other, until it goes.
class echo_listener {
public:
  echo_listener() : listener_(net_test::bound_socket(AF_INET, 0, true)) {
    port_ = net_test::port_of(listener_);
    worker_ = std::thread([this] { serve(); });
  }
  ~echo_listener() {
    ::shutdown(listener_, SHUT_RDWR);
    const int active = active_.load();
    if (active >= 0) ::shutdown(active, SHUT_RDWR);
    worker_.join();
    ::close(listener_);
  }
  echo_listener(const echo_listener&) = delete;
  echo_listener& operator=(const echo_listener&) = delete;

  int port() const { return port_; }

private:
  void serve() {
    for (;;) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      active_ = connection;
      char chunk[16384];
      ssize_t n;
      while ((n = ::recv(connection, chunk, sizeof chunk, 0)) > 0) {
        if (::send(connection, chunk, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      active_ = -1;
      ::close(connection);
    }
  }

  int listener_;
  int port_ = 0;
  std::atomic<int> active_{-1};
  std::thread worker_;
};

// A blocking connection to the proxy whose reads give up after the
// generous bound, so that a proxy that stops answering fails the test
// instead of hanging it.
std::unique_ptr<net_test::unique_fd> connect_to(int port) {
  auto socket = std::make_unique<net_test::unique_fd>(net_test::client_socket(AF_INET));
  timeval limit{net_test::generous_ms / 1000, 0};
  ::setsockopt(socket->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(net_test::connect_loopback(socket->get(), AF_INET, port), 0);
  return socket;
}

bool send_all(int descriptor, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(descriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// What arrived next; empty when the peer closed or the bound passed.
std::string receive_some(int descriptor) {
  char chunk[16384];
  const ssize_t n = ::recv(descriptor, chunk, sizeof chunk, 0);
  return n > 0 ? std::string(chunk, static_cast<size_t>(n)) : std::string();
}

// Plays the tunnel connection's part against the real proxy: sends what
// the engine writes, feeds it what comes back, prompts from a list (which
// refuses once used up), reconnects and makes new engines as the result
// codes say.
struct exchange {
  std::vector<int32_t> outcomes;  // every result code but auth_continue
  std::vector<bool> prompts;      // the retry flag of each prompt
  // For each request sent: the number of its connection, a colon and the
  // scheme of its Proxy-Authorization (nothing without one).
  std::vector<std::string> sent;
  std::string failure;
  std::unique_ptr<net_test::unique_fd> socket;  // the tunnel after auth_done
  std::string flushed;
};

exchange run_exchange(const net_test::squid_proxy& proxy, int target_port, const std::vector<account>& answers) {
  const std::string target = vexa::hostport::make("127.0.0.1", target_port);
  xstd::http request = xstd::get_http_request("CONNECT", target, 1, 1);
  request.set_field("Host", target);
  request.set_field("User-Agent", "Quor");
  const std::string hostport = vexa::hostport::make(proxy.host(), proxy.port());

  exchange x;
  auto auth = std::make_unique<engine>(request, proxy.host(), proxy.port(), nullptr);
  int connection = 1;
  x.socket = connect_to(proxy.port());
  size_t next_answer = 0;
  netbuf in;
  for (int rounds = 0; rounds < 200; ++rounds) {
    vexa::netmt_packet_handled handled;
    netbuf out;
    int32_t code = engine::auth_continue;
    try {
      code = auth->received(in, handled, out);
    } catch (const vexa::exception& e) {
      x.failure = e.description();
      return x;
    }
    in.clear();
    if (!out.empty()) {
      xstd::http sent;
      netbuf rest;
      EXPECT_TRUE(sent.push(out, rest));
      const std::string answer = sent.get_field("Proxy-Authorization");
      x.sent.push_back(std::to_string(connection) + ":" + answer.substr(0, answer.find(' ')));
      if (!send_all(x.socket->get(), out.to_string())) {
        x.failure = "cannot send to the proxy";
        return x;
      }
    }
    if (code != engine::auth_continue) x.outcomes.push_back(code);
    switch (code) {
      case engine::auth_continue: {
        const std::string received = receive_some(x.socket->get());
        if (received.empty()) {
          x.failure = "the proxy closed the connection or went silent";
          return x;
        }
        in = netbuf::from_string(received);
        break;
      }
      case engine::auth_need_credentials:
      case engine::auth_failed:
        x.prompts.push_back(code == engine::auth_failed);
        if (next_answer >= answers.size()) {
          x.failure = "prompt refused";
          return x;
        }
        auth->set_credentials(hostport, answers[next_answer].first, answers[next_answer].second);
        ++next_answer;
        break;
      case engine::auth_reset_connection:
        x.socket = connect_to(proxy.port());
        ++connection;
        auth->connection_was_reset();
        break;
      case engine::auth_new_engine:
        x.socket = connect_to(proxy.port());
        ++connection;
        auth = std::make_unique<engine>(request, proxy.host(), proxy.port(), auth.get());
        break;
      case engine::auth_done: {
        netbuf data;
        vexa::netmt_packet_handled joined;
        auth->flush_received(data, joined);
        x.flushed = data.to_string();
        return x;
      }
      default:
        x.failure = "the engine gave up";
        return x;
    }
  }
  x.failure = "no end to the exchange";
  return x;
}

// Sends a patterned megabyte through the tunnel a slice at a time and reads
// each slice back before the next, so no buffer on the way ever fills.
void expect_echo(int descriptor) {
  std::string payload(1 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  const size_t slice = 16384;
  for (size_t at = 0; at < payload.size(); at += slice) {
    const std::string piece = payload.substr(at, slice);
    ASSERT_TRUE(send_all(descriptor, piece)) << "at " << at;
    std::string back;
    while (back.size() < piece.size()) {
      const std::string more = receive_some(descriptor);
      ASSERT_FALSE(more.empty()) << "the tunnel ended at " << at + back.size();
      back += more;
    }
    ASSERT_EQ(back, piece) << "at " << at;
  }
}

std::vector<int> statuses(const std::vector<net_test::squid_proxy::access_entry>& entries) {
  std::vector<int> result;
  for (const auto& entry : entries) result.push_back(entry.status);
  return result;
}

TEST(SquidProxy, EngineAuthenticatesAndTunnelsThroughRealProxy) {
  using A = engine;
  const account right{k_user, k_password};
  const account wrong{k_user, "not the password"};
  using offer = net_test::squid_proxy::offer;
  struct Case {
    const char* name;
    offer auth;
    std::vector<account> answers;  // the prompt refuses once they are used up
    std::vector<bool> prompts;
    std::vector<int32_t> outcomes;
    std::vector<std::string> sent;
    const char* failure;  // "" when the tunnel opens
    // The statuses squid logged, in the order of its log (a tunnel is
    // logged when it closes, after everything before it).
    std::vector<int> statuses;
    // The user squid logged for the tunnel; null when not checked: squid
    // reads an NTLM message whose flags offer both character sets as OEM
    // text, so it logs only the first letter of our UTF-16 names.
    const char* tunnel_user;
  };
  const Case cases[] = {
      {"no authentication", {}, {}, {}, {A::auth_done}, {"1:"}, "", {200}, "-"},
      {"basic", {{mode::basic}}, {right}, {false}, {A::auth_need_credentials, A::auth_reset_connection, A::auth_done},
       {"1:", "2:Basic"}, "", {407, 200}, k_user},
      {"digest", {{mode::digest}}, {right}, {false}, {A::auth_need_credentials, A::auth_reset_connection, A::auth_done},
       {"1:", "2:Digest"}, "", {407, 200}, k_user},
      {"ntlm with a domain", {{mode::ntlm}}, {{"QUOR\\alice", "any"}}, {false},
       {A::auth_need_credentials, A::auth_reset_connection, A::auth_done}, {"1:", "2:NTLM", "2:NTLM"}, "",
       {407, 407, 200}, nullptr},
      // A rejected password prompts again; the engine made from the failed
      // one meets a fresh 407 and answers it with the new credentials.
      {"basic, wrong password then the right one", {{mode::basic}}, {wrong, right}, {false, true},
       {A::auth_need_credentials, A::auth_reset_connection, A::auth_failed, A::auth_new_engine,
        A::auth_reset_connection, A::auth_done},
       {"1:", "2:Basic", "3:", "4:Basic"}, "", {407, 407, 407, 200}, k_user},
      {"digest, wrong password then the right one", {{mode::digest}}, {wrong, right}, {false, true},
       {A::auth_need_credentials, A::auth_reset_connection, A::auth_failed, A::auth_new_engine,
        A::auth_reset_connection, A::auth_done},
       {"1:", "2:Digest", "3:", "4:Digest"}, "", {407, 407, 407, 200}, k_user},
      {"basic, wrong password and no second answer", {{mode::basic}}, {wrong}, {false, true},
       {A::auth_need_credentials, A::auth_reset_connection, A::auth_failed}, {"1:", "2:Basic"}, "prompt refused",
       {407, 407}, nullptr},
      {"digest, wrong password and no second answer", {{mode::digest}}, {wrong}, {false, true},
       {A::auth_need_credentials, A::auth_reset_connection, A::auth_failed}, {"1:", "2:Digest"}, "prompt refused",
       {407, 407}, nullptr},
      {"basic without credentials", {{mode::basic}}, {}, {false}, {A::auth_need_credentials}, {"1:"}, "prompt refused",
       {407}, nullptr},
      {"digest without credentials", {{mode::digest}}, {}, {false}, {A::auth_need_credentials}, {"1:"},
       "prompt refused", {407}, nullptr},
      {"ntlm without credentials", {{mode::ntlm}}, {}, {false}, {A::auth_need_credentials}, {"1:"}, "prompt refused",
       {407}, nullptr},
      // Several schemes: the engine takes Digest, then Basic, then NTLM,
      // whether squid writes a line per scheme or joins them on one.
      {"negotiate, ntlm and basic on lines of their own", {{mode::negotiate, mode::ntlm, mode::basic}}, {right},
       {false}, {A::auth_need_credentials, A::auth_reset_connection, A::auth_done}, {"1:", "2:Basic"}, "",
       {407, 200}, k_user},
      {"negotiate, ntlm and basic on one line", {{mode::negotiate, mode::ntlm, mode::basic}, true}, {right},
       {false}, {A::auth_need_credentials, A::auth_reset_connection, A::auth_done}, {"1:", "2:Basic"}, "",
       {407, 200}, k_user},
      {"ntlm and basic on one line", {{mode::ntlm, mode::basic}, true}, {right}, {false},
       {A::auth_need_credentials, A::auth_reset_connection, A::auth_done}, {"1:", "2:Basic"}, "", {407, 200},
       k_user},
      {"negotiate and ntlm on one line", {{mode::negotiate, mode::ntlm}, true}, {{"QUOR\\alice", "any"}}, {false},
       {A::auth_need_credentials, A::auth_reset_connection, A::auth_done}, {"1:", "2:NTLM", "2:NTLM"}, "",
       {407, 407, 200}, nullptr},
      {"negotiate alone", {{mode::negotiate}}, {right}, {false}, {A::auth_need_credentials, A::auth_error}, {"1:"},
       "the engine gave up", {407}, nullptr},
      {"ntlm, basic and digest on lines of their own", {{mode::ntlm, mode::basic, mode::digest}}, {right}, {false},
       {A::auth_need_credentials, A::auth_reset_connection, A::auth_done}, {"1:", "2:Digest"}, "", {407, 200},
       k_user},
  };
  echo_listener echo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net_test::squid_proxy proxy(c.auth, k_user, k_password);
    exchange x = run_exchange(proxy, echo.port(), c.answers);
    EXPECT_EQ(x.failure, c.failure);
    EXPECT_EQ(x.outcomes, c.outcomes);
    EXPECT_EQ(x.prompts, c.prompts);
    EXPECT_EQ(x.sent, c.sent);
    if (x.failure.empty()) {
      EXPECT_EQ(x.flushed, "");
      expect_echo(x.socket->get());
    }
    x.socket.reset();
    const auto entries = proxy.wait_for_requests(c.statuses.size());
    EXPECT_EQ(statuses(entries), c.statuses) << proxy.cache_log();
    for (const auto& entry : entries) {
      EXPECT_EQ(entry.method, "CONNECT");
      EXPECT_EQ(entry.target, vexa::hostport::make("127.0.0.1", echo.port()));
    }
    if (!entries.empty()) {
      EXPECT_EQ(entries.back().result == "TCP_TUNNEL", x.failure.empty()) << entries.back().result;
      if (c.tunnel_user) {
        EXPECT_EQ(entries.back().user, c.tunnel_user);
      }
    }
  }
}

// The harness itself: squid and its helpers are gone once the object is,
// and when the test program dies without stopping it.
bool process_mentions(const std::string& text) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while its command line is read fails the read;
    // it mentions nothing any more.
    std::string command_line;
    try {
      command_line = vexa_testing::read_file(entry.path() / "cmdline");
    } catch (const std::ios_base::failure&) {
      continue;
    }
    if (command_line.find(text) != std::string::npos) return true;
  }
  return false;
}

// True when condition still holds after the generous bound.
bool holds_for_the_whole_bound(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + net_test::generous;
  while (condition()) {
    if (std::chrono::steady_clock::now() >= limit) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// True once condition holds, false when it never did within the generous
// bound.
bool comes_true_within_the_bound(const std::function<bool()>& condition) {
  return !holds_for_the_whole_bound([&] { return !condition(); });
}

TEST(SquidProxy, LeavesNoProcessBehind) {
  int port = 0;
  std::string folder;
  {
    net_test::squid_proxy proxy(mode::basic, k_user, k_password);
    port = proxy.port();
    folder = proxy.folder();
    EXPECT_TRUE(net_test::accepts_connections(port));
    // squid may accept connections before the helper it forked has become
    // the helper program.
    EXPECT_TRUE(comes_true_within_the_bound([&] { return process_mentions(folder + "/basic.passwd"); }))
        << "the Basic helper should be running";
  }
  EXPECT_FALSE(net_test::accepts_connections(port));
  EXPECT_FALSE(holds_for_the_whole_bound([&] { return process_mentions(folder); }));
}

TEST(SquidProxy, StopsWhenTheTestProgramDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dying child is this program run again, so it finds the file by
  // its parent's process id.
  const auto port_file = [](pid_t test_program) {
    return std::filesystem::temp_directory_path().string() + "/quor_squid_port." + std::to_string(test_program);
  };
  EXPECT_EXIT(
      {
        net_test::squid_proxy proxy(mode::none);
        vexa_testing::write_file(port_file(::getppid()), std::to_string(proxy.port()));
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  const int port = std::atoi(vexa_testing::read_file(port_file(::getpid())).c_str());
  std::filesystem::remove(port_file(::getpid()));
  ASSERT_GT(port, 0);
  EXPECT_FALSE(holds_for_the_whole_bound([&] { return net_test::accepts_connections(port); }));
}

}  // namespace
