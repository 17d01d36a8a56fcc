#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "frame_testing.h"
#include "qml_lumvar/video/frame_registry.h"
#include "x11_testing/x_servers.h"

namespace {

// Another process reads the frame from the X clipboard as a PNG image while
// this one serves the selection from its loop.
TEST(FrameClipboardOnX, AnotherProcessReadsTheFramesPixels) {
  const x11_testing::xvfb& display = x11_testing::program_display();
  ASSERT_TRUE(display.ready()) << display.errors();
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  frame_testing::app();
#ifdef QUOR_SINGLE_VIEW_FRAMES
  // Built once more with the multi-window flag off: the single-view frames'
  // registry and their copy.
  const auto switches = frame_testing::select_shared_frames(0);
  constexpr frame_registry_kind kind = frame_registry_kind::single_view;
#else
  const auto switches = frame_testing::select_shared_frames();
  constexpr frame_registry_kind kind = frame_registry_kind::shared_frames;
#endif
  image_ref_startup();
  frame_registry* registry = frame_registry::instance_of(kind);
  ASSERT_NE(registry, nullptr);

  constexpr int32_t width = 70, height = 40;
  const vexa_abi::refc_obj<vexa_abi::image_frame_ifc> frame(registry->allocate("clip", width, height, nullptr));
  // Red on the left, blue on the right, a green row; the fourth byte varies
  // and must not matter.
  frame->fill({0, 0, 35, height}, 0x12FF0000u);
  frame->fill({35, 0, 35, height}, 0xEE0000FFu);
  frame->fill({0, 20, width, 1}, 0x0000FF00u);
  ASSERT_TRUE(image_ref_to_clipboard("clip"));

  std::atomic<bool> done{false};
  std::string png, failure;
  std::thread reader([&] {
    try {
      png = x11_testing::run_x_tool(display, {"xclip", "-selection", "clipboard", "-t", "image/png", "-o"});
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    done = true;
  });
  const bool ended = frame_testing::process_until([&] { return done.load(); });
  reader.join();
  ASSERT_TRUE(ended);
  ASSERT_EQ(failure, "");

  const QImage image = QImage::fromData(QByteArray(png.data(), static_cast<int>(png.size())), "PNG");
  ASSERT_EQ(image.size(), QSize(width, height));
  struct Case {
    int x, y;
    QRgb rgb;
  };
  const Case cases[] = {{0, 0, 0xFF0000}, {34, 39, 0xFF0000}, {35, 0, 0x0000FF},
                        {69, 39, 0x0000FF}, {0, 20, 0x00FF00}, {69, 20, 0x00FF00}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(image.pixel(c.x, c.y) & 0xFFFFFF, c.rgb);
  }
  frame->unregister();
}

}  // namespace
