#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/plugin-host/plugin_host.h"
#include "frame_testing.h"
#include "qml_lumvar/video/frame_registry.h"
#include "testing/log_catcher.h"

namespace frame_testing {

// What either frame implementation's start-up must give plug-ins and the
// host: frames allocated through the host's hook land in registry and reach
// its watchers, bad sizes are refused, and the counter dump shows the live
// images and no live item.
inline void expect_host_serves_frames(frame_registry& registry) {
  recording_view view;
  ASSERT_FALSE(registry.attach_view("host frame", &view));
  const vexa_abi::refc_obj<vexa_abi::image_frame_ifc> frame(allocate_through_host("host frame", 4, 3));
  ASSERT_TRUE(frame);
  EXPECT_EQ(registry.frame("host frame").raw(), frame.raw());
  EXPECT_EQ(allocate_through_host("refused", 0, 3), nullptr);
  EXPECT_TRUE(process_until([&] { return !view.events.empty(); }));
  for (const recording_view::entry& event : view.events) EXPECT_EQ(event.type, QtFrameChanged::k_type);

  const int32_t images = lumvar_qml::counters::qml_image_ref.load();
  vexa_testing::log_catcher log({"counters: "});
  plugin::dump_counters();
  const std::vector<std::string> lines = log.snapshot();
  EXPECT_EQ(lines.size(), 1u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("\"qml_image_ref_count\" : " + std::to_string(images)), std::string::npos) << line;
    EXPECT_NE(line.find("\"qml_video_count\" : 0"), std::string::npos) << line;
  }

  frame->unregister();
  registry.detach_view("host frame", &view);
  drain();
}

}  // namespace frame_testing
