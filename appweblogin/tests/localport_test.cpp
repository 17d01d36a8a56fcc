#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "appweblogin/localport.h"
#include "base/core/exception.h"
#include "base/tasks/fut.h"
#include "net_test_support.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

using net_test::generous_ms;
using net_test::unique_fd;
using vexa::refc_obj;

const char* const cors_flag = "2022-02-04 LIB-1235 appweblogin support TCP probes and CORS for localport method";
const char* const log_prefix = "appweblogin localport: ";
const char* const cors_lines = "Access-Control-Allow-Origin: *\nAccess-Control-Allow-Methods: GET\n";

// The end of a reply: after its blank line and as many body bytes as its
// Content-Length says (none without one).
bool reply_complete(const std::string& bytes) {
  const size_t head_end = bytes.find("\n\n");
  if (head_end == std::string::npos) return false;
  const std::string head = bytes.substr(0, head_end);
  const size_t length_at = head.find("Content-Length: ");
  if (length_at == std::string::npos) return true;
  const size_t length = std::stoul(head.substr(length_at + 16));
  return bytes.size() >= head_end + 2 + length;
}

// A loopback client made by hand, so that the test controls every byte.
class raw_client {
public:
  explicit raw_client(int port) : socket_(net_test::client_socket(AF_INET)) {
    EXPECT_EQ(net_test::connect_loopback(socket_.get(), AF_INET, port), 0);
  }

  // Errors are ignored: a server that closes early is what some cases want.
  void send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(socket_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // What arrives until the reply is whole, or until the server closes.
  std::string read_reply() { return read_until(&reply_complete); }
  // What arrives until the server closes.
  std::string read_to_end() {
    return read_until([](const std::string&) { return false; });
  }
  bool closed() const { return closed_; }

private:
  template <class Done>
  std::string read_until(Done done) {
    std::string bytes;
    while (!done(bytes)) {
      pollfd wanted{socket_.get(), POLLIN, 0};
      if (::poll(&wanted, 1, static_cast<int>(generous_ms)) != 1) {
        ADD_FAILURE() << "nothing arrived in time after " << bytes.size() << " bytes";
        break;
      }
      char piece[4096];
      const ssize_t n = ::recv(socket_.get(), piece, sizeof piece, 0);
      if (n <= 0) {  // an orderly close, or a reset after unread input
        closed_ = true;
        break;
      }
      bytes.append(piece, static_cast<size_t>(n));
    }
    return bytes;
  }

  unique_fd socket_;
  bool closed_ = false;
};

std::string request(const std::string& method, const std::string& target) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// The outcome of the result future as one text.
std::string outcome(const vexa::fut<std::string>& result) {
  switch (result.status()) {
    case vexa::fut_pending:
      return "pending";
    case vexa::fut_failed:
      return "failed: " + result.exception()->description();
    case vexa::fut_set:
      return "value: " + result.get();
  }
  return "?";
}

// The outcome once the listener, after one request on a connection that
// is then closed, has been let go.
std::string outcome_after_one_request(refc_obj<appweblogin::i_localport::i_listener> listener,
                                      const std::string& method, const std::string& target) {
  const vexa::fut<std::string> result = listener->result();
  {
    raw_client client(listener->port());
    client.send(request(method, target));
    client.read_reply();
  }
  listener.reset();
  result.wait(generous_ms, false);
  return outcome(result);
}

// The first caught line that starts with prefix, without it; waits for it
// on the real clock.
std::string wait_line(const vexa_testing::log_catcher& log, const std::string& prefix) {
  const std::string full = log_prefix + prefix;
  for (int round = 0; round < generous_ms / 10; ++round) {
    for (const std::string& line : log.snapshot())
      if (line.rfind(full, 0) == 0) return line.substr(full.size());
    ::usleep(10000);
  }
  ADD_FAILURE() << "no log line " << full;
  return {};
}

class localport_test : public ::testing::Test {
protected:
  // A listener of the program's configuration with the CORS flag as given.
  refc_obj<appweblogin::i_localport::i_listener> listen() {
    return appweblogin::web_login_localport.create_listener_random_port();
  }

