#include "qml_lumvar/startup/qml_layer_startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/config/config_store.h"
#include "base/host/instant_app.h"
#include "base/json/json.h"
#include "common/config/configuration.h"
#include "testing/config_roots.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using strings = std::vector<std::string>;
using string_map = std::map<std::string, std::string>;

const char* const k_check_user = "2018-11-20 QUORLUMVAR-5188 skip check user on schema invokation";
const char* const k_run_once = "2019-06-21 QUORLUMVAR-5337 cmdline skip initial run once dialog";
const char* const k_touch_pad = "2017-11-29 QUORLUMVAR-4723 show touch pad menu item in client option menu";
const char* const k_invite = "2022-02-18 QUORLUMVAR-5975 add support for inviting external operators";
const char* const k_language = "2022-07-22 QUORLUMVAR-6061 add command line language support";

const char* const k_none = "<none>";
const std::string k_default_grid = "Quor Lumvar\\default_grid";

// The shipped files in a folder of the test's own, and table answers for
// the translation engine; set-up runs are recorded.
class fixture_sources : public lumvar_qml::startup_sources {
public:
  explicit fixture_sources(std::string root) : root_(std::move(root)) {}

  std::string resource_path(const std::string& folder, const std::string& name) override {
    return root_ + "/" + folder + "/" + name;
  }
  std::string scheme(const std::string& suffix) override { return "quorlumvar" + suffix; }
  void read_customization(const vexa::refc_obj<quor_lumvar::configuration_i>& config) override {
    config->set("customization_read", "yes");
  }
  std::set<std::string> languages() override { return {"en", "de"}; }
  bool substitution(const std::string& text, std::string& out) override {
    const auto found = substitutions.find(text);
    if (found == substitutions.end()) return false;
    out = found->second;
    return true;
  }
  void map_context(const std::string& context, const std::string& alias) override {
    contexts.emplace_back(context, alias);
  }
  void run_setup(const strings& args) override {
    setup_runs.push_back(args);
    if (setup_throws) throw vexa::exception("installer refused");
  }

  string_map substitutions;
  std::vector<std::pair<std::string, std::string>> contexts;
  std::vector<strings> setup_runs;
  bool setup_throws = false;

private:
  std::string root_;
};

// An install folder, configuration store roots and an empty "config" per
// case; the product flag table's defaults hold unless a case switches one.
class QmlLayerStartup : public ::testing::Test {
protected:
  QmlLayerStartup() {
    for (const char* folder : {"conf", "conf_static", "qml", "user", "machine"})
      std::filesystem::create_directory(install_.file(folder));
    erase_config();
  }
  ~QmlLayerStartup() override {
    erase_config();
    vexa::instant_app = false;
  }

  static void erase_config() { quor_lumvar::configuration_simple("")->erase_value("config"); }

  void write(const std::string& name, const std::string& content) {
    vexa_testing::write_file(install_.file(name), content);
  }

  // The value at key below "config": its text, its JSON form when it is not
  // a text, or k_none.
  static std::string value(const std::string& key) {
    quorjson::element element;
    if (!quor_lumvar::configuration_simple("config")->get_value(key, element)) return k_none;
    if (const std::string* text = element.c_string()) return *text;
    return element.to_javascript();
  }

  vexa_testing::temp_folder install_;
  vexa_testing::config_roots roots_{install_.file("user"), install_.file("machine")};
  vexa_testing::flag_switch product_table_{k_language, true};
  fixture_sources sources_{install_.path()};
};

const char* const k_page_file =
    "[boot]\n"
    "page_join_session=qml/join.qml\n"
    "page_quor_evrion_connect=qml/connect.qml\n"
    "page_connect_restore=qml/restore.qml\n"
    "page_skip_start=qml/skip.qml\n"
    "page_installed=qml/installed.qml\n"
    "page_instant=qml/instant.qml\n"
    "page_instant_2_installed=qml/instant_2.qml\n"
    "[singletons]\n"
    "server=qml/server.qml\n"
    "root=qml/rootpage.qml\n"
    "[debug]\n"
    "panel=on\n"
    "[contexts]\n"
    "main=page\n";

