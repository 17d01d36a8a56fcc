/*
 * Draws real frames of a QuorQuickView through OpenGL and compares the texture size it logs with
 * the one it stores in globals. The application is started once, ahead of the tests. A test sets
 * the context flag, seeds the size globals it checks with 7, far below the 4096 a real reading
 * must reach, and calls draw(). The globals belong to the process and not to a view, so the
 * seeding has to come before the view is shown.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
#include <string>
#include <vector>

#include "page_folders.h"
#include "qml_lumvar/video/frame_registry.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "x11_gl_app.h"

namespace {

// Views drawn with OpenGL on Xvfb through Mesa.
class x11_gl_environment : public testing::Environment {
public:
  void SetUp() override { x11_gl_app::start("main_view_x11_test"); }
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here may. The pointer
// exists to run the registration during static initialisation.
[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new x11_gl_environment);

constexpr const char* k_context_fix = "2021-11-24 QUORLUMVAR-4991 fix opengl context usage";
constexpr const char* k_line = "QuorQuickView: openGl created, maxSize: ";

class gl_view : public page_folders {
protected:
  // Shows a view of a page and lets it draw frames; the lines it logged
  // about the texture size.
  std::vector<std::string> draw(bool background) {
    put(resources.file("qml/page.qml"), "import QtQuick 2.15\nRectangle { width: 64; height: 48; color: \"red\" }\n");
    vexa_testing::log_catcher log({k_line});
    QuorQuickView view(nullptr, background);
    QSignalSpy swapped(&view, &QQuickWindow::frameSwapped);
    EXPECT_TRUE(view.pageOpen("qml/page.qml"));
    view.show();
    // Waiting for each swap before the next update keeps the four updates from merging into one
    // frame.
    for (int frame = 1; frame <= 4; ++frame) {
      view.update();
      EXPECT_TRUE(QTest::qWaitFor([&] { return swapped.count() >= frame; }, 30000)) << frame;
    }
    return log.snapshot();
  }
};

TEST_F(gl_view, a_shown_view_reads_the_texture_size_through_its_context_once) {
  vexa_testing::flag_switch fix(k_context_fix, true);
  g_image_ref_max_texture = 7;
  g_image_ref_max_texture_dep = 7;
  const std::vector<std::string> lines = draw(false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], k_line + std::to_string(g_image_ref_max_texture.load()));
  EXPECT_GE(g_image_ref_max_texture.load(), 4096);
  EXPECT_EQ(g_image_ref_max_texture_dep.load(), 7);
  EXPECT_EQ(g_qml_view_gl_checks.load(), 1);
}

TEST_F(gl_view, a_background_view_reads_nothing) {
  vexa_testing::flag_switch fix(k_context_fix, true);
  g_image_ref_max_texture = 7;
  EXPECT_TRUE(draw(true).empty());
  EXPECT_EQ(g_image_ref_max_texture.load(), 7);
  EXPECT_EQ(g_qml_view_gl_checks.load(), 0);
}

TEST_F(gl_view, without_the_context_fix_the_older_size_is_read_once_per_process) {
  vexa_testing::flag_switch fix(k_context_fix, false);
  g_image_ref_max_texture = 7;
  g_image_ref_max_texture_dep = 7;
  std::vector<std::string> lines = draw(false);
  const std::vector<std::string> second = draw(false);
  // The lines of both views are joined, so a single line in total shows that the second view read
  // nothing.
  lines.insert(lines.end(), second.begin(), second.end());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], k_line + std::to_string(g_image_ref_max_texture_dep.load()));
  EXPECT_GE(g_image_ref_max_texture_dep.load(), 4096);
  EXPECT_EQ(g_image_ref_max_texture.load(), 7);
  EXPECT_EQ(g_qml_view_gl_checks.load(), 0);
}

}  // namespace
