#include "base/text/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/text/encoding.h"
#include "testing/support.h"

namespace {

using string_map = std::map<std::string, std::string>;
using vexa::urlencode_strict;
using vexa::urlencode_unreserved;
using vexa_testing::python_lines;

TEST(Urlencode, Table) {
  struct Case {
    std::string text;
    vexa::urlencode_mode mode;
    bool plus_for_space;
    std::string encoded;
  };
  const Case cases[] = {
      {"a b/~", urlencode_strict, true, "a+b%2f%7e"},
      {"a b/~", urlencode_unreserved, false, "a%20b%2f~"},
      {"A-z_0.9~", urlencode_strict, false, "A%2dz_0%2e9%7e"},
      {"A-z_0.9~", urlencode_unreserved, false, "A-z_0.9~"},
      {"+%&=", urlencode_unreserved, true, "%2b%25%26%3d"},
      {"\xC3\xA9\xFF", urlencode_unreserved, false, "%c3%a9%ff"},
      {std::string("\0\n", 2), urlencode_strict, false, "%00%0a"},
      {"", urlencode_strict, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(vexa::urlencode(c.text, c.mode, c.plus_for_space), c.encoded);
  }
}

TEST(Urlencode, LiteralBytesOfEachMode) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    SCOPED_TRACE(byte);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const bool strict_literal = alnum || c == '_';
    const bool unreserved_literal = strict_literal || c == '-' || c == '.' || c == '~';
    std::string escaped = "%";
    xstd::push_hexchar(escaped, c);
    EXPECT_EQ(vexa::urlencode(std::string(1, c), urlencode_strict, false),
              strict_literal ? std::string(1, c) : escaped);
    EXPECT_EQ(vexa::urlencode(std::string(1, c), urlencode_unreserved, false),
              unreserved_literal ? std::string(1, c) : escaped);
  }
}

TEST(Urldecode, Table) {
  struct Case {
    std::string text;
    bool plus_is_space;
    std::string decoded;
  };
  const Case cases[] = {
      {"a%4", true, "a"},
      {"%zz", true, std::string(1, '\0')},
      {"a+b", true, "a b"},
      {"a+b", false, "a+b"},
      {"%41%62%2B", false, "Ab+"},
      {"%c3%A9", false, "\xC3\xA9"},
      {"%", false, ""},
      {"ab%", false, "ab"},
      {"ab%4x", false, "ab@"},
      {"%%41", false, "\x04" "1"},
      {"%g1", false, "\x01"},
      {"%20+%2b", true, "  +"},
      {"a%2", false, "a"},
      {"a%2%41", false, "a 41"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(vexa::urldecode(c.text, c.plus_is_space), c.decoded);
    EXPECT_EQ(vexa::urldecode(vexa::string_ref(c.text), c.plus_is_space), c.decoded);
  }
  EXPECT_EQ(xstd::urldecode("x+y%21"), "x y!");
}

TEST(Urldecode, ViewIsReadOnlyWithinItsBounds) {
  const std::string text = "a%41%42";
  EXPECT_EQ(vexa::urldecode(vexa::string_ref(text.data(), 5), false), "aA");
  EXPECT_EQ(vexa::urldecode(vexa::string_ref(text.data(), 6), false), "aA");
  EXPECT_EQ(vexa::urldecode(std::string("a\0b", 3), false), std::string("a\0b", 3));
}

TEST(Urldecode, UndoesUrlencode) {
  std::mt19937 random(31);
  for (int round = 0; round < 500; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 30);
    for (int i = 0; i < length; ++i) text += static_cast<char>(random() % 256);
    for (const auto mode : {urlencode_strict, urlencode_unreserved}) {
      for (const bool plus : {false, true}) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(vexa::urldecode(vexa::urlencode(text, mode, plus), plus), text);
      }
    }
  }
}

