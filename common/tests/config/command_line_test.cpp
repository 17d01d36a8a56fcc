#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/host/instant_app.h"
#include "common/config/configuration_init.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using quor_lumvar::configuration_i;
using quor_lumvar::configuration_init;
using quor_lumvar::configuration_simple;
using string_map = std::map<std::string, std::string>;
using strings = std::vector<std::string>;

const char* const k_clean_check_user = "2018-11-20 QUORLUMVAR-5188 clean check user in cmdline file";
const char* const k_clean_one_offs = "2018-09-07 QUORLUMVAR-5131 clean one-off commands from cmdline file";
const char* const k_language = "2022-07-22 QUORLUMVAR-6061 add command line language support";

bool has_line(const vexa_testing::log_catcher& log, const std::string& line) {
  return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
}

// An install folder with its "conf" and "conf_static" resource folders and
// a view of the test's own.
class CommandLine : public ::testing::Test {
protected:
  CommandLine() {
    std::filesystem::create_directory(conf());
    std::filesystem::create_directory(conf_static());
    view_->erase_value("");
    view_->set("platform_info.platform", "linux");
  }
  ~CommandLine() override {
    view_->erase_value("");
    vexa::instant_app = false;
  }

  std::string conf() const { return install_.file("conf"); }
  std::string conf_static() const { return install_.file("conf_static"); }
  std::string write(const std::string& name, const std::string& content) {
    vexa_testing::write_file(install_.file(name), content);
    return install_.file(name);
  }
  std::string read(const std::string& name) { return vexa_testing::read_file(install_.file(name)); }
  // The start-up's order over the install folder and args.
  strings start(const strings& args) {
    configuration_init init(view_);
    strings from_file;
    init.read_instant_cmdline_file(conf(), &from_file);
    init.read_custom_cmdline_files(conf_static());
    init.read_cmdline(args, false);
    strings checked;
    init.check_cmdline(&checked);
    EXPECT_EQ(checked, view_->get_vector("app_args"));
    return from_file;
  }

  vexa_testing::temp_folder install_;
  vexa::refc_obj<configuration_i> view_ = configuration_simple("command_line_test");
};

