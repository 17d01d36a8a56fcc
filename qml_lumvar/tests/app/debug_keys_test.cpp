#include "qml_lumvar/app/debug_keys.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QTranslator>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <string>

#include "base/host/api_table.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_host.h"
#include "qml_lumvar/app/debug_panel.h"

namespace {

// Before the application object exists the translator answers directly,
// so this runs before any test makes one.
TEST(AppTranslator, WithoutTheApplicationObjectTheTranslatorStillAnswers) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  lumvar_qml::app_translator translator;
  // The engine renders the text: its empty prefix is gone.
  EXPECT_EQ(translator.translate("main", "[]Ready"), "Ready");
}

class ready_translator final : public QTranslator {
public:
  QString translate(const char* context, const char* source, const char*, int) const override {
    return QString(context) == "main" && QString(source) == "[]Ready" ? QString::fromUtf8("Bereit") : QString();
  }
};

QApplication& application() {
  static int argc = 1;
  static char name[] = "debug_keys_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

TEST(AppTranslator, WithTheApplicationObjectQtsTranslatorsAnswer) {
  application();
  ready_translator german;
  QCoreApplication::installTranslator(&german);
  lumvar_qml::app_translator translator;
  EXPECT_EQ(translator.translate("main", "[]Ready"), "Bereit");
  EXPECT_EQ(translator.translate("main", "[]Other"), "[]Other");
  QCoreApplication::removeTranslator(&german);
}

// Remembers whether an event reached it.
class target final : public QObject {
public:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) reached = true;
    return QObject::event(e);
  }
  bool reached = false;
};

// The application with the plug-in host's state tree and the debug keys.
class DebugKeys : public ::testing::Test {
protected:
  DebugKeys() {
    application();
    static vexa::init::api_table services{};
    plugin::init_base(&services);
    application().installEventFilter(&console_);
  }
  ~DebugKeys() override { application().removeEventFilter(&console_); }

  // True when the key reached the target, past the filter.
  bool press(QEvent::Type type, int key, Qt::KeyboardModifiers modifiers) {
    target receiver;
    QKeyEvent event(type, key, modifiers);
    QCoreApplication::sendEvent(&receiver, &event);
    return receiver.reached;
  }
  void show_viewer() { EXPECT_FALSE(press(QEvent::KeyPress, Qt::Key_J, Qt::ShiftModifier | Qt::ControlModifier)); }

  // The value column of the row at a path of names below the top row, or
  // "missing".
  static std::string shown(const lumvar_qml::debug_json_state& viewer, const QStringList& path) {
    const QTreeWidgetItem* item = viewer.tree()->invisibleRootItem();
    for (const QString& name : QStringList{""} + path) {
      const QTreeWidgetItem* next = nullptr;
      for (int i = 0; i < item->childCount() && !next; ++i)
        if (item->child(i)->text(0) == name) next = item->child(i);
      if (!next) return "missing";
      item = next;
    }
    return item->text(2).toStdString();
  }

  static lumvar_qml::open_debug_console console_;
};

// One filter for the program, as the start-up installs one.
lumvar_qml::open_debug_console DebugKeys::console_;

TEST_F(DebugKeys, OnlyShiftControlJAndDArePressesOfTheDebugKeys) {
  const Qt::KeyboardModifiers shift_control = Qt::ShiftModifier | Qt::ControlModifier;
  struct Case {
    const char* name;
    QEvent::Type type;
    int key;
    Qt::KeyboardModifiers modifiers;
    bool passes;
  };
  const Case cases[] = {
      {"J with Alt as well", QEvent::KeyPress, Qt::Key_J, shift_control | Qt::AltModifier, true},
      {"Control J", QEvent::KeyPress, Qt::Key_J, Qt::ControlModifier, true},
      {"Shift J", QEvent::KeyPress, Qt::Key_J, Qt::ShiftModifier, true},
      {"release of Shift Control J", QEvent::KeyRelease, Qt::Key_J, shift_control, true},
      {"Shift Control K", QEvent::KeyPress, Qt::Key_K, shift_control, true},
      {"Control D", QEvent::KeyPress, Qt::Key_D, Qt::ControlModifier, true},
      {"Shift Control D", QEvent::KeyPress, Qt::Key_D, shift_control, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(press(c.type, c.key, c.modifiers), c.passes);
    CDebugPanelDialog* panel = CDebugPanelDialog::open_dialog();
    EXPECT_EQ(panel != nullptr, c.key == Qt::Key_D && !c.passes);
    delete panel;
    EXPECT_EQ(console_.viewer(), nullptr);
  }

  show_viewer();
  ASSERT_NE(console_.viewer(), nullptr);
  EXPECT_TRUE(console_.viewer()->isVisible());
}

TEST_F(DebugKeys, ABurstOfChangesDrawsTheTreeOnce) {
  show_viewer();
  lumvar_qml::debug_json_state* viewer = console_.viewer();
  ASSERT_NE(viewer, nullptr);
  QCoreApplication::processEvents();
  const int before = viewer->redraws();

  const auto root = quor_lumvar::configuration_simple("");
  for (int i = 0; i < 10; ++i) root->set("debug_keys_test.n", std::to_string(i));
  QCoreApplication::processEvents();
  EXPECT_EQ(viewer->redraws(), before + 1);
  EXPECT_EQ(shown(*viewer, {"debug_keys_test", "n"}), "9");
}

TEST_F(DebugKeys, ClosingHidesTheViewerAndTheKeysShowTheSameOneWithTheCurrentTree) {
  show_viewer();
  lumvar_qml::debug_json_state* viewer = console_.viewer();
  ASSERT_NE(viewer, nullptr);
  // The close is refused and the window hidden instead.
  EXPECT_FALSE(viewer->close());
  EXPECT_FALSE(viewer->isVisible());

  quor_lumvar::configuration_simple("")->set("debug_keys_test.after_close", "yes");
  show_viewer();
  QCoreApplication::processEvents();
  EXPECT_EQ(console_.viewer(), viewer);
  EXPECT_TRUE(viewer->isVisible());
  EXPECT_EQ(shown(*viewer, {"debug_keys_test", "after_close"}), "yes");
}

}  // namespace
