#pragma once

#include <QObject>
#include <QString>
#include <QTranslator>
#include <memory>
#include <mutex>
#include <string>

#include "base/json/json.h"
#include "base/translation/tr_engine.h"

// The Qt side of translation: the process-wide QTranslator that answers
// every tr() and qsTr() of the user interface from a copy of the
// translation engine, and the small helpers that the rest of the user
// interface uses for translated texts.

namespace qt_utils {

// The output kind Qt texts render to unless their own prefix names one;
// "gui" (widget text with "&" shortcuts).
extern const char* g_translations_default_output;
// Off until start-up switches it on; without it no language turns the
// application right-to-left.
extern int g_translations_enable_rtl_layout;

// One translation request as Qt makes it, with the context already
// replaced by its alias.
struct translation_call {
  std::string context;
  std::string source;
  std::string disambiguation;
  std::string extra;  // left empty here

  // Null context and disambiguation read as empty.
  static translation_call make(const char* context, const char* source, const char* disambiguation);
  // Key names and combinations Qt shows as they are ("Ctrl", "Shift+F1").
  bool is_shortcut() const;
};

// Makes context answer as alias from now on, for every translator of the
// program; a later call for the same context replaces the alias. Null
// reads as empty. Safe on any thread.
void mapContext(const char* context, const char* alias);
// The context's alias, or the context itself.
std::string aliased_context(const std::string& context);

// The text between the Unicode embedding mark of the direction and the pop
// mark; an empty text stays empty.
QString forceDirection(bool rtl, const QString& text);

// Installed into the application by the first useEngine; before that it
// only stores a requested language. Qt calls translate on whatever thread
// asks for a text while the GUI thread may hand over a new engine or
// switch the language: those build a new immutable record (engine,
// language, direction) and swap it in whole under a lock, so a translation
// works on one consistent record without holding the lock.
class TrEngineTranslator : public QTranslator {
  Q_OBJECT

public:
  // The process-wide translator, made on first use (not installed).
  static TrEngineTranslator& get();

  TrEngineTranslator();
  ~TrEngineTranslator() override;
  TrEngineTranslator(const TrEngineTranslator&) = delete;
  TrEngineTranslator& operator=(const TrEngineTranslator&) = delete;

  // Takes a copy of the engine, installs the translator on the first call,
  // resolves the language and emits retranslateUi (and retranslateFlipUi
  // after it when the layout direction changed). GUI thread. The flag goes
  // to the system-language matcher.
  void useEngine(const vexa::tr_engine& engine, bool match_flag);
  // A code, English or native name, or empty for the system language.
  // Before installation only stored; afterwards resolved and announced as
  // useEngine does. GUI thread.
  void setLanguage(const std::string& language);

  // The engine's text for a Qt request in the current language, rendered
  // for the text's output kind; without an entry the source text's own
  // rendering (its markup applied to itself). Never empty for a non-empty
  // source. Any thread. The four-argument form answers Qt's layout
  // question "QT_LAYOUT_DIRECTION" with "RTL" or "LTR".
  QString translate(const char* context, const char* source, const char* disambiguation, int n) const override;
  virtual QString translate(const char* context, const char* source, const char* disambiguation) const;

  // Connects retranslateUi to the object's slot retranslateUi(), and with
  // now also calls that slot at once. Null is ignored.
  void translateUi(QObject* object, bool now);
  // Makes element the settings-schema element of a language chooser:
  // {"values": [{"id": code, "text": chooser entry}, ...], "default":
  // current language}.
  void languages(quorjson::element& element) const;
  // "native (english)" in the language's direction, the English part
  // always left-to-right.
  static QString chooserEntry(bool rtl, const QString& native, const QString& english);

  std::string requestedLanguage() const;
  std::string currentLanguage() const;
  bool rightToLeft() const;
  bool installed() const { return installed_; }
  // The engine in use (its substitutions serve texts made outside Qt).
  std::shared_ptr<const vexa::tr_engine> engine() const;

signals:
  // Every connected object should fetch its texts again.
  void retranslateUi();
  // The application's layout direction has just changed.
  void retranslateFlipUi();

private:
  struct record;

  std::shared_ptr<const record> current() const;
  // Builds the record of engine for the requested language, swaps it in,
  // turns the application's direction and emits the signals.
  void apply(std::shared_ptr<const vexa::tr_engine> engine);

  std::string requested_;
  bool installed_ = false;
  bool match_flag_ = false;  // of the last useEngine
  mutable std::mutex lock_;  // guards record_ alone
  std::shared_ptr<const record> record_;
};

// Hands the engine to the process-wide translator (useEngine).
void useTrEngine(const vexa::tr_engine& engine, bool match_flag);

}  // namespace qt_utils
