// The Qt Quick snapshot on a real X display: the window is grabbed as it
// is drawn and its items' texts are placed on the picture.

#include <gtest/gtest.h>

#include <QFocusEvent>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <cstdlib>
#include <string>

#include "QtUtils/tr_recorder.h"
#include "QtUtils/tr_status.h"
#include "support/recorder_support.h"
#include "x11_testing/x_servers.h"

namespace {

using namespace recorder_testing;
using qt_utils::TranslationStatus;
using vexa_testing::temp_folder;

// The application on an Xvfb display of the program's own.
class x11_application_environment : public application_environment {
public:
  void SetUp() override {
    // The display and the platform name have to come first: Qt picks its platform plugin when the
    // application object is constructed, so setting them later would have no effect.
    x11_testing::program_display("640x480x24");
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    application_environment::SetUp();
  }
};
[[maybe_unused]] testing::Environment* const g_application =
    testing::AddGlobalTestEnvironment(new x11_application_environment);

const char* const k_page = R"(import QtQuick 2.12
Rectangle {
  width: 240; height: 160; color: "#336699"
  Text { objectName: "join"; x: 10; y: 20; text: qsTr("Join a &session") }
  Item {
    x: 30; y: 60; width: 100; height: 40
    Text { x: 5; y: 6; width: 80; height: 20; text: qsTr("Session code") }
  }
  Text { x: 10; y: 120; visible: false; text: qsTr("Not shown yet") }
}
)";

TEST(TranslationRecorderX11, ShiftCtrlEListsTheQuickWindowsTextsOnItsPicture) {
  // Declared before the view so that it is in place while the page loads and its qsTr calls run,
  // and so that it is destroyed after the view.
  installed_recorder installed;
  temp_folder folder;
  vexa_testing::write_file(folder.file("page.qml"), k_page);
  QQuickView view;
  view.setTitle(QCoreApplication::translate("page", "Quor Lumvar"));
  view.setSource(QUrl::fromLocalFile(qt_utils::fromUtf8(folder.file("page.qml"))));
  ASSERT_EQ(view.status(), QQuickView::Ready);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

  // Both events are handed straight to the view, and sendEvent returns only after delivery, so
  // neither depends on a window manager or a keyboard.
  QFocusEvent focus(QEvent::FocusIn);
  QCoreApplication::sendEvent(&view, &focus);
  QKeyEvent key(QEvent::KeyPress, Qt::Key_E, Qt::ShiftModifier | Qt::ControlModifier);
  QCoreApplication::sendEvent(&view, &key);
  TranslationStatus* status = wait_for_status_window();
  ASSERT_NE(status, nullptr);

  EXPECT_EQ(status->picture().size(), QSize(240, 160));
  // This point lies below the visible texts, so it shows the bare page colour #336699; a blank
  // grab would fail here.
  EXPECT_EQ(status->picture().toImage().pixelColor(200, 150), QColor(0x33, 0x66, 0x99));

  auto* join = view.rootObject()->findChild<QQuickItem*>("join");
  ASSERT_NE(join, nullptr);
  // Places are in window coordinates: the nested text sits at 30 + 5 and 60 + 6, giving (35, 66).
  // The size of the join text follows from the font, so it is read from the item. The window title
  // belongs to no item and is expected with the whole picture as its place.
  const std::vector<listed_text> cases = {
      {"Quor Lumvar", "Ok", QRect(0, 0, 240, 160)},
      {"Join a <s/>session", "Ok", QRect(10, 20, int(join->width()), int(join->height()))},
      {"Session code", "Ok", QRect(35, 66, 80, 20)},
      // Hidden: listed from the recorded texts, without a place.
      {"Not shown yet", "No image", QRect(0, 0, 240, 160)},
  };
  expect_listed(*status, cases);
  const std::string document = status->document().to_string();
  EXPECT_NE(document.find("temporary=\"1\""), std::string::npos);
  EXPECT_NE(document.find("<context>page</context>"), std::string::npos);

  const std::string zip = folder.file("quick.zip");
  ASSERT_TRUE(status->saveData(qt_utils::fromUtf8(zip)));
  vexa_testing::run_tool("unzip -p '" + zip + "' translation_sources_image.png > '" + folder.file("image.png") + "'",
                         "");
  const std::string check = vexa_testing::run_tool("pngcheck '" + folder.file("image.png") + "'", "");
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(check.rfind("OK: ", 0), 0u) << check;
  EXPECT_NE(check.find("(240x160"), std::string::npos) << check;
}

}  // namespace
