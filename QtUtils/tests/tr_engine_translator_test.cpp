#include "QtUtils/tr_engine_translator.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QScopedPointer>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QtUtils/utf8.h"
#include "support/qt_application.h"

namespace {

using qt_utils::TrEngineTranslator;

[[maybe_unused]] testing::Environment* const g_application =
    testing::AddGlobalTestEnvironment(new qt_testing::application_environment);

// The system language the matcher sees, for one case.
class locale_environment {
public:
  explicit locale_environment(const char* language) {
    for (const char* name : k_names) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(name);
    }
    if (language) setenv("LANGUAGE", language, 1);
  }
  ~locale_environment() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name, value->c_str(), 1);
      else unsetenv(name);
    }
  }
  locale_environment(const locale_environment&) = delete;
  locale_environment& operator=(const locale_environment&) = delete;

private:
  static constexpr const char* k_names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Each case switches right-to-left layout as it needs and leaves the
// program's default behind.
class rtl_layout {
public:
  explicit rtl_layout(bool on) { qt_utils::g_translations_enable_rtl_layout = on ? 1 : 0; }
  ~rtl_layout() {
    qt_utils::g_translations_enable_rtl_layout = 0;
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
  }
  rtl_layout(const rtl_layout&) = delete;
  rtl_layout& operator=(const rtl_layout&) = delete;
};

vexa::tr_engine german_engine() {
  vexa::tr_engine e;
  e.name = "pages";
  e.translations["gui"]["menu"]["<s/>File"]["de"] = "&Datei";
  e.translations["gui"]["menu"]["Save &amp; Exit"]["de"] = "Speichern && Beenden";
  e.translations["gui"]["menu"]["Close"][""] = "Schließen (alle)";
  e.translations["gui"]["menu"]["Quor Lumvar"]["de"] = "Quor Lumvar starten";
  e.translations["html"]["status"]["Verifying <b>program</b>"]["de"] = "Prüfe <b>Programm</b>";
  e.translations["gui"]["ar_only"]["Hello"]["ar"] = "مرحبا";
  e.languages["de"] = {{"NAME", "German"}, {"NATIVE", "Deutsch"}, {"MATCH_MAC", "de"}, {"PRIORITY", "100"}};
  e.languages["fr"] = {{"NAME", "French"}, {"NATIVE", "Français"}, {"MATCH_MAC", "fr"}};
  e.languages["ar"] = {{"NAME", "Arabic"}, {"NATIVE", "العربية"}, {"LAYOUT", "RTL"}, {"MATCH_MAC", "ar"}};
  e.languages["en"] = {{"NAME", "English"}, {"NATIVE", "English"}, {"PRIORITY", "100"}};
  return e;
}

std::string text_of(const QString& text) { return qt_utils::toUtf8(text); }

