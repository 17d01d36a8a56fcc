#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/text/url.h"
#include "grid_process.h"
#include "install_tree.h"
#include "testing/support.h"
#include "x11_testing/x_servers.h"
#include "x11_windows.h"

// Two copies of the program, each installed for a user of its own with
// the desktop plug-in and shown on an X display of its own, run a support
// session through a local grid that their configuration names: a desk
// started to get a code and to share its display once connected, a client
// started to join with it, whose session window shows the desk's display.

namespace {

using qml_lumvar_testing::install_tree;
using x11_windows::mapped_window;
using qml_lumvar_testing::program;

constexpr auto k_generous = std::chrono::seconds(60);

// The marker window on the desk's display and what the client's window
// must hold of it, as the road's script reads them too.
struct road_marker {
  uint32_t colour = 0;
  std::string geometry;
  int channel_tolerance = 0;
  size_t pixels = 0;
};

const road_marker& marker_values() {
  static const road_marker values = [] {
    road_marker marker;
    std::istringstream lines(vexa_testing::read_file(QUOR_ROAD_MARKER_FILE));
    for (std::string line; std::getline(lines, line);) {
      const size_t equals = line.find('=');
      if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
      const std::string name = line.substr(0, equals), value = line.substr(equals + 1);
      if (name == "marker_colour") marker.colour = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
      if (name == "marker_geometry") marker.geometry = value;
      if (name == "marker_tolerance") marker.channel_tolerance = std::stoi(value);
      if (name == "marker_pixels") marker.pixels = std::stoul(value);
    }
    return marker;
  }();
  return values;
}

// The desktop plug-in as an installation ships it: its bundle and, beside
// it, the stream process's launcher, which finds the bundle from its own
// place.
void install_desktop_plugin(const install_tree& tree) {
  const std::filesystem::path bundle = VSKR_DESKTOP_PATH;
  const std::filesystem::path folder = tree.install() + "/plugins/desktop_10";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(bundle, folder / bundle.filename());
  std::filesystem::copy(bundle.parent_path() / "vskr_stream.app", folder / "vskr_stream.app",
                        std::filesystem::copy_options::recursive);
}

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
  install_desktop_plugin(tree);
}

// The client's video item draws with OpenGL, through Mesa as this test's
// environment has it, on the GUI thread; the desk shows no video and keeps
// the software renderer of the program's other tests.
void draw_with_opengl(install_tree& tree) {
  tree.set_env("QT_QUICK_BACKEND", "");
  tree.set_env("QSG_RENDER_LOOP", "basic");
  if (const char* threads = std::getenv("LP_NUM_THREADS")) tree.set_env("LP_NUM_THREADS", threads);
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

// Waits until the display shows a window titled title. A window that goes
// while it is looked at (the program's own come and go) is looked for
// again.
bool window_shown(const x11_testing::xvfb& display, const std::string& title) {
  const auto end = std::chrono::steady_clock::now() + k_generous;
  while (std::chrono::steady_clock::now() < end) {
    try {
      if (mapped_window(display, title)) return true;
    } catch (const std::runtime_error&) {
    }
    // Each look starts X tools; the program needs the machine meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// How many pixels of the window titled title have the marker's colour (0
// while the window cannot be dumped).
size_t marker_pixels_in(const x11_testing::xvfb& display, const std::string& title) {
  x11_testing::x_image window;
  try {
    window = x11_testing::parse_xwd(x11_testing::run_x_tool(display, {"xwd", "-silent", "-name", title}));
  } catch (const std::runtime_error&) {
    return 0;
  }
  const road_marker& marker = marker_values();
  const auto near = [&](uint32_t seen, int shift) {
    return std::abs(static_cast<int>((seen >> shift) & 0xFF) - static_cast<int>((marker.colour >> shift) & 0xFF)) <=
           marker.channel_tolerance;
  };
  return static_cast<size_t>(std::count_if(window.pixels.begin(), window.pixels.end(), [&](uint32_t pixel) {
    return near(pixel, 16) && near(pixel, 8) && near(pixel, 0);
  }));
}

// Waits until the window titled title shows the marker; the last count.
size_t marker_shown(const x11_testing::xvfb& display, const std::string& title) {
  const auto end = std::chrono::steady_clock::now() + k_generous;
  size_t count = 0;
  while (std::chrono::steady_clock::now() < end) {
    count = marker_pixels_in(display, title);
    if (count >= marker_values().pixels) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return count;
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
    draw_with_opengl(client_tree);
  }

  net_test::grid_process grid{vexa_testing::read_file(net_test::grid_source_dir() + "/scenarios/desktop_session.json")};
  x11_testing::xvfb desk_display;
  x11_testing::xvfb client_display;
  install_tree desk_tree;
  install_tree client_tree;
};

TEST_F(SessionRoadOnX, ADeskAndAClientMeetInSessionTheClientShowsTheDesksDisplayAndSigtermEndsBoth) {
  // A window of the marker's colour in the desk's lower right, clear of
  // the desk's own session window.
  const road_marker& values = marker_values();
  ASSERT_NE(values.pixels, 0u) << "no marker in " << QUOR_ROAD_MARKER_FILE;
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%06X", values.colour);
  const x11_testing::scratch marker_folder;
  const x11_testing::child marker({"xlogo", "-name", "marker", "-geometry", values.geometry, "-bg", colour, "-fg",
                                   colour},
                                  {"DISPLAY=" + desk_display.display()}, marker_folder.file("marker"));
  ASSERT_TRUE(window_shown(desk_display, "marker"));

  const std::string code_file = desk_tree.home() + "/code.txt";
  // The desk shares its display as soon as the session connects.
  const std::unique_ptr<program> desk =
      desk_tree.start({"--username", "demo", "--password", "demo", "--get-code", "--output-file", code_file,
                       "--on-connect", "desktop?show=true"});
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
  const std::string client_window = "Quor Lumvar Client " + code;
  EXPECT_TRUE(window_shown(client_display, client_window)) << client_tree.trace();
  // The client's window shows the desk's display, marker and all.
  EXPECT_GE(marker_shown(client_display, client_window), values.pixels)
      << "desk:\n" << desk_tree.trace() << "\nclient:\n" << client_tree.trace();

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
