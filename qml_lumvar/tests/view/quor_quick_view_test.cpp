/*
 * Drives real QuorQuickView windows through opening, failing, reloading, retranslating and
 * closing, and checks the files behind dialog pages. Each page is a small QML text that a test
 * writes into its own folders, opens by relative path and then waits for, since pageOpen only
 * queues the load and the page appears once the event loop turns. Signal spies and log_catcher
 * objects are set up before the step they watch, because they record only what happens after they
 * exist. The application object is shared by the whole process, while views and flag switches
 * belong to one test.
 */
#include "qml_lumvar/view/quor_quick_view.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlNetworkAccessManagerFactory>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "QtUtils/tr_engine_translator.h"
#include "QtUtils/utf8.h"
#include "base/config/config_store.h"
#include "base/files/xfile.h"
#include "page_folders.h"
#include "qml_lumvar/app/application.h"
#include "qml_lumvar/dialogs/dialog_pages.h"
#include "qml_lumvar/view/open_qml_file.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"

namespace {

// Function-local statics build the application on the first call and return the same one later.
// argc, name and argv are static too, so references and pointers taken from them stay valid after
// the call returns.
QMLApplication& application() {
  static int argc = 1;
  static char name[] = "quor_quick_view_test";
  static char* argv[] = {name, nullptr};
  static QMLApplication::env env(argc, argv);
  static QMLApplication* app = new QMLApplication(&env);  // lives as long as the process
  return *app;
}

// Flag names are handed to flag_switch exactly as they stand. main_view turns the first four on
// for its tests; k_gc is turned off only where a test closes a window and waits for it to go.
constexpr const char* k_multi_window =
    "2019-10-04 QUORLUMVAR-5380 add support to show single session in multiple windows";
constexpr const char* k_destruct = "2021-10-14 QUORLUMVAR-5880 disconnect signals in destructor";
constexpr const char* k_check_close = "2021-09-10 QUORLUMVAR-5854 check close on gui events";
constexpr const char* k_component_on_close = "2021-09-10 QUORLUMVAR-5854 disconnect component on close";
constexpr const char* k_gc = "2021-09-10 QUORLUMVAR-5854 gc qml windows on mac";

// Matches whole lines only. Tests that know just the start of a line compare with rfind(start, 0)
// instead.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Network replies that the test answers when it likes, on the thread that
// made them.
class late_reply : public QNetworkReply {
public:
  // No network backend stands behind this reply, so it fills in its own request, url and operation
  // and opens itself; a closed device could not be read. Unbuffered sends reads straight to
  // readData.
  explicit late_reply(const QNetworkRequest& request) {
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::GetOperation);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  }
  // Plays a complete successful download in one call. The data is stored before any signal,
  // because a directly connected slot may read at once, and setFinished comes before finished so
  // that a reader who drains the data then gets -1, not 0.
  void answer(const QByteArray& data) {
    data_ = data;
    setHeader(QNetworkRequest::ContentLengthHeader, data.size());
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
    emit metaDataChanged();
    emit readyRead();
    setFinished(true);
    emit finished();
  }
  // Pure virtual in QNetworkReply, so it needs a body; a reply here finishes only through
  // answer().
  void abort() override {}
  bool isSequential() const override { return true; }
  // Unread bytes of the answer plus whatever QIODevice itself holds. Before answer() runs, data_
  // is empty and read_ is 0, so the first part is 0.
  qint64 bytesAvailable() const override { return data_.size() - read_ + QIODevice::bytesAvailable(); }

protected:
  // Returns 0 while more may come and -1 once the reply is finished and drained. With a 31-byte
  // answer and a 16-byte buffer, the calls give 16, then 15, then -1.
  qint64 readData(char* out, qint64 most) override {
    const qint64 n = std::min<qint64>(most, data_.size() - read_);
    if (n <= 0) return isFinished() ? -1 : 0;
    std::memcpy(out, data_.constData() + read_, static_cast<size_t>(n));
    read_ += n;
    return n;
  }

private:
  QByteArray data_;
  // Bytes of data_ already handed out. It grows only in readData, by no more than is left, so it
  // stays within data_.size().
  qint64 read_ = 0;
};