  vexa_testing::log_catcher log_{{log_prefix}};
};

// The request's response value never reaches the log.
constexpr const char* secret = "abc";

TEST_F(localport_test, answers_each_request_kind_in_both_flag_states) {
  const std::string close_page = "<!DOCTYPE html>\n<html><body><script>window.close();</script></body></html>";
  const std::string path_error_page =
      "<!DOCTYPE html>\n<html><body><p>{&quot;error&quot;:&quot;invalid URL path: /other&quot;}</p></body></html>";
  struct Case {
    const char* name;
    bool cors;
    std::string method;
    std::string target;
    std::string reply;
    std::string outcome;
  };
  auto ok = [](bool cors, const std::string& type, const std::string& body) {
    return std::string("HTTP/1.1 200 OK\n") + (cors ? cors_lines : "") + "Content-Length: " +
           std::to_string(body.size()) + "\nContent-Type: " + type + "\n\n" + body;
  };
  const std::string js = "application/javascript";
  const Case cases[] = {
      {"webpage", false, "GET", "/__appweblogin__?response=abc&mode=webpage", ok(false, "text/html", close_page),
       "value: abc"},
      {"webpage", true, "GET", "/__appweblogin__?response=abc&mode=webpage", ok(true, "text/html", close_page),
       "value: abc"},
      {"script", false, "GET", "/__appweblogin__?response=abc", ok(false, js, "QuorAppWebLoginFinish({});"),
       "value: abc"},
      {"script", true, "GET", "/__appweblogin__?response=abc", ok(true, js, "QuorAppWebLoginFinish({});"),
       "value: abc"},
      {"mode other than webpage", false, "GET", "/__appweblogin__?response=abc&mode=Webpage",
       ok(false, js, "QuorAppWebLoginFinish({});"), "value: abc"},
      {"no response", false, "GET", "/__appweblogin__?mode=webpage", ok(false, "text/html", close_page), "value: "},
      {"no response", true, "GET", "/__appweblogin__", ok(true, js, "QuorAppWebLoginFinish({});"), "value: "},
      {"wrong path", false, "GET", "/other?response=abc",
       ok(false, js, "QuorAppWebLoginFinish({\"error\":\"invalid URL path: /other\"});"),
       "failed: invalid URL path: /other"},
      {"wrong path", true, "GET", "/other?response=abc",
       ok(true, js, "QuorAppWebLoginFinish({\"error\":\"invalid URL path: /other\"});"), "pending"},
      {"wrong path, webpage", false, "GET", "/other?mode=webpage", ok(false, "text/html", path_error_page),
       "failed: invalid URL path: /other"},
      {"wrong path, webpage", true, "GET", "/other?mode=webpage", ok(true, "text/html", path_error_page),
       "pending"},
      {"options", false, "OPTIONS", "/__appweblogin__?response=abc", ok(false, js, "QuorAppWebLoginFinish({});"),
       "value: abc"},
      {"options", true, "OPTIONS", "/__appweblogin__?response=abc",
       std::string("HTTP/1.1 204 No Content\n") + cors_lines + "Content-Type: application/javascript\n\n",
       "pending"},
      {"options, webpage, wrong path", true, "OPTIONS", "/other?mode=webpage",
       std::string("HTTP/1.1 204 No Content\n") + cors_lines + "Content-Type: text/html\n\n", "pending"},
      {"options, wrong path", false, "OPTIONS", "/other",
       ok(false, js, "QuorAppWebLoginFinish({\"error\":\"invalid URL path: /other\"});"),
       "failed: invalid URL path: /other"},
      {"post", false, "POST", "/__appweblogin__?response=x", ok(false, js, "QuorAppWebLoginFinish({});"),
       "value: x"},
      {"post", true, "POST", "/__appweblogin__?response=x",
       ok(true, js, "QuorAppWebLoginFinish({\"error\":\"invalid request method: POST\"});"), "pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.cors ? ", CORS on" : ", CORS off"));
    const vexa_testing::flag_switch cors(cors_flag, c.cors);
    const refc_obj<appweblogin::i_localport::i_listener> listener = listen();
    raw_client client(listener->port());
    client.send(request(c.method, c.target));
    EXPECT_EQ(client.read_reply(), c.reply);
    // The outcome is decided before the reply is written.
    EXPECT_EQ(outcome(listener->result()), c.outcome);
  }
  for (const std::string& line : log_.snapshot()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(localport_test, curl_gets_the_page_and_the_options) {
  struct Case {
    bool cors;
    std::string options;
    std::string url_path;
    std::string reply;
    std::string outcome;
  };
  const std::string page = "<!DOCTYPE html>\n<html><body><script>window.close();</script></body></html>";
  const Case cases[] = {
      {false, "", "/__appweblogin__?response=abc&mode=webpage",
       "HTTP/1.1 200 OK\nContent-Length: 74\nContent-Type: text/html\n\n" + page, "value: abc"},
      {true, "", "/__appweblogin__?response=abc&mode=webpage",
       std::string("HTTP/1.1 200 OK\n") + cors_lines + "Content-Length: 74\nContent-Type: text/html\n\n" + page,
       "value: abc"},
      {true, "-X OPTIONS", "/__appweblogin__?response=abc",
       std::string("HTTP/1.1 204 No Content\n") + cors_lines + "Content-Type: application/javascript\n\n",
       "pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + " " + c.url_path + (c.cors ? ", CORS on" : ", CORS off"));
    const vexa_testing::flag_switch cors(cors_flag, c.cors);
    const refc_obj<appweblogin::i_localport::i_listener> listener = listen();
    const std::string url = "http://127.0.0.1:" + std::to_string(listener->port()) + c.url_path;
    EXPECT_EQ(vexa_testing::run_tool("curl -sS -i --max-time 30 " + c.options + " '" + url + "'", ""), c.reply);
    EXPECT_EQ(outcome(listener->result()), c.outcome);
  }
}

TEST_F(localport_test, the_log_masks_every_response_value) {
  const vexa_testing::flag_switch cors(cors_flag, true);
  const refc_obj<appweblogin::i_localport::i_listener> listener = listen();
  raw_client client(listener->port());
  // The second spelling of the name is the one that counts.
  client.send(request("GET", "/__appweblogin__?response=first-s3cret&mode=webpage&resp%6Fnse=s3cret#frag"));
  client.read_reply();
  EXPECT_EQ(outcome(listener->result()), "value: s3cret");
  EXPECT_EQ(wait_line(log_, "response received: "),
            "GET /__appweblogin__?response=***&mode=webpage&resp%6Fnse=***#frag");
  EXPECT_EQ(wait_line(log_, "new client: "), "127.0.0.1");
  for (const std::string& line : log_.snapshot()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(localport_test, a_probe_fails_the_result_only_with_cors_off) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "CORS on" : "CORS off");
    const vexa_testing::flag_switch cors(cors_flag, on);
    vexa_testing::log_catcher log({log_prefix});
    const refc_obj<appweblogin::i_localport::i_listener> listener = listen();
    { raw_client probe(listener->port()); }
    const std::string reason = wait_line(log, "broken: ");
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(outcome(listener->result()), on ? "pending" : "failed: " + reason);
  }
}

TEST_F(localport_test, garbage_and_an_oversized_head_get_no_reply_and_a_close) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"garbage", std::string("\x01\x02 not http at all\r\n\r\n", 22)},
      {"70 KiB head", "GET /__appweblogin__?response=abc HTTP/1.1\r\nX-Long: " + std::string(70 * 1024, 'a') +
                          "\r\n\r\n"},
      {"70 KiB first line", "GET /__appweblogin__?response=abc" + std::string(70 * 1024, 'a')},
  };
  for (const Case& c : cases) {
    for (const bool on : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (on ? ", CORS on" : ", CORS off"));
      const vexa_testing::flag_switch cors(cors_flag, on);
      vexa_testing::log_catcher log({log_prefix});
      const refc_obj<appweblogin::i_localport::i_listener> listener = listen();
      raw_client client(listener->port());
      client.send(c.bytes);
      EXPECT_EQ(client.read_to_end(), "");
      EXPECT_TRUE(client.closed());
      const std::string error = wait_line(log, "error: ");
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(outcome(listener->result()), on ? "pending" : "failed: " + error);
    }
  }
}

