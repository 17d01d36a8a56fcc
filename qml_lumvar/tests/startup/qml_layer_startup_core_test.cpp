#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "QtUtils/tr_engine_translator.h"
#include "base/log/errlog.h"
#include "base/translation/tr_engine.h"
#include "base/host/instant_app.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_host.h"
#include "common/session/session.h"
#include "common/settings/settings.h"
#include "qml_lumvar/app/application_translations.h"
#include "qml_lumvar/startup/qml_layer_startup.h"
#include "qml_lumvar/startup/session_limit.h"
#include "qml_lumvar/view/window_geometry.h"
#include "sysinfo/sysinfo_i.h"
#include "testing/config_roots.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using strings = std::vector<std::string>;

class folder_sources : public lumvar_qml::startup_sources {
public:
  explicit folder_sources(std::string root) : root_(std::move(root)) {}
  std::string resource_path(const std::string& folder, const std::string& name) override {
    return root_ + "/" + folder + "/" + name;
  }
  std::string scheme(const std::string& suffix) override { return "quorlumvar" + suffix; }
  void read_customization(const vexa::refc_obj<quor_lumvar::configuration_i>&) override {}
  void run_setup(const strings&) override {}

private:
  std::string root_;
};

const char k_limit[] = "[]Maximum number of active sessions reached.";
const char k_german_limit[] = "Maximale Anzahl aktiver Sitzungen erreicht.";

// An engine in English and German that knows the session limit's text and
// renames the product.
vexa::tr_engine german_engine() {
  vexa::tr_engine engine;
  engine.languages["en"] = {{"NAME", "English"}, {"NATIVE", "English"}, {"PRIORITY", "100"}};
  engine.languages["de"] = {{"NAME", "German"}, {"NATIVE", "Deutsch"}, {"MATCH_MAC", "de"}, {"PRIORITY", "100"}};
  engine.translations["gui"]["main"]["Maximum number of active sessions reached."]["de"] = k_german_limit;
  engine.substitutions["Quor Lumvar"] = "Acme Remote";
  return engine;
}

bool caught(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// The session core and the plug-in host start once per process, so each
// start runs in a child, which reports the first check that fails on its
// standard error and exits with 1, or exits with 0.
[[noreturn]] void start_and_check(const std::string& root, const strings& args, bool single_session) {
  const auto fail = [](const char* what) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::fflush(stderr);
    _exit(1);
  };
  int argc = 1;
  char name[] = "qml_layer_startup_core_test";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  qt_utils::TrEngineTranslator::get().setLanguage("de");
  qt_utils::useTrEngine(german_engine(), false);

  vexa_testing::log_catcher log({"counters: ", "qml startup: "});
  folder_sources sources(root);
  lumvar_qml::startup(args, sources);

  plugin::dump_counters();
  vexa::errlog::wait_for_flush();
  const std::vector<std::string> lines = log.snapshot();
  for (const char* counter :
       {"lumvar_session_count", "lumvar_options_count", "lumvar_optionsg_count", "lumvar_toast_count",
        "lumvar_dialog_cb_count", "lumvar_sos_dialog_cb_count", "qml_notify_eos_count", "qml_gui_unknown_count",
        "qml_gui_actions_count", "qml_transport_checker_count", "sysinfo_session_count", "sysinfo_socket_count",
        "port_forward_session_count", "port_forward_connection_counter", "recording_session_count",
        "recording_remote_host_notify_count"}) {
    if (!caught(lines, std::string("\"") + counter + "\"")) fail(counter);
  }

  // The windows' screen lookup asks the system information plug-in.
  if (quor_sysinfo::g_screen_geometry_from_point != &quor_sysinfo::display_geometry_from_point) fail("screen lookup");

  const auto root_view = quor_lumvar::configuration_simple("");
  if (root_view->get("settings.defaults.main.language") != "de") fail("language default");
  quorjson::element schema;
  root_view->get_value("settings.schema.main.language.values", schema);
  if (schema.to_javascript().find(R"("id":"de")") == std::string::npos) fail("language schema");
  // The session layer translates through the program's translator now.
  if (quor_lumvar::get_translator().translate("main", k_limit) != k_german_limit) fail("session translator");
  if (root_view->get("config.platform_info.product") != "Acme Remote") fail("product substitution");

  const bool auto_close = root_view->get("config.options.auto_close") == "true";
  if (auto_close != single_session) fail("single session mode");
  if (single_session != caught(lines, "qml startup: program is running in single session mode with auto-close"))
    fail("single session log");
  _exit(0);
}

