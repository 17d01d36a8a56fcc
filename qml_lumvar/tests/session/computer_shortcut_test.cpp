#include "qml_lumvar/session/computer_shortcut.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/json/json.h"
#include "gui_session_world.h"
#include "qml_lumvar/startup/qml_layer_startup.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vexa-rpt/session-mux/connection_definition.h"

namespace {

using namespace gui_session_world;
using string_map = std::map<std::string, std::string>;
namespace fs = std::filesystem;

// Stands in for xdg-open: records the arguments it was started with and
// what Python's own readers make of a link's "cmdline", one "<key> <hex of
// the UTF-8 text>" line each, written whole under the name in
// SHORTCUT_RECORD.
const char k_fake_xdg_open[] = R"(
import os, shlex, sys, urllib.parse
lines = [("arg", a) for a in sys.argv[1:]]
if len(sys.argv) > 1:
    link = urllib.parse.urlsplit(sys.argv[1])
    lines += [("scheme", link.scheme), ("host", link.netloc), ("path", link.path)]
    for cmdline in urllib.parse.parse_qs(link.query).get("cmdline", [])[:1]:
        lines += [("word", w) for w in shlex.split(cmdline)]
name = os.environ["SHORTCUT_RECORD"]
with open(name + ".part", "w") as out:
    out.writelines(k + " " + v.encode("utf-8", "surrogateescape").hex() + "\n" for k, v in lines)
os.rename(name + ".part", name)
)";

// What the fake xdg-open recorded, by key, in order.
using record = std::map<std::string, std::vector<std::string>>;

std::string unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

record read_record(const std::string& text) {
  record fields;
  std::istringstream lines(text);
  std::string key;
  std::string hex;
  while (lines >> key) {
    hex.clear();
    if (lines.peek() == ' ') lines.get();
    std::getline(lines, hex);
    fields[key].push_back(unhex(hex));
  }
  return fields;
}

std::string shell_word(const std::string& text) { return vexa::quote_cmdline_unix(text); }

