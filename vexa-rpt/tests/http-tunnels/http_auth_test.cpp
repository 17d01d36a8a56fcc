#include "vexa-rpt/http-tunnels/http_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/system/sysquery.h"
#include "base/text/encoding.h"
#include "base/core/xstd.h"
#include "testing/support.h"

namespace {

// "scheme{name=value,...}" for each scheme, so that a table row can say
// what a whole challenge set must hold.
std::string render(const xnet::http_auth_challenges& challenges) {
  std::string out;
  for (const auto& [scheme, params] : challenges) {
    out += scheme + "{";
    bool first = true;
    for (const auto& [name, value] : params) {
      if (!first) out += ",";
      first = false;
      out += "[" + name + "]=[" + value + "]";
    }
    out += "}";
  }
  return out;
}

xstd::http response_with(const std::vector<std::pair<std::string, std::string>>& fields) {
  xstd::http response;
  response.is_request = false;
  for (const auto& [name, value] : fields) response.fields[name].push_back(value);
  return response;
}

// Splits a Digest answer into its parts; quotes are kept so that the test
// sees which parts went out quoted.
std::map<std::string, std::string> digest_parts(const std::string& value) {
  EXPECT_EQ(value.rfind("Digest ", 0), 0u) << value;
  std::map<std::string, std::string> parts;
  for (const std::string& part : xstd::split(",", value.substr(7))) {
    const std::string trimmed = xstd::trim(" ", part);
    const size_t equals = trimmed.find('=');
    parts[trimmed.substr(0, equals)] = trimmed.substr(equals + 1);
  }
  return parts;
}

std::string unquoted(const std::string& text) { return xstd::trim("\"", text); }

TEST(HttpAuthFields, ProxyChoosesTheFieldNames) {
  EXPECT_EQ(xnet::get_field_authenticate(true), "Proxy-Authenticate");
  EXPECT_EQ(xnet::get_field_authenticate(false), "WWW-Authenticate");
  EXPECT_EQ(xnet::get_field_authorization(true), "Proxy-Authorization");
  EXPECT_EQ(xnet::get_field_authorization(false), "Authorization");
}

TEST(HttpAuthParse, ChallengeValues) {
  struct Case {
    const char* value;
    const char* parsed;  // nullptr: "Parse error"
  };
  const Case cases[] = {
      {"NTLM", "ntlm{}"},
      {"Basic ", "basic{}"},
      {"Basic realm=\"Proxy Land\"", "basic{[realm]=[Proxy Land]}"},
      {"Digest REALM=\"a, b\", Nonce=abc, qop=\"auth,auth-int\"",
       "digest{[nonce]=[abc],[qop]=[auth,auth-int],[realm]=[a, b]}"},
      {"Digest realm=\"\"", "digest{[realm]=[]}"},
      {"Digest a=1, b=", "digest{[a]=[1],[b]=[]}"},
      {"Digest a=1,b=2", "digest{[a]=[1],[b]=[2]}"},
      {"Digest a=1,  b=2", "digest{[a]=[1],[b]=[2]}"},
      {"Digest a = 1 ,\tb\t=\t\"2\" ", "digest{[a]=[1],[b]=[2]}"},
      {"Digest a=1, A=2", "digest{[a]=[2]}"},
      {"Digest nonce=ab/c+d==, realm=x", "digest{[nonce]=[ab/c+d==],[realm]=[x]}"},
      {"Basic realm=\"say \\\"hi\\\" \\\\ bye\"", "basic{[realm]=[say \"hi\" \\ bye]}"},
      // Several challenges on one line, as RFC 7235 lists them.
      {"Negotiate, NTLM", "negotiate{}ntlm{}"},
      {"NTLM, Basic realm=\"x, y\"", "basic{[realm]=[x, y]}ntlm{}"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", Basic realm=\"b\"",
       "basic{[realm]=[b]}digest{[nonce]=[n],[qop]=[auth],[realm]=[r]}"},
      {"Basic realm=\"b\", Digest realm=r, nonce=n", "basic{[realm]=[b]}digest{[nonce]=[n],[realm]=[r]}"},
      {" , Negotiate , , NTLM ,", "negotiate{}ntlm{}"},
      {"Digest realm=\"x\", nonce", "digest{[realm]=[x]}nonce{}"},
      // A token68 is kept whole, padding and letter case included.
      {"NTLM TlRMTVNTUAACAAAA", "ntlm{[]=[TlRMTVNTUAACAAAA]}"},
      {"NTLM TlRMTVNTUAACAAAA==", "ntlm{[]=[TlRMTVNTUAACAAAA==]}"},
      {"Negotiate YII+/w==, NTLM, Basic realm=\"r\"", "basic{[realm]=[r]}negotiate{[]=[YII+/w==]}ntlm{}"},
      {"Digest realm", "digest{[]=[realm]}"},
      {"Digest realm=\"x\" nonce=\"n\"", nullptr},
      {"Digest realm=\"x", nullptr},
      {"Basic realm=\"x\\\"", nullptr},
      {"Digest realm nonce", nullptr},
      {"NTLM abc== def", nullptr},
      {"Basic realm=x y", nullptr},
      {"Basic realm=x\"y\"", nullptr},
      {"Basic,realm=x", nullptr},
      {"realm=\"x\"", nullptr},
      {"\"Basic\"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const xstd::http response = response_with({{"Proxy-Authenticate", c.value}});
    if (c.parsed) {
      EXPECT_EQ(render(xnet::get_http_auth(response, true)), c.parsed);
    } else {
      EXPECT_EQ(vexa_testing::thrown_text([&] { xnet::get_http_auth(response, true); }),
                "/xnet/http_auth/parse:Parse error");
    }
  }
}

TEST(HttpAuthParse, CollectsEveryMatchingFieldOfTheReceivedHead) {
  xstd::http response;
  response.is_request = false;
  netbuf rest;
  ASSERT_TRUE(response.push(netbuf::from_string("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                "proxy-authenticate: Basic realm=\"squid\"\r\n"
                                                "WWW-Authenticate: Basic realm=\"origin\"\r\n"
                                                "Proxy-Authenticate: Digest realm=\"squid\", nonce=\"n1\"\r\n"
                                                "Proxy-Authenticate: Digest nonce=\"n2\", stale=true\r\n"
                                                "\r\n"),
                            rest));
  EXPECT_EQ(render(xnet::get_http_auth(response, true)),
            "basic{[realm]=[squid]}digest{[nonce]=[n2],[realm]=[squid],[stale]=[true]}");
  EXPECT_EQ(render(xnet::get_http_auth(response, false)), "basic{[realm]=[origin]}");
  EXPECT_EQ(render(xnet::get_http_auth(xstd::http(), true)), "");
}

TEST(HttpAuthParse, OneBadChallengeDiscardsTheWholeSet) {
  const xstd::http response =
      response_with({{"Proxy-Authenticate", "Basic realm=\"ok\""}, {"proxy-authenticate", "Digest nonce=\"n"}});
  EXPECT_EQ(vexa_testing::thrown_text([&] { xnet::get_http_auth(response, true); }),
            "/xnet/http_auth/parse:Parse error");
}

TEST(HttpAuthBasic, AnswersUserAndPasswordByteForByte) {
  struct Case {
    const char* user;
    const char* password;
    const char* value;
  };
  const Case cases[] = {
      {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"user", "", "Basic dXNlcjo="},
      {"user", "a:b:c", "Basic dXNlcjphOmI6Yw=="},
      {"J\xc3\xbcrgen", "p", "Basic SsO8cmdlbjpw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    xstd::http request = xstd::get_http_request("CONNECT", "relay.test:443", 1, 1);
    request.set_field("proxy-authorization", "Basic old");
    xnet::set_basic_auth(request, true, c.user, c.password);
    EXPECT_EQ(request.get_field("Proxy-Authorization"), c.value);
    EXPECT_EQ(request.fields.size(), 1u);
  }
}

TEST(HttpAuthBasic, UserWithColonIsRefusedAndRequestKept) {
  xstd::http request = xstd::get_http_request("CONNECT", "relay.test:443", 1, 1);
  request.set_field("Authorization", "Basic old");
  EXPECT_EQ(vexa_testing::thrown_text([&] { xnet::set_basic_auth(request, false, "a:b", "secret"); }),
            "/xnet/set_basic_auth:Username cannot contain ':'");
  EXPECT_EQ(request.get_field("Authorization"), "Basic old");
}

TEST(HttpAuthDigest, Rfc2617ExampleThroughTheHashSteps) {
  const std::string ha1 = xnet::digest_ha1("Mufasa", "testrealm@host.com", "Circle Of Life", false,
                                           "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b");
  EXPECT_EQ(ha1, "939e7578ed9e3c518a452acee763bce9");
  const std::string ha2 = xnet::digest_ha2("GET", "/dir/index.html", false, "");
  EXPECT_EQ(ha2, "39aff3a2bab6126f332b942af96d3366");
  EXPECT_EQ(xnet::digest_response(ha1, ha2, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "auth", "00000001", "0a4f113b"),
            "6629fae49393a05397450978507c4ef1");
}

TEST(HttpAuthDigest, SessAndAuthIntHashes) {
  const std::string plain = xnet::digest_ha1("u", "r", "p", false, "n", "c");
  EXPECT_EQ(plain, xstd::hexcode(vexa::get_md5("u:r:p")));
  EXPECT_EQ(xnet::digest_ha1("u", "r", "p", true, "n", "c"), xstd::hexcode(vexa::get_md5(plain + ":n:c")));
  EXPECT_EQ(xnet::digest_ha2("POST", "/x", true, "bh"), xstd::hexcode(vexa::get_md5("POST:/x:bh")));
  EXPECT_EQ(xnet::digest_response("h1", "h2", "n", "", "00000001", ""), xstd::hexcode(vexa::get_md5("h1:n:h2")));
}

TEST(HttpAuthDigest, CapabilityByAlgorithmAndQop) {
  struct Case {
    const char* algorithm;  // nullptr: absent
    const char* qop;        // nullptr: absent
    bool allow_auth_int;
    bool can;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, true},    {"MD5", nullptr, false, true},      {"", nullptr, false, true},
      {"MD5-sess", nullptr, false, false}, {"SHA-256", "auth", false, false}, {"md5-SESS", "auth", false, true},
      {nullptr, "auth-int", false, false}, {nullptr, "auth-int", true, true}, {nullptr, "AUTH", false, true},
      {nullptr, "auth, auth-int", true, true}, {nullptr, "auth-int, auth", false, false},
      {nullptr, ",,", false, true},       {nullptr, "token", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.algorithm ? c.algorithm : "(none)") + " / " + (c.qop ? c.qop : "(none)"));
    xnet::http_auth_params params{{"realm", "r"}, {"nonce", "n"}};
    if (c.algorithm) params["algorithm"] = c.algorithm;
    if (c.qop) params["qop"] = c.qop;
    EXPECT_EQ(xnet::can_digest_auth(params, c.allow_auth_int), c.can);
  }
}

class HttpAuthDigestAnswer : public ::testing::Test {
protected:
  // Answers params for user/password and checks the response against the
  // hash steps with the cnonce that went out.
  std::map<std::string, std::string> answer(const xnet::http_auth_params& params, bool allow_auth_int,
                                            const std::string& user = "Mufasa",
                                            const std::string& password = "Circle Of Life") {
    xnet::set_digest_auth(request_, true, params, user, password, allow_auth_int, body_);
    std::map<std::string, std::string> parts = digest_parts(request_.get_field("Proxy-Authorization"));
    const std::string qop = parts.count("qop") ? unquoted(parts["qop"]) : "";
    const std::string cnonce = parts.count("cnonce") ? unquoted(parts["cnonce"]) : "";
    const bool sess = unquoted(parts["algorithm"]) == "MD5-sess";
    const auto realm = params.find("realm");
    const std::string ha1 = xnet::digest_ha1(user, realm == params.end() ? "" : realm->second, password, sess,
                                             params.at("nonce"), cnonce);
    const std::string ha2 = xnet::digest_ha2(request_.method, request_.uri, qop == "auth-int",
                                             qop == "auth-int" ? xstd::hexcode(vexa::get_md5(body_)) : "");
    EXPECT_EQ(unquoted(parts["response"]),
              xnet::digest_response(ha1, ha2, params.at("nonce"), qop, qop.empty() ? "" : "00000001", cnonce));
    return parts;
  }

