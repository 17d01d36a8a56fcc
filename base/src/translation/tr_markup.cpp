/*
 * Turns source strings with marked arguments into the form translators see, checks translations
 * against that form, puts the arguments back and renders the result for an output kind. Each step
 * is a SAX receiver that is run over the whole text and writes into a string of its own, so a
 * caller's string is replaced only after success. translate_cstring() joins the steps: convert the
 * source, verify the translation, collect the arguments, write the result. The parser mode comes
 * from one flag and is the same for all passes of that chain.
 */
#include "base/translation/tr_markup.h"

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/text/markup.h"
#include "base/text/text.h"
#include "base/text/xml.h"
#include "base/text/xml_writer.h"
#include "flags/item.h"

namespace vexa {

namespace {

flag::item flag_2020_02_20_LIB_1081_strict_xml_sax_parser_in_translation_recorder(
    "2020-02-20 LIB-1081 strict XML SAX parser in translation recorder", false);

using attribute_list = std::vector<std::pair<std::string, std::string>>;

bool parse(xml_sax_events& receiver, const std::string& text, xml_sax_parser::mode_t mode) {
  return xml_sax_parser::parse_memory(receiver, text.data(), text.size(), mode);
}

// Runs a writing receiver over text; out gets what it wrote only when the
// text parses (out may be text itself).
template <class Writer>
bool write_through(std::string& out, const std::string& text, xml_sax_parser::mode_t mode) {
  std::string written;
  Writer writer(&written);
  if (!parse(writer, text, mode)) return false;
  out = std::move(written);
  return true;
}

// Gives the first attribute of that name. The pointer refers into the list and is valid only as
// long as the list is left unchanged.
const std::string* find_attribute(const attribute_list& attributes, const char* name) {
  for (const auto& [key, value] : attributes) {
    if (key == name) return &value;
  }
  return nullptr;
}

// The SAX layer names no element at end_empty and does not match end tags
// with their starts, so every class that needs to know which element ends
// keeps the names of the open ones.
class open_elements {
public:
  void open(const std::string& name) { names_.push_back(name); }
  // The element that ends, or empty when none is open.
  std::string close() {
    if (names_.empty()) return {};
    std::string name = std::move(names_.back());
    names_.pop_back();
    return name;
  }
  bool any() const { return !names_.empty(); }
  // Must not be called when nothing is open; test any() first.
  const std::string& top() const { return names_.back(); }

private:
  std::vector<std::string> names_;
};

// Elements dropped, text written through a per-kind rule.
class text_only_sax : public xml_sax_events {
public:
  explicit text_only_sax(std::string* out) : out_(out) {}
  void xml_sax_element_attribute(const std::string&, const std::string&) override {}
  void xml_sax_element_children() override {}
  void xml_sax_element_end(const std::string&) override {}
  void xml_sax_element_end_empty() override {}
  void xml_sax_comment(const std::string&) override {}

protected:
  std::string* out_;
};

// Leaves a single line of escaped text, with a space for each br so that the words around it do
// not run together.
class strip_tagsbr_sax final : public text_only_sax {
public:
  using text_only_sax::text_only_sax;
  void xml_sax_element_begin(const std::string& name) override {
    if (name == "br") escape_html(*out_, " ");
  }
  void xml_sax_text(const std::string& text) override { escape_html(*out_, text); }
};

class emit_txt_sax final : public text_only_sax {
public:
  using text_only_sax::text_only_sax;
  void xml_sax_element_begin(const std::string& name) override {
    if (name == "br") *out_ += '\n';
  }
  void xml_sax_text(const std::string& text) override { *out_ += text; }
};

// Writes the ampersand notation of GUI labels: an s element becomes one ampersand, and an
// ampersand in the text is doubled so that it is not taken for a shortcut. The text "Save & exit"
// behind an s element becomes "&Save && exit".
class emit_gui_sax final : public text_only_sax {
public:
  using text_only_sax::text_only_sax;
  void xml_sax_element_begin(const std::string& name) override {
    if (name == "s") *out_ += '&';
    else if (name == "br") *out_ += '\n';
  }
  void xml_sax_text(const std::string& text) override {
    for (char c : text) {
      if (c == '&') *out_ += '&';
      *out_ += c;
    }
  }
};

// Writes everything back but the s elements.
class strip_shortcuts_sax final : public xml_sax_events {
public:
  explicit strip_shortcuts_sax(std::string* out) : writer_(out) {}
  void xml_sax_element_begin(const std::string& name) override {
    // Opened before the test, so that in_s() already sees the new element and an s drops its own
    // start tag.
    open_.open(name);
    if (!in_s()) writer_.xml_sax_element_begin(name);
  }
  void xml_sax_element_attribute(const std::string& name, const std::string& value) override {
    if (!in_s()) writer_.xml_sax_element_attribute(name, value);
  }
  void xml_sax_element_children() override {
    if (!in_s()) writer_.xml_sax_element_children();
  }
  void xml_sax_element_end(const std::string& name) override {
    // The name kept at the start decides, so that start and end tag of an element are dropped or
    // written together.
    if (open_.close() != "s") writer_.xml_sax_element_end(name);
  }
  void xml_sax_element_end_empty() override {
    if (open_.close() != "s") writer_.xml_sax_element_end_empty();
  }
  // Text inside an s element is kept; only the tags of the s itself go.
  void xml_sax_text(const std::string& text) override { writer_.xml_sax_text(text); }
  void xml_sax_comment(const std::string&) override {}

private:
  bool in_s() const { return open_.any() && open_.top() == "s"; }

