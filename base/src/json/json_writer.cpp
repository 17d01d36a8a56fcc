#include <array>
#include <charconv>
#include <new>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/json/json_text.h"
#include "base/text/markup.h"

namespace quorjson {

namespace {

// The bytes that a JavaScript literal holds as they are.
constexpr std::array<bool, 256> k_plain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[static_cast<size_t>(c)] = true;
  for (char c : {'"', '&', '\'', '<', '>', '\\'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// The first byte at or after at that a literal cannot hold as it is.
const char* skip_plain(const char* at, const char* end) {
  while (at != end && k_plain[static_cast<unsigned char>(*at)]) ++at;
  return at;
}

// Writes ASCII text as a double-quoted literal by the rules of
// vexa::js_string; false (with out as it was) when the text holds a byte
// above 0x7F, which needs the UTF-16 rules of js_string itself.
bool append_ascii_literal(std::string& out, const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  const size_t mark = out.size();
  out += '"';
  const char* run = text.data();
  const char* const end = run + text.size();
  for (;;) {
    const char* const stop = skip_plain(run, end);
    out.append(run, static_cast<size_t>(stop - run));
    if (stop == end) break;
    const unsigned char c = static_cast<unsigned char>(*stop);
    if (c > 0x7F) {
      out.resize(mark);
      return false;
    }
    const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
    out.append(escape, sizeof escape);
    run = stop + 1;
  }
  out += '"';
  return true;
}

// The literal that js_string writes with its tolerant and double-quote
// flags; plain ASCII text, the common case, is written here without the
// detour through UTF-16.
void append_literal(std::string& out, const std::string& text) {
  const size_t mark = out.size();
  try {
    if (!append_ascii_literal(out, text)) out += vexa::js_string(text, true, true);
  } catch (const std::bad_alloc&) {
    out.resize(mark);
    out += "\"?\"";
  }
}

void append_number(std::string& out, long long value) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<size_t>(written.ptr - digits));
}

void append_bytes(std::string& out, const netbuf& buffer) {
  for (netbuf::iterator it(buffer); it.valid(); it.next()) {
    const char* data;
    int length;
    it.get(data, length);
    out.append(data, static_cast<size_t>(length));
  }
}

void write_compact(const element& e, std::string& out) {
  switch (e.type()) {
    case element::k_null:
      out += "null";
      return;
    case element::k_string:
      append_literal(out, *e.c_string());
      return;
    case element::k_array: {
      out += '[';
      bool first = true;
      for (const element& item : *e.c_array()) {
        if (!first) out += ',';
        first = false;
        write_compact(item, out);
      }
      out += ']';
      return;
    }
    case element::k_object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : *e.c_object()) {
        if (!first) out += ',';
        first = false;
        append_literal(out, key);
        out += ':';
        write_compact(value, out);
      }
      out += '}';
      return;
    }
    case element::k_number:
      append_number(out, *e.c_number());
      return;
    case element::k_raw_javascript:
      out += *e.c_raw_javascript();
      return;
    case element::k_netbuf:
      append_literal(out, e.c_netbuf()->to_string());
      return;
    case element::k_raw_javascript_nb:
      append_bytes(out, *e.c_raw_javascript_nb());
      return;
    default:
      throw vexa::exception::function("to_javascript");
  }
}

constexpr int k_dump_step = 4;

void write_dump(const element& e, std::string& out, int indent, bool indent_first) {
  const int kind = e.type();
  const bool visible =
      kind == element::k_string || kind == element::k_array || kind == element::k_object || kind == element::k_number;
  if (visible && indent_first && indent > 0) out.append(static_cast<size_t>(indent), ' ');
  if (const std::string* text = e.c_string()) {
    append_literal(out, *text);
  } else if (const long long* number = e.c_number()) {
    append_number(out, *number);
  } else if (const element::array_type* items = e.c_array()) {
    out += '[';
    for (size_t i = 0; i < items->size(); ++i) {
      if (i > 0) out += ',';
      out += '\n';
      write_dump((*items)[i], out, indent + k_dump_step, true);
    }
    if (!items->empty()) {
      out += '\n';
      out.append(static_cast<size_t>(indent), ' ');
    }
    out += ']';
  } else if (const element::object_type* members = e.c_object()) {
    if (members->empty()) {
      out += "{ }";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, value] : *members) {
      if (!first) out += ',';
      first = false;
      out += '\n';
      out.append(static_cast<size_t>(indent + k_dump_step), ' ');
      append_literal(out, key);
      out += " : ";
      write_dump(value, out, indent + k_dump_step, false);
    }
    out += '\n';
    out.append(static_cast<size_t>(indent), ' ');
    out += '}';
  }
}

void write_html(const element& e, std::string& out) {
  if (const std::string* text = e.c_string()) {
    escape_html(out, *text);
  } else if (const long long* number = e.c_number()) {
    append_number(out, *number);
  } else if (const element::array_type* items = e.c_array()) {
    out += "<ul>";
    for (const element& item : *items) {
      out += "<li>";
      write_dump(item, out, 0, false);
      out += "</li>";
    }
    out += "</ul>";
  } else if (const element::object_type* members = e.c_object()) {
    out += "<ul>";
    for (const auto& [key, value] : *members) {
      out += "<li>";
      escape_html(out, key);
      out += " : ";
      write_html(value, out);
      out += "</li>";
    }
    out += "</ul>";
  }
}

}  // namespace

void element::to_javascript(std::string& out) const { write_compact(*this, out); }

void element::to_javascript(netbuf& out) const {
  std::string text;
  write_compact(*this, text);
  out.append_move(text, false);
}

std::string element::to_javascript() const {
  std::string text;
  write_compact(*this, text);
  return text;
}

std::string dump_element(const element& e) {
  std::string text;
  write_dump(e, text, 0, false);
  return text;
}

std::string dump_element_html(const element& e) {
  std::string text;
  write_html(e, text);
  return text;
}

}  // namespace quorjson