class late_network : public QNetworkAccessManager {
public:
  // Guards replies: createRequest adds to it on the thread that uses this manager, while the
  // factory reads it from the test's thread.
  std::mutex lock;
  // Whoever made a request may delete its reply, which turns the pointer null but keeps the entry,
  // so the size still counts every request made.
  std::vector<QPointer<late_reply>> replies;

protected:
  // Sends nothing: the reply is noted and returned unanswered, which holds the requester in its
  // loading state until answer_all. Any operation is reported as a GET.
  QNetworkReply* createRequest(Operation, const QNetworkRequest& request, QIODevice*) override {
    auto* reply = new late_reply(request);
    const std::lock_guard<std::mutex> hold(lock);
    replies.push_back(reply);
    return reply;
  }
};

class late_factory : public QQmlNetworkAccessManagerFactory {
public:
  // The engine may ask for managers from more than one thread, hence the lock. The parent owns the
  // network and made keeps only a plain pointer, so requests() and answer_all() are for use while
  // that parent lives.
  QNetworkAccessManager* create(QObject* parent) override {
    auto* network = new late_network;
    network->setParent(parent);
    const std::lock_guard<std::mutex> hold(lock);
    made.push_back(network);
    return network;
  }
  // The requests made so far.
  size_t requests() {
    // The factory's lock is taken first, then each network's. answer_all keeps the same order and
    // createRequest takes only its network's lock, so no two threads can each hold what the other
    // waits for.
    const std::lock_guard<std::mutex> hold(lock);
    size_t n = 0;
    for (late_network* network : made) {
      const std::lock_guard<std::mutex> inner(network->lock);
      n += network->replies.size();
    }
    return n;
  }
  // Answers every request with data, each on its own thread.
  void answer_all(const QByteArray& data) {
    const std::lock_guard<std::mutex> hold(lock);
    for (late_network* network : made) {
      const std::lock_guard<std::mutex> inner(network->lock);
      // A queued call runs in the event loop of the reply's own thread, the only place a QObject
      // of that thread should emit from. data is copied into the functor because it runs later,
      // and the reply is tested again because it may be deleted in between.
      for (const QPointer<late_reply>& reply : network->replies)
        QMetaObject::invokeMethod(reply.data(), [reply, data] { if (reply) reply->answer(data); }, Qt::QueuedConnection);
    }
  }

private:
  std::mutex lock;
  std::vector<late_network*> made;
};

// Pages in folders of the test's own, with the view's flags as the product
// has them.
class main_view : public page_folders {
protected:
  // Qt needs its application object before any window is created, so this comes first.
  void SetUp() override {
    application();
    page_folders::SetUp();
  }

  // A view whose page loaded; null when it did not within a minute.
  std::unique_ptr<QuorQuickView> loaded(const std::string& page, const std::string& state = "",
                                        bool background = false) {
    std::unique_ptr<QuorQuickView> view(new QuorQuickView(nullptr, background));
    // Only pageComplete is watched, so a page that fails with an error also waits out the full
    // minute before null is returned. The view is destroyed on both failing paths.
    QSignalSpy complete(view.get(), &QuorQuickView::pageComplete);
    if (!view->pageOpen(qt_utils::fromUtf8(page), qt_utils::fromUtf8(state))) return nullptr;
    if (!QTest::qWaitFor([&] { return complete.count() > 0; }, 60000)) return nullptr;
    return view;
  }

  // As fixture members these are set before SetUp runs and last until the test object is
  // destroyed. A test that needs another value adds a local switch.
  vexa_testing::flag_switch multi_window_{k_multi_window, true};
  vexa_testing::flag_switch destruct_{k_destruct, true};
  vexa_testing::flag_switch check_close_{k_check_close, true};
  vexa_testing::flag_switch component_on_close_{k_component_on_close, true};
};

