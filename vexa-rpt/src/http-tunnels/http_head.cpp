#include "vexa-rpt/http-tunnels/http_head.h"

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "flags/item.h"

namespace xstd {

std::map<int32_t, std::string>* g_http_error_codes = nullptr;

namespace {

// The writer validates every part whether this fix is on or off; it is
// declared so that the flag store still knows it.
flag::item flag_2020_12_03_LIB_1145_secure_http_header_encoder("2020-12-03 LIB-1145 secure http header encoder",
                                                               false);

bool same_name(const std::string& stored, const std::string& lower_name) {
  return lc(stored) == lower_name;
}

void append_checked(netbuf& out, const std::string& part) {
  http_safe_field_value(part);
  out.append(part);
}

}  // namespace

http::http() = default;

bool http::push(const netbuf& in, netbuf& rest) {
  if (http_head_state == -2) {
    rest = in;
    return true;
  }
  if (http_head_state == -1)
    throw vexa::exception("HTTP parser: already in failed state when pushing more data");
  pending.append(in);
  std::string line;
  while (take_line(line)) {
    if (http_head_state == 0)
      parse_first_line(line);
    else if (parse_field_line(line, rest))
      return true;
  }
  return false;
}

// Cuts the next line (without its LF and one CR before it) from the
// pending bytes, counting it against the head size limit.
bool http::take_line(std::string& line) {
  const int32_t allowed = max_head_bytes - head_bytes_;
  const int position = pending.find('\n', allowed);
  if (position < 0) {
    if (pending.size() >= allowed)
      fail("HTTP parser: head larger than " + std::to_string(max_head_bytes) + " bytes");
    return false;
  }
  line = netbuf(pending, 0, position).to_string();
  pending.erase_front(position + 1);
  head_bytes_ += position + 1;
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return true;
}

void http::parse_first_line(const std::string& line) {
  const std::vector<std::string> tokens = split(" ", line);
  if (is_request) {
    if (tokens.size() != 3)
      fail("HTTP parser: 3 tokens expected in request: " + line);
    method = tokens[0];
    uri = tokens[1];
    version = tokens[2];
  } else {
    if (tokens.size() < 2)
      fail("HTTP parser: at least 2 tokens expected in response: " + line);
    version = tokens[0];
    status = static_cast<int32_t>(to_uint(tokens[1]));
    reason.clear();
    for (size_t i = 2; i < tokens.size(); ++i) {
      if (i > 2)
        reason += ' ';
      reason += tokens[i];
    }
  }
  http_head_state = 1;
}

bool http::parse_field_line(const std::string& line, netbuf& rest) {
  if (line.empty()) {
    http_head_state = -2;
    rest = std::move(pending);
    pending = netbuf();
    return true;
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos)
    fail("HTTP parser: missing \":\": " + line);
  if (++field_lines_ > max_fields)
    fail("HTTP parser: more than " + std::to_string(max_fields) + " fields");
  fields[get_http_field_canon(line.substr(0, colon))].push_back(trim(" ", line.substr(colon + 1)));
  return false;
}

void http::fail(const std::string& text) {
  http_head_state = -1;
  throw vexa::exception(text);
}

void http::pop(netbuf& out) const {
  if (is_request) {
    append_checked(out, method);
    out.append(' ');
    append_checked(out, uri);
    out.append(' ');
    append_checked(out, version);
  } else {
    append_checked(out, version);
    out.append(' ');
    out.append(std::to_string(status));
    out.append(' ');
    if (reason.empty())
      out.append(get_http_response_text(status));
    else
      append_checked(out, reason);
  }
  out.append("\r\n", 2);
  for (const auto& [name, values] : fields) {
    const std::string canonical = get_http_field_canon(name);
    http_safe_field_value(canonical);
    for (const std::string& value : values) {
      out.append(canonical);
      out.append(": ", 2);
      append_checked(out, value);
      out.append("\r\n", 2);
    }
  }
  out.append("\r\n", 2);
}

std::string http::get_field(const std::string& name) const {
  const std::string lower_name = lc(name);
  for (const auto& [stored, values] : fields) {
    if (!values.empty() && same_name(stored, lower_name))
      return values.front();
  }
  return {};
}

void http::set_field(const std::string& name, const std::string& value) {
  erase_field(name);
  fields[name] = {value};
}

void http::erase_field(const std::string& name) {
  const std::string lower_name = lc(name);
  std::erase_if(fields, [&](const auto& entry) { return same_name(entry.first, lower_name); });
}

int64_t http::content_length() const {
  const std::string text = get_field("Content-Length");
  // strtoll reads what "%lld" reads, but saturates instead of overflowing.
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value < 0)
    throw vexa::exception("Invalid Content-Length");
  return value;
}

http get_http_request(const std::string& method, const std::string& uri, int major, int minor) {
  http request;
  request.method = method;
  request.uri = uri;
  request.version = "HTTP/" + std::to_string(major) + "." + std::to_string(minor);
  return request;
}

std::string get_http_field_canon(const std::string& name) {
  std::string canonical = name;
  bool word_start = true;
  for (char& c : canonical) {
    if (c == '-') {
      word_start = true;
    } else if (word_start) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      word_start = false;
    }
  }
  return canonical;
}

vexa::string_ref http_safe_field_value(vexa::string_ref value) {
  if (value.view().find_first_of("\r\n") != std::string_view::npos)
    throw vexa::exception("Invalid HTTP field value: " + value.str());
  return value;
}

std::string get_http_response_text(int status) {
  if (g_http_error_codes) {
    const auto found = g_http_error_codes->find(status);
    if (found != g_http_error_codes->end() && !found->second.empty())
      return found->second;
  }
  switch (status / 100) {
    case 1:
    case 2:
      return "OK";
    case 3:
      return "Redirect";
    case 4:
    case 5:
      return "Error";
    default:
      return {};
  }
}

}  // namespace xstd
