// Text and value methods of the main view for pages: each converts its
// text to UTF-8, applies the rule and converts back, and never throws into
// the page.
#include "qml_lumvar/view/page_text.h"

#include <QFontMetrics>
#include <QObject>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "QtUtils/tr_engine_translator.h"
#include "QtUtils/utf8.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/system/platform.h"
#include "base/system/sysquery.h"
#include "base/text/markup.h"
#include "base/text/url.h"
#include "base/text/xml_sax.h"
#include "base/threads/time.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "qml_lumvar/view/quor_quick_view_flags.h"

using qt_utils::fromUtf8;
using qt_utils::toUtf8;

namespace {

// Keeps the character data of a markup text and nothing else.
class strip_tags_helper : public vexa::xml_sax_events {
public:
  void xml_sax_element_begin(const std::string&) override {}
  void xml_sax_element_attribute(const std::string&, const std::string&) override {}
  void xml_sax_element_children() override {}
  void xml_sax_element_end(const std::string&) override {}
  void xml_sax_element_end_empty() override {}
  // Text can arrive in several pieces, so each is appended: "<p>a<b>b</b></p>" leaves "ab", with
  // nothing put where the tags stood.
  void xml_sax_text(const std::string& text) override { buffer += text; }
  void xml_sax_comment(const std::string&) override {}

  std::string buffer;
};

// The lock guards texts: ignore_warning and ignored_warnings both take it before they touch the
// list.
struct ignored_list {
  std::mutex lock;
  std::vector<std::string> texts;
};

ignored_list& ignored() {
  // Never deleted, so a call made while other statics are being destroyed still finds a live
  // mutex.
  static auto* list = new ignored_list;  // lives until the program ends
  return *list;
}

constexpr int64_t k_day_seconds = 86400;

}  // namespace

