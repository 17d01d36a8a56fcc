/*
 * Tests that CONNECT tunnels through an HTTP proxy open, authenticate, time out and fail as
 * expected, over real loopback sockets. A scripted proxy on its own thread answers one connection
 * after another and records the request heads, a scripted prompt supplies credentials, and a
 * tls_user collects the acceptance, the failures and the received bytes. Because the connection
 * works on other threads, a test first waits for a request, a prompt call or an outcome and then
 * looks at the recorded state. Time-out tests replace the real clock with a manual one, and the
 * TLS tests put a forwarding thread between the proxy's socket and a real TLS server.
 */
#include "../../src/http-tunnels/http_connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/http_test_peer.h"
#include "../support/net_test_support.h"
#include "../support/test_ca_roots.h"
#include "../support/tls_test_peer.h"
#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/tasks/executor.h"
#include "base/tasks/timed_task.h"
#include "base/text/encoding.h"
#include "base/threads/semaphore.h"
#include "base/threads/thread_pool.h"
#include "base/threads/time.h"
#include "testing/flag_switch.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "vexa-rpt/http-tunnels/http_tunnel.h"

namespace {

using tls_test::tls_user;
using vexa::refc_obj;
namespace tun = vexa_httpt_netmt_tun_cpp;

// With this flag on, a failed handshake closes the client's socket; with it off the socket stays
// open. One test below runs both ways.
constexpr const char* k_close_fix = "2020-12-23 LIB-1152 http tunnel close transports";
// The connections' time-out: far beyond what a loaded machine needs for a
// connect on the real clock; the tests of the time-out itself move the
// manual clock across it.
constexpr int64_t k_timeout = 60000;
// Ends with the blank line that closes the response head, so whatever a script appends to it is
// already tunnel payload.
const std::string k_established = "HTTP/1.1 200 Connection established\r\n\r\n";
// The zero length marks the end of the answer while the proxy keeps the connection open, so the
// client need not wait for a close to know that the challenge is complete.
const std::string k_basic_challenge =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"squid\"\r\n"
    "Content-Length: 0\r\n\r\n";

// What the scripted proxy does on one connection after it has read the
// request head and written the step's answer.
enum class then { hold, echo, close };

// One connection's part of the script: the bytes to write once the request head is in, and what
// becomes of the socket afterwards. An empty answer combined with hold makes a proxy that never
// replies.
struct step {
  std::string answer;  // empty: write nothing
  then after = then::hold;
};

// A proxy on loopback that serves connections one after the other with
// the steps of its script (the last step repeats), records each request
// head and keeps every connection open until the test ends (or its step
// closes it). Step answers can be held back until the test releases them.
class scripted_proxy {
public:
  // The script needs at least one step, since the last one is found by size minus one. The port is
  // read before the worker starts and never changes, so port() and hostport() need no lock.
  explicit scripted_proxy(std::vector<step> script, bool gated = false)
      : script_(std::move(script)), gated_(gated), listener_(net_test::bound_socket(AF_INET, 0, true)) {
    port_ = net_test::port_of(listener_.get());
    worker_ = std::thread([this] { serve(); });
  }
  // Wakes the worker wherever it may be blocked: the flag ends the wait for a release, and
  // shutting down the listener ends accept. The echo threads are joined later, when the members
  // are destroyed, and they end only when recv reports a close or an error. A test with an echo
  // step must therefore close its user before the proxy goes out of scope.
  ~scripted_proxy() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
      ++released_;
    }
    changed_.notify_all();
    ::shutdown(listener_.get(), SHUT_RDWR);
    worker_.join();
  }
  scripted_proxy(const scripted_proxy&) = delete;
  scripted_proxy& operator=(const scripted_proxy&) = delete;

  int port() const { return port_; }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }

  // Lets the next held answer go (gated proxies only).
  void release() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++released_;
    changed_.notify_all();
  }

  // False when fewer requests came within the generous bound.
  bool wait_requests(size_t count) {
    // The predicate looks at the running total, so a request that came before the call counts too
    // and no wake-up can be missed.
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, net_test::generous, [&] { return requests_.size() >= count; });
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }
  // The descriptor of the proxy's end of connection index.
  int connection(size_t index) {
    // Gives -1 while that connection has not been accepted. The proxy keeps ownership of the
    // descriptor, so callers must not close it or use it after the proxy is gone.
    std::lock_guard<std::mutex> hold(mutex_);
    return index < connections_.size() ? connections_[index]->get() : -1;
  }

