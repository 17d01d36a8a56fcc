#include "qml_lumvar/qml-module/qml_module.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMetaType>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRect>
#include <QSignalSpy>

#include <memory>
#include <string>

#include "base/host/api_table.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_startup.h"
#include "qml_lumvar/qml-module/quor_window.h"
#include "testing/config_roots.h"
#include "testing/support.h"

namespace {

// The application, the host and the module's registrations; once per
// process.
void start() {
  static int argc = 1;
  static char name[] = "qml_module_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  static vexa_testing::temp_folder user_root;
  static vexa_testing::temp_folder machine_root;
  static vexa_testing::config_roots roots(user_root.path(), machine_root.path());
  static const bool started = [] {
    static vexa::init::api_table services{};
    vexa::init::fill_api(services);
    plugin::program_startup(&services, false, {});
    QuorState::init();
    return true;
  }();
  (void)app;
  (void)started;
}

class qml_module : public testing::Test {
protected:

  // The page's root object, or null with the component's errors in error.
  std::unique_ptr<QObject> create(const std::string& body, std::string& error) {
    QQmlComponent component(&engine);
    component.setData(QByteArray::fromStdString("import QtQuick 2.15\nimport QuorLumvar 1.0\n" + body),
                      QUrl("qrc:/fixture.qml"));
    std::unique_ptr<QObject> object(component.create());
    if (!object) error = component.errorString().toStdString();
    return object;
  }

  const bool started_ = (start(), true);
  QQmlEngine engine;
};

TEST_F(qml_module, a_page_of_the_module_creates_its_elements_and_reads_its_enumerations) {
  struct Case {
    const char* name;
    std::string body;
    std::string value;  // of the root's "v"; empty: the page fails to create
    std::string error = "";
  };
  const Case cases[] = {
      {"a state element and a window element",
       "Item { property string v: s.rootPath + ':' + w.windowMaximized\n"
       "  QuorState { id: s; rootPath: 'p' }\n  QuorWindow { id: w } }\n",
       "p:false"},
      {"the navigation status of an empty list", "Item { property int v: ListNavigationStatus.List_Empty }\n", "3"},
      {"the select action", "Item { property int v: ListNavigationAction.Select }\n", "4"},
      {"the last status", "Item { property int v: ListNavigationStatus.Action_Unknown }\n", "4"},
      {"an action holder cannot be made", "Item { ListNavigationAction {} }\n", "", "Enum cannot be created"},
      {"a status holder cannot be made", "Item { ListNavigationStatus {} }\n", "", "Enum cannot be created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::unique_ptr<QObject> page = create(c.body, error);
    if (c.value.empty()) {
      EXPECT_FALSE(page);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    } else {
      ASSERT_TRUE(page) << error;
      EXPECT_EQ(page->property("v").toString().toStdString(), c.value);
    }
  }
}

TEST_F(qml_module, a_new_window_element_has_no_geometry_and_a_page_write_is_not_announced) {
  std::string error;
  std::unique_ptr<QObject> page =
      create("QuorWindow { property rect before: windowGeometry\n"
             "  function write() { windowGeometry = Qt.rect(10, 20, 300, 200); windowMaximized = true } }\n",
             error);
  ASSERT_TRUE(page) << error;
  auto* window = qobject_cast<QuorWindow*>(page.get());
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->windowMaximized());
  const QRect before = page->property("before").toRect();
  EXPECT_EQ(before.topLeft(), QPoint(-1, -1));
  EXPECT_TRUE(before.isEmpty());
  QSignalSpy geometry(window, &QuorWindow::changedWindowGeometry);
  QSignalSpy maximized(window, &QuorWindow::changedWindowMaximized);
  ASSERT_TRUE(QMetaObject::invokeMethod(window, "write"));
  EXPECT_EQ(window->windowGeometry(), QRect(10, 20, 300, 200));
  EXPECT_TRUE(window->windowMaximized());
  EXPECT_EQ(geometry.count(), 0);
  EXPECT_EQ(maximized.count(), 0);
}

TEST_F(qml_module, the_data_types_of_queued_calls_are_known_by_name) {
  for (const char* name : {"QJSCB_t", "std::string", "vexa::refc_obj<js_bridge_item_exec>",
                           "vexa::refc_obj<js_bridge_item_result>", "netbuf"}) {
    EXPECT_NE(QMetaType::type(name), QMetaType::UnknownType) << name;
  }
}

}  // namespace
