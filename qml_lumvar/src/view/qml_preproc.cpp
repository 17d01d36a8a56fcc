#include "qml_lumvar/view/qml_preproc.h"

#include <QtGlobal>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "QtUtils/utf8.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "flags/resolver.h"

namespace lumvar_qml {
namespace {

// Every delivered piece is counted, so this runs over the whole file: sixteen
// bytes at a time where the processor has SSE2.
uint32_t count_newlines(const char* data, size_t length) {
  uint32_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // A match is -1 in its byte lane, so subtracting counts up to 255 per
  // lane before the lanes are summed; four sets of lanes keep the
  // processor's units busy.
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  auto matches = [&](size_t at) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)), newline);
  };
  while (i + 64 <= length) {
    const size_t rounds = std::min<size_t>((length - i) / 64, 255);
    __m128i a = zero, b = zero, c = zero, d = zero;
    for (size_t r = 0; r < rounds; ++r, i += 64) {
      a = _mm_sub_epi8(a, matches(i));
      b = _mm_sub_epi8(b, matches(i + 16));
      c = _mm_sub_epi8(c, matches(i + 32));
      d = _mm_sub_epi8(d, matches(i + 48));
    }
    const __m128i sums = _mm_add_epi64(_mm_add_epi64(_mm_sad_epu8(a, zero), _mm_sad_epu8(b, zero)),
                                       _mm_add_epi64(_mm_sad_epu8(c, zero), _mm_sad_epu8(d, zero)));
    count += static_cast<uint32_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < length; ++i) count += data[i] == '\n' ? 1 : 0;
  return count;
}

// Where a receiver failed, worked out only then: the scan itself counts no
// lines.
std::string position_of(std::string_view text, size_t at, size_t block_start) {
  const std::string_view before = text.substr(0, at);
  const size_t last_newline = before.rfind('\n');
  const size_t column = last_newline == std::string_view::npos ? at : at - last_newline;
  const size_t block_line =
      block_start == std::string_view::npos ? 1 : 1 + count_newlines(text.data(), block_start);
  return vexa::fmt(" at: %1%(%2%) block start: %3%")
      .add(std::to_string(1 + count_newlines(before.data(), before.size())))
      .add(std::to_string(column))
      .add(std::to_string(block_line))
      .str();
}

// The tokenizer's states: in text, after a "[", inside a directive, after a
// "#" inside a directive.
enum class scan { text, open_bracket, body, body_hash };

class tokenizer {
public:
  tokenizer(std::string_view text, go_callback& callback) : text_(text), callback_(callback) {}

  void run() {
    const char* const data = text_.data();
    const size_t size = text_.size();
    size_t i = 0;
    scan state = scan::text;
    while (i < size) {
      if (state == scan::text) {
        const void* found = std::memchr(data + i, '[', size - i);
        if (!found) break;
        i = static_cast<size_t>(static_cast<const char*>(found) - data) + 1;
        state = scan::open_bracket;
      } else if (state == scan::open_bracket) {
        // A second "[" falls back to text, so "[[#" opens nothing and
        // "[[[#" opens at the third.
        if (data[i] == '#') {
          block_start_ = i - 1;
          deliver_text(i - 1, i);
          segment_ = i + 1;
          state = scan::body;
        } else {
          state = scan::text;
        }
        ++i;
      } else if (state == scan::body) {
        const void* found = std::memchr(data + i, '#', size - i);
        if (!found) break;
        i = static_cast<size_t>(static_cast<const char*>(found) - data) + 1;
        state = scan::body_hash;
      } else {
        if (data[i] == ']') {
          deliver_block(i);
          segment_ = i + 1;
          state = scan::text;
        } else if (data[i] != '#') {
          state = scan::body;
        }
        ++i;
      }
    }
    deliver_text(size, size);
    guarded(size, [&] { callback_.on_end(); });
  }

private:
  // Delivers the segment up to end as text, unless it is empty; at is the
  // byte being read.
  void deliver_text(size_t end, size_t at) {
    if (end == segment_) return;
    const char* start = text_.data() + segment_;
    const size_t length = end - segment_;
    guarded(at, [&] { callback_.on_text(count_newlines(start, length), start, length); });
  }

  // Delivers the body that the "]" at close ends, without its last "#".
  void deliver_block(size_t close) {
    const char* start = text_.data() + segment_;
    const size_t length = close - 1 - segment_;
    guarded(close, [&] { callback_.on_block(count_newlines(start, length), start, length); });
  }

