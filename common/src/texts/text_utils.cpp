#include "common/texts/text_utils.h"

#include <climits>
#include <cstddef>
#include <vector>

#include "base/log/errlog.h"
#include "base/text/text.h"
#include "base/text/url.h"

namespace quor_lumvar {

namespace {

constexpr size_t k_valid = std::string::npos;

bool in(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// The offset of the first byte of the first ill-formed sequence at or after
// from, or k_valid. The ranges are those of the Unicode Standard's table of
// well-formed byte sequences: the second byte's range depends on the lead
// byte, which is what rules out overlong forms, surrogates and values above
// U+10FFFF.
size_t first_ill_formed(const std::string& text, size_t from) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t i = from;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (in(lead, 0xC2, 0xDF)) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3;
      second_low = 0xA0;
    } else if (in(lead, 0xE1, 0xEC) || in(lead, 0xEE, 0xEF)) {
      length = 3;
    } else if (lead == 0xED) {
      length = 3;
      second_high = 0x9F;
    } else if (lead == 0xF0) {
      length = 4;
      second_low = 0x90;
    } else if (in(lead, 0xF1, 0xF3)) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4;
      second_high = 0x8F;
    } else {
      return i;  // a continuation byte without a lead, or a byte never used
    }
    if (size - i < length) return i;
    if (!in(bytes[i + 1], second_low, second_high)) return i;
    for (size_t k = 2; k < length; ++k) {
      if (!in(bytes[i + k], 0x80, 0xBF)) return i;
    }
    i += length;
  }
  return k_valid;
}

// Replaces every "www-<anything>." by "www.": regional web hosts share the
// join page of the main one.
std::string main_web_host(std::string host) {
  size_t from = 0;
  for (;;) {
    const size_t start = host.find("www-", from);
    if (start == std::string::npos) return host;
    const size_t dot = host.find('.', start + 4);
    if (dot == std::string::npos) return host;
    host.replace(start, dot + 1 - start, "www.");
    from = start + 4;
  }
}

}  // namespace

bool is_utf8_valid(const std::string& text, int offset, int& bad_offset) {
  if (offset < 0 || static_cast<size_t>(offset) > text.size()) {
    static const vexa::errlog log("is_utf8_valid");
    log.log_fmt_i("error: invalid offset: %1%", offset);
    return false;
  }
  const size_t bad = first_ill_formed(text, static_cast<size_t>(offset));
  if (bad == k_valid) return true;
  // An offset that an int cannot hold lies beyond any text handed in with
  // int offsets; it is reported as the largest one there is.
  bad_offset = bad > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(bad);
  return false;
}

bool cleanup_log_line(std::string& line) {
  size_t bad = first_ill_formed(line, 0);
  if (bad == k_valid) return true;
  do {
    line[bad] = '?';
    bad = first_ill_formed(line, bad);
  } while (bad != k_valid);
  return false;
}

void cleanup_log_lines(std::string& text) {
  static const vexa::errlog log("cleanup_log_lines");
  std::vector<std::string> lines;
  vexa::get_lines(text, lines);
  bool cleaned = false;
  for (std::string& line : lines) {
    if (cleanup_log_line(line)) continue;
    cleaned = true;
    log.log_fmt_s("error: remote log line cleaned up: '%1%'", line);
  }
  if (cleaned) text = vexa::join_tokens("\r\n", lines);
}

std::string get_join_page_url(const std::string& download_link, const std::string& host) {
  static const vexa::errlog log("get_join_page_url");
  if (download_link.empty() || host.empty()) {
    log.log_fmt("one or both parameters are empty");
    return "";
  }
  const std::string web_host = main_web_host(host);
  const vexa::url link(download_link);
  const uint32_t port = link.resolve_port();

  std::string code;
  const auto cmdline = link.params.find("cmdline");
  if (cmdline == link.params.end()) {
    log.log_fmt("no cmdline in download link");
  } else {
    std::vector<std::string> args;
    vexa::parse_cmdline(cmdline->second, args, false);
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--connect") {
        code = args[i + 1];
        break;
      }
    }
  }
  if (code.empty()) {
    log.log_fmt("failed to parse session code");
    return "";
  }
  const bool usual_port = (link.protocol == "https" && port == 443) || (link.protocol == "http" && port == 80);
  const std::string port_part = usual_port ? "" : ":" + std::to_string(port);
  return link.protocol + "://" + web_host + port_part + "/join/" + code;
}

}  // namespace quor_lumvar
