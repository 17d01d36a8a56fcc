#include "vexa-rpt/tls/ssl_session.h"

#include <gtest/gtest.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "../support/net_test_support.h"
#include "../support/test_ca_roots.h"
#include "../support/tls_test_peer.h"
#include "base/core/crypto_random.h"
#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/netmt_packet_handled.h"
#include "base/threads/thread.h"
#include "base/threads/thread_pool.h"
#include "testing/test_executors.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tcp/tcp.h"
#include "vexa-rpt/tls/ssl_configuration.h"
#include "vexa-rpt/tls/ssl_context.h"

namespace {

using tls_test::test_pki;
using tls_test::tls_user;
using vexa::netmt_packet_handled;
using vexa::refc_obj;

const std::string close_notify_text =
    ":error from 'mbedtls_ssl_read': SSL - The peer notified us that the connection is going to be closed";
const std::string verify_failed_text =
    ":error from 'mbedtls_ssl_handshake_step': X509 - Certificate verification failed, e.g. CRL, CA or signature "
    "check failed";

refc_obj<vexa::i_ssl_context> strict_context(const std::string& host) {
  vexa::syscert_ctx certificates;
  return certificates.get()->create_client_context(host.data(), host.size(), vexa::ssl_configuration_common());
}

refc_obj<vexa::i_ssl_context> permissive_context() {
  return vexa::create_ssl_context_client_with_no_certificate_checking(vexa::ssl_configuration_common());
}

// The session's lines without its name's number: "mbedTLS: ...".
std::vector<std::string> session_lines(const net_test::log_collector& log) {
  std::vector<std::string> lines;
  for (const std::string& line : log.starting("")) lines.push_back(std::regex_replace(line, std::regex("^[0-9]+ "), ""));
  return lines;
}

std::string handshake_line(const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    if (line.rfind("mbedTLS: endpoint=", 0) == 0) return line;
  return "no handshake line";
}

bool has_line_matching(const std::vector<std::string>& lines, const std::string& pattern) {
  for (const std::string& line : lines)
    if (std::regex_match(line, std::regex(pattern))) return true;
  return false;
}

// ---- Against openssl s_server over TCP ----

class ssl_session_over_tcp : public ::testing::Test {
protected:
  // Connects a new user's TLS session on context to server.
  refc_obj<tls_user> connect(const tls_test::s_server& server, const refc_obj<vexa::i_ssl_context>& context) {
    refc_obj<tls_user> user(new tls_user);
    vexa::tcp_connect(vexa::start_ssl_session(user, context, {}), "127.0.0.1", server.port());
    EXPECT_TRUE(user->wait_outcome());
    return user;
  }

