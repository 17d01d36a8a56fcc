// The main view's grid selection, page storage, Evrion access and connect
// challenge, on the real host, state tree and stores of a folder of the
// test's own; secure values in a throw-away keyring.

#include "qml_lumvar/services/grid_storage.h"

#include <gtest/gtest.h>

#include <QQmlContext>
#include <QSignalSpy>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "QtUtils/utf8.h"
#include "base/config/config_store.h"
#include "base/host/instant_app.h"
#include "base/net-buffers/packet.h"
#include "page_folders.h"
#include "page_world.h"
#include "qml_lumvar/services/grid_connections.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "testing/config_roots.h"
#include "testing/flag_switch.h"
#include "testing/keyring.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vexa-rpt/session-mux/connection_definition.h"

namespace {

const char k_access_flag[] = "2018-03-28 QUORLUMVAR-4976 update this computer co ids";
const char k_default_grid_key[] = "Quor Lumvar\\default_grid";

using strings = std::vector<std::string>;

// The configuration of a grid in the machine's or the user's store, which
// makes it exist there; without an address, so that its web connections
// never leave the process.
void machine_grid(const std::string& grid) {
  vexa::connection_def({{"grid_conf", grid}}, xstd::storage_machine).set_grid_setting("grid_id", "test-grid");
}

void user_grid(const std::string& grid) {
  vexa::connection_def({{"grid_conf", grid}}, xstd::storage_user).set_grid_setting("grid_id", "test-grid");
}

// The packed form of an access list as the Evrion service writes it: the
// strings, then their count, so that the count reads back first.
std::string packed(const strings& ids, unsigned int count) {
  std::string text;
  for (const std::string& id : ids) vexa_packet<std::string>::push(text, id);
  vexa_packet<unsigned int>::push(text, count);
  return text;
}

void grant_access(const std::string& grid, const std::string& list) {
  vexa::connection_def({{"grid_conf", grid}}, xstd::storage_machine).set_grid_setting("Quor Evrion::access", list);
}

strings list_of(const QStringList& ids) {
  strings out;
  for (const QString& id : ids) out.push_back(qt_utils::toUtf8(id));
  return out;
}

strings lines_with(const vexa_testing::log_catcher& log, const std::string& part) {
  strings found;
  for (const std::string& line : log.snapshot())
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

class grid_storage : public page_folders {
protected:
  void SetUp() override {
    page_world::start();
    page_folders::SetUp();
    // Each case starts on empty stores, also when the cases share a process.
    roots_ = std::make_unique<vexa_testing::config_roots>(store_.file("user"), store_.file("machine"));
    xstd::set_config_string_ex(xstd::storage_user, k_default_grid_key, "", xstd::storage_memory);
    view_ = std::make_unique<QuorQuickView>(nullptr, true);
  }
  void TearDown() override {
    view_.reset();
    roots_.reset();
    page_folders::TearDown();
  }

  QuorQuickView& view() { return *view_; }

  vexa_testing::flag_switch access_{k_access_flag, true};
  vexa_testing::temp_folder store_;
  std::unique_ptr<vexa_testing::config_roots> roots_;
  std::unique_ptr<QuorQuickView> view_;
};

TEST_F(grid_storage, a_grid_is_selected_only_where_its_configuration_exists) {
  user_grid("user only");
  machine_grid("machine only");
  EXPECT_FALSE(view().gridSelect(""));
  EXPECT_FALSE(view().gridSelect("nowhere"));
  EXPECT_EQ(view().gridGet(), "");
  EXPECT_EQ(xstd::get_config_string_ex(xstd::storage_user, k_default_grid_key, nullptr), "");

  ASSERT_TRUE(view().gridSelect("user only"));
  EXPECT_EQ(view().gridGet(), "user only");
  EXPECT_EQ(view().gridGet(true), "user+only");
  EXPECT_EQ(view().rootContext()->contextProperty("gridConf").toString(), "user only");

  // A grid of the machine's alone is selected and becomes the user's own
  // default, in its file.
  ASSERT_TRUE(view().gridSelect("machine only"));
  xstd::StorageType type = xstd::storage_memory;
  EXPECT_EQ(xstd::get_config_string_ex(xstd::storage_user, k_default_grid_key, &type), "machine only");
  EXPECT_EQ(type, xstd::storage_file);
  EXPECT_EQ(view().rootContext()->contextProperty("gridConf").toString(), "machine only");

  // A refused grid changes nothing.
  EXPECT_FALSE(view().gridSelect("nowhere"));
  EXPECT_EQ(view().gridGet(), "machine only");
  EXPECT_EQ(xstd::get_config_string_ex(xstd::storage_user, k_default_grid_key, nullptr), "machine only");

  // The next view starts on it.
  EXPECT_EQ(QuorQuickView(nullptr, true).gridGet(), "machine only");
}

// Each grid a view selects gets its web connections ready, once.
TEST_F(grid_storage, a_selected_grid_is_handed_to_the_web_connections) {
  static const bool started = [] {
    QuorQuickView::init();
    return true;
  }();
  (void)started;
  const auto connections = [](const std::string& grid) {
    const vexa::rec_lock hold(g_grid_connections->lock);
    return g_grid_connections->grids.count(grid);
  };
  user_grid("warm");
  EXPECT_FALSE(view().gridSelect("cold"));
  EXPECT_EQ(connections("cold"), 0u);
  ASSERT_TRUE(view().gridSelect("warm"));
  EXPECT_EQ(connections("warm"), 1u);
  ASSERT_TRUE(view().gridSelect("warm"));
  EXPECT_EQ(connections("warm"), 1u);
}

TEST_F(grid_storage, an_instant_copy_keeps_its_grid_for_this_run_only) {
  user_grid("g");
  vexa::instant_app = true;
  const bool selected = view().gridSelect("g");
  vexa::instant_app = false;
  ASSERT_TRUE(selected);
  xstd::StorageType type = xstd::storage_file;
  EXPECT_EQ(xstd::get_config_string_ex(xstd::storage_user, k_default_grid_key, &type), "g");
  EXPECT_EQ(type, xstd::storage_memory);
  EXPECT_FALSE(xstd::exists_config_storage(xstd::storage_user, k_default_grid_key));
}

TEST_F(grid_storage, evrion_access_reads_the_machines_list_and_caches_it_until_the_next_reload_or_grid) {
  machine_grid("g");
  machine_grid("other");
  grant_access("g", packed({"co-2", "co-1"}, 2));
  ASSERT_TRUE(view().gridSelect("g"));
  EXPECT_FALSE(view().hasQuorEvrionAccess("co-1", false)) << "nothing loaded yet";
  EXPECT_TRUE(view().getQuorEvrionAccess().isEmpty());
  EXPECT_TRUE(view().hasQuorEvrionAccess());
  EXPECT_EQ(list_of(view().getQuorEvrionAccess()), (strings{"co-1", "co-2"}));
  EXPECT_TRUE(view().hasQuorEvrionAccess("co-1", false));
  EXPECT_FALSE(view().hasQuorEvrionAccess("co-", false));
  EXPECT_FALSE(view().hasQuorEvrionAccess("co-3"));

  // Another grid empties the cache; it has no list of its own.
  ASSERT_TRUE(view().gridSelect("other"));
  EXPECT_FALSE(view().hasQuorEvrionAccess("co-1", false));
  EXPECT_FALSE(view().hasQuorEvrionAccess());
  EXPECT_TRUE(view().getQuorEvrionAccess().isEmpty());

  // The same grid selected again is emptied too, and a changed list is
  // what the next reload sees.
  grant_access("g", packed({"co-9"}, 1));
  ASSERT_TRUE(view().gridSelect("g"));
  EXPECT_FALSE(view().hasQuorEvrionAccess("", false));
  EXPECT_TRUE(view().hasQuorEvrionAccess("co-9"));
  EXPECT_EQ(list_of(view().getQuorEvrionAccess()), strings{"co-9"});

  vexa_testing::flag_switch off(k_access_flag, false);
  EXPECT_FALSE(view().hasQuorEvrionAccess("co-9"));
  EXPECT_TRUE(view().getQuorEvrionAccess().isEmpty());
}

TEST_F(grid_storage, a_broken_access_list_grants_what_was_read_before_the_break) {
  struct Case {
    const char* name;
    std::string list;
    strings granted;
  };
  const std::string whole = packed({"co-first", "co-second"}, 2);
  const Case cases[] = {
      {"whole", whole, {"co-first", "co-second"}},
      {"cut at the front", whole.substr(3), {"co-second"}},
      {"a count beyond its strings", packed({"co-a", "co-b"}, 7), {"co-a", "co-b"}},
      {"a count of 0", packed({"co-a"}, 0), {}},
      {"no list", "", {}},
      {"not a list", "plain text", {}},
  };
  machine_grid("g");
  ASSERT_TRUE(view().gridSelect("g"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grant_access("g", c.list);
    EXPECT_EQ(view().hasQuorEvrionAccess(), !c.granted.empty());
    EXPECT_EQ(list_of(view().getQuorEvrionAccess()), c.granted);
  }
}

TEST_F(grid_storage, without_a_grid_the_page_methods_log_and_answer_empty) {
  ASSERT_EQ(view().gridGet(), "");
  vexa_testing::log_catcher log;
  view().storageSet("k", "v");
  view().storageSetSecure("k", "v");
  EXPECT_EQ(view().storageGet("k").toString(), "");
  EXPECT_EQ(view().storageGetSecure("k").toString(), "");
  EXPECT_FALSE(view().hasQuorEvrionAccess());
  for (const char* method : {"storageSet", "storageSetSecure", "storageGet", "storageGetSecure",
                             "hasQuorEvrionAccess"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(lines_with(log, std::string("QuorQuickView: possible bug; using ") + method + " on empty grid conf")
                  .size(),
              1u);
  }
  std::vector<std::string> grids;
  xstd::list_config_keys_ex(xstd::storage_user, "Grid", grids);
  EXPECT_TRUE(grids.empty());
}

TEST_F(grid_storage, page_values_live_under_the_grids_qml_user_and_never_outside_it) {
  user_grid("g");
  ASSERT_TRUE(view().gridSelect("g"));
  EXPECT_EQ(view().storageGet("missing").toString(), "");
  view().storageSet("last/tab", "chat");
  view().storageSet("../../escape", "caught");
  EXPECT_EQ(view().storageGet("last/tab").toString(), "chat");
  EXPECT_EQ(view().storageGet("../../escape").toString(), "caught");
  EXPECT_EQ(xstd::get_config_string_ex(xstd::storage_user, "Grid\\g\\Users\\qml\\last\\tab", nullptr), "chat");
  const std::string grid_folder = xstd::get_config_dir_ex(xstd::storage_user, "Grid\\g\\Users\\qml");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(xstd::get_config_dir_ex(xstd::storage_user))) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    if (path.find("default_grid") != std::string::npos || path.find("grid_id") != std::string::npos) continue;
    EXPECT_EQ(path.rfind(grid_folder, 0), 0u) << path;
  }
  // Values of another grid are its own.
  user_grid("h");
  ASSERT_TRUE(view().gridSelect("h"));
  EXPECT_EQ(view().storageGet("last/tab").toString(), "");
  // An empty value removes the key.
  ASSERT_TRUE(view().gridSelect("g"));
  view().storageSet("last/tab", "");
  EXPECT_FALSE(xstd::exists_config_storage(xstd::storage_user, "Grid\\g\\Users\\qml\\last\\tab"));
}

// Every regular file below folder whose bytes hold text.
strings files_holding(const std::string& folder, const std::string& text) {
  strings found;
  if (!std::filesystem::exists(folder)) return found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && vexa_testing::read_file(entry.path().string()).find(text) != std::string::npos)
      found.push_back(entry.path().string());
  }
  return found;
}