// The user's stored language reaches the translator that the session
// limit's refusal goes through; without it the refusal stays English.
[[noreturn]] void refuse_the_eleventh_session(const std::string& root, const char* stored_language,
                                              const char* refusal) {
  int argc = 1;
  char name[] = "qml_layer_startup_core_test";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  qt_utils::useTrEngine(german_engine(), false);
  qt_utils::TrEngineTranslator::get().setLanguage("en");
  folder_sources sources(root);
  lumvar_qml::startup({"/p/quorlumvar"}, sources);
  if (stored_language) {
    quor_lumvar::settings settings("");
    settings.paths_load();
    if (!settings.set("main.language", stored_language, plugin_abi::settings_origin::RegistryCurrentUser)) {
      std::fprintf(stderr, "failed: storing the language\n");
      _exit(1);
    }
  }
  const std::string language = lumvar_qml::apply_language_setting();
  lumvar_qml::counters::lumvar_session = 10;
  const std::string refused = vexa_testing::thrown_text_or_none([] { lumvar_qml::check_session_limit(); });
  std::fprintf(stderr, "language '%s' refusal '%s'\n", language.c_str(), refused.c_str());
  std::fflush(stderr);
  _exit(refused == refusal ? 0 : 1);
}

class QmlLayerStartupCore : public ::testing::Test {
protected:
  QmlLayerStartupCore() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* folder : {"conf", "conf_static", "qml", "plugins", "user", "machine"})
      std::filesystem::create_directory(install_.file(folder));
    // A damaged list of shipped plug-ins is skipped, not fatal.
    vexa_testing::write_file(install_.file("plugins/plugins.info"), "\x05garbage");
  }

  vexa_testing::temp_folder install_;
  vexa_testing::config_roots roots_{install_.file("user"), install_.file("machine")};
};

TEST_F(QmlLayerStartupCore, TheCoreStartsWithTheGuiCountersAndTheLanguageSetting) {
  struct Case {
    const char* name;
    strings args;
    const char* gui_type_file;  // null: none
    bool single_session;
  };
  const Case cases[] = {
      {"plain start", {"/p/quorlumvar"}, nullptr, false},
      {"skip without a dashboard", {"/p/quorlumvar", "--on-load", "customization?disable_dashboard=true", "--get-code"},
       nullptr, true},
      {"skip with a dashboard", {"/p/quorlumvar", "--get-code"}, nullptr, false},
      {"dashboard off, no code or resume option",
       {"/p/quorlumvar", "--on-load", "customization?disable_dashboard=true", "--grid-conf", "g"}, nullptr, false},
      {"a GUI type of its own", {"/p/quorlumvar", "--on-load", "customization?disable_dashboard=true", "--get-code"},
       "kiosk", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(install_.file("conf_static/gui_type.txt"));
    if (c.gui_type_file) vexa_testing::write_file(install_.file("conf_static/gui_type.txt"), c.gui_type_file);
    EXPECT_EXIT(start_and_check(install_.path(), c.args, c.single_session), testing::ExitedWithCode(0), "");
  }
}

TEST_F(QmlLayerStartupCore, TheStoredLanguageRefusesTheEleventhSessionInIt) {
  struct Case {
    const char* stored;  // null: nothing stored
    const char* refusal;
  };
  const Case cases[] = {{"de", k_german_limit}, {nullptr, "Maximum number of active sessions reached."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "nothing stored");
    EXPECT_EXIT(refuse_the_eleventh_session(install_.path(), c.stored, c.refusal), testing::ExitedWithCode(0),
                std::string("refusal '") + c.refusal + "'");
  }
}

}  // namespace
