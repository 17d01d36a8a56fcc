#include "base/text/text.h"

#include <array>
#include <sstream>

#include "base/core/exception.h"
#include "base/core/xstd.h"

namespace vexa {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_cmdline_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string strtok(std::string* text, const std::string& delimiter) {
  if (delimiter.empty()) {
    if (text->empty()) throw exception::function("strtok");
    std::string token;
    token.swap(*text);
    return token;
  }
  size_t start = 0;
  while (text->compare(start, delimiter.size(), delimiter) == 0) start += delimiter.size();
  if (start >= text->size()) {
    text->clear();
    throw exception::function("strtok");
  }
  const size_t found = text->find(delimiter, start);
  std::string token;
  if (found == std::string::npos) {
    token = text->substr(start);
    text->clear();
  } else {
    token = text->substr(start, found - start);
    text->erase(0, found + delimiter.size());
  }
  return token;
}

int parse_cmdline(const std::string& line, std::vector<std::string>& args, bool first_is_program) {
  size_t pos = 0;
  const size_t end = line.size();
  if (first_is_program) {
    if (pos < end && line[pos] == '"') {
      const size_t close = line.find('"', 1);
      if (close == std::string::npos) return 0;
      args.push_back(line.substr(1, close - 1));
      pos = close + 1;
    } else {
      size_t stop = pos;
      while (stop < end && !is_cmdline_space(line[stop])) ++stop;
      args.push_back(line.substr(pos, stop - pos));
      pos = stop < end ? stop + 1 : stop;
    }
  }
  for (;;) {
    while (pos < end && is_cmdline_space(line[pos])) ++pos;
    if (pos >= end) break;
    std::string arg;
    if (line[pos] == '"') {
      ++pos;
      while (pos < end) {
        const char c = line[pos];
        if (c == '"') {
          if (arg.empty() || arg.back() != '\\') break;
          arg.back() = '"';
        } else {
          arg.push_back(c);
        }
        ++pos;
      }
    } else {
      while (pos < end && !is_cmdline_space(line[pos])) arg.push_back(line[pos++]);
    }
    args.push_back(std::move(arg));
    if (pos < end) ++pos;
  }
  return static_cast<int>(args.size());
}

namespace {

// One position of the backtracking search. A star attempt stays on the
// stack so that, when everything above it fails, it can let its star take
// one more byte.
struct wildcard_attempt {
  bool star = false;
  const char* text = nullptr;
  const char* pattern = nullptr;
};

// The attempt stack: the first entries live in a fixed array, so that the
// usual pattern with a star or two allocates nothing.
class wildcard_stack {
public:
  bool empty() const { return size_ == 0; }
  wildcard_attempt& top() { return size_ <= fixed_.size() ? fixed_[size_ - 1] : spill_.back(); }
  void push(const wildcard_attempt& attempt) {
    if (size_ < fixed_.size()) {
      fixed_[size_] = attempt;
    } else {
      spill_.push_back(attempt);
    }
    ++size_;
  }
  void pop() {
    if (size_ > fixed_.size()) spill_.pop_back();
    --size_;
  }

private:
  std::array<wildcard_attempt, 16> fixed_;
  std::vector<wildcard_attempt> spill_;
  size_t size_ = 0;
};

}  // namespace

bool match_wildcard(const char* text_begin, const char* text_end, const char* pattern_begin,
                    const char* pattern_end, int budget) {
  wildcard_stack stack;
  auto push_star_rest = [&](const char* text, const char* pattern) {
    if (budget <= 0) throw exception::function("match_wildcard");
    --budget;
    stack.push({false, text, pattern});
  };
  stack.push({false, text_begin, pattern_begin});
  while (!stack.empty()) {
    wildcard_attempt& attempt = stack.top();
    const char* text = attempt.text;
    const char* pattern = attempt.pattern;
    bool failed = false;
    bool pushed = false;
    while (pattern != pattern_end) {
      if (*pattern == '*') {
        while (pattern != pattern_end && *pattern == '*') ++pattern;
        attempt = {true, text, pattern};
        push_star_rest(text, pattern);
        pushed = true;
        break;
      }
      if (text == text_end || (*pattern != '?' && *pattern != *text)) {
        failed = true;
        break;
      }
      ++text;
      ++pattern;
    }
    if (pushed) continue;
    if (!failed && text == text_end) return true;
    stack.pop();
    while (!stack.empty()) {
      wildcard_attempt& star = stack.top();
      if (star.text == text_end) {
        stack.pop();
        continue;
      }
      ++star.text;
      push_star_rest(star.text, star.pattern);
      break;
    }
  }
  return false;
}

bool match_wildcard(const std::string& text, const std::string& pattern, int budget) {
  return match_wildcard(text.data(), text.data() + text.size(), pattern.data(), pattern.data() + pattern.size(),
                        budget);
}

bool replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return false;
  size_t found = text.find(from);
  if (found == std::string::npos) return false;
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  while (found != std::string::npos) {
    out.append(text, done, found - done);
    out.append(to);
    done = found + from.size();
    found = text.find(from, done);
  }
  out.append(text, done, std::string::npos);
  text.swap(out);
  return true;
}