TEST(CgiParseParam, Table) {
  struct Case {
    std::string text;
    char separator, key_value;
    string_map params;
  };
  const Case cases[] = {
      {"a=1&=2&b&c=x=y&a=3", '&', '=', {{"a", "3"}, {"b", ""}, {"c", "x=y"}}},
      {"", '&', '=', {}},
      {"&&&", '&', '=', {}},
      {"=", '&', '=', {}},
      {"k=", '&', '=', {{"k", ""}}},
      {"a+b=c+d&e%3d=%26f", '&', '=', {{"a b", "c d"}, {"e=", "&f"}}},
      {"a=1;b=2&c", ';', '=', {{"a", "1"}, {"b", "2&c"}}},
      {"a:1,b:2:3", ',', ':', {{"a", "1"}, {"b", "2:3"}}},
      // The separator wins when both bytes are the same.
      {"a=b=c", '=', '=', {{"a", ""}, {"b", ""}, {"c", ""}}},
      // A key that decodes to nothing is still stored: only the raw key counts.
      {"%=v", '&', '=', {{"", "v"}}},
      {"k=%", '&', '=', {{"k", ""}}},
      {"\xC3\xA9=\xE2\x82\xAC", '&', '=', {{"\xC3\xA9", "\xE2\x82\xAC"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vexa::cgi_parse_param(c.text, c.separator, c.key_value), c.params);
    string_map into = {{"zz", "kept"}};
    vexa::cgi_parse_param(into, c.text, c.separator, c.key_value);
    string_map expected = c.params;
    expected.emplace("zz", "kept");
    EXPECT_EQ(into, expected);
  }
}

TEST(CgiParseParam, LongKeysAndValues) {
  const std::string key(5000, 'k');
  const std::string value(70000, 'v');
  EXPECT_EQ(vexa::cgi_parse_param(key + "=" + value + "&x=1"), (string_map{{key, value}, {"x", "1"}}));
}

TEST(CgiGetParam, Table) {
  struct Case {
    string_map params;
    vexa::urlencode_mode mode;
    std::string text;
  };
  const Case cases[] = {
      {{{"", "x"}, {"k", "a b"}}, urlencode_strict, "k=a+b"},
      {{}, urlencode_strict, ""},
      {{{"", "x"}}, urlencode_strict, ""},
      {{{"b", ""}, {"a", "1"}}, urlencode_strict, "a=1&b="},
      {{{"a=&", "x.y-z~"}}, urlencode_strict, "a%3d%26=x%2ey%2dz%7e"},
      {{{"a=&", "x.y-z~"}}, urlencode_unreserved, "a%3d%26=x.y-z~"},
      {{{"B", "1"}, {"a", "2"}}, urlencode_unreserved, "B=1&a=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vexa::cgi_get_param(c.params, c.mode), c.text);
  }
}

TEST(CgiGetParam, ParsesBack) {
  const string_map params = {{"a b", "c&d=e"}, {"+", "%"}, {"\xC3\xA9", ""}, {"k", "v v"}};
  for (const auto mode : {urlencode_strict, urlencode_unreserved}) {
    EXPECT_EQ(vexa::cgi_parse_param(vexa::cgi_get_param(params, mode)), params);
  }
}

TEST(UnpackSearchParams, AddsOnlyMissingKeys) {
  string_map map = {{"a", "old"}, {"z", "26"}};
  vexa::unpack_search_params(map, "a=new&b=2&b=3&&=x&c");
  EXPECT_EQ(map, (string_map{{"a", "old"}, {"b", "3"}, {"c", ""}, {"z", "26"}}));
  vexa::unpack_search_params(map, "");
  EXPECT_EQ(map.size(), 4u);
}

TEST(CgiParsePathParam, Table) {
  struct Case {
    std::string text;
    bool collapse;
    std::string path, query, fragment;
  };
  const Case cases[] = {
      {"/a%20b?x=%20+#f%20+", false, "/a b", "x=%20+", "f +"},
      {"//a//b///c", true, "/a/b/c", "", ""},
      {"//a//b///c", false, "//a//b///c", "", ""},
      {"/p#frag?not-query", true, "/p", "", "frag?not-query"},
      {"/p?q?r#s#t", true, "/p", "q?r", "s#t"},
      {"?only=query", true, "", "only=query", ""},
      {"#only-fragment", true, "", "", "only-fragment"},
      {"a+b", true, "a+b", "", ""},
      {"%2f%2F", true, "/", "", ""},
      {"", true, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = "old", query = "old", fragment = "old";
    vexa::cgi_parse_path_param(c.text, &path, &query, &fragment, c.collapse);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
    EXPECT_EQ(fragment, c.fragment);
  }
}

TEST(CgiParsePathParam, NullOutputsAreSkipped) {
  std::string query;
  vexa::cgi_parse_path_param("/p?q=1#f", nullptr, &query, nullptr, true);
  EXPECT_EQ(query, "q=1");
  std::string fragment;
  vexa::cgi_parse_path_param("/p?q=1#f", nullptr, nullptr, &fragment, true);
  EXPECT_EQ(fragment, "f");
  std::string path;
  vexa::cgi_parse_path_param("//p?q=1#f", &path, nullptr, nullptr, true);
  EXPECT_EQ(path, "/p");
}

TEST(CgiMakePathParam, Table) {
  struct Case {
    std::string path, query, fragment;
    bool collapse;
    vexa::urlencode_mode mode;
    std::string text;
  };
  const Case cases[] = {
      {"/a b/c.d-e_f~", "", "", false, urlencode_strict, "/a%20b/c.d-e_f%7e"},
      {"/a b/c.d-e_f~", "", "", false, urlencode_unreserved, "/a%20b/c.d-e_f~"},
      {"//a//b", "", "", true, urlencode_unreserved, "/a/b"},
      {"//a//b", "", "", false, urlencode_unreserved, "//a//b"},
      {"/p", "x=1&y=%20", "f g/h", true, urlencode_unreserved, "/p?x=1&y=%20#f%20g%2fh"},
      {"", "q", "", true, urlencode_strict, "?q"},
      {"", "", "f.x", true, urlencode_strict, "#f%2ex"},
      {"", "", "", true, urlencode_strict, ""},
      {"/%2f", "", "", false, urlencode_strict, "/%252f"},
      {"/\xC3\xA9", "", "", false, urlencode_unreserved, "/%c3%a9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " ? " + c.query + " # " + c.fragment);
    std::string out;
    vexa::cgi_make_path_param(&out, c.path, c.query, c.fragment, c.collapse, c.mode);
    EXPECT_EQ(out, c.text);
  }
}

TEST(CgiMakePathParam, ParsesBack) {
  std::mt19937 random(5);
  const std::string alphabet = "ab/. -_~%?#&=+\xC3\xA9";
  for (int round = 0; round < 300; ++round) {
    std::string path, fragment;
    for (int i = 0; i < 12; ++i) path += alphabet[random() % alphabet.size()];
    for (int i = 0; i < 6; ++i) fragment += alphabet[random() % alphabet.size()];
    for (const auto mode : {urlencode_strict, urlencode_unreserved}) {
      SCOPED_TRACE(path + " # " + fragment);
      std::string text;
      vexa::cgi_make_path_param(&text, path, "", fragment, false, mode);
      std::string back_path, back_fragment;
      vexa::cgi_parse_path_param(text, &back_path, nullptr, &back_fragment, false);
      EXPECT_EQ(back_path, path);
      EXPECT_EQ(back_fragment, fragment);
    }
  }
}

// The parsing table: each text, what it parses to and how it prints back.
TEST(Url, ParseAndPrint) {
  struct Case {
    std::string text;
    std::string protocol, host;
    uint32_t port;
    std::string path;
    string_map params;
    std::string fragment;
    std::string printed;  // as_string with urlencode_unreserved
  };
  const Case cases[] = {
      {"HTTP://Srv1:8080//a//b?x=1&y=%20#frag", "http", "Srv1", 8080, "/a/b", {{"x", "1"}, {"y", " "}}, "frag",
       "http://Srv1:8080/a/b?x=1&y=+#frag"},
      {"https://[fe80::1]:444/x", "https", "fe80::1", 444, "/x", {}, "", "https://[fe80::1]:444/x"},
      {"https://[::1]/", "https", "::1", 0, "/", {}, "", "https://[::1]/"},
      {"https://[::1]:/", "https", "::1", 0, "/", {}, "", "https://[::1]/"},
      {"https://[::1]x/", "https", "::1", 0, "/", {}, "", "https://[::1]/"},
      {"http://[::1/x", "http", "[::1", 0, "/x", {}, "", "http://[::1/x"},
      {"file:///tmp//a", "file", "", 0, "/tmp//a", {}, "", "file:///tmp//a"},
      {"a b://x", "", "", 0, "a b:/x", {}, "", "a%20b%3a/x"},
      {"://host/p", "", "", 0, "host/p", {}, "", "host/p"},
      {"http://host", "http", "host", 0, "", {}, "", "http://host"},
      {"http://host?k=v", "http", "host", 0, "", {{"k", "v"}}, "", "http://host/?k=v"},
      {"http://host#top", "http", "host", 0, "", {}, "top", "http://host/#top"},
      // Ports that are no number are no port.
      {"http://h:none/p", "http", "h", 0, "/p", {}, "", "http://h/p"},
      {"http://h:/p", "http", "h", 0, "/p", {}, "", "http://h/p"},
      {"http://h: 81/p", "http", "h", 81, "/p", {}, "", "http://h:81/p"},
      {"http://h:8o/p", "http", "h", 8, "/p", {}, "", "http://h:8/p"},
      {"http://user@h:80/", "http", "user@h", 80, "/", {}, "", "http://user%40h:80/"},
      {"http://h%3a8/", "http", "h", 8, "/", {}, "", "http://h:8/"},
      {"http://a+b%20c/", "http", "a b c", 0, "/", {}, "", "http://a%20b%20c/"},
      {"1Ab+.-://h/", "-ab+.-", "h", 0, "/", {}, "", "-ab+.-://h/"},
      {"ht_tp://h/", "", "", 0, "ht_tp:/h/", {}, "", "ht_tp%3a/h/"},
      {"mailto:x@y", "", "", 0, "mailto:x@y", {}, "", "mailto%3ax%40y"},
      {"/just/a/path?q=1", "", "", 0, "/just/a/path", {{"q", "1"}}, "", "/just/a/path?q=1"},
      {"a/b", "", "", 0, "a/b", {}, "", "a/b"},
      {"", "", "", 0, "", {}, "", ""},
      {"http://h/p?a=1&a=2&=x&b", "http", "h", 0, "/p", {{"a", "2"}, {"b", ""}}, "", "http://h/p?a=2&b="},
      {"http://h/%7e%41+b", "http", "h", 0, "/~A+b", {}, "", "http://h/~A%2bb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const vexa::url parsed(c.text);
    EXPECT_EQ(parsed.protocol, c.protocol);
    EXPECT_EQ(parsed.host, c.host);
    EXPECT_EQ(parsed.port, c.port);
    EXPECT_EQ(parsed.path, c.path);
    EXPECT_EQ(parsed.params, c.params);
    EXPECT_EQ(parsed.fragment, c.fragment);
    EXPECT_EQ(parsed.as_string(urlencode_unreserved), c.printed);
  }
}

TEST(Url, PrintsConstructedUrls) {
  struct Case {
    std::string protocol, host;
    uint32_t port;
    std::string path;
    string_map params;
    std::string fragment;
    vexa::urlencode_mode mode;
    std::string printed;
  };
  const Case cases[] = {
      {"", "", 0, "a/b", {}, "", urlencode_unreserved, "a/b"},
      {"http", "h", 0, "", {}, "", urlencode_unreserved, "http://h"},
      {"http", "h", 0, "p", {}, "", urlencode_unreserved, "http://h/p"},
      // A port without a host is not printed, but the path still gets its "/".
      {"", "", 8080, "p", {}, "", urlencode_unreserved, "/p"},
      {"", "", 8080, "", {}, "", urlencode_unreserved, "/"},
      {"", "h", 0, "", {}, "", urlencode_unreserved, "h"},
      {"HTTP", "h", 0, "", {}, "", urlencode_unreserved, "http://h"},
      {"x y", "h", 0, "", {}, "", urlencode_unreserved, "x-y://h"},
      {"http", "2001:db8::1", 8, "", {}, "", urlencode_unreserved, "http://[2001:db8::1]:8"},
      {"http", "h st/?", 0, "", {}, "", urlencode_unreserved, "http://h%20st%2f%3f"},
      {"file", "", 0, "//srv//share", {}, "", urlencode_unreserved, "file:////srv//share"},
      {"http", "h", 0, "//a//b", {}, "", urlencode_unreserved, "http://h/a/b"},
      {"http", "h", 0, "/a.b", {{"k", "a.b c"}}, "x y", urlencode_strict, "http://h/a.b?k=a%2eb+c#x%20y"},
      {"", "", 0, "", {{"k", "v"}}, "", urlencode_unreserved, "?k=v"},
      {"", "", 0, "", {}, "f", urlencode_unreserved, "#f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    vexa::url u;
    u.protocol = c.protocol;
    u.host = c.host;
    u.port = c.port;
    u.path = c.path;
    u.params = c.params;
    u.fragment = c.fragment;
    EXPECT_EQ(u.as_string(c.mode), c.printed);
  }
}

TEST(Url, DefaultIsEmptyAndRelative) {
  const vexa::url u;
  EXPECT_TRUE(u.protocol.empty() && u.host.empty() && u.path.empty() && u.params.empty() && u.fragment.empty());
  EXPECT_EQ(u.port, 0u);
  EXPECT_TRUE(u.relative());
  EXPECT_EQ(u.as_string(urlencode_unreserved), "");
}

TEST(Url, Relative) {
  EXPECT_TRUE(vexa::url("a/b?x").relative());
  EXPECT_FALSE(vexa::url("http://h/").relative());
  EXPECT_FALSE(vexa::url("file:///x").relative());
  vexa::url port_only;
  port_only.port = 1;
  EXPECT_FALSE(port_only.relative());
}

TEST(Url, ResolvePort) {
  struct Case {
    std::string text;
    uint32_t port;
  };
  const Case cases[] = {
      {"https://h/", 443}, {"http://h/", 80}, {"ftp://h/", 21},       {"ws://h/", 0},
      {"https://h:8443/", 8443}, {"gopher://h:70/", 70}, {"a/b", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vexa::url(c.text).resolve_port(), c.port);
  }
  vexa::url upper;
  upper.protocol = "HTTPS";
  EXPECT_EQ(upper.resolve_port(), 443u);
}

TEST(Url, HostForms) {
  struct Case {
    std::string text, hostname, http_host;
  };
  const Case cases[] = {
      {"https://[fe80::1]:444/x", "[fe80::1]", "[fe80::1]:444"},
      {"https://[::ffff:1.2.3.4]/x", "[::ffff:1.2.3.4]", "[::ffff:1.2.3.4]"},
      {"http://h:80/", "h", "h:80"},
      {"http://1.2.3.4/", "1.2.3.4", "1.2.3.4"},
      {"http://a%20b/", "a b", "a b"},
      {"/p", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const vexa::url u(c.text);
    EXPECT_EQ(u.get_url_hostname(), c.hostname);
    EXPECT_EQ(u.get_http_host(), c.http_host);
  }
}

TEST(Url, HttpPath) {
  struct Case {
    std::string text;
    vexa::urlencode_mode mode;
    std::string target;
  };
  const Case cases[] = {
      {"http://h", urlencode_unreserved, "/"},
      {"http://h/a b?k=v w#f", urlencode_unreserved, "/a%20b?k=v+w#f"},
      {"http://h/a.b?k=a.b", urlencode_strict, "/a.b?k=a%2eb"},
      {"file:///a//b", urlencode_unreserved, "/a/b"},
      {"rel/x", urlencode_unreserved, "/rel/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vexa::url(c.text).get_http_path(c.mode), c.target);
  }
}

TEST(Url, SanitizeProtocolAndEscapeHost) {
  struct Case {
    std::string text, sanitized, escaped;
  };
  const Case cases[] = {
      {"HTTP", "http", "HTTP"},
      {"svn+ssh", "svn+ssh", "svn%2bssh"},
      {"1a", "-a", "1a"},
      {"+a.b-c", "-a.b-c", "%2ba.b-c"},
      {"a b", "a-b", "a%20b"},
      {"\xC3\xA9", "--", "%c3%a9"},
      {"[::1]:_~", "---1----", "[::1]:_~"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vexa::url::sanitize_protocol(c.text), c.sanitized);
    EXPECT_EQ(vexa::url::escape_host(c.text), c.escaped);
  }
}

TEST(Url, FromLocalPath) {
  struct Case {
    std::string local, path, printed;
  };
  const Case cases[] = {
      {"C:\\dir\\f.txt", "/C:/dir/f.txt", "file:///C%3a/dir/f.txt"},
      {"/tmp/a b", "/tmp/a b", "file:///tmp/a%20b"},
      {"rel//x", "/rel//x", "file:///rel//x"},
      {"", "/", "file:///"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    const vexa::url u = vexa::url::from_local_path(c.local);
    EXPECT_EQ(u.protocol, "file");
    EXPECT_EQ(u.path, c.path);
    EXPECT_TRUE(u.host.empty() && u.params.empty() && u.fragment.empty());
    EXPECT_EQ(u.port, 0u);
    EXPECT_EQ(u.as_string(urlencode_unreserved), c.printed);
    EXPECT_EQ(vexa::url(u.as_string(urlencode_unreserved)).path, c.path);
  }
}

TEST(Mailto, AsString) {
  struct Case {
    std::string to, subject, body, link;
  };
  const Case cases[] = {
      {"x", "", "a b", "mailto:x?body=a%20b"},
      {"x", "", "", "mailto:x"},
      {"a@b.c", "Hi there", "", "mailto:a@b.c?subject=Hi%20there"},
      {"a@b.c", "s.1", "l1\nl2", "mailto:a@b.c?subject=s%2e1&body=l1%0al2"},
      {"a b", "", "", "mailto:a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ((vexa::mailto{c.to, c.subject, c.body}.as_string()), c.link);
  }
}

class PythonAgreement : public ::testing::Test {
protected:
  std::mt19937 random{4242};

  // Random bytes, random UTF-8 text and the ASCII bytes that matter most.
  std::string random_text() {
    std::string text;
    const int length = static_cast<int>(random() % 24);
    switch (random() % 3) {
      case 0:
        for (int i = 0; i < length; ++i) text += static_cast<char>(random() % 256);
        break;
      case 1:
        for (int i = 0; i < length; ++i) {
          static const char* const pieces[] = {"a", "Z", "9", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                               "\xE4\xB8\xAD", "-", "~"};
          text += pieces[random() % 10];
        }
        break;
      default:
        for (int i = 0; i < length; ++i) text += static_cast<char>(32 + random() % 95);
    }
    return text;
  }

  // A well-formed percent-encoded text: literal bytes other than "%" and
  // escapes with digits of either case.
  std::string random_encoded() {
    static const char hex[] = "0123456789abcdefABCDEF";
    std::string text;
    const int length = static_cast<int>(random() % 20);
    for (int i = 0; i < length; ++i) {
      if (random() % 2) {
        text += '%';
        text += hex[random() % 22];
        text += hex[random() % 22];
      } else {
        char c;
        do {
          c = static_cast<char>(33 + random() % 94);
        } while (c == '%');
        text += c;
      }
    }
    return text;
  }
};

TEST_F(PythonAgreement, EncodingMatchesQuoteWithNothingSafe) {
  std::vector<std::string> texts;
  std::vector<std::string> input;
  for (int i = 0; i < 600; ++i) {
    texts.push_back(random_text());
    input.push_back(xstd::hexcode(texts.back()));
  }
  const auto output = python_lines(R"(
import re, sys, urllib.parse
for line in sys.stdin:
    quoted = urllib.parse.quote(bytes.fromhex(line.strip()), safe='')
    print(re.sub('%[0-9A-F]{2}', lambda m: m.group(0).lower(), quoted))
)",
                                 input);
  ASSERT_EQ(output.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(input[i]);
    EXPECT_EQ(vexa::urlencode(texts[i], urlencode_unreserved, false), output[i]);
  }
}

TEST_F(PythonAgreement, DecodingMatchesUnquoteOnWellFormedText) {
  std::vector<std::string> input;
  for (int i = 0; i < 600; ++i) input.push_back(random_encoded());
  const auto output = python_lines(R"(
import sys, urllib.parse
for line in sys.stdin:
    text = line.rstrip('\n')
    plain = urllib.parse.unquote_to_bytes(text)
    plus = urllib.parse.unquote_to_bytes(text.replace('+', ' '))
    print(plain.hex() + " " + plus.hex())
)",
                                 input);
  ASSERT_EQ(output.size(), input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    SCOPED_TRACE(input[i]);
    const std::string& line = output[i];
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos);
    EXPECT_EQ(xstd::hexcode(vexa::urldecode(input[i], false)), line.substr(0, space));
    EXPECT_EQ(xstd::hexcode(vexa::urldecode(input[i], true)), line.substr(space + 1));
  }
}

// Outside text must never crash the parsers, whatever the bytes.
TEST(Robustness, GarbageInput) {
  std::mt19937 random(8080);
  const std::string alphabet = ":/?#[]@%&=+ .-~_0123456789aAfF";
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 60);
    if (round % 3 == 0) text = "http://";
    for (int i = 0; i < length; ++i) {
      text += (random() % 6 == 0) ? static_cast<char>(random() % 256) : alphabet[random() % alphabet.size()];
    }
    SCOPED_TRACE(::testing::PrintToString(text));
    const vexa::url parsed(text);
    const std::string printed = parsed.as_string(round % 2 ? urlencode_unreserved : urlencode_strict);
    parsed.get_http_path(urlencode_strict);
    parsed.get_http_host();
    parsed.resolve_port();
    // What the printer writes reads back to the same text. A host with a
    // colon is printed as it is, so it reads back as host and port.
    if (parsed.host.find(':') == std::string::npos) {
      const vexa::url again(printed);
      EXPECT_EQ(again.as_string(round % 2 ? urlencode_unreserved : urlencode_strict), printed);
    }
    string_map map;
    vexa::unpack_search_params(map, text);
    vexa::cgi_parse_param(text, static_cast<char>(random() % 256), static_cast<char>(random() % 256));
    std::string path, query, fragment;
    vexa::cgi_parse_path_param(text, &path, &query, &fragment, true);
    vexa::urldecode(text, true);
  }
}

}  // namespace