  template <typename F>
  void guarded(size_t at, F&& call) {
    try {
      call();
    } catch (const vexa::exception&) {
      throw;
    } catch (const char* text) {
      throw vexa::exception(std::string(text) + position_of(text_, at, block_start_));
    } catch (...) {
      throw vexa::exception("error parsing" + position_of(text_, at, block_start_));
    }
  }

  const std::string_view text_;
  go_callback& callback_;
  size_t segment_ = 0;
  size_t block_start_ = std::string_view::npos;
};

// One if on the nesting stack.
struct if_level {
  uint8_t active;        // its text goes to the output
  uint8_t pending;       // no branch taken yet: a later one may still be
  uint8_t else_allowed;  // before its else: else and else-if are accepted
};

class logic : public go_callback {
public:
  explicit logic(go_logic& target) : target_(target) { levels_.push_back({1, 0, 0}); }

  void on_text(uint32_t newlines, const char* data, size_t length) override {
    if (top().active)
      target_.on_text(newlines, data, length);
    else if (newlines != 0)
      target_.on_blank_lines(newlines);
  }

  void on_block(uint32_t newlines, const char* data, size_t length) override {
    handle(newlines, std::string_view(data, length));
    if (newlines != 0) target_.on_blank_lines(newlines);
  }

  void on_end() override {
    if (levels_.size() != 1) throw "if not closed";
    target_.on_end();
  }

private:
  void handle(uint32_t newlines, std::string_view body) {
    if (body == "else") {
      if_level& level = top();
      if (!level.else_allowed) throw "unexpected else";
      level.else_allowed = 0;
      if (level.active)
        level.active = 0;
      else if (level.pending && parent().active)
        level.active = 1;
      return;
    }
    if (body == "end") {
      if (levels_.size() == 1) throw "unexpected end";
      levels_.pop_back();
      return;
    }
    if (body.size() >= 2 && body.starts_with("if")) {
      const bool parent_active = top().active;
      levels_.push_back({0, 0, 1});
      if (parent_active) take_branch(newlines, body.substr(2));
      return;
    }
    if (body.starts_with("else if")) {
      if_level& level = top();
      if (!level.else_allowed) throw "unexpected else if";
      if (level.active) {
        level.active = 0;
        level.pending = 0;
      } else if (level.pending && parent().active) {
        take_branch(newlines, body.substr(7));
      }
      return;
    }
    if (top().active) target_.on_block(newlines, body.data(), body.size());
  }

  void take_branch(uint32_t newlines, std::string_view condition) {
    const bool taken = target_.on_condition(newlines, condition.data(), condition.size());
    top().active = taken ? 1 : 0;
    top().pending = taken ? 0 : 1;
  }

  if_level& top() { return levels_.back(); }
  const if_level& parent() const {
    if (levels_.size() < 2) throw "missing if block start";
    return levels_[levels_.size() - 2];
  }

  go_logic& target_;
  std::vector<if_level> levels_;
};

}  // namespace

void go_parse(vexa::string_ref text, go_callback& callback) { tokenizer(text.view(), callback).run(); }

void go_parse(vexa::string_ref text, go_logic& target) {
  logic nesting(target);
  go_parse(text, static_cast<go_callback&>(nesting));
}

}  // namespace lumvar_qml

namespace {

// The number at the start of text as "%d" reads it (blanks and a sign
// allowed before its digits), kept within the 32 bits it lands in; false
// without digits.
bool read_number(std::string_view& text, int32_t& number) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digits = i;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = std::min<int64_t>(value * 10 + (text[i] - '0'), INT32_MAX);
  if (i == digits) return false;
  number = static_cast<int32_t>(negative ? -value : value);
  text.remove_prefix(i);
  return true;
}

// A version packed as the pages' tests have always read it: major << 16 |
// minor << 8 | patch, ORed and compared as a signed 32-bit number, so a part
// above 255 spills into the next (5.14.264 is 5.15.8).
int32_t packed_version(int32_t major, int32_t minor, int32_t patch) {
  return static_cast<int32_t>(static_cast<uint32_t>(major) << 16 | static_cast<uint32_t>(minor) << 8 |
                              static_cast<uint32_t>(patch));
}

