#pragma once

#include <cstddef>
#include <string>

// A forgiving push parser for short, hand-written XML texts (marked-up
// translations, dialog descriptions). It turns bytes into SAX-style events
// and accepts far more than well-formed XML: nesting and end-tag names are
// not checked, processing instructions, declarations and CDATA sections
// are skipped up to their end, and text outside elements is delivered as
// text. Its strict mode rejects only a few errors.

namespace vexa {

// The receiver of parser events; also implemented by the writers. All
// calls come from the thread that pushes the bytes. Exceptions thrown by a
// receiver pass through the parser to the pusher.
class xml_sax_events {
public:
  virtual ~xml_sax_events();

  // A start tag's name is complete; its attributes follow.
  virtual void xml_sax_element_begin(const std::string& name) = 0;
  // One attribute, its value decoded and passed through xml_sax_prepare.
  virtual void xml_sax_element_attribute(const std::string& name, const std::string& value) = 0;
  // The start tag was closed with ">" and content follows.
  virtual void xml_sax_element_children() = 0;
  // An end tag, with the name it gives (not compared with its start tag).
  virtual void xml_sax_element_end(const std::string& name) = 0;
  // The element ended without content: "/>" or a start tag followed
  // directly by an end tag (which then gives no xml_sax_element_end).
  virtual void xml_sax_element_end_empty() = 0;
  // A piece of character data with its entities decoded. Long runs arrive
  // in pieces; a CR LF pair is never split, a UTF-8 sequence may be.
  virtual void xml_sax_text(const std::string& text) = 0;
  // A comment's content between "<!--" and "-->".
  virtual void xml_sax_comment(const std::string& text) = 0;
  // Called on every attribute value before xml_sax_element_attribute; the
  // default is prepare_attribute.
  virtual void xml_sax_prepare(std::string& value);

  // Every CR LF pair, then every remaining CR, LF and tab becomes one space.
  static void prepare_attribute(std::string& text);
  // Every CR LF pair becomes LF, then every remaining CR becomes LF.
  static void prepare_text(std::string& text);
};

class xml_sax_parser {
public:
  // 0 is lenient; any other value is strict.
  using mode_t = int;

  explicit xml_sax_parser(mode_t mode = 0);

  // Feeds bytes; a text may arrive in any number of pieces. Returns false as
  // soon as a byte breaks a limit (names 8192 bytes, comments and attribute
  // values 524288, entity names 30) or, in strict mode, a rule (">" in an
  // attribute name, anything but white space between an attribute name and
  // "=", "<" in an attribute value); the bytes after it are not looked at,
  // events already delivered stand, and every later push of this parser
  // returns false at once. Never throws of its own.
  bool push(xml_sax_events& receiver, const char* bytes, size_t length);
  // Delivers pending character data (without prepare_text, so a CR at the
  // very end is kept) and empties the buffers. An unfinished tag, attribute
  // or comment is dropped. Always true.
  bool finish(xml_sax_events& receiver);
  // Empties the collected name, text and entity buffers.
  void clear();

  // A fresh parser over the whole text, finished when the push succeeded;
  // the push's result.
  static bool parse_memory(xml_sax_events& receiver, const char* bytes, size_t length, mode_t mode);

private:
  enum state_t {
    s_start,
    s_content,
    s_skip_ws,
    s_tag_open,
    s_pi,
    s_pi_q,
    s_bang,
    s_decl,
    s_comment_open,
    s_comment,
    s_comment_dash,
    s_comment_end,
    s_tag_name,
    s_end_tag_start,
    s_end_tag_name,
    s_attr_start,
    s_attr_name,
    s_attr_eq,
    s_attr_quote,
    s_attr_value_start,
    s_attr_value,
    s_attr_entity_start,
    s_attr_entity,
    s_empty_tag_end,
    s_after_start_tag,
    s_after_start_tag_lt,
    s_skip_to_gt,
    s_text_start,
    s_text,
    s_text_entity_start,
    s_text_entity,
    s_failed,  // a limit or rule was broken; nothing more is parsed
  };
  // What a state did with the byte it was handed.
  enum step_t {
    used,   // the byte is used up
    again,  // the same byte goes to the new state
    broken, // a limit or rule was broken
  };

  step_t step(xml_sax_events& receiver, char c);
  bool strict() const { return mode_ != 0; }
  void flush_long_text(xml_sax_events& receiver);

  mode_t mode_;
  state_t state_ = s_start;
  char quote_ = '"';
  std::string text_;
  std::string entity_;
  std::string attr_name_;
};

}  // namespace vexa