namespace lumvar_qml {

// Wraps the argument in double quotes and puts a backslash before each one inside it: say "hi"
// becomes "say \"hi\"".
std::string quote_quor_cmdline_arg(const std::string& input) {
  std::string quoted = "\"";
  for (const char c : input) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

// Both marks are searched from the start of the text. For "a[b]c" with "[" and "]", b is 1, e is 3
// and from is 2, which gives "b". A missing mark, or an end mark that doesn't lie beyond from,
// gives the whole text back, so an empty result never comes from here unless the original was
// empty.
std::string substring_between(const std::string& original, const std::string& begin, const std::string& end) {
  const size_t b = original.find(begin);
  const size_t e = original.find(end);
  if (b == std::string::npos || e == std::string::npos) return original;
  const size_t from = b + begin.size();
  if (e <= from) return original;
  return original.substr(from, e - from);
}

// Writes text only when the whole markup parsed; on false the caller's string is as it was.
bool strip_tags(const std::string& markup, std::string& text) {
  strip_tags_helper receiver;
  if (!vexa::xml_sax_parser::parse_memory(receiver, markup.data(), markup.size(), 0)) return false;
  text = std::move(receiver.buffer);
  return true;
}

// Under a day the result is the time alone, 3661 giving "01:01:01"; from a day on the days lead,
// 90061 giving "001 days 01:01:01". A negative count gives "NA".
std::string format_session_time(const int64_t seconds) {
  if (seconds < 0) return "NA";
  const time_t tim = static_cast<time_t>(seconds);
  tm broken{};
  // Fails for a count whose year does not fit the broken-down time, and the fields would then mean
  // nothing.
  if (gmtime_r(&tim, &broken) == nullptr) return "NA";
  // The calendar's day of the year would restart every year: the days are
  // counted from the seconds instead.
  const int64_t days = seconds / k_day_seconds;
  char text[128];
  if (days == 0)
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", broken.tm_hour, broken.tm_min, broken.tm_sec);
  else
    std::snprintf(text, sizeof text, "%03lld days %02d:%02d:%02d", static_cast<long long>(days), broken.tm_hour,
                  broken.tm_min, broken.tm_sec);
  return text;
}

// A negative count is shown as zero, since the cast to unsigned would turn it into a huge one.
std::string bytes_text(const int64_t bytes) { return vexa::nice_bytes(bytes < 0 ? 0 : static_cast<uint64_t>(bytes)); }

QString full_to_half_width(const QString& text) {
  QString half = text;
  // Changes the ten full-width digits, U+FF10 to U+FF19, and no other character: U+FF13 lies 3
  // above the first and becomes '3'.
  for (QChar& c : half)
    if (c.unicode() >= 0xFF10 && c.unicode() <= 0xFF19) c = QChar(static_cast<char16_t>(c.unicode() - 0xFF10 + u'0'));
  return half;
}

// Packs the three numbers the way QT_VERSION does, one byte each for minor and patch: 6.5.3 gives
// 393216 + 1280 + 3 = 394499. QT_VERSION comes from the Qt headers, so the answer is settled when
// this is compiled. The sum is done in 64 bits because a page may pass numbers that would overflow
// an int.
bool qt_version_at_least(const int major, const int minor, const int patch) {
  const int64_t asked = int64_t{major} * 65536 + int64_t{minor} * 256 + patch;
  return int64_t{QT_VERSION} >= asked;
}

// Texts are kept in the order they came, duplicates included, and nothing here removes them.
void ignore_warning(const std::string& text) {
  std::lock_guard<std::mutex> hold(ignored().lock);
  ignored().texts.push_back(text);
}

std::vector<std::string> ignored_warnings() {
  std::lock_guard<std::mutex> hold(ignored().lock);
  // Returns a copy made under the lock, so the caller can walk it while others add.
  return ignored().texts;
}

}  // namespace lumvar_qml

QString QuorQuickView::quoteQuorCmdlineArg(const QString& input) const {
  return fromUtf8(lumvar_qml::quote_quor_cmdline_arg(toUtf8(input)));
}

QString QuorQuickView::parseSubstringText(const QString& original, const QString& beginStr,
                                          const QString& endStr) const {
  return fromUtf8(lumvar_qml::substring_between(toUtf8(original), toUtf8(beginStr), toUtf8(endStr)));
}

QString QuorQuickView::escapeHTML(const QString& input) const { return fromUtf8(::escape_html(toUtf8(input))); }

QString QuorQuickView::stripTags(const QString& input) const {
  std::string text;
  if (lumvar_qml::strip_tags(toUtf8(input), text)) return fromUtf8(text);
  static const vexa::errlog log("QuorQuickView");
  log.log("invalidXML error occurred while stripping tags");
  // Markup that does not parse goes back to the page unchanged, tags and all.
  return input;
}

QString QuorQuickView::urlencode(const QString& str) const {
  return fromUtf8(vexa::urlencode(toUtf8(str), vexa::urlencode_strict, true));
}

QString QuorQuickView::formatSessionTime(const qint64 tim) const {
  return fromUtf8(lumvar_qml::format_session_time(tim));
}

QString QuorQuickView::convertBytesToString(const qint64 bytes) const {
  return fromUtf8(lumvar_qml::bytes_text(bytes));
}

// Measures the drawn width of the text in the font, not its number of characters; the flag adds
// one to it.
int QuorQuickView::getLengthOfString(const QFont& font, const QString& str) const {
  const int advance = QFontMetrics(font).horizontalAdvance(str);
  return lumvar_qml::view_flags::length_of_string.enabled() ? advance + 1 : advance;
}

QString QuorQuickView::qsSubstitute(const QString& in) const {
  // Holding the shared pointer keeps the engine alive through the call, even if the translator
  // takes another one meanwhile.
  const std::shared_ptr<const vexa::tr_engine> engine = qt_utils::TrEngineTranslator::get().engine();
  if (!engine) return in;
  return fromUtf8(engine->substitute(toUtf8(in)));
}

QString QuorQuickView::fullToHalfWidth(const QString& in) const { return lumvar_qml::full_to_half_width(in); }

QString QuorQuickView::baseFileName(const QString& fullPath) const { return fromUtf8(vexa::basename(toUtf8(fullPath))); }

bool QuorQuickView::isValidFilename(const QString& filename) const { return vexa::safe_file_name(toUtf8(filename)); }

QString QuorQuickView::osPlatform() const { return fromUtf8(vexa::platform()); }

QString QuorQuickView::platform() const { return osPlatform(); }

bool QuorQuickView::runtimeCheckQtVersionIfGreaterOrEqual(const int major, const int minor, const int patch) const {
  return lumvar_qml::qt_version_at_least(major, minor, patch);
}

// diffTime must be on the clock of absolute_system_time and not lie ahead of it: the subtraction
// is unsigned and would wrap.
quint64 QuorQuickView::getSessionRelativeTime(const quint64 diffTime) const {
  return static_cast<quint64>(vexa::absolute_system_time()) - diffTime;
}

void QuorQuickView::stack(const QString& str) const {
  if (str.isEmpty()) return;
  static const vexa::errlog log("stack");
  log.log(toUtf8(str));
}

void QuorQuickView::unittest_ignore_warning(const QString& msg) const { lumvar_qml::ignore_warning(toUtf8(msg)); }

bool QuorQuickView::shouldReparent() const { return false; }

void QuorQuickView::qml_SetQObjectParent(QObject* s, QObject* parent) const {
  // A null parent detaches the object, which then has no parent to delete it.
  if (s != nullptr) s->setParent(parent);
}

QString QuorQuickView::rootPathGet() const { return m_rootPath; }