// Up to three decimal numbers joined by dots ("%d.%d.%d", missing ones are
// 0); the count read.
int read_version(std::string_view text, int32_t& packed) {
  std::array<int32_t, 3> parts{};
  int read = 0;
  while (read < 3 && read_number(text, parts[read])) {
    ++read;
    if (!text.starts_with('.')) break;
    text.remove_prefix(1);
  }
  packed = packed_version(parts[0], parts[1], parts[2]);
  return read;
}

bool qt_version_test(std::string_view argument) {
  if (argument.size() < 2) throw "unexpected QtCheck version";
  const char op = argument[0];
  argument.remove_prefix(1);
  bool inclusive = false;
  if (op == '=') {
    if (!argument.starts_with('=')) throw "unexpected QtCheck op";
    argument.remove_prefix(1);
  } else if (op == '<' || op == '>') {
    inclusive = argument.starts_with('=');
    if (inclusive) argument.remove_prefix(1);
  } else {
    throw "unexpected QtCheck";
  }
  int32_t wanted = 0;
  if (read_version(argument, wanted) < 2) throw "unexpected QtCheck";
  const int32_t built = packed_version(QT_VERSION_MAJOR, QT_VERSION_MINOR, QT_VERSION_PATCH);
  if (op == '=') return built == wanted;
  if (op == '<') return inclusive ? built <= wanted : built < wanted;
  return inclusive ? built >= wanted : built > wanted;
}

// Evaluates the conditions of one file and collects its output.
class go_flags : public lumvar_qml::go_logic {
public:
  explicit go_flags(size_t expected) { output_.reserve(static_cast<int>(expected)); }

  bool changed() const { return changed_; }
  QByteArray& output() { return output_; }

  bool on_condition(uint32_t, const char* data, size_t length) override {
    changed_ = true;
    const std::string_view condition(data, length);
    std::string_view command;
    std::string_view argument;
    if (condition.starts_with(" .") && condition.ends_with('"')) {
      const size_t blank = condition.find(" \"", 3);
      if (blank != std::string_view::npos && blank + 1 != length - 1) {
        command = condition.substr(2, blank - 2);
        argument = condition.substr(blank + 2, length - 1 - (blank + 2));
      }
    }
    if (command.empty()) throw "invalid if command";
    if (command == "Flag") return flag_test(std::string(argument));
    if (command == "QtVersion") return qt_version_test(argument);
    throw "unexpected if command";
  }

  void on_block(uint32_t, const char*, size_t) override { throw "unexpected command"; }
  void on_text(uint32_t, const char* data, size_t length) override {
    output_.append(data, static_cast<int>(length));
  }
  void on_blank_lines(uint32_t count) override { output_.append(static_cast<int>(count), '\n'); }
  void on_end() override {}

private:
  bool flag_test(const std::string& description) {
    const auto cached = flag_cache_.find(description);
    if (cached != flag_cache_.end()) return cached->second;
    flag::init_item_api* resolver = vexa_flag_init_system();
    flag::item_api* record = resolver ? resolver->declare_in_script(false, description.c_str(), false) : nullptr;
    const bool on = record && record->enabled();
    flag_cache_.emplace(description, on);
    return on;
  }

  QByteArray output_;
  bool changed_ = false;
  std::map<std::string, bool> flag_cache_;
};

// The file then loads as read, so a log that fails to take the line must not
// stop it.
void log_failure(const QString& path, const std::string& description) noexcept {
  try {
    static const vexa::errlog log("preproc");
    log.log(vexa::fmt("error in: %1% description: %2%").add(qt_utils::toUtf8(path)).add(description).str());
  } catch (...) {
  }
}

}  // namespace

bool preproc_takes_path(const QString& path) {
  return (path.endsWith(QLatin1String(".qml")) || path.endsWith(QLatin1String(".js"))) &&
         path.contains(QLatin1String("/qml/"));
}

void qquick_preproc_file_impl(const QString& path, QByteArray& bytes) {
  if (!preproc_takes_path(path)) return;
  // Without a "[#" no condition can be evaluated: the file stays as read.
  if (std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())).find("[#") == std::string_view::npos)
    return;
  try {
    go_flags flags(static_cast<size_t>(bytes.size()));
    lumvar_qml::go_parse(vexa::string_ref(bytes.constData(), static_cast<uint64_t>(bytes.size())), flags);
    if (flags.changed()) bytes.swap(flags.output());
  } catch (const vexa::exception& e) {
    log_failure(path, e.description());
  } catch (...) {
    log_failure(path, "NA");
  }
}
