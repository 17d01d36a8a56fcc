// The viewer's clipboard in a program whose main thread runs another
// toolkit: the X loop is served on a thread of its own, so the clipboard
// window answers other programs' pastes and sees their copies. A process
// of its own, since the loop then runs to the end of it; once ended it
// takes no more work, which the last case shows.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/core/exception.h"

#include "platform_x11/main_loop.h"
#include "vskr/protocol/clipboard.h"
#include "vskr_x11/clipboard_access.h"
#include "x11_testing/program_display.h"
#include "x11_testing/x_servers.h"

namespace {

const testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new x11_testing::program_display_environment("320x240x24"));

const x11_testing::xvfb& server() { return x11_testing::program_display(); }

void copy_elsewhere(const std::string& bytes) {
  const x11_testing::scratch folder;
  const std::string file = folder.file("clip");
  std::ofstream(file, std::ios::binary) << bytes;
  x11_testing::run_x_tool(server(), {"xclip", "-selection", "clipboard", "-i", file});
}

std::optional<std::string> next_text(vskr::clipboard_driver_ifc& driver) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text;
    if (driver.get_text(text)) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

TEST(ClipboardOnOwnLoop, TheViewersDriverSeesCopiesAndServesItsTextWhileTheMainThreadDoesOtherWork) {
  platform_x11::serve_main_loop_on_own_thread();
  // A second call finds the loop served.
  platform_x11::serve_main_loop_on_own_thread();
  const vexa::refc_obj<vskr::clipboard_driver_ifc> driver = vskr::x11::create_clipboard_driver();
  ASSERT_TRUE(driver);

  copy_elsewhere("copied elsewhere \xC3\xBC");
  EXPECT_EQ(next_text(*driver.get()), "copied elsewhere \xC3\xBC");

  driver->set_text("from the viewer");
  EXPECT_EQ(x11_testing::run_x_tool(server(), {"xclip", "-selection", "clipboard", "-o"}), "from the viewer");
  std::string text;
  EXPECT_FALSE(driver->get_text(text));
}

TEST(ClipboardOnOwnLoop, AnEndedLoopRunsNoMoreWork) {
  platform_x11::serve_main_loop_on_own_thread();
  platform_x11::main_loop& loop = platform_x11::main_loop::get();
  bool on_loop = false;
  loop.run_sync([&] { on_loop = loop.on_loop_thread(); });
  EXPECT_TRUE(on_loop) << "the work ran on the served thread";

  loop.end();
  // Ended, the loop neither queues nor stands in on the caller's thread.
  EXPECT_THROW(loop.run_sync([] { ADD_FAILURE() << "work ran after the end"; }), vexa::exception);
  loop.post([] { ADD_FAILURE() << "posted work ran after the end"; });
  EXPECT_THROW(loop.run_sync([] {}), vexa::exception);
}

}  // namespace
