/*
 * Tests the mbed TLS engine and its context without a network. An engine_pair connects a client
 * and a server engine through two strings, so a test can step the handshake, move data, hold back
 * writes or damage bytes in transit. The context tests look at parsed certificates, offered cipher
 * suites and protocol bounds, partly by reading the library's configuration directly. Flags are
 * switched for a scope and must be set before the context they influence is built. Tests of state
 * kept once per process run in a child process and report through its exit code.
 */
#include "vexa-ssl/mbedtls.h"

#include <gmock/gmock.h>
#include <mbedtls/version.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/zstream.h"
#include "support/relay_tls_material.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using testing::HasSubstr;
using vexa_testing::thrown_text;

constexpr const char* k_relay_option_flag = "2021-07-05 LIB-1188 at ssl protocol ciphers";
constexpr const char* k_hex_suites_flag = "2021-07-12 LIB-1189 use short explicit hex code cipher suites";
constexpr const char* k_check_version_flag = "2022-09-16 LIB-1281 mbedtls check protocol version";

const relay_tls_test::material& material() { return relay_tls_test::tls_material(); }

// One side of an in-memory stream: what the peer wrote and this side has
// not read yet. While writes are held the send callback answers want-write.
struct stream_end {
  std::string in;
  // Not owned; engine_pair points the two ends at each other before any byte moves.
  stream_end* peer = nullptr;
  bool hold_writes = false;

  static int send(void* self, const unsigned char* bytes, size_t length) {
    auto* end = static_cast<stream_end*>(self);
    if (end->hold_writes)
      return MBEDTLS_ERR_SSL_WANT_WRITE;
    // Sending puts the bytes straight into the peer's unread input and accepts the full length, so
    // a partial send never occurs here.
    end->peer->in.append(reinterpret_cast<const char*>(bytes), length);
    return static_cast<int>(length);
  }
  static int receive(void* self, unsigned char* bytes, size_t length) {
    auto* end = static_cast<stream_end*>(self);
    // An empty stream must answer want-read, because the library takes a return of 0 as the end of
    // the connection.
    if (end->in.empty())
      return MBEDTLS_ERR_SSL_WANT_READ;
    // Handing out fewer bytes than asked is fine, as the library calls again for the rest of the
    // record.
    const size_t n = std::min(length, end->in.size());
    std::memcpy(bytes, end->in.data(), n);
    end->in.erase(0, n);
    return static_cast<int>(n);
  }
};

using relay_tls_test::client_context;
using relay_tls_test::make_context;
using relay_tls_test::server_context;

// A client and a server engine joined by two in-memory streams.
class engine_pair {
public:
  // The contexts' connections keep raw pointers to the two stream ends inside this object, so a
  // pair must stay where it was built, and a context can serve one pair at a time. The engines are
  // declared last and therefore destroyed first, while the ends and contexts still exist.
  engine_pair(vexa::object<vexa::mbedtls_ctx> client_ctx, vexa::object<vexa::mbedtls_ctx> server_ctx)
      : client_ctx_(client_ctx), server_ctx_(server_ctx), client(client_ctx, "C "), server(server_ctx, "S ") {
    client_end.peer = &server_end;
    server_end.peer = &client_end;
    mbedtls_ssl_set_bio(client_ctx->connection(), &client_end, stream_end::send, stream_end::receive, nullptr);
    mbedtls_ssl_set_bio(server_ctx->connection(), &server_end, stream_end::send, stream_end::receive, nullptr);
  }

  // Steps both sides until both have finished; throws what a side throws.
  void handshake() {
    bool client_done = false;
    bool server_done = false;
    // Neither side can block, so each gets one step per round and resumes when the other has
    // answered. The limit of 50 rounds turns a handshake that stalls into a failure instead of an
    // endless loop.
    for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
      if (!client_done)
        client_done = client.handshake(0);
      if (!server_done)
        server_done = server.handshake(1);
    }
    // A failed ASSERT leaves this function but not the test that called it, so the test goes on
    // with an unfinished handshake.
    ASSERT_TRUE(client_done && server_done);
  }

  vexa::object<vexa::mbedtls_ctx> client_ctx_;
  vexa::object<vexa::mbedtls_ctx> server_ctx_;
  stream_end client_end;
  stream_end server_end;
  vexa::mbedtls client;
  vexa::mbedtls server;
};