TEST_F(grid_storage, secure_values_go_to_the_keyring_and_into_no_file) {
  if (vexa_testing::rerun_in_test_keyring()) return;
  // The store's user files live in the keyring's HOME, so that one search
  // covers both.
  const std::string home = vexa_testing::test_keyring_home();
  const vexa_testing::temp_folder machine;
  const vexa_testing::config_roots roots(home + "/.quoronline", machine.path());
  user_grid("g");
  ASSERT_TRUE(view().gridSelect("g"));
  const std::string secret = "s3cret-v4lue-in-clear";
  view().storageSetSecure("token", qt_utils::fromUtf8(secret));
  EXPECT_EQ(qt_utils::toUtf8(view().storageGetSecure("token").toString()), secret);
  EXPECT_EQ(xstd::get_secure_value(xstd::storage_user, "Grid\\g\\Users\\qml\\token", nullptr), secret);
  EXPECT_EQ(view().storageGet("token").toString(), "") << "a secure value is no plain one";
  EXPECT_EQ(view().storageGetSecure("missing").toString(), "");
  EXPECT_EQ(files_holding(home, secret), strings{});
  EXPECT_EQ(files_holding(machine.path(), secret), strings{});

  // Each grid has its own.
  user_grid("h");
  ASSERT_TRUE(view().gridSelect("h"));
  EXPECT_EQ(view().storageGetSecure("token").toString(), "");
  ASSERT_TRUE(view().gridSelect("g"));
  view().storageSetSecure("token", "");
  EXPECT_EQ(view().storageGetSecure("token").toString(), "");
}