  const test_pki& pki = test_pki::get();
};

TEST_F(ssl_session_over_tcp, a_verified_server_connects_logs_the_handshake_carries_data_and_its_close_notify_breaks) {
  tls_test::s_server server({"-rev", "-cert", pki.server_cert(), "-key", pki.server_key()});
  ASSERT_TRUE(server.listening());
  net_test::log_collector log("TEST.MBEDSSL.");
  const refc_obj<tls_user> user = connect(server, strict_context("localhost"));
  ASSERT_EQ(user->accepted_count(), 1u) << ::testing::PrintToString(user->failures());

  const std::vector<std::string> lines = session_lines(log);
  EXPECT_TRUE(std::regex_match(handshake_line(lines),
                               std::regex("mbedTLS: endpoint=client version=TLSv1\\.2 ciphersuite=TLS-[A-Z0-9-]+"
                                          "( dhm=[0-9]+)?( ecdh=[a-z0-9]+)?")))
      << handshake_line(lines);
  EXPECT_TRUE(has_line_matching(lines, "mbedTLS: \\(peer_cert\\) subject name +: CN=localhost"));
  EXPECT_TRUE(has_line_matching(lines, "mbedTLS: \\(peer_cert\\) issuer name +: CN=Test CA"));
  EXPECT_FALSE(has_line_matching(lines, "mbedTLS: \\(own_cert\\).*"));

  user->send("hello\n");
  ASSERT_TRUE(user->wait_received(6));
  EXPECT_EQ(user->received_text(), "olleh\n");

  // The reversing server answers CLOSE with its close-notify.
  user->send("CLOSE\n");
  ASSERT_TRUE(user->wait_broken());
  EXPECT_EQ(user->broken(), std::vector<std::string>{close_notify_text});
}

TEST_F(ssl_session_over_tcp, a_server_that_does_not_verify_fails_with_the_host_name_and_the_verification_lines) {
  struct Case {
    const char* what;
    std::string cert;
    std::string key;
    std::string host;
    std::string problem;
  };
  const Case cases[] = {
      {"wrong host name", pki.server_cert(), pki.server_key(), "wrong.example",
       "The certificate Common Name (CN) does not match with the expected CN"},
      {"issuer not trusted", pki.self_signed_cert(), pki.self_signed_key(), "other.example",
       "The certificate is not correctly signed by the trusted CA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tls_test::s_server server({"-cert", c.cert, "-key", c.key});
    ASSERT_TRUE(server.listening());
    const refc_obj<tls_user> user = connect(server, strict_context(c.host));
    EXPECT_EQ(user->accepted_count(), 0u);
    EXPECT_EQ(user->failures(), std::vector<std::string>{verify_failed_text + "; hostname=" + c.host + "; " + c.problem});
  }
}

TEST_F(ssl_session_over_tcp, the_permissive_context_connects_to_a_self_signed_server) {
  tls_test::s_server server({"-rev", "-cert", pki.self_signed_cert(), "-key", pki.self_signed_key()});
  ASSERT_TRUE(server.listening());
  net_test::log_collector log("TEST.MBEDSSL.");
  const refc_obj<tls_user> user = connect(server, permissive_context());
  ASSERT_EQ(user->accepted_count(), 1u) << ::testing::PrintToString(user->failures());
  EXPECT_NE(handshake_line(session_lines(log)).find("ciphersuite=TLS-ECDHE-ECDSA-"), std::string::npos);
  EXPECT_TRUE(has_line_matching(session_lines(log), "mbedTLS: \\(peer_cert\\) subject name +: CN=other.example"));

  user->send("abc\n");
  ASSERT_TRUE(user->wait_received(4));
  EXPECT_EQ(user->received_text(), "cba\n");
  EXPECT_TRUE(user->close());
}

TEST_F(ssl_session_over_tcp, the_suite_the_server_forces_is_negotiated_and_logged_with_its_key_exchange) {
  struct Case {
    std::string cipher;
    std::vector<std::string> more;
    std::string logged;
  };
  const Case cases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", {"-groups", "prime256v1"}, "TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256 ecdh=secp256r1"},
      {"ECDHE-RSA-AES256-SHA384", {"-groups", "secp384r1"}, "TLS-ECDHE-RSA-WITH-AES-256-CBC-SHA384 ecdh=secp384r1"},
      {"DHE-RSA-AES256-GCM-SHA384", {"-dhparam", pki.dh_params()}, "TLS-DHE-RSA-WITH-AES-256-GCM-SHA384 dhm=2048"},
      {"AES128-SHA256", {}, "TLS-RSA-WITH-AES-128-CBC-SHA256"},
  };
  int negotiated = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher);
    if (!tls_test::openssl_offers(c.cipher)) {
      std::cout << "not tried, the system's openssl has no " << c.cipher << "\n";
      continue;
    }
    ++negotiated;
    std::vector<std::string> arguments = {"-cert", pki.server_cert(), "-key", pki.server_key(), "-cipher", c.cipher};
    arguments.insert(arguments.end(), c.more.begin(), c.more.end());
    tls_test::s_server server(arguments);
    ASSERT_TRUE(server.listening());
    net_test::log_collector log("TEST.MBEDSSL.");
    const refc_obj<tls_user> user = connect(server, strict_context("localhost"));
    ASSERT_EQ(user->accepted_count(), 1u) << ::testing::PrintToString(user->failures());
    EXPECT_EQ(handshake_line(session_lines(log)), "mbedTLS: endpoint=client version=TLSv1.2 ciphersuite=" + c.logged);
    EXPECT_TRUE(user->close());
  }
  // The elliptic-curve rows run wherever openssl does.
  EXPECT_GE(negotiated, 2);
}