  xml_write_string writer_;
  open_elements open_;
};

// An element whose start tag is still being read: the attributes come
// after the name, and what is written depends on them.
struct pending_tag {
  std::string name;
  attribute_list attributes;
};

// Collects a start tag until it is complete: the attributes come after the
// name, and what a class writes for the element depends on them. Derived
// classes get start() once the tag is complete and finish() when the
// element ends.
class tag_reader : public xml_sax_events {
public:
  void xml_sax_element_begin(const std::string& name) override {
    pending_ = pending_tag{name, {}};
    has_pending_ = true;
  }
  void xml_sax_element_attribute(const std::string& name, const std::string& value) override {
    if (has_pending_) pending_.attributes.emplace_back(name, value);
    else stray();
  }
  void xml_sax_element_children() override {
    if (!has_pending_) {
      stray();
      return;
    }
    has_pending_ = false;
    start(pending_, true);
  }
  void xml_sax_element_end(const std::string&) override { finish(false); }
  void xml_sax_element_end_empty() override {
    // Without a children event the start tag is complete only now. start() has to run before
    // finish(), which takes off the frame that start() pushed.
    if (has_pending_) {
      has_pending_ = false;
      start(pending_, false);
    }
    finish(true);
  }
  void xml_sax_comment(const std::string&) override {}

protected:
  // The start tag is complete; children tells whether content follows.
  virtual void start(const pending_tag& tag, bool children) = 0;
  // The innermost open element ends; empty when it had no content.
  virtual void finish(bool empty) = 0;
  // An attribute or children event outside a start tag.
  virtual void stray() {}

private:
  pending_tag pending_;
  bool has_pending_ = false;
};

// The nesting and naming rules of argument elements. Each open argument
// element records its own XML, everything nested in it included. Nested
// arguments share one recording: an element's XML is the stretch written
// from its start tag to its end, so deep markup is written once, not once
// per enclosing argument.
class cstring_check_layout_sax final : public tag_reader {
public:
  // Set when a rule is broken, while the parse runs on to its end. The caller has to look at it in
  // addition to the parse result.
  bool failed = false;

  void xml_sax_text(const std::string& text) override {
    if (recording_ > 0) writer_.xml_sax_text(text);
  }

private:
  struct frame {
    std::string element;
    bool value_argument = false;
    std::vector<std::string> names;  // empty: not an argument
    size_t begin = 0;                // where its XML starts in xml_
  };
  // Kept as offsets, because xml_ still grows and may move its characters.
  struct stretch {
    size_t begin;
    size_t length;
  };

  void start(const pending_tag& tag, bool children) override {
    frame own;
    own.element = tag.name;
    for (const auto& [name, value] : tag.attributes) {
      if (name != "_T" && name != "_TC") continue;
      // _T marks a value argument and _TC a content argument. An element with both passes here and
      // is refused by cstring_to_tsource_sax.
      if (name == "_T") own.value_argument = true;
      own.names.push_back(value);
    }
    if (!own.names.empty()) {
      // No argument may stand inside a value argument, while content arguments may hold others.
      // The test comes before the count goes up, so an element does not count itself.
      if (open_values_ > 0) failed = true;
      // Taken before the start tag is written, so the stretch begins with that tag.
      own.begin = xml_.size();
      ++recording_;
      if (own.value_argument) ++open_values_;
    }
    // Elements that are no arguments get a frame too, so that each end event finds its own start.
    frames_.push_back(std::move(own));
    if (recording_ == 0) return;
    writer_.xml_sax_element_begin(tag.name);
    for (const auto& [name, value] : tag.attributes) writer_.xml_sax_element_attribute(name, value);
    if (children) writer_.xml_sax_element_children();
  }

  void finish(bool empty) override {
    if (frames_.empty()) return;
    const frame closing = std::move(frames_.back());
    frames_.pop_back();
    if (recording_ > 0) {
      // The end tag is written before the length is measured below, and recording_ goes down only
      // after that, so the stretch covers the whole element.
      if (empty) writer_.xml_sax_element_end_empty();
      else writer_.xml_sax_element_end(closing.element);
    }
    if (closing.names.empty()) return;
    const stretch own{closing.begin, xml_.size() - closing.begin};
    for (const std::string& name : closing.names) {
      const auto [at, added] = recorded_.emplace(name, own);
      // A name may occur again only with the same XML. Two elements <b _T="n">1</b> are accepted,
      // but a second one with 2 inside sets failed. Value and content arguments share this map, so
      // one name cannot stand for both.
      if (!added && text_of(at->second) != text_of(own)) failed = true;
    }
    --recording_;
    if (closing.value_argument) --open_values_;
  }

