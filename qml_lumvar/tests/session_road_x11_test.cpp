#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/url.h"
#include "grid_process.h"
#include "install_tree.h"
#include "testing/support.h"
#include "x11_testing/x_servers.h"
#include "x11_windows.h"

// Two copies of the program, each installed for a user of its own and
// shown on an X display of its own, run a support session through a local
// grid that their configuration names: a desk started to get a code, a
// client started to join with it.

namespace {

using qml_lumvar_testing::install_tree;
using x11_windows::mapped_window;
using qml_lumvar_testing::program;

constexpr auto k_generous = std::chrono::seconds(60);

// The installation's configuration names the grid; the relay key the grid
// prints is embedded in the connect options of every start, so the
// program trusts that key and not whoever answers first.
void configure_for(install_tree& tree, const net_test::grid_process& grid, const x11_testing::xvfb& display) {
  const std::string port = std::to_string(grid.port());
  tree.write("conf/configuration.ini", "[QuorLumvar]\ngrid_conf=local\ngrid_id=local-grid\nconnect=127.0.0.1:" + port +
                                           "\ntcp_ports=" + port + "\n");
  tree.write("conf_static/custom_cmdline.txt",
             "--conn-options " + vexa::cgi_get_param({{"key_cs", grid.relay_key()}, {"force", "direct"}},
                                                     vexa::urlencode_strict) +
                 "\n");
  tree.set_env("DISPLAY", display.display());
  tree.set_env("QT_QPA_PLATFORM", "xcb");
}

// The grid's session number of the side's identified connection ("" when
// it identified none).
std::string session_of(const net_test::grid_process& grid, const std::string& side) {
  const std::vector<std::string> numbers =
      net_test::grid_events(grid, "e.get('event') == 'identified' and e.get('side') == '" + side + "'", "e['number']");
  return numbers.empty() ? std::string() : numbers.front();
}

// The sessions in which the grid joined a desk's and a client's channel.
std::vector<std::string> paired_sessions(const net_test::grid_process& grid) {
  return net_test::grid_events(grid, "e.get('event') == 'l2_attached' and e.get('partner_conn') is not None",
                               "e['pair']");
}

// Waits until the display shows a window titled title.
bool window_shown(const x11_testing::xvfb& display, const std::string& title) {
  const auto end = std::chrono::steady_clock::now() + k_generous;
  while (std::chrono::steady_clock::now() < end)
    if (mapped_window(display, title)) return true;
  return false;
}

// The code file's first word: the session code.
std::string code_in(const std::string& path) {
  const auto end = std::chrono::steady_clock::now() + k_generous;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
      std::istringstream words(vexa_testing::read_file(path));
      std::string code;
      words >> code;
      return code;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

struct SessionRoadOnX : ::testing::Test {
  void SetUp() override {
    ASSERT_NE(grid.port(), 0) << grid.errors();
    ASSERT_TRUE(desk_display.ready()) << desk_display.errors();
    ASSERT_TRUE(client_display.ready()) << client_display.errors();
    configure_for(desk_tree, grid, desk_display);
    configure_for(client_tree, grid, client_display);
  }

  net_test::grid_process grid{vexa_testing::read_file(net_test::grid_source_dir() + "/scenarios/session.json")};
  x11_testing::xvfb desk_display;
  x11_testing::xvfb client_display;
  install_tree desk_tree;
  install_tree client_tree;
};

TEST_F(SessionRoadOnX, ADeskAndAClientMeetInSessionAndSigtermEndsBoth) {
  const std::string code_file = desk_tree.home() + "/code.txt";
  const std::unique_ptr<program> desk =
      desk_tree.start({"--username", "demo", "--password", "demo", "--get-code", "--output-file", code_file});
  const std::string code = code_in(code_file);
  ASSERT_FALSE(code.empty()) << desk_tree.trace();
  // The code file: the code, the session id, the grid and the server number.
  std::istringstream words(vexa_testing::read_file(code_file));
  std::vector<std::string> fields;
  for (std::string word; words >> word;) fields.push_back(word);
  EXPECT_GE(fields.size(), 3u) << vexa_testing::read_file(code_file);

  const std::unique_ptr<program> client = client_tree.start({"--connect", code});
  ASSERT_TRUE(desk->wait_for_log("status: continue")) << desk_tree.trace();
  ASSERT_TRUE(client->wait_for_log("status: continue")) << client_tree.trace();

  const std::string session = session_of(grid, "desk");
  EXPECT_FALSE(session.empty()) << vexa_testing::read_file(grid.record_file());
  EXPECT_EQ(session_of(grid, "client"), session);
  EXPECT_THAT(paired_sessions(grid), ::testing::Contains(session)) << vexa_testing::read_file(grid.record_file());
  EXPECT_TRUE(window_shown(client_display, "Quor Lumvar Client " + code)) << client_tree.trace();

  desk->signal(SIGTERM);
  client->signal(SIGTERM);
  EXPECT_TRUE(desk->wait_for_log("got shutdown with: silent")) << desk_tree.trace();
  EXPECT_TRUE(client->wait_for_log("got shutdown with: silent")) << client_tree.trace();
  // Both end; the backstop that ends a session's stop may cut the exit
  // short, so its status says nothing.
  desk->wait();
  client->wait();
}

TEST_F(SessionRoadOnX, AClientWithAnUnknownCodeShowsTheConnectionError) {
  const std::unique_ptr<program> client = client_tree.start({"--connect", "987654321"});
  EXPECT_TRUE(client->wait_for_log("status: error")) << client_tree.trace();
  EXPECT_TRUE(window_shown(client_display, "Connection Error")) << client_tree.trace();
  client->signal(SIGTERM);
  client->wait();
}

}  // namespace