TEST_F(ssl_session_over_tcp, a_handshake_on_a_worker_pool_hands_over_to_the_event_thread) {
  tls_test::s_server server({"-rev", "-cert", pki.server_cert(), "-key", pki.server_key()});
  ASSERT_TRUE(server.listening());
  vexa::thread_pool pool(2, 100, 0);
  const refc_obj<tls_user> user(new tls_user);
  vexa::tcp_connect(vexa::start_ssl_session(user, strict_context("localhost"), {pool.as_executor()}), "127.0.0.1",
                    server.port());
  ASSERT_TRUE(user->wait_outcome());
  ASSERT_EQ(user->accepted_count(), 1u) << ::testing::PrintToString(user->failures());
  user->send("worker\n");
  ASSERT_TRUE(user->wait_received(7));
  EXPECT_EQ(user->received_text(), "rekrow\n");
  EXPECT_TRUE(user->close());
}

// ---- Against an mbed TLS server in memory, over a transport the test drives ----

// The server end of a TLS connection whose records the test carries.
class memory_tls_server {
public:
  memory_tls_server() {
    mbedtls_ssl_config_init(&config_);
    mbedtls_x509_crt_init(&cert_);
    mbedtls_pk_init(&key_);
    mbedtls_ssl_init(&ssl_);
    const test_pki& pki = test_pki::get();
    EXPECT_EQ(mbedtls_x509_crt_parse_file(&cert_, pki.self_signed_cert().c_str()), 0);
    EXPECT_EQ(mbedtls_pk_parse_keyfile(&key_, pki.self_signed_key().c_str(), nullptr), 0);
    EXPECT_EQ(mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT),
              0);
    mbedtls_ssl_conf_rng(&config_, xstd::rnd_f, nullptr);
    EXPECT_EQ(mbedtls_ssl_conf_own_cert(&config_, &cert_, &key_), 0);
    EXPECT_EQ(mbedtls_ssl_setup(&ssl_, &config_), 0);
    mbedtls_ssl_set_bio(&ssl_, this, &send_callback, &receive_callback, nullptr);
  }
  ~memory_tls_server() {
    mbedtls_ssl_free(&ssl_);
    mbedtls_pk_free(&key_);
    mbedtls_x509_crt_free(&cert_);
    mbedtls_ssl_config_free(&config_);
  }
  memory_tls_server(const memory_tls_server&) = delete;
  memory_tls_server& operator=(const memory_tls_server&) = delete;

  // Takes the client's bytes, takes the handshake as far as they go and
  // returns what the server wrote.
  std::string answer(const std::string& from_client) {
    input_ += from_client;
    while (ssl_.state != MBEDTLS_SSL_HANDSHAKE_OVER) {
      const int result = mbedtls_ssl_handshake_step(&ssl_);
      if (result == MBEDTLS_ERR_SSL_WANT_READ) break;
      EXPECT_EQ(result, 0);
      if (result != 0) break;
    }
    return take_output();
  }
  // As many records as the text needs.
  std::string seal(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      const int written =
          mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char*>(text.data() + done), text.size() - done);
      EXPECT_GT(written, 0);
      if (written <= 0) break;
      done += static_cast<size_t>(written);
    }
    return take_output();
  }
  // One application-data record that carries no bytes.
  std::string empty_record() {
    const unsigned char nothing = 0;
    EXPECT_EQ(mbedtls_ssl_write(&ssl_, &nothing, 0), 0);
    return take_output();
  }
  std::string open(const std::string& records) {
    input_ += records;
    std::string text;
    unsigned char piece[4096];
    for (int n; (n = mbedtls_ssl_read(&ssl_, piece, sizeof piece)) > 0;) text.append(reinterpret_cast<char*>(piece), n);
    return text;
  }
  std::string close_notify() {
    EXPECT_EQ(mbedtls_ssl_close_notify(&ssl_), 0);
    return take_output();
  }

