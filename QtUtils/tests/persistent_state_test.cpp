/*
 * Hands widgets to persistentState and checks the companion object it gives them, which writes a
 * widget's layout to QSettings and puts it back into a later widget of the same object name. To
 * see a save, a test connects a QSignalSpy to saved, changes the widget and turns the event loop
 * until the signal comes, then reads the settings or builds a second widget. The environment has
 * to choose the settings folder and the application's names before a QSettings is made; the
 * fixture empties that shared store around each test.
 */
#include "QtUtils/persistent_state.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDataStream>
#include <QDialog>
#include <QDockWidget>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTimer>
#include <QTreeView>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "QtUtils/utf8.h"
#include "support/qt_application.h"
#include "testing/support.h"

namespace {

// Upper limit for a wait in milliseconds; a wait ends as soon as its signal comes, so a high value
// costs time only on failure.
constexpr int k_bound_ms = 30000;

// The settings live in a configuration folder of the program's own, set
// before Qt first looks for it (it keeps the first answer).
class settings_environment : public qt_testing::application_environment {
public:
  // The base call creates the QApplication, so the variable is set ahead of it. The names follow
  // because a default-constructed QSettings derives its file from them, and the fixture makes one
  // before the first test body.
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", home().c_str(), 1);
    application_environment::SetUp();
    QCoreApplication::setOrganizationName("Quor Online");
    QCoreApplication::setApplicationName("Quor Lumvar");
  }
  // Not there yet: the companions make it.
  std::string home() const { return config.file("config"); }
  vexa_testing::temp_folder config;
};
settings_environment* const g_settings = new settings_environment;
[[maybe_unused]] testing::Environment* const g_application = testing::AddGlobalTestEnvironment(g_settings);

// A Qt message handler is a plain function without captured state, so the texts are kept here.
std::vector<std::string>& debug_messages() {
  static std::vector<std::string> messages;
  return messages;
}

void keep_debug_message(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtDebugMsg) debug_messages().push_back(text.toStdString());
}

// Runs the loop until a marker timer three throttle intervals long has
// fired: what the companion would still have saved is saved by then.
void run_past_the_interval() {
  QTimer marker;
  marker.setSingleShot(true);
  QSignalSpy fired(&marker, &QTimer::timeout);
  marker.start(300);
  ASSERT_TRUE(fired.wait(k_bound_ms));
}

class PersistentState : public testing::Test {
protected:
  // Cleared on both sides, so a test does not restore what an earlier one saved. The destructor
  // runs after the widgets local to the test body are gone and thus also removes what their
  // closing saved.
  PersistentState() { QSettings().clear(); }
  ~PersistentState() override { QSettings().clear(); }
};

template <class Companion>
Companion* companion_of(QObject& widget) {
  // Direct children only, so that the companion of a nested widget isn't taken for this one's;
  // null when there is none.
  return widget.findChild<Companion*>(QString(), Qt::FindDirectChildrenOnly);
}

TEST_F(PersistentState, TheWidgetsKindChoosesTheCompanion) {
  debug_messages().clear();
  const QtMessageHandler previous = qInstallMessageHandler(&keep_debug_message);
  struct Case {
    const char* name;
    std::unique_ptr<QWidget> widget;
    const char* companion;  // class name, or none
    std::string message;
  };
  // Filled by push_back, as an initializer list would have to copy the unique_ptr members.
  std::vector<Case> cases;
  cases.push_back({"main window", std::make_unique<QMainWindow>(), "qt_utils::PersistentStateQMainWindow", ""});
  cases.push_back({"tree view", std::make_unique<QTreeView>(), "qt_utils::PersistentStateQTreeView", ""});
  cases.push_back({"splitter", std::make_unique<QSplitter>(), "qt_utils::PersistentStateQSplitter", ""});
  cases.push_back({"dialog", std::make_unique<QDialog>(), "qt_utils::PersistentStateQWidget", ""});
  cases.push_back({"plain widget", std::make_unique<QWidget>(), nullptr,
                   "Persistent state not yet supported for class QWidget"});
  cases.push_back({"label", std::make_unique<QLabel>(), nullptr,
                   "Persistent state not yet supported for class QLabel"});
  cases.push_back({"unnamed dialog", std::make_unique<QDialog>(), nullptr,
                   "Cannot save state for unnamed widget of type QDialog"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) != "unnamed dialog") c.widget->setObjectName("w");
    debug_messages().clear();
    qt_utils::persistentState(c.widget.get());
    QObject* companion = nullptr;
    // Searches by class name prefix and not by type, so a companion of the wrong kind is found too
    // and fails the comparison.
    for (QObject* child : c.widget->children())
      if (QString(child->metaObject()->className()).startsWith("qt_utils::")) companion = child;
    if (c.companion) {
      ASSERT_NE(companion, nullptr);
      EXPECT_STREQ(companion->metaObject()->className(), c.companion);
      EXPECT_TRUE(debug_messages().empty());
    } else {
      EXPECT_EQ(companion, nullptr);
      EXPECT_EQ(debug_messages(), std::vector<std::string>{c.message});
    }
  }
  // The handler is global to the process; left in place it would swallow the messages of later
  // tests.
  qInstallMessageHandler(previous);
}

