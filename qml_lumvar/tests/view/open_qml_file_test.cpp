/*
 * Opens QML pages through openQMLFile and checks the views that come back. The fixture builds one
 * shared application object before its folders are set up, and each test then puts page files into
 * the resource or instance folder and opens them by relative path. Loading goes on in the event
 * loop, so tests wait for the root object or for the error signal before they look at results. One
 * test unpacks the packed archives instead and checks that the files named there exist.
 */
#include "qml_lumvar/view/open_qml_file.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QGuiApplication>
#include <QWindow>
#include <QPointer>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <string>

#include "QtUtils/utf8.h"
#include "base/files/fs.h"
#include "base/files/kv_file.h"
#include "base/files/lz_extract.h"
#include "base/files/xfile.h"
#include "base/net-buffers/netbuf.h"
#include "common/config/locations.h"
#include "qml_lumvar/app/application.h"
#include "qml_lumvar/startup/resources.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "page_folders.h"
#include "testing/support.h"

namespace {

// Built on the first call and handed out again on later ones. The argument count and array are
// static because a Qt application keeps referring to them for as long as it exists.
QMLApplication& application() {
  static int argc = 1;
  static char name[] = "open_qml_file_test";
  static char* argv[] = {name, nullptr};
  static QMLApplication::env env(argc, argv);
  static QMLApplication* app = new QMLApplication(&env);  // lives as long as the process
  return *app;
}

// The application object exists for every page.
class open_page : public page_folders {
protected:
  // Creates the application ahead of the base set-up; after the first test this call just returns
  // the existing object.
  void SetUp() override {
    application();
    page_folders::SetUp();
  }
};

// Waits until the view's page is there; false when it failed or never came.
bool page_loaded(QQuickView* view) {
  // The root object stays null until loading has finished, and the wait keeps events running
  // meanwhile. A page with errors is not noticed early: it uses up the whole 60 seconds before
  // this gives false.
  return QTest::qWaitFor([&] { return view->rootObject() != nullptr; }, 60000);
}

// Two outcomes are told apart: no view at all, with just the opening line logged, or a view that
// emits pageError, never gets a root object and logs more than the opening line.
TEST_F(open_page, a_page_that_cannot_be_had_gives_no_view_or_a_view_that_reports_it) {
  struct Case {
    const char* name;
    std::string path;
    std::string file;     // relative to the resource folder; empty: none written
    std::string content;
    bool view;            // the file is there, so a view reports the failure
  };
  const Case cases[] = {
      {"missing file", "qml/missing.qml", "", "", false},
      {"no known first folder", "pages/Main.qml", "pages/Main.qml", "import QtQuick 2.15\nItem {}\n", false},
      {"syntax error", "qml/broken.qml", "qml/broken.qml", "import QtQuick 2.15\nItem { width: }\n", true},
      {"unknown type", "qml/unknown.qml", "qml/unknown.qml", "import QtQuick 2.15\nNoSuchItem {}\n", true},
      {"import through a runtime URL that has no file", "qml/lib.qml", "qml/lib.qml",
       "import QtQuick 2.15\nimport \"runtime://qml_lib/none.js\" as L\nItem { width: L.w }\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.file.empty()) put(resources.file(c.file), c.content);
    // Counted per case, before opening, so that the comparison at the end of the pass sees just
    // what this case left behind.
    const int windows = QGuiApplication::topLevelWindows().size();
    // Has to exist before the open call, since the first line expected below is logged by that
    // call.
    vexa_testing::log_catcher log({"QuorQuickView: "});
    std::unique_ptr<QuorQuickView> view(openQMLFile(c.path, false, "ss.1_d"));
    EXPECT_EQ(view != nullptr, c.view);
    if (view) {
      // The spy connects after openQMLFile has returned, so it counts only errors reported later,
      // while the wait runs the event loop.
      QSignalSpy error(view.get(), &QuorQuickView::pageError);
      EXPECT_TRUE(QTest::qWaitFor([&] { return error.count() > 0; }, 60000));
      EXPECT_FALSE(view->rootObject());
      // The view is itself a top-level window; it must be gone before the windows are counted
      // again.
      view.reset();
    }
    EXPECT_EQ(QGuiApplication::topLevelWindows().size(), windows);
    const std::vector<std::string> lines = log.snapshot();
    // Stops the test here if nothing was logged, as the next check reads the first element.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "QuorQuickView: opening: " + c.path);
    EXPECT_EQ(lines.size() > 1, c.view);
  }
}

TEST_F(open_page, a_page_sees_its_state_path_the_application_and_the_context_variables) {
  // The page copies each name it sees into a property of its root item, where the test can read it
  // through QObject::property.
  put(resources.file("qml/page.qml"),
      "import QtQuick 2.15\n"
      "Item {\n"
      "  property string title: \"Page title\"\n"
      "  property string root: rootPath\n"
      "  property string platform: QuorApp.base_platform\n"
      "  property string colour: accent\n"
      "  property real factor: pps\n"
      "}\n");
  // Set before any view opens, because the page's bindings read these names while it loads. They
  // are set on the application object that all tests of the process share.
  application().setContextVariable(QStringLiteral("accent"), QStringLiteral("#336699"));
  application().setContextVariable(QStringLiteral("pps"), 1.5);
  struct Case {
    std::string state_path;
    std::string root;
  };
  // A root path ends in one dot: "ss.1_d" gains it, "ss.2_c." keeps the one it has, and an empty
  // path stays empty.
  const Case cases[] = {{"ss.1_d", "ss.1_d."}, {"ss.2_c.", "ss.2_c."}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state_path);
    std::unique_ptr<QQuickView> view(openQMLFile("qml/page.qml", false, c.state_path));
    ASSERT_TRUE(view);
    ASSERT_TRUE(page_loaded(view.get()));
    QObject* page = view->rootObject();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->property("root").toString(), qt_utils::fromUtf8(c.root));
    EXPECT_EQ(page->property("platform").toString(), QStringLiteral("linux"));
    EXPECT_EQ(page->property("colour").toString(), QStringLiteral("#336699"));
    EXPECT_EQ(page->property("factor").toDouble(), 1.5);
    EXPECT_EQ(view->title(), QStringLiteral("Page title"));
    // Opening does not show the window, even once the page has loaded.
    EXPECT_FALSE(view->isVisible());
    // What the application object asks of the window that gets the focus.
    auto* info = dynamic_cast<PageWindowInfo*>(static_cast<QWindow*>(view.get()));
    // The cast starts from the plain QWindow pointer and gives null if the view's class does not
    // also derive from PageWindowInfo.
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pageRootPath(), c.root);
    // The key joins page path, "#" and root path, so one page under two roots has two keys:
    // "qml/page.qml#ss.1_d." and "qml/page.qml#ss.2_c.".
    EXPECT_EQ(info->pageKey(), qt_utils::fromUtf8("qml/page.qml#" + c.root));
    info->setActivatedAt(42);
    EXPECT_EQ(info->activatedAt(), 42);
  }
}

