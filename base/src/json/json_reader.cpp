#include <climits>
#include <cstring>
#include <iterator>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/json/json_text.h"
#include "base/text/encoding.h"

namespace quorjson {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(void* context, const unsigned char* bytes, size_t length) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), length);
}

// Each byte that does not begin a well-formed UTF-8 sequence becomes
// U+FFFD. The writer drops such bytes, so without this two keys that differ
// only by them would be written as one key and read back as one member.
void repair_utf8(std::string& text) {
  const auto* const begin = reinterpret_cast<const UTF8*>(text.data());
  const auto* const end = begin + text.size();
  const UTF8* at = begin;
  if (isLegalUTF8String(&at, end)) return;
  std::string repaired(text, 0, static_cast<size_t>(at - begin));
  while (at < end) {
    repaired += "\xef\xbf\xbd";
    const UTF8* const good = ++at;
    isLegalUTF8String(&at, end);
    repaired.append(text, static_cast<size_t>(good - begin), static_cast<size_t>(at - good));
  }
  text.swap(repaired);
}

// One walk over a text of the small json dialect: objects with quoted keys,
// arrays, strings in double or single quotes whose only escape is \u,
// signed 64-bit integers (wrapping on overflow) and null. Commas are
// optional separators; no blank may stand between a key and its colon.
class reader {
public:
  reader(const char* text, int32_t length) : begin_(text), at_(text), end_(text + length) {}
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  void read(element& target);

private:
  // An array or object that is being filled. The items of open arrays
  // gather at the end of items_ and move into their array, at their exact
  // count, when it closes.
  struct frame {
    element* owner;                 // none for an array that is itself in items_
    size_t owner_index;             // then its place there
    size_t first_item;              // an array's first item in items_
    element::object_type* members;  // an object's members; none for an array
  };

  // Where a value goes: an element that stays in place, or a place in items_.
  struct slot {
    element* fixed;
    size_t index;
  };
  element& at(slot s) { return s.fixed ? *s.fixed : items_[s.index]; }

  [[noreturn]] void fail(const char* why, const char* where) const {
    vexa::exception e = vexa::exception::function("parse_json_");
    e.stream() << ": " << why << " at offset " << (where - begin_);
    throw e;
  }

  void skip_space() {
    while (at_ != end_ && is_space(*at_)) ++at_;
  }
  void skip_separators() {
    while (at_ != end_ && (is_space(*at_) || *at_ == ',')) ++at_;
  }

  void open(frame f) {
    if (stack_.size() >= element::k_max_depth) fail("nesting deeper than 512 levels", at_);
    ++at_;
    stack_.push_back(f);
  }

  void read_value(slot s);
  void close_array(const frame& f);
  void read_string(std::string& out);
  void read_number(element& target);
  void decode_escapes(std::string& text, const char* origin) const;
  unsigned hex4(const std::string& text, size_t at, const char* origin) const;

  const char* const begin_;
  const char* at_;
  const char* const end_;
  std::vector<frame> stack_;
  element::array_type items_;
};

void reader::read(element& target) {
  slot next{&target, 0};
  for (;;) {
    read_value(next);
    // Close what ends here and find the next slot to fill.
    for (;;) {
      if (stack_.empty()) return;
      const frame& top = stack_.back();
      skip_separators();
      if (at_ == end_) fail("unexpected end of text", at_);
      const char c = *at_;
      if (!top.members) {
        if (c == ']') {
          ++at_;
          close_array(top);
          stack_.pop_back();
          continue;
        }
        items_.emplace_back();
        next = slot{nullptr, items_.size() - 1};
        break;
      }
      if (c == '}') {
        ++at_;
        stack_.pop_back();
        continue;
      }
      if (c != '"' && c != '\'') fail("unexpected character", at_);
      std::string key;
      read_string(key);
      if (at_ == end_) fail("unexpected end of text", at_);
      if (*at_ != ':') fail("unexpected character", at_);
      ++at_;
      // Keys mostly come in order, so the end is the usual place; a
      // repeated key refills its member.
      element& member = top.members->try_emplace(top.members->end(), std::move(key))->second;
      member = element();
      next = slot{&member, 0};
      break;
    }
  }
}

