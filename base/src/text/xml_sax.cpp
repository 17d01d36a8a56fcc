/*
 * Parses XML with a state machine that takes one byte at a time and reports elements, attributes,
 * text and comments to a receiver. push runs step over the input, and all progress lives in the
 * parser's members, so a document may be split between calls at any byte. The *_start states clear
 * the collecting strings once and pass the same byte on to the state that fills them. finish
 * delivers text still waiting at the end. There is no stack of open elements, so end tags are not
 * matched against begin tags.
 */
#include "base/text/xml_sax.h"

#include <cstdint>

#include "base/text/encoding.h"
#include "base/text/xml.h"
#include "flags/item.h"

namespace vexa {

namespace {

// When enabled, attribute values may also stand in apostrophes; otherwise an apostrophe before the
// value is skipped like other bytes there.
flag::item flag_2020_09_03_LIB_1134_xml_attr_apos("2020-09-03 LIB-1134 xml attr apos", false);

// Limits in bytes on what is collected for one name, one value or comment, and one entity name.
// Exceeding them fails the parse, which bounds memory on endless input.
constexpr size_t k_name_limit = 8192;
constexpr size_t k_value_limit = 0x80000;
constexpr size_t k_entity_limit = 30;
// Character data is handed on in pieces of at least this many bytes.
constexpr size_t k_text_piece = 1024;

// The character reference value in its UTF-8 form, with the old 5- and
// 6-byte forms for values beyond Unicode.
void append_utf8(std::string& out, uint32_t v) {
  if (v < 0x80) {
    out += static_cast<char>(v);
    return;
  }
  int trailing;
  unsigned lead;
  if (v < 0x800) {
    trailing = 1, lead = 0xC0;
  } else if (v < 0x10000) {
    trailing = 2, lead = 0xE0;
  } else if (v < 0x200000) {
    trailing = 3, lead = 0xF0;
  } else if (v < 0x4000000) {
    trailing = 4, lead = 0xF8;
  } else {
    trailing = 5, lead = 0xFC;
  }
  // The lead byte takes the top bits and each following byte six more: 0x20AC has two trailing
  // bytes and becomes E2 82 AC.
  out += static_cast<char>(lead | ((v >> (6 * trailing)) & 0xFF));
  for (int i = trailing - 1; i >= 0; --i) out += static_cast<char>(0x80 | ((v >> (6 * i)) & 0x3F));
}

// The bytes an entity name stands for (nothing for an unknown name).
std::string decode_entity(const std::string& name) {
  std::string out;
  if (name.empty()) return out;
  if (name[0] == '#') {
    // References without digits have the value 0, which is a single zero byte and not an empty
    // result.
    if (name == "#" || name == "#x") {
      out += '\0';
      return out;
    }
    uint32_t value = 0;
    if (name[1] == 'x') {
      for (size_t i = 2; i < name.size(); ++i) value = value * 16 + static_cast<uint32_t>(xstd::dehex(name[i]));
    } else {
      for (size_t i = 1; i < name.size(); ++i)
        value = value * 10 + (static_cast<uint32_t>(static_cast<unsigned char>(name[i])) - '0');
    }
    append_utf8(out, value);
    return out;
  }
  if (name == "amp") return "&";
  if (name == "apos") return "'";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  return out;
}

}  // namespace

xml_sax_events::~xml_sax_events() = default;

void xml_sax_events::xml_sax_prepare(std::string& value) { prepare_attribute(value); }

void xml_sax_events::prepare_attribute(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Skipping the LF makes a CR LF pair one space instead of two.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    out += (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
  }
  text.swap(out);
}

// Turns CR LF and a lone CR into LF. Text without a CR is left untouched and costs no copy.
void xml_sax_events::prepare_text(std::string& text) {
  if (text.find('\r') == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += '\n';
    } else {
      out += c;
    }
  }
  text.swap(out);
}

xml_sax_parser::xml_sax_parser(mode_t mode) : mode_(mode) {}

void xml_sax_parser::clear() {
  text_.clear();
  entity_.clear();
  attr_name_.clear();
}