// One view goes through all the rows in order, so each row starts from the page and root that the
// rows before it left behind.
TEST_F(main_view, opening_checks_the_page_and_records_its_state_path) {
  put(resources.file("qml/page.qml"), "import QtQuick 2.15\nItem {}\n");
  put(resources.file("qml/other.qml"), "import QtQuick 2.15\nItem {}\n");
  QuorQuickView view(nullptr, false);
  struct Case {
    const char* name;
    std::string page, state;
    bool opens;
    // Expected after the call whether it opened or not; a refused open must leave the earlier page
    // and root in place.
    std::string page_after, root_after;
    bool ignored_line = false;
  };
  // The reload check compares the argument as given with the stored, dotted root. Row one stores
  // "ss.1_d."; "ss.1_d" differs from it and opens again, while "ss.1_d." equals it and is ignored.
  // An empty state gets no dot.
  const Case cases[] = {
      {"a state path gets its dot", "qml/page.qml", "ss.1_d", true, "qml/page.qml", "ss.1_d."},
      {"the same arguments again differ from the stored root", "qml/page.qml", "ss.1_d", true, "qml/page.qml",
       "ss.1_d."},
      {"the stored arguments are ignored", "qml/page.qml", "ss.1_d.", false, "qml/page.qml", "ss.1_d.", true},
      {"a name outside the page folders", "pages/page.qml", "x", false, "qml/page.qml", "ss.1_d."},
      {"a missing file", "qml/missing.qml", "x", false, "qml/page.qml", "ss.1_d."},
      {"an empty state path stays empty", "qml/other.qml", "", true, "qml/other.qml", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new catcher for each row keeps lines of earlier rows from satisfying this one.
    vexa_testing::log_catcher log({"QuorQuickView: "});
    EXPECT_EQ(view.pageOpen(qt_utils::fromUtf8(c.page), qt_utils::fromUtf8(c.state)), c.opens);
    EXPECT_EQ(qt_utils::toUtf8(view.thisPagePath()), c.page_after);
    EXPECT_EQ(view.pageRootPath(), c.root_after);
    EXPECT_EQ(has_line(log.snapshot(), "QuorQuickView: ignore reload ..."), c.ignored_line);

    if (c.opens) {
      EXPECT_TRUE(has_line(log.snapshot(), "QuorQuickView: opening page: " + resources.file(c.page) + " state: " +
                                               c.root_after));
    }
  }
  // Windows are looked up by page path, "#" and root path. The last row moved the view to
  // other.qml with an empty root, so the key ends in "#" and the old key must have no window left.
  EXPECT_EQ(QuorQuickView::pageWindows("qml/other.qml#").size(), 1u);
  EXPECT_TRUE(QuorQuickView::pageWindows("qml/page.qml#ss.1_d.").empty());
}

TEST_F(main_view, a_view_closed_or_ending_opens_nothing_and_says_nothing) {
  put(resources.file("qml/page.qml"), "import QtQuick 2.15\nItem {}\n");
  struct Case {
    const char* name;
    bool close;  // else the end was requested
  };
  for (const Case& c : {Case{"closed", true}, Case{"close at end", false}}) {
    SCOPED_TRACE(c.name);
    // A closed window of the empty root waits for others before it goes.
    vexa_testing::flag_switch gc(k_gc, false);
    // The closed view deletes itself, which the QPointer shows by turning null; in the other case
    // the test has to delete it.
    QPointer<QuorQuickView> view(new QuorQuickView(nullptr, false));
    if (c.close) {
      view->show();
      view->close();
      ASSERT_TRUE(view->isClosed());
    } else {
      view->closeAtEnd();
    }
    // Created after the closing step, so that only lines written by pageOpen would count.
    vexa_testing::log_catcher log;
    EXPECT_FALSE(view->pageOpen("qml/page.qml", "ss.1_d"));
    EXPECT_TRUE(log.snapshot().empty());
    if (c.close) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return view.isNull(); }, 10000));
    } else {
      delete view;
    }
  }
}

TEST_F(main_view, queued_work_that_reaches_a_closed_view_is_dropped_with_a_line) {
  put(resources.file("qml/page.qml"), "import QtQuick 2.15\nItem { property string title: \"first\" }\n");
  // A closed window of the empty root waits for others before it goes.
  vexa_testing::flag_switch gc(k_gc, false);
  // release() gives up ownership because the view deletes itself after close; a unique_ptr would
  // delete it a second time.
  QPointer<QuorQuickView> view = loaded("qml/page.qml").release();
  ASSERT_TRUE(view);
  view->show();
  QSignalSpy complete(view.data(), &QuorQuickView::pageComplete);
  vexa_testing::log_catcher log({"check_closed: "});
  // The order matters: reload() only queues its work, and close() follows before the event loop
  // turns, so the queued reload_ finds the view already closed. The spy was made after the first
  // load, so a count of 0 means the reload never completed.
  view->reload();
  view->close();
  // The closed window deletes itself.
  EXPECT_TRUE(QTest::qWaitFor([&] { return view.isNull(); }, 10000));
  EXPECT_TRUE(has_line(log.snapshot(), "check_closed: possible bug - ignore reload_"));
  EXPECT_EQ(complete.count(), 0);
}

