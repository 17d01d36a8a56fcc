#include "base/text/markup.h"

#include <climits>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "base/core/exception.h"
#include "base/text/encoding.h"

namespace vexa {

namespace {

using attribute_map = std::map<std::wstring, std::wstring>;

constexpr size_t npos = std::wstring::npos;

void append_escaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

// Reads «name», «name=value», «name="value"» and «name='value'» items
// separated by spaces.
void read_attributes(std::wstring_view rest, attribute_map& attributes) {
  size_t i = 0;
  const size_t n = rest.size();
  while (i < n) {
    if (rest[i] == L' ') {
      ++i;
      continue;
    }
    size_t name_end = i;
    while (name_end < n && rest[name_end] != L' ' && rest[name_end] != L'=')
      ++name_end;
    std::wstring name(rest.substr(i, name_end - i));
    if (name_end == n || rest[name_end] == L' ') {
      if (name != L"/")
        attributes[name].clear();
      i = name_end;
      continue;
    }
    size_t v = name_end + 1;
    std::wstring value;
    if (v < n && (rest[v] == L'"' || rest[v] == L'\'')) {
      const wchar_t quote = rest[v++];
      while (v < n && rest[v] != quote) {
        if (rest[v] == L'\\') {
          ++v;
          if (v == n)
            break;
        }
        value += rest[v++];
      }
      if (v < n)
        ++v;
    } else {
      size_t end = rest.find(L' ', v);
      if (end == npos)
        end = n;
      value.assign(rest.substr(v, end - v));
      v = end;
    }
    attributes[name] = std::move(value);
    i = v;
  }
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length of the entity reference («&name;», «&#123;», «&#x7b;») at the
// start of text, or 0 when there is none.
size_t entity_length(std::string_view text) {
  size_t i = 1;
  if (text.size() > 1 && text[1] == '#') {
    i = 2;
    bool hex = text.size() > 2 && (text[2] == 'x' || text[2] == 'X');
    if (hex)
      i = 3;
    size_t digits_start = i;
    while (i < text.size() && (hex ? is_hex_digit(text[i]) : is_ascii_digit(text[i])))
      ++i;
    if (i == digits_start)
      return 0;
  } else {
    if (text.size() < 2 || !is_ascii_alpha(text[1]))
      return 0;
    while (i < text.size() && (is_ascii_alpha(text[i]) || is_ascii_digit(text[i])))
      ++i;
  }
  return i < text.size() && text[i] == ';' ? i + 1 : 0;
}

// Escapes a text run for HTML, keeping the entity references its author
// wrote, so that «&amp;» still shows "&" while a stray "&" or "<" cannot
// start markup.
void append_text_html(std::string& out, const std::wstring& run) {
  const std::string utf8 = xstd::from_wide(XSTD_CP_UTF8, run);
  std::string_view rest(utf8);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    append_escaped(out, rest.substr(0, amp));
    if (amp == std::string_view::npos)
      break;
    rest.remove_prefix(amp);
    size_t kept = entity_length(rest);
    if (kept == 0) {
      out += "&amp;";
      kept = 1;
    } else {
      out.append(rest.substr(0, kept));
    }
    rest.remove_prefix(kept);
  }
}

// Whether the text starts with a hex number as sscanf's "%x" reads one:
// optional white space and sign, then a hex digit (a "0x" prefix begins
// with the digit 0).
bool starts_with_hex_number(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
    ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    ++i;
  return i < text.size() && is_hex_digit(text[i]);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i])
      return false;
  }
  return true;
}

// Links may only lead to web pages and mail; a script or data target in a
// chat line must not become clickable.
bool is_allowed_link_target(std::string_view href) {
  return href.empty() || starts_with_ignoring_case(href, "http:") || starts_with_ignoring_case(href, "https:") ||
         starts_with_ignoring_case(href, "mailto:");
}

std::string attribute_utf8(const attribute_map& attributes, const wchar_t* name) {
  auto found = attributes.find(name);
  return found == attributes.end() ? std::string() : xstd::from_wide(XSTD_CP_UTF8, found->second);
}

// The HTML under construction and the tags open in it.
class html_writer {
public:
  html_writer() = default;
  html_writer(const html_writer&) = delete;
  html_writer& operator=(const html_writer&) = delete;

  void text(const std::wstring& run) { append_text_html(out_, run); }

