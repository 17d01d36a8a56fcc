#include "platform_x11/display.h"

#include <gtest/gtest.h>
// After gtest, whose names Xlib's macros would take.
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <memory>
#include <string>

#include "base/core/exception.h"
#include "testing/log_catcher.h"
#include "x11_testing/x_servers.h"

namespace {

constexpr Window k_no_such_window = 0x7ffffff;

class DisplayOnXvfb : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(server_->ready()) << server_->errors(); }

  std::unique_ptr<x11_testing::xvfb> server_ = std::make_unique<x11_testing::xvfb>("320x240x24");
};

TEST_F(DisplayOnXvfb, ProtocolErrorsGoToTheInnermostTrapOfTheirConnection) {
  platform_x11::display first(server_->display().c_str());
  platform_x11::display second(server_->display().c_str());
  const platform_x11::error_trap outer(first.get());
  {
    platform_x11::error_trap inner(first.get());
    platform_x11::error_trap other(second.get());
    XUnmapWindow(first.get(), k_no_such_window);
    EXPECT_EQ(inner.sync(), BadWindow);
    EXPECT_EQ(other.sync(), 0);
    EXPECT_FALSE(inner.describe(BadWindow).empty());
  }
  // Only the first error counts, and the outer trap saw none of the inner's.
  platform_x11::error_trap again(first.get());
  XUnmapWindow(first.get(), k_no_such_window);
  XFreePixmap(first.get(), k_no_such_window);
  EXPECT_EQ(again.sync(), BadWindow);
  EXPECT_EQ(outer.first_error(), 0);
}

TEST_F(DisplayOnXvfb, AnUntrappedErrorIsLoggedAndTheProcessGoesOn) {
  const vexa_testing::log_catcher log({"x11: "});
  platform_x11::display connection(server_->display().c_str());
  XUnmapWindow(connection.get(), k_no_such_window);
  XSync(connection.get(), False);
  ASSERT_EQ(log.snapshot().size(), 1u);
  EXPECT_EQ(log.snapshot()[0].rfind("x11: X error ", 0), 0u) << log.snapshot()[0];
  EXPECT_NE(log.snapshot()[0].find("(request " + std::to_string(X_UnmapWindow) + ".0)"), std::string::npos);
}

TEST_F(DisplayOnXvfb, ALostServerMarksTheConnectionLostInsteadOfEndingTheProcess) {
  platform_x11::display connection(server_->display().c_str());
  EXPECT_TRUE(connection.has_extension("MIT-SHM"));
  EXPECT_FALSE(connection.has_extension("NO-SUCH-EXTENSION"));
  EXPECT_FALSE(connection.lost());
  server_.reset();
  platform_x11::error_trap trap(connection.get());
  EXPECT_EQ(trap.sync(), BadImplementation);
  EXPECT_TRUE(connection.lost());
  EXPECT_FALSE(connection.has_extension("MIT-SHM"));
  // Requests on a lost connection are refused quietly.
  XUnmapWindow(connection.get(), connection.root());
  XSync(connection.get(), False);
}

TEST(Display, NoServerIsAnErrorOfTheRuntime) {
  EXPECT_EQ(platform_x11::open_display(":4093"), nullptr);
  try {
    platform_x11::display connection(":4093");
    FAIL() << "a display opened";
  } catch (const vexa::exception& e) {
    EXPECT_NE(std::string(e.what()).find("XOpenDisplay"), std::string::npos) << e.what();
  }
}

}  // namespace
