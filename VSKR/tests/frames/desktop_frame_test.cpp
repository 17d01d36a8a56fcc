#include "vskr/frames/desktop_frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/manual_clock.h"

namespace {

using vexa_abi::Rect;
using vskr::desktop_frame;
using vskr::Region;

// A frame over memory of its own that tells when it ends.
class test_frame : public desktop_frame {
public:
  explicit test_frame(bool& ended) : ended_(ended), memory_(64 * 4 * 32) {}
  ~test_frame() override { ended_ = true; }
  uint8_t* pixels(int32_t& stride) override {
    stride = 64 * 4;
    return memory_.data();
  }

private:
  bool& ended_;
  std::vector<uint8_t> memory_;
};

TEST(DesktopFrame, StartsInTheCaptureFormatWithoutFocusOrSize) {
  bool ended = false;
  test_frame frame(ended);
  EXPECT_TRUE(vskr::pixel_format_equal(frame.format, vskr::k_bgr32));
  EXPECT_EQ(frame.colour_map, nullptr);
  EXPECT_EQ(frame.width, -1);
  EXPECT_EQ(frame.height, -1);
  EXPECT_FALSE(frame.focus_rect().has_value());
  EXPECT_FALSE(frame.changed().is_not_empty());
}

TEST(DesktopFrame, EndsWithItsLastHolder) {
  bool ended = false;
  {
    vexa::refc_obj<desktop_frame> held(new test_frame(ended));
    vexa::refc_obj<desktop_frame> second = held;
    int32_t stride = 0;
    EXPECT_NE(held->pixels(stride), nullptr);
    EXPECT_EQ(stride, 64 * 4);
    second = {};
    EXPECT_FALSE(ended);
  }
  EXPECT_TRUE(ended);
}

TEST(DesktopFrame, TheEncoderTakesOverTheFramesChanges) {
  // The driver reports through the frame's tracker interface; the encoder
  // moves the copy, then the changes, into its own tracker.
  vexa_testing::manual_clock clock;
  bool ended = false;
  test_frame frame(ended);
  vskr::change_tracker_i& reported = frame;
  reported.add_copied(Region(Rect{0, 10, 64, 20}), {0, 10});
  reported.add_changed(Region(Rect{0, 0, 64, 10}));

  vskr::change_tracker encoder;
  encoder.add_copied(frame.copied(), frame.delta());
  encoder.add_changed(frame.changed());
  frame.change_tracker::reset();
  EXPECT_FALSE(frame.copied().is_not_empty());

  vskr::changes_record out;
  ASSERT_TRUE(encoder.take_changes(Region(Rect{0, 0, 64, 32}), out));
  EXPECT_TRUE(out.copied == Region(Rect{0, 10, 64, 20}));
  EXPECT_EQ(out.delta.y, 10);
  EXPECT_TRUE(out.changed == Region(Rect{0, 0, 64, 10}));
}

TEST(DesktopFrame, GrabErrorsCarryTheirDelayAndPause) {
  try {
    throw desktop_frame::grab_error(1000, 2);
  } catch (const vexa::exception& e) {
    const auto* grab = dynamic_cast<const desktop_frame::grab_error*>(&e);
    ASSERT_NE(grab, nullptr);
    EXPECT_EQ(grab->delay_ms(), 1000);
    EXPECT_EQ(grab->pause_type(), 2);
  }
}

}  // namespace
