// The start dialog of an instant copy: the description in the dialog file
// of the installation, converted and shown with the program's XMLDLGdialogs
// module on an X display, and closed by its own OK button.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "install_tree.h"
#include "x11_testing/x_servers.h"

namespace {

using qml_lumvar_testing::install_tree;
using qml_lumvar_testing::run_result;

bool shown(const x11_testing::xvfb& display, const std::string& title) {
  try {
    x11_testing::run_x_tool(display, {"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    return true;
  } catch (const std::runtime_error&) {
    return false;  // xdotool fails when no window matches
  }
}

TEST(StartDialogOnX, TheConvertedDialogShowsAndItsOkButtonClosesIt) {
  x11_testing::xvfb display("1024x768x24");
  ASSERT_TRUE(display.ready()) << display.errors();
  install_tree tree;
  tree.set_env("DISPLAY", display.display());
  tree.set_env("QT_QPA_PLATFORM", "xcb");
  tree.write("conf_static/dialogs.ini",
             "[en]\nsod_dialog=<dialog title=\"Start here\" width=200 height=100>"
             "<button id=IDOK title=OK left=0 top=0 width=200 height=100/></dialog>\n");
  auto program = tree.start({});
  // The button fills the dialog: a click anywhere presses it.
  EXPECT_NO_THROW(x11_testing::run_x_tool(
      display, {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Start here$", "mousemove", "--window",
                "%1", "40", "40", "click", "1"}))
      << tree.trace();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (shown(display, "Start here") && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_FALSE(shown(display, "Start here"));
  // The first page waits for the dialog to start closing.
  const auto first_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!shown(display, "Quor Lumvar") && std::chrono::steady_clock::now() < first_deadline) {
  }
  EXPECT_TRUE(shown(display, "Quor Lumvar")) << tree.trace();
  program->signal(SIGTERM);
  const run_result r = program->wait();
  EXPECT_TRUE(r.exited) << r.err;
  const std::string log = tree.trace();
  EXPECT_EQ(log.find("error in"), std::string::npos) << log;
  EXPECT_NE(log.find("xml2qml: checking dialog"), std::string::npos) << log;
  // The start dialog's node has no handler for the end: the button's
  // closeDialog asked for it.
  EXPECT_NE(log.find("no handler for dialogs.sod.xmldialog_done"), std::string::npos) << log;
}

}  // namespace