  std::string_view text_of(const stretch& s) const { return std::string_view(xml_).substr(s.begin, s.length); }

  std::string xml_;
  xml_write_string writer_{&xml_};
  std::vector<frame> frames_;
  int recording_ = 0;    // open argument elements
  int open_values_ = 0;  // open value arguments among them
  std::map<std::string, stretch> recorded_;
};

// Argument elements become value and content elements; markup elements are
// checked against the rules.
class cstring_to_tsource_sax final : public tag_reader {
public:
  bool failed = false;

  explicit cstring_to_tsource_sax(std::string* out) : writer_(out) {}

  void xml_sax_text(const std::string& text) override {
    if (skipped_ == 0) writer_.xml_sax_text(text);
  }

private:
  enum class kind {
    markup,   // written as it is
    content,  // a content element around the converted content
    value,    // an empty value element; everything inside is skipped
    skipped,  // inside a value argument
  };
  struct frame {
    kind k;
    std::string name;
  };

  void start(const pending_tag& tag, bool children) override {
    // Everything below a value argument is dropped, yet each element still gets a frame and raises
    // skipped_. For a value argument holding one b element the count runs 1, 2, 1, 0, and text is
    // written again after the last end.
    if (skipped_ > 0) {
      frames_.push_back({kind::skipped, {}});
      ++skipped_;
      return;
    }
    const std::string* value_name = find_attribute(tag.attributes, "_T");
    const std::string* content_name = find_attribute(tag.attributes, "_TC");
    if (value_name && content_name) failed = true;
    if (value_name || content_name) {
      const std::string& name = value_name ? *value_name : *content_name;
      if (name.empty()) failed = true;
      // The element's own name and its other attributes are left out here; the translator sees the
      // argument's name. They are fetched again from the source string when the translation is
      // applied.
      writer_.xml_sax_element_begin(value_name ? "value" : "content");
      writer_.xml_sax_element_attribute("name", name);
      if (value_name) {
        // Closed at once, as nothing inside is written. finish() must therefore write no end tag
        // for this kind.
        writer_.xml_sax_element_children();
        writer_.xml_sax_element_end("value");
        frames_.push_back({kind::value, {}});
        ++skipped_;
        return;
      }
      if (children) writer_.xml_sax_element_children();
      frames_.push_back({kind::content, "content"});
      return;
    }
    // An _arg without _T or _TC has no meaning and is refused like an unknown tag.
    if (tag.name == "_arg" || !valid_translate_tag(tag.name)) failed = true;
    if (children && !valid_translate_children(tag.name)) failed = true;
    writer_.xml_sax_element_begin(tag.name);
    for (const auto& [name, value] : tag.attributes) {
      // Writing goes on after a failure, which does no harm: the caller drops the output when
      // failed is set.
      if (!valid_translate_attr(tag.name, name)) failed = true;
      writer_.xml_sax_element_attribute(name, value);
    }
    if (children) writer_.xml_sax_element_children();
    frames_.push_back({kind::markup, tag.name});
  }

  void finish(bool empty) override {
    if (frames_.empty()) return;
    const frame f = std::move(frames_.back());
    frames_.pop_back();
    // These are the two kinds that raised skipped_ in start(); the others left it alone and have
    // an end tag to write.
    if (f.k == kind::value || f.k == kind::skipped) {
      --skipped_;
      return;
    }
    if (empty) writer_.xml_sax_element_end_empty();
    else writer_.xml_sax_element_end(f.name);
  }

  void stray() override {
    // Inside a value argument such events do not matter, since its content is not converted.
    if (skipped_ == 0) failed = true;
  }

  xml_write_string writer_;
  std::vector<frame> frames_;
  int skipped_ = 0;
};

// Only value and content elements stay; a br leaves a space, a shortcut
// marks the whole text.
class strip_tsource_sax final : public xml_sax_events {
public:
  bool shortcut = false;

  explicit strip_tsource_sax(std::string* out) : writer_(out) {}

  void xml_sax_element_begin(const std::string& name) override {
    const bool kept = name == "value" || name == "content";
    // One flag per open element, dropped ones included, so that each end tag shares the fate of
    // its start tag.
    kept_.push_back(kept);
    if (kept) writer_.xml_sax_element_begin(name);
    else writer_.xml_sax_text(strip_to_text(name));
    if (name == "s") shortcut = true;
  }
  void xml_sax_element_attribute(const std::string& name, const std::string& value) override {
    if (top_kept()) writer_.xml_sax_element_attribute(name, value);
  }
  void xml_sax_element_children() override {
    if (top_kept()) writer_.xml_sax_element_children();
  }
  void xml_sax_element_end(const std::string& name) override {
    if (pop_kept()) writer_.xml_sax_element_end(name);
  }
  void xml_sax_element_end_empty() override {
    if (pop_kept()) writer_.xml_sax_element_end_empty();
  }
  void xml_sax_text(const std::string& text) override { writer_.xml_sax_text(text); }
  void xml_sax_comment(const std::string&) override {}

private:
  bool top_kept() const { return !kept_.empty() && kept_.back(); }
  bool pop_kept() {
    const bool kept = top_kept();
    if (!kept_.empty()) kept_.pop_back();
    return kept;
  }

