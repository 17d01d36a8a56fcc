#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "base/host/api_table.h"
#include "base/json/json.h"
#include "base/json/json_text.h"
#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/plugin-host/session_program.h"
#include "filexfer/bundle_description.h"
#include "filexfer/messages.h"
#include "filexfer/work_folders.h"
#include "flags/vexa_flag_api.h"
#include "plugin_outside.h"
#include "recording_host.h"
#include "support/ft_sides.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

// The file-transfer bundle taken in by the program's real plug-in host
// through its load_plugin_v4.

namespace {

using bundle_host::host_swap;
using bundle_host::recording_host;
using plugin_abi::state_ref;

state_ref root() { return state_ref(plugin_abi::g_init_ifc->root_state()); }

class filexfer_bundle : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    static auto* const services = new vexa::init::api_table();  // handed to the bundles for good
    vexa::init::fill_api(*services);
    g_hinit = services;
    plugin::startup(services, false);
  }

  // Each copy of the bundle is a library of its own for the loader, with
  // an entry of its own.
  std::string copy_of_bundle(const std::string& name) {
    const std::string path = folder_.path() + "/" + name + ".so";
    std::filesystem::copy_file(FILEXFER_BUNDLE_PATH, path);
    return path;
  }
  // Loads a fresh copy through host; what the bundle asked of it.
  static void load(recording_host& host, const std::string& path) {
    host_swap swap(&host);
    plugin::load_static_path(path);
  }

  vexa_testing::temp_folder folder_;
};

TEST_F(filexfer_bundle, exports_only_its_entry) {
  const std::optional<std::set<std::string>> names = plugin_outside::exported_names(FILEXFER_BUNDLE_PATH);
  ASSERT_TRUE(names) << "nm lists the bundle";
  EXPECT_EQ(*names, std::set<std::string>{"load_plugin_v4"});
  EXPECT_EQ(std::filesystem::path(FILEXFER_BUNDLE_PATH).filename().string().rfind("filexfer_", 0), 0u);
  EXPECT_TRUE(std::regex_match(std::filesystem::path(FILEXFER_BUNDLE_PATH).filename().string(),
                               std::regex(R"(filexfer_\d+\.\d+\.\d+\.\d+_linux\.so)")));
}

TEST_F(filexfer_bundle, registers_three_counters_the_plugin_then_the_transfer_counter_and_the_destination) {
  recording_host& host = *new recording_host(false);  // a bundle keeps its host for good
  load(host, copy_of_bundle("filexfer_order"));
  const std::vector<std::string> steps{"flag_api",
                                       std::string("query_api ") + plugin::k_vexa_flag_api_name,
                                       "base_api",
                                       "register_counter filexfer_socket_count",
                                       "register_counter filexfer_options_count",
                                       "register_counter filexfer_session_count",
                                       "register_plugin filexfer",
                                       // the real host's own registry, asked while it registers
                                       "query_api plugin_register_api"};
  const std::vector<std::string> asked = host.asked();
  ASSERT_GT(asked.size(), steps.size()) << testing::PrintToString(asked);
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + steps.size()), steps);
  // Then the host's and the watchers' reads of the state tree, and the last
  // counter.
  std::vector<std::string> later;
  for (size_t i = steps.size(); i < asked.size(); ++i) {
    if (asked[i] != "root_state") later.push_back(asked[i]);
  }
  EXPECT_EQ(later, std::vector<std::string>{"register_counter transfer_impl_count"});
  EXPECT_EQ(root().get("config.plugins.filexfer.status").to_stdstring(), "loaded");
  EXPECT_EQ(root().get("settings.schema.filexfer.destination.type").to_stdstring(), "folder");

  auto origin = plugin_abi::settings_origin::Binary;
  EXPECT_EQ(root().settings_get_string("filexfer.destination", &origin), vexa::desktop_dir());
  EXPECT_EQ(origin, plugin_abi::settings_origin::Binary);

  // A change of the console's status writes the default destination again.
  quorjson::element elsewhere;
  elsewhere.make_string() = "/elsewhere";
  ASSERT_TRUE(root().settings_set("filexfer.destination", elsewhere, plugin_abi::settings_origin::Binary));
  ASSERT_EQ(root().settings_get_string("filexfer.destination", &origin), "/elsewhere");
  ASSERT_TRUE(root().set_string("win_session_status", "inactive"));
  EXPECT_TRUE(ft_sides::eventually([&] {
    auto binary = plugin_abi::settings_origin::Binary;
    return root().settings_get_string("filexfer.destination", &binary) == vexa::desktop_dir();
  }));
}