void reader::read_value(slot s) {
  skip_space();
  if (at_ == end_) fail("unexpected end of text", at_);
  switch (*at_) {
    case '"':
    case '\'':
      read_string(at(s).make_string());
      return;
    case '[':
      open(frame{s.fixed, s.index, items_.size(), nullptr});
      return;
    case '{':
      open(frame{s.fixed, s.index, 0, &at(s).make_object()});
      return;
    case 'n':
      if (end_ - at_ < 4 || std::memcmp(at_, "null", 4) != 0) fail("unexpected character", at_);
      at_ += 4;
      return;
    default:
      if (*at_ != '-' && !is_digit(*at_)) fail("unexpected character", at_);
      read_number(at(s));
  }
}

void reader::close_array(const frame& f) {
  const auto first = items_.begin() + static_cast<std::ptrdiff_t>(f.first_item);
  element::array_type items(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
  items_.erase(first, items_.end());
  element& owner = f.owner ? *f.owner : items_[f.owner_index];
  owner.make_array() = std::move(items);
}

// The quote at at_ opens the string; bytes up to the next quote of the same
// kind are taken as they are, backslashes included.
void reader::read_string(std::string& out) {
  const char quote = *at_++;
  const void* close = std::memchr(at_, quote, static_cast<size_t>(end_ - at_));
  if (!close) fail("unexpected end of text", end_);
  const char* last = static_cast<const char*>(close);
  out.assign(at_, static_cast<size_t>(last - at_));
  if (std::memchr(at_, '\\', static_cast<size_t>(last - at_))) decode_escapes(out, at_);
  repair_utf8(out);
  at_ = last + 1;
}

// Digits accumulate with wrap-around; the first other byte ends the number
// and is left for the caller. A minus sign that ends the text leaves the
// number unfinished.
void reader::read_number(element& target) {
  const bool negative = *at_ == '-';
  if (negative && ++at_ == end_) fail("unexpected end of text", at_);
  uint64_t value = 0;
  for (; at_ != end_ && is_digit(*at_); ++at_) value = value * 10 + static_cast<uint64_t>(*at_ - '0');
  target.make_number() = static_cast<long long>(negative ? uint64_t{0} - value : value);
}

unsigned reader::hex4(const std::string& text, size_t at, const char* origin) const {
  unsigned value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    unsigned digit;
    if (is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      vexa::exception e = vexa::exception::function("operator()");
      e.stream() << ": bad hex digit at offset " << (origin + i - begin_);
      throw e;
    }
    value = value << 4 | digit;
  }
  return value;
}

// Replaces every \u escape (a surrogate pair as one, a lone low surrogate
// as U+FFFD) by the UTF-8 bytes of its code point; other backslashes stay.
// origin is where the text starts in the input, for the offsets of errors.
void reader::decode_escapes(std::string& text, const char* origin) const {
  std::string decoded;
  size_t copied = 0;
  for (size_t at = text.find('\\'); at != std::string::npos; at = text.find('\\', at)) {
    if (at + 1 == text.size() || text[at + 1] != 'u') {
      ++at;
      continue;
    }
    if (text.size() - at < 6) fail("incomplete \\u escape", origin + at);
    unsigned code = hex4(text, at + 2, origin);
    size_t used = 6;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (text.size() - at < 12 || text[at + 6] != '\\' || text[at + 7] != 'u') fail("unpaired surrogate", origin + at);
      const unsigned low = hex4(text, at + 8, origin);
      if (low < 0xDC00 || low > 0xDFFF) fail("unpaired surrogate", origin + at);
      code = ((code - 0xD800) << 10 | (low - 0xDC00)) + 0x10000;
      used = 12;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      // A low surrogate without its high one spells no character. Its own
      // three bytes would be ill-formed UTF-8, which the writer cannot write
      // back, so two keys that differ only by it would come back as one.
      code = 0xFFFD;
    }
    decoded.append(text, copied, at - copied);
    xstd::llvm_convert_native_utf32_to_utf8(&code, 1, &append_utf8, &decoded);
    at += used;
    copied = at;
  }
  if (copied == 0) return;
  decoded.append(text, copied, std::string::npos);
  text.swap(decoded);
}

}  // namespace

void element::parse_json(element& target, const char* text, int32_t length) {
  target = element();
  if (length < 0) {
    vexa::exception e = vexa::exception::function("parse_json_");
    e.stream() << ": negative length";
    throw e;
  }
  reader(text, length).read(target);
}

void parse(element& target, const std::string& text) {
  if (text.size() > INT32_MAX) {
    vexa::exception e = vexa::exception::function("parse_json_");
    e.stream() << ": text longer than 2147483647 bytes";
    throw e;
  }
  element::parse_json(target, text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace quorjson