  void tag(const std::wstring& name, const attribute_map& attributes) {
    if (name == L"br" || name == L"br/") {
      out_ += "<br/>";
    } else if (name == L"cl" || name == L"cl/") {
      close_all();
    } else if (name == L"b" || name == L"i" || name == L"u") {
      open(static_cast<char>(name[0]));
      out_ += '>';
    } else if (name == L"font") {
      open_font(attributes);
    } else if (name == L"a") {
      open_link(attributes);
    } else if (name == L"/b" || name == L"/i" || name == L"/u" || name == L"/font" || name == L"/a") {
      close(xstd::from_wide(XSTD_CP_UTF8, name.substr(1)));
    }
  }

  std::string finish() {
    close_all();
    return std::move(out_);
  }

private:
  void open(std::string name) {
    out_ += '<';
    out_ += name;
    open_.push_back(std::move(name));
  }
  void open(char name) { open(std::string(1, name)); }

  void open_font(const attribute_map& attributes) {
    open("font");
    const std::string colour = attribute_utf8(attributes, L"color");
    if (!colour.empty() && starts_with_hex_number(colour)) {
      out_ += " color=\"#";
      escape_html(out_, colour);
      out_ += '"';
    }
    out_ += '>';
  }

  void open_link(const attribute_map& attributes) {
    const std::string href = attribute_utf8(attributes, L"href");
    if (!is_allowed_link_target(href))
      return;
    open("a");
    add_attribute_html(out_, "_TC", "href_" + std::to_string(links_));
    add_attribute_html(out_, "href", href);
    out_ += '>';
    ++links_;
  }

  // Closes name and every tag opened after it; nothing when it is not open.
  void close(const std::string& name) {
    for (size_t depth = open_.size(); depth > 0; --depth) {
      if (open_[depth - 1] == name) {
        while (open_.size() >= depth)
          close_top();
        return;
      }
    }
  }

  void close_all() {
    while (!open_.empty())
      close_top();
  }

  void close_top() {
    out_ += "</";
    out_ += open_.back();
    out_ += '>';
    open_.pop_back();
  }

  std::string out_;
  std::vector<std::string> open_;
  uint64_t links_ = 0;
};

// Inputs up to this size are quoted through a temporary netbuf, longer ones
// straight into the string, which saves a copy of a large result.
constexpr size_t k_js_netbuf_limit = 1048575;

bool js_unit_is_plain(uint16_t unit) {
  if (unit < 0x20 || unit > 0x7e)
    return false;
  switch (unit) {
    case '"':
    case '&':
    case '\'':
    case '<':
    case '>':
    case '\\':
      return false;
    default:
      return true;
  }
}

uint16_t utf16_unit(const std::string& units, size_t index) {
  return static_cast<uint16_t>(static_cast<unsigned char>(units[2 * index]) |
                               (static_cast<unsigned char>(units[2 * index + 1]) << 8));
}

// Writes one unit at p and returns the number of bytes written (1 or 6).
int write_js_unit(char* p, uint16_t unit) {
  if (js_unit_is_plain(unit)) {
    *p = static_cast<char>(unit);
    return 1;
  }
  p[0] = '\\';
  p[1] = 'u';
  p[2] = vexa_hex__[(unit >> 12) & 0xf];
  p[3] = vexa_hex__[(unit >> 8) & 0xf];
  p[4] = vexa_hex__[(unit >> 4) & 0xf];
  p[5] = vexa_hex__[unit & 0xf];
  return 6;
}

// Reserved room at the back of a netbuf, written from its start; what is
// not written is given back by give_back.
class netbuf_room {
public:
  explicit netbuf_room(netbuf& out) : out_(out) {}
  netbuf_room(const netbuf_room&) = delete;
  netbuf_room& operator=(const netbuf_room&) = delete;

  // Three quarters of the UTF-16 bytes still to write, plus 8.
  void reserve(size_t utf16_bytes_left) {
    give_back();
    const uint64_t wish = uint64_t{utf16_bytes_left} * 3 / 4 + 8;
    if (wish > static_cast<uint64_t>(INT_MAX - out_.size()))
      throw vexa::exception::function("js_string_append");
    const int length = static_cast<int>(wish);
    out_.wish_allocate_back(length, next_, left_);
    // The room left at the end of a chunk can be smaller than one escaped
    // unit; asking again would give the same room back, so take fresh room.
    if (left_ < k_min_room) {
      out_.erase_back(left_);
      left_ = 0;
      next_ = out_.allocate_back(length);
      left_ = length;
    }
  }

  // Whether the room can take one more unit and still the closing quote.
  bool has_room_for_unit() const { return left_ > k_min_room - 1; }

  void put(char c) {
    *next_++ = c;
    --left_;
  }
  void put_unit(uint16_t unit) {
    int written = write_js_unit(next_, unit);
    next_ += written;
    left_ -= written;
  }

