#include "vexa-rpt/http-tunnels/http_head.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "testing/flag_switch.h"
#include "testing/support.h"

namespace {

using field_map = std::map<std::string, std::vector<std::string>>;

constexpr const char* secure_encoder = "2020-12-03 LIB-1145 secure http header encoder";
constexpr const char* already_failed = "HTTP parser: already in failed state when pushing more data";

std::string written(const xstd::http& head) {
  netbuf out;
  head.pop(out);
  return out.to_string();
}

// Feeds text in one push; the head must complete.
xstd::http parsed(const std::string& text, bool is_request, std::string* rest_text = nullptr) {
  xstd::http head;
  head.is_request = is_request;
  netbuf rest;
  EXPECT_TRUE(head.push(netbuf::from_string(text), rest));
  if (rest_text)
    *rest_text = rest.to_string();
  return head;
}

TEST(http_head, request_heads_parse_line_by_line) {
  struct Case {
    const char* name;
    std::string text;
    const char* method;
    const char* uri;
    const char* version;
    field_map fields;
  };
  const Case cases[] = {
      {"crlf", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/a", "HTTP/1.1", {{"Host", {"x"}}}},
      {"bare line feeds", "GET /a HTTP/1.1\nHost: x\n\n", "GET", "/a", "HTTP/1.1", {{"Host", {"x"}}}},
      {"mixed line ends", "GET /a HTTP/1.1\nHost: x\r\n\n", "GET", "/a", "HTTP/1.1", {{"Host", {"x"}}}},
      {"runs of spaces", "  CONNECT   h:443  HTTP/1.0 \r\n\r\n", "CONNECT", "h:443", "HTTP/1.0", {}},
      {"canonical names", "GET / HTTP/1.1\r\ncontent-length: 5\r\nCONTENT-type: a\r\nx-a-b: c\r\n\r\n", "GET", "/",
       "HTTP/1.1", {{"Content-Length", {"5"}}, {"CONTENT-Type", {"a"}}, {"X-A-B", {"c"}}}},
      {"same name twice in two spellings",
       "GET / HTTP/1.1\r\nProxy-Authenticate: NTLM\r\nproxy-authenticate: Basic realm=\"r\"\r\n\r\n", "GET", "/",
       "HTTP/1.1", {{"Proxy-Authenticate", {"NTLM", "Basic realm=\"r\""}}}},
      {"space before the colon stays in the name", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", "GET", "/", "HTTP/1.1",
       {{"Host ", {"x"}}}},
      {"value trimmed of spaces only, first colon splits", "GET / HTTP/1.1\r\nA:   \tb: c\t  \r\nB:\r\n\r\n", "GET",
       "/", "HTTP/1.1", {{"A", {"\tb: c\t"}}, {"B", {""}}}},
      {"leading white space is not a continuation", "GET / HTTP/1.1\r\nA: 1\r\n  b: 2\r\n\r\n", "GET", "/",
       "HTTP/1.1", {{"A", {"1"}}, {"  b", {"2"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const xstd::http head = parsed(c.text, true);
    EXPECT_EQ(head.http_head_state, -2);
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.uri, c.uri);
    EXPECT_EQ(head.version, c.version);
    EXPECT_EQ(head.fields, c.fields);
  }
}

TEST(http_head, response_lines_give_version_status_and_joined_reason) {
  struct Case {
    const char* line;
    const char* version;
    int32_t status;
    const char* reason;
  };
  const Case cases[] = {
      {"HTTP/1.1 407", "HTTP/1.1", 407, ""},
      {"HTTP/1.1 200 OK", "HTTP/1.1", 200, "OK"},
      {"HTTP/1.0   407   Proxy    Authentication  Required  ", "HTTP/1.0", 407, "Proxy Authentication Required"},
      {"HTTP/1.1 abc Weird", "HTTP/1.1", 0, "Weird"},
      {"HTTP/1.1 101x Switching", "HTTP/1.1", 101, "Switching"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const xstd::http head = parsed(std::string(c.line) + "\r\nServer: s\r\n\r\n", false);
    EXPECT_EQ(head.version, c.version);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.reason, c.reason);
    EXPECT_EQ(head.get_field("server"), "s");
  }
}

TEST(http_head, malformed_heads_fail_with_the_line_and_refuse_later_pushes) {
  struct Case {
    const char* name;
    bool is_request;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"space inside the uri", true, "GET /a b HTTP/1.1\r\n",
       "HTTP parser: 3 tokens expected in request: GET /a b HTTP/1.1"},
      {"two tokens", true, "GET /a\r\n", "HTTP parser: 3 tokens expected in request: GET /a"},
      {"empty line before the request line", true, "\r\nGET / HTTP/1.1\r\n\r\n",
       "HTTP parser: 3 tokens expected in request: "},
      {"response with one token", false, "HTTP/1.1\r\n\r\n",
       "HTTP parser: at least 2 tokens expected in response: HTTP/1.1"},
      {"empty response line", false, "\n", "HTTP parser: at least 2 tokens expected in response: "},
      {"field without colon", true, "GET / HTTP/1.1\r\nHost x\r\n\r\n", "HTTP parser: missing \":\": Host x"},
      {"indented line without colon", true, "GET / HTTP/1.1\r\nA: 1\r\n   more\r\n\r\n",
       "HTTP parser: missing \":\":    more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xstd::http head;
    head.is_request = c.is_request;
    netbuf rest = netbuf::from_string("kept");
    EXPECT_EQ(vexa_testing::thrown_text([&] { head.push(netbuf::from_string(c.text), rest); }), c.expected);
    EXPECT_EQ(head.http_head_state, -1);
    EXPECT_EQ(rest.to_string(), "kept");
    EXPECT_EQ(vexa_testing::thrown_text([&] { head.push(netbuf::from_string("\r\n\r\n"), rest); }), already_failed);
    EXPECT_EQ(vexa_testing::thrown_text([&] { head.push(netbuf(), rest); }), already_failed);
  }
}

TEST(http_head, bytes_after_the_blank_line_come_back_and_later_input_passes_through) {
  xstd::http head;
  netbuf rest = netbuf::from_string("untouched");
  EXPECT_FALSE(head.push(netbuf::from_string("GET / HTTP/1.1\r\nHo"), rest));
  EXPECT_FALSE(head.push(netbuf::from_string("st: x\r\n\r"), rest));
  EXPECT_EQ(rest.to_string(), "untouched");
  EXPECT_EQ(head.http_head_state, 1);
  EXPECT_TRUE(head.push(netbuf::from_string("\nbody\r\n\r\nnext"), rest));
  EXPECT_EQ(rest.to_string(), "body\r\n\r\nnext");
  EXPECT_TRUE(head.pending.empty());
  EXPECT_EQ(head.get_field("Host"), "x");

  EXPECT_TRUE(head.push(netbuf::from_string("GET /x HTTP/1.1\r\n\r\n"), rest));
  EXPECT_EQ(rest.to_string(), "GET /x HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(head.push(netbuf(), rest));
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(head.uri, "/");
}

TEST(http_head, byte_by_byte_feeding_parses_the_same_as_one_push) {
  const std::string text = "HTTP/1.1 200 Connection established\r\nVia: a\nvia: b\r\n\r\n\x01\x02";
  std::string whole_rest;
  const xstd::http whole = parsed(text, false, &whole_rest);

  xstd::http pieces;
  pieces.is_request = false;
  netbuf rest;
  size_t fed = 0;
  bool done = false;
  while (!done && fed < text.size())
    done = pieces.push(netbuf::from_string(text.substr(fed++, 1)), rest);
  ASSERT_TRUE(done);
  EXPECT_EQ(fed, text.size() - 2);
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(pieces.push(netbuf::from_string(text.substr(fed)), rest));
  EXPECT_EQ(rest.to_string(), whole_rest);
  EXPECT_EQ(pieces.reason, whole.reason);
  EXPECT_EQ(pieces.fields, whole.fields);
  EXPECT_EQ(whole.fields, (field_map{{"Via", {"a", "b"}}}));
}

TEST(http_head, a_copy_continues_on_its_own) {
  xstd::http first;
  netbuf rest;
  EXPECT_FALSE(first.push(netbuf::from_string("GET / HTTP/1.1\r\nA: 1\r\nB: "), rest));
  xstd::http second = first;
  EXPECT_TRUE(first.push(netbuf::from_string("2\r\n\r\n"), rest));
  EXPECT_EQ(second.http_head_state, 1);
  EXPECT_EQ(vexa_testing::thrown_text([&] { second.push(netbuf::from_string("3\r\nbad\r\n"), rest); }),
            "HTTP parser: missing \":\": bad");
  EXPECT_EQ(first.http_head_state, -2);
  EXPECT_EQ(first.fields, (field_map{{"A", {"1"}}, {"B", {"2"}}}));
  EXPECT_EQ(second.fields, (field_map{{"A", {"1"}}, {"B", {"3"}}}));
}

TEST(http_head, the_parser_caps_head_size_and_field_count) {
  const std::string request_line = "GET / HTTP/1.1\r\n";
  const std::string field_prefix = "X: ";
  // One field line that brings the head, blank line included, to exactly
  // the given size.
  const auto head_of_size = [&](size_t size) {
    const size_t value_size = size - request_line.size() - field_prefix.size() - 4;
    return request_line + field_prefix + std::string(value_size, 'v') + "\r\n\r\n";
  };
  const auto field_lines = [&](int count) {
    std::string text = request_line;
    for (int i = 0; i < count; ++i)
      text += "F" + std::to_string(i) + ": v\r\n";
    return text + "\r\n";
  };
  const std::string too_large = "HTTP parser: head larger than 65536 bytes";
  const std::string too_many = "HTTP parser: more than 100 fields";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"head of exactly 65536 bytes", head_of_size(65536), "no exception"},
      {"head of 65537 bytes", head_of_size(65537), too_large},
      {"first line without end past the cap", std::string(65536, 'G'), too_large},
      {"first line without end just below the cap", std::string(65535, 'G'), "no exception"},
      {"100 fields", field_lines(100), "no exception"},
      {"101 fields", field_lines(101), too_many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xstd::http head;
    netbuf rest;
    EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { head.push(netbuf::from_string(c.text), rest); }), c.expected);
    if (c.expected != "no exception") {
      EXPECT_EQ(vexa_testing::thrown_text([&] { head.push(netbuf::from_string("\n"), rest); }), already_failed);
    }
  }

  // Bytes already counted in earlier pushes count against the cap too.
  xstd::http fed;
  netbuf rest;
  EXPECT_FALSE(fed.push(netbuf::from_string(request_line + "X: " + std::string(65000, 'v')), rest));
  EXPECT_EQ(vexa_testing::thrown_text([&] { fed.push(netbuf::from_string(std::string(600, 'v')), rest); }),
            too_large);
}

TEST(http_head, body_bytes_after_the_head_do_not_count_against_the_cap) {
  std::string rest;
  const xstd::http head = parsed("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'b'), false,
                                 &rest);
  EXPECT_EQ(rest.size(), 200000u);
  EXPECT_EQ(head.content_length(), 200000);
}

TEST(http_head, writer_puts_first_line_then_fields_in_byte_order_with_canonical_names) {
  struct Case {
    const char* name;
    xstd::http head;
    std::string expected;
  };
  const auto request = [](field_map fields) {
    xstd::http head = xstd::get_http_request("CONNECT", "host:443", 1, 1);
    head.fields = std::move(fields);
    return head;
  };
  const auto response = [](int32_t status, const char* reason) {
    xstd::http head;
    head.is_request = false;
    head.version = "HTTP/1.1";
    head.status = status;
    head.reason = reason;
    return head;
  };
  const Case cases[] = {
      {"no fields", request({}), "CONNECT host:443 HTTP/1.1\r\n\r\n"},
      {"byte-wise order, upper case first",
       request({{"Upgrade", {"websocket"}}, {"Host", {"h"}}, {"alpha", {"a"}}, {"Zeta", {"z"}}}),
       "CONNECT host:443 HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nZeta: z\r\nAlpha: a\r\n\r\n"},
      {"values in list order, entry without values writes nothing",
       request({{"proxy-authorization", {"one", "two"}}, {"Empty", {}}}),
       "CONNECT host:443 HTTP/1.1\r\nProxy-Authorization: one\r\nProxy-Authorization: two\r\n\r\n"},
      {"given reason", response(407, "Proxy Authentication Required"),
       "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
      {"default reason 404", response(404, ""), "HTTP/1.1 404 Error\r\n\r\n"},
      {"default reason 101", response(101, ""), "HTTP/1.1 101 OK\r\n\r\n"},
      {"default reason 302", response(302, ""), "HTTP/1.1 302 Redirect\r\n\r\n"},
      {"no default reason for 600", response(600, ""), "HTTP/1.1 600 \r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.head), c.expected);
  }
}

TEST(http_head, writing_leaves_the_head_unchanged_and_reparses_to_the_same_fields) {
  const xstd::http head = parsed("POST /p HTTP/1.0\nb-field: 2\na-field: 1\nB-Field: 3\n\n", true);
  const std::string wire = written(head);
  EXPECT_EQ(wire, "POST /p HTTP/1.0\r\nA-Field: 1\r\nB-Field: 2\r\nB-Field: 3\r\n\r\n");
  EXPECT_EQ(written(head), wire);
  EXPECT_EQ(parsed(wire, true).fields, head.fields);
}

TEST(http_head, writer_refuses_cr_or_lf_in_any_written_part_with_the_fix_on_or_off) {
  struct Case {
    const char* name;
    void (*spoil)(xstd::http& head);
    std::string expected;
    std::string written_before;
  };
  const std::string line = "GET /a HTTP/1.1\r\n";
  const Case cases[] = {
      {"method", [](xstd::http& h) { h.method = "GET\r\nX"; }, "Invalid HTTP field value: GET\r\nX", ""},
      {"uri with a line feed", [](xstd::http& h) { h.uri = "/a\nHost: evil"; },
       "Invalid HTTP field value: /a\nHost: evil", "GET "},
      {"version", [](xstd::http& h) { h.version = "HTTP/1.1\r"; }, "Invalid HTTP field value: HTTP/1.1\r", "GET /a "},
      {"value with CR LF", [](xstd::http& h) { h.set_field("Zz", "v\r\nInjected: 1"); },
       "Invalid HTTP field value: v\r\nInjected: 1", line + "Host: h\r\nZz: "},
      {"name", [](xstd::http& h) { h.set_field("Bad\nName", "v"); }, "Invalid HTTP field value: Bad\nName", line},
      {"name of an entry without values", [](xstd::http& h) { h.fields["Bad\r"]; }, "Invalid HTTP field value: Bad\r",
       line},
      {"response version", [](xstd::http& h) { h.is_request = false; h.version = "\n"; },
       "Invalid HTTP field value: \n", ""},
      {"stored reason", [](xstd::http& h) { h.is_request = false; h.status = 200; h.reason = "OK\r\n"; },
       "Invalid HTTP field value: OK\r\n", "HTTP/1.1 200 "},
  };
  for (const bool fix_on : {false, true}) {
    vexa_testing::flag_switch fix(secure_encoder, fix_on);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fix_on ? " (fix on)" : " (fix off)"));
      xstd::http head = xstd::get_http_request("GET", "/a", 1, 1);
      head.set_field("Host", "h");
      c.spoil(head);
      netbuf out;
      EXPECT_EQ(vexa_testing::thrown_text([&] { head.pop(out); }), c.expected);
      EXPECT_EQ(out.to_string(), c.written_before);
    }
  }
}

TEST(http_head, safe_field_value_passes_clean_values_through) {
  const std::string value = "Basic dXNlcjpwYXNz\t";
  const vexa::string_ref checked = xstd::http_safe_field_value(value);
  EXPECT_EQ(checked.data(), value.data());
  EXPECT_EQ(checked.size(), value.size());
  EXPECT_EQ(vexa_testing::thrown_text([] { xstd::http_safe_field_value("a\rb"); }), "Invalid HTTP field value: a\rb");
}

TEST(http_head, field_names_look_up_case_insensitively) {
  xstd::http head;
  head.fields = {{"Proxy-Authenticate", {}}, {"proxy-authenticate", {"Basic"}}, {"X-Y", {"1", "2"}}};
  EXPECT_EQ(head.get_field("PROXY-AUTHENTICATE"), "Basic");
  EXPECT_EQ(head.get_field("x-y"), "1");
  EXPECT_EQ(head.get_field("absent"), "");

  head.set_field("PROXY-authenticate", "NTLM");
  EXPECT_EQ(head.fields, (field_map{{"PROXY-authenticate", {"NTLM"}}, {"X-Y", {"1", "2"}}}));
  EXPECT_EQ(written(head), "  \r\nPROXY-Authenticate: NTLM\r\nX-Y: 1\r\nX-Y: 2\r\n\r\n");

  head.erase_field("x-Y");
  head.erase_field("nothing");
  EXPECT_EQ(head.fields, (field_map{{"PROXY-authenticate", {"NTLM"}}}));
}

TEST(http_head, canonical_names_raise_only_word_starts) {
  struct Case {
    const char* name;
    const char* canonical;
  };
  const Case cases[] = {
      {"content-length", "Content-Length"}, {"CONTENT-LENGTH", "CONTENT-LENGTH"}, {"wWw-aUTH", "WWw-AUTH"},
      {"-x--y-", "-X--Y-"}, {"", ""}, {" host", " host"}, {"1a-b", "1a-B"}, {"\xe9t\xe9", "\xe9t\xe9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xstd::get_http_field_canon(c.name), c.canonical);
  }
}

TEST(http_head, content_length_reads_the_leading_number) {
  struct Case {
    const char* value;
    int64_t expected;
  };
  const Case cases[] = {
      {"1234", 1234},     {"  42abc", 42}, {"abc", 0},  {"", 0}, {"+7", 7}, {"0x10", 0}, {"-0", 0},
      {"8589934592", 8589934592LL}, {"99999999999999999999999", LLONG_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    xstd::http head;
    head.set_field("content-length", c.value);
    EXPECT_EQ(head.content_length(), c.expected);
  }
  EXPECT_EQ(xstd::http().content_length(), 0);
  for (const char* negative : {"-1", " -5x", "-99999999999999999999999"}) {
    SCOPED_TRACE(negative);
    xstd::http head;
    head.set_field("Content-Length", negative);
    EXPECT_EQ(vexa_testing::thrown_text([&] { head.content_length(); }), "Invalid Content-Length");
  }
}

TEST(http_head, reason_texts_come_from_the_installed_table_first) {
  struct Case {
    int status;
    const char* expected;
  };
  const Case built_in[] = {{100, "OK"}, {204, "OK"}, {307, "Redirect"}, {407, "Error"}, {503, "Error"},
                           {99, ""},    {0, ""},     {600, ""},         {-404, ""}};
  for (const Case& c : built_in) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(xstd::get_http_response_text(c.status), c.expected);
  }

  std::map<int32_t, std::string> table = {{407, "Proxy Authentication Required"}, {404, ""}};
  xstd::g_http_error_codes = &table;
  EXPECT_EQ(xstd::get_http_response_text(407), "Proxy Authentication Required");
  EXPECT_EQ(xstd::get_http_response_text(404), "Error");
  EXPECT_EQ(xstd::get_http_response_text(408), "Error");
  xstd::http head;
  head.is_request = false;
  head.version = "HTTP/1.1";
  head.status = 407;
  EXPECT_EQ(written(head), "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
  xstd::g_http_error_codes = nullptr;
}

TEST(http_head, a_fresh_head_and_a_built_request) {
  const xstd::http fresh;
  EXPECT_EQ(fresh.http_head_state, 0);
  EXPECT_TRUE(fresh.is_request);
  EXPECT_EQ(fresh.status, 0);
  EXPECT_TRUE(fresh.pending.empty());
  EXPECT_TRUE(fresh.fields.empty());
  EXPECT_EQ(xstd::get_http_request("GET", "/", 1, 1).version, "HTTP/1.1");
  EXPECT_EQ(xstd::get_http_request("GET", "/", 1, 0).version, "HTTP/1.0");
  EXPECT_EQ(xstd::get_http_request("GET", "/", 10, 12).version, "HTTP/10.12");
}

}  // namespace