  xml_write_string writer_;
  std::vector<bool> kept_;
};

// Text between element events with line breaks and tabs as spaces, runs of
// spaces as one, and no white space at the very start or end.
class clean_ws_tsource_sax final : public xml_sax_events {
public:
  explicit clean_ws_tsource_sax(std::string* out) : writer_(out) {}

  void xml_sax_element_begin(const std::string& name) override {
    // The text collected so far belongs before this element, so it goes out first. element_seen_
    // is set after that, because the text before the first element still has to lose its leading
    // space.
    flush(false);
    element_seen_ = true;
    writer_.xml_sax_element_begin(name);
  }
  void xml_sax_element_attribute(const std::string& name, const std::string& value) override {
    writer_.xml_sax_element_attribute(name, value);
  }
  void xml_sax_element_children() override { writer_.xml_sax_element_children(); }
  void xml_sax_element_end(const std::string& name) override {
    flush(false);
    writer_.xml_sax_element_end(name);
  }
  void xml_sax_element_end_empty() override {
    flush(false);
    writer_.xml_sax_element_end_empty();
  }
  // Only collected, since text may come in several pieces and runs of spaces have to be folded
  // across them.
  void xml_sax_text(const std::string& text) override { text_ += text; }
  void xml_sax_comment(const std::string&) override {}

  // Has to be called after the parse; text behind the last element is still held back until then.
  void end() { flush(true); }

private:
  void flush(bool last) {
    std::string cleaned;
    for (char c : text_) {
      if (c == '\r' || c == '\n' || c == '\t') c = ' ';
      // Folds runs within one stretch of text only. A space before a tag and another right after
      // it both stay.
      if (c == ' ' && !cleaned.empty() && cleaned.back() == ' ') continue;
      cleaned += c;
    }
    text_.clear();
    // One character is enough, because runs have been folded by now. The text "  a", a line break,
    // a tab and "b " becomes " a b " in the loop and "a b" after both trims.
    if (!element_seen_ && !cleaned.empty() && cleaned.front() == ' ') cleaned.erase(0, 1);
    if (last && !cleaned.empty() && cleaned.back() == ' ') cleaned.pop_back();
    if (!cleaned.empty()) writer_.xml_sax_text(cleaned);
  }

  xml_write_string writer_;
  std::string text_;
  bool element_seen_ = false;
};

// The name attributes of value and of content elements.
struct argument_names {
  std::set<std::string> values;
  std::set<std::string> contents;

  // Attributes other than name and elements other than these two are passed over. As the names are
  // kept in sets, an argument used twice counts once.
  void add(const std::string& element, const std::string& attribute, const std::string& name) {
    if (attribute != "name") return;
    if (element == "value") values.insert(name);
    else if (element == "content") contents.insert(name);
  }
};

class extract_ttags_from_tsource_sax final : public xml_sax_events {
public:
  argument_names names;

  // The last element begun is all that is needed here, as its attributes follow before the next
  // one begins.
  void xml_sax_element_begin(const std::string& name) override { element_ = name; }
  void xml_sax_element_attribute(const std::string& name, const std::string& value) override {
    names.add(element_, name, value);
  }
  void xml_sax_element_children() override {}
  void xml_sax_element_end(const std::string&) override {}
  void xml_sax_element_end_empty() override {}
  void xml_sax_text(const std::string&) override {}
  void xml_sax_comment(const std::string&) override {}

private:
  std::string element_;
};

const char k_shortcut_error[] =
    "Shortcut '<s/>' must be in front of a letter (note: shortcuts are recommended but not obligatory)";

class verify_tdestination_sax final : public xml_sax_events {
public:
  argument_names names;
  std::vector<std::string> errors;

