#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "vskr/protocol/clipboard.h"
#include "vskr_x11/clipboard_access.h"

namespace {

TEST(ClipboardWithoutDisplay, TheDriverIsMadeReadsNothingAndWritesNothing) {
  ::unsetenv("DISPLAY");
  const vexa::refc_obj<vskr::clipboard_driver_ifc> driver = vskr::x11::create_clipboard_driver();
  ASSERT_TRUE(driver);
  driver->set_text("nowhere to go");
  std::string text = "untouched";
  EXPECT_FALSE(driver->get_text(text));
  EXPECT_EQ(text, "untouched");

  vskr::x11::clipboard_access access;
  access.set_text("also nowhere");
  EXPECT_FALSE(access.read_if_changed(text));
  EXPECT_EQ(text, "untouched");
}

}  // namespace