// The bundle's start removes from the folder simple transfers go to what
// the runs of a killed program left there, and only that.
TEST_F(filexfer_bundle, its_start_removes_the_work_folders_that_killed_runs_left) {
  // Simple transfers go to the Desktop of a home of the test's own.
  const char* const home = std::getenv("HOME");
  const std::string kept_home = home ? home : "";
  ASSERT_EQ(::setenv("HOME", folder_.path().c_str(), 1), 0);
  const std::string destination = folder_.file("Desktop");
  for (const char* name : {"killed00.file_part", "running0.file_part"}) {
    std::filesystem::create_directories(destination + "/" + name + "/tree");
    vexa_testing::write_file(destination + "/" + name + "/tree/part.file_part", "half a file");
  }
  // The mark of a killed run is nobody's; a live run holds its own.
  ASSERT_TRUE(ft_impl::work_mark::make(destination + "/killed00.file_part"));
  const auto live = ft_impl::work_mark::make(destination + "/running0.file_part");
  ASSERT_TRUE(live);
  recording_host& host = *new recording_host(false);  // a bundle keeps its host for good
  load(host, copy_of_bundle("filexfer_cleaning"));
  EXPECT_TRUE(ft_sides::eventually([&] { return !std::filesystem::exists(destination + "/killed00.file_part"); }));
  EXPECT_TRUE(std::filesystem::exists(destination + "/running0.file_part/tree/part.file_part"));
  if (home) ::setenv("HOME", kept_home.c_str(), 1);
}

TEST_F(filexfer_bundle, only_a_host_of_version_9_or_more_is_asked_for_the_module_flag_view) {
  struct Case {
    int32_t version;
    bool asked;
  };
  const Case cases[] = {{7, false}, {8, false}, {9, true}, {10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    recording_host& host = *new recording_host(false);
    host.reported_version = c.version;
    load(host, copy_of_bundle("filexfer_v" + std::to_string(c.version)));
    const std::string query = std::string("query_api ") + plugin::k_vexa_flag_api_name;
    const std::vector<std::string> asked = host.asked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), query), c.asked ? 1 : 0) << testing::PrintToString(asked);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "register_plugin filexfer"), 1);
  }
}

TEST_F(filexfer_bundle, a_host_whose_service_table_cannot_bind_gets_nothing_registered) {
  recording_host& host = *new recording_host(true);
  load(host, copy_of_bundle("filexfer_old"));
  EXPECT_EQ(host.asked(), (std::vector<std::string>{"flag_api", std::string("query_api ") + plugin::k_vexa_flag_api_name,
                                                  "base_api"}));
}