// After "again" the index stays put, so the new state sees the same byte. A failure is permanent:
// later calls return false without reading anything.
bool xml_sax_parser::push(xml_sax_events& receiver, const char* bytes, size_t length) {
  size_t i = 0;
  while (i < length && state_ != s_failed) {
    switch (step(receiver, bytes[i])) {
      case used:
        ++i;
        break;
      case again:
        break;
      case broken:
        state_ = s_failed;
        break;
    }
  }
  return state_ != s_failed;
}

// The result is true even when the input stops inside a tag, and an unfinished reference is
// dropped. Syntax failures are reported by push alone, which is why parse_memory tests that first.
bool xml_sax_parser::finish(xml_sax_events& receiver) {
  const bool in_text = state_ == s_text || state_ == s_text_entity_start || state_ == s_text_entity;
  if (in_text && !text_.empty()) receiver.xml_sax_text(text_);
  clear();
  return true;
}

bool xml_sax_parser::parse_memory(xml_sax_events& receiver, const char* bytes, size_t length, mode_t mode) {
  xml_sax_parser parser(mode);
  if (!parser.push(receiver, bytes, length)) return false;
  return parser.finish(receiver);
}

// One stretch of text can reach the receiver as several text events, so a receiver must be ready
// to join them.
void xml_sax_parser::flush_long_text(xml_sax_events& receiver) {
  if (text_.size() < k_text_piece) return;
  if (text_.back() == '\r') {
    // The CR stays behind so that a following LF still pairs with it.
    text_.pop_back();
    xml_sax_events::prepare_text(text_);
    receiver.xml_sax_text(text_);
    text_.assign(1, '\r');
  } else {
    xml_sax_events::prepare_text(text_);
    receiver.xml_sax_text(text_);
    text_.clear();
  }
}

