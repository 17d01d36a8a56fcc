/*
 * Answers Qt's text lookups from a translation engine. Each change of engine or language builds a
 * new record, which apply() swaps in under lock_; a lookup works on the record it got from
 * current(), so a swap never changes it halfway. apply() then installs the translator on its first
 * run, adjusts the layout direction and emits the retranslate signals. Lookups pass the context
 * through a process-wide alias table and keep their answers in the record, so a new record starts
 * with none.
 */
#include "QtUtils/tr_engine_translator.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QtUtils/utf8.h"
#include "base/core/exception.h"
#include "base/translation/tr_markup.h"

namespace qt_utils {

const char* g_translations_default_output = "gui";
// Read by apply(), so a change takes effect with the next engine or language change.
int g_translations_enable_rtl_layout = 0;

namespace {

// Held for each access to aliases(); lookups may come from several threads.
std::mutex g_aliases_lock;
std::map<std::string, std::string>& aliases() {
  static auto* table = new std::map<std::string, std::string>;  // lives as long as the translators
  return *table;
}

// rfind() from position 0 can only match at the very start, so the rest of the text is not
// searched.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A lookup splits the text and walks four tables, and a text without an
// entry is rendered by parsing its markup, which costs far more (and
// throws on the way); the user interface asks for the same texts again on
// every retranslation, so each record remembers the answers it gave. The
// cap only bounds a program that translates made-up texts.
constexpr std::size_t k_max_cached_answers = 16384;

}  // namespace

// Null pointers become empty strings, and the context is stored after aliasing, so it has the name
// that a lookup would use.
translation_call translation_call::make(const char* context, const char* source, const char* disambiguation) {
  translation_call call;
  call.context = aliased_context(context ? context : "");
  call.source = source ? source : "";
  call.disambiguation = disambiguation ? disambiguation : "";
  return call;
}

// Only the start of the text counts, and case matters: "Ctrl+S" passes, "ctrl+s" does not.
bool translation_call::is_shortcut() const {
  return source == "+" || starts_with(source, "Ctrl") || starts_with(source, "Alt") || starts_with(source, "Shift");
}

// A second call for the same context replaces its alias. Null counts as the empty name on both
// sides.
void mapContext(const char* context, const char* alias) {
  std::lock_guard<std::mutex> hold(g_aliases_lock);
  aliases()[context ? context : ""] = alias ? alias : "";
}

// Takes one step only: with A mapped to B and B mapped to C, the context A gives B.
std::string aliased_context(const std::string& context) {
  std::lock_guard<std::mutex> hold(g_aliases_lock);
  const auto& table = aliases();
  const auto alias = table.find(context);
  return alias == table.end() ? context : alias->second;
}

// Encloses the text in a Unicode embedding (U+202B right to left, U+202A left to right) closed by
// U+202C. Empty text stays empty, so that a caller's isEmpty() test still works.
QString forceDirection(bool rtl, const QString& text) {
  if (text.isEmpty()) return text;
  return QChar(rtl ? 0x202B : 0x202A) + text + QChar(0x202C);
}

// The engine, language and direction are filled in before the record is published and stay as they
// are; only the answers change later, under their own lock.
struct TrEngineTranslator::record {
  std::shared_ptr<const vexa::tr_engine> engine;
  std::string language;
  bool rtl = false;

  mutable std::mutex answers_lock;
  // output, context and source, each ended by a NUL (none of the three
  // holds one) -> answer
  mutable std::unordered_map<std::string, QString> answers;

  QString cached_answer(const char* output, const std::string& context, const char* source) const {
    // The key holds the aliased context, so an alias added later leads to a new key and not to an
    // old answer.
    std::string key = output;
    key += '\0';
    key += context;
    key += '\0';
    key += source;
    {
      std::lock_guard<std::mutex> hold(answers_lock);
      const auto known = answers.find(key);
      if (known != answers.end()) return known->second;
    }
    // The lock is not held while the answer is made, so slow texts don't hold up other threads.
    // Two threads may make the same answer; emplace() then keeps the first.
    const QString made = answer(output, context, source);
    std::lock_guard<std::mutex> hold(answers_lock);
    // Emptying the whole table before the insert keeps it at or below the cap without any record
    // of age.
    if (answers.size() >= k_max_cached_answers) answers.clear();
    answers.emplace(std::move(key), made);
    return made;
  }

