#include "qml_lumvar/app/log_viewer.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include "QtUtils/utf8.h"
#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/system/process.h"
#include "base/tasks/timed_task.h"
#include "common/plugin-host/plugin_host.h"
#include "flags/resolver.h"
#include "qml_lumvar/dialogs/message_boxes.h"
#include "qml_lumvar/view/quor_quick_view.h"

namespace {

const vexa::errlog& viewer_log() {
  static const vexa::errlog log("QuorQuickView");
  return log;
}

QString translated(const char* text) { return QCoreApplication::translate("QApplication", text, "main"); }

}  // namespace

void lumvar_qml::dump_diagnostics_to_log() {
  plugin::dump_counters();
  flag::dump_to_log(vexa_flag_init_system());
  try {
    vexa::errlog::wait_for_flush();
  } catch (const vexa::exception& e) {
    viewer_log().log_fmt_s("log not flushed: %1%", e.description());
  }
}

void QuorQuickView::onLog() {
  lumvar_qml::dump_diagnostics_to_log();
  const std::string log_file = vexa::errlog::get_log_file();
  if (log_file.empty() || !vexa::file_exists(log_file)) {
    raiseMessageBox(QMessageBox::Warning, translated("Error"), translated("Unable to open program log file."),
                    QMessageBox::Close, QMessageBox::NoButton);
    return;
  }
  const QString program = QString::fromLatin1(lumvar_qml::k_log_opener);
  const QStringList arguments{QFileInfo(qt_utils::fromUtf8(log_file)).absoluteFilePath()};
  if (QProcess::startDetached(program, arguments)) return;
  raiseMessageBox(QMessageBox::Warning, translated("Error"), lumvar_qml::failed_to_start_text(program, arguments),
                  QMessageBox::Close, QMessageBox::NoButton);
}

void QuorQuickView::openFile(const QString& filePath) {
  const std::string target = qt_utils::toUtf8(filePath);
  vexa::scheduler_pool().execute(vexa::runnable_of([target] {
    try {
      vexa::generic_open(target);
    } catch (const vexa::exception& e) {
      viewer_log().log_fmt_s("cannot open file: %1%", e.description());
    }
  }));
}