private:
  static int send_callback(void* self, const unsigned char* data, size_t length) {
    static_cast<memory_tls_server*>(self)->output_.append(reinterpret_cast<const char*>(data), length);
    return static_cast<int>(length);
  }
  static int receive_callback(void* self, unsigned char* data, size_t length) {
    std::string& input = static_cast<memory_tls_server*>(self)->input_;
    if (input.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
    const size_t n = std::min(length, input.size());
    input.copy(reinterpret_cast<char*>(data), n);
    input.erase(0, n);
    return static_cast<int>(n);
  }
  std::string take_output() { return std::exchange(output_, {}); }

  mbedtls_ssl_config config_;
  mbedtls_x509_crt cert_;
  mbedtls_pk_context key_;
  mbedtls_ssl_context ssl_;
  std::string input_;
  std::string output_;
};

// Tells when the last reference to a handle has gone.
class handle_token final : public vexa::refc_obj_class {
public:
  explicit handle_token(bool& gone) : gone_(gone) {}
  ~handle_token() override { gone_ = true; }

  static netmt_packet_handled make(bool& gone) {
    return netmt_packet_handled(vexa::refc_voidp::of(new handle_token(gone)));
  }

private:
  bool& gone_;
};

// The connection below: keeps what is sent and its handles; its executor is
// drained by the test, which also plays its event thread.
class fake_lower final : public vexa::i_netmt_transport {
public:
  void ioctl(const std::string& name, std::string& value) override { value = "below answers " + name; }
  void send(netbuf& data, netmt_packet_handled& handled) override {
    sent += data.to_string();
    data.clear();
    handles.push_back(std::move(handled));
  }
  void disconnect() override { ++disconnects; }
  vexa::executor executor() override { return queue.as_executor(); }

  std::string take_sent() { return std::exchange(sent, {}); }

  vexa_testing::manual_executor queue;
  std::string sent;
  std::vector<netmt_packet_handled> handles;
  int disconnects = 0;
};

// A session over a fake_lower, with an in-memory server at the far end.
class memory_pair {
public:
  explicit memory_pair(vexa::ssl_session_options options = {},
                       const refc_obj<vexa::i_ssl_context>& context = permissive_context(),
                       const std::string& user_name = "TEST ")
      : user(new tls_user(user_name)) {
    const refc_obj<vexa::i_netmt_connect_sink> starter = vexa::start_ssl_session(user, context, options);
    starter->accepted(lower, below);
  }
  // The session and its user hold each other until the session ends.
  ~memory_pair() {
    if (below) below->broken(vexa::exception("remote closed"));
  }
  memory_pair(const memory_pair&) = delete;
  memory_pair& operator=(const memory_pair&) = delete;

  void deliver(const std::string& bytes, netmt_packet_handled handle = {}) {
    netbuf data = netbuf::from_string(bytes);
    below->received(data, handle);
  }
  // Runs the handshake up to the server's last flight, which it returns
  // undelivered.
  std::string handshake_until_last_flight() {
    deliver(server.answer(lower->take_sent()));
    return server.answer(lower->take_sent());
  }
  void open() {
    deliver(handshake_until_last_flight());
    ASSERT_EQ(user->accepted_count(), 1u) << ::testing::PrintToString(user->failures());
  }

  refc_obj<tls_user> user;
  refc_obj<fake_lower> lower{new fake_lower};
  refc_obj<vexa::i_netmt_sink> below;
  memory_tls_server server;
};