TEST_F(main_view, a_page_sees_the_view_the_application_its_root_grid_and_context_variables) {
  put(resources.file("qml/page.qml"),
      "import QtQuick 2.15\n"
      "Item {\n"
      "  property string root: rootPath\n"
      "  property string grid: gridConf\n"
      "  property string view: Quor.objectName\n"
      "  property string platform: QuorApp.base_platform\n"
      "  property string colour: accent\n"
      "}\n");
  // Set before the view opens, because the page's bindings read accent and gridConf when it is
  // created.
  application().setContextVariable(QStringLiteral("accent"), QStringLiteral("#336699"));
  xstd::set_config_string_ex(xstd::storage_user, "Quor Lumvar\\default_grid", "grid.test", xstd::storage_memory);
  // The flag selects between two ways of loading, and a page must see the same names through both.
  for (const bool multi_window : {true, false}) {
    SCOPED_TRACE(multi_window ? "through a component" : "through the view's source");
    vexa_testing::flag_switch mode(k_multi_window, multi_window);
    std::unique_ptr<QuorQuickView> view(new QuorQuickView(nullptr, false));
    ASSERT_TRUE(view->pageOpen("qml/page.qml", "ss.1_d"));
    EXPECT_FALSE(view->rootObject());  // the load is queued
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->rootObject() != nullptr; }, 60000));
    QObject* page = view->rootObject();
    EXPECT_EQ(page->property("root").toString(), QStringLiteral("ss.1_d."));
    EXPECT_EQ(page->property("grid").toString(), QStringLiteral("grid.test"));
    EXPECT_EQ(page->property("view").toString(), view->objectName());
    EXPECT_TRUE(view->objectName().startsWith("QuorQuickView:"));
    // View and engine share the part of the name after the colon. objectName() returns a copy, so
    // replace() leaves the view's own name alone.
    EXPECT_EQ(view->engine()->objectName(), view->objectName().replace("QuorQuickView:", "QuorQuickViewEngine:"));
    EXPECT_EQ(page->property("platform").toString(), QStringLiteral("linux"));
    EXPECT_EQ(page->property("colour").toString(), QStringLiteral("#336699"));
  }
}

TEST_F(main_view, a_broken_page_logs_each_error_with_its_place_and_signals_it) {
  struct Case {
    const char* name;
    std::string content;
    // Text expected right after the file path. When empty, only the start of the line, up to the
    // opening bracket, is checked.
    std::string line;  // relative to the page's file
  };
  const Case cases[] = {
      {"syntax error", "import QtQuick 2.15\nItem {\n  width: \n}\n", "(4:1): Expected token `;'"},
      {"two roots", "import QtQuick 2.15\nItem {}\nItem {}\n", ""},
      {"unknown type inside", "import QtQuick 2.15\nItem {\n  NoSuchItem {}\n}\n", "(3:3): NoSuchItem is not a type"},
  };
  for (const bool multi_window : {true, false}) {
    vexa_testing::flag_switch mode(k_multi_window, multi_window);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (multi_window ? " through a component" : " through the view's source"));
      put(resources.file("qml/broken.qml"), c.content);
      QuorQuickView view(nullptr, false);
      // Every case writes different content to the same path, so a cached component from an
      // earlier case must not be used.
      view.engine()->clearComponentCache();
      QSignalSpy error(&view, &QuorQuickView::pageError);
      QSignalSpy complete(&view, &QuorQuickView::pageComplete);
      vexa_testing::log_catcher log({"QuorQuickView: error in "});
      // A broken page still opens with true: the file exists and the load is only queued, so the
      // failure arrives later through pageError.
      ASSERT_TRUE(view.pageOpen("qml/broken.qml", "ss"));
      ASSERT_TRUE(QTest::qWaitFor([&] { return error.count() > 0; }, 60000));
      // One more turn of the event loop lets a second error signal show up before the count is
      // checked.
      QCoreApplication::processEvents();
      EXPECT_EQ(error.count(), 1);
      EXPECT_EQ(complete.count(), 0);
      EXPECT_FALSE(view.rootObject());
      const std::vector<std::string> lines = log.snapshot();
      ASSERT_FALSE(lines.empty());
      const std::string start = "QuorQuickView: error in " + resources.file("qml/broken.qml") + "(";
      EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
      if (!c.line.empty()) {
        EXPECT_EQ(lines[0], "QuorQuickView: error in " + resources.file("qml/broken.qml") + c.line);
      }
    }
  }
}

