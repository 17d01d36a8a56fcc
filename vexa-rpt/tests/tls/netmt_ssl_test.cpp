/*
 * Runs real client handshakes over loopback and checks what the strict and permissive starters
 * report. A starter wraps a tls_user sink, tcp_connect drives it, and the test waits for the
 * outcome before it reads the accepted count, the failures or the collected log lines. Most tests
 * talk to a TLS test server; the time-out test uses a bare listening socket that never replies.
 * The time-out tests move a manual clock and let the scheduler catch up before they judge the
 * result.
 */
#include "vexa-rpt/tls/netmt_ssl.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <regex>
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
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "testing/flag_switch.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tcp/tcp.h"
#include "vexa-rpt/tls/conn_ssl_params.h"
#include "vexa-rpt/tls/ssl_context.h"

namespace {

using tls_test::test_pki;
using tls_test::tls_user;
using vexa::refc_obj;

constexpr const char* protocol_ciphers_fix = "2021-07-05 LIB-1188 at ssl protocol ciphers";

vexa::conn_ssl_params params_of(const std::string& protocol, const std::string& ciphers) {
  vexa::conn_ssl_params params;
  params.protocol = protocol;
  params.ciphers = ciphers;
  return params;
}

// Cuts the line from "endpoint=" on, so that callers can match the whole remainder whatever prefix
// the logger adds. The fallback text matches no expected pattern and shows up readably in the
// failure message.
std::string handshake_line(const net_test::log_collector& log) {
  for (const std::string& line : log.starting(""))
    if (line.find(" mbedTLS: endpoint=") != std::string::npos) return line.substr(line.find("endpoint="));
  return "no handshake line";
}

class netmt_ssl_test : public ::testing::Test {
protected:
  // Returns once the attempt has either succeeded or failed, so callers still have to check which
  // of the two happened. It waits on the fixture's user, so the starter must have been built
  // around that same sink.
  refc_obj<tls_user> connect_through(const refc_obj<vexa::i_netmt_connect_sink>& starter, int port) {
    vexa::tcp_connect(starter, "127.0.0.1", port);
    EXPECT_TRUE(user->wait_outcome());
    return user;
  }

