#include "qml_lumvar/dialogs/xml_dialog_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/core/exception.h"
#include "base/text/text.h"
#include "flags/item.h"

namespace {

const flag::item g_strict("2022-01-11 QUORLUMVAR-5936 fix quor lumvar dialogs parser", false);

// Descriptions can come from a server; the recursion must stay bounded.
constexpr int k_max_depth = 64;

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Backslashes protect the byte after them; the text is trimmed and the
// entities replaced in one fixed order, "&amp;" first.
std::string decode(const char* begin, const char* end) {
  std::string out;
  out.reserve(static_cast<size_t>(end - begin));
  for (const char* p = begin; p < end; ++p) {
    if (*p == '\\') {
      if (++p == end) break;
    }
    out += *p;
  }
  const auto first = std::find_if_not(out.begin(), out.end(), is_space);
  const auto last = std::find_if_not(out.rbegin(), std::make_reverse_iterator(first), is_space).base();
  out = std::string(first, last);
  static const std::pair<const char*, const char*> entities[] = {
      {"&amp;", "&"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}};
  for (const auto& [entity, text] : entities) vexa::replace_all(out, entity, text);
  return out;
}

class reader {
public:
  explicit reader(const std::string& description)
      : start_(description.data()),
        end_(start_ + strnlen(description.data(), description.size())),
        pos_(start_) {}

  quorjson::element document() {
    quorjson::element root;
    element(root, 1);
    skip_space();
    if (pos_ != end_) fail_at(pos_, "only one root expected");
    return root;
  }

private:
  static bool strict() { return g_strict.enabled(); }

  [[noreturn]] void fail_at(const char* at, const std::string& message) const {
    if (!strict()) throw vexa::exception::function("throw_syntax_error");
    const long long line = 1 + std::count(start_, at, '\n');
    const char* line_start = start_;
    for (const char* p = at; p > start_; --p) {
      if (p[-1] == '\n') {
        line_start = p;
        break;
      }
    }
    const std::string where = std::to_string(line) + ":" + std::to_string(at - line_start);
    if (at == end_) throw vexa::exception("Syntax error at " + where + ", " + message);
    throw vexa::exception("Syntax error on token '" + std::string(1, *at) + "', at " + where + ", " + message);
  }
  [[noreturn]] void fail_end(const std::string& message) const { fail_at(end_, message); }

  void skip_space() {
    while (pos_ != end_ && is_space(*pos_)) ++pos_;
  }

  // Moves to the first delimiter; false when the text ends first.
  bool scan_to(bool (*delimiter)(char)) {
    while (pos_ != end_ && !delimiter(*pos_)) ++pos_;
    return pos_ != end_;
  }

  static bool tag_name_end_legacy(char c) { return c == ' ' || c == '/' || c == '>'; }
  static bool tag_name_end_strict(char c) { return is_space(c) || c == '/' || c == '>'; }
  static bool attribute_name_end_legacy(char c) { return c == ' ' || c == '='; }
  static bool attribute_name_end_strict(char c) { return is_space(c) || c == '='; }
  static bool unquoted_end_legacy(char c) { return c == ' ' || c == '>'; }
  static bool end_name_end_legacy(char c) { return c == ' ' || c == '>'; }
  static bool end_name_end_strict(char c) { return is_space(c) || c == '>'; }

  // Leaves out unfilled for an end tag, which the caller reads.
  void element(quorjson::element& out, int depth) {
    skip_space();
    if (pos_ == end_) fail_end("incomplete xml");
    if (*pos_ != '<') fail_at(pos_, "'<' expected");
    if (pos_ + 1 != end_ && pos_[1] == '/') return;
    if (depth > k_max_depth) fail_at(pos_, "nesting too deep");
    const char* name_begin = ++pos_;
    if (!scan_to(strict() ? tag_name_end_strict : tag_name_end_legacy)) {
      if (strict()) fail_end("'/> expected'");
      throw vexa::exception("error");
    }
    std::string name(name_begin, pos_);
    quorjson::element::object_type& members = out.make_object();
    quorjson::element& attributes = members["attributes"];
    attribute_list(attributes);
    if (*pos_ == '/') {
      if (pos_ + 1 == end_ || pos_[1] != '>') fail_at(pos_ + 1, "'>' expected");
      pos_ += 2;
      members["name"].make_string() = std::move(name);
      return;
    }
    ++pos_;
    members["name"].make_string() = name;
    content(members, name, depth);
  }

