#include "vexa-rpt/http-tunnels/httpt_auth_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/text/encoding.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vexa-rpt/http-tunnels/http_auth.h"
#include "vexa-rpt/http-tunnels/ntlm.h"

namespace {

using engine = vexa::httpt_auth_engine;

const char* const k_log = "HTTP tunnel authenticator";
const char* const k_host = "proxy.test";
const int k_port = 3128;
const char* const k_hostport = "proxy.test:3128";
const char* const k_password = "s3cr3t-pw";

std::string b64(const std::string& text) {
  return xstd::encode_base64(text.data(), static_cast<int>(text.size()), xstd::base64_encoding).to_string();
}

std::string ntlm_challenge_value() {
  std::string message = std::string("NTLMSSP", 8) + std::string("\x02\x00\x00\x00", 4) + std::string(8, '\0');
  message += std::string("\x05\x82\x08\x00", 4);
  message += "\x01\x23\x45\x67\x89\xab\xcd\xef";
  return "NTLM " + b64(message);
}

// One answer of the scripted proxy: a response head the test writes, the
// body it declares and whatever follows (a tunnel's first bytes).
struct answer {
  int status;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  std::string after;
};

std::string wire(const answer& a) {
  xstd::http head;
  head.is_request = false;
  head.version = "HTTP/1.1";
  head.status = a.status;
  for (const auto& [name, value] : a.fields) head.fields[name].push_back(value);
  if (!a.body.empty()) head.set_field("Content-Length", std::to_string(a.body.size()));
  netbuf out;
  head.pop(out);
  return out.to_string() + a.body + a.after;
}

const std::pair<std::string, std::string> k_basic{"Proxy-Authenticate", "Basic realm=\"proxy\""};
const std::pair<std::string, std::string> k_digest{"Proxy-Authenticate",
                                                   "Digest realm=\"proxy\", nonce=\"abc123\", qop=\"auth\""};
const std::pair<std::string, std::string> k_digest_int{"Proxy-Authenticate",
                                                       "Digest realm=\"proxy\", nonce=\"abc123\", qop=\"auth-int\""};
const std::pair<std::string, std::string> k_ntlm{"Proxy-Authenticate", "NTLM"};
const std::pair<std::string, std::string> k_octet{"Content-Type", "application/octet-stream"};

using creds = std::vector<std::pair<std::string, std::string>>;

// Answers the prompt from a list; refuses once the list is used up.
class scripted_password final : public engine::i_httpt_password {
public:
  explicit scripted_password(std::vector<std::pair<std::string, std::string>> answers)
      : answers_(std::move(answers)) {}
  vexa::executor prompt_executor() override { return vexa::executor::immediate(); }
  void get_credentials(bool retry, const std::string& hostport, std::string& user, std::string& password) override {
    retries.push_back(retry);
    EXPECT_EQ(hostport, k_hostport);
    if (next_ >= answers_.size()) throw vexa::exception("prompt refused");
    user = answers_[next_].first;
    password = answers_[next_].second;
    ++next_;
  }
  std::vector<bool> retries;

private:
  std::vector<std::pair<std::string, std::string>> answers_;
  size_t next_ = 0;
};

// Plays the tunnel connection's part: sends what the engine writes to the
// scripted proxy, feeds its answers back, prompts, reconnects and makes new
// engines as the result codes say.
struct drive_outcome {
  std::vector<int32_t> codes;
  std::vector<xstd::http> requests;
  std::vector<std::string> sent_for_log;
  int connections = 1;
  std::string flushed;
  std::string failure;
  std::unique_ptr<engine> last;
};

drive_outcome drive(const xstd::http& request, const std::vector<answer>& answers, scripted_password& prompt,
                    const engine* previous = nullptr) {
  drive_outcome o;
  o.last = std::make_unique<engine>(request, k_host, k_port, previous);
  size_t next_answer = 0;
  netbuf in;
  for (int rounds = 0; rounds < 40; ++rounds) {
    vexa::netmt_packet_handled handled;
    netbuf out;
    int32_t code = 0;
    try {
      code = o.last->received(in, handled, out);
    } catch (const vexa::exception& e) {
      o.failure = e.description();
      return o;
    }
    in.clear();
    o.codes.push_back(code);
    if (!out.empty()) {
      xstd::http sent;
      netbuf rest;
      o.sent_for_log.push_back(engine::text_for_log(out));
      EXPECT_TRUE(sent.push(out, rest));
      o.requests.push_back(sent);
    }
    std::string user;
    std::string password;
    switch (code) {
      case engine::auth_continue:
        if (next_answer >= answers.size()) {
          o.failure = "proxy has no more answers";
          return o;
        }
        in = netbuf::from_string(wire(answers[next_answer++]));
        break;
      case engine::auth_need_credentials:
      case engine::auth_failed:
        try {
          prompt.get_credentials(code == engine::auth_failed, k_hostport, user, password);
        } catch (const vexa::exception& e) {
          o.failure = e.description();
          return o;
        }
        o.last->set_credentials(k_hostport, user, password);
        break;
      case engine::auth_reset_connection:
        ++o.connections;
        o.last->connection_was_reset();
        break;
      case engine::auth_new_engine:
        ++o.connections;
        o.last = std::make_unique<engine>(request, k_host, k_port, o.last.get());
        break;
      case engine::auth_done: {
        netbuf data;
        vexa::netmt_packet_handled joined;
        o.last->flush_received(data, joined);
        o.flushed = data.to_string();
        return o;
      }
      default:
        return o;
    }
  }
  o.failure = "no end";
  return o;
}

xstd::http make_request(const std::string& method, const std::string& connection = "") {
  xstd::http r = xstd::get_http_request(method, method == "CONNECT" ? "relay.test:443" : "/webaccess/x", 1, 1);
  r.set_field("Host", "relay.test");
  if (!connection.empty()) r.set_field("Connection", connection);
  return r;
}

// The scheme word of every request's Proxy-Authorization ("" without one).
std::vector<std::string> schemes(const std::vector<xstd::http>& requests) {
  std::vector<std::string> result;
  for (const xstd::http& r : requests) {
    const std::string value = r.get_field("Proxy-Authorization");
    result.push_back(value.substr(0, value.find(' ')));
  }
  return result;
}

class HttptAuthEngine : public ::testing::Test {
protected:
  void SetUp() override { xnet_ntlm_saved_ = g_xnet_http_ntlm_ff_test; g_xnet_http_ntlm_ff_test = true; }
  void TearDown() override { g_xnet_http_ntlm_ff_test = xnet_ntlm_saved_; }

