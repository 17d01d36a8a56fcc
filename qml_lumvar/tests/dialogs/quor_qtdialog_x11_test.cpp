// The message dialog mode of the installed program on an X display: a key
// sent to the box by its window title answers on standard output.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install_tree.h"
#include "x11_testing/x_servers.h"

namespace {

using qml_lumvar_testing::install_tree;
using qml_lumvar_testing::run_result;

TEST(QtDialogModeOnX, AKeyToTheBoxByItsTitlePrintsTheAnswer) {
  struct Case {
    const char* name;
    // Each case's box has a title of its own, so that the search cannot
    // find the box of the case before while the server still shows it.
    const char* title;
    std::vector<std::string> args;
    const char* key;
    std::string printed;
  };
  const Case cases[] = {
      {"Return presses Ok", "QDT1", {"qtdialog", "title=QDT1", "text=Hello"}, "Return", "Ok\n"},
      {"Escape answers No of Yes and No", "QDT2", {"qtdialog", "title=QDT2", "text=Hello", "buttons=Yes,No"},
       "Escape", "No\n"},
  };
  x11_testing::xvfb display("1024x768x24");
  ASSERT_TRUE(display.ready()) << display.errors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_tree tree;
    tree.set_env("DISPLAY", display.display());
    tree.set_env("QT_QPA_PLATFORM", "xcb");
    auto program = tree.start(c.args);
    EXPECT_NO_THROW(x11_testing::run_x_tool(
        display, {"xdotool", "search", "--sync", "--onlyvisible", "--name", std::string("^") + c.title + "$", "windowfocus",
                  "--sync", "key", c.key}));
    const run_result r = program->wait();
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.printed) << r.err;
  }
}

}  // namespace
