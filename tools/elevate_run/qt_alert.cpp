#include "qt_alert.h"

#include <syslog.h>

#include <QApplication>
#include <QMessageBox>
#include <cstdlib>

namespace elevate_run {

namespace {

// Without any of these Qt's start ends the process, and the launcher's exit
// status would no longer be its own.
bool display_named() {
  for (const char* variable : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* value = std::getenv(variable); value && *value) return true;
  return false;
}

}  // namespace

qt_alert::qt_alert(int& argc, char** argv, system_log log) : argc_(argc), argv_(argv), log_(std::move(log)) {}

qt_alert::~qt_alert() = default;

void qt_alert::alert(const std::string& header, const std::string& message) {
  if (!QApplication::instance()) {
    if (!display_named()) {
      log_(LOG_ERR, "no display to show the alert on: " + header + ": " + message);
      return;
    }
    application_ = std::make_unique<QApplication>(argc_, argv_);
  }
  QMessageBox box(QMessageBox::Information, QString::fromStdString(header), QString::fromStdString(message),
                  QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  // The caller is a command-line program: the box comes to the front on its
  // own, as nothing else of this process is on the screen.
  box.show();
  box.raise();
  box.activateWindow();
  box.exec();
}

}  // namespace elevate_run