  xstd::http request_ = xstd::get_http_request("POST", "/dir/index.html", 1, 1);
  std::string body_ = "the body";
};

TEST_F(HttpAuthDigestAnswer, QopChoice) {
  struct Case {
    const char* qop;
    bool allow_auth_int;
    const char* answered;  // "" : no qop part
  };
  const Case cases[] = {
      {"auth,auth-int", false, "auth"},
      {"auth,auth-int", true, "auth-int"},
      {"auth-int,auth", true, "auth-int"},
      {"auth, auth-int", true, "auth"},
      {"Auth", false, "auth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.qop) + (c.allow_auth_int ? " with auth-int" : ""));
    std::map<std::string, std::string> parts =
        answer({{"realm", "testrealm@host.com"}, {"nonce", "dcd98b7102dd2f0e8b11d0f600bfb0c093"}, {"qop", c.qop}},
               c.allow_auth_int);
    EXPECT_EQ(parts["qop"], std::string("\"") + c.answered + "\"");
    EXPECT_EQ(parts["nc"], "00000001");
    EXPECT_THAT(parts["cnonce"], ::testing::MatchesRegex("\"[0-9a-f]{32}\""));
  }
}

TEST_F(HttpAuthDigestAnswer, PartsInOrderWithoutQop) {
  xnet::set_digest_auth(request_, true, {{"realm", "r"}, {"nonce", "n"}, {"algorithm", "md5"}}, "u", "", false,
                        body_);
  const std::string ha1 = xstd::hexcode(vexa::get_md5("u:r:"));
  const std::string ha2 = xstd::hexcode(vexa::get_md5("POST:/dir/index.html"));
  EXPECT_EQ(request_.get_field("Proxy-Authorization"),
            "Digest username=\"u\", realm=\"r\", algorithm=\"MD5\", uri=\"/dir/index.html\", nonce=\"n\", "
            "response=\"" +
                xstd::hexcode(vexa::get_md5(ha1 + ":n:" + ha2)) + "\"");
}

TEST_F(HttpAuthDigestAnswer, PartsInOrderWithQopOpaqueAndCharset) {
  xnet::set_digest_auth(request_, false,
                        {{"realm", ""}, {"nonce", "n"}, {"qop", "auth"}, {"algorithm", "md5-sess"}, {"opaque", ""},
                         {"charset", "UTF-8"}},
                        "u", "p", false, body_);
  EXPECT_THAT(request_.get_field("Authorization"),
              ::testing::MatchesRegex("Digest username=\"u\", realm=\"\", qop=\"auth\", algorithm=\"MD5-sess\", "
                                      "uri=\"/dir/index.html\", nonce=\"n\", nc=00000001, cnonce=\"[0-9a-f]{32}\", "
                                      "response=\"[0-9a-f]{32}\", opaque=\"\", charset=UTF-8"));
  EXPECT_EQ(request_.get_field("Proxy-Authorization"), "");
}

TEST_F(HttpAuthDigestAnswer, ResponseMatchesTheHashSteps) {
  answer({{"realm", "r"}, {"nonce", "n"}, {"qop", "auth-int"}, {"algorithm", "MD5-sess"}}, true);
  answer({{"nonce", "n"}}, false, "user", "");
  EXPECT_EQ(digest_parts(request_.get_field("Proxy-Authorization"))["realm"], "\"\"");
  EXPECT_EQ(digest_parts(request_.get_field("Proxy-Authorization")).count("opaque"), 0u);
}

// The challenge's values arrive unescaped; the answer quotes them again
// (answer checks that the response hashes them unescaped). The user goes
// out as typed.
TEST_F(HttpAuthDigestAnswer, QuotedPartsEscapeQuotesAndBackslashes) {
  const xstd::http response =
      response_with({{"Proxy-Authenticate", "Digest realm=\"a\\\"b\\\\c\", nonce=\"n\\\"1\", opaque=\"\\\\\""}});
  const xnet::http_auth_params params = xnet::get_http_auth(response, true).at("digest");
  std::map<std::string, std::string> parts = answer(params, false, "DOM\\alice");
  EXPECT_EQ(parts["username"], "\"DOM\\alice\"");
  EXPECT_EQ(parts["realm"], "\"a\\\"b\\\\c\"");
  EXPECT_EQ(parts["nonce"], "\"n\\\"1\"");
  EXPECT_EQ(parts["opaque"], "\"\\\\\"");
}

TEST_F(HttpAuthDigestAnswer, RefusalsLeaveTheRequestUnchanged) {
  struct Case {
    const char* user;
    const char* algorithm;
    const char* qop;
    const char* text;
  };
  const Case cases[] = {
      {"a\"b", "MD5", "auth", "/xnet/set_digest_auth:Username cannot contain double quote"},
      {"u", "MD5-sess", "", "/xnet/set_digest_auth:Cannot perform digest authorization"},
      {"u", "SHA-256", "auth", "/xnet/set_digest_auth:Cannot perform digest authorization"},
      {"u", "MD5", "auth-int", "/xnet/set_digest_auth:Cannot perform digest authorization"},
      {"u", "MD5", "auth-int, auth", "/xnet/set_digest_auth:Cannot perform digest authorization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    request_.set_field("Proxy-Authorization", "Basic old");
    const xnet::http_auth_params params{{"nonce", "n"}, {"algorithm", c.algorithm}, {"qop", c.qop}};
    EXPECT_EQ(vexa_testing::thrown_text([&] { xnet::set_digest_auth(request_, true, params, c.user, "p", false, ""); }),
              c.text);
    EXPECT_EQ(request_.get_field("Proxy-Authorization"), "Basic old");
  }
}

TEST_F(HttpAuthDigestAnswer, LineBreakInUserIsRefusedWhenWritten) {
  xnet::set_digest_auth(request_, true, {{"nonce", "n"}}, "u\r\nX-Injected: 1", "p", false, "");
  netbuf out;
  EXPECT_THAT(vexa_testing::thrown_text([&] { request_.pop(out); }),
              ::testing::StartsWith("Invalid HTTP field value: Digest username=\"u\r\nX-Injected: 1\""));
}

}  // namespace