std::string read_all(vexa::mbedtls& engine, uint64_t limit = vexa::network_chunk) {
  netbuf out;
  engine.read(out, limit);
  return out.to_string();
}

std::string random_text(size_t size) {
  std::string text(size, '\0');
  // The text is the same on each run. The quotient keeps it from repeating every 256 bytes: index
  // 1 gives 239, and index 257 gives 240 instead of 239 again, so a lost or swapped block shows up
  // in a comparison.
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  return text;
}

bool has_line(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

std::vector<int> offered(const vexa::mbedtls_ctx& context) {
  std::vector<int> ids;
  // The list ends with a zero id. The order is kept, since it is the order of preference and the
  // tests compare it.
  for (const int* id = context.offered_suites(); *id; ++id) ids.push_back(*id);
  return ids;
}

TEST(mbedtls_engine, handshakes_and_carries_data_both_ways) {
  vexa_testing::log_catcher log({"C.MBEDTLS.", "S.MBEDTLS."});
  engine_pair pair(client_context(material().ca_cert, "localhost"), server_context());
  pair.handshake();

  // A TLS record carries at most 16384 bytes of plaintext, so this text needs several records. The
  // single read on the server returns all of it, although its limit of 1000 is far smaller.
  const std::string upstream = random_text(200000);
  const netbuf up = netbuf::from_string(upstream);
  EXPECT_TRUE(pair.client.write(&up, vexa::network_chunk));
  EXPECT_EQ(read_all(pair.server, 1000), upstream);
  const netbuf down = netbuf::from_string("answer");
  EXPECT_TRUE(pair.server.write(&down, vexa::network_chunk));
  EXPECT_EQ(read_all(pair.client), "answer");

  // With no data waiting, read returns false and also empties the buffer, so old content cannot be
  // mistaken for new data.
  netbuf nothing = netbuf::from_string("stale");
  EXPECT_FALSE(pair.client.read(nothing, vexa::network_chunk));
  EXPECT_TRUE(nothing.empty());

  EXPECT_TRUE(has_line(log.lines, " mbedTLS: endpoint=client version=TLSv1.2 ciphersuite=TLS-"))
      << testing::PrintToString(log.lines);
  EXPECT_TRUE(has_line(log.lines, " mbedTLS: endpoint=server version=TLSv1.2 ciphersuite=TLS-"));
  EXPECT_TRUE(has_line(log.lines, "mbedTLS: (peer_cert) subject name") && has_line(log.lines, "CN=localhost"));
  EXPECT_TRUE(has_line(log.lines, " mbedTLS: (own_cert) issuer name"));
}

// The engine's number counts up per object; the name keeps the parent's
// text with its last character turned into ".".
TEST(mbedtls_engine, names_itself_after_its_parent) {
  auto context = make_context();
  vexa::mbedtls first(context, "rptSafeChannel ");
  vexa::mbedtls second(context, "");
  // The number depends on how many engines the process made earlier, so it is taken from the first
  // name instead of being written down. The second engine has to be created right after the first
  // for the plus one to hold.
  const std::string number = first.name().substr(std::string("rptSafeChannel.MBEDTLS.").size());
  EXPECT_EQ(first.name(), "rptSafeChannel.MBEDTLS." + number);
  EXPECT_EQ(second.name(), "MBEDTLS." + std::to_string(std::stoi(number) + 1) + " ");
}

TEST(mbedtls_engine, a_dhe_suite_logs_the_modulus_and_an_ecdhe_suite_none) {
  struct Case {
    const char* suite;
    const char* logged;
  };
  // The texts are compared with the end of the log line, so the second one, ending in "dhm_ctx=",
  // demands that nothing follows it.
  const Case cases[] = {
      {"DHE-RSA-AES128-GCM-SHA256", "ciphersuite=TLS-DHE-RSA-WITH-AES-128-GCM-SHA256 dhm_ctx={len=2048bits}"},
      {"ECDHE-RSA-AES256-GCM-SHA384", "ciphersuite=TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384 dhm_ctx="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    vexa_testing::log_catcher log({"C.MBEDTLS.", "S.MBEDTLS."});
    engine_pair pair(client_context(material().ca_cert, "localhost", c.suite), server_context());
    pair.handshake();
    const auto endpoint_line = std::find_if(log.lines.begin(), log.lines.end(), [](const std::string& line) {
      return line.find("endpoint=client") != std::string::npos;
    });
    ASSERT_NE(endpoint_line, log.lines.end());
    EXPECT_TRUE(endpoint_line->ends_with(c.logged)) << *endpoint_line;
    // The context must agree with the log: a DH length above zero for the DHE suite and none for
    // ECDHE, whose name does not start with "DHE".
    EXPECT_EQ(pair.client_ctx_->dhm_length() > 0, std::string(c.suite).starts_with("DHE"));
  }
}

TEST(mbedtls_engine, verification_follows_root_host_and_verify_flag) {
  struct Case {
    const char* name;
    std::string root;
    std::string host;
    bool verify;
    const char* failure;  // empty when the handshake succeeds
  };
  // The hostname part of the message appears just when a name was given. The last case has both a
  // wrong root and a wrong name, so it succeeds only if neither is enforced.
  const Case cases[] = {
      {"right root and name", material().ca_cert, "localhost", true, ""},
      {"no name checks only the chain", material().ca_cert, "", true, ""},
      {"wrong name",
       material().ca_cert,
       "relay.example",
       true,
       "SSL exception -0x2700, caused by 'ssl_handshake', hostname=[relay.example]: X509 - Certificate verification "
       "failed, e.g. CRL, CA or signature check failed (The certificate Common Name (CN) does not match with the "
       "expected CN;)"},
      {"another root without a name",
       material().other_ca_cert,
       "",
       true,
       "SSL exception -0x2700, caused by 'ssl_handshake': X509 - Certificate verification failed, e.g. CRL, CA or "
       "signature check failed (The certificate is not correctly signed by the trusted CA;)"},
      {"verification off", material().other_ca_cert, "relay.example", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = client_context(c.root, c.host);
    client->set_verify_peer(c.verify);
    engine_pair pair(client, server_context());
    if (*c.failure) {
      // The catcher lives for this branch and must see exactly one line, so the failure is logged
      // once and with the same text that is thrown.
      vexa_testing::log_catcher log({"mbedTLS: SSL exception"});
      EXPECT_EQ(thrown_text([&] { pair.handshake(); }), c.failure);
      EXPECT_THAT(log.lines, testing::ElementsAre(std::string("mbedTLS: ") + c.failure));
      // The failed handshake has closed the client engine, so a later read is refused instead of
      // touching the connection.
      EXPECT_EQ(thrown_text([&] { read_all(pair.client); }), "SSL object in closed state");
    } else {
      pair.handshake();
    }
  }
}

TEST(mbedtls_engine, accepts_a_sha1_signed_1024_bit_certificate) {
  auto server = make_context();
  server->use_cert(material().legacy_cert, material().legacy_key, "");
  server->set_verify_peer(false);
  // The client gets the server's own certificate as its trusted root, so no separate issuer is
  // involved.
  engine_pair pair(client_context(material().legacy_cert, "localhost"), server);
  pair.handshake();
}

TEST(mbedtls_engine, a_second_handshake_call_fails_with_bad_input) {
  engine_pair pair(client_context(material().ca_cert, "localhost"), server_context());
  pair.handshake();
  // Calling handshake after it has finished is an error that also closes a working connection, as
  // the refused write below shows. A caller has to stop once handshake has returned true.
  EXPECT_EQ(thrown_text([&] { pair.client.handshake(0); }),
            "SSL exception -0x7100, caused by 'ssl_handshake', hostname=[localhost]: SSL - Bad input parameters "
            "to function");
  EXPECT_EQ(thrown_text([&] { pair.client.write(nullptr, 10); }), "SSL object in closed state");
}

// A corrupted record closes the engine: the error comes from that read,
// and every later call is refused.
TEST(mbedtls_engine, a_failed_read_closes_the_engine) {
  vexa_testing::log_catcher log({"S.MBEDTLS."});
  engine_pair pair(client_context(material().ca_cert, "localhost"), server_context());
  pair.handshake();
  const netbuf data = netbuf::from_string(random_text(3000));
  ASSERT_TRUE(pair.client.write(&data, vexa::network_chunk));
  // The flipped bit lies near the end of the last record, well past its header. The record is
  // still framed correctly, so the error comes from the integrity check and not from a bad length.
  pair.server_end.in[pair.server_end.in.size() - 5] ^= 0x20;

  EXPECT_EQ(thrown_text([&] { read_all(pair.server); }),
            "SSL exception -0x7180, caused by 'ssl_read': SSL - Verification of the message MAC failed");
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { read_all(pair.server); },
           [&] { pair.server.write(&data, 10); },
           [&] { pair.server.shutdown(); },
       })
    EXPECT_EQ(thrown_text(call), "SSL object in closed state");
  // Three lines for the three refused calls; the read that met the damaged record failed with a
  // different text and is not counted.
  EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                          [](const std::string& line) { return line.ends_with("mbedTLS: SSL object in closed state"); }),
            3);
}

