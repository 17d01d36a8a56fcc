#include "update_qt/send_error_report.h"

#include <QCoreApplication>

#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "update/crash/error_report_upload.h"
#include "update_qt/error_report_dialog.h"

void send_error_report(std::vector<std::string> args) {
  // Lives until the process ends, which the quit below brings.
  auto* dialog = new QErrorReportDialog;
  dialog->hide();
  vexa::scheduler_pool().execute(vexa::runnable_of([args = std::move(args)] {
    try {
      vexa::error_reporting_check(&get_error_reporting_dialog, args);
    } catch (...) {
      // The upload logs its own failures; the program ends all the same.
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
  }));
}
