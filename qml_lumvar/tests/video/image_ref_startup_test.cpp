/*
 * Runs the start-up that puts shared frames behind the host's allocation hook, then uses the
 * frames through that hook, the registry and the clipboard. image_ref_startup has to come first,
 * since the registry instance and the installed hook are read only after it. The flag selection
 * stays in a local for the length of each test. The last test calls the hook directly to show that
 * bad arguments and an owner's exception come back as null.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>

#include <string>
#include <vector>

#include "base/core/exception.h"
#include "common/plugin-host/plugin_abi.h"
#include "frame_startup_checks.h"
#include "frame_testing.h"
#include "qml_lumvar/video/frame_registry.h"
#include "testing/log_catcher.h"

namespace {

using frame_testing::host;

TEST(ImageRefStartup, TheSharedFramesServeTheHostsFrameAllocationAndItsCounters) {
  frame_testing::app();
  host();
  const auto switches = frame_testing::select_shared_frames();
  image_ref_startup();
  frame_registry* registry = frame_registry::instance();
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(g_plugin_abi_impl_frame_alloc, &frame_registry::allocate_hook);
  image_ref_startup();
  EXPECT_EQ(frame_registry::instance(), registry) << "one registry per process";

  frame_testing::expect_host_serves_frames(*registry);
}

TEST(ImageRefStartup, TheClipboardGetsTheWholeFrameOrIsLeftAlone) {
  frame_testing::app();
  const auto switches = frame_testing::select_shared_frames();
  image_ref_startup();
  frame_registry* registry = frame_registry::instance();
  ASSERT_NE(registry, nullptr);
  const vexa_abi::refc_obj<vexa_abi::image_frame_ifc> frame(registry->allocate("clip", 3, 2, nullptr));
  // Later fills overwrite earlier ones: all blue, then column 1 red, then pixel (2,1) green. The
  // rows end as blue, red, blue and blue, red, green.
  frame->fill({0, 0, 3, 2}, 0xFF0000FFu);
  frame->fill({1, 0, 1, 2}, 0xFFFF0000u);
  frame->fill({2, 1, 1, 1}, 0x0000FF00u);

  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText("before");
  EXPECT_FALSE(image_ref_to_clipboard("no such frame"));
  EXPECT_EQ(clipboard->text(), "before");

  ASSERT_TRUE(image_ref_to_clipboard("clip"));
  const QImage image = clipboard->image().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(image.size(), QSize(3, 2));
  struct Case {
    int x, y;
    QRgb rgb;
  };
  const Case cases[] = {{0, 0, 0x0000FF}, {1, 0, 0xFF0000}, {2, 0, 0x0000FF},
                        {0, 1, 0x0000FF}, {1, 1, 0xFF0000}, {2, 1, 0x00FF00}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    // The mask drops the top byte, which the fills set to 0xFF in two cases and to 0 in the green
    // one.
    EXPECT_EQ(image.pixel(c.x, c.y) & 0xFFFFFF, c.rgb);
  }
  frame->unregister();
}

// An owner whose first call fails, as a plug-in's may.
class throwing_owner final : public frame_testing::recording_owner {
public:
  void qt_mouse_event(int32_t, const vexa_abi::Point*, int32_t) override { throw vexa::exception("owner gone"); }
};

TEST(ImageRefStartup, TheHookAnswersNullForMissingArgumentsAndFailuresWithoutThrowing) {
  frame_testing::app();
  const auto switches = frame_testing::select_shared_frames();
  image_ref_startup();
  const std::string name = "hooked";
  const int32_t size[2] = {4, 4};
  EXPECT_EQ(frame_registry::allocate_hook(nullptr, &name, size, nullptr), nullptr);
  EXPECT_EQ(frame_registry::allocate_hook(xapi_in<std::string>::local(), nullptr, size, nullptr), nullptr);
  EXPECT_EQ(frame_registry::allocate_hook(xapi_in<std::string>::local(), &name, nullptr, nullptr), nullptr);

  throwing_owner owner;
  vexa_testing::log_catcher log({"frame: allocation failed"});
  // The owner throws while the frame is being allocated. The hook must log once, leave nothing
  // registered under the name and drop its hold on the owner, which is a local here.
  EXPECT_EQ(frame_registry::allocate_hook(xapi_in<std::string>::local(), &name, size, &owner), nullptr);
  EXPECT_EQ(log.snapshot().size(), 1u);
  EXPECT_FALSE(frame_registry::instance()->frame(name));
  EXPECT_EQ(owner.count.load(), 0);
}

}  // namespace
