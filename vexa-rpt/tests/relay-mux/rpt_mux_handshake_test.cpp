#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "../support/mux_test_peer.h"
#include "base/config/config_store.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace {

using mux_test::relay_keys;

bool has_line(const vexa_testing::log_catcher& log, const std::string& text) {
  for (const std::string& line : log.snapshot())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

std::string grid_setting(const std::string& grid, const std::string& key) {
  return xstd::get_config_string_ex(xstd::storage_user, "Grid\\" + grid + "\\" + key, nullptr);
}

struct options {
  std::string original = "relay.test";
  std::string target = "relay.test";
  std::string additional;
  bool georeconnect = false;
  std::string service_address;
  vexa::string_map connection_options;
};

std::string options_text(const vexa::string_map& map) {
  if (map.empty()) return {};
  netbuf packet;
  vexa::push_string_map(packet, map);
  return packet.to_string();
}

class MuxHandshake : public mux_test::fixture {
protected:
  void make(const options& o = {}) {
    make_mux(o.original, o.target, o.additional, options_text(o.connection_options));
    if (o.georeconnect) mux_->allow_georeconnect();
    if (!o.service_address.empty()) mux_->allow_servicereconnect(o.service_address, true);
  }

  void start(vexa::at_ssl_mode mode) {
    waiter_ = std::thread([this, mode] {
      try {
        mux_->start_and_wait(link_handle_, 20, mode);
        outcome_ = "no exception";
      } catch (const vexa::rptMux::georeconnect& g) {
        outcome_ = "georeconnect [" + g.target + "]";
      } catch (const vexa::rptMux::servicereconnect& s) {
        service_ = std::make_unique<vexa::rptMux::servicereconnect>(s);
        outcome_ = "servicereconnect [" + s.target + "] [" + s.ports + "]";
      } catch (const vexa::exception& e) {
        outcome_ = e.description();
      }
      link_->wake();
    });
    request_ = relay_->request();
  }

  std::string finish() {
    waiter_.join();
    return outcome_;
  }

  // Answers with the response and, in internal mode, ends the wait for
  // the keys once the certificate choice is made.
  std::string answer(const std::string& response, bool end_after) {
    relay_->deliver(response);
    if (end_after) mux_->disconnect();
    return finish();
  }

  void TearDown() override {
    if (waiter_.joinable()) {
      mux_->disconnect();
      waiter_.join();
    }
  }

  std::thread waiter_;
  std::string outcome_;
  std::string request_;
  std::unique_ptr<vexa::rptMux::servicereconnect> service_;
};

TEST_F(MuxHandshake, GoldenRequests) {
  struct Case {
    const char* name;
    options o;
    vexa::at_ssl_mode mode;
    const char* saved_ip;
    const char* request;
  };
  const Case cases[] = {
      {"wildcard target with georeconnect",
       {"geo*.relay.test", "myipxx*.relay.test", "", true, "", {}},
       vexa::at_ssl_internal,
       "192.0.2.9",
       "MUXV2 / HTTP/1.0\r\nConnection-Data: 1\r\nUdp-Service-Access: 1\r\nCheck-Last-Public-Ip: 192.0.2.9\r\n"
       "Connection-Target-Original: geo*.relay.test\r\nConnection-Target: myipxx*.relay.test\r\n"
       "Connection-Service: Quor Lumvar\r\nLb-Support: 1\r\n\r\n"},
      {"wildcard target without a saved IP",
       {"geo*.relay.test", "a*.relay.test", "", true, "", {}},
       vexa::at_ssl_internal,
       "",
       "MUXV2 / HTTP/1.0\r\nConnection-Data: 1\r\nUdp-Service-Access: 1\r\nCheck-Last-Public-Ip: ?\r\n"
       "Connection-Target-Original: geo*.relay.test\r\nConnection-Target: a*.relay.test\r\n"
       "Connection-Service: Quor Lumvar\r\nLb-Support: 1\r\n\r\n"},
      {"load-balancer target",
       {"geo*.relay.test", "-12-.x*.relay.test", "", true, "", {}},
       vexa::at_ssl_internal,
       "192.0.2.9",
       "MUXV2 / HTTP/1.0\r\nConnection-Data: 1\r\nUdp-Service-Access: 1\r\n"
       "Connection-Target-Original: geo*.relay.test\r\nConnection-Target: -12-.x*.relay.test\r\n"
       "Connection-Service: Quor Lumvar\r\nLb-Support: 1\r\n\r\n"},
      {"server address",
       {"relay.test", "server7*.relay.test", "", true, "", {}},
       vexa::at_ssl_internal,
       "",
       "MUXV2 / HTTP/1.0\r\nConnection-Data: 1\r\nUdp-Service-Access: 1\r\n"
       "Connection-Target-Original: relay.test\r\nConnection-Target: server7*.relay.test\r\n"
       "Connection-Service: Quor Lumvar\r\nLb-Support: 1\r\n\r\n"},
      {"service reconnect with an additional service",
       {"relay.test", "relay.test", "0:files/rest", false, "Quor Lumvar", {}},
       vexa::at_ssl_internal,
       "",
       "MUXV2 / HTTP/1.0\r\nConnection-Data: 1\r\nUdp-Service-Access: 1\r\nService-Address: Quor Lumvar\r\n"
       "Service: files\r\nConnection-Target-Original: relay.test\r\nConnection-Target: relay.test\r\n"
       "Connection-Service: Quor Lumvar\r\nConnection-No-Reverse-Proxy: 1\r\nLb-Support: 1\r\n\r\n"},
      {"strict mode",
       {},
       vexa::at_ssl_strict,
       "",
       "MUXV2 / HTTP/1.0\r\nConnection-Data: SSL\r\nUdp-Service-Access: 1\r\n"
       "Connection-Target-Original: relay.test\r\nConnection-Target: relay.test\r\n"
       "Connection-Service: Quor Lumvar\r\nLb-Support: 1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xstd::set_config_string_ex(xstd::storage_user, "AutoTransport/Last public IP/.relay.test", c.saved_ip,
                               xstd::storage_file);
    make(c.o);
    start(c.mode);
    EXPECT_EQ(request_, c.request);
    EXPECT_EQ(answer("HTTP/1.0 503 Busy\r\n\r\n", false), "ok response not received");
  }
}

TEST_F(MuxHandshake, AnswersThatAreNoMultiplexerFail) {
  struct Case {
    const char* name;
    const char* response;
    const char* log;  // a mux error line, or null
  };
  const Case cases[] = {
      {"plain HTTP server", "HTTP/1.0 200 OK\r\nServer: SimpleHTTP/0.6 Python/3.11\r\n\r\n", nullptr},
      {"error status", "HTTP/1.0 404 Not Found\r\nProtocol: MUXV2\r\n\r\n", nullptr},
      {"short status line", "HTTP/1.0\r\nProtocol: MUXV2\r\n\r\n", "mux error: "},
      {"undecodable connection data", "HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\nConnection-Data: **\r\n\r\n",
       "mux error: "},
      {"missing connection data", "HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\n\r\n", "error parsing packet"},
      {"truncated connection data packet", "HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\nConnection-Data: BQFh\r\n\r\n",
       "error parsing packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    vexa_testing::log_catcher log;
    start(vexa::at_ssl_internal);
    EXPECT_EQ(answer(c.response, false), "ok response not received");
    if (c.log) {
      EXPECT_TRUE(has_line(log, c.log));
      EXPECT_EQ(link_->disconnects, 1);
    }
  }
}

// The answer's head is read by the HTTP head parser: its line ends, its
// field rules and its size cap.
TEST_F(MuxHandshake, TheAnswerHeadIsReadAsAnHttpHead) {
  const std::string data = "Connection-Data: " + mux_test::connection_data({{"grid_id", "1"}});
  const std::string big(60000, 'x');
  std::string many_fields;
  for (int i = 0; i < 100; ++i) many_fields += "Field-" + std::to_string(i) + ": x\r\n";
  struct Case {
    const char* name;
    std::string response;
    const char* outcome;
    const char* server;  // the server name after an OK answer
    const char* log;     // a mux error line, or null
  };
  const Case cases[] = {
      {"bare line feeds", "HTTP/1.0 200 OK\nProtocol: MUXV2\nServer: relay grid lf-1\n" + data + "\n\n",
       "no exception", "lf-1", nullptr},
      {"line ends of both kinds",
       "HTTP/1.0 200 OK\r\nProtocol: MUXV2\nServer: relay grid mixed-2\r\n" + data + "\n\r\n", "no exception",
       "mixed-2", nullptr},
      {"a repeated field gives its first value",
       "HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\nServer: relay grid first-3\r\nserver: relay grid second-4\r\n" + data +
           "\r\n\r\n",
       "no exception", "first-3", nullptr},
      {"blanks around a value are dropped", "HTTP/1.0 200 OK\r\nProtocol:   MUXV2  \r\n" + data + "\r\n\r\n",
       "no exception", "", nullptr},
      {"a field line without a colon", "HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\nno colon here\r\n" + data + "\r\n\r\n",
       "ok response not received", nullptr, "mux error: HTTP parser: missing \":\": no colon here"},
      {"a blank before the colon belongs to the name", "HTTP/1.0 200 OK\r\nProtocol : MUXV2\r\n" + data + "\r\n\r\n",
       "ok response not received", nullptr, nullptr},
      {"a blank before the name belongs to it", "HTTP/1.0 200 OK\r\n Protocol: MUXV2\r\n" + data + "\r\n\r\n",
       "ok response not received", nullptr, nullptr},
      {"a tab around the value stays", "HTTP/1.0 200 OK\r\nProtocol:\tMUXV2\r\n" + data + "\r\n\r\n",
       "ok response not received", nullptr, nullptr},
      {"a head just under the cap", "HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\nPadding: " + big + "\r\n" + data + "\r\n\r\n",
       "no exception", "", nullptr},
      {"a head over the cap",
       "HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\nPadding: " + big + big + "\r\n" + data + "\r\n\r\n",
       "ok response not received", nullptr, "mux error: HTTP parser: head larger than 65536 bytes"},
      {"more fields than the parser takes", "HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\n" + many_fields + data + "\r\n\r\n",
       "ok response not received", nullptr, "mux error: HTTP parser: more than 100 fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    vexa_testing::log_catcher log;
    start(vexa::at_ssl_strict);
    EXPECT_EQ(answer(c.response, false), c.outcome);
    if (c.server) {
      EXPECT_EQ(mux_->get_server(), c.server);
    }
    if (c.log) {
      EXPECT_TRUE(has_line(log, c.log));
      EXPECT_EQ(link_->disconnects, 1);
    }
  }
}

TEST_F(MuxHandshake, NoResponseWithinTheTimeOut) {
  make();
  EXPECT_EQ(vexa_testing::thrown_text([&] { mux_->start_and_wait(link_handle_, 1, vexa::at_ssl_strict); }),
            "ok response not received");
}

TEST_F(MuxHandshake, ServerCertificateChoice) {
  const auto& k = relay_keys();
  const std::string a = k.cert_a, b = k.cert_b, c = k.cert_c, ec = k.ec_cert;
  const std::string id_a = vexa::rptMux_get_key_cs_id(a), id_b = vexa::rptMux_get_key_cs_id(b);
  const std::string sig_b_by_a = k.sign("a.key", b);
  struct Case {
    const char* name;
    std::string saved_v1, saved_latest, offered_v1, offered_latest;
    std::string sig_key, sig;
    std::string log;
    std::string stored_v1, stored_latest;
  };
  const Case cases[] = {
      {"first contact", "", "", a, a, "", "", "using server provided certs", a, a},
      {"same certificates", a, a, a, a, "", "", "matching server certs", a, a},
      {"same latest", a, b, c, b, "", "", "matching server cert latest:" + id_b, a, b},
      {"single offered certificate", a, b, b, "", "", "", "using single server provided cert v1:" + id_b, b, b},
      {"new latest signed by the saved latest", a, a, a, b, id_a, sig_b_by_a,
       "using server provided cert latest:" + id_b + " (signed by latest:" + id_a + ")", a, b},
      {"new latest signed by the saved v1", a, "", a, b, id_a, sig_b_by_a,
       "using server provided cert latest:" + id_b + " (signed by v1:" + id_a + ")", a, b},
      {"signature by another key", a, a, a, b, id_a, k.sign("c.key", b), "invalid server provided certs, using saved",
       a, a},
      {"wrong-length signature", a, a, a, b, id_a, sig_b_by_a.substr(1), "invalid server provided certs, using saved",
       a, a},
      {"signature under another key id", a, a, a, b, vexa::rptMux_get_key_cs_id(c), sig_b_by_a,
       "invalid server provided certs, using saved", a, a},
      {"non-RSA signer", a, ec, a, b, vexa::rptMux_get_key_cs_id(ec), sig_b_by_a,
       "invalid server provided certs, using saved", a, ec},
  };
  int round = 0;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const std::string grid = "Grid " + std::to_string(++round);
    {
      vexa::connection_def saved("7", grid, "", xstd::storage_user);
      saved.set_grid_setting("key_cs", t.saved_v1);
      saved.set_grid_setting("key_cs_latest", t.saved_latest);
    }
    vexa::string_map data = {{"grid_id", "7"}, {"grid_name", grid}};
    if (!t.offered_v1.empty()) data["key_cs"] = t.offered_v1;
    if (!t.offered_latest.empty()) data["key_cs_latest"] = t.offered_latest;
    if (!t.sig_key.empty()) data["key_cs_latestsig_" + t.sig_key] = t.sig;
    options o;
    o.original = o.target = "relay" + std::to_string(round) + ".test";
    make(o);
    vexa_testing::log_catcher log;
    start(vexa::at_ssl_internal);
    answer(mux_test::ok_response(mux_test::connection_data(data)), true);
    EXPECT_TRUE(has_line(log, t.log));
    EXPECT_EQ(grid_setting(grid, "key_cs"), t.stored_v1);
    EXPECT_EQ(grid_setting(grid, "key_cs_latest"), t.stored_latest);
  }
}

// A key embedded in the connect options is the saved v1 certificate: the
// relay's latest is taken when the embedded key signed it, and an offer it
// does not vouch for is refused on a first connection too.
TEST_F(MuxHandshake, AnEmbeddedKeyIsTheSavedCertificate) {
  const auto& k = relay_keys();
  const std::string sig_b_by_a = k.sign("a.key", k.cert_b);
  struct Case {
    const char* name;
    std::string offered_v1, offered_latest, sig;
    std::string log;
    std::string kept_v1, kept_latest;
  };
  const Case cases[] = {
      {"a latest signed by the embedded key", k.cert_a, k.cert_b, sig_b_by_a,
       "using server provided cert latest:" + vexa::rptMux_get_key_cs_id(k.cert_b), k.cert_a, k.cert_b},
      {"keys the embedded one did not sign", k.cert_b, k.cert_b, "", "invalid server provided certs, using saved",
       k.cert_a, ""},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string grid = "Embedded " + std::to_string(++round);
    vexa::string_map data = {
        {"grid_id", "7"}, {"grid_name", grid}, {"key_cs", c.offered_v1}, {"key_cs_latest", c.offered_latest}};
    if (!c.sig.empty()) data["key_cs_latestsig_" + vexa::rptMux_get_key_cs_id(k.cert_a)] = c.sig;
    // A target of its own, where nothing is pinned yet.
    const std::string target = "embedded" + std::to_string(round) + ".test";
    make_mux(target, target, "", vexa::rptMux_connect_options_text({{"key_cs", k.cert_a}}, ""));
    vexa_testing::log_catcher log;
    start(vexa::at_ssl_internal);
    answer(mux_test::ok_response(mux_test::connection_data(data)), true);
    EXPECT_TRUE(has_line(log, "saved server cert v1:" + vexa::rptMux_get_key_cs_id(k.cert_a) + " (source: embedded)"));
    EXPECT_TRUE(has_line(log, c.log));
    EXPECT_EQ(grid_setting(grid, "key_cs"), c.kept_v1);
    EXPECT_EQ(grid_setting(grid, "key_cs_latest"), c.kept_latest);
  }
}

TEST(MuxConnectOptions, OnlyTheEmbeddedKeysAndThePinTargetReachTheMultiplexer) {
  struct Case {
    const char* name;
    vexa::string_map connect_options;
    const char* pin_target;
    vexa::string_map carried;  // empty: no options text at all
  };
  const Case cases[] = {
      {"nothing to carry", {{"connect", "relay.test"}, {"force", "direct"}}, "", {}},
      {"both keys", {{"key_cs", "v1"}, {"key_cs_latest", "latest"}, {"connect", "relay.test"}}, "",
       {{"key_cs", "v1"}, {"key_cs_latest", "latest"}}},
      {"an empty key is none", {{"key_cs", ""}, {"key_cs_latest", "latest"}}, "", {{"key_cs_latest", "latest"}}},
      {"the pin target alone", {{"key_hash", "h"}}, "relay.test", {{vexa::k_pin_target_option, "relay.test"}}},
      {"a key and the pin target", {{"key_cs", "v1"}}, "relay.test",
       {{"key_cs", "v1"}, {vexa::k_pin_target_option, "relay.test"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = vexa::rptMux_connect_options_text(c.connect_options, c.pin_target);
    vexa::string_map read;
    if (!text.empty()) {
      netbuf packet = netbuf::from_string(text);
      vexa::pop_string_map(packet, read);
      EXPECT_EQ(packet.size(), 0);
    }
    EXPECT_EQ(text.empty(), c.carried.empty());
    EXPECT_EQ(read, c.carried);
  }
}

TEST_F(MuxHandshake, KeysStayPinnedToTheFirstTargetUnderANewGridName) {
  const auto& k = relay_keys();
  const std::string a = k.cert_a, b = k.cert_b, c = k.cert_c;
  const std::string sig_b_by_a = k.sign("a.key", b);
  // One story: each step sees what the steps before it stored.
  struct Step {
    const char* name;
    const char* pin_target;
    const char* original;
    const char* grid;
    std::string offered_v1, offered_latest, sig;
    const char* log;
    std::string stored_v1, stored_latest;
  };
  const Step steps[] = {
      {"first contact", "", "relay.test", "Grid A", a, a, "", "using server provided certs", a, a},
      {"new grid name with unsigned new keys", "", "relay.test", "Grid B", b, b, "",
       "invalid server provided certs, using saved", a, a},
      {"a redirect within the call keeps the first target's pins", "relay.test", "other.test", "Grid C", c, c, "",
       "invalid server provided certs, using saved", a, a},
      {"a change signed by the pinned latest", "", "relay.test", "Grid D", a, b, sig_b_by_a,
       "using server provided cert latest:", a, b},
      {"the pins follow the accepted change", "", "relay.test", "Grid E", a, b, "", "matching server certs", a, b},
      {"a target without pins trusts its first answer", "", "fresh.test", "Grid F", c, c, "",
       "using server provided certs", c, c},
  };
  for (const Step& t : steps) {
    SCOPED_TRACE(t.name);
    options o;
    o.original = o.target = t.original;
    if (*t.pin_target) o.connection_options[vexa::k_pin_target_option] = t.pin_target;
    vexa::string_map data = {{"grid_id", "7"}, {"grid_name", t.grid}, {"key_cs", t.offered_v1},
                             {"key_cs_latest", t.offered_latest}};
    if (!t.sig.empty()) data["key_cs_latestsig_" + vexa::rptMux_get_key_cs_id(a)] = t.sig;
    make(o);
    vexa_testing::log_catcher log;
    start(vexa::at_ssl_internal);
    answer(mux_test::ok_response(mux_test::connection_data(data)), true);
    EXPECT_TRUE(has_line(log, t.log));
    EXPECT_EQ(grid_setting(t.grid, "key_cs"), t.stored_v1);
    EXPECT_EQ(grid_setting(t.grid, "key_cs_latest"), t.stored_latest);
  }
}

TEST_F(MuxHandshake, NoCertificateAtAllGivesEmptyServerCert) {
  make();
  vexa_testing::log_catcher log;
  start(vexa::at_ssl_internal);
  const std::string outcome =
      answer(mux_test::ok_response(mux_test::connection_data({{"grid_id", "7"}, {"grid_name", "Empty"}})), false);
  EXPECT_TRUE(has_line(log, "empty server cert"));
  EXPECT_NE(outcome.find("get_ssl_filter"), std::string::npos) << outcome;
}

// While the server's keys do not come, every 7 s on the test clock the
// multiplexer looks at the link and sends "ping-stealth" past the inner
// channel; it gives up once the link has been silent for more than 15 s or
// more than 120 s have passed since it asked.
TEST_F(MuxHandshake, TheWaitForTheKeysPingsUntilTheLinkFallsSilentOrTheLimitPasses) {
  struct step {
    int64_t ms;  // how far the clock moves
    bool ping;   // whether a "ping-stealth" follows
  };
  const auto steps = [](std::initializer_list<std::pair<int, step>> runs) {
    std::vector<step> out;
    for (const auto& [times, s] : runs) out.insert(out.end(), times, s);
    return out;
  };
  struct Case {
    const char* name;
    bool silent;  // nothing arrives after the answer
    std::vector<step> steps;
    bool keys_after;  // the keys come once the steps are done
    const char* outcome;
  };
  const Case cases[] = {
      {"a live link up to the limit", false, steps({{17, {7000, true}}, {1, {7000, false}}}), false, "start_and_wait"},
      {"exactly the limit is not past it", false, steps({{16, {7000, true}}, {1, {8000, true}}, {1, {7000, false}}}),
       false, "start_and_wait"},
      {"a millisecond past the limit", false, steps({{16, {7000, true}}, {1, {8001, false}}}), false,
       "start_and_wait"},
      {"a link silent for 21 s", true, steps({{2, {7000, true}}, {1, {7000, false}}}), false, "start_and_wait"},
      {"a link silent for exactly 15 s", true, steps({{1, {7000, true}}, {1, {8000, true}}, {1, {7000, false}}}), false,
       "start_and_wait"},
      {"a link silent for a millisecond more", true, steps({{1, {7000, true}}, {1, {8001, false}}}), false,
       "start_and_wait"},
      {"keys after two pings", false, steps({{2, {7000, true}}}), true, "no exception"},
      {"keys at once", true, {}, true, "no exception"},
  };
  const auto& k = relay_keys();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::manual_clock clock;
    make();
    vexa_testing::log_catcher log;
    start(vexa::at_ssl_internal);
    relay_->serve_tls(k.cert_a, k.key_a);
    relay_->deliver(mux_test::ok_response(mux_test::connection_data({{"grid_name", "Stealth"}, {"key_cs", k.cert_a}})));
    if (c.silent) link_->received_at = clock.now();
    ASSERT_TRUE(relay_->await_secure_command("connection-keys"));
    const auto pings = [&] { return mux_test::relay::count(relay_->plain, "ping-stealth"); };
    int expected = 0;
    for (const step& s : c.steps) {
      clock.advance(s.ms);
      if (!s.ping) continue;
      ++expected;
      EXPECT_TRUE(relay_->pump_until([&] { return pings() >= expected; })) << "after " << clock.now() << " ms";
      EXPECT_EQ(pings(), expected);
    }
    if (c.keys_after) relay_->deliver_secure(0, mux_test::command("connection-keys-cached"));
    const std::string outcome = finish();
    EXPECT_NE(outcome.find(c.outcome), std::string::npos) << outcome;
    relay_->pump(false);
    EXPECT_EQ(pings(), expected);
    EXPECT_EQ(has_line(log, "SSL handshake timeout"), !c.keys_after);
    int waiting_lines = 0;
    for (const std::string& line : log.snapshot())
      if (line.find("waiting for SSL handshake to complete...") != std::string::npos) ++waiting_lines;
    EXPECT_EQ(waiting_lines, expected);
  }
}

TEST_F(MuxHandshake, KeysAreStoredAndTheHashIsOfferedNextTime) {
  const auto& k = relay_keys();
  const std::string data = mux_test::connection_data(
      {{"grid_id", "17"}, {"grid_name", "Keys Grid"}, {"cp_protocol", "2"}, {"key_cs", k.cert_a}});
  make();
  start(vexa::at_ssl_internal);
  relay_->serve_tls(k.cert_a, k.key_a);
  relay_->deliver(mux_test::ok_response(data));
  ASSERT_TRUE(relay_->await_secure_command("connection-keys"));
  netbuf carried;
  vexa::push_string_map(carried, {{"key_cc_key", "c2c key"}, {"key_cc_cert", "c2c cert"}, {"key_hash", "h1"},
                                  {"key_cs", "ignored"}});
  netbuf keys;
  vexa_packet<netbuf>::push(keys, carried);
  vexa_packet<std::string>::push(keys, "connection-keys");
  relay_->deliver_secure(0, keys);
  EXPECT_EQ(finish(), "no exception");
  EXPECT_EQ(grid_setting("Keys Grid", "key_cc_key"), "c2c key");
  EXPECT_EQ(grid_setting("Keys Grid", "key_hash"), "h1");
  EXPECT_EQ(grid_setting("Keys Grid", "key_cs"), k.cert_a);
  EXPECT_EQ(mux_->get_server(), "server-7");
  EXPECT_EQ(mux_->get_connection_def(), "cp_protocol=2&grid_conf=Keys+Grid&grid_id=17");
  std::string key, cert;
  mux_->get_c2c_ssl_keys(&key, &cert);
  EXPECT_EQ(key, "c2c key");
  EXPECT_EQ(cert, "c2c cert");

  make();
  vexa_testing::log_catcher log;
  start(vexa::at_ssl_internal);
  relay_->serve_tls(k.cert_a, k.key_a);
  relay_->deliver(mux_test::ok_response(data));
  ASSERT_TRUE(relay_->await_secure_command("connection-keys"));
  std::string offered_hash;
  for (const auto& f : relay_->secure) {
    netbuf packet = f.payload;
    if (mux_test::command_name(packet) != "connection-keys") continue;
    vexa_packet<std::string>::pop(packet, offered_hash);
    vexa_packet<std::string>::pop(packet, offered_hash);
  }
  EXPECT_EQ(offered_hash, "h1");
  relay_->deliver_secure(0, mux_test::command("connection-keys-cached"));
  EXPECT_EQ(finish(), "no exception");
  EXPECT_TRUE(has_line(log, "connection keys: cached key_hash=[6831]"));
  EXPECT_TRUE(has_line(log, "using cached connection keys"));
}

TEST_F(MuxHandshake, ServerSentGridNameIsOnlyASanitizedStoreKey) {
  make();
  start(vexa::at_ssl_strict);
  EXPECT_EQ(answer(mux_test::ok_response(mux_test::connection_data({{"grid_id", "1"}, {"grid_name", "../../x/..\\y"}})),
                   false),
            "no exception");
  EXPECT_EQ(mux_->get_connection_def(), "cp_protocol=&grid_conf=x%2e%2e+y&grid_id=1");
  EXPECT_EQ(grid_setting("x.. y", "grid_id"), "1");
}

TEST_F(MuxHandshake, ServiceReconnect) {
  struct Case {
    const char* name;
    const char* service_here;
    const char* address;
    const char* outcome;
  };
  const Case cases[] = {
      {"service here", "1", "other.test", "no exception"},
      {"service elsewhere", "0", "other.test", "servicereconnect [other.test] [7615,443]"},
      {"unparsable service-here", "yes", "other.test", "servicereconnect [other.test] [7615,443]"},
      {"the original host itself", "0", "relay.test", "no exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options o;
    o.original = "relay.test:443";
    o.service_address = "Quor Lumvar";
    make(o);
    start(vexa::at_ssl_strict);
    const std::string headers = std::string("Service-Here: ") + c.service_here + "\r\nService-Address: " + c.address +
                                "\r\nService-Ports: 7615,443\r\n";
    EXPECT_EQ(answer(mux_test::ok_response(mux_test::connection_data({{"grid_id", "1"}}), headers), false), c.outcome);
    EXPECT_EQ(sink_->of_kind("service_announced").size(), 1u);
  }
  ASSERT_TRUE(service_);
  vexa::string_map params = {{"connect", "relay.test"}, {"original", "relay.test:443"}, {"http", "1"}};
  std::string new_target;
  EXPECT_TRUE(service_->move_into_params(params, &new_target));
  EXPECT_EQ(params,
            (vexa::string_map{{"connect", "other.test"}, {"original", "other.test"}, {"httpt_port", "7615,443"}}));
  EXPECT_EQ(new_target, "other.test");
}

TEST_F(MuxHandshake, GeoreconnectOnANewPublicIp) {
  struct Case {
    const char* name;
    bool allowed;
    const char* saved_ip;
    const char* outcome;
    const char* log;
  };
  const Case cases[] = {
      {"new IP", true, "192.0.2.1", "georeconnect []", "signalling georeconnect"},
      {"same IP", true, "192.0.2.50", "no exception", nullptr},
      {"not allowed", false, "", "no exception", "ignoring server's georeconnect suggestion!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xstd::set_config_string_ex(xstd::storage_user, "AutoTransport/Last public IP/.relay.test", c.saved_ip,
                               xstd::storage_file);
    options o;
    o.original = "geo*.relay.test";
    o.target = "abc*.relay.test";
    o.georeconnect = c.allowed;
    make(o);
    vexa_testing::log_catcher log;
    start(vexa::at_ssl_strict);
    EXPECT_EQ(answer(mux_test::ok_response(mux_test::connection_data({{"grid_id", "1"}}),
                                           "Public-Ip: 192.0.2.50\r\nGeoreconnect: 1\r\n"),
                     false),
              c.outcome);
    if (c.log) {
      EXPECT_TRUE(has_line(log, c.log));
    }
    EXPECT_EQ(xstd::get_config_string_ex(xstd::storage_user, "AutoTransport/Last public IP/.relay.test", nullptr),
              "192.0.2.50");
  }
}

TEST_F(MuxHandshake, GeoreconnectFlagAddsAddressChecksAndAddressReconnect) {
  vexa_testing::flag_switch flag("2022-07-20 LIB-1261 georeconnect ca", true);
  struct Case {
    const char* name;
    const char* headers;
    const char* outcome;
    bool georeconnect_too;
  };
  const Case cases[] = {
      {"address reconnect", "Address-Reconnect: near.relay.test\r\nAddress-Reconnect-Reason: closer\r\n",
       "georeconnect [near.relay.test]", false},
      {"service elsewhere and address reconnect",
       "Address-Reconnect: near.relay.test\r\nService-Here: 0\r\nService-Address: svc.test\r\n",
       "servicereconnect [svc.test] []", true},
      {"nothing to do", "", "no exception", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options o;
    o.original = "geo*.relay.test:443";
    o.target = "abc*.relay.test";
    o.georeconnect = true;
    o.service_address = "Quor Lumvar";
    make(o);
    vexa_testing::log_catcher log;
    start(vexa::at_ssl_strict);
    EXPECT_EQ(request_,
              "MUXV2 / HTTP/1.0\r\nConnection-Data: SSL\r\nUdp-Service-Access: 1\r\nCheck-Last-Public-Ip: ?\r\n"
              "Service-Address: Quor Lumvar\r\nService-Reconnect: 1\r\n"
              "Connection-Target-Original: geo*.relay.test:443\r\nConnection-Target: abc*.relay.test\r\n"
              "Connection-Service: Quor Lumvar\r\nConnection-No-Reverse-Proxy: 1\r\nCheck-Address: 1\r\n"
              "Lb-Support: 1\r\n\r\n");
    EXPECT_EQ(answer(mux_test::ok_response(mux_test::connection_data({{"grid_id", "1"}}), c.headers), false),
              c.outcome);
    if (service_) {
      EXPECT_EQ(service_->georeconnect_too, c.georeconnect_too);
      EXPECT_EQ(service_->geo.target, "near.relay.test");
      service_.reset();
    }
  }
}

TEST_F(MuxHandshake, AdditionalFlagAsksForTheAdditionalService) {
  vexa_testing::flag_switch flag("2019-11-06 LIB-1051 save additional to new target server", true);
  options o;
  o.additional = "3:files/more";
  make(o);
  start(vexa::at_ssl_strict);
  EXPECT_EQ(request_,
            "MUXV2 / HTTP/1.0\r\nConnection-Data: SSL\r\nUdp-Service-Access: 1\r\nService: files\r\n"
            "Service-Address: files\r\nConnection-Target-Original: relay.test\r\nConnection-Target: relay.test\r\n"
            "Connection-Service: Quor Lumvar\r\nLb-Support: 1\r\n\r\n");
  EXPECT_EQ(answer("HTTP/1.0 503 Busy\r\n\r\n", false), "ok response not received");
}

TEST_F(MuxHandshake, UdpDestinationTakesTheFirstPort) {
  make();
  start(vexa::at_ssl_strict);
  EXPECT_EQ(answer(mux_test::ok_response(mux_test::connection_data({{"grid_id", "1"}}),
                                         "Udp-Service-Address: 192.0.2.4\r\nUdp-Service-Ports: 7000,7001\r\n"),
                   false),
            "no exception");
  EXPECT_EQ(mux_->udp_destination(), "192.0.2.4:7000");
}

TEST(MuxRedirects, GeoreconnectMovesTheTargetAndKeepsThePorts) {
  struct Case {
    const char* target;
    const char* connect;
    const char* result;
  };
  const Case cases[] = {
      {"new.test", "old.test:443,80", "new.test:443,80"},
      {"new.test", "old.test", "new.test"},
      {"2001:db8::1", "old.test:443", "[2001:db8::1]:443"},
      {"", "old.test:443", "old.test:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    vexa::string_map params = {{"connect", c.connect}};
    vexa::rptMux::georeconnect(c.target).move_into_params(params);
    EXPECT_EQ(params["connect"], c.result);
  }
}

TEST(MuxRedirects, ServiceReconnectWithoutPortsKeepsTheOriginalPortsAndRunsTheGeoPart) {
  vexa::rptMux::servicereconnect redirect(true, vexa::rptMux::georeconnect("geo.test"), "svc.test", "");
  vexa::string_map params = {{"connect", "relay.test:443"}, {"original", "relay.test:443,80"}};
  EXPECT_TRUE(redirect.move_into_params(params, nullptr));
  EXPECT_EQ(params["original"], "svc.test");
  EXPECT_EQ(params["connect"], "geo.test:443,80");
  EXPECT_FALSE(redirect.georeconnect_too);

  vexa::rptMux::servicereconnect none(false, vexa::rptMux::georeconnect(""), "", "");
  vexa::string_map untouched = {{"connect", "relay.test"}};
  EXPECT_FALSE(none.move_into_params(untouched, nullptr));
  EXPECT_EQ(untouched, (vexa::string_map{{"connect", "relay.test"}}));
}

}  // namespace