TEST_F(main_view, a_page_whose_import_comes_late_completes_once) {
  put(resources.file("qml/late.qml"),
      "import QtQuick 2.15\nimport \"http://late.test/lib.js\" as L\nItem { property int v: L.value() }\n");
  // Declared before the view so that it is destroyed after it; the engine uses the factory but
  // does not own it.
  late_factory factory;
  QuorQuickView view(nullptr, false);
  // Has to be in place before the page opens, or the import would go out through an ordinary
  // manager.
  view.engine()->setNetworkAccessManagerFactory(&factory);
  QSignalSpy complete(&view, &QuorQuickView::pageComplete);
  QSignalSpy error(&view, &QuorQuickView::pageError);
  vexa_testing::log_catcher log({"QuorQuickView: "});
  ASSERT_TRUE(view.pageOpen("qml/late.qml", "late"));
  // answer_all reaches only requests already made, so the import must have been asked for first.
  ASSERT_TRUE(QTest::qWaitFor([&] { return factory.requests() > 0; }, 60000));
  EXPECT_TRUE(has_line(log.snapshot(), "QuorQuickView: waiting component load ..."));
  EXPECT_EQ(complete.count(), 0);
  factory.answer_all("function value() { return 42 }\n");
  ASSERT_TRUE(QTest::qWaitFor([&] { return complete.count() > 0; }, 60000));
  // Extra turns give an unwanted second completion the chance to appear.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(complete.count(), 1);
  EXPECT_EQ(error.count(), 0);
  EXPECT_EQ(view.rootObject()->property("v").toInt(), 42);
}

// The page records a and b inside Component.onCompleted, so seen shows what was set by then.
// Properties applied any later would leave ":0" instead of "text:7".
TEST_F(main_view, initial_properties_are_on_the_root_before_it_completes) {
  put(resources.file("qml/page.qml"),
      "import QtQuick 2.15\n"
      "Item {\n"
      "  property string a: \"\"\n"
      "  property int b: 0\n"
      "  property string seen: \"\"\n"
      "  Component.onCompleted: seen = a + \":\" + b\n"
      "}\n");
  QuorQuickView view(nullptr, false);
  quorjson::element properties;
  properties["a"].make_string() = "text";
  properties["b"].make_number() = 7;
  view.setInitialProperties(properties);
  QSignalSpy complete(&view, &QuorQuickView::pageComplete);
  ASSERT_TRUE(view.pageOpen("qml/page.qml"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return complete.count() > 0; }, 60000));
  EXPECT_EQ(view.rootObject()->property("seen").toString(), QStringLiteral("text:7"));
}

TEST_F(main_view, a_reload_replaces_the_page_and_no_old_binding_runs_again) {
  // The Connections object is the probe: if the old page survived, the resize below would make it
  // overwrite the window title.
  put(resources.file("qml/first.qml"),
      "import QtQuick 2.15\n"
      "Item {\n"
      "  Loader { objectName: \"loader\"; sourceComponent: Item {} }\n"
      "  Connections { target: Quor; function onWidthChanged() { Quor.title = \"old page ran\" } }\n"
      "}\n");
  put(resources.file("qml/second.qml"), "import QtQuick 2.15\nItem { property string title: \"second\" }\n");
  std::unique_ptr<QuorQuickView> view = loaded("qml/first.qml", "s");
  ASSERT_TRUE(view);
  QPointer<QObject> old_page = view->rootObject();
  QPointer<QObject> loader = old_page->findChild<QObject*>("loader");
  ASSERT_TRUE(loader);
  QSignalSpy complete(view.get(), &QuorQuickView::pageComplete);
  vexa_testing::log_catcher log({"QuorQuickView: "});
  ASSERT_TRUE(view->pageOpen("qml/second.qml", "s"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return complete.count() > 0; }, 60000));
  // The old root must already be gone when the new page reports completion, not at some later
  // time.
  EXPECT_TRUE(old_page.isNull());
  EXPECT_EQ(view->title(), QStringLiteral("second"));
  view->resize(321, 123);
  QCoreApplication::processEvents();
  EXPECT_EQ(view->title(), QStringLiteral("second"));
  const std::vector<std::string> lines = log.snapshot();
  for (const char* line : {"cleanup start ...", "cleanup done", "creating root ..."})
    EXPECT_TRUE(has_line(lines, std::string("QuorQuickView: ") + line)) << line;
  // The expected line carries the url of the page being opened, not of the one being torn down.
  EXPECT_TRUE(has_line(lines, "QuorQuickView: calling qml destructor: " +
                                  QUrl::fromLocalFile(qt_utils::fromUtf8(resources.file("qml/second.qml")))
                                      .toString()
                                      .toStdString()));
  EXPECT_EQ(complete.count(), 1);
}