// A main window with a dock widget that can be moved between areas.
struct docked_window {
  docked_window() {
    window.setObjectName("mainWin");
    window.setCentralWidget(new QLabel("centre"));
    dock = new QDockWidget("dock");
    // saveState and restoreState know dock widgets by object name, so both windows must use the
    // same one.
    dock->setObjectName("dock");
    window.addDockWidget(Qt::LeftDockWidgetArea, dock);
  }
  QMainWindow window;
  QDockWidget* dock;
};

TEST_F(PersistentState, AMainWindowComesBackWithItsGeometryAndItsDocks) {
  const std::string folder = g_settings->home() + "/Quor Online";
  EXPECT_EQ(qt_utils::toUtf8(QSettings().fileName()), folder + "/Quor Lumvar.conf");
  // With the folder gone, the save has to create both levels, whose modes are checked below.
  std::filesystem::remove_all(g_settings->home());
  {
    docked_window first;
    first.window.show();
    qt_utils::persistentState(&first.window);
    auto* companion = companion_of<qt_utils::PersistentStateQMainWindow>(first.window);
    ASSERT_NE(companion, nullptr);
    QSignalSpy saved(companion, &qt_utils::PersistentStateQWidget::saved);
    first.window.addDockWidget(Qt::RightDockWidgetArea, first.dock);
    first.window.setGeometry(40, 50, 333, 222);
    ASSERT_TRUE(saved.wait(k_bound_ms));
  }
  for (const std::string& level : {g_settings->home(), folder}) {
    SCOPED_TRACE(level);
    struct stat info {};
    ASSERT_EQ(::stat(level.c_str(), &info), 0);
    // The mask drops the file type bits: 040700 & 0777 gives 0700, access for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  QSettings settings;
  EXPECT_TRUE(settings.contains("mainWin#geometry"));
  EXPECT_TRUE(settings.contains("mainWin#state"));

  docked_window second;
  // Shows that a new window starts with its dock on the left, so the right side seen after
  // persistentState can only come from the settings.
  EXPECT_EQ(second.window.dockWidgetArea(second.dock), Qt::LeftDockWidgetArea);
  qt_utils::persistentState(&second.window);
  EXPECT_EQ(second.window.dockWidgetArea(second.dock), Qt::RightDockWidgetArea);
  EXPECT_EQ(second.window.size(), QSize(333, 222));
}

TEST_F(PersistentState, ResizesInOneTurnGiveOneSaveAndALaterOneAnother) {
  QDialog dialog;
  dialog.setObjectName("resized");
  dialog.show();
  qt_utils::persistentState(&dialog);
  auto* companion = companion_of<qt_utils::PersistentStateQWidget>(dialog);
  ASSERT_NE(companion, nullptr);
  QSignalSpy saved(companion, &qt_utils::PersistentStateQWidget::saved);
  // Twenty sizes, ending at 219 by 169, without the event loop running in between. Nothing is
  // saved yet on the next line; the one save that follows must hold the last geometry.
  for (int i = 0; i < 20; ++i) dialog.resize(200 + i, 150 + i);
  EXPECT_EQ(saved.count(), 0);
  ASSERT_TRUE(saved.wait(k_bound_ms));
  // The wait above returns at the first save; running on lets a surplus second one arrive and be
  // counted.
  run_past_the_interval();
  EXPECT_EQ(saved.count(), 1);
  EXPECT_EQ(QSettings().value("resized#geometry").toByteArray(), dialog.saveGeometry());

  dialog.move(30, 40);
  ASSERT_TRUE(saved.wait(k_bound_ms));
  run_past_the_interval();
  EXPECT_EQ(saved.count(), 2);

  // A close saves at once.
  dialog.close();
  EXPECT_EQ(saved.count(), 3);
}

// Counts the key releases that reach it.
struct counting_dialog final : QDialog {
  int releases = 0;
  void keyReleaseEvent(QKeyEvent* event) override {
    ++releases;
    QDialog::keyReleaseEvent(event);
  }
};

TEST_F(PersistentState, ControlAltRCopiesTheRestoreCode) {
  counting_dialog dialog;
  dialog.setObjectName("dialog");
  qt_utils::persistentState(&dialog);
  docked_window main;
  qt_utils::persistentState(&main.window);
  // Builds the expected text: for "restoreGeometry" and the bytes abc it gives
  // restoreGeometry(QByteArray::fromBase64("YWJj"));
  const auto line = [](const char* call, const QByteArray& bytes) {
    return QString("%1(QByteArray::fromBase64(\"%2\"));").arg(call, QString::fromLatin1(bytes.toBase64()));
  };
  struct Case {
    const char* name;
    QWidget* widget;
    Qt::KeyboardModifiers modifiers;
    bool copies;
    QString text;
  };
  const Qt::KeyboardModifiers control_alt = Qt::ControlModifier | Qt::AltModifier;
  // The expected texts are taken once here, so neither widget's geometry or state may change
  // before the loop ends.
  const Case cases[] = {
      {"dialog", &dialog, control_alt, true, line("restoreGeometry", dialog.saveGeometry())},
      {"main window", &main.window, control_alt, true,
       line("restoreState", main.window.saveState(0)) + " " + line("restoreGeometry", main.window.saveGeometry())},
      {"with Shift as well", &dialog, control_alt | Qt::ShiftModifier, false, ""},
      {"Control alone", &dialog, Qt::ControlModifier, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QGuiApplication::clipboard()->setText("before");
    const int releases = dialog.releases;
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_R, c.modifiers);
    // sendEvent delivers at once and passes event filters first, so the outcome can be read
    // without running the loop.
    QCoreApplication::sendEvent(c.widget, &release);
    // The copy key is consumed: the dialog never sees it.
    if (c.widget == &dialog) {
      EXPECT_EQ(dialog.releases, releases + (c.copies ? 0 : 1));
    }
    EXPECT_EQ(QGuiApplication::clipboard()->text(), c.copies ? c.text : QString("before"));
  }
}

// Packs the list as a QDataStream byte array, the form in which "tree#columns" is stored;
// widths_in unpacks it.
QByteArray widths_value(const QVariantList& widths) {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out << widths;
  return bytes;
}

QVariantList widths_in(const QByteArray& bytes) {
  QVariantList widths;
  QDataStream in(bytes);
  in >> widths;
  return widths;
}

TEST_F(PersistentState, ATreeViewRestoresTheColumnsItHasAndSavesHiddenOnesAtTheDefault) {
  struct Case {
    const char* name;
    QVariantList saved;
    std::vector<int> restored;  // of the three columns, made 50 wide
  };
  // Widths are matched by position. The five saved ones fill three columns and the rest is
  // ignored; {111} leaves the second and third at 50; "wide" leaves only its own column at 50, and
  // 132 still reaches the third.
  const Case cases[] = {
      {"longer list", {110, 120, 130, 140, 150}, {110, 120, 130}},
      {"shorter list", {111}, {111, 50, 50}},
      {"an item that is no number", {112, "wide", 132}, {112, 50, 132}},
      {"nothing saved", {}, {50, 50, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QSettings().clear();
    if (!c.saved.isEmpty()) QSettings().setValue("tree#columns", widths_value(c.saved));
    QStandardItemModel model(1, 3);
    QTreeView view;
    view.setObjectName("tree");
    view.setModel(&model);
    // A stretched last section would take the width left in the view, and its size would not be
    // the one set or restored.
    view.header()->setStretchLastSection(false);
    for (int i = 0; i < 3; ++i) view.header()->resizeSection(i, 50);
    qt_utils::persistentState(&view);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(view.header()->sectionSize(i), c.restored[i]) << i;
  }

  QSettings().clear();
  QStandardItemModel model(1, 3);
  QTreeView view;
  view.setObjectName("tree");
  view.setModel(&model);
  view.header()->setStretchLastSection(false);
  qt_utils::persistentState(&view);
  auto* companion = companion_of<qt_utils::PersistentStateQTreeView>(view);
  ASSERT_NE(companion, nullptr);
  QSignalSpy saved(companion, &qt_utils::PersistentStateQTreeView::saved);
  view.header()->resizeSection(0, 77);
  view.header()->resizeSection(2, 99);
  // sectionSize is 0 for a hidden section; the saved list must hold the default size in its place:
  // 77, default, 99.
  view.header()->hideSection(1);
  ASSERT_TRUE(saved.wait(k_bound_ms));
  EXPECT_EQ(widths_in(QSettings().value("tree#columns").toByteArray()),
            (QVariantList{77, view.header()->defaultSectionSize(), 99}));
}

TEST_F(PersistentState, ASplitterComesBackWithItsSizes) {
  // Both splitters get the same name, the key to the saved state, and the same two panes. The
  // labels belong to the splitter.
  const auto make = [](QSplitter& splitter) {
    splitter.setObjectName("split");
    splitter.addWidget(new QLabel("a"));
    splitter.addWidget(new QLabel("b"));
    splitter.resize(300, 100);
  };
  QByteArray state;
  {
    QSplitter first;
    make(first);
    first.show();
    qt_utils::persistentState(&first);
    auto* companion = companion_of<qt_utils::PersistentStateQSplitter>(first);
    ASSERT_NE(companion, nullptr);
    QSignalSpy saved(companion, &qt_utils::PersistentStateQSplitter::saved);
    // setSizes does not emit splitterMoved, so the signal is sent by hand afterwards.
    first.setSizes({70, 200});
    // What a drag of the handle announces.
    emit first.splitterMoved(70, 1);
    ASSERT_TRUE(saved.wait(k_bound_ms));
    state = first.saveState();
  }
  EXPECT_EQ(QSettings().value("split#state").toByteArray(), state);
  QSplitter second;
  make(second);
  qt_utils::persistentState(&second);
  EXPECT_EQ(second.saveState(), state);
}

}  // namespace
