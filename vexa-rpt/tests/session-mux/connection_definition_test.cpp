#include "vexa-rpt/session-mux/connection_definition.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/config/config_store.h"
#include "../support/grid_process.h"
#include "vexa-rpt/auto-transport/autotransport_api.h"
#include "testing/config_roots.h"
#include "testing/support.h"

namespace {

using vexa::connection_def;
using vexa_testing::thrown_text;

TEST(FixRegConfTest, NamesBecomeSafeFolderNames) {
  struct Case {
    std::string name;
    std::string fixed;
  };
  // The program runs in the "C" locale, where only ASCII letters and digits
  // count as alphanumeric.
  const Case cases[] = {
      {"My Grid!", "My Grid"},
      {"a  b", "a b"},
      {"x .", "x"},
      {"..a..", "a"},
      {"grid/one", "grid one"},
      {"", "tmp"},
      {"!?*/ ", "tmp"},
      {"Grid-1.2", "Grid-1.2"},
      {"Main grid", "Main grid"},
      {"a .b", "a.b"},
      {"a  . . b", "a.. b"},
      {" \t lead and trail \n ", "lead and trail"},
      {"../../etc/passwd", "etc passwd"},
      {"..\\..\\Users\\root", "Users root"},
      {".hidden", "hidden"},
      {".", "tmp"},
      {"..", "tmp"},
      {std::string("nul\0byte", 8), "nul byte"},
      {"%2e%2e%2f", "2e 2e 2f"},
      {"Gr\xc3\xbcn", "Gr n"},
      {"a" + std::string(1000, ' ') + "b", "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vexa_testing::hex(c.name));
    std::string name = c.name;
    connection_def::fix_reg_conf(name);
    EXPECT_EQ(name, c.fixed);
  }
}

// Definitions over a configuration store of the test's own.
class ConnectionDefTest : public ::testing::Test {
protected:
  ConnectionDefTest() : roots_(base_.file("home"), base_.file("etc")) {}

  static std::string stored(xstd::StorageLocation location, const std::string& key) {
    return xstd::get_config_string_ex(location, key, nullptr);
  }

  // Every file below the test's folder, relative to it.
  std::vector<std::string> files() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base_.path()))
      if (entry.is_regular_file()) found.push_back(std::filesystem::relative(entry.path(), base_.path()).string());
    return found;
  }

  vexa_testing::temp_folder base_;
  vexa_testing::config_roots roots_;
};

TEST_F(ConnectionDefTest, EmptyDefinitionUsesTmpForGridAndUser) {
  const connection_def user(xstd::storage_user);
  EXPECT_EQ(user.get_grid_conf(), "Grid\\tmp");
  EXPECT_EQ(user.get_user_conf(), "Grid\\tmp\\Users\\tmp");

  const connection_def machine(xstd::storage_machine);
  EXPECT_EQ(machine.get_grid_conf(), "Grid\\tmp");
  EXPECT_EQ(thrown_text([&] { machine.get_user_conf(); }), ":Error in 'get_user_conf'");
}

TEST_F(ConnectionDefTest, PathsCarryTheSanitisedNamesAndTheUserOnlyInTheUserLocation) {
  const std::map<std::string, std::string> definition = {
      {"grid_conf", "My Grid!"}, {"user_conf", "../alice"}, {"other", "ignored"}};
  const connection_def user(definition, xstd::storage_user);
  EXPECT_EQ(user.grid_conf(), "My Grid");
  EXPECT_EQ(user.get_grid_conf(), "Grid\\My Grid");
  EXPECT_EQ(user.get_user_conf(), "Grid\\My Grid\\Users\\alice");

  const connection_def machine(definition, xstd::storage_machine);
  EXPECT_EQ(machine.get_grid_conf(), "Grid\\My Grid");
  EXPECT_EQ(thrown_text([&] { machine.get_user_conf(); }), ":Error in 'get_user_conf'");
}

