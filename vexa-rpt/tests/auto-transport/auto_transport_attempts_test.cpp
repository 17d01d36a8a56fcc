#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/log/dbg_id.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpt_transport.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "../../src/tls/system_certificates_hook.h"
#include "../support/grid_process.h"
#include "../support/http_test_peer.h"
#include "../support/net_test_support.h"
#include "../support/netns_rerun.h"
#include "testing/flag_switch.h"
#include "testing/support.h"
#include "vexa-rpt/auto-transport/auto_transport.h"

namespace {

// The roots that strict TLS trusts in place of the system's, once a test
// names them.
std::string g_trusted_roots;

}  // namespace

namespace vexa::test_hooks {
const std::string* redirected_system_certificates() { return g_trusted_roots.empty() ? nullptr : &g_trusted_roots; }
}  // namespace vexa::test_hooks

namespace {

using vexa::AutoTransport;
using vexa::object;
using vexa::string_map;
using vexa_testing::thrown_text;

constexpr const char* k_bypass_fix = "2021-08-03 LIB-1196 wininet http proxy bypass and force auth";
const std::string k_nothing_works = "Could not find any working transport";

// The least that makes a WebSocket attempt work: a loopback peer that
// answers every upgrade request with a correct 101 and then keeps the
// connection open. As a web proxy in front of it, it first answers a
// CONNECT with 200, or with a Basic challenge until the request carries
// the expected credentials. A connection that does not start like an HTTP
// request (a TLS handshake) is closed at once, so that the TLS kinds fail
// quickly against it. port 0: a port chosen by the system.
class ws_peer {
public:
  struct script {
    bool proxy = false;
    // "user:password" that the proxy asks for; empty: it asks nothing.
    std::string proxy_account;
    int port = 0;
  };

  explicit ws_peer(script s) : script_(std::move(s)), listener_(net_test::bound_socket(AF_INET, script_.port, true)) {
    port_ = net_test::port_of(listener_.get());
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~ws_peer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      for (const int connection : connections_) ::shutdown(connection, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (std::thread& worker : workers) worker.join();
    for (const int connection : connections_) ::close(connection);
  }
  ws_peer(const ws_peer&) = delete;
  ws_peer& operator=(const ws_peer&) = delete;

  int port() const { return port_; }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }

  // The first line of every request head, in arrival order.
  std::vector<std::string> request_lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return request_lines_;
  }

private:
  void accept_all() {
    for (;;) {
      const int connection = ::accept(listener_.get(), nullptr, nullptr);
      if (connection < 0) return;
      std::lock_guard<std::mutex> hold(mutex_);
      connections_.push_back(connection);
      workers_.emplace_back([this, connection] { serve(connection); });
    }
  }

  void serve(int connection) {
    handle(connection);
    // The descriptor is closed with the peer, so that its number cannot
    // be reused while the destructor may still shut it down.
    ::shutdown(connection, SHUT_RDWR);
  }

  void handle(int connection) {
    std::string head;
    if (script_.proxy) {
      const std::string wanted = "Basic " + xstd::encode_base64(script_.proxy_account.data(),
                                                                script_.proxy_account.size(), xstd::base64_encoding)
                                                .to_string();
      for (;;) {
        if (!read_head(connection, head)) return;
        if (script_.proxy_account.empty() || net_test::field_of(head, "Proxy-Authorization") == wanted) break;
        answer(connection,
               "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
               "Content-Length: 0\r\n\r\n");
      }
      answer(connection, "HTTP/1.1 200 Connection established\r\n\r\n");
    }
    if (!read_head(connection, head)) return;
    answer(connection,
           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
               net_test::websocket_accept(net_test::field_of(head, "Sec-WebSocket-Key")) + "\r\n\r\n");
    char buffer[4096];
    while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
  }

  static void answer(int connection, const std::string& text) {
    ::send(connection, text.data(), text.size(), MSG_NOSIGNAL);
  }

  // False for a connection that ends first or does not speak HTTP.
  bool read_head(int connection, std::string& head) {
    head.clear();
    char byte;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      if (::recv(connection, &byte, 1, 0) != 1) return false;
      if (head.empty() && !std::isupper(static_cast<unsigned char>(byte))) return false;
      head += byte;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    request_lines_.push_back(head.substr(0, head.find("\r\n")));
    return true;
  }

  const script script_;
  net_test::unique_fd listener_;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::vector<std::string> request_lines_;
};

// A loopback port where TCP connects: the kernel completes them into the
// backlog and nobody ever answers. Enough for a plain TCP attempt; every
// kind that waits for an answer times out on it.
struct silent_port {
  net_test::unique_fd socket{net_test::bound_socket(AF_INET, 0, true)};
  int port() const { return net_test::port_of(socket.get()); }
};

// A loopback port that refuses connections; kept bound so that nothing
// else takes it.
struct refused_port {
  net_test::unique_fd socket{net_test::bound_socket(AF_INET, 0, false)};
  int port() const { return net_test::port_of(socket.get()); }
};

// One AutoTransport under test, with the report lines it gave and its own
// log lines.
class selection {
public:
  explicit selection(string_map options)
      : prefix_("T.AT." + std::to_string(vexa::fmt_dbg_class_seq<AutoTransport>::g_id.load()) + " AutoTransport: "),
        log_(prefix_),
        at_(with_defaults(std::move(options)), last_success, vexa::qexecutor{}, "T ") {
    at_.set_report(&record_report, this);
  }

  AutoTransport& at() { return at_; }

  // get_next with every output and the time-out of the usual callers.
  object<rptTransport> next(bool single_attempt) {
    kind = "(untouched)";
    description.clear();
    options.clear();
    return at_.get_next(object<rptTransportSink>(), single_attempt, AutoTransport::default_timeout, &kind, &description,
                        &options);
  }

  std::vector<std::string> reports() {
    std::lock_guard<std::mutex> hold(mutex_);
    return reports_;
  }

  // The object's own log lines after its list was built, without their
  // prefix.
  std::vector<std::string> attempt_log() const {
    const std::vector<std::string> lines = log_.starting("");
    const auto built = std::find(lines.begin(), lines.end(), "initialized");
    return built == lines.end() ? lines : std::vector<std::string>(built + 1, lines.end());
  }

  std::string last_success;
  std::string kind;
  std::string description;
  string_map options;

private:
  static string_map with_defaults(string_map options) {
    // Connect options saved on this machine stay out of the tests.
    options["noreadopt"] = "1";
    return options;
  }

  static void record_report(void* context, std::string line) {
    auto* self = static_cast<selection*>(context);
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->reports_.push_back(std::move(line));
  }

  const std::string prefix_;
  net_test::log_collector log_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
  AutoTransport at_;
};

// Closes a transport that a test got, so that its connection ends with the
// test.
void close_transport(const object<rptTransport>& transport) {
  if (transport) transport->disconnect();
}

class auto_transport_attempts : public ::testing::Test {
protected:
  void SetUp() override {
    // The system proxies of this machine are its environment's.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(name);
  }
};

