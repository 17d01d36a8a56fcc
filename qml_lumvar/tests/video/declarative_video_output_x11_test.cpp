// The single-view frames' video item drawing with OpenGL on an X display
// of the program's own, started with the multi-window flag off: when a
// present's completion goes.

#include "qml_lumvar/video/declarative_video_output.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "frame_testing.h"
#include "qml_lumvar/video/frame_registry.h"
#include "testing/flag_switch.h"
#include "video_output_testing.h"
#include "x11_gl_app.h"

namespace {

using video_output_testing::k_bound_ms;
using video_output_testing::process_until;
using video_output_testing::recording_completion;
using video_output_testing::recording_owner;
using video_output_testing::test_frame;

using Item = lumvar_qml::single_view::QQuorDeclarativeVideoOutput;

// A run with QSG_RENDER_LOOP=threaded set from outside renders on a thread
// of its own.
class x11_gl_environment : public testing::Environment {
public:
  void SetUp() override {
    x11_gl_app::start("declarative_video_output_x11_test");
    const vexa_testing::flag_switch selection(frame_testing::k_selection_flags[0], false);
    image_ref_startup();
  }
};
[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new x11_gl_environment);

// What the completion went through, as seen at each rendering and swap.
struct completion_seen {
  int32_t presents;
  int32_t references;
};

TEST(SingleViewItemOnX, ACompletionGoesOnlyAfterTheSwapOfTheFrameThatShowedIt) {
  ASSERT_NE(frame_registry::instance_of(frame_registry_kind::single_view), nullptr);
  QQmlEngine engine;
  QQuickWindow window;
  QQmlComponent component(&engine);
  component.setData("import QuorLumvar 1.0\nQuorVideoOutput { width: 200; height: 100 }",
                    QUrl::fromLocalFile("/swap.qml"));
  std::unique_ptr<Item> item(qobject_cast<Item*>(component.create()));
  ASSERT_NE(item, nullptr) << component.errorString().toStdString();
  recording_completion completion;
  std::mutex mutex;
  std::vector<completion_seen> at_rendering, at_swap;
  // Direct: on the render thread when there is one, as the window emits.
  // Connected before the item joins the window, so that they run before
  // the item's own swap handling can release anything.
  QObject::connect(
      &window, &QQuickWindow::afterRendering, &window,
      [&] {
        const std::lock_guard<std::mutex> lock(mutex);
        at_rendering.push_back({completion.presents.load(), completion.count.load()});
      },
      Qt::DirectConnection);
  QObject::connect(
      &window, &QQuickWindow::frameSwapped, &window,
      [&] {
        const std::lock_guard<std::mutex> lock(mutex);
        at_swap.push_back({completion.presents.load(), completion.count.load()});
      },
      Qt::DirectConnection);

  window.setGeometry(0, 0, 200, 100);
  item->setParentItem(window.contentItem());
  recording_owner owner(8);
  test_frame frame("swap", 200, 100, &owner);
  ASSERT_TRUE(frame);
  item->setPath("swap");
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, k_bound_ms));
  ASSERT_TRUE(process_until([&] { return item->contentSize() == QSize(200, 100); }));

  frame->fill({0, 0, 10, 10}, 0xffff0000);
  frame->present_with(&completion);
  ASSERT_TRUE(process_until([&] { return completion.count == 0; }));
  QObject::disconnect(&window, nullptr, &window, nullptr);

  EXPECT_EQ(completion.presents, 1);
  EXPECT_EQ(completion.last_released_on.load(), QThread::currentThread()) << "released on the GUI thread";
  const std::lock_guard<std::mutex> lock(mutex);
  // The rendering that showed the present told the completion, which was
  // still held when that frame was swapped.
  auto shown = std::find_if(at_rendering.begin(), at_rendering.end(),
                            [](const completion_seen& seen) { return seen.presents == 1; });
  ASSERT_NE(shown, at_rendering.end());
  EXPECT_GT(shown->references, 0);
  auto swapped = std::find_if(at_swap.begin(), at_swap.end(),
                              [](const completion_seen& seen) { return seen.presents == 1; });
  ASSERT_NE(swapped, at_swap.end());
  EXPECT_GT(swapped->references, 0) << "not released before the swap";
  item.reset();
}

}  // namespace