private:
  void serve() {
    // Connections are served strictly in turn, and the index counts accepted connections, not
    // requests. With two steps, connections 0, 1 and 2 get steps 0, 1 and 1.
    for (size_t index = 0;; ++index) {
      const int accepted = ::accept(listener_.get(), nullptr, nullptr);
      if (accepted < 0) return;
      auto connection = std::make_shared<net_test::unique_fd>(accepted);
      {
        std::lock_guard<std::mutex> hold(mutex_);
        // Stored before the head is read, so once wait_requests(1) succeeds a descriptor for
        // connection 0 is there. The list also keeps the socket open after the loop moves on.
        connections_.push_back(connection);
      }
      const step& now = script_[std::min(index, script_.size() - 1)];
      std::string head;
      // A connection that ends before a full head arrives is not recorded as a request, yet it has
      // used up its step.
      if (!net_test::read_http_head(accepted, head)) continue;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        // Recorded before the answer is written: a client that has seen the answer can rely on its
        // request being in the list, while a test woken by wait_requests may still run ahead of
        // the answer.
        requests_.push_back(head);
        changed_.notify_all();
        if (gated_) {
          // Releases are counted, not flagged, so one given early is kept. With one release and no
          // answers, 1 > 0 lets the first answer go; the second then waits until the count reaches
          // 2.
          changed_.wait(hold, [&] { return released_ > answered_ || stopping_; });
          ++answered_;
          if (stopping_) return;
        }
      }
      if (!now.answer.empty()) ::send(accepted, now.answer.data(), now.answer.size(), MSG_NOSIGNAL);
      // Shuts the socket down but does not close it, so the descriptor number stays reserved and
      // connection() cannot point at some unrelated file.
      if (now.after == then::close) ::shutdown(accepted, SHUT_RDWR);
      // Echoing runs on a thread of its own so that the worker can accept the next connection
      // meanwhile. The descriptor is copied into the lambda and stays valid because connections_
      // outlives echoes_.
      if (now.after == then::echo) echoes_.emplace_back([accepted] { echo(accepted); });
    }
  }

  static void echo(int descriptor) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(descriptor, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      ::send(descriptor, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
  }

  const std::vector<step> script_;
  const bool gated_;
  net_test::unique_fd listener_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
  std::vector<std::shared_ptr<net_test::unique_fd>> connections_;
  int released_ = 0;
  int answered_ = 0;
  bool stopping_ = false;
  // Declared after connections_ and so destroyed before it: the echo threads are joined while
  // their descriptors are still open.
  std::vector<std::jthread> echoes_;
  std::thread worker_;
};

// The credential prompt: answers from a list (the last answer repeats)
// on a thread of its own, optionally after the test lets it.
class scripted_prompt final : public vexa::httpt_auth_engine::i_httpt_password {
public:
  struct answer {
    std::string user;
    std::string password;
    bool refuse = false;
  };

  explicit scripted_prompt(std::vector<answer> answers, bool gated = false)
      : answers_(std::move(answers)), gated_(gated) {}

  // A separate pool lets a gated prompt block in get_credentials without holding up the thread
  // that drives the connection.
  vexa::executor prompt_executor() override { return vexa::executor::of(&pool_); }