void replace_all(std::string& text, const std::vector<std::pair<std::string, std::string>>& pairs,
                 int max_passes) {
  for (int pass = 0; pass < max_passes; ++pass) {
    bool replaced = false;
    for (const auto& [from, to] : pairs) {
      if (replace_all(text, from, to)) replaced = true;
    }
    if (!replaced) break;
  }
}

std::vector<std::string> split_string(const std::string& text, const std::string& separator) {
  if (separator.empty()) return {std::string(), text};
  const size_t found = text.find(separator);
  if (found == std::string::npos) return {text};
  return {text.substr(0, found), text.substr(found + separator.size())};
}

namespace {

// Splits at any byte of separators and hands each piece, empty ones
// included, to keep.
template <class Keep>
void split_at_any(const std::string& text, const std::string& separators, Keep keep) {
  size_t start = 0;
  for (;;) {
    const size_t found = separators.empty() ? std::string::npos : text.find_first_of(separators, start);
    if (found == std::string::npos) {
      keep(text.substr(start));
      return;
    }
    keep(text.substr(start, found - start));
    start = found + 1;
  }
}

}  // namespace

void tokenize(std::vector<std::string>* out, const std::string& text, char separator) {
  tokenize(out, text, std::string(1, separator));
}

void tokenize(std::vector<std::string>* out, const std::string& text, const std::string& separators) {
  split_at_any(text, separators, [out](std::string piece) { out->push_back(std::move(piece)); });
}

void get_tokens(std::vector<std::string>* out, const std::string& text, char separator) {
  get_tokens(out, text, std::string(1, separator));
}

void get_tokens(std::vector<std::string>* out, const std::string& text, const std::string& separators) {
  split_at_any(text, separators, [out](std::string piece) {
    if (!piece.empty()) out->push_back(std::move(piece));
  });
}

std::string join_ntokens(const std::string& separator, const std::vector<std::string>& tokens, size_t first,
                         size_t count) {
  size_t end = tokens.size();
  if (first < end && count < end - first) end = first + count;
  std::string out;
  for (size_t i = first; i < end; ++i) {
    if (i != first) out += separator;
    out += tokens[i];
  }
  return out;
}

std::string join_tokens(const std::string& separator, const std::vector<std::string>& tokens) {
  return join_ntokens(separator, tokens, 0, std::string::npos);
}

void chomp(std::string* text) {
  if (text->empty()) return;
  if (text->back() == '\n') {
    text->pop_back();
    if (!text->empty() && text->back() == '\r') text->pop_back();
  } else if (text->back() == '\r') {
    text->pop_back();
  }
}

void trim(string_ref* view) {
  const char* begin = view->data();
  const char* end = begin + view->size();
  while (begin != end && is_blank(*begin)) ++begin;
  while (end != begin && is_blank(end[-1])) --end;
  *view = string_ref(begin, static_cast<uint64_t>(end - begin));
}