TEST_F(localport_test, later_requests_get_the_normal_reply_and_leave_the_result) {
  const std::string reply = "HTTP/1.1 200 OK\nContent-Length: 26\nContent-Type: application/javascript\n\n"
                            "QuorAppWebLoginFinish({});";
  const vexa_testing::flag_switch cors(cors_flag, false);
  const refc_obj<appweblogin::i_localport::i_listener> listener = listen();
  raw_client first(listener->port());
  first.send(request("GET", "/__appweblogin__?response=abc"));
  EXPECT_EQ(first.read_reply(), reply);
  raw_client second(listener->port());
  second.send(request("GET", "/__appweblogin__?response=def"));
  EXPECT_EQ(second.read_reply(), reply);
  raw_client wrong(listener->port());
  wrong.send(request("GET", "/other"));
  EXPECT_NE(wrong.read_reply().find("invalid URL path: /other"), std::string::npos);
  EXPECT_EQ(outcome(listener->result()), "value: abc");
}

TEST_F(localport_test, closes_a_kept_connection_after_the_reply_time_out_and_serves_one_request) {
  vexa_testing::manual_clock clock;
  const vexa_testing::flag_switch cors(cors_flag, true);
  const refc_obj<appweblogin::i_localport::i_listener> listener = listen();
  raw_client client(listener->port());
  // The second request on one connection is never read.
  client.send(request("GET", "/__appweblogin__?response=abc") + request("GET", "/__appweblogin__?response=def"));
  const std::string reply = client.read_reply();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\n", 0), 0U);
  clock.advance(appweblogin::web_login_localport.reply_timeout_ms);
  EXPECT_EQ(appweblogin::web_login_localport.reply_timeout_ms, 20000);
  EXPECT_EQ(client.read_to_end(), "");
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(wait_line(log_, "timeout, disconnecting"), "");
  EXPECT_EQ(outcome(listener->result()), "value: abc");
}

