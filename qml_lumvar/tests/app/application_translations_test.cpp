#include "qml_lumvar/app/application_translations.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <cstdlib>

#include "QtUtils/tr_engine_translator.h"
#include "QtUtils/tr_recorder.h"
#include "base/config/config_store.h"
#include "base/net-buffers/netbuf.h"
#include "base/translation/tr_engine.h"
#include "testing/config_roots.h"
#include "testing/support.h"

namespace {

// One application for the program, as in the program: the translator
// installs itself into it.
class application_environment : public testing::Environment {
public:
  void SetUp() override { new QApplication(argc_, argv_); }

private:
  int argc_ = 1;
  char name_[24] = "translations_test";
  char* argv_[2] = {name_, nullptr};
};

[[maybe_unused]] testing::Environment* const g_application =
    testing::AddGlobalTestEnvironment(new application_environment);

vexa::tr_engine page_engine() {
  vexa::tr_engine e;
  e.name = "pages";
  e.translations["gui"]["menu"]["Close"][""] = "Schließen";
  e.languages["de"] = {{"NAME", "German"}, {"NATIVE", "Deutsch"}};
  return e;
}

std::string package_of(const vexa::tr_engine& engine) {
  netbuf buffer;
  vexa_packet<vexa::tr_engine>::push(buffer, engine);
  return vexa_testing::bytes_of(buffer);
}

class TranslationSetup : public testing::Test {
protected:
  void set_translate(const std::string& value) {
    xstd::set_config_string_ex(xstd::storage_user, "translate", value, xstd::storage_file);
  }

  vexa_testing::temp_folder files_;
  vexa_testing::temp_folder user_root_;
  vexa_testing::temp_folder machine_root_;
  vexa_testing::config_roots roots_{user_root_.path(), machine_root_.path()};
};

TEST_F(TranslationSetup, TheEngineTakesWhatTheFilesHold) {
  const std::string whole = package_of(page_engine());
  struct Case {
    const char* name;
    std::string package;  // empty: no file
    std::string substitutes;
    bool translated;
    std::map<std::string, std::string> substitutions;
  };
  const Case cases[] = {
      {"both files", whole, "Quor+Lumvar=Quor+Demo&a=b", true, {{"Quor Lumvar", "Quor Demo"}, {"a", "b"}}},
      {"a package cut short leaves the tables empty", whole.substr(0, whole.size() / 2), "a=b", false, {{"a", "b"}}},
      {"no package; an empty name is no substitution", "", "a=b&=ignored", false, {{"a", "b"}}},
      {"no substitutions", whole, "", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string package = files_.file("translations");
    const std::string substitutes = files_.file("substitutes.txt");
    std::remove(package.c_str());
    std::remove(substitutes.c_str());
    if (!c.package.empty()) vexa_testing::write_file(package, c.package);
    if (!c.substitutes.empty()) vexa_testing::write_file(substitutes, c.substitutes);
    qt_utils::g_translations_enable_rtl_layout = 0;

    lumvar_qml::translation_setup(package, substitutes);

    EXPECT_EQ(qt_utils::g_translations_enable_rtl_layout, 1);
    const auto engine = qt_utils::TrEngineTranslator::get().engine();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->name, c.translated ? "pages" : "");
    EXPECT_EQ(engine->translations.empty(), !c.translated);
    EXPECT_EQ(engine->substitutions, c.substitutions);
    EXPECT_EQ(QCoreApplication::translate("menu", "Close").toStdString(), c.translated ? "Schließen" : "Close");
  }
  EXPECT_EQ(qt_utils::TranslationRecorder::g_tr_recorder, nullptr);
}

TEST_F(TranslationSetup, OnlyTheExactSettingTrueRecordsInsteadOfTranslating) {
  vexa_testing::write_file(files_.file("translations"), package_of(page_engine()));
  set_translate("True");
  lumvar_qml::translation_setup(files_.file("translations"), files_.file("none.txt"));
  EXPECT_EQ(qt_utils::TranslationRecorder::g_tr_recorder, nullptr);
  EXPECT_EQ(qt_utils::TrEngineTranslator::get().engine()->name, "pages");
}

TEST_F(TranslationSetup, TheRecorderNamesTheProgramAndHidesTheToolkitsContexts) {
  vexa_testing::write_file(files_.file("translations"), package_of(page_engine()));
  set_translate("true");
  qt_utils::g_translations_enable_rtl_layout = 0;
  lumvar_qml::translation_setup(files_.file("translations"), files_.file("none.txt"));
  EXPECT_EQ(qt_utils::g_translations_enable_rtl_layout, 1);
  const qt_utils::TranslationRecorder* recorder = qt_utils::TranslationRecorder::g_tr_recorder;
  ASSERT_NE(recorder, nullptr);
  EXPECT_EQ(recorder->header().module_name, "Quor Lumvar");
  EXPECT_EQ(recorder->header().plugin_name, "");
  EXPECT_EQ(recorder->contexts().at("standard dialogs").importance, "low");
  EXPECT_EQ(recorder->contexts().at("QShortcut").importance, "hidden");
  EXPECT_EQ(recorder->contexts().at("settings_connect").importance, "hidden");
  EXPECT_EQ(recorder->contexts().size(), 30u);
  // The engine is not loaded.
  EXPECT_FALSE(qt_utils::TrEngineTranslator::get().installed());
}

}  // namespace