// A temporary HOME without a desktop, a fake xdg-open first on the PATH,
// the program's icon in the resources and the grids the cases name, stored
// for the user.
class ComputerShortcut : public ::testing::Test {
protected:
  ComputerShortcut() : saved_home_(std::getenv("HOME")), saved_path_(std::getenv("PATH")) {
    the_world();
    ::setenv("HOME", home_.path().c_str(), 1);
    fs::create_directories(tools_.file("bin"));
    const std::string python = vexa_testing::python_command();
    vexa_testing::write_file(tools_.file("bin/xdg-open"),
                             "#!" + (python[0] == '/' ? python : "/usr/bin/env python3") + k_fake_xdg_open);
    fs::permissions(tools_.file("bin/xdg-open"), fs::perms::owner_all);
    ::setenv("PATH", (tools_.file("bin") + ":" + (saved_path_ ? *saved_path_ : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("SHORTCUT_RECORD", record_path().c_str(), 1);
    vexa_testing::write_file(icon(), "icon");
    for (const char* grid : {"demo", "it's grid", "Grüne Wiese"}) {
      vexa::connection_def("", grid, "", xstd::storage_user).set_grid_setting("Quor Lumvar::address", "relay.example");
    }
  }
  ~ComputerShortcut() override {
    restore("HOME", saved_home_);
    restore("PATH", saved_path_);
    ::unsetenv("SHORTCUT_RECORD");
  }

  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }

  static std::string icon() { return the_world().folder.file("resources/quorlumvar.png"); }
  std::string desktop() const { return home_.file("Desktop"); }
  std::string record_path() const { return tools_.file("record.json"); }

  // Every entry of the desktop, hidden ones included, sorted.
  std::vector<std::string> desktop_entries() const {
    std::vector<std::string> names;
    std::error_code missing;
    for (const fs::directory_entry& entry : fs::directory_iterator(desktop(), missing))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // "null", or "failed: " and the job's failure text.
  static std::string run(const quorjson::element& argument) {
    const vexa::fut<quorjson::element> result = lumvar_qml::create_computer_shortcut(argument);
    if (!process_until([&] { return result.status() != vexa::fut_pending; })) return "pending";
    if (const vexa::exception* e = result.exception()) return "failed: " + e->description();
    return result.get().to_javascript();
  }

  // What the fake xdg-open recorded when the desktop opened launcher.
  record launched(const std::string& launcher) const {
    std::error_code gone;
    fs::remove(record_path(), gone);
    vexa_testing::run_tool("gio launch " + shell_word(launcher) + " 2>&1", "");
    EXPECT_TRUE(vexa_testing::eventually([&] { return fs::exists(record_path()); }));
    return read_record(vexa_testing::read_file(record_path()));
  }

  vexa_testing::temp_folder home_;
  vexa_testing::temp_folder tools_;
  const std::optional<std::string> saved_home_;
  const std::optional<std::string> saved_path_;
};

quorjson::element texts(const string_map& members) {
  quorjson::element argument;
  argument.make_object();
  for (const auto& [key, value] : members) argument.get(key).make_string() = value;
  return argument;
}

// A launcher made on a desktop that did not exist yet passes the desktop's
// validator, and opening it hands xdg-open the link whose "cmdline" a
// shell reads as the four words, whatever the names and ids hold.
TEST_F(ComputerShortcut, TheLauncherOpensTheLinkOfItsComputerAndGrid) {
  struct Case {
    const char* name;
    std::string description;
    std::string co_id;
    std::string grid_conf;  // as the page sends it: URL-encoded
  };
  const Case cases[] = {
      {"plain", "Office PC", "123456789", "demo"},
      {"quotes, command substitutions and backticks", "Bob's $(reboot) `id` PC", "a'b $(rm -rf x) `y` \"z\"",
       "it%27s+grid"},
      {"percent signs and non-ASCII", "Büro 100% 東京", "id%20x ü", "Gr%C3%BCne%20Wiese"},
  };
  ASSERT_FALSE(fs::exists(desktop()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(texts({{"co_id", c.co_id}, {"computer_description", c.description}, {"grid_conf", c.grid_conf}})),
              "null");
    const std::string launcher = desktop() + "/" + c.description + ".desktop";
    EXPECT_EQ(desktop_entries(), strings{c.description + ".desktop"}) << "a temporary file was left";
    struct stat st {};
    ASSERT_EQ(::stat(launcher.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(vexa_testing::run_tool("desktop-file-validate " + shell_word(launcher) + " 2>&1", ""), "");

    record got = launched(launcher);
    EXPECT_EQ(got["arg"].size(), 1u);
    EXPECT_EQ(got["scheme"], strings{"quorlumvar"});
    EXPECT_EQ(got["host"], strings{"relay.example"});
    EXPECT_EQ(got["path"], strings{"/run"});
    EXPECT_EQ(got["word"], (strings{"--grid-conf", c.grid_conf, "--connect", c.co_id}));
    fs::remove(launcher);
  }
}

// The program's handler of its own links takes the launcher's link as a
// connect link of the grid's relay: both options, nothing ignored.
TEST_F(ComputerShortcut, TheProgramTakesTheLinkAsAConnectLink) {
  EXPECT_EQ(run(texts({{"co_id", "123 45'6"}, {"computer_description", "Office PC"}, {"grid_conf", "demo"}})), "null");
  const strings args = launched(desktop() + "/Office PC.desktop")["arg"];
  ASSERT_EQ(args.size(), 1u);
  vexa_testing::log_catcher ignored({"qml startup: ignoring url option "});
  EXPECT_EQ(lumvar_qml::arguments_of_url({"/p/quorlumvar", args[0]}),
            (strings{"/p/quorlumvar", "--proxy-address", "relay.example", "--grid-conf", "demo", "--connect", "123 45'6"}));
  EXPECT_EQ(ignored.snapshot(), strings{});
}

// Any link, whatever the launcher's reader would take for an escape, a
// quote or a field code, reaches xdg-open as it was given.
TEST_F(ComputerShortcut, AnyLinkReachesXdgOpenUnchanged) {
  const std::string links[] = {
      "quorlumvar://h/run?cmdline=--grid-conf%20%27A%27",
      "quorlumvar://h/run?x=\"quoted\" and 'single'",
      "quorlumvar://h/run?x=$(touch gone)$HOME`id`",
      "quorlumvar://h/run?x=back\\slash\\\\two\\\"",
      "quorlumvar://h/run?x=%%u %f %",
      "quorlumvar://h/run?x=Büro\t東京",
  };
  fs::create_directories(desktop());
  const std::string launcher = desktop() + "/probe.desktop";
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    vexa_testing::write_file(launcher, lumvar_qml::computer_shortcut_launcher("probe", link, icon()));
    EXPECT_EQ(vexa_testing::run_tool("desktop-file-validate " + shell_word(launcher) + " 2>&1", ""), "");
    EXPECT_EQ(launched(launcher)["arg"], strings{link});
  }
  EXPECT_FALSE(fs::exists(home_.file("gone")));
}

// A job that fails writes nothing to the desktop and logs its failure.
TEST_F(ComputerShortcut, AFailedJobWritesNothing) {
  struct Case {
    const char* name;
    quorjson::element argument;
    std::string failure;
    bool icon = true;
  };
  const string_map whole = {{"co_id", "7"}, {"computer_description", "PC"}, {"grid_conf", "demo"}};
  const auto without = [&](const char* member) {
    string_map members = whole;
    members.erase(member);
    return texts(members);
  };
  const auto named = [&](const std::string& description) {
    string_map members = whole;
    members["computer_description"] = description;
    return texts(members);
  };
  const Case cases[] = {
      {"no argument object", parsed("\"PC\""), "Computer id not provided"},
      {"no co_id", without("co_id"), "Computer id not provided"},
      {"a co_id that is no text", parsed(R"({"co_id":7,"computer_description":"PC","grid_conf":"demo"})"),
       "Computer id not provided"},
      {"no description", without("computer_description"), "Computer description not provided"},
      {"no grid", without("grid_conf"), "Grid conf is not provided"},
      {"an empty description", named(""), "Invalid character in computer name"},
      {"a slash", named("a/b"), "Invalid character in computer name"},
      {"a colon", named("a:b"), "Invalid character in computer name"},
      {"a reserved device name", named("com1"), "Invalid character in computer name"},
      {"a trailing dot", named("PC."), "Invalid character in computer name"},
      {"no UTF-8", named("B\xfcro"), "Invalid character in computer name"},
      {"an unknown grid", texts({{"co_id", "7"}, {"computer_description", "PC"}, {"grid_conf", "elsewhere"}}),
       vexa::exception::function("create_shortcut_ex").description()},
      {"no icon", texts(whole), vexa::exception::function("is_file").description(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.icon) fs::remove(icon());
    vexa_testing::log_catcher log({"create shortcut: "});
    EXPECT_EQ(run(c.argument), "failed: " + c.failure);
    EXPECT_EQ(desktop_entries(), strings{});
    const strings lines = log.snapshot();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "create shortcut: error occured while trying to create shortcut: " + c.failure),
              lines.end());
    vexa_testing::write_file(icon(), "icon");
  }
}

// A second shortcut of one name never replaces the first launcher.
TEST_F(ComputerShortcut, ASecondShortcutOfOneNameFailsAndKeepsTheFirst) {
  EXPECT_EQ(run(texts({{"co_id", "1"}, {"computer_description", "PC"}, {"grid_conf", "demo"}})), "null");
  const std::string first = vexa_testing::read_file(desktop() + "/PC.desktop");
  EXPECT_EQ(run(texts({{"co_id", "2"}, {"computer_description", "PC"}, {"grid_conf", "demo"}})),
            "failed: Could not create file. Renaming failed");
  EXPECT_EQ(desktop_entries(), strings{"PC.desktop"});
  EXPECT_EQ(vexa_testing::read_file(desktop() + "/PC.desktop"), first);
}

// The launchers name the icon that the build puts beside the program.
TEST_F(ComputerShortcut, TheProgramKeepsItsIconBesideItself) {
  lumvar_qml::set_resource_folder("");
  const std::string shipped = vexa_testing::read_file(lumvar_qml::get_resource_path("", "quorlumvar.png"));
  lumvar_qml::set_resource_folder(the_world().folder.file("resources"));
  EXPECT_EQ(shipped.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace
