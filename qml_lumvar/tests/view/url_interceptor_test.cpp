/*
 * Turns runtime: URLs into local files, first by the name expansion alone, then by the
 * interceptor, and last inside a real QML engine. The interceptor takes the host and path of the
 * URL as a page name, expands it and returns a file URL, or an empty URL when the first folder is
 * unknown. Names below qml and qml_lib lie in the resources folder, those below qml_runtime in the
 * instance folder. The engine tests write their pages into both folders before they load anything.
 */
#include "qml_lumvar/view/url_interceptor.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "QtUtils/utf8.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "common/config/locations.h"
#include "qml_lumvar/startup/resources.h"
#include "qml_lumvar/view/page_expand.h"
#include "testing/log_catcher.h"
#include "page_folders.h"
#include "testing/support.h"

namespace {

using runtime_urls = page_folders;

TEST_F(runtime_urls, page_names_expand_by_their_first_folder) {
  struct Case {
    std::string name;
    std::string path;  // empty: no file
  };
  const std::string res = resources.path();
  const std::string inst = instance.path();
  // The first folder must match as a whole, in its own case and with a separator after it:
  // "qml_libs/list.js", "QML/Main.qml" and a bare "qml" all give no file. Backslashes become
  // slashes, while a doubled slash is kept as it is.
  const Case cases[] = {
      {"qml/Main.qml", res + "/qml/Main.qml"},
      {"qml//Main.qml", res + "/qml//Main.qml"},
      {"qml_lib/tools/list.js", res + "/qml_lib/tools/list.js"},
      {"qml_runtime/dlg1.qml", inst + "/qml_runtime/dlg1.qml"},
      {"qml\\pages\\Main.qml", res + "/qml/pages/Main.qml"},
      {"qml_runtime\\dlg2.qml", inst + "/qml_runtime/dlg2.qml"},
      {"qml_libs/list.js", ""},
      {"qml_runtimes/dlg1.qml", ""},
      {"qmlx/Main.qml", ""},
      {"QML/Main.qml", ""},
      {"Qml_lib/list.js", ""},
      {"/qml/Main.qml", ""},
      {"qml", ""},
      {"qml_runtime", ""},
      {"pages/Main.qml", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pageExpand(c.name), c.path);
  }
}

TEST_F(runtime_urls, only_runtime_urls_are_turned_into_files_and_logged) {
  struct Case {
    const char* url;
    QQmlAbstractUrlInterceptor::DataType type;
    std::string result;  // "=": unchanged
    std::string log;     // empty: no line
  };
  const std::string res = resources.path();
  const std::string inst = instance.path();
  // Sends the expected path through QUrl as well, so that both sides of the comparison are encoded
  // the same way.
  const auto file = [](const std::string& path) {
    return qt_utils::toUtf8(QUrl::fromLocalFile(qt_utils::fromUtf8(path)).toString());
  };
  const Case cases[] = {
      {"qrc:/qml/Main.qml", QQmlAbstractUrlInterceptor::QmlFile, "=", ""},
      {"file:///opt/qml/Main.qml", QQmlAbstractUrlInterceptor::QmlFile, "=", ""},
      {"https://example.org/qml/Main.qml", QQmlAbstractUrlInterceptor::UrlString, "=", ""},
      {"runtimes://qml/Main.qml", QQmlAbstractUrlInterceptor::QmlFile, "=", ""},
      {"runtime://qml/Main.qml", QQmlAbstractUrlInterceptor::QmlFile, file(res + "/qml//Main.qml"),
       "url: load: runtime://qml/Main.qml type: 0 scheme: runtime"},
      {"runtime://qml_runtime/x.js", QQmlAbstractUrlInterceptor::JavaScriptFile,
       file(inst + "/qml_runtime//x.js"), "url: load: runtime://qml_runtime/x.js type: 1 scheme: runtime"},
      {"runtime://qml_lib/qmldir", QQmlAbstractUrlInterceptor::QmldirFile, file(res + "/qml_lib//qmldir"),
       "url: load: runtime://qml_lib/qmldir type: 2 scheme: runtime"},
      {"runtime://qml_lib/list.js?v=2#top", QQmlAbstractUrlInterceptor::UrlString,
       file(res + "/qml_lib//list.js"), "url: load: runtime://qml_lib/list.js?v=2#top type: 4096 scheme: runtime"},
      {"runtime://qml/My%20Page.qml", QQmlAbstractUrlInterceptor::QmlFile, file(res + "/qml//My Page.qml"),
       "url: load: runtime://qml/My Page.qml type: 0 scheme: runtime"},
      {"runtime://qml/sub%5CPage.qml", QQmlAbstractUrlInterceptor::QmlFile, file(res + "/qml//sub/Page.qml"),
       "url: load: runtime://qml/sub%5CPage.qml type: 0 scheme: runtime"},
      // Without a host the name starts with "/", which is no known folder.
      {"runtime:qml/Main.qml", QQmlAbstractUrlInterceptor::QmlFile, "",
       "url: load: runtime:qml/Main.qml type: 0 scheme: runtime"},
      {"runtime://pages/Main.qml", QQmlAbstractUrlInterceptor::QmlFile, "",
       "url: load: runtime://pages/Main.qml type: 0 scheme: runtime"},
      // Qt lower-cases a scheme when it parses the URL, so a page's
      // "Runtime:" reaches the interceptor as "runtime:".
      {"Runtime://qml/Main.qml", QQmlAbstractUrlInterceptor::QmlFile, file(res + "/qml//Main.qml"),
       "url: load: runtime://qml/Main.qml type: 0 scheme: runtime"},
  };
  QuorQuickViewInterceptor interceptor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const QUrl url(QString::fromUtf8(c.url));
    // A new catcher for each case, made before the call, so its lines belong to this URL alone.
    vexa_testing::log_catcher log({"url: "});
    const QUrl result = interceptor.intercept(url, c.type);
    if (c.result == "=") {
      EXPECT_EQ(result, url);
    } else {
      EXPECT_EQ(qt_utils::toUtf8(result.toString()), c.result);
      // An unknown folder has to give a URL that is really empty, which the engine cannot load.
      EXPECT_EQ(result.isEmpty(), c.result.empty());
    }
    // Compares the whole list: exactly one line for a runtime URL, even when no file comes out of
    // it, and none for the others.
    EXPECT_EQ(log.lines, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
}

// A process can have only one application object, so the first test that calls this creates it and
// later ones get the same. argc and argv are static because the application keeps references to
// them.
QGuiApplication& gui_application() {
  static int argc = 1;
  static char name[] = "url_interceptor_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);  // lives as long as the process
  return *app;
}

TEST_F(runtime_urls, an_engine_loads_a_page_and_what_it_imports_through_runtime_urls) {
  gui_application();
  // Main.qml reaches both other files through runtime URLs: the script by an import, and the
  // dialog by a URL string handed to Qt.createComponent. One page thus covers both folders.
  put(resources.file("qml/Main.qml"),
      "import QtQml 2.15\n"
      "import \"runtime://qml_lib/list.js\" as List\n"
      "QtObject {\n"
      "  property string fromLib: List.name()\n"
      "  property var dialog: Qt.createComponent(\"runtime://qml_runtime/Dialog.qml\").createObject(null)\n"
      "  property string fromDialog: dialog ? dialog.title : \"none\"\n"
      "}\n");
  put(resources.file("qml_lib/list.js"), ".pragma library\nfunction name() { return \"shared list\"; }\n");
  put(instance.file("qml_runtime/Dialog.qml"), "import QtQml 2.15\nQtObject { property string title: \"written at run time\" }\n");

  QQmlEngine engine;
  QuorQuickViewInterceptor interceptor;
  // Has to come before the component is made, because the component's own URL already goes through
  // the interceptor.
  engine.setUrlInterceptor(&interceptor);
  vexa_testing::log_catcher log({"url: "});
  QQmlComponent component(&engine, QUrl(QStringLiteral("runtime://qml/Main.qml")));
  // Ready straight after construction, since the URL has become a local file and those are loaded
  // at once.
  ASSERT_TRUE(component.isReady()) << qt_utils::toUtf8(component.errorString());
  std::unique_ptr<QObject> page(component.create());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->property("fromLib").toString(), QStringLiteral("shared list"));
  EXPECT_EQ(page->property("fromDialog").toString(), QStringLiteral("written at run time"));
  // Works on a copy of the lines, as the engine's type loader has a thread of its own.
  const std::vector<std::string> lines = log.snapshot();
  // Each line is searched for by itself, so further URLs that the engine asks for, and their
  // order, do not matter.
  for (const char* expected : {"url: load: runtime://qml/Main.qml type: 0 scheme: runtime",
                               "url: load: runtime://qml_lib/list.js type: 1 scheme: runtime",
                               // The engine loads the file URL that a URL string became.
                               "url: load: runtime://qml_runtime/Dialog.qml type: 4096 scheme: runtime"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
  // The dialog was created with a null parent, so deleting the page would not take it along. It is
  // reached through the page and must go while the page still exists.
  delete page->property("dialog").value<QObject*>();
}

TEST_F(runtime_urls, an_engine_fails_to_load_a_runtime_url_without_a_known_folder) {
  gui_application();
  // The file does exist in the resources folder, so the error comes from the unknown first folder
  // and not from a missing page.
  put(resources.file("pages/Main.qml"), "import QtQml 2.15\nQtObject {}\n");
  QQmlEngine engine;
  QuorQuickViewInterceptor interceptor;
  engine.setUrlInterceptor(&interceptor);
  QQmlComponent component(&engine, QUrl(QStringLiteral("runtime://pages/Main.qml")));
  EXPECT_TRUE(component.isError());
}

}  // namespace
