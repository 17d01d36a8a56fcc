#include "qml_lumvar/qml-module/input_item.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>
#include <memory>
#include <string>

#include "qml_lumvar/video/video_output.h"
#include "testing/log_catcher.h"

namespace {

constexpr int k_bound_ms = 30000;

QApplication& app() {
  static int argc = 1;
  static char name[] = "input_item_test";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = [] {
    auto* made = new QApplication(argc, argv);
    register_video_qml_types();
    return made;
  }();
  return *instance;
}

// A page that lays an input item over a mouse area (its child) and over
// a mouse area below it, and counts what each area receives.
class InputItem : public testing::Test {
protected:
  void SetUp() override {
    QQmlComponent component(&engine_);
    component.setData(
        "import QtQuick 2.12\n"
        "import QuorLumvar 1.0\n"
        "Item {\n"
        "  width: 200; height: 200\n"
        "  property int belowPresses: 0\n"
        "  property int childPresses: 0\n"
        "  property int childReleases: 0\n"
        "  property int childDoubleClicks: 0\n"
        "  property int childWheels: 0\n"
        "  property int keys: 0\n"
        "  focus: true\n"
        "  Keys.onPressed: keys += 1\n"
        "  MouseArea { anchors.fill: parent; onPressed: belowPresses += 1 }\n"
        "  QuorInput {\n"
        "    objectName: 'input'; anchors.fill: parent\n"
        "    MouseArea {\n"
        "      anchors.fill: parent\n"
        "      onPressed: childPresses += 1\n"
        "      onReleased: childReleases += 1\n"
        "      onDoubleClicked: childDoubleClicks += 1\n"
        "      onWheel: childWheels += 1\n"
        "    }\n"
        "  }\n"
        "}\n",
        QUrl::fromLocalFile("/input.qml"));
    root_.reset(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_NE(root_, nullptr) << component.errorString().toStdString();
    input_ = root_->findChild<QQuickItem*>("input");
    ASSERT_NE(input_, nullptr);
    window_.resize(200, 200);
    root_->setParentItem(window_.contentItem());
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_, k_bound_ms));
    root_->forceActiveFocus();
  }

  int count(const char* name) const { return root_->property(name).toInt(); }

  QApplication& app_ = app();
  QQmlEngine engine_;
  QQuickWindow window_;
  std::unique_ptr<QQuickItem> root_;
  QQuickItem* input_ = nullptr;
};

TEST_F(InputItem, AnEnabledItemTakesPressesAndKeepsButtonEventsFromItsChildren) {
  vexa_testing::log_catcher log({"input: "});
  QTest::mouseClick(&window_, Qt::LeftButton, {}, QPoint(50, 50));
  EXPECT_EQ(count("childPresses"), 0);
  EXPECT_EQ(count("childReleases"), 0);
  EXPECT_EQ(count("belowPresses"), 0);
  const std::vector<std::string> lines = log.snapshot();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind("input: filter this: ", 0) == 0 &&
                                                           l.find(" type: 2") != std::string::npos; }),
            lines.end());
}

TEST_F(InputItem, ADisabledItemLetsPressesThroughAndFiltersNothing) {
  input_->setEnabled(false);
  vexa_testing::log_catcher log({"input: filter"});
  QTest::mouseClick(&window_, Qt::LeftButton, {}, QPoint(50, 50));
  EXPECT_EQ(count("belowPresses"), 1);
  EXPECT_TRUE(log.snapshot().empty());
}

TEST_F(InputItem, DoubleClicksAndWheelsPassTheFilter) {
  QTest::mouseDClick(&window_, Qt::LeftButton, {}, QPoint(50, 50));
  EXPECT_EQ(count("childPresses"), 0);
  EXPECT_EQ(count("childDoubleClicks"), 1);
  QWheelEvent wheel(QPointF(50, 50), window_.mapToGlobal(QPoint(50, 50)), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&window_, &wheel);
  EXPECT_EQ(count("childWheels"), 1);
}

TEST_F(InputItem, KeysAreNeverConsumed) {
  input_->forceActiveFocus();
  ASSERT_TRUE(input_->hasActiveFocus());
  // The key travels on to the page below the focused input item.
  QTest::keyClick(&window_, Qt::Key_A);
  EXPECT_EQ(count("keys"), 1);
}

}  // namespace