TEST_F(ConnectionDefTest, FirstDefinitionBringingAGridIdOrCpProtocolWins) {
  struct Case {
    const char* what;
    std::string stored_id;
    std::string stored_protocol;
    std::string brought_id;
    std::string brought_protocol;
    std::string id;
    std::string protocol;
  };
  const Case cases[] = {
      {"nothing stored", "", "", "42", "3", "42", "3"},
      {"both stored", "7", "2", "42", "3", "7", "2"},
      {"only the id stored", "7", "", "42", "3", "7", "3"},
      {"only the protocol stored", "", "2", "42", "3", "42", "2"},
      {"nothing brought", "7", "2", "", "", "7", "2"},
      {"nothing either side", "", "", "", "", "", ""},
  };
  int grid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "grid " + std::to_string(grid++);
    const std::string path = "Grid\\" + name + "\\";
    xstd::set_config_string_ex(xstd::storage_user, path + "grid_id", c.stored_id, xstd::storage_file);
    xstd::set_config_string_ex(xstd::storage_user, path + "cp_protocol", c.stored_protocol, xstd::storage_file);

    const connection_def def(c.brought_id, name, c.brought_protocol, xstd::storage_user);
    EXPECT_EQ(def.get_grid_setting("grid_id"), c.id);
    EXPECT_EQ(def.get_grid_setting("cp_protocol"), c.protocol);
    EXPECT_EQ(stored(xstd::storage_user, path + "grid_id"), c.id);
    EXPECT_EQ(stored(xstd::storage_user, path + "cp_protocol"), c.protocol);
  }
}

TEST_F(ConnectionDefTest, SettingsLiveUnderTheGridPathOfTheNameWithItsSpace) {
  connection_def def({{"grid_conf", "Main grid"}, {"grid_id", "42"}}, xstd::storage_user);
  def.set_grid_setting("address", "127.0.0.1:7615");
  EXPECT_EQ(def.address(), "127.0.0.1:7615");
  EXPECT_EQ(stored(xstd::storage_user, "Grid\\Main grid\\address"), "127.0.0.1:7615");
  EXPECT_EQ(stored(xstd::storage_user, "Grid\\Main grid\\grid_id"), "42");

  // Another definition of the same grid sees what the first stored.
  connection_def again({{"grid_conf", "Main grid"}, {"grid_id", "43"}}, xstd::storage_user);
  EXPECT_EQ(again.address(), "127.0.0.1:7615");
  EXPECT_EQ(again.get_grid_setting("grid_id"), "42");

  def.set_grid_setting("address", "");
  EXPECT_EQ(again.address(), "");
  EXPECT_EQ(def.get_grid_setting("never set"), "");
}

TEST_F(ConnectionDefTest, ExistsOnceTheGridHasStoredSomething) {
  const connection_def def({{"grid_conf", "Main grid"}}, xstd::storage_user);
  EXPECT_FALSE(def.exists());
  def.set_grid_setting("address", "127.0.0.1:7615");
  EXPECT_TRUE(def.exists());
  EXPECT_FALSE(connection_def({{"grid_conf", "Other grid"}}, xstd::storage_user).exists());
}

TEST_F(ConnectionDefTest, EachLocationUsesItsOwnStore) {
  const connection_def machine({{"grid_conf", "G"}, {"grid_id", "1"}}, xstd::storage_machine);
  const connection_def user({{"grid_conf", "G"}, {"grid_id", "2"}}, xstd::storage_user);
  EXPECT_EQ(stored(xstd::storage_machine, "Grid\\G\\grid_id"), "1");
  EXPECT_EQ(stored(xstd::storage_user, "Grid\\G\\grid_id"), "2");
  EXPECT_EQ(machine.get_grid_setting("grid_id"), "1");
}

