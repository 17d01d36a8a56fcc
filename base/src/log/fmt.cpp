/*
 * Splits a template into literal parts and empty slots marked %N%, fills the slots as arguments
 * arrive and joins the parts into the result. The constructor parses once and records, per number,
 * which parts that argument fills. Each add call moves on to the next number, so the order of the
 * calls decides which marker a value replaces. The typed helpers at the end turn a value into
 * padded text and pass it to add.
 */
#include "base/log/fmt.h"

#include <iomanip>
#include <sstream>

namespace vexa {

fmt::fmt(const std::string& text) {
  enum class state { plain, percent, number } st = state::plain;
  std::string literal;
  std::string digits;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    switch (st) {
      case state::plain:
        if (c == '%') st = state::percent;
        else literal += c;
        break;
      case state::percent:
        if (c == '%') {
          literal += '%';
          st = state::plain;
        } else if (digit) {
          digits = c;
          st = state::number;
        } else {
          literal += '%';
          literal += c;
          st = state::plain;
        }
        break;
      case state::number:
        if (digit) {
          digits += c;
        } else if (c == '%') {
          parts_.push_back(std::move(literal));
          literal.clear();
          // Overlong numbers saturate instead of overflowing; no argument
          // ever reaches them, so their slot stays empty.
          int number = 0;
          for (char d : digits) number = number > 100000000 ? number : number * 10 + (d - '0');
          // For "a%1%b" the parts become "a", "", "b" and slot 1 holds index 1; a repeated number
          // collects several indices.
          slots_[number].push_back(parts_.size());
          parts_.emplace_back();
          digits.clear();
          st = state::plain;
        } else {
          literal += '%';
          literal += digits;
          literal += c;
          digits.clear();
          st = state::plain;
        }
        break;
    }
  }
  if (st == state::percent) literal += '%';
  if (st == state::number) literal += '%' + digits;
  parts_.push_back(std::move(literal));
}

// The text is stored as it is, so percent signs inside an argument are not parsed. An argument
// without a marker is dropped but still counts.
fmt& fmt::add(const std::string& text) {
  ++count_;
  if (auto it = slots_.find(count_); it != slots_.end()) {
    for (size_t index : it->second) parts_[index] = text;
  }
  return *this;
}

std::string fmt::str() const {
  std::string out;
  for (const auto& part : parts_) out += part;
  return out;
}

template <typename T>
static fmt& add_streamed(fmt& f, const T& value, char fill, int width) {
  std::ostringstream s;
  // The width is a minimum: 7 with fill '0' and width 3 gives "007", and longer text is not cut.
  if (width > 0) s << std::setfill(fill) << std::setw(width);
  s << value;
  return f.add(s.str());
}

fmt& fmt_add_string(fmt& f, const std::string& value, char fill, int width) {
  return add_streamed(f, value, fill, width);
}

fmt& fmt_add_int(fmt& f, int value, char fill, int width) {
  return add_streamed(f, value, fill, width);
}

fmt& fmt_add_bool(fmt& f, bool value, char fill, int width) {
  return add_streamed(f, value ? 1 : 0, fill, width);
}

fmt& fmt_add_cstr(fmt& f, const char* value, char fill, int width) {
  // A null pointer becomes empty text, which is still padded and still takes its number.
  return add_streamed(f, value ? value : "", fill, width);
}

}  // namespace vexa