  // Each call is recorded before it waits, so wait_calls can tell a test that the prompt is open.
  // The index is taken under the same lock, which ties the call to its answer: with two answers,
  // calls 0, 1 and 2 get answers 0, 1 and 1. The list must not be empty.
  void get_credentials(bool retry, const std::string& hostport, std::string& user, std::string& password) override {
    size_t index = 0;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      calls_.push_back({retry, hostport});
      index = calls_.size() - 1;
      changed_.notify_all();
      if (gated_) changed_.wait(hold, [&] { return released_; });
    }
    const answer& a = answers_[std::min(index, answers_.size() - 1)];
    // The text of this exception reaches the caller as the connection's failure, which the table
    // of failing handshakes checks word for word.
    if (a.refuse) throw vexa::exception("the user said no");
    user = a.user;
    password = a.password;
  }

  // Opens the gate for good: later calls pass too, unlike the proxy's release, which lets a single
  // answer go.
  void release() {
    std::lock_guard<std::mutex> hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool wait_calls(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, net_test::generous, [&] { return calls_.size() >= count; });
  }
  std::vector<std::pair<bool, std::string>> calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }

private:
  const std::vector<answer> answers_;
  const bool gated_;
  vexa::thread_pool pool_{1, 1000, 0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<bool, std::string>> calls_;
  bool released_ = false;
};

