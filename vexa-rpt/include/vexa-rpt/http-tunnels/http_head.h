#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/core/string_ref.h"
#include "base/net-buffers/netbuf.h"

namespace xstd {

// Reason texts that take precedence over the built-in ones, by status code.
// Null unless something installs a table; install it, if ever, before the
// first head is written (it is read without a lock).
extern std::map<int32_t, std::string>* g_http_error_codes;

// The head of one HTTP/1.x message: the first line and the header fields,
// never the body. Parses received bytes incrementally and writes the head
// in wire form. The same object is a request or a response, as is_request
// says. One thread at a time.
class http {
public:
  // The parser refuses a head larger than this many bytes (its blank line
  // included) or with more field lines than max_fields, so that a peer
  // cannot make it buffer without end.
  static constexpr int32_t max_head_bytes = 65536;
  static constexpr int32_t max_fields = 100;

  http();

  // Feeds received bytes. True once the head is complete: rest then holds
  // every byte that followed its blank line (and, on later calls, all of
  // in). False while the head is incomplete; rest is untouched. Throws
  // vexa::exception on a malformed or oversized head, after which every
  // call throws.
  bool push(const netbuf& in, netbuf& rest);

  // Appends the head in wire form to out. Every written part is checked
  // with http_safe_field_value first; the first bad part throws, and out
  // keeps what was appended before it.
  void pop(netbuf& out) const;

  // Names compare case-insensitively (ASCII). get_field gives the first
  // value of the first matching field that has one, else "".
  std::string get_field(const std::string& name) const;
  // Replaces every field of that name with one under the caller's spelling.
  void set_field(const std::string& name, const std::string& value);
  void erase_field(const std::string& name);

  // "Content-Length" as a leading decimal number (white space and a sign
  // allowed, anything after the digits ignored); 0 when absent or not a
  // number. Throws vexa::exception "Invalid Content-Length" when negative.
  int64_t content_length() const;

  // 0: first line expected; 1: fields being read; -2: complete; -1: failed.
  int32_t http_head_state = 0;
  // Received bytes that do not form a whole line yet.
  netbuf pending;
  std::string version;
  // true: method, uri, version; false: version, status, reason.
  bool is_request = true;
  std::string method;
  std::string uri;
  int32_t status = 0;
  // When empty the writer uses get_http_response_text(status).
  std::string reason;
  // Stored names in byte-wise order, each with its values in arrival order.
  std::map<std::string, std::vector<std::string>> fields;

private:
  bool take_line(std::string& line);
  void parse_first_line(const std::string& line);
  bool parse_field_line(const std::string& line, netbuf& rest);
  [[noreturn]] void fail(const std::string& text);

  int32_t head_bytes_ = 0;
  int32_t field_lines_ = 0;
};

// A request head with version "HTTP/<major>.<minor>".
http get_http_request(const std::string& method, const std::string& uri, int major, int minor);

// The first letter and every letter after a hyphen upper-cased; the other
// characters kept as they are ("content-length" gives "Content-Length").
std::string get_http_field_canon(const std::string& name);

// value itself when it holds neither CR nor LF; otherwise throws
// vexa::exception "Invalid HTTP field value: " followed by the value.
vexa::string_ref http_safe_field_value(vexa::string_ref value);

// The installed reason text for status, else by class: "OK" (1xx, 2xx),
// "Redirect" (3xx), "Error" (4xx, 5xx), "" for anything else.
std::string get_http_response_text(int status);

}  // namespace xstd