  // Returns at the "/" or ">" that ends the start tag.
  void attribute_list(quorjson::element& attributes) {
    const char* pending = nullptr;
    for (;;) {
      skip_space();
      if (pos_ == end_) fail_end(pending ? pending : "incomplete xml");
      if (*pos_ == '/' || *pos_ == '>') return;
      const char* name_begin = pos_;
      if (!scan_to(strict() ? attribute_name_end_strict : attribute_name_end_legacy))
        fail_end("'=' expected after attribute name");
      const char* name_end = pos_;
      skip_space();
      if (pos_ == end_ || *pos_ != '=') {
        pending = "'=' expected after attribute name";
        continue;
      }
      ++pos_;
      skip_space();
      if (pos_ == end_) fail_end("attribute value expected");
      const char *value_begin, *value_end;
      if (*pos_ == '\'' || *pos_ == '"') {
        const char quote = *pos_++;
        value_begin = pos_;
        while (pos_ != end_ && *pos_ != quote) pos_ += (*pos_ == '\\' && pos_ + 1 != end_) ? 2 : 1;
        if (pos_ == end_ && strict()) fail_end(std::string("'") + quote + "' expected");
        value_end = pos_;
        if (pos_ != end_) ++pos_;
      } else {
        value_begin = pos_;
        if (strict()) {
          if (!scan_to(tag_name_end_strict)) fail_end("incomplete xml");
        } else {
          scan_to(unquoted_end_legacy);
        }
        value_end = pos_;
      }
      attributes.make_object()[std::string(name_begin, name_end)].make_string() = decode(value_begin, value_end);
    }
  }

  // Text up to the next "<"; a backslash keeps the byte after it.
  void text(std::string& buffer) {
    const char* begin = pos_;
    while (pos_ != end_ && *pos_ != '<') pos_ += (*pos_ == '\\' && pos_ + 1 != end_) ? 2 : 1;
    if (pos_ != begin) buffer = decode(begin, pos_);
  }

  void content(quorjson::element::object_type& members, const std::string& name, int depth) {
    std::string buffer;
    text(buffer);
    for (;;) {
      if (pos_ == end_) {
        if (strict()) fail_end("tag '" + name + "' not closed");
        members["value"].make_string() = std::move(buffer);
        return;
      }
      quorjson::element child;
      element(child, depth + 1);
      if (const quorjson::element* child_name = child.c_get("name");
          child_name && child_name->c_string() && !child_name->c_string()->empty()) {
        members["children"].make_array().push_back(std::move(child));
      }
      if (end_ - pos_ >= 2 && pos_[0] == '<' && pos_[1] == '/') {
        pos_ += 2;
        skip_space();
        if (pos_ == end_) continue;
        const char* end_name_begin = pos_;
        if (!scan_to(strict() ? end_name_end_strict : end_name_end_legacy)) fail_end("'>' expected");
        const std::string end_name(end_name_begin, pos_);
        ++pos_;
        if (end_name != name) fail_at(pos_, "tag '" + name + "' not closed");
        members["value"].make_string() = std::move(buffer);
        return;
      }
      if (pos_ != end_ && *pos_ != '<' && buffer.empty()) text(buffer);
    }
  }

  const char* const start_;
  const char* const end_;
  const char* pos_;
};

}  // namespace

quorjson::element quor_lumvar::xml_dialog_read(const std::string& description) {
  try {
    return reader(description).document();
  } catch (const vexa::exception&) {
    throw;
  } catch (...) {
    throw vexa::exception("error");
  }
}