TEST_F(QmlLayerStartup, ArgumentsChooseTheGuiTypeTheFirstPageAndTheStoredOptions) {
  struct Case {
    const char* name;
    strings args;
    const char* gui_type_file;  // null: no file
    bool page_file;
    std::vector<std::pair<const char*, bool>> flags;
    const char* gui_type;
    const char* first_page;
    bool skip;
    string_map values;  // below "config"
  };
  const Case cases[] = {
      {"no arguments, no page file", {"/p/quorlumvar"}, nullptr, false, {}, "", "qml/root.qml", false,
       {{"qml.first", "qml/root.qml"}, {"gui_type", k_none}, {"instant_app", "0"}, {"qml.root", ""},
        {"qml.debug", "{}"}, {"platform_info.product", "Quor Lumvar"}, {"customization_read", "yes"}}},
      {"installed page", {"/p/quorlumvar"}, nullptr, true, {}, "", "qml/installed.qml", false,
       {{"qml.server", "qml/server.qml"}, {"qml.root", "qml/rootpage.qml"}, {"qml.session", ""},
        {"qml.server_login", ""}, {"qml.debug", R"({"panel":"on"})"}}},
      {"short code joins", {"/p/quorlumvar", "--connect", "12345678901"}, nullptr, true, {}, "join_session",
       "qml/join.qml", false,
       {{"gui_type", "join_session"}, {"join_session.connect", "12345678901"}, {"connect_type", k_none},
        {"platform_info.product", "Quor Lumvar Client"}}},
      {"long code connects", {"/p/quorlumvar", "--connect", "123456789012"}, nullptr, true, {},
       "quor_evrion_connect", "qml/connect.qml", false,
       {{"connect_type", "connect"}, {"quor_evrion_connect.connect", "123456789012"},
        {"platform_info.product", "Quor Lumvar"}}},
      {"connect-uid", {"/p/quorlumvar", "--connect-uid", "u"}, nullptr, true, {}, "quor_evrion_connect",
       "qml/connect.qml", false, {{"connect_type", "connect-uid"}}},
      {"restore beats the GUI type file", {"/p/quorlumvar", "--connect-restore", "/f/c.json"}, "evrion", true, {},
       "connect_restore", "qml/restore.qml", false, {{"gui_type", "connect_restore"}}},
      {"GUI type file without a boot page", {"/p/quorlumvar"}, "kiosk", true, {}, "kiosk", "qml/installed.qml",
       false, {{"gui_type", "kiosk"}}},
      {"GUI type file keeps its newline", {"/p/quorlumvar"}, "join_session\n", true, {}, "join_session\n",
       "qml/installed.qml", false, {{"gui_type", "join_session\n"}}},
      {"--gui-type first", {"/p/quorlumvar", "--gui-type", "join_session", "--x"}, "kiosk", true, {},
       "join_session", "qml/join.qml", false, {{"gui_type", "join_session"}, {"join_session.gui-type", "join_session"}}},
      {"--gui-type later is an option", {"/p/quorlumvar", "--x", "--gui-type", "join_session"}, nullptr, true, {},
       "", "qml/installed.qml", false, {{"gui_type", k_none}}},
      {"--username last is not honoured", {"/p/quorlumvar", "--username"}, nullptr, true, {}, "",
       "qml/installed.qml", false, {{"skip_start.username", k_none}}},
      {"--get-code last is honoured", {"/p/quorlumvar", "--get-code"}, nullptr, true, {}, "", "qml/skip.qml", true,
       {{"skip_start.get-code", "true"}}},
      {"--grid-conf with a value", {"/p/quorlumvar", "--grid-conf", "g1", "--x"}, nullptr, true, {}, "",
       "qml/skip.qml", true, {{"skip_start.grid-conf", "g1"}}},
      {"value followed by an option", {"/p/quorlumvar", "--web-login", "--x"}, nullptr, true, {}, "",
       "qml/skip.qml", true, {{"skip_start.web-login", "true"}}},
      {"run-once skips", {"/p/quorlumvar", "--run-once"}, nullptr, true, {{k_run_once, true}}, "", "qml/skip.qml",
       true, {{"skip_start.run-once", "true"}}},
      {"run-once off", {"/p/quorlumvar", "--run-once"}, nullptr, true, {{k_run_once, false}}, "",
       "qml/installed.qml", false, {{"skip_start.run-once", k_none}}},
      {"skip-login", {"/p/quorlumvar", "--skip-login", "--x"}, nullptr, true, {{k_invite, true}}, "",
       "qml/skip.qml", true, {{"skip_start.skip_login", "true"}}},
      {"skip-login off", {"/p/quorlumvar", "--skip-login", "--x"}, nullptr, true, {{k_invite, false}}, "",
       "qml/installed.qml", false, {{"skip_start.skip_login", k_none}}},
      {"join-invite", {"/p/quorlumvar", "--join-invite", "i1", "--x"}, nullptr, true, {{k_invite, true}}, "",
       "qml/skip.qml", true, {{"skip_start.join-invite", "i1"}}},
      {"touch-pad last", {"/p/quorlumvar", "--touch-pad"}, nullptr, true, {{k_touch_pad, true}}, "",
       "qml/installed.qml", false, {{"touchpad.start", "true"}}},
      {"touch-pad last, flag off", {"/p/quorlumvar", "--touch-pad"}, nullptr, true, {{k_touch_pad, false}}, "",
       "qml/installed.qml", false, {{"touchpad.start", k_none}}},
      {"touch-pad not last", {"/p/quorlumvar", "--touch-pad", "--x"}, nullptr, true, {{k_touch_pad, false}}, "",
       "qml/installed.qml", false, {{"touchpad.start", "true"}}},
      {"dotted option name", {"/p/quorlumvar", "--connect", "123456789", "--a.b", "v"}, nullptr, true, {},
       "join_session", "qml/join.qml", false, {{"join_session.a_b", "v"}}},
      {"stream options as pairs", {"/p/quorlumvar", "--connect", "1", "--stream-options", "q=1&r=2"}, nullptr, true,
       {}, "join_session", "qml/join.qml", false, {{"join_session.stream-options", R"({"q":"1","r":"2"})"}}},
      // The empty piece's member has no path of its own in the state tree.
      {"stream options as pieces", {"/p/quorlumvar", "--connect", "1", "--stream-options", "hq;fast;"}, nullptr,
       true, {}, "join_session", "qml/join.qml", false,
       {{"join_session.stream-options", R"({"fast":"true","hq":"true"})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    erase_config();
    std::filesystem::remove(install_.file("conf_static/gui_type.txt"));
    if (c.gui_type_file) write("conf_static/gui_type.txt", c.gui_type_file);
    std::filesystem::remove(install_.file("qml/config.ini"));
    if (c.page_file) write("qml/config.ini", k_page_file);
    std::vector<std::unique_ptr<vexa_testing::flag_switch>> switches;
    for (const auto& [flag, on] : c.flags) switches.push_back(std::make_unique<vexa_testing::flag_switch>(flag, on));

    const lumvar_qml::configured result = lumvar_qml::configure(c.args, sources_);
    EXPECT_EQ(result.gui_type, c.gui_type);
    EXPECT_EQ(result.first_page, c.first_page);
    EXPECT_EQ(value("qml.first"), c.first_page);
    EXPECT_EQ(result.skip_request, c.skip);
    EXPECT_EQ(result.arguments, strings(c.args.begin() + 1, c.args.end()));
    for (const auto& [key, expected] : c.values) EXPECT_EQ(value(key), expected) << key;
  }
}

TEST_F(QmlLayerStartup, AUrlOfTheSchemeBecomesTheServerAndTheAllowedOptions) {
  struct Case {
    const char* name;
    strings args;
    bool check_user_flag;
    strings arguments;  // after the program path
    strings ignored;    // logged options
  };
  const Case cases[] = {
      {"host, port and a join code",
       {"/p/quorlumvar", "quorlumvar://relay.example:7615/?cmdline=--connect%20123456789"},
       true,
       {"--proxy-address", "relay.example:7615", "--httpt-port", "7615", "--connect", "123456789"},
       {}},
      {"split by the shell at a space",
       {"/p/quorlumvar", "quorlumvar://relay.example/?cmdline=--connect", "123456789"},
       true,
       {"--proxy-address", "relay.example", "--connect", "123456789"},
       {}},
      {"no cmdline", {"/p/quorlumvar", "quorlumvar://relay.example:443/x?other=1"}, true,
       {"--proxy-address", "relay.example:443", "--httpt-port", "443"}, {}},
      {"check-user made inert, then dropped",
       {"/p/quorlumvar", "quorlumvar://h/?cmdline=--check-user%20--skip-login"},
       true,
       {"--proxy-address", "h", "--skip-login"},
       {"--c-eck-user"}},
      {"check-user dropped with the flag off", {"/p/quorlumvar", "quorlumvar://h/?cmdline=--check-user"}, false,
       {"--proxy-address", "h"}, {"--check-user"}},
      {"options outside the allowed ones, masked",
       {"/p/quorlumvar",
        "quorlumvar://h/?cmdline=--password%20secret%20--grid-conf%20g%20--output-file%20/tmp/x%20--connect"},
       true,
       {"--proxy-address", "h", "--grid-conf", "g"},
       {"*", "*", "--output-file", "/tmp/x", "--connect"}},
      {"one value each", {"/p/quorlumvar", "quorlumvar://h/?cmdline=--connect-uid%20a%20b%20--connect-search%20s"},
       true, {"--proxy-address", "h", "--connect-uid", "a", "--connect-search", "s"}, {"b"}},
      {"unclosed quote", {"/p/quorlumvar", "quorlumvar://h/?cmdline=--join-invite%20%22abc"}, true,
       {"--proxy-address", "h", "--join-invite", "abc"}, {}},
      // The URL's reader absorbs what it cannot read; the start goes on.
      {"malformed port and escape", {"/p/quorlumvar", "quorlumvar://h:99999x/?cmdline=--connect%20123456789%ZZ"},
       true, {"--proxy-address", "h:99999", "--httpt-port", "99999", "--connect", std::string("123456789\0", 10)},
       {}},
      {"not the scheme", {"/p/quorlumvar", "other://h/?cmdline=--password%20x"}, true,
       {"other://h/?cmdline=--password%20x"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    erase_config();
    vexa_testing::flag_switch check_user(k_check_user, c.check_user_flag);
    vexa_testing::log_catcher log({"qml startup: ignoring url option "});
    const lumvar_qml::configured result = lumvar_qml::configure(c.args, sources_);
    EXPECT_EQ(result.arguments, c.arguments);
    strings ignored;
    for (const std::string& line : log.snapshot())
      ignored.push_back(line.substr(std::string("qml startup: ignoring url option ").size()));
    EXPECT_EQ(ignored, c.ignored);
  }
}

TEST_F(QmlLayerStartup, TheDefaultGridIsKeptWhenInstalledAndOnlyInMemoryInAnInstantApp) {
  write("conf/configuration.ini", "[QuorLumvar]\ngrid_conf=fresh\n");
  const std::string stored_file = xstd::get_config_dir_ex(xstd::storage_user, k_default_grid);
  struct Case {
    const char* name;
    bool instant;
    const char* stored;  // null: nothing stored
    const char* read;    // what the store answers afterwards
    const char* file;    // the stored file afterwards, null: none
  };
  const Case cases[] = {
      {"installed keeps a stored grid", false, "kept", "kept", "kept"},
      {"installed stores one when none is", false, nullptr, "fresh", "fresh"},
      {"instant app sets it in memory", true, "kept", "fresh", "kept"},
      {"instant app without a stored grid", true, nullptr, "fresh", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    erase_config();
    xstd::set_config_string_ex(xstd::storage_user, k_default_grid, c.stored ? c.stored : "", xstd::storage_file);
    vexa::instant_app = c.instant;
    lumvar_qml::configure({"/p/quorlumvar"}, sources_);
    EXPECT_EQ(value("config.grid_conf"), "fresh");
    EXPECT_EQ(xstd::get_config_string_ex(xstd::storage_user, k_default_grid, nullptr), c.read);
    EXPECT_EQ(std::filesystem::exists(stored_file), c.file != nullptr);
    if (c.file) {
      EXPECT_EQ(vexa_testing::read_file(stored_file), c.file);
    }
    xstd::set_config_string_ex(xstd::storage_user, k_default_grid, "", xstd::storage_file);
  }
}

TEST_F(QmlLayerStartup, AnInstantAppStartsOnTheInstantPagesAndAStartPageSkipWins) {
  write("qml/config.ini", k_page_file);
  const std::string installed_copy = install_.file("installed_copy");
  struct Case {
    const char* name;
    const char* installed;  // the machine's stored path of an installed copy
    bool copy_exists;
    strings args;
    const char* first_page;
  };
  const Case cases[] = {
      {"no installed copy", "", false, {"/p/quorlumvar"}, "qml/instant.qml"},
      {"installed copy on disk", installed_copy.c_str(), true, {"/p/quorlumvar"}, "qml/instant_2.qml"},
      {"installed copy gone", installed_copy.c_str(), false, {"/p/quorlumvar"}, "qml/instant.qml"},
      {"skip request first", installed_copy.c_str(), true, {"/p/quorlumvar", "--get-code"}, "qml/skip.qml"},
  };
  vexa::instant_app = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    erase_config();
    xstd::set_config_string_ex(xstd::storage_machine, "quorlumvar::Gui", c.installed, xstd::storage_file);
    std::filesystem::remove(installed_copy);
    if (c.copy_exists) write("installed_copy", "");
    EXPECT_EQ(lumvar_qml::configure(c.args, sources_).first_page, c.first_page);
    EXPECT_EQ(value("binaries.installed"), c.installed);
    EXPECT_EQ(value("instant_app"), "1");
  }
}

TEST_F(QmlLayerStartup, TheCustomizationRenamesTheProductAndThePageFileMapsContexts) {
  write("qml/config.ini", "[contexts]\nmain=page_main\nchat=\n");
  sources_.substitutions = {{"Quor Lumvar Client", "Acme Remote"}};
  vexa_testing::log_catcher log({"quor_lumvar: "});
  lumvar_qml::configure({"/p/quorlumvar", "--connect", "123456789"}, sources_);
  EXPECT_EQ(value("platform_info.product"), "Acme Remote");
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                      "quor_lumvar: new product name specified in customization: Acme Remote"),
            log.lines.end());
  const std::vector<std::pair<std::string, std::string>> contexts = {{"chat", ""}, {"main", "page_main"}};
  EXPECT_EQ(sources_.contexts, contexts);
  EXPECT_EQ(value("platform_info.agent").rfind("Quor-Lumvar-Client", 0), 0u) << value("platform_info.agent");

  erase_config();
  lumvar_qml::configure({"/p/quorlumvar"}, sources_);
  EXPECT_EQ(value("platform_info.product"), "Quor Lumvar");
}

TEST_F(QmlLayerStartup, TheProgramsOwnCommandLineFilesActOnceThenAreNeutralised) {
  vexa::instant_app = true;
  write("conf/cmdline.txt", "--connect 123456789");
  write("conf_static/custom_cmdline_desk.txt", "--resume-session 5");
  lumvar_qml::configure({"/p/quorlumvar"}, sources_);
  const strings args = quor_lumvar::configuration_simple("config")->get_vector("app_args");
  EXPECT_EQ(args, (strings{"--connect", "123456789", "--resume-session", "5"}));
  EXPECT_EQ(vexa_testing::read_file(install_.file("conf/cmdline.txt")), "--c-nnect 123456789");
  EXPECT_EQ(vexa_testing::read_file(install_.file("conf_static/custom_cmdline_desk.txt")), "--r-sume-session 5");
}

// The set-up step of an instant app ends the process, so each case runs in
// a child that reports the installer's arguments on its standard error.
class reporting_sources : public fixture_sources {
public:
  using fixture_sources::fixture_sources;
  void run_setup(const strings& args) override {
    std::string line = "setup:";
    for (const std::string& arg : args) line += "[" + arg + "]";
    fprintf(stderr, "%s\n", line.c_str());
    fixture_sources::run_setup(args);
  }
};

TEST_F(QmlLayerStartup, AnInstantAppsSetUpCommandLineRunsTheInstallerAndEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  write("conf/cmdline.txt", "--setup-silent \"/opt/quor lumvar\"");
  vexa::instant_app = true;
  reporting_sources sources(install_.path());
  EXPECT_EXIT(lumvar_qml::configure({"/p/quorlumvar"}, sources), testing::ExitedWithCode(0),
              "setup:\\[\\]\\[--setup-silent\\]\\[/opt/quor lumvar\\]");
  sources.setup_throws = true;
  EXPECT_EXIT(lumvar_qml::configure({"/p/quorlumvar"}, sources), testing::ExitedWithCode(1), "setup:");

  write("conf/cmdline.txt", "/VERYSILENT");
  sources.setup_throws = false;
  EXPECT_EXIT(lumvar_qml::configure({"/p/quorlumvar"}, sources), testing::ExitedWithCode(0),
              "setup:\\[\\]\\[/VERYSILENT\\]");
}

TEST_F(QmlLayerStartup, ASetUpCommandLineIsNotRunWhenInstalledWithAGuiTypeOrForOtherOptions) {
  struct Case {
    const char* name;
    bool instant;
    const char* cmdline;
    bool gui_type_file;
  };
  const Case cases[] = {
      {"installed", false, "--setup", false},
      {"GUI type file present", true, "--setup", true},
      {"not a set-up argument first", true, "--x --setup", false},
      {"empty file", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    erase_config();
    vexa::instant_app = c.instant;
    write("conf/cmdline.txt", c.cmdline);
    std::filesystem::remove(install_.file("conf_static/gui_type.txt"));
    if (c.gui_type_file) write("conf_static/gui_type.txt", "kiosk");
    lumvar_qml::configure({"/p/quorlumvar"}, sources_);
    EXPECT_TRUE(sources_.setup_runs.empty());
  }
}

}  // namespace