xml_sax_parser::step_t xml_sax_parser::step(xml_sax_events& receiver, char c) {
  const auto append = [](std::string& to, char byte, size_t limit) {
    if (to.size() >= limit) return broken;
    to += byte;
    return used;
  };
  const bool ws = xml_whitespace(c);

  switch (state_) {
    case s_start:
      clear();
      state_ = s_content;
      return again;
    case s_content:
      state_ = c == '<' ? s_tag_open : s_text_start;
      return c == '<' ? used : again;
    // Whitespace after a processing instruction or declaration is swallowed here and never becomes
    // a text event.
    case s_skip_ws:
      if (ws) return used;
      state_ = s_start;
      return again;
    case s_tag_open:
      clear();
      if (c == '!') {
        state_ = s_bang;
        return used;
      }
      if (c == '?') {
        state_ = s_pi;
        return used;
      }
      state_ = s_tag_name;
      return again;
    case s_pi:
      if (c == '?') state_ = s_pi_q;
      return used;
    case s_pi_q:
      if (c == '>') state_ = s_skip_ws;
      else if (c != '?') state_ = s_pi;
      return used;
    case s_bang:
      if (c == '-') {
        state_ = s_comment_open;
        return used;
      }
      state_ = s_decl;
      return again;
    case s_decl:
      if (c == '>') state_ = s_skip_ws;
      return used;
    case s_comment_open:
      state_ = s_comment;
      return used;
    case s_comment:
      if (c == '-') {
        state_ = s_comment_dash;
        return used;
      }
      return append(text_, c, k_value_limit);
    case s_comment_dash:
      if (c == '-') {
        state_ = s_comment_end;
        return used;
      }
      // The dash was held back in case it began the end mark. Now it is known to be content, so
      // two bytes are added and the limit must have room for both.
      if (text_.size() + 2 > k_value_limit) return broken;
      text_ += '-';
      text_ += c;
      state_ = s_comment;
      return used;
    case s_comment_end:
      xml_sax_events::prepare_text(text_);
      receiver.xml_sax_comment(text_);
      state_ = s_start;
      return used;
    case s_tag_name:
      if (text_.empty()) {
        if (c == '/') {
          state_ = s_end_tag_start;
          return used;
        }
        text_ += c;
        return used;
      }
      // The name ends here, but the byte is passed on with "again" because the attribute states
      // must see '>' or '/' to close the tag.
      if (ws || c == '>' || c == '/') {
        receiver.xml_sax_element_begin(text_);
        state_ = s_attr_start;
        return again;
      }
      return append(text_, c, k_name_limit);
    case s_end_tag_start:
      clear();
      state_ = s_end_tag_name;
      return again;
    case s_end_tag_name:
      if (c == '>') {
        receiver.xml_sax_element_end(text_);
        state_ = s_start;
        return used;
      }
      if (ws) return used;
      return append(text_, c, k_name_limit);
    case s_attr_start:
      clear();
      state_ = s_attr_name;
      return again;
    case s_attr_name:
      if (attr_name_.empty()) {
        if (c == '>') state_ = s_after_start_tag;
        else if (c == '/') state_ = s_empty_tag_end;
        else if (!ws) attr_name_ += c;
        return used;
      }
      if (c == '=' || ws) {
        state_ = s_attr_eq;
        return again;
      }
      // Outside strict mode the '>' becomes part of the attribute name.
      if (c == '>' && strict()) return broken;
      return append(attr_name_, c, k_name_limit);
    case s_attr_eq:
      if (c == '=') {
        state_ = s_attr_quote;
        return used;
      }
      return strict() && !ws ? broken : used;
    case s_attr_quote:
      if (c == '"' || (c == '\'' && flag_2020_09_03_LIB_1134_xml_attr_apos.enabled())) {
        quote_ = c;
        state_ = s_attr_value_start;
      }
      return used;
    // A separate state so that the strings are cleared once per value. Returning here after an
    // entity would erase the text collected so far.
    case s_attr_value_start:
      text_.clear();
      entity_.clear();
      state_ = s_attr_value;
      return again;
    case s_attr_value:
      if (c == (flag_2020_09_03_LIB_1134_xml_attr_apos.enabled() ? quote_ : '"')) {
        // The receiver may adjust the value before it is reported, and by now the references in it
        // are decoded.
        receiver.xml_sax_prepare(text_);
        receiver.xml_sax_element_attribute(attr_name_, text_);
        state_ = s_attr_start;
        return used;
      }
      if (c == '&') {
        state_ = s_attr_entity_start;
        return used;
      }
      if (c == '<' && strict()) return broken;
      return append(text_, c, k_value_limit);
    case s_attr_entity_start:
      entity_.clear();
      state_ = s_attr_entity;
      return again;
    case s_attr_entity:
      if (c == ';') {
        // Decoded references count against the value limit too, so that
        // a value made only of references cannot grow without bound.
        const std::string decoded = decode_entity(entity_);
        if (text_.size() + decoded.size() > k_value_limit) return broken;
        text_ += decoded;
        state_ = s_attr_value;
        return used;
      }
      return append(entity_, c, k_entity_limit);
    case s_empty_tag_end:
      receiver.xml_sax_element_end_empty();
      state_ = s_start;
      return used;
    // The '>' of the start tag has been read, but the receiver is told nothing until the next
    // bytes show whether there is content. This way "<a></a>" is reported as an empty element,
    // just like "<a/>".
    case s_after_start_tag:
      if (c == '<') {
        state_ = s_after_start_tag_lt;
        return used;
      }
      receiver.xml_sax_element_children();
      state_ = s_text_start;
      return again;
    case s_after_start_tag_lt:
      if (c == '/') {
        receiver.xml_sax_element_end_empty();
        // The element has already been reported as ended, so the name in its end tag is skipped.
        state_ = s_skip_to_gt;
        return used;
      }
      receiver.xml_sax_element_children();
      state_ = s_tag_open;
      // The '<' was consumed earlier, so this byte is the first one after it and s_tag_open must
      // see it.
      return again;
    case s_skip_to_gt:
      if (c == '>') state_ = s_start;
      return used;
    case s_text_start:
      clear();
      state_ = s_text;
      return again;
    case s_text:
      if (c == '<') {
        xml_sax_events::prepare_text(text_);
        if (!text_.empty()) receiver.xml_sax_text(text_);
        state_ = s_tag_open;
        return used;
      }
      // Runs before the new byte is added, so a CR at the end of the text can still be held back
      // for an LF that arrives now.
      flush_long_text(receiver);
      if (c == '&') state_ = s_text_entity_start;
      else text_ += c;
      return used;
    case s_text_entity_start:
      entity_.clear();
      state_ = s_text_entity;
      return again;
    case s_text_entity:
      if (c == ';') {
        text_ += decode_entity(entity_);
        state_ = s_text;
        return used;
      }
      return append(entity_, c, k_entity_limit);
    case s_failed:
      return broken;
  }
  return broken;
}

}  // namespace vexa
