#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "x11_testing/x_servers.h"

namespace x11_testing {

// Starts the program's display (program_display) before the first test,
// so that every test finds $DISPLAY set, whatever it touches first.
class program_display_environment : public testing::Environment {
public:
  explicit program_display_environment(std::string screen) : screen_(std::move(screen)) {}
  void SetUp() override { ASSERT_NO_THROW(program_display(screen_)); }

private:
  std::string screen_;
};

}  // namespace x11_testing
