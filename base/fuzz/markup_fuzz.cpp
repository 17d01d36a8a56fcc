// The program's markup from the peer and the server (chat lines, messages,
// dialog texts) into HTML and GUI text, and texts into JavaScript
// literals. The HTML may hold only the tags the conversion writes, with
// escaped attribute values and links to allowed targets only; a literal
// only plain ASCII between its quotes.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "base/text/encoding.h"
#include "base/text/markup.h"

namespace {

bool starts_with_nocase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i]; ++i) {
    if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// A quoted attribute value at at ("name=\"value\""), without raw quotes or
// angle brackets; at moves past it.
bool quoted_value(const std::string& inner, size_t& at, const char* prefix, std::string& value) {
  const std::string head = std::string(prefix) + "=\"";
  if (inner.compare(at, head.size(), head) != 0) return false;
  const size_t end = inner.find('"', at + head.size());
  if (end == std::string::npos) return false;
  value = inner.substr(at + head.size(), end - at - head.size());
  at = end + 1;
  return value.find_first_of("<>") == std::string::npos;
}

bool allowed_tag(const std::string& inner) {
  static const char* const plain[] = {"br/", "b", "i", "u", "/b", "/i", "/u", "font", "/font", "/a"};
  for (const char* name : plain)
    if (inner == name) return true;
  std::string value;
  size_t at = 0;
  if (inner.rfind("font ", 0) == 0) {
    at = 5;
    return quoted_value(inner, at, "color", value) && value.rfind('#', 0) == 0 && at == inner.size();
  }
  if (inner.rfind("a ", 0) == 0) {
    at = 2;
    if (!quoted_value(inner, at, "_TC", value) || value.rfind("href_", 0) != 0 || inner.compare(at, 1, " ") != 0)
      return false;
    ++at;
    if (!quoted_value(inner, at, "href", value) || at != inner.size()) return false;
    return value.empty() || starts_with_nocase(value, "http:") || starts_with_nocase(value, "https:") ||
           starts_with_nocase(value, "mailto:");
  }
  return false;
}

void check_html(const std::string& html) {
  for (size_t at = html.find_first_of("<>"); at != std::string::npos; at = html.find_first_of("<>", at)) {
    if (html[at] == '>') std::abort();
    const size_t end = html.find_first_of("<>", at + 1);
    if (end == std::string::npos || html[end] != '>' || !allowed_tag(html.substr(at + 1, end - at - 1)))
      std::abort();
    at = end + 1;
  }
}

void check_literal(const std::string& literal, char quote) {
  if (literal.size() < 2 || literal.front() != quote || literal.back() != quote) std::abort();
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    const char c = literal[i];
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\'' || c == '<' || c == '>' || c == '&') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_html(vexa::quorhtml_2_html(text));
  const std::wstring wide = xstd::to_wide(XSTD_CP_UTF8, text);
  (void)vexa::quorhtml_as_guitext(wide);
  size_t position = 0;
  while (position != std::wstring::npos) {
    std::wstring piece;
    std::map<std::wstring, std::wstring> attributes;
    vexa::quorhtml_next_tag(wide, position, piece, attributes);
  }
  check_literal(vexa::js_string(text, false, true), '"');
  check_literal(vexa::js_string(text, false, false), '\'');
  (void)escape_html(text);
  return 0;
}