// Only a live connection with nothing to read gives EAGAIN. An orderly close returns 0 and waiting
// data returns 1, so both count as false, and in the latter case the byte is consumed.
bool still_open(int descriptor) {
  char byte;
  return ::recv(descriptor, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// The expected request head, compared byte for byte. Extra header lines go between Host and
// User-Agent and must bring their own line ends.
std::string connect_request(const std::string& target, const std::string& extra = "") {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + extra + "User-Agent: Quor\r\n\r\n";
}

// Forwards the proxy's first connection to the loopback port, both ways,
// once its request has come: a CONNECT tunnel to a real server.
std::jthread forward_first_connection(scripted_proxy& proxy, int port) {
  // The lambda refers to the proxy, so the returned thread must be destroyed, and thereby joined,
  // before the proxy is. The tests get this by declaring it after the proxy.
  return std::jthread([&proxy, port] {
    if (!proxy.wait_requests(1)) return;
    net_test::unique_fd upstream(net_test::client_socket(AF_INET));
    if (net_test::connect_loopback(upstream.get(), AF_INET, port) != 0) return;
    // Both ends sit in one array so that 1 - i names the opposite side: bytes read from entry 0,
    // the proxy's socket, go to entry 1, the server, and the other way round.
    pollfd both[2] = {{proxy.connection(0), POLLIN, 0}, {upstream.get(), POLLIN, 0}};
    char buffer[4096];
    while (::poll(both, 2, static_cast<int>(net_test::generous_ms)) > 0) {
      for (int i = 0; i < 2; ++i) {
        // A hang-up must lead to recv as well, since its result of 0 is what ends the forwarding
        // when either side closes.
        if (!(both[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = ::recv(both[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        ::send(both[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  });
}

using answers = std::vector<scripted_prompt::answer>;

class http_connection_test : public ::testing::Test {
protected:
  // Opens a CONNECT tunnel to target through proxy, as the WebSocket
  // forms do, for user.
  void connect_through(const std::string& proxy, const std::string& target,
                       const refc_obj<scripted_prompt>& prompt = {}) {
    const tun::c_http_connection_context context =
        tun::proxy_connect_context(vexa::executor(), k_timeout, {}, proxy, target, prompt);
    tun::make_http_proxy_connector(context)->connect(user);
  }

  // Waits for the outcome and checks that there was exactly one failure and no acceptance. It uses
  // EXPECT because the ASSERT macros cannot be used in a function that returns a value; without a
  // failure it returns an empty string instead of indexing an empty list.
  std::string only_failure() {
    EXPECT_TRUE(user->wait_outcome());
    const std::vector<std::string> failures = user->failures();
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_EQ(user->accepted_count(), 0u);
    return failures.empty() ? std::string() : failures[0];
  }

  // The user gathers outcomes over its lifetime, so tests that connect several times put a new one
  // here before each further attempt to keep the counts at one.
  refc_obj<tls_user> user{new tls_user};
};

TEST_F(http_connection_test, proxy_context_defaults_to_port_8080_and_names_the_target) {
  struct row {
    std::string proxy;
    std::string host;
    int32_t port;
  };
  // The brackets of an IPv6 address are what sets its own colons apart from the port's: "[::1]:81"
  // gives host "::1" and port 81, and "[::1]" falls back to 8080.
  const row rows[] = {{"proxy.example", "proxy.example", 8080},
                      {"proxy.example:3128", "proxy.example", 3128},
                      {"[::1]", "::1", 8080},
                      {"[::1]:81", "::1", 81}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.proxy);
    const tun::c_http_connection_context context =
        tun::proxy_connect_context(vexa::executor(), k_timeout, {}, r.proxy, "relay.example:443", {});
    EXPECT_EQ(context.host, r.host);
    EXPECT_EQ(context.port, r.port);
    netbuf wire;
    context.request.pop(wire);
    EXPECT_EQ(wire.to_string(), connect_request("relay.example:443"));
  }
}

TEST_F(http_connection_test, a_connect_tunnel_carries_the_bytes_behind_the_answer_first_and_then_echoes) {
  // Answer and payload leave in one send, so the client may find the first tunnel bytes in the
  // same read as the end of the response head and must not drop them.
  scripted_proxy proxy({{k_established + "early bytes", then::echo}});
  net_test::log_collector log("TEST.HTTP.");
  connect_through(proxy.hostport(), "relay.example:443");
  ASSERT_TRUE(user->wait_outcome());
  ASSERT_EQ(user->accepted_count(), 1u) << ::testing::PrintToString(user->failures());
  ASSERT_TRUE(user->wait_received(11));
  EXPECT_EQ(user->receipts().front(), "early bytes");
  user->send("through the tunnel");
  // Counts are totals: 11 bytes of "early bytes" plus the 18 echoed ones of "through the tunnel".
  ASSERT_TRUE(user->wait_received(11 + 18));
  EXPECT_EQ(user->received_text(), "early bytesthrough the tunnel");
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{connect_request("relay.example:443")});
  const std::vector<std::string> lines = log.starting("");
  ASSERT_FALSE(lines.empty());
  // The connection's id is the first word of a log line. All lines must share it, which shows that
  // this handshake stayed on a single connection.
  const std::string id = lines.front().substr(0, lines.front().find(' '));
  for (const std::string& line : lines) EXPECT_EQ(line.substr(0, line.find(' ')), id) << line;
  EXPECT_EQ(lines.front(), id + " HTTP connection: Sending [" + connect_request("relay.example:443") + "]");
  EXPECT_EQ(lines.back(), id + " HTTP connection: HTTP handshake done");
  EXPECT_TRUE(user->close());
}

TEST_F(http_connection_test, handshake_connections_are_numbered_in_one_sequence) {
  scripted_proxy proxy({{k_established, then::echo}});
  std::vector<std::string> names;
  {
    net_test::log_collector log("TEST.HTTP.");
    for (int i = 0; i < 2; ++i) {
      const refc_obj<tls_user> next(new tls_user);
      tun::make_http_proxy_connector(
          tun::proxy_connect_context(vexa::executor(), k_timeout, {}, proxy.hostport(), "relay.example:443", {}))
          ->connect(next);
      ASSERT_TRUE(next->wait_outcome());
      ASSERT_EQ(next->accepted_count(), 1u);
      EXPECT_TRUE(next->close());
    }
    for (const std::string& line : log.starting(""))
      if (line.find("HTTP handshake done") != std::string::npos) names.push_back(line.substr(0, line.find(' ')));
  }
  ASSERT_EQ(names.size(), 2u);
  // Only the difference is checked, because earlier tests in the same process may already have
  // used up numbers.
  EXPECT_EQ(std::stoi(names[1]), std::stoi(names[0]) + 1);
}

TEST_F(http_connection_test, basic_credentials_come_from_the_prompt_and_go_on_a_fresh_connection) {
  // The challenge is answered on connection 0 and the tunnel opens on connection 1, so the test
  // passes only if the credentials travel on a second connection.
  scripted_proxy proxy({{k_basic_challenge, then::hold}, {k_established, then::echo}});
  const refc_obj<scripted_prompt> prompt(new scripted_prompt(answers{{"alice", "wonder-land"}}));
  std::vector<std::string> renewals;
  std::string logged;
  {
    net_test::log_collector log("TEST.HTTP.");
    connect_through(proxy.hostport(), "relay.example:443", prompt);
    ASSERT_TRUE(user->wait_outcome());
    for (const std::string& line : log.starting(""))
      if (line.find("Creating new connection") != std::string::npos) renewals.push_back(line);
    for (const std::string& line : log.starting("")) logged += line + "\n";
  }
  ASSERT_EQ(user->accepted_count(), 1u) << ::testing::PrintToString(user->failures());
  EXPECT_EQ(prompt->calls(), (std::vector<std::pair<bool, std::string>>{{false, proxy.hostport()}}));
  // The 17 is the length of "alice:wonder-land": 5 for the name, 1 for the colon, 11 for the
  // password.
  const std::string credentials = xstd::encode_base64("alice:wonder-land", 17, xstd::base64_encoding).to_string();
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(proxy.requests()[1],
            connect_request("relay.example:443", "Proxy-Authorization: Basic " + credentials + "\r\n"));
  EXPECT_EQ(renewals.size(), 1u);
  EXPECT_NE(logged.find("Asking for credentials"), std::string::npos);
  EXPECT_EQ(logged.find(credentials), std::string::npos) << "the log must not show the credentials";
  // The script holds connection 0 open on the proxy's side, so a close seen there can only come
  // from the client.
  EXPECT_TRUE(net_test::peer_closes(proxy.connection(0))) << "the refused connection is closed";
  user->send("x");
  ASSERT_TRUE(user->wait_received(1));
  EXPECT_TRUE(user->close());
}

TEST_F(http_connection_test, a_rejected_password_asks_again_and_goes_on_with_a_new_engine) {
  // Three challenges come before the acceptance, so success takes four connections although the
  // prompt is asked just twice. Only the last request is checked for the right password.
  scripted_proxy proxy({{k_basic_challenge, then::hold},
                        {k_basic_challenge, then::hold},
                        {k_basic_challenge, then::hold},
                        {k_established, then::echo}});
  const refc_obj<scripted_prompt> prompt(new scripted_prompt(answers{{"alice", "wrong"}, {"alice", "right"}}));
  connect_through(proxy.hostport(), "relay.example:443", prompt);
  ASSERT_TRUE(user->wait_outcome());
  ASSERT_EQ(user->accepted_count(), 1u) << ::testing::PrintToString(user->failures());
  const auto calls = prompt->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].first);
  EXPECT_TRUE(calls[1].first) << "the second prompt says the first answer was refused";
  const std::string right = xstd::encode_base64("alice:right", 11, xstd::base64_encoding).to_string();
  EXPECT_NE(proxy.requests().back().find("Proxy-Authorization: Basic " + right + "\r\n"), std::string::npos);
  EXPECT_TRUE(user->close());
}

TEST_F(http_connection_test, handshakes_that_cannot_go_on_fail_the_caller) {
  struct row {
    const char* what;
    std::vector<step> script;
    std::vector<scripted_prompt::answer> prompt;  // empty: no prompt object
    std::string failure;
  };
  // In these rows the proxy keeps the connection open, except in the last, so the failure must
  // come from the answer or the prompt itself. A redirect counts as a failure and is not followed.
  const row rows[] = {
      {"credentials needed, nobody to ask", {{k_basic_challenge, then::hold}}, {}, ":Error in 'received'"},
      {"the prompt refuses", {{k_basic_challenge, then::hold}}, {{"", "", true}}, "the user said no"},
      {"the proxy refuses the target",
       {{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", then::hold}},
       {},
       ":Error in 'received'"},
      {"a redirect", {{"HTTP/1.1 302 Found\r\nLocation: http://x/\r\n\r\n", then::hold}}, {}, ":Error in 'received'"},
      {"the proxy hangs up", {{"", then::close}}, {}, "remote closed"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scripted_proxy proxy(r.script);
    user = refc_obj<tls_user>(new tls_user);
    refc_obj<scripted_prompt> prompt;
    if (!r.prompt.empty()) prompt = refc_obj<scripted_prompt>(new scripted_prompt(r.prompt));
    connect_through(proxy.hostport(), "relay.example:443", prompt);
    EXPECT_EQ(only_failure(), r.failure);
  }
}

TEST_F(http_connection_test, a_failed_handshake_leaves_its_connection_to_the_far_side_unless_the_fix_is_on) {
  for (const bool fix : {false, true}) {
    SCOPED_TRACE(fix ? "fix on" : "fix off");
    // Made before the connection and restored at the end of each round, so the setting covers the
    // whole handshake and does not leak into the next one.
    vexa_testing::flag_switch close_fix(k_close_fix, fix);
    scripted_proxy proxy({{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", then::hold}});
    user = refc_obj<tls_user>(new tls_user);
    connect_through(proxy.hostport(), "relay.example:443");
    EXPECT_EQ(only_failure(), ":Error in 'received'");
    if (fix) {
      // The proxy holds its end in both rounds, so what is seen on its socket depends on the
      // client alone.
      EXPECT_TRUE(net_test::peer_closes(proxy.connection(0)));
    } else {
      EXPECT_TRUE(still_open(proxy.connection(0)));
    }
  }
}

TEST_F(http_connection_test, a_silent_proxy_times_out_but_a_slow_one_does_not) {
  vexa_testing::manual_clock clock;
  {
    scripted_proxy silent({{"", then::hold}});
    connect_through(silent.hostport(), "relay.example:443");
    ASSERT_TRUE(silent.wait_requests(1));
    // Stops one unit short, at 59999 of 60000. Letting the scheduler catch up before looking gives
    // a time-out that fires too early the chance to show.
    clock.advance(k_timeout - 1);
    ASSERT_TRUE(net_test::scheduler_caught_up());
    EXPECT_EQ(user->failures().size(), 0u);
    clock.advance(1);
    EXPECT_EQ(only_failure(), "timeout");
  }
  {
    // Each answer comes just inside the time-out; the whole exchange takes
    // longer than one time-out.
    scripted_proxy slow({{k_basic_challenge, then::hold}, {k_established, then::echo}}, true);
    const refc_obj<scripted_prompt> prompt(new scripted_prompt(answers{{"alice", "pw"}}));
    user = refc_obj<tls_user>(new tls_user);
    connect_through(slow.hostport(), "relay.example:443", prompt);
    // Two waits of 59999 add up to 119998, nearly twice the time-out, so the tunnel opens only if
    // the time-out starts afresh for the second request. The clock moves before the release, so
    // each answer really arrives late.
    for (size_t request = 1; request <= 2; ++request) {
      ASSERT_TRUE(slow.wait_requests(request));
      clock.advance(k_timeout - 1);
      ASSERT_TRUE(net_test::scheduler_caught_up());
      slow.release();
    }
    ASSERT_TRUE(user->wait_outcome());
    EXPECT_EQ(user->accepted_count(), 1u) << ::testing::PrintToString(user->failures());
    EXPECT_TRUE(user->close());
  }
}

TEST_F(http_connection_test, no_time_out_runs_while_the_prompt_is_open) {
  vexa_testing::manual_clock clock;
  // The second step stays silent, so after the prompt is answered the only possible end is a
  // time-out.
  scripted_proxy proxy({{k_basic_challenge, then::hold}, {"", then::hold}});
  const refc_obj<scripted_prompt> prompt(new scripted_prompt(answers{{"alice", "pw"}}, true));
  connect_through(proxy.hostport(), "relay.example:443", prompt);
  // The open prompt shows that the challenge has been dealt with. Moving the clock earlier could
  // trip the time-out that guards the wait for the proxy's answer.
  ASSERT_TRUE(prompt->wait_calls(1));
  clock.advance(3 * k_timeout);
  ASSERT_TRUE(net_test::scheduler_caught_up());
  // A time-out task, had one been armed, would run on the connection's
  // event thread right after the scheduler passed it on.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(user->failures().empty()) << ::testing::PrintToString(user->failures());
  prompt->release();
  ASSERT_TRUE(proxy.wait_requests(2)) << "the answer goes on on a fresh connection";
  clock.advance(k_timeout);
  EXPECT_EQ(only_failure(), "timeout") << "after the answer the time-out applies again";
}

TEST_F(http_connection_test, tls_on_a_connect_tunnel_verifies_the_relay_through_the_proxy) {
  const tls_test::test_pki& pki = tls_test::test_pki::get();
  tls_test::s_server relay({"-rev", "-cert", pki.server_cert(), "-key", pki.server_key()});
  ASSERT_TRUE(relay.listening());
  // The step must be hold: an echoing proxy would read from the same socket as the forwarding
  // thread and take some of the TLS bytes.
  scripted_proxy proxy({{k_established, then::hold}});
  const std::jthread forward = forward_first_connection(proxy, relay.port());
  vexa::syscert_ctx roots;
  // The certificate is verified against this name, while the port merely appears in the CONNECT
  // line; the forwarding thread is given the relay's port directly.
  const std::string target = "localhost:" + std::to_string(relay.port());
  vexa::https_proxy_netmt(vexa::qexecutor{}, k_timeout, user, target, proxy.hostport(), {}, true, roots, {}, {});
  ASSERT_TRUE(user->wait_outcome());
  ASSERT_EQ(user->accepted_count(), 1u) << ::testing::PrintToString(user->failures());
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{connect_request(target)});
  user->send("verified\n");
  ASSERT_TRUE(user->wait_received(9));
  // With -rev the server sends each line back reversed, so the reply cannot be mistaken for an
  // echo by the proxy. The 9 bytes include the newline.
  EXPECT_EQ(user->received_text(), "deifirev\n");
  EXPECT_TRUE(user->close());
}

TEST_F(http_connection_test, strict_tls_through_a_proxy_refuses_a_certificate_for_another_name) {
  const tls_test::test_pki& pki = tls_test::test_pki::get();
  tls_test::s_server relay({"-cert", pki.server_cert(), "-key", pki.server_key()});
  ASSERT_TRUE(relay.listening());
  scripted_proxy proxy({{k_established, then::hold}});
  const std::jthread forward = forward_first_connection(proxy, relay.port());
  vexa::syscert_ctx roots;
  // The proxy never resolves the target, so the same relay with the same certificate answers for
  // wrong.example, and the name is what differs from the test above.
  vexa::https_proxy_netmt(vexa::qexecutor{}, k_timeout, user, "wrong.example:443", proxy.hostport(), {}, true, roots,
                          {}, {});
  const std::string failure = only_failure();
  // Looks only for the part that names the host, which shows that the name check refused the
  // connection and not some earlier step.
  EXPECT_NE(failure.find("hostname=wrong.example"), std::string::npos) << failure;
}

}  // namespace
