#include "qt_alert.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <string>
#include <vector>

#include "support/qt_application.h"

namespace {

[[maybe_unused]] testing::Environment* const g_application =
    testing::AddGlobalTestEnvironment(new qt_testing::application_environment);

// What the box on screen showed when the user dismissed it.
struct seen_box {
  bool seen = false;
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  Qt::TextFormat format = Qt::AutoText;
};

TEST(QtAlert, ShowsTheCallersTextsAsGivenUntilDismissed) {
  struct Case {
    const char* header;
    const char* message;
  };
  const Case cases[] = {
      {"Header", "Failed"},
      {"Quor Lumvar", "<b>Reason</b> & more"},
      {"Zugriff verweigert", "Die Anmeldung ist fehlgeschlagen.\nBitte erneut versuchen."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    seen_box seen;
    // Looks for the box while the alert waits in it, then clicks its OK.
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (!box || !box->isVisible() || seen.seen) continue;
        seen = {true, box->windowTitle(), box->text(), box->icon(), box->standardButtons(), box->textFormat()};
        box->button(QMessageBox::Ok)->click();
      }
    });
    look.start(1);
    std::vector<std::string> log;
    int argc = 1;
    char name[] = "elevate_run";
    char* argv[] = {name, nullptr};
    elevate_run::qt_alert alert(argc, argv, [&](int, const std::string& line) { log.push_back(line); });
    alert.alert(c.header, c.message);
    look.stop();
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.title.toStdString(), c.header);
    EXPECT_EQ(seen.text.toStdString(), c.message);
    EXPECT_EQ(seen.icon, QMessageBox::Information);
    EXPECT_EQ(seen.buttons, QMessageBox::Ok);
    EXPECT_EQ(seen.format, Qt::PlainText);
    EXPECT_TRUE(log.empty());
  }
}

}  // namespace
