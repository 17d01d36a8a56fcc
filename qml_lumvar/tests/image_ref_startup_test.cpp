#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>

#include <string>
#include <vector>

#include "base/api_table.h"
#include "base/exception.h"
#include "common/plugin_abi.h"
#include "common/plugin_host.h"
#include "frame_testing.h"
#include "qml_lumvar/frame_registry.h"
#include "testing/log_catcher.h"

namespace {

// The program's host, started once.
plugin_abi::init_ifc& host() {
  static vexa::init::api_table services{};
  plugin::init_base(&services);
  return *plugin_abi::g_init_ifc;
}

vexa_abi::image_frame_ifc* allocate_through_host(const std::string& name, int32_t width, int32_t height) {
  auto* api = static_cast<plugin::frame_alloc_ifc*>(host().query_api(plugin::k_frame_alloc_api));
  const int32_t size[2] = {width, height};
  return api->frame_alloc(xapi_in<std::string>::local(), &name, size, nullptr);
}

TEST(ImageRefStartup, AnySelectionFlagOffLeavesTheFramesToTheOlderImplementation) {
  frame_testing::app();
  struct Case {
    int off;
    bool warns;  // the multi-window flag alone is on
  };
  const Case cases[] = {{0, false}, {1, true}, {6, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(frame_testing::k_selection_flags[c.off]);
    const auto switches = frame_testing::select_shared_frames(c.off);
    frame_registry* const before = frame_registry::instance();
    const plugin_abi_frame_alloc_fn hook = g_plugin_abi_impl_frame_alloc;
    vexa_testing::log_catcher log({"flags: ", "seams: "});
    image_ref_startup();
    std::vector<std::string> expected;
    if (c.warns) {
      expected = {"flags: possible flags error!!",
                  "flags: not using QUORLUMVAR-5378 show single frame buffer in multiple windows"};
    }
    expected.push_back("seams: not built yet: image_ref_startup_deprecated");
    EXPECT_EQ(log.snapshot(), expected);
    EXPECT_EQ(frame_registry::instance(), before);
    EXPECT_EQ(g_plugin_abi_impl_frame_alloc, hook);
    EXPECT_FALSE(image_ref_to_clipboard("anything"));
  }
}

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

  frame_testing::recording_view view;
  ASSERT_FALSE(registry->attach_view("host frame", &view));
  const vexa_abi::refc_obj<vexa_abi::image_frame_ifc> frame(allocate_through_host("host frame", 4, 3));
  ASSERT_TRUE(frame);
  EXPECT_EQ(registry->frame("host frame").raw(), frame.raw());
  EXPECT_EQ(allocate_through_host("refused", 0, 3), nullptr);

  const int32_t images = lumvar_qml::counters::qml_image_ref.load();
  vexa_testing::log_catcher log({"counters: "});
  plugin::dump_counters();
  const std::vector<std::string> lines = log.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"qml_image_ref_count\" : " + std::to_string(images)), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"qml_video_count\" : 0"), std::string::npos) << lines[0];

  frame->unregister();
  registry->detach_view("host frame", &view);
}

TEST(ImageRefStartup, TheClipboardGetsTheWholeFrameOrIsLeftAlone) {
  frame_testing::app();
  const auto switches = frame_testing::select_shared_frames();
  image_ref_startup();
  frame_registry* registry = frame_registry::instance();
  ASSERT_NE(registry, nullptr);
  const vexa_abi::refc_obj<vexa_abi::image_frame_ifc> frame(registry->allocate("clip", 3, 2, nullptr));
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
  EXPECT_EQ(frame_registry::allocate_hook(xapi_in<std::string>::local(), &name, size, &owner), nullptr);
  EXPECT_EQ(log.snapshot().size(), 1u);
  EXPECT_FALSE(frame_registry::instance()->frame(name));
  EXPECT_EQ(owner.count.load(), 0);
}

}  // namespace