  const test_pki& pki = test_pki::get();
  // Outcomes add up in the sink, and each test gets a new one. Tests that make several attempts
  // create further sinks to keep the counts apart.
  refc_obj<tls_user> user{new tls_user};
};

TEST_F(netmt_ssl_test, the_strict_starter_verifies_the_host_and_says_so) {
  tls_test::s_server server({"-rev", "-cert", pki.server_cert(), "-key", pki.server_key()});
  ASSERT_TRUE(server.listening());
  // Declared outside the block so that the lines outlive the collector, which covers just the
  // connection attempt.
  std::vector<std::string> lines;
  {
    net_test::log_collector log("mbedTLS: ");
    connect_through(vexa::netmt_strict_ssl(user, {}, vexa::syscert_ctx(), "localhost"), server.port());
    lines = log.starting("strict SSL");
  }
  ASSERT_EQ(user->accepted_count(), 1u) << ::testing::PrintToString(user->failures());
  EXPECT_EQ(lines, std::vector<std::string>{"strict SSL for [localhost]"});
  user->send("strict\n");
  // Seven bytes are the six letters and the newline. The server reverses the letters and leaves
  // the newline at the end.
  ASSERT_TRUE(user->wait_received(7));
  EXPECT_EQ(user->received_text(), "tcirts\n");
  EXPECT_TRUE(user->close());

  // Same server and certificate as before, with only the expected name changed, so the failure
  // comes from the host name check. The name plays no part in the address, which stays 127.0.0.1.
  const refc_obj<tls_user> wrong(new tls_user);
  vexa::tcp_connect(vexa::netmt_strict_ssl(wrong, {}, vexa::syscert_ctx(), "wrong.example"), "127.0.0.1",
                    server.port());
  ASSERT_TRUE(wrong->wait_outcome());
  ASSERT_EQ(wrong->failures().size(), 1u);
  EXPECT_NE(wrong->failures()[0].find("; hostname=wrong.example; The certificate Common Name (CN) does not match"),
            std::string::npos)
      << wrong->failures()[0];
}

TEST_F(netmt_ssl_test, the_strict_starter_refuses_an_empty_host_name) {
  // The exception comes from building the starter, before any tcp_connect, so it is the caller and
  // not the sink that learns of the error.
  EXPECT_EQ(vexa_testing::thrown_text([&] { vexa::netmt_strict_ssl(user, {}, vexa::syscert_ctx(), ""); }),
            "Cannot use empty hostname for X509 check");
  EXPECT_EQ(vexa_testing::thrown_text([&] {
              vexa::netmt_strict_ssl_timeout_wrapped(vexa::executor(), 1000, user, {}, vexa::syscert_ctx(), "");
            }),
            "Cannot use empty hostname for X509 check");
  EXPECT_TRUE(user->failures().empty()) << "no attempt was made, so the sink hears nothing";
  EXPECT_EQ(user->accepted_count(), 0u);
}

TEST_F(netmt_ssl_test, the_permissive_starter_takes_any_certificate_and_says_so) {
  // The certificate is self-signed, and the permissive starter is given neither a root context nor
  // a host name to check it against.
  tls_test::s_server server({"-rev", "-cert", pki.self_signed_cert(), "-key", pki.self_signed_key()});
  ASSERT_TRUE(server.listening());
  std::vector<std::string> lines;
  {
    net_test::log_collector log("mbedTLS: ");
    connect_through(vexa::netmt_fake_ssl_if_available(user, {}), server.port());
    lines = log.starting("permissive SSL");
  }
  ASSERT_EQ(user->accepted_count(), 1u) << ::testing::PrintToString(user->failures());
  EXPECT_EQ(lines, std::vector<std::string>{"permissive SSL"});
  EXPECT_TRUE(user->close());
}

TEST_F(netmt_ssl_test, the_connection_parameters_choose_the_versions_and_the_suites) {
  // With the flag off the parsers yield nothing, so the table's versions and suite ids would have
  // no effect.
  vexa_testing::flag_switch fix(protocol_ciphers_fix, true);
  struct Case {
    const char* what;
    std::string protocol;
    std::string ciphers;
    // The negotiated suite, or "failed: " and the failure.
    std::string outcome;
  };
  const std::string refused =
      "failed: :error from 'mbedtls_ssl_handshake_step': SSL - A fatal alert message was received from our peer";
  // The server takes the first suite it shares with the client's order: "0x003C, 0x009C" ends in
  // the CBC suite, which is 0x003C, although the GCM suite 0x009C is also offered. Ids that are
  // all unknown must not fall back to the defaults; the handshake is refused instead.
  const Case cases[] = {
      {"nothing given: the defaults", "", "", "TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384"},
      {"one suite id", "", "0xC02F", "TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256"},
      {"a list of ids in preference order", "", "0x003C, 0x009C", "TLS-RSA-WITH-AES-128-CBC-SHA256"},
      {"a cipher string", "", "AES128-GCM-SHA256:AES256-SHA256", "TLS-RSA-WITH-AES-128-GCM-SHA256"},
      {"TLS 1.2 alone", "0x0303", "", "TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384"},
      {"only versions the server refuses", "0x0301-0x0302", "", refused},
      {"ids the library does not know, so no suite at all", "", "0x1301 0x1302", refused},
  };
  // The server speaks TLS 1.2 alone, which is why the range 0x0301-0x0302, TLS 1.0 to 1.1, ends in
  // an alert.
  tls_test::s_server server({"-cert", pki.server_cert(), "-key", pki.server_key(), "-tls1_2"});
  ASSERT_TRUE(server.listening());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const refc_obj<tls_user> attempt(new tls_user);
    net_test::log_collector log("TEST.MBEDSSL.");
    vexa::tcp_connect(vexa::netmt_strict_ssl(attempt, params_of(c.protocol, c.ciphers), vexa::syscert_ctx(), "localhost"),
                      "127.0.0.1", server.port());
    ASSERT_TRUE(attempt->wait_outcome());
    if (attempt->accepted_count() == 1) {
      // The ecdh part is optional because suites with plain RSA key exchange, such as
      // TLS-RSA-WITH-AES-128-GCM-SHA256, use no curve. The outcome goes into the pattern
      // unescaped, so it must stay free of regex special characters.
      EXPECT_TRUE(std::regex_match(handshake_line(log), std::regex("endpoint=client version=TLSv1\\.2 ciphersuite=" +
                                                                   c.outcome + "( ecdh=[a-z0-9]+)?")))
          << handshake_line(log);
      EXPECT_TRUE(attempt->close());
    } else {
      ASSERT_EQ(attempt->failures().size(), 1u);
      EXPECT_EQ("failed: " + attempt->failures()[0], c.outcome);
    }
  }
}

// The time-out forms. The clock is the test's: it moves only when told.
class netmt_ssl_timeout_test : public netmt_ssl_test {
protected:
  vexa_testing::manual_clock clock;
};

