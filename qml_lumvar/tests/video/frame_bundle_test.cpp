#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/host/api_table.h"
#include "base/host/init.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_startup.h"
#include "frame_bundle_picture.h"
#include "frame_testing.h"
#include "qml_lumvar/video/frame_registry.h"

namespace {

// A bundle with its own copy of the runtime allocates a frame through its
// host interface and draws; the GUI's side sees the frame arrive and reads
// the same pixels.
TEST(FrameBundle, ABundleDrawsIntoAFrameThatTheHostShows) {
  frame_testing::app();
  static auto* const services = new vexa::init::api_table();  // handed to the bundle for good
  vexa::init::fill_api(*services);
  g_hinit = services;
  ASSERT_TRUE(plugin::init_base(services));
  const auto switches = frame_testing::select_shared_frames();
  image_ref_startup();
  frame_registry* registry = frame_registry::instance();
  ASSERT_NE(registry, nullptr);
  frame_testing::recording_view view;
  registry->attach_view(frame_bundle::k_name, &view);

  plugin::load_static_path(FRAME_BUNDLE_PATH);

  ASSERT_TRUE(frame_testing::process_until([&] { return view.events.size() >= 2; }));
  ASSERT_EQ(view.events[0].type, QtFrameChanged::k_type);
  ASSERT_TRUE(view.events[0].image);
  EXPECT_EQ(view.events[1].type, QtPresentTiled::k_type);
  EXPECT_EQ(view.events[1].mask, 1u);
  const vexa_abi::refc_obj<vexa_abi::image_frame_ifc> frame = registry->frame(frame_bundle::k_name);
  ASSERT_TRUE(frame);
  std::vector<uint32_t> pixels(frame_bundle::k_width * frame_bundle::k_height);
  frame->read({0, 0, frame_bundle::k_width, frame_bundle::k_height}, reinterpret_cast<uint8_t*>(pixels.data()),
              frame_bundle::k_width * 4);
  int wrong = 0;
  for (int32_t y = 0; y < frame_bundle::k_height; ++y)
    for (int32_t x = 0; x < frame_bundle::k_width; ++x)
      if (pixels[y * frame_bundle::k_width + x] != frame_bundle::expected(x, y)) ++wrong;
  EXPECT_EQ(wrong, 0);
  // The strip the views upload holds the same bytes.
  const image_strip& strip = view.events[0].image->strips()[0];
  EXPECT_EQ(std::memcmp(strip.pixels, pixels.data(), pixels.size() * 4), 0);
  registry->detach_view(frame_bundle::k_name, &view);
}

}  // namespace