TEST_F(localport_test, a_pending_result_fails_once_the_listener_and_its_connections_are_gone) {
  const vexa_testing::flag_switch cors(cors_flag, true);
  EXPECT_EQ(outcome_after_one_request(listen(), "OPTIONS", "/__appweblogin__"), "failed: listener closed");
}

TEST_F(localport_test, silent_configuration_logs_nothing) {
  const vexa_testing::flag_switch cors(cors_flag, false);
  // Connections may end after the test: the configuration outlives them.
  static const appweblogin::i_localport quiet{&vexa::i_tcp_listener::create, 20000, false};
  EXPECT_EQ(outcome_after_one_request(quiet.create_listener_random_port(), "GET", "/other"),
            "failed: invalid URL path: /other");
  EXPECT_EQ(log_.snapshot(), std::vector<std::string>());
}

// A listening socket that reports no port.
class portless_listener final : public vexa::i_tcp_listener {
public:
  void get_port_type(std::vector<vexa::tcp_port_type>&) override {}
};

TEST(localport_configuration_test, port_and_binding_errors_reach_the_caller) {
  const appweblogin::i_localport portless{
      [](const refc_obj<vexa::i_netmt_accept_connection>&, int, const std::string&) {
        return refc_obj<vexa::i_tcp_listener>(new portless_listener);
      },
      20000, true};
  EXPECT_EQ(vexa_testing::thrown_text([&] { portless.create_listener_random_port()->port(); }), "no ports");

  const appweblogin::i_localport refused{
      [](const refc_obj<vexa::i_netmt_accept_connection>&, int port, const std::string& address) {
        if (port != 0 || address != "127.0.0.1") throw vexa::exception("wrong place");
        throw vexa::exception("bind refused");
        return refc_obj<vexa::i_tcp_listener>();
      },
      20000, true};
  EXPECT_EQ(vexa_testing::thrown_text([&] { refused.create_listener_random_port(); }), "bind refused");
}

}  // namespace