  // No line of the authenticator may carry the password or an answer.
  void expect_no_secret_logged() const {
    for (const std::string& line : catcher_.lines) {
      EXPECT_EQ(line.find(k_password), std::string::npos) << line;
      EXPECT_EQ(line.find("Proxy-Authorization"), std::string::npos) << line;
      EXPECT_EQ(line.find(b64(std::string("alice:") + k_password)), std::string::npos) << line;
    }
  }
  bool logged(const std::string& text) const {
    for (const std::string& line : catcher_.lines)
      if (line == std::string(k_log) + ": " + text) return true;
    return false;
  }

  vexa_testing::log_catcher catcher_{{k_log}};
  bool xnet_ntlm_saved_ = false;
};

TEST_F(HttptAuthEngine, ExchangesAgainstScriptedProxy) {
  using A = engine;
  const answer ok_octet{200, {k_octet}, "", "TUNNEL"};
  struct Case {
    const char* name;
    xstd::http request;
    std::vector<answer> answers;
    std::vector<std::pair<std::string, std::string>> credentials;
    std::vector<int32_t> codes;
    std::vector<std::string> schemes;
    std::vector<bool> prompts;
    int connections;
    std::string flushed;
    const char* log_line;
  };
  const std::string ch = ntlm_challenge_value();
  const Case cases[] = {
      {"none", make_request("CONNECT"), {{200, {}, "", "data"}}, {}, {A::auth_continue, A::auth_done}, {""}, {}, 1,
       "data", "OK"},
      {"digest", make_request("CONNECT"), {{407, {k_digest, k_basic}, "", ""}, {200, {}, "", ""}},
       {{"alice", k_password}},
       {A::auth_continue, A::auth_need_credentials, A::auth_reset_connection, A::auth_continue, A::auth_done},
       {"", "Digest"}, {false}, 2, "", "Trying Digest"},
      {"basic", make_request("CONNECT"), {{407, {k_basic}, "", ""}, {200, {}, "", ""}}, {{"alice", k_password}},
       {A::auth_continue, A::auth_need_credentials, A::auth_reset_connection, A::auth_continue, A::auth_done},
       {"", "Basic"}, {false}, 2, "", "Trying Basic"},
      {"digest auth-int only falls back to basic", make_request("CONNECT"),
       {{407, {k_digest_int, k_basic}, "", ""}, {200, {}, "", ""}}, {{"alice", k_password}},
       {A::auth_continue, A::auth_need_credentials, A::auth_reset_connection, A::auth_continue, A::auth_done},
       {"", "Basic"}, {false}, 2, "", "Trying Basic"},
      {"ntlm", make_request("CONNECT"),
       {{407, {k_ntlm}, "", ""}, {407, {{"Proxy-Authenticate", ch}}, "challenge body", ""}, {200, {}, "", "x"}},
       {{"DOM\\bob", k_password}},
       {A::auth_continue, A::auth_need_credentials, A::auth_reset_connection, A::auth_continue, A::auth_continue,
        A::auth_done},
       {"", "NTLM", "NTLM"}, {false}, 2, "x", "NTLM 2->3"},
      {"digest auth-int only falls back to ntlm", make_request("CONNECT"),
       {{407, {k_digest_int, k_ntlm}, "", ""}}, {{"bob", k_password}},
       {A::auth_continue, A::auth_need_credentials, A::auth_reset_connection, A::auth_continue}, {"", "NTLM"},
       {false}, 2, "", "Trying NTLM"},
      // Several challenges on one line are weighed like challenges on lines
      // of their own.
      {"negotiate and ntlm on one line", make_request("CONNECT"),
       {{407, {{"Proxy-Authenticate", "Negotiate, NTLM"}}, "", ""},
        {407, {{"Proxy-Authenticate", ch}}, "", ""},
        {200, {}, "", ""}},
       {{"DOM\\bob", k_password}},
       {A::auth_continue, A::auth_need_credentials, A::auth_reset_connection, A::auth_continue, A::auth_continue,
        A::auth_done},
       {"", "NTLM", "NTLM"}, {false}, 2, "", "Trying NTLM"},
      {"ntlm and basic on one line", make_request("CONNECT"),
       {{407, {{"Proxy-Authenticate", "NTLM, Basic realm=\"proxy\""}}, "", ""}, {200, {}, "", ""}},
       {{"alice", k_password}},
       {A::auth_continue, A::auth_need_credentials, A::auth_reset_connection, A::auth_continue, A::auth_done},
       {"", "Basic"}, {false}, 2, "", "Trying Basic"},
      {"basic and digest on one line", make_request("CONNECT"),
       {{407, {{"Proxy-Authenticate", "Basic realm=\"proxy\", Digest realm=\"proxy\", nonce=\"abc\", qop=auth"}},
         "", ""},
        {200, {}, "", ""}},
       {{"alice", k_password}},
       {A::auth_continue, A::auth_need_credentials, A::auth_reset_connection, A::auth_continue, A::auth_done},
       {"", "Digest"}, {false}, 2, "", "Trying Digest"},
      {"negotiate alone", make_request("CONNECT"), {{407, {{"Proxy-Authenticate", "Negotiate"}}, "", ""}},
       {{"bob", k_password}}, {A::auth_continue, A::auth_need_credentials, A::auth_error}, {""}, {false}, 1, "",
       "No known authentication algorithm"},
      {"no usable scheme", make_request("CONNECT"), {{407, {k_digest_int}, "", ""}}, {{"bob", k_password}},
       {A::auth_continue, A::auth_need_credentials, A::auth_error}, {""}, {false}, 1, "",
       "No known authentication algorithm"},
      {"second 407 on basic, wrong password prompts again and a new engine retries", make_request("CONNECT"),
       {{407, {k_basic}, "", ""}, {407, {k_basic}, "", ""}, {407, {k_basic}, "", ""}, {200, {}, "", ""}},
       {{"alice", "wrong"}, {"alice", k_password}},
       {A::auth_continue, A::auth_need_credentials, A::auth_reset_connection, A::auth_continue, A::auth_failed,
        A::auth_new_engine, A::auth_continue, A::auth_reset_connection, A::auth_continue, A::auth_done},
       {"", "Basic", "", "Basic"}, {false, true}, 4, "", "HTTP authentication failed"},
      {"second 407 on digest with a refused retry", make_request("CONNECT"),
       {{407, {k_digest}, "", ""}, {407, {k_digest}, "", ""}}, {{"alice", "wrong"}},
       {A::auth_continue, A::auth_need_credentials, A::auth_reset_connection, A::auth_continue, A::auth_failed},
       {"", "Digest"}, {false, true}, 2, "", "HTTP authentication failed"},
      {"407 after the ntlm authenticate message", make_request("CONNECT"),
       {{407, {k_ntlm}, "", ""}, {407, {{"Proxy-Authenticate", ch}}, "", ""}, {407, {k_ntlm}, "", ""}},
       {{"bob", "wrong"}},
       {A::auth_continue, A::auth_need_credentials, A::auth_reset_connection, A::auth_continue, A::auth_continue,
        A::auth_failed},
       {"", "NTLM", "NTLM"}, {false, true}, 2, "", "NTLM authentication failed"},
      {"redirect", make_request("CONNECT"), {{302, {{"Location", "http://elsewhere/"}}, "", ""}}, {},
       {A::auth_continue, A::auth_error}, {""}, {}, 1, "", "Redirect (error): http://elsewhere/"},
      {"401 from the origin", make_request("CONNECT"), {{401, {{"WWW-Authenticate", "Basic realm=\"o\""}}, "", ""}},
       {}, {A::auth_continue, A::auth_error}, {""}, {}, 1, "", "Cannot handle response code 401"},
      {"invalid 200 to a GET", make_request("GET"), {{200, {{"Content-Type", "text/html"}}, "", ""}}, {},
       {A::auth_continue, A::auth_error}, {""}, {}, 1, "", "Invalid 200 response"},
      {"200 to a GET tunnel, type in any case", make_request("GET"),
       {{200, {{"Content-Type", "Application/Octet-Stream"}}, "", "TUNNEL"}}, {},
       {A::auth_continue, A::auth_done}, {""}, {}, 1, "TUNNEL", "OK"},
      {"101 upgrade", make_request("GET", "keep-alive, Upgrade"), {{101, {}, "", "frame"}}, {},
       {A::auth_continue, A::auth_done}, {""}, {}, 1, "frame", "OK (protocol)"},
      {"101 upgrade with a declared body", make_request("GET", "Upgrade"), {{101, {}, "skip", "frame"}}, {},
       {A::auth_continue, A::auth_done}, {""}, {}, 1, "frame", "Response content done"},
      {"200 to an upgrade request", make_request("GET", "Upgrade"), {ok_octet}, {},
       {A::auth_continue, A::auth_error}, {""}, {}, 1, "", "Cannot handle response code 200"},
      {"101 without upgrade", make_request("GET"), {{101, {}, "", ""}}, {}, {A::auth_continue, A::auth_error},
       {""}, {}, 1, "", "Cannot handle response code 101"},
      {"credentials prompt refuses", make_request("CONNECT"), {{407, {k_basic}, "", ""}}, {},
       {A::auth_continue, A::auth_need_credentials}, {""}, {false}, 1, "", "Credentials were not (yet) provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    catcher_.lines.clear();
    scripted_password prompt(c.credentials);
    const drive_outcome o = drive(c.request, c.answers, prompt);
    EXPECT_EQ(o.codes, c.codes);
    EXPECT_EQ(schemes(o.requests), c.schemes);
    EXPECT_EQ(prompt.retries, c.prompts);
    EXPECT_EQ(o.connections, c.connections);
    EXPECT_EQ(o.flushed, c.flushed);
    EXPECT_TRUE(logged(c.log_line)) << c.log_line;
    expect_no_secret_logged();
    ASSERT_EQ(o.sent_for_log.size(), o.requests.size());
    for (size_t i = 0; i < o.requests.size(); ++i) {
      const std::string value = o.requests[i].get_field("Proxy-Authorization");
      const std::string scheme = value.substr(0, value.find(' '));
      EXPECT_EQ(o.sent_for_log[i].find(k_password), std::string::npos);
      EXPECT_EQ(o.sent_for_log[i].find(scheme.empty() ? "Proxy-Authorization" : scheme + " "), std::string::npos)
          << o.sent_for_log[i];
      EXPECT_NE(o.sent_for_log[i].find(o.requests[i].method + " "), std::string::npos);
    }
  }
}

TEST(HttptAuthEngineLog, SentHeadLosesOnlyTheAuthorizationValues) {
  struct Case {
    const char* name;
    std::string out;
    std::string logged;
  };
  const Case cases[] = {
      {"both fields, any case and spacing",
       "CONNECT a:443 HTTP/1.1\r\nHost: a\r\nProxy-Authorization: Basic YWxpY2U6cHc=\r\nauthorization \t: Digest "
       "x=\"1\"\r\nX-Authorization: kept\r\n\r\n",
       "CONNECT a:443 HTTP/1.1\r\nHost: a\r\nProxy-Authorization:\r\nauthorization \t:\r\nX-Authorization: "
       "kept\r\n\r\n"},
      {"bare line feeds", "GET / HTTP/1.1\nPROXY-AUTHORIZATION: NTLM TlRMTVNTUAAB\n\n",
       "GET / HTTP/1.1\nPROXY-AUTHORIZATION:\n\n"},
      {"body after the head is kept", "POST / HTTP/1.1\r\n\r\nAuthorization: body\r\n",
       "POST / HTTP/1.1\r\n\r\nAuthorization: body\r\n"},
      {"incomplete last line", "GET / HTTP/1.1\r\nAuthorization: Basic abc",
       "GET / HTTP/1.1\r\nAuthorization:"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine::text_for_log(netbuf::from_string(c.out)), c.logged);
  }
}

TEST_F(HttptAuthEngine, AnswersCarryThePromptedCredentials) {
  scripted_password prompt(creds{{"alice", k_password}});
  const drive_outcome basic = drive(make_request("CONNECT"), {{407, {k_basic}, "", ""}, {200, {}, "", ""}}, prompt);
  ASSERT_EQ(basic.requests.size(), 2u);
  EXPECT_EQ(basic.requests[1].get_field("Proxy-Authorization"), "Basic " + b64(std::string("alice:") + k_password));
  EXPECT_EQ(basic.requests[1].uri, "relay.test:443");

  scripted_password digest_prompt(creds{{"alice", k_password}});
  const drive_outcome digest =
      drive(make_request("CONNECT"), {{407, {k_digest}, "", ""}, {200, {}, "", ""}}, digest_prompt);
  ASSERT_EQ(digest.requests.size(), 2u);
  const std::string value = digest.requests[1].get_field("Proxy-Authorization");
  EXPECT_NE(value.find("username=\"alice\""), std::string::npos) << value;
  EXPECT_NE(value.find("nonce=\"abc123\""), std::string::npos) << value;
  EXPECT_EQ(value.find(k_password), std::string::npos) << value;
  expect_no_secret_logged();
}

TEST_F(HttptAuthEngine, NtlmSendsTheAuthenticateMessageOfTheChallenge) {
  const std::string ch = ntlm_challenge_value();
  struct Case {
    const char* user;
    const char* ntlm_user;
    const char* domain;
  };
  const Case cases[] = {{"DOM\\bob", "bob", "DOM"}, {"bob@DOM", "bob", "DOM"}, {".\\bob", "bob", ""},
                        {"bob", "bob", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    catcher_.lines.clear();
    scripted_password prompt(creds{{c.user, k_password}});
    const drive_outcome o = drive(
        make_request("CONNECT"),
        {{407, {k_ntlm}, "", ""}, {407, {{"Proxy-Authenticate", ch}}, "", ""}, {200, {}, "", ""}}, prompt);
    ASSERT_EQ(o.requests.size(), 3u);
    xstd::http negotiate = make_request("CONNECT");
    xnet::set_ntlm_ff_auth1(negotiate, true);
    EXPECT_EQ(o.requests[1].get_field("Proxy-Authorization"), negotiate.get_field("Proxy-Authorization"));
    xstd::http challenge;
    challenge.is_request = false;
    challenge.status = 407;
    challenge.set_field("Proxy-Authenticate", ch);
    xstd::http authenticate = make_request("CONNECT");
    xnet::set_ntlm_ff_auth3(authenticate, true, challenge, c.domain, c.ntlm_user, k_password);
    EXPECT_EQ(o.requests[2].get_field("Proxy-Authorization"), authenticate.get_field("Proxy-Authorization"));
    EXPECT_TRUE(logged(std::string("NTLM user=[") + c.ntlm_user + "] domain=[" + c.domain + "]"));
    expect_no_secret_logged();
  }
}

// A POST engine is made from the engine of the GET connection before it.
TEST_F(HttptAuthEngine, PostProbesWithZeroLengthOnceAuthenticationWasNeeded) {
  scripted_password prompt(creds{{"alice", k_password}});
  const drive_outcome get =
      drive(make_request("GET"), {{407, {k_basic}, "", ""}, {200, {k_octet}, "", ""}}, prompt);
  ASSERT_EQ(get.codes.back(), engine::auth_done);

  xstd::http post = make_request("POST");
  post.set_field("Content-Length", "1000");
  const drive_outcome probed = drive(post, {{407, {k_basic}, "", ""}}, prompt, get.last.get());
  EXPECT_EQ(probed.codes, (std::vector<int32_t>{engine::auth_continue, engine::auth_reset_connection,
                                                engine::auth_done}));
  ASSERT_EQ(probed.requests.size(), 2u);
  EXPECT_EQ(probed.requests[0].get_field("Content-Length"), "0");
  EXPECT_EQ(probed.requests[0].get_field("Proxy-Authorization"), "");
  EXPECT_EQ(probed.requests[1].get_field("Content-Length"), "1000");
  EXPECT_EQ(probed.requests[1].get_field("Proxy-Authorization"), "Basic " + b64(std::string("alice:") + k_password));
  EXPECT_TRUE(logged("Using null POST probe to retrieve server challenge"));
  EXPECT_TRUE(logged("Assuming OK for POST"));
  EXPECT_EQ(prompt.retries, std::vector<bool>{false});

  scripted_password none(creds{});
  const drive_outcome plain_get = drive(make_request("GET"), {{200, {k_octet}, "", ""}}, none);
  const drive_outcome plain = drive(post, {}, none, plain_get.last.get());
  EXPECT_EQ(plain.codes, std::vector<int32_t>{engine::auth_done});
  ASSERT_EQ(plain.requests.size(), 1u);
  EXPECT_EQ(plain.requests[0].get_field("Content-Length"), "1000");
}

TEST_F(HttptAuthEngine, PostNtlmRestoresLengthOnlyWithTheAuthenticateMessage) {
  scripted_password prompt(creds{{"bob", k_password}});
  const drive_outcome get = drive(make_request("GET"),
                                  {{407, {k_ntlm}, "", ""},
                                   {407, {{"Proxy-Authenticate", ntlm_challenge_value()}}, "", ""},
                                   {200, {k_octet}, "", ""}},
                                  prompt);
  ASSERT_EQ(get.codes.back(), engine::auth_done);
  xstd::http post = make_request("POST");
  post.set_field("Content-Length", "77");
  const drive_outcome o = drive(
      post, {{407, {k_ntlm}, "", ""}, {407, {{"Proxy-Authenticate", ntlm_challenge_value()}}, "", ""}}, prompt,
      get.last.get());
  EXPECT_EQ(o.codes.back(), engine::auth_done);
  std::vector<std::string> lengths;
  for (const xstd::http& r : o.requests) lengths.push_back(r.get_field("Content-Length"));
  EXPECT_EQ(lengths, (std::vector<std::string>{"0", "0", "77"}));
  EXPECT_EQ(schemes(o.requests), (std::vector<std::string>{"", "NTLM", "NTLM"}));
  EXPECT_EQ(prompt.retries, std::vector<bool>{false});
}

// Counts how many of its handles have been released.
struct handle_probe final : vexa::refc_obj_class {
  explicit handle_probe(int& released) : released_(released) {}
  ~handle_probe() override { ++released_; }
  int& released_;
};

vexa::netmt_packet_handled probe_handle(int& released) {
  return vexa::netmt_packet_handled(vexa::refc_voidp::of(new handle_probe(released)));
}

TEST_F(HttptAuthEngine, ConnectBodyAndSplitHeadAreConsumedBlockByBlock) {
  engine e(make_request("CONNECT"), k_host, k_port, nullptr);
  int released = 0;
  const std::string head = "HTTP/1.1 200 Connection established\r\nContent-Length: 5\r\n\r\n";
  struct Step {
    std::string bytes;
    int32_t code;
    int released_after;
  };
  const Step steps[] = {
      {"", engine::auth_continue, 0},
      {head.substr(0, 10), engine::auth_continue, 1},
      {head.substr(10) + "ab", engine::auth_continue, 2},
      {"cd", engine::auth_continue, 3},
      {"eTUN", engine::auth_done, 3},
      {"NEL", engine::auth_done, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.bytes);
    netbuf in = netbuf::from_string(s.bytes);
    vexa::netmt_packet_handled handled;
    if (!s.bytes.empty()) handled = probe_handle(released);
    netbuf out;
    EXPECT_EQ(e.received(in, handled, out), s.code);
    EXPECT_EQ(released, s.released_after);
  }
  netbuf data;
  vexa::netmt_packet_handled joined;
  e.flush_received(data, joined);
  EXPECT_EQ(data.to_string(), "TUNNEL");
  EXPECT_EQ(released, 3);
  joined.reset();
  EXPECT_EQ(released, 5);
  EXPECT_TRUE(logged("Waiting for response content to be complete (done = 2 bytes, total = 5 bytes)"));
  EXPECT_TRUE(logged("Waiting for response content to be complete (done = 5 bytes, total = 5 bytes)"));
}

TEST_F(HttptAuthEngine, CallsInTheWrongStateAreRefused) {
  scripted_password none(creds{});
  xstd::http post = make_request("POST");
  EXPECT_EQ(vexa_testing::thrown_text([&] { engine e(post, k_host, k_port, nullptr); }),
            ":Error in 'httpt_auth_engine'");

  engine e(make_request("CONNECT"), k_host, k_port, nullptr);
  netbuf data;
  vexa::netmt_packet_handled handled;
  EXPECT_EQ(vexa_testing::thrown_text([&] { e.set_credentials(k_hostport, "a", "b"); }),
            ":Error in 'set_credentials'");
  EXPECT_EQ(vexa_testing::thrown_text([&] { e.flush_received(data, handled); }), ":Error in 'flush_received'");
  EXPECT_EQ(vexa_testing::thrown_text([&] { e.connection_was_reset(); }), ":Error in 'connection_was_reset'");

  netbuf in;
  netbuf out;
  e.received(in, handled, out);
  in = netbuf::from_string(wire({407, {k_basic}, "", ""}));
  ASSERT_EQ(e.received(in, handled, out), engine::auth_need_credentials);
  EXPECT_EQ(vexa_testing::thrown_text([&] { e.set_credentials("other.test:3128", "a", "b"); }),
            ":Error in 'set_credentials'");
  e.set_credentials(k_hostport, "a", "b");
  EXPECT_EQ(vexa_testing::thrown_text([&] { e.flush_received(data, handled); }), ":Error in 'flush_received'");
}

TEST_F(HttptAuthEngine, BadAnswersThrowTheCodecErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n", "Invalid Content-Length"},
      {"bad challenge", "HTTP/1.1 407 No\r\nProxy-Authenticate: Basic realm=\"x\r\n\r\n",
       "/xnet/http_auth/parse:Parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine e(make_request("CONNECT"), k_host, k_port, nullptr);
    netbuf in;
    netbuf out;
    vexa::netmt_packet_handled handled;
    e.received(in, handled, out);
    in = netbuf::from_string(c.bytes);
    const std::string failure = vexa_testing::thrown_text([&] {
      if (e.received(in, handled, out) == engine::auth_need_credentials) {
        e.set_credentials(k_hostport, "alice", k_password);
        e.received(in, handled, out);
      }
    });
    EXPECT_EQ(failure, c.error);
  }
}

}  // namespace