TEST(TrEngineTranslator, AnswersQtRequestsFromTheEngine) {
  locale_environment system("fr");
  TrEngineTranslator translator;
  vexa::tr_engine engine = german_engine();
  engine.substitutions["Quor Lumvar"] = "Other Name";
  translator.setLanguage("de");
  translator.useEngine(engine, false);
  qt_utils::mapContext("menu_alias", "menu");
  struct Case {
    const char* name;
    const char* context;
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {"a Qt text with its shortcut", "menu", "&File", "&Datei"},
      {"&& is a literal ampersand both ways", "menu", "Save && Exit", "Speichern && Beenden"},
      {"the context's alias", "menu_alias", "&File", "&Datei"},
      {"another context has no entry: the text itself", "other", "&File", "&File"},
      {"the text for every language", "menu", "Close", "Schließen (alle)"},
      {"the prefix's output kind wins", "status", "[output=html]Verifying <b>program</b>", "Prüfe <b>Programm</b>"},
      {"the prefix's context wins", "other", "[ctx=menu|output=gui]<s/>File", "&Datei"},
      {"txt falls back to the gui text without shortcut", "menu", "[output=txt]<s/>File", "Datei"},
      {"a miss renders the source as html", "status", "[output=html]Verifying program...", "Verifying program..."},
      {"a miss keeps the gui shortcut", "none", "Open &file <here>", "Open &file <here>"},
      {"a miss drops the markup the output kind lacks", "none", "[output=txt]Drop <b>bold</b><br/>line",
       "Drop bold\nline"},
      {"an element outside the markup: the whole text, prefix too", "none", "[output=html]<p>x</p>",
       "[output=html]<p>x</p>"},
      {"substitution after a lookup", "menu", "Quor Lumvar", "Other Name starten"},
      {"substitution after a miss", "none", "Quor Lumvar & more", "Other Name & more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(translator.translate(c.context, c.source, nullptr)), c.expected);
    // The disambiguation and the count play no part.
    EXPECT_EQ(text_of(translator.translate(c.context, c.source, "another meaning", 3)), c.expected);
  }
  // Answers given before are given again, also after an alias arrives for
  // their context.
  EXPECT_EQ(text_of(translator.translate("none", "[output=txt]Drop <b>bold</b><br/>line", nullptr)),
            "Drop bold\nline");
  EXPECT_EQ(text_of(translator.translate("late_alias", "&File", nullptr)), "&File");
  qt_utils::mapContext("late_alias", "menu");
  EXPECT_EQ(text_of(translator.translate("late_alias", "&File", nullptr)), "&Datei");
}

TEST(TrEngineTranslator, LayoutQuestionFollowsTheLanguageAndTheSwitch) {
  struct Case {
    const char* name;
    bool enable_rtl;
    const char* language;
    const char* answer;
    Qt::LayoutDirection direction;
  };
  const Case cases[] = {
      {"left-to-right language", true, "de", "LTR", Qt::LeftToRight},
      {"right-to-left language", true, "ar", "RTL", Qt::RightToLeft},
      {"by its English name", true, "Arabic", "RTL", Qt::RightToLeft},
      {"right-to-left layout switched off", false, "ar", "LTR", Qt::LeftToRight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtl_layout layout(c.enable_rtl);
    TrEngineTranslator translator;
    translator.setLanguage(c.language);
    translator.useEngine(german_engine(), false);
    EXPECT_EQ(text_of(translator.translate("QGuiApplication", "QT_LAYOUT_DIRECTION", nullptr, -1)), c.answer);
    // The short form takes it for a text like any other.
    EXPECT_EQ(text_of(translator.translate("QGuiApplication", "QT_LAYOUT_DIRECTION", nullptr)), "QT_LAYOUT_DIRECTION");
    EXPECT_EQ(translator.rightToLeft(), c.direction == Qt::RightToLeft);
    EXPECT_EQ(QGuiApplication::layoutDirection(), c.direction);
  }
}

TEST(TrEngineTranslator, ResolvesTheRequestedLanguageElseTheSystemOne) {
  struct Case {
    const char* name;
    const char* requested;
    const char* system;  // LANGUAGE, null: none
    const char* current;
  };
  const Case cases[] = {
      {"a code", "fr", "de", "fr"},
      {"an English name", "German", "fr", "de"},
      {"a native name", "Français", "de", "fr"},
      {"none requested: the system language", "", "de_AT", "de"},
      {"an unknown language: the system language", "Klingon", "fr_CA", "fr"},
      {"an unknown language and no system match: English", "xx", "pt_BR", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    locale_environment system(c.system);
    TrEngineTranslator translator;
    translator.setLanguage(c.requested);
    translator.useEngine(german_engine(), false);
    EXPECT_EQ(translator.currentLanguage(), c.current);
    EXPECT_EQ(translator.requestedLanguage(), c.requested);
  }
}

TEST(TrEngineTranslator, SignalsOnEveryChangeAndFlipOnlyWhenTheDirectionTurns) {
  rtl_layout layout(true);
  locale_environment system("de");
  TrEngineTranslator translator;
  std::vector<std::string> emitted;
  QObject::connect(&translator, &TrEngineTranslator::retranslateUi, [&] { emitted.push_back("retranslate"); });
  QObject::connect(&translator, &TrEngineTranslator::retranslateFlipUi, [&] { emitted.push_back("flip"); });

  // Before the engine arrives a language is only stored.
  translator.setLanguage("ar");
  EXPECT_TRUE(emitted.empty());
  EXPECT_FALSE(translator.installed());
  EXPECT_EQ(translator.currentLanguage(), "");

  struct Step {
    const char* name;
    const char* language;  // null: a new engine instead
    std::vector<std::string> expected;
    std::string current;
  };
  const Step steps[] = {
      {"the first engine, stored request right-to-left", nullptr, {"retranslate", "flip"}, "ar"},
      {"the same engine again", nullptr, {"retranslate"}, "ar"},
      {"right-to-left to left-to-right", "de", {"retranslate", "flip"}, "de"},
      {"left-to-right to left-to-right", "French", {"retranslate"}, "fr"},
      {"unknown: the system language", "nonsense", {"retranslate"}, "de"},
      {"back to right-to-left", "العربية", {"retranslate", "flip"}, "ar"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    emitted.clear();
    if (s.language) translator.setLanguage(s.language);
    else translator.useEngine(german_engine(), false);
    EXPECT_EQ(emitted, s.expected);
    EXPECT_EQ(translator.currentLanguage(), s.current);
    EXPECT_TRUE(translator.installed());
  }
}

TEST(TrEngineTranslator, QtAndQmlTextsGoThroughTheInstalledTranslator) {
  locale_environment system("de");
  TrEngineTranslator translator;
  // Not installed yet: Qt answers with the source text.
  EXPECT_EQ(text_of(QCoreApplication::translate("menu", "&File")), "&File");
  translator.useEngine(german_engine(), false);
  EXPECT_EQ(text_of(QCoreApplication::translate("menu", "&File")), "&Datei");
  EXPECT_EQ(text_of(QCoreApplication::translate("status", "[output=html]Verifying <b>program</b>")),
            "Prüfe <b>Programm</b>");

  // qsTr takes the page's file name as its context.
  QQmlEngine qml;
  QQmlComponent component(&qml);
  component.setData("import QtQml 2.2\n"
                    "QtObject {\n"
                    "  property string file: qsTr(\"&File\")\n"
                    "  property string exit: qsTranslate(\"menu\", \"Save && Exit\")\n"
                    "  property string missing: qsTr(\"Not in the engine\")\n"
                    "}\n",
                    QUrl("qrc:/pages/menu.qml"));
  QScopedPointer<QObject> page(component.create());
  ASSERT_TRUE(page) << text_of(component.errorString());
  EXPECT_EQ(text_of(page->property("file").toString()), "&Datei");
  EXPECT_EQ(text_of(page->property("exit").toString()), "Speichern && Beenden");
  EXPECT_EQ(text_of(page->property("missing").toString()), "Not in the engine");

  // A translator that goes away leaves the application.
  {
    TrEngineTranslator later;
    vexa::tr_engine other;
    other.translations["gui"]["menu"]["<s/>File"][""] = "&Akte";
    later.useEngine(other, false);
    EXPECT_EQ(text_of(QCoreApplication::translate("menu", "&File")), "&Akte");
  }
  EXPECT_EQ(text_of(QCoreApplication::translate("menu", "&File")), "&Datei");
}

class retranslated : public QObject {
  Q_OBJECT

public:
  int calls = 0;

public slots:
  void retranslateUi() { ++calls; }
};

TEST(TrEngineTranslator, TranslateUiConnectsAndCallsAtOnceOnRequest) {
  TrEngineTranslator translator;
  retranslated later;
  retranslated now;
  translator.translateUi(&later, false);
  translator.translateUi(&now, true);
  translator.translateUi(nullptr, true);
  EXPECT_EQ(later.calls, 0);
  EXPECT_EQ(now.calls, 1);
  translator.useEngine(german_engine(), false);
  EXPECT_EQ(later.calls, 1);
  EXPECT_EQ(now.calls, 2);
}

TEST(TrEngineTranslator, LanguageListForTheChooser) {
  const QString lre(QChar(0x202A));
  const QString rle(QChar(0x202B));
  const QString pdf(QChar(0x202C));
  locale_environment system("fr");
  {
    TrEngineTranslator translator;
    vexa::tr_engine engine = german_engine();
    engine.translations["gui"]["menu"]["<s/>File"]["fr"] = "&Fichier";
    translator.useEngine(engine, false);
    quorjson::element chooser;
    chooser.make_string() = "replaced";
    translator.languages(chooser);
    // de and en at priority 100 first, by English name; ar and fr below.
    const std::vector<std::pair<std::string, QString>> expected = {
        {"en", lre + "English " + lre + "(English)" + pdf + pdf},
        {"de", lre + "Deutsch " + lre + "(German)" + pdf + pdf},
        {"ar", rle + QString::fromUtf8("العربية ") + lre + "(Arabic)" + pdf + pdf},
        {"fr", lre + QString::fromUtf8("Français ") + lre + "(French)" + pdf + pdf},
    };
    const auto* values = chooser.c_get("values") ? chooser.c_get("values")->c_array() : nullptr;
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(values->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i].first);
      EXPECT_EQ((*values)[i].c_get_value_auto("id", nullptr, ""), expected[i].first);
      EXPECT_EQ(qt_utils::fromUtf8((*values)[i].c_get_value_auto("text", nullptr, "")), expected[i].second);
    }
    EXPECT_EQ(chooser.c_get_value_auto("default", nullptr, ""), "fr");
  }
  {
    TrEngineTranslator translator;
    vexa::tr_engine no_languages;
    no_languages.translations["gui"]["menu"]["<s/>File"]["de"] = "&Datei";
    translator.useEngine(no_languages, false);
    quorjson::element chooser;
    translator.languages(chooser);
    EXPECT_EQ(chooser.to_javascript(), "{\"default\":\"en\",\"values\":[]}");
  }
}

TEST(TrEngineTranslator, DirectionMarks) {
  struct Case {
    bool rtl;
    QString text;
    QString expected;
  };
  const Case cases[] = {
      {false, "", ""},
      {true, "", ""},
      {false, "abc", QChar(0x202A) + QString("abc") + QChar(0x202C)},
      {true, "abc", QChar(0x202B) + QString("abc") + QChar(0x202C)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text_of(c.text) + (c.rtl ? " rtl" : " ltr"));
    EXPECT_EQ(qt_utils::forceDirection(c.rtl, c.text), c.expected);
  }
}

TEST(TrEngineTranslator, ShortcutTexts) {
  struct Case {
    const char* source;
    bool shortcut;
  };
  const Case cases[] = {
      {"Ctrl", true},  {"Alt", true},    {"Shift", true}, {"+", true},       {"Ctrl+S", true},
      {"Shift+F1", true}, {"Altitude", true}, {"S", false},  {"Press Ctrl", false}, {"++", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(qt_utils::translation_call::make(nullptr, c.source, nullptr).is_shortcut(), c.shortcut);
  }
}

// Threads keep translating while the GUI thread hands over engines and
// switches languages: every answer comes from one whole record.
TEST(TrEngineTranslator, TranslationsRacingHandOversSeeOneRecord) {
  locale_environment system(nullptr);
  auto engine_of = [](const char* name) {
    vexa::tr_engine e;
    for (const char* language : {"de", "fr"}) {
      e.translations["gui"]["ctx"]["text"][language] = std::string(name) + "-" + language;
      e.languages[language] = {{"NAME", language}};
    }
    return e;
  };
  const vexa::tr_engine first = engine_of("first");
  const vexa::tr_engine second = engine_of("second");
  const std::set<std::string> whole = {"text", "first-de", "first-fr", "second-de", "second-fr"};

  TrEngineTranslator translator;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> answers{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        if (!whole.count(text_of(translator.translate("ctx", "text", nullptr)))) ++torn;
        ++answers;
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    translator.useEngine(round % 2 ? first : second, false);
    translator.setLanguage(round % 3 ? "de" : "fr");
  }
  // The readers get a share of the run before they stop.
  while (answers < 300) std::this_thread::yield();
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(text_of(translator.translate("ctx", "text", nullptr)), "first-de");
}

}  // namespace

#include "tr_engine_translator_test.moc"