TEST(ssl_session_in_memory, handles_travel_with_the_data_both_ways) {
  memory_pair pair;
  pair.open();

  bool send_handled = false;
  pair.user->send("ping", handle_token::make(send_handled));
  EXPECT_TRUE(pair.lower->sent.empty()) << "sends run on the connection's executor";
  pair.lower->queue.execute_tasks();
  EXPECT_EQ(pair.server.open(pair.lower->take_sent()), "ping");
  EXPECT_FALSE(send_handled) << "the records carrying the bytes hold the handle";
  pair.lower->handles.clear();
  EXPECT_TRUE(send_handled);

  bool receive_handled = false;
  netmt_packet_handled receive_handle = handle_token::make(receive_handled);
  void* const receive_object = receive_handle.object();
  pair.deliver(pair.server.seal("pong"), std::move(receive_handle));
  EXPECT_EQ(pair.user->receipts(), std::vector<std::string>{"pong"});
  EXPECT_EQ(pair.user->receipt_handles(), std::vector<void*>{receive_object});
  EXPECT_TRUE(receive_handled) << "the upper sink kept no handle, so the block is handled";
}

TEST(ssl_session_in_memory, blocks_larger_than_a_record_cross_whole_and_in_order) {
  memory_pair pair;
  pair.open();
  std::string up(100000, '\0');
  std::string down(70001, '\0');
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 7);
  for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i * 13 + 1);

  // Two sends before the executor runs: both pieces go out, in order.
  pair.user->send(up.substr(0, 30000));
  pair.user->send(up.substr(30000));
  pair.lower->queue.execute_tasks();
  EXPECT_TRUE(pair.server.open(pair.lower->take_sent()) == up);

  pair.deliver(pair.server.seal(down));
  EXPECT_TRUE(pair.user->received_text() == down);
  EXPECT_EQ(pair.user->receipts().size(), 1u) << "what one block decrypts to goes up at once";
}

TEST(ssl_session_in_memory, control_requests_go_down_and_queue_empty_comes_up) {
  memory_pair pair;
  pair.open();
  const refc_obj<vexa::i_netmt_transport> session = pair.user->transport();
  std::string value;
  session->ioctl("tcpip::tcp::anything", value);
  EXPECT_EQ(value, "below answers tcpip::tcp::anything");
  EXPECT_EQ(session->executor().context, pair.lower->executor().context);
  pair.below->queue_empty();
  EXPECT_EQ(pair.user->queue_empties(), 1);
}

TEST(ssl_session_in_memory, data_that_comes_with_the_last_handshake_message_is_delivered_in_the_same_round) {
  memory_pair pair;
  const std::string last_flight = pair.handshake_until_last_flight();
  pair.deliver(last_flight + pair.server.seal("early"));
  EXPECT_EQ(pair.user->accepted_count(), 1u);
  EXPECT_EQ(pair.user->received_text(), "early");
}