// The tear-down publishes the view and the application again only when
// they changed: the same objects again would re-run every binding of the
// old page that reads them.
TEST_F(main_view, the_tear_down_runs_no_binding_of_the_old_page_on_the_view) {
  // Evaluating ran sets the title as a side effect and also reads Quor, so publishing Quor again
  // while this page lives would run it again and show in the title.
  put(resources.file("qml/first.qml"),
      "import QtQuick 2.15\n"
      "Item { property int ran: { Quor.title = \"old page ran\"; return Quor ? 1 : 0 } }\n");
  put(resources.file("qml/second.qml"), "import QtQuick 2.15\nItem { property string title: \"second\" }\n");
  std::unique_ptr<QuorQuickView> view = loaded("qml/first.qml", "s");
  ASSERT_TRUE(view);
  // Loading the page already set the title to "old page ran". A different title makes another run
  // visible as a change, and the single change allowed below is from "loaded" to "second".
  view->setTitle(QStringLiteral("loaded"));
  QSignalSpy titles(view.get(), &QWindow::windowTitleChanged);
  QSignalSpy complete(view.get(), &QuorQuickView::pageComplete);
  ASSERT_TRUE(view->pageOpen("qml/second.qml", "s"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return complete.count() > 0; }, 60000));
  ASSERT_EQ(titles.count(), 1);
  EXPECT_EQ(titles[0][0].toString(), QStringLiteral("second"));

  // What is not the view any more is published again.
  QObject stranger;
  // With a foreign object under the name, the next open has to put the view back. The title at the
  // end proves that the binding of first.qml reached the real view.
  view->rootContext()->setContextProperty(QStringLiteral("Quor"), &stranger);
  ASSERT_TRUE(view->pageOpen("qml/first.qml", "s"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return complete.count() > 1; }, 60000));
  EXPECT_EQ(view->rootContext()->contextProperty(QStringLiteral("Quor")).value<QObject*>(), view.get());
  EXPECT_EQ(view->title(), QStringLiteral("old page ran"));
}

TEST_F(main_view, the_first_open_makes_a_window_that_follows_the_language_and_a_helper_page_does_not) {
  put(resources.file("qml/page.qml"), "import QtQuick 2.15\nItem {}\n");
  struct Case {
    const char* name;
    bool helper;
    bool window_flags;
    // Completions in total, the first load included: 2 means one reload after the language change,
    // 1 means none.
    int loads_after_retranslation;
  };
  for (const Case& c : {Case{"page", false, true, 2}, Case{"helper page", true, false, 1}}) {
    SCOPED_TRACE(c.name);
    QuorQuickView view(nullptr, c.helper);
    const Qt::WindowFlags before = view.flags();
    QSignalSpy complete(&view, &QuorQuickView::pageComplete);
    ASSERT_TRUE(c.helper ? view.pageHelper("qml/page.qml", "h") : view.pageOpen("qml/page.qml", "h"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return complete.count() == 1; }, 60000));
    EXPECT_EQ(view.flags() == (Qt::Window | Qt::WindowFullscreenButtonHint), c.window_flags);
    if (!c.window_flags) {
      EXPECT_EQ(view.flags(), before);
    }
    emit qt_utils::TrEngineTranslator::get().retranslateUi();
    if (c.loads_after_retranslation > 1) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return complete.count() == c.loads_after_retranslation; }, 60000));
    } else {
      // There is no signal to wait for when nothing should happen, so a few turns of the event
      // loop stand in for it.
      for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
      EXPECT_EQ(complete.count(), 1);
    }
  }
}

