#include <cstdio>
#include <string>
#include <vector>

#include "base/config/config_store.h"
#include "base/core/xstd.h"

namespace xstd {
namespace {

// Every byte that lang_pop would not give back as it stands is escaped:
// the quote and the backslash by a backslash, control bytes (a line break
// after a backslash would read as a continuation) in hexadecimal.
void append_token(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

bool parse_config_strings(const std::string& text, std::vector<std::string>& out) {
  out.clear();
  lang_pactx context(text);
  context.skip_ws();
  if (!context.maybe("{")) return false;
  for (;;) {
    context.skip_ws();
    if (context.maybe("}")) return true;
    if (context.pos >= text.size()) {
      out.clear();
      return false;
    }
    std::string item;
    lang_pop(context, item);
    out.push_back(std::move(item));
  }
}

std::string config_strings_text(const std::vector<std::string>& strings) {
  std::string text = "{";
  for (const std::string& item : strings) {
    text += ' ';
    append_token(text, item);
  }
  text += " }";
  return text;
}

size_t get_config_strings(StorageLocation location, const std::string& key, std::vector<std::string>& out) {
  parse_config_strings(get_config_string_ex(location, key, nullptr), out);
  return out.size();
}

void set_config_strings(StorageLocation location, const std::string& key, const std::vector<std::string>& strings) {
  set_config_string_ex(location, key, config_strings_text(strings), storage_file);
}

}  // namespace xstd
