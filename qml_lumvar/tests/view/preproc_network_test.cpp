/*
 * Checks that page files holding preprocessor directives reach the QML engine with those
 * directives resolved. A URL interceptor moves such files from a file URL to a quorqml URL, and
 * the engine's network access then answers that URL with the preprocessed bytes. Most tests share
 * a fixture that owns the engine and interceptor, connects them in SetUp and writes pages into
 * temporary folders. They look at the path from each end: the URL mapping alone, raw network
 * requests, and whole pages loaded and created as objects.
 */
#include "qml_lumvar/view/preproc_network.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlNetworkAccessManagerFactory>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "QtUtils/utf8.h"
#include "flags/item.h"
#include "qml_lumvar/startup/start_calls.h"
#include "qml_lumvar/view/url_interceptor.h"
#include "page_folders.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"

namespace {

// Upper limit for each wait. qWaitFor returns as soon as its condition holds, so the full time is
// spent only when a test fails.
constexpr int k_bound_ms = 30000;

// A macro rather than a constant, because the page sources below paste it between adjacent string
// literals.
#define ON_FLAG "2026-12-28 QL-3620 preproc page flag that is on"
const flag::item g_on_flag(ON_FLAG, false);

// Qt allows one application object per process, so the tests share this one. QGuiApplication keeps
// references to argc and argv, which is why they are static too.
QGuiApplication& gui_application() {
  static int argc = 1;
  static char name[] = "preproc_network_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);  // lives as long as the process
  return *app;
}

QUrl file_url(const std::string& path) { return QUrl::fromLocalFile(qt_utils::fromUtf8(path)); }
// Starts from the file URL so that both forms carry the same encoded path and differ in how they
// are fetched, not in what they name.
QUrl quorqml_url(const std::string& path) {
  QUrl url = file_url(path);
  url.setScheme(QStringLiteral("quorqml"));
  url.setHost(QStringLiteral(""));
  return url;
}

TEST(preproc_urls, local_path_of_reads_file_and_quorqml_urls_only) {
  struct Case {
    const char* url;
    const char* path;  // empty: no local file
  };
  // The path comes back decoded and without query or fragment: "a%23b.png" gives "a#b.png", while
  // "x.png?v=1#top" gives "x.png". The scheme has to match as a whole, so "quorqmlx" yields no
  // path.
  const Case cases[] = {
      {"file:///opt/q/qml/Main.qml", "/opt/q/qml/Main.qml"},
      {"quorqml:///opt/q/qml/Main.qml", "/opt/q/qml/Main.qml"},
      {"quorqml:///opt/q%20l/qml/a%23b.png", "/opt/q l/qml/a#b.png"},
      {"quorqml:///opt/q/qml/x.png?v=1#top", "/opt/q/qml/x.png"},
      {"QuorQml:///opt/q/qml/Main.qml", "/opt/q/qml/Main.qml"},  // schemes are case-insensitive
      {"qrc:/qml/Main.qml", ""},
      {"runtime://qml/Main.qml", ""},
      {"https://example.org/qml/Main.qml", ""},
      {"quorqmlx:///opt/q/Main.qml", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(lumvar_qml::local_path_of(QUrl(QString::fromUtf8(c.url))).toStdString(), c.path);
  }
}

// Member order matters. The application must exist before the engine, and the engine keeps a bare
// pointer to the interceptor, so the interceptor is declared first and destroyed after it.
class preproc_pages : public page_folders {
protected:
  // The base SetUp has to be called by hand, since an override replaces it. Attaching comes last
  // because it ties together the engine and the interceptor that the engine already uses.
  void SetUp() override {
    page_folders::SetUp();
    install_qml_source_file_hook();
    engine.setUrlInterceptor(&interceptor);
    lumvar_qml::attach_page_preprocessor(engine, interceptor);
  }

  // Loads the component at url, waiting while the engine fetches it.
  std::unique_ptr<QQmlComponent> load(const QUrl& url) {
    auto component = std::make_unique<QQmlComponent>(&engine, url);
    // Waiting runs the event loop, which a fetch through the network needs in order to finish. A
    // failed load also ends the wait, and a timeout still returns the component, so callers check
    // its state themselves.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !component->isLoading(); }, k_bound_ms));
    return component;
  }

  QGuiApplication& app_ = gui_application();
  QuorQuickViewInterceptor interceptor;
  QQmlEngine engine;
  // Turns the flag on for the length of each test, so pages take their .Flag branch.
  vexa_testing::flag_switch on_{ON_FLAG, true};
};

TEST_F(preproc_pages, the_interceptor_reads_page_files_with_directives_under_the_page_folders_as_quorqml) {
  using DataType = QQmlAbstractUrlInterceptor::DataType;
  const std::string res = resources.path();
  const std::string inst = instance.path();
  // Every file that gets this text has something to preprocess, so where its URL stays unchanged
  // the reason is its path or name, not its content.
  const std::string directive = "[#if .QtVersion \">=5.0\"#]x[#end#]\n";
  for (const std::string& path : {res + "/qml/Main.qml", res + "/qml/lib/tools.js", res + "/qml/widgets/qmldir",
                                  res + "/qml_lib/Mod/A.qml", inst + "/qml_runtime/d.qml", res + "/qml/Upper.QML",
                                  res + "/qml_lib/qml/B.qml", inst + "/qml_runtime/qml/d.qml",
                                  res + "/qmlx/Main.qml", inst + "/Main.qml"})
    put(path, directive);
  // The counterpart: a path that qualifies, but no directive inside, so the URL is expected to
  // stay a file URL.
  put(res + "/qml/Plain.qml", "import QtQml 2.15\nQtObject {}\n");
  struct Case {
    QUrl url;
    DataType type;
    QUrl result;
  };
  const Case cases[] = {
      {file_url(res + "/qml/Main.qml"), DataType::QmlFile, quorqml_url(res + "/qml/Main.qml")},
      {file_url(res + "/qml/lib/tools.js"), DataType::JavaScriptFile, quorqml_url(res + "/qml/lib/tools.js")},
      // Qt reads the qmldir of a local folder only from a local URL.
      {file_url(res + "/qml/widgets/qmldir"), DataType::QmldirFile, file_url(res + "/qml/widgets/qmldir")},
      {file_url(res + "/qml_lib/qml/B.qml"), DataType::QmlFile, quorqml_url(res + "/qml_lib/qml/B.qml")},
      {file_url(inst + "/qml_runtime/qml/d.qml"), DataType::QmlFile, quorqml_url(inst + "/qml_runtime/qml/d.qml")},
      // The preprocessor takes only paths with "/qml/" in them.
      {file_url(res + "/qml_lib/Mod/A.qml"), DataType::QmlFile, file_url(res + "/qml_lib/Mod/A.qml")},
      {file_url(inst + "/qml_runtime/d.qml"), DataType::QmlFile, file_url(inst + "/qml_runtime/d.qml")},
      {QUrl(QStringLiteral("runtime://qml/Main.qml")), DataType::QmlFile, quorqml_url(res + "/qml//Main.qml")},
      // Images and other plain URLs stay, or become, local files.
      {file_url(res + "/qml/pic.png"), DataType::UrlString, file_url(res + "/qml/pic.png")},
      {quorqml_url(res + "/qml/pic.png"), DataType::UrlString, file_url(res + "/qml/pic.png")},
      {QUrl(QStringLiteral("runtime://qml/pic.png")), DataType::UrlString, file_url(res + "/qml//pic.png")},
      // Files the preprocessor would not change, files outside the page
      // folders, and other schemes stay as they are.
      {file_url(res + "/qml/Plain.qml"), DataType::QmlFile, file_url(res + "/qml/Plain.qml")},
      {file_url(res + "/qml/Upper.QML"), DataType::QmlFile, file_url(res + "/qml/Upper.QML")},
      {file_url(res + "/qml/Missing.qml"), DataType::QmlFile, file_url(res + "/qml/Missing.qml")},
      {file_url(res + "/qmlx/Main.qml"), DataType::QmlFile, file_url(res + "/qmlx/Main.qml")},
      {file_url(res + "/qml"), DataType::QmlFile, file_url(res + "/qml")},
      {file_url(inst + "/Main.qml"), DataType::QmlFile, file_url(inst + "/Main.qml")},
      {file_url("/usr/lib/qml/QtQuick/qmldir"), DataType::QmldirFile, file_url("/usr/lib/qml/QtQuick/qmldir")},
      {quorqml_url(res + "/qml/Main.qml"), DataType::QmlFile, quorqml_url(res + "/qml/Main.qml")},
      {QUrl(QStringLiteral("qrc:/qml/Main.qml")), DataType::QmlFile, QUrl(QStringLiteral("qrc:/qml/Main.qml"))},
      {QUrl(QStringLiteral("https://example.org/qml/a.png")), DataType::UrlString,
       QUrl(QStringLiteral("https://example.org/qml/a.png"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qt_utils::toUtf8(c.url.toString()) + " type " + std::to_string(static_cast<int>(c.type)));
    EXPECT_EQ(interceptor.intercept(c.url, c.type), c.result);
  }
}

TEST_F(preproc_pages, a_page_with_a_folder_import_a_script_and_an_image_loads_preprocessed) {
  // Both branches declare "chosen", and QML rejects a property declared twice in one object, so
  // the page can load only with one branch gone. Sibling needs no import, as the engine looks in
  // the page's own folder.
  put(resources.file("qml/Main.qml"),
      "import QtQuick 2.15\n"
      "import \"widgets\"\n"
      "import \"tools.js\" as Tools\n"
      "Item {\n"
      "[#if .Flag \"" ON_FLAG "\"#]\n"
      "  property string chosen: \"on\"\n"
      "[#else#]\n"
      "  property string chosen: \"off\"\n"
      "[#end#]\n"
      "  property int sum: Tools.add(2, 3)\n"
      "  property string badge: b.label\n"
      "  property int line: lineOf.line\n"
      "  property url self: Qt.resolvedUrl(\"Main.qml\")\n"
      "  property alias image: img\n"
      "  property string sibling: s.text\n"
      "  Badge { id: b }\n"
      "  Image { id: img; source: \"pic.png\" }\n"
      "  QtObject { id: lineOf; property int line: new Error().lineNumber }\n"
      "  Sibling { id: s }\n"
      "}\n");
  // The import already requires Qt 5.15, so "<5.0" is false and the else branch supplies "next
  // door".
  put(resources.file("qml/Sibling.qml"),
      "import QtQml 2.15\n"
      "QtObject { property string text: [#if .QtVersion \"<5.0\"#]\"old\"[#else#]\"next door\"[#end#] }\n");
  put(resources.file("qml/tools.js"),
      ".pragma library\n"
      "function add(a, b) {\n"
      "[#if .QtVersion \">=5.0\"#]\n"
      "  return a + b;\n"
      "[#else#]\n"
      "  return -1;\n"
      "[#end#]\n"
      "}\n");
  // Maps the type name Badge to its file. The qmldir itself is read locally, while Badge.qml goes
  // through the preprocessor.
  put(resources.file("qml/widgets/qmldir"), "Badge 1.0 Badge.qml\n");
  put(resources.file("qml/widgets/Badge.qml"),
      "import QtQuick 2.15\n"
      "Item { property string label: [#if .Flag \"" ON_FLAG "\"#]\"badge\"[#else#]\"plain\"[#end#] }\n");
  // Unequal sides let the sourceSize check below tell width from height.
  QImage picture(4, 3, QImage::Format_RGB32);
  picture.fill(Qt::red);
  ASSERT_TRUE(picture.save(qt_utils::fromUtf8(resources.file("qml/pic.png"))));

  // Must exist before the load starts, so that it sees whatever the preprocessor logs on the way.
  vexa_testing::log_catcher log({"preproc: "});
  std::unique_ptr<QQmlComponent> component = load(file_url(resources.file("qml/Main.qml")));
  ASSERT_TRUE(component->isReady()) << qt_utils::toUtf8(component->errorString());
  // Declared after the component, so the page is destroyed before it, and both go before the
  // fixture's engine.
  std::unique_ptr<QObject> page(component->create());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->property("chosen").toString(), QStringLiteral("on"));
  EXPECT_EQ(page->property("sum").toInt(), 5);
  EXPECT_EQ(page->property("badge").toString(), QStringLiteral("badge"));
  EXPECT_EQ(page->property("line").toInt(), 18);  // the lines of the file as written
  EXPECT_EQ(page->property("sibling").toString(), QStringLiteral("next door"));
  // The engine keeps the file's own URL as the page's: only its bytes came
  // through "quorqml:".
  EXPECT_EQ(page->property("self").toUrl(), file_url(resources.file("qml/Main.qml")));
  auto* image = page->property("image").value<QObject*>();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->property("source").toUrl(), file_url(resources.file("qml/pic.png")));
  // The wait also ends when the image fails, hence the separate check for Ready.
  EXPECT_TRUE(QTest::qWaitFor([&] { return image->property("status").toInt() != 2; }, k_bound_ms));  // Loading
  EXPECT_EQ(image->property("status").toInt(), 1);  // Ready
  EXPECT_EQ(image->property("sourceSize").toSize(), QSize(4, 3));
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{});
}

TEST_F(preproc_pages, a_malformed_page_loads_as_read_with_one_error_line) {
  const std::string path = resources.file("qml/Broken.qml");
  // The stray directive sits inside a string literal, so the unprocessed text is still valid QML
  // and can show up unchanged in the property.
  put(path,
      "import QtQml 2.15\n"
      "QtObject { property string text: \"a[#else#]b\" }\n");
  vexa_testing::log_catcher log({"preproc: "});
  std::unique_ptr<QQmlComponent> component = load(file_url(path));
  ASSERT_TRUE(component->isReady()) << qt_utils::toUtf8(component->errorString());
  std::unique_ptr<QObject> page(component->create());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->property("text").toString(), QStringLiteral("a[#else#]b"));
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"preproc: error in: " + path +
                                                     " description: unexpected else at: 2(43) block start: 2"});
}

TEST_F(preproc_pages, requests_answer_the_preprocessed_file_or_fail) {
  put(resources.file("qml/ok.js"), "[#if .Flag \"" ON_FLAG "\"#]\nyes\n[#else#]\nno\n[#end#]\n");
  // Writing a file below it makes folder.qml a folder whose name looks like a page.
  put(resources.file("qml/folder.qml/x"), "");
  struct Case {
    const char* what;
    std::string path;
    bool get;
    QNetworkReply::NetworkError error;
    std::string bytes;
  };
  // Only directives and the dropped branch's text vanish, never a line break. The source of ok.js
  // has five line breaks and so has "\nyes\n\n\n\n", which keeps line numbers equal to those in
  // the file.
  const Case cases[] = {
      {"a page file", resources.file("qml/ok.js"), true, QNetworkReply::NoError, "\nyes\n\n\n\n"},
      {"a missing file", resources.file("qml/none.qml"), true, QNetworkReply::ContentNotFoundError, ""},
      {"a folder", resources.file("qml/folder.qml"), true, QNetworkReply::ContentAccessDenied, ""},
      {"writing", resources.file("qml/ok.js"), false, QNetworkReply::ProtocolInvalidOperationError, ""},
  };
  QNetworkAccessManager* access = engine.networkAccessManager();
  ASSERT_TRUE(access);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QNetworkRequest request(quorqml_url(c.path));
    // The caller owns a reply from the access manager, so the unique_ptr frees it at the end of
    // each round.
    std::unique_ptr<QNetworkReply> reply(c.get ? access->get(request) : access->put(request, QByteArray("x")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, k_bound_ms));
    EXPECT_EQ(reply->error(), c.error) << qt_utils::toUtf8(reply->errorString());
    EXPECT_EQ(reply->readAll().toStdString(), c.bytes);
    // The file itself is left as it was.
    if (c.error == QNetworkReply::NoError) {
      EXPECT_NE(vexa_testing::read_file(c.path), c.bytes);
    }
  }
}

class plain_factory : public QQmlNetworkAccessManagerFactory {
public:
  // The engine may call this from several threads, which is fine as the factory has no state. The
  // parent owns the new manager.
  QNetworkAccessManager* create(QObject* parent) override { return new QNetworkAccessManager(parent); }
};

TEST_F(preproc_pages, page_files_stay_plain_files_without_the_preprocessors_network_access) {
  const std::string path = resources.file("qml/Main.qml");
  put(path, "import QtQml 2.15\nQtObject {}\n");
  // Never passed to attach_page_preprocessor, so it has no preprocessing network access to send
  // pages to.
  QuorQuickViewInterceptor unattached;
  EXPECT_EQ(unattached.intercept(file_url(path), QQmlAbstractUrlInterceptor::QmlFile), file_url(path));

  plain_factory own;
  // Replaces the factory before the engine loads anything. The interceptor is expected to notice
  // and leave page URLs alone, since a plain manager cannot answer quorqml URLs.
  engine.setNetworkAccessManagerFactory(&own);
  EXPECT_EQ(interceptor.intercept(file_url(path), QQmlAbstractUrlInterceptor::QmlFile), file_url(path));
  QQmlComponent component(&engine, file_url(path));
  EXPECT_TRUE(component.isReady()) << qt_utils::toUtf8(component.errorString());  // read at once, from disk
  // The engine does not own the factory and outlives this local one, so the pointer is cleared
  // before it dangles.
  engine.setNetworkAccessManagerFactory(nullptr);
}

TEST_F(preproc_pages, a_missing_page_fails_to_load) {
  // The interceptor leaves a missing file's URL as it is, so the error comes from the engine's own
  // attempt to read it.
  std::unique_ptr<QQmlComponent> component = load(file_url(resources.file("qml/Missing.qml")));
  EXPECT_TRUE(component->isError());
}

}  // namespace