TEST_F(grid_storage, the_user_is_the_grids_own_or_else_the_configured_one) {
  struct Case {
    const char* name;
    const char* grid_user;  // json, or null for none
    const char* config_user;
    const char* expected;
  };
  const Case cases[] = {
      {"the grid's user", R"("alice@example")", R"("config-user")", "alice@example"},
      {"an empty grid user", R"("")", R"("config-user")", "config-user"},
      {"a grid user that is no text", "17", R"("config-user")", "config-user"},
      {"a grid user of null", nullptr, R"("config-user")", "config-user"},
      {"neither", nullptr, nullptr, ""},
      {"a configured user that is no text", nullptr, "{}", ""},
  };
  const plugin_abi::state_ref root = page_world::root();
  // Without a grid only the configured user can answer.
  plugin::state_set(root, "config.auth.user", state_pages::json(R"("config-user")"));
  EXPECT_EQ(qt_utils::toUtf8(view().getFullUser()), "config-user");
  user_grid("my grid");
  ASSERT_TRUE(view().gridSelect("my grid"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plugin::state_set(root, "grids.my+grid.user.id", c.grid_user ? state_pages::json(c.grid_user) : quorjson::element());
    plugin::state_set(root, "config.auth.user", c.config_user ? state_pages::json(c.config_user) : quorjson::element());
    EXPECT_EQ(qt_utils::toUtf8(view().getFullUser()), c.expected);
  }
}

TEST(connect_challenge, the_answer_is_the_md5_that_python_computes) {
  struct Case {
    const char* auth;
    const char* pwd;
    bool pwd_md5;
  };
  const Case cases[] = {
      {"00112233445566778899aabbccddeeff", "secret", false},
      {"00112233445566778899AABBCCDDEEFF", "secret", false},
      {"0a1b2", "secret", false},  // odd length: taken as it is
      {"zz1g", "secret", false},   // non-hex digits count as 0
      {"", "", false},
      {"c0ffee", "p\xc3\xa4sswort", false},
      {"c0ffee", "5ebe2294ecd0e0f08eab7690d2a6ee69", true},
      {"c0ffee", "5EBE2294ECD0E0F08EAB7690D2A6EE69", true},
      {"c0ffee", "abc", true},  // odd length: taken as it is
  };
  const std::string script =
      "import hashlib, sys\n"
      "def dehex(t):\n"
      "    if len(t) % 2: return t\n"
      "    d = lambda c: int(chr(c), 16) if chr(c) in '0123456789abcdefABCDEF' else 0\n"
      "    return bytes(d(t[i]) * 16 + d(t[i + 1]) for i in range(0, len(t), 2))\n"
      "for line in sys.stdin.buffer:\n"
      "    auth, pwd, md5 = line.rstrip(b'\\n').split(b'\\t')\n"
      "    p = dehex(pwd) if md5 == b'1' else hashlib.md5(pwd).digest()\n"
      "    print(hashlib.md5(dehex(auth) + p).hexdigest())\n";
  strings input;
  for (const Case& c : cases) input.push_back(std::string(c.auth) + "\t" + c.pwd + "\t" + (c.pwd_md5 ? "1" : "0"));
  const strings expected = vexa_testing::python_lines(script, input);
  ASSERT_EQ(expected.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(input[i]);
    EXPECT_EQ(lumvar_qml::connect_challenge_answer(cases[i].auth, cases[i].pwd, cases[i].pwd_md5), expected[i]);
  }
  // The digest of the password answers as the password does.
  EXPECT_EQ(lumvar_qml::connect_challenge_answer("c0ffee", "5ebe2294ecd0e0f08eab7690d2a6ee69", true),
            lumvar_qml::connect_challenge_answer("c0ffee", "secret", false));
}

// A page of the view calls it as "Quor", with the defaults of the view's
// interface where it leaves arguments out.
TEST_F(grid_storage, a_page_calls_the_methods_through_quor) {
  machine_grid("page grid");
  grant_access("page grid", packed({"co-7"}, 1));
  put(resources.file("qml/storage.qml"),
      "import QtQuick 2.15\n"
      "Item {\n"
      "  property bool selected: false\n"
      "  property string grid\n"
      "  property bool access: false\n"
      "  property var ids\n"
      "  property string stored\n"
      "  property string answer\n"
      "  Component.onCompleted: {\n"
      "    selected = Quor.gridSelect('page grid')\n"
      "    grid = Quor.gridGet(true)\n"
      "    access = Quor.hasQuorEvrionAccess()\n"
      "    ids = Quor.getQuorEvrionAccess()\n"
      "    Quor.storageSet('k', 'from the page')\n"
      "    stored = Quor.storageGet('k')\n"
      "    answer = Quor.getKwelConnectAuthResponse('c0ffee', 'secret')\n"
      "  }\n"
      "}\n");
  QSignalSpy complete(&view(), &QuorQuickView::pageComplete);
  ASSERT_TRUE(view().pageOpen("qml/storage.qml"));
  ASSERT_TRUE(page_world::wait_for([&] { return complete.count() > 0; }));
  QObject* page = view().rootObject();
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->property("selected").toBool());
  EXPECT_EQ(page->property("grid").toString(), "page+grid");
  EXPECT_TRUE(page->property("access").toBool());
  EXPECT_EQ(page->property("ids").toStringList(), QStringList{"co-7"});
  EXPECT_EQ(page->property("stored").toString(), "from the page");
  EXPECT_EQ(qt_utils::toUtf8(page->property("answer").toString()),
            lumvar_qml::connect_challenge_answer("c0ffee", "secret", false));
}

}  // namespace
