#include "base/core/xstd.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/core/exception.h"
#include "base/text/encoding.h"
#include "base/threads/locks.h"

namespace xstd {

format::format(std::string pattern) : pattern_(std::move(pattern)) {}

void format::init(std::string pattern) {
  pattern_ = std::move(pattern);
  next_ = 1;
}

void format::push_back(std::string value) { values_[next_++] = std::move(value); }

// A name counts as the decimal number a string stream reads from its start;
// anything unreadable is 0, which no value has.
static int placeholder_number(const std::string& name) {
  std::istringstream in(name);
  int number = 0;
  if (!(in >> number)) return 0;
  return number;
}

std::string format::get(bool) const {
  std::string out;
  out.reserve(pattern_.size());
  size_t i = 0;
  while (i < pattern_.size()) {
    const char c = pattern_[i];
    if (c != '$') {
      out += c;
      ++i;
      continue;
    }
    const size_t close = pattern_.find('$', i + 1);
    if (close == std::string::npos) {
      ++i;
      continue;
    }
    const std::string name = pattern_.substr(i + 1, close - i - 1);
    if (name.empty()) {
      out += '$';
    } else if (auto value = values_.find(placeholder_number(name)); value != values_.end()) {
      out += value->second;
    }
    i = close + 1;
  }
  return out;
}

void throw_error(const std::string& where, const std::string& message) {
  throw vexa::exception(where + ":" + format(message).get());
}

void throw_error(const std::string& where, const std::string& message, const std::string& value) {
  format text(message);
  text.push_back(value);
  throw vexa::exception(where + ":" + text.get());
}

void raise_located_error(const std::string& location, const std::string& message) {
  throw_error(location, message);
}

void chomp(std::string& text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
}

std::vector<std::string> split(const std::string& separators, const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = text.find_first_not_of(separators);
  while (start != std::string::npos) {
    const size_t end = text.find_first_of(separators, start);
    pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = text.find_first_not_of(separators, end);
  }
  return pieces;
}

std::string trim(const std::string& characters, const std::string& text) {
  const size_t first = text.find_first_not_of(characters);
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

std::string lc(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string uc(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

unsigned int to_uint(const std::string& text) {
  std::istringstream in(text);
  in >> std::ws;
  // A stream reads "-5" into an unsigned as its wrapped value; a number
  // that is not there must not turn into a huge one.
  if (in.peek() == '-') return 0;
  unsigned int value = 0;
  if (!(in >> value)) return 0;
  return value;
}

const char* const g_std_days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const g_std_months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

static const char* time_pattern(time_format form) {
  switch (form) {
    case tf_rfc2822:
      return "###, %d ### %Y %H:%M:%S";
    case tf_iso8601_basic:
      return "%Y%m%dT%H%M%S";
    case tf_plain:
      break;
  }
  return "%Y-%m-%d %H:%M:%S";
}

static void append_offset(std::string& out, long long minutes, time_format form) {
  out += minutes < 0 ? " -" : " +";
  const unsigned long long m = minutes < 0 ? 0ULL - static_cast<unsigned long long>(minutes)
                                           : static_cast<unsigned long long>(minutes);
  char digits[16];
  std::snprintf(digits, sizeof digits, form == tf_plain ? "%02llu:%02llu" : "%02llu%02llu", (m / 60) % 100, m % 60);
  out += digits;
}

std::string as_string(unix_time time, time_zone zone, time_format form, int* offset_minutes) {
  const long long fixed_minutes = (zone == tz_fixed && offset_minutes) ? *offset_minutes : 0;
  int64_t seconds = time.seconds;
  if (__builtin_add_overflow(seconds, fixed_minutes * 60, &seconds)) return {};
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  std::memset(&parts, 0, sizeof parts);
  const bool broken_down = zone == tz_local ? localtime_r(&t, &parts) != nullptr : gmtime_r(&t, &parts) != nullptr;
  if (!broken_down) return {};

  char buffer[256];
  const size_t length = std::strftime(buffer, sizeof buffer, time_pattern(form), &parts);
  std::string out(buffer, length);
  if (form == tf_rfc2822) {
    out.replace(0, 3, g_std_days[parts.tm_wday]);
    out.replace(8, 3, g_std_months[parts.tm_mon]);
  }
  if (form == tf_iso8601_basic) {
    // "Z" says the time is UTC, which a local or shifted time is not.
    if (zone != tz_local && zone != tz_fixed) out += 'Z';
    return out;
  }
  if (zone == tz_none) return out;
  append_offset(out, zone == tz_fixed ? fixed_minutes : parts.tm_gmtoff / 60, form);
  return out;
}

uint64_t get_ms_time() {
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0) throw vexa::exception::function("get_ms_time");
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000;
}

static bool is_ws(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

void lang_pactx::skip_ws() {
  while (pos < text->size() && is_ws((*text)[pos])) ++pos;
}

bool lang_pactx::peek(const std::string& token) const {
  return pos <= text->size() && text->size() - pos >= token.size() && text->compare(pos, token.size(), token) == 0;
}

bool lang_pactx::maybe(const std::string& token) {
  if (!peek(token)) return false;
  pos += token.size();
  return true;
}

void lang_pactx::accept(const std::string& token) {
  if (!maybe(token)) throw_error("/xstd/lang_pactx", "Parse error, [$1$] expected", token);
}

// Reads the escape after a backslash at text[pos] (pos is on the byte after
// the backslash) into out and moves pos past it. Hex digits that the text
// ends before count as 0.
static void pop_escape(const std::string& text, size_t& pos, std::string& out) {
  if (pos >= text.size()) return;
  const char c = text[pos++];
  switch (c) {
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'v': out += '\v'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'a': out += '\a'; return;
    case '0': out += '\0'; return;
    case '\n': return;
    case '\r':
      if (pos < text.size() && text[pos] == '\n') ++pos;
      return;
    case 'x': {
      const char high = pos < text.size() ? text[pos++] : '0';
      const char low = pos < text.size() ? text[pos++] : '0';
      out += pop_hexchar(high, low);
      return;
    }
    default:
      out += c;
      return;
  }
}

void lang_pop(lang_pactx& context, std::string& out) {
  context.skip_ws();
  out.clear();
  const std::string& text = *context.text;
  size_t pos = context.pos;
  if (pos >= text.size()) return;
  if (text[pos] != '"') {
    while (pos < text.size() && !is_ws(text[pos])) out += text[pos++];
    context.pos = pos;
    return;
  }
  ++pos;
  while (pos < text.size()) {
    const char c = text[pos++];
    if (c == '"') break;
    if (c == '\\') {
      pop_escape(text, pos, out);
    } else {
      out += c;
    }
  }
  context.pos = pos;
}

static std::string scramble(const unsigned char* data, size_t length, unsigned char seed) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>(data[i] ^ static_cast<unsigned char>(seed + i));
  return out;
}

std::string obscure_buf(const unsigned char* data, int length, unsigned char seed) {
  if (length <= 0) return {};
  return scramble(data, static_cast<size_t>(length), seed);
}

std::string obscure_buf(const std::string& data, unsigned char seed) {
  return scramble(reinterpret_cast<const unsigned char*>(data.data()), data.size(), seed);
}

static std::atomic<vexa::rec_mutex*> g_util_mutex{nullptr};

void util_init() {
  static vexa::rec_mutex* const created = new vexa::rec_mutex;
  g_util_mutex.store(created);
}

vexa::rec_mutex* util_mutex() { return g_util_mutex.load(); }

// The companion keeps no module registry of its own in this build, so there
// are no registry flags to clear; the step stays so that start-up runs the
// same sequence everywhere.
void mod_init() {}

init::init() {
  util_init();
  mod_init();
}

}  // namespace xstd