TEST_F(CommandLine, OneOffOptionsActOnceThenAreNeutralised) {
  vexa::instant_app = true;
  write("conf/cmdline.txt", "--connect 123");
  {
    vexa_testing::log_catcher log({"read_cmdline_file: "});
    EXPECT_EQ(start({"--auto-close"}), (strings{"--connect", "123"}));
    EXPECT_EQ(view_->get_vector("app_args"), (strings{"--connect", "123", "--auto-close"}));
    EXPECT_TRUE(has_line(log, "read_cmdline_file: cleaning " + conf() + "/cmdline.txt"));
  }
  EXPECT_EQ(read("conf/cmdline.txt"), "--c-nnect 123");
  view_->erase_value("app_args");
  vexa_testing::log_catcher log({"read_cmdline_file: "});
  EXPECT_EQ(start({}), (strings{"--c-nnect", "123"}));
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(CommandLine, NeutralisationTable) {
  struct row {
    bool check_user_flag;
    const char* text;
    const char* rewritten;
  };
  const row rows[] = {
      {false, "--connect-options a=1 --connect-uid 5", "--connect-options a=1 --c-nnect-uid 5"},
      {false, "x --setup /VERYSILENT --resume-session --connect", "x --s-tup /V-SILENT --r-sume-session --c-nnect"},
      {false, "x --check-user", "x --check-user"},
      {true, "x --check-user", "x --c-eck-user"},
      {false, "--co-nect-options", "--connect-options"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    vexa_testing::flag_switch check_user(k_clean_check_user, r.check_user_flag);
    write("conf_static/custom_cmdline.txt", r.text);
    configuration_init(view_).read_custom_cmdline_files(conf_static());
    EXPECT_EQ(read("conf_static/custom_cmdline.txt"), r.rewritten);
  }
  vexa_testing::flag_switch off(k_clean_one_offs, false);
  write("conf_static/custom_cmdline.txt", "--connect 1");
  configuration_init(view_).read_custom_cmdline_files(conf_static());
  EXPECT_EQ(read("conf_static/custom_cmdline.txt"), "--connect 1");
}

TEST_F(CommandLine, StartupFilesFollowTheInstantAppRule) {
  write("conf/cmdline.txt", "from-cmdline");
  write("conf_static/custom_cmdline_desk.txt", "from-desk");
  start({});
  EXPECT_TRUE(view_->get_vector("app_args").empty());

  view_->erase_value("app_args");
  vexa::instant_app = true;
  start({});
  EXPECT_EQ(view_->get_vector("app_args"), (strings{"from-cmdline", "from-desk"}));

  view_->erase_value("app_args");
  write("conf_static/custom_cmdline.txt", "from-custom");
  start({});
  EXPECT_EQ(view_->get_vector("app_args"), (strings{"from-cmdline", "from-custom"}));
}

// The start-up checks for a set-up step between the two reads, so reading
// cmdline.txt must leave the shipped files unread and untouched.
TEST_F(CommandLine, InstantFileIsReadWithoutTheShippedOnes) {
  vexa::instant_app = true;
  write("conf/cmdline.txt", "--setup x");
  write("conf_static/custom_cmdline.txt", "--connect 1");
  configuration_init init(view_);
  strings listed;
  init.read_instant_cmdline_file(conf(), &listed);
  EXPECT_EQ(listed, (strings{"--setup", "x"}));
  EXPECT_EQ(view_->get_vector("app_args"), (strings{"--setup", "x"}));
  EXPECT_EQ(read("conf_static/custom_cmdline.txt"), "--connect 1");
  init.read_custom_cmdline_files(conf_static());
  EXPECT_EQ(view_->get_vector("app_args"), (strings{"--setup", "x", "--connect", "1"}));
  EXPECT_EQ(read("conf_static/custom_cmdline.txt"), "--c-nnect 1");
}

TEST_F(CommandLine, CmdFilesAreReadOnceLevelDeepAndNeverRewritten) {
  const std::string inner = write("inner.txt", "never-read");
  const std::string outer = write("outer.txt", "b --cmd " + inner + " --connect 5");
  vexa_testing::log_catcher log({"read_cmdline_file: "});
  start({"--cmd", outer, "a", "--cmd", install_.file("missing.txt"), "z", "--cmd"});
  EXPECT_EQ(view_->get_vector("app_args"), (strings{"b", "--connect", "5", "a", "z"}));
  EXPECT_EQ(read("outer.txt"), "b --cmd " + inner + " --connect 5");
  EXPECT_TRUE(has_line(log, "read_cmdline_file: no command line read from " + install_.file("missing.txt")));
}

TEST_F(CommandLine, LinkedStartupFileIsNotRewritten) {
  vexa::instant_app = true;
  const std::string target = write("elsewhere.txt", "--connect 9");
  std::filesystem::create_symlink(target, conf() + "/cmdline.txt");
  EXPECT_EQ(start({}), (strings{"--connect", "9"}));
  EXPECT_EQ(read("elsewhere.txt"), "--connect 9");
  EXPECT_TRUE(std::filesystem::is_symlink(conf() + "/cmdline.txt"));
}

// A link planted where the rewrite puts its temporary copy is replaced,
// not written through; the rewritten file keeps its mode.
TEST_F(CommandLine, RewriteNeverWritesThroughALinkAtItsTemporaryName) {
  namespace fs = std::filesystem;
  const std::string target = write("elsewhere.txt", "kept");
  const std::string file = write("conf_static/custom_cmdline.txt", "--setup");
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(file, mode);
  fs::create_symlink(target, file + ".new");
  configuration_init(view_).read_custom_cmdline_files(conf_static());
  EXPECT_EQ(read("conf_static/custom_cmdline.txt"), "--s-tup");
  EXPECT_EQ(fs::status(file).permissions(), mode);
  EXPECT_EQ(read("elsewhere.txt"), "kept");
  EXPECT_FALSE(fs::exists(fs::symlink_status(file + ".new")));
}

TEST_F(CommandLine, QuotesInCommandLineFiles) {
  struct row {
    const char* text;
    strings args;
    bool refused;
  };
  const std::vector<row> rows = {
      {"\"--session-message\" \"two words\"", {"--session-message", "two words"}, false},
      {"a \"b c", {"a", "b c"}, false},  // an open quote takes the rest
      {"\"a b", {}, true},
      {"  \n", {}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    view_->erase_value("app_args");
    vexa_testing::log_catcher log({"read_cmdline_file: "});
    configuration_init(view_).read_cmdline_file(write("q.txt", r.text), true, nullptr);
    EXPECT_EQ(view_->get_vector("app_args"), r.args);
    EXPECT_EQ(has_line(log, "read_cmdline_file: command line not read: the quote around its first word is not closed"),
              r.refused);
  }
}

TEST_F(CommandLine, OptionTable) {
  struct row {
    strings args;
    string_map expected;  // keys below the view; every other key untouched
  };
  const std::vector<row> rows = {
      {{"--output-file", "/o"}, {{"options.code-output-file", "/o"}}},
      {{"--auto-close", "--output-file", "/o"}, {{"options.auto_close", "true"}, {"options.code-output-file", "/o"}}},
      {{"--session-message", "--auto-close"}, {{"options.session-message", "--auto-close"}, {"options.auto_close", ""}}},
      {{"--proxy-notification", "n"}, {{"options.proxy-notification", "n"}}},
      {{"--proxy-address", "p:1"}, {{"app_on.load.connect.connect", "p:1"}, {"app_on.load.connect.original", "p:1"}}},
      {{"--proxy-address-hint", "h"}, {{"app_on.load.connect.hint", "h"}, {"app_on.load.connect.connect", ""}}},
      {{"--httpt-port", "80,443"}, {{"app_on.load.connect.httpt_port", "80,443"}}},
      {{"--conn-options", "a=1&b=x%20y&c.d=2"}, {{"app_on.load.connect.a", "1"}, {"app_on.load.connect.b", "x y"}}},
      {{"--force-transport", "tcp"}, {{"app_on.load.connect.force", "tcp"}}},
      {{"--username", "u", "--password", "p", "--web-login", "w"},
       {{"auth.username", "u"}, {"auth.password", "p"}, {"auth.weblogin", "w"}}},
      {{"--output-file"}, {{"options.code-output-file", ""}}},  // no value: only kept in app_args
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args.front());
    view_->erase_value("");
    view_->set("platform_info.platform", "linux");
    start(r.args);
    EXPECT_EQ(view_->get_vector("app_args"), r.args);
    for (const auto& [key, value] : r.expected) EXPECT_EQ(view_->get(key), value) << key;
  }
}

TEST_F(CommandLine, CheckLineMasksSecrets) {
  vexa_testing::log_catcher log({"configuration: "});
  start({"--password", "secret", "--web-login", "token", "--username", "bob", "-ProxyPassword", "p2",
         "x-PASSWORD-y", "plain", "--USERNAME"});
  EXPECT_EQ(log.lines,
            (strings{"configuration: checking 11 cmdline arguments: \"* * --web-login * --username * * * * plain "
                     "--USERNAME\""}));
}

TEST_F(CommandLine, StartupActions) {
  struct row {
    const char* name;
    strings args;
    string_map app_on;  // flattened below "app_on"
    strings pages;      // app_run markers
  };
  const std::vector<row> rows = {
      {"customisation keys move to their own page",
       {"--on-load", "main?disable_signup=1&x=2"},
       {{"load.customization.disable_signup", "1"}, {"load.main.x", "2"}},
       {"customization", "main"}},
      {"only customisation keys",
       {"--on-load", "disable_dashboard=1&disable_grid_selector=0"},
       {{"load.customization.disable_dashboard", "1"}, {"load.customization.disable_grid_selector", "0"}},
       {"customization"}},
      {"other events and pages, decoded",
       {"--on-connect", "desk%20top?a=%41", "--on-close", "b=1", "--on-join", "port_forward?"},
       {{"connect.desk top.a", "A"}, {"close.main.b", "1"}},
       {"desk top", "main"}},
      {"an unknown event consumes its text",
       {"--on-bogus", "--on-load", "x=1"},
       {},
       {}},
      {"a page that is no plain name is refused",
       {"--on-disconnect", "a.b?x=1", "--on-disconnect", "a[0]?x=1"},
       {},
       {}},
      {"open-at-end keeps the URL whole",
       {"--open-at-end", "https://h.example/p?a=1&b=c=d#f"},
       {{"disconnect.main.open_url", "https://h.example/p?a=1&b=c=d#f"}},
       {"main"}},
      {"open-at-end without URL", {"--open-at-end"}, {}, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    view_->erase_value("");
    view_->set("platform_info.platform", "linux");
    start(r.args);
    string_map app_on;
    for (const char* event : {"load", "join", "connect", "disconnect", "close"})
      for (const auto& [page, unused] : view_->get_map("app_run"))
        for (const auto& [key, value] : view_->get_map(std::string("app_on.") + event + "." + page))
          app_on[std::string(event) + "." + page + "." + key] = value;
    EXPECT_EQ(app_on, r.app_on);
    strings pages;
    for (const auto& [page, value] : view_->get_map("app_run")) {
      EXPECT_EQ(value, "true");
      pages.push_back(page);
    }
    EXPECT_EQ(pages, r.pages);
    EXPECT_EQ(view_->get_size("app_on") == 0, r.app_on.empty());
  }
}

TEST_F(CommandLine, LanguageOfTheMainPage) {
  struct row {
    bool flag;
    std::set<std::string> languages;
    const char* expected;  // nullptr: dropped
  };
  const row rows[] = {
      {true, {}, "de"},
      {true, {"en", "de"}, "de"},
      {true, {"en", "fr"}, "en"},
      {false, {"de"}, nullptr},
  };
  for (const row& r : rows) {
    view_->erase_value("");
    view_->set("platform_info.platform", "linux");
    vexa_testing::flag_switch language(k_language, r.flag);
    configuration_init init(view_);
    init.set_languages(r.languages);
    init.append_options("load", "language=de");
    if (r.expected) {
      EXPECT_EQ(view_->get("app_on.load.main.language"), r.expected);
    } else {
      EXPECT_EQ(view_->get_size("app_on.load.main"), 0u);
    }
    EXPECT_EQ(view_->get("app_run.main"), "true");
  }
}

TEST_F(CommandLine, ActionLogMasksPasswords) {
  vexa_testing::log_catcher log({"append_options: "});
  configuration_init(view_).append_options("join", "login?Proxy_Password=s3cret&user=u");
  EXPECT_EQ(log.lines, (strings{"append_options: join.login: Proxy_Password=%2a&user=u"}));
  EXPECT_EQ(view_->get("app_on.join.login.Proxy_Password"), "s3cret");
}

TEST(GetArgValue, Table) {
  const strings args = {"--a", "v", "--b"};
  struct row {
    const char* name;
    size_t index;
    bool takes_value;
    bool result;
    size_t index_after;
  };
  const row rows[] = {
      {"--a", 0, true, true, 1},  {"--a", 0, false, true, 0}, {"--b", 2, true, false, 2},
      {"--b", 2, false, true, 2}, {"--a", 1, true, false, 1}, {"--a", 9, false, false, 9},
  };
  for (const row& r : rows) {
    size_t index = r.index;
    EXPECT_EQ(quor_lumvar::get_arg_value(args, r.name, index, r.takes_value), r.result) << r.name << r.index;
    EXPECT_EQ(index, r.index_after);
  }
}

}  // namespace