TEST_F(main_view, views_are_counted_while_they_live) {
  // Compared with the count at the start rather than with zero, so views alive elsewhere do not
  // matter. A helper view counts like any other.
  const int before = g_qml_view_count.load();
  {
    QuorQuickView a(nullptr, false);
    QuorQuickView b(nullptr, true);
    EXPECT_EQ(g_qml_view_count.load(), before + 2);
  }
  EXPECT_EQ(g_qml_view_count.load(), before);
}

TEST_F(main_view, dialog_pages_are_numbered_files_that_open_from_the_instance_folder) {
  const std::string qml = "import QtQuick 2.15\nItem { property string title: \"dialog\" }\n";
  const std::string first = saveQMLDialogData(qml);
  ASSERT_EQ(first.rfind("qml_runtime/dlg", 0), 0u) << first;
  // "qml_runtime/dlg" is 15 characters long, and stoi stops at the dot: "qml_runtime/dlg4.qml"
  // gives 4. The number is read, not assumed, because earlier saves may have moved it on.
  const int n = std::stoi(first.substr(15));
  EXPECT_EQ(first, "qml_runtime/dlg" + std::to_string(n) + ".qml");
  EXPECT_EQ(saveQMLDialogData("second"), "qml_runtime/dlg" + std::to_string(n + 1) + ".qml");
  std::string content;
  vexa::get_file(content, instance.file(first));
  EXPECT_EQ(content, qml);

  // A file where the folder belongs: the number goes all the same.
  vexa_testing::temp_folder blocked;
  // A plain file with the folder's name makes the save fail. The failed save returns an empty name
  // but still uses up n + 2, which is why the next good one is n + 3.
  put(blocked.file("qml_runtime"), "");
  quor_lumvar::set_loc_instance(blocked.path());
  {
    vexa_testing::log_catcher log({"QuorQuickView: "});
    EXPECT_EQ(saveQMLDialogData(qml), "");
    ASSERT_EQ(log.snapshot().size(), 1u);
    EXPECT_EQ(log.snapshot()[0].rfind("QuorQuickView: failed to save qml dialog data: ", 0), 0u);
  }
  // Back to the fixture's folder before the next save, since the page opened below is looked up
  // there.
  quor_lumvar::set_loc_instance(instance.path());
  const std::string next = saveQMLDialogData(qml);
  EXPECT_EQ(next, "qml_runtime/dlg" + std::to_string(n + 3) + ".qml");

  std::unique_ptr<QuorQuickView> view(openQMLFile(next, false, "dialogs.sod"));
  ASSERT_TRUE(view);
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->rootObject() != nullptr; }, 60000));
  EXPECT_EQ(view->title(), QStringLiteral("dialog"));
  EXPECT_EQ(view->pageRootPath(), "dialogs.sod.");
}

TEST_F(main_view, a_page_file_opened_in_a_new_view) {
  put(resources.file("qml/hides.qml"), "import QtQuick 2.15\nItem { Component.onCompleted: Quor.hide() }\n");
  {
    const int windows = QGuiApplication::topLevelWindows().size();
    vexa_testing::log_catcher log({"QuorQuickView: "});
    // A failed open returns null and must not leave a window behind, hence the comparison of
    // top-level windows before and after.
    EXPECT_EQ(openQMLFile("qml/missing.qml", false, "x"), nullptr);
    EXPECT_EQ(QGuiApplication::topLevelWindows().size(), windows);
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{"QuorQuickView: opening: qml/missing.qml"});
  }
  QPointer<QuorQuickView> view(openQMLFile("qml/hides.qml", true, "root"));
  ASSERT_TRUE(view);
  // The load is still queued here, so the window is shown first and then hidden by the page
  // itself. The spy below is also in time for the same reason.
  view->show();
  QSignalSpy complete(view.data(), &QuorQuickView::pageComplete);
  ASSERT_TRUE(QTest::qWaitFor([&] { return complete.count() > 0; }, 60000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !view->isVisible(); }, 10000));
  // Lets any pending deletion run: a hidden view must stay alive, unlike a closed one, so the test
  // deletes it itself.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  ASSERT_FALSE(view.isNull());
  EXPECT_EQ(view->thisPagePath(), QStringLiteral("qml/hides.qml"));
  delete view;
}

}  // namespace