void trim(std::string* text) {
  string_ref view(*text);
  trim(&view);
  if (view.size() != text->size()) *text = view.str();
}

void get_lines(const std::string& text, std::vector<std::string>& lines) {
  auto pos = text.begin();
  if (starts_with(text, "\xEF\xBB\xBF")) pos += 3;
  while (pos != text.end()) {
    const auto start = pos;
    const auto eol = find_eol(&pos, text.end());
    lines.emplace_back(start, eol);
  }
}

bool starts_with(const std::string& text, const std::string& part) {
  return text.size() >= part.size() && text.compare(0, part.size(), part) == 0;
}

bool ends_with(const std::string& text, const std::string& part) {
  return text.size() >= part.size() && text.compare(text.size() - part.size(), part.size(), part) == 0;
}

bool starts_with_ignores_case(const std::string& text, const std::string& part) {
  return text.size() >= part.size() && xstd::lc(text.substr(0, part.size())) == xstd::lc(part);
}

void parse_map(std::map<std::string, std::string>& map, const std::string& text) {
  const std::string content = text.substr(0, text.find('\0'));
  auto pos = content.begin();
  while (pos != content.end()) {
    const auto start = pos;
    const auto eol = find_eol(&pos, content.end());
    parse_map_line(map, std::string(start, eol));
  }
}

void parse_map_line(std::map<std::string, std::string>& map, const std::string& line, size_t split_position) {
  if (line.empty()) return;
  if (split_position == std::string::npos) split_position = line.find('=');
  if (split_position == std::string::npos || split_position >= line.size()) {
    throw exception::function("parse_map_line");
  }
  std::string key = line.substr(0, split_position);
  trim(&key);
  if (key.empty()) throw exception::function("parse_map_line");
  std::string value = line.substr(split_position + 1);
  trim(&value);
  map[key] = std::move(value);
}

namespace {

// The name of a «[name]» header line, or false for any other line.
bool section_header(const std::string& line, std::string* name) {
  const size_t open = line.find_first_not_of(" \t");
  if (open == std::string::npos || line[open] != '[') return false;
  const size_t close = line.find(']', open + 1);
  if (close == std::string::npos) return false;
  *name = line.substr(open + 1, close - open - 1);
  return true;
}

}  // namespace

void parse_sections(std::map<std::string, std::vector<std::string>>& sections,
                    const std::vector<std::string>& lines) {
  std::string current;
  for (const std::string& line : lines) {
    std::string name;
    if (section_header(line, &name)) {
      current = std::move(name);
    } else {
      sections[current].push_back(line);
    }
  }
}

bool parse_map_2(std::map<std::string, std::map<std::string, std::string>>& sections,
                 const std::vector<std::string>& lines) {
  std::map<std::string, std::vector<std::string>> grouped;
  parse_sections(grouped, lines);
  for (const auto& [name, section_lines] : grouped) {
    for (const std::string& line : section_lines) {
      const size_t split = line.find('=');
      if (split != std::string::npos) parse_map_line(sections[name], line, split);
    }
  }
  return true;
}

std::string join_map(const std::map<std::string, std::string>& map) {
  std::string out;
  for (const auto& [key, value] : map) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
  }
  return out;
}

namespace {

// What a standard input stream makes of the number at the start of text:
// 0 without one, the type's limit when it does not fit.
template <class Number>
Number read_like_stream(const std::string& text) {
  std::istringstream in(text);
  Number value = 0;
  in >> value;
  return value;
}

}  // namespace

int atoi(const std::string& text) { return read_like_stream<int>(text); }

uint32_t stream_to_int(const std::string& text) { return read_like_stream<uint32_t>(text); }

std::string itoa(int value, int base) {
  std::ostringstream out;
  if (base == 8) {
    out << std::oct << static_cast<uint32_t>(value);
  } else if (base == 16) {
    out << std::hex << static_cast<uint32_t>(value);
  } else {
    out << value;
  }
  return out.str();
}

std::string addr_as_string(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

}  // namespace vexa