TEST_F(auto_transport_attempts, test_mode_reports_every_kind_with_its_description_and_connects_nothing) {
  struct Case {
    const char* ssl_mode;
    const char* connect;
    std::vector<std::string> lines;
  };
  const std::string http = " through web proxy 10.0.0.1:3128";
  const std::string https = " through web proxy 10.0.0.2:3129";
  const Case cases[] = {
      {"internal",
       "relay.example:7615",
       {"TCP connection to relay.example:7615 (1000)",
        "Secure WebSocket (permissive SSL) tunnel to relay.example:7615" + http + " (999)",
        "Secure WebSocket (permissive SSL) connection to relay.example:7615 (998)",
        "WebSocket tunnel to relay.example:7615" + http + " (997)",
        "HTTP tunnel to relay.example:7615" + http + " (996)", "WebSocket connection to relay.example:7615 (995)",
        "HTTP tunnel to relay.example:7615 (994)",
        "HTTPS (permissive) connection to relay.example:7615" + https + " (993)",
        "SSL (permissive) connection to relay.example:7615 (992)"}},
      {"strict",
       "relay.example:7615",
       {"SSL connection to relay.example:7615 (1000)",
        "Secure WebSocket tunnel to relay.example:7615" + http + " (999)",
        "Secure WebSocket connection to relay.example:7615 (998)",
        "WebSocket (with SSL) tunnel to relay.example:7615" + http + " (997)",
        "HTTP (with SSL) tunnel to relay.example:7615" + http + " (996)",
        "WebSocket (with SSL) connection to relay.example:7615 (995)",
        "HTTP (with SSL) tunnel to relay.example:7615 (994)",
        "HTTPS connection to relay.example:7615" + https + " (993)", "SSL connection to relay.example:7615 (992)"}},
      {"internal",
       "[::1]:7615",
       {"TCP connection to [::1]:7615 (1000)",
        "Secure WebSocket (permissive SSL) tunnel to [::1]:7615" + http + " (999)",
        "Secure WebSocket (permissive SSL) connection to [::1]:7615 (998)",
        "WebSocket tunnel to [::1]:7615" + http + " (997)", "HTTP tunnel to [::1]:7615" + http + " (996)",
        "WebSocket connection to [::1]:7615 (995)", "HTTP tunnel to [::1]:7615 (994)",
        "HTTPS (permissive) connection to [::1]:7615" + https + " (993)",
        "SSL (permissive) connection to [::1]:7615 (992)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ssl_mode) + " " + c.connect);
    selection s({{"connect", c.connect},
                 {"ssl_mode", c.ssl_mode},
                 {"http_proxy", "10.0.0.1:3128"},
                 {"http_proxy_ssl", "10.0.0.2:3129"},
                 {"test", ""}});
    s.at().get_transports();
    EXPECT_EQ(s.reports(), c.lines);

    // get_transports leaves the position where it was: a search in test
    // mode reports the whole list again, then ends past it.
    EXPECT_EQ(thrown_text([&] { s.next(false); }), k_nothing_works);
    std::vector<std::string> twice = c.lines;
    twice.insert(twice.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(s.reports(), twice);
    EXPECT_EQ(s.description, c.lines.back());
    EXPECT_EQ(s.kind, "");
    EXPECT_TRUE(s.options.empty());
    EXPECT_EQ(thrown_text([&] { s.next(false); }), k_nothing_works);
    EXPECT_EQ(s.reports().size(), twice.size());
    EXPECT_EQ(s.last_success, "");
  }
}

TEST_F(auto_transport_attempts, a_proxy_kind_without_a_proxy_fails_at_once_without_a_report) {
  selection s({{"connect", "relay.example:7615"}, {"force", "wsstun-proxy,wstun-proxy,httpt-proxy,https-proxy"}});
  EXPECT_EQ(thrown_text([&] { s.next(false); }), k_nothing_works);
  EXPECT_TRUE(s.reports().empty());
  EXPECT_EQ(s.description, "");
  const std::vector<std::string> expected = {"trying to get a transport (20 secs timeout)",
                                             "trying wsstun-proxy ...",
                                             "exception occured",
                                             "trying wstun-proxy ...",
                                             "exception occured",
                                             "trying httpt-proxy ...",
                                             "exception occured",
                                             "trying https-proxy ...",
                                             "exception occured",
                                             "no working transport found"};
  EXPECT_EQ(s.attempt_log(), expected);

  // In test mode, too, they are left out of the report.
  selection listed({{"connect", "relay.example:7615"}, {"force", "direct,httpt-proxy"}, {"test", ""}});
  listed.at().get_transports();
  EXPECT_EQ(listed.reports(), std::vector<std::string>{"TCP connection to relay.example:7615 (1000)"});
}

TEST_F(auto_transport_attempts, the_first_working_candidate_is_returned_with_its_success_options) {
  refused_port refused;
  silent_port open;
  const std::string refused_text = "127.0.0.1:" + std::to_string(refused.port());
  const std::string open_text = "127.0.0.1:" + std::to_string(open.port());
  selection s({{"connect", "127.0.0.1:" + std::to_string(refused.port()) + "," + std::to_string(open.port())},
               {"force", "direct"},
               {"mtu", "1400"},
               {"lb", "3"},
               {"http_proxy_user", "alice"},
               {"http_proxy_password", "secret"}});
  const object<rptTransport> transport = s.next(false);
  ASSERT_TRUE(transport);
  EXPECT_EQ(s.reports(), (std::vector<std::string>{"TCP connection to " + refused_text + " (1000)",
                                                   "TCP connection to " + open_text + " (999)"}));
  EXPECT_EQ(s.kind, "direct");
  EXPECT_EQ(s.description, "TCP connection to " + open_text + " (999)");
  // A direct connection meets no proxy, so no account goes back.
  EXPECT_EQ(s.options, (string_map{{"force", "direct"}, {"mtu", "1400"}, {"lb", "3"}}));

  const AutoTransport::candidate stored = AutoTransport::candidate::deserialise(s.last_success);
  EXPECT_EQ(stored.kind, "direct");
  EXPECT_EQ(stored.ports, std::vector<uint16_t>{static_cast<uint16_t>(open.port())});
  EXPECT_EQ(stored.lb, 3);

  const std::vector<std::string> log = s.attempt_log();
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0], "trying to get a transport (20 secs timeout)");
  EXPECT_EQ(log[1], "trying direct ...");
  EXPECT_EQ(log[2], "TCP connection to " + refused_text + " (1000)");
  EXPECT_EQ(log[3].rfind("exception: ", 0), 0u) << log[3];
  EXPECT_EQ(log[4], "trying direct ...");
  EXPECT_EQ(log[5], "TCP connection to " + open_text + " (999)");
  EXPECT_EQ(log[6], "success direct");

  // The next search goes on after the candidate that worked, and the
  // last-success text is cleared when it starts.
  EXPECT_EQ(thrown_text([&] { s.next(false); }), k_nothing_works);
  EXPECT_EQ(s.last_success, "");
  EXPECT_EQ(s.reports().size(), 2u);
  close_transport(transport);
}

TEST_F(auto_transport_attempts, a_failing_kind_is_followed_by_the_next_kind_that_works) {
  ws_peer peer({});
  selection s({{"connect", peer.hostport()},
               {"force", "wsstun-direct,wstun-direct"},
               {"http_proxy_user", "alice"},
               {"http_proxy_password", "secret"}});
  const object<rptTransport> transport = s.next(false);
  ASSERT_TRUE(transport);
  EXPECT_EQ(s.reports(),
            (std::vector<std::string>{"Secure WebSocket (permissive SSL) connection to " + peer.hostport() + " (1000)",
                                      "WebSocket connection to " + peer.hostport() + " (999)"}));
  EXPECT_EQ(s.kind, "wstun-direct");
  // A direct tunnel hands back the account it would offer a proxy, but
  // never the password.
  EXPECT_EQ(s.options, (string_map{{"force", "wstun-direct"}, {"http_proxy_user", "alice"}}));
  EXPECT_EQ(peer.request_lines(), std::vector<std::string>{"GET /webaccess/wstun HTTP/1.1"});
  close_transport(transport);
}

TEST_F(auto_transport_attempts, a_success_through_a_proxy_hands_back_the_proxy_it_used) {
  struct Case {
    const char* name;
    bool bypass_fix;
    // Besides "http_proxy", which is always the peer.
    string_map options;
    string_map expected;
  };
  const Case cases[] = {
      {"the same proxy for both", false, {}, {{"force", "wstun-proxy"}}},
      {"a forced account, never its password",
       false,
       {{"http_proxy_user", "alice"}, {"http_proxy_password", "secret"}},
       {{"force", "wstun-proxy"}, {"http_proxy_user", "alice"}}},
      {"another proxy for HTTPS",
       false,
       {{"http_proxy_ssl", "10.0.0.2:3129"}},
       {{"force", "wstun-proxy"}, {"http_proxy_ssl", "10.0.0.2:3129"}}},
      {"bypass and force-auth without their fix",
       false,
       {{"http_proxy_bypass", "*.local"}, {"http_proxy_force_auth", "yes"}},
       {{"force", "wstun-proxy"}}},
      {"bypass and force-auth with their fix",
       true,
       {{"http_proxy_bypass", "*.local"}, {"http_proxy_force_auth", "yes"}},
       {{"force", "wstun-proxy"}, {"http_proxy_bypass", "*.local"}, {"http_proxy_force_auth", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch fix(k_bypass_fix, c.bypass_fix);
    ws_peer proxy({true, "", 0});
    string_map options = c.options;
    options["connect"] = "relay.example:7615";
    options["force"] = "wstun-proxy";
    options["http_proxy"] = proxy.hostport();
    selection s(options);
    const object<rptTransport> transport = s.next(false);
    ASSERT_TRUE(transport);
    EXPECT_EQ(s.reports(), std::vector<std::string>{"WebSocket tunnel to relay.example:7615 through web proxy " +
                                                    proxy.hostport() + " (1000)"});
    string_map expected = c.expected;
    expected["http_proxy"] = proxy.hostport();
    EXPECT_EQ(s.options, expected);
    EXPECT_EQ(proxy.request_lines(),
              (std::vector<std::string>{"CONNECT relay.example:7615 HTTP/1.1", "GET /webaccess/wstun HTTP/1.1"}));
    close_transport(transport);
  }
}

TEST_F(auto_transport_attempts, a_proxy_that_asks_gets_the_forced_account_of_the_options) {
  ws_peer proxy({true, "alice:secret", 0});
  selection s({{"connect", "relay.example:7615"},
               {"force", "wstun-proxy"},
               {"http_proxy", proxy.hostport()},
               {"http_proxy_user", "alice"},
               {"http_proxy_password", "secret"}});
  const object<rptTransport> transport = s.next(false);
  ASSERT_TRUE(transport);
  const std::vector<std::string> lines = proxy.request_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "CONNECT relay.example:7615 HTTP/1.1");
  EXPECT_EQ(lines[1], "CONNECT relay.example:7615 HTTP/1.1");
  EXPECT_EQ(lines[2], "GET /webaccess/wstun HTTP/1.1");
  close_transport(transport);
}

TEST_F(auto_transport_attempts, the_single_attempt_flag_tries_one_candidate_per_call) {
  refused_port first;
  refused_port second;
  silent_port open;
  const auto line = [](int port, int priority) {
    return "TCP connection to 127.0.0.1:" + std::to_string(port) + " (" + std::to_string(priority) + ")";
  };
  selection s({{"connect", "127.0.0.1:" + std::to_string(first.port()) + "," + std::to_string(second.port()) + "," +
                               std::to_string(open.port())},
               {"force", "direct,wstun-proxy"}});
  struct Case {
    bool works;
    std::vector<std::string> reports;
  };
  const Case calls[] = {
      {false, {line(first.port(), 1000)}},
      {false, {line(first.port(), 1000), line(second.port(), 999)}},
      {true, {line(first.port(), 1000), line(second.port(), 999), line(open.port(), 998)}},
      // A proxy kind without a proxy is one failed attempt too.
      {false, {line(first.port(), 1000), line(second.port(), 999), line(open.port(), 998)}},
  };
  int call = 0;
  for (const Case& c : calls) {
    SCOPED_TRACE("call " + std::to_string(++call));
    const object<rptTransport> transport = s.next(true);
    EXPECT_EQ(static_cast<bool>(transport), c.works);
    EXPECT_EQ(s.kind, c.works ? "direct" : "");
    EXPECT_EQ(s.reports(), c.reports);
    close_transport(transport);
  }
  EXPECT_EQ(thrown_text([&] { s.next(true); }), k_nothing_works);
}

TEST_F(auto_transport_attempts, retry_passes_start_the_list_again_until_none_is_left) {
  struct Case {
    const char* retry;
    const char* interval;
    std::vector<std::string> pass_ends;
    size_t passes;
  };
  const Case cases[] = {
      {"", "", {"no working transport found"}, 1},
      {"1", "0", {"retries left: 1", "no working transport found"}, 2},
      {"2", "0", {"retries left: 2", "retries left: 1", "no working transport found"}, 3},
      {"1", "1", {"retries left: 1", "sleeping between retries: 1 secs...", "no working transport found"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("retry ") + c.retry + ", interval " + c.interval);
    refused_port refused;
    selection s({{"connect", "127.0.0.1:" + std::to_string(refused.port())},
                 {"force", "direct"},
                 {"retry", c.retry},
                 {"retry_interval", c.interval}});
    EXPECT_EQ(thrown_text([&] { s.next(false); }), k_nothing_works);
    const std::vector<std::string> expected(
        c.passes, "TCP connection to 127.0.0.1:" + std::to_string(refused.port()) + " (1000)");
    EXPECT_EQ(s.reports(), expected);
    std::vector<std::string> pass_ends;
    for (const std::string& line : s.attempt_log())
      if (line.rfind("retries", 0) == 0 || line.rfind("sleeping", 0) == 0 || line.rfind("no working", 0) == 0)
        pass_ends.push_back(line);
    EXPECT_EQ(pass_ends, c.pass_ends);

    // The passes are used up for the object's life.
    EXPECT_EQ(thrown_text([&] { s.next(false); }), k_nothing_works);
    EXPECT_EQ(s.reports(), expected);
  }
}

TEST_F(auto_transport_attempts, an_attempt_that_gets_no_answer_ends_with_the_connect_timeout) {
  silent_port silent;
  const std::string target = "127.0.0.1:" + std::to_string(silent.port());
  selection s({{"connect", target}, {"force", "https-direct,wstun-direct,direct"}, {"connect_timeout", "1"}});
  const object<rptTransport> transport = s.next(false);
  ASSERT_TRUE(transport);
  EXPECT_EQ(s.kind, "direct");
  EXPECT_EQ(s.options, (string_map{{"force", "direct"}, {"connect_timeout", "1"}}));
  const std::vector<std::string> expected = {"trying to get a transport (1 secs timeout)",
                                             "trying https-direct ...",
                                             "SSL (permissive) connection to " + target + " (1000)",
                                             "exception: connection timeout",
                                             "trying wstun-direct ...",
                                             "WebSocket connection to " + target + " (999)",
                                             "exception: timeout",
                                             "trying direct ...",
                                             "TCP connection to " + target + " (998)",
                                             "success direct"};
  EXPECT_EQ(s.attempt_log(), expected);
  close_transport(transport);
}

TEST_F(auto_transport_attempts, options_that_build_no_list_end_in_the_search_failure) {
  struct Case {
    const char* name;
    string_map options;
    std::string first_failure;
  };
  const Case cases[] = {
      {"unparsable connect", {{"connect", "relay.example"}}, "Error parsing <address:ports...> parameter"},
      {"only unknown kinds forced", {{"connect", "relay.example:7615"}, {"force", "carrier-pigeon"}}, k_nothing_works},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    selection s(c.options);
    EXPECT_EQ(thrown_text([&] { s.next(false); }), c.first_failure);
    EXPECT_EQ(thrown_text([&] { s.next(false); }), k_nothing_works);
    EXPECT_TRUE(s.reports().empty());
  }
}

// A transport that only says who it is.
class named_transport final : public rptTransport {
public:
  void send(const netbuf&) override {}
  void disconnect() override {}
  void set_sink(const object<rptTransportSink>&) override {}
  void no_delay() override {}
  int64_t last_received() override { return 0; }
  void ioctl(const std::string&, std::string&) override {}
};

// A filter that hands the user a transport of its own, or rejects the
// connection, as its script says for each finish in turn.
class scripted_filter final : public vexa::AutoTransportFilter {
public:
  struct finish_call {
    int64_t timeout_s;
    string_map options;
  };

  explicit scripted_filter(std::vector<bool> accepts) : accepts_(std::move(accepts)) {}

  void configure(const string_map& options, const std::string& name, vexa::at_report_function, void*,
                 const object<vexa::httpt_password>&) override {
    ++configured;
    configured_connect = options.at("connect");
    configured_name = name;
  }
  object<Sink> make_sink(const object<rptTransportSink>&) override { return object<Sink>(new sink(*this)); }

  int configured = 0;
  std::string configured_connect;
  std::string configured_name;
  std::vector<finish_call> finishes;
  std::vector<object<rptTransport>> delivered;
  const object<rptTransport> handed_out{new named_transport};

private:
  class sink final : public Sink {
  public:
    explicit sink(scripted_filter& owner) : owner_(owner) {}
    void received(const netbuf&) override {}
    void broken() override {}
    void queue_empty() override {}
    object<rptTransport> finish(const object<rptTransport>& transport, int64_t timeout_s,
                                string_map* success_options) override {
      const size_t index = owner_.finishes.size();
      owner_.finishes.push_back({timeout_s, *success_options});
      owner_.delivered.push_back(transport);
      if (index >= owner_.accepts_.size() || !owner_.accepts_[index]) throw vexa::exception("rejected");
      return owner_.handed_out;
    }

  private:
    scripted_filter& owner_;
  };

  const std::vector<bool> accepts_;
};

TEST_F(auto_transport_attempts, a_filter_decides_what_the_user_gets_and_may_reject_a_connection) {
  silent_port first;
  silent_port second;
  silent_port third;
  struct Case {
    bool single_attempt;
    std::vector<bool> accepts;
    // Per call: whether the filter's transport comes back.
    std::vector<bool> results;
  };
  const Case cases[] = {
      {false, {false, true}, {true}},
      {true, {false, true}, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.single_attempt ? "single attempts" : "a full search");
    const object<scripted_filter> filter(new scripted_filter(c.accepts));
    const std::string connect = "127.0.0.1:" + std::to_string(first.port()) + "," + std::to_string(second.port()) +
                                "," + std::to_string(third.port());
    selection s({{"connect", connect}, {"force", "direct"}, {"lb", "3"}});
    s.at().set_filter(object<vexa::AutoTransportFilter>(filter.get()));
    for (size_t call = 0; call < c.results.size(); ++call) {
      SCOPED_TRACE("call " + std::to_string(call + 1));
      const object<rptTransport> transport = s.next(c.single_attempt);
      EXPECT_EQ(static_cast<bool>(transport), c.results[call]);
      if (c.results[call]) {
        EXPECT_EQ(transport.get(), filter->handed_out.get());
      }
    }
    EXPECT_EQ(filter->configured, 1);
    EXPECT_EQ(filter->configured_connect, connect);
    EXPECT_EQ(filter->configured_name.rfind("T.AT.", 0), 0u) << filter->configured_name;
    ASSERT_EQ(filter->finishes.size(), 2u);
    const string_map expected = {{"force", "direct"}, {"lb", "3"}};
    for (const scripted_filter::finish_call& finish : filter->finishes) {
      EXPECT_EQ(finish.timeout_s, AutoTransport::default_timeout);
      EXPECT_EQ(finish.options, expected);
    }
    // Every finish gets a connection of its own; the caller sees the
    // options of the one it got.
    EXPECT_NE(filter->delivered[0].get(), filter->delivered[1].get());
    EXPECT_EQ(s.options, expected);
    EXPECT_EQ(s.reports().size(), 2u);
    // The rejected connection is closed; the accepted one is the filter's.
    EXPECT_EQ(thrown_text([&] { filter->delivered[0]->send(netbuf::from_string("x")); }), ":Error in 'get'");
    filter->delivered[1]->send(netbuf::from_string("x"));
    for (const object<rptTransport>& delivered : filter->delivered) close_transport(delivered);
  }
}

// The tests below put the grid behind 127.0.0.1 ports 80 and 443, beside a
// direct port where nothing listens. They run in a network namespace of
// their own: each runs this program again under unshare, and the copy
// inside does the work.

void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }


// Inside the namespace: two echoing grids, a plain one behind port 80 and
// one with a TLS listener behind port 443 (the grid chooses its own port;
// the namespace's NAT sends the well-known ports there). Port 7615 stays
// closed.
class grid_on_web_ports {
public:
  grid_on_web_ports() {
    shell("ip link set lo up");
    if (plain_.port() == 0 || tls_.port() == 0) {
      ADD_FAILURE() << "the grids did not start: " << plain_.errors() << tls_.errors();
      return;
    }
    shell("nft add table ip quor_test");
    shell("nft add chain ip quor_test out '{ type nat hook output priority -100; }'");
    shell("nft add rule ip quor_test out ip daddr 127.0.0.1 tcp dport 80 redirect to :" +
          std::to_string(plain_.port()));
    shell("nft add rule ip quor_test out ip daddr 127.0.0.1 tcp dport 443 redirect to :" + std::to_string(tls_.port()));
  }

  // The CA of the TLS listener's certificate, which names localhost.
  std::string tls_roots() const { return tls_.pki_dir() + "/outer_ca.pem"; }

private:
  // The loopback must be up before the grids bind to it.
  struct loopback_up {
    loopback_up() { shell("ip link set lo up"); }
  } up_;
  net_test::grid_process plain_{R"({"direct": "echo", "tunnel": {"backend": "echo"}})"};
  net_test::grid_process tls_{R"({"listen": {"tls": true}, "direct": "echo", "tunnel": {"backend": "echo"}})"};
};

// Collects what a transport delivers.
class collecting_sink final : public rptTransportSink {
public:
  void received(const netbuf& message) override {
    std::lock_guard<std::mutex> hold(mutex_);
    bytes_ += message.to_string();
    changed_.notify_all();
  }
  void broken() override {}
  void queue_empty() override {}

  // False when fewer bytes came within the generous bound.
  bool wait_for(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, net_test::generous, [&] { return bytes_.size() >= count; });
  }
  std::string bytes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return bytes_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string bytes_;
};

const string_map web_ports_options = {{"connect", "127.0.0.1:7615,80,443"}, {"noreadopt", "1"}};

TEST_F(auto_transport_attempts, netns_the_first_kind_that_reaches_the_grid_is_returned_and_carries_data) {
  RUN_INSIDE_NAMESPACES("--net");
  grid_on_web_ports grids;
  selection s(web_ports_options);
  const object<collecting_sink> sink(new collecting_sink);
  const object<rptTransport> transport = s.at().get_next(
      object<rptTransportSink>(sink.get()), false, AutoTransport::default_timeout, &s.kind, &s.description, &s.options);
  ASSERT_TRUE(transport);
  EXPECT_EQ(s.reports(),
            (std::vector<std::string>{"TCP connection to 127.0.0.1:7615 (1000)",
                                      "Secure WebSocket (permissive SSL) connection to 127.0.0.1:443 (998)"}));
  EXPECT_EQ(s.kind, "wsstun-direct");
  EXPECT_EQ(s.options, (string_map{{"force", "wsstun-direct"}, {"http", "1"}, {"https", "1"}}));

  transport->send(netbuf::from_string("through the tunnel"));
  ASSERT_TRUE(sink->wait_for(18));
  EXPECT_EQ(sink->bytes(), "through the tunnel");
  close_transport(transport);
}

TEST_F(auto_transport_attempts, netns_single_attempts_step_through_the_list_one_candidate_per_call) {
  RUN_INSIDE_NAMESPACES("--net");
  grid_on_web_ports grids;
  selection s(web_ports_options);
  struct Case {
    const char* kind;
    bool works;
    // The report line of the call; empty for none.
    std::string report;
  };
  const Case calls[] = {
      {"direct", false, "TCP connection to 127.0.0.1:7615 (1000)"},
      {"wsstun-proxy", false, ""},
      {"wsstun-direct", true, "Secure WebSocket (permissive SSL) connection to 127.0.0.1:443 (998)"},
      {"wstun-proxy", false, ""},
      {"httpt-proxy", false, ""},
      {"wstun-direct", true, "WebSocket connection to 127.0.0.1:80 (995)"},
      {"httpt-direct", true, "HTTP tunnel to 127.0.0.1:80 (994)"},
      {"https-proxy", false, ""},
      {"https-direct", true, "SSL (permissive) connection to 127.0.0.1:443 (992)"},
  };
  std::vector<std::string> reports;
  for (const Case& c : calls) {
    SCOPED_TRACE(c.kind);
    const object<rptTransport> transport = s.next(true);
    EXPECT_EQ(static_cast<bool>(transport), c.works);
    EXPECT_EQ(s.kind, c.works ? c.kind : "");
    if (!c.report.empty()) reports.push_back(c.report);
    EXPECT_EQ(s.reports(), reports);
    if (c.works) {
      EXPECT_EQ(s.options.at("force"), c.kind);
      EXPECT_EQ(AutoTransport::candidate::deserialise(s.last_success).kind, c.kind);
    }
    close_transport(transport);
  }
  EXPECT_EQ(thrown_text([&] { s.next(true); }), k_nothing_works);
}

TEST_F(auto_transport_attempts, netns_strict_mode_verifies_the_server_on_every_kind) {
  RUN_INSIDE_NAMESPACES("--net");
  grid_on_web_ports grids;
  g_trusted_roots = grids.tls_roots();
  // Only the TLS listener can prove who it is; the tunnels that carry TLS
  // inside meet an echo instead of a TLS server and fail.
  selection s({{"connect", "localhost:7615,80,443"}, {"ssl_mode", "strict"}, {"connect_timeout", "5"}});
  struct Case {
    const char* kind;
    bool works;
    std::string report;
  };
  const Case calls[] = {
      {"direct", false, "SSL connection to localhost:7615 (1000)"},
      {"wsstun-proxy", false, ""},
      {"wsstun-direct", true, "Secure WebSocket connection to localhost:443 (998)"},
      {"wstun-proxy", false, ""},
      {"httpt-proxy", false, ""},
      {"wstun-direct", false, "WebSocket (with SSL) connection to localhost:80 (995)"},
      {"httpt-direct", false, "HTTP (with SSL) tunnel to localhost:80 (994)"},
      {"https-proxy", false, ""},
      {"https-direct", true, "SSL connection to localhost:443 (992)"},
  };
  std::vector<std::string> reports;
  for (const Case& c : calls) {
    SCOPED_TRACE(c.kind);
    const object<rptTransport> transport = s.next(true);
    EXPECT_EQ(static_cast<bool>(transport), c.works);
    if (!c.report.empty()) reports.push_back(c.report);
    EXPECT_EQ(s.reports(), reports);
    close_transport(transport);
  }

  // A server whose certificate the roots do not vouch for is refused.
  g_trusted_roots.clear();
  selection untrusted({{"connect", "localhost:443"}, {"ssl_mode", "strict"}, {"force", "https-direct"}});
  EXPECT_EQ(thrown_text([&] { untrusted.next(false); }), k_nothing_works);
  const std::vector<std::string> failures = untrusted.attempt_log();
  ASSERT_GE(failures.size(), 4u);
  EXPECT_EQ(failures[3].rfind("exception: ", 0), 0u) << failures[3];
  EXPECT_NE(failures[3].find("not correctly signed by the trusted CA"), std::string::npos) << failures[3];
}

TEST_F(auto_transport_attempts, a_get_post_tunnel_through_a_web_proxy_hands_back_the_proxy_it_used) {
  // The grid also serves tunnel requests with absolute URLs, as a web
  // proxy forwards them, so it can play the proxy in front of itself.
  net_test::grid_process grid(R"({"direct": "echo", "tunnel": {"backend": "echo"}})");
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const std::string address = "127.0.0.1:" + std::to_string(grid.port());
  // The GET/POST tunnel has no socket whose delay could be switched off:
  // the failing no_delay must not undo the success.
  selection s({{"connect", address}, {"force", "httpt-proxy"}, {"http_proxy", address}, {"no_delay", "1"}});
  const object<collecting_sink> sink(new collecting_sink);
  const object<rptTransport> transport = s.at().get_next(
      object<rptTransportSink>(sink.get()), false, AutoTransport::default_timeout, &s.kind, &s.description, &s.options);
  ASSERT_TRUE(transport);
  EXPECT_EQ(s.reports(),
            std::vector<std::string>{"HTTP tunnel to " + address + " through web proxy " + address + " (1000)"});
  EXPECT_EQ(s.options, (string_map{{"force", "httpt-proxy"}, {"http_proxy", address}}));
  transport->send(netbuf::from_string("long poll"));
  ASSERT_TRUE(sink->wait_for(9));
  EXPECT_EQ(sink->bytes(), "long poll");
  close_transport(transport);
}

}  // namespace