TEST_F(open_page, a_page_written_at_run_time_opens_from_the_instance_folder) {
  // The file is written to the instance folder alone, so the page can load only if the leading
  // "qml_runtime" leads there.
  put(instance.file("qml_runtime/dlg1.qml"), "import QtQuick 2.15\nItem { property string title: \"dialog\" }\n");
  std::unique_ptr<QQuickView> view(openQMLFile("qml_runtime/dlg1.qml", false, "dialogs.sod"));
  ASSERT_TRUE(view);
  ASSERT_TRUE(page_loaded(view.get()));
  EXPECT_EQ(view->title(), QStringLiteral("dialog"));
}

TEST_F(open_page, show_window_called_by_name_shows_it_and_closing_deletes_it) {
  put(resources.file("qml/page.qml"), "import QtQuick 2.15\nRectangle { width: 80; height: 60 }\n");
  // A closed window of the empty root waits for others before it goes.
  vexa_testing::flag_switch gc("2021-09-10 QUORLUMVAR-5854 gc qml windows on mac", false);
  // A QPointer, not an owning pointer: the view is expected to delete itself after closing, and
  // the QPointer turns null when that happens. A unique_ptr would delete it a second time.
  QPointer<QQuickView> view(openQMLFile("qml/page.qml", false, ""));
  ASSERT_TRUE(view);
  // The call by name yields false if the view has no such invokable method. Being queued, it runs
  // only once the wait below processes events.
  ASSERT_TRUE(QMetaObject::invokeMethod(view, "showWindow", Qt::QueuedConnection));
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->isVisible(); }, 10000));
  view->close();
  EXPECT_TRUE(QTest::qWaitFor([&] { return view.isNull(); }, 10000));
}

// The archives the build packs beside the program, unpacked as the start
// unpacks them, hold the pages that the page configuration names.
TEST_F(open_page, the_shipped_archives_hold_the_pages_of_the_page_configuration) {
  // All three archives unpack into the same resource folder, which the checks below read, so this
  // loop has to come first.
  for (const char* name : {"qml_lib.minitar", "qml_gui.minitar", "qml_branding.minitar"}) {
    SCOPED_TRACE(name);
    std::string archive;
    vexa::get_file(archive, std::string(QUOR_PAGE_ARCHIVES) + "/" + name);
    vexa::extract_tar_files(resources.path(), netbuf::from_string(archive), nullptr, nullptr, "");
  }
  vexa::kvs_map config;
  vexa::kvs_load_file(lumvar_qml::get_resource_path("qml", "config.ini"), config);
  const std::string root = config["singletons"]["root"];
  EXPECT_EQ(root, "qml/root.qml");
  EXPECT_EQ(config["singletons"]["session"], "qml/session.qml");
  for (const char* key :
       {"page_installed", "page_instant", "page_instant_2_installed", "page_skip_start", "page_join_session"}) {
    EXPECT_EQ(config["boot"][key], "qml/first.qml") << key;
  }
  // These names already begin with their folder, hence the empty first argument; the image names
  // below have none and pass it separately.
  for (const char* page : {"qml/root.qml", "qml/first.qml", "qml/session.qml", "qml/common/OpenRecording.qml"}) {
    EXPECT_TRUE(vexa::file_exists(lumvar_qml::get_resource_path("", page))) << page;
  }
  for (const char* image : {"logo.svg", "logo_brand.svg", "keyvisual.svg"}) {
    EXPECT_TRUE(vexa::file_exists(lumvar_qml::get_resource_path("qml/branding", image))) << image;
  }

  // The pages load with the program's QML module: the pages test opens them.
}

}  // namespace