TEST(mbedtls_engine, data_before_an_error_comes_out_and_the_error_follows) {
  engine_pair pair(client_context(material().ca_cert, "localhost"), server_context());
  pair.handshake();
  const netbuf data = netbuf::from_string("last words");
  ASSERT_TRUE(pair.client.write(&data, vexa::network_chunk));
  // The shutdown puts a close notice right behind the data and closes the client's own side, which
  // is why its next write is refused.
  ASSERT_TRUE(pair.client.shutdown());
  EXPECT_EQ(thrown_text([&] { pair.client.write(&data, 10); }), "SSL object in closed state");

  // The read meets the data and the close notice in one go. It has to return the data normally and
  // leave the error for the next read, or the last bytes would be lost.
  EXPECT_EQ(read_all(pair.server), "last words");
  EXPECT_EQ(thrown_text([&] { read_all(pair.server); }),
            "SSL exception -0x7880, caused by 'ssl_read': SSL - The peer notified us that the connection is going "
            "to be closed");
}

// While the send callback holds writes the engine keeps the bytes; the
// later pieces may not be merged into the one the library is retrying, or
// the library would count them as sent.
TEST(mbedtls_engine, a_held_write_resumes_with_the_same_piece) {
  engine_pair pair(client_context(material().ca_cert, "localhost"), server_context());
  pair.handshake();
  const netbuf first = netbuf::from_string(std::string(100, 'a'));
  const netbuf second = netbuf::from_string(std::string(100, 'b'));

  // From here the client's records stay inside its engine. The second text is queued behind the
  // first, and a write of nullptr adds no data but tries again to send what is pending.
  pair.client_end.hold_writes = true;
  EXPECT_FALSE(pair.client.write(&first, vexa::network_chunk));
  EXPECT_FALSE(pair.client.write(&second, vexa::network_chunk));
  EXPECT_FALSE(pair.client.write(nullptr, vexa::network_chunk));
  EXPECT_TRUE(pair.server_end.in.empty());
  pair.client_end.hold_writes = false;
  EXPECT_TRUE(pair.client.write(nullptr, vexa::network_chunk));
  // Both texts must arrive once and in order. A second piece merged into the one being retried
  // would be missing here.
  EXPECT_EQ(read_all(pair.server), std::string(100, 'a') + std::string(100, 'b'));
}

