// A dialog shown from a view's queue on a real X display: the X server names
// the view as the dialog's transient parent, which keeps it above the view.

#include <gtest/gtest.h>

#include <QDialog>
#include <QTest>

#include <cstdlib>
#include <regex>
#include <string>

#include "page_world.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "x11_testing/x_servers.h"

namespace {

bool eventually(const std::function<bool()>& done) { return QTest::qWaitFor(done, 30000); }

// The window WM_TRANSIENT_FOR of window id names, 0 when it has none.
unsigned long transient_for(const x11_testing::xvfb& display, WId id) {
  const std::string answer = x11_testing::run_x_tool(display, {"xprop", "-id", std::to_string(id), "WM_TRANSIENT_FOR"});
  std::smatch match;
  if (!std::regex_search(answer, match, std::regex("window id # (0x[0-9a-fA-F]+)"))) return 0;
  return std::stoul(match[1].str(), nullptr, 16);
}

TEST(modal_queue_on_x, a_shown_queued_dialog_is_transient_for_its_view) {
  const x11_testing::xvfb& display = x11_testing::program_display("1280x1024x24");
  ASSERT_TRUE(display.ready()) << display.errors();
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("QT_XCB_GL_INTEGRATION", "none", 1);
  page_world::start();

  QuorQuickView view(nullptr, false);
  view.resize(400, 300);
  view.show();
  ASSERT_TRUE(eventually([&] { return view.isExposed(); }));
  QDialog dialog;
  dialog.resize(200, 150);
  view.modalQueue(&dialog, {});
  ASSERT_TRUE(eventually([&] { return dialog.isVisible() && dialog.windowHandle()->isExposed(); }));
  unsigned long parent = 0;
  EXPECT_TRUE(eventually([&] { return (parent = transient_for(display, dialog.winId())) != 0; }));
  EXPECT_EQ(parent, view.winId());
}

}  // namespace
