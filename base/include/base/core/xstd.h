#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vexa {
class rec_mutex;
}

namespace xstd {

// A message template with numbered placeholders "$1$", "$2$", ...
//
// Values are numbered from 1 in the order they are added; a number may be
// used several times or not at all, and a placeholder without a value
// vanishes. "$$" is one "$"; a "$" with no closing "$" after it is dropped.
class format {
public:
  explicit format(std::string pattern);

  // Replaces the pattern and numbers the next value 1 again; values already
  // added stay.
  void init(std::string pattern);

  void push_back(std::string value);

  // Adds the value as a string stream writes it.
  template <class T>
  format& arg(const T& value) {
    std::ostringstream text;
    text << value;
    push_back(text.str());
    return *this;
  }

  // The pattern with its placeholders replaced. The flag has no effect.
  std::string get(bool unused = false) const;

private:
  std::string pattern_;
  int next_ = 1;
  std::map<int, std::string> values_;
};

// Throw vexa::exception with the text where + ":" + the message passed
// through format (with value as "$1$" in the second form).
[[noreturn]] void throw_error(const std::string& where, const std::string& message);
[[noreturn]] void throw_error(const std::string& where, const std::string& message, const std::string& value);
[[noreturn]] void raise_located_error(const std::string& location, const std::string& message);

// Removes every CR and LF byte at the end of text.
void chomp(std::string& text);

// The non-empty runs of text between bytes that occur in separators.
std::vector<std::string> split(const std::string& separators, const std::string& text);

// text without the leading and trailing bytes that occur in characters.
std::string trim(const std::string& characters, const std::string& text);

// ASCII letters lower- or upper-cased; every other byte (UTF-8 included)
// is kept as it is.
std::string lc(const std::string& text);
std::string uc(const std::string& text);

// The unsigned decimal number at the start of text (leading white space
// skipped); 0 when there is none, when it is negative or when it does not
// fit.
unsigned int to_uint(const std::string& text);

// Whole seconds since 1970-01-01 00:00 UTC.
struct unix_time {
  int64_t seconds = 0;
};

enum time_zone {
  tz_utc = 0,    // UTC, with the zero offset as suffix
  tz_local = 1,  // the machine's local time, with its offset as suffix
  tz_none = 2,   // UTC without suffix
  tz_fixed = 3,  // UTC shifted by the caller's offset, with that offset as suffix
};

enum time_format {
  tf_plain = 0,          // "1970-01-01 00:00:00 +00:00"
  tf_rfc2822 = 1,        // "Thu, 01 Jan 1970 00:00:00 +0000", English names
  tf_iso8601_basic = 2,  // "19700101T000000Z"; "Z" only when the time shown is UTC
};

extern const char* const g_std_days[7];     // "Sun" .. "Sat"
extern const char* const g_std_months[12];  // "Jan" .. "Dec"

// The text of time in the given zone and format. offset_minutes is read
// only for tz_fixed (a null pointer counts as 0). A time that the C library
// cannot break down (a year beyond its range) gives an empty text.
std::string as_string(unix_time time, time_zone zone, time_format form, int* offset_minutes);

// Wall-clock milliseconds since 1970. Throws vexa::exception
// ("get_ms_time") when the clock cannot be read.
uint64_t get_ms_time();

// A read position in a text, for small hand-written parsers.
struct lang_pactx {
  explicit lang_pactx(const std::string& source, size_t start = 0) : text(&source), pos(start) {}
  lang_pactx(std::string&&, size_t = 0) = delete;

  // Advances pos past tab, LF, CR and space.
  void skip_ws();
  // Whether the text holds token at pos; no white space is skipped.
  bool peek(const std::string& token) const;
  // peek, and on success moves pos past the token.
  bool maybe(const std::string& token);
  // maybe, and otherwise throws "/xstd/lang_pactx:Parse error, [<token>] expected".
  void accept(const std::string& token);

  const std::string* text;  // not owned; must outlive the context
  size_t pos;               // in bytes from the start of *text
};

// Skips white space and puts the next token into out: a bare word up to
// the next white space, or a double-quoted word with C-style escapes (an
// unclosed quote ends with the text). At the end of the text out is empty,
// so a caller that loops must test for the end itself.
void lang_pop(lang_pactx& context, std::string& out);

// A reversible byte scramble kept for formats that are stored that way:
// byte i is XORed with (seed + i) mod 256. It is NOT protection; nothing new
// may rely on it for secrecy. A negative length gives an empty result.
std::string obscure_buf(const unsigned char* data, int length, unsigned char seed);
std::string obscure_buf(const std::string& data, unsigned char seed);

// The companion's start-up object: made once by the library start-up and
// never released.
class init {
public:
  init();
  init(const init&) = delete;
  init& operator=(const init&) = delete;
};

// Start-up steps run by init; each may run more than once.
void util_init();
void mod_init();

// The companion's recursive lock; null until util_init has run.
vexa::rec_mutex* util_mutex();

}  // namespace xstd