TEST_F(netmt_ssl_timeout_test, a_server_that_never_answers_the_handshake_times_out_once_and_its_connection_is_closed) {
  // Taken before any attempt, as the level to which the transport count must return after each
  // case.
  const int32_t transports_before = vexa::g_netmt_transport_counter.load();
  // Port 0 lets the system pick a free port, which port_of reads back for the connect.
  net_test::unique_fd listener(net_test::bound_socket(AF_INET, 0, true));
  struct Case {
    const char* what;
    // A function rather than a ready starter, since each case needs one built around its own new
    // sink.
    std::function<refc_obj<vexa::i_netmt_connect_sink>(const refc_obj<tls_user>&)> starter;
  };
  const Case cases[] = {
      {"permissive",
       [](const refc_obj<tls_user>& u) {
         return vexa::netmt_fake_ssl_if_available_timeout_wrapped(vexa::executor(), 5000, u, {});
       }},
      {"strict",
       [](const refc_obj<tls_user>& u) {
         return vexa::netmt_strict_ssl_timeout_wrapped(vexa::executor(), 5000, u, {}, vexa::syscert_ctx(),
                                                       "localhost");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const refc_obj<tls_user> attempt(new tls_user);
    const refc_obj<vexa::i_netmt_connect_sink> starter = c.starter(attempt);
    // The clock does not run before the connection exists.
    clock.advance(60000);
    // The 60000 just passed is far beyond the 5000 limit, so a timer started together with the
    // starter would fire here and show up as a failure below.
    ASSERT_TRUE(net_test::scheduler_caught_up());
    vexa::tcp_connect(starter, "127.0.0.1", net_test::port_of(listener.get()));

    const int accepted = ::accept(listener.get(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    net_test::unique_fd server_end(accepted);
    char record_type = 0;
    // Reading the first byte proves that the connection is up and the handshake has begun. 0x16 is
    // the TLS record type for handshake messages. Nothing is ever sent back, so the client stays
    // waiting.
    ASSERT_EQ(::recv(server_end.get(), &record_type, 1, 0), 1);
    EXPECT_EQ(record_type, 0x16) << "the client's hello came";
    // Pending work has to finish before the clock moves, or the time-out could be measured from a
    // later start.
    ASSERT_TRUE(net_test::scheduler_caught_up());
    EXPECT_EQ(attempt->failures().size(), 0u);

    // 4999 is one step short of the limit and must change nothing; the next single step makes 5000
    // and fires the time-out.
    clock.advance(4999);
    ASSERT_TRUE(net_test::scheduler_caught_up());
    EXPECT_EQ(attempt->failures().size(), 0u);
    clock.advance(1);
    ASSERT_TRUE(attempt->wait_outcome());
    EXPECT_EQ(attempt->failures(), std::vector<std::string>{"connection timeout"});
    EXPECT_EQ(attempt->accepted_count(), 0u);

    // The test still holds its own end open, so the close seen here has to come from the client.
    EXPECT_TRUE(net_test::peer_closes(server_end.get())) << "the handshake's connection is closed with the attempt";
    EXPECT_TRUE(net_test::transports_drop_to(transports_before));
    // Counted again after the teardown, because closing the connection must not report a second
    // failure to the sink.
    EXPECT_EQ(attempt->failures().size(), 1u);
  }
}

TEST_F(netmt_ssl_timeout_test, a_handshake_that_finishes_in_time_stops_the_clock) {
  tls_test::s_server server({"-rev", "-cert", pki.server_cert(), "-key", pki.server_key()});
  ASSERT_TRUE(server.listening());
  connect_through(vexa::netmt_strict_ssl_timeout_wrapped(vexa::executor(), 5000, user, {}, vexa::syscert_ctx(),
                                                         "localhost"),
                  server.port());
  ASSERT_EQ(user->accepted_count(), 1u) << ::testing::PrintToString(user->failures());
  // Well past the 5000 limit: a timer still armed after the handshake would add a failure or break
  // the exchange that follows.
  clock.advance(60000);
  ASSERT_TRUE(net_test::scheduler_caught_up());
  EXPECT_TRUE(user->failures().empty());
  user->send("in time\n");
  ASSERT_TRUE(user->wait_received(8));
  EXPECT_EQ(user->received_text(), "emit ni\n");
  EXPECT_TRUE(user->close());
}

TEST_F(netmt_ssl_timeout_test, a_failed_handshake_fails_with_its_own_reason_before_the_clock) {
  tls_test::s_server server({"-cert", pki.server_cert(), "-key", pki.server_key()});
  ASSERT_TRUE(server.listening());
  connect_through(vexa::netmt_strict_ssl_timeout_wrapped(vexa::executor(), 5000, user, {}, vexa::syscert_ctx(),
                                                         "wrong.example"),
                  server.port());
  ASSERT_EQ(user->failures().size(), 1u);
  EXPECT_NE(user->failures()[0].find("; hostname=wrong.example; "), std::string::npos) << user->failures()[0];
  // The time-out must not add a second failure once the handshake has already reported its own.
  clock.advance(60000);
  ASSERT_TRUE(net_test::scheduler_caught_up());
  EXPECT_EQ(user->failures().size(), 1u);
}

}  // namespace
