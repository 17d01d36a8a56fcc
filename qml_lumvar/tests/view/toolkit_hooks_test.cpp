/*
 * Checks the table of page files built into the program and the two hooks that the toolkit calls
 * back into. The import check must answer from that table and not from the disk, and its hook
 * pointer stays null until it is installed. The flickable hook is tested with real mouse events on
 * a small window, where the Flickable's child filter flag shows whether it may take the mouse from
 * the item inside it.
 */
#include "qml_lumvar/view/toolkit_hooks.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <memory>
#include <set>
#include <string>

#include "qml_lumvar/startup/resources.h"
#include "testing/support.h"

namespace {

// Upper limit for the wait until a window is exposed; the wait ends as soon as that happens.
constexpr int k_bound_ms = 30000;

TEST(QmlFiles, TheTableListsEveryPageOnceBelowTheQmlFolder) {
  int count = 0;
  const char* const* files = quor_lumvar::quor_qml_files(count);
  ASSERT_EQ(count, 189);
  EXPECT_STREQ(files[0], "client/hoverbar.qml");
  EXPECT_STREQ(files[188], "style/QuorStyles.qml");
  std::set<std::string> unique;
  for (int i = 0; i < count; ++i) {
    const std::string name = files[i];
    SCOPED_TRACE(name);
    EXPECT_TRUE(unique.insert(name).second);
    EXPECT_NE(name.front(), '/');
    // Needs names of at least four characters, since a shorter one would make the start position
    // wrap round and substr throw.
    EXPECT_EQ(name.substr(name.size() - 4), ".qml");
  }
}

TEST(QmlImportExists, AnswersFromTheTableAloneInItsOwnSpelling) {
  // Ends in a slash, as the cases show: folder + "root.qml" is found, while folder + "/root.qml"
  // has a doubled slash and is not, because paths are compared as spelled.
  const std::string folder = lumvar_qml::get_resource_path("qml", "");
  // A page file that exists on disk but is no program page.
  vexa_testing::temp_folder disk;
  vexa_testing::write_file(disk.file("extra.qml"), "import QtQuick 2.0\nItem {}\n");
  struct Case {
    std::string path;
    bool exists;
  };
  const Case cases[] = {
      {folder + "root.qml", true},
      {folder + "common/CompatControls/Test/ToastMessage.qml", true},
      {folder + "common/NotAPage.qml", false},
      {folder + "/root.qml", false},
      {"qml/root.qml", false},
      {disk.file("extra.qml"), false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lumvar_qml::qml_import_exists(QString::fromStdString(c.path)), c.exists);
  }
  // Holds only while nothing earlier in the process has installed the hook, and the hook stays
  // installed after this test.
  EXPECT_EQ(lumvar_qml::qml_import_exists_hook, nullptr);
  lumvar_qml::install_import_hook();
  ASSERT_NE(lumvar_qml::qml_import_exists_hook, nullptr);
  EXPECT_TRUE(lumvar_qml::qml_import_exists_hook(QString::fromStdString(folder + "root.qml")));
}

class FlickableHook : public testing::Test {
protected:
  // A flickable wider than its window around a text item.
  void load(const char* type, const char* properties) {
    const QString page = QString(
                             "import QtQuick 2.12\n"
                             "Flickable { width: 200; height: 60; contentWidth: 2000; contentHeight: 60\n"
                             "  %1 { width: 2000; height: 60; %2 } }\n")
                             .arg(type, properties);
    component_ = std::make_unique<QQmlComponent>(&engine_);
    component_->setData(page.toUtf8(), QUrl::fromLocalFile("/page.qml"));
    root_.reset(qobject_cast<QQuickItem*>(component_->create()));
    ASSERT_NE(root_, nullptr) << component_->errorString().toStdString();
    window_ = std::make_unique<QQuickWindow>();
    window_->resize(200, 60);
    root_->setParentItem(window_->contentItem());
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), k_bound_ms));
  }

  bool flickable_filters() const { return root_->filtersChildMouseEvents(); }

  // QApplication keeps references to argc and argv, so these three are declared before app_ and
  // outlive it.
  int argc_ = 1;
  char name_[16] = "hooks_test";
  char* argv_[2] = {name_, nullptr};
  QApplication app_{argc_, argv_};
  QQmlEngine engine_;
  std::unique_ptr<QQmlComponent> component_;
  std::unique_ptr<QQuickWindow> window_;
  // Declared last and so destroyed first, before its window, the engine and the application. Its
  // place in the window is only a visual parent, which does not own it.
  std::unique_ptr<QQuickItem> root_;
};

TEST_F(FlickableHook, ATextItemThatSelectsByMouseKeepsTheMouseFromPressToRelease) {
  lumvar_qml::install_flickable_hook();
  struct Case {
    const char* type;
    const char* properties;
    bool released;
  };
  const char* const text = "text: 'one two three four five six seven eight nine ten'";
  // The last row has the property but is no text item, so the name selectByMouse alone must not
  // switch the filter off.
  const Case cases[] = {
      {"TextInput", "selectByMouse: true", true},
      {"TextEdit", "selectByMouse: true", true},
      {"TextInput", "selectByMouse: false", false},
      {"Item", "property bool selectByMouse: true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.properties);
    // A plain Item has no text property, and assigning one would keep the page from loading.
    const std::string properties = std::string(c.properties) + (std::string(c.type) == "Item" ? "" : "; " + std::string(text));
    load(c.type, properties.c_str());
    // A failed ASSERT inside load() returns from load() only, so the test has to stop here itself
    // before it uses a missing window.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(flickable_filters());
    QTest::mousePress(window_.get(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 30));
    EXPECT_EQ(flickable_filters(), !c.released);
    QTest::mouseRelease(window_.get(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 30));
    EXPECT_TRUE(flickable_filters());
    root_.reset();
    window_.reset();
  }
}

}  // namespace