TEST(ssl_session_in_memory, sessions_are_named_after_the_connect_sink_with_a_running_number) {
  struct Case {
    std::string parent;
    std::string prefix;
  };
  const Case cases[] = {
      {"TEST ", "TEST.MBEDSSL."},
      {"", "MBEDSSL."},
      {"AT.2:", "AT.2.MBEDSSL."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("parent [" + c.parent + "]");
    std::vector<std::string> lines;
    {
      net_test::log_collector log(c.prefix);
      for (int session = 0; session < 2; ++session) {
        memory_pair pair({}, permissive_context(), c.parent);
        pair.open();
      }
      lines = log.starting("");
    }
    std::vector<int> numbers;
    for (const std::string& line : lines)
      if (std::regex_match(line, std::regex("[0-9]+ mbedTLS: endpoint=client .*"))) numbers.push_back(std::stoi(line));
    ASSERT_EQ(numbers.size(), 2u);
    EXPECT_EQ(numbers[1], numbers[0] + 1);
  }
}

TEST(ssl_session_in_memory, the_end_of_the_peer_and_bad_input_break_the_open_session) {
  struct Case {
    const char* what;
    std::function<std::string(memory_tls_server&)> input;
    std::string reason;
  };
  const Case cases[] = {
      {"close-notify", [](memory_tls_server& s) { return s.close_notify(); }, close_notify_text},
      // The library skips one empty record but reads the second as the end
      // of the stream.
      {"two empty records",
       [](memory_tls_server& s) {
         const std::string first = s.empty_record();
         return first + s.empty_record();
       },
       "SSL connection closed"},
      {"a record that does not authenticate",
       [](memory_tls_server& s) {
         std::string record = s.seal("secret");
         record.back() = static_cast<char>(record.back() ^ 1);
         return record;
       },
       ":error from 'mbedtls_ssl_read': SSL - Verification of the message MAC failed"},
      {"a record longer than any record can be", [](memory_tls_server&) { return std::string("\x17\x03\x03\xff\xff", 5); },
       ":error from 'mbedtls_ssl_read': SSL - Bad input parameters to function"},
      {"no record at all", [](memory_tls_server&) { return std::string("GET / HTTP/1.1\r\n\r\n"); },
       ":error from 'mbedtls_ssl_read': SSL - An invalid SSL record was received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    memory_pair pair;
    pair.open();
    pair.deliver(c.input(pair.server));
    EXPECT_EQ(pair.user->broken(), std::vector<std::string>{c.reason});
    EXPECT_EQ(pair.lower->disconnects, 1);

    // What comes after the end goes nowhere.
    pair.deliver(pair.server.seal("late"));
    bool handled = false;
    pair.user->send("late", handle_token::make(handled));
    pair.lower->queue.execute_tasks();
    EXPECT_TRUE(handled);
    EXPECT_TRUE(pair.lower->sent.empty());
    pair.below->broken(vexa::exception("disconnect"));
    EXPECT_EQ(pair.user->broken().size(), 1u);
    EXPECT_EQ(pair.user->received_text(), "");
  }
}

TEST(ssl_session_in_memory, one_empty_record_before_data_is_skipped) {
  memory_pair pair;
  pair.open();
  const std::string empty = pair.server.empty_record();
  pair.deliver(empty + pair.server.seal("after"));
  EXPECT_TRUE(pair.user->broken().empty());
  EXPECT_EQ(pair.user->received_text(), "after");
}

TEST(ssl_session_in_memory, a_record_cut_short_by_the_end_of_the_connection_breaks_with_that_end) {
  memory_pair pair;
  pair.open();
  const std::string record = pair.server.seal("never whole");
  pair.deliver(record.substr(0, record.size() / 2));
  EXPECT_TRUE(pair.user->broken().empty());
  pair.below->broken(vexa::exception("remote closed"));
  EXPECT_EQ(pair.user->broken(), std::vector<std::string>{"remote closed"});
  EXPECT_EQ(pair.user->received_text(), "");
}

TEST(ssl_session_in_memory, a_failed_handshake_reaches_the_connect_sink_once) {
  struct Case {
    const char* what;
    // What the server's side delivers instead of its first flight.
    std::function<std::string(memory_pair&)> input;
    bool ends_below;
    std::string reason;
    int disconnects;
  };
  const Case cases[] = {
      {"an answer that is no TLS", [](memory_pair&) { return std::string("HTTP/1.1 400 Bad Request\r\n\r\n"); }, false,
       ":error from 'mbedtls_ssl_handshake_step': SSL - An invalid SSL record was received", 1},
      {"a corrupt last flight",
       [](memory_pair& p) {
         std::string flight = p.handshake_until_last_flight();
         flight.back() = static_cast<char>(flight.back() ^ 1);
         return flight;
       },
       false, ":error from 'mbedtls_ssl_handshake_step': SSL - Verification of the message MAC failed", 1},
      {"a first flight cut short by the end of the connection",
       [](memory_pair& p) {
         const std::string flight = p.server.answer(p.lower->take_sent());
         return flight.substr(0, flight.size() / 2);
       },
       true, "remote closed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    memory_pair pair;
    pair.deliver(c.input(pair));
    if (c.ends_below) pair.below->broken(vexa::exception("remote closed"));
    EXPECT_EQ(pair.user->failures(), std::vector<std::string>{c.reason});
    EXPECT_EQ(pair.user->accepted_count(), 0u);
    EXPECT_EQ(pair.lower->disconnects, c.disconnects);
    pair.below->broken(vexa::exception("disconnect"));
    EXPECT_EQ(pair.user->failures().size(), 1u);
  }
}

TEST(ssl_session_in_memory, an_upper_sink_that_throws_does_not_end_the_session) {
  memory_pair pair;
  pair.open();
  pair.user->throw_on_first_receipts(1);
  pair.deliver(pair.server.seal("one"));
  pair.deliver(pair.server.seal("two"));
  EXPECT_EQ(pair.user->receipts(), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(pair.user->broken().empty());
  EXPECT_EQ(pair.lower->disconnects, 0);
}

TEST(ssl_session_in_memory, a_host_name_the_library_refuses_fails_the_attempt_once) {
  const refc_obj<vexa::i_ssl_context> context = strict_context(std::string(256, 'a'));
  memory_pair pair({}, context);
  EXPECT_EQ(pair.user->failures(),
            std::vector<std::string>{":error from 'mbedtls_ssl_set_hostname': SSL - Bad input parameters to function"});
  EXPECT_FALSE(pair.below) << "the connection below gets no sink";
  EXPECT_EQ(pair.lower->disconnects, 1);
  EXPECT_TRUE(pair.lower->sent.empty());
}

// The handshake runs on a worker queue over an executor that the test
// drains too, so each stage of the switch back can be held.
TEST(ssl_session_with_worker, bytes_that_arrive_during_the_switch_come_after_the_hand_over_in_order) {
  vexa_testing::manual_executor worker;
  memory_pair pair(vexa::ssl_session_options{worker.as_executor()});
  EXPECT_TRUE(pair.lower->sent.empty()) << "the client's first flight is the worker's job";
  worker.execute_tasks();
  pair.deliver(pair.server.answer(pair.lower->take_sent()));
  worker.execute_tasks();
  pair.deliver(pair.server.answer(pair.lower->take_sent()));
  worker.execute_tasks();  // the handshake ends and the switch is posted
  EXPECT_EQ(pair.user->accepted_count(), 0u);

  pair.deliver(pair.server.seal("A"));  // before the switch: one more task for the worker
  pair.lower->queue.execute_tasks();    // first stage
  pair.deliver(pair.server.seal("B"));  // during the switch: held
  worker.execute_tasks();               // A's task, then the second stage
  pair.deliver(pair.server.seal("C"));
  EXPECT_EQ(pair.user->accepted_count(), 0u);
  pair.lower->queue.execute_tasks();  // third stage: hand-over and delivery
  EXPECT_EQ(pair.user->accepted_count(), 1u);
  EXPECT_EQ(pair.user->received_text(), "ABC");

  pair.deliver(pair.server.seal("D"));
  EXPECT_EQ(pair.user->received_text(), "ABCD") << "without the worker, bytes are read at once";
  pair.user->send("up");
  pair.lower->queue.execute_tasks();
  EXPECT_EQ(pair.server.open(pair.lower->take_sent()), "up");
}

TEST(ssl_session_with_worker, a_failure_on_the_worker_is_reported_on_the_connection_executor) {
  vexa_testing::manual_executor worker;
  memory_pair pair(vexa::ssl_session_options{worker.as_executor()});
  worker.execute_tasks();
  pair.lower->take_sent();
  pair.deliver("HTTP/1.1 400 Bad Request\r\n\r\n");
  worker.execute_tasks();
  EXPECT_TRUE(pair.user->failures().empty());
  pair.lower->queue.execute_tasks();
  EXPECT_EQ(pair.user->failures(),
            std::vector<std::string>{":error from 'mbedtls_ssl_handshake_step': SSL - An invalid SSL record was received"});
  EXPECT_EQ(pair.lower->disconnects, 1);
  pair.deliver("more");
  worker.execute_tasks();
  pair.lower->queue.execute_tasks();
  EXPECT_EQ(pair.user->failures().size(), 1u);
}

}  // namespace