  void xml_sax_element_begin(const std::string& name) override {
    // Any element that begins while a shortcut waits for its letter is an error, a second s
    // included. The check has to come before the new s arms the state again.
    report_shortcut();
    element_ = name;
    if (name != "value" && name != "content" && !valid_translate_tag(name)) {
      errors.push_back("Invalid element <" + name + ">");
    }
    if (name == "s") shortcut_armed_ = true;
  }
  void xml_sax_element_attribute(const std::string& name, const std::string& value) override {
    names.add(element_, name, value);
    if (element_ == "value" || element_ == "content") {
      if (name != "name") errors.push_back("Element <" + element_ + "> can only have attribute 'name'");
    } else if (valid_translate_tag(element_) && !valid_translate_attr(element_, name)) {
      errors.push_back("Invalid attribute '" + name + "' in <" + element_ + " " + name + "=\"" + value + "\">");
    }
  }
  void xml_sax_element_children() override {
    // value is named here because valid_translate_children() refuses just s and br.
    if (element_ == "value" || !valid_translate_children(element_)) {
      errors.push_back("Element <" + element_ + "> cannot have content");
    }
  }
  void xml_sax_element_end(const std::string&) override {}
  void xml_sax_element_end_empty() override {}
  void xml_sax_text(const std::string& text) override {
    // A text that starts with a visible character settles the shortcut; an empty one or one with a
    // leading blank leaves it waiting. "Open" right after the s is accepted, while " Open" leads
    // to an error at the next element or in end(). The cast makes the bytes of non-ASCII letters
    // count as visible.
    if (!text.empty() && static_cast<unsigned char>(text[0]) > 32) shortcut_armed_ = false;
  }
  void xml_sax_comment(const std::string&) override {}

  // Reports a shortcut with no letter up to the end of the text, so it must be called once the
  // parse is done.
  void end() { report_shortcut(); }

private:
  void report_shortcut() {
    if (shortcut_armed_) errors.push_back(k_shortcut_error);
    shortcut_armed_ = false;
  }

  std::string element_;
  bool shortcut_armed_ = false;
};

// A cString's arguments by name, first occurrence only: the XML a value
// argument stands for, and the element a content argument wraps.
class cstring_data_sax final : public tag_reader {
public:
  struct data {
    std::string element;
    std::string name;
  };
  struct value : data {
    std::string xml;
  };
  struct content : data {
    attribute_list attributes;
  };

  std::map<std::string, value> values;
  std::map<std::string, content> contents;

  void xml_sax_text(const std::string& text) override {
    if (recorder_) recorder_->xml_sax_text(text);
  }

private:
  struct frame {
    std::string element;
    bool records_end;  // the element is written to the value recording
    bool ends_value;   // the element is the value argument itself
  };

  void start(const pending_tag& tag, bool children) override {
    // Inside a value argument everything is copied as it stands.
    if (recorder_) {
      recorder_->xml_sax_element_begin(tag.name);
      for (const auto& [name, v] : tag.attributes) recorder_->xml_sax_element_attribute(name, v);
      if (children) recorder_->xml_sax_element_children();
      frames_.push_back({tag.name, true, false});
      return;
    }
    if (const std::string* name = find_attribute(tag.attributes, "_T")) {
      // If the name is known already, nothing is recorded and the element just gets a plain frame.
      // Nothing is lost, as the layout check has made sure that equal names carry equal XML.
      const auto [at, added] = values.try_emplace(*name);
      if (added) {
        at->second.element = tag.name;
        at->second.name = *name;
        // The recorder writes straight into the map entry. Entries of a std::map keep their
        // address when others are added, so the pointer stays good.
        recorder_ = std::make_unique<xml_write_string>(&at->second.xml);
        // An _arg merely carries the name and is not part of the value, while another element is
        // recorded without its _T. <_arg _T="n">5</_arg> gives 5, and <b _T="n">5</b> gives
        // <b>5</b>.
        const bool own = tag.name != "_arg";
        if (own) {
          recorder_->xml_sax_element_begin(tag.name);
          for (const auto& [key, v] : tag.attributes) {
            if (key != "_T") recorder_->xml_sax_element_attribute(key, v);
          }
          if (children) recorder_->xml_sax_element_children();
        }
        frames_.push_back({tag.name, own, true});
        return;
      }
    } else if (const std::string* name = find_attribute(tag.attributes, "_TC")) {
      const auto [at, added] = contents.try_emplace(*name);
      if (added) {
        at->second.element = tag.name;
        at->second.name = *name;
        for (const auto& attribute : tag.attributes) {
          // _TC is only the marker and must not show up in the translated text; the other
          // attributes come back with the element.
          if (attribute.first != "_TC") at->second.attributes.push_back(attribute);
        }
      }
    }
    frames_.push_back({tag.name, false, false});
  }

  void finish(bool empty) override {
    if (frames_.empty()) return;
    const frame f = std::move(frames_.back());
    frames_.pop_back();
    if (!recorder_) return;
    if (f.records_end) {
      if (empty) recorder_->xml_sax_element_end_empty();
      else recorder_->xml_sax_element_end(f.element);
    }
    // Recording stops after the end tag has been written, if there was one to write.
    if (f.ends_value) recorder_.reset();
  }

  std::unique_ptr<xml_write_string> recorder_;
  std::vector<frame> frames_;
};

// Writes a translation with the source's arguments put back.
class translate_cstring_sax final : public tag_reader {
public:
  // Keeps a reference to the data, which has to outlive this object.
  translate_cstring_sax(std::string* out, const cstring_data_sax& data) : out_(out), writer_(out), data_(data) {}