  void give_back() {
    if (left_ > 0)
      out_.erase_back(left_);
    left_ = 0;
  }

private:
  static constexpr int k_min_room = 8;

  netbuf& out_;
  char* next_ = nullptr;
  int left_ = 0;
};

void write_js_literal(netbuf& out, const std::string& text, bool double_quotes) {
  const std::string units = xstd::to_utf16le(text);
  const size_t count = units.size() / 2;
  const char quote = double_quotes ? '"' : '\'';
  netbuf_room room(out);
  room.reserve(units.size());
  room.put(quote);
  for (size_t i = 0; i < count; ++i) {
    if (!room.has_room_for_unit())
      room.reserve((count - i) * 2);
    room.put_unit(utf16_unit(units, i));
  }
  room.put(quote);
  room.give_back();
}

void build_js_literal(std::string& out, const std::string& text, bool double_quotes) {
  const std::string units = xstd::to_utf16le(text);
  const size_t count = units.size() / 2;
  const char quote = double_quotes ? '"' : '\'';
  out.reserve(units.size() / 4 * 3 + 8);
  out += quote;
  char escaped[6];
  for (size_t i = 0; i < count; ++i)
    out.append(escaped, static_cast<size_t>(write_js_unit(escaped, utf16_unit(units, i))));
  out += quote;
}

std::string question_mark_literal(bool double_quotes) { return double_quotes ? "\"?\"" : "'?'"; }

}  // namespace

bool quorhtml_next_tag(const std::wstring& text, size_t& position, std::wstring& out, attribute_map& attributes) {
  if (position >= text.size()) {
    out.clear();
    position = npos;
    return false;
  }
  if (text[position] != L'<') {
    const size_t next = text.find(L'<', position + 1);
    out.assign(text, position, next == npos ? npos : next - position);
    position = next;
    return false;
  }
  const size_t close = text.find(L'>', position + 1);
  if (close == npos) {
    out.assign(text, position);
    position = npos;
    return false;
  }
  const std::wstring_view inner(text.data() + position + 1, close - position - 1);
  position = close + 1;
  const size_t space = inner.find(L' ');
  out.assign(inner.substr(0, space));
  if (space != npos)
    read_attributes(inner.substr(space + 1), attributes);
  if (!inner.empty() && inner.back() == L'/' && (out.empty() || out.back() != L'/'))
    out += L'/';
  return true;
}

std::string quorhtml_2_html(const std::string& text) {
  const std::wstring wide = xstd::to_wide(XSTD_CP_UTF8, text);
  html_writer writer;
  size_t position = 0;
  std::wstring piece;
  attribute_map attributes;
  while (position != npos) {
    attributes.clear();
    if (quorhtml_next_tag(wide, position, piece, attributes))
      writer.tag(piece, attributes);
    else
      writer.text(piece);
  }
  return writer.finish();
}

std::wstring quorhtml_as_guitext(const std::wstring& text) {
  std::wstring out;
  size_t position = 0;
  std::wstring piece;
  attribute_map attributes;
  while (position != npos) {
    attributes.clear();
    if (!quorhtml_next_tag(text, position, piece, attributes))
      out += piece;
    else if (piece == L"br" || piece == L"br/")
      out += L'\n';
  }
  return out;
}

void js_string_append(netbuf& out, const std::string& text, bool tolerant, bool double_quotes) {
  const int before = out.size();
  try {
    write_js_literal(out, text, double_quotes);
  } catch (const std::exception&) {
    // No half-written literal stays behind, whether or not the caller gets
    // the failure.
    out.erase_back(out.size() - before);
    if (!tolerant)
      throw;
    out.append(question_mark_literal(double_quotes));
  }
}

std::string js_string(const std::string& text, bool tolerant, bool double_quotes) {
  try {
    if (text.size() <= k_js_netbuf_limit) {
      netbuf buffer;
      write_js_literal(buffer, text, double_quotes);
      return buffer.to_string();
    }
    std::string out;
    build_js_literal(out, text, double_quotes);
    return out;
  } catch (const std::exception&) {
    if (!tolerant)
      throw;
    return question_mark_literal(double_quotes);
  }
}

}  // namespace vexa

void escape_html(std::string& out, const std::string& text) { vexa::append_escaped(out, text); }

std::string escape_html(const std::string& text) {
  std::string out;
  escape_html(out, text);
  return out;
}

void add_attribute_html(std::string& out, const std::string& name, const std::string& value) {
  out += ' ';
  out += name;
  out += "=\"";
  escape_html(out, value);
  out += '"';
}