// The counters the host dumps follow the bundle's live sessions, sockets,
// socket handlers and runs.
TEST_F(filexfer_bundle, dumped_counters_follow_live_objects) {
  recording_host& host = *new recording_host(false);
  load(host, copy_of_bundle("filexfer_counters"));
  ASSERT_NE(host.registered_factory, nullptr);
  const auto counts = [] {
    vexa_testing::log_catcher log({"counters: "});
    plugin::dump_counters();
    const std::vector<std::string> lines = log.snapshot();
    const std::string dump = lines.empty() ? std::string() : lines.back();
    std::vector<long long> found;
    for (const std::string name : {"filexfer_session_count", "filexfer_socket_count", "filexfer_options_count",
                                   "transfer_impl_count"}) {
      std::smatch count;
      found.push_back(std::regex_search(dump, count, std::regex("\"" + name + "\" : (-?\\d+)"))
                          ? std::stoll(count[1].str())
                          : -1);
    }
    return found;
  };
  EXPECT_EQ(counts(), (std::vector<long long>{0, 0, 0, 0}));

  // A program with settings of its own; the tests' own plug-in session
  // beside it is not the bundle's.
  ft_sides::side side(false);
  {
    const vexa_abi::refc_obj<plugin_abi::session_plugin_ifc> session(host.registered_factory(&side.program()));
    EXPECT_EQ(counts(), (std::vector<long long>{1, 0, 0, 0}));
    const vexa_abi::refc_obj<ft_sides::loopback> transport(new ft_sides::loopback);
    session->remote_version(10);
    const vexa_abi::refc_obj<plugin_abi::socket_sink> socket(session->create_socket(transport.raw()));
    ASSERT_TRUE(socket);
    EXPECT_EQ(counts(), (std::vector<long long>{1, 1, 1, 0}));

    // A file-manager transfer the peer opens is a run of the bundle's.
    side.node().set_string("permissions.files_managed_remotely", "true");
    ft::messages::open_message open;
    open.transfer_type = 2;
    open.destination = folder_.path();
    netbuf packet = ft::messages::write_open(open, "77");
    socket->received(packet.get_ptr());
    EXPECT_TRUE(ft_sides::eventually([&] { return counts()[3] == 1; }));
    socket->stop();
    EXPECT_TRUE(ft_sides::eventually([&] { return counts()[3] == 0; }));
  }
  EXPECT_EQ(counts(), (std::vector<long long>{0, 0, 0, 0}));
}

// The description as the host reads it: every value but the build's own.
TEST(filexfer_description, decodes_to_the_plugins_tree) {
  plugin_outside::descriptor decoded = plugin_outside::decode_descriptor(ft::plugin_description);
  EXPECT_EQ(decoded.left, 0);
  quorjson::element& tree = decoded.tree;

  quorjson::element& info = tree["info"];
  const std::string version = info["version"].to_stdstring();
  const std::string release = info["release"].to_stdstring();
  const std::string build = info["build"].to_stdstring();
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << version;
  EXPECT_TRUE(std::regex_match(release, std::regex(R"(\d{4}-\d{2}-\d{2})"))) << release;
  EXPECT_TRUE(std::regex_match(build, std::regex(R"(revision \S+ branch \S+ project quor-lumvar platform linux)")))
      << build;
  for (const char* key : {"version", "release", "build"}) info[key].make_string() = "";

  constexpr char k_golden[] = R"json({
    "info": {"name": "filexfer", "visible_name": "File Transfer", "version": "", "release": "", "interface": "126",
             "features_root": "lumvar_v2", "build": ""},
    "features_root": "lumvar_v2",
    "features": {
      "send": {"type": "permission", "default": "true", "text": "Sending files is enabled"},
      "recv": {"type": "permission", "default": "true", "text": "Receiving files is enabled"},
      "list": {"type": "permission", "default": "true", "text": "File manager is enabled"}},
    "settings": {
      "destination": {"type": "folder", "text": "Default destination folder for transferred files",
                      "cmd": {"key": "location", "on": "connect"}},
      "show_dialog_on_finish": {"type": "boolean", "default": "false",
                                "text": "Show dialog after transfer(s) are completed"}}})json";
  quorjson::element golden;
  quorjson::element::parse_json(golden, k_golden, static_cast<int32_t>(sizeof(k_golden) - 1));
  EXPECT_EQ(quorjson::dump_element(tree), quorjson::dump_element(golden));
}

}  // namespace
