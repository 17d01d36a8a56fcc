// The main road with real pixels: our decoder against our encoder in one
// process, the encoder capturing an Xvfb display through the X11 driver;
// what a client draws on the sharer's display shows in the viewer's frame.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "decoder_harness.h"
#include "test_encoder.h"
#include "testing/config_roots.h"
#include "testing/flag_switch.h"
#include "testing/support.h"
#include "vskr/sharing/encoder.h"
#include "vskr/sharing/platform_hooks.h"
#include "vskr/viewer/decoder.h"
#include "vskr_x11/install.h"
#include "x11_testing/capture_client.h"
#include "x11_testing/x_servers.h"

namespace {

constexpr auto k_bound = std::chrono::seconds(30);
constexpr vexa_abi::Rect k_screen{0, 0, 320, 240};

using vexa_testing::eventually;

// A user of their own (configuration root and runtime folder), since the
// driver replaces the desktop background while it shares, with the drivers
// coming in through the hooks as a sharing process installs them, for the
// rest of the process.
class CaptureMainRoad : public testing::Test {
protected:
  CaptureMainRoad() {
    setenv("QUOR_VSKR_CPU_THROTTLING", "false", 1);
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    vskr::x11::install_drivers();
  }
  ~CaptureMainRoad() override {
    unsetenv("QUOR_VSKR_CPU_THROTTLING");
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("DISPLAY");
  }

  // The CPU monitor's retries would slow the updates down.
  vexa_testing::flag_switch skip_throttling{"2021-11-26 LIB-1217 read skip throttling", true};

private:
  vexa_testing::temp_folder home_;
  vexa_testing::temp_folder runtime_;
  vexa_testing::config_roots roots_{home_.file(".quoronline"), home_.file("etc")};
};

TEST_F(CaptureMainRoad, RectangleDrawnOnTheSharersDisplayShowsInTheViewersFrame) {
  x11_testing::xvfb server("320x240x24");
  ASSERT_TRUE(server.ready()) << server.errors();
  setenv("DISPLAY", server.display().c_str(), 1);
  x11_testing::x_client client(server.display());
  client.fill(k_screen, 0x304050);

  const vexa::refc_obj<vskr_testing::recording_transport> viewer(new vskr_testing::recording_transport);
  vexa::refc_obj<vskr::decoder> decoder;
  const vexa::refc_obj<vskr_testing::recording_encoder_transport> sharer(
      new vskr_testing::recording_encoder_transport([&](const netbuf& bytes) { decoder->received(bytes); }));
  // The plain encoder, whose desktop driver comes from the hook.
  const vexa::refc_obj<vskr::encoder> encoder(new vskr::encoder(vexa::refc_obj<vskr::encoder_ifc::transport>(sharer)));
  viewer->forward = [&](const netbuf& bytes) { encoder->received(bytes); };
  decoder = vexa::refc_obj<vskr::decoder>(new vskr::decoder(vexa::refc_obj<vskr::decoder::transport>(viewer)));

  // The encoder draws the pointer's picture into the viewer's frame,
  // where the server's own pixels have none: the 32 pixels around the
  // pointer do not count.
  const vexa_abi::Point pointer = client.pointer();
  const auto counted = [&](int x, int y) { return std::abs(x - pointer.x) > 32 || std::abs(y - pointer.y) > 32; };
  // Whether the viewer's frame shows the server's pixels; the frame is read
  // while the decoder, which keeps drawing as updates come, is held.
  const auto shows_the_screen = [&] {
    const std::vector<uint32_t> server_pixels = client.image(k_screen);
    bool same = false;
    viewer->while_held(*decoder, [&] {
      const auto frames = viewer->copy_of(viewer->frames);
      if (frames.empty() || frames[0].frame->width() != k_screen.width) return;
      for (int y = 0; y < k_screen.height; ++y) {
        for (int x = 0; x < k_screen.width; ++x) {
          const uint32_t want = server_pixels[size_t(y) * k_screen.width + x] & 0xFFFFFF;
          if (counted(x, y) && (frames[0].frame->pixel(x, y) & 0xFFFFFF) != want) return;
        }
      }
      same = true;
    });
    return same;
  };

  // Both ends stop also when an assertion ends the test early: each holds
  // the other's transport.
  const struct stopper {
    std::function<void()> stop;
    ~stopper() { stop(); }
  } at_end{[&] {
    encoder->stop();
    EXPECT_TRUE(sharer->wait_for("disconnect"));
    decoder->stop();
    EXPECT_TRUE(viewer->wait_for_disconnects(1));
    viewer->forward = nullptr;
  }};
  decoder->set_pixel_format("ZRLE_24");
  encoder->start();
  ASSERT_TRUE(eventually(shows_the_screen)) << "the first frame";

  const vexa_abi::Rect drawn{40, 30, 50, 20};
  client.fill(drawn, 0xE02010);
  ASSERT_TRUE(eventually(shows_the_screen)) << "the drawn rectangle";
  viewer->while_held(*decoder,
                     [&] { EXPECT_EQ(viewer->copy_of(viewer->frames)[0].frame->pixel(45, 35), 0xFFE02010u); });
  EXPECT_EQ(viewer->copy_of(viewer->drivers).back(), 6u) << "the viewer learns the driver kind";
}

}  // namespace