  void xml_sax_text(const std::string& text) override { writer_.xml_sax_text(text); }

private:
  void start(const pending_tag& tag, bool children) override {
    const std::string* name = find_attribute(tag.attributes, "name");
    if (tag.name == "value") {
      if (name) {
        const auto at = data_.values.find(*name);
        // Goes around the writer, since the recorded value is finished XML and would be escaped if
        // it were written as text.
        if (at != data_.values.end()) *out_ += at->second.xml;
      }
      // The empty entry tells finish() that this element has no end tag to write.
      ends_.push_back({});
      return;
    }
    if (tag.name == "content") {
      const auto at = name ? data_.contents.find(*name) : data_.contents.end();
      // Drops the wrapper but not what is inside: text and nested elements of the content still go
      // out.
      if (at == data_.contents.end() || at->second.element == "_arg") {
        ends_.push_back({});
        return;
      }
      // The element from the source takes the place of content. With <a _TC="l" href="x">Here</a>
      // in the source, a translation <content name="l">Hier</content> becomes <a
      // href="x">Hier</a>.
      write_start(at->second.element, at->second.attributes, children);
      return;
    }
    write_start(tag.name, tag.attributes, children);
  }

  void write_start(const std::string& element, const attribute_list& attributes, bool children) {
    writer_.xml_sax_element_begin(element);
    for (const auto& [key, v] : attributes) writer_.xml_sax_element_attribute(key, v);
    if (children) writer_.xml_sax_element_children();
    ends_.push_back(element);
  }

  void finish(bool empty) override {
    if (ends_.empty()) return;
    const std::string element = std::move(ends_.back());
    ends_.pop_back();
    if (element.empty()) return;
    if (empty) writer_.xml_sax_element_end_empty();
    else writer_.xml_sax_element_end(element);
  }