TEST(mbedtls_engine, small_pieces_are_merged_into_few_records) {
  engine_pair pair(client_context(material().ca_cert, "localhost"), server_context());
  pair.handshake();
  netbuf many;
  // A thousand pieces of 10 bytes show whether merging happens. With a 5-byte header, an 8-byte
  // nonce and a 16-byte tag, one record adds 29 bytes, while a record for each piece would add
  // 29000 and break the bound below.
  for (int i = 0; i < 1000; ++i) many.append(netbuf::from_string(std::string(10, static_cast<char>('a' + i % 26))));
  ASSERT_TRUE(pair.client.write(&many, vexa::network_chunk));
  // 10000 bytes in one record: header, explicit nonce and tag around them.
  EXPECT_LT(pair.server_end.in.size(), 10000u + 100u);
  EXPECT_EQ(read_all(pair.server), many.to_string());
}

TEST(mbedtls_context, parses_certificates_keys_and_parameters) {
  auto context = make_context();
  // The accepted forms come first: a DER certificate with a password-protected key, then two PEM
  // certificates joined in one text. A throw from either call fails the test.
  context->use_cert(material().server_cert_der, material().server_key_encrypted, "secret");
  context->use_trusted_ca(material().ca_cert + material().other_ca_cert, "localhost");

  struct Case {
    const char* name;
    std::function<void()> call;
    const char* thrown;
  };
  // For a PEM text with some good certificates the library returns the count of those that failed,
  // not a negative error. The second case makes sure such a partial success is refused too. The
  // name of 300 characters is over the library's limit of 255.
  const Case cases[] = {
      {"garbage certificate", [&] { context->use_cert("not a certificate", material().server_key, ""); },
       ":Error in 'parse'"},
      {"a good and a bad certificate",
       [&] { context->use_trusted_ca(material().ca_cert + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", ""); },
       ":Error in 'parse'"},
      {"wrong password", [&] { context->use_cert(material().server_cert, material().server_key_encrypted, "public"); },
       ":Error in 'parse'"},
      {"missing password", [&] { context->use_cert(material().server_cert, material().server_key_encrypted, ""); },
       ":Error in 'parse'"},
      {"garbage DH parameters", [&] { context->use_dh_deprecated("-----BEGIN DH PARAMETERS-----\nAAAA\n"); },
       ":Error in 'use_dh_deprecated'"},
      {"a host name too long", [&] { context->use_trusted_ca(material().ca_cert, std::string(300, 'h')); },
       ":Error in 'use_trusted_ca'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thrown_text(c.call), c.thrown);
  }
}

// The DER certificate with the encrypted key, replaced later by another
// pair: the engine still handshakes, and the first pair stays valid for
// the configuration that lists it.
TEST(mbedtls_context, a_replaced_certificate_stays_usable) {
  auto server = make_context();
  server->use_cert(material().server_cert_der, material().server_key_encrypted, "secret");
  server->use_cert(material().other_server_cert, material().other_server_key, "");
  server->set_verify_peer(false);
  engine_pair pair(client_context(material().ca_cert, "localhost"), server);
  pair.handshake();
}

TEST(mbedtls_context, suites_from_the_cipher_text) {
  struct Case {
    const char* name;
    bool relay_options;
    const char* ciphers;
    std::vector<int> suites;
  };
  // The lists are compared with their order. Commas, semicolons and blanks all separate hex ids,
  // and an id that is not known drops out: 0x1302 leaves three of four, and 0x1301 alone leaves an
  // empty list, not the default one. "@STRENGTH" moves the AES256 suite 0x0035 ahead of 0x002F,
  // which was written first.
  const Case cases[] = {
      {"hex ids, unknown ones dropped", true, "0xc02f, 0xc030;0x1302 0x009e", {0xC02F, 0xC030, 0x009E}},
      {"hex ids none known", true, "0x1301", {}},
      {"hex ids without the relay options are a cipher string", false, "0xc02f, 0xc030", {}},
      {"cipher string", true, "AES128-SHA:AES256-SHA:@STRENGTH", {0x0035, 0x002F}},
      {"cipher string in written order", false, "AES128-SHA:AES256-SHA", {0x002F, 0x0035}},
      {"intersection", false, "kEECDH+AESGCM", {0xC030, 0xC02C, 0xC02F, 0xC02B}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The switch has to come before make_context, because the cipher text is interpreted while the
    // context is being built.
    vexa_testing::flag_switch relay(k_relay_option_flag, c.relay_options);
    EXPECT_EQ(offered(*make_context(c.ciphers)), c.suites);
  }
}

TEST(mbedtls_context, a_forced_suite_is_the_one_negotiated) {
  vexa_testing::log_catcher log({"C.MBEDTLS."});
  // Only the server is restricted, so the suite in the client's log shows that the server's list
  // decides among what the client offers.
  engine_pair pair(client_context(material().ca_cert, "localhost"), server_context("AES256-SHA256"));
  pair.handshake();
  EXPECT_TRUE(has_line(log.lines, "ciphersuite=TLS-RSA-WITH-AES-256-CBC-SHA256 dhm_ctx="));
}

TEST(mbedtls_context, protocol_bounds) {
  struct Case {
    const char* name;
    bool check;
    const char* protocol;
    int minimum_minor;  // -1: untouched
    int maximum_minor;
    const char* thrown;  // "no exception" when accepted
  };
  // The low byte of each number becomes the minor version. A range may be written from high to
  // low: "0x0303-0x0301" gives 1 to 3. A single number sets both bounds, so 0x0304 is reported as
  // the minimum, whereas "0x0302-0x0304" passes the minimum and fails on the maximum.
  const Case cases[] = {
      {"one version", true, "0x0303", 3, 3, "no exception"},
      {"a range", true, "0x0303-0x0301", 1, 3, "no exception"},
      {"not a range", true, "0x0301,0x0303", -1, -1, "no exception"},
      {"above TLS 1.2 checked", true, "0x0304", -1, -1, "invalid SSL minimum_protocol: 0x304"},
      {"above TLS 1.2 only at the top", true, "0x0302-0x0304", -1, -1, "invalid SSL maximum_protocol: 0x304"},
      {"above TLS 1.2 unchecked", false, "0x0304", 4, 4, "no exception"},
  };
  vexa_testing::flag_switch relay(k_relay_option_flag, true);
  // Built from an empty protocol text, this context supplies the bounds to expect where a case has
  // -1, so the test does not depend on the library's own defaults.
  vexa::mbedtls_ctx library_defaults("", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch check(k_check_version_flag, c.check);
    std::unique_ptr<vexa::mbedtls_ctx> context;
    EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { context = std::make_unique<vexa::mbedtls_ctx>(c.protocol, ""); }),
              c.thrown);
    // When the constructor throws, the pointer stays null and there is no configuration to
    // inspect.
    if (!context)
      continue;
    const mbedtls_ssl_config& conf = *context->config();
    EXPECT_EQ(conf.min_major_ver, 3);
    EXPECT_EQ(conf.min_minor_ver, c.minimum_minor < 0 ? library_defaults.config()->min_minor_ver : c.minimum_minor);
    EXPECT_EQ(conf.max_minor_ver, c.maximum_minor < 0 ? library_defaults.config()->max_minor_ver : c.maximum_minor);
  }
}

// The default suite list is built once per process, from the fix as it
// stands at the first context, and the banner is logged once: each case
// runs in a fresh copy of the test program.
class mbedtls_context_fresh_process : public testing::Test {
protected:
  // The "threadsafe" style starts the test program anew for each death test. A plain fork would
  // inherit a suite list or a logged banner from tests that ran earlier in the same process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Builds one context under the given setting and one under the opposite setting. Equal counts mean
// the first list was kept; otherwise the result is 1, which matches neither of the expected
// counts.
int default_suite_count(bool hex_suites) {
  vexa_testing::flag_switch hex(k_hex_suites_flag, hex_suites);
  const size_t first = offered(*make_context()).size();
  vexa_testing::flag_switch flipped(k_hex_suites_flag, !hex_suites);
  const size_t again = offered(*make_context()).size();
  return first == again ? static_cast<int>(first) : 1;
}

TEST_F(mbedtls_context_fresh_process, default_suites_from_the_relay_cipher_string) {
  // The exit code carries the count out of the child process, which works because 49 and 21 fit
  // into one byte. _Exit ends the child at once, without running exit handlers or static
  // destructors.
  EXPECT_EXIT(std::_Exit(default_suite_count(false)), testing::ExitedWithCode(49), "");
}

TEST_F(mbedtls_context_fresh_process, default_suites_from_the_explicit_list) {
  EXPECT_EXIT(std::_Exit(default_suite_count(true)), testing::ExitedWithCode(21), "");
}

TEST_F(mbedtls_context_fresh_process, the_banner_is_logged_once) {
  // The result tells the failures apart: 1 for a wrong number of banner lines after two contexts,
  // 2 for a wrong text and 0 for success.
  const auto banner_lines = [] {
    vexa_testing::log_catcher log({"mbedTLS: using"});
    make_context();
    make_context();
    if (log.lines.size() != 1)
      return 1;
    return log.lines[0] == std::string("mbedTLS: using mbed TLS " MBEDTLS_VERSION_STRING
                           " licensed under the Apache License, Version 2.0 "
                           "(https://www.apache.org/licenses/LICENSE-2.0).")
               ? 0
               : 2;
  };
  EXPECT_EXIT(std::_Exit(banner_lines()), testing::ExitedWithCode(0), "");
}

}  // namespace