TEST_F(ConnectionDefTest, HostileGridNamesStayInsideTheGridFolder) {
  const std::string names[] = {"../../../escape", "..", "/abs/path", "a\\..\\..\\b", std::string("\0", 1), "~root"};
  for (const std::string& name : names) {
    SCOPED_TRACE(vexa_testing::hex(name));
    connection_def def({{"grid_conf", name}, {"grid_id", "9"}}, xstd::storage_user);
    def.set_grid_setting("address", "x");
  }
  // Five folders ("escape", "tmp", "abs path", "a.... b", "root"), each
  // with the grid id and the address.
  const std::vector<std::string> written = files();
  EXPECT_EQ(written.size(), 10u);
  for (const std::string& file : written) {
    SCOPED_TRACE(file);
    EXPECT_EQ(file.rfind("home/Grid/", 0), 0u);
    const std::filesystem::path grid = std::filesystem::path(file).parent_path().filename();
    EXPECT_NE(grid.string().front(), '.');
  }
}

// A handle of the flat interface, connected to a grid of the test's own.
class connected_handle {
public:
  explicit connected_handle(const std::string& scenario) : grid_(scenario), handle_(autotransport_new()) {
    autotransport_set_target(handle_, ("127.0.0.1:" + std::to_string(grid_.port())).c_str());
    autotransport_set_force_transport(handle_, "direct");
    autotransport_set_no_read_options(handle_, 1);
    const std::string key = grid_.relay_key_parameter();
    autotransport_set_raw_parameters(handle_, key.data(), static_cast<int32_t>(key.size()));
  }
  ~connected_handle() { autotransport_delete(handle_); }
  connected_handle(const connected_handle&) = delete;
  connected_handle& operator=(const connected_handle&) = delete;

  bool connect() {
    return grid_.port() != 0 &&
           autotransport_connect(handle_, 10, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 1;
  }
  autotransport* get() const { return handle_; }
  std::string errors() const { return grid_.errors(); }

private:
  net_test::grid_process grid_;
  autotransport* handle_;
};

TEST_F(ConnectionDefTest, DefinitionFromAHandleWithoutAConnectionThrows) {
  autotransport* handle = autotransport_new();
  EXPECT_EQ(thrown_text([&] { vexa::create_connection_def_from_autotransport(handle); }),
            ":Error in 'create_connection_def_from_autotransport'");
  autotransport_delete(handle);
  EXPECT_EQ(thrown_text([&] { vexa::create_connection_def_from_autotransport(nullptr); }),
            ":Error in 'create_connection_def_from_autotransport'");
}

TEST_F(ConnectionDefTest, DefinitionFromTheRelayNamesItsGridInTheUserStore) {
  connected_handle handle(R"({"grid_id": "g-42", "grid_name": "Main grid", "cp_protocol": "5"})");
  ASSERT_TRUE(handle.connect()) << handle.errors();
  const std::unique_ptr<connection_def> def = vexa::create_connection_def_from_autotransport(handle.get());
  ASSERT_TRUE(def);
  EXPECT_EQ(def->get_grid_conf(), "Grid\\Main grid");
  EXPECT_EQ(def->get_user_conf(), "Grid\\Main grid\\Users\\tmp");
  EXPECT_EQ(def->get_grid_setting("grid_id"), "g-42");
  EXPECT_EQ(def->get_grid_setting("cp_protocol"), "5");

  def->set_grid_setting("address", "127.0.0.1:7615");
  EXPECT_EQ(stored(xstd::storage_user, "Grid\\Main grid\\address"), "127.0.0.1:7615");
  EXPECT_TRUE(def->exists());
}

TEST_F(ConnectionDefTest, HostileGridNameFromTheRelayBecomesASafeFolder) {
  connected_handle handle(R"({"grid_name": "../../etc/passwd\u0000\n"})");
  ASSERT_TRUE(handle.connect()) << handle.errors();
  const std::unique_ptr<connection_def> def = vexa::create_connection_def_from_autotransport(handle.get());
  EXPECT_EQ(def->grid_conf(), "etc passwd");
  def->set_grid_setting("address", "x");
  EXPECT_EQ(stored(xstd::storage_user, "Grid\\etc passwd\\address"), "x");
  // The multiplexer keeps its key pins beside the grids, in "Grid pins".
  for (const std::string& file : files()) {
    SCOPED_TRACE(file);
    if (file.rfind("home/Grid/", 0) == 0) {
      EXPECT_EQ(file.rfind("home/Grid/etc+passwd/", 0), 0u);
    }
  }
}

}  // namespace