  std::string* out_;
  xml_write_string writer_;
  const cstring_data_sax& data_;
  // Per open element, the end tag to write (empty: none).
  std::vector<std::string> ends_;
};

// Renders for an output kind; false when the text does not parse. An
// unknown kind writes nothing and is no failure.
bool render(std::string& out, const tr_cstring& cstring, const std::string& output) {
  const xml_sax_parser::mode_t mode = translate_xml_sax_parser_mode();
  if (output == "htmlattr") return translation_output_html2attr(out, cstring, mode);
  if (output == "txt") return translation_output_html2txt(out, cstring, mode);
  if (output == "gui") return write_through<emit_gui_sax>(out, cstring, mode);
  if (output == "html") return write_through<strip_shortcuts_sax>(out, cstring, mode);
  return true;
}

// A missing key and an empty value look the same to the caller.
std::string field(const cstring_flags& flags, const char* key) {
  const auto at = flags.find(key);
  return at == flags.end() ? std::string() : at->second;
}

void store_pair(cstring_flags& flags, const std::string& key, const std::string& value) {
  std::string& entry = flags[key];
  // A key given twice keeps both values: [ctx=a|ctx=b] stores "a :: b" under ctx. Values already
  // in flags before the call are extended in the same way.
  if (!entry.empty()) entry += " :: ";
  entry += value;
}

// Counts bytes up to 32 as blank. The cast keeps the bytes of non-ASCII characters, which are
// negative where char is signed, from being counted.
size_t leading_blanks(const std::string& text) {
  size_t n = 0;
  while (n < text.size() && static_cast<unsigned char>(text[n]) <= 32) ++n;
  return n;
}

size_t trailing_blanks(const std::string& text) {
  size_t n = 0;
  while (n < text.size() && static_cast<unsigned char>(text[text.size() - 1 - n]) <= 32) ++n;
  return n;
}

}  // namespace

xml_sax_parser::mode_t translate_xml_sax_parser_mode() {
  return flag_2020_02_20_LIB_1081_strict_xml_sax_parser_in_translation_recorder.enabled() ? 1 : 0;
}

// Reads a prefix such as [ctx=menu|output=gui] into flags and returns its length, 21 in this case,
// for the caller to cut off. The result is 0 when the string does not start with a bracket or the
// bracket is not closed. The first closing bracket ends the prefix, so a value cannot contain one.
size_t parse_cstring_flags_from_raw(const std::string& raw, cstring_flags& flags) {
  if (raw.empty() || raw[0] != '[') return 0;
  const size_t close = raw.find(']');
  if (close == std::string::npos) return 0;
  std::string key, value;
  bool in_value = false;
  for (size_t i = 1; i < close; ++i) {
    const char c = raw[i];
    if (!in_value) {
      if (c == '=') {
        value.clear();
        in_value = true;
      } else {
        // A bar separates pairs only after an equals sign; before one it becomes part of the key.
        key += c;
      }
    } else if (c == '|') {
      store_pair(flags, key, value);
      key.clear();
      in_value = false;
    } else {
      value += c;
    }
  }
  // The last pair has no bar behind it and is stored here. A trailing key without an equals sign
  // is dropped.
  if (in_value) store_pair(flags, key, value);
  return close + 1;
}

void extract_cstring_from_raw(const std::string& raw, tr_cstring& cstring, cstring_flags& flags,
                              const char* default_context, const char* default_comment,
                              const char* default_output) {
  cstring = raw;
  // Without a prefix, the default output "gui" is enough to ask for conversion from ampersand
  // notation. With a prefix, the output must be "gui" and fix_gui_string must be set as well.
  bool convert = default_output && std::string(default_output) == "gui";
  if (const size_t prefix = parse_cstring_flags_from_raw(raw, flags)) {
    cstring.erase(0, prefix);
    convert = false;
  }
  const std::pair<const char*, const char*> defaults[] = {
      {"ctx", default_context}, {"comment", default_comment}, {"output", default_output}};
  for (const auto& [key, value] : defaults) {
    // Defaults fill only what the prefix left missing or empty.
    if (value && field(flags, key).empty()) flags[key] = value;
  }
  if (field(flags, "output") == "gui" && !field(flags, "fix_gui_string").empty()) convert = true;
  if (!convert) return;
  for (const char* markup : {"<?xml", "<p>", "<b>", "<i>"}) {
    // Text with one of these marks is taken to be markup already, and escaping it would spoil its
    // tags.
    if (cstring.find(markup) != std::string::npos) return;
  }
  std::string converted;
  for (char c : cstring) {
    if (c == '&') converted += "<s/>";
    else if (c == '>') converted += "&gt;";
    else if (c == '<') converted += "&lt;";
    else converted += c;
  }
  // Works on pairs left by the loop, so it must come after it. "Save && &Quit" first turns each
  // ampersand into an s element; the two neighbours then become one escaped ampersand, and the
  // single one stays a shortcut.
  replace_all(converted, "<s/><s/>", "&amp;");
  cstring = std::move(converted);
}

std::string cstring_context(const cstring_flags& flags) { return field(flags, "ctx"); }
std::string cstring_comment(const cstring_flags& flags) { return field(flags, "comment"); }
std::string cstring_output(const cstring_flags& flags) { return field(flags, "output"); }
std::string cstring_alias(const cstring_flags& flags) { return field(flags, "alias"); }
std::string cstring_importance(const cstring_flags& flags) { return field(flags, "importance"); }

bool cstring_to_for_translator(tr_for_translator& out, const tr_cstring& cstring) {
  std::string text = cstring;
  if (!cstring_to_tsource_(text, false, true)) return false;
  out = std::move(text);
  return true;
}

bool cstring_to_simplified(tr_simplified& out, const tr_cstring& cstring) {
  std::string text = cstring;
  if (!cstring_to_tsource_(text, true, true)) return false;
  out = std::move(text);
  return true;
}

// Checks the rules for arguments, converts them, then strips and cleans as asked. text changes
// only when every step has succeeded.
bool cstring_to_tsource_(std::string& text, bool strip, bool clean_ws) {
  const xml_sax_parser::mode_t mode = translate_xml_sax_parser_mode();
  cstring_check_layout_sax layout;
  // failed is tested along with the parse result, since a broken rule does not stop the parser.
  if (!parse(layout, text, mode) || layout.failed) return false;
  std::string converted;
  cstring_to_tsource_sax conversion(&converted);
  if (!parse(conversion, text, mode) || conversion.failed) return false;
  // Stripping comes before the cleaning, because the spaces it leaves for br elements may sit next
  // to others and need folding.
  if (strip && !strip_tstring_(converted)) return false;
  if (clean_ws && !clean_ws_tstring_(converted)) return false;
  if (!xml_normalize(converted, mode)) return false;
  text = std::move(converted);
  return true;
}

bool strip_tstring_(std::string& text) {
  std::string stripped;
  strip_tsource_sax strip(&stripped);
  if (!parse(strip, text, translate_xml_sax_parser_mode())) return false;
  // The prefix keeps a string with a shortcut distinct from the same words without one: "Open"
  // behind an s element becomes "_s_ Open".
  text = strip.shortcut ? "_s_ " + stripped : std::move(stripped);
  return true;
}

bool clean_ws_tstring_(std::string& text) {
  std::string cleaned;
  clean_ws_tsource_sax clean(&cleaned);
  if (!parse(clean, text, translate_xml_sax_parser_mode())) return false;
  // Without this call the text after the last element would be missing from cleaned.
  clean.end();
  text = std::move(cleaned);
  return true;
}

bool verify_tdestination(const tr_for_translator& source, const tr_for_translator& translation,
                         std::vector<std::string>* errors) {
  std::vector<std::string> found;
  // Compares how many blanks there are, not which ones, so a tab may stand for a space.
  if (leading_blanks(source) != leading_blanks(translation)) {
    found.push_back("White-space does not match on the left side");
  }
  if (trailing_blanks(source) != trailing_blanks(translation)) {
    found.push_back("White-space does not match on the right side");
  }
  const xml_sax_parser::mode_t mode = translate_xml_sax_parser_mode();
  extract_ttags_from_tsource_sax wanted;
  verify_tdestination_sax given;
  bool parsed = false;
  if (!parse(wanted, source, mode)) {
    found.push_back("Cannot parse src");
  } else if (!parse(given, translation, mode)) {
    // Errors found before the parse broke off are still passed on. end() is not called, as the
    // text was not read to its end.
    found.insert(found.end(), given.errors.begin(), given.errors.end());
    found.push_back("Cannot parse dest");
  } else {
    parsed = true;
    given.end();
    found.insert(found.end(), given.errors.begin(), given.errors.end());
  }
  // Names are compared only when both texts were read completely; a partial set would report
  // arguments as missing that merely were not reached.
  if (parsed) {
    const auto compare = [&found](const std::set<std::string>& have, const std::set<std::string>& want,
                                  const char* kind, const char* upper) {
      for (const std::string& name : have) {
        if (!want.count(name)) found.push_back(std::string("Unknown ") + kind + " element '" + name + "'");
      }
      for (const std::string& name : want) {
        if (!have.count(name)) found.push_back(std::string(upper) + " element '" + name + "' is missing");
      }
    };
    compare(given.names.values, wanted.names.values, "value", "Value");
    compare(given.names.contents, wanted.names.contents, "content", "Content");
  }
  // Adds to the caller's list without clearing it. The result does not depend on the list, which
  // may be null.
  if (errors) errors->insert(errors->end(), found.begin(), found.end());
  return found.empty();
}

bool translate_cstring(tr_cstring& cstring, const tr_for_translator& translation, std::vector<std::string>* errors) {
  tr_for_translator source;
  if (!cstring_to_for_translator(source, cstring)) {
    if (errors) errors->push_back("Invalid translation source: " + cstring);
    return false;
  }
  // Has to pass before anything is written: translate_cstring_sax silently leaves out arguments it
  // does not know.
  if (!verify_tdestination(source, translation, errors)) return false;
  const xml_sax_parser::mode_t mode = translate_xml_sax_parser_mode();
  cstring_data_sax data;
  // Reads the original cstring, not source, where the content of value arguments and the
  // attributes of content arguments are gone already.
  if (!parse(data, cstring, mode)) return false;
  std::string translated;
  translate_cstring_sax writer(&translated, data);
  if (!parse(writer, translation, mode)) return false;
  if (!xml_normalize(translated, mode)) return false;
  // Assigned last, so that cstring is unchanged after any failure.
  cstring = std::move(translated);
  return true;
}

bool null_translation(std::string& out, const tr_cstring& cstring, const std::string& output, bool strip) {
  tr_for_translator source;
  if (!cstring_to_for_translator(source, cstring)) return false;
  tr_cstring applied = cstring;
  // The string serves as its own translation and so takes the same path as a real one, with the
  // same checks and the same treatment of arguments.
  if (!translate_cstring(applied, source)) return false;
  if (strip && !strip_shortcuts(applied)) return false;
  std::string rendered;
  if (!render(rendered, applied, output)) return false;
  out = std::move(rendered);
  return true;
}

bool null_translation(std::string& raw, const std::string& output, bool strip) {
  tr_cstring cstring;
  cstring_flags flags;
  // output is just the default here; an output given in the prefix of raw wins, and the one found
  // in flags is used below.
  extract_cstring_from_raw(raw, cstring, flags, nullptr, nullptr, output.c_str());
  return null_translation(raw, cstring, cstring_output(flags), strip);
}

void emit_translation_output(std::string& out, const tr_cstring& cstring, const std::string& output) {
  // The result is dropped: when the text does not parse, out keeps its former value.
  render(out, cstring, output);
}

bool strip_shortcuts(tr_cstring& cstring) {
  return write_through<strip_shortcuts_sax>(cstring, cstring, translate_xml_sax_parser_mode());
}

bool translation_output_html2attr(std::string& out, const std::string& text, xml_sax_parser::mode_t mode) {
  return write_through<strip_tagsbr_sax>(out, text, mode);
}

bool translation_output_html2txt(std::string& out, const std::string& text, xml_sax_parser::mode_t mode) {
  return write_through<emit_txt_sax>(out, text, mode);
}

bool translation_output_gui2txt(std::string& out, const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      // An ampersand is skipped and the character after it kept, whatever it is, so "&Save &&
      // exit" becomes "Save & exit". A single ampersand at the very end has nothing to keep and
      // disappears.
      if (++i == text.size()) break;
    }
    plain += text[i];
  }
  out = std::move(plain);
  return true;
}

bool valid_translate_tag(const std::string& name) {
  for (const char* tag : {"s", "b", "i", "strong", "em", "br", "font"}) {
    if (name == tag) return true;
  }
  return false;
}

bool valid_translate_attr(const std::string& tag, const std::string& attribute) {
  return tag == "font" && attribute == "color";
}

// Gives true for unknown names too, so callers check the tag itself separately.
bool valid_translate_children(const std::string& tag) { return tag != "s" && tag != "br"; }

std::string strip_to_text(const std::string& name) { return name == "br" ? " " : std::string(); }

}  // namespace vexa