  // The engine's text; without one the source rendered by its own markup
  // and substituted, or the source as it stands (prefix included) when even
  // that fails.
  QString answer(const char* output, const std::string& context, const std::string& source) const {
    try {
      return fromUtf8(engine->translate_raw(source, context.c_str(), output, language, true));
    } catch (const vexa::exception&) {
    }
    std::string text = source;
    vexa::null_translation(text, output, false);
    return fromUtf8(engine->substitute(std::move(text)));
  }
};

TrEngineTranslator& TrEngineTranslator::get() {
  static auto* translator = new TrEngineTranslator;  // lives until the program ends
  return *translator;
}

// Starts with a default engine and an empty language, so current() never returns null, even before
// useEngine().
TrEngineTranslator::TrEngineTranslator() {
  auto first = std::make_shared<record>();
  first->engine = std::make_shared<const vexa::tr_engine>();
  record_ = std::move(first);
}

TrEngineTranslator::~TrEngineTranslator() = default;

// The copied pointer keeps the record and its engine alive for the caller after another thread has
// swapped in a new one.
std::shared_ptr<const TrEngineTranslator::record> TrEngineTranslator::current() const {
  std::lock_guard<std::mutex> hold(lock_);
  return record_;
}

void TrEngineTranslator::useEngine(const vexa::tr_engine& engine, bool match_flag) {
  // Must be set before apply(), which reads it; a later setLanguage() uses the same value again.
  match_flag_ = match_flag;
  apply(std::make_shared<const vexa::tr_engine>(engine));
}

// Before the first engine is applied this only stores the wish, and apply() picks it up later.
void TrEngineTranslator::setLanguage(const std::string& language) {
  requested_ = language;
  if (installed_) apply(current()->engine);
}

void TrEngineTranslator::apply(std::shared_ptr<const vexa::tr_engine> engine) {
  auto next = std::make_shared<record>();
  next->engine = std::move(engine);
  std::string code;
  // A requested language that the engine knows is stored under the code the engine returns;
  // otherwise the language is chosen by matching the system.
  if (next->engine->get_language(requested_, &code, nullptr, nullptr, nullptr, nullptr)) {
    next->language = code;
  } else {
    vexa::match_system(next->language, *next->engine, true, match_flag_);
  }
  if (g_translations_enable_rtl_layout) {
    const auto language = next->engine->find_language_custom(next->language);
    next->rtl = language != next->engine->languages.end() && vexa::tr_engine::is_layout_rtl_iterator(language);
  }
  // Read now because next is moved from below.
  const bool rtl = next->rtl;
  {
    // The lock covers the swap alone. The slots called by the signals below look up texts, which
    // takes lock_ again, and a std::mutex can't be locked twice by one thread.
    std::lock_guard<std::mutex> hold(lock_);
    record_ = std::move(next);
  }
  // Comes after the swap: installing makes Qt announce a language change, and lookups made in
  // response must find the new record.
  if (!installed_) {
    QCoreApplication::installTranslator(this);
    installed_ = true;
  }
  // With a left-to-right layout in place and a right-to-left language this is true, so the layout
  // turns and the flip signal follows the normal one.
  const bool flipped = rtl != (QGuiApplication::layoutDirection() == Qt::RightToLeft);
  if (flipped) QGuiApplication::setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
  emit retranslateUi();
  if (flipped) emit retranslateFlipUi();
}

QString TrEngineTranslator::translate(const char* context, const char* source, const char* disambiguation,
                                      int) const {
  // Qt asks for the layout direction through this special source text, so the answer comes from
  // the record and not from the engine.
  if (source && std::strcmp(source, "QT_LAYOUT_DIRECTION") == 0) {
    return QString::fromLatin1(current()->rtl ? "RTL" : "LTR");
  }
  return translate(context, source, disambiguation);
}

QString TrEngineTranslator::translate(const char* context, const char* source, const char*) const {
  // A null string tells Qt that this translator has no answer.
  if (!source || !*source) return QString();
  const std::string aliased = aliased_context(context ? context : "");
  return current()->cached_answer(g_translations_default_output, aliased, source);
}

void TrEngineTranslator::translateUi(QObject* object, bool now) {
  if (!object) return;
  // Connected by name, so the object needs a slot retranslateUi(). Calling this twice for one
  // object makes the slot run twice per change.
  connect(this, SIGNAL(retranslateUi()), object, SLOT(retranslateUi()));
  if (now) QMetaObject::invokeMethod(object, "retranslateUi");
}

void TrEngineTranslator::languages(quorjson::element& element) const {
  // Holding the record keeps the engine reference below valid during a swap, and makes the list
  // and the default come from the same state.
  const std::shared_ptr<const record> in_use = current();
  const vexa::tr_engine& engine = *in_use->engine;
  std::vector<std::string> names;
  engine.get_languages_nice(names, 100);
  quorjson::element chooser;
  auto& values = chooser["values"].make_array();
  for (const std::string& name : names) {
    if (name == "-") continue;
    std::string code;
    std::string english;
    std::string native;
    bool rtl = false;
    if (!engine.get_language(name, &code, &english, &native, nullptr, &rtl)) continue;
    quorjson::element entry;
    entry["id"].make_string() = code;
    entry["text"].make_string() = toUtf8(chooserEntry(rtl, fromUtf8(native), fromUtf8(english)));
    values.push_back(std::move(entry));
  }
  chooser["default"].make_string() = in_use->language;
  element = std::move(chooser);
}

// For "Deutsch" and "German" the visible text is "Deutsch (German)". The inner left-to-right
// embedding keeps the brackets around the English name in place when the whole entry runs right to
// left.
QString TrEngineTranslator::chooserEntry(bool rtl, const QString& native, const QString& english) {
  return forceDirection(rtl, native + QLatin1Char(' ') + forceDirection(false, QLatin1Char('(') + english + QLatin1Char(')')));
}

// What was asked for; currentLanguage() gives what apply() settled on, which differs when the
// engine doesn't know the request.
std::string TrEngineTranslator::requestedLanguage() const { return requested_; }

std::string TrEngineTranslator::currentLanguage() const { return current()->language; }

bool TrEngineTranslator::rightToLeft() const { return current()->rtl; }

std::shared_ptr<const vexa::tr_engine> TrEngineTranslator::engine() const { return current()->engine; }

void useTrEngine(const vexa::tr_engine& engine, bool match_flag) {
  TrEngineTranslator::get().useEngine(engine, match_flag);
}

}  // namespace qt_utils
